// CFrameTimer over the platform's periodic multimedia timer.
#include "live/frame_timer.h"

#include "platform/mm_timer.h"
#include "system/status.h"

namespace kalmo {

namespace {
constexpr uint32_t kMinResolutionMs = 10;
// The timer whose tick runs on this thread: its own Start and Stop cannot kill it.
thread_local const CFrameTimer *t_ticking = nullptr;
}

CFrameTimer::~CFrameTimer() { Stop(); }

void CFrameTimer::SetCallback(Callback callback, uintptr_t user) {
    platform::MutexLocker lock(m_callbackLock);
    m_callback = callback;
    m_user = user;
}

uint32_t CFrameTimer::Start(uint32_t periodMs) {
    // From inside the tick the running timer could not be killed: nothing changes.
    if (t_ticking == this) return kStatusTimer;
    // Every id is swapped out by exactly one caller, who kills it: of starts and stops at the
    // same moment the last swap decides, and no timer is left that nothing can kill.
    const uint32_t running = m_timerId.exchange(0);
    if (running != 0) platform::timerKillEvent(running);  // its result is not looked at

    uint32_t resolution = 0;
    platform::TimerCaps caps;
    if (platform::timerGetDevCaps(&caps)) {
        resolution = caps.minPeriod < kMinResolutionMs ? kMinResolutionMs : caps.minPeriod;
        if (resolution >= caps.maxPeriod) resolution = caps.maxPeriod;
        platform::timerBeginPeriod(resolution);
        platform::timerEndPeriod(resolution);
    }
    m_resolution.store(resolution);

    const uint32_t id = platform::timerSetEvent(periodMs, resolution, &CFrameTimer::onTick, this);
    const uint32_t displaced = m_timerId.exchange(id);  // one started by a call at the same time
    if (displaced != 0) platform::timerKillEvent(displaced);
    return id != 0 ? kStatusOk : kStatusTimer;
}

void CFrameTimer::Stop() {
    // On the timer's own thread the kill would be refused: the timer runs on, its id kept.
    if (t_ticking == this) return;
    const uint32_t id = m_timerId.exchange(0);
    if (id != 0) platform::timerKillEvent(id);
}

void CFrameTimer::onTick(uint32_t, void *self) {
    auto *timer = static_cast<CFrameTimer *>(self);
    Callback callback;
    uintptr_t user;
    {
        platform::MutexLocker lock(timer->m_callbackLock);
        callback = timer->m_callback;
        user = timer->m_user;
    }
    if (callback == nullptr) return;
    struct Ticking {
        explicit Ticking(const CFrameTimer *timer) { t_ticking = timer; }
        ~Ticking() { t_ticking = nullptr; }
    } ticking(timer);
    callback(user);
}

}  // namespace kalmo
