// Display end to end through the C interface: a live H.264 channel draws into a real window of the
// virtual desktop, and the window's read-back must equal, pixel for pixel, what the reference in
// common/display_reference.h makes of a plain libavcodec decode of the same stream, on every
// drawing path, depth, monitor and window event; snapshots likewise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/display_reference.h"
#include "common/eventually.h"
#include "common/framed_input.h"
#include "common/reference_decode.h"
#include "kalmo.h"
#include "kalmo_host.h"
#include "streamgen/streamgen.h"

namespace sg = kalmo::streamgen;
using namespace kalmo::test;

namespace {

constexpr uint32_t kLiveStream = 0x1000207;
constexpr uint32_t kNoSnapshotStream = 0x1000205;
constexpr uint32_t kRegionTag = 0x63643900;  // slot 0 in the low byte
constexpr int32_t kClipFrames = 8;
constexpr uint64_t kFeedSpacingUs = 10000000;  // timestamps of each later feed start this much later
// The four ability bits the cases start from. A case that wants another drawing path takes a bit
// away or makes a surface fail.
constexpr uint32_t kAllAbilities = KALMO_HOST_ABILITY_FOURCC | KALMO_HOST_ABILITY_BLT_STRETCH |
                                   KALMO_HOST_ABILITY_STRETCH_X | KALMO_HOST_ABILITY_STRETCH_Y;
// Clearing the FOURCC bit while keeping the stretch bits is one of the two ways the tables below
// reach the bitmap path; the other is a failing YUY2 surface.
constexpr uint32_t kNoFourCC = kAllAbilities & ~uint32_t{KALMO_HOST_ABILITY_FOURCC};
constexpr uint64_t kDefaultVideoMemory = 256ull << 20;

// A short clip and the last picture plain libavcodec decodes from it.
struct Clip {
    std::vector<sg::AccessUnit> units;
    Picture last;
};

// Encodes the clip and decodes it with the reference decoder, keeping the newest picture as what
// the window must finally show. Two clips of one size need different seeds if a test has to tell
// their last pictures apart.
Clip makeClip(int32_t width, int32_t height, uint32_t seed) {
    Clip clip;
    sg::VideoOptions video;
    video.width = width;
    video.height = height;
    video.frames = kClipFrames;
    video.seed = seed;
    std::string error;
    EXPECT_TRUE(sg::EncodeH264(video, &clip.units, &error)) << error;
    ReferenceDecoder reference;
    for (const sg::AccessUnit &unit : clip.units) {
        std::vector<Picture> out = reference.decode(unit.bytes.data(), unit.bytes.size());
        // A unit may yield no picture yet, in which case the previous one stays the newest.
        if (!out.empty()) clip.last = out.back();
    }
    std::vector<Picture> rest = reference.drain();
    // Pictures the decoder was still holding come out after those returned by decode, so a drained
    // one replaces what the loop kept.
    if (!rest.empty()) clip.last = rest.back();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return a Clip.
    EXPECT_EQ(width, clip.last.width);
    return clip;
}

// How the channel is expected to draw.
enum class Path { Surface, Bitmap, Fallback };

// What a test expects of the channel, from which expectedWindow, expectedSnapshot and expectPath
// work out their values. The constructor is implicit so that the case tables can write
// {Path::Fallback, 1}; a default Look is surface mode with no brightness change and no mark.
struct Look {
    Look(Path p = Path::Surface, int32_t format = 0) : path(p), fallbackFormat(format) {}
    Path path;
    // The case tables use 1 for a UYVY source, 2 for 32-bit RGB, 3 for 24-bit, 4 for 565 and 5 for
    // 555. It is read for the fallback path and ignored for the others.
    int32_t fallbackFormat;  // as kalmo_host_channel_stats reports it
    int32_t brightness = 0;  // applied (surface mode only)
    Box mark;                // applied marked rectangle, picture pixels
};

// The desktop and display-device settings of monitor 0.
struct Device {
    // Implicit with defaults, so that {} in a table is a 32-bit device with the four abilities,
    // 256 MiB and no failures, and {32, kNoFourCC} changes the abilities alone.
    Device(int32_t depth = 32, uint32_t abilityBits = kAllAbilities, uint64_t memory = kDefaultVideoMemory,
           uint32_t failing = 0)
        : bpp(depth), abilities(abilityBits), videoMemory(memory), fail(failing) {}
    int32_t bpp;
    uint32_t abilities;
    uint64_t videoMemory;
    // Bits naming the surface creations that are made to fail; 0 lets them succeed.
    uint32_t fail;
};

// 301x207 is smaller than both picture sizes in use (352x288 and 704x576) and odd in both
// directions, so the picture is shrunk by uneven ratios.
const Box kSmallWindow = boxAt(100, 80, 301, 207);
// 1000x700 is larger than both picture sizes, so the picture is enlarged. It ends at x 1050, y
// 740, still inside the 1920x1080 monitor.
const Box kLargeWindow = boxAt(50, 40, 1000, 700);

// The picture after the surface path's own steps, as the device converts it to RGB.
RgbImage surfacePicture(const Picture &p, const Look &look) {
    std::vector<uint8_t> yuy2 = packYuy2(p);
    // Brightness goes in before the mark. The other way round the mark's own luma would be shifted
    // too, and the expected rectangle would change with the brightness.
    brightenLuma(yuy2, look.brightness);
    fillMarkYuy2(yuy2, p.width, p.height, look.mark);
    // YUY2 packs two bytes per pixel, so a row of a 352 pixel wide picture is 704 bytes.
    return packedToRgb(yuy2.data(), size_t(p.width) * 2, p.width, p.height, false);
}

// Builds the whole expected window: the background of a shown window first, then the picture as
// the path draws it. The fallback branch takes its depth from monitor 0, so a fallback expectation
// holds for windows on that monitor.
WindowImage expectedWindow(const ScreenModel &screen, const Box &window, const Picture &p, const Look &look) {
    WindowImage img(screen, window, true);
    switch (look.path) {
    case Path::Surface:
        drawSurfaceMode(img, screen, surfacePicture(p, look));
        break;
    case Path::Bitmap: {
        std::vector<uint8_t> rgb = rgb565Of(p);
        // The mark is filled while the picture is still 565, before widening, so its colour goes
        // through the same conversion as the pixels around it. look.brightness is not read here,
        // as this path is expected to ignore it.
        fillMarkRgb565(rgb, p.width, p.height, look.mark);
        drawBitmapMode(img, widen565(rgb, p.width, p.height));
        break;
    }
    case Path::Fallback:
        drawFallback(img, fallbackSource(p, look.fallbackFormat), screen.monitors[0].bpp);
        break;
    }
    return img;
}

// The expected capture in the row order of flip 0. The surface path captures what it drew,
// brightness and mark included; the other two convert the decoded picture afresh and so leave out
// the mark.
std::vector<uint8_t> expectedSnapshot(const ScreenModel &screen, const Picture &p, const Look &look) {
    switch (look.path) {
    case Path::Surface: return snapshotOfSurface(surfacePicture(p, look), screen.monitors[0].bpp);
    case Path::Bitmap: return snapshotOfRgb565(rgb565Of(p));
    case Path::Fallback: break;
    }
    return snapshotOfPlanar(p);
}

// Reads a little-endian number of up to four bytes, starting from its highest byte. The bytes 36
// 00 00 00 (hex) give 0, 0, 0 and then 0x36, which is 54. The caller must make sure that at +
// bytes lies within b.
uint32_t le(const std::vector<uint8_t> &b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = v << 8 | b[at + size_t(k)];
    return v;
}

// Holds one window, one decoder and a model of the desktop. Tests call configure, then start, then
// feed, then the expect helpers. The expected images come from m_screen and m_box, so a test that
// changes the desktop or moves the window has to change these as well.
class DisplayE2E : public ::testing::Test {
protected:
    void SetUp() override { configure(Device{}); }

    void TearDown() override {
        // The decoder has to go first: the counts below are expected to be zero once no channel
        // holds display objects.
        close();
        // Runs over the modelled monitors, so a monitor added by a test is checked for leftovers
        // if the test also pushed it into m_screen.
        for (size_t i = 0; i < m_screen.monitors.size(); ++i) {
            // The counts start at 1 so that a call that leaves them unwritten cannot pass for
            // zero.
            uint32_t devices = 1, surfaces = 1;
            uint64_t bytes = 1;
            EXPECT_EQ(KALMO_OK, kalmo_host_get_display_stats(static_cast<int32_t>(i), &devices, &surfaces, &bytes));
            EXPECT_EQ(0u, devices) << "monitor " << i;
            EXPECT_EQ(0u, surfaces) << "monitor " << i;
            EXPECT_EQ(0u, bytes) << "monitor " << i;
        }
        // Puts back one 32-bit monitor, so that added monitors and changed depths do not reach the
        // next test in the process.
        kalmo_host_reset_desktop(1920, 1080, 32);
    }

    // SetUp runs this with the default device, and parameterized tests run it again with their
    // own. It belongs before start, so that the channel meets the device settings when it chooses
    // how to draw.
    void configure(const Device &d) {
        ASSERT_EQ(KALMO_OK, kalmo_host_reset_desktop(1920, 1080, d.bpp));
        ASSERT_EQ(KALMO_OK, kalmo_host_set_display_abilities(0, d.abilities));
        ASSERT_EQ(KALMO_OK, kalmo_host_set_video_memory(0, d.videoMemory));
        ASSERT_EQ(KALMO_OK, kalmo_host_fail_surfaces(0, d.fail));
        // The model must carry the same depth as the host desktop, since the expected pixels are
        // worked out for it.
        m_screen.monitors = {MonitorModel{boxAt(0, 0, 1920, 1080), d.bpp}};
    }

    // Creates a visible window that the fixture owns and close destroys. m_box keeps its place and
    // size for readWindow and expectedWindow.
    void start(const Box &window, uint32_t streamType = kLiveStream) {
        m_box = window;
        m_window = kalmo_host_create_window(window.left, window.top, window.width(), window.height(), 1);
        ASSERT_NE(nullptr, m_window);
        startOn(m_window, streamType);
    }

    // Opens and starts the decoder on a window the caller supplies, which may be null. The fixture
    // does not take over that window: m_window stays as it was, and the caller must destroy it.
    void startOn(KALMO_HWND window, uint32_t streamType = kLiveStream) {
        m_handle = KALMO_OpenDecoder(streamType, 0, 0, 0);
        ASSERT_NE(nullptr, m_handle);
        const int32_t channel = 0;
        ASSERT_EQ(KALMO_OK, KALMO_StartPlay(m_handle, &window, 1, &channel, 1, 0));
    }

    // Closes the decoder before its window, so the channel is not left drawing into a destroyed
    // one. Clearing both members makes a second call do nothing, which matters because a test may
    // call this itself before TearDown does.
    void close() {
        if (m_handle != nullptr) {
            EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(m_handle));
            m_handle = nullptr;
        }
        if (m_window != nullptr) {
            EXPECT_EQ(KALMO_OK, kalmo_host_destroy_window(m_window));
            m_window = nullptr;
        }
    }

    // Frames the clip with timestamps after every earlier feed and hands it over in pieces.
    void feed(const Clip &clip) {
        // The first feed starts at 0 and the second at 10,000,000 us, so timestamps keep rising as
        // long as a clip is shorter than ten seconds.
        ASSERT_TRUE(inputFramed(m_handle, clip.units, m_feeds++ * kFeedSpacingUs));
        // Counts one picture per access unit; settled and expectShows wait for this total. If the
        // input fails, the ASSERT above returns first and the total stays unchanged.
        m_fed += clip.units.size();
    }

    kalmo_host_channel_stats stats() {
        // Zeroed first, so a failing query reports the error and then returns zeros rather than
        // leftover stack contents.
        kalmo_host_channel_stats s{};
        EXPECT_EQ(KALMO_OK, kalmo_host_get_channel_stats(m_handle, 0, &s));
        return s;
    }

    std::vector<uint8_t> readWindow() {
        // Four bytes per pixel without row padding: the 301x207 window takes 249,228 bytes.
        std::vector<uint8_t> bgra(size_t(m_box.width()) * m_box.height() * 4);
        int32_t w = 0, h = 0;
        if (kalmo_host_read_window(m_window, bgra.data(), bgra.size(), &w, &h) != KALMO_OK || w != m_box.width() ||
            h != m_box.height())
            bgra.clear();
        // Empty on a failed read or an unexpected size, which cannot equal an expected image and
        // so counts as a mismatch in shows.
        return bgra;
    }

    // Polls the window until it reads as want, for up to 10 s.
    ::testing::AssertionResult shows(const WindowImage &want) {
        // Declared outside the loop so that the failure message can compare the last read with the
        // expected image.
        std::vector<uint8_t> got;
        for (int i = 0; i < 1000; ++i) {
            got = readWindow();
            if (got == want.bgra()) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ::testing::AssertionFailure() << "window " << m_box.width() << "x" << m_box.height() << ": "
                                             << pixelDiff(got, want.bgra(), m_box.width(), 4);
    }

    // Once every fed picture is through: the same clip fed twice would match at once otherwise.
    void expectShows(const Clip &clip, const Look &look) {
        ASSERT_TRUE(settled(m_fed)) << stats().pictures_shown << " of " << m_fed << " pictures shown";
        // This still has to poll, because a picture counts as shown shortly before its pixels
        // reach the window.
        EXPECT_TRUE(shows(expectedWindow(m_screen, m_box, clip.last, look)));
    }

    // Compares the path the channel reports with the expected one: renderer_mode is 2 for surface,
    // 1 for bitmap and 0 when the fallback draws. Without it, a wrong path that happened to give
    // the same pixels would go unnoticed.
    void expectPath(const Look &look) {
        const kalmo_host_channel_stats s = stats();
        EXPECT_EQ(look.path == Path::Fallback ? 1 : 0, s.fallback);
        if (look.path == Path::Fallback) {
            EXPECT_EQ(look.fallbackFormat, s.fallback_format);
            EXPECT_EQ(0, s.renderer_mode);
        } else {
            EXPECT_EQ(look.path == Path::Surface ? 2 : 1, s.renderer_mode);
        }
    }

    // Waits until the channel has shown `pictures` pictures in all and holds no frame.
    bool settled(uint64_t pictures) {
        return eventually([&] {
            const kalmo_host_channel_stats s = stats();
            // The counter runs over the whole life of the channel, so callers pass the total fed
            // so far and not the size of the last clip. The empty queue shows that no further
            // frame is waiting.
            return s.pictures_shown >= pictures && s.queued == 0;
        });
    }

    // Every picture shown was drawn (a picture counts as shown just before it is drawn), and the
    // frame ages agree.
    ::testing::AssertionResult allDrawn() {
        // Kept outside the lambda so that the age check uses the same sample in which the two
        // counts met. Call this after settled: before the first picture the counts are 0 and 0 and
        // would agree at once.
        kalmo_host_channel_stats s{};
        const bool drawn = eventually([&] {
            s = stats();
            return s.pictures_drawn == s.pictures_shown;
        });
        if (!drawn) return ::testing::AssertionFailure() << s.pictures_drawn << " of " << s.pictures_shown << " drawn";
        if (s.frame_age_last_ms > s.frame_age_max_ms)
            return ::testing::AssertionFailure() << "last age " << s.frame_age_last_ms << " > max " << s.frame_age_max_ms;
        return ::testing::AssertionSuccess();
    }

    // Both row orders of the capture, and the BMP file made from it.
    void expectSnapshot(const Clip &clip, const Look &look) {
        const Picture &p = clip.last;
        // Worked out once for flip 0; the flipped capture is compared with the same rows in
        // reverse order.
        const std::vector<uint8_t> want = expectedSnapshot(m_screen, p, look);
        for (int32_t flip : {0, 1}) {
            SCOPED_TRACE("flip " + std::to_string(flip));
            std::vector<uint8_t> rgb(size_t(p.width) * p.height * 3);
            // Starting at -1 shows that the call itself wrote the size.
            int32_t w = -1, h = -1;
            ASSERT_EQ(KALMO_OK, KALMO_CaptureVideoImage(m_handle, 0, rgb.data(), &w, &h, flip));
            ASSERT_EQ(p.width, w);
            ASSERT_EQ(p.height, h);
            const std::vector<uint8_t> expected = flip == 0 ? want : flippedRows(want, p.width * 3);
            EXPECT_TRUE(rgb == expected) << pixelDiff(rgb, expected, p.width, 3);
            // The BMP is made from the unflipped capture alone, so one file per call is enough.
            if (flip == 1) continue;
            // Per process: ctest may run the cases of this suite side by side.
            const std::string path = ::testing::TempDir() + "kalmo_display_e2e_" + std::to_string(getpid()) + ".bmp";
            ASSERT_EQ(KALMO_OK, KALMO_Save2BMPFile(path.c_str(), rgb.data(), w, h));
            std::ifstream file(path, std::ios::binary);
            const std::vector<uint8_t> bmp{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            // Removed before the checks, so a failing ASSERT leaves no file behind in the
            // temporary directory.
            std::remove(path.c_str());
            // 14 bytes of file header and 40 of info header make 54. No row padding is added,
            // since 352 * 3 = 1056 and 704 * 3 = 2112 are multiples of four already; another width
            // could break this sum. For 352x288 the file has 304,182 bytes.
            ASSERT_EQ(54 + rgb.size(), bmp.size());
            EXPECT_EQ('B', bmp[0]);
            EXPECT_EQ('M', bmp[1]);
            EXPECT_EQ(bmp.size(), le(bmp, 2, 4));
            EXPECT_EQ(54u, le(bmp, 10, 4));
            EXPECT_EQ(40u, le(bmp, 14, 4));
            EXPECT_EQ(uint32_t(w), le(bmp, 18, 4));
            EXPECT_EQ(uint32_t(h), le(bmp, 22, 4));
            EXPECT_EQ(1u, le(bmp, 26, 2));
            EXPECT_EQ(24u, le(bmp, 28, 2));
            // The pixel bytes must follow the headers exactly as captured, with no reordering of
            // rows or colours.
            EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), bmp.begin() + 54));
        }
    }

    // Takes the two columns first and then the two rows, not corner by corner. The cells 1, 3, 2,
    // 4 put 1 in byte 4, 3 in byte 7, 2 in byte 8 and 4 in byte 11. One byte is sent for each, so
    // values must lie in 0..255.
    void sendRegion(int32_t x1, int32_t x2, int32_t y1, int32_t y2) {
        const uint8_t message[12] = {1, 0, 0, 0, uint8_t(x1), 0, 0, uint8_t(x2), uint8_t(y1), 0, 0, uint8_t(y2)};
        ASSERT_EQ(KALMO_OK, KALMO_InputDataToDecoder(m_handle, kRegionTag, message, sizeof message));
    }

    // What the tests believe the host desktop to be. It does not follow the host by itself: adding
    // a monitor or changing a depth takes a change here too.
    ScreenModel m_screen;
    // Where the window is now, in desktop coordinates; a test that moves the window must update it
    // before reading or comparing.
    Box m_box;
    KALMO_HWND m_window = nullptr;
    KALMO_HANDLE m_handle = nullptr;
    // Feeds so far, used to space the timestamps.
    uint64_t m_feeds = 0;
    uint64_t m_fed = 0;  // pictures fed so far
};

// ---- the three paths, both picture sizes, windows smaller and larger than the picture --------

struct PathCase {
    const char *name;
    int32_t width, height;
    Box window;
    Device device;
    Look look;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of the raw bytes of the struct.
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class DisplayPaths : public DisplayE2E, public ::testing::WithParamInterface<PathCase> {};

// The order matters: expectShows first waits until the fed pictures are through, so the path, the
// capture and the counters are then read for a channel that has come to rest on the clip's last
// picture.
TEST_P(DisplayPaths, ShowsTheLastPictureAndCapturesIt) {
    const PathCase &c = GetParam();
    configure(c.device);
    const Clip clip = makeClip(c.width, c.height, 3);
    start(c.window);
    feed(clip);
    expectShows(clip, c.look);
    expectPath(c.look);
    expectSnapshot(clip, c.look);
    EXPECT_TRUE(allDrawn());
}

constexpr uint32_t kFailClipper = KALMO_HOST_FAIL_CLIPPER;
constexpr uint32_t kFailUyvy = KALMO_HOST_FAIL_UYVY;

// A device without failures is expected to use surfaces. Losing FOURCC or the YUY2 surface leads
// to the bitmap path, and a failing clipper to the fallback. There the source is UYVY where the
// device can make it, and otherwise follows the depth: 32 gives format 2, 24 gives 3, 16 gives 4
// and 15 gives 5.
INSTANTIATE_TEST_SUITE_P(
    Paths, DisplayPaths,
    ::testing::Values(
        PathCase{"surface_cif_small_window", 352, 288, kSmallWindow, {}, {Path::Surface}},
        PathCase{"surface_d1_large_window", 704, 576, kLargeWindow, {}, {Path::Surface}},
        PathCase{"bitmap_without_fourcc", 352, 288, kLargeWindow, {32, kNoFourCC}, {Path::Bitmap}},
        PathCase{"bitmap_yuy2_failing", 704, 576, kSmallWindow, {32, kAllAbilities, kDefaultVideoMemory,
                                                                 KALMO_HOST_FAIL_YUY2},
                 {Path::Bitmap}},
        PathCase{"fallback_uyvy", 352, 288, kLargeWindow, {32, kAllAbilities, kDefaultVideoMemory, kFailClipper},
                 {Path::Fallback, 1}},
        PathCase{"fallback_rgb32", 704, 576, kSmallWindow,
                 {32, kAllAbilities, kDefaultVideoMemory, kFailClipper | kFailUyvy}, {Path::Fallback, 2}},
        PathCase{"fallback_rgb24", 352, 288, kSmallWindow, {24, kNoFourCC, kDefaultVideoMemory, kFailClipper},
                 {Path::Fallback, 3}},
        PathCase{"fallback_rgb565", 704, 576, kLargeWindow,
                 {16, kAllAbilities, kDefaultVideoMemory, kFailClipper | kFailUyvy}, {Path::Fallback, 4}},
        PathCase{"fallback_rgb555", 352, 288, kLargeWindow, {15, kNoFourCC, kDefaultVideoMemory, kFailClipper},
                 {Path::Fallback, 5}},
        PathCase{"fallback_no_video_memory_no_stretch", 704, 576, kSmallWindow, {32, 0, 0, 0},
                 {Path::Fallback, 2}},
        // A stretching device wants the source in video memory; with none left it takes system
        // memory rather than leave the window blank.
        PathCase{"fallback_no_video_memory_stretching", 704, 576, kSmallWindow, {32, kAllAbilities, 0, kFailClipper},
                 {Path::Fallback, 2}}),
    [](const ::testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

// ---- pictures drawn: only those whose pixels reached the window -------------------------------

enum class Target { Visible, Hidden, Null, Destroyed, OffMonitor };

struct CounterCase {
    const char *name;
    Device device;
    Target target;
};
void PrintTo(const CounterCase &c, std::ostream *os) { *os << c.name; }

class DisplayCounters : public DisplayE2E, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(DisplayCounters, DrawnCountsOnlyPicturesThatReachTheWindow) {
    const CounterCase &c = GetParam();
    configure(c.device);
    const Clip clip = makeClip(352, 288, 9);
    // x 2500 lies past the right edge of the single 1920 pixel wide monitor, so no part of this
    // window is on a screen.
    const Box box = c.target == Target::OffMonitor ? boxAt(2500, 100, 301, 207) : kSmallWindow;
    KALMO_HWND window = nullptr;
    if (c.target != Target::Null) {
        window = kalmo_host_create_window(box.left, box.top, box.width(), box.height(), c.target != Target::Hidden);
        ASSERT_NE(nullptr, window);
    }
    // startOn rather than start, so that the fixture does not own the window: depending on the
    // case it is null or destroyed halfway through.
    startOn(window);
    if (c.target == Target::Destroyed) {
        ASSERT_EQ(KALMO_OK, kalmo_host_destroy_window(window));
    }
    feed(clip);
    // Pictures are expected to count as shown even when there is nowhere to draw them, so this
    // wait must succeed for each target.
    ASSERT_TRUE(settled(m_fed)) << stats().pictures_shown << " of " << m_fed << " pictures shown";
    const kalmo_host_channel_stats s = stats();
    if (c.target == Target::Visible) {
        EXPECT_TRUE(allDrawn());
        m_box = box;
        // Handing over the window and its box lets shows read it and TearDown destroy it after the
        // decoder.
        m_window = window;  // closed by the fixture
        // A device with a failure set is expected to take the fallback with format 1. The same 1
        // is passed along for the surface path, where it is not read.
        EXPECT_TRUE(shows(expectedWindow(m_screen, m_box, clip.last, Look{c.device.fail != 0 ? Path::Fallback
                                                                                             : Path::Surface, 1})));
        return;
    }
    // Pictures that reached no window must leave the drawn count and both frame ages at zero, even
    // though they were shown.
    EXPECT_EQ(0u, s.pictures_drawn);
    EXPECT_EQ(0u, s.frame_age_last_ms);
    EXPECT_EQ(0u, s.frame_age_max_ms);
    if (c.target == Target::Hidden || c.target == Target::OffMonitor) {
        // m_window is null here, so this closes the decoder alone; the window follows once no
        // channel draws into it. A null or destroyed target leaves nothing to destroy.
        close();
        EXPECT_EQ(KALMO_OK, kalmo_host_destroy_window(window));
    }
}

const Device kFallbackDevice{32, kAllAbilities, kDefaultVideoMemory, kFailClipper};

INSTANTIATE_TEST_SUITE_P(
    Counters, DisplayCounters,
    ::testing::Values(CounterCase{"surface_visible", {}, Target::Visible},
                      CounterCase{"surface_hidden", {}, Target::Hidden},
                      CounterCase{"surface_off_monitor", {}, Target::OffMonitor},
                      CounterCase{"null_window", {}, Target::Null},
                      CounterCase{"destroyed_window", {}, Target::Destroyed},
                      CounterCase{"fallback_visible", kFallbackDevice, Target::Visible},
                      CounterCase{"fallback_hidden", kFallbackDevice, Target::Hidden},
                      CounterCase{"fallback_off_monitor", kFallbackDevice, Target::OffMonitor}),
    [](const ::testing::TestParamInfo<CounterCase> &info) { return std::string(info.param.name); });

// ---- brightness, marked rectangle and OSD: applied where the path applies them --------------

// A marked area in cells: columns x1..x2, rows y1..y2.
struct Cells {
    int32_t x1, x2, y1, y2;
};

// brightness is the value requested, whether or not the path is expected to apply it. The members
// with defaults come last so that most rows can leave them out.
struct SettingsCase {
    const char *name;
    int32_t width, height;
    Device device;
    Path path;
    int32_t fallbackFormat;
    int32_t brightness;
    bool region, osd;
    Cells cells = {1, 3, 2, 4};
    Box window = kSmallWindow;
};
void PrintTo(const SettingsCase &c, std::ostream *os) { *os << c.name; }

class DisplaySettings : public DisplayE2E, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(DisplaySettings, AppearInTheWindowAndTheSnapshot) {
    const SettingsCase &c = GetParam();
    configure(c.device);
    const Clip clip = makeClip(c.width, c.height, 5);
    start(c.window);
    // Set before any input, so that the first clip is already drawn with it.
    if (c.brightness != 0) {
        ASSERT_EQ(KALMO_OK, KALMO_SetChBrightness(m_handle, 0, c.brightness));
    }
    if (c.osd) {
        ASSERT_EQ(KALMO_OK, KALMO_SetShowInfo(nullptr, 0));  // the OSD acts unless this is 1
        // The expected images contain no OSD at all, so a case with osd set checks that a
        // successful call leaves the window and the capture unchanged.
        ASSERT_EQ(KALMO_OK, KALMO_SetOsd(m_handle, 0, 1, "Camera 1 entrance", 1, 7));
    }
    Look look(c.path, c.fallbackFormat);
    // The other two paths are expected to ignore the setting, so their expected picture keeps
    // brightness 0.
    if (c.path == Path::Surface) look.brightness = c.brightness;
    feed(clip);
    expectShows(clip, look);
    expectPath(look);
    expectSnapshot(clip, look);
    if (!c.region) return;
    // The cells are scaled by the picture the renderer runs with, so they follow its start.
    const Cells &m = c.cells;
    sendRegion(m.x1, m.x2, m.y1, m.y2);
    // For the fallback the mark stays empty, so the comparison below checks that the region is
    // ignored there.
    if (c.path != Path::Fallback) look.mark = markRect(m.x1, m.x2, m.y1, m.y2, c.width, c.height);
    // The clip is fed again because the mark appears on pictures drawn after the message.
    // expectShows waits for the new total, so the old image cannot satisfy it early.
    feed(clip);
    expectShows(clip, look);
    // The RGB-mode snapshot converts the decoded picture again, without the mark.
    expectSnapshot(clip, look.path == Path::Bitmap ? Look{Path::Bitmap} : look);
}

// The two trailing booleans in a row are region and then osd. Rows that need other cells or
// another window append them after these.
INSTANTIATE_TEST_SUITE_P(
    Settings, DisplaySettings,
    ::testing::Values(SettingsCase{"surface_brightness_100", 352, 288, {}, Path::Surface, 0, 100, false, false},
                      SettingsCase{"surface_brightness_minus_255", 704, 576, {}, Path::Surface, 0, -255, false, false},
                      SettingsCase{"bitmap_ignores_brightness", 352, 288, {32, kNoFourCC}, Path::Bitmap, 0, 100,
                                   false, false},
                      SettingsCase{"fallback_ignores_brightness_and_region", 352, 288,
                                   {32, kAllAbilities, kDefaultVideoMemory, kFailClipper}, Path::Fallback, 1, 100,
                                   true, false},
                      SettingsCase{"surface_region_d1", 704, 576, {}, Path::Surface, 0, 0, true, false},
                      SettingsCase{"surface_region_and_brightness_cif", 352, 288, {}, Path::Surface, 0, 60, true,
                                   false},
                      SettingsCase{"bitmap_region_d1", 704, 576, {32, kNoFourCC}, Path::Bitmap, 0, 0, true, false},
                      // Right and bottom cells past the picture: the rectangle stops short of the
                      // last column and row (which a window larger than the picture shows).
                      SettingsCase{"surface_region_past_the_edges_cif", 352, 288, {}, Path::Surface, 0, 0, true, false,
                                   {25, 40, 20, 30}},
                      SettingsCase{"bitmap_region_past_the_edges_d1", 704, 576, {32, kNoFourCC}, Path::Bitmap, 0, 0,
                                   true, false, {25, 40, 20, 30}, kLargeWindow},
                      SettingsCase{"surface_osd_on_draws_nothing", 352, 288, {}, Path::Surface, 0, 0, false, true}),
    [](const ::testing::TestParamInfo<SettingsCase> &info) { return std::string(info.param.name); });

// ---- window and display events between two clips ----------------------------------------------

enum class Event { HideThenShow, LoseSurfaces, ModeTo16 };

// The looks may differ, because an event can change the source format the fallback uses.
struct EventCase {
    const char *name;
    Device device;
    Look before, after;
    Event event;
};
void PrintTo(const EventCase &c, std::ostream *os) { *os << c.name; }

class DisplayEvents : public DisplayE2E, public ::testing::WithParamInterface<EventCase> {};

// The clips come from different seeds, so a window that still showed the first one would not match
// the second.
TEST_P(DisplayEvents, TheNextClipIsShownAfterwards) {
    const EventCase &c = GetParam();
    configure(c.device);
    const Clip first = makeClip(352, 288, 7), second = makeClip(352, 288, 8);
    start(kSmallWindow);
    feed(first);
    expectShows(first, c.before);
    expectPath(c.before);
    switch (c.event) {
    case Event::HideThenShow: {
        ASSERT_EQ(KALMO_OK, kalmo_host_show_window(m_window, 0));
        feed(second);
        // The pictures must be through before the window is read; otherwise it could be black
        // merely because nothing had arrived yet.
        ASSERT_TRUE(settled(m_fed));
        // The last argument makes the model of a hidden window, which reads as black, in contrast
        // to the true that expectedWindow passes.
        const WindowImage black(m_screen, m_box, false);
        const std::vector<uint8_t> got = readWindow();
        EXPECT_TRUE(got == black.bgra()) << "drawn while hidden: " << pixelDiff(got, black.bgra(), m_box.width(), 4);
        ASSERT_EQ(KALMO_OK, kalmo_host_show_window(m_window, 1));
        break;
    }
    case Event::LoseSurfaces:
        ASSERT_EQ(KALMO_OK, kalmo_host_lose_surfaces(0));
        break;
    case Event::ModeTo16:
        ASSERT_EQ(KALMO_OK, kalmo_host_change_display_mode(0, 16));
        // From here on the expected pixels are worked out for 16 bits, matching the host after the
        // mode change.
        m_screen.monitors[0].bpp = 16;
        break;
    }
    // In the hidden case this clip has already been fed once, without being drawn. Feeding it
    // again gives the window pictures to draw now that it is visible, and the expected total
    // covers three feeds rather than two.
    feed(second);
    expectShows(second, c.after);
    expectPath(c.after);
}

const Device kFallbackUyvy{32, kAllAbilities, kDefaultVideoMemory, kFailClipper};
// With both the clipper and UYVY failing, the fallback source is RGB and depends on the depth of
// the primary, which the mode change case relies on.
const Device kFallbackRgb{32, kAllAbilities, kDefaultVideoMemory, kFailClipper | kFailUyvy};

// A UYVY source keeps format 1 through lost surfaces, while the RGB source must go from format 2
// to 4 when the depth drops from 32 to 16.
INSTANTIATE_TEST_SUITE_P(
    Events, DisplayEvents,
    ::testing::Values(
        EventCase{"surface_hidden_then_shown", {}, {Path::Surface}, {Path::Surface}, Event::HideThenShow},
        EventCase{"fallback_hidden_then_shown", kFallbackUyvy, {Path::Fallback, 1}, {Path::Fallback, 1},
                  Event::HideThenShow},
        EventCase{"surface_surfaces_lost", {}, {Path::Surface}, {Path::Surface}, Event::LoseSurfaces},
        EventCase{"fallback_surfaces_lost", kFallbackUyvy, {Path::Fallback, 1}, {Path::Fallback, 1},
                  Event::LoseSurfaces},
        EventCase{"surface_mode_32_to_16", {}, {Path::Surface}, {Path::Surface}, Event::ModeTo16},
        EventCase{"bitmap_mode_32_to_16", {32, kNoFourCC}, {Path::Bitmap}, {Path::Bitmap}, Event::ModeTo16},
        // The re-created source takes the new primary format.
        EventCase{"fallback_rgb_mode_32_to_16", kFallbackRgb, {Path::Fallback, 2}, {Path::Fallback, 4},
                  Event::ModeTo16}),
    [](const ::testing::TestParamInfo<EventCase> &info) { return std::string(info.param.name); });

// ---- a second monitor ----------------------------------------------------------------------------

TEST_F(DisplayE2E, SurfaceModeFollowsTheWindowAcrossMonitors) {
    // The call returns the index of the new monitor, 1, and the model below has to place it at the
    // same index.
    ASSERT_EQ(1, kalmo_host_add_monitor(1920, 0, 1280, 1024, 16));
    m_screen.monitors.push_back(MonitorModel{boxAt(1920, 0, 1280, 1024), 16});
    const Clip clip = makeClip(352, 288, 11);
    start(kSmallWindow);
    feed(clip);
    expectShows(clip, Look{});
    struct Move {
        const char *where;
        int32_t x, y;
    };
    // The window is 301 pixels wide and the monitors meet at x 1920. Starting at 1820 it has 100
    // columns on the primary and 201 on the second; starting at 1720 it has 200 and 101. The
    // larger share thus changes sides between these two rows.
    const Move moves[] = {
        {"on the second monitor", 2300, 200},
        {"mostly on the second monitor", 1920 - 100, 400},
        {"mostly on the primary", 1920 - 200, 600},
        {"back on the primary", 400, 300},
    };
    for (const Move &m : moves) {
        SCOPED_TRACE(m.where);
        // Updated along with the real move, since the expected image depends on which monitors the
        // window covers.
        m_box = boxAt(m.x, m.y, m_box.width(), m_box.height());
        ASSERT_EQ(KALMO_OK, kalmo_host_move_window(m_window, m.x, m.y, m_box.width(), m_box.height()));
        // The same clip as before: the wait for the new total in expectShows is what ties the
        // comparison to pictures drawn after the move.
        feed(clip);
        expectShows(clip, Look{});
        expectPath(Look{});
    }
}

// ---- codes ---------------------------------------------------------------------------------------

TEST_F(DisplayE2E, OsdAndShowInfoCodes) {
    start(kSmallWindow);
    // The text limit is 50 characters, so these two sit on either side of it.
    const std::string fifty(50, 'x'), fiftyOne(51, 'x');
    struct OsdCall {
        int32_t enable;
        const char *text;
        int32_t corner, colour;
        uint32_t status;
    };
    // The first row has the largest accepted values: 50 characters, corner 3, colour 255. The next
    // four each break one rule. The last turns the OSD off, where a null text and out-of-range
    // numbers are accepted.
    const OsdCall calls[] = {
        {1, fifty.c_str(), 3, 255, KALMO_OK},
        {1, fiftyOne.c_str(), 0, 0, KALMO_ERR_BAD_ARGUMENT},
        {1, "cam", 4, 0, KALMO_ERR_BAD_ARGUMENT},
        {1, "cam", 0, 256, KALMO_ERR_BAD_ARGUMENT},
        {1, nullptr, 0, 0, KALMO_ERR_BAD_ARGUMENT},
        {0, nullptr, 9, 999, KALMO_OK},
    };
    for (const OsdCall &c : calls) {
        EXPECT_EQ(c.status, KALMO_SetOsd(m_handle, 0, c.enable, c.text, c.corner, c.colour))
            << c.enable << " " << (c.text != nullptr ? c.text : "(null)") << " " << c.corner << " " << c.colour;
    }
    EXPECT_EQ(KALMO_OK, KALMO_SetShowInfo(nullptr, 1));
    // Back to 0, the value under which the OSD acts.
    EXPECT_EQ(KALMO_OK, KALMO_SetShowInfo(nullptr, 0));
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, KALMO_SetShowInfo(m_handle, 1));  // H.264 channels have no info overlay
}

TEST_F(DisplayE2E, CaptureRefusesAStreamTypeWithoutSnapshots) {
    const Clip clip = makeClip(352, 288, 13);
    start(kSmallWindow, kNoSnapshotStream);
    feed(clip);
    ASSERT_TRUE(settled(m_fed));
    int32_t w = 0, h = 0;
    // A decoded picture is known to exist at this point, so the refusal below cannot come from
    // having nothing to capture.
    ASSERT_EQ(1u, KALMO_GetVideoSize(m_handle, &w, &h, 32));  // a picture is there
    EXPECT_EQ(352, w);
    std::vector<uint8_t> rgb(size_t(352) * 288 * 3);
    // Set to -1 so that the zeros checked below must have been written by the refused call.
    w = h = -1;
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, KALMO_CaptureVideoImage(m_handle, 0, rgb.data(), &w, &h, 0));
    EXPECT_EQ(0, w);
    EXPECT_EQ(0, h);
}

}  // namespace

// ---- a wall of channels drawing side by side while the desktop changes (run under TSan) -------

TEST(DisplayWall, EightChannelsOnTwoMonitorsKeepEveryPictureWhileWindowsMoveHideAndAModeChanges) {
    constexpr int32_t kChannels = 8;
    ASSERT_EQ(KALMO_OK, kalmo_host_reset_desktop(1920, 1080, 32));
    ASSERT_EQ(1, kalmo_host_add_monitor(1920, 0, 1280, 1024, 16));
    ScreenModel screen;
    screen.monitors = {MonitorModel{boxAt(0, 0, 1920, 1080), 32}, MonitorModel{boxAt(1920, 0, 1280, 1024), 16}};
    // Where each window ends: four on either monitor, none overlapping.
    std::vector<Box> homes;
    for (int32_t i = 0; i < kChannels; ++i) {
        // The divisions are on integers: (i % 4) / 2 is 0 or 1, which picks the row. Channel 7
        // gets x = 1960 + 420 = 2380 and y = 40 + 330 = 370. Windows of 400x300 at steps of 420
        // and 330 leave gaps of 20 and 30 pixels.
        const int32_t x = (i < 4 ? 40 : 1960) + (i % 2) * 420, y = 40 + (i % 4) / 2 * 330;
        homes.push_back(boxAt(x, y, 400, 300));
    }
    std::vector<KALMO_HWND> windows;
    std::vector<KALMO_HANDLE> handles;
    for (int32_t i = 0; i < kChannels; ++i) {
        const Box &b = homes[size_t(i)];
        windows.push_back(kalmo_host_create_window(b.left, b.top, b.width(), b.height(), 1));
        ASSERT_NE(nullptr, windows.back());
        handles.push_back(KALMO_OpenDecoder(kLiveStream, 0, 0, 0));
        ASSERT_NE(nullptr, handles.back());
        const int32_t channel = 0;
        ASSERT_EQ(KALMO_OK, KALMO_StartPlay(handles.back(), &windows.back(), 1, &channel, 1, 0));
    }
    // Different seeds, so that a picture left over from the busy stage cannot pass for the final
    // one.
    const Clip busy = makeClip(352, 288, 11), last = makeClip(352, 288, 12);
    uint64_t feeds = 0;
    std::vector<uint64_t> fed(kChannels, 0);
    // Frames the clip once and sends the same bytes to the channels in turn, with a later start
    // time at each feed. An ASSERT in here leaves the lambda but not the test.
    const auto feedAll = [&](const Clip &clip) {
        sg::FramingOptions framing;
        framing.startTimestampUs = feeds++ * kFeedSpacingUs;
        std::vector<uint8_t> stream;
        ASSERT_TRUE(sg::WriteFramedStream(clip.units, framing, &stream));
        for (int32_t i = 0; i < kChannels; ++i) {
            ASSERT_EQ(KALMO_OK, KALMO_InputDataToDecoder(handles[size_t(i)], 0, stream.data(),
                                                          static_cast<uint32_t>(stream.size())));
            fed[size_t(i)] += clip.units.size();
        }
    };
    const auto statsOf = [&](int32_t i) {
        kalmo_host_channel_stats s{};
        EXPECT_EQ(KALMO_OK, kalmo_host_get_channel_stats(handles[size_t(i)], 0, &s));
        return s;
    };
    // Eight channels decode and draw on few cores (slowly under the sanitizers): up to 30 s.
    const auto settled = [&]() -> ::testing::AssertionResult {
        int32_t behind = -1;
        const bool all = eventually(
            [&] {
                for (int32_t i = 0; i < kChannels; ++i) {
                    const kalmo_host_channel_stats s = statsOf(i);
                    // Noted before the check, so when the wait times out this names the channel
                    // that was still behind.
                    behind = i;
                    if (s.pictures_shown < fed[size_t(i)] || s.queued != 0) return false;
                }
                return true;
            },
            30000);
        if (all) return ::testing::AssertionSuccess();
        const kalmo_host_channel_stats s = statsOf(behind);
        return ::testing::AssertionFailure() << "channel " << behind << ": " << s.pictures_shown << " of "
                                             << fed[size_t(behind)] << " shown, " << s.queued << " queued";
    };

    // Windows swap monitors, overlap their neighbours, hide and come back, and the second
    // monitor changes its depth, while every channel plays.
    std::atomic<bool> done{false};
    std::thread mover([&] {
        for (int step = 0; !done.load(); ++step) {
            const size_t i = size_t(step) % kChannels;
            // The target shifts by one more home after each pass over the eight windows: window 0
            // goes near home 1 at step 0 and near home 2 at step 8. The offset of 200 and 100 in
            // the next line is less than a window's size, so windows come to overlap neighbouring
            // places.
            const Box &b = homes[(i + 1 + size_t(step) / kChannels) % kChannels];
            EXPECT_EQ(KALMO_OK, kalmo_host_move_window(windows[i], b.left + 200, b.top + 100, b.width(), b.height()));
            if (step % 5 == 0) {
                EXPECT_EQ(KALMO_OK, kalmo_host_show_window(windows[i], step % 10 == 0 ? 0 : 1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    // Six rounds with a 60 ms pause keep the input going for at least 360 ms against the moves;
    // the depth changes in the third round.
    for (int round = 0; round < 6; ++round) {
        feedAll(busy);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        if (round == 2) {
            // An ASSERT would return from the test with the thread still joinable, and destroying
            // a joinable std::thread terminates the process.
            EXPECT_EQ(KALMO_OK, kalmo_host_change_display_mode(1, 32));  // no ASSERT: the mover runs
        }
    }
    done.store(true);
    // Joined before the next ASSERT, and before the windows are sent home, so that no late move
    // can undo their final places.
    mover.join();
    ASSERT_TRUE(settled());
    // A picture counts as shown before it is drawn: the last draws may still be under way, with
    // where their windows were. Wait until no count of drawn pictures has moved for 300 ms.
    std::vector<uint64_t> drawnLast(kChannels, 0);
    int still = 0;
    ASSERT_TRUE(eventually(
        [&] {
            bool moved = false;
            for (int32_t i = 0; i < kChannels; ++i) {
                const uint64_t drawn = statsOf(i).pictures_drawn;
                // The loop goes on after a change is found, so that the remembered counts of the
                // later channels are refreshed in the same pass.
                moved = moved || drawn != drawnLast[size_t(i)];
                drawnLast[size_t(i)] = drawn;
            }
            // One changed count starts the wait over; 300 quiet polls in a row are needed.
            still = moved ? 0 : still + 1;
            return still >= 300;
        },
        30000));
    // The model takes on the depth set during the third round here, in time for the expected
    // images below.
    screen.monitors[1].bpp = 32;

    // Home again, all shown: each window then holds exactly its channel's last picture. A move
    // blacks out where the window was, neighbours' borders included, so every window is shown
    // (painted) again once all have moved.
    std::vector<uint64_t> drawnBefore(kChannels, 0);
    for (int32_t i = 0; i < kChannels; ++i) {
        const Box &b = homes[size_t(i)];
        ASSERT_EQ(KALMO_OK, kalmo_host_move_window(windows[size_t(i)], b.left, b.top, b.width(), b.height()));
    }
    for (KALMO_HWND window : windows) ASSERT_EQ(KALMO_OK, kalmo_host_show_window(window, 1));
    for (int32_t i = 0; i < kChannels; ++i) {
        const kalmo_host_channel_stats s = statsOf(i);
        // settled accepts a count at or above the total; this asks for exactly the number fed, so
        // a picture shown twice would be caught as well.
        EXPECT_EQ(fed[size_t(i)], s.pictures_shown) << "channel " << i;
        // Drawn may be lower than shown here, because pictures that arrive while a window is
        // hidden are not drawn.
        EXPECT_LE(s.pictures_drawn, s.pictures_shown) << "channel " << i;
        // Frames put into the queue must equal frames taken out, and the next check rules out any
        // that were dropped or discarded.
        EXPECT_EQ(s.frames_queued, s.frames_taken) << "channel " << i;
        EXPECT_EQ(0u, s.frames_dropped + s.frames_discarded) << "channel " << i;
        // The starting point for the last clip, whose pictures must be drawn without exception now
        // that the windows are visible and at rest.
        drawnBefore[size_t(i)] = s.pictures_drawn;
    }
    feedAll(last);
    ASSERT_TRUE(settled());
    for (int32_t i = 0; i < kChannels; ++i) {
        SCOPED_TRACE("channel " + std::to_string(i));
        const Box &b = homes[size_t(i)];
        WindowImage want(screen, b, true);
        drawSurfaceMode(want, screen, surfacePicture(last.last, Look{}));
        // Outside the lambda so that the failure message can show how the last read differs.
        std::vector<uint8_t> got(size_t(b.width()) * b.height() * 4);
        const bool same = eventually([&] {
            int32_t w = 0, h = 0;
            return kalmo_host_read_window(windows[size_t(i)], got.data(), got.size(), &w, &h) == KALMO_OK &&
                   got == want.bgra();
        });
        EXPECT_TRUE(same) << pixelDiff(got, want.bgra(), b.width(), 4);
        EXPECT_TRUE(eventually([&] {
            const kalmo_host_channel_stats s = statsOf(i);
            // The difference leaves out what was drawn during the busy stage: with an 8-unit clip
            // the count must have risen by exactly 8.
            return s.pictures_drawn - drawnBefore[size_t(i)] == last.units.size() && s.pictures_shown == fed[size_t(i)];
        })) << statsOf(i).pictures_drawn - drawnBefore[size_t(i)] << " of " << last.units.size() << " drawn";
    }
    for (int32_t i = 0; i < kChannels; ++i) {
        // The decoder is closed before its window is destroyed, as in the fixture.
        EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(handles[size_t(i)]));
        EXPECT_EQ(KALMO_OK, kalmo_host_destroy_window(windows[size_t(i)]));
    }
    // Removes the second monitor for whichever test runs next in this process.
    kalmo_host_reset_desktop(1920, 1080, 32);
}
