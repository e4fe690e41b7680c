// Live view through kalmo.dll into real windows: RGB mode and the fallback at the picture's size
// and scaled, a framed window's client area, snapshots and BMP files, window events (hide, show,
// minimize, a destroyed window beside a live one), four handles at once, and a depth change and
// injected loss that the renderers come back from.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "client_view.h"

namespace kalmo::test::client {
namespace {

constexpr POINT kAt{20, 40};

// ---- RGB mode: the picture + 2, larger and smaller, framed ----------------------------------

struct RgbCase {
    const char *name;
    int32_t width, height;  // picture
    int32_t clientW, clientH;
    bool framed;
};
void PrintTo(const RgbCase &c, std::ostream *os) { *os << c.name; }

class RgbLiveView : public ClientTest, public ::testing::WithParamInterface<RgbCase> {};

TEST_P(RgbLiveView, TheWindowShowsTheLastPicture) {
    const RgbCase &c = GetParam();
    const Clip &clip = clipOf(c.width, c.height, 3);
    TestWindow window(kAt, c.clientW, c.clientH, c.framed);
    ASSERT_NE(nullptr, window.hwnd());
    {
        View view;
        view.start(window.hwnd());
        const RgbImage picture = rgbModeImage(clip.last);
        view.show(clip, picture, rgbDest(c.clientW, c.clientH), false);
        const kalmo_host_channel_stats s = view.stats();
        EXPECT_EQ(1, s.renderer_mode);
        EXPECT_EQ(0, s.fallback);
        EXPECT_EQ(s.pictures_shown, s.pictures_drawn);
    }
    expectNoDisplayLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RgbLiveView,
    ::testing::Values(RgbCase{"cif_exact", 352, 288, 354, 290, false}, RgbCase{"d1_exact", 704, 576, 706, 578, false},
                      RgbCase{"cif_larger", 352, 288, 500, 401, false}, RgbCase{"cif_smaller", 352, 288, 201, 127, false},
                      RgbCase{"d1_smaller", 704, 576, 301, 207, false},
                      // The client area, not the frame: exact only if the frame is left out.
                      RgbCase{"cif_framed_exact", 352, 288, 354, 290, true},
                      RgbCase{"d1_framed_smaller", 704, 576, 400, 300, true}),
    [](const ::testing::TestParamInfo<RgbCase> &info) { return std::string(info.param.name); });

// ---- the fallback: back buffer of the window's size, copied to the screen 1:1 ------------------

struct FallbackCase {
    const char *name;
    int32_t clientW, clientH;
    uint32_t abilities;
};
void PrintTo(const FallbackCase &c, std::ostream *os) { *os << c.name; }

class FallbackLiveView : public ClientTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackLiveView, TheWindowShowsTheConvertedPicture) {
    const FallbackCase &c = GetParam();
    ASSERT_EQ(KALMO_OK, kalmo_host_set_display_abilities(0, c.abilities));
    ASSERT_EQ(KALMO_OK, kalmo_host_fail_surfaces(0, KALMO_HOST_FAIL_CLIPPER));
    const Clip &clip = clipOf(352, 288, 3);
    TestWindow window(kAt, c.clientW, c.clientH, true);
    ASSERT_NE(nullptr, window.hwnd());
    {
        View view;
        view.start(window.hwnd());
        const RgbImage source = fallbackSource(clip.last, kFallbackRgb32);
        // Reported stretching puts the source in video memory: the device's bilinear stretch.
        view.show(clip, source, boxAt(0, 0, c.clientW, c.clientH), true, c.abilities != 0);
        const kalmo_host_channel_stats s = view.stats();
        EXPECT_EQ(1, s.fallback);
        EXPECT_EQ(kFallbackRgb32, s.fallback_format);
        EXPECT_EQ(s.pictures_shown, s.pictures_drawn);
    }
    expectNoDisplayLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Stretch, FallbackLiveView,
    ::testing::Values(FallbackCase{"exact", 352, 288, kNoFourCC}, FallbackCase{"stretched", 450, 333, kNoFourCC},
                      FallbackCase{"shrunk", 211, 150, kNoFourCC},
                      // No stretching reported: the source goes to system memory, stretched all the same.
                      FallbackCase{"stretched_without_the_ability", 450, 333, 0}),
    [](const ::testing::TestParamInfo<FallbackCase> &info) { return std::string(info.param.name); });

// ---- snapshots and BMP files through the exports ----------------------------------------------

uint32_t le(const std::vector<uint8_t> &b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = v << 8 | b[at + size_t(k)];
    return v;
}

TEST_F(ClientTest, SnapshotsAndBmpFilesOfBothRenderers) {
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "fallback" : "RGB mode");
        ASSERT_EQ(KALMO_OK, kalmo_host_fail_surfaces(0, fallback ? KALMO_HOST_FAIL_CLIPPER : 0));
        const Clip &clip = clipOf(704, 576, 3);
        const Picture &p = clip.last;
        TestWindow window(kAt, 400, 300);
        View view;
        view.start(window.hwnd());
        view.feed(clip);
        ASSERT_TRUE(view.settled());
        ASSERT_EQ(fallback ? 1 : 0, view.stats().fallback);
        const std::vector<uint8_t> want = fallback ? snapshotOfPlanar(p) : snapshotOfRgb565(rgb565Of(p));
        for (const int32_t flip : {0, 1}) {
            std::vector<uint8_t> rgb(size_t(p.width) * p.height * 3);
            int32_t w = -1, h = -1;
            ASSERT_EQ(KALMO_OK, KALMO_CaptureVideoImage(view.handle(), 0, rgb.data(), &w, &h, flip));
            ASSERT_EQ(p.width, w);
            ASSERT_EQ(p.height, h);
            const std::vector<uint8_t> expected = flip == 0 ? want : flippedRows(want, p.width * 3);
            EXPECT_TRUE(rgb == expected) << "flip " << flip << ": " << pixelDiff(rgb, expected, p.width, 3);
            if (flip == 1) continue;
            const std::string path = ::testing::TempDir() + "kalmo_client_" + std::to_string(GetCurrentProcessId()) + ".bmp";
            ASSERT_EQ(KALMO_OK, KALMO_Save2BMPFile(path.c_str(), rgb.data(), w, h));
            std::ifstream file(path, std::ios::binary);
            const std::vector<uint8_t> bmp{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            file.close();
            DeleteFileA(path.c_str());
            ASSERT_EQ(54 + rgb.size(), bmp.size());
            EXPECT_EQ('B', bmp[0]);
            EXPECT_EQ('M', bmp[1]);
            EXPECT_EQ(bmp.size(), le(bmp, 2, 4));
            EXPECT_EQ(54u, le(bmp, 10, 4));
            EXPECT_EQ(uint32_t(w), le(bmp, 18, 4));
            EXPECT_EQ(uint32_t(h), le(bmp, 22, 4));
            EXPECT_EQ(24u, le(bmp, 28, 2));
            EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), bmp.begin() + 54));
        }
    }
    expectNoDisplayLeft();
}

// ---- window events ------------------------------------------------------------------------------

// Hidden or minimized, a window is not drawn and its renderer is not made again; shown or
// restored, the next clip appears.
TEST_F(ClientTest, HiddenAndMinimizedWindowsAreNotDrawnAndShowTheNextClipAfterwards) {
    const struct {
        const char *name;
        int away, back;
    } events[] = {{"hide", SW_HIDE, SW_SHOWNOACTIVATE}, {"minimize", SW_MINIMIZE, SW_RESTORE}};
    for (const auto &event : events) {
        SCOPED_TRACE(event.name);
        TestWindow window(kAt, 354, 290, true);
        View view;
        view.start(window.hwnd());
        const Clip &first = clipOf(352, 288, 7), &unseen = clipOf(352, 288, 8), &last = clipOf(352, 288, 9);
        view.show(first, rgbModeImage(first.last), rgbDest(354, 290), false);
        ShowWindow(window.hwnd(), event.away);
        pump(100);
        const kalmo_host_channel_stats before = view.stats();
        view.feed(unseen);
        ASSERT_TRUE(view.settled());
        const kalmo_host_channel_stats away = view.stats();
        EXPECT_EQ(before.pictures_drawn, away.pictures_drawn);
        EXPECT_EQ(before.renderer_starts, away.renderer_starts);
        EXPECT_GT(away.pictures_shown, before.pictures_shown);
        ShowWindow(window.hwnd(), event.back);
        pump(100);
        view.show(last, rgbModeImage(last.last), rgbDest(354, 290), false);
        EXPECT_GT(view.stats().pictures_drawn, away.pictures_drawn);
    }
    expectNoDisplayLeft();
}

// A window destroyed while its handle plays: the handle goes on without drawing and closes
// cleanly; the live window beside it keeps showing its own pictures.
TEST_F(ClientTest, AWindowDestroyedWhilePlayingLeavesItsNeighbourShowing) {
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "fallback" : "RGB mode");
        ASSERT_EQ(KALMO_OK, kalmo_host_fail_surfaces(0, fallback ? KALMO_HOST_FAIL_CLIPPER : 0));
        auto gone = std::make_unique<TestWindow>(POINT{20, 40}, 354, 290);
        TestWindow neighbour(POINT{420, 40}, 354, 290);
        View doomed, live;
        doomed.start(gone->hwnd());
        live.start(neighbour.hwnd());
        const Clip &first = clipOf(352, 288, 7), &second = clipOf(352, 288, 9);
        doomed.feed(first);
        const Box dest = fallback ? boxAt(0, 0, 354, 290) : rgbDest(354, 290);
        const RgbImage firstImage = fallback ? fallbackSource(first.last, kFallbackRgb32) : rgbModeImage(first.last);
        const RgbImage secondImage = fallback ? fallbackSource(second.last, kFallbackRgb32) : rgbModeImage(second.last);
        live.show(first, firstImage, dest, fallback, fallback);
        ASSERT_TRUE(doomed.settled());
        gone.reset();  // destroyed between two clips; the second one arrives for a stale window
        doomed.feed(second);
        live.show(second, secondImage, dest, fallback, fallback);
        ASSERT_TRUE(doomed.settled());
        const kalmo_host_channel_stats s = doomed.stats();
        EXPECT_EQ(1, s.running);
        EXPECT_LT(s.pictures_drawn, s.pictures_shown);
        doomed.close();
        live.close();
    }
    expectNoDisplayLeft();
}

// A handle started on a window that is already gone: it plays, draws nothing (no picture lands
// on the screen in place of the window) and closes cleanly.
TEST_F(ClientTest, AHandleStartedOnAStaleWindowDrawsNothing) {
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "fallback" : "RGB mode");
        ASSERT_EQ(KALMO_OK, kalmo_host_fail_surfaces(0, fallback ? KALMO_HOST_FAIL_CLIPPER : 0));
        HWND stale = nullptr;
        {
            TestWindow gone(kAt, 354, 290);
            stale = gone.hwnd();
        }
        ASSERT_FALSE(IsWindow(stale));
        View view;
        view.start(stale);
        view.feed(clipOf(352, 288, 5));
        ASSERT_TRUE(view.settled());
        const kalmo_host_channel_stats s = view.stats();
        EXPECT_EQ(0u, s.pictures_drawn);
        EXPECT_EQ(1, s.running);
        view.close();
    }
    expectNoDisplayLeft();
}

// Four handles on four windows, each with its own clip.
TEST_F(ClientTest, FourHandlesShowTheirOwnPicturesInTheirOwnWindows) {
    const POINT places[4] = {{10, 30}, {380, 30}, {10, 360}, {380, 360}};
    const uint32_t seeds[4] = {3, 5, 7, 9};
    std::vector<std::unique_ptr<TestWindow>> windows;
    std::vector<std::unique_ptr<View>> views;
    for (int k = 0; k < 4; ++k) {
        windows.push_back(std::make_unique<TestWindow>(places[k], 354, 290));
        views.push_back(std::make_unique<View>());
        views.back()->start(windows.back()->hwnd());
    }
    for (int k = 0; k < 4; ++k) views[size_t(k)]->feed(clipOf(352, 288, seeds[k]));
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(views[size_t(k)]->settled());
        const RgbImage picture = rgbModeImage(clipOf(352, 288, seeds[k]).last);
        const Expected ok{&picture, rgbDest(354, 290)};
        const ClientPixels shown = readWhen(windows[size_t(k)]->hwnd(), ok, false, 5000);
        EXPECT_EQ(0, wrongPixels(shown, ok));
    }
    views.clear();
    expectNoDisplayLeft();
}

// ---- the display: depth change, injected loss -------------------------------------------------

// The fallback's surfaces are lost (injected), then the display goes from 32 to 16 bits: each
// time the next clip appears, in 5:6:5 after the change, on surfaces made again.
TEST_F(ClientTest, TheFallbackComesBackFromLossAndADepthChange) {
    DepthGuard depth;
    if (depth.baseBits() != 32) GTEST_SKIP() << "the display is not at 32 bits";
    ASSERT_EQ(KALMO_OK, kalmo_host_fail_surfaces(0, KALMO_HOST_FAIL_CLIPPER));
    TestWindow window(kAt, 352, 288);
    View view;
    view.start(window.hwnd());
    const Box whole = boxAt(0, 0, 352, 288);
    const Clip &first = clipOf(352, 288, 7), &second = clipOf(352, 288, 8), &third = clipOf(352, 288, 9);
    view.show(first, fallbackSource(first.last, kFallbackRgb32), whole, true);

    ASSERT_EQ(KALMO_OK, kalmo_host_lose_surfaces(0));
    view.show(second, fallbackSource(second.last, kFallbackRgb32), whole, true);
    uint32_t devices = 0, surfaces = 0;
    uint64_t bytes = 0;
    EXPECT_EQ(KALMO_OK, kalmo_host_get_display_stats(0, &devices, &surfaces, &bytes));
    EXPECT_GT(surfaces, 0u);

    if (!depth.to(16)) GTEST_SKIP() << "the display cannot change to 16 bits here";
    pump(300);
    const uint64_t drawnBefore = view.stats().pictures_drawn;
    view.feed(third);
    ASSERT_TRUE(view.settled());
    const kalmo_host_channel_stats s = view.stats();
    EXPECT_EQ(1, s.fallback);
    ASSERT_TRUE(s.fallback_format == kFallbackRgb565 || s.fallback_format == kFallbackRgb32) << s.fallback_format;
    const RgbImage source = fallbackSource(third.last, s.fallback_format);
    const Expected ok{&source, whole, true};
    const ClientPixels shown = readWhen(window.hwnd(), ok, true, 5000);
    EXPECT_EQ(0, wrongPixels(shown, ok));
    EXPECT_GT(s.pictures_drawn, drawnBefore);
}

}  // namespace
}  // namespace kalmo::test::client
