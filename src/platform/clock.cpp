// Tick count, sleeping and local calendar time on std::chrono and the C library's local time
// (POSIX or Windows runtime), with calendar arithmetic of our own.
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

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (month 1..12, any day).
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The runtime's local calendar time of a moment; false where it answers nothing.
bool localFields(int64_t utc, std::tm *fields) {
    const std::time_t moment = static_cast<std::time_t>(utc);
#ifdef _WIN32
    // The Windows runtime's thread-safe form: argument order swapped, 0 on success.
    return localtime_s(fields, &moment) == 0;
#else
    return localtime_r(&moment, fields) != nullptr;
#endif
}

// Seconds the local zone is ahead of UTC at a moment. Where the runtime answers nothing (the
// Windows runtime refuses moments before 1970 and after 3000) the offset is the zone's at the
// nearest moment it answers; every runtime answers 1970-01-01 00:00:00 UTC.
bool zoneOffsetAt(int64_t utc, int64_t *offset) {
    std::tm fields{};
    if (!localFields(utc, &fields)) {
        if (!localFields(0, &fields)) return false;
        int64_t answered = 0;
        int64_t refused = utc;
        while (refused - answered > 1 || answered - refused > 1) {
            const int64_t middle = answered + (refused - answered) / 2;
            if (localFields(middle, &fields)) {
                answered = middle;
            } else {
                refused = middle;
            }
        }
        utc = answered;
        if (!localFields(utc, &fields)) return false;
    }
    const int64_t local = daysFromCivil(int64_t{fields.tm_year} + 1900, int64_t{fields.tm_mon} + 1, fields.tm_mday) *
                              kSecondsPerDay +
                          int64_t{fields.tm_hour} * 3600 + int64_t{fields.tm_min} * 60 + fields.tm_sec;
    *offset = local - utc;
    return true;
}

}  // namespace

LocalTime localTime() {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
    const seconds whole = floor<seconds>(sinceEpoch);
    std::tm fields{};
    LocalTime result;
    if (!localFields(whole.count(), &fields)) return result;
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

// The calendar arithmetic is our own, so every date converts on every runtime (mktime of the
// Windows runtime refuses dates before 1970); only the zone's offsets come from the runtime.
bool dateTimeToSeconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                       int64_t *seconds) {
    if (seconds == nullptr) return false;
    // Fields as a tm carries them: years from 1900 and months from 0, both inside int.
    if (year < INT_MIN + 1900 || month < INT_MIN + 1) return false;
    // Months beyond 1..12 move the year (month 0 is December of the year before).
    const int64_t monthsFromZero = int64_t{month} - 1;
    const int64_t yearShift = monthsFromZero >= 0 ? monthsFromZero / 12 : (monthsFromZero - 11) / 12;
    const int64_t wholeYear = int64_t{year} + yearShift;
    const int64_t monthOfYear = monthsFromZero - yearShift * 12 + 1;
    // Local seconds counted as if the zone were UTC; days, hours, minutes and seconds out of
    // range roll over as they add up.
    const int64_t local = (daysFromCivil(wholeYear, monthOfYear, 1) + int64_t{day} - 1) * kSecondsPerDay +
                          int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
    // The result must be a time whose year a tm can carry, as for mktime.
    const int64_t earliest = daysFromCivil(int64_t{INT_MIN} + 1900, 1, 1) * kSecondsPerDay;
    const int64_t latest = daysFromCivil(int64_t{INT_MAX} + 1900 + 1, 1, 1) * kSecondsPerDay - 1;
    if (local < earliest + kSecondsPerDay || local > latest - kSecondsPerDay) return false;
#ifndef _WIN32
    // POSIX mktime reads TZ afresh on each call and localtime_r need not: read it here.
    tzset();
#endif
    // Zone offsets stay within a day, so the moment lies within a day of local: the offsets
    // in force a day before and a day after are the candidates. A time that reads the same
    // twice (the clock set back) is its earlier moment; one that never appears (the clock set
    // forward) is read with the offset in force before the change, as mktime does on Linux.
    int64_t before = 0;
    int64_t after = 0;
    if (!zoneOffsetAt(local - kSecondsPerDay, &before) || !zoneOffsetAt(local + kSecondsPerDay, &after)) return false;
    const int64_t byBefore = local - before;
    const int64_t byAfter = local - after;
    int64_t check = 0;
    const bool beforeHolds = zoneOffsetAt(byBefore, &check) && check == before;
    const bool afterHolds = zoneOffsetAt(byAfter, &check) && check == after;
    if (beforeHolds && afterHolds) {
        *seconds = byBefore < byAfter ? byBefore : byAfter;
    } else if (afterHolds) {
        *seconds = byAfter;
    } else {
        *seconds = byBefore;
    }
    return true;
}

}  // namespace kalmo::platform
