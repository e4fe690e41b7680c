// Event reset kinds and time-outs; the re-entrant critical section.
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/critical_section.h"

namespace kalmo::platform {
namespace {


// Checks which waits an Event satisfies and when a CriticalSection lets a thread in. A table of
// cases drives one test that polls with wait(0) and so needs no second thread; the later tests add
// real threads for a time-out, a set from elsewhere and competing waiters. Those threads write to
// locals captured by reference, so they are joined before the results are read or the locals go
// out of scope.
struct ResetCase {
    Event::Reset kind;
    bool initiallySet;
    bool firstWait;   // wait(0) right away
    bool secondWait;  // wait(0) once more
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ResetCase. A failing case then prints as "auto, initially set" rather than as raw bytes.
void PrintTo(const ResetCase &c, std::ostream *out) {
    *out << (c.kind == Event::Reset::Auto ? "auto" : "manual") << (c.initiallySet ? ", initially set" : "");
}

class EventReset : public testing::TestWithParam<ResetCase> {};

TEST_P(EventReset, AutoClearsOnReleaseManualStaysSet) {
    const ResetCase &c = GetParam();
    Event event(c.kind, c.initiallySet);
    EXPECT_EQ(event.wait(0), c.firstWait);
    EXPECT_EQ(event.wait(0), c.secondWait);
    event.set();
    EXPECT_TRUE(event.wait(0));
    // The wait above used up an auto event's set, so only a manual event still answers true.
    EXPECT_EQ(event.wait(0), c.kind == Event::Reset::Manual);
    event.set();
    event.reset();
    EXPECT_FALSE(event.wait(0));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventReset,
                         testing::Values(ResetCase{Event::Reset::Auto, false, false, false},
                                         ResetCase{Event::Reset::Auto, true, true, false},
                                         ResetCase{Event::Reset::Manual, false, false, false},
                                         ResetCase{Event::Reset::Manual, true, true, true}));

TEST(EventWait, TimesOutNoEarlierThanAsked) {
    Event event;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.wait(30));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
}

TEST(EventWait, ASetFromAnotherThreadEndsAnInfiniteWait) {
    Event event;
    // The set may come before or after the wait begins; the event stays set until a wait takes it,
    // so both orders pass.
    std::thread setter([&] { event.set(); });
    EXPECT_TRUE(event.wait(Event::kInfinite));
    setter.join();
}

// One set releases one waiter of an auto-reset event and every waiter of a manual one,
// whether a waiter was already waiting or arrives later.
TEST(EventWait, OneSetReleasesOneAutoWaiterOrAllManualWaiters) {
    for (Event::Reset kind : {Event::Reset::Auto, Event::Reset::Manual}) {
        Event event(kind);
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                // The two auto waiters that lose must run into this time-out, otherwise the joins
                // below would never return.
                if (event.wait(300)) released.fetch_add(1);
            });
        }
        event.set();
        for (std::thread &waiter : waiters) waiter.join();
        EXPECT_EQ(released.load(), kind == Event::Reset::Auto ? 1 : 3);
    }
}

// Enters the section again on purpose, which the thread-safety analysis reports as a fault.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif
TEST(CriticalSectionTest, OwnerMayEnterAgainOthersWaitForTheLastLeave) {
    CriticalSection section;
    // The attempt needs a thread of its own because the owner would simply enter again. A
    // successful entry is left at once, so the probe does not change who holds the section.
    auto otherCanEnter = [&section] {
        bool entered = false;
        std::thread other([&] {
            entered = section.tryEnter();
            if (entered) section.leave();
        });
        other.join();
        return entered;
    };
    section.enter();
    EXPECT_TRUE(section.tryEnter());
    {
        std::lock_guard<CriticalSection> again(section);
        EXPECT_FALSE(otherCanEnter());
    }
    // Entries stand at three inside the block and two after the guard; this leave makes it one, so
    // others are still kept out until the next.
    section.leave();
    EXPECT_FALSE(otherCanEnter());
    section.leave();
    EXPECT_TRUE(otherCanEnter());
}
#ifdef __clang__
#pragma clang diagnostic pop
#endif

}  // namespace
}  // namespace kalmo::platform
