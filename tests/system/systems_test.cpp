// Process services: delivery thread life, notification delivery, locks, start-up handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "system/status.h"
#include "system/sync.h"
#include "system/systems.h"

using namespace kalmo;

namespace {

// Collects callback deliveries and lets a test wait for a number of them.
struct Recorder {
    // Guards both vectors: the delivery thread appends under it and waitFor reads the count under
    // it. The vectors grow together, so entry i of one belongs to entry i of the other.
    std::mutex lock;
    std::condition_variable cond;
    std::vector<std::pair<uintptr_t, uintptr_t>> pairs;  // (user, param1)
    std::vector<std::thread::id> threads;

    // Gets no object pointer, so it finds the test's recorder through current(). That pointer is
    // null outside SetUp to TearDown, so a delivery must not run then.
    static void callback(uintptr_t user, const uintptr_t *pair) {
        Recorder *self = current();
        std::lock_guard<std::mutex> guard(self->lock);
        self->pairs.emplace_back(user, pair[0]);
        self->threads.push_back(std::this_thread::get_id());
        self->cond.notify_all();
    }
    static void throwing(uintptr_t, const uintptr_t *) { throw std::runtime_error("client fault"); }

    // The count is tested before the first sleep, so deliveries that came earlier are not missed.
    // Returns false after ten seconds, hence the ASSERT in callers before they index pairs.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return cond.wait_for(guard, std::chrono::seconds(10), [&] { return pairs.size() >= count; });
    }
    // Returns a reference to the pointer, so that SetUp and TearDown can assign through the call.
    static Recorder *&current() {
        static Recorder *instance = nullptr;
        return instance;
    }
};

class SystemsTest : public ::testing::Test {
protected:
    void SetUp() override { Recorder::current() = &recorder; }
    void TearDown() override {
        while (systems.openCount() > 0) systems.Release();
        // Cleared after the loop has closed the handles: the delivery thread stops with the last
        // one, and a callback running later would go through a null pointer.
        Recorder::current() = nullptr;
    }
    CSystems systems;
    Recorder recorder;
};

TEST_F(SystemsTest, DeliveryThreadLivesWhileHandlesAreOpen) {
    EXPECT_FALSE(systems.deliveryRunning());
    EXPECT_EQ(1u, systems.Retain());
    EXPECT_EQ(2u, systems.Retain());
    // Counts starts, not running threads: the second Retain reuses the first thread, and the
    // reopening below raises the count to 2.
    EXPECT_EQ(1u, systems.threadsStarted());
    EXPECT_EQ(1u, systems.Release());
    EXPECT_TRUE(systems.deliveryRunning());
    EXPECT_EQ(0u, systems.Release());
    EXPECT_FALSE(systems.deliveryRunning());
    EXPECT_EQ(0u, systems.Release());  // unbalanced release changes nothing
    systems.Retain();
    EXPECT_EQ(2u, systems.threadsStarted());
}

TEST_F(SystemsTest, PostsAreDroppedWithoutThreadOrTarget) {
    systems.Post(nullptr, 0, &Recorder::callback, 1, 2, 3);  // no thread yet
    EXPECT_EQ(0u, systems.pendingCount());
    // With the thread running, the missing target is the one reason left for the next post to be
    // dropped.
    systems.Retain();
    systems.Post(nullptr, 0, nullptr, 1, 2, 3);  // neither window nor callback
    EXPECT_EQ(0u, systems.pendingCount());
}

TEST_F(SystemsTest, DeliversInOrderOnTheDeliveryThread) {
    systems.Retain();
    for (uintptr_t i = 0; i < 50; ++i) systems.Post(nullptr, 0, &Recorder::callback, 7, i, 0);
    // Once all 50 deliveries are in, nothing more is appended, so the loop can read the vectors
    // without the lock.
    ASSERT_TRUE(recorder.waitFor(50));
    for (uintptr_t i = 0; i < 50; ++i) {
        EXPECT_EQ(7u, recorder.pairs[i].first);
        EXPECT_EQ(i, recorder.pairs[i].second);
        EXPECT_NE(std::this_thread::get_id(), recorder.threads[i]);
    }
}

TEST_F(SystemsTest, ThrowingCallbackDoesNotEndTheThread) {
    systems.Retain();
    systems.Post(nullptr, 0, &Recorder::throwing, 1, 0, 0);
    systems.Post(nullptr, 0, &Recorder::callback, 2, 5, 0);
    // The throwing callback records nothing, so the first recorded pair is the second post, with
    // user 2.
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(2u, recorder.pairs[0].first);
}

TEST_F(SystemsTest, UnknownWindowIsConsumedAndCallbackStillRuns) {
    systems.Retain();
    // The address of a local int is not null but names no window, so the post takes the window
    // path and fails there.
    int notAWindow = 0;
    systems.Post(&notAWindow, 0x400, &Recorder::callback, 3, 9, 0);
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(9u, recorder.pairs[0].second);
    EXPECT_EQ(0u, systems.pendingCount());
}

// A client that closes its last handle from inside its callback, then (optionally) opens one.
struct SelfCloser {
    // Static because the callback is given integers alone; each test sets the pointer and resets
    // phase before it posts.
    static CSystems *systems;
    static std::atomic<int> phase;
    static void closeLast(uintptr_t reopen, const uintptr_t *) {
        // Runs on the delivery thread, so a Release that waited for that thread to end would wait
        // for itself. With reopen set the count goes 1, 0, 1. The phase is stored last, so a test
        // that sees 1 knows both calls have returned.
        systems->Release();
        if (reopen != 0) systems->Retain();
        phase.store(1);
    }
};
CSystems *SelfCloser::systems = nullptr;
std::atomic<int> SelfCloser::phase{0};

TEST_F(SystemsTest, CallbackClosingTheLastHandleDoesNotJoinItself) {
    SelfCloser::systems = &systems;
    SelfCloser::phase = 0;
    systems.Retain();
    systems.Post(nullptr, 0, &SelfCloser::closeLast, 0, 0, 0);
    systems.Post(nullptr, 0, &Recorder::callback, 1, 1, 0);  // discarded by the stop
    // Polls in 5 ms steps, about five seconds at most, and stops early once the callback has
    // stored its phase.
    for (int i = 0; i < 1000 && SelfCloser::phase.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(1, SelfCloser::phase.load());
    EXPECT_FALSE(systems.deliveryRunning());
    EXPECT_EQ(0u, systems.openCount());

    // The next open joins the stopped thread and starts a fresh one that delivers.
    systems.Retain();
    EXPECT_EQ(2u, systems.threadsStarted());
    systems.Post(nullptr, 0, &Recorder::callback, 4, 4, 0);
    ASSERT_TRUE(recorder.waitFor(1));
    // User 4 shows the new thread delivered the new post and not the discarded one, which had user
    // 1.
    EXPECT_EQ(4u, recorder.pairs.back().first);
}

TEST_F(SystemsTest, CallbackThatReopensKeepsItsThreadDelivering) {
    SelfCloser::systems = &systems;
    SelfCloser::phase = 0;
    systems.Retain();
    systems.Post(nullptr, 0, &SelfCloser::closeLast, 1, 0, 0);
    for (int i = 0; i < 1000 && SelfCloser::phase.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(1, SelfCloser::phase.load());
    EXPECT_EQ(1u, systems.openCount());
    // Still one start: reopening from inside the callback lets the same thread carry on, and the
    // post below proves it still delivers.
    EXPECT_EQ(1u, systems.threadsStarted());
    systems.Post(nullptr, 0, &Recorder::callback, 6, 6, 0);
    ASSERT_TRUE(recorder.waitFor(1));
}

// Each client makes 200 balanced pairs, so the one Retain of the main thread is what remains.
// Until that Retain runs, the count may touch zero, so thread stops and starts can overlap with
// other clients' calls.
TEST_F(SystemsTest, ConcurrentOpenCloseKeepsTheCount) {
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([this] {
            for (int i = 0; i < 200; ++i) {
                systems.Retain();
                systems.Post(nullptr, 0, &Recorder::callback, 0, 0, 0);
                systems.Release();
            }
        });
    }
    systems.Retain();  // held throughout by this thread
    for (auto &client : clients) client.join();
    EXPECT_EQ(1u, systems.openCount());
    EXPECT_TRUE(systems.deliveryRunning());
}

// One failure outweighs any number of successes (2 failed, 3 succeeded is a failure), and no
// answer at all has its own code instead of counting as success.
TEST(StatusCombiner, Table) {
    struct Case {
        uint32_t failed, succeeded, expected;
    } cases[] = {{0, 0, kStatusNoChannelAnswered}, {1, 0, kStatusEngineFailed}, {2, 3, kStatusEngineFailed},
                 {0, 4, kStatusOk}};
    for (const Case &c : cases) EXPECT_EQ(c.expected, CSystems::CombineStatus(c.failed, c.succeeded));
}

// Counts Lock/Unlock so the guard's bookkeeping is visible.
class CountingLock : public CARVOSyncObject {
public:
    // Excludes nobody; it reports success and keeps the timeout so the test can see what the guard
    // passed.
    bool Lock(uint32_t timeout) override {
        lastTimeout = timeout;
        ++locks;
        return true;
    }
    bool Unlock() override {
        ++unlocks;
        return true;
    }
    int locks = 0, unlocks = 0;
    uint32_t lastTimeout = 0;
};

TEST(ScopedLock, UnlocksExactlyOnce) {
    CountingLock lock;
    {
        CScopedLock guard(&lock);
        // A guard built without a timeout passes the largest 32-bit value.
        EXPECT_EQ(0xFFFFFFFFu, lock.lastTimeout);
        // Two explicit calls and the destructor give three chances to unlock, of which one may
        // reach the lock.
        guard.unlock();
        guard.unlock();
    }
    EXPECT_EQ(1, lock.locks);
    EXPECT_EQ(1, lock.unlocks);
    { CScopedLock guard(&lock); }
    EXPECT_EQ(2, lock.unlocks);
}

// Enters the section again on purpose, which the thread-safety analysis reports as a fault.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif
TEST(CriticalSectionLock, IsReentrant) {
    CARVOCriticalSection section;
    ASSERT_TRUE(section.Lock(0));
    ASSERT_TRUE(section.Lock(0));
    EXPECT_TRUE(section.Unlock());
    EXPECT_TRUE(section.Unlock());
    // The owning thread could enter again even if an unlock were missing, so a second thread has
    // to show that two unlocks undid two locks.
    std::thread other([&] {
        EXPECT_TRUE(section.Lock(0));
        EXPECT_TRUE(section.Unlock());
    });
    other.join();
}
#ifdef __clang__
#pragma clang diagnostic pop
#endif

TEST(WorkerHandshake, CreatorReturnsOnceMessagesCanBePosted) {
    for (int round = 0; round < 20; ++round) {
        platform::Thread thread;
        std::atomic<bool> initDone{false};
        std::atomic<uint32_t> received{0};
        // The worker body uses the locals by reference, so the thread must be joined before the
        // round ends.
        ASSERT_EQ(kStatusOk, StartWorkerThread(
                                 thread,
                                 [&] {
                                     platform::ThreadMessage message;
                                     while (!thread.peek(&message, true)) thread.waitMessage(1000);
                                     received = message.message;
                                 },
                                 [&] { initDone = true; }));
        EXPECT_TRUE(initDone.load());
        // Posted at once after the creator returns: a message queue that was not ready yet would
        // lose it.
        EXPECT_TRUE(thread.post(3025));
        ASSERT_TRUE(thread.join(5000));
        // Read after the join, when the worker has stored its value.
        EXPECT_EQ(3025u, received.load());
    }
}

}  // namespace
