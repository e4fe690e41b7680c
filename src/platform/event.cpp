// Auto-reset and manual-reset events on a condition variable.
#include "platform/event.h"

#include <condition_variable>
#include <mutex>

#include "platform/timed_wait.h"

namespace kalmo::platform {

static_assert(Event::kInfinite == detail::kWaitForever);

struct Event::State {
    State(Reset kind, bool initiallySet) : kind(kind), set(initiallySet) {}
    std::mutex mutex;
    std::condition_variable cond;
    const Reset kind;
    bool set;  // under mutex
};

Event::Event(Reset kind, bool initiallySet) : m_state(std::make_unique<State>(kind, initiallySet)) {}

Event::~Event() = default;

void Event::set() {
    State &state = *m_state;
    std::lock_guard<std::mutex> lock(state.mutex);
    state.set = true;
    // Notified under the lock: a released waiter may destroy the event as soon as it returns.
    if (state.kind == Reset::Auto) {
        state.cond.notify_one();
    } else {
        state.cond.notify_all();
    }
}

void Event::reset() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->set = false;
}

bool Event::wait(uint32_t timeoutMs) {
    State &state = *m_state;
    const detail::Deadline deadline(timeoutMs);
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!deadline.wait(state.cond, lock, [&state] { return state.set; })) return false;
    if (state.kind == Reset::Auto) state.set = false;
    return true;
}

}  // namespace kalmo::platform
