// Inside the wave output: the device core the backends share and the entry each backend registers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "platform/mutex.h"
#include "platform/wave_out.h"
#include "platform/wave_registry.h"

namespace kalmo::platform {

namespace detail {

// The last capacity samples heard, as whole frames. Not thread-safe (the device guards it).
class PlayedRecord {
public:
    PlayedRecord(size_t capacity, uint16_t channels);
    void append(const int16_t *samples, size_t count);
    size_t take(int16_t *out, size_t capacity);
    size_t size() const { return m_samples.size(); }
    size_t capacity() const { return m_capacity; }

private:
    std::deque<int16_t> m_samples;
    size_t m_capacity;
    uint16_t m_channels;
};

// What a listener hears of count whole frames: 16-bit samples (8-bit PCM widened, mu-law
// expanded), each scaled by its channel's volume / 65535. Writes frames * channels samples.
void heardSamples(const WaveFormat &format, const uint8_t *data, size_t frames, uint32_t volume, int16_t *out);

}  // namespace detail

namespace wave {

using Clock = std::chrono::steady_clock;  // the clock tickCount reads

constexpr uint32_t kFullVolume = 0xFFFFFFFFu;
constexpr size_t kChunkFrames = 1024;  // frames converted (and handed to a backend) at a time

struct BackendEntry;

// A backend's own state, made by its acquire and freed with the device, so what it keeps
// (the virtual record) stays readable after close.
struct BackendState {
    virtual ~BackendState() = default;
};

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

struct Device final : DeviceBase {
    void release() override;
    void wake() override;

    // ---- Set before the thread starts, constant afterwards ----
    WaveFormat format;
    const BackendEntry *backend = nullptr;
    int32_t skewPpm = 0;
    std::unique_ptr<BackendState> hidden;  // the backend's own state, set by its acquire

    // ---- Under the device mutex ----
    std::list<WaveHeader *> queue KALMO_GUARDED_BY(mutex);      // the front one plays
    std::list<WaveHeader *> returning KALMO_GUARDED_BY(mutex);  // taken back by reset or close, Done not yet delivered
    uint64_t returnsQueued KALMO_GUARDED_BY(mutex) = 0;
    uint64_t returnsDelivered KALMO_GUARDED_BY(mutex) = 0;
    bool streaming KALMO_GUARDED_BY(mutex) = false;  // buffers follow each other without a gap since streamStart
    Clock::time_point streamStart KALMO_GUARDED_BY(mutex);
    uint64_t streamBytes KALMO_GUARDED_BY(mutex) = 0;
    uint32_t buffersPlayed KALMO_GUARDED_BY(mutex) = 0;
    uint32_t lastBufferBytes KALMO_GUARDED_BY(mutex) = 0;
    uint64_t playedNs KALMO_GUARDED_BY(mutex) = 0;
    uint32_t streamStarts KALMO_GUARDED_BY(mutex) = 0;

    // ---- Device thread only ----
    std::vector<int16_t> scratch;  // kChunkFrames frames of heard samples

    // ---- Any thread (atomic): written under the mutex, read by a backend while it plays without it ----
    std::atomic<uint32_t> generation{0};  // bumped by reset and close: the playing buffer stops
    std::atomic<uint32_t> volume{kFullVolume};

    // The backend's entries that run with the mutex held, called through these so the analysis
    // checks the lock at every call, which it cannot through the table's pointers.
    bool play(UniqueLocker &lock, const Playing &item) KALMO_REQUIRES(mutex);
    bool keepHeard(const int16_t *samples, size_t count) KALMO_REQUIRES(mutex);
    size_t takeHeard(int16_t *out, size_t capacity) KALMO_REQUIRES(mutex);
    size_t heardCapacity() const KALMO_REQUIRES(mutex);
};

// What a backend can do, read by the core; never a test of which backend it is.
struct Abilities {
    // Keeps what a listener hears for the host: the core converts each played buffer into
    // keepHeard. A backend that records what it hands its system itself leaves it false.
    bool recordsHeard;
    bool followsSkew;   // plays at the host's clock skew (fixed at open)
};

// One way of sounding the buffers, registered in the core's table. Mandatory entries must be
// set; a null optional one is replaced once by a no-op, so the core calls every entry freely.
struct BackendEntry {
    WaveBackend kind;
    Abilities abilities;
    // Mandatory. Client thread, before the device thread starts: take the output and set
    // hidden. False fails the open and leaves nothing to release.
    bool (*acquire)(Device &);
    // Mandatory. Device thread, mutex held on entry and exit (it may be let go meanwhile):
    // sound the buffer until its end; false when interrupted.
    bool (*play)(Device &, UniqueLocker &, const Playing &);
    // Optional. Device thread, mutex held, after an interruption and after reset or close took
    // the queue back between buffers: drop what the output still holds.
    void (*flush)(Device &);
    // Optional. Device thread, mutex held: keep count heard samples of a finished buffer.
    // False when they could not be kept (the record misses the rest of the buffer).
    bool (*keepHeard)(Device &, const int16_t *samples, size_t count);
    // Optional. Any thread, mutex held: move up to capacity kept samples (whole frames, oldest
    // first) to out; the number moved (the default moves none).
    size_t (*takeHeard)(Device &, int16_t *out, size_t capacity);
    // Optional. Any thread, mutex held: samples the record keeps at most, 0 without one.
    size_t (*heardCapacity)(const Device &);
    // Optional. After the device thread ended, or when it could not start: give the output
    // back. hidden stays.
    void (*release)(Device &);
    // Optional. Any thread, mutex held: reset, close or the process end interrupted the buffer
    // being played; a play that waits on something other than cond stops waiting.
    void (*wake)(Device &);
};

inline bool Device::play(UniqueLocker &lock, const Playing &item) { return backend->play(*this, lock, item); }
inline bool Device::keepHeard(const int16_t *samples, size_t count) {
    return backend->keepHeard(*this, samples, count);
}
inline size_t Device::takeHeard(int16_t *out, size_t capacity) { return backend->takeHeard(*this, out, capacity); }
inline size_t Device::heardCapacity() const { return backend->heardCapacity(*this); }
inline void Device::release() { backend->release(*this); }
inline void Device::wake() { backend->wake(*this); }

// The registered backends, in wave_virtual.cpp, wave_alsa.cpp (Linux) and wave_winmm.cpp (Windows).
extern const BackendEntry kVirtualBackend;
extern const BackendEntry kAlsaBackend;
extern const BackendEntry kSystemBackend;

// True once reset, close or the process end took the buffer being played away.
inline bool interrupted(const Device &d, const Playing &item) {
    return d.generation.load() != item.generation || d.closing.load() || d.abandon.load();
}

inline size_t framesOf(const Device &d, const Playing &item) { return item.length / d.format.blockAlign; }

// Converts up to kChunkFrames frames of the buffer, from frame first on, into d.scratch as a
// listener hears them; the number of frames converted.
size_t heardChunk(Device &d, const Playing &item, size_t first);

// Device thread, mutex held on entry and exit: waits on the device's condition until the
// buffer's end on the stream's clock; false when interrupted first. The virtual device's way
// of playing, and a lost device's way of keeping time (wave_virtual.cpp).
bool keepTime(Device &d, UniqueLocker &lock, const Playing &item) KALMO_REQUIRES(d.mutex);

// The core's table, optional entries filled; null for a kind without a backend.
const BackendEntry *findBackend(WaveBackend kind);

// Registry access for the host side (wave_registry.h for its rules). A found output stays valid
// while held.
std::shared_ptr<Device> findDevice(uint32_t id);
inline uint32_t lastDevice() { return lastOutput(); }
inline void forgetClosed(size_t keep) { forgetClosedOutputs(keep); }

// Host settings the core reads at open.
WaveBackend chosenKind();             // wave_host.cpp; the backend of later opens of either kind
const BackendEntry &chosenBackend();  // wave_host.cpp
bool takeOpenFailure();               // wave_host.cpp; true when this open is to fail
int32_t clockSkewPpm();               // wave_virtual.cpp

}  // namespace wave
}  // namespace kalmo::platform
