// The --do and --size arguments: what is taken, and what is refused.
#include <gtest/gtest.h>

#include <string>

#include "actions.h"

using namespace kalmo::player;

namespace {

// Table-driven checks of the two text parsers, parseAction and parseSize. Each test walks one
// table of accepted texts with the values they must give, or one of refused texts, and puts the
// text in the failure message so a broken row can be found. A refusal has to do three things:
// return false, fill in an error, and leave the caller's outputs as they were. Many refused rows
// sit one step past an accepted one, so the two kinds of table together pin down the limits.
TEST(ParseAction, TakesEveryAction) {
    struct Case {
        const char *text;
        uint32_t atMs;
        ActionKind kind;
        // What this holds depends on the kind: a signed rate, 0 for fwd and 1 for back, a
        // percentage, a frame number or seconds since midnight. 12:34:56 gives 43200 + 2040 + 56 =
        // 45296. Kinds without an argument expect 0.
        int32_t value;
    };
    // Times are written in seconds and kept in milliseconds, so 1.05 must give 1050, not 1005. The
    // last row gives 4000000000, which fits uint32_t but not int32_t.
    const Case cases[] = {
        {"0:pause", 0, ActionKind::Pause, 0},
        {"2:resume", 2000, ActionKind::Resume, 0},
        {"2.5:step", 2500, ActionKind::Step, 0},
        {"0.125:back", 125, ActionKind::Back, 0},
        {"1.05:snapshot", 1050, ActionKind::Snapshot, 0},
        {"3:rate=2", 3000, ActionKind::Rate, 2},
        {"3:rate=+4", 3000, ActionKind::Rate, 4},
        {"3:rate=-4", 3000, ActionKind::Rate, -4},
        {"3:rate=0", 3000, ActionKind::Rate, 0},
        {"4:dir=fwd", 4000, ActionKind::Direction, 0},
        {"4:dir=back", 4000, ActionKind::Direction, 1},
        {"5:seek=0%", 5000, ActionKind::SeekPercent, 0},
        {"5:seek=100%", 5000, ActionKind::SeekPercent, 100},
        {"6:seek=frame:0", 6000, ActionKind::SeekFrame, 0},
        {"6:seek=frame:2147483647", 6000, ActionKind::SeekFrame, 2147483647},
        {"7:seek=time:00:00:00", 7000, ActionKind::SeekTime, 0},
        {"7:seek=time:23:59:59", 7000, ActionKind::SeekTime, 86399},
        {"7:seek=time:12:34:56", 7000, ActionKind::SeekTime, 12 * 3600 + 34 * 60 + 56},
        {"4000000:pause", 4000000000u, ActionKind::Pause, 0},
    };
    for (const Case &c : cases) {
        Action action;
        std::string error;
        ASSERT_TRUE(parseAction(c.text, &action, &error)) << c.text << ": " << error;
        EXPECT_EQ(c.atMs, action.atMs) << c.text;
        EXPECT_EQ(c.kind, action.kind) << c.text;
        EXPECT_EQ(c.value, action.value) << c.text;
    }
}

TEST(ParseAction, RefusesMalformedText) {
    // Several rows are the nearest neighbours of accepted ones: 4000001 seconds, rate 5 and -5,
    // 101%, and frame 2147483648, one more than int32_t can hold.
    const char *cases[] = {
        "",           "pause",          ":pause",           "2",               "2:",
        "-1:pause",   "2.:pause",       ".5:pause",         "2.1234:pause",    "1e3:pause",
        "4000001:pause", "99999999999:pause", "2:Pause",     "2:pause ",        " 2:pause",
        "2:rate=5",   "2:rate=-5",      "2:rate=",          "2:rate=1.5",      "2:rate=--1",
        "2:dir=left", "2:seek=101%",    "2:seek=%",         "2:seek=50",       "2:seek=-1%",
        "2:seek=frame:", "2:seek=frame:-1", "2:seek=frame:2147483648", "2:seek=time:24:00:00",
        "2:seek=time:12:60:00", "2:seek=time:1:2:3", "2:seek=time:12:00:00:00", "2:stop",
    };
    for (const char *text : cases) {
        Action action;
        // 77 is a marker that a default or zeroed action would not show, so any write to atMs on a
        // refusal is noticed.
        action.atMs = 77;
        std::string error;
        EXPECT_FALSE(parseAction(text, &action, &error)) << "'" << text << "'";
        EXPECT_FALSE(error.empty()) << "'" << text << "'";
        EXPECT_EQ(77u, action.atMs) << "'" << text << "': output touched";
    }
}

TEST(ParseSize, NamesAndDimensions) {
    struct Good {
        const char *text;
        int32_t width, height;
    };
    // 16x16 and 4096x2304 are accepted, while 14, 4098 and 2306 below are refused though they are
    // even. Leading zeros stay decimal: 0352 is 352, not an octal number.
    const Good good[] = {{"cif", 352, 288},   {"d1", 704, 576},      {"720p", 1280, 720},
                         {"1080p", 1920, 1080}, {"16x16", 16, 16},    {"4096x2304", 4096, 2304},
                         {"640x480", 640, 480}, {"0352x0288", 352, 288}};
    for (const Good &g : good) {
        int32_t w = 0, h = 0;
        std::string error;
        ASSERT_TRUE(parseSize(g.text, &w, &h, &error)) << g.text << ": " << error;
        EXPECT_EQ(g.width, w) << g.text;
        EXPECT_EQ(g.height, h) << g.text;
    }
    const char *bad[] = {"",         "CIF",       "4cif",       "x",          "640x",      "x480",
                         "640*480",  "640x480x2", "14x16",      "16x14",      "4098x2304", "4096x2306",
                         "641x480",  "640x481",   "-640x480",   "640x+480",   " 640x480",  "99999999999x16"};
    for (const char *text : bad) {
        // Two different markers, both too small to be an accepted size, show a write to either
        // output and also a swap.
        int32_t w = 5, h = 6;
        std::string error;
        EXPECT_FALSE(parseSize(text, &w, &h, &error)) << "'" << text << "'";
        EXPECT_FALSE(error.empty()) << "'" << text << "'";
        EXPECT_EQ(5, w) << "'" << text << "'";
        EXPECT_EQ(6, h) << "'" << text << "'";
    }
}

}  // namespace
