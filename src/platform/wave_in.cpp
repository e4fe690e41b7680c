// Wave input devices: the backend table, the schedule, the device thread and the client calls.
#include "platform/wave_in.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <memory>
#include <new>

#include "platform/mutex.h"
#include "platform/wave_host.h"
#include "platform/wave_in_backend.h"

namespace kalmo::platform {
namespace wave {
namespace {

constexpr uint32_t kInputRate = 8000;

// Bytes of the stream that fall due in elapsed time at bytesPerSec, rounded down.
uint64_t bytesIn(Clock::duration elapsed, uint32_t bytesPerSec) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    if (ns <= 0) return 0;
    const uint64_t whole = static_cast<uint64_t>(ns) / 1000000000u;
    const uint64_t rest = static_cast<uint64_t>(ns) % 1000000000u;
    return whole * bytesPerSec + rest * bytesPerSec / 1000000000u;
}

// Time that bytes of the stream take at bytesPerSec; split so the product stays inside 64 bits.
Clock::duration timeOf(uint64_t bytes, uint32_t bytesPerSec) {
    const uint64_t ns = bytes / bytesPerSec * 1000000000u + bytes % bytesPerSec * 1000000000u / bytesPerSec;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

uint32_t wholeSamples(uint64_t bytes, const WaveFormat &format) {
    return static_cast<uint32_t>(bytes / format.blockAlign * format.blockAlign);
}

// ---- the backend table ----

void doNothing(InputDevice &) {}
void loseNothing(InputDevice &, uint64_t) {}

InputBackendEntry withDefaults(InputBackendEntry entry) {
    assert(entry.acquire != nullptr && entry.fill != nullptr);
    if (entry.begin == nullptr) entry.begin = &doNothing;
    if (entry.end == nullptr) entry.end = &doNothing;
    if (entry.lose == nullptr) entry.lose = &loseNothing;
    if (entry.release == nullptr) entry.release = &doNothing;
    if (entry.wake == nullptr) entry.wake = &doNothing;
    return entry;
}

// The build's sound system beside the virtual device: ALSA on Linux, winmm on Windows
// (KALMO_WAVE_ALSA, set by CMake).
const InputBackendEntry &soundSystemInput() {
#if KALMO_WAVE_ALSA
    return kAlsaInput;
#else
    return kSystemInput;
#endif
}

const std::array<InputBackendEntry, 2> &inputBackends() {
    static const std::array<InputBackendEntry, 2> table = {withDefaults(kVirtualInput),
                                                           withDefaults(soundSystemInput())};
    return table;
}

const InputBackendEntry &chosenInput() {
    for (const InputBackendEntry &entry : inputBackends())
        if (entry.kind == chosenKind()) return entry;
    return inputBackends().front();
}

bool faulted(const InputBackendEntry &backend, uint32_t kind) {
    return backend.abilities.takesFaults && (inputFaults() & kind) != 0;
}

// ---- the schedule ----

Clock::time_point scheduleAt(const InputDevice &d, uint64_t bytes) KALMO_REQUIRES(d.mutex) {
    return d.streamStart + timeOf(bytes, d.format.avgBytesPerSec);
}

// The schedule passes the time up to until in which no buffer was queued: its samples are lost.
void skipTo(InputDevice &d, Clock::time_point until) KALMO_REQUIRES(d.mutex) {
    const uint64_t due = wholeSamples(bytesIn(until - d.streamStart, d.format.avgBytesPerSec), d.format);
    if (due <= d.streamBytes) return;
    d.backend->lose(d, (due - d.streamBytes) / d.format.blockAlign);
    d.streamBytes = due;
}

// Recording stops; a gap open until now counts as lost.
void stopRecording(InputDevice &d) KALMO_REQUIRES(d.mutex) {
    if (!d.recording) return;
    if (d.queue.empty()) skipTo(d, Clock::now());
    d.recording = false;
}

// ---- the device thread ----

// Cannot fail: reset and close always take every buffer back.
void takeBackQueue(InputDevice &d) KALMO_REQUIRES(d.mutex) {
    d.returnsQueued += d.queue.size();
    d.returning.splice(d.returning.end(), d.queue);
    ++d.generation;
    d.wake();
}

void returnOne(InputDevice &d) KALMO_REQUIRES(d.mutex) {
    WaveHeader *header = d.returning.front().header;
    d.returning.pop_front();
    header->flags = (header->flags & ~kWaveHeaderInQueue) | kWaveHeaderDone;
    deliver(d, WaveMessage::Done, header);
    ++d.returnsDelivered;
    d.cond.notifyAll();
}

Filling startFilling(InputDevice &d) KALMO_REQUIRES(d.mutex) {
    const Queued &front = d.queue.front();
    skipTo(d, front.added);  // nothing was queued between the last buffer's end and this one's adding
    Filling item;
    item.header = front.header;
    item.data = front.header->data;
    item.length = front.header->bufferLength;
    item.generation = d.generation.load();
    item.startBytes = d.streamBytes;
    return item;
}

WaveHeader *finishFilling(InputDevice &d, const Filling &item) KALMO_REQUIRES(d.mutex) {
    d.streamBytes += item.length;
    d.queue.pop_front();  // still item.header: only reset and close take buffers out of turn
    item.header->flags = (item.header->flags & ~kWaveHeaderInQueue) | kWaveHeaderDone;
    return item.header;
}

// The backend learns of starts and stops on this thread only, without the mutex.
void followRecording(InputDevice &d, bool &running, uint32_t &begun) KALMO_REQUIRES(d.mutex) {
    running = d.recording;
    begun = d.starts;
    MutexUnlocker unlocked(d.mutex);
    if (running) {
        d.backend->begin(d);
    } else {
        d.backend->end(d);
    }
}

void runInput(InputDevice &d) KALMO_EXCLUDES(d.mutex) {
    UniqueLocker lock(d.mutex);
    deliver(d, WaveMessage::Open, nullptr);
    bool running = false;
    uint32_t begun = 0;
    uint32_t ended = d.generation.load();  // the input holds no buffer taken back before this
    while (!d.abandon) {
        if (d.generation.load() != ended) {
            // Reset or close took the queue back, also between fills: the input lets go of every
            // buffer (one handed ahead too) before they come back.
            ended = d.generation.load();
            MutexUnlocker unlocked(d.mutex);
            d.backend->end(d);
            continue;
        }
        if (!d.returning.empty()) {
            returnOne(d);
            continue;
        }
        if (d.closing) break;
        if (running != d.recording || (running && begun != d.starts)) {
            followRecording(d, running, begun);
            continue;
        }
        if (!running || d.queue.empty()) {
            d.cond.wait(lock, [&d, running, begun]() KALMO_REQUIRES(d.mutex) {
                return (d.recording && !d.queue.empty()) || !d.returning.empty() || d.closing || d.abandon ||
                       d.recording != running || d.starts != begun;
            });
            continue;
        }
        const Filling item = startFilling(d);
        item.header->bytesRecorded = std::min(d.backend->fill(d, lock, item), item.length);
        if (interrupted(d, item)) continue;  // handed back by reset or close with its bytes so far
        deliver(d, WaveMessage::Done, finishFilling(d, item));
    }
    if (!d.abandon) deliver(d, WaveMessage::Close, nullptr);
    d.threadDone = true;
    d.cond.notifyAll();
}

void runInputDevice(DeviceBase &d) { runInput(static_cast<InputDevice &>(d)); }

std::shared_ptr<InputDevice> findInput(uint32_t id) {
    return std::static_pointer_cast<InputDevice>(findDevice(Direction::Input, id));
}

}  // namespace

uint32_t keepInputTime(InputDevice &d, UniqueLocker &lock, const Filling &item) {
    const Clock::time_point end = scheduleAt(d, item.startBytes + item.length);
    if (d.cond.waitUntil(lock, end, [&d, &item] { return interrupted(d, item); })) {
        const uint64_t due = bytesIn(Clock::now() - d.streamStart, d.format.avgBytesPerSec);
        return wholeSamples(std::min<uint64_t>(due > item.startBytes ? due - item.startBytes : 0, item.length),
                            d.format);
    }
    return wholeSamples(item.length, d.format);
}

void restartSchedule(InputDevice &d, uint64_t bytes) {
    d.streamStart = Clock::now() - timeOf(bytes, d.format.avgBytesPerSec);
}

void putSamples(uint8_t *out, const int16_t *samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const auto bits = static_cast<uint16_t>(samples[i]);
        out[2 * i] = static_cast<uint8_t>(bits & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(bits >> 8);
    }
}

void countInputs(uint32_t *open, uint32_t *recording) {
    *open = 0;
    *recording = 0;
    for (const std::shared_ptr<DeviceBase> &base : devicesOf(Direction::Input)) {
        auto &d = static_cast<InputDevice &>(*base);
        MutexLocker lock(d.mutex);
        if (!d.open || d.closing) continue;
        ++*open;
        if (d.recording) ++*recording;
    }
}

}  // namespace wave

// ---- client side ----

using wave::InputDevice;
using wave::findInput;

bool WaveIn::queryFormat(const WaveFormat &f) {
    return f.formatTag == kWaveFormatPcm && f.channels == 1 && f.bitsPerSample == 16 &&
           f.samplesPerSec == wave::kInputRate && f.blockAlign == 2 && f.avgBytesPerSec == 2 * wave::kInputRate &&
           !wave::faulted(wave::chosenInput(), wave_host::kInputFailFormat);
}

uint32_t WaveIn::open(const WaveFormat &format, WaveCallback callback, void *instance) {
    const wave::InputBackendEntry &backend = wave::chosenInput();
    if (!queryFormat(format) || wave::faulted(backend, wave_host::kInputFailOpen)) return 0;
    std::shared_ptr<InputDevice> d;
    try {
        d = std::make_shared<InputDevice>();
        d->format = format;
        d->callback = callback;
        d->instance = instance;
        d->backend = &backend;
        if (!backend.acquire(*d)) return 0;
    } catch (...) {
        return 0;
    }
    uint32_t id = 0;
    try {
        id = wave::startDevice(wave::Direction::Input, d, &wave::runInputDevice);
    } catch (...) {
        id = 0;
    }
    if (id == 0) backend.release(*d);
    return id;
}

WaveResult WaveIn::prepareHeader(uint32_t device, WaveHeader *header) {
    return wave::prepareHeaderOf(findInput(device), header);
}

WaveResult WaveIn::unprepareHeader(uint32_t device, WaveHeader *header) {
    return wave::unprepareHeaderOf(findInput(device), header);
}

WaveResult WaveIn::addBuffer(uint32_t device, WaveHeader *header) {
    const std::shared_ptr<InputDevice> d = findInput(device);
    if (!d) return WaveResult::BadId;
    MutexLocker lock(d->mutex);
    if (!d->open || d->closing) return WaveResult::BadId;
    if (header == nullptr || (header->data == nullptr && header->bufferLength != 0)) return WaveResult::BadArgument;
    if ((header->flags & kWaveHeaderPrepared) == 0) return WaveResult::Unprepared;
    if ((header->flags & kWaveHeaderInQueue) != 0) return WaveResult::StillPlaying;
    try {
        d->queue.push_back(wave::Queued{header, wave::Clock::now()});
    } catch (const std::bad_alloc &) {
        return WaveResult::NoMemory;
    }
    header->bytesRecorded = 0;
    header->flags = (header->flags & ~kWaveHeaderDone) | kWaveHeaderInQueue;
    d->cond.notifyAll();
    return WaveResult::Ok;
}

WaveResult WaveIn::start(uint32_t device) {
    const std::shared_ptr<InputDevice> d = findInput(device);
    if (!d) return WaveResult::BadId;
    MutexLocker lock(d->mutex);
    if (!d->open || d->closing) return WaveResult::BadId;
    if (d->recording) return WaveResult::Ok;
    if (wave::faulted(*d->backend, wave_host::kInputFailStart)) return WaveResult::DeviceError;
    d->recording = true;
    ++d->starts;
    d->streamStart = wave::Clock::now();
    d->streamBytes = 0;
    // Buffers queued before the start wait for it, not the other way round.
    for (wave::Queued &queued : d->queue) queued.added = std::max(queued.added, d->streamStart);
    d->cond.notifyAll();
    return WaveResult::Ok;
}

WaveResult WaveIn::reset(uint32_t device) {
    const std::shared_ptr<InputDevice> d = findInput(device);
    if (!d) return WaveResult::BadId;
    UniqueLocker lock(d->mutex);
    if (!d->open || d->closing) return WaveResult::BadId;
    wave::stopRecording(*d);
    wave::takeBackQueue(*d);
    d->cond.notifyAll();
    const uint64_t target = d->returnsQueued;
    if (!d->onThread())
        d->cond.wait(lock, [&d, target]() KALMO_REQUIRES(d->mutex) {
            return d->returnsDelivered >= target || d->threadDone;
        });
    return WaveResult::Ok;
}

WaveResult WaveIn::close(uint32_t device) {
    const std::shared_ptr<InputDevice> d = findInput(device);
    if (!d) return WaveResult::BadId;
    {
        MutexLocker lock(d->mutex);
        if (!d->open) return WaveResult::BadId;
        if (d->onThread()) return WaveResult::WrongThread;
        if (d->closing) return WaveResult::BadId;
        wave::stopRecording(*d);
        d->closing = true;
        wave::takeBackQueue(*d);
        d->cond.notifyAll();
    }
    d->thread.join(Thread::kInfinite);  // only the closer that set closing gets here
    d->backend->release(*d);
    {
        MutexLocker lock(d->mutex);
        d->open = false;
    }
    // Nothing of a closed input is shown to the host: its id goes stale at once.
    wave::forget(wave::Direction::Input, device);
    return WaveResult::Ok;
}

}  // namespace kalmo::platform
