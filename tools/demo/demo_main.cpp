// kalmo-demo: feeds a recorder stream file through live decoder handles and reports what each
// channel received and decoded. Uses the library's C interface only.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "demo_talk.h"
#include "kalmo.h"
#include "kalmo_host.h"
#include "streamgen/stream_writer.h"

namespace sg = kalmo::streamgen;

namespace {

constexpr uint32_t kRawStreamType = 0x1000203;     // one stream, cut by the library
constexpr uint32_t kTaggedStreamType = 0x1000201;  // separated frames, channel in the tag
// Used both as the number of channels feedTagged opens and as the modulus in tagOf, so each tag
// names a channel that was started.
constexpr int32_t kTaggedChannels = 4;
constexpr uint32_t kMaxChunk = 64 * 1024;

// A threshold for starting to wait, not a hard cap: feedRaw tests it before a chunk, and the chunk
// it then sends can add more frames.
constexpr uint32_t kFeedAhead = 400;  // frames a client lets queue up before it waits
constexpr int32_t kWindowWidth = 640, kWindowHeight = 480;
// Sizes the snapshot buffer, 6,220,800 bytes at 3 bytes a pixel. It has to cover the largest
// picture a stream decodes to, because the capture call is not told the buffer's size.
constexpr int32_t kMaxPicturePixels = 1920 * 1080;

// Atomic so that the debug sink may run on whatever thread calls it. Relaxed order is enough
// because no other data is published through the counter.
std::atomic<uint64_t> g_debugLines{0};

void countDebugLine(void *, const char *) { g_debugLines.fetch_add(1, std::memory_order_relaxed); }

// Pictures the channels showed, by size.
struct Pictures {
    // Guards bySize and total, which the sink changes while the demo's own thread reads them.
    std::mutex lock;
    // Keyed by width, then height, so print lists narrower pictures first.
    std::map<std::pair<int32_t, int32_t>, uint64_t> bySize;
    uint64_t total = 0;

    // The user pointer is the Pictures object given at registration, so that object must outlive
    // the registration. Repeated pictures are left out before the lock is taken and count neither
    // in the total nor by size.
    static void sink(void *user, const kalmo_host_picture *p) {
        auto *self = static_cast<Pictures *>(user);
        if (p->repeat != 0) return;
        std::lock_guard<std::mutex> guard(self->lock);
        ++self->bySize[{p->width, p->height}];
        ++self->total;
    }
    // The value falls back to zero in print, so a difference of two counts holds only if no print
    // came between them.
    uint64_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return total;
    }
    void print() {
        std::lock_guard<std::mutex> guard(lock);
        std::printf("  pictures decoded: %" PRIu64, total);
        for (const auto &entry : bySize) {
            // The first entry is recognised by its address and gets a comma, later ones a plus.
            // With 3 pictures of 352x288 and 120 of 704x576 the line ends in "123, 3 of 352x288 +
            // 120 of 704x576".
            std::printf("%s %" PRIu64 " of %dx%d", &entry == &*bySize.begin() ? "," : " +", entry.second,
                        entry.first.first, entry.first.second);
        }
        std::printf("\n");
        // Starting again from zero makes each report cover only what came since the previous one.
        bySize.clear();
        total = 0;
    }
};

Pictures g_pictures;

uint32_t queuedFrames(KALMO_HANDLE h, int32_t channel) {
    kalmo_host_channel_stats s{};
    // A failed query reads as an empty queue, so the loops that wait on this value end instead of
    // hanging on a channel that gives no statistics.
    return kalmo_host_get_channel_stats(h, channel, &s) == KALMO_OK ? s.queued : 0;
}

// Waits until the channel's queue is empty and no new picture came for a while (at most 30 s).
void waitUntilShown(KALMO_HANDLE h, int32_t channel) {
    uint64_t last = g_pictures.count();
    int quiet = 0;
    // Each step sleeps 10 ms, so 30 quiet steps in a row make 300 ms without news, and 3000 steps
    // bound the whole wait.
    for (int step = 0; step < 3000 && quiet < 30; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const uint64_t now = g_pictures.count();
        // One new picture or one queued frame sets the run of quiet steps back to zero. An empty
        // queue alone is not enough, as a frame already taken may still turn into a picture.
        quiet = (now == last && queuedFrames(h, channel) == 0) ? quiet + 1 : 0;
        last = now;
    }
}

// Counts the calls of the library that did not give the expected result.
struct Tally {
    uint64_t failures = 0;

    // Gives back whether the status matched, so callers can skip steps that depend on the call.
    // Pass expected where the normal answer is something other than KALMO_OK; the failures added
    // here decide the exit code.
    bool expect(const char *what, uint32_t status, uint32_t expected = KALMO_OK) {
        if (status == expected) return true;
        std::fprintf(stderr, "kalmo-demo: %s returned 0x%08" PRIX32 ", expected 0x%08" PRIX32 "\n", what, status,
                     expected);
        ++failures;
        return false;
    }
};

bool readFile(const char *path, std::vector<uint8_t> &bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Replaces what the vector held. An empty file still gives true, so callers check the size
    // themselves.
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool startChannel(KALMO_HANDLE h, int32_t channel, Tally &tally, KALMO_HWND window = nullptr) {
    // The longest text is 24 characters, 11 for the most negative number and a closing bracket: 36
    // and the terminator, which fits.
    char what[48];
    std::snprintf(what, sizeof what, "KALMO_StartPlay(channel %d)", channel);
    // The library takes arrays of windows and channels; the addresses of the two parameters serve
    // as arrays of one element. The default null window starts a channel without a window, as
    // feedTagged does.
    return tally.expect(what, KALMO_StartPlay(h, &window, 1, &channel, 1, 0));
}

void printChannel(KALMO_HANDLE h, int32_t channel, Tally &tally) {
    kalmo_host_channel_stats s{};
    // When the statistics cannot be had, the failure is tallied and no line is printed, rather
    // than a line of zeros.
    if (!tally.expect("kalmo_host_get_channel_stats", kalmo_host_get_channel_stats(h, channel, &s))) return;
    std::printf("  channel %2d: running %d, queued %" PRIu32 " (peak %" PRIu32 "), put %" PRIu64 ", taken %" PRIu64
                ", discarded %" PRIu64 ", dropped %" PRIu64 ", decoded pictures %" PRIu64 " of %dx%d, decode errors %" PRIu64
                "\n",
                channel, s.running, s.queued, s.queued_peak, s.frames_queued, s.frames_taken, s.frames_discarded,
                s.frames_dropped, s.pictures_shown, s.width, s.height, s.decode_errors);
}

const char *modeName(const kalmo_host_channel_stats &s) {
    // The fallback flag is tested first, so it wins over whatever renderer_mode holds. Modes other
    // than 1 and 2 read as "none".
    if (s.fallback != 0) return "fallback renderer";
    return s.renderer_mode == 2 ? "main renderer, surface mode" : s.renderer_mode == 1 ? "main renderer, RGB mode" : "none";
}

// The window as the screen shows it, and the channel's snapshot, as 24-bit BMP files.
void saveWindowAndSnapshot(KALMO_HANDLE h, KALMO_HWND window, const std::string &prefix, Tally &tally) {
    // Zeroed first, so if the query fails the width stays 0 and the snapshot part below is
    // skipped.
    kalmo_host_channel_stats s{};
    if (kalmo_host_get_channel_stats(h, 0, &s) == KALMO_OK) std::printf("  drawn by: %s\n", modeName(s));

    int32_t w = 0, ht = 0;
    // Four bytes a pixel for the full window, 640 * 480 * 4 = 1,228,800 bytes. The call reports
    // the real size in w and ht, which the copy below uses.
    std::vector<uint8_t> bgra(static_cast<size_t>(kWindowWidth) * kWindowHeight * 4);
    if (tally.expect("kalmo_host_read_window", kalmo_host_read_window(window, bgra.data(), bgra.size(), &w, &ht))) {
        // A bitmap file holds its bottom row first.
        std::vector<uint8_t> bgr(static_cast<size_t>(w) * ht * 3);
        for (int32_t row = 0; row < ht; ++row) {
            // Output row 0 takes the last source row: with ht = 480, row 0 reads row 479 and row
            // 479 reads row 0.
            const uint8_t *src = bgra.data() + static_cast<size_t>(ht - 1 - row) * w * 4;
            uint8_t *dst = bgr.data() + static_cast<size_t>(row) * w * 3;
            // Keeps the first three bytes of each pixel and drops the fourth. Rows in bgr are
            // packed, w * 3 bytes each with no padding.
            for (int32_t x = 0; x < w; ++x) std::memcpy(dst + x * 3, src + x * 4, 3);
        }
        const std::string path = prefix + ".window.bmp";
        if (tally.expect("KALMO_Save2BMPFile(window)", KALMO_Save2BMPFile(path.c_str(), bgr.data(), w, ht))) {
            std::printf("  window saved: %s (%dx%d)\n", path.c_str(), w, ht);
        }
    }

    // Not counted as a failure: a stream without decodable pictures is a valid outcome. The window
    // image above is written either way.
    if (s.width == 0) {
        std::printf("  no picture was decoded: no snapshot\n");
        return;
    }
    std::vector<uint8_t> snapshot(static_cast<size_t>(kMaxPicturePixels) * 3);
    if (tally.expect("KALMO_CaptureVideoImage", KALMO_CaptureVideoImage(h, 0, snapshot.data(), &w, &ht, 1))) {
        const std::string path = prefix + ".snapshot.bmp";
        if (tally.expect("KALMO_Save2BMPFile(snapshot)", KALMO_Save2BMPFile(path.c_str(), snapshot.data(), w, ht))) {
            std::printf("  snapshot saved: %s (%dx%d)\n", path.c_str(), w, ht);
        }
    }
}

// What the channel's sound output played: buffers, and how much of it was not silence.
void printSound(KALMO_HANDLE h, Tally &tally) {
    const uint32_t device = kalmo_host_audio_device_of_channel(h, 0);
    kalmo_host_audio_info info{};
    // Device 0 means the channel has no output, and it is tested first so that no information is
    // asked for it. Either case counts as a failure, since callers open the sound beforehand.
    if (device == 0 || kalmo_host_audio_device_info(device, &info) != 0) {
        std::printf("  sound: no output device\n");
        ++tally.failures;
        return;
    }
    // Room for 120 seconds of sound across all channels; at 8000 Hz mono that is 960,000 samples.
    std::vector<int16_t> heard(static_cast<size_t>(info.samples_per_sec) * info.channels * 120);
    const int32_t n = kalmo_host_read_played_audio(device, heard.data(), static_cast<int32_t>(heard.size()));
    size_t loud = 0;
    // A negative n leaves the loop without a pass, and the line about recorded samples is then
    // left out below.
    for (int32_t i = 0; i < n; ++i) loud += heard[static_cast<size_t>(i)] != 0 ? 1 : 0;
    std::printf("  sound: device %" PRIu32 ", %" PRIu32 " Hz, %" PRIu32 " buffers played", device, info.samples_per_sec,
                info.buffers_played);
    if (n >= 0) std::printf(", %d samples recorded, %zu not silent", n, loud);
    std::printf("\n");
}

void closeHandle(KALMO_HANDLE h, int32_t channels, Tally &tally) {
    // Channels are stopped before the handle is closed, and a failed stop is tallied without
    // keeping the handle open.
    for (int32_t channel = 0; channel < channels; ++channel) tally.expect("KALMO_StopPlay", KALMO_StopPlay(h, channel));
    tally.expect("KALMO_CloseDecoder", KALMO_CloseDecoder(h));
}

// The whole file as one raw stream, in pseudo-random chunks, to a channel drawing into a
// window; then the window and a snapshot are saved as files starting with prefix.
uint64_t feedRaw(const std::vector<uint8_t> &stream, uint64_t seed, const std::string &prefix, Tally &tally) {
    std::printf("raw stream, type 0x%07" PRIX32 ", channel 0\n", kRawStreamType);
    KALMO_HANDLE h = KALMO_OpenDecoder(kRawStreamType, 0, 0, 0);
    if (h == nullptr) {
        std::fprintf(stderr, "kalmo-demo: KALMO_OpenDecoder(0x%07" PRIX32 ") failed\n", kRawStreamType);
        ++tally.failures;
        return 0;
    }
    uint64_t chunks = 0;
    // Created before the channel starts and destroyed only after the handle is closed, because the
    // channel draws into it in between.
    KALMO_HWND window = kalmo_host_create_window(0, 0, kWindowWidth, kWindowHeight, 1);
    if (startChannel(h, 0, tally, window)) {
        // This stream type's sound opens, though the call answers "not supported".
        tally.expect("KALMO_OpenSound", KALMO_OpenSound(h, 0), KALMO_ERR_NOT_SUPPORTED);
        // The same seed gives the same chunk sizes, so a run can be repeated exactly with --seed.
        sg::Prng rng(seed);
        // The count goes up in the loop's step, which the break below passes over, so a refused
        // chunk is not counted.
        for (size_t pos = 0; pos < stream.size(); ++chunks) {
            // A recorder sends at its own pace; here the demo simply waits while much is queued.
            while (queuedFrames(h, 0) >= kFeedAhead) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The last chunk is cut to what remains: with 100 bytes left, a draw of 5000 sends
            // 100. A draw is at least 1, so the loop always moves on.
            size_t length = std::min<size_t>(rng.between(1, kMaxChunk), stream.size() - pos);
            if (!tally.expect("KALMO_InputDataToDecoder(raw)",
                              KALMO_InputDataToDecoder(h, 0, stream.data() + pos, static_cast<uint32_t>(length)))) {
                break;
            }
            pos += length;
        }
        std::printf("  %" PRIu64 " chunks of 1..%" PRIu32 " bytes\n", chunks, kMaxChunk);
        // The statistics, the window and the snapshot are read only after the queue has drained;
        // earlier they would miss pictures still to come. They also need the channel running,
        // hence closeHandle comes last.
        waitUntilShown(h, 0);
        printChannel(h, 0, tally);
        g_pictures.print();
        saveWindowAndSnapshot(h, window, prefix, tally);
        printSound(h, tally);
        tally.expect("KALMO_CloseSound", KALMO_CloseSound(h, 0));
    }
    closeHandle(h, 1, tally);
    kalmo_host_destroy_window(window);
    return chunks;
}

uint32_t tagOf(const sg::FrameView &frame) {
    // Kinds other than Key and Other are tagged as audio.
    uint32_t kind = frame.kind == sg::FrameKind::Key     ? sg::kTagKeyFrame
                    : frame.kind == sg::FrameKind::Other ? sg::kTagOtherFrame
                                                         : sg::kTagAudio;
    // The writer puts the channel character first in video and audio headers alike.
    uint32_t channel = static_cast<uint32_t>(frame.firstByte - sg::kFirstChannelChar) % kTaggedChannels;
    // Works as long as the kind constants leave the low two bits free for channels 0 to 3.
    return kind | channel;
}

// Every frame separately, each labelled with its kind and channel.
uint64_t feedTagged(const std::vector<uint8_t> &stream, Tally &tally) {
    std::printf("separated frames, type 0x%07" PRIX32 ", channels 0..%d\n", kTaggedStreamType, kTaggedChannels - 1);
    KALMO_HANDLE h = KALMO_OpenDecoder(kTaggedStreamType, 0, 0, 0);
    if (h == nullptr) {
        std::fprintf(stderr, "kalmo-demo: KALMO_OpenDecoder(0x%07" PRIX32 ") failed\n", kTaggedStreamType);
        ++tally.failures;
        return 0;
    }
    uint64_t sent = 0;
    bool started = true;
    // startChannel stands left of the && so that it runs for each channel even after one has
    // failed; the other way round, the first failure would leave the rest untried.
    for (int32_t channel = 0; channel < kTaggedChannels; ++channel) started = startChannel(h, channel, tally) && started;
    if (started) {
        for (const sg::FrameView &frame : sg::splitFrames(stream.data(), stream.size())) {
            if (!tally.expect("KALMO_InputDataToDecoder(tagged)",
                              KALMO_InputDataToDecoder(h, tagOf(frame), stream.data() + frame.offset,
                                                       static_cast<uint32_t>(frame.length)))) {
                break;
            }
            ++sent;
        }
        std::printf("  %" PRIu64 " frames sent\n", sent);
        for (int32_t channel = 0; channel < kTaggedChannels; ++channel) printChannel(h, channel, tally);
        // Channels of this stream family start showing only at key frames that carry a start
        // mark, which these frames do not; their frames are queued and routed, not decoded.
    }
    closeHandle(h, kTaggedChannels, tally);
    return sent;
}

// ---- A recording file: playback with pause, steps, seeks and rates ----

const char *noteName(uint32_t code) {
    switch (code) {
    case 0x20000001: return "playback started";
    case 0x20000002: return "position";
    case 0x20000003: return "end of playback";
    case 0x20000004: return "no new data yet";
    case 0x20000011: return "length";
    case 0x20000012: return "start time";
    case 0x20000013: return "end time";
    case 0x20000014: return "file opened, channel mask";
    case 0x20000015: return "open failed";
    case 0x20000018: return "buffering (0 began, 1 ended)";
    case 0x20000019: return "first key frame at";
    // A code not listed here is still printed by Notes::callback, with its number beside the
    // question mark.
    default: return "?";
    }
}

// The play-status notifications: printed as they come (positions only counted).
struct Notes {
    // Guards counts and lastPosition, and is held while a note is printed.
    std::mutex lock;
    std::map<uint32_t, uint64_t> counts;
    uint64_t lastPosition = 0;

    // The user value is the address of a Notes object, which must live until the handle is closed.
    // The pair holds a code and a value; depending on the code, the value is a number or an
    // address.
    static void callback(uintptr_t user, const uintptr_t *pair) {
        auto *self = reinterpret_cast<Notes *>(user);
        const uint32_t code = static_cast<uint32_t>(pair[0]);
        std::lock_guard<std::mutex> guard(self->lock);
        ++self->counts[code];
        if (code == 0x20000002) {
            self->lastPosition = pair[1];
            return;
        }
        // For these two codes the value is the address of six bytes: year after 2000, month, day,
        // hour, minute and second. They are printed at once and no pointer is kept.
        if (code == 0x20000012 || code == 0x20000013) {
            const auto *t = reinterpret_cast<const uint8_t *>(pair[1]);  // valid during the call only
            std::printf("  note 0x%08" PRIX32 " %s: 20%02u-%02u-%02u %02u:%02u:%02u\n", code, noteName(code), t[0], t[1],
                        t[2], t[3], t[4], t[5]);
            return;
        }
        std::printf("  note 0x%08" PRIX32 " %s: %" PRIuPTR "\n", code, noteName(code), pair[1]);
    }
    uint64_t count(uint32_t code) {
        std::lock_guard<std::mutex> guard(lock);
        // Looking up a code not seen yet adds it with a count of 0, so this is a write to the map
        // and needs the lock.
        return counts[code];
    }
    void printPositions() {
        std::lock_guard<std::mutex> guard(lock);
        std::printf("  %" PRIu64 " position notes, the last at byte %" PRIu64 "\n", counts[0x20000002], lastPosition);
    }
};

// Waits up to limitMs for pred; true once it holds.
template <typename Pred>
bool waitFor(Pred pred, int limitMs) {
    // The condition is tested before the first sleep, so one that already holds costs no time.
    // Only the nominal sleeps count towards the limit; the last test after the loop catches a
    // change during the final sleep.
    for (int waited = 0; waited < limitMs; waited += 5) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Shows pictures for a while and reports how many came.
void playFor(const char *what, int ms) {
    // No g_pictures.print may come between the two counts: it resets the total, and the unsigned
    // difference would wrap.
    const uint64_t before = g_pictures.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::printf("  %s: %" PRIu64 " new pictures in %d ms\n", what, g_pictures.count() - before, ms);
}

// Copies source into path in pieces while the library plays it (a download in progress).
void growFile(const std::vector<uint8_t> &source, const std::string &path, std::atomic<bool> &stop) {
    constexpr size_t kPiece = 64 * 1024;
    // Pieces of 64 KiB every 40 ms give at most about 1.6 MB a second. A source of 150,000 bytes
    // goes out as 65,536, 65,536 and 18,928. The stop flag is tested between pieces, so a join
    // waits for one piece at most.
    for (size_t pos = 0; pos < source.size() && !stop.load(); pos += kPiece) {
        // Appending creates the file for the first piece, and therefore needs any older file
        // removed beforehand. Closing it after each piece hands the data over before the pause.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char *>(source.data() + pos),
                  static_cast<std::streamsize>(std::min(kPiece, source.size() - pos)));
        out.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
}

int playRecording(const char *path, bool grow) {
    std::vector<uint8_t> bytes;
    if (!readFile(path, bytes) || bytes.size() < 512) {
        std::fprintf(stderr, "kalmo-demo: cannot read the recording %s\n", path);
        return 1;
    }
    std::printf("libkalmo %s; recording %s: %zu bytes%s\n", KALMO_GetDecoderSDKVersion(), path, bytes.size(),
                grow ? ", played while it is being written" : "");
    kalmo_host_set_debug_sink(countDebugLine, nullptr);
    kalmo_host_set_picture_sink(&Pictures::sink, &g_pictures);
    Tally tally;
    Notes notes;
    // A growing run plays a copy beside the recording, so the recording itself is only read.
    const std::string played = grow ? std::string(path) + ".part" : std::string(path);
    if (grow) std::remove(played.c_str());  // the download starts from nothing
    KALMO_HANDLE h = KALMO_OpenFileDecoderRP3(played.c_str(), grow ? 1 : 0);
    if (h == nullptr) {
        std::fprintf(stderr, "kalmo-demo: KALMO_OpenFileDecoderRP3(%s) failed\n", played.c_str());
        return 1;
    }
    // Registered before playback starts, so the "playback started" note that the growing case
    // waits for is not missed.
    tally.expect("KALMO_RegistFilePlayInfoCallBack",
                 KALMO_RegistFilePlayInfoCallBack(h, reinterpret_cast<uintptr_t>(&notes), &Notes::callback));
    int32_t width = 0, height = 0;
    tally.expect("KALMO_GetVideoSize", KALMO_GetVideoSize(h, &width, &height, 1), KALMO_ERR_NOT_SUPPORTED);
    std::printf("  recorded size: %dx%d\n", width, height);
    KALMO_HWND window = kalmo_host_create_window(0, 0, kWindowWidth, kWindowHeight, 1);
    const int32_t channel = 0;
    std::atomic<bool> stopGrowing{false};
    std::thread writer;
    tally.expect("KALMO_StartPlay", KALMO_StartPlay(h, &window, 1, &channel, 1, 0));
    if (grow) {
        // The file on disk is still short at this point, so the library is told the full length up
        // front.
        tally.expect("KALMO_SetFileLengthRP3", KALMO_SetFileLengthRP3(h, static_cast<uint32_t>(bytes.size()), 0));
        // The thread refers to bytes and stopGrowing but owns its copy of the path. It must be
        // joined before this function returns, as those locals end with it.
        writer = std::thread(growFile, std::cref(bytes), played, std::ref(stopGrowing));
        if (!waitFor([&] { return notes.count(0x20000001) != 0; }, 20000)) {
            std::fprintf(stderr, "kalmo-demo: the growing file never started\n");
            ++tally.failures;
        }
    }
    tally.expect("KALMO_OpenSound", KALMO_OpenSound(h, 0));
    playFor("playing", 1500);

    tally.expect("KALMO_PCPause(1)", KALMO_PCPause(h, 1));
    playFor("paused", 500);
    // A step asks for one picture; one asked for before the last is shown is the same step.
    for (int i = 0; i < 3; ++i) {
        tally.expect("KALMO_PCNextFrame", KALMO_PCNextFrame(h));
        playFor("after a step forward", 150);
    }
    tally.expect("KALMO_PCPrevFrame", KALMO_PCPrevFrame(h));
    playFor("after a step backward (to an earlier key frame)", 300);
    tally.expect("KALMO_PCPause(0)", KALMO_PCPause(h, 0));
    // The first picture after a jump back in time waits a second: its timestamp lies behind.
    playFor("resumed", 2000);

    // Seeks are tried only on a complete file. The fourth argument is 0 for a byte offset and 1
    // for a frame index.
    if (!grow) {
        tally.expect("KALMO_PCSetPos(offset)", KALMO_PCSetPos(h, static_cast<int32_t>(bytes.size() / 2), nullptr, 0, 0));
        playFor("after a seek to the middle", 1000);
        tally.expect("KALMO_PCSetPos(frame index)", KALMO_PCSetPos(h, 4, nullptr, 1, 0));
        playFor("after a seek by frame index", 800);
    }
    // This call is expected to answer 1, so that is passed explicitly. Going by the labels, the
    // rate is a power of two: 2 gives 4 x, -1 gives half speed, and 0 below gives normal speed.
    tally.expect("KALMO_PCSetRate(2)", KALMO_PCSetRate(h, 2), 1);
    playFor("at rate 2 (4 x)", 1000);
    tally.expect("KALMO_PCSetRate(-1)", KALMO_PCSetRate(h, -1), 1);
    playFor("at rate -1 (half speed)", 1000);
    tally.expect("KALMO_PCSetRate(0)", KALMO_PCSetRate(h, 0), 1);
    const uint64_t ends = notes.count(0x20000003);  // a step back at the start ends playback too
    // Only an end note newer than the count just taken satisfies the wait: if one had come before,
    // a second is needed.
    if (!waitFor([&] { return notes.count(0x20000003) > ends; }, 120000)) {
        std::fprintf(stderr, "kalmo-demo: no end of playback\n");
        ++tally.failures;
    }
    notes.printPositions();
    printChannel(h, 0, tally);
    g_pictures.print();
    saveWindowAndSnapshot(h, window, path, tally);
    printSound(h, tally);
    stopGrowing.store(true);
    // The writer must be finished before the partial file is removed below, since its next append
    // would create the file again.
    if (writer.joinable()) writer.join();
    tally.expect("KALMO_StopPlay", KALMO_StopPlay(h, 0));
    tally.expect("KALMO_CloseDecoder", KALMO_CloseDecoder(h));
    kalmo_host_destroy_window(window);
    if (grow) std::remove(played.c_str());
    kalmo_host_set_picture_sink(nullptr, nullptr);
    kalmo_host_set_debug_sink(nullptr, nullptr);
    std::printf("summary: %" PRIu64 " debug lines, %" PRIu64 " unexpected results\n", g_debugLines.load(),
                tally.failures);
    return tally.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t seed = 1;
    const char *path = nullptr;
    bool file = false, grow = false, talk = false, alsa = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--alsa") == 0) {
            // Takes effect while the arguments are still being read, and a missing backend ends
            // the run at once.
            if (kalmo_host_set_audio_backend(KALMO_HOST_AUDIO_ALSA) != 0) {
                std::fprintf(stderr, "kalmo-demo: no ALSA backend\n");
                return 1;
            }
            alsa = true;
        } else if (std::strcmp(argv[i], "--talk") == 0) {
            talk = true;
        } else if (std::strcmp(argv[i], "--file") == 0) {
            file = true;
        } else if (std::strcmp(argv[i], "--grow") == 0) {
            grow = true;
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            // Base 0 accepts prefixes: 0x10 gives 16 and 010 gives 8. A --seed without a number
            // after it falls through to the usage text.
            seed = std::strtoull(argv[++i], nullptr, 0);
        } else if (path == nullptr && argv[i][0] != '-') {
            path = argv[i];
        } else {
            // An unknown option or a second file name discards the path, which leads to the usage
            // text and exit code 2.
            path = nullptr;
            break;
        }
    }
    // Comes before the path check because talking from the microphone needs no file.
    if (talk && alsa) return runTalk(nullptr, true, "");
    if (path == nullptr) {
        std::fprintf(stderr,
                     "usage: kalmo-demo [--alsa] [--seed N] STREAMFILE\n"
                     "       kalmo-demo [--alsa] --file [--grow] RECORDING\n"
                     "       kalmo-demo --talk SPEECH (8000 Hz mono s16le; the echo is saved as SPEECH.echo.wav)\n"
                     "       kalmo-demo --alsa --talk (microphone to speakers for 10 s)\n");
        return 2;
    }
    if (talk) return runTalk(path, false, std::string(path) + ".echo.wav");
    // --grow alone is enough to choose playback of a recording.
    if (file || grow) return playRecording(path, grow);
    std::vector<uint8_t> stream;
    if (!readFile(path, stream) || stream.empty()) {
        std::fprintf(stderr, "kalmo-demo: cannot read %s (or it is empty)\n", path);
        return 1;
    }
    size_t trailing = 0;
    std::vector<sg::FrameView> frames = sg::splitFrames(stream.data(), stream.size(), &trailing);
    uint64_t video = 0;
    // Whatever is not audio counts as video, frames of kind Other included. With 500 frames of
    // which 300 are not audio, 200 audio packets are reported.
    for (const sg::FrameView &frame : frames) video += frame.kind == sg::FrameKind::Audio ? 0 : 1;
    std::printf("libkalmo %s; %s: %zu bytes, %" PRIu64 " video frames, %zu audio packets\n",
                KALMO_GetDecoderSDKVersion(), path, stream.size(), video, frames.size() - video);

    // Both sinks are set before the first handle is opened and taken away after the last is
    // closed, so they cover the two feeds completely.
    kalmo_host_set_debug_sink(countDebugLine, nullptr);
    kalmo_host_set_picture_sink(&Pictures::sink, &g_pictures);
    Tally tally;
    uint64_t chunks = feedRaw(stream, seed, path, tally);
    // Runs even if the raw feed failed; both add to the same tally, and a single failure in either
    // makes the exit code 1.
    uint64_t sent = feedTagged(stream, tally);
    kalmo_host_set_picture_sink(nullptr, nullptr);
    kalmo_host_set_debug_sink(nullptr, nullptr);

    std::printf("summary: %" PRIu64 " raw chunks, %" PRIu64 " separated frames, %" PRIu64
                " debug lines, %" PRIu64 " unexpected results\n",
                chunks, sent, g_debugLines.load(), tally.failures);
    return tally.failures == 0 ? 0 : 1;
}
