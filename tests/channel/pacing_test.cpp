// Pacing rules: live sleep by queue depth, file-playback due test, draw-tick lead, audio check.
#include <gtest/gtest.h>

#include "channel/pacing.h"

using namespace kalmo::pacing;

namespace {

TEST(LivePacing, ShallowTargetSleepsByDepth) {
    struct Case {
        int32_t depth;
        uint32_t ms;
    } cases[] = {
        // target 5: the bands of the depth table, each at both of its edges
        {-16, 250}, {-15, 150}, {-6, 150}, {-5, 100}, {0, 100}, {1, 60}, {2, 60}, {3, 40}, {4, 35},
        {5, 33},    {6, 30},    {7, 25},   {8, 20},   {14, 20}, {15, 15}, {19, 15}, {20, 10}, {29, 10},
        {30, 5},    {40, 5},    {499, 5},
    };
    for (const Case &c : cases) EXPECT_EQ(c.ms, LiveSleepMs(c.depth, 5, 0, 40000)) << "depth " << c.depth;
    EXPECT_EQ(33u, LiveSleepMs(10, 10, 0, 0));  // a target of 10 still uses the table
}

TEST(LivePacing, DeepTargetFollowsTheFrameInterval) {
    struct Case {
        int32_t depth;
        uint64_t intervalUs;
        uint32_t ms;
    } cases[] = {
        {18, 25000, 23},   // i 25, s 1: t + 3 → i − 2s
        {15, 25000, 25},   // on target
        {13, 25000, 25},   // t − 2 is still on target
        {12, 25000, 27},   // t − 3 → i + 2s
        {10, 25000, 33},   // t − 5 → i + 8s
        {0, 25000, 75},    // t − 15 → i + 50s
        {20, 60000, 44},   // i 60, s 2: t + 5 → i − 8s
        {35, 60000, 10},   // t + 20 → i − 25s
        {45, 60000, 56},   // t + 30: the second banding → i − 2s
        {65, 40000, 25},   // t + 50 → 25 ms
        {75, 40000, 20},   // t + 60
        {90, 40000, 15},   // t + 75
        {110, 40000, 10},  // t + 95
        {115, 40000, 5},   // t + 100
        {15, 0, 33},       // no interval: i = 33
        {15, 20000000, 33},  // an interval beyond 10 s counts as 33 ms too
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.ms, LiveSleepMs(c.depth, 15, 1000000, 1000000 + c.intervalUs)) << "depth " << c.depth;
    }
}

TEST(LivePacing, SlowStreamLowersTheDepthAimedAt) {
    // i = 330 ms: t becomes 15 * 33 / 330 = 1, s = 11; d = 6 is t + 5 → i − 8s.
    EXPECT_EQ(330u - 88u, LiveSleepMs(6, 15, 0, 330000));
    // Long intervals are capped at one second.
    EXPECT_EQ(1000u, LiveSleepMs(-30, 15, 0, 9000000));
    // Very deep queues never sleep below 1 ms.
    EXPECT_EQ(1u, LiveSleepMs(40, 15, 0, 20000));
}

TEST(FilePacing, FrameDelta) {
    EXPECT_EQ(0u, FrameDeltaUs(0, 40000));
    EXPECT_EQ(40000u, FrameDeltaUs(1000, 41000));
    EXPECT_EQ(1000000u, FrameDeltaUs(50000, 40000));     // backwards
    EXPECT_EQ(1500999u, FrameDeltaUs(1, 1501000));        // just under 1501 ms
    EXPECT_EQ(1000000u, FrameDeltaUs(1, 1501001));        // 1501 ms and more
}

TEST(FilePacing, DueByRate) {
    struct Case {
        uint32_t deltaUs, elapsedMs;
        bool paused;
        int32_t rate;
        bool due;
    } cases[] = {
        {40000, 19, false, 1, false}, {40000, 20, false, 1, true},  // twice as fast: due after 20 ms
        {40000, 39, false, 0, false}, {40000, 40, false, 0, true},
        {40000, 79, false, -1, false}, {40000, 80, false, -1, true},  // half speed
        {40000, 10, false, 2, true},  // four times as fast
        {40000, 40, true, 3, true},   {40000, 39, true, 3, false},  // paused: normal speed
        {0, 0, false, 0, true},       {40999, 40, false, 0, true},   // whole milliseconds
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.due, FrameDue(c.deltaUs, c.elapsedMs, c.paused, c.rate))
            << c.deltaUs << " " << c.elapsedMs << " rate " << c.rate;
    }
}

TEST(FilePacing, DrawTickLead) {
    struct Case {
        int32_t queued;
        bool seen;
        bool moved;
        uint32_t lead;
    } cases[] = {
        {40, false, true, 0}, {28, false, true, 0}, {27, false, true, 1}, {25, false, true, 1}, {24, false, true, 2},
        {20, false, true, 2}, {19, false, true, 3}, {15, false, true, 3}, {14, false, true, 4}, {10, false, true, 4},
        {9, false, true, 5},  {5, false, true, 5},  {4, false, true, 6},  {2, false, true, 6},  {1, false, false, 0},
        {0, true, true, 7},   {0, false, true, 9},  {-1, false, true, 6}, {-2, false, false, 0},
    };
    for (const Case &c : cases) {
        uint32_t lead = 12345;
        EXPECT_EQ(c.moved, DrawTickLeadMs(c.queued, c.seen, &lead)) << c.queued;
        if (c.moved) {
            EXPECT_EQ(c.lead, lead) << c.queued;
        }
    }
}

TEST(FilePacing, AudioPositionCheck) {
    const uint64_t next = 10000000;
    EXPECT_EQ(kVideoLate, CheckAudioPosition(false, true, 0, next + 80001, next + 90000, next - 40000, next));
    EXPECT_EQ(kNoOpinion, CheckAudioPosition(false, true, 0, next + 80000, next + 90000, next - 40000, next));
    EXPECT_EQ(kVideoEarly, CheckAudioPosition(false, true, 0, next - 80001, next - 80001, next - 40000, next));
    EXPECT_EQ(kNoOpinion, CheckAudioPosition(false, true, 0, next - 80001, next, next - 40000, next));
    // Only while playing forward at normal speed, with every position known.
    EXPECT_EQ(kNoOpinion, CheckAudioPosition(true, true, 0, 1, 1, next - 40000, next));
    EXPECT_EQ(kNoOpinion, CheckAudioPosition(false, false, 0, 1, 1, next - 40000, next));
    EXPECT_EQ(kNoOpinion, CheckAudioPosition(false, true, 1, 1, 1, next - 40000, next));
    EXPECT_EQ(kNoOpinion, CheckAudioPosition(false, true, 0, 0, 1, next - 40000, next));
    EXPECT_EQ(kNoOpinion, CheckAudioPosition(false, true, 0, 1, 1, 0, next));
}

TEST(FilePacing, Intervals) {
    EXPECT_EQ(40000u, DecodeInterval(1000, 41000));
    EXPECT_EQ(150000u, DecodeInterval(41000, 41000));
    EXPECT_EQ(150000u, DecodeInterval(41000, 1000));
    EXPECT_EQ(1000000u, DecodeInterval(0, 2000001));
    EXPECT_EQ(2000000u, DecodeInterval(0, 2000000));
    EXPECT_EQ(0u, FirstPictureInterval(5, 5));
    EXPECT_EQ(150000u, FirstPictureInterval(6, 5));
}

}  // namespace
