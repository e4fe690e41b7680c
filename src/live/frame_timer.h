// CFrameTimer: periodic callback on the multimedia timer, used for pacing and the file tick.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/mutex.h"

namespace kalmo {

// Thread-safe. Of starts and stops at the same moment the last one decides: one timer runs after
// concurrent starts, none after a stop, and every timer replaced is killed. The callback runs on
// the timer's own thread; Stop and the destructor return only when no callback runs any more.
// From inside the callback Stop does nothing and Start answers 0x80070002: the running timer
// cannot be killed from its own thread.
class CFrameTimer {
public:
    using Callback = void (*)(uintptr_t user);

    CFrameTimer() = default;
    virtual ~CFrameTimer();
    CFrameTimer(const CFrameTimer &) = delete;
    CFrameTimer &operator=(const CFrameTimer &) = delete;

    // May be called while running; the next tick uses the new pair.
    void SetCallback(Callback callback, uintptr_t user);
    // Replaces a running timer. 0, or 0x80070002 when no timer event could be started.
    uint32_t Start(uint32_t periodMs);
    void Stop();

    bool Running() const { return m_timerId.load() != 0; }
    // Resolution chosen by the last Start (0 when the ability query failed).
    uint32_t Resolution() const { return m_resolution.load(); }

private:
    static void onTick(uint32_t id, void *self);

    // ---- Any thread (atomic) ----
    std::atomic<uint32_t> m_timerId{0};
    std::atomic<uint32_t> m_resolution{0};

    // ---- Under the callback lock, never held while calling the callback ----
    platform::Mutex m_callbackLock;
    uintptr_t m_user KALMO_GUARDED_BY(m_callbackLock) = 0;
    Callback m_callback KALMO_GUARDED_BY(m_callbackLock) = nullptr;
};

}  // namespace kalmo
