// Lock classes shared by the engines: the abstract lock, the critical-section lock and a
// scoped guard over either.
#pragma once

#include <cstdint>

#include "platform/critical_section.h"

namespace kalmo {

// Abstract lock: Lock with a time-out in ms (0xFFFFFFFF waits forever), Unlock.
class CARVOSyncObject {
public:
    virtual ~CARVOSyncObject() = default;
    virtual bool Lock(uint32_t timeoutMs) = 0;
    virtual bool Unlock() = 0;
};

// Re-entrant lock over a critical section; the time-out is ignored. Thread-safe.
class CARVOCriticalSection : public CARVOSyncObject {
public:
    bool Lock(uint32_t) override {
        m_section.enter();
        return true;
    }
    bool Unlock() override {
        m_section.leave();
        return true;
    }

private:
    platform::CriticalSection m_section;
};

// Holds a lock for a scope. unlock() may release early; the destructor releases only what
// is still held. Bound to the thread that constructed it.
class CScopedLock {
public:
    static constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

    explicit CScopedLock(CARVOSyncObject *lock, uint32_t timeoutMs = kWaitForever)
        : m_lock(lock), m_timeout(timeoutMs) {
        if (m_lock != nullptr && m_lock->Lock(m_timeout)) m_count = 1;
    }
    virtual ~CScopedLock() {
        unlock();
        m_lock = nullptr;
    }
    CScopedLock(const CScopedLock &) = delete;
    CScopedLock &operator=(const CScopedLock &) = delete;

    void unlock() {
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
