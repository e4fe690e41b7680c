// Worker thread with a posted-message queue, on std::thread.
#include "platform/thread.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "platform/debug_output.h"
#include "platform/timed_wait.h"

namespace kalmo::platform {

namespace {
thread_local bool t_libraryThread = false;
}  // namespace

bool onLibraryThread() { return t_libraryThread; }

void markLibraryThread() { t_libraryThread = true; }

static_assert(Thread::kInfinite == detail::kWaitForever);

// Held by the Thread object and by the running thread, so neither outlives what it uses.
// Every field is guarded by mutex; cond is notified on each change a waiter may look for.
struct Thread::State {
    std::mutex mutex;
    std::condition_variable cond;
    std::thread thread;      // joinable from start until a join takes it
    std::thread::id id;      // of the running thread; default while none is started
    std::deque<ThreadMessage> queue;
    bool started = false;    // from start until joined
    bool finished = true;    // the body returned (or none ran)
    bool hasQueue = false;   // createQueue ran and the body has not returned
    bool ready = false;
    bool joining = false;    // a join is inside std::thread::join

    bool onThread() const { return started && id == std::this_thread::get_id(); }
};

Thread::Thread() : m_state(std::make_shared<State>()) {}

Thread::~Thread() {
    if (isCurrent()) {
        // Neither joinable nor detachable from here; callers refuse this case before.
        debugOutput("++++++++++++++++Thread destroyed on its own thread++++++++++++++++\n");
        std::abort();
    }
    join(kInfinite);
}

bool Thread::start(std::function<void()> body) {
    if (!body) return false;
    State &state = *m_state;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.started) return false;
    state.queue.clear();
    state.hasQueue = false;
    state.ready = false;
    state.finished = false;
    try {
        // Whatever the new thread does under the mutex waits until id and started are set.
        state.thread = std::thread([shared = m_state, work = std::move(body)]() mutable {
            markLibraryThread();
            try {
                work();
            } catch (...) {
                debugOutput("++++++++++++++++Thread body ended by an exception++++++++++++++++\n");
            }
            work = nullptr;  // its captures end on this thread, before the joiner is woken
            std::lock_guard<std::mutex> done(shared->mutex);
            shared->finished = true;
            shared->hasQueue = false;
            shared->queue.clear();
            shared->cond.notify_all();
        });
    } catch (...) {
        state.finished = true;
        return false;
    }
    state.id = state.thread.get_id();
    state.started = true;
    return true;
}

void Thread::createQueue() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->onThread()) m_state->hasQueue = true;
}

bool Thread::post(uint32_t message, uintptr_t wparam, uintptr_t lparam) {
    State &state = *m_state;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.hasQueue || state.queue.size() >= kMaxQueuedMessages) return false;
    try {
        state.queue.push_back(ThreadMessage{message, wparam, lparam});
    } catch (const std::bad_alloc &) {
        return false;
    }
    state.cond.notify_all();
    return true;
}

bool Thread::peek(ThreadMessage *out, bool remove) {
    State &state = *m_state;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.onThread() || state.queue.empty()) return false;
    if (out != nullptr) *out = state.queue.front();
    if (remove) state.queue.pop_front();
    return true;
}

bool Thread::waitMessage(uint32_t timeoutMs) {
    State &state = *m_state;
    const detail::Deadline deadline(timeoutMs);
    std::unique_lock<std::mutex> lock(state.mutex);
    // Without a queue nothing can arrive, so there is nothing to wait for.
    if (!state.onThread() || !state.hasQueue) return false;
    return deadline.wait(state.cond, lock, [&state] { return !state.queue.empty(); });
}

void Thread::signalReady() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->ready = true;
    m_state->cond.notify_all();
}

bool Thread::waitReady(uint32_t timeoutMs) {
    State &state = *m_state;
    const detail::Deadline deadline(timeoutMs);
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.onThread()) return state.ready;
    // A body that returned without signalling will never signal: stop waiting then.
    deadline.wait(state.cond, lock, [&state] { return state.ready || state.finished; });
    return state.ready;
}

bool Thread::join(uint32_t timeoutMs) {
    State &state = *m_state;
    const detail::Deadline deadline(timeoutMs);
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.onThread()) return false;
    // While another caller is inside std::thread::join, wait for it to finish the join.
    const bool done = deadline.wait(state.cond, lock,
                                    [&state] { return !state.started || (state.finished && !state.joining); });
    if (!done) return false;
    if (!state.started) return true;
    std::thread thread = std::move(state.thread);
    state.joining = true;
    lock.unlock();
    thread.join();  // the body has returned: this waits only for the thread's exit
    lock.lock();
    state.joining = false;
    state.started = false;
    state.id = std::thread::id();
    state.cond.notify_all();
    return true;
}

bool Thread::isCurrent() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->onThread();
}

bool Thread::started() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->started;
}

bool Thread::finished() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->finished;
}

}  // namespace kalmo::platform
