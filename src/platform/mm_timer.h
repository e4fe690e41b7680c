// Multimedia timer: abilities, period requests and periodic events on a timer thread.
#pragma once

#include <cstdint>

namespace kalmo::platform {

struct TimerCaps {
    uint32_t minPeriod = 0;  // ms
    uint32_t maxPeriod = 0;  // ms
};

// Where new events run and where the abilities and period requests come from. Portable: our own
// schedule on a thread, on every system. System: the system's multimedia timer, on Windows only.
enum class TimerBackend { Portable, System };
// False, changing nothing, when the backend does not exist here. The default is System where it
// exists, else Portable. Events already running keep theirs. Thread-safe.
bool setTimerBackend(TimerBackend backend);
TimerBackend timerBackend();

// False when the query fails (the host set the abilities to 0, 0). Thread-safe.
bool timerGetDevCaps(TimerCaps *caps);
// The abilities the query reports from now on, whichever the backend; 0, 0 makes it fail.
void setTimerCaps(uint32_t minMs, uint32_t maxMs);
// Forgets the host's abilities: the backend's own are reported again (Portable: 1, 1000000 ms;
// System: the system's).
void clearTimerCaps();
// Period requests; true when the period lies within the abilities (and, on System, the system
// took the request; each begin needs its end). Portable changes nothing else (its timers are
// always as precise as the system allows).
bool timerBeginPeriod(uint32_t ms);
bool timerEndPeriod(uint32_t ms);

using TimerCallback = void (*)(uint32_t id, void *user);

// Starts a periodic event: callback(id, user) runs on the event's own thread every periodMs,
// on a fixed schedule (no drift). A late callback makes the missed ticks lapse: callbacks never
// overlap or pile up. Returns the event id (never 0), or 0 when the period lies outside the
// abilities or the thread cannot be created. On System, resolutionMs goes to the system timer,
// and a period beyond the system timer's own range (taken while the host's abilities are
// unknown) runs on the portable schedule; Portable does not use it.
uint32_t timerSetEvent(uint32_t periodMs, uint32_t resolutionMs, TimerCallback callback, void *user);

// Ends an event and returns only when its callback no longer runs. False for an unknown id,
// and refused (false, event left running) on the event's own thread.
bool timerKillEvent(uint32_t id);

// Library unload: ends every event still running and frees the timer registry.
void shutdownTimers();

}  // namespace kalmo::platform
