// The library's lock types for annotated code: a plain mutex, a readers-writer mutex, their scoped
// holders (and that of a critical section), and the condition variable that waits on a held
// mutex, all known to clang's thread-safety analysis.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/thread_annotations.h"

namespace kalmo::platform {

class UniqueLocker;

// Not re-entrant. Thread-safe.
class KALMO_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() KALMO_ACQUIRE() { m_mutex.lock(); }
    void unlock() KALMO_RELEASE() { m_mutex.unlock(); }

private:
    friend class UniqueLocker;
    std::mutex m_mutex;
};

// Holds lock from construction to destruction. Bound to the constructing thread.
template <typename Lock>
class KALMO_SCOPED_CAPABILITY Locker {
public:
    explicit Locker(Lock &lock) KALMO_ACQUIRE(lock) : m_lock(lock) { m_lock.lock(); }
    ~Locker() KALMO_RELEASE() { m_lock.unlock(); }
    Locker(const Locker &) = delete;
    Locker &operator=(const Locker &) = delete;

private:
    Lock &m_lock;
};

using MutexLocker = Locker<Mutex>;

// Many readers or one writer. Not re-entrant in either mode. Thread-safe.
class KALMO_CAPABILITY("shared mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex &) = delete;
    SharedMutex &operator=(const SharedMutex &) = delete;

    void lock() KALMO_ACQUIRE() { m_mutex.lock(); }
    void unlock() KALMO_RELEASE() { m_mutex.unlock(); }
    void lockShared() KALMO_ACQUIRE_SHARED() { m_mutex.lock_shared(); }
    void unlockShared() KALMO_RELEASE_SHARED() { m_mutex.unlock_shared(); }

private:
    std::shared_mutex m_mutex;
};

// Holds a SharedMutex shared from construction to destruction, or until unlock(). Bound to the
// constructing thread.
class KALMO_SCOPED_CAPABILITY SharedLocker {
public:
    explicit SharedLocker(SharedMutex &mutex) KALMO_ACQUIRE_SHARED(mutex) : m_mutex(mutex) { m_mutex.lockShared(); }
    ~SharedLocker() KALMO_RELEASE_GENERIC() {
        if (m_held) m_mutex.unlockShared();
    }
    SharedLocker(const SharedLocker &) = delete;
    SharedLocker &operator=(const SharedLocker &) = delete;

    void unlock() KALMO_RELEASE_GENERIC() {
        m_mutex.unlockShared();
        m_held = false;
    }

private:
    SharedMutex &m_mutex;
    bool m_held = true;
};

// Holds a SharedMutex exclusively from construction to destruction, or until unlock().
class KALMO_SCOPED_CAPABILITY ExclusiveLocker {
public:
    explicit ExclusiveLocker(SharedMutex &mutex) KALMO_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~ExclusiveLocker() KALMO_RELEASE() {
        if (m_held) m_mutex.unlock();
    }
    ExclusiveLocker(const ExclusiveLocker &) = delete;
    ExclusiveLocker &operator=(const ExclusiveLocker &) = delete;

    void unlock() KALMO_RELEASE() {
        m_mutex.unlock();
        m_held = false;
    }

private:
    SharedMutex &m_mutex;
    bool m_held = true;
};

// Holds a Mutex from construction, may let it go and take it again, and releases it at
// destruction if held; the holder a ConditionVariable waits with. Bound to the constructing
// thread. The analysis follows unlock() and lock() only on the holder declared in the function
// itself: a function handed a holder by reference that lets the mutex go uses MutexUnlocker.
class KALMO_SCOPED_CAPABILITY UniqueLocker {
public:
    explicit UniqueLocker(Mutex &mutex) KALMO_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~UniqueLocker() KALMO_RELEASE() {}
    UniqueLocker(const UniqueLocker &) = delete;
    UniqueLocker &operator=(const UniqueLocker &) = delete;

    void lock() KALMO_ACQUIRE() { m_lock.lock(); }
    void unlock() KALMO_RELEASE() { m_lock.unlock(); }

private:
    friend class ConditionVariable;
    std::unique_lock<std::mutex> m_lock;
};

// Lets a held Mutex go from construction to destruction and takes it again at the end: the span
// of a callback made from code that otherwise holds the lock. Bound to the constructing thread.
class KALMO_SCOPED_CAPABILITY MutexUnlocker {
public:
    explicit MutexUnlocker(Mutex &mutex) KALMO_RELEASE(mutex) : m_mutex(mutex) { m_mutex.unlock(); }
    ~MutexUnlocker() KALMO_RELEASE() { m_mutex.lock(); }
    MutexUnlocker(const MutexUnlocker &) = delete;
    MutexUnlocker &operator=(const MutexUnlocker &) = delete;

private:
    Mutex &m_mutex;
};

// Waits with a UniqueLocker that holds the mutex: the wait lets it go and has it again when it
// returns, also by time-out. Predicates run with the mutex held; one that reads guarded members
// says so: [&]() KALMO_REQUIRES(mutex) { ... }. Thread-safe.
class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable &) = delete;
    ConditionVariable &operator=(const ConditionVariable &) = delete;

    void notifyOne() noexcept { m_cond.notify_one(); }
    void notifyAll() noexcept { m_cond.notify_all(); }

    // Returns once pred() holds.
    template <typename Predicate>
    void wait(UniqueLocker &lock, Predicate pred) {
        m_cond.wait(lock.m_lock, std::move(pred));
    }
    // pred() at the return: false when the time ran out first.
    template <typename Clock, typename Duration, typename Predicate>
    bool waitUntil(UniqueLocker &lock, const std::chrono::time_point<Clock, Duration> &deadline, Predicate pred) {
        return m_cond.wait_until(lock.m_lock, deadline, std::move(pred));
    }

private:
    std::condition_variable m_cond;
};

}  // namespace kalmo::platform
