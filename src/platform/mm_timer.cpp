// Multimedia timer: host-set abilities and periodic events, each on its own thread.
#include "platform/mm_timer.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "platform/mutex.h"
#include "platform/resident.h"
#include "platform/thread.h"

namespace kalmo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Both limits in one word, so a query never sees half of a change.
constexpr uint64_t packCaps(uint32_t minMs, uint32_t maxMs) { return (uint64_t{minMs} << 32) | maxMs; }
std::atomic<uint64_t> g_timerCaps{packCaps(1, 1000000)};

struct TimerEvent {
    // ---- Set before the thread starts, constant afterwards ----
    uint32_t id = 0;
    std::chrono::milliseconds period{0};
    TimerCallback callback = nullptr;
    void *user = nullptr;

    // ---- Under the event's mutex ----
    Mutex mutex;
    ConditionVariable cond;
    bool stop KALMO_GUARDED_BY(mutex) = false;

    // ---- Under the registry's mutex while registered; owned by the killer afterwards ----
    std::thread thread;
    std::thread::id threadId;
};

// The first tick on the schedule after the one just served that has not already passed.
Clock::time_point nextTick(Clock::time_point served, std::chrono::milliseconds period, Clock::time_point now) {
    Clock::time_point next = served + period;
    if (next <= now) next += ((now - next) / period + 1) * period;
    return next;
}

void runEvent(TimerEvent &event, Clock::time_point start) KALMO_EXCLUDES(event.mutex) {
    Clock::time_point next = start + event.period;
    UniqueLocker lock(event.mutex);
    while (!event.cond.waitUntil(lock, next, [&event]() KALMO_REQUIRES(event.mutex) { return event.stop; })) {
        lock.unlock();
        try {
            event.callback(event.id, event.user);
        } catch (...) {
            // The client's fault; the schedule goes on.
        }
        lock.lock();
        next = nextTick(next, event.period, Clock::now());
    }
}

void stopAndJoin(TimerEvent &event) KALMO_EXCLUDES(event.mutex) {
    {
        MutexLocker lock(event.mutex);
        event.stop = true;
    }
    event.cond.notifyAll();
    event.thread.join();
}

struct Registry {
    // ---- Under the registry's mutex ----
    Mutex mutex;
    std::map<uint32_t, std::shared_ptr<TimerEvent>> events KALMO_GUARDED_BY(mutex);
    uint32_t nextId KALMO_GUARDED_BY(mutex) = 1;  // 0 once every id has been handed out

    // Ends the events still running when the library unloads.
    ~Registry() {
        std::map<uint32_t, std::shared_ptr<TimerEvent>> left;
        {
            MutexLocker lock(mutex);
            left.swap(events);
        }
        for (auto &entry : left) {
            // exit() from inside a callback: that thread never comes back to be joined, and
            // its own reference keeps its event alive.
            if (entry.second->threadId == std::this_thread::get_id()) continue;
            stopAndJoin(*entry.second);
        }
    }
};

Resident<Registry> g_registry;

Registry &registry() { return g_registry.get(); }

bool withinCaps(uint32_t ms) {
    TimerCaps caps;
    return timerGetDevCaps(&caps) && caps.minPeriod <= ms && ms <= caps.maxPeriod;
}

}  // namespace

bool timerGetDevCaps(TimerCaps *caps) {
    const uint64_t packed = g_timerCaps.load(std::memory_order_relaxed);
    if (caps == nullptr || packed == 0) return false;
    caps->minPeriod = static_cast<uint32_t>(packed >> 32);
    caps->maxPeriod = static_cast<uint32_t>(packed);
    return true;
}

bool timerBeginPeriod(uint32_t ms) { return withinCaps(ms); }

bool timerEndPeriod(uint32_t ms) { return withinCaps(ms); }

uint32_t timerSetEvent(uint32_t periodMs, uint32_t /*resolutionMs*/, TimerCallback callback, void *user) {
    if (callback == nullptr || periodMs == 0) return 0;
    TimerCaps caps;
    // Without abilities to check against, any period the thread can keep is taken.
    if (timerGetDevCaps(&caps) && (periodMs < caps.minPeriod || periodMs > caps.maxPeriod)) return 0;
    Registry &reg = registry();
    try {
        auto event = std::make_shared<TimerEvent>();
        event->period = std::chrono::milliseconds(periodMs);
        event->callback = callback;
        event->user = user;
        MutexLocker lock(reg.mutex);
        if (reg.nextId == 0) return 0;
        const uint32_t id = reg.nextId++;  // never handed out twice, even when the start fails
        event->id = id;
        reg.events.emplace(id, event);
        const Clock::time_point start = Clock::now();
        try {
            event->thread = std::thread([event, start] {
                markLibraryThread();
                runEvent(*event, start);
            });
        } catch (...) {
            reg.events.erase(id);
            return 0;
        }
        event->threadId = event->thread.get_id();
        return id;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

bool timerKillEvent(uint32_t id) {
    std::shared_ptr<TimerEvent> event;
    {
        Registry &reg = registry();
        MutexLocker lock(reg.mutex);
        const auto found = reg.events.find(id);
        if (found == reg.events.end()) return false;
        // The event's own thread would wait for itself.
        if (found->second->threadId == std::this_thread::get_id()) return false;
        event = std::move(found->second);
        reg.events.erase(found);
    }
    stopAndJoin(*event);
    return true;
}

void shutdownTimers() { g_registry.destroy(); }

// Stored as given: 0, 0 makes the query fail; a minimum above the maximum admits no period.
void setTimerCaps(uint32_t minMs, uint32_t maxMs) {
    g_timerCaps.store(packCaps(minMs, maxMs), std::memory_order_relaxed);
}

}  // namespace kalmo::platform
