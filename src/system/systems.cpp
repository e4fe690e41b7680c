// CSystems: open-handle count, notification queue and delivery thread; worker start-up.
#include "system/systems.h"

#include <exception>

#include "platform/debug_output.h"
#include "platform/resident.h"
#include "platform/window_system.h"
#include "system/status.h"

namespace kalmo {

namespace {
platform::Resident<CSystems> g_systems;
}  // namespace

CSystems::CSystems() = default;

CSystems::~CSystems() {
    // The process's instance reaches here only once Shutdown joined them all.
    for (auto &delivery : takeDeliveries()) finish(std::move(delivery));
    platform::MutexLocker lock(m_lock);
    m_stopped.clear();
}

CSystems &CSystems::instance() { return g_systems.get(); }

bool CSystems::Shutdown(uint32_t limitMs) {
    if (!g_systems.alive()) return true;
    CSystems &systems = g_systems.get();
    bool ended = true;
    for (auto &delivery : systems.takeDeliveries()) ended = systems.finish(std::move(delivery), limitMs) && ended;
    if (ended) g_systems.destroy();
    return ended;
}

std::vector<std::unique_ptr<CSystems::Delivery>> CSystems::takeDeliveries() {
    std::vector<std::unique_ptr<Delivery>> deliveries;
    platform::MutexLocker lock(m_lock);
    deliveries.swap(m_stopped);
    if (m_current) deliveries.push_back(std::move(m_current));
    m_queue.clear();
    return deliveries;
}

bool CSystems::finish(std::unique_ptr<Delivery> delivery, uint32_t limitMs) {
    if (!delivery) return true;
    delivery->stop.store(true);
    delivery->wake.set();
    if (!delivery->thread.isCurrent() && delivery->thread.join(limitMs)) return true;
    // Its own thread (a callback that closed the last handle), or still inside a client's
    // callback: joined later, by the next start or at unload.
    platform::MutexLocker lock(m_lock);
    m_stopped.push_back(std::move(delivery));
    return false;
}

uint32_t CSystems::Retain() {
    std::vector<std::unique_ptr<Delivery>> stopped;
    {
        platform::MutexLocker lock(m_lock);
        stopped.swap(m_stopped);
        for (auto &delivery : stopped) {
            if (!m_current && delivery->thread.isCurrent()) {
                // A callback closed the last handle and now opens one again: the thread simply
                // goes on delivering.
                delivery->stop.store(false);
                m_current = std::move(delivery);
            }
        }
    }
    // Joined outside the lock: they may still be in a callback.
    for (auto &delivery : stopped) finish(std::move(delivery));

    platform::MutexLocker lock(m_lock);
    if (m_openCount.load() == 0 && !m_current) {
        m_queue.clear();
        m_current = startDelivery();  // failure: the count still rises and posts are dropped
    }
    return m_openCount.fetch_add(1) + 1;
}

uint32_t CSystems::Release(uint32_t limitMs) {
    std::unique_ptr<Delivery> stopping;
    uint32_t count = 0;
    {
        platform::MutexLocker lock(m_lock);
        count = m_openCount.load();
        if (count == 0) return 0;  // unbalanced release: nothing to stop
        m_openCount.store(--count);
        if (count != 0 || !m_current) return count;
        m_current->stop.store(true);
        m_current->wake.set();
        m_queue.clear();  // pending records are discarded; the thread takes none after stop
        if (m_current->thread.isCurrent()) {
            m_stopped.push_back(std::move(m_current));  // ends once the running callback returns
            return count;
        }
        stopping = std::move(m_current);
    }
    finish(std::move(stopping), limitMs);
    return count;
}

bool CSystems::deliveryRunning() {
    platform::MutexLocker lock(m_lock);
    return m_current != nullptr;
}

size_t CSystems::pendingCount() {
    platform::MutexLocker lock(m_lock);
    return m_queue.size();
}

void CSystems::Post(void *window, uint32_t message, NotifyCallback callback, uintptr_t user, uintptr_t param1,
                    uintptr_t param2) {
    if (window == nullptr && callback == nullptr) return;
    platform::MutexLocker lock(m_lock);
    if (!m_current) return;
    m_queue.push_back(NotificationRecord{window, message, callback, user, param1, param2});
    m_current->wake.set();
}

uint32_t CSystems::CombineStatus(uint32_t failed, uint32_t succeeded) {
    if (failed == 0 && succeeded == 0) return kStatusNoChannelAnswered;
    if (failed != 0) return kStatusEngineFailed;
    return kStatusOk;
}

std::unique_ptr<CSystems::Delivery> CSystems::startDelivery() {
    std::unique_ptr<Delivery> delivery;
    try {
        delivery = std::make_unique<Delivery>();
        Delivery *raw = delivery.get();
        if (!delivery->thread.start([this, raw] { run(raw); })) return nullptr;
    } catch (...) {
        return nullptr;
    }
    m_threadsStarted.fetch_add(1);
    return delivery;
}

void CSystems::run(Delivery *delivery) {
    for (;;) {
        delivery->wake.wait(kWakeMs);  // a time-out simply leads to a pass over the queue
        for (;;) {
            NotificationRecord record;
            {
                platform::MutexLocker lock(m_lock);
                if (delivery->stop.load()) return;
                if (m_queue.empty()) break;
                record = m_queue.front();
                m_queue.pop_front();
            }
            deliver(record);
        }
    }
}

void CSystems::deliver(const NotificationRecord &record) {
    try {
        if (record.window != nullptr) {
            intptr_t result = 0;
            // An unknown window makes the send fail; the record is consumed all the same.
            platform::sendWindowMessage(record.window, record.message, record.param1,
                                        static_cast<intptr_t>(record.param2), &result);
        }
        if (record.callback != nullptr) {
            const uintptr_t pair[2] = {record.param1, record.param2};
            record.callback(record.user, pair);
        }
    } catch (...) {
        platform::trace("the playstatus callback failed!user data=%d\n", static_cast<int>(record.user));
    }
}

uint32_t StartWorkerThread(platform::Thread &thread, std::function<void()> body, std::function<void()> init) {
    std::shared_ptr<platform::Event> ready;
    try {
        ready = std::make_shared<platform::Event>(platform::Event::Reset::Auto);
    } catch (...) {
        return kStatusCreateEvent;
    }
    bool started = false;
    try {
        started = thread.start([&thread, ready, body = std::move(body), init = std::move(init)] {
            thread.createQueue();  // from here on posted messages are queued
            if (init) init();
            ready->set();
            body();
        });
    } catch (...) {
        started = false;
    }
    if (!started) return kStatusCreateThread;
    ready->wait(platform::Event::kInfinite);
    return kStatusOk;
}

}  // namespace kalmo
