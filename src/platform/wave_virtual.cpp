// The virtual wave output: real-time pacing on the platform clock, a settable skew, and a record of what is heard.
#include <algorithm>
#include <atomic>
#include <new>

#include "platform/wave_backend.h"
#include "platform/wave_host.h"

namespace kalmo::platform {

namespace detail {

PlayedRecord::PlayedRecord(size_t capacity, uint16_t channels)
    : m_capacity(channels == 0 ? 0 : capacity / channels * channels), m_channels(channels == 0 ? 1 : channels) {}

void PlayedRecord::append(const int16_t *samples, size_t count) {
    if (count >= m_capacity) {
        m_samples.assign(samples + (count - m_capacity), samples + count);
        return;
    }
    m_samples.insert(m_samples.end(), samples, samples + count);
    if (m_samples.size() > m_capacity)
        m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<ptrdiff_t>(m_samples.size() - m_capacity));
}

size_t PlayedRecord::take(int16_t *out, size_t capacity) {
    const size_t count = std::min(capacity, m_samples.size()) / m_channels * m_channels;
    std::copy_n(m_samples.begin(), count, out);
    m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<ptrdiff_t>(count));
    return count;
}

}  // namespace detail

namespace wave {
namespace {

std::atomic<int32_t> g_skewPpm{0};  // for devices opened later

// Outlives the device thread: the host reads the record after close.
struct VirtualState final : BackendState {
    VirtualState(size_t capacity, uint16_t channels) : record(capacity, channels) {}
    detail::PlayedRecord record;  // guarded by the device's mutex, which recordOf requires
};

detail::PlayedRecord &recordOf(const Device &d) KALMO_REQUIRES(d.mutex) {
    return static_cast<VirtualState &>(*d.hidden).record;
}

bool acquireVirtual(Device &d) {
    const size_t capacity = size_t{wave_host::kRecordSeconds} * d.format.samplesPerSec * d.format.channels;
    try {
        d.hidden = std::make_unique<VirtualState>(capacity, d.format.channels);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool keepHeard(Device &d, const int16_t *samples, size_t count) KALMO_REQUIRES(d.mutex) {
    try {
        recordOf(d).append(samples, count);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

size_t takeHeard(Device &d, int16_t *out, size_t capacity) KALMO_REQUIRES(d.mutex) {
    return recordOf(d).take(out, capacity);
}

size_t heardCapacity(const Device &d) KALMO_REQUIRES(d.mutex) { return recordOf(d).capacity(); }

}  // namespace

// The deadline is the buffer's end on the stream's clock, skew included, so a late wake-up
// shortens the next buffer instead of drifting.
bool keepTime(Device &d, UniqueLocker &lock, const Playing &item) {
    const Clock::time_point deadline = d.streamStart + std::chrono::nanoseconds(item.endNs);
    return !d.cond.waitUntil(lock, deadline, [&d, &item] { return interrupted(d, item); });
}

int32_t clockSkewPpm() { return g_skewPpm.load(); }

const BackendEntry kVirtualBackend = {
    WaveBackend::Virtual,
    Abilities{/*recordsHeard=*/true, /*followsSkew=*/true},
    &acquireVirtual,
    &keepTime,
    /*flush=*/nullptr,
    &keepHeard,
    &takeHeard,
    &heardCapacity,
    /*release=*/nullptr,
    /*wake=*/nullptr,
};

}  // namespace wave

bool wave_host::setClockSkew(int32_t ppm) {
    if (ppm < -kMaxSkewPpm || ppm > kMaxSkewPpm) return false;
    wave::g_skewPpm = ppm;
    return true;
}

}  // namespace kalmo::platform
