// Inside the timer: one running event, whichever backend serves it, and the system backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/mm_timer.h"

namespace kalmo::platform::detail {

// The first tick on the schedule after the one just served that has not already passed: the
// ticks a late callback overran lapse.
inline std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point served,
                                                      std::chrono::milliseconds period,
                                                      std::chrono::steady_clock::time_point now) {
    std::chrono::steady_clock::time_point next = served + period;
    if (next <= now) next += ((now - next) / period + 1) * period;
    return next;
}

// A periodic event served by its own thread. Made and ended by the timer registry.
class TimerRun {
public:
    TimerRun() = default;
    virtual ~TimerRun() = default;
    TimerRun(const TimerRun &) = delete;
    TimerRun &operator=(const TimerRun &) = delete;

    // Called from the event's own thread.
    virtual bool onItsThread() const = 0;
    // Ends the event; returns once its callback no longer runs. Never on its own thread.
    virtual void stop() = 0;
};

#ifdef _WIN32
// The system backend (mm_timer_win32.cpp). Thread-safe.
bool systemTimerCaps(TimerCaps *caps);
bool systemTimerBeginPeriod(uint32_t ms);
bool systemTimerEndPeriod(uint32_t ms);
// Null when the system timer or the thread cannot be had.
std::shared_ptr<TimerRun> startSystemTimer(uint32_t id, uint32_t periodMs, uint32_t resolutionMs,
                                           TimerCallback callback, void *user);
#endif

}  // namespace kalmo::platform::detail
