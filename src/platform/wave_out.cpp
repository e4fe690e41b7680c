// Wave output devices: registry, the device thread, and the virtual and ALSA backends.
#include "platform/wave_out.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/debug_output.h"
#include "platform/resident.h"
#include "platform/thread.h"

namespace kalmo::platform {
namespace {

using Clock = std::chrono::steady_clock;  // the clock tickCount reads

constexpr uint32_t kMinRate = 6000;
constexpr uint32_t kMaxRate = 48000;
constexpr uint32_t kFullVolume = 0xFFFFFFFFu;
constexpr size_t kChunkFrames = 1024;       // frames converted (and handed to ALSA) at a time
constexpr unsigned kAlsaLatencyUs = 100000;
constexpr int kAlsaMaxRecoveries = 10;       // write failures in a row before the device counts as lost

struct Backend;

// The buffer being played, as taken from the queue's front.
struct Playing {
    WaveHeader *header = nullptr;
    const uint8_t *data = nullptr;
    uint32_t length = 0;
    uint32_t generation = 0;
    uint32_t volume = 0;
    uint64_t startNs = 0;  // stream time at its start and end
    uint64_t endNs = 0;
};

struct Device {
    // Set before the thread starts, constant afterwards.
    uint32_t id = 0;
    WaveFormat format;
    WaveCallback callback = nullptr;
    void *instance = nullptr;
    const Backend *backend = nullptr;
    int32_t skewPpm = 0;

    std::mutex mutex;
    std::condition_variable cond;  // notified on every change a waiter may look for
    // Guarded by mutex.
    std::list<WaveHeader *> queue;      // the front one plays
    std::list<WaveHeader *> returning;  // taken back by reset or close, Done not yet delivered
    uint64_t returnsQueued = 0;
    uint64_t returnsDelivered = 0;
    bool open = false;        // from the thread's start until close has joined it
    bool threadDone = false;
    bool streaming = false;   // buffers follow each other without a gap since streamStart
    Clock::time_point streamStart;
    uint64_t streamBytes = 0;
    uint32_t buffersPlayed = 0;
    uint32_t lastBufferBytes = 0;
    uint64_t playedNs = 0;
    uint32_t streamStarts = 0;
    std::unique_ptr<detail::PlayedRecord> record;  // virtual backend only; outlives the thread
    std::vector<int16_t> scratch;                  // kChunkFrames frames of heard samples

    // Owned by open, then by close (or the registry's end).
    std::thread thread;
    std::thread::id threadId;

    // Also read by the ALSA writer while it runs without the mutex; written under it.
    std::atomic<bool> closing{false};
    std::atomic<bool> abandon{false};        // the process ends: stop without events
    std::atomic<uint32_t> generation{0};     // bumped by reset and close: the playing buffer stops
    std::atomic<uint32_t> volume{kFullVolume};

    // ALSA backend, device thread only once it runs.
    snd_pcm_t *pcm = nullptr;
    bool lost = false;
};

// One way of sounding the buffers. Every entry is set (no-op functions where nothing is done).
struct Backend {
    WaveBackend kind;
    bool records;  // keeps what a listener hears
    bool skews;    // honours the host's clock skew
    // Client thread, before the device thread starts: take the output. False fails the open.
    bool (*acquire)(Device &);
    // Device thread, mutex held on entry and exit: sound the buffer; false when interrupted.
    bool (*play)(Device &, std::unique_lock<std::mutex> &, const Playing &);
    // Device thread, after an interruption: drop what the output still holds.
    void (*flush)(Device &);
    // After the device thread ended.
    void (*release)(Device &);
};

// ---- samples ----

int16_t expandMuLaw(uint8_t code) {
    const int32_t u = static_cast<uint8_t>(~code);
    const int32_t magnitude = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return static_cast<int16_t>((u & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84);
}

int32_t sampleAt(const WaveFormat &format, const uint8_t *at) {
    if (format.formatTag == kWaveFormatMuLaw) return expandMuLaw(at[0]);
    if (format.bitsPerSample == 8) return (int32_t{at[0]} - 128) * 256;
    return static_cast<int16_t>(static_cast<uint16_t>(at[0] | (at[1] << 8)));
}

// Device time of the stream's first bytes: bytes / bytesPerSec seconds, times 1 + ppm / 1e6.
// Split in whole seconds and a rest so the product stays inside 64 bits for any stream.
uint64_t streamNs(uint64_t bytes, uint32_t bytesPerSec, int32_t skewPpm) {
    const uint64_t nsPerSecond = static_cast<uint64_t>(1000000 + skewPpm) * 1000;
    return bytes / bytesPerSec * nsPerSecond + bytes % bytesPerSec * nsPerSecond / bytesPerSec;
}

bool interrupted(const Device &d, const Playing &item) {
    return d.generation.load() != item.generation || d.closing.load() || d.abandon.load();
}

// ---- virtual backend: real-time pacing, a record of what was heard ----

bool acquireNothing(Device &) { return true; }
void doNothing(Device &) {}

bool playVirtual(Device &d, std::unique_lock<std::mutex> &lock, const Playing &item) {
    const Clock::time_point deadline = d.streamStart + std::chrono::nanoseconds(item.endNs);
    return !d.cond.wait_until(lock, deadline, [&d, &item] { return interrupted(d, item); });
}

// ---- ALSA backend: the "default" PCM in S16_LE ----

void quietAlsa(const char *, int, const char *, int, const char *, ...) {}

bool acquireAlsa(Device &d) {
    static std::once_flag quiet;
    // Without a sound card the library would print its complaints on stderr.
    std::call_once(quiet, [] { snd_lib_error_set_handler(&quietAlsa); });
    if (snd_pcm_open(&d.pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) {
        d.pcm = nullptr;
        return false;
    }
    if (snd_pcm_set_params(d.pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, d.format.channels,
                           d.format.samplesPerSec, 1, kAlsaLatencyUs) < 0) {
        snd_pcm_close(d.pcm);
        d.pcm = nullptr;
        return false;
    }
    return true;
}

// False once recovery failed kAlsaMaxRecoveries times in a row.
bool writeAlsa(Device &d, const int16_t *samples, size_t frames) {
    int failures = 0;
    while (frames > 0) {
        snd_pcm_sframes_t written = snd_pcm_writei(d.pcm, samples, frames);
        if (written < 0) {
            if (++failures > kAlsaMaxRecoveries || snd_pcm_recover(d.pcm, static_cast<int>(written), 1) < 0)
                return false;
            continue;
        }
        failures = 0;
        samples += static_cast<size_t>(written) * d.format.channels;
        frames -= static_cast<size_t>(written);
    }
    return true;
}

// Writes without the mutex: the client cannot take the buffer back before its Done event,
// which only this thread delivers. A lost device keeps time like the virtual one.
bool playAlsa(Device &d, std::unique_lock<std::mutex> &lock, const Playing &item) {
    if (d.lost) return playVirtual(d, lock, item);
    lock.unlock();
    const size_t frames = item.length / d.format.blockAlign;
    for (size_t done = 0; done < frames && !interrupted(d, item) && !d.lost;) {
        const size_t count = std::min(frames - done, kChunkFrames);
        detail::heardSamples(d.format, item.data + done * d.format.blockAlign, count, item.volume, d.scratch.data());
        if (!writeAlsa(d, d.scratch.data(), count)) {
            debugOutput("++++++++++++++++Wave output: ALSA device lost, playing on in silence++++++++++++++++\n");
            d.lost = true;
        }
        done += count;
    }
    lock.lock();
    if (d.lost) return playVirtual(d, lock, item);
    return !interrupted(d, item);
}

void flushAlsa(Device &d) {
    if (d.lost) return;
    snd_pcm_drop(d.pcm);
    snd_pcm_prepare(d.pcm);
}

void releaseAlsa(Device &d) {
    if (d.pcm == nullptr) return;
    snd_pcm_drop(d.pcm);
    snd_pcm_close(d.pcm);
    d.pcm = nullptr;
}

constexpr Backend kBackends[] = {
    {WaveBackend::Virtual, true, true, &acquireNothing, &playVirtual, &doNothing, &doNothing},
    {WaveBackend::Alsa, false, false, &acquireAlsa, &playAlsa, &flushAlsa, &releaseAlsa},
};

// ---- host settings ----

std::atomic<int32_t> g_backend{static_cast<int32_t>(WaveBackend::Virtual)};
std::atomic<int32_t> g_openFailures{0};
std::atomic<int32_t> g_skewPpm{0};

const Backend &chosenBackend() {
    const int32_t kind = g_backend.load();
    for (const Backend &backend : kBackends)
        if (static_cast<int32_t>(backend.kind) == kind) return backend;
    return kBackends[0];
}

// True when this open is to fail.
bool takeOpenFailure() {
    int32_t left = g_openFailures.load();
    while (left != 0) {
        if (left < 0) return true;
        if (g_openFailures.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

// ---- the device thread ----

void deliver(Device &d, std::unique_lock<std::mutex> &lock, WaveMessage message, WaveHeader *header) {
    if (d.callback != nullptr) {
        lock.unlock();
        try {
            d.callback(d.id, message, d.instance, header);
        } catch (...) {
            // The client's fault; the device goes on.
        }
        lock.lock();
    }
    d.cond.notify_all();
}

// Cannot fail: reset and close always take every buffer back.
void takeBackQueue(Device &d) {
    d.returnsQueued += d.queue.size();
    d.returning.splice(d.returning.end(), d.queue);
    ++d.generation;
}

void returnOne(Device &d, std::unique_lock<std::mutex> &lock) {
    WaveHeader *header = d.returning.front();
    d.returning.pop_front();
    header->flags = (header->flags & ~kWaveHeaderInQueue) | kWaveHeaderDone;
    deliver(d, lock, WaveMessage::Done, header);
    ++d.returnsDelivered;
    d.cond.notify_all();
}

Playing startPlaying(Device &d) {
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
    item.volume = d.volume.load();
    item.startNs = streamNs(d.streamBytes, d.format.avgBytesPerSec, d.skewPpm);
    item.endNs = streamNs(d.streamBytes + item.length, d.format.avgBytesPerSec, d.skewPpm);
    return item;
}

void recordHeard(Device &d, const Playing &item) {
    const size_t frames = item.length / d.format.blockAlign;
    for (size_t done = 0; done < frames;) {
        const size_t count = std::min(frames - done, kChunkFrames);
        detail::heardSamples(d.format, item.data + done * d.format.blockAlign, count, item.volume, d.scratch.data());
        try {
            d.record->append(d.scratch.data(), count * d.format.channels);
        } catch (const std::bad_alloc &) {
            return;  // the record misses this buffer; the device plays on
        }
        done += count;
    }
}

WaveHeader *finishPlaying(Device &d, const Playing &item) {
    if (d.record) recordHeard(d, item);
    d.streamBytes += item.length;
    d.playedNs += item.endNs - item.startNs;
    ++d.buffersPlayed;
    d.lastBufferBytes = item.length;
    d.queue.pop_front();  // still item.header: only reset and close take buffers out of turn
    item.header->flags = (item.header->flags & ~kWaveHeaderInQueue) | kWaveHeaderDone;
    return item.header;
}

void runDevice(Device &d) {
    std::unique_lock<std::mutex> lock(d.mutex);
    deliver(d, lock, WaveMessage::Open, nullptr);
    while (!d.abandon) {
        if (!d.returning.empty()) {
            returnOne(d, lock);
            continue;
        }
        if (d.closing) break;
        if (d.queue.empty()) {
            d.streaming = false;
            d.cond.wait(lock, [&d] { return !d.queue.empty() || !d.returning.empty() || d.closing || d.abandon; });
            continue;
        }
        const Playing item = startPlaying(d);
        if (!d.backend->play(d, lock, item) || interrupted(d, item)) {
            d.backend->flush(d);
            d.streaming = false;
            continue;
        }
        deliver(d, lock, WaveMessage::Done, finishPlaying(d, item));
    }
    if (!d.abandon) deliver(d, lock, WaveMessage::Close, nullptr);
    d.threadDone = true;
    d.cond.notify_all();
}

// ---- registry ----

struct Registry {
    std::mutex mutex;
    std::map<uint32_t, std::shared_ptr<Device>> devices;  // open and closed, until resetHost
    uint32_t nextId = 1;  // 0 once every id has been handed out
    uint32_t last = 0;

    // Stops what is still open when the library unloads, without events.
    ~Registry() {
        std::map<uint32_t, std::shared_ptr<Device>> left;
        {
            std::lock_guard<std::mutex> lock(mutex);
            left.swap(devices);
        }
        for (auto &entry : left) {
            Device &d = *entry.second;
            {
                std::lock_guard<std::mutex> lock(d.mutex);
                // A closer joins its own device; exit() from a callback never comes back to be joined.
                if (!d.open || d.closing || d.threadId == std::this_thread::get_id()) continue;
                d.abandon = true;
                d.cond.notify_all();
            }
            d.thread.join();
            d.backend->release(d);
        }
    }
};

Resident<Registry> g_registry;

Registry &registry() { return g_registry.get(); }

std::shared_ptr<Device> findDevice(uint32_t id) {
    Registry &reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    const auto found = reg.devices.find(id);
    return found == reg.devices.end() ? nullptr : found->second;
}

// Older closed devices are forgotten as more close, so a client that keeps opening and
// closing outputs does not grow without bound.
void pruneClosed() {
    Registry &reg = registry();
    std::vector<std::shared_ptr<Device>> forgotten;  // freed after the registry's lock
    std::lock_guard<std::mutex> lock(reg.mutex);
    std::vector<uint32_t> closed;  // ids ascend: oldest first
    for (const auto &entry : reg.devices) {
        std::lock_guard<std::mutex> deviceLock(entry.second->mutex);
        if (!entry.second->open && entry.second->threadDone) closed.push_back(entry.first);
    }
    for (size_t i = 0; i + WaveOut::kKeptClosedDevices < closed.size(); ++i) {
        auto it = reg.devices.find(closed[i]);
        if (closed[i] == reg.last) reg.last = 0;
        forgotten.push_back(std::move(it->second));
        reg.devices.erase(it);
    }
}

void forget(uint32_t id) {
    Registry &reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.devices.erase(id);
}

std::shared_ptr<Device> makeDevice(const WaveFormat &format, WaveCallback callback, void *instance) {
    auto d = std::make_shared<Device>();
    d->format = format;
    d->callback = callback;
    d->instance = instance;
    d->backend = &chosenBackend();
    d->skewPpm = d->backend->skews ? g_skewPpm.load() : 0;
    d->scratch.resize(kChunkFrames * format.channels);
    if (d->backend->records) {
        const size_t capacity = size_t{WaveOut::kRecordSeconds} * format.samplesPerSec * format.channels;
        d->record = std::make_unique<detail::PlayedRecord>(capacity, format.channels);
    }
    return d;
}

// Registers the device under a new id and starts its thread; 0 when either fails.
uint32_t startDevice(const std::shared_ptr<Device> &d) {
    Registry &reg = registry();
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        if (reg.nextId == 0) return 0;
        d->id = reg.nextId++;  // never handed out twice, even when the start fails
        reg.devices.emplace(d->id, d);
    }
    {
        // The new thread waits for the mutex until threadId and open are set.
        std::lock_guard<std::mutex> lock(d->mutex);
        try {
            d->thread = std::thread([d] {
                markLibraryThread();
                runDevice(*d);
            });
        } catch (...) {
            forget(d->id);
            return 0;
        }
        d->threadId = d->thread.get_id();
        d->open = true;
    }
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.last = d->id;
    return d->id;
}

}  // namespace

// ---- samples, record ----

namespace detail {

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

PlayedRecord::PlayedRecord(size_t capacity, uint16_t channels)
    : m_capacity(channels == 0 ? 0 : capacity / channels * channels), m_channels(channels == 0 ? 1 : channels) {}

void PlayedRecord::append(const int16_t *samples, size_t count) {
    if (count >= m_capacity) {
        m_samples.assign(samples + (count - m_capacity), samples + count);
        return;
    }
    m_samples.insert(m_samples.end(), samples, samples + count);
    if (m_samples.size() > m_capacity)
        m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<ptrdiff_t>(m_samples.size() - m_capacity));
}

size_t PlayedRecord::take(int16_t *out, size_t capacity) {
    const size_t count = std::min(capacity, m_samples.size()) / m_channels * m_channels;
    std::copy_n(m_samples.begin(), count, out);
    m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<ptrdiff_t>(count));
    return count;
}

}  // namespace detail

// ---- client side ----

bool WaveOut::queryFormat(const WaveFormat &f) {
    const bool pcm = f.formatTag == kWaveFormatPcm && (f.bitsPerSample == 8 || f.bitsPerSample == 16) &&
                     (f.channels == 1 || f.channels == 2);
    const bool muLaw = f.formatTag == kWaveFormatMuLaw && f.bitsPerSample == 8 && f.channels == 1;
    return (pcm || muLaw) && f.samplesPerSec >= kMinRate && f.samplesPerSec <= kMaxRate &&
           f.blockAlign == f.channels * f.bitsPerSample / 8 && f.avgBytesPerSec == f.samplesPerSec * f.blockAlign;
}

uint32_t WaveOut::open(const WaveFormat &format, WaveCallback callback, void *instance) {
    if (!queryFormat(format) || takeOpenFailure()) return 0;
    std::shared_ptr<Device> d;
    try {
        d = makeDevice(format, callback, instance);
    } catch (...) {
        return 0;
    }
    if (!d->backend->acquire(*d)) return 0;
    uint32_t id = 0;
    try {
        id = startDevice(d);
    } catch (...) {
        id = 0;
    }
    if (id == 0) d->backend->release(*d);
    return id;
}

WaveResult WaveOut::prepareHeader(uint32_t device, WaveHeader *header) {
    const std::shared_ptr<Device> d = findDevice(device);
    if (!d) return WaveResult::BadId;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (!d->open) return WaveResult::BadId;
    if (header == nullptr || (header->data == nullptr && header->bufferLength != 0)) return WaveResult::BadArgument;
    if ((header->flags & kWaveHeaderInQueue) != 0) return WaveResult::StillPlaying;
    header->flags |= kWaveHeaderPrepared;
    return WaveResult::Ok;
}

WaveResult WaveOut::unprepareHeader(uint32_t device, WaveHeader *header) {
    const std::shared_ptr<Device> d = findDevice(device);
    if (!d) return WaveResult::BadId;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (!d->open) return WaveResult::BadId;
    if (header == nullptr) return WaveResult::BadArgument;
    if ((header->flags & kWaveHeaderInQueue) != 0) return WaveResult::StillPlaying;
    header->flags &= ~kWaveHeaderPrepared;
    return WaveResult::Ok;
}

WaveResult WaveOut::write(uint32_t device, WaveHeader *header) {
    const std::shared_ptr<Device> d = findDevice(device);
    if (!d) return WaveResult::BadId;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (!d->open || d->closing) return WaveResult::BadId;
    if (header == nullptr || (header->data == nullptr && header->bufferLength != 0)) return WaveResult::BadArgument;
    if ((header->flags & kWaveHeaderPrepared) == 0) return WaveResult::Unprepared;
    if ((header->flags & kWaveHeaderInQueue) != 0) return WaveResult::StillPlaying;
    try {
        d->queue.push_back(header);
    } catch (const std::bad_alloc &) {
        return WaveResult::NoMemory;
    }
    header->flags = (header->flags & ~kWaveHeaderDone) | kWaveHeaderInQueue;
    d->cond.notify_all();
    return WaveResult::Ok;
}

WaveResult WaveOut::reset(uint32_t device) {
    const std::shared_ptr<Device> d = findDevice(device);
    if (!d) return WaveResult::BadId;
    std::unique_lock<std::mutex> lock(d->mutex);
    if (!d->open || d->closing) return WaveResult::BadId;
    takeBackQueue(*d);
    d->cond.notify_all();
    const uint64_t target = d->returnsQueued;
    if (d->threadId != std::this_thread::get_id())
        d->cond.wait(lock, [&d, target] { return d->returnsDelivered >= target || d->threadDone; });
    return WaveResult::Ok;
}

WaveResult WaveOut::close(uint32_t device) {
    const std::shared_ptr<Device> d = findDevice(device);
    if (!d) return WaveResult::BadId;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->open) return WaveResult::BadId;
        if (d->threadId == std::this_thread::get_id()) return WaveResult::WrongThread;
        if (d->closing) return WaveResult::BadId;
        d->closing = true;
        takeBackQueue(*d);
        d->cond.notify_all();
    }
    d->thread.join();  // only the closer that set closing gets here
    d->backend->release(*d);
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->open = false;
    }
    pruneClosed();
    return WaveResult::Ok;
}

WaveResult WaveOut::setVolume(uint32_t device, uint32_t volume) {
    const std::shared_ptr<Device> d = findDevice(device);
    if (!d) return WaveResult::BadId;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (!d->open) return WaveResult::BadId;
    d->volume = volume;
    return WaveResult::Ok;
}

WaveResult WaveOut::getVolume(uint32_t device, uint32_t *volume) {
    const std::shared_ptr<Device> d = findDevice(device);
    if (!d) return WaveResult::BadId;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (!d->open) return WaveResult::BadId;
    if (volume == nullptr) return WaveResult::BadArgument;
    *volume = d->volume;
    return WaveResult::Ok;
}

void WaveOut::shutdown() { g_registry.destroy(); }

// ---- host side ----

bool WaveOut::setBackend(WaveBackend backend) {
    for (const Backend &known : kBackends) {
        if (known.kind == backend) {
            g_backend = static_cast<int32_t>(backend);
            return true;
        }
    }
    return false;
}

uint32_t WaveOut::lastDevice() {
    Registry &reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return reg.last;
}

bool WaveOut::deviceInfo(uint32_t device, WaveOutInfo *info) {
    const std::shared_ptr<Device> d = findDevice(device);
    if (!d || info == nullptr) return false;
    std::lock_guard<std::mutex> lock(d->mutex);
    info->open = d->open && !d->closing;
    info->format = d->format;
    info->backend = d->backend->kind;
    info->volume = d->volume;
    info->buffersPlayed = d->buffersPlayed;
    info->lastBufferBytes = d->lastBufferBytes;
    info->playedNs = d->playedNs;
    info->streamStarts = d->streamStarts;
    info->skewPpm = d->skewPpm;
    info->recordCapacity = d->record ? d->record->capacity() : 0;
    return true;
}

int32_t WaveOut::readPlayed(uint32_t device, int16_t *samples, int32_t capacity) {
    const std::shared_ptr<Device> d = findDevice(device);
    if (!d || samples == nullptr || capacity < 0) return -1;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (!d->record) return 0;
    return static_cast<int32_t>(d->record->take(samples, static_cast<size_t>(capacity)));
}

bool WaveOut::setOpenFailures(int32_t count) {
    if (count < -1) return false;
    g_openFailures = count;
    return true;
}

bool WaveOut::setClockSkew(int32_t ppm) {
    if (ppm < -kMaxSkewPpm || ppm > kMaxSkewPpm) return false;
    g_skewPpm = ppm;
    return true;
}

void WaveOut::resetHost() {
    g_openFailures = 0;
    g_skewPpm = 0;
    Registry &reg = registry();
    std::vector<std::shared_ptr<Device>> forgotten;  // freed after the registry's lock
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (auto it = reg.devices.begin(); it != reg.devices.end();) {
        bool closed = false;
        {
            std::lock_guard<std::mutex> deviceLock(it->second->mutex);
            closed = !it->second->open && it->second->threadDone;
        }
        if (!closed) {
            ++it;
            continue;
        }
        if (it->first == reg.last) reg.last = 0;
        forgotten.push_back(std::move(it->second));
        it = reg.devices.erase(it);
    }
}

}  // namespace kalmo::platform
