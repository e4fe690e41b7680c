// Auto-reset and manual-reset events on a condition variable.
#include "platform/event.h"

#include "platform/timed_wait.h"

namespace kalmo::platform {

static_assert(Event::kInfinite == detail::kWaitForever);

Event::Event(Reset kind, bool initiallySet) : m_kind(kind), m_set(initiallySet) {}

void Event::set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
    // Notified under the lock: a released waiter may destroy the event as soon as it returns.
    if (m_kind == Reset::Auto) {
        m_cond.notify_one();
    } else {
        m_cond.notify_all();
    }
}

void Event::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = false;
}

bool Event::wait(uint32_t timeoutMs) {
    const detail::Deadline deadline(timeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!deadline.wait(m_cond, lock, [this] { return m_set; })) return false;
    if (m_kind == Reset::Auto) m_set = false;
    return true;
}

}  // namespace kalmo::platform
