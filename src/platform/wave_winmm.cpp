// The winmm wave output: the wave mapper in 16-bit PCM, two buffers ahead, woken by an event.
//
// The system signals an event of ours (CALLBACK_EVENT), so no wave call is ever made inside the
// system's callback; every one is made on the device thread or, for open and close, on the
// client's. What is handed to the system is what the record keeps. A device that stops
// returning buffers keeps time in silence.
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/wave_backend.h"
#include "platform/wave_host.h"
#include "platform/wave_winmm_link.h"

namespace kalmo::platform::wave {
namespace {

const WaveCalls<HWAVEOUT> kOutputCalls = {"Wave output", &waveOutOpen, &waveOutReset, &waveOutUnprepareHeader,
                                          &waveOutClose};

// The buffer playing and the one queued behind it: the system has the next before the first
// ends, so it does not run dry while the Done event is delivered and the client refills.
constexpr size_t kHandedAtOnce = 2;

using OutputLink = SystemLink<HWAVEOUT, kHandedAtOnce>;
constexpr size_t kNone = OutputLink::kNone;

// The samples of a client buffer as handed to the system in a slot.
struct Copy {
    std::vector<int16_t> samples;
    size_t count = 0;
};

struct SystemState final : BackendState {
    SystemState(size_t capacity, uint16_t channels) : record(capacity, channels) {}

    OutputLink link{kOutputCalls};  // device thread once it runs
    Copy copies[kHandedAtOnce];     // device thread, beside link.slots
    detail::PlayedRecord record;    // under the device's mutex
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

// Mutex held: what a listener hears of the client buffer's whole frames, into the slot's copy;
// false for nothing to hand (no whole frame, too long for the system, no memory).
bool convert(Device &d, SystemState &s, size_t slot, const WaveHeader *client, uint32_t generation,
             uint32_t volume) KALMO_REQUIRES(d.mutex) {
    Copy &copy = s.copies[slot];
    const size_t frames = client->bufferLength / d.format.blockAlign;
    const size_t count = frames * d.format.channels;
    if (frames == 0 || count > std::numeric_limits<DWORD>::max() / sizeof(int16_t)) return false;
    try {
        if (copy.samples.size() < count) copy.samples.resize(count);
    } catch (const std::bad_alloc &) {
        return false;
    }
    detail::heardSamples(d.format, client->data, frames, volume, copy.samples.data());
    copy.count = count;
    s.link.slots[slot].client = client;
    s.link.slots[slot].generation = generation;
    return true;
}

// Mutex held: converts the buffer queued behind the playing one into a free slot; its slot, or
// kNone when there is none to hand. Its volume is the device's now.
size_t convertNext(Device &d, SystemState &s, size_t playing, uint32_t generation) KALMO_REQUIRES(d.mutex) {
    if (d.queue.size() < 2) return kNone;
    const WaveHeader *next = *std::next(d.queue.begin());
    const size_t slot = s.link.freeSlot(playing);
    if (slot == kNone || !convert(d, s, slot, next, generation, d.volume.load())) return kNone;
    return slot;
}

// Without the mutex: prepares and writes the slot's copy; false (nothing handed) when the
// system refuses.
bool hand(SystemState &s, size_t index) {
    Slot &slot = s.link.slots[index];
    slot.header = WAVEHDR{};  // client and generation stay: set by convert
    slot.header.lpData = reinterpret_cast<LPSTR>(s.copies[index].samples.data());
    slot.header.dwBufferLength = static_cast<DWORD>(s.copies[index].count * sizeof(int16_t));
    MMRESULT result = waveOutPrepareHeader(s.link.wave, &slot.header, sizeof slot.header);
    if (result != MMSYSERR_NOERROR) {
        s.link.report("prepare refused", result);
        return false;
    }
    result = waveOutWrite(s.link.wave, &slot.header, sizeof slot.header);
    if (result != MMSYSERR_NOERROR) {
        s.link.report("write refused", result);
        waveOutUnprepareHeader(s.link.wave, &slot.header, sizeof slot.header);
        return false;
    }
    slot.handed = true;
    return true;
}

// Without the mutex: true once the system gave the slot's buffer back (unprepared); false when
// interrupted first (still handed: flush takes it back) or when the device is lost.
bool waitPlayed(Device &d, SystemState &s, const Playing &item, size_t slot) {
    const ULONGLONG limit = GetTickCount64() + framesOf(d, item) * 1000 / d.format.samplesPerSec + kSystemSlackMs;
    switch (s.link.waitFor(s.link.slots[slot], limit, [&d, &item] { return interrupted(d, item); })) {
    case WaitEnd::Done:
        s.link.takeBack(s.link.slots[slot]);
        return true;
    case WaitEnd::Interrupted:
        return false;
    case WaitEnd::Late:
        s.link.lose("the system device stopped playing, playing on in silence");
        return false;
    }
    return false;
}

// Hands the buffer (unless it went with the one before) and the one queued behind it, records
// each as it is handed, then waits for the buffer without the mutex: the client cannot take a
// queued buffer back before its Done event, which only this thread delivers, and reset and
// close wake the wait.
bool playSystem(Device &d, UniqueLocker &lock, const Playing &item) KALMO_REQUIRES(d.mutex) {
    SystemState &s = stateOf(d);
    size_t playing = s.link.slotOf(item.header, item.generation);
    const bool handNow = playing == kNone;
    if (handNow) playing = s.link.freeSlot(kNone);
    // Only the buffer behind the playing one is ever handed ahead, and reset and close take every
    // one back, so a slot is free; should none be, the device goes on as lost rather than reuse one.
    if (playing == kNone && !s.link.lost) s.link.lose("no buffer slot free");
    if (s.link.lost) return keepTime(d, lock, item);
    if (handNow && !convert(d, s, playing, item.header, item.generation, item.volume))
        return keepTime(d, lock, item);  // no whole frame: its time in silence
    const size_t next = convertNext(d, s, playing, item.generation);
    bool handed = !handNow;
    bool nextHanded = false;
    {
        MutexUnlocker unlocked(d.mutex);
        if (handNow) handed = hand(s, playing);
        if (handed && next != kNone) nextHanded = hand(s, next);
    }
    try {
        if (handNow && handed) recordOf(d).append(s.copies[playing].samples.data(), s.copies[playing].count);
        if (nextHanded) recordOf(d).append(s.copies[next].samples.data(), s.copies[next].count);
    } catch (const std::bad_alloc &) {
        // The record misses these buffers; the device plays on.
    }
    bool played = false;
    if (handed) {
        MutexUnlocker unlocked(d.mutex);
        played = waitPlayed(d, s, item, playing);
    }
    if (!played && !interrupted(d, item)) return keepTime(d, lock, item);  // refused or lost: silence in its time
    return played;
}

// With the mutex: the system's callback only sets the event, so nothing the system does waits for it.
void flushSystem(Device &d) {
    SystemState &s = stateOf(d);
    if (!s.link.lost) s.link.resetAll();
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

// Opened without a callback and closed at once: the wave mapper has a device for the format.
bool probeSoundSystem(Direction direction, std::string *reason) {
    const WAVEFORMATEX format = pcm16(1, 8000);
    MMRESULT result;
    char text[MAXERRORLENGTH] = {};
    if (direction == Direction::Input) {
        HWAVEIN wave = nullptr;
        result = waveInOpen(&wave, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL);
        if (result == MMSYSERR_NOERROR) waveInClose(wave);
        else waveInGetErrorTextA(result, text, sizeof text);
    } else {
        HWAVEOUT wave = nullptr;
        result = waveOutOpen(&wave, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL);
        if (result == MMSYSERR_NOERROR) waveOutClose(wave);
        else waveOutGetErrorTextA(result, text, sizeof text);
    }
    if (result == MMSYSERR_NOERROR) return true;
    *reason = text[0] != '\0' ? text : "the system refused the device (" + std::to_string(result) + ")";
    return false;
}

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
