// What the winmm wave tests share: the system backend for each test and the log of a device's events.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <mmsystem.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/wave_buffers.h"
#include "platform/wave_host.h"
#include "platform/wave_types.h"

namespace kalmo::platform::test {

// Generous: ten 200 ms buffers took 2.44 s under Wine.
constexpr auto kGenerous = std::chrono::seconds(20);

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using kalmo::test::bytesOf;
using kalmo::test::pcm;
using Buffer = kalmo::test::WaveBuffer;

// A device's events in order, with the time each came; the client's side of the callback.
class EventLog {
public:
    struct Event {
        WaveMessage message;
        WaveHeader *header;
        Clock::time_point at;
    };

    static void callback(uint32_t, WaveMessage message, void *instance, WaveHeader *header) {
        auto *log = static_cast<EventLog *>(instance);
        if (log->onEvent) log->onEvent(message, header);
        std::lock_guard<std::mutex> lock(log->m_mutex);
        log->m_events.push_back(Event{message, header, Clock::now()});
        log->m_cond.notify_all();
    }

    bool waitForDone(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, kGenerous, [&] { return doneOf(m_events).size() >= count; });
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<WaveHeader *> doneHeaders() { return doneOf(events()); }

    // On the device thread, before the event is logged (refills, calls from inside).
    std::function<void(WaveMessage, WaveHeader *)> onEvent;

private:
    static std::vector<WaveHeader *> doneOf(const std::vector<Event> &events) {
        std::vector<WaveHeader *> done;
        for (const Event &e : events)
            if (e.message == WaveMessage::Done) done.push_back(e.header);
        return done;
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Event> m_events;
};

inline std::vector<WaveHeader *> headersOf(std::vector<Buffer> &buffers) {
    std::vector<WaveHeader *> headers;
    for (Buffer &b : buffers) headers.push_back(&b.header);
    return headers;
}

// Every test here opens on the system's own devices; the record and the counters start empty.
class WaveSystemTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(waveOutGetNumDevs(), 0u) << "no wave output device: Wine's sound needs a server (PULSE_SERVER)";
        ASSERT_GT(waveInGetNumDevs(), 0u) << "no wave input device: Wine's sound needs a server (PULSE_SERVER)";
        wave_host::reset();
        ASSERT_TRUE(wave_host::setBackend(WaveBackend::System));
    }
    void TearDown() override { wave_host::reset(); }
};

}  // namespace kalmo::platform::test
