// Tick count, sleeping, and local calendar time against seconds since 1970.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "common/test_env.h"

namespace kalmo::platform {
namespace {

TEST(Clock, TickCountNeverGoesBackAndCoversASleep) {
    uint32_t previous = tickCount();
    for (int i = 0; i < 1000; ++i) {
        const uint32_t now = tickCount();
        EXPECT_LT(static_cast<uint32_t>(now - previous), 0x80000000u);  // a step back wraps to huge
        previous = now;
    }
    const uint32_t before = tickCount();
    sleepMs(20);
    yieldThread();
    EXPECT_GE(static_cast<uint32_t>(tickCount() - before), 20u);
}

int64_t secondsNow() {
    using namespace std::chrono;
    return floor<seconds>(system_clock::now().time_since_epoch()).count();
}

// Runs each case in a time zone of its own; the process's zone is put back afterwards.
class ClockInZone : public testing::Test {
protected:
    void useZone(const char *zone) { m_zone.use(zone); }

private:
    test::TimeZoneScope m_zone;
};

// Fixed-offset zones only: a zone with daylight saving has an hour each year that reads
// the same twice, which no round trip can tell apart.
TEST_F(ClockInZone, LocalTimeRoundTripsThroughSeconds) {
    for (const char *zone : {"UTC0", "JST-9", "EST5"}) {
        useZone(zone);
        const int64_t before = secondsNow();
        const LocalTime now = localTime();
        const int64_t after = secondsNow();
        EXPECT_GE(now.month, 1) << zone;
        EXPECT_LE(now.month, 12) << zone;
        EXPECT_GE(now.millisecond, 0) << zone;
        EXPECT_LE(now.millisecond, 999) << zone;
        EXPECT_GE(now.weekday, 0) << zone;
        EXPECT_LE(now.weekday, 6) << zone;
        int64_t seconds = 0;
        ASSERT_TRUE(dateTimeToSeconds(now.year, now.month, now.day, now.hour, now.minute, now.second, &seconds));
        EXPECT_GE(seconds, before) << zone;
        EXPECT_LE(seconds, after) << zone;
    }
}

struct DateCase {
    const char *zone;
    int32_t year, month, day, hour, minute, second;
    int64_t seconds;
};

TEST_F(ClockInZone, DateTimeToSecondsKnownValues) {
    const char *central = "CET-1CEST,M3.5.0,M10.5.0/3";
    const DateCase cases[] = {
        {"UTC0", 1970, 1, 1, 0, 0, 0, 0},
        {"UTC0", 1969, 12, 31, 23, 59, 59, -1},  // the value that mktime also uses for failure
        {"UTC0", 2000, 2, 29, 12, 0, 0, 951825600},
        {"UTC0", 2038, 1, 19, 3, 14, 8, 2147483648},  // past 32-bit seconds
        {"UTC0", 2021, 12, 31, 24, 0, 0, 1640995200},  // hour 24 rolls into the next year
        {"UTC0", 2022, 0, 1, 0, 0, 0, 1638316800},     // month 0 is December of the year before
        {"JST-9", 1970, 1, 1, 9, 0, 0, 0},
        {"JST-9", 1969, 12, 31, 12, 0, 0, -75600},  // before 1970 east of UTC
        {"EST5", 1900, 3, 1, 0, 0, 0, -2203873200},  // 1900 has no February 29
        {"JST-9", 3001, 1, 1, 9, 0, 0, 32535216000},  // past what some runtimes' local time answers
        {"EST5EDT", 2024, 3, 10, 2, 30, 0, 1710055800},  // skipped when the clock goes forward: EST
        {"EST5EDT", 2024, 11, 3, 1, 30, 0, 1730611800},  // read twice as the clock goes back: the EDT one
        {central, 2024, 1, 15, 12, 0, 0, 1705316400},  // standard time, UTC+1
        {central, 2024, 7, 1, 12, 0, 0, 1719828000},   // daylight saving, UTC+2
    };
    for (const DateCase &c : cases) {
        useZone(c.zone);
        int64_t seconds = 12345;
        EXPECT_TRUE(dateTimeToSeconds(c.year, c.month, c.day, c.hour, c.minute, c.second, &seconds));
        EXPECT_EQ(seconds, c.seconds) << c.zone << " " << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST_F(ClockInZone, DateTimeToSecondsRefusesWhatCannotBeRepresented) {
    useZone("UTC0");
    int64_t seconds = 12345;
    EXPECT_FALSE(dateTimeToSeconds(INT_MIN, 1, 1, 0, 0, 0, &seconds));
    EXPECT_FALSE(dateTimeToSeconds(2000, INT_MIN, 1, 0, 0, 0, &seconds));
    EXPECT_FALSE(dateTimeToSeconds(INT_MAX, INT_MAX, 1, 0, 0, 0, &seconds));
    EXPECT_EQ(seconds, 12345);
    EXPECT_FALSE(dateTimeToSeconds(2000, 1, 1, 0, 0, 0, nullptr));
}

}  // namespace
}  // namespace kalmo::platform
