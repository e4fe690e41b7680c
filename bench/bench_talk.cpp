// Uplink latency of a talk on the virtual microphone: a talk opened through the C interface
// records silence; 50 short markers (a loud square wave of 80 samples) are fed at random phases
// of the 40 ms buffer clock, and each is timed from the return of kalmo_host_feed_microphone to
// the talk callback holding the marker's packet: the packets are decoded in order (the voice
// engine's G.726 decoder, one state), and the marker's is the first whose samples reach its
// level. Beside it, the reference: a plain thread ticking every 40 ms
// on steady-clock deadlines, timed from the same random moments to its next tick, which is the
// least any capture that waits for a whole 40 ms buffer can take.
//
// Goal: max of ours at most 45 ms (one 40 ms buffer + 5 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "codecs/voice/qo_voice.h"
#include "kalmo.h"
#include "kalmo_host.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMarkers = 50;
constexpr size_t kMarkerSamples = 80;
constexpr int64_t kBufferUs = 40000;
constexpr int64_t kSettleMs = 300;  // silence between markers: the encoder's codes settle again
constexpr double kGoalMaxMs = 45;
constexpr int16_t kMarkerLevel = 20000;
constexpr int32_t kLoud = 8000;   // a decoded sample beyond this: the marker
constexpr int32_t kQuiet = 500;   // every decoded sample within this: silence again

// What the talk callback saw: each packet decoded, whether it was silent, and when the first
// loud packet after arm() came.
class Uplink {
public:
    Uplink() { QO_VOICE_DecReset(m_state, QO_VOICE_DECODE_G726); }

    static void callback(uintptr_t user, const uint8_t *packet, uint32_t length, uint64_t) {
        auto *self = reinterpret_cast<Uplink *>(user);
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(self->m_mutex);
        int16_t pcm[2048];
        int32_t count = 0;
        if (length < 12 || QO_VOICE_DecodeFrame(self->m_state, packet + 8, pcm, &count) != 0) count = 0;
        int32_t peak = 0;
        for (int32_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(int32_t{pcm[i]}));
        self->m_quiet = count > 0 && peak <= kQuiet;
        if (peak > kLoud && self->m_firstLoud == Clock::time_point{}) self->m_firstLoud = now;
        self->m_cond.notify_all();
    }
    bool waitForSilence() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(5), [&] { return m_quiet; });
    }
    void arm() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_firstLoud = {};
    }
    bool waitForLoud(Clock::time_point *at) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool got =
            m_cond.wait_for(lock, std::chrono::seconds(2), [&] { return m_firstLoud != Clock::time_point{}; });
        *at = m_firstLoud;
        return got;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    alignas(8) uint8_t m_state[QO_VOICE_STATE_BYTES] = {};
    bool m_quiet = false;
    Clock::time_point m_firstLoud{};
};

struct Figures {
    double meanMs = 0, maxMs = 0;
};

Figures figuresOf(const std::vector<double> &ms) {
    Figures f;
    for (double v : ms) {
        f.meanMs += v / static_cast<double>(ms.size());
        f.maxMs = std::max(f.maxMs, v);
    }
    return f;
}

// Ours: 50 markers through the talk's capture; false with a reason.
bool runOurs(std::mt19937 &random, std::vector<double> *ms, const char **why) {
    kalmo_host_audio_reset();
    Uplink uplink;
    KALMO_TALK_PARAM param{0};
    KALMO_HANDLE talk = KALMO_OpenTalk(&param, &Uplink::callback, 0, reinterpret_cast<uintptr_t>(&uplink));
    if (talk == nullptr) {
        *why = "KALMO_OpenTalk gave no handle";
        return false;
    }
    std::vector<int16_t> marker(kMarkerSamples);
    for (size_t i = 0; i < marker.size(); ++i) marker[i] = (i / 4) % 2 == 0 ? kMarkerLevel : -kMarkerLevel;
    std::uniform_int_distribution<int64_t> phase(0, kBufferUs - 1);
    bool ok = true;
    for (int k = 0; k < kMarkers && ok; ++k) {
        ok = uplink.waitForSilence();
        if (!ok) {
            *why = "the uplink delivers no steady silence";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs) + std::chrono::microseconds(phase(random)));
        uplink.arm();
        ok = kalmo_host_feed_microphone(marker.data(), marker.size()) == 0;
        const Clock::time_point fed = Clock::now();
        Clock::time_point heard{};
        ok = ok && uplink.waitForLoud(&heard);
        if (!ok) {
            *why = "a marker never reached the callback";
            break;
        }
        ms->push_back(std::chrono::duration<double, std::milli>(heard - fed).count());
    }
    KALMO_CloseTalk(talk);
    return ok;
}

// The reference: a 40 ms tick on steady deadlines, timed from random moments to the next tick.
void runReference(std::mt19937 &random, std::vector<double> *ms) {
    std::mutex mutex;
    std::condition_variable cond;
    uint64_t ticks = 0;
    Clock::time_point lastTick{};
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        Clock::time_point due = Clock::now();
        while (!stop.load()) {
            due += std::chrono::microseconds(kBufferUs);
            std::this_thread::sleep_until(due);
            std::lock_guard<std::mutex> lock(mutex);
            ++ticks;
            lastTick = Clock::now();
            cond.notify_all();
        }
    });
    std::uniform_int_distribution<int64_t> phase(0, kBufferUs - 1);
    for (int k = 0; k < kMarkers; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs) + std::chrono::microseconds(phase(random)));
        std::unique_lock<std::mutex> lock(mutex);
        const Clock::time_point from = Clock::now();
        const uint64_t seen = ticks;
        cond.wait(lock, [&] { return ticks != seen; });
        ms->push_back(std::chrono::duration<double, std::milli>(lastTick - from).count());
    }
    stop.store(true);
    ticker.join();
}

void BM_UplinkLatency(benchmark::State &state) {
    std::mt19937 random(12);
    Figures ours, reference;
    for (auto _ : state) {
        std::vector<double> oursMs, referenceMs;
        const char *why = nullptr;
        if (!runOurs(random, &oursMs, &why)) {
            state.SkipWithError(why);
            return;
        }
        runReference(random, &referenceMs);
        ours = figuresOf(oursMs);
        reference = figuresOf(referenceMs);
        state.SetIterationTime(ours.meanMs / 1000);
    }
    state.counters["ours_mean_ms"] = ours.meanMs;
    state.counters["ours_max_ms"] = ours.maxMs;
    state.counters["reference_mean_ms"] = reference.meanMs;
    state.counters["reference_max_ms"] = reference.maxMs;
    state.counters["goal_max_ms"] = kGoalMaxMs;
    state.counters["met"] = ours.maxMs <= kGoalMaxMs ? 1 : 0;
    std::printf("uplink latency over %d markers: ours mean %.1f ms, max %.1f ms; 40 ms tick mean %.1f ms, max %.1f ms; "
                "goal max <= %.0f ms: %s\n",
                kMarkers, ours.meanMs, ours.maxMs, reference.meanMs, reference.maxMs, kGoalMaxMs,
                ours.maxMs <= kGoalMaxMs ? "met" : "not met");
}
BENCHMARK(BM_UplinkLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
