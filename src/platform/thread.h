// Worker thread with its own message queue, modelled on posted thread messages (thread.cpp on
// std::thread, thread_win32.cpp on the system's thread and its message queue).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kalmo::platform {

struct ThreadMessage {
    uint32_t message = 0;
    uintptr_t wparam = 0;
    uintptr_t lparam = 0;
};

// Thread rules: start, post, join, isCurrent and started may be called from any thread;
// createQueue, peek and waitMessage only from the thread itself (elsewhere they fail).
// The destructor joins without a time limit. It must not run on the thread itself while the
// body runs: a thread can neither join itself nor be detached here, so that aborts the process;
// callers refuse that case before getting here. On Windows (thread_win32.h) the thread's last
// step lets go of its module, which may end the module and so destroy this object on the thread
// itself after the body returned: that destructor joins nothing, as do all once the process is
// exiting. On Windows join and waitReady also hand the caller's windows the messages other
// threads send them while they wait (wait_win32.h), and peek and waitMessage dispatch the
// messages of the thread's own windows.
class Thread {
public:
    Thread();
    virtual ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    // Runs body on a new thread. False if a thread was already started (and not yet joined)
    // or the system refused to create one.
    bool start(std::function<void()> body);

    // On the new thread: makes the message queue exist; posts are refused before this.
    void createQueue();

    // Appends a message. False until the queue exists, once the body has returned, and while
    // kMaxQueuedMessages wait (as an operating system's queue, it does not grow without bound).
    bool post(uint32_t message, uintptr_t wparam = 0, uintptr_t lparam = 0);

    // On the thread itself: the oldest message, removed or left in place. False when none.
    bool peek(ThreadMessage *out, bool remove);

    // On the thread itself: waits up to timeoutMs for a message to be queued (without
    // removing it). True when one is waiting.
    bool waitMessage(uint32_t timeoutMs);

    // Ready handshake: the new thread signals, the creator waits (timeoutMs, or forever
    // with kInfinite). True once signalled; the wait also ends, false, when the body returned
    // without signalling.
    void signalReady();
    bool waitReady(uint32_t timeoutMs);

    // Waits up to timeoutMs for the body to return, then joins the thread. True when joined
    // (also when no thread runs). Refused (false) on the thread itself.
    bool join(uint32_t timeoutMs);

    bool isCurrent() const;
    // A thread was started and has not been joined yet.
    bool started() const;
    // The body has returned (or no thread runs).
    bool finished() const;

    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
    static constexpr size_t kMaxQueuedMessages = 10000;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// The library's own threads (workers, delivery, timer and device threads) are marked, so a
// stop or close reached from one of them (a client callback calling back) never waits for
// another of the library's threads.
bool onLibraryThread();
// Marks the calling thread for its whole life; every thread the library starts calls it first.
void markLibraryThread();

}  // namespace kalmo::platform
