// The system timer backend: the multimedia timer's abilities and periods, and periodic events it
// signals to a platform thread that runs the callback.
#include <windows.h>

#include <mmsystem.h>

#include <chrono>
#include <memory>

#include "platform/mm_timer_backend.h"
#include "platform/thread.h"
#include "platform/wait_win32.h"

namespace kalmo::platform::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The system timer sets an auto-reset event at each tick; the event's thread runs the callback.
// Ticks that come while a callback runs leave the event set once: they lapse, never pile up. The
// system timer counts whole milliseconds of its own clock, so a tick may come up to one early by
// the steady clock: the thread then waits for the tick's time on its schedule, as the portable
// timer does, and late callbacks let the ticks they overran lapse.
class SystemRun final : public TimerRun {
public:
    SystemRun(uint32_t id, TimerCallback callback, void *user)
        : m_id(id),
          m_callback(callback),
          m_user(user),
          m_tick(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~SystemRun() override {
        if (m_tick != nullptr) CloseHandle(m_tick);
        if (m_stop != nullptr) CloseHandle(m_stop);
    }

    // The thread holds the run until its body returns, so the run outlives its handles' use.
    static std::shared_ptr<TimerRun> start(uint32_t id, uint32_t periodMs, uint32_t resolutionMs,
                                           TimerCallback callback, void *user) {
        auto run = std::make_shared<SystemRun>(id, callback, user);
        if (run->m_tick == nullptr || run->m_stop == nullptr) return nullptr;
        const std::chrono::milliseconds period(periodMs);
        const Clock::time_point first = Clock::now() + period;
        if (!run->m_thread.start([run, first, period] { run->serve(first, period); })) return nullptr;
        run->m_timer = timeSetEvent(periodMs, resolutionMs, reinterpret_cast<LPTIMECALLBACK>(run->m_tick), 0,
                                    TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
        if (run->m_timer == 0) {
            run->endThread();
            return nullptr;
        }
        return run;
    }

    bool onItsThread() const override { return m_thread.isCurrent(); }

    void stop() override {
        timeKillEvent(m_timer);
        endThread();
    }

private:
    void endThread() {
        SetEvent(m_stop);
        m_thread.join(Thread::kInfinite);
    }

    void serve(Clock::time_point next, std::chrono::milliseconds period) {
        const HANDLE handles[] = {m_stop, m_tick};  // a stop outranks a tick
        while (waitPumpingSends(handles, 2, INFINITE) == WAIT_OBJECT_0 + 1) {
            if (!reachTick(next)) return;
            try {
                m_callback(m_id, m_user);
            } catch (...) {
                // The client's fault; the schedule goes on.
            }
            next = nextTick(next, period, Clock::now());
        }
    }

    // Waits until the tick's time has come (false: stopped meanwhile).
    bool reachTick(Clock::time_point tick) {
        for (Clock::time_point now = Clock::now(); now < tick; now = Clock::now()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(tick - now);
            if (waitPumpingSends(&m_stop, 1, static_cast<uint32_t>(left.count())) == WAIT_OBJECT_0) return false;
        }
        return true;
    }

    const uint32_t m_id;
    const TimerCallback m_callback;
    void *const m_user;
    const HANDLE m_tick;
    const HANDLE m_stop;
    MMRESULT m_timer = 0;  // set by start() under the registry's lock, read by the stopping thread after it
    Thread m_thread;
};

}  // namespace

bool systemTimerCaps(TimerCaps *caps) {
    TIMECAPS system{};
    if (caps == nullptr || timeGetDevCaps(&system, sizeof(system)) != TIMERR_NOERROR) return false;
    caps->minPeriod = system.wPeriodMin;
    caps->maxPeriod = system.wPeriodMax;
    return true;
}

bool systemTimerBeginPeriod(uint32_t ms) { return timeBeginPeriod(ms) == TIMERR_NOERROR; }

bool systemTimerEndPeriod(uint32_t ms) { return timeEndPeriod(ms) == TIMERR_NOERROR; }

std::shared_ptr<TimerRun> startSystemTimer(uint32_t id, uint32_t periodMs, uint32_t resolutionMs,
                                           TimerCallback callback, void *user) {
    return SystemRun::start(id, periodMs, resolutionMs, callback, user);
}

}  // namespace kalmo::platform::detail
