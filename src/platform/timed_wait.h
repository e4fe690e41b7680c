// Condition-variable waits bounded by a time limit in milliseconds (or none).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kalmo::platform::detail {

// The "wait forever" value shared by Thread and Event.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// A point in time fixed when constructed, so several waits in a row share one limit.
class Deadline {
public:
    explicit Deadline(uint32_t timeoutMs)
        : m_forever(timeoutMs == kWaitForever),
          m_at(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}

    // Waits until pred() holds or the deadline passed; returns pred().
    template <typename Pred>
    bool wait(std::condition_variable &cond, std::unique_lock<std::mutex> &lock, Pred pred) const {
        if (m_forever) {
            cond.wait(lock, pred);
            return true;
        }
        return cond.wait_until(lock, m_at, pred);
    }

private:
    bool m_forever;
    std::chrono::steady_clock::time_point m_at;
};

}  // namespace kalmo::platform::detail
