// Tick count, sleeping, yielding and local calendar time.
#pragma once

#include <cstdint>

namespace kalmo::platform {

// Milliseconds since an arbitrary start, from a monotonic clock; wraps at 32 bits.
uint32_t tickCount();
// Microseconds since an arbitrary start, from the same clock; does not wrap.
uint64_t monotonicUs();
void sleepMs(uint32_t ms);
void yieldThread();

struct LocalTime {
    int32_t year = 0;    // e.g. 2026
    int32_t month = 0;   // 1..12
    int32_t day = 0;     // 1..31
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    int32_t millisecond = 0;
    int32_t weekday = 0;  // 0 Sunday
};

LocalTime localTime();

// Seconds since 1970-01-01 00:00:00 UTC of a local calendar time (local time zone,
// daylight saving decided by the system), before 1970 too. Out-of-range fields are normalised
// like mktime. A time that reads the same twice is its earlier moment, one skipped by the clock
// set forward is read with the offset before the change. Returns false when the time cannot be
// represented.
bool dateTimeToSeconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                       int64_t *seconds);

}  // namespace kalmo::platform
