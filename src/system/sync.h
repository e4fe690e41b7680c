// Lock classes shared by the engines: the abstract lock, the critical-section lock and a
// scoped guard over either.
#pragma once

#include <cstdint>

#include "platform/critical_section.h"

namespace kalmo {

// Abstract lock: Lock with a time-out in ms (0xFFFFFFFF waits forever), Unlock.
class KALMO_CAPABILITY("lock") CARVOSyncObject {
public:
    virtual ~CARVOSyncObject() = default;
    virtual bool Lock(uint32_t timeoutMs) KALMO_ACQUIRE() = 0;
    virtual bool Unlock() KALMO_RELEASE() = 0;
};

// Re-entrant lock over a critical section; the time-out is ignored. Thread-safe.
class KALMO_CAPABILITY("lock") CARVOCriticalSection : public CARVOSyncObject {
public:
    bool Lock(uint32_t) override KALMO_ACQUIRE() {
        m_section.enter();
        return true;
    }
    bool Unlock() override KALMO_RELEASE() {
        m_section.leave();
        return true;
    }

private:
    platform::CriticalSection m_section;
};

// Holds a lock for a scope. unlock() may release early; the destructor releases only what
// is still held. Bound to the thread that constructed it.
class KALMO_SCOPED_CAPABILITY CScopedLock {
public:
    static constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

    explicit CScopedLock(CARVOSyncObject *lock, uint32_t timeoutMs = kWaitForever) KALMO_ACQUIRE(lock)
        KALMO_NO_THREAD_SAFETY_ANALYSIS : m_lock(lock), m_timeout(timeoutMs) {
        if (m_lock != nullptr && m_lock->Lock(m_timeout)) m_count = 1;
    }
    virtual ~CScopedLock() KALMO_RELEASE() KALMO_NO_THREAD_SAFETY_ANALYSIS {
        unlock();
        m_lock = nullptr;
    }
    CScopedLock(const CScopedLock &) = delete;
    CScopedLock &operator=(const CScopedLock &) = delete;

    void unlock() KALMO_NO_THREAD_SAFETY_ANALYSIS {
        if (m_count > 0) {
            m_lock->Unlock();
            --m_count;
        }
    }

private:
    CARVOSyncObject *m_lock;
    uint32_t m_count = 0;
    uint32_t m_timeout;
};

}  // namespace kalmo
