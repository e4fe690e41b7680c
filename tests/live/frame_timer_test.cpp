// CFrameTimer: resolution rule, start and stop, callback changes while running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "platform/mm_timer.h"
#include "live/frame_timer.h"
#include "system/status.h"

using namespace kalmo;
using kalmo::test::eventually;

namespace {

// The counters are written on the timer's thread and read by the test, so they have to be atomic.
std::atomic<int> g_ticksA{0};
std::atomic<int> g_ticksB{0};
// Adding the user value instead of 1 shows that it reached the callback: with 2 the total stays
// even.
void tickA(uintptr_t user) { g_ticksA.fetch_add(static_cast<int>(user)); }
void tickB(uintptr_t) { g_ticksB.fetch_add(1); }

class FrameTimerTest : public ::testing::Test {
protected:
    // The caps belong to the platform and not to a timer, so they outlast a test. Restoring the
    // wide range keeps one test's limits from making Start fail in the next.
    void TearDown() override { platform::setTimerCaps(1, 1000000); }
};

TEST_F(FrameTimerTest, ResolutionFollowsTheTimerAbilities) {
    struct Case {
        // The expected resolution is 10 ms held within the abilities: a minimum of 15 raises it to
        // 15, a maximum of 8 lowers it to 8, and a range of 0 to 0 gives 0.
        uint32_t minMs, maxMs, period, resolution;
    } cases[] = {{1, 1000000, 40, 10}, {15, 1000000, 40, 15}, {10, 10, 10, 10}, {5, 8, 8, 8}, {0, 0, 40, 0}};
    for (const Case &c : cases) {
        platform::setTimerCaps(c.minMs, c.maxMs);
        CFrameTimer timer;
        EXPECT_EQ(kStatusOk, timer.Start(c.period)) << c.minMs << "," << c.maxMs;
        EXPECT_EQ(c.resolution, timer.Resolution()) << c.minMs << "," << c.maxMs;
        EXPECT_TRUE(timer.Running());
    }
}

TEST_F(FrameTimerTest, StartFailsOutsideTheAbilities) {
    platform::setTimerCaps(5, 100);
    CFrameTimer timer;
    // The period is one above the maximum of 100, which itself is accepted below.
    EXPECT_EQ(kStatusTimer, timer.Start(101));
    EXPECT_FALSE(timer.Running());
    EXPECT_EQ(kStatusOk, timer.Start(100));
    EXPECT_EQ(kStatusTimer, timer.Start(0));  // replaces, then fails: stopped
    EXPECT_FALSE(timer.Running());
}

TEST_F(FrameTimerTest, CallsBackUntilStoppedAndFollowsCallbackChanges) {
    g_ticksA = 0;
    g_ticksB = 0;
    CFrameTimer timer;
    ASSERT_EQ(kStatusOk, timer.Start(5));  // no callback yet: ticks do nothing
    timer.SetCallback(&tickA, 2);
    ASSERT_TRUE(eventually([] { return g_ticksA.load() >= 6; }));
    EXPECT_EQ(0, g_ticksA.load() % 2);  // the user value came along
    timer.SetCallback(&tickB, 0);
    ASSERT_TRUE(eventually([] { return g_ticksB.load() >= 3; }));
    timer.Stop();
    EXPECT_FALSE(timer.Running());
    // The counts are read after Stop has returned, so a callback still in progress would show as a
    // change during the 30 ms, which is six periods.
    const int a = g_ticksA.load(), b = g_ticksB.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(a, g_ticksA.load());
    EXPECT_EQ(b, g_ticksB.load());
    timer.Stop();  // stopping a stopped timer is harmless
}

// The callbacks that call back into the timer find it here, so a test has to set the pointer
// before it starts the timer.
CFrameTimer *g_self = nullptr;
std::atomic<int> g_selfStops{0};
void stopSelf(uintptr_t) {
    g_self->Stop();  // refused on the timer's own thread
    g_selfStops.fetch_add(1);
}

TEST_F(FrameTimerTest, StopFromItsOwnCallbackIsRefused) {
    g_selfStops = 0;
    CFrameTimer timer;
    g_self = &timer;
    timer.SetCallback(&stopSelf, 0);
    ASSERT_EQ(kStatusOk, timer.Start(5));
    // Each callback tries to stop the timer, so reaching three of them shows that it kept running
    // after the earlier refusals.
    ASSERT_TRUE(eventually([] { return g_selfStops.load() >= 3; }));
    EXPECT_TRUE(timer.Running());
    timer.Stop();
    EXPECT_FALSE(timer.Running());
}

// Ticks counted after the timer was stopped come from a timer that nothing can kill any more.
void expectNoTicksAfterStop(CFrameTimer &timer, const std::atomic<int> &ticks) {
    timer.Stop();
    EXPECT_FALSE(timer.Running());
    const int stopped = ticks.load();
    // Eight periods of 5 ms give a leftover timer ample time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(stopped, ticks.load()) << "a timer is still running";
}

std::atomic<uint32_t> g_restartResult{0};
void restartSelf(uintptr_t) {
    // Had this call set up a second timer, the final Stop would end only one of the two and the
    // other would go on counting.
    g_restartResult.store(g_self->Start(5));  // the running timer cannot be replaced from here
    // The count goes up after the result is stored, so a test that sees a tick also finds a
    // result.
    g_ticksA.fetch_add(1);
}

TEST_F(FrameTimerTest, StartFromItsOwnCallbackChangesNothing) {
    g_ticksA = 0;
    CFrameTimer timer;
    g_self = &timer;
    timer.SetCallback(&restartSelf, 0);
    ASSERT_EQ(kStatusOk, timer.Start(5));
    ASSERT_TRUE(eventually([] { return g_ticksA.load() >= 3; }));
    // The refusal comes back as a status; the callback neither waits for itself to finish nor
    // disturbs the running timer.
    EXPECT_EQ(kStatusTimer, g_restartResult.load());
    expectNoTicksAfterStop(timer, g_ticksA);
}

TEST_F(FrameTimerTest, StartsAtOnceLeaveOneTimerThatStopEnds) {
    g_ticksA = 0;
    CFrameTimer timer;
    timer.SetCallback(&tickA, 1);
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // Each thread counts itself in and spins until all eight are there, so that the first
            // calls to Start really collide.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            // That makes 160 starts in all, and each has to replace the timer before it. One that
            // was replaced without being ended would be out of reach of Stop, and its ticks would
            // show in the check at the end.
            for (int k = 0; k < 20; ++k) {
                if (timer.Start(5) != kStatusOk) failures.fetch_add(1);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(timer.Running());
    ASSERT_TRUE(eventually([] { return g_ticksA.load() >= 2; }));
    expectNoTicksAfterStop(timer, g_ticksA);
}

}  // namespace
