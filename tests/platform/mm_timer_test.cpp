// Multimedia timer: abilities from the host, periodic events on their own thread, kill.
#include "platform/mm_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"

namespace kalmo::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kGenerousMs = 10000;

// Every case runs on each timer backend this system has: the portable one everywhere, the
// system's on Windows. The host's abilities are the portable default on both: the system's own
// abilities differ between systems (tests/win32 checks them against the system's answer).
class MmTimer : public testing::TestWithParam<TimerBackend> {
protected:
    void SetUp() override {
        ASSERT_TRUE(setTimerBackend(GetParam()));
        clearTimerCaps();
        if (GetParam() == TimerBackend::System) setTimerCaps(1, 1000000);
    }
    void TearDown() override {
        setTimerCaps(1, 1000000);
        setTimerBackend(kDefaultBackend);
    }

#ifdef _WIN32
    static constexpr TimerBackend kDefaultBackend = TimerBackend::System;
#else
    static constexpr TimerBackend kDefaultBackend = TimerBackend::Portable;
#endif
};

std::string backendName(const testing::TestParamInfo<TimerBackend> &info) {
    return info.param == TimerBackend::System ? "System" : "Portable";
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(Backends, MmTimer, testing::Values(TimerBackend::Portable, TimerBackend::System),
                         backendName);
#else
INSTANTIATE_TEST_SUITE_P(Backends, MmTimer, testing::Values(TimerBackend::Portable), backendName);
#endif

TEST_P(MmTimer, AbilitiesComeFromTheHost) {
    TimerCaps caps;
    ASSERT_TRUE(timerGetDevCaps(&caps));
    EXPECT_EQ(caps.minPeriod, 1u);
    EXPECT_EQ(caps.maxPeriod, 1000000u);
    EXPECT_FALSE(timerGetDevCaps(nullptr));

    setTimerCaps(5, 50);
    ASSERT_TRUE(timerGetDevCaps(&caps));
    EXPECT_EQ(caps.minPeriod, 5u);
    EXPECT_EQ(caps.maxPeriod, 50u);
    const struct {
        uint32_t ms;
        bool within;
    } periods[] = {{0, false}, {4, false}, {5, true}, {50, true}, {51, false}};
    for (const auto &p : periods) {
        EXPECT_EQ(timerBeginPeriod(p.ms), p.within) << p.ms;
        EXPECT_EQ(timerEndPeriod(p.ms), p.within) << p.ms;
    }

    setTimerCaps(0, 0);
    EXPECT_FALSE(timerGetDevCaps(&caps));
    EXPECT_FALSE(timerBeginPeriod(10));
    EXPECT_FALSE(timerEndPeriod(10));
}

void doNothing(uint32_t, void *) {}

TEST_P(MmTimer, SetEventRefusesPeriodsOutsideTheAbilities) {
    setTimerCaps(5, 50);
    for (uint32_t period : {0u, 4u, 51u}) EXPECT_EQ(timerSetEvent(period, 1, &doNothing, nullptr), 0u) << period;
    EXPECT_EQ(timerSetEvent(10, 1, nullptr, nullptr), 0u);
    const uint32_t id = timerSetEvent(50, 1, &doNothing, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(timerKillEvent(id));
}

TEST_P(MmTimer, SetEventTakesAnyPeriodWhenTheAbilitiesAreUnknown) {
    setTimerCaps(0, 0);
    EXPECT_EQ(timerSetEvent(0, 1, &doNothing, nullptr), 0u);
    const uint32_t id = timerSetEvent(2000000, 1, &doNothing, nullptr);  // beyond the default maximum
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(timerKillEvent(id));
}

// Records every callback; the first one may be held up to make later ticks late.
struct TickLog {
    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    std::vector<std::thread::id> threads;
    std::vector<uint32_t> ids;
    size_t wanted = 20;
    Event enough{Event::Reset::Manual};
    milliseconds firstTakes{0};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    static void onTick(uint32_t id, void *user) {
        auto &log = *static_cast<TickLog *>(user);
        if (log.inside.fetch_add(1) != 0) log.overlapped = true;
        size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            log.starts.push_back(Clock::now());
            log.threads.push_back(std::this_thread::get_id());
            log.ids.push_back(id);
            count = log.starts.size();
        }
        if (count == 1) std::this_thread::sleep_for(log.firstTakes);
        if (count == log.wanted) log.enough.set();
        log.inside.fetch_sub(1);
    }
};

constexpr milliseconds kPeriod{10};

// Three callbacks in a row are never within one period: each tick after a callback lies
// after that callback's end, and ticks are a period apart. Queued (piled-up) ticks break this.
void expectNoPileUp(const std::vector<Clock::time_point> &starts) {
    for (size_t k = 0; k + 2 < starts.size(); ++k) {
        EXPECT_GE(starts[k + 2] - starts[k], kPeriod) << "callbacks " << k << " to " << k + 2;
    }
}

TEST_P(MmTimer, EventTicksOnItsOwnThreadAtThePeriod) {
    TickLog log;
    const Clock::time_point before = Clock::now();
    const uint32_t id = timerSetEvent(kPeriod.count(), 1, &TickLog::onTick, &log);
    ASSERT_NE(id, 0u);
    const bool enough = log.enough.wait(kGenerousMs);
    ASSERT_TRUE(timerKillEvent(id));
    ASSERT_TRUE(enough);

    const std::thread::id timerThread = log.threads.front();
    EXPECT_NE(timerThread, std::this_thread::get_id());
    for (size_t k = 0; k < log.wanted; ++k) {
        EXPECT_EQ(log.threads[k], timerThread);
        EXPECT_EQ(log.ids[k], id);
    }
    // No tick comes early; the upper bound is loose (fifteen periods per tick on average)
    // and only catches a wrong unit or a stalled schedule.
    const auto twentyTicks = log.starts[log.wanted - 1] - before;
    EXPECT_GE(twentyTicks, kPeriod * log.wanted);
    EXPECT_LE(twentyTicks, kPeriod * log.wanted * 15);
    expectNoPileUp(log.starts);
    EXPECT_FALSE(log.overlapped);
}

TEST_P(MmTimer, ALateCallbackNeitherOverlapsNorPilesUp) {
    TickLog log;
    log.wanted = 8;
    log.firstTakes = kPeriod * 10;
    const uint32_t id = timerSetEvent(kPeriod.count(), 1, &TickLog::onTick, &log);
    ASSERT_NE(id, 0u);
    const bool enough = log.enough.wait(kGenerousMs);
    ASSERT_TRUE(timerKillEvent(id));
    ASSERT_TRUE(enough);
    EXPECT_FALSE(log.overlapped);
    EXPECT_GE(log.starts[1] - log.starts[0], log.firstTakes);
    expectNoPileUp(log.starts);
}

// The first callback blocks until released; kill must not return before it ended.
struct BlockingTick {
    Event entered{Event::Reset::Manual};
    Event release{Event::Reset::Manual};
    std::atomic<int> calls{0};
    std::atomic<bool> ended{false};

    static void onTick(uint32_t, void *user) {
        auto &tick = *static_cast<BlockingTick *>(user);
        if (tick.calls.fetch_add(1) != 0) return;
        tick.entered.set();
        tick.release.wait(kGenerousMs);
        tick.ended = true;
    }
};

TEST_P(MmTimer, KillWaitsForARunningCallback) {
    BlockingTick tick;
    const uint32_t id = timerSetEvent(kPeriod.count(), 1, &BlockingTick::onTick, &tick);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(tick.entered.wait(kGenerousMs));
    std::atomic<bool> killed{false};
    std::atomic<bool> endedBeforeKillReturned{false};
    std::atomic<bool> killReturned{false};
    std::thread killer([&] {
        killed = timerKillEvent(id);
        endedBeforeKillReturned = tick.ended.load();
        killReturned = true;
    });
    sleepMs(50);
    EXPECT_FALSE(killReturned);
    tick.release.set();
    killer.join();
    EXPECT_TRUE(killed);
    EXPECT_TRUE(endedBeforeKillReturned);
    const int calls = tick.calls.load();
    sleepMs(5 * kPeriod.count());
    EXPECT_EQ(tick.calls.load(), calls);  // nothing runs after the kill
}

// Tries to kill its own event from inside its first callback.
struct SelfKill {
    Event tried{Event::Reset::Manual};
    Event ranOn{Event::Reset::Manual};
    std::atomic<int> calls{0};
    std::atomic<bool> killedItself{true};

    static void onTick(uint32_t id, void *user) {
        auto &self = *static_cast<SelfKill *>(user);
        const int call = self.calls.fetch_add(1);
        if (call == 0) {
            self.killedItself = timerKillEvent(id);
            self.tried.set();
        } else if (call == 3) {
            self.ranOn.set();
        }
    }
};

TEST_P(MmTimer, KillIsRefusedInsideTheCallbackAndForUnknownIds) {
    SelfKill self;
    const uint32_t id = timerSetEvent(kPeriod.count(), 1, &SelfKill::onTick, &self);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(self.tried.wait(kGenerousMs));
    EXPECT_FALSE(self.killedItself);
    EXPECT_TRUE(self.ranOn.wait(kGenerousMs));  // the event kept running
    EXPECT_TRUE(timerKillEvent(id));
    EXPECT_FALSE(timerKillEvent(id));
    EXPECT_FALSE(timerKillEvent(0));
    EXPECT_FALSE(timerKillEvent(0xFFFFFFFFu));

    const uint32_t next = timerSetEvent(kPeriod.count(), 1, &doNothing, nullptr);
    EXPECT_GT(next, id);  // ids are not handed out again
    EXPECT_TRUE(timerKillEvent(next));
}

}  // namespace
}  // namespace kalmo::platform
