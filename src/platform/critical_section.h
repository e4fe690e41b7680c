// Re-entrant lock, as the engines' critical sections expect: a std::recursive_mutex, and the
// system's CRITICAL_SECTION on Windows (critical_section_win32.cpp).
#pragma once

#ifndef _WIN32
#include <mutex>
#endif

#include "platform/thread_annotations.h"

namespace kalmo::platform {

// Thread-safe; the owning thread may enter again and must leave as often as it entered. The
// thread-safety analysis knows it as a lock (and warns on re-entry, which annotated code avoids).
class KALMO_CAPABILITY("critical section") CriticalSection {
public:
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

#ifdef _WIN32
    CriticalSection();
    virtual ~CriticalSection();

    void enter() KALMO_ACQUIRE();
    bool tryEnter() KALMO_TRY_ACQUIRE(true);
    void leave() KALMO_RELEASE();

    // BasicLockable, for Locker (and std::lock_guard where no analysis is wanted).
    void lock() KALMO_ACQUIRE() { enter(); }
    void unlock() KALMO_RELEASE() { leave(); }

private:
    // The CRITICAL_SECTION itself, held without the system's header; the size and alignment
    // are checked against it where it is used.
    alignas(8) unsigned char m_section[40];
#else
    CriticalSection() = default;
    virtual ~CriticalSection() = default;

    void enter() KALMO_ACQUIRE() { m_mutex.lock(); }
    bool tryEnter() KALMO_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
    void leave() KALMO_RELEASE() { m_mutex.unlock(); }

    // BasicLockable, for Locker (and std::lock_guard where no analysis is wanted).
    void lock() KALMO_ACQUIRE() { m_mutex.lock(); }
    void unlock() KALMO_RELEASE() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
#endif
};

}  // namespace kalmo::platform
