// Auto-reset and manual-reset events with a time-out wait.
#pragma once

#include <cstdint>
#include <memory>

namespace kalmo::platform {

// Thread-safe. An auto-reset event releases one waiter per set and clears itself; a
// manual-reset event stays set until reset.
class Event {
public:
    enum class Reset { Auto, Manual };
    explicit Event(Reset kind = Reset::Auto, bool initiallySet = false);
    virtual ~Event();
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    void set();
    void reset();
    // True when signalled within timeoutMs (kInfinite waits forever), false on time-out. On
    // Windows the wait hands the caller's windows the messages other threads send them.
    bool wait(uint32_t timeoutMs);

    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

private:
    // Each system's event (event.cpp, event_win32.cpp); made with the Event, never null.
    struct State;
    const std::unique_ptr<State> m_state;
};

}  // namespace kalmo::platform
