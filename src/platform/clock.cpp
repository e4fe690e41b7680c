// Tick count, sleeping and local calendar time on std::chrono and the C library (POSIX or
// Windows runtime).
#include "platform/clock.h"

#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

namespace kalmo::platform {

uint32_t tickCount() {
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    // Truncating to 32 bits is the wrap the callers compute differences across.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count());
}

uint64_t monotonicUs() {
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(sinceStart).count());
}

void sleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void yieldThread() { std::this_thread::yield(); }

LocalTime localTime() {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
    const seconds whole = floor<seconds>(sinceEpoch);
    const std::time_t now = static_cast<std::time_t>(whole.count());
    std::tm fields{};
    LocalTime result;
#ifdef _WIN32
    // The Windows runtime's thread-safe form: argument order swapped, 0 on success.
    if (localtime_s(&fields, &now) != 0) return result;
#else
    if (localtime_r(&now, &fields) == nullptr) return result;
#endif
    result.year = fields.tm_year + 1900;
    result.month = fields.tm_mon + 1;
    result.day = fields.tm_mday;
    result.hour = fields.tm_hour;
    result.minute = fields.tm_min;
    result.second = fields.tm_sec;
    result.millisecond = static_cast<int32_t>((sinceEpoch - whole).count());
    result.weekday = fields.tm_wday;
    return result;
}

bool dateTimeToSeconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                       int64_t *seconds) {
    if (seconds == nullptr) return false;
    // tm counts years from 1900 and months from 0; keep both shifts inside int.
    if (year < INT_MIN + 1900 || month < INT_MIN + 1) return false;
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    // mktime returns -1 both on failure and for 23:59:59 UTC on 1969-12-31 (the Windows runtime
    // refuses times before 1970 and past 3000); it fills in the weekday only on success.
    fields.tm_wday = -1;
    const std::time_t result = std::mktime(&fields);
    if (result == static_cast<std::time_t>(-1) && fields.tm_wday == -1) return false;
    *seconds = static_cast<int64_t>(result);
    return true;
}

}  // namespace kalmo::platform
