// The winmm wave output: the wave mapper in 16-bit PCM, one buffer at a time, woken by an event.
//
// The system signals an event of ours (CALLBACK_EVENT), so no wave call is ever made inside the
// system's callback; every one is made on the device thread or, for open and close, on the
// client's. What is handed to the system is what the record keeps. A device that stops
// returning buffers keeps time in silence.
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "platform/mutex.h"
#include "platform/wave_backend.h"
#include "platform/wave_host.h"
#include "platform/wave_winmm_link.h"

namespace kalmo::platform::wave {
namespace {

const WaveCalls<HWAVEOUT> kOutputCalls = {"Wave output", &waveOutOpen, &waveOutReset, &waveOutUnprepareHeader,
                                          &waveOutClose};

struct SystemState final : BackendState {
    SystemState(size_t capacity, uint16_t channels) : record(capacity, channels) {}

    SystemLink<HWAVEOUT> link{kOutputCalls};  // device thread once it runs
    std::vector<int16_t> copy;                // device thread: the samples link.header points at
    detail::PlayedRecord record;              // under the device's mutex
};

SystemState &stateOf(const Device &d) { return static_cast<SystemState &>(*d.hidden); }

detail::PlayedRecord &recordOf(const Device &d) KALMO_REQUIRES(d.mutex) { return stateOf(d).record; }

bool acquireSystem(Device &d) {
    const size_t capacity = size_t{wave_host::kRecordSeconds} * d.format.samplesPerSec * d.format.channels;
    std::unique_ptr<SystemState> state;
    try {
        state = std::make_unique<SystemState>(capacity, d.format.channels);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (!state->link.open(pcm16(d.format.channels, d.format.samplesPerSec))) return false;
    d.hidden = std::move(state);
    return true;
}

// Prepares and writes count samples of the copy; false (nothing handed) when the system refuses.
bool hand(SystemState &s, size_t count) {
    SystemLink<HWAVEOUT> &link = s.link;
    link.header = WAVEHDR{};
    link.header.lpData = reinterpret_cast<LPSTR>(s.copy.data());
    link.header.dwBufferLength = static_cast<DWORD>(count * sizeof(int16_t));
    MMRESULT result = waveOutPrepareHeader(link.wave, &link.header, sizeof link.header);
    if (result != MMSYSERR_NOERROR) {
        link.report("prepare refused", result);
        return false;
    }
    result = waveOutWrite(link.wave, &link.header, sizeof link.header);
    if (result != MMSYSERR_NOERROR) {
        link.report("write refused", result);
        waveOutUnprepareHeader(link.wave, &link.header, sizeof link.header);
        return false;
    }
    link.handed = true;
    return true;
}

// Without the mutex: true once the system gave the buffer back (unprepared); false when
// interrupted first (still handed: flush takes it back) or when the device is lost.
bool waitPlayed(Device &d, SystemState &s, const Playing &item, size_t frames) {
    const ULONGLONG limit = GetTickCount64() + frames * 1000 / d.format.samplesPerSec + kSystemSlackMs;
    switch (s.link.waitForHeader(limit, [&d, &item] { return interrupted(d, item); })) {
    case WaitEnd::Done:
        s.link.takeBack();
        return true;
    case WaitEnd::Interrupted:
        return false;
    case WaitEnd::Late:
        s.link.lose("the system device stopped playing, playing on in silence");
        return false;
    }
    return false;
}

// The copy is handed without the mutex: the client cannot take its buffer back before the Done
// event, which only this thread delivers, and reset and close wake the wait.
bool playSystem(Device &d, UniqueLocker &lock, const Playing &item) KALMO_REQUIRES(d.mutex) {
    SystemState &s = stateOf(d);
    const size_t frames = framesOf(d, item);
    const size_t count = frames * d.format.channels;
    if (s.link.lost || frames == 0 || count > std::numeric_limits<DWORD>::max() / sizeof(int16_t))
        return keepTime(d, lock, item);
    try {
        if (s.copy.size() < count) s.copy.resize(count);
    } catch (const std::bad_alloc &) {
        return keepTime(d, lock, item);
    }
    detail::heardSamples(d.format, item.data, frames, item.volume, s.copy.data());
    try {
        recordOf(d).append(s.copy.data(), count);
    } catch (const std::bad_alloc &) {
        // The record misses this buffer; the device plays on.
    }
    bool played = false;
    {
        MutexUnlocker unlocked(d.mutex);
        played = hand(s, count) && waitPlayed(d, s, item, frames);
    }
    if (!played && !interrupted(d, item)) return keepTime(d, lock, item);  // refused or lost: silence in its time
    return played;
}

// With the mutex: the system's callback only sets the event, so nothing the system does waits for it.
void flushSystem(Device &d) {
    SystemState &s = stateOf(d);
    if (s.link.lost) return;
    waveOutReset(s.link.wave);
    s.link.takeBack();
}

void wakeSystem(Device &d) {
    if (d.hidden != nullptr) stateOf(d).link.wake();
}

size_t takeHeard(Device &d, int16_t *out, size_t capacity) KALMO_REQUIRES(d.mutex) {
    return recordOf(d).take(out, capacity);
}

size_t heardCapacity(const Device &d) KALMO_REQUIRES(d.mutex) { return recordOf(d).capacity(); }

// After the thread ended; the record stays with the state.
void releaseSystem(Device &d) { stateOf(d).link.release(); }

}  // namespace

const BackendEntry kSystemBackend = {
    WaveBackend::System,
    Abilities{/*recordsHeard=*/false, /*followsSkew=*/false},
    &acquireSystem,
    &playSystem,
    &flushSystem,
    /*keepHeard=*/nullptr,
    &takeHeard,
    &heardCapacity,
    &releaseSystem,
    &wakeSystem,
};

}  // namespace kalmo::platform::wave
