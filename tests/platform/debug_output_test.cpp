// Debug-output sink: lines reach the host's sink; a null sink discards and ends old calls.
#include "platform/debug_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"

namespace kalmo::platform {
namespace {

// Bounds the waits so that a lost signal ends in a failure instead of a hang; a passing run never
// waits this long.
constexpr uint32_t kGenerousMs = 10000;

struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;

    // The sink is a plain function pointer, so the object comes back through user. The line is
    // copied into a string, and the lock lets several threads write at once.
    static void sink(void *user, const char *line) {
        auto &self = *static_cast<Lines *>(user);
        std::lock_guard<std::mutex> lock(self.mutex);
        self.lines.emplace_back(line);
    }
};

class DebugSink : public testing::Test {
protected:
    // The sink outlives a test body, so it is cleared here even when an assertion ends the test
    // early.
    void TearDown() override { setDebugSink(nullptr, nullptr); }
};

TEST_F(DebugSink, LinesReachTheSinkInOrderUntilItIsCleared) {
    debugOutput("+before+\n");  // no sink yet: dropped
    Lines first;
    setDebugSink(&Lines::sink, &first);
    debugOutput("+one+\n");
    // A null line never reaches the sink, which could not build a string from it; first ends up
    // with two lines.
    debugOutput(nullptr);
    debugOutput("+two+\n");
    Lines second;
    setDebugSink(&Lines::sink, &second);
    debugOutput("+three+\n");
    // A null function clears the sink even when user is not null.
    setDebugSink(nullptr, &second);
    debugOutput("+four+\n");
    EXPECT_EQ(first.lines, (std::vector<std::string>{"+one+\n", "+two+\n"}));
    EXPECT_EQ(second.lines, (std::vector<std::string>{"+three+\n"}));
}

TEST_F(DebugSink, LinesFromManyThreadsAllArrive) {
    Lines lines;
    setDebugSink(&Lines::sink, &lines);
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([] {
            for (int n = 0; n < 100; ++n) debugOutput("+line+\n");
        });
    }
    for (std::thread &writer : writers) writer.join();
    // Cleared before the count is read without the mutex: 4 writers of 100 lines make 400.
    setDebugSink(nullptr, nullptr);
    EXPECT_EQ(lines.lines.size(), 400u);
}

// A sink that blocks in its first call until released.
struct BlockingSink {
    // Manual reset keeps both events set, so a wait that starts after the set still returns.
    Event entered{Event::Reset::Manual};
    Event release{Event::Reset::Manual};
    std::atomic<bool> returned{false};

    static void sink(void *user, const char *) {
        auto &self = *static_cast<BlockingSink *>(user);
        self.entered.set();
        self.release.wait(kGenerousMs);
        self.returned = true;
    }
};

TEST_F(DebugSink, ClearingWaitsForTheCallInProgress) {
    BlockingSink blocking;
    setDebugSink(&BlockingSink::sink, &blocking);
    std::thread writer([] { debugOutput("+held+\n"); });
    // The clearer may start only once the sink is inside its call; otherwise there might be no
    // call to wait for.
    ASSERT_TRUE(blocking.entered.wait(kGenerousMs));
    std::atomic<bool> cleared{false};
    std::atomic<bool> returnedBeforeCleared{false};
    std::thread clearer([&] {
        setDebugSink(nullptr, nullptr);
        // Sampled right after setDebugSink returns, so it records whether the sink's call had
        // finished by then.
        returnedBeforeCleared = blocking.returned.load();
        cleared = true;
    });
    // Gives a clear that fails to wait time to show itself; slow scheduling cannot make a correct
    // one fail.
    sleepMs(50);
    EXPECT_FALSE(cleared);
    // Must come before the joins, since both threads are held up until the sink is released.
    blocking.release.set();
    clearer.join();
    writer.join();
    EXPECT_TRUE(returnedBeforeCleared);
}

// The sink clears itself from within its own call: that must not wait for itself.
struct SelfClearingSink {
    std::atomic<int> calls{0};

    static void sink(void *user, const char *) {
        auto &self = *static_cast<SelfClearingSink *>(user);
        self.calls.fetch_add(1);
        setDebugSink(nullptr, nullptr);
    }
};

// The first call removes the sink, so the second line is dropped and the count stays at 1.
TEST_F(DebugSink, ASinkMayClearItself) {
    SelfClearingSink self;
    setDebugSink(&SelfClearingSink::sink, &self);
    debugOutput("+first+\n");
    debugOutput("+second+\n");
    EXPECT_EQ(self.calls.load(), 1);
}

}  // namespace
}  // namespace kalmo::platform
