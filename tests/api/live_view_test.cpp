// Live view end to end: KALMO_OpenDecoder → KALMO_StartPlay → KALMO_InputDataToDecoder → the
// picture sink, compared with a plain libavcodec decode of the same access units.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "common/picture_capture.h"
#include "common/reference_decode.h"
#include "kalmo.h"
#include "kalmo_host.h"
#include "streamgen/streamgen.h"

namespace sg = kalmo::streamgen;
using kalmo::test::eventually;
using kalmo::test::Picture;
using kalmo::test::Shown;
using kalmo::test::Sink;

namespace {

// openAndStart passes this type to KALMO_OpenDecoder, so the tests here all run on one stream type
// and input tag 0 carries its framed bytes.
constexpr uint32_t kH264Stream = 0x1000203;

// One test input together with its reference. The expected map may hold fewer entries than
// summary.pictures, because a frame that decodes to nothing gets none.
struct Clip {
    std::vector<sg::AccessUnit> units;
    std::vector<uint8_t> stream;
    sg::FramedSummary summary;
    // Reference pictures by frame timestamp: what plain libavcodec makes of the coded bytes as
    // they stand in the stream (damage included).
    std::map<uint64_t, Picture> expected;
};

// Encodes, frames and then decodes the framed bytes again, so the reference sees the same damage
// as the library. Failures are EXPECTs because gtest's ASSERT macros need a function that returns
// void.
Clip makeClip(const std::vector<sg::VideoOptions> &segments, const sg::FramingOptions &framing) {
    Clip clip;
    std::string error;
    EXPECT_TRUE(sg::EncodeSegments(segments, &clip.units, &error)) << error;
    EXPECT_TRUE(sg::WriteFramedStream(clip.units, framing, &clip.stream, &clip.summary));
    // One decoder serves the whole clip in stream order, since P frames need the pictures decoded
    // before them.
    kalmo::test::ReferenceDecoder reference;
    for (const sg::FramedPicture &p : clip.summary.pictures) {
        const uint8_t *frame = clip.stream.data() + p.offset;
        // The coded data starts after 24 fixed bytes plus a little-endian 16-bit length in bytes
        // 12 and 13. Bytes 16 and 0 there give 24 + 16 = 40. The subtraction below is unsigned, so
        // p.length must be at least this value.
        const size_t coded = 24 + (frame[12] | frame[13] << 8);
        std::vector<Picture> out = reference.decode(frame + coded, p.length - coded);
        // If one frame yields several pictures, the last one stands for it. Timestamps must be
        // unique within a clip, or a later frame would overwrite an earlier one.
        if (!out.empty()) clip.expected[p.timestampUs] = out.back();
    }
    return clip;
}

Clip makeClip(const sg::VideoOptions &video, const sg::FramingOptions &framing = {}) {
    return makeClip(std::vector<sg::VideoOptions>{video}, framing);
}

// Cuts the stream without regard to frame borders, so the library has to join frames across calls.
// 70000 bytes go in as 32768, 32768 and 4464. A failed ASSERT leaves only this function; the
// calling test runs on.
void feed(KALMO_HANDLE h, const std::vector<uint8_t> &bytes, size_t chunk = 32 * 1024) {
    for (size_t pos = 0; pos < bytes.size(); pos += chunk) {
        const uint32_t n = static_cast<uint32_t>(std::min(chunk, bytes.size() - pos));
        ASSERT_EQ(KALMO_OK, KALMO_InputDataToDecoder(h, 0, bytes.data() + pos, n));
    }
}

// The addresses of the two by-value parameters serve as arrays of one element for KALMO_StartPlay.
// The caller owns the returned handle and closes it.
KALMO_HANDLE openAndStart(KALMO_HWND window, int32_t channel = 0, uint32_t bufferingMode = 0) {
    KALMO_HANDLE h = KALMO_OpenDecoder(kH264Stream, 0, 0, bufferingMode);
    EXPECT_NE(nullptr, h);
    EXPECT_EQ(KALMO_OK, KALMO_StartPlay(h, &window, 1, &channel, 1, 0));
    return h;
}

// A snapshot of counters that can still move while the channel runs. The struct starts zeroed, so
// its fields have defined values even if the call fails.
kalmo_host_channel_stats stats(KALMO_HANDLE h, int32_t channel = 0) {
    kalmo_host_channel_stats s{};
    EXPECT_EQ(KALMO_OK, kalmo_host_get_channel_stats(h, channel, &s));
    return s;
}

// Waits until the channel has taken every frame and shown what it will show.
bool settled(KALMO_HANDLE h, Sink &sink, KALMO_HWND window, size_t pictures) {
    // Up to about 20 s: 200 pictures at their pace, slower under the sanitizers.
    return eventually([&] { return sink.count(window) >= pictures && stats(h).queued == 0; }, 20000);
}

// Every picture equals the reference picture of its frame, and timestamps rise.
void expectEqualInOrder(const std::vector<Shown> &shown, const Clip &clip) {
    kalmo::test::expectShownInOrder(shown, clip.expected);
}

// Makes distinct handle values that identify a channel's pictures in the sink; n = 3 gives 0x7030.
// No window is created for them on the virtual desktop.
KALMO_HWND fakeWindow(uintptr_t n) { return reinterpret_cast<KALMO_HWND>(0x7000 + n * 16); }

// One row of the LiveView suite: window and bufferingMode are inputs, format is the result
// expected from them.
struct ModeCase {
    bool window;  // a real window of the virtual desktop, else none
    uint32_t bufferingMode;
    int32_t format;  // 1 packed (main renderer), 2 planar (fallback)
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ModeCase.
void PrintTo(const ModeCase &c, std::ostream *os) {
    *os << (c.window ? "window" : "no window") << ", buffering " << c.bufferingMode;
}

class LiveView : public ::testing::TestWithParam<ModeCase> {};

TEST_P(LiveView, ShowsEveryPictureInOrderAndEqual) {
    const ModeCase mode = GetParam();
    sg::VideoOptions video;
    video.frames = 200;
    Clip clip = makeClip(video);
    // Checks the reference itself first: a frame it could not decode would leave a shown picture
    // with nothing to compare against.
    ASSERT_EQ(200u, clip.expected.size());
    Sink sink;
    // Only a window the desktop knows lets the main renderer start.
    ASSERT_EQ(KALMO_OK, kalmo_host_reset_desktop(1920, 1080, 32));
    KALMO_HWND window = mode.window ? kalmo_host_create_window(100, 100, 400, 300, 1) : nullptr;
    ASSERT_EQ(mode.window, window != nullptr);
    KALMO_HANDLE h = openAndStart(window, 0, mode.bufferingMode);
    feed(h, clip.stream);
    ASSERT_TRUE(settled(h, sink, window, 200));
    const std::vector<Shown> shown = sink.shown(window);
    // settled only waits for at least 200 pictures; the exact count here catches extra ones.
    ASSERT_EQ(200u, shown.size());
    for (size_t i = 0; i < shown.size(); ++i) {
        // Sequence numbers start at 1, so the picture at index 0 carries 1.
        EXPECT_EQ(i + 1, shown[i].sequence);
        EXPECT_EQ(mode.format, shown[i].format);
        EXPECT_EQ(clip.summary.pictures[i].timestampUs, shown[i].timestamp);
    }
    expectEqualInOrder(shown, clip);
    const kalmo_host_channel_stats s = stats(h);
    EXPECT_EQ(200u, s.pictures_shown);
    EXPECT_EQ(0u, s.frames_dropped + s.frames_discarded + s.decode_errors);
    EXPECT_EQ(mode.format == 2 ? 1 : 0, s.fallback);
    // The size stays the same throughout, so one start is enough; FollowsSizeChanges expects one
    // per size.
    EXPECT_EQ(1u, s.renderer_starts);
    int32_t w = 0, ht = 0;
    EXPECT_EQ(1u, KALMO_GetVideoSize(h, &w, &ht, 32));
    // The test sets no width or height, so 352x288 is what VideoOptions gives by default.
    EXPECT_EQ(352, w);
    EXPECT_EQ(288, ht);
    EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(h));
    // Only the window cases made a window, and it is destroyed after the decoder that draws into
    // it has closed.
    if (window != nullptr) {
        EXPECT_EQ(KALMO_OK, kalmo_host_destroy_window(window));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, LiveView,
                         ::testing::Values(ModeCase{true, 0, 1}, ModeCase{false, 0, 2}, ModeCase{true, 1, 1}),
                         [](const ::testing::TestParamInfo<ModeCase> &info) {
                             // gtest allows only letters, digits and underscores in these names
                             // and needs them unique: the rows become window_buffering0,
                             // no_window_buffering0 and window_buffering1.
                             std::string name = info.param.window ? "window" : "no_window";
                             return name + "_buffering" + std::to_string(info.param.bufferingMode);
                         });

TEST(LiveViewOverflow, BlockedSinkDiscardsTheOldestLargeFrames) {
    sg::VideoOptions video;
    video.width = 1920;
    video.height = 1080;
    video.frames = 40;
    video.gop = 1;  // every frame stands alone, so gaps decode like the reference
    video.bitrateKbps = 30000;
    Clip clip = makeClip(video);
    Sink sink;
    // Blocking comes before any input, so the queue fills up behind the first picture instead of
    // draining while the test feeds.
    sink.block();
    KALMO_HWND window = fakeWindow(3);
    KALMO_HANDLE h = openAndStart(window);
    feed(h, clip.stream);
    ASSERT_TRUE(eventually([&] { return sink.entered(); }));
    EXPECT_GT(stats(h).frames_discarded, 0u);  // the 4 MiB queue cannot hold them all
    sink.release();
    // Feeding has ended, so the count is taken as final. With 7 discarded, the wait below is for
    // 33 pictures, and the sum must come back to 40.
    const uint64_t discarded = stats(h).frames_discarded;
    ASSERT_TRUE(settled(h, sink, window, 40 - discarded));
    const std::vector<Shown> shown = sink.shown(window);
    EXPECT_EQ(40u, shown.size() + discarded);
    expectEqualInOrder(shown, clip);
    EXPECT_EQ(clip.summary.pictures.back().timestampUs, shown.back().timestamp);  // the newest survive
    KALMO_CloseDecoder(h);
}

TEST(LiveViewOverflow, BlockedSinkKeepsTheFirstFiveHundredSmallFrames) {
    sg::VideoOptions video;
    video.width = 176;
    video.height = 144;
    video.frames = 600;
    // Only the first frame is a key frame, so a gap in the middle would spoil all pictures after
    // it. Dropping new arrivals instead leaves an unbroken start that still decodes like the
    // reference.
    video.gop = 600;
    Clip clip = makeClip(video);
    Sink sink;
    sink.block();
    KALMO_HWND window = fakeWindow(4);
    KALMO_HANDLE h = openAndStart(window);
    feed(h, clip.stream);
    ASSERT_TRUE(eventually([&] { return sink.entered(); }));
    sink.release();
    const uint64_t dropped = stats(h).frames_dropped;
    // 600 frames less 500 queued and one in the decoder's hands leaves at least 99 dropped.
    EXPECT_GE(dropped, 99u);  // 500 queued at most, one of them maybe already taken
    ASSERT_TRUE(settled(h, sink, window, 600 - dropped));
    const std::vector<Shown> shown = sink.shown(window);
    ASSERT_EQ(600u, shown.size() + dropped);
    // Using the same index on both sides proves that the shown pictures are the first ones of the
    // stream; a frame lost in between would shift the rest.
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(clip.summary.pictures[i].timestampUs, shown[i].timestamp);
    expectEqualInOrder(shown, clip);
    KALMO_CloseDecoder(h);
}

TEST(LiveViewStream, StartsAtTheFirstKeyFrame) {
    sg::VideoOptions video;
    video.frames = 60;
    video.gop = 25;
    video.skipFrames = 5;  // the stream begins with P frames
    Clip clip = makeClip(video);
    Sink sink;
    KALMO_HWND window = fakeWindow(5);
    KALMO_HANDLE h = openAndStart(window);
    feed(h, clip.stream);
    ASSERT_TRUE(settled(h, sink, window, 35));
    const std::vector<Shown> shown = sink.shown(window);
    ASSERT_EQ(35u, shown.size());  // frames 25..59
    // With five frames skipped, frame 25 sits at index 25 - 5 = 20, and 60 - 25 = 35 pictures
    // follow from there.
    EXPECT_EQ(clip.summary.pictures[20].timestampUs, shown.front().timestamp);
    ASSERT_TRUE(clip.summary.pictures[20].key);
    // The reference saw the P frames before the key frame; from the key frame on both agree.
    expectEqualInOrder(shown, clip);
    KALMO_CloseDecoder(h);
}

TEST(LiveViewStream, FollowsSizeChanges) {
    std::vector<sg::VideoOptions> segments(3);
    const int32_t sizes[3][2] = {{352, 288}, {704, 576}, {1920, 1080}};
    for (int i = 0; i < 3; ++i) {
        segments[i].width = sizes[i][0];
        segments[i].height = sizes[i][1];
        segments[i].frames = 20;
        segments[i].gop = 10;
        segments[i].seed = 10 + i;
    }
    Clip clip = makeClip(segments, {});
    Sink sink;
    KALMO_HWND window = fakeWindow(6);
    KALMO_HANDLE h = openAndStart(window);
    feed(h, clip.stream);
    ASSERT_TRUE(settled(h, sink, window, 60));
    const std::vector<Shown> shown = sink.shown(window);
    ASSERT_EQ(60u, shown.size());
    for (size_t i = 0; i < shown.size(); ++i) {
        // Each segment has 20 frames, so i / 20 picks its size: pictures 0 to 19 use row 0, 20 to
        // 39 row 1, 40 to 59 row 2.
        EXPECT_EQ(sizes[i / 20][0], shown[i].picture.width) << i;
        EXPECT_EQ(sizes[i / 20][1], shown[i].picture.height) << i;
    }
    expectEqualInOrder(shown, clip);
    EXPECT_EQ(3u, stats(h).renderer_starts);
    int32_t w = 0, ht = 0;
    EXPECT_EQ(1u, KALMO_GetVideoSize(h, &w, &ht, 32));
    EXPECT_EQ(1920, w);
    EXPECT_EQ(1080, ht);
    KALMO_CloseDecoder(h);
}

TEST(LiveViewStream, DamageGarbageAudioAndMalformedInputLeaveLaterPicturesEqual) {
    sg::VideoOptions video;
    video.frames = 120;
    video.gop = 20;
    sg::FramingOptions framing;
    framing.maxGarbage = 40;
    framing.audioEvery = 2;
    framing.extensionBytes = 16;
    framing.damageRate = 0.05;
    framing.truncateRate = 0.02;
    framing.seed = 7;
    Clip clip = makeClip(video, framing);
    Sink sink;
    KALMO_HWND window = fakeWindow(7);
    KALMO_HANDLE h = openAndStart(window);
    const uint8_t junk[40] = {0x30, 0x39, 'd', 'c', 1, 2, 3};
    // 7000-byte pieces end at arbitrary points of a frame, so the separate calls below can land in
    // the middle of one and must not disturb how it is joined.
    for (size_t pos = 0; pos < clip.stream.size(); pos += 7000) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(7000, clip.stream.size() - pos));
        ASSERT_EQ(KALMO_OK, KALMO_InputDataToDecoder(h, 0, clip.stream.data() + pos, n));
        // Separated input that is no picture: unknown tags, a short region, stray audio.
        EXPECT_EQ(KALMO_ERR_NOT_SUPPORTED, KALMO_InputDataToDecoder(h, 0x11223344, junk, sizeof junk));
        EXPECT_EQ(KALMO_OK, KALMO_InputDataToDecoder(h, 0x63643900, junk, 5));
        EXPECT_EQ(KALMO_OK, KALMO_InputDataToDecoder(h, 0x62773100, junk, sizeof junk));
    }
    // The last frame is intact, so its picture comes last.
    const sg::FramedPicture &last = clip.summary.pictures.back();
    ASSERT_FALSE(last.damaged || last.truncated);
    // Waits for the last timestamp instead of a count, because damage makes the number of shown
    // pictures unknown beforehand.
    ASSERT_TRUE(eventually([&] {
        const std::vector<Shown> shown = sink.shown(window);
        return !shown.empty() && shown.back().timestamp == last.timestampUs;
    }));
    // Damaged and truncated frames still count as taken, even if no picture comes of them.
    EXPECT_EQ(120u, stats(h).frames_taken);
    const std::vector<Shown> shown = sink.shown(window);
    EXPECT_GE(shown.size(), 100u);
    expectEqualInOrder(shown, clip);  // damaged pictures are concealed as libavcodec conceals them
    KALMO_CloseDecoder(h);
}

TEST(LiveViewStream, RestartShowsNothingFedBefore) {
    sg::VideoOptions first, second;
    first.frames = 60;
    second.frames = 40;
    second.seed = 99;
    Clip before = makeClip(first);
    sg::FramingOptions later;
    // Moves the second clip to 100 s, apart from the first, so a leftover picture of the first
    // clip would find no reference in after.expected.
    later.startTimestampUs = 100000000;
    Clip after = makeClip(second, later);
    Sink sink;
    KALMO_HWND window = fakeWindow(8);
    KALMO_HANDLE h = openAndStart(window);
    feed(h, before.stream);
    const int32_t channel = 0;
    ASSERT_EQ(KALMO_OK, KALMO_StartPlay(h, &window, 1, &channel, 1, 0));  // replaces the running channel
    // Read after the restart and before new input, so it marks where the old channel's pictures
    // end. The exact count of 40 below relies on that border.
    const size_t shownBefore = sink.count(window);
    feed(h, after.stream);
    ASSERT_TRUE(eventually([&] { return sink.count(window) >= shownBefore + 40; }, 20000));
    std::vector<Shown> shown = sink.shown(window);
    shown.erase(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(shownBefore));
    ASSERT_EQ(40u, shown.size());
    EXPECT_EQ(1u, shown.front().sequence);  // a new channel decoder
    expectEqualInOrder(shown, after);
    KALMO_CloseDecoder(h);
}

// A sink that calls back into the library for the channel it runs on.
struct CallingSink {
    KALMO_HANDLE handle = nullptr;
    // The callback writes these while the test thread reads them, hence the atomics. The handle is
    // plain because it is set before the sink is installed.
    std::atomic<int> calls{0};
    std::atomic<uint32_t> stop{0}, start{0}, close{0};
    static void onPicture(void *user, const kalmo_host_picture *) {
        auto *self = static_cast<CallingSink *>(user);
        // fetch_add returns the old value, so only the first picture tries the calls, while later
        // ones just count and show that the channel still runs.
        if (self->calls.fetch_add(1) != 0) return;
        const int32_t channel = 0;
        KALMO_HWND window = fakeWindow(30);
        self->stop = KALMO_StopPlay(self->handle, 0);
        self->start = KALMO_StartPlay(self->handle, &window, 1, &channel, 1, 0);
        self->close = KALMO_CloseDecoder(self->handle);
    }
};

TEST(LiveViewStream, ASinkCannotStopOrCloseItsOwnChannel) {
    sg::VideoOptions video;
    video.frames = 10;
    Clip clip = makeClip(video);
    CallingSink calling;
    KALMO_HANDLE h = openAndStart(fakeWindow(30));
    calling.handle = h;
    // Installed after the handle is stored and before any input, so the callback finds a valid
    // handle on its first picture.
    kalmo_host_set_picture_sink(&CallingSink::onPicture, &calling);
    feed(h, clip.stream);
    ASSERT_TRUE(eventually([&] { return calling.calls.load() >= 10; }));  // the channel went on
    // Removes the sink before calling goes out of scope, as the library holds a pointer to it.
    kalmo_host_set_picture_sink(nullptr, nullptr);
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, calling.stop.load());
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, calling.start.load());
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, calling.close.load());
    EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(h));
}

TEST(LiveViewStream, FourHandlesAtOnce) {
    Sink sink;
    std::vector<Clip> clips;
    std::vector<KALMO_HANDLE> handles;
    for (uint32_t i = 0; i < 4; ++i) {
        sg::VideoOptions video;
        video.frames = 50;
        video.seed = 20 + i;
        clips.push_back(makeClip(video));
        // Clip, handle, window and channel number share the index i, which lets the checks below
        // detect a picture sent to the wrong place.
        handles.push_back(openAndStart(fakeWindow(10 + i), static_cast<int32_t>(i)));
    }
    std::vector<std::thread> feeders;
    // i is captured by value because the loop goes on changing it. The vectors are captured by
    // reference, so they must not change until the threads are joined.
    for (size_t i = 0; i < 4; ++i) feeders.emplace_back([&, i] { feed(handles[i], clips[i].stream, 5000); });
    for (auto &t : feeders) t.join();
    for (uint32_t i = 0; i < 4; ++i) {
        KALMO_HWND window = fakeWindow(10 + i);
        ASSERT_TRUE(eventually([&] { return sink.count(window) >= 50; }, 20000)) << "handle " << i;
        const std::vector<Shown> shown = sink.shown(window);
        EXPECT_EQ(50u, shown.size());
        // The slot reported with a picture must be the channel number its handle was started with.
        EXPECT_EQ(static_cast<int32_t>(i), shown.front().slot);
        expectEqualInOrder(shown, clips[i]);
        KALMO_CloseDecoder(handles[i]);
    }
}

}  // namespace
