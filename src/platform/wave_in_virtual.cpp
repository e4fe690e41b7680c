// The virtual wave input: buffers fall due in real time, filled from the host-fed microphone queue.
#include <algorithm>
#include <deque>
#include <new>
#include <vector>

#include "platform/mutex.h"
#include "platform/resident.h"
#include "platform/wave_host.h"
#include "platform/wave_in_backend.h"

namespace kalmo::platform {
namespace wave {
namespace {

// One per process: the recording inputs take from it in turn, each buffer the next samples.
struct Microphone {
    // Taken after a device's mutex where both are held.
    Mutex mutex KALMO_ACQUIRED_AFTER(DeviceBase::mutex);
    std::deque<int16_t> samples KALMO_GUARDED_BY(mutex);
    uint64_t captured KALMO_GUARDED_BY(mutex) = 0;
    uint64_t lost KALMO_GUARDED_BY(mutex) = 0;
};

Resident<Microphone> g_microphone;

Microphone &microphone() { return g_microphone.get(); }

// The virtual input keeps nothing of its own; the state only marks the device as acquired.
struct VirtualInputState final : BackendState {};

bool acquireVirtualInput(InputDevice &d) {
    d.hidden.reset(new (std::nothrow) VirtualInputState);
    return d.hidden != nullptr;
}

// Writes the next count queued samples at out, silence where the queue runs dry.
void takeSamples(uint8_t *out, size_t count) {
    Microphone &m = microphone();
    MutexLocker lock(m.mutex);
    const size_t taken = std::min(count, m.samples.size());
    int16_t chunk[256];
    for (size_t done = 0; done < taken;) {
        const size_t n = std::min(taken - done, sizeof chunk / sizeof chunk[0]);
        std::copy_n(m.samples.begin() + static_cast<ptrdiff_t>(done), n, chunk);
        putSamples(out + 2 * done, chunk, n);
        done += n;
    }
    m.samples.erase(m.samples.begin(), m.samples.begin() + static_cast<ptrdiff_t>(taken));
    m.captured += taken;
    std::fill(out + 2 * taken, out + 2 * count, uint8_t{0});
}

uint32_t fillVirtual(InputDevice &d, UniqueLocker &lock, const Filling &item) KALMO_REQUIRES(d.mutex) {
    const uint32_t bytes = keepInputTime(d, lock, item);
    // Read when the buffer falls due, so the host may set and clear the fault between buffers.
    if ((inputFaults() & wave_host::kInputEmptyBuffers) != 0) return 0;
    takeSamples(item.data, bytes / 2);
    return bytes;
}

void loseVirtual(InputDevice &, uint64_t count) {
    Microphone &m = microphone();
    MutexLocker lock(m.mutex);
    const size_t dropped = static_cast<size_t>(std::min<uint64_t>(count, m.samples.size()));
    m.samples.erase(m.samples.begin(), m.samples.begin() + static_cast<ptrdiff_t>(dropped));
    m.lost += count;
}

}  // namespace

void microphoneCounts(uint64_t *pending, uint64_t *captured, uint64_t *lost) {
    Microphone &m = microphone();
    MutexLocker lock(m.mutex);
    *pending = m.samples.size();
    *captured = m.captured;
    *lost = m.lost;
}

void emptyMicrophone(bool counters) {
    Microphone &m = microphone();
    std::deque<int16_t> old;  // freed after the lock
    MutexLocker lock(m.mutex);
    old.swap(m.samples);
    if (counters) {
        m.captured = 0;
        m.lost = 0;
    }
}

void endMicrophone() { g_microphone.destroy(); }

const InputBackendEntry kVirtualInput = {
    WaveBackend::Virtual,
    InputAbilities{/*takesFaults=*/true},
    &acquireVirtualInput,
    &fillVirtual,
    /*begin=*/nullptr,
    /*end=*/nullptr,
    &loseVirtual,
    /*release=*/nullptr,
    /*wake=*/nullptr,
};

}  // namespace wave

bool wave_host::feedMicrophone(const int16_t *samples, size_t count) {
    if (samples == nullptr && count > 0) return false;
    wave::Microphone &m = wave::microphone();
    MutexLocker lock(m.mutex);
    if (count > kMicrophoneCapacity - std::min(m.samples.size(), kMicrophoneCapacity)) return false;
    const size_t before = m.samples.size();
    try {
        m.samples.insert(m.samples.end(), samples, samples + count);
    } catch (const std::bad_alloc &) {
        m.samples.resize(before);  // refused whole: shrinking allocates nothing
        return false;
    }
    return true;
}

void wave_host::clearMicrophone() { wave::emptyMicrophone(false); }

}  // namespace kalmo::platform
