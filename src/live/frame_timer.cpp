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
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_callback = callback;
    m_user = user;
}

uint32_t CFrameTimer::Start(uint32_t periodMs) {
    // Killing waits for a running tick, which never takes this lock; from inside the tick the
    // running timer could not be killed, so nothing changes.
    if (t_ticking == this) return kStatusTimer;
    std::lock_guard<std::mutex> control(m_controlLock);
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
    m_timerId.store(id);
    return id != 0 ? kStatusOk : kStatusTimer;
}

void CFrameTimer::Stop() {
    if (t_ticking == this) return;  // the kill would be refused on the timer's own thread
    std::lock_guard<std::mutex> control(m_controlLock);
    const uint32_t id = m_timerId.load();
    if (id == 0) return;
    // The id is cleared only once the kill succeeded (it is refused on the timer's thread).
    if (platform::timerKillEvent(id)) m_timerId.store(0);
}

void CFrameTimer::onTick(uint32_t, void *self) {
    auto *timer = static_cast<CFrameTimer *>(self);
    Callback callback;
    uintptr_t user;
    {
        std::lock_guard<std::mutex> lock(timer->m_callbackLock);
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
