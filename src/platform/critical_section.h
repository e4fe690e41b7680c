// Re-entrant lock, as the engines' critical sections expect.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace kalmo::platform {

// Thread-safe; the owning thread may enter again and must leave as often as it entered. The
// thread-safety analysis knows it as a lock (and warns on re-entry, which annotated code avoids).
class KALMO_CAPABILITY("critical section") CriticalSection {
public:
    CriticalSection() = default;
    virtual ~CriticalSection() = default;
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

    void enter() KALMO_ACQUIRE() { m_mutex.lock(); }
    bool tryEnter() KALMO_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
    void leave() KALMO_RELEASE() { m_mutex.unlock(); }

    // BasicLockable, for Locker (and std::lock_guard where no analysis is wanted).
    void lock() KALMO_ACQUIRE() { m_mutex.lock(); }
    void unlock() KALMO_RELEASE() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

}  // namespace kalmo::platform
