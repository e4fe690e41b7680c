// Multimedia timer: host-set abilities, the backend choice, and periodic events, each on its own
// thread; the portable backend's schedule.
#include "platform/mm_timer.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <new>

#include "platform/mm_timer_backend.h"
#include "platform/mutex.h"
#include "platform/resident.h"
#include "platform/thread.h"

namespace kalmo::platform {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
constexpr bool kHaveSystemTimer = true;
#else
constexpr bool kHaveSystemTimer = false;
#endif
std::atomic<TimerBackend> g_backend{kHaveSystemTimer ? TimerBackend::System : TimerBackend::Portable};

// Both limits in one word, so a query never sees half of a change. Stored before the flag is
// raised, so a query that sees the flag sees those limits or later ones.
constexpr uint64_t packCaps(uint32_t minMs, uint32_t maxMs) { return (uint64_t{minMs} << 32) | maxMs; }
constexpr uint64_t kPortableCaps = packCaps(1, 1000000);
std::atomic<uint64_t> g_timerCaps{kPortableCaps};
std::atomic<bool> g_hostCaps{false};

// The portable backend: the schedule kept by a platform thread waiting until each tick.
class PortableRun final : public detail::TimerRun {
public:
    PortableRun(uint32_t id, uint32_t periodMs, TimerCallback callback, void *user)
        : m_id(id), m_period(periodMs), m_callback(callback), m_user(user) {}

    // The thread holds the run until its body returns, so the run outlives whatever it uses.
    static std::shared_ptr<detail::TimerRun> start(uint32_t id, uint32_t periodMs, TimerCallback callback,
                                                   void *user) {
        auto run = std::make_shared<PortableRun>(id, periodMs, callback, user);
        const Clock::time_point first = Clock::now() + run->m_period;
        if (!run->m_thread.start([run, first] { run->serve(first); })) return nullptr;
        return run;
    }

    bool onItsThread() const override { return m_thread.isCurrent(); }

    void stop() KALMO_EXCLUDES(m_mutex) override {
        {
            MutexLocker lock(m_mutex);
            m_stop = true;
        }
        m_cond.notifyAll();
        m_thread.join(Thread::kInfinite);
    }

private:
    void serve(Clock::time_point next) KALMO_EXCLUDES(m_mutex) {
        UniqueLocker lock(m_mutex);
        while (!m_cond.waitUntil(lock, next, [this]() KALMO_REQUIRES(m_mutex) { return m_stop; })) {
            lock.unlock();
            try {
                m_callback(m_id, m_user);
            } catch (...) {
                // The client's fault; the schedule goes on.
            }
            lock.lock();
            next = detail::nextTick(next, m_period, Clock::now());
        }
    }

    // ---- Set at construction, constant afterwards ----
    const uint32_t m_id;
    const std::chrono::milliseconds m_period;
    const TimerCallback m_callback;
    void *const m_user;

    Mutex m_mutex;
    ConditionVariable m_cond;
    bool m_stop KALMO_GUARDED_BY(m_mutex) = false;
    Thread m_thread;
};

struct Registry {
    // ---- Under the registry's mutex ----
    Mutex mutex;
    std::map<uint32_t, std::shared_ptr<detail::TimerRun>> events KALMO_GUARDED_BY(mutex);
    uint32_t nextId KALMO_GUARDED_BY(mutex) = 1;  // 0 once every id has been handed out

    // Ends the events still running when the library unloads.
    ~Registry() {
        std::map<uint32_t, std::shared_ptr<detail::TimerRun>> left;
        {
            MutexLocker lock(mutex);
            left.swap(events);
        }
        for (auto &entry : left) {
            // exit() from inside a callback: that thread never comes back to be joined, and
            // its own reference keeps its event alive.
            if (entry.second->onItsThread()) continue;
            entry.second->stop();
        }
    }
};

Resident<Registry> g_registry;

Registry &registry() { return g_registry.get(); }

bool withinCaps(uint32_t ms) {
    TimerCaps caps;
    return timerGetDevCaps(&caps) && caps.minPeriod <= ms && ms <= caps.maxPeriod;
}

#ifdef _WIN32
bool onSystemTimer() { return g_backend.load() == TimerBackend::System; }
#endif

// The run serving a new event: the system's when chosen and the period is within its range.
std::shared_ptr<detail::TimerRun> startRun(uint32_t id, uint32_t periodMs, uint32_t resolutionMs,
                                           TimerCallback callback, void *user) {
#ifdef _WIN32
    TimerCaps system;
    if (onSystemTimer() && detail::systemTimerCaps(&system) && system.minPeriod <= periodMs &&
        periodMs <= system.maxPeriod)
        return detail::startSystemTimer(id, periodMs, resolutionMs, callback, user);
#else
    (void)resolutionMs;
#endif
    return PortableRun::start(id, periodMs, callback, user);
}

}  // namespace

bool setTimerBackend(TimerBackend backend) {
    if (backend == TimerBackend::System && !kHaveSystemTimer) return false;
    g_backend.store(backend);
    return true;
}

TimerBackend timerBackend() { return g_backend.load(); }

bool timerGetDevCaps(TimerCaps *caps) {
    if (caps == nullptr) return false;
#ifdef _WIN32
    if (onSystemTimer() && !g_hostCaps.load(std::memory_order_acquire)) return detail::systemTimerCaps(caps);
#endif
    const uint64_t packed = g_timerCaps.load(std::memory_order_acquire);
    if (packed == 0) return false;
    caps->minPeriod = static_cast<uint32_t>(packed >> 32);
    caps->maxPeriod = static_cast<uint32_t>(packed);
    return true;
}

bool timerBeginPeriod(uint32_t ms) {
    if (!withinCaps(ms)) return false;
#ifdef _WIN32
    if (onSystemTimer()) return detail::systemTimerBeginPeriod(ms);
#endif
    return true;
}

bool timerEndPeriod(uint32_t ms) {
    if (!withinCaps(ms)) return false;
#ifdef _WIN32
    if (onSystemTimer()) return detail::systemTimerEndPeriod(ms);
#endif
    return true;
}

uint32_t timerSetEvent(uint32_t periodMs, uint32_t resolutionMs, TimerCallback callback, void *user) {
    if (callback == nullptr || periodMs == 0) return 0;
    TimerCaps caps;
    // Without abilities to check against, any period the thread can keep is taken.
    if (timerGetDevCaps(&caps) && (periodMs < caps.minPeriod || periodMs > caps.maxPeriod)) return 0;
    Registry &reg = registry();
    try {
        MutexLocker lock(reg.mutex);
        if (reg.nextId == 0) return 0;
        const uint32_t id = reg.nextId++;  // never handed out twice, even when the start fails
        // Registered before its first tick: a callback may kill its own event at once.
        auto &slot = reg.events[id];
        slot = startRun(id, periodMs, resolutionMs, callback, user);
        if (slot == nullptr) {
            reg.events.erase(id);
            return 0;
        }
        return id;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

bool timerKillEvent(uint32_t id) {
    std::shared_ptr<detail::TimerRun> event;
    {
        Registry &reg = registry();
        MutexLocker lock(reg.mutex);
        const auto found = reg.events.find(id);
        if (found == reg.events.end()) return false;
        // The event's own thread would wait for itself.
        if (found->second == nullptr || found->second->onItsThread()) return false;
        event = std::move(found->second);
        reg.events.erase(found);
    }
    event->stop();
    return true;
}

void shutdownTimers() { g_registry.destroy(); }

// Stored as given: 0, 0 makes the query fail; a minimum above the maximum admits no period.
void setTimerCaps(uint32_t minMs, uint32_t maxMs) {
    g_timerCaps.store(packCaps(minMs, maxMs), std::memory_order_release);
    g_hostCaps.store(true, std::memory_order_release);
}

void clearTimerCaps() {
    g_hostCaps.store(false, std::memory_order_release);
    g_timerCaps.store(kPortableCaps, std::memory_order_release);
}

}  // namespace kalmo::platform
