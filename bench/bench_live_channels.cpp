// 32 live handles with one D1 channel each, fed in real time at 25 fps through the public API,
// beside plain libavcodec decoding the same frames on one thread: process CPU time of both, and
// per channel the queue depth, losses and pictures shown.
//
// One real-time run (Iterations(1), manual time = the run's wall time). Its length is 10 s unless
// --seconds=N (1..3600) or KALMO_LIVE_SECONDS=N says otherwise; other arguments go to Google
// Benchmark. After the benchmark output this program prints one line per channel.
//
// The live CPU time runs from the first write until every channel has settled (queue empty,
// no new picture for 100 ms) or 10 s after the last write, whichever is first; it covers the
// channels' workers, the feeder and the 100 ms sampling of the counters. A machine that cannot
// keep up still finishes: the feeder keeps real time (late writes go out at once), the queues
// drop what does not fit, and the table shows the losses.
//
// The goal is set against one thread decoding all frames back to back. A second plain run, one
// thread per handle on the feeder's schedule, is reported beside it: it meets the same
// concurrency and the same cold caches after every sleep, so the two ratios together tell the
// library's own cost from the cost of decoding 32 paced streams at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "kalmo.h"
#include "kalmo_host.h"
#include "streamgen/streamgen.h"

namespace {

namespace sg = kalmo::streamgen;
using Clock = std::chrono::steady_clock;

constexpr int32_t kHandles = 32;
constexpr uint32_t kStreamType = 0x1000203;
constexpr int32_t kFps = 25;
constexpr std::chrono::microseconds kFrameInterval{1000000 / kFps};
constexpr uint32_t kTargetDepth = 5;           // buffering mode 0
constexpr uint32_t kDepthAllowance = 10;       // goal: sampled depth <= target + this
constexpr double kCpuRatioGoal = 1.25;
constexpr std::chrono::milliseconds kSamplePeriod{100};
constexpr std::chrono::seconds kWarmUp{1};     // depth samples start after this
constexpr std::chrono::seconds kDrainLimit{10};
constexpr int kDefaultSeconds = 10;

int g_seconds = kDefaultSeconds;

struct ChannelRow {
    uint64_t fed = 0;            // frames written for the channel
    uint32_t sampledPeak = 0;    // most frames queued in a sample after the first second
    kalmo_host_channel_stats last{};
};

struct RunResult {
    bool done = false;
    std::vector<ChannelRow> rows;
    double liveCpu = 0, liveWall = 0, feederLateMs = 0;
    double referenceCpu = 0;          // plain libavcodec, all frames on one thread
    double realTimeReferenceCpu = 0;  // plain libavcodec, one thread per handle on the feeder's schedule
    uint64_t writeFailures = 0;
    bool drainTimedOut = false;
};
RunResult g_result;

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Clip {
    std::vector<std::vector<uint8_t>> frames;  // the framed stream cut per video frame
    std::vector<std::vector<uint8_t>> units;   // the access units, zero padding appended
    std::string error;
};

Clip makeClip(int32_t frameCount) {
    Clip clip;
    sg::VideoOptions video;
    video.width = 704;
    video.height = 576;
    video.frames = frameCount;
    video.gop = 25;
    video.profile = "main";
    video.seed = 5;
    std::vector<sg::AccessUnit> units;
    if (!sg::EncodeH264(video, &units, &clip.error)) return clip;
    sg::FramingOptions framing;
    framing.startTimestampUs = 1000000;
    framing.frameIntervalUs = sg::FrameIntervalUs(kFps);
    std::vector<uint8_t> stream;
    sg::FramedSummary summary;
    if (!sg::WriteFramedStream(units, framing, &stream, &summary) || summary.pictures.size() != units.size()) {
        clip.error = "the stream writer refused the access units";
        return clip;
    }
    for (size_t i = 0; i < units.size(); ++i) {
        const size_t begin = summary.pictures[i].offset;
        const size_t end = i + 1 < units.size() ? summary.pictures[i + 1].offset : stream.size();
        clip.frames.emplace_back(stream.begin() + static_cast<ptrdiff_t>(begin),
                                 stream.begin() + static_cast<ptrdiff_t>(end));
        std::vector<uint8_t> padded(units[i].bytes);
        padded.resize(padded.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        clip.units.push_back(std::move(padded));
    }
    return clip;
}

// Opens a handle per channel and starts its channel 0 with a window of its own, so each
// draws through the main renderer. Empty when any step fails (all opened ones are closed).
std::vector<KALMO_HANDLE> openHandles(std::string *error) {
    std::vector<KALMO_HANDLE> handles;
    for (int32_t i = 0; i < kHandles; ++i) {
        KALMO_HANDLE h = KALMO_OpenDecoder(kStreamType, 0, 0, 0);
        if (h != nullptr) handles.push_back(h);
        KALMO_HWND window = reinterpret_cast<KALMO_HWND>(static_cast<uintptr_t>(0x1000 + i));
        const int32_t channel = 0;
        if (h == nullptr || KALMO_StartPlay(h, &window, 1, &channel, 1, 0) != KALMO_OK) {
            *error = "handle " + std::to_string(i) + " could not be opened and started";
            for (KALMO_HANDLE opened : handles) KALMO_CloseDecoder(opened);
            return {};
        }
    }
    return handles;
}

kalmo_host_channel_stats statsOf(KALMO_HANDLE h) {
    kalmo_host_channel_stats s{};
    kalmo_host_get_channel_stats(h, 0, &s);
    return s;
}

// When frame k of a handle is due: frames an interval apart, the handles spread evenly over
// the interval as independent cameras would be.
Clock::time_point dueTime(Clock::time_point start, size_t frame, size_t handle) {
    return start + kFrameInterval * static_cast<int64_t>(frame) +
           kFrameInterval * static_cast<int64_t>(handle) / kHandles;
}

// Writes every handle's frames on the due times; late writes go out at once.
class Feeder {
public:
    Feeder(const std::vector<KALMO_HANDLE> &handles, const Clip &clip, Clock::time_point start)
        : m_handles(handles), m_clip(clip), m_start(start), m_thread([this] { run(); }) {}
    ~Feeder() { Join(); }
    Feeder(const Feeder &) = delete;
    Feeder &operator=(const Feeder &) = delete;

    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    bool Done() const { return m_done.load(); }
    // Valid after Join.
    uint64_t Failures() const { return m_failures; }
    double MaxLateMs() const { return std::chrono::duration<double, std::milli>(m_maxLate).count(); }

private:
    void run() {
        for (size_t k = 0; k < m_clip.frames.size(); ++k) {
            const std::vector<uint8_t> &frame = m_clip.frames[k];
            for (size_t i = 0; i < m_handles.size(); ++i) {
                const Clock::time_point due = dueTime(m_start, k, i);
                std::this_thread::sleep_until(due);
                m_maxLate = std::max(m_maxLate, Clock::now() - due);
                if (KALMO_InputDataToDecoder(m_handles[i], 0, frame.data(), static_cast<uint32_t>(frame.size())) !=
                    KALMO_OK) {
                    ++m_failures;
                }
            }
        }
        m_done.store(true);
    }

    const std::vector<KALMO_HANDLE> &m_handles;
    const Clip &m_clip;
    const Clock::time_point m_start;
    uint64_t m_failures = 0;
    Clock::duration m_maxLate{};
    std::atomic<bool> m_done{false};
    std::thread m_thread;  // last: starts once the rest is set
};

// Samples every channel each 100 ms while the feeder runs and until all channels have settled
// (or the drain limit passed); keeps the deepest queue seen after the warm-up second.
void watch(const std::vector<KALMO_HANDLE> &handles, const Feeder &feeder, Clock::time_point start,
           RunResult &result) {
    std::vector<uint64_t> shownBefore(handles.size(), 0);
    Clock::time_point feedEnd{};
    Clock::time_point next = start;
    while (true) {
        next += kSamplePeriod;
        std::this_thread::sleep_until(next);
        const bool fed = feeder.Done();
        if (fed && feedEnd == Clock::time_point{}) feedEnd = Clock::now();
        bool settled = fed;
        for (size_t i = 0; i < handles.size(); ++i) {
            const kalmo_host_channel_stats s = statsOf(handles[i]);
            if (Clock::now() - start >= kWarmUp) {
                result.rows[i].sampledPeak = std::max(result.rows[i].sampledPeak, s.queued);
            }
            settled = settled && s.queued == 0 && s.pictures_shown == shownBefore[i];
            shownBefore[i] = s.pictures_shown;
        }
        if (settled) return;
        if (fed && Clock::now() - feedEnd >= kDrainLimit) {
            result.drainTimedOut = true;
            return;
        }
    }
}

// libavcodec's H.264 decoder as a plain program uses it: one thread, default options, one
// packet per access unit, every frame received.
class PlainDecoder {
public:
    PlainDecoder() : m_packet(av_packet_alloc()), m_frame(av_frame_alloc()) {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        m_context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
        if (m_context != nullptr) {
            m_context->thread_count = 1;
            if (avcodec_open2(m_context, codec, nullptr) != 0) avcodec_free_context(&m_context);
        }
    }
    ~PlainDecoder() {
        avcodec_free_context(&m_context);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
    }
    PlainDecoder(const PlainDecoder &) = delete;
    PlainDecoder &operator=(const PlainDecoder &) = delete;

    // Pictures received after the unit (null: end of stream); -1 when the decoder is missing
    // or refuses the packet. The unit ends in AV_INPUT_BUFFER_PADDING_SIZE zero bytes.
    int64_t Decode(std::vector<uint8_t> *unit) {
        if (m_context == nullptr || m_packet == nullptr || m_frame == nullptr) return -1;
        AVPacket *sent = nullptr;
        if (unit != nullptr) {
            m_packet->data = unit->data();
            m_packet->size = static_cast<int>(unit->size() - AV_INPUT_BUFFER_PADDING_SIZE);
            sent = m_packet;
        }
        if (avcodec_send_packet(m_context, sent) < 0) return -1;
        int64_t pictures = 0;
        while (avcodec_receive_frame(m_context, m_frame) == 0) {
            av_frame_unref(m_frame);
            ++pictures;
        }
        return pictures;
    }

private:
    AVCodecContext *m_context = nullptr;
    AVPacket *m_packet;
    AVFrame *m_frame;
};

// One decoder's pass over the clip; with a start time, unit k waits for its due time as the
// feeder's frame k for the handle does. Pictures received, -1 on failure.
int64_t decodePass(std::vector<std::vector<uint8_t>> &units, const Clock::time_point *start, size_t handle) {
    PlainDecoder decoder;
    int64_t pictures = 0;
    for (size_t k = 0; k <= units.size() && pictures >= 0; ++k) {
        if (start != nullptr && k < units.size()) std::this_thread::sleep_until(dueTime(*start, k, handle));
        const int64_t got = decoder.Decode(k < units.size() ? &units[k] : nullptr);
        pictures = got < 0 ? -1 : pictures + got;
    }
    return pictures;
}

// The reference the goal is set against: every unit kHandles times over on one thread.
int64_t decodeSequentially(std::vector<std::vector<uint8_t>> &units) {
    int64_t pictures = 0;
    for (int32_t pass = 0; pass < kHandles && pictures >= 0; ++pass) {
        const int64_t got = decodePass(units, nullptr, 0);
        pictures = got < 0 ? -1 : pictures + got;
    }
    return pictures;
}

// For comparison only: kHandles threads, each decoding its copy of the clip on the feeder's
// schedule, so plain libavcodec meets the same concurrency and the same cold caches after each
// sleep as the live channels do.
// The threads share the units: libavcodec copies unowned packet data and never writes to it.
int64_t decodeInRealTime(std::vector<std::vector<uint8_t>> &units) {
    std::vector<int64_t> pictures(kHandles, 0);
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < pictures.size(); ++i) {
        threads.emplace_back([&, i] { pictures[i] = decodePass(units, &start, i); });
    }
    for (std::thread &t : threads) t.join();
    int64_t total = 0;
    for (int64_t n : pictures) total = (n < 0 || total < 0) ? -1 : total + n;
    return total;
}

void BM_LiveChannelsVsLibavcodec(benchmark::State &state) {
    g_result = RunResult{};
    const Clip clip = makeClip(g_seconds * kFps);
    if (!clip.error.empty()) {
        state.SkipWithError(clip.error.c_str());
        return;
    }
    std::vector<std::vector<uint8_t>> units = clip.units;
    for (auto _ : state) {
        std::string error;
        const std::vector<KALMO_HANDLE> handles = openHandles(&error);
        if (handles.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        RunResult &r = g_result;
        r.rows.assign(handles.size(), ChannelRow{});
        const double cpu0 = processCpuSeconds();
        const Clock::time_point start = Clock::now();
        {
            Feeder feeder(handles, clip, start);
            watch(handles, feeder, start, r);
            r.liveCpu = processCpuSeconds() - cpu0;
            r.liveWall = seconds(Clock::now() - start);
            feeder.Join();
            r.writeFailures = feeder.Failures();
            r.feederLateMs = feeder.MaxLateMs();
        }
        for (size_t i = 0; i < handles.size(); ++i) {
            r.rows[i].fed = clip.frames.size();
            r.rows[i].last = statsOf(handles[i]);
        }
        for (KALMO_HANDLE h : handles) KALMO_CloseDecoder(h);

        const int64_t expected = static_cast<int64_t>(kHandles) * static_cast<int64_t>(units.size());
        const double cpu1 = processCpuSeconds();
        const int64_t sequential = decodeSequentially(units);
        const double cpu2 = processCpuSeconds();
        const int64_t inRealTime = decodeInRealTime(units);
        r.referenceCpu = cpu2 - cpu1;
        r.realTimeReferenceCpu = processCpuSeconds() - cpu2;
        if (sequential != expected || inRealTime != expected) {
            state.SkipWithError("plain libavcodec did not decode every frame");
            break;
        }
        state.SetIterationTime(r.liveWall);
        r.done = true;
    }
    if (!g_result.done) return;

    const RunResult &r = g_result;
    uint64_t fed = 0, shown = 0, lost = 0;
    uint32_t worstSampled = 0;
    for (const ChannelRow &row : r.rows) {
        fed += row.fed;
        shown += row.last.pictures_shown;
        lost += row.last.frames_dropped + row.last.frames_discarded;
        worstSampled = std::max(worstSampled, row.sampledPeak);
    }
    state.counters["live_cpu_s"] = r.liveCpu;
    state.counters["libavcodec_cpu_s"] = r.referenceCpu;
    state.counters["cpu_ratio"] = r.liveCpu / r.referenceCpu;  // goal: 1.25 or less
    state.counters["libavcodec_realtime_cpu_s"] = r.realTimeReferenceCpu;
    state.counters["cpu_ratio_to_realtime"] = r.liveCpu / r.realTimeReferenceCpu;
    state.counters["worst_depth_after_1s"] = worstSampled;    // goal: target 5 + 10 or less
    state.counters["frames_lost"] = static_cast<double>(lost);  // goal: 0
    state.counters["frames_fed"] = static_cast<double>(fed);
    state.counters["pictures_shown"] = static_cast<double>(shown);
    state.counters["feeder_late_max_ms"] = r.feederLateMs;
}

void printTable() {
    const RunResult &r = g_result;
    if (!r.done) return;
    std::printf("\n%d handles x one D1 channel, %d s at %d fps; target depth %u\n", kHandles, g_seconds, kFps,
                kTargetDepth);
    std::printf("%7s %6s %7s %6s %6s %5s %12s %11s %7s\n", "channel", "fed", "queued", "taken", "shown", "lost",
                "depth>1s max", "queued_peak", "errors");
    bool depthMet = true, noneLost = true;
    for (size_t i = 0; i < r.rows.size(); ++i) {
        const ChannelRow &row = r.rows[i];
        const kalmo_host_channel_stats &s = row.last;
        const uint64_t lost = s.frames_dropped + s.frames_discarded;
        depthMet = depthMet && row.sampledPeak <= kTargetDepth + kDepthAllowance;
        noneLost = noneLost && lost == 0 && s.pictures_shown == row.fed;
        std::printf("%7zu %6llu %7llu %6llu %6llu %5llu %12u %11u %7llu\n", i, static_cast<unsigned long long>(row.fed),
                    static_cast<unsigned long long>(s.frames_queued), static_cast<unsigned long long>(s.frames_taken),
                    static_cast<unsigned long long>(s.pictures_shown), static_cast<unsigned long long>(lost),
                    row.sampledPeak, s.queued_peak, static_cast<unsigned long long>(s.decode_errors));
    }
    const double ratio = r.liveCpu / r.referenceCpu;
    std::printf("CPU: live %.2f s over %.2f s wall, plain libavcodec %.2f s; ratio %.3f (goal <= %.2f: %s)\n",
                r.liveCpu, r.liveWall, r.referenceCpu, ratio, kCpuRatioGoal, ratio <= kCpuRatioGoal ? "met" : "missed");
    std::printf("     plain libavcodec on %d threads at the feeder's pace %.2f s; ratio %.3f (for comparison)\n",
                kHandles, r.realTimeReferenceCpu, r.liveCpu / r.realTimeReferenceCpu);
    std::printf("depth after the first second <= %u: %s; every frame shown, none lost: %s\n",
                kTargetDepth + kDepthAllowance, depthMet ? "met" : "missed", noneLost ? "met" : "missed");
    std::printf("feeder: at most %.1f ms late, %llu refused writes%s\n", r.feederLateMs,
                static_cast<unsigned long long>(r.writeFailures),
                r.drainTimedOut ? "; channels still busy 10 s after the last write" : "");
}

// Takes --seconds=N out of the arguments; KALMO_LIVE_SECONDS is read when it is absent.
bool takeSeconds(int *argc, char **argv) {
    const char *value = std::getenv("KALMO_LIVE_SECONDS");
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            value = argv[i] + 10;
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    if (value == nullptr) return true;
    char *end = nullptr;
    const long n = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || n < 1 || n > 3600) {
        std::fprintf(stderr, "seconds must be a whole number from 1 to 3600, not '%s'\n", value);
        return false;
    }
    g_seconds = static_cast<int>(n);
    return true;
}

}  // namespace

BENCHMARK(BM_LiveChannelsVsLibavcodec)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char **argv) {
    if (!takeSeconds(&argc, argv)) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printTable();
    return 0;
}
