// Process-wide services: the open-handle count, the notification queue with its delivery
// thread, the status combiner and the frame-tag finder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "system/sync.h"

namespace kalmo {

// Client play-status callback: (user value, {parameter 1, parameter 2}).
using NotifyCallback = void (*)(uintptr_t user, const uintptr_t *pair);

struct NotificationRecord {
    void *window = nullptr;
    uint32_t message = 0;
    NotifyCallback callback = nullptr;
    uintptr_t user = 0;
    uintptr_t param1 = 0;
    uintptr_t param2 = 0;
};

// Thread-safe. Retain/Release count the open decoder handles; the first retain starts the
// delivery thread and the last release stops it. Post queues a record for that thread, which
// sends it to the window first and then calls the callback, catching whatever they throw.
class CSystems {
public:
    CSystems();
    virtual ~CSystems();
    CSystems(const CSystems &) = delete;
    CSystems &operator=(const CSystems &) = delete;

    // The process's one instance, alive from load to unload.
    static CSystems &instance();
    // Library unload: stops the delivery thread, waiting at most limitMs for a callback in
    // progress, then frees the instance. False (instance left alive) when the thread did not end.
    static bool Shutdown(uint32_t limitMs);

    uint32_t Retain();
    // Stops the delivery thread when the count reaches 0. On the delivery thread itself (a
    // callback that closed the last handle) the stop is recorded; the thread ends after the
    // callback returns and is joined by the next start or at unload. The stop waits at most
    // limitMs for a callback in progress; a thread still inside one then stays alive.
    uint32_t Release(uint32_t limitMs = platform::Thread::kInfinite);
    void Post(void *window, uint32_t message, NotifyCallback callback, uintptr_t user, uintptr_t param1,
              uintptr_t param2);

    uint32_t openCount() const { return m_openCount.load(); }
    bool deliveryRunning();
    // Number of delivery threads started since construction (for tests of the thread's life).
    uint32_t threadsStarted() const { return m_threadsStarted.load(); }
    size_t pendingCount();

    // 0x80F0000C when nothing answered, 0x80FF0000 when anything failed, else 0.
    static uint32_t CombineStatus(uint32_t failed, uint32_t succeeded);

    // Frame-tag finder. Kind mask bits: 1 key video frame, 2 other video frame, 4 audio packet.
    static constexpr uint32_t kKindKey = 1;
    static constexpr uint32_t kKindOther = 2;
    static constexpr uint32_t kKindAudio = 4;
    // Position of the first acceptable tag in data[start, end) with 8 bytes available, or -1.
    // With kind null any tag is taken; otherwise *kind is the mask on entry and the kind found
    // on return.
    static int64_t FindFrameTag(const uint8_t *data, size_t start, size_t end, uint32_t *kind);

    static constexpr uint32_t kWakeMs = 5000;

private:
    // One delivery thread with its own wake event and stop flag, so a stopping thread and
    // its successor never share state.
    struct Delivery {
        platform::Thread thread;
        platform::Event wake{platform::Event::Reset::Auto};
        std::atomic<bool> stop{false};
    };

    std::unique_ptr<Delivery> startDelivery() KALMO_REQUIRES(m_lock);
    void run(Delivery *delivery);
    void deliver(const NotificationRecord &record);
    // Joins a stopped delivery thread (at most limitMs); false when it did not end, the thread
    // then kept among the stopped ones.
    bool finish(std::unique_ptr<Delivery> delivery, uint32_t limitMs = platform::Thread::kInfinite);
    // The running and the stopped delivery threads, taken out; pending records are dropped.
    std::vector<std::unique_ptr<Delivery>> takeDeliveries();

    std::atomic<uint32_t> m_openCount{0};
    std::atomic<uint32_t> m_threadsStarted{0};
    platform::Mutex m_lock;  // guards everything below; never held across a join
    std::deque<NotificationRecord> m_queue KALMO_GUARDED_BY(m_lock);
    std::unique_ptr<Delivery> m_current KALMO_GUARDED_BY(m_lock);  // the running delivery thread, or null
    // Stopped but not yet joined: from their own callback, or still inside one when a stop's
    // wait ended. Joined by the next start or at unload.
    std::vector<std::unique_ptr<Delivery>> m_stopped KALMO_GUARDED_BY(m_lock);
};

// Starts thread with the start-up handshake: on the new thread the message queue is created
// and init runs, then the creator returns (0), so messages posted from then on are queued and
// whatever init set up is in place; then body runs. 0x80050004 / 0x80070001 when the ready
// signal or the thread cannot be created. Each call has its own ready signal.
uint32_t StartWorkerThread(platform::Thread &thread, std::function<void()> body,
                           std::function<void()> init = nullptr);

}  // namespace kalmo
