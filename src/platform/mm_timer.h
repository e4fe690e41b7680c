// Multimedia timer: abilities, period requests and periodic events on a timer thread.
#pragma once

#include <cstdint>

namespace kalmo::platform {

struct TimerCaps {
    uint32_t minPeriod = 0;  // ms
    uint32_t maxPeriod = 0;  // ms
};

// False when the query fails (the host set the abilities to 0, 0). Thread-safe.
bool timerGetDevCaps(TimerCaps *caps);
// The abilities the query reports from now on (default 1, 1000000 ms); 0, 0 makes it fail.
void setTimerCaps(uint32_t minMs, uint32_t maxMs);
// Period requests; true when the period lies within the abilities. They change nothing
// else here (our timers are always as precise as the system allows).
bool timerBeginPeriod(uint32_t ms);
bool timerEndPeriod(uint32_t ms);

using TimerCallback = void (*)(uint32_t id, void *user);

// Starts a periodic event: callback(id, user) runs on the event's own thread every periodMs,
// on a fixed schedule (no drift). A late callback makes the missed ticks lapse: callbacks never
// overlap or pile up. Returns the event id (never 0), or 0 when the period lies outside the
// abilities or the thread cannot be created. resolutionMs is accepted and not otherwise used.
uint32_t timerSetEvent(uint32_t periodMs, uint32_t resolutionMs, TimerCallback callback, void *user);

// Ends an event and returns only when its callback no longer runs. False for an unknown id,
// and refused (false, event left running) on the event's own thread.
bool timerKillEvent(uint32_t id);

// Library unload: ends every event still running and frees the timer registry.
void shutdownTimers();

}  // namespace kalmo::platform
