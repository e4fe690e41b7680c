// Thread: message queue life cycle, peeking, joining with a limit, restarting.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"

namespace kalmo::platform {
namespace {

// An upper limit for waits that should succeed: they return as soon as the event comes, so a large
// value costs time only in a failing run.
constexpr uint32_t kGenerousMs = 10000;
constexpr uint32_t kQuit = 99;

using Fields = std::array<uintptr_t, 3>;

Fields fieldsOf(const ThreadMessage &message) { return {message.message, message.wparam, message.lparam}; }

// Polls until the body has returned; a body that never returns fails the test, not hangs it.
bool waitUntilFinished(const Thread &thread) {
    // About one poll a millisecond, so the limit is at least kGenerousMs in time. Unlike join,
    // this leaves the thread unjoined, which the queue test needs.
    for (uint32_t waited = 0; waited < kGenerousMs; ++waited) {
        if (thread.finished()) return true;
        sleepMs(1);
    }
    return false;
}

TEST(ThreadQueue, PostsAreRefusedUntilTheQueueExistsAndAfterTheBodyReturned) {
    Thread thread;
    Event mayCreateQueue(Event::Reset::Manual);
    std::vector<Fields> received;
    ASSERT_TRUE(thread.start([&] {
        // Holds the body back so that the two refused posts below surely come before the queue
        // exists.
        mayCreateQueue.wait(Event::kInfinite);
        thread.createQueue();
        thread.signalReady();
        ThreadMessage message;
        // Waits first and then removes one message, so the loop never spins on an empty queue.
        // kQuit is taken off the queue but not recorded, which is why received can equal sent.
        while (thread.waitMessage(Thread::kInfinite) && thread.peek(&message, true) && message.message != kQuit) {
            received.push_back(fieldsOf(message));
        }
    }));
    EXPECT_FALSE(thread.post(1));
    thread.createQueue();  // from outside: does not make the queue
    EXPECT_FALSE(thread.post(1));
    mayCreateQueue.set();
    ASSERT_TRUE(thread.waitReady(kGenerousMs));
    std::vector<Fields> sent;
    for (uint32_t message = 10; message < 15; ++message) {
        // The inverted value sets the high bits, so on a 64-bit platform a parameter cut to 32
        // bits would show.
        sent.push_back({message, message * 2u, ~uintptr_t{message}});
        EXPECT_TRUE(thread.post(message, sent.back()[1], sent.back()[2]));
    }
    EXPECT_TRUE(thread.post(kQuit));
    ASSERT_TRUE(waitUntilFinished(thread));
    EXPECT_TRUE(thread.started());  // ended, not yet joined
    EXPECT_FALSE(thread.post(2));
    ASSERT_TRUE(thread.join(kGenerousMs));
    EXPECT_FALSE(thread.post(3));
    // The vector has no lock: it may be read here only because the join has ended the body that
    // fills it.
    EXPECT_EQ(received, sent);
}

TEST(ThreadQueue, PeekLeavesOrRemovesTheOldestMessage) {
    Thread thread;
    Event release;
    std::vector<bool> found;
    std::vector<uint32_t> seen;
    bool waitedOnEmpty = true;
    ASSERT_TRUE(thread.start([&] {
        thread.createQueue();
        thread.signalReady();
        release.wait(Event::kInfinite);
        // Messages 1 and 2 are queued by now. The first two peeks leave 1 in place, the third
        // removes it, the fourth removes 2, and the fifth finds nothing and leaves the fresh
        // message at 0.
        for (bool remove : {false, false, true, true, true}) {
            ThreadMessage message;
            found.push_back(thread.peek(&message, remove));
            seen.push_back(message.message);
        }
        // Becomes false only if both waits on the empty queue report nothing, the immediate one
        // and the one of 20 ms. It starts out true, so a body that never gets here fails the test.
        waitedOnEmpty = thread.waitMessage(0) || thread.waitMessage(20);
    }));
    ASSERT_TRUE(thread.waitReady(kGenerousMs));
    ASSERT_TRUE(thread.post(1));
    ASSERT_TRUE(thread.post(2));
    ThreadMessage outside;
    EXPECT_FALSE(thread.peek(&outside, false));  // only the thread itself reads its queue
    EXPECT_FALSE(thread.waitMessage(0));
    release.set();
    ASSERT_TRUE(thread.join(kGenerousMs));
    EXPECT_EQ(found, (std::vector<bool>{true, true, true, true, false}));
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 1, 1, 2, 0}));
    EXPECT_FALSE(waitedOnEmpty);
}

TEST(ThreadQueue, IsBoundedAndTakesPostsAgainOnceRead) {
    Thread thread;
    Event release;
    size_t read = 0;
    ASSERT_TRUE(thread.start([&] {
        thread.createQueue();
        thread.signalReady();
        release.wait(Event::kInfinite);
        ThreadMessage message;
        while (thread.peek(&message, true)) ++read;
    }));
    ASSERT_TRUE(thread.waitReady(kGenerousMs));
    // The body is held on the event, so nothing is read while the queue fills up. The count read
    // afterwards equals the limit, which shows that the refused post left no message behind.
    for (size_t i = 0; i < Thread::kMaxQueuedMessages; ++i) ASSERT_TRUE(thread.post(7)) << i;
    EXPECT_FALSE(thread.post(8));
    release.set();
    ASSERT_TRUE(thread.join(kGenerousMs));
    EXPECT_EQ(Thread::kMaxQueuedMessages, read);
}

TEST(ThreadJoin, TimesOutOnABusyThreadThenSucceeds) {
    Thread thread;
    Event release;
    ASSERT_TRUE(thread.start([&] { release.wait(Event::kInfinite); }));
    // A join that times out must change nothing: the thread still counts as started, and a later
    // join can succeed.
    EXPECT_FALSE(thread.join(0));
    EXPECT_FALSE(thread.join(50));
    EXPECT_TRUE(thread.started());
    EXPECT_FALSE(thread.finished());
    release.set();
    EXPECT_TRUE(thread.join(kGenerousMs));
    EXPECT_FALSE(thread.started());
    EXPECT_TRUE(thread.finished());
    EXPECT_TRUE(thread.join(0));  // nothing left to join
}

TEST(ThreadJoin, TwoJoinersBothReturnOnceJoined) {
    Thread thread;
    Event release;
    ASSERT_TRUE(thread.start([&] { release.wait(Event::kInfinite); }));
    std::atomic<int> joined{0};
    std::vector<std::thread> joiners;
    for (int i = 0; i < 2; ++i) {
        joiners.emplace_back([&] {
            // Either joiner may come first, and both may still be on their way when the event is
            // set. Each must see the thread as no longer started once its own join returns true.
            if (thread.join(kGenerousMs) && !thread.started()) joined.fetch_add(1);
        });
    }
    release.set();
    for (std::thread &joiner : joiners) joiner.join();
    EXPECT_EQ(joined.load(), 2);
}

TEST(ThreadJoin, IsRefusedOnTheThreadItself) {
    Thread thread;
    std::atomic<bool> current{false};
    std::atomic<bool> joinedBriefly{true};
    std::atomic<bool> joinedForever{true};
    ASSERT_TRUE(thread.start([&] {
        current = thread.isCurrent();
        joinedBriefly = thread.join(0);
        // Waiting here without limit would be waiting for itself, so join must refuse at once or
        // the body would never end. The flags start with the opposite of the expected values, so a
        // body that does not run cannot pass.
        joinedForever = thread.join(Thread::kInfinite);
    }));
    EXPECT_FALSE(thread.isCurrent());
    ASSERT_TRUE(thread.join(kGenerousMs));
    EXPECT_TRUE(current);
    EXPECT_FALSE(joinedBriefly);
    EXPECT_FALSE(joinedForever);
}

TEST(ThreadLifecycle, StartsAgainOnlyAfterAJoinWithAnEmptyQueue) {
    Thread thread;
    Event release;
    ASSERT_TRUE(thread.start([&] {
        thread.createQueue();
        thread.signalReady();
        release.wait(Event::kInfinite);  // leaves its messages unread
    }));
    ASSERT_TRUE(thread.waitReady(kGenerousMs));
    ASSERT_TRUE(thread.post(7));
    // Refused because the first run is still held on the event. The restart below works only after
    // the join, and must find neither message 7 in its queue nor the ready signal of the first
    // run.
    EXPECT_FALSE(thread.start([] {}));
    release.set();
    ASSERT_TRUE(thread.join(kGenerousMs));

    std::atomic<bool> leftOver{true};
    std::atomic<bool> readyAtStart{true};
    ASSERT_TRUE(thread.start([&] {
        thread.createQueue();
        ThreadMessage message;
        leftOver = thread.peek(&message, true);
    }));
    ASSERT_TRUE(thread.join(kGenerousMs));
    EXPECT_FALSE(leftOver);
    readyAtStart = thread.waitReady(0);
    EXPECT_FALSE(readyAtStart);  // the second run never signalled
}

TEST(ThreadLifecycle, RefusesAnEmptyBody) {
    Thread thread;
    EXPECT_FALSE(thread.start(std::function<void()>()));
    EXPECT_FALSE(thread.started());
}

TEST(ThreadLifecycle, WaitReadyEndsWhenTheBodyReturnsWithoutSignalling) {
    Thread thread;
    ASSERT_TRUE(thread.start([] {}));
    // The wait has no limit, so the end of the body itself must wake it; false tells the caller
    // that the thread ended without becoming ready.
    EXPECT_FALSE(thread.waitReady(Thread::kInfinite));
    EXPECT_TRUE(thread.join(kGenerousMs));
}

TEST(ThreadLifecycle, ABodyThatThrowsEndsTheThread) {
    Thread thread;
    ASSERT_TRUE(thread.start([&] {
        thread.createQueue();
        // An exception that leaves the function of a std::thread ends the whole process, so Thread
        // has to stop it. The thread then joins like one whose body returned, and its queue takes
        // no more posts.
        throw std::runtime_error("body failed");
    }));
    EXPECT_TRUE(thread.join(kGenerousMs));
    EXPECT_FALSE(thread.post(1));
}

TEST(ThreadLifecycle, DestructorWaitsForTheBody) {
    std::atomic<bool> done{false};
    {
        Thread thread;
        ASSERT_TRUE(thread.start([&] {
            // Makes it likely that the body is still running when the scope ends. The flag is
            // declared outside the scope, so it outlives the thread that writes it, and it is true
            // afterwards only if the destructor waited.
            sleepMs(30);
            done = true;
        }));
    }
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace kalmo::platform
