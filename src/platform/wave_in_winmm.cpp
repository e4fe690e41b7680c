// The winmm wave input: the wave mapper at 8000 Hz mono 16-bit, two buffers ahead, woken by an event.
//
// The client buffer being filled and the one queued behind it are with the system, so it has
// room while the Done event is delivered and the client adds more. The system signals an event
// of ours (CALLBACK_EVENT), so no wave call is made inside the system's callback. A device that
// stops returning buffers records on in silence.
#include <algorithm>
#include <iterator>
#include <memory>
#include <new>

#include "platform/mutex.h"
#include "platform/wave_in_backend.h"
#include "platform/wave_winmm_link.h"

namespace kalmo::platform::wave {
namespace {

const WaveCalls<HWAVEIN> kInputCalls = {"Wave input", &waveInOpen, &waveInReset, &waveInUnprepareHeader,
                                        &waveInClose};

using InputLink = SystemLink<HWAVEIN, 2>;  // the buffer filling and the one queued behind it
constexpr size_t kNone = InputLink::kNone;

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

// Stops recording and takes back every buffer the system holds.
void endSystem(InputDevice &d) {
    InputLink &link = stateOf(d).link;
    if (!link.lost) link.resetAll();
}

// Mutex held: marks the client buffer for the slot; it is handed without the mutex.
void lend(InputLink &link, size_t index, WaveHeader *client, uint32_t generation) {
    Slot &slot = link.slots[index];
    slot.client = client;
    slot.generation = generation;
    slot.header = WAVEHDR{};
    slot.header.lpData = reinterpret_cast<LPSTR>(client->data);
    slot.header.dwBufferLength = client->bufferLength;
}

// Mutex held: the slot the buffer queued behind the one being filled goes into, or kNone.
size_t lendNext(InputDevice &d, InputLink &link, size_t filling, uint32_t generation) KALMO_REQUIRES(d.mutex) {
    if (d.queue.size() < 2) return kNone;
    WaveHeader *next = std::next(d.queue.begin())->header;
    const size_t slot = link.freeSlot(filling);
    if (slot == kNone || next->bufferLength < d.format.blockAlign) return kNone;
    lend(link, slot, next, generation);
    return slot;
}

// Without the mutex: prepares and adds the slot's buffer; false (nothing handed, the device
// lost) when the system refuses.
bool hand(InputLink &link, size_t index) {
    Slot &slot = link.slots[index];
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
// interruption stopped recording (the reset gives every buffer back, this one with the bytes so
// far), or the device was lost past the buffer's end plus kSystemSlackMs.
uint32_t recordInto(InputDevice &d, InputLink &link, const Filling &item, size_t index) {
    Slot &slot = link.slots[index];
    const ULONGLONG limit =
        GetTickCount64() + uint64_t{item.length} * 1000 / d.format.avgBytesPerSec + kSystemSlackMs;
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

// Hands the buffer (unless it went with the one before) and the one queued behind it, then
// waits without the mutex: the client cannot take a queued buffer back before its Done event,
// which only this thread delivers, and reset and close wake the wait and take every buffer back
// from the system first. A lost device goes on with silence on the schedule.
uint32_t fillSystem(InputDevice &d, UniqueLocker &lock, const Filling &item) KALMO_REQUIRES(d.mutex) {
    InputLink &link = stateOf(d).link;
    if (item.length < d.format.blockAlign) return keepInputTime(d, lock, item);
    size_t filling = link.slotOf(item.header, item.generation);
    const bool handNow = filling == kNone;
    if (handNow) filling = link.freeSlot(kNone);
    // Only the buffer behind the front is ever handed ahead, and reset and close take every one
    // back, so a slot is free; should none be, the device goes on as lost rather than reuse one.
    if (filling == kNone && !link.lost) link.lose("no buffer slot free");
    uint32_t kept = 0;
    if (!link.lost) {
        if (handNow) lend(link, filling, item.header, item.generation);
        const size_t next = lendNext(d, link, filling, item.generation);
        {
            MutexUnlocker unlocked(d.mutex);
            const bool handed = !handNow || hand(link, filling);
            if (handed && next != kNone) hand(link, next);
            if (handed) kept = recordInto(d, link, item, filling);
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
