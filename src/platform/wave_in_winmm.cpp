// The winmm wave input: the wave mapper at 8000 Hz mono 16-bit, woken by an event.
//
// Each client buffer is handed to the system as it comes to be filled. The system signals an
// event of ours (CALLBACK_EVENT), so no wave call is made inside the system's callback. A device
// that stops returning buffers records on in silence.
#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "platform/debug_output.h"
#include "platform/mutex.h"
#include "platform/wave_in_backend.h"

namespace kalmo::platform::wave {
namespace {

// How long past its end a handed buffer may stay with the system before the device counts as
// lost; also the bound on taking a buffer back after waveInReset.
constexpr ULONGLONG kSystemSlackMs = 2000;

struct SystemInputState final : BackendState {
    ~SystemInputState() override {
        if (event != nullptr) CloseHandle(event);
    }

    // ---- Set by acquire; wave and event are given back by release ----
    HWAVEIN wave = nullptr;
    HANDLE event = nullptr;  // auto-reset: set by the system (open, each Done, close) and by wake

    // ---- Device thread; release reads them after the thread ended ----
    WAVEHDR header{};     // the client buffer with the system
    bool handed = false;  // header prepared and added, not yet unprepared
    bool lost = false;    // the system kept a buffer too long: no more wave calls but close
};

SystemInputState &stateOf(const InputDevice &d) { return static_cast<SystemInputState &>(*d.hidden); }

void report(const char *what, MMRESULT result) {
    char line[128];
    std::snprintf(line, sizeof line, "++++++++++++++++Wave input: %s (%u)++++++++++++++++\n", what,
                  static_cast<unsigned>(result));
    debugOutput(line);
}

bool acquireSystemInput(InputDevice &d) {
    auto state = std::unique_ptr<SystemInputState>(new (std::nothrow) SystemInputState);
    if (!state) return false;
    state->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (state->event == nullptr) return false;
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = d.format.channels;
    format.nSamplesPerSec = d.format.samplesPerSec;
    format.wBitsPerSample = d.format.bitsPerSample;
    format.nBlockAlign = d.format.blockAlign;
    format.nAvgBytesPerSec = d.format.avgBytesPerSec;
    const MMRESULT result = waveInOpen(&state->wave, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(state->event),
                                       0, CALLBACK_EVENT);
    if (result != MMSYSERR_NOERROR) {
        // No device (MMSYSERR_BADDEVICEID, MMSYSERR_NODRIVER): the open fails, and the state's
        // destructor closes the event.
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
// kSystemSlackMs; a buffer the system still holds then makes the device lost.
void takeBack(SystemInputState &s) {
    if (!s.handed) return;
    const ULONGLONG limit = GetTickCount64() + kSystemSlackMs;
    while (waveInUnprepareHeader(s.wave, &s.header, sizeof s.header) == WAVERR_STILLPLAYING) {
        if (GetTickCount64() >= limit) {
            report("a buffer not given back", WAVERR_STILLPLAYING);
            s.lost = true;
            return;
        }
        WaitForSingleObject(s.event, 10);
    }
    s.handed = false;
}

void beginSystem(InputDevice &d) {
    SystemInputState &s = stateOf(d);
    if (s.lost) return;
    const MMRESULT result = waveInStart(s.wave);
    if (result != MMSYSERR_NOERROR) report("start refused", result);  // the buffers then run out of time: lost
}

// Stops recording and hands back what the system holds (nothing, between fills).
void endSystem(InputDevice &d) {
    SystemInputState &s = stateOf(d);
    if (s.lost) return;
    waveInReset(s.wave);
    takeBack(s);
}

// Without the mutex: hands the buffer to the system and waits until it comes back filled, an
// interruption stops recording (reset takes it back with the bytes so far), or the device is
// lost past the buffer's end plus kSystemSlackMs. The bytes recorded, whole samples.
uint32_t recordInto(InputDevice &d, SystemInputState &s, const Filling &item) {
    s.header = WAVEHDR{};
    s.header.lpData = reinterpret_cast<LPSTR>(item.data);
    s.header.dwBufferLength = item.length;
    MMRESULT result = waveInPrepareHeader(s.wave, &s.header, sizeof s.header);
    if (result == MMSYSERR_NOERROR) {
        result = waveInAddBuffer(s.wave, &s.header, sizeof s.header);
        if (result != MMSYSERR_NOERROR) waveInUnprepareHeader(s.wave, &s.header, sizeof s.header);
    }
    if (result != MMSYSERR_NOERROR) {
        report("buffer refused", result);
        s.lost = true;
        return 0;
    }
    s.handed = true;
    const ULONGLONG limit =
        GetTickCount64() + uint64_t{item.length} * 1000 / d.format.avgBytesPerSec + kSystemSlackMs;
    while (!isDone(s.header)) {
        if (interrupted(d, item)) {
            waveInReset(s.wave);
            break;
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= limit) {
            report("the system device stopped recording, recording on in silence", MMSYSERR_ERROR);
            s.lost = true;
            waveInReset(s.wave);
            break;
        }
        WaitForSingleObject(s.event, static_cast<DWORD>(limit - now));
    }
    takeBack(s);
    const DWORD recorded = std::min<DWORD>(s.header.dwBytesRecorded, item.length);
    return recorded / d.format.blockAlign * d.format.blockAlign;
}

// Fills without the mutex: the client cannot take the buffer back before its Done event, which
// only this thread delivers, and reset and close wake the wait. A lost device goes on with
// silence on the schedule, like the virtual input.
uint32_t fillSystem(InputDevice &d, UniqueLocker &lock, const Filling &item) KALMO_REQUIRES(d.mutex) {
    SystemInputState &s = stateOf(d);
    if (item.length < d.format.blockAlign) return keepInputTime(d, lock, item);
    uint32_t kept = 0;
    if (!s.lost) {
        {
            MutexUnlocker unlocked(d.mutex);
            kept = recordInto(d, s, item);
        }
        if (!s.lost || interrupted(d, item)) return kept;
        restartSchedule(d, item.startBytes + kept);  // the rest takes its time from now
    }
    const uint32_t bytes = std::max(keepInputTime(d, lock, item), kept);
    std::fill(item.data + kept, item.data + bytes, uint8_t{0});
    return bytes;
}

void wakeSystemInput(InputDevice &d) {
    if (d.hidden != nullptr) SetEvent(stateOf(d).event);
}

// After the thread ended: fill hands nothing back late, so the close is bounded. A buffer the
// system would not give back keeps the device and its event (a lost device's leak, reported).
void releaseSystemInput(InputDevice &d) {
    SystemInputState &s = stateOf(d);
    if (s.wave == nullptr) return;
    waveInReset(s.wave);
    takeBack(s);
    if (s.handed) return;
    const MMRESULT result = waveInClose(s.wave);
    if (result != MMSYSERR_NOERROR) report("close refused", result);
    s.wave = nullptr;
    CloseHandle(s.event);
    s.event = nullptr;
}

}  // namespace

const InputBackendEntry kSystemInput = {
    WaveBackend::System,
    InputAbilities{/*takesFaults=*/false},
    &acquireSystemInput,
    &fillSystem,
    &beginSystem,
    &endSystem,
    /*lose=*/nullptr,
    &releaseSystemInput,
    &wakeSystemInput,
};

}  // namespace kalmo::platform::wave
