// Recording-file playback end to end: KALMO_OpenFileDecoderRP3 → KALMO_StartPlay → the picture
// sink and the play-status callback, each picture compared with a plain libavcodec decode of
// the frame its timestamp names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "common/picture_capture.h"
#include "common/reference_decode.h"
#include "common/test_files.h"
#include "common/thread_count.h"
#include "kalmo.h"
#include "kalmo_host.h"
#include "streamgen/recording.h"
#include "streamgen/streamgen.h"

namespace sg = kalmo::streamgen;
using kalmo::test::eventually;
using kalmo::test::Picture;
using kalmo::test::Shown;
using kalmo::test::Sink;

namespace {

// The code arrives as the first word of the callback's pair and decides how the second is read: a
// byte count for kLength and kPosition, an address for kStartTime and kEndTime, an error code for
// kOpenFailed.
constexpr uint32_t kStarted = 0x20000001, kPosition = 0x20000002, kEnd = 0x20000003, kNoData = 0x20000004;
constexpr uint32_t kLength = 0x20000011, kStartTime = 0x20000012, kEndTime = 0x20000013;
constexpr uint32_t kOpened = 0x20000014, kOpenFailed = 0x20000015, kBuffering = 0x20000018,
                   kFirstKey = 0x20000019;
constexpr int kLongWait = 30000;  // polls of a millisecond: playback under the sanitizers is slow

// Holds a notification as plain data, so tests can examine it after the callback has returned. For
// the two time codes, value is still the address the library passed; read dateTime instead, which
// is all zero for the other codes.
struct Note {
    uint32_t code = 0;
    uintptr_t value = 0;
    std::thread::id thread;
    std::array<uint8_t, 8> dateTime{};  // the direct codes' date-time, copied during the call
};

// The play-status callback: every notification in order.
class Notes {
public:
    // Static so that it can be passed as a plain function pointer; user carries the Notes address
    // given in attach. It may run on the client's thread or on one of the library's, so the shared
    // members are touched only under m_lock.
    static void callback(uintptr_t user, const uintptr_t *pair) {
        auto *self = reinterpret_cast<Notes *>(user);
        Note note;
        note.code = static_cast<uint32_t>(pair[0]);
        note.value = pair[1];
        note.thread = std::this_thread::get_id();
        // Only these two codes have their second word read as an address. Other codes carry a
        // number there, such as the 0 and 1 of kBuffering, and reading through that would crash.
        if (note.code == kStartTime || note.code == kEndTime) {
            std::memcpy(note.dateTime.data(), reinterpret_cast<const uint8_t *>(pair[1]), 8);
        }
        // The hook is copied under the lock but run after the lock is released. A hook may query
        // this object, or call into the library and cause a further notification on the same
        // thread; with m_lock still held, either would deadlock, because std::mutex is not
        // recursive.
        std::function<void(const Note &)> hook;
        {
            std::lock_guard<std::mutex> lock(self->m_lock);
            self->m_notes.push_back(note);
            hook = self->m_hook;
        }
        if (hook) hook(note);
    }
    // The library gets this object's address, so a Notes has to outlive the handle it is attached
    // to; tests declare it before the Player. A failed ASSERT here leaves only this function, and
    // the calling test runs on.
    void attach(KALMO_HANDLE h) {
        ASSERT_EQ(KALMO_OK, KALMO_RegistFilePlayInfoCallBack(h, reinterpret_cast<uintptr_t>(this), &callback));
    }
    // Runs on the notifying thread after each note is recorded.
    void setHook(std::function<void(const Note &)> hook) {
        // Replacing the hook does not wait for a call in progress: a callback that has already
        // copied the old hook still runs it once.
        std::lock_guard<std::mutex> lock(m_lock);
        m_hook = std::move(hook);
    }
    // Returns a copy, so the caller can iterate while notifications go on arriving. Two calls may
    // see different lists; checks that compare positions must work on one copy.
    std::vector<Note> all() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_notes;
    }
    std::vector<Note> of(uint32_t code) {
        std::vector<Note> out;
        for (const Note &n : all()) {
            if (n.code == code) out.push_back(n);
        }
        return out;
    }
    size_t count(uint32_t code) { return of(code).size(); }
    // Counts from the beginning of the test, not from the call. Waiting for a second end therefore
    // means waitFor(kEnd, 2), and a note that has already arrived satisfies the wait at once.
    bool waitFor(uint32_t code, size_t n = 1) { return eventually([&] { return count(code) >= n; }, kLongWait); }

private:
    std::mutex m_lock;
    std::vector<Note> m_notes;
    std::function<void(const Note &)> m_hook;
};

// The process id keeps test processes running side by side apart. Within one process the name
// alone distinguishes files, so two recordings alive at the same time need different names.
std::string tempPath(const std::string &name) {
    return testing::TempDir() + "kalmo_file_" + std::to_string(getpid()) + "_" + name;
}

// With append the growing-file tests extend a file the player may already have open; without it,
// earlier content is discarded. The ASSERT returns from this helper only.
void writeFile(const std::string &path, const uint8_t *data, size_t length, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(length));
    ASSERT_TRUE(out.good()) << path;
}

// A recording file on disk with the reference picture of every frame of channel '0'.
struct Recording {
    std::string path;
    std::vector<uint8_t> bytes;
    sg::RecordingSummary summary;
    // Keyed by timestamp. A frame that is cut off, or for which the reference decoder returned no
    // picture, has no entry, so the size of this map, not of frames, is the number of pictures a
    // full playback is expected to show.
    std::map<uint64_t, Picture> expected;
    // These pointers lead into summary.pictures. Copying a Recording or changing that container
    // would leave them pointing at the wrong object or at freed memory, which is why the struct is
    // filled in place through a pointer.
    std::vector<const sg::FramedPicture *> frames;  // channel '0', in file order

    // The path stays empty when makeRecording fails before naming the file, and then there is
    // nothing to remove.
    ~Recording() {
        if (!path.empty()) unlink(path.c_str());
    }
    // Returns frames.size() for an unknown timestamp. Callers that go on to index frames check for
    // that value first.
    size_t indexOf(uint64_t timestamp) const {
        for (size_t i = 0; i < frames.size(); ++i) {
            if (frames[i]->timestampUs == timestamp) return i;
        }
        return frames.size();
    }
    // The first key frame at or after a file offset.
    size_t keyAtOrAfter(size_t offset) const {
        // The list is in file order, so the first match is the nearest one. frames.size() means
        // that no key frame follows the offset.
        for (size_t i = 0; i < frames.size(); ++i) {
            if (frames[i]->key && frames[i]->offset >= offset) return i;
        }
        return frames.size();
    }
};

// Tests that depend on byte offsets or file size pass a bitrate, because seeking, stepping back
// and buffering work with byte thresholds; tests that only follow pictures leave it at 0.
sg::VideoOptions cif(int32_t frames, int32_t gop, int32_t bitrateKbps = 0) {
    sg::VideoOptions v;
    v.width = 352;
    v.height = 288;
    v.frames = frames;
    v.gop = gop;
    v.bitrateKbps = bitrateKbps;
    return v;
}

// Encodes the channels, frames them into one recording, writes that to disk and then decodes
// channel '0' for comparison. The bytes and the summary must be complete before the loop, since
// frames keeps pointers into the summary. Failed ASSERTs return from here with rec partly filled.
void makeRecording(Recording *rec, const std::string &name, const sg::VideoOptions &video,
                   const sg::RecordingOptions &options = {}, uint32_t channels = 1) {
    std::vector<std::vector<sg::AccessUnit>> units;
    std::string error;
    ASSERT_TRUE(sg::EncodeChannels(video, channels, &units, &error)) << error;
    ASSERT_TRUE(sg::WriteRecording(units, options, &rec->bytes, &rec->summary));
    rec->path = tempPath(name);
    writeFile(rec->path, rec->bytes.data(), rec->bytes.size());
    // A single decoder serves the whole loop: frames between key frames build on the pictures
    // before them, so they have to be decoded in file order with the state kept.
    kalmo::test::ReferenceDecoder reference;
    for (const sg::FramedPicture &p : rec->summary.pictures) {
        // Channels are marked by characters, so this compares with '0' and not with zero. With
        // four channels, the frames of the other three are left out of both frames and expected.
        if (p.channel != '0') continue;
        // Added before the length check, so a cut last frame still counts in frames although it
        // gets no reference picture.
        rec->frames.push_back(&p);
        if (p.offset + p.length > rec->bytes.size()) continue;  // cut by the end of the file
        const uint8_t *frame = rec->bytes.data() + p.offset;
        // The coded picture starts after 24 bytes plus a 16-bit little-endian length stored at
        // bytes 12 and 13. With 0x10 and 0x01 there, the length is 16 + 256 = 272 and the coded
        // data starts at 296. The shift binds tighter than the OR, so no inner brackets are
        // needed.
        const size_t coded = 24 + (frame[12] | frame[13] << 8);
        std::vector<Picture> out = reference.decode(frame + coded, p.length - coded);
        // If one frame yields several pictures, the last is kept; if it yields none, the timestamp
        // stays out of the map.
        if (!out.empty()) rec->expected[p.timestampUs] = out.back();
    }
}

// Invented handle values with which the sink tells windows apart: n = 1 gives 0x7110 and n = 2
// gives 0x7120. No real window stands behind them.
KALMO_HWND fakeWindow(uintptr_t n) { return reinterpret_cast<KALMO_HWND>(0x7100 + n * 16); }

// A window's position in the list is its channel number, so two windows start channels 0 and 1.
// The list is taken by value to give the call a writable array, which lasts only until this
// function returns.
uint32_t startPlay(KALMO_HANDLE h, std::vector<KALMO_HWND> windows) {
    const int32_t channel = 0;
    return KALMO_StartPlay(h, windows.data(), static_cast<int32_t>(windows.size()), &channel, 1, 0);
}

// Threads of the process. The first thread a process starts can bring a sanitizer runtime's own
// thread along, so a count taken as a baseline starts and ends one thread first.
size_t threadCount(bool baseline = false) {
    if (baseline) std::thread([] {}).join();
    return kalmo::test::processThreadCount();
}

// One test's player: opens in the constructor, closes (once) in close() or the destructor.
struct Player {
    // Null when the open failed, which is why tests assert on h before using it. A non-zero
    // growing asks for the deferred open, which gives a handle even before the file exists.
    KALMO_HANDLE h = nullptr;
    Player(const std::string &path, int32_t growing = 0) : h(KALMO_OpenFileDecoderRP3(path.c_str(), growing)) {}
    ~Player() { close(); }
    void close() {
        // Clearing h afterwards makes the destructor do nothing after an explicit close, and keeps
        // the null of a failed open away from KALMO_CloseDecoder.
        if (h != nullptr) {
            EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(h));
        }
        h = nullptr;
    }
};

// The process keeps the last pause flag and byte position that the client gave any file handle,
// and a deferred open applies them: a growing-file test starts from none.
void forgetLastPlayValues(KALMO_HANDLE deferred) {
    // Both calls are made for their side effect, and the error codes are what a handle without an
    // open file answers. This has to run before the file length is announced, since the deferred
    // open may follow at once and pick up values from an earlier test.
    EXPECT_EQ(KALMO_ERR_NOT_SUPPORTED, KALMO_PCPause(deferred, 0));  // stored, though no file is open yet
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, KALMO_PCSetPos(deferred, 0, nullptr, 0, 0));
}

// Waits until the window has shown n pictures.
bool shows(Sink &sink, KALMO_HWND window, size_t n) {
    // The count covers everything since the sink was created, so a caller waiting for new pictures
    // passes an earlier count plus the number it wants.
    return eventually([&] { return sink.count(window) >= n; }, kLongWait);
}

// ---- Normal playback ----

TEST(FilePlayback, ShowsEveryFrameOnceInOrderThenEndsOnce) {
    // Checks a complete file in full: each picture once and in order, the notifications and their
    // order, the thread that delivers the time notes, and that closing gives back the threads.
    Recording rec;
    makeRecording(&rec, "plain", cif(30, 10));
    Sink sink;
    Notes notes;
    const size_t threadsBefore = threadCount(true);
    {
        Player player(rec.path);
        ASSERT_NE(nullptr, player.h);
        notes.attach(player.h);
        const KALMO_HWND window = fakeWindow(1);
        ASSERT_EQ(KALMO_OK, startPlay(player.h, {window}));
        const std::thread::id client = std::this_thread::get_id();
        ASSERT_TRUE(notes.waitFor(kEnd));
        // The end note does not prove that the last picture has reached the sink, so the test
        // waits for each separately before taking its copy.
        ASSERT_TRUE(shows(sink, window, rec.expected.size()));
        const std::vector<Shown> shown = sink.shown(window);
        EXPECT_EQ(rec.expected.size(), shown.size());
        kalmo::test::expectShownInOrder(shown, rec.expected);

        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // longer than an end's rest
        EXPECT_EQ(1u, notes.count(kEnd));
        // Queued and direct notes arrive on different threads: compare within each kind.
        const std::vector<Note> all = notes.all();
        // Gives a code's position in the one copy taken above, or the list's size if the code is
        // missing. A missing code could slip through a less-than check that way, so the counts are
        // asserted before positions are compared.
        auto at = [&](uint32_t code) {
            return std::find_if(all.begin(), all.end(), [&](const Note &n) { return n.code == code; }) - all.begin();
        };
        ASSERT_EQ(1u, notes.count(kLength));
        EXPECT_EQ(rec.bytes.size(), notes.of(kLength)[0].value);  // a complete file: its usable length
        ASSERT_EQ(1u, notes.count(kStartTime));
        ASSERT_EQ(1u, notes.count(kEndTime));
        ASSERT_EQ(1u, notes.count(kStarted));
        EXPECT_LT(at(kLength), at(kStarted));
        EXPECT_LT(at(kStartTime), at(kEndTime));
        EXPECT_LT(at(kEndTime), at(kStarted));
        const Note start = notes.of(kStartTime)[0], end = notes.of(kEndTime)[0];
        // The time notes are direct calls: they arrive on the thread that called KALMO_StartPlay,
        // not on one of the library's own.
        EXPECT_EQ(client, start.thread);
        EXPECT_EQ(client, end.thread);
        // Only the first six of the eight copied bytes are compared, the same six-byte form the
        // date-time seek takes.
        EXPECT_EQ(0, std::memcmp(rec.summary.start.data(), start.dateTime.data(), 6));
        EXPECT_EQ(0, std::memcmp(rec.summary.end.data(), end.dateTime.data(), 6));
        uintptr_t last = 0;
        // Positions must rise strictly, starting above 0, and finish exactly at the file size. A
        // repeated position fails just as a backward one does.
        for (const Note &n : notes.of(kPosition)) {
            EXPECT_GT(n.value, last);
            last = n.value;
        }
        EXPECT_EQ(rec.bytes.size(), last);
        EXPECT_EQ(kEnd, notes.all().back().code);
    }
    // Threads may need a moment to disappear after the close, so the count is polled rather than
    // read once.
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }));
}

struct RateCase {
    int32_t rate;
    int32_t frames;
};

class FileRates : public ::testing::TestWithParam<RateCase> {};

// Plays a whole recording at one rate and requires every reference picture exactly once, so a rate
// may change the pace but not drop pictures.
TEST_P(FileRates, LoseNoFrame) {
    Recording rec;
    makeRecording(&rec, "rate" + std::to_string(GetParam().rate + 4), cif(GetParam().frames, 10));
    Sink sink;
    Player player(rec.path);
    ASSERT_NE(nullptr, player.h);
    EXPECT_EQ(1u, KALMO_PCSetRate(player.h, GetParam().rate));  // a file engine answers 1
    const KALMO_HWND window = fakeWindow(2);
    ASSERT_EQ(KALMO_OK, startPlay(player.h, {window}));
    // Twice the usual number of polls, because the slowest rate stretches even a very short
    // recording.
    ASSERT_TRUE(eventually([&] { return sink.count(window) >= rec.expected.size(); }, 60000));
    // Leaves time for a surplus picture to arrive. Without the pause, the equality below could
    // pass just before a duplicate is shown.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<Shown> shown = sink.shown(window);
    EXPECT_EQ(rec.expected.size(), shown.size());
    kalmo::test::expectShownInOrder(shown, rec.expected);
}

// Names are built from rate + 4 because a googletest name may not contain a minus sign: -4 becomes
// rate0 and 4 becomes rate8. The frame counts rise with the rate, from 3 at -4 to 80 at 4.
INSTANTIATE_TEST_SUITE_P(Rates, FileRates,
                         ::testing::Values(RateCase{-4, 3}, RateCase{-1, 12}, RateCase{1, 30}, RateCase{4, 80}),
                         [](const auto &info) { return "rate" + std::to_string(info.param.rate + 4); });

// Asks an opened file that was never started, so the answers do not depend on playback. Rates run
// from -4 to 4, and 5 and -5 are the first values outside.
TEST(FilePlayback, RateOutsideRangeIsRefusedAndDirectionsAnswerOne) {
    Recording rec;
    makeRecording(&rec, "ratecodes", cif(10, 10));
    Player player(rec.path);
    ASSERT_NE(nullptr, player.h);
    EXPECT_EQ(KALMO_ERR_NOT_SUPPORTED, KALMO_PCSetRate(player.h, 5));
    EXPECT_EQ(KALMO_ERR_NOT_SUPPORTED, KALMO_PCSetRate(player.h, -5));
    EXPECT_EQ(1u, KALMO_PCSetDirection(player.h, 3));
    EXPECT_EQ(1u, KALMO_PCSetDirection(player.h, 2));
    EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, KALMO_PCSetDirection(player.h, 4));
    EXPECT_EQ(KALMO_ERR_NOT_SUPPORTED, KALMO_SetMute(player.h, 0, 1));
    // A real byte with length 1, so the refusal comes from the handle being a file and not from an
    // empty or null input.
    const uint8_t byte = 0;
    EXPECT_EQ(KALMO_ERR_NOT_SUPPORTED, KALMO_InputDataToDecoder(player.h, 0, &byte, 1));
    // The fourth argument selects the kind of seek: 0 is a byte offset, 1 a number of frame moves,
    // 2 a date and time. 3 is the first value without a meaning.
    EXPECT_EQ(KALMO_ERR_NOT_SUPPORTED, KALMO_PCSetPos(player.h, 0, nullptr, 3, 0));
    EXPECT_EQ(1u, KALMO_SetShowInfo(player.h, 0));
}

// A paused player keeps handing the last picture to the sink, which counts those as repeats apart
// from new pictures. The repeats act as a clock: they show that the player is still running while
// the picture count stands still.
TEST(FilePlayback, PauseShowsOnlyRepeatsAndResumeShowsTheNextFrame) {
    Recording rec;
    makeRecording(&rec, "pause", cif(60, 10));
    Sink sink;
    Player player(rec.path);
    ASSERT_NE(nullptr, player.h);
    const KALMO_HWND window = fakeWindow(3);
    ASSERT_EQ(KALMO_OK, startPlay(player.h, {window}));
    ASSERT_TRUE(shows(sink, window, 5));
    ASSERT_EQ(KALMO_OK, KALMO_PCPause(player.h, 1));
    const size_t repeatsAtPause = sink.repeats(window);
    // Two repeats must pass before the count is taken, so that a picture already on its way when
    // the pause returned is included. Four more then give a new picture the chance to show up
    // wrongly.
    ASSERT_TRUE(eventually([&] { return sink.repeats(window) >= repeatsAtPause + 2; }, kLongWait));
    const size_t paused = sink.count(window);
    ASSERT_TRUE(eventually([&] { return sink.repeats(window) >= repeatsAtPause + 6; }, kLongWait));
    EXPECT_EQ(paused, sink.count(window)) << "a new picture while paused";

    ASSERT_EQ(KALMO_OK, KALMO_PCPause(player.h, 0));
    ASSERT_TRUE(shows(sink, window, paused + 1));
    const std::vector<Shown> shown = sink.shown(window);
    // With 7 pictures at the pause, shown[6] is the last one before it and shown[7] the first
    // after it. Their places in the file must be neighbours, so the pause neither skips nor
    // repeats a frame.
    EXPECT_EQ(rec.indexOf(shown[paused - 1].timestamp) + 1, rec.indexOf(shown[paused].timestamp));
}

// ---- Seeks ----

// The pictures shown after a seek returned: at most one still in flight, then the frame the
// seek chose and those after it.
void expectResumesAt(Sink &sink, KALMO_HWND window, size_t before, const Recording &rec, size_t frame) {
    // Three new pictures cover the worst case: one in flight, the chosen frame and its successor.
    // With before = 9 these are entries 9, 10 and 11.
    ASSERT_TRUE(shows(sink, window, before + 3));
    const std::vector<Shown> shown = sink.shown(window);
    size_t first = before;
    if (rec.indexOf(shown[first].timestamp) != frame) ++first;  // one in flight
    ASSERT_LT(first + 1, shown.size());
    EXPECT_EQ(frame, rec.indexOf(shown[first].timestamp));
    EXPECT_EQ(frame + 1, rec.indexOf(shown[first + 1].timestamp));
    // Comparing the pixels as well shows that decoding really restarted on the key frame, and not
    // on pictures left over from before the seek.
    EXPECT_TRUE(shown[first].picture == rec.expected.at(shown[first].timestamp));
}

TEST(FileSeek, ByOffsetShowsTheNextKeyFrameAfterIt) {
    Recording rec;
    makeRecording(&rec, "seek0", cif(120, 10, 2000));
    Sink sink;
    Player player(rec.path);
    ASSERT_NE(nullptr, player.h);
    const KALMO_HWND window = fakeWindow(4);
    ASSERT_EQ(KALMO_OK, startPlay(player.h, {window}));
    ASSERT_TRUE(shows(sink, window, 3));

    // Into the middle of a group of pictures far from the end: the next key frame follows.
    const size_t target = rec.frames[45]->offset + 7;
    ASSERT_EQ(KALMO_OK, KALMO_PCSetPos(player.h, static_cast<int32_t>(target), nullptr, 0, 0));
    // The target lies seven bytes into picture 45, so picture 45 itself starts too early, and with
    // a key frame every 10 pictures the expected one is picture 50. The count is read after the
    // seek has returned, which leaves at most one older picture to come.
    expectResumesAt(sink, window, sink.count(window), rec, rec.keyAtOrAfter(target));

    // A wrong sign leaves playback as it is; past the usable length fails.
    const size_t before = sink.count(window);
    EXPECT_EQ(0x80020007u, KALMO_PCSetPos(player.h, -1, nullptr, 0, 0));
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED,
              KALMO_PCSetPos(player.h, static_cast<int32_t>(rec.bytes.size() + 1), nullptr, 0, 0));
    ASSERT_TRUE(shows(sink, window, before + 2));
    const std::vector<Shown> shown = sink.shown(window);
    // Both failed seeks must have no effect: the first picture after them directly follows the
    // last one before them.
    EXPECT_EQ(rec.indexOf(shown[before - 1].timestamp) + 1, rec.indexOf(shown[before].timestamp));
}

// Seeks in a player that has already reported its end. It must start playing again from a key
// frame, show everything up to the last frame and report a second end.
TEST(FileSeek, AfterTheEndPlaysAgainAndEndsAgain) {
    Recording rec;
    makeRecording(&rec, "seekend", cif(40, 10, 2000));  // key-frame searches need 81920 bytes
    Sink sink;
    Notes notes;
    Player player(rec.path);
    ASSERT_NE(nullptr, player.h);
    notes.attach(player.h);
    const KALMO_HWND window = fakeWindow(5);
    KALMO_PCSetRate(player.h, 2);
    ASSERT_EQ(KALMO_OK, startPlay(player.h, {window}));
    ASSERT_TRUE(notes.waitFor(kEnd));
    ASSERT_TRUE(shows(sink, window, rec.expected.size()));
    // Taken once every picture has been shown, so nothing is in flight and entry number before is
    // the first picture of the second run.
    const size_t before = sink.count(window);
    ASSERT_EQ(KALMO_OK, KALMO_PCSetPos(player.h, 512, nullptr, 0, 0));
    ASSERT_TRUE(notes.waitFor(kEnd, 2));
    // From a key frame found after the offset on, every frame to the last one.
    ASSERT_TRUE(eventually([&] {
        const std::vector<Shown> shown = sink.shown(window);
        return shown.size() > before && rec.indexOf(shown.back().timestamp) == rec.frames.size() - 1;
    }, kLongWait));
    const std::vector<Shown> shown = sink.shown(window);
    const size_t first = rec.indexOf(shown[before].timestamp);
    ASSERT_LT(first, rec.frames.size());
    EXPECT_TRUE(rec.frames[first]->key);
    // If the seek lands on picture 10 of 40, exactly 30 further pictures must appear. A lost or
    // doubled one changes the difference.
    EXPECT_EQ(rec.frames.size() - first, shown.size() - before);
}

TEST(FileSeek, ByFrameIndexMovesForwardOrFails) {
    Recording rec;
    makeRecording(&rec, "seek1", cif(120, 10, 2000));
    Sink sink;
    Player player(rec.path);
    ASSERT_NE(nullptr, player.h);
    const KALMO_HWND window = fakeWindow(6);
    ASSERT_EQ(KALMO_OK, startPlay(player.h, {window}));
    ASSERT_TRUE(shows(sink, window, 3));
    // Each move goes 4096 bytes on and to the next video frame: past at least one frame.
    const int32_t moves = 50;
    ASSERT_EQ(KALMO_OK, KALMO_PCSetPos(player.h, moves, nullptr, 1, 0));
    const size_t before = sink.count(window);
    ASSERT_TRUE(shows(sink, window, before + 4));
    const std::vector<Shown> shown = sink.shown(window);
    // Entry before may still be a picture from ahead of the seek, so the next entry is the first
    // one sure to come after it. Fifty moves of at least one frame each put it at index 50 or
    // later.
    EXPECT_GE(rec.indexOf(shown[before + 1].timestamp), size_t(moves));  // past the one in flight
    // Enough moves to leave the file from any position. For 1,000,000 bytes this is 244 + 40 = 284
    // moves, which at 4096 bytes each is 1,163,264 bytes.
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED,
              KALMO_PCSetPos(player.h, static_cast<int32_t>(rec.bytes.size() / 4096 + 40), nullptr, 1, 0));
}

// A date-time seek works only for a header kind that supports it, and only between the first and
// last times found in the file. Each refusal is tested with a single thing wrong.
TEST(FileSeek, ByDateTimeServesDeviceHeadersWithinTheirTimes) {
    Recording rec;
    sg::RecordingOptions options;
    options.layout = sg::HeaderLayout::Device;
    options.device.modelRow = 19;  // a 0x1000201 row: date-time seeks are served
    options.framing.keyTimes = sg::KeyFrameTime::Short;
    options.framing.startTime = {26, 3, 4, 10, 20, 0};
    // 5 s, 10:20:00 .. 10:20:04; the times come from the key frames the block scans find.
    makeRecording(&rec, "seek2", cif(125, 25, 4000), options);
    ASSERT_EQ(0x1000201u, rec.summary.streamType);
    Player player(rec.path);
    ASSERT_NE(nullptr, player.h);
    const KALMO_HWND window = fakeWindow(7);
    Sink sink;
    ASSERT_EQ(KALMO_OK, startPlay(player.h, {window}));
    // Only hour, minute and second of a device header's times are known.
    const uint8_t inside[6] = {0, 0, 0, 10, 20, 2};
    // One second ahead of the first key frame's time; the other refused time, 10:20:09, is five
    // seconds after the last one. The three leading date bytes are zero in all of them.
    const uint8_t before[6] = {0, 0, 0, 10, 19, 59};
    const uint8_t after[6] = {0, 0, 0, 10, 20, 9};
    EXPECT_EQ(KALMO_OK, KALMO_PCSetPos(player.h, 0, inside, 2, 0));
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, KALMO_PCSetPos(player.h, 0, before, 2, 0));
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, KALMO_PCSetPos(player.h, 0, after, 2, 0));
    EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, KALMO_PCSetPos(player.h, 0, nullptr, 2, 0));

    Recording described;
    makeRecording(&described, "seek2b", cif(10, 10));
    Player other(described.path);
    ASSERT_NE(nullptr, other.h);
    // The seek uses the file's own start time and still fails, so the refusal comes from this kind
    // of header and not from a time out of range.
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, KALMO_PCSetPos(other.h, 0, described.summary.start.data(), 2, 0));
}

// ---- Steps ----

TEST(FileSteps, NextShowsOneLaterPictureEachAndResumeGoesOn) {
    Recording rec;
    makeRecording(&rec, "next", cif(80, 10));
    Sink sink;
    Player player(rec.path);
    ASSERT_NE(nullptr, player.h);
    const KALMO_HWND window = fakeWindow(8);
    ASSERT_EQ(KALMO_OK, startPlay(player.h, {window}));
    ASSERT_TRUE(shows(sink, window, 4));
    ASSERT_EQ(KALMO_OK, KALMO_PCPause(player.h, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a picture in flight lands
    for (int step = 0; step < 8; ++step) {
        const size_t before = sink.count(window);
        ASSERT_EQ(KALMO_OK, KALMO_PCNextFrame(player.h));
        ASSERT_TRUE(shows(sink, window, before + 1)) << "step " << step;
        // Gives a second picture time to appear, so the equality below fails if one step shows
        // more than one picture.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        const std::vector<Shown> shown = sink.shown(window);
        EXPECT_EQ(before + 1, shown.size()) << "step " << step;
        // A step has to go forward, but not necessarily to the directly following frame, so only
        // the timestamps are compared.
        EXPECT_GT(shown.back().timestamp, shown[before - 1].timestamp) << "step " << step;
    }
    const size_t stepped = sink.count(window);
    ASSERT_EQ(KALMO_OK, KALMO_PCPause(player.h, 0));
    ASSERT_TRUE(shows(sink, window, stepped + 5));
    const std::vector<Shown> shown = sink.shown(window);
    // Begins with the pair formed by the last stepped picture and the first resumed one, so a
    // resume that jumps back is caught too. At least four pictures came earlier, which keeps i - 1
    // in range.
    for (size_t i = stepped; i < shown.size(); ++i) EXPECT_GT(shown[i].timestamp, shown[i - 1].timestamp);
}

// Steps back from about picture 60. Each step must show an earlier key frame or, once none is
// left, bring the end note.
TEST(FileSteps, PreviousShowsEarlierKeyFramesUntilTheStart) {
    Recording rec;
    // Frames of about 20 KB: ten queued hold more than 102400 bytes.
    makeRecording(&rec, "prev", cif(100, 10, 4000));
    Sink sink;
    Notes notes;
    Player player(rec.path);
    ASSERT_NE(nullptr, player.h);
    notes.attach(player.h);
    const KALMO_HWND window = fakeWindow(9);
    ASSERT_EQ(KALMO_OK, startPlay(player.h, {window}));
    ASSERT_TRUE(shows(sink, window, 60));
    ASSERT_EQ(KALMO_OK, KALMO_PCPause(player.h, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t onScreen = sink.shown(window).back().timestamp;
    // The bound only guards against endless stepping: 100 frames with a key frame every 10 hold
    // ten key frames, so twenty steps are more than enough to reach the start.
    for (int step = 0; step < 20 && notes.count(kEnd) == 0; ++step) {
        const size_t before = sink.count(window);
        ASSERT_EQ(KALMO_OK, KALMO_PCPrevFrame(player.h));
        if (!eventually([&] { return sink.count(window) > before || notes.count(kEnd) != 0; }, kLongWait)) break;
        // After the end note no new picture need have come, and the last one shown would be that
        // of the step before, so the checks below must not run.
        if (notes.count(kEnd) != 0) break;
        const Shown shown = sink.shown(window).back();
        const size_t index = rec.indexOf(shown.timestamp);
        ASSERT_LT(index, rec.frames.size());
        EXPECT_TRUE(rec.frames[index]->key) << "step " << step;
        EXPECT_LT(shown.timestamp, onScreen) << "step " << step;
        EXPECT_TRUE(shown.picture == rec.expected.at(shown.timestamp)) << "step " << step;
        onScreen = shown.timestamp;
    }
    EXPECT_TRUE(notes.waitFor(kEnd)) << "no end at the start of the file";
}

// ---- Frame interval ----

TEST(FileInterval, RateFourJumpsOntoKeyFramesAndTheHostMinimumHolds) {
    Recording rec;
    // 480 frames with a key frame every 12 give 40 key frames, which leaves plenty to jump to
    // while the test collects its four jumps.
    makeRecording(&rec, "interval", cif(480, 12));
    Sink sink;
    Player player(rec.path);
    ASSERT_NE(nullptr, player.h);
    const KALMO_HWND window = fakeWindow(10);
    ASSERT_EQ(KALMO_OK, startPlay(player.h, {window}));
    ASSERT_TRUE(shows(sink, window, 2));
    EXPECT_EQ(1u, KALMO_PCSetRate(player.h, 4));
    ASSERT_EQ(KALMO_OK, KALMO_PCSetFrameInterval(player.h, 40));
    // Each tick jumps onto the next key frame; the frames after it play on until the next
    // tick. Every picture is whole: no frame is decoded without those before it.
    const size_t before = sink.count(window);
    // Counts the pictures that do not directly follow the one before. For file positions 30, 31,
    // 36, 37, 48 the result is 2: 31 to 36 and 37 to 48. Starting at before + 2 keeps the picture
    // that may have been in flight out of every pair.
    auto jumpsSince = [&](const std::vector<Shown> &shown) {
        size_t jumps = 0;
        for (size_t i = before + 2; i < shown.size(); ++i) {  // past the one in flight
            jumps += rec.indexOf(shown[i].timestamp) != rec.indexOf(shown[i - 1].timestamp) + 1 ? 1 : 0;
        }
        return jumps;
    };
    ASSERT_TRUE(eventually([&] { return jumpsSince(sink.shown(window)) >= 4; }, kLongWait));
    const std::vector<Shown> shown = sink.shown(window);
    for (size_t i = before + 2; i < shown.size(); ++i) {
        const size_t index = rec.indexOf(shown[i].timestamp);
        ASSERT_LT(index, rec.frames.size());
        // A frame decoded without those it depends on would differ from the reference, so this
        // checks after each jump that decoding began on a key frame.
        EXPECT_TRUE(shown[i].picture == rec.expected.at(shown[i].timestamp)) << "picture " << i;
        if (index != rec.indexOf(shown[i - 1].timestamp) + 1) {
            EXPECT_TRUE(rec.frames[index]->key) << "picture " << i << " after a jump";
        }
    }
    // Raises the host's smallest timer interval to 20, so an interval of 10 is refused as a timer
    // failure. The setting takes no handle and would outlast this player; the check is an EXPECT,
    // so a failure still reaches the call that widens the limits again.
    kalmo_host_set_timer_caps(20, 1000);
    EXPECT_EQ(KALMO_ERR_TIMER, KALMO_PCSetFrameInterval(player.h, 10));
    kalmo_host_set_timer_caps(1, 1000000);
    // The host now allows 1, so this refusal comes from the library's own limit and has a
    // different code.
    EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, KALMO_PCSetFrameInterval(player.h, 1));
}

// ---- Video size ----

struct SizeCase {
    uint8_t standardCode, palFlag;
    std::vector<sg::StreamEntry> entries;
    int32_t width, height;  // -1: left as it was
};

class FileVideoSize : public ::testing::TestWithParam<SizeCase> {};

// The call answers that it is not supported and still fills in the size from the file's
// description. Both outputs start at -1 to show when it left them alone.
TEST_P(FileVideoSize, ComesFromTheDescriptionAndAnswersNotSupported) {
    const SizeCase &c = GetParam();
    sg::RecordingOptions options;
    options.description.standardCode = c.standardCode;
    options.description.palFlag = c.palFlag;
    options.description.entries = c.entries;
    Recording rec;
    makeRecording(&rec, "size", cif(2, 2), options);
    Player player(rec.path);
    ASSERT_NE(nullptr, player.h);
    int32_t width = -1, height = -1;
    EXPECT_EQ(KALMO_ERR_NOT_SUPPORTED, KALMO_GetVideoSize(player.h, &width, &height, 1));
    EXPECT_EQ(c.width, width);
    EXPECT_EQ(c.height, height);
}

// In the fifth case the first entry is all zero and the second decides; in the sixth three zero
// entries come first and the fourth gives 352x288 although it begins with 0 as well. The last case
// ends its entry in 4, for which no size is written.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, FileVideoSize,
    ::testing::Values(SizeCase{1, 1, {{1, 0, 0}}, 704, 576}, SizeCase{6, 1, {{1, 0, 3}}, 176, 144},
                      SizeCase{7, 1, {{1, 0, 0}}, 720, 480}, SizeCase{1, 0, {{1, 0, 1}}, 720, 240},
                      SizeCase{1, 1, {{0, 0, 0}, {2, 0, 2}}, 352, 288},
                      SizeCase{1, 1, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 2}}, 352, 288},
                      SizeCase{1, 1, {{1, 0, 4}}, -1, -1}));

// Both files are open before either is asked, so a description shared between handles would give
// the same size twice. If the second call wrote nothing, w and h would still hold 352x288 and fail
// the check.
TEST(FileVideoSize, EachFileHasItsOwnDescription) {
    sg::RecordingOptions pal, ntsc;
    pal.description.entries = std::vector<sg::StreamEntry>{{1, 0, 2}};
    ntsc.description.palFlag = 0;
    ntsc.description.entries = std::vector<sg::StreamEntry>{{1, 0, 3}};
    Recording a, b;
    makeRecording(&a, "own_a", cif(2, 2), pal);
    makeRecording(&b, "own_b", cif(2, 2), ntsc);
    Player first(a.path);
    Player second(b.path);
    ASSERT_NE(nullptr, first.h);
    ASSERT_NE(nullptr, second.h);
    int32_t w = 0, h = 0;
    KALMO_GetVideoSize(first.h, &w, &h, 1);
    EXPECT_EQ(352, w);
    EXPECT_EQ(288, h);
    KALMO_GetVideoSize(second.h, &w, &h, 1);
    EXPECT_EQ(160, w);
    EXPECT_EQ(120, h);
}

// ---- Sound ----

bool heardSound(uint32_t device, int polls = kLongWait) {
    std::vector<int16_t> chunk(8000);
    return eventually(
        [&] {
            // Each read consumes what the device has played, and the inner loop goes on until
            // nothing is left. Silence alone does not count: one non-zero sample is needed for
            // true.
            for (int32_t n; (n = kalmo_host_read_played_audio(device, chunk.data(), 8000)) > 0;) {
                if (std::any_of(chunk.begin(), chunk.begin() + n, [](int16_t s) { return s != 0; })) return true;
            }
            return false;
        },
        polls);
}

// True once the channel plays on an output other than *device (then *device is that one).
bool newDevice(KALMO_HANDLE h, int32_t channel, uint32_t *device) {
    // 0 means that the channel has no output. Both that and an unchanged device give false, so
    // polling this function waits for the sound to be reopened.
    const uint32_t now = kalmo_host_audio_device_of_channel(h, channel);
    if (now == 0 || now == *device) return false;
    *device = now;
    return true;
}

// Follows one channel's sound through start, steps, interval changes and close. Sound that is
// closed and reopened gets a new output, so each stage waits for a new device before it listens.
TEST(FileSound, OpenedByStartHeardWhilePlayingAndAfterStepsSilencedByClose) {
    kalmo_host_audio_reset();
    sg::RecordingOptions options;
    options.framing.audioEvery = 1;
    options.framing.voiceAudio = true;
    Recording rec;
    makeRecording(&rec, "sound", cif(400, 25), options);
    Player player(rec.path);
    ASSERT_NE(nullptr, player.h);
    // Frames go to the channel started last: channel 1 gets the sound, channel 0 never asked.
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, KALMO_OpenSound(player.h, 1));
    // Two windows start channels 0 and 1. The request for channel 1 was answered with an error
    // because nothing was playing yet, but it takes effect with this start, as the later
    // KALMO_ERR_ALREADY confirms.
    ASSERT_EQ(KALMO_OK, startPlay(player.h, {fakeWindow(11), fakeWindow(12)}));
    uint32_t device = 0;
    // The single equals sign is meant: each poll stores the device, and the wait ends when it is
    // not 0.
    ASSERT_TRUE(eventually([&] { return (device = kalmo_host_audio_device_of_channel(player.h, 1)) != 0; }));
    EXPECT_TRUE(heardSound(device)) << "the start opened no sound";
    EXPECT_EQ(KALMO_ERR_ALREADY, KALMO_OpenSound(player.h, 1));
    EXPECT_EQ(KALMO_OK, KALMO_SetVolume(player.h, 1, 30000));

    ASSERT_EQ(KALMO_OK, KALMO_PCNextFrame(player.h));
    ASSERT_EQ(KALMO_OK, KALMO_PCNextFrame(player.h));
    ASSERT_EQ(KALMO_OK, KALMO_PCPause(player.h, 0));
    // Reopened sound plays on a new output.
    ASSERT_TRUE(eventually([&] { return newDevice(player.h, 1, &device); }));
    EXPECT_TRUE(heardSound(device)) << "no sound after the steps";
    EXPECT_EQ(0u, kalmo_host_audio_device_of_channel(player.h, 0)) << "sound opened on a channel without it";

    ASSERT_EQ(KALMO_OK, KALMO_PCSetFrameInterval(player.h, 80));
    ASSERT_EQ(KALMO_OK, KALMO_PCSetFrameInterval(player.h, 40));  // the nominal one: sound again
    ASSERT_TRUE(eventually([&] { return newDevice(player.h, 1, &device); }));
    EXPECT_TRUE(heardSound(device)) << "no sound at the nominal interval";

    EXPECT_EQ(KALMO_OK, KALMO_CloseSound(player.h, 1));
    EXPECT_EQ(KALMO_ERR_SOUND_NOT_OPEN, KALMO_CloseSound(player.h, 1));
    EXPECT_EQ(KALMO_ERR_SOUND_NOT_OPEN, KALMO_SetVolume(player.h, 1, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a buffer on its way plays out
    std::vector<int16_t> drained(8000);
    // Empties what was played before the close, since heardSound would otherwise find those older
    // samples and report sound.
    while (kalmo_host_read_played_audio(device, drained.data(), 8000) > 0) {
    }
    // Expecting false means waiting out every poll, so this passes 500 instead of the long
    // default.
    EXPECT_FALSE(heardSound(device, 500)) << "sound after close";
    player.close();
    kalmo_host_audio_reset();
}

// ---- Growing files ----

TEST(GrowingFile, OpensOnceEnoughHasArrivedAndBuffersWhenDry) {
    Recording rec;
    makeRecording(&rec, "grow_src", cif(250, 25, 3000));
    // The first part written below is 400000 bytes, so most of the file is still to come when the
    // player runs dry.
    ASSERT_GT(rec.bytes.size(), 1000000u);
    const std::string path = tempPath("grow");
    // Removes a leftover of the same name, so that the open really meets a path without a file.
    unlink(path.c_str());
    Sink sink;
    Notes notes;
    Player player(path, 1);
    ASSERT_NE(nullptr, player.h) << "a deferred open of a missing path";
    forgetLastPlayValues(player.h);
    notes.attach(player.h);
    const KALMO_HWND window = fakeWindow(13);
    EXPECT_EQ(KALMO_OK, startPlay(player.h, {window}));  // kept for the deferred open
    // Accepted, but not taken as the expected length: the next call can still set the real one,
    // and the length note further down carries that and not 3.
    EXPECT_EQ(KALMO_OK, KALMO_SetFileLengthRP3(player.h, 3, 0));
    const uint32_t expected = static_cast<uint32_t>(rec.bytes.size());
    ASSERT_EQ(KALMO_OK, KALMO_SetFileLengthRP3(player.h, expected, 0));
    EXPECT_EQ(KALMO_OK, KALMO_SetFileLengthRP3(player.h, expected + 1000, 0));  // changes nothing

    // 20000 bytes are 480 short of the 20480 the open waits for, so after half a second there must
    // still be no opened note.
    writeFile(path, rec.bytes.data(), 20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(0u, notes.count(kOpened)) << "opened under 20480 bytes";
    const size_t firstPart = 400000;
    writeFile(path, rec.bytes.data() + 20000, firstPart - 20000, true);
    ASSERT_TRUE(notes.waitFor(kStarted));
    // The queued notes in their order (the direct ones come on the try-file thread).
    std::vector<Note> queued;
    // Leaves out the time notes, which come from another thread, and the position notes, which can
    // fall between any two others. The rest has a fixed order that can be checked by index.
    for (const Note &n : notes.all()) {
        if (n.code != kStartTime && n.code != kEndTime && n.code != kPosition) queued.push_back(n);
    }
    ASSERT_GE(queued.size(), 4u);
    EXPECT_EQ(kOpened, queued[0].code);
    EXPECT_EQ(15u, queued[0].value);
    EXPECT_EQ(kFirstKey, queued[1].code);
    EXPECT_EQ(static_cast<uintptr_t>(rec.summary.firstKeyFrameOffset), queued[1].value);
    EXPECT_EQ(kLength, queued[2].code);
    EXPECT_EQ(kStarted, queued[3].code);
    ASSERT_EQ(1u, notes.count(kLength));
    // The note gives the announced total and not the 400000 bytes on disk so far. In a complete
    // file the same code gives the actual size.
    EXPECT_EQ(expected, notes.of(kLength)[0].value);
    EXPECT_EQ(1u, notes.count(kStartTime));

    ASSERT_TRUE(notes.waitFor(kNoData)) << "never ran dry";
    ASSERT_TRUE(notes.waitFor(kBuffering));
    // The first buffering note carries 0 when playback stops for lack of data. The second, after
    // the rest of the file has arrived, carries 1.
    EXPECT_EQ(0u, notes.of(kBuffering)[0].value);
    const size_t dry = sink.count(window);
    EXPECT_GT(dry, 0u);
    writeFile(path, rec.bytes.data() + firstPart, rec.bytes.size() - firstPart, true);
    ASSERT_TRUE(notes.waitFor(kBuffering, 2));
    EXPECT_EQ(1u, notes.of(kBuffering)[1].value);
    ASSERT_TRUE(notes.waitFor(kEnd)) << "a complete file did not end";
    // New pictures after the dry spell show that playback went on, and the order check below spans
    // the gap, so nothing may be lost or repeated where it stopped.
    EXPECT_GT(sink.count(window), dry);
    kalmo::test::expectShownInOrder(sink.shown(window), rec.expected);
}

TEST(GrowingFile, ShortExpectedLengthsNeitherBufferNorHang) {
    // 200000 bytes expected: dry passes say so but do not buffer. A length below 51200 is the
    // end itself.
    for (const bool small : {false, true}) {
        Recording rec;
        makeRecording(&rec, "short_src", small ? cif(6, 6, 2400) : cif(40, 8, 2000));
        const uint32_t expected = small ? static_cast<uint32_t>(rec.bytes.size()) : 200000u;
        // The encoded size has to fit the case: at least 20480 bytes so that the open happens at
        // all, and for the small file less than 51200. In the other case 60000 bytes are written
        // out of 200000 expected, and the rest never comes.
        ASSERT_GE(rec.bytes.size(), small ? 20480u : 60000u);
        if (small) {
            ASSERT_LT(rec.bytes.size(), 51200u);
        }
        const std::string path = tempPath("short");
        writeFile(path, rec.bytes.data(), small ? rec.bytes.size() : 60000);
        Notes notes;
        {
            Player player(path, 1);
            ASSERT_NE(nullptr, player.h);
            forgetLastPlayValues(player.h);
            notes.attach(player.h);
            ASSERT_EQ(KALMO_OK, startPlay(player.h, {fakeWindow(14)}));
            ASSERT_EQ(KALMO_OK, KALMO_SetFileLengthRP3(player.h, expected, 0));
            if (small) {
                EXPECT_TRUE(notes.waitFor(kEnd)) << "a complete file of " << expected << " bytes did not end";
            } else {
                // Three notes show that the player keeps trying and reporting, so the missing
                // buffering note is not merely late.
                ASSERT_TRUE(notes.waitFor(kNoData, 3));
                EXPECT_EQ(0u, notes.count(kBuffering));
            }
        }
        unlink(path.c_str());
    }
}

TEST(GrowingFile, FailuresOfTheDeferredOpen) {
    Recording rec;
    makeRecording(&rec, "fail_src", cif(40, 10));
    const std::string path = tempPath("fail");
    writeFile(path, rec.bytes.data(), rec.bytes.size());
    {
        // The reader's open fails: reported, nothing plays.
        ASSERT_EQ(KALMO_OK, kalmo_host_fail_file_opens(path.c_str(), 1));
        Notes notes;
        Player player(path, 1);
        ASSERT_NE(nullptr, player.h);
        notes.attach(player.h);
        // The whole file is already on disk, so announcing its length is all that the deferred
        // open still needs.
        ASSERT_EQ(KALMO_OK, KALMO_SetFileLengthRP3(player.h, static_cast<uint32_t>(rec.bytes.size()), 0));
        ASSERT_TRUE(notes.waitFor(kOpenFailed));
        EXPECT_EQ(0x80020005u, notes.of(kOpenFailed)[0].value);
        EXPECT_EQ(0u, notes.count(kStarted));
    }
    {
        // The scan stream's open fails: plays from where the reader stands.
        ASSERT_EQ(KALMO_OK, kalmo_host_fail_file_opens(path.c_str(), 2));
        Sink sink;
        Notes notes;
        Player player(path, 1);
        ASSERT_NE(nullptr, player.h);
        forgetLastPlayValues(player.h);
        notes.attach(player.h);
        const KALMO_HWND window = fakeWindow(15);
        ASSERT_EQ(KALMO_OK, startPlay(player.h, {window}));
        ASSERT_EQ(KALMO_OK, KALMO_SetFileLengthRP3(player.h, static_cast<uint32_t>(rec.bytes.size()), 0));
        ASSERT_TRUE(shows(sink, window, 5));
        // The first key frame's position comes from the scan that was made to fail, so it is not
        // reported, yet pictures still appear.
        EXPECT_EQ(0u, notes.count(kFirstKey));
    }
    // The failure setting is not tied to a player, so it is cleared here to keep it away from
    // later tests.
    EXPECT_EQ(KALMO_OK, kalmo_host_fail_file_opens(nullptr, 0));
    EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, kalmo_host_fail_file_opens(path.c_str(), 4));
    unlink(path.c_str());
}

// Windows kept before the deferred open are used as given, also without the first one.
TEST(GrowingFile, KeptWindowsWithoutTheFirstStartTheirChannels) {
    Recording rec;
    makeRecording(&rec, "kept", cif(30, 10));
    Sink sink;
    Player player(rec.path, 1);
    ASSERT_NE(nullptr, player.h);
    forgetLastPlayValues(player.h);
    const KALMO_HWND window = fakeWindow(22);
    // The null entries keep their places, so the only real window is at index 2 and belongs to
    // channel 2.
    ASSERT_EQ(KALMO_OK, startPlay(player.h, {nullptr, nullptr, window}));
    ASSERT_EQ(KALMO_OK, KALMO_SetFileLengthRP3(player.h, static_cast<uint32_t>(rec.bytes.size()), 0));
    EXPECT_TRUE(shows(sink, window, 5)) << "the deferred start did not start channel 2";
}

TEST(GrowingFile, LengthAfterACompletedOpenOnlyMovesTheEnd) {
    Recording rec;
    makeRecording(&rec, "late", cif(10, 10));
    Notes notes;
    Player player(rec.path);
    ASSERT_NE(nullptr, player.h);
    notes.attach(player.h);
    EXPECT_EQ(KALMO_OK, KALMO_SetFileLengthRP3(player.h, static_cast<uint32_t>(rec.bytes.size()), 0));
    // The file was opened at once, so a length given later must not start another open. The wait
    // gives a mistaken attempt time to report its failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0u, notes.count(kOpenFailed));
}

// ---- Damage and lifetime ----

enum class Ending { Plays, Delete, Shrink, CloseWhilePlaying, CloseWhileSeeking, CloseWhileStepping,
                    CloseWhileBuffering, CloseWhileWaiting, TimerAndFourChannels };

// The name serves both as the test's suffix and as part of its file name, so it must be unique and
// made of letters, digits and underscores. A null damage leaves the recording intact.
struct LifeCase {
    const char *name;
    Ending ending;
    std::function<void(sg::RecordingOptions &)> damage;
};

class FileLifetime : public ::testing::TestWithParam<LifeCase> {};

TEST_P(FileLifetime, NoLeakNoHangNoThreadLeft) {
    const LifeCase &c = GetParam();
    sg::RecordingOptions options;
    if (c.damage) c.damage(options);
    const uint32_t channels = c.ending == Ending::TimerAndFourChannels ? 4 : 1;
    Recording rec;
    makeRecording(&rec, std::string("life_") + c.name, cif(60, 10, 1500), options, channels);
    // Taken after encoding and before the player opens, so that the final comparison measures what
    // the player added.
    const size_t threadsBefore = threadCount(true);
    Sink sink;
    Notes notes;
    const bool growing = c.ending == Ending::CloseWhileBuffering || c.ending == Ending::CloseWhileWaiting;
    std::string path = rec.path;
    if (growing) {
        path = tempPath(std::string("life_grow_") + c.name);
        // 100 bytes are below the threshold for opening, so that player is closed while still
        // waiting for its file. 200000 bytes are enough to open and play, but far less than the
        // 4000000 announced, so it runs dry and buffers.
        writeFile(path, rec.bytes.data(), c.ending == Ending::CloseWhileWaiting ? 100 : 200000);
    }
    {
        Player player(path, growing ? 1 : 0);
        ASSERT_NE(nullptr, player.h);
        if (growing) forgetLastPlayValues(player.h);
        notes.attach(player.h);
        std::vector<KALMO_HWND> windows{fakeWindow(16)};
        if (channels == 4) windows = {fakeWindow(16), fakeWindow(17), fakeWindow(18), fakeWindow(19)};
        ASSERT_EQ(KALMO_OK, startPlay(player.h, windows));
        if (growing) {
            ASSERT_EQ(KALMO_OK, KALMO_SetFileLengthRP3(player.h, 4000000, 0));
        }
        // The pictures go to the channel started last, so with four windows only the last one can
        // be waited on.
        const KALMO_HWND window = windows.back();
        switch (c.ending) {
        case Ending::Plays:
            EXPECT_TRUE(notes.waitFor(kEnd));
            break;
        case Ending::Delete:
            ASSERT_TRUE(shows(sink, window, 3));
            // On POSIX systems an open file keeps its data after its name is removed, so every
            // picture must still be shown.
            unlink(rec.path.c_str());
            EXPECT_TRUE(notes.waitFor(kEnd)) << "a deleted file plays on to its end";
            EXPECT_TRUE(shows(sink, window, rec.expected.size()));
            break;
        case Ending::Shrink:
            ASSERT_TRUE(shows(sink, window, 3));
            // Cuts the file exactly where frame 30 starts while the player is reading it. The
            // player must notice the new end and report it instead of waiting for bytes that no
            // longer exist.
            ASSERT_EQ(0, truncate(rec.path.c_str(), static_cast<off_t>(rec.frames[30]->offset)));
            EXPECT_TRUE(notes.waitFor(kEnd)) << "a shrunk file ends at its new end";
            break;
        case Ending::CloseWhilePlaying:
            ASSERT_TRUE(shows(sink, window, 3));
            break;
        case Ending::CloseWhileSeeking: {
            ASSERT_TRUE(shows(sink, window, 2));
            std::thread seeker([&] { KALMO_PCSetPos(player.h, 4096, nullptr, 0, 0); });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            seeker.join();  // closing during another thread's call is the client's error
            break;
        }
        case Ending::CloseWhileStepping:
            ASSERT_TRUE(shows(sink, window, 2));
            // The answers do not matter here. A step back directly followed by a step forward
            // leaves the player busy when the scope closes it.
            KALMO_PCPrevFrame(player.h);
            KALMO_PCNextFrame(player.h);
            break;
        case Ending::CloseWhileBuffering:
            EXPECT_TRUE(notes.waitFor(kBuffering));
            break;
        case Ending::CloseWhileWaiting:
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            break;
        case Ending::TimerAndFourChannels:
            ASSERT_TRUE(shows(sink, window, 3));
            ASSERT_EQ(KALMO_OK, KALMO_PCSetFrameInterval(player.h, 20));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            break;
        }
    }
    // By now the player is closed, and the thread count must fall back to the baseline, whatever
    // state it was closed in.
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }, kLongWait))
        << threadCount() << " threads, " << threadsBefore << " before";
    if (growing) unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileLifetime,
    ::testing::Values(
        LifeCase{"truncated_last_frame", Ending::Plays, [](sg::RecordingOptions &o) { o.cutLastFrame = true; }},
        LifeCase{"damaged_heads", Ending::Plays, [](sg::RecordingOptions &o) { o.framing.brokenHeads = {3, 17, 40}; }},
        LifeCase{"oversized_frames", Ending::Plays, [](sg::RecordingOptions &o) { o.framing.oversized = {5, 31}; }},
        LifeCase{"deleted", Ending::Delete, nullptr}, LifeCase{"shrunk", Ending::Shrink, nullptr},
        LifeCase{"close_playing", Ending::CloseWhilePlaying, nullptr},
        LifeCase{"close_seeking", Ending::CloseWhileSeeking, nullptr},
        LifeCase{"close_stepping", Ending::CloseWhileStepping, nullptr},
        LifeCase{"close_buffering", Ending::CloseWhileBuffering, nullptr},
        LifeCase{"close_waiting", Ending::CloseWhileWaiting, nullptr},
        LifeCase{"timer_four_channels", Ending::TimerAndFourChannels, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// Inside a direct callback the engine cannot be closed or stopped: both answer 0x80FF0000 and
// playback goes on.
TEST(FileLifetime, CloseAndStopInsideADirectCallbackAreRefused) {
    Recording rec;
    makeRecording(&rec, "direct", cif(20, 10));
    Sink sink;
    Notes notes;
    Player player(rec.path);
    ASSERT_NE(nullptr, player.h);
    std::atomic<uint32_t> closeAnswer{0}, stopAnswer{0};
    KALMO_HANDLE h = player.h;
    // Reacts only to the start-time note, which arrives on the client's thread during
    // KALMO_StartPlay. Both answers are therefore stored when that call returns and can be read
    // without waiting.
    notes.setHook([&](const Note &n) {
        if (n.code != kStartTime) return;
        closeAnswer.store(KALMO_CloseDecoder(h));
        stopAnswer.store(KALMO_StopPlay(h, 0));
    });
    notes.attach(player.h);
    const KALMO_HWND window = fakeWindow(20);
    ASSERT_EQ(KALMO_OK, startPlay(player.h, {window}));
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, closeAnswer.load());
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, stopAnswer.load());
    EXPECT_TRUE(shows(sink, window, 5));
    // The hook refers to the two atomics, which are destroyed before the player because they were
    // declared after it. Removing the hook keeps a late note from writing to them.
    notes.setHook(nullptr);
}

// A channel's worker (here in the picture sink) cannot stop or close the engine it belongs to.
TEST(FileLifetime, CloseAndStopOnAChannelWorkerAreRefused) {
    Recording rec;
    makeRecording(&rec, "worker", cif(20, 10));
    Player player(rec.path);
    ASSERT_NE(nullptr, player.h);
    struct Calling {
        KALMO_HANDLE h;
        std::atomic<uint32_t> stop{0}, close{0};
        std::atomic<int> pictures{0};
    } calling{player.h};
    kalmo_host_set_picture_sink(
        [](void *user, const kalmo_host_picture *) {
            auto *c = static_cast<Calling *>(user);
            // fetch_add returns the old value, so only the first picture makes the two calls.
            // Later ones are just counted, which shows that playback survived the refusals.
            if (c->pictures.fetch_add(1) != 0) return;
            c->stop.store(KALMO_StopPlay(c->h, 0));
            c->close.store(KALMO_CloseDecoder(c->h));
        },
        &calling);
    ASSERT_EQ(KALMO_OK, startPlay(player.h, {fakeWindow(23)}));
    EXPECT_TRUE(eventually([&] { return calling.pictures.load() >= 5; }, kLongWait)) << "playback did not go on";
    // The sink holds the address of a local that is destroyed before the player, so it has to be
    // removed while that local still exists.
    kalmo_host_set_picture_sink(nullptr, nullptr);
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, calling.stop.load());
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, calling.close.load());
}

TEST(FileLifetime, AWholeLongPathIsKept) {
    Recording rec;
    makeRecording(&rec, "longpath_src", cif(10, 10));
    const std::string top = kalmo::test::makeTempDir("kalmo_long_");
    ASSERT_FALSE(top.empty());
    std::string dir = top;
    // Each round adds 101 characters. A 30-character start reaches 636 after six rounds and 737
    // after seven, so the loop ends with a path well over 700 once the file name is added.
    while (dir.size() < 700) {
        dir += "/" + std::string(100, 'd');
        ASSERT_TRUE(kalmo::test::makeDir(dir));
    }
    const std::string path = dir + "/recording.bin";
    {
        kalmo::test::RawFile file(path, kalmo::test::RawFile::Mode::Create);  // past MAX_PATH on Windows too
        ASSERT_TRUE(file.writeAt(0, rec.bytes.data(), rec.bytes.size()));
        ASSERT_TRUE(file.close());
    }
    {
        Sink sink;
        Player player(path);
        ASSERT_NE(nullptr, player.h);
        const KALMO_HWND window = fakeWindow(21);
        ASSERT_EQ(KALMO_OK, startPlay(player.h, {window}));
        // A shortened path would name no existing file, so showing all the pictures proves that
        // the path was kept whole.
        EXPECT_TRUE(shows(sink, window, rec.expected.size()));
    }
    EXPECT_TRUE(kalmo::test::removeTree(top));
}

// The first half covers paths for which an immediate open gives no handle. The second uses a live
// decoder to show that calls meant for files are refused there, with one code for registration and
// length and another for pause.
TEST(FileOpen, BadPathsAndMissingFilesGiveNoHandle) {
    EXPECT_EQ(nullptr, KALMO_OpenFileDecoderRP3(nullptr, 0));
    EXPECT_EQ(nullptr, KALMO_OpenFileDecoderRP3("abc", 0));
    EXPECT_EQ(nullptr, KALMO_OpenFileDecoderRP3(tempPath("missing").c_str(), 0));
    KALMO_HANDLE live = KALMO_OpenDecoder(0x1000203, 0, 0, 0);
    ASSERT_NE(nullptr, live);
    // The null user value could not be used by Notes::callback, which takes it as its object; that
    // does no harm here because the registration is refused.
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, KALMO_RegistFilePlayInfoCallBack(live, 0, &Notes::callback));
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, KALMO_SetFileLengthRP3(live, 1000, 0));
    EXPECT_EQ(KALMO_ERR_NOT_SUPPORTED, KALMO_PCPause(live, 1));
    EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(live));
}

}  // namespace
