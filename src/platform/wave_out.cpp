// Wave output devices: the backend table, the device thread and the client calls.
#include "platform/wave_out.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <memory>
#include <new>
#include <vector>

#include "platform/mutex.h"
#include "platform/wave_backend.h"
#include "platform/wave_host.h"

namespace kalmo::platform {
namespace {

// Both limits are accepted rates, as queryFormat compares with >= and <=.
constexpr uint32_t kMinRate = 6000;
constexpr uint32_t kMaxRate = 48000;

}  // namespace

// ---- samples ----

namespace detail {
namespace {

// The code is stored inverted, so it is complemented first. The low four bits are the step, the
// next three a shift, the top bit the sign; 0x84 is a bias added before the shift and taken off at
// the end. Code 0xFF gives u = 0 and 132 - 132 = 0; code 0x00 gives u = 0xFF, (120 + 132) << 7 =
// 32256 and so -32124, which fits 16 bits.
int16_t expandMuLaw(uint8_t code) {
    const int32_t u = static_cast<uint8_t>(~code);
    const int32_t magnitude = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return static_cast<int16_t>((u & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84);
}

int32_t sampleAt(const WaveFormat &format, const uint8_t *at) {
    if (format.formatTag == kWaveFormatMuLaw) return expandMuLaw(at[0]);
    // 8-bit PCM is unsigned around 128: 0 becomes -32768, 128 becomes 0 and 255 becomes 32512.
    if (format.bitsPerSample == 8) return (int32_t{at[0]} - 128) * 256;
    // Joined from single bytes, low one first, so the data needs no alignment; the bytes FF FF
    // come out as -1.
    return static_cast<int16_t>(static_cast<uint16_t>(at[0] | (at[1] << 8)));
}

}  // namespace

// Writes frames * channels interleaved samples at out, which must have room for them. The low word
// of volume scales the first channel and the high word the second, so mono ignores the high word.
// 0xFFFF leaves a sample unchanged; 0x8000 turns 10000 into 5000. More than two channels would
// index past channelVolume; queryFormat keeps them out.
void heardSamples(const WaveFormat &format, const uint8_t *data, size_t frames, uint32_t volume, int16_t *out) {
    const int64_t channelVolume[2] = {volume & 0xFFFFu, volume >> 16};
    const size_t bytesPerSample = format.bitsPerSample / 8u;
    for (size_t frame = 0; frame < frames; ++frame) {
        const uint8_t *at = data + frame * format.blockAlign;
        for (uint16_t c = 0; c < format.channels; ++c) {
            const int64_t sample = sampleAt(format, at + c * bytesPerSample);
            *out++ = static_cast<int16_t>(sample * channelVolume[c] / 0xFFFF);
        }
    }
}

}  // namespace detail

namespace wave {

// Converts at most kChunkFrames frames into the device's scratch, overwriting the chunk before.
// first must not exceed the buffer's frames, or the unsigned subtraction wraps; at the end
// exactly, the count is 0.
size_t heardChunk(Device &d, const Playing &item, size_t first) {
    const size_t count = std::min(framesOf(d, item) - first, kChunkFrames);
    detail::heardSamples(d.format, item.data + first * d.format.blockAlign, count, item.volume, d.scratch.data());
    return count;
}

namespace {

// Device time of the stream's first bytes: bytes / bytesPerSec seconds, times 1 + ppm / 1e6.
// Split in whole seconds and a rest so the product stays inside 64 bits for any stream.
uint64_t streamNs(uint64_t bytes, uint32_t bytesPerSec, int32_t skewPpm) {
    // The skew must stay above -1000000 ppm, or the factor is no longer positive before the
    // unsigned cast.
    const uint64_t nsPerSecond = static_cast<uint64_t>(1000000 + skewPpm) * 1000;
    // 12000 bytes at 8000 bytes/s and 100 ppm: nsPerSecond is 1000100000, one whole second gives
    // 1000100000, the remaining 4000 bytes 500050000, together 1500150000 ns.
    return bytes / bytesPerSec * nsPerSecond + bytes % bytesPerSec * nsPerSecond / bytesPerSec;
}

// ---- the backend table ----

void doNothing(Device &) {}
bool keepNothing(Device &, const int16_t *, size_t) { return true; }
size_t takeNothing(Device &, int16_t *, size_t) { return 0; }
size_t noRecord(const Device &) { return 0; }

BackendEntry withDefaults(BackendEntry entry) {
    assert(entry.acquire != nullptr && entry.play != nullptr);
    if (entry.flush == nullptr) entry.flush = &doNothing;
    if (entry.keepHeard == nullptr) entry.keepHeard = &keepNothing;
    if (entry.takeHeard == nullptr) entry.takeHeard = &takeNothing;
    if (entry.heardCapacity == nullptr) entry.heardCapacity = &noRecord;
    if (entry.release == nullptr) entry.release = &doNothing;
    if (entry.wake == nullptr) entry.wake = &doNothing;
    return entry;
}

// The build's sound system beside the virtual device: ALSA on Linux, winmm on Windows
// (KALMO_WAVE_ALSA, set by CMake).
const BackendEntry &soundSystem() {
#if KALMO_WAVE_ALSA
    return kAlsaBackend;
#else
    return kSystemBackend;
#endif
}

// Every backend of this build, filled on first use. Plain data: nothing is left to destroy at exit.
const std::array<BackendEntry, 2> &backends() {
    // The entries are copies with the defaults filled in, so their addresses differ from those of
    // the backends' own constants. They stay valid until the process ends, which lets a device
    // keep a plain pointer to one.
    static const std::array<BackendEntry, 2> table = {withDefaults(kVirtualBackend), withDefaults(soundSystem())};
    return table;
}

// ---- the device thread ----

// Cannot fail: reset and close always take every buffer back.
void takeBackQueue(Device &d) KALMO_REQUIRES(d.mutex) {
    // Counted before the splice empties the queue. The splice relinks the nodes and allocates
    // nothing.
    d.returnsQueued += d.queue.size();
    d.returning.splice(d.returning.end(), d.queue);
    // Makes interrupted() true for the buffer now playing and tells runDevice that a flush is due.
    ++d.generation;
    d.wake();
}

// Needs a non-empty returning list. The flags change before the event, so the header no longer
// counts as queued when the client hears of it, and write accepts it again.
void returnOne(Device &d) KALMO_REQUIRES(d.mutex) {
    WaveHeader *header = d.returning.front();
    d.returning.pop_front();
    header->flags = (header->flags & ~kWaveHeaderInQueue) | kWaveHeaderDone;
    deliver(d, WaveMessage::Done, header);
    // Counted after the event, because reset waits on this number and promises that its events
    // were delivered.
    ++d.returnsDelivered;
    d.cond.notifyAll();
}

Playing startPlaying(Device &d) KALMO_REQUIRES(d.mutex) {
    // A stream starts afresh after an idle spell or a flush, so the time without buffers does not
    // count as played.
    if (!d.streaming) {
        d.streaming = true;
        ++d.streamStarts;
        d.streamStart = Clock::now();
        d.streamBytes = 0;
    }
    Playing item;
    item.header = d.queue.front();
    item.data = item.header->data;
    item.length = item.header->bufferLength;
    item.generation = d.generation.load();
    // Read once per buffer: heardChunk scales with this copy, so a later setVolume shows there
    // from the next buffer on.
    item.volume = d.volume.load();
    // Both ends are computed from the stream's start, not by adding up durations, so rounding does
    // not build up. At 11025 bytes/s, two 100-byte buffers end at 9070294 and 18140589 ns, where
    // adding the first duration twice would give 18140588.
    item.startNs = streamNs(d.streamBytes, d.format.avgBytesPerSec, d.skewPpm);
    item.endNs = streamNs(d.streamBytes + item.length, d.format.avgBytesPerSec, d.skewPpm);
    return item;
}

void recordHeard(Device &d, const Playing &item) KALMO_REQUIRES(d.mutex) {
    const size_t frames = framesOf(d, item);
    for (size_t done = 0; done < frames;) {
        const size_t count = heardChunk(d, item, done);
        // A chunk the record cannot keep ends this buffer's record; the device plays on.
        if (!d.keepHeard(d.scratch.data(), count * d.format.channels)) return;
        done += count;
    }
}

// Reached only by buffers that played to their end without interruption; those taken back by reset
// or close enter neither the record nor the counters.
WaveHeader *finishPlaying(Device &d, const Playing &item) KALMO_REQUIRES(d.mutex) {
    if (d.backend->abilities.recordsHeard) recordHeard(d, item);
    d.streamBytes += item.length;
    d.playedNs += item.endNs - item.startNs;
    ++d.buffersPlayed;
    d.lastBufferBytes = item.length;
    d.queue.pop_front();  // still item.header: only reset and close take buffers out of turn
    item.header->flags = (item.header->flags & ~kWaveHeaderInQueue) | kWaveHeaderDone;
    return item.header;
}

void runDevice(Device &d) KALMO_EXCLUDES(d.mutex) {
    UniqueLocker lock(d.mutex);
    deliver(d, WaveMessage::Open, nullptr);
    uint32_t flushed = d.generation.load();  // the output holds nothing taken back before this
    // Abandoning ends the loop without returning buffers and skips Close as well.
    while (!d.abandon) {
        if (d.generation.load() != flushed) {
            // Reset or close took the queue back between buffers: what the output still holds
            // (a buffer handed ahead) goes before the buffers come back.
            flushed = d.generation.load();
            d.backend->flush(d);
            d.streaming = false;
        }
        if (!d.returning.empty()) {
            returnOne(d);
            continue;
        }
        // Looked at only once returning is empty, so the Done events of a close all come before
        // its Close event.
        if (d.closing) break;
        if (d.queue.empty()) {
            d.streaming = false;
            // A reset with nothing queued does not end this wait; its new generation is noticed,
            // and flushed, on the next wake.
            d.cond.wait(lock, [&d]() KALMO_REQUIRES(d.mutex) {
                return !d.queue.empty() || !d.returning.empty() || d.closing || d.abandon;
            });
            continue;
        }
        const Playing item = startPlaying(d);
        if (!d.play(lock, item) || interrupted(d, item)) {
            // Noted before the flush, so the loop's start does not flush again for the same reset,
            // while a later generation change still brings another. An interrupted buffer is not
            // popped here, since takeBackQueue has already moved it to returning.
            flushed = d.generation.load();
            d.backend->flush(d);
            d.streaming = false;
            continue;
        }
        deliver(d, WaveMessage::Done, finishPlaying(d, item));
    }
    if (!d.abandon) deliver(d, WaveMessage::Close, nullptr);
    // Also releases a reset whose buffers will not be delivered because the thread was abandoned.
    d.threadDone = true;
    d.cond.notifyAll();
}

// May throw when memory runs out; open turns that into 0. The backend and the skew are fixed here
// for the device's life, and scratch gets the size heardChunk relies on.
std::shared_ptr<Device> makeDevice(const WaveFormat &format, WaveCallback callback, void *instance) {
    auto d = std::make_shared<Device>();
    d->format = format;
    d->callback = callback;
    d->instance = instance;
    d->backend = &chosenBackend();
    d->skewPpm = d->backend->abilities.followsSkew ? clockSkewPpm() : 0;
    d->scratch.resize(kChunkFrames * format.channels);
    return d;
}

void runOutput(DeviceBase &d) { runDevice(static_cast<Device &>(d)); }

}  // namespace

// Null for a kind this build does not have, such as Alsa where soundSystem picks winmm.
const BackendEntry *findBackend(WaveBackend kind) {
    for (const BackendEntry &entry : backends())
        if (entry.kind == kind) return &entry;
    return nullptr;
}

// The downcast holds because WaveOut::open registers Device objects under Direction::Output. The
// returned pointer keeps the device alive even if another thread closes it and it is forgotten
// meanwhile.
std::shared_ptr<Device> findDevice(uint32_t id) {
    return std::static_pointer_cast<Device>(findDevice(Direction::Output, id));
}

}  // namespace wave

// ---- client side ----

using wave::Device;
using wave::findDevice;

bool WaveOut::queryFormat(const WaveFormat &f) {
    const bool pcm = f.formatTag == kWaveFormatPcm && (f.bitsPerSample == 8 || f.bitsPerSample == 16) &&
                     (f.channels == 1 || f.channels == 2);
    const bool muLaw = f.formatTag == kWaveFormatMuLaw && f.bitsPerSample == 8 && f.channels == 1;
    // The derived fields must agree exactly: 16-bit stereo at 22050 Hz needs blockAlign 4 and
    // avgBytesPerSec 88200. This also keeps avgBytesPerSec, a divisor in streamNs, above zero.
    return (pcm || muLaw) && f.samplesPerSec >= kMinRate && f.samplesPerSec <= kMaxRate &&
           f.blockAlign == f.channels * f.bitsPerSample / 8 && f.avgBytesPerSec == f.samplesPerSec * f.blockAlign;
}

uint32_t WaveOut::open(const WaveFormat &format, WaveCallback callback, void *instance) {
    // The injected failure is asked for only once the format has passed.
    if (!queryFormat(format) || wave::takeOpenFailure()) return 0;
    std::shared_ptr<Device> d;
    try {
        d = wave::makeDevice(format, callback, instance);
        // A failed or throwing acquire is not followed by release, so it must leave nothing
        // behind.
        if (!d->backend->acquire(*d)) return 0;
    } catch (...) {
        return 0;
    }
    uint32_t id = 0;
    try {
        id = wave::startDevice(wave::Direction::Output, d, &wave::runOutput);
    } catch (...) {
        id = 0;
    }
    // The input to release is fully acquired here, but no thread runs that close could join.
    if (id == 0) d->backend->release(*d);
    return id;
}

WaveResult WaveOut::prepareHeader(uint32_t device, WaveHeader *header) {
    return wave::prepareHeaderOf(findDevice(device), header);
}

WaveResult WaveOut::unprepareHeader(uint32_t device, WaveHeader *header) {
    return wave::unprepareHeaderOf(findDevice(device), header);
}

WaveResult WaveOut::write(uint32_t device, WaveHeader *header) {
    const std::shared_ptr<Device> d = findDevice(device);
    if (!d) return WaveResult::BadId;
    MutexLocker lock(d->mutex);
    if (!d->open || d->closing) return WaveResult::BadId;
    // An empty buffer may have null data. This test comes before the flags are read, as header
    // itself may be null.
    if (header == nullptr || (header->data == nullptr && header->bufferLength != 0)) return WaveResult::BadArgument;
    if ((header->flags & kWaveHeaderPrepared) == 0) return WaveResult::Unprepared;
    if ((header->flags & kWaveHeaderInQueue) != 0) return WaveResult::StillPlaying;
    try {
        // Queued before the flags change, so NoMemory leaves the header as it was and the client
        // can try again.
        d->queue.push_back(header);
    } catch (const std::bad_alloc &) {
        return WaveResult::NoMemory;
    }
    header->flags = (header->flags & ~kWaveHeaderDone) | kWaveHeaderInQueue;
    d->cond.notifyAll();
    return WaveResult::Ok;
}

WaveResult WaveOut::reset(uint32_t device) {
    const std::shared_ptr<Device> d = findDevice(device);
    if (!d) return WaveResult::BadId;
    UniqueLocker lock(d->mutex);
    if (!d->open || d->closing) return WaveResult::BadId;
    wave::takeBackQueue(*d);
    d->cond.notifyAll();
    // With 5 buffers returned earlier and 3 taken back now, the target is 8; buffers from later
    // resets do not lengthen this wait.
    const uint64_t target = d->returnsQueued;
    // Only the device thread delivers the events, so waiting on it from a callback would never
    // end.
    if (!d->onThread())
        d->cond.wait(lock, [&d, target]() KALMO_REQUIRES(d->mutex) {
            return d->returnsDelivered >= target || d->threadDone;
        });
    return WaveResult::Ok;
}

WaveResult WaveOut::close(uint32_t device) {
    const std::shared_ptr<Device> d = findDevice(device);
    if (!d) return WaveResult::BadId;
    {
        MutexLocker lock(d->mutex);
        if (!d->open) return WaveResult::BadId;
        // Joining its own thread could not finish, so a callback is turned away before anything
        // changes.
        if (d->onThread()) return WaveResult::WrongThread;
        if (d->closing) return WaveResult::BadId;
        // open stays true until the end, so volume calls still work during the close, while write
        // and reset already answer BadId.
        d->closing = true;
        wave::takeBackQueue(*d);
        d->cond.notifyAll();
    }
    // Joined without the mutex, which the device thread needs to deliver the remaining events. The
    // release comes after, when the thread can no longer use the backend.
    d->thread.join(Thread::kInfinite);  // only the closer that set closing gets here
    d->backend->release(*d);
    {
        MutexLocker lock(d->mutex);
        d->open = false;
    }
    // Older closed devices are forgotten as more close, so a client that keeps opening and
    // closing outputs does not grow without bound.
    wave::forgetClosed(wave_host::kKeptClosedDevices);
    return WaveResult::Ok;
}

WaveResult WaveOut::setVolume(uint32_t device, uint32_t volume) {
    const std::shared_ptr<Device> d = findDevice(device);
    if (!d) return WaveResult::BadId;
    MutexLocker lock(d->mutex);
    if (!d->open) return WaveResult::BadId;
    d->volume = volume;
    return WaveResult::Ok;
}

WaveResult WaveOut::getVolume(uint32_t device, uint32_t *volume) {
    const std::shared_ptr<Device> d = findDevice(device);
    if (!d) return WaveResult::BadId;
    MutexLocker lock(d->mutex);
    // Checked before the pointer, so a closed device gives BadId even for a null volume.
    if (!d->open) return WaveResult::BadId;
    if (volume == nullptr) return WaveResult::BadArgument;
    *volume = d->volume;
    return WaveResult::Ok;
}

void WaveOut::shutdown() { wave::shutdown(); }

}  // namespace kalmo::platform
