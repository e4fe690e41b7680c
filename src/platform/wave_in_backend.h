// Inside the wave input: the device core the input backends share and the entry each registers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "platform/mutex.h"
#include "platform/wave_backend.h"
#include "platform/wave_in.h"
#include "platform/wave_registry.h"

namespace kalmo::platform::wave {

struct InputBackendEntry;

// A buffer in the queue and when it was added: time before that, with nothing else queued, is
// lost to the recording.
struct Queued {
    WaveHeader *header = nullptr;
    Clock::time_point added;
};

// The buffer being filled, as taken from the queue's front.
struct Filling {
    WaveHeader *header = nullptr;
    uint8_t *data = nullptr;
    uint32_t length = 0;      // bytes
    uint32_t generation = 0;
    uint64_t startBytes = 0;  // the schedule's position at its first byte, in bytes since start
};

struct InputDevice final : DeviceBase {
    void release() override;
    void wake() override;

    // ---- Set before the thread starts, constant afterwards ----
    WaveFormat format;
    const InputBackendEntry *backend = nullptr;
    std::unique_ptr<BackendState> hidden;  // the backend's own state, set by its acquire

    // ---- Under the device mutex ----
    std::list<Queued> queue KALMO_GUARDED_BY(mutex);      // the front one fills
    std::list<Queued> returning KALMO_GUARDED_BY(mutex);  // taken back by reset or close, Done not yet delivered
    uint64_t returnsQueued KALMO_GUARDED_BY(mutex) = 0;
    uint64_t returnsDelivered KALMO_GUARDED_BY(mutex) = 0;
    bool recording KALMO_GUARDED_BY(mutex) = false;  // from start until reset or close
    uint32_t starts KALMO_GUARDED_BY(mutex) = 0;     // times recording began
    // The schedule: buffer ends fall at streamStart + streamBytes / avgBytesPerSec, streamBytes
    // counting the buffers filled and the time lost since start.
    Clock::time_point streamStart KALMO_GUARDED_BY(mutex);
    uint64_t streamBytes KALMO_GUARDED_BY(mutex) = 0;

    // ---- Any thread (atomic): written under the mutex, read by a backend filling without it ----
    std::atomic<uint32_t> generation{0};  // bumped by reset and close: the buffer being filled stops
};

// What an input backend can do, read by the core; never a test of which backend it is.
struct InputAbilities {
    bool takesFaults;  // the host's injected input faults apply to it
};

// One way of recording into the buffers. Mandatory entries must be set; a null optional one is
// replaced once by a no-op.
struct InputBackendEntry {
    WaveBackend kind;
    InputAbilities abilities;
    // Mandatory. Client thread, before the device thread starts: take the input and set hidden.
    // False fails the open and leaves nothing to release.
    bool (*acquire)(InputDevice &);
    // Mandatory. Device thread, mutex held on entry and exit (it may be let go meanwhile): fill
    // the buffer until its end on the device's clock; the bytes filled (whole samples), fewer
    // when interrupted.
    uint32_t (*fill)(InputDevice &, UniqueLocker &, const Filling &);
    // Optional. Device thread, without the mutex: recording begins (again, after a reset).
    void (*begin)(InputDevice &);
    // Optional. Device thread, without the mutex: recording stopped (also called when reset or
    // close took the queue back); drop what the input holds.
    void (*end)(InputDevice &);
    // Optional. Mutex held, any thread: the schedule passed count samples with no buffer queued.
    void (*lose)(InputDevice &, uint64_t count);
    // Optional. After the device thread ended, or when it could not start: give the input back.
    void (*release)(InputDevice &);
    // Optional. Any thread, mutex held: reset, close or the process end interrupted the buffer
    // being filled; a fill that waits on something other than cond stops waiting.
    void (*wake)(InputDevice &);
};

inline void InputDevice::release() { backend->release(*this); }
inline void InputDevice::wake() { backend->wake(*this); }

// The registered input backends, in wave_in_virtual.cpp, wave_in_alsa.cpp (Linux) and
// wave_in_winmm.cpp (Windows).
extern const InputBackendEntry kVirtualInput;
extern const InputBackendEntry kAlsaInput;
extern const InputBackendEntry kSystemInput;

// True once reset, close or the process end took the buffer being filled away.
inline bool interrupted(const InputDevice &d, const Filling &item) {
    return d.generation.load() != item.generation || d.closing.load() || d.abandon.load();
}

// Device thread, mutex held on entry and exit: waits until the buffer's end on the schedule,
// or its interruption; the bytes due by then (whole samples, from the buffer's start). The
// virtual device's way of recording, and a lost device's way of keeping time (wave_in.cpp).
uint32_t keepInputTime(InputDevice &d, UniqueLocker &lock, const Filling &item) KALMO_REQUIRES(d.mutex);

// Device thread, mutex held: moves the schedule so that its position bytes falls now.
void restartSchedule(InputDevice &d, uint64_t bytes) KALMO_REQUIRES(d.mutex);

// Writes count samples, little-endian, at out (any alignment).
void putSamples(uint8_t *out, const int16_t *samples, size_t count);

// The inputs that are open (close not begun) and, of those, recording (wave_in.cpp).
void countInputs(uint32_t *open, uint32_t *recording);

// The host's injected input faults (wave_host.h kinds), read by backends that take them.
uint32_t inputFaults();  // wave_host.cpp

// The virtual microphone's counters (wave_in_virtual.cpp).
void microphoneCounts(uint64_t *pending, uint64_t *captured, uint64_t *lost);
// Empties the microphone; with counters, zeroes them too.
void emptyMicrophone(bool counters);
// Frees the virtual microphone at library unload.
void endMicrophone();

}  // namespace kalmo::platform::wave
