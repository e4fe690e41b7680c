// The winmm wave input: the wave mapper at 8000 Hz mono 16-bit, woken by an event.
//
// Each client buffer is handed to the system as it comes to be filled. The system signals an
// event of ours (CALLBACK_EVENT), so no wave call is made inside the system's callback. A device
// that stops returning buffers records on in silence.
#include <algorithm>
#include <memory>
#include <new>

#include "platform/mutex.h"
#include "platform/wave_in_backend.h"
#include "platform/wave_winmm_link.h"

namespace kalmo::platform::wave {
namespace {

const WaveCalls<HWAVEIN> kInputCalls = {"Wave input", &waveInOpen, &waveInReset, &waveInUnprepareHeader,
                                        &waveInClose};

using InputLink = SystemLink<HWAVEIN, 1>;  // the client buffer being filled

struct SystemInputState final : BackendState {
    InputLink link{kInputCalls};  // device thread once it runs
};

SystemInputState &stateOf(const InputDevice &d) { return static_cast<SystemInputState &>(*d.hidden); }

bool acquireSystemInput(InputDevice &d) {
    auto state = std::unique_ptr<SystemInputState>(new (std::nothrow) SystemInputState);
    if (!state || !state->link.open(pcm16(d.format.channels, d.format.samplesPerSec))) return false;
    d.hidden = std::move(state);
    return true;
}

void beginSystem(InputDevice &d) {
    InputLink &link = stateOf(d).link;
    if (link.lost) return;
    const MMRESULT result = waveInStart(link.wave);
    if (result != MMSYSERR_NOERROR) link.report("start refused", result);  // the buffers then come late: lost
}

// Stops recording; between fills the system holds no buffer of ours.
void endSystem(InputDevice &d) {
    InputLink &link = stateOf(d).link;
    if (!link.lost) waveInReset(link.wave);
}

// Hands the client's buffer to the system; false (nothing handed, the device lost) when refused.
bool hand(InputLink &link, const Filling &item) {
    Slot &slot = link.slots[0];
    slot.header = WAVEHDR{};
    slot.header.lpData = reinterpret_cast<LPSTR>(item.data);
    slot.header.dwBufferLength = item.length;
    MMRESULT result = waveInPrepareHeader(link.wave, &slot.header, sizeof slot.header);
    if (result == MMSYSERR_NOERROR) {
        result = waveInAddBuffer(link.wave, &slot.header, sizeof slot.header);
        if (result != MMSYSERR_NOERROR) waveInUnprepareHeader(link.wave, &slot.header, sizeof slot.header);
    }
    if (result != MMSYSERR_NOERROR) {
        link.report("buffer refused", result);
        link.lost = true;
        return false;
    }
    slot.handed = true;
    return true;
}

// Without the mutex: the bytes recorded (whole samples) once the buffer came back filled, an
// interruption stopped recording (the reset gives it back with the bytes so far), or the device
// was lost past the buffer's end plus kSystemSlackMs.
uint32_t recordInto(InputDevice &d, InputLink &link, const Filling &item) {
    if (!hand(link, item)) return 0;
    const ULONGLONG limit =
        GetTickCount64() + uint64_t{item.length} * 1000 / d.format.avgBytesPerSec + kSystemSlackMs;
    Slot &slot = link.slots[0];
    switch (link.waitFor(slot, limit, [&d, &item] { return interrupted(d, item); })) {
    case WaitEnd::Done:
        link.takeBack(slot);
        break;
    case WaitEnd::Interrupted:
        link.resetAll();
        break;
    case WaitEnd::Late:
        link.lose("the system device stopped recording, recording on in silence");
        break;
    }
    const DWORD recorded = std::min<DWORD>(slot.header.dwBytesRecorded, item.length);
    return recorded / d.format.blockAlign * d.format.blockAlign;
}

// Fills without the mutex: the client cannot take the buffer back before its Done event, which
// only this thread delivers, and reset and close wake the wait. A lost device goes on with
// silence on the schedule, like the virtual input.
uint32_t fillSystem(InputDevice &d, UniqueLocker &lock, const Filling &item) KALMO_REQUIRES(d.mutex) {
    InputLink &link = stateOf(d).link;
    if (item.length < d.format.blockAlign) return keepInputTime(d, lock, item);
    uint32_t kept = 0;
    if (!link.lost) {
        {
            MutexUnlocker unlocked(d.mutex);
            kept = recordInto(d, link, item);
        }
        if (!link.lost || interrupted(d, item)) return kept;
        restartSchedule(d, item.startBytes + kept);  // the rest takes its time from now
    }
    const uint32_t bytes = std::max(keepInputTime(d, lock, item), kept);
    std::fill(item.data + kept, item.data + bytes, uint8_t{0});
    return bytes;
}

void wakeSystemInput(InputDevice &d) {
    if (d.hidden != nullptr) stateOf(d).link.wake();
}

void releaseSystemInput(InputDevice &d) { stateOf(d).link.release(); }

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
