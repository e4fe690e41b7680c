// The winmm wave output: the wave mapper in 16-bit PCM, one buffer at a time, woken by an event.
//
// The system signals an event of ours (CALLBACK_EVENT), so no wave call is ever made inside the
// system's callback; every one is made on the device thread or, for open and close, on the
// client's. What is handed to the system is what the record keeps. A device that stops
// returning buffers keeps time in silence.
#include <windows.h>
#include <mmsystem.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "platform/debug_output.h"
#include "platform/mutex.h"
#include "platform/wave_backend.h"
#include "platform/wave_host.h"

namespace kalmo::platform::wave {
namespace {

// How long past its end a handed buffer may stay with the system before the device counts as
// lost; also the bound on taking a buffer back after waveOutReset.
constexpr ULONGLONG kSystemSlackMs = 2000;

struct SystemState final : BackendState {
    SystemState(size_t capacity, uint16_t channels) : record(capacity, channels) {}
    ~SystemState() override {
        if (event != nullptr) CloseHandle(event);
    }

    // ---- Set by acquire; wave and event are given back by release ----
    HWAVEOUT wave = nullptr;
    HANDLE event = nullptr;  // auto-reset: set by the system (open, each Done, close) and by wake

    // ---- Device thread; release reads them after the thread ended ----
    WAVEHDR header{};           // the one buffer with the system
    bool handed = false;        // header prepared and written, not yet unprepared
    bool lost = false;          // the system kept a buffer too long: no more wave calls but close
    std::vector<int16_t> copy;  // the samples header points at

    // ---- Under the device mutex ----
    detail::PlayedRecord record;
};

SystemState &stateOf(const Device &d) { return static_cast<SystemState &>(*d.hidden); }

detail::PlayedRecord &recordOf(const Device &d) KALMO_REQUIRES(d.mutex) { return stateOf(d).record; }

void report(const char *what, MMRESULT result) {
    char line[128];
    std::snprintf(line, sizeof line, "++++++++++++++++Wave output: %s (%u)++++++++++++++++\n", what,
                  static_cast<unsigned>(result));
    debugOutput(line);
}

bool acquireSystem(Device &d) {
    const size_t capacity = size_t{wave_host::kRecordSeconds} * d.format.samplesPerSec * d.format.channels;
    std::unique_ptr<SystemState> state;
    try {
        state = std::make_unique<SystemState>(capacity, d.format.channels);
    } catch (const std::bad_alloc &) {
        return false;
    }
    state->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (state->event == nullptr) return false;
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = d.format.channels;
    format.nSamplesPerSec = d.format.samplesPerSec;
    format.wBitsPerSample = 16;
    format.nBlockAlign = static_cast<WORD>(d.format.channels * 2);
    format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
    const MMRESULT result = waveOutOpen(&state->wave, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(state->event),
                                        0, CALLBACK_EVENT);
    if (result != MMSYSERR_NOERROR) {
        // No device (MMSYSERR_BADDEVICEID, MMSYSERR_NODRIVER) or none for the format: the open
        // fails, and the state's destructor closes the event.
        report("no system device", result);
        state->wave = nullptr;
        return false;
    }
    d.hidden = std::move(state);
    return true;
}

bool isDone(const WAVEHDR &header) {
    // Written by the system's thread; read again after every wait.
    return (*static_cast<const volatile DWORD *>(&header.dwFlags) & WHDR_DONE) != 0;
}

// Unprepares the handed buffer once the system gave it back, waiting for that at most
// kSystemSlackMs. A buffer the system still holds then stays where it is (the copy lives as
// long as the state) and the device counts as lost.
void takeBack(SystemState &s) {
    if (!s.handed) return;
    const ULONGLONG limit = GetTickCount64() + kSystemSlackMs;
    while (waveOutUnprepareHeader(s.wave, &s.header, sizeof s.header) == WAVERR_STILLPLAYING) {
        if (GetTickCount64() >= limit) {
            report("a buffer not given back", WAVERR_STILLPLAYING);
            s.lost = true;
            return;
        }
        WaitForSingleObject(s.event, 10);
    }
    s.handed = false;
}

// Prepares and writes count samples of the copy; false (nothing handed) when the system refuses.
bool hand(SystemState &s, size_t count) {
    s.header = WAVEHDR{};
    s.header.lpData = reinterpret_cast<LPSTR>(s.copy.data());
    s.header.dwBufferLength = static_cast<DWORD>(count * sizeof(int16_t));
    MMRESULT result = waveOutPrepareHeader(s.wave, &s.header, sizeof s.header);
    if (result != MMSYSERR_NOERROR) {
        report("prepare refused", result);
        return false;
    }
    result = waveOutWrite(s.wave, &s.header, sizeof s.header);
    if (result != MMSYSERR_NOERROR) {
        report("write refused", result);
        waveOutUnprepareHeader(s.wave, &s.header, sizeof s.header);
        return false;
    }
    s.handed = true;
    return true;
}

// Without the mutex: waits for the system to give the handed buffer back (true, unprepared),
// for an interruption (false, still handed: flush takes it back), or past the buffer's end plus
// kSystemSlackMs (false, the device lost).
bool waitDone(Device &d, SystemState &s, const Playing &item, size_t frames) {
    const ULONGLONG limit = GetTickCount64() + frames * 1000 / d.format.samplesPerSec + kSystemSlackMs;
    while (!isDone(s.header)) {
        if (interrupted(d, item)) return false;
        const ULONGLONG now = GetTickCount64();
        if (now >= limit) {
            report("the system device stopped playing, playing on in silence", MMSYSERR_ERROR);
            s.lost = true;
            waveOutReset(s.wave);
            takeBack(s);
            return false;
        }
        WaitForSingleObject(s.event, static_cast<DWORD>(limit - now));
    }
    takeBack(s);
    return true;
}

// The copy is handed without the mutex: the client cannot take its buffer back before the Done
// event, which only this thread delivers, and reset and close wake the wait. Interrupted, the
// buffer stays with the system until flush.
bool playSystem(Device &d, UniqueLocker &lock, const Playing &item) KALMO_REQUIRES(d.mutex) {
    SystemState &s = stateOf(d);
    const size_t frames = framesOf(d, item);
    const size_t count = frames * d.format.channels;
    if (s.lost || frames == 0 || count > std::numeric_limits<DWORD>::max() / sizeof(int16_t))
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
    bool done = false;
    {
        MutexUnlocker unlocked(d.mutex);
        done = hand(s, count) && waitDone(d, s, item, frames);
    }
    if (!done && !interrupted(d, item)) return keepTime(d, lock, item);  // refused or lost: silence in its time
    return done;
}

// With the mutex: the system's callback only sets the event, so nothing the system does waits for it.
void flushSystem(Device &d) {
    SystemState &s = stateOf(d);
    if (s.lost) return;
    waveOutReset(s.wave);
    takeBack(s);
}

void wakeSystem(Device &d) {
    if (d.hidden != nullptr) SetEvent(stateOf(d).event);
}

size_t takeHeard(Device &d, int16_t *out, size_t capacity) KALMO_REQUIRES(d.mutex) {
    return recordOf(d).take(out, capacity);
}

size_t heardCapacity(const Device &d) KALMO_REQUIRES(d.mutex) { return recordOf(d).capacity(); }

// After the thread ended: nothing is queued but what reset takes back, so the close is bounded.
// A buffer the system would not give back keeps the device, its event and the copy (a lost
// device's leak, reported). The record stays with the state.
void releaseSystem(Device &d) {
    SystemState &s = stateOf(d);
    if (s.wave == nullptr) return;
    waveOutReset(s.wave);
    takeBack(s);
    if (s.handed) return;
    const MMRESULT result = waveOutClose(s.wave);
    if (result != MMSYSERR_NOERROR) report("close refused", result);
    s.wave = nullptr;
    CloseHandle(s.event);
    s.event = nullptr;
}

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
