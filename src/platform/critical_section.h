// Re-entrant lock, as the engines' critical sections expect.
#pragma once

#include <mutex>

namespace kalmo::platform {

// Thread-safe; the owning thread may enter again and must leave as often as it entered.
class CriticalSection {
public:
    CriticalSection() = default;
    virtual ~CriticalSection() = default;
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

    void enter() { m_mutex.lock(); }
    bool tryEnter() { return m_mutex.try_lock(); }
    void leave() { m_mutex.unlock(); }

    // BasicLockable, for std::lock_guard.
    void lock() { enter(); }
    void unlock() { leave(); }

private:
    std::recursive_mutex m_mutex;
};

}  // namespace kalmo::platform
