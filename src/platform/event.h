// Auto-reset and manual-reset events with a time-out wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kalmo::platform {

// Thread-safe. An auto-reset event releases one waiter per set and clears itself; a
// manual-reset event stays set until reset.
class Event {
public:
    enum class Reset { Auto, Manual };
    explicit Event(Reset kind = Reset::Auto, bool initiallySet = false);
    virtual ~Event() = default;
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    void set();
    void reset();
    // True when signalled within timeoutMs (kInfinite waits forever), false on time-out.
    bool wait(uint32_t timeoutMs);

    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    const Reset m_kind;
    bool m_set;
};

}  // namespace kalmo::platform
