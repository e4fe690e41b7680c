// Live walls: n live handles, each showing one H.264 channel in a visible host window of its
// own, fed in real time at 25 fps through the public API, for every chosen picture size and
// channel count, beside plain libavcodec decoding the same frames in the same run.
//
//   bench_live_channels [--resolutions=cif,d1,720p,1080p] [--channels=1,2,4,8,16,32]
//                       [--seconds=N] [--csv=FILE] [--json=FILE] [--per-channel]
//                       [--stop-when-missed]
//                       [Google Benchmark flags]
//
// Defaults: every size and count, 5 s per run. --stop-when-missed skips, per size, the counts
// above the first one that was not sustained. --csv writes one line per run (header first);
// --json the machine (CPU model, its CPUs, those allowed) and the same figures as rows, plus
// ref_cores (= paced_cores), rewritten after every run.
//
// One real-time run per combination (Iterations(1), manual time = the run's wall time, CPU time
// = the process's during steps 1 to 4):
//  1. the desktop is reset to 1920x1080x32 and one visible window per channel is laid out as
//     wall_layout.h says (320x180 tiles for CIF and D1, a square split for 720p and 1080p);
//  2. one feeder thread writes every frame of the clip (N s of moving pictures encoded by
//     libx264, framed as a recorder sends them) to every handle on its due time, the handles
//     spread evenly over the frame interval; late writes go out at once, full queues drop;
//  3. a watcher samples every channel's counters each 100 ms until all have settled (queue
//     empty, no new picture for 100 ms) or 10 s after the last write; the live CPU time (the
//     whole process: the channels' workers, the feeder and the watcher) and the wall time run
//     from the first write to that point;
//  4. every window is read back and compared with the clip's last source picture: its pattern
//     and levels roughly, and the frame number drawn into it exactly;
//  5. the handles are closed, then plain libavcodec decodes the same access units one thread
//     per channel on the feeder's schedule (paced), then all of them on one thread (serial).
//
// Figures, as benchmark counters, in the summary table and in the CSV line:
//   cores         live CPU s / live wall s
//   paced_cores   CPU s / wall s of the paced reference
//   serial_cores  CPU s of the serial reference / seconds of video fed: what plain decoding of
//                 the same load costs in real time
//   drawn_share   pictures drawn (kalmo_host_channel_stats.pictures_drawn) / frames fed
//   lost          frames dropped or discarded by the queues
//   worst_depth   deepest queue of any channel in the samples after the first second
//   age_max_ms    longest time from a frame's arrival in a queue to its picture being drawn
//   windows_ok    windows whose read-back shows the last picture (wall_layout.h, ShowsPicture)
//   sustained     1 when every channel drew every frame fed, lost none, kept its depth within
//                 target 5 + 10 after the first second and its window shows the last picture
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "kalmo.h"
#include "kalmo_host.h"
#include "plain_h264.h"
#include "streamgen/streamgen.h"
#include "wall_layout.h"

namespace {

namespace sg = kalmo::streamgen;
namespace kb = kalmo::bench;
using kb::Clock;

constexpr uint32_t kStreamType = 0x1000203;
constexpr uint32_t kTargetDepth = 5;      // buffering mode 0
constexpr uint32_t kDepthAllowance = 10;  // sustained: sampled depth <= target + this
constexpr std::chrono::milliseconds kSamplePeriod{100};
constexpr std::chrono::seconds kWarmUp{1};  // depth samples start after this
constexpr std::chrono::seconds kDrainLimit{10};

struct Resolution {
    const char *name;
    int32_t width, height;
    bool hd;  // laid out as a split of the screen rather than as small tiles
};
constexpr Resolution kResolutions[] = {
    {"cif", 352, 288, false}, {"d1", 704, 576, false}, {"720p", 1280, 720, true}, {"1080p", 1920, 1080, true}};
constexpr int32_t kChannelCounts[] = {1, 2, 4, 8, 16, 32};

struct Options {
    std::vector<const Resolution *> resolutions;
    std::vector<int32_t> channels;
    int seconds = 5;
    std::string csvPath;
    std::string jsonPath;
    bool perChannel = false;
    bool stopWhenMissed = false;
};

struct Clip {
    std::vector<std::vector<uint8_t>> frames;  // the framed stream cut per video frame
    std::vector<std::vector<uint8_t>> units;   // the access units, zero padding appended
    std::vector<uint8_t> lastPicture;          // source picture of the last frame, I420
    int32_t lastNumber = -1;                   // the frame number drawn into it (16 bits)
    std::string error;
};

Clip makeClip(const Resolution &resolution, int seconds) {
    Clip clip;
    sg::VideoOptions video;
    video.width = resolution.width;
    video.height = resolution.height;
    video.frames = seconds * kb::kFps;
    video.gop = 25;
    video.profile = "main";
    video.seed = 5;
    std::vector<sg::AccessUnit> units;
    if (!sg::EncodeH264(video, &units, &clip.error)) return clip;
    sg::FramingOptions framing;
    framing.startTimestampUs = 1000000;
    framing.frameIntervalUs = sg::FrameIntervalUs(kb::kFps);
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
    clip.lastPicture = sg::SourcePicture(video, units.back().index);
    clip.lastNumber = static_cast<int32_t>(units.back().index & 0xFFFFu);
    return clip;
}

// The wall's windows and handles: a visible window per handle at its place in the grid, the
// handle's channel 0 started on it. Handles close before the windows go, so no channel draws
// into a destroyed window.
class Wall {
public:
    Wall() = default;
    ~Wall() { Close(); }
    Wall(const Wall &) = delete;
    Wall &operator=(const Wall &) = delete;

    bool Open(const kb::WallLayout &layout, int32_t channels, std::string *error) {
        if (kalmo_host_reset_desktop(kb::kDesktopWidth, kb::kDesktopHeight, 32) != KALMO_OK) {
            *error = "the desktop could not be reset";
            return false;
        }
        for (int32_t i = 0; i < channels; ++i) {
            KALMO_HWND window = kalmo_host_create_window(layout.X(i), layout.Y(i), layout.width, layout.height, 1);
            if (window != nullptr) m_windows.push_back(window);
            KALMO_HANDLE h = window != nullptr ? KALMO_OpenDecoder(kStreamType, 0, 0, 0) : nullptr;
            if (h != nullptr) m_handles.push_back(h);
            const int32_t channel = 0;
            if (h == nullptr || KALMO_StartPlay(h, &window, 1, &channel, 1, 0) != KALMO_OK) {
                *error = "channel " + std::to_string(i) + " could not be given a window and started";
                Close();
                return false;
            }
        }
        return true;
    }
    void CloseHandles() {
        for (KALMO_HANDLE h : m_handles) KALMO_CloseDecoder(h);
        m_handles.clear();
    }
    void Close() {
        CloseHandles();
        for (KALMO_HWND w : m_windows) kalmo_host_destroy_window(w);
        m_windows.clear();
    }
    const std::vector<KALMO_HANDLE> &Handles() const { return m_handles; }
    const std::vector<KALMO_HWND> &Windows() const { return m_windows; }

private:
    std::vector<KALMO_HANDLE> m_handles;
    std::vector<KALMO_HWND> m_windows;
};

kalmo_host_channel_stats statsOf(KALMO_HANDLE h) {
    kalmo_host_channel_stats s{};
    kalmo_host_get_channel_stats(h, 0, &s);
    return s;
}

// Writes every handle's frames on their due times; late writes go out at once.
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
                const Clock::time_point due = kb::DueTime(m_start, k, i, m_handles.size());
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

struct ChannelRow {
    uint64_t fed = 0;          // frames written for the channel
    uint32_t sampledPeak = 0;  // most frames queued in a sample after the first second
    kalmo_host_channel_stats last{};
    kb::Look look;             // the window read back against the last picture
};

struct RunResult {
    const Resolution *resolution = nullptr;
    int32_t channels = 0;
    kb::WallLayout layout;
    int cpus = 0;              // CPUs the process may run on
    double videoSeconds = 0;   // of the clip fed to every channel
    int32_t lastNumber = -1;   // frame number of the clip's last picture
    std::vector<ChannelRow> rows;
    double liveCpu = 0, liveWall = 0, feederLateMs = 0;
    uint64_t writeFailures = 0;
    bool drainTimedOut = false;
    double pacedCpu = 0, pacedWall = 0;  // plain libavcodec, one thread per channel on the feeder's schedule
    double serialCpu = 0;                // plain libavcodec, every unit on one thread
};

// The run reduced to the figures of the header comment.
struct Summary {
    uint64_t fed = 0, shown = 0, drawn = 0, lost = 0, decodeErrors = 0;
    uint32_t worstDepth = 0, ageMaxMs = 0;
    int32_t windowsOk = 0, surface = 0, rgb = 0, fallback = 0;
    double cores = 0, pacedCores = 0, serialCores = 0, drawnShare = 0, ratioToPaced = 0, ratioToSerial = 0;
    bool sustained = false;
};

bool channelSustained(const ChannelRow &row, int32_t lastNumber) {
    const kalmo_host_channel_stats &s = row.last;
    return s.pictures_drawn == row.fed && s.frames_dropped + s.frames_discarded == 0 &&
           row.sampledPeak <= kTargetDepth + kDepthAllowance && kb::ShowsPicture(row.look, lastNumber);
}

Summary summarise(const RunResult &r) {
    Summary m;
    m.sustained = r.writeFailures == 0 && !r.drainTimedOut && !r.rows.empty();
    for (const ChannelRow &row : r.rows) {
        const kalmo_host_channel_stats &s = row.last;
        m.fed += row.fed;
        m.shown += s.pictures_shown;
        m.drawn += s.pictures_drawn;
        m.lost += s.frames_dropped + s.frames_discarded;
        m.decodeErrors += s.decode_errors;
        m.worstDepth = std::max(m.worstDepth, row.sampledPeak);
        m.ageMaxMs = std::max(m.ageMaxMs, s.frame_age_max_ms);
        m.windowsOk += kb::ShowsPicture(row.look, r.lastNumber) ? 1 : 0;
        m.fallback += s.fallback != 0 ? 1 : 0;
        m.surface += s.fallback == 0 && s.renderer_mode == 2 ? 1 : 0;
        m.rgb += s.fallback == 0 && s.renderer_mode == 1 ? 1 : 0;
        m.sustained = m.sustained && channelSustained(row, r.lastNumber);
    }
    m.cores = r.liveCpu / r.liveWall;
    m.pacedCores = r.pacedCpu / r.pacedWall;
    m.serialCores = r.serialCpu / r.videoSeconds;
    m.drawnShare = m.fed != 0 ? static_cast<double>(m.drawn) / static_cast<double>(m.fed) : 0;
    m.ratioToPaced = r.liveCpu / r.pacedCpu;
    m.ratioToSerial = r.liveCpu / r.serialCpu;
    return m;
}

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// The CPUs the process may run on, as "11,12,13,14".
std::string allowedCpuList() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::string list;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    }
    return list;
}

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

kb::Look lookOf(KALMO_HWND window, const kb::WallLayout &layout, const Clip &clip, const Resolution &resolution) {
    std::vector<uint8_t> bgra(static_cast<size_t>(layout.width) * static_cast<size_t>(layout.height) * 4);
    int32_t w = 0, h = 0;
    if (kalmo_host_read_window(window, bgra.data(), bgra.size(), &w, &h) != KALMO_OK || w != layout.width ||
        h != layout.height) {
        return kb::Look{};
    }
    return kb::CompareWindow(bgra, w, h, clip.lastPicture.data(), resolution.width, resolution.height);
}

// Steps 1 to 4 of the header comment; false with *error set when the wall could not be set up.
bool runLive(const Clip &clip, RunResult &r, std::string *error) {
    Wall wall;
    if (!wall.Open(r.layout, r.channels, error)) return false;
    const std::vector<KALMO_HANDLE> &handles = wall.Handles();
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
        r.rows[i].look = lookOf(wall.Windows()[i], r.layout, clip, *r.resolution);
    }
    return true;
}

// Step 5: false when plain libavcodec did not decode every frame of both passes.
bool runReferences(const Clip &clip, RunResult &r) {
    const size_t channels = static_cast<size_t>(r.channels);
    const int64_t expected = static_cast<int64_t>(channels * clip.units.size());
    const double cpu0 = processCpuSeconds();
    const Clock::time_point start = Clock::now();
    const int64_t paced = kb::DecodePaced(clip.units, channels);
    r.pacedWall = seconds(Clock::now() - start);
    const double cpu1 = processCpuSeconds();
    const int64_t serial = kb::DecodeBackToBack(clip.units, channels);
    r.pacedCpu = cpu1 - cpu0;
    r.serialCpu = processCpuSeconds() - cpu1;
    return paced == expected && serial == expected;
}

std::vector<RunResult> g_results;

void setCounters(benchmark::State &state, const RunResult &r, const Summary &m) {
    state.counters["cpus"] = r.cpus;
    state.counters["cores"] = m.cores;
    state.counters["paced_cores"] = m.pacedCores;
    state.counters["serial_cores"] = m.serialCores;
    state.counters["drawn_share"] = m.drawnShare;
    state.counters["lost"] = static_cast<double>(m.lost);
    state.counters["worst_depth"] = m.worstDepth;
    state.counters["age_max_ms"] = m.ageMaxMs;
    state.counters["windows_ok"] = m.windowsOk;
    state.counters["sustained"] = m.sustained ? 1 : 0;
}

void BM_LiveWall(benchmark::State &state, const Resolution *resolution, int32_t channels, const Clip *clip) {
    RunResult r;
    r.resolution = resolution;
    r.channels = channels;
    r.layout = kb::LayoutFor(resolution->hd, channels);
    r.cpus = allowedCpus();
    r.videoSeconds = static_cast<double>(clip->frames.size()) / kb::kFps;
    r.lastNumber = clip->lastNumber;
    for (auto _ : state) {
        std::string error;
        if (!runLive(*clip, r, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(r.liveWall);
    }
    // Outside the timed loop: Google Benchmark's CPU time is the live run's alone.
    if (!runReferences(*clip, r)) {
        state.SkipWithError("plain libavcodec did not decode every frame");
        return;
    }
    setCounters(state, r, summarise(r));
    g_results.push_back(std::move(r));
}

void printChannels(const RunResult &r) {
    std::printf("\n%s x %d, channel by channel (the last picture is number %d)\n", r.resolution->name, r.channels,
                r.lastNumber);
    std::printf("%7s %5s %6s %6s %6s %5s %6s %6s %7s %7s %6s %4s %6s %6s %6s\n", "channel", "fed", "taken", "shown",
                "drawn", "lost", "depth", "peak", "age_ms", "age_max", "errors", "mode", "corr", "error", "number");
    for (size_t i = 0; i < r.rows.size(); ++i) {
        const ChannelRow &row = r.rows[i];
        const kalmo_host_channel_stats &s = row.last;
        const char *mode = s.fallback != 0 ? "fb" : s.renderer_mode == 2 ? "surf" : s.renderer_mode == 1 ? "rgb" : "-";
        std::printf("%7zu %5llu %6llu %6llu %6llu %5llu %6u %6u %7u %7u %6llu %4s %6.3f %6.1f %6d\n", i,
                    static_cast<unsigned long long>(row.fed), static_cast<unsigned long long>(s.frames_taken),
                    static_cast<unsigned long long>(s.pictures_shown), static_cast<unsigned long long>(s.pictures_drawn),
                    static_cast<unsigned long long>(s.frames_dropped + s.frames_discarded), row.sampledPeak,
                    s.queued_peak, s.frame_age_last_ms, s.frame_age_max_ms,
                    static_cast<unsigned long long>(s.decode_errors), mode, row.look.correlation, row.look.meanError,
                    row.look.frameNumber);
    }
}

void printSummary(const Options &options, const std::vector<std::string> &notes) {
    std::printf("\nLive walls, %d s at %d fps per run, on %d CPU(s); sustained: every frame drawn, none lost, "
                "depth <= %u after 1 s, window shows the last picture\n",
                options.seconds, kb::kFps, allowedCpus(), kTargetDepth + kDepthAllowance);
    std::printf("%-5s %3s %-17s %5s %5s %6s %5s %7s %5s %5s %7s %7s %7s %8s %9s\n", "size", "ch", "windows", "cores",
                "paced", "serial", "ratio", "drawn", "lost", "depth", "age_max", "late_ms", "windows", "s/r/fb",
                "sustained");
    for (const RunResult &r : g_results) {
        const Summary m = summarise(r);
        const std::string paths =
            std::to_string(m.surface) + "/" + std::to_string(m.rgb) + "/" + std::to_string(m.fallback);
        std::printf("%-5s %3d %-17s %5.2f %5.2f %6.2f %5.2f %6.1f%% %5llu %5u %7u %7.0f %4d/%-2d %8s %9s%s\n",
                    r.resolution->name, r.channels, r.layout.Describe().c_str(), m.cores, m.pacedCores, m.serialCores,
                    m.ratioToPaced, 100.0 * m.drawnShare, static_cast<unsigned long long>(m.lost), m.worstDepth,
                    m.ageMaxMs, r.feederLateMs, m.windowsOk, r.channels, paths.c_str(), m.sustained ? "yes" : "no",
                    r.drainTimedOut ? " (still busy 10 s after the last write)" : "");
    }
    for (const std::string &note : notes) std::printf("%s\n", note.c_str());
    std::printf("cores: live CPU / wall; paced: plain libavcodec, a thread per channel on the same schedule; serial: "
                "plain libavcodec on one thread, CPU / video seconds; ratio: live CPU / paced CPU; s/r/fb: channels "
                "drawing in surface mode, RGB mode, through the fallback\n");
}

// One run's figures, named as in the CSV header and the JSON rows.
struct Field {
    const char *name;
    std::string value;  // as written
    bool text;          // quoted in JSON
};

std::string formatted(const char *format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

std::vector<Field> fieldsOf(const Options &options, const RunResult &r) {
    const Summary m = summarise(r);
    const auto whole = [](uint64_t n) { return std::to_string(n); };
    const auto real = [](double x) { return formatted("%.3f", x); };
    return {
        {"resolution", r.resolution->name, true},
        {"width", whole(r.resolution->width), false},
        {"height", whole(r.resolution->height), false},
        {"channels", whole(r.channels), false},
        {"seconds", whole(options.seconds), false},
        {"layout_columns", whole(r.layout.columns), false},
        {"layout_rows", whole(r.layout.rows), false},
        {"window_width", whole(r.layout.width), false},
        {"window_height", whole(r.layout.height), false},
        {"cpus", whole(r.cpus), false},
        {"live_cpu_s", real(r.liveCpu), false},
        {"live_wall_s", real(r.liveWall), false},
        {"cores", real(m.cores), false},
        {"paced_cpu_s", real(r.pacedCpu), false},
        {"paced_wall_s", real(r.pacedWall), false},
        {"paced_cores", real(m.pacedCores), false},
        {"serial_cpu_s", real(r.serialCpu), false},
        {"serial_cores", real(m.serialCores), false},
        {"frames_fed", whole(m.fed), false},
        {"pictures_shown", whole(m.shown), false},
        {"pictures_drawn", whole(m.drawn), false},
        {"drawn_share", formatted("%.4f", m.drawnShare), false},
        {"frames_lost", whole(m.lost), false},
        {"decode_errors", whole(m.decodeErrors), false},
        {"worst_depth", whole(m.worstDepth), false},
        {"frame_age_max_ms", whole(m.ageMaxMs), false},
        {"windows_ok", whole(static_cast<uint64_t>(m.windowsOk)), false},
        {"surface_channels", whole(static_cast<uint64_t>(m.surface)), false},
        {"rgb_channels", whole(static_cast<uint64_t>(m.rgb)), false},
        {"fallback_channels", whole(static_cast<uint64_t>(m.fallback)), false},
        {"feeder_late_max_ms", formatted("%.1f", r.feederLateMs), false},
        {"write_failures", whole(r.writeFailures), false},
        {"drain_timed_out", r.drainTimedOut ? "1" : "0", false},
        {"sustained", m.sustained ? "1" : "0", false},
    };
}

// The CSV header (the fields' names) or a run's line.
void writeCsv(std::FILE *csv, const std::vector<Field> &fields, bool names) {
    for (size_t i = 0; i < fields.size(); ++i) {
        std::fprintf(csv, "%s%s", i == 0 ? "" : ",", names ? fields[i].name : fields[i].value.c_str());
    }
    std::fprintf(csv, "\n");
    std::fflush(csv);
}

void writeCsvHeader(std::FILE *csv) {
    RunResult blank;
    blank.resolution = &kResolutions[0];
    writeCsv(csv, fieldsOf(Options{}, blank), true);
}

// The first "model name" line of /proc/cpuinfo, or "".
std::string cpuModel() {
    std::FILE *f = std::fopen("/proc/cpuinfo", "r");
    if (f == nullptr) return "";
    char line[512];
    std::string model;
    while (model.empty() && std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "model name", 10) != 0) continue;
        const char *colon = std::strchr(line, ':');
        if (colon == nullptr) continue;
        model = colon + 1;
        model.erase(0, model.find_first_not_of(" \t"));
        model.erase(model.find_last_not_of(" \t\r\n") + 1);
    }
    std::fclose(f);
    return model;
}

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The whole sweep so far as one JSON object: the machine, then a row per run with the CSV's
// fields. Rewritten after every run, so an interrupted sweep leaves the runs it finished.
bool writeJson(const std::string &path, const Options &options, const std::vector<RunResult> &results) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f,
                 "{\n  \"cpu_model\": %s,\n  \"machine_cpus\": %u,\n  \"cpus\": %d,\n  \"cpu_list\": \"%s\",\n"
                 "  \"seconds\": %d,\n",
                 jsonString(cpuModel()).c_str(), std::thread::hardware_concurrency(), allowedCpus(),
                 allowedCpuList().c_str(), options.seconds);
    std::fprintf(f, "  \"rows\": [");
    for (size_t k = 0; k < results.size(); ++k) {
        std::vector<Field> fields = fieldsOf(options, results[k]);
        // The reference's cores: plain libavcodec, a thread per channel on the same schedule.
        fields.push_back({"ref_cores", formatted("%.3f", summarise(results[k]).pacedCores), false});
        std::fprintf(f, "%s\n    {", k == 0 ? "" : ",");
        for (size_t i = 0; i < fields.size(); ++i) {
            // JSON has no NaN or infinity: such a figure is written as null.
            const std::string value = fields[i].text ? jsonString(fields[i].value)
                                      : std::isfinite(std::strtod(fields[i].value.c_str(), nullptr)) ? fields[i].value
                                                                                                     : "null";
            std::fprintf(f, "%s\"%s\": %s", i == 0 ? "" : ", ", fields[i].name, value.c_str());
        }
        std::fprintf(f, "}");
    }
    std::fprintf(f, "%s]\n}\n", results.empty() ? "" : "\n  ");
    return std::fclose(f) == 0;
}

// The console reporter, printing the machine context once for the many runs of the sweep.
class SweepReporter : public benchmark::ConsoleReporter {
public:
    SweepReporter() : ConsoleReporter(OO_Tabular) {}
    bool ReportContext(const Context &context) override {
        if (m_contextPrinted) return true;
        m_contextPrinted = true;
        return ConsoleReporter::ReportContext(context);
    }

private:
    bool m_contextPrinted = false;
};

// ---- Arguments ----

std::vector<std::string> splitList(const char *text) {
    std::vector<std::string> items;
    std::string item;
    for (const char *p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            if (!item.empty()) items.push_back(item);
            item.clear();
            if (*p == '\0') break;
        } else {
            item += *p;
        }
    }
    return items;
}

bool parseResolutions(const char *text, Options *options) {
    options->resolutions.clear();
    for (const std::string &name : splitList(text)) {
        const Resolution *found = nullptr;
        for (const Resolution &r : kResolutions) found = name == r.name ? &r : found;
        if (found == nullptr) {
            std::fprintf(stderr, "unknown resolution '%s' (cif, d1, 720p, 1080p)\n", name.c_str());
            return false;
        }
        if (std::find(options->resolutions.begin(), options->resolutions.end(), found) == options->resolutions.end()) {
            options->resolutions.push_back(found);
        }
    }
    return !options->resolutions.empty();
}

// A whole number from low to high, or -1.
long parseNumber(const std::string &text, long low, long high) {
    char *end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    return end == text.c_str() || *end != '\0' || n < low || n > high ? -1 : n;
}

bool parseChannels(const char *text, Options *options) {
    options->channels.clear();
    for (const std::string &item : splitList(text)) {
        const long n = parseNumber(item, 1, 32);
        if (n < 0) {
            std::fprintf(stderr, "channel counts are 1..32, not '%s'\n", item.c_str());
            return false;
        }
        options->channels.push_back(static_cast<int32_t>(n));
    }
    std::sort(options->channels.begin(), options->channels.end());
    options->channels.erase(std::unique(options->channels.begin(), options->channels.end()), options->channels.end());
    return !options->channels.empty();
}

// Takes this program's own arguments out of argv; the rest go to Google Benchmark.
bool parseOptions(int *argc, char **argv, Options *options) {
    for (const Resolution &r : kResolutions) options->resolutions.push_back(&r);
    options->channels.assign(std::begin(kChannelCounts), std::end(kChannelCounts));
    int kept = 1;
    bool ok = true;
    for (int i = 1; i < *argc && ok; ++i) {
        const char *a = argv[i];
        if (std::strncmp(a, "--resolutions=", 14) == 0) {
            ok = parseResolutions(a + 14, options);
        } else if (std::strncmp(a, "--channels=", 11) == 0) {
            ok = parseChannels(a + 11, options);
        } else if (std::strncmp(a, "--seconds=", 10) == 0) {
            const long n = parseNumber(a + 10, 1, 3600);
            ok = n > 0;
            if (!ok) std::fprintf(stderr, "seconds must be a whole number from 1 to 3600, not '%s'\n", a + 10);
            options->seconds = static_cast<int>(n);
        } else if (std::strncmp(a, "--csv=", 6) == 0 && a[6] != '\0') {
            options->csvPath = a + 6;
        } else if (std::strncmp(a, "--json=", 7) == 0 && a[7] != '\0') {
            options->jsonPath = a + 7;
        } else if (std::strcmp(a, "--per-channel") == 0) {
            options->perChannel = true;
        } else if (std::strcmp(a, "--stop-when-missed") == 0) {
            options->stopWhenMissed = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    return ok;
}

// ---- The sweep ----

enum class Outcome { kSustained, kMissed, kFailed };

// Runs one combination as its own benchmark.
Outcome runCombination(benchmark::BenchmarkReporter &reporter, const Resolution &resolution, int32_t channels,
                       const Clip &clip, const Options &options, std::FILE *csv) {
    const std::string name = std::string("LiveWall/") + resolution.name + "/" + std::to_string(channels);
    const kb::WallLayout layout = kb::LayoutFor(resolution.hd, channels);
    std::printf("%s: %d windows as %s on %dx%d\n", name.c_str(), channels, layout.Describe().c_str(),
                kb::kDesktopWidth, kb::kDesktopHeight);
    std::fflush(stdout);
    const size_t before = g_results.size();
    benchmark::RegisterBenchmark(name.c_str(), BM_LiveWall, &resolution, channels, &clip)
        ->Iterations(1)
        ->UseManualTime()
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::ClearRegisteredBenchmarks();
    if (g_results.size() == before) return Outcome::kFailed;
    const RunResult &r = g_results.back();
    if (csv != nullptr) writeCsv(csv, fieldsOf(options, r), false);
    if (!options.jsonPath.empty() && !writeJson(options.jsonPath, options, g_results)) {
        std::fprintf(stderr, "cannot write %s\n", options.jsonPath.c_str());
        return Outcome::kFailed;
    }
    if (options.perChannel) printChannels(r);
    return summarise(r).sustained ? Outcome::kSustained : Outcome::kMissed;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parseOptions(&argc, argv, &options)) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::FILE *csv = nullptr;
    if (!options.csvPath.empty()) {
        csv = std::fopen(options.csvPath.c_str(), "w");
        if (csv == nullptr) {
            std::fprintf(stderr, "cannot write %s\n", options.csvPath.c_str());
            return 2;
        }
        writeCsvHeader(csv);
    }
    if (!options.jsonPath.empty() && !writeJson(options.jsonPath, options, g_results)) {
        std::fprintf(stderr, "cannot write %s\n", options.jsonPath.c_str());
        if (csv != nullptr) std::fclose(csv);
        return 2;
    }
    SweepReporter reporter;
    std::vector<std::string> notes;
    int failures = 0;
    for (const Resolution *resolution : options.resolutions) {
        const Clip clip = makeClip(*resolution, options.seconds);
        if (!clip.error.empty()) {
            notes.push_back(std::string(resolution->name) + ": no clip: " + clip.error);
            ++failures;
            continue;
        }
        for (size_t i = 0; i < options.channels.size(); ++i) {
            const Outcome outcome = runCombination(reporter, *resolution, options.channels[i], clip, options, csv);
            failures += outcome == Outcome::kFailed ? 1 : 0;
            if (outcome == Outcome::kSustained || !options.stopWhenMissed || i + 1 == options.channels.size()) continue;
            notes.push_back(std::string(resolution->name) + ": not run above " +
                            std::to_string(options.channels[i]) + " channels (that count was not sustained)");
            break;
        }
    }
    if (csv != nullptr) std::fclose(csv);
    benchmark::Shutdown();
    printSummary(options, notes);
    return failures == 0 ? 0 : 1;
}
