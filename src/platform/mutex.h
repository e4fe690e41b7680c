// The library's two lock types for annotated code: a plain mutex and the scoped holder of
// either it or a critical section, both known to clang's thread-safety analysis.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace kalmo::platform {

// Not re-entrant. Thread-safe.
class KALMO_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() KALMO_ACQUIRE() { m_mutex.lock(); }
    void unlock() KALMO_RELEASE() { m_mutex.unlock(); }

private:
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

}  // namespace kalmo::platform
