// Recording files: the reader's seeks over a big generated recording, and file playback through
// the C interface, each beside a reference doing the same work in the same run.
//
//   bench_file [--file-mib=N] [--seconds=N] [--dir=PATH] [Google Benchmark flags]
//
// Defaults: a 1024 MiB recording, 4 s of pictures per playback run, files in TMPDIR (or /tmp),
// removed at the end. The recordings repeat one group of pictures encoded by libx264: its framed
// bytes are written again and again with the timestamps (and key-frame times) moved on, so a
// big file is quick to make. The page cache holds the files once they are written, so every
// read below, ours and the reference's, is served from memory.
//
// Cases (ours beside the reference, side_by_side.h; the table at the end gives the figures):
//   FrameIndexSeek    CAVFile::SeekToFrameIndex(n) from offset 0 on the 1080p recording, n the
//                     moves that reach the last frame a forward scan can find; beside a plain
//                     sequential read (platform::File, 1 MiB pieces into a page-aligned buffer)
//                     of the bytes the walk covers.
//                     Goal: at most 1.2 x the read's time.
//   DateTimeSeek/P    CAVFile::SeekToTime on a layout-A copy of the recording (full-form key-frame
//                     times, the short form on the two frames the header's start and end come
//                     from, a model row of stream type 0x1000201; the reader's date from a
//                     layout-B file opened before), to the date-time whose share of the span is
//                     P's share of the file; the frame landed on is reported in seconds from the
//                     target. Beside the engine's byte-offset seek (CAVFile::Seek, then
//                     FindKeyFrame) to the same point P: 1 MiB before the end, half, 4 MiB
//                     before the end. Before each timed seek the reader is
//                     moved to the start of the file, untimed, so no seek finds the bytes of the
//                     one before. Goal: within 2 x of each other.
//   PlayRate4/1080p   KALMO_OpenFileDecoderRP3, KALMO_StartPlay into a visible 960 x 540 host
//                     window, KALMO_PCSetRate(h, 4) (16 x 25 fps: 400 pictures/s asked); pictures
//                     counted by the picture sink (repeats not counted), timed from the 25th on;
//                     then paused, and the window read back must show the source picture of the
//                     last frame the sink saw (wall_layout.h, ShowsPicture); beside
//                     plain libavcodec decoding the same frames on one thread (plain_h264.h).
//                     Goal: at least 0.9 x min(400, libavcodec's pictures/s).
//   KeyFramesRate4/d1 the same with KALMO_PCSetFrameInterval(h, 40) too, on a D1 recording with a
//                     group of 12: key frames shown per second (pictures whose timestamp is a key
//                     frame's); beside a plain 40 ms periodic loop, the 25 ticks/s the interval
//                     asks for. Goal: at least 0.9 x 25 key frames/s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "file/av_file.h"
#include "kalmo.h"
#include "kalmo_host.h"
#include "live/device_models.h"
#include "plain_h264.h"
#include "platform/file.h"
#include "side_by_side.h"
#include "streamgen/recording.h"
#include "streamgen/streamgen.h"
#include "wall_layout.h"

namespace {

namespace sg = kalmo::streamgen;
namespace kb = kalmo::bench;
using kb::Clock;
using kalmo::CAVFile;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kBlock = kalmo::kScanBlockBytes;
constexpr int64_t kFrameIndexStep = 4096;     // the reader's move between frame-index scans
constexpr int64_t kPieceBytes = kMiB;         // the reference read's pieces
constexpr uintptr_t kPageBytes = 4096;
constexpr uint32_t kIntervalUs = 40000;       // 25 fps
constexpr uint64_t kFirstTimestampUs = 1000000;
constexpr uint32_t kTimeSeekStreamType = 0x1000201;
constexpr int32_t kRate = 4;                  // 2^4 x normal speed
constexpr double kAskedPictures = 25.0 * 16;  // pictures/s that rate 4 asks of 25 fps
constexpr int32_t kTickMs = 40;
constexpr double kAskedTicks = 1000.0 / kTickMs;
constexpr uint64_t kWarmUpPictures = 25;      // playback is timed from this picture on
// 2026-01-01 10:00:00; the default recordings end the same day, as a layout-A file's start and
// end (times of day) must for a date-time seek.
constexpr sg::DateTimeBytes kRecordingStart = {26, 1, 1, 10, 0, 0};

struct Options {
    int64_t fileMiB = 1024;
    int seconds = 4;
    std::string dir;
};

// A frame tag of a recording: offset and kind (1 key, 2 other video frame).
struct Tag {
    int64_t at;
    uint32_t kind;
};

// A recording made of one group of pictures repeated.
struct GopFile {
    std::string path;
    int64_t size = 0;
    int64_t gopBytes = 0;
    uint32_t gopFrames = 0;
    uint32_t repeats = 0;
    int32_t width = 0, height = 0;
    sg::VideoOptions video;                    // how the group was encoded: its source pictures
    std::vector<Tag> tags;                     // every frame, in file order
    std::vector<std::vector<uint8_t>> units;   // the group's access units, zero padding appended
    uint64_t frames() const { return uint64_t{gopFrames} * repeats; }
    // Frame number of a timestamp, and whether that frame is a key frame.
    bool isKeyTimestamp(uint64_t timestampUs) const {
        if (timestampUs < kFirstTimestampUs || gopFrames == 0) return false;
        const uint64_t k = (timestampUs - kFirstTimestampUs) / kIntervalUs;
        return (timestampUs - kFirstTimestampUs) % kIntervalUs == 0 && k % gopFrames == 0;
    }
};

void putLe64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint8_t bcd(uint32_t v) { return static_cast<uint8_t>((v / 10) << 4 | v % 10); }

bool writeAll(int fd, const uint8_t *data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Writes the recording of units (one group) repeated until at least targetBytes, with the
// options' header layout and key-frame time form; false with *error set.
bool makeGopFile(const std::vector<sg::AccessUnit> &units, sg::RecordingOptions options, int64_t targetBytes,
                 const std::string &path, GopFile *out, std::string *error) {
    options.framing.startTimestampUs = kFirstTimestampUs;
    options.framing.frameIntervalUs = kIntervalUs;
    options.framing.startTime = kRecordingStart;
    std::vector<uint8_t> bytes;
    sg::RecordingSummary summary;
    if (!sg::WriteRecording({units}, options, &bytes, &summary)) {
        *error = "the recording writer refused the group";
        return false;
    }
    const size_t head = summary.firstFrameOffset;
    const int64_t gop = static_cast<int64_t>(bytes.size() - head);
    const uint32_t repeats =
        static_cast<uint32_t>(std::max<int64_t>(1, (targetBytes - static_cast<int64_t>(head) + gop - 1) / gop));
    const uint64_t groupUs = uint64_t{kIntervalUs} * units.size();
    if (options.layout == sg::HeaderLayout::Description) {
        // The description's end time: the last frame of the last repeat.
        sg::DateTimeBytes end{};
        if (!sg::AddSeconds(kRecordingStart, (groupUs * repeats - kIntervalUs) / 1000000, &end)) {
            *error = "the recording's end time is no date";
            return false;
        }
        options.description.end = end;
        if (!sg::WriteRecording({units}, options, &bytes, &summary) || summary.firstFrameOffset != head) {
            *error = "the recording writer refused the end time";
            return false;
        }
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot write " + path;
        return false;
    }
    bool ok = writeAll(fd, bytes.data(), head);
    std::vector<uint8_t> group(bytes.begin() + static_cast<ptrdiff_t>(head), bytes.end());
    out->tags.clear();
    out->tags.reserve(summary.pictures.size() * repeats);
    for (uint32_t r = 0; r < repeats && ok; ++r) {
        for (const sg::FramedPicture &p : summary.pictures) {
            uint8_t *frame = group.data() + (p.offset - head);
            const uint64_t number = uint64_t{r} * units.size() + p.unit;
            putLe64(frame + 16, kFirstTimestampUs + number * kIntervalUs);
            if (p.key && options.framing.keyTimes == sg::KeyFrameTime::Full) {
                sg::DateTimeBytes t{};
                sg::AddSeconds(kRecordingStart, number * kIntervalUs / 1000000, &t);
                frame[8] = bcd(t[1]);
                frame[9] = bcd(t[0]);
                frame[10] = bcd(t[5]);
                frame[11] = bcd(t[4]);
                frame[12] = bcd(t[3]);
                frame[13] = bcd(t[2]);
            }
            out->tags.push_back({static_cast<int64_t>(head) + int64_t{r} * gop + static_cast<int64_t>(p.offset - head),
                                 p.key ? 1u : 2u});
        }
        ok = writeAll(fd, group.data(), group.size());
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        *error = "writing " + path + " failed";
        return false;
    }
    out->path = path;
    out->size = static_cast<int64_t>(head) + gop * repeats;
    out->gopBytes = gop;
    out->gopFrames = static_cast<uint32_t>(units.size());
    out->repeats = repeats;
    out->units.clear();
    for (const sg::AccessUnit &u : units) {
        std::vector<uint8_t> padded(u.bytes);
        padded.resize(padded.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        out->units.push_back(std::move(padded));
    }
    return true;
}

bool encodeGroup(int32_t width, int32_t height, int32_t gop, uint32_t seed, std::vector<sg::AccessUnit> *units,
                 sg::VideoOptions *options, std::string *error) {
    sg::VideoOptions &video = *options;
    video.width = width;
    video.height = height;
    video.frames = gop;
    video.gop = gop;
    video.profile = "main";
    video.seed = seed;
    std::vector<std::vector<sg::AccessUnit>> channels;
    if (!sg::EncodeChannels(video, 1, &channels, error)) return false;
    *units = std::move(channels[0]);
    return true;
}

// ---- The frame-index walk, worked out from the file's tags ----

// The reader's forward block scan over the known tags: the frame found (at a block offset
// above 0; one at offset 0 narrows the kinds), or -1; *readEnd: end of the bytes it read.
int64_t scanForward(const std::vector<Tag> &tags, int64_t size, int64_t from, uint32_t kinds, int64_t *readEnd) {
    for (int64_t b = from;; b += kBlock) {
        if (b > size) return -1;
        if (b + kBlock > size) {
            *readEnd = size;
            return -1;
        }
        *readEnd = b + kBlock;
        auto it = std::lower_bound(tags.begin(), tags.end(), b, [](const Tag &t, int64_t at) { return t.at < at; });
        while (it != tags.end() && it->at + 8 <= b + kBlock && (it->kind & kinds) == 0) ++it;
        if (it == tags.end() || it->at + 8 > b + kBlock) continue;
        if (it->at > b) return it->at;
        kinds = it->kind;
    }
}

// The reader's backward block scan for a key frame from offset from: the blocks before it, each
// searched from its start, a frame at block offset 0 not counting; -1 when none is found.
int64_t scanBackwardForKey(const std::vector<Tag> &tags, int64_t from) {
    for (int64_t b = from - kBlock; b >= 0; b -= kBlock) {
        auto it = std::lower_bound(tags.begin(), tags.end(), b, [](const Tag &t, int64_t at) { return t.at < at; });
        while (it != tags.end() && it->at + 8 <= b + kBlock && it->kind != 1) ++it;
        if (it != tags.end() && it->at + 8 <= b + kBlock && it->at > b) return it->at;
    }
    return -1;
}

// A layout-A file takes its start and end from the short-form time (hour 14, minute 13, second
// 12) of the key frame a forward scan from the header's end finds and of the one a backward
// scan from the file's end finds. Those two frames get the short form of their time, and a full
// form that is no date (month 0), as a recorder writes them; every other key frame keeps its
// full form. False with *error set.
bool putShortFormEnds(const GopFile &f, std::string *error) {
    int64_t readEnd = 0;
    const int64_t ends[2] = {scanForward(f.tags, f.size, kalmo::kFileHeaderBytes, 1, &readEnd),
                             scanBackwardForKey(f.tags, f.size)};
    const int fd = ::open(f.path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ends[0] >= 0 && ends[1] >= 0;
    for (int64_t at : ends) {
        if (!ok) break;
        auto it = std::lower_bound(f.tags.begin(), f.tags.end(), at, [](const Tag &t, int64_t x) { return t.at < x; });
        const uint64_t number = static_cast<uint64_t>(it - f.tags.begin());  // one tag per frame, in order
        sg::DateTimeBytes t{};
        sg::AddSeconds(kRecordingStart, number * kIntervalUs / 1000000, &t);
        const uint8_t month = 0;
        const uint8_t shortForm[3] = {bcd(t[5]), bcd(t[4]), bcd(t[3])};
        ok = ::pwrite(fd, &month, 1, at + 8) == 1 && ::pwrite(fd, shortForm, 3, at + 12) == 3;
    }
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok) *error = "the start and end frames of " + f.path + " cannot be written";
    return ok;
}

struct Walk {
    int32_t moves = 0;      // n: every move's scan found a frame
    int64_t landed = -1;    // the frame the last scan found
    int64_t readEnd = 0;    // end of the bytes the walk read
};

Walk walkToTheEnd(const GopFile &f) {
    Walk w;
    int64_t readEnd = 0;
    int64_t at = scanForward(f.tags, f.size, 0, 3, &readEnd);
    while (at >= 0) {
        w.landed = at;
        w.readEnd = readEnd;
        const int64_t next = scanForward(f.tags, f.size, at + kFrameIndexStep, 3, &readEnd);
        if (next < 0) break;
        ++w.moves;
        at = next;
    }
    return w;
}

// ---- Results for the summary table ----

struct Row {
    std::string name;
    std::string ours, reference;  // what each side did
    double oursRate = 0, referenceRate = 0;
    std::string unit;
    std::string figure;           // the goal's figure, computed
    bool met = false;
    std::string note;
};
std::vector<Row> g_rows;

// Google Benchmark may call a case more than once (to size its iterations): the last call's
// figures are the ones kept.
void keepRow(const Row &row) {
    for (Row &r : g_rows) {
        if (r.name == row.name) {
            r = row;
            return;
        }
    }
    g_rows.push_back(row);
}

void renameCounters(benchmark::State &state, const char *unit) {
    const std::string ours = std::string("ours_") + unit + "_per_second";
    const std::string reference = std::string("reference_") + unit + "_per_second";
    state.counters[ours] = state.counters["ours_pixels_per_second"];
    state.counters[reference] = state.counters["libyuv_pixels_per_second"];
    state.counters["ratio_to_reference"] = state.counters["ratio_to_libyuv"];
    for (const char *name : {"ours_pixels_per_second", "libyuv_pixels_per_second", "ratio_to_libyuv"}) {
        state.counters.erase(name);
    }
}

std::string mib(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
    return text;
}

// ---- FrameIndexSeek ----

void BM_FrameIndexSeek(benchmark::State &state, const GopFile *f) {
    const Walk walk = walkToTheEnd(*f);
    CAVFile reader;
    uint32_t mask = 0;
    kalmo::platform::File plain;
    if (walk.landed < 0 || reader.Open(f->path.c_str(), &mask) != 0 || !plain.open(f->path)) {
        state.SkipWithError("the recording cannot be opened or holds no frame");
        return;
    }
    // A page-aligned piece: the system's copy from its file cache runs several times slower on
    // some processors into a buffer that starts a few bytes past a page boundary (where
    // malloc puts big blocks), and the reference is the read at its best.
    std::vector<uint8_t> storage(kPieceBytes + kPageBytes);
    uint8_t *piece = storage.data() + (kPageBytes - reinterpret_cast<uintptr_t>(storage.data()) % kPageBytes) % kPageBytes;
    uint32_t status = 0;
    int64_t landed = -1, readBytes = 0;
    kb::timeSideBySide(
        state, static_cast<double>(walk.readEnd),
        [&] {
            status = reader.SeekToFrameIndex(walk.moves, false);
            landed = reader.Tell();
        },
        [&] {
            plain.seek(0, kalmo::platform::File::Origin::Begin);
            readBytes = 0;
            while (readBytes < walk.readEnd) {
                const size_t want = static_cast<size_t>(std::min<int64_t>(kPieceBytes, walk.readEnd - readBytes));
                const size_t got = plain.read(piece, want);
                if (got == 0) break;
                readBytes += static_cast<int64_t>(got);
            }
            benchmark::DoNotOptimize(piece);
        });
    if (status != 0 || landed != walk.landed || readBytes != walk.readEnd) {
        const std::string why = "SeekToFrameIndex " + std::to_string(status) + " at " + std::to_string(landed) +
                                ", the walk over the tags lands at " + std::to_string(walk.landed) +
                                "; the reference read " + std::to_string(readBytes) + " bytes";
        state.SkipWithError(why.c_str());
        return;
    }
    renameCounters(state, "bytes");
    const double timeRatio = 1.0 / state.counters["ratio_to_reference"];
    state.counters["time_vs_read"] = timeRatio;  // goal: 1.2 or less
    state.counters["n"] = walk.moves;
    state.counters["bytes"] = static_cast<double>(walk.readEnd);
    Row row;
    row.name = "FrameIndexSeek";
    row.ours = "SeekToFrameIndex(" + std::to_string(walk.moves) + ") to " + std::to_string(walk.landed);
    row.reference = "read " + mib(walk.readEnd) + " in 1 MiB pieces";
    row.oursRate = state.counters["ours_bytes_per_second"] / kMiB;
    row.referenceRate = state.counters["reference_bytes_per_second"] / kMiB;
    row.unit = "MiB/s";
    char figure[64];
    std::snprintf(figure, sizeof figure, "time %.2f x the read (goal <= 1.2)", timeRatio);
    row.figure = figure;
    row.met = timeRatio <= 1.2;
    row.note = "file " + mib(f->size) + ", walk covers " + std::to_string(walk.readEnd) + " bytes";
    keepRow(row);
}

// ---- DateTimeSeek ----

struct SeekPoint {
    const char *name;
    int64_t fromEnd;  // -1: half the file
};
constexpr SeekPoint kSeekPoints[] = {{"end-1MiB", kMiB}, {"half", -1}, {"end-4MiB", 4 * kMiB}};

int32_t secondsOfDay(const uint8_t t[6]) { return t[3] * 3600 + t[4] * 60 + t[5]; }

void BM_DateTimeSeek(benchmark::State &state, const GopFile *layoutB, const GopFile *copy, const SeekPoint *point) {
    CAVFile byTime, byOffset;
    uint32_t mask = 0;
    // A layout-A header fills in the time of day only; the date stays what the reader had, here
    // the layout-B recording's 2026-01-01, as for a reader that played a layout-B file before.
    const bool primed = byTime.Open(layoutB->path.c_str(), &mask) == 0 && byTime.Close() == 1;
    if (!primed || byTime.Open(copy->path.c_str(), &mask) != 0 || byOffset.Open(layoutB->path.c_str(), &mask) != 0) {
        state.SkipWithError("a recording cannot be opened");
        return;
    }
    if (byTime.HeaderStreamType() != kTimeSeekStreamType) {
        state.SkipWithError("the copy's header is not read as layout A of stream type 0x1000201");
        return;
    }
    const int64_t offset = point->fromEnd < 0 ? layoutB->size / 2 : layoutB->size - point->fromEnd;
    // The target: the date-time whose share of the span from start to end is offset's share of
    // the usable length (as near as whole seconds come).
    uint8_t start[8] = {}, end[8] = {};
    byTime.GetTimes(start, end, nullptr);
    const int32_t span = kalmo::DateTimeDifference(end, start);
    const int64_t usable = byTime.GetLength();
    const int32_t step = usable > 0 ? static_cast<int32_t>(std::llround(static_cast<double>(offset) /
                                                                        static_cast<double>(usable) * span))
                                    : 0;
    const int32_t t = secondsOfDay(start) + step;
    const uint8_t target[6] = {start[0], start[1], start[2], static_cast<uint8_t>(t / 3600),
                               static_cast<uint8_t>(t / 60 % 60), static_cast<uint8_t>(t % 60)};
    const int64_t aimed = span != 0 ? static_cast<int64_t>(static_cast<double>(step) / span * usable) : -1;
    auto moveToStart = [](CAVFile &reader) {
        uint64_t length = 0;
        reader.Seek(0, 0);
        reader.FindKeyFrame(&length, false);
    };
    int answer = -1;
    uint32_t seekStatus = 1;
    int64_t byTimeAt = -1, byOffsetAt = -1;
    kb::timeSideBySide(
        state, 1.0,
        [&] {
            moveToStart(byTime);
            const auto t0 = Clock::now();
            answer = byTime.SeekToTime(target);
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            byTimeAt = byTime.Tell();
            return seconds;
        },
        [&] {
            moveToStart(byOffset);
            const auto t0 = Clock::now();
            uint64_t length = 0;
            seekStatus = byOffset.Seek(offset, 0);
            if (seekStatus == 0) byOffset.FindKeyFrame(&length, false);
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            byOffsetAt = byOffset.Tell();
            return seconds;
        });
    if (seekStatus != 0) {
        state.SkipWithError("the byte-offset seek failed");
        return;
    }
    renameCounters(state, "seeks");
    const double timeRatio = 1.0 / state.counters["ratio_to_reference"];
    state.counters["time_vs_offset_seek"] = timeRatio;  // goal: 0.5 to 2
    state.counters["answer"] = answer;
    Row row;
    row.name = std::string("DateTimeSeek/") + point->name;
    char text[200];
    std::snprintf(text, sizeof text, "SeekToTime(%02d-%02d-%02d %02d:%02d:%02d) = %d, at %lld", target[0], target[1],
                  target[2], target[3], target[4], target[5], answer, static_cast<long long>(byTimeAt));
    row.ours = text;
    std::snprintf(text, sizeof text, "Seek(%lld) + FindKeyFrame, at %lld", static_cast<long long>(offset),
                  static_cast<long long>(byOffsetAt));
    row.reference = text;
    row.oursRate = state.counters["ours_seeks_per_second"];
    row.referenceRate = state.counters["reference_seeks_per_second"];
    row.unit = "seeks/s";
    std::snprintf(text, sizeof text, "time %.2f x the offset seek (goal 0.5..2)", timeRatio);
    row.figure = text;
    row.met = timeRatio >= 0.5 && timeRatio <= 2.0;
    // The frame landed on, as seconds after the target (one tag per frame, in order).
    const auto landed = std::lower_bound(copy->tags.begin(), copy->tags.end(), byTimeAt,
                                         [](const Tag &tag, int64_t at) { return tag.at < at; });
    const double late = static_cast<double>(landed - copy->tags.begin()) * kIntervalUs / 1e6 -
                        (secondsOfDay(target) - secondsOfDay(kRecordingStart.data()));
    std::snprintf(text, sizeof text,
                  "start %02d:%02d:%02d end %02d:%02d:%02d (span %d s), target's offset %lld; landed %+.1f MiB "
                  "from it, on the frame of %+.2f s",
                  start[3], start[4], start[5], end[3], end[4], end[5], span, static_cast<long long>(aimed),
                  static_cast<double>(byTimeAt - aimed) / kMiB, late);
    row.note = text;
    keepRow(row);
}

// ---- Playback through the C interface ----

// The picture sink: pictures shown (repeats not counted), key pictures among them, and the time
// of the warm-up picture and of the picture that completes the count asked for.
class PictureCount {
public:
    void arm(const GopFile *file, uint64_t wanted, bool keysOnly) {
        m_file = file;
        m_wanted = wanted;
        m_keysOnly = keysOnly;
        m_pictures.store(0);
        m_keys.store(0);
        m_done.store(false);
    }
    static void sink(void *user, const kalmo_host_picture *picture) {
        auto *self = static_cast<PictureCount *>(user);
        if (picture->repeat != 0 || self->m_file == nullptr) return;
        self->m_lastTimestamp.store(picture->timestamp);
        const uint64_t pictures = self->m_pictures.fetch_add(1) + 1;
        const bool key = self->m_file->isKeyTimestamp(picture->timestamp);
        const uint64_t keys = key ? self->m_keys.fetch_add(1) + 1 : self->m_keys.load();
        const uint64_t counted = self->m_keysOnly ? keys : pictures;
        if (counted == kWarmUpPictures && (!self->m_keysOnly || key)) {
            self->m_startNs.store(now());
            self->m_startPictures.store(pictures);
            self->m_startKeys.store(keys);
        }
        if (counted == kWarmUpPictures + self->m_wanted && (!self->m_keysOnly || key)) {
            self->m_endNs.store(now());
            self->m_endPictures.store(pictures);
            self->m_endKeys.store(keys);
            self->m_done.store(true);
        }
    }
    bool done() const { return m_done.load(); }
    double seconds() const { return static_cast<double>(m_endNs.load() - m_startNs.load()) * 1e-9; }
    uint64_t pictures() const { return m_endPictures.load() - m_startPictures.load(); }
    uint64_t keys() const { return m_endKeys.load() - m_startKeys.load(); }
    uint64_t picturesSoFar() const { return m_pictures.load(); }
    uint64_t lastTimestamp() const { return m_lastTimestamp.load(); }

private:
    static int64_t now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }
    const GopFile *m_file = nullptr;
    uint64_t m_wanted = 0;
    bool m_keysOnly = false;
    std::atomic<uint64_t> m_pictures{0}, m_keys{0}, m_lastTimestamp{0};
    std::atomic<int64_t> m_startNs{0}, m_endNs{0};
    std::atomic<uint64_t> m_startPictures{0}, m_startKeys{0}, m_endPictures{0}, m_endKeys{0};
    std::atomic<bool> m_done{false};
};
PictureCount g_count;

struct PlayRun {
    double seconds = -1;   // from the warm-up picture to the last one counted; -1 when not reached
    uint64_t pictures = 0, keys = 0;
    std::string error;
};

// Once the pictures are counted: pauses the playback, waits until no new picture arrives, and
// checks that the window shows the source picture of the last frame the sink saw (its pattern,
// levels and drawn frame number); false with *error set.
bool windowShowsLastPicture(const GopFile &f, KALMO_HANDLE h, KALMO_HWND window, std::string *error) {
    if (KALMO_PCPause(h, 1) != KALMO_OK) {
        *error = "KALMO_PCPause refused";
        return false;
    }
    uint64_t seen = g_count.picturesSoFar();
    for (int quiet = 0; quiet < 10;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const uint64_t now = g_count.picturesSoFar();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
    }
    const uint64_t timestamp = g_count.lastTimestamp();
    if (timestamp < kFirstTimestampUs || (timestamp - kFirstTimestampUs) % kIntervalUs != 0) {
        *error = "the last picture's timestamp " + std::to_string(timestamp) + " names no frame";
        return false;
    }
    const uint32_t index = static_cast<uint32_t>((timestamp - kFirstTimestampUs) / kIntervalUs % f.gopFrames);
    int32_t w = 0, h2 = 0;
    kalmo_host_read_window(window, nullptr, 0, &w, &h2);  // the size only
    std::vector<uint8_t> bgra(static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h2, 0)) * 4);
    if (bgra.empty() || kalmo_host_read_window(window, bgra.data(), bgra.size(), &w, &h2) != KALMO_OK) {
        *error = "the window cannot be read back";
        return false;
    }
    const std::vector<uint8_t> source = sg::SourcePicture(f.video, index);
    const kb::Look look = kb::CompareWindow(bgra, w, h2, source.data(), f.width, f.height);
    if (!kb::ShowsPicture(look, static_cast<int32_t>(index))) {
        char text[160];
        std::snprintf(text, sizeof text, "the window does not show frame %u (correlation %.3f, error %.1f, number %d)",
                      index, look.correlation, look.meanError, look.frameNumber);
        *error = text;
        return false;
    }
    return true;
}

// Opens the file, starts it in the window at rate 4 (and, when tickMs is set, the frame
// interval), waits until wanted pictures (key pictures with keysOnly) are counted after the
// warm-up, or the time limit passes, checks the window's picture, and closes the handle.
PlayRun playOnce(const GopFile &f, KALMO_HWND window, uint64_t wanted, bool keysOnly, int32_t tickMs,
                 double limitSeconds) {
    PlayRun run;
    g_count.arm(&f, wanted, keysOnly);
    KALMO_HANDLE h = KALMO_OpenFileDecoderRP3(f.path.c_str(), 0);
    if (h == nullptr) {
        run.error = "KALMO_OpenFileDecoderRP3 failed";
        return run;
    }
    const int32_t channel = 0;
    if (KALMO_StartPlay(h, &window, 1, &channel, 1, 0) != KALMO_OK || KALMO_PCSetRate(h, kRate) != 1 ||
        (tickMs != 0 && KALMO_PCSetFrameInterval(h, tickMs) != KALMO_OK)) {
        run.error = "start, rate or frame interval refused";
    } else {
        const Clock::time_point limit =
            Clock::now() + std::chrono::microseconds(static_cast<int64_t>(limitSeconds * 1e6));
        while (!g_count.done() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (g_count.done()) {
            run.seconds = g_count.seconds();
            run.pictures = g_count.pictures();
            run.keys = g_count.keys();
            windowShowsLastPicture(f, h, window, &run.error);
        } else {
            run.error = "only " + std::to_string(g_count.picturesSoFar()) + " pictures in " +
                        std::to_string(limitSeconds) + " s";
        }
    }
    KALMO_CloseDecoder(h);
    g_count.arm(nullptr, 0, false);
    return run;
}

void BM_PlayRate4(benchmark::State &state, const GopFile *f, const Options *options) {
    const uint64_t wanted = std::min<uint64_t>(static_cast<uint64_t>(options->seconds * kAskedPictures),
                                               f->frames() - kWarmUpPictures - 2 * f->gopFrames);
    KALMO_HWND window = kalmo_host_create_window(0, 0, 960, 540, 1);
    if (window == nullptr) {
        state.SkipWithError("no host window");
        return;
    }
    kalmo_host_set_picture_sink(&PictureCount::sink, &g_count);
    PlayRun last;
    int64_t decoded = 0;
    kb::timeSideBySide(
        state, static_cast<double>(wanted),
        [&] {
            last = playOnce(*f, window, wanted, false, 0, options->seconds * 10.0 + 10);
            if (!last.error.empty()) state.SkipWithError(last.error.c_str());
            return std::max(last.seconds, 1e-9);
        },
        [&] {
            // The same frames in the same order: the group again and again, from its key frame.
            kb::PlainDecoder decoder;
            for (uint64_t k = 0; k < kWarmUpPictures; ++k) decoder.Decode(&f->units[k % f->units.size()]);
            const auto t0 = Clock::now();
            decoded = 0;
            for (uint64_t k = kWarmUpPictures; k < kWarmUpPictures + wanted && decoded >= 0; ++k) {
                const int64_t got = decoder.Decode(&f->units[k % f->units.size()]);
                decoded = got < 0 ? -1 : decoded + got;
            }
            return std::chrono::duration<double>(Clock::now() - t0).count();
        });
    kalmo_host_set_picture_sink(nullptr, nullptr);
    kalmo_host_destroy_window(window);
    if (!last.error.empty()) return;
    if (decoded != static_cast<int64_t>(wanted) || last.pictures != wanted) {
        state.SkipWithError("libavcodec or the sink did not count every picture asked for");
        return;
    }
    renameCounters(state, "pictures");
    const double ours = state.counters["ours_pictures_per_second"];
    const double reference = state.counters["reference_pictures_per_second"];
    const double goal = 0.9 * std::min(kAskedPictures, reference);
    state.counters["goal_pictures_per_second"] = goal;
    Row row;
    row.name = "PlayRate4/" + std::to_string(f->height) + "p";
    row.ours = "C interface at rate 4, " + std::to_string(wanted) + " pictures from the sink";
    row.reference = "plain libavcodec, one thread";
    row.oursRate = ours;
    row.referenceRate = reference;
    row.unit = "pictures/s";
    char text[160];
    std::snprintf(text, sizeof text, "%.0f vs 0.9 x min(400, %.0f) = %.0f", ours, reference, goal);
    row.figure = text;
    row.met = ours >= goal;
    keepRow(row);
}

void BM_KeyFramesRate4(benchmark::State &state, const GopFile *f, const Options *options) {
    const uint64_t wanted = static_cast<uint64_t>(options->seconds * kAskedTicks);
    KALMO_HWND window = kalmo_host_create_window(0, 0, f->width / 2, f->height / 2, 1);
    if (window == nullptr) {
        state.SkipWithError("no host window");
        return;
    }
    kalmo_host_set_picture_sink(&PictureCount::sink, &g_count);
    PlayRun last;
    int64_t ticks = 0;
    kb::timeSideBySide(
        state, static_cast<double>(wanted),
        [&] {
            last = playOnce(*f, window, wanted, true, kTickMs, options->seconds * 4.0 + 10);
            if (!last.error.empty()) state.SkipWithError(last.error.c_str());
            return std::max(last.seconds, 1e-9);
        },
        [&] {
            // The frame interval's own pace: a plain periodic 40 ms loop for as many ticks.
            const auto t0 = Clock::now();
            ticks = 0;
            for (uint64_t k = 1; k <= wanted; ++k) {
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(kTickMs) * k);
                ++ticks;
            }
            return std::chrono::duration<double>(Clock::now() - t0).count();
        });
    kalmo_host_set_picture_sink(nullptr, nullptr);
    kalmo_host_destroy_window(window);
    if (!last.error.empty()) return;
    renameCounters(state, "key_frames");
    const double ours = state.counters["ours_key_frames_per_second"];
    const double reference = state.counters["reference_key_frames_per_second"];
    const double allPictures = static_cast<double>(last.pictures) / last.seconds;
    state.counters["pictures_per_second"] = allPictures;
    Row row;
    row.name = "KeyFramesRate4/" + std::to_string(f->width) + "x" + std::to_string(f->height);
    row.ours = "C interface, rate 4, interval 40 ms, group of " + std::to_string(f->gopFrames);
    row.reference = "plain 40 ms loop";
    row.oursRate = ours;
    row.referenceRate = reference;
    row.unit = "key frames/s";
    char text[160];
    std::snprintf(text, sizeof text, "%.1f key frames/s vs 0.9 x 25 = 22.5 (loop: %.1f ticks/s)", ours, reference);
    row.figure = text;
    row.met = ours >= 0.9 * kAskedTicks;
    std::snprintf(text, sizeof text, "last run: %.1f pictures/s in all, %llu key of %llu", allPictures,
                  static_cast<unsigned long long>(last.keys), static_cast<unsigned long long>(last.pictures));
    row.note = text;
    keepRow(row);
}

// ---- Summary and arguments ----

int allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

void printSummary(const std::vector<std::string> &made) {
    std::printf("\nRecording files on %d CPU(s)\n", allowedCpus());
    for (const std::string &line : made) std::printf("  %s\n", line.c_str());
    std::printf("%-24s %14s %14s %-12s %-4s %s\n", "case", "ours", "reference", "unit", "met", "goal figure");
    for (const Row &r : g_rows) {
        std::printf("%-24s %14.1f %14.1f %-12s %-4s %s\n", r.name.c_str(), r.oursRate, r.referenceRate,
                    r.unit.c_str(), r.met ? "yes" : "no", r.figure.c_str());
        std::printf("%-24s   ours: %s; reference: %s\n", "", r.ours.c_str(), r.reference.c_str());
        if (!r.note.empty()) std::printf("%-24s   %s\n", "", r.note.c_str());
    }
}

long parseNumber(const char *text, long low, long high) {
    char *end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return end == text || *end != '\0' || n < low || n > high ? -1 : n;
}

// Takes this program's own arguments out of argv; the rest go to Google Benchmark.
bool parseOptions(int *argc, char **argv, Options *options) {
    const char *tmp = std::getenv("TMPDIR");
    options->dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const char *a = argv[i];
        if (std::strncmp(a, "--file-mib=", 11) == 0) {
            options->fileMiB = parseNumber(a + 11, 8, 1 << 16);
            if (options->fileMiB < 0) {
                std::fprintf(stderr, "--file-mib takes 8..65536, not '%s'\n", a + 11);
                return false;
            }
        } else if (std::strncmp(a, "--seconds=", 10) == 0) {
            options->seconds = static_cast<int>(parseNumber(a + 10, 1, 600));
            if (options->seconds < 0) {
                std::fprintf(stderr, "--seconds takes 1..600, not '%s'\n", a + 10);
                return false;
            }
        } else if (std::strncmp(a, "--dir=", 6) == 0 && a[6] != '\0') {
            options->dir = a + 6;
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    return true;
}

std::string describe(const char *what, const GopFile &f) {
    char text[256];
    std::snprintf(text, sizeof text, "%s: %s, %lld bytes (%s), group of %u frames %lld bytes, %u repeats, %llu frames",
                  what, f.path.c_str(), static_cast<long long>(f.size), mib(f.size).c_str(), f.gopFrames,
                  static_cast<long long>(f.gopBytes), f.repeats, static_cast<unsigned long long>(f.frames()));
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parseOptions(&argc, argv, &options)) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const std::string base = options.dir + "/kalmo-bench-file-" + std::to_string(getpid());
    GopFile big, timed, keyed;
    std::string error;
    std::vector<std::string> made;
    std::vector<sg::AccessUnit> hd, d1;
    const auto t0 = Clock::now();
    sg::VideoOptions hdVideo, d1Video;
    bool ok = encodeGroup(1920, 1080, 25, 3, &hd, &hdVideo, &error) && encodeGroup(704, 576, 12, 4, &d1, &d1Video, &error);
    if (ok) {
        sg::RecordingOptions description;
        ok = makeGopFile(hd, description, options.fileMiB * kMiB, base + "-1080p.rec", &big, &error);
        big.width = 1920;
        big.height = 1080;
        big.video = hdVideo;
        sg::RecordingOptions device;
        device.layout = sg::HeaderLayout::Device;
        device.framing.keyTimes = sg::KeyFrameTime::Full;
        const kalmo::DeviceModel *row = nullptr;
        for (size_t i = 0; i < kalmo::kDeviceModelCount && row == nullptr; ++i) {
            if (kalmo::kDeviceModels[i].streamType == kTimeSeekStreamType) {
                row = &kalmo::kDeviceModels[i];
                device.device.modelRow = static_cast<uint32_t>(i);
            }
        }
        ok = ok && row != nullptr &&
             makeGopFile(hd, device, options.fileMiB * kMiB, base + "-1080p-layout-a.rec", &timed, &error) &&
             putShortFormEnds(timed, &error);
        // Enough groups of D1 for the key-frame runs, however far the reading thread runs ahead.
        ok = ok && makeGopFile(d1, description, static_cast<int64_t>(options.seconds + 4) * 16 * kMiB,
                               base + "-d1.rec", &keyed, &error);
        keyed.width = 704;
        keyed.height = 576;
        keyed.video = d1Video;
    }
    if (!ok) {
        std::fprintf(stderr, "bench_file: %s\n", error.c_str());
        for (const GopFile *f : {&big, &timed, &keyed}) {
            if (!f->path.empty()) ::unlink(f->path.c_str());
        }
        return 1;
    }
    made.push_back(describe("1080p", big));
    made.push_back(describe("1080p layout A, full-form times", timed));
    made.push_back(describe("D1", keyed));
    char line[96];
    std::snprintf(line, sizeof line, "encoded and written in %.1f s",
                  std::chrono::duration<double>(Clock::now() - t0).count());
    made.push_back(line);

    benchmark::RegisterBenchmark("FrameIndexSeek", BM_FrameIndexSeek, &big)
        ->Iterations(6)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (const SeekPoint &point : kSeekPoints) {
        benchmark::RegisterBenchmark((std::string("DateTimeSeek/") + point.name).c_str(), BM_DateTimeSeek, &big,
                                     &timed, &point)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("PlayRate4/1080p", BM_PlayRate4, &big, &options)
        ->Iterations(2)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("KeyFramesRate4/d1", BM_KeyFramesRate4, &keyed, &options)
        ->Iterations(2)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const GopFile *f : {&big, &timed, &keyed}) ::unlink(f->path.c_str());
    printSummary(made);
    return 0;
}
