// Main renderer: mode choice and each start step failing, marked rectangle, OSD settings,
// brightness, the surface read-back per desktop depth, stop without a clipper, restarts.
#include "display/video_display.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/display_device.h"
#include "platform/window_system.h"
#include "system/status.h"

namespace kalmo {
namespace {

using platform::Rect;

// Puts each test on a simulated desktop of one 1920x1080 monitor at 32 bits with default display
// settings, and checks afterwards that the renderer gave everything back. The tests start a
// CVideoDisplay on a platform window, feed it synthetic YUY2 pictures and judge the result by
// reading window pixels. Abilities, faults and video memory are set through platform calls outside
// the display object, so they must be in place before the Start they are meant to affect.
class VideoDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::resetDesktop(1920, 1080, 32));
        platform::resetDisplaySettings();
    }
    // The display objects are locals of the test bodies, so they are already destroyed here and a
    // device or surface still counted is a leak. The counts must be read before resetDesktop,
    // while monitors added by the test are still listed.
    void TearDown() override {
        platform::DisplayStats stats;
        for (int32_t m = 0; m < platform::monitorCount(); ++m) {
            ASSERT_TRUE(platform::getDisplayStats(m, &stats));
            EXPECT_EQ(0u, stats.devices) << "monitor " << m;
            EXPECT_EQ(0u, stats.surfaces) << "monitor " << m;
        }
        platform::resetDesktop(1920, 1080, 32);
    }
    // The window's client pixel as B,G,R,A.
    static std::vector<uint8_t> pixelAt(platform::WindowHandle w, int32_t x, int32_t y) {
        int32_t width = 0, height = 0;
        // The first call passes no buffer and only fetches the client size; the second needs a
        // buffer of that size. The index below is unchecked, so x and y must lie inside the client
        // area: (2, 2) in a 200 wide window starts at byte (2 * 200 + 2) * 4 = 1608.
        platform::readWindow(w, nullptr, 0, &width, &height);
        std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
        EXPECT_EQ(platform::ReadResult::Ok, platform::readWindow(w, bgra.data(), bgra.size(), &width, &height));
        const size_t at = (static_cast<size_t>(y) * width + x) * 4;
        return {bgra[at], bgra[at + 1], bgra[at + 2], bgra[at + 3]};
    }
};

// A packed Y0 U Y1 V picture of one colour.
std::vector<uint8_t> yuy2(int32_t width, int32_t height, uint8_t y, uint8_t u, uint8_t v) {
    std::vector<uint8_t> p(static_cast<size_t>(width) * height * 2);
    // Four bytes describe two neighbouring pixels that share one U and one V, so width * height
    // must be even or the last group would run past the vector. A 128x64 picture takes 16384
    // bytes, which is 4096 groups.
    for (size_t i = 0; i < p.size(); i += 4) {
        p[i] = y;
        p[i + 1] = u;
        p[i + 2] = y;
        p[i + 3] = v;
    }
    return p;
}

// A packed picture of width * 2 byte rows, as the renderer contract hands it.
RendererPicture packed(const std::vector<uint8_t> &picture, int32_t width) {
    RendererPicture taken;
    // The picture is borrowed, not copied, so the vector must outlive the use of the result.
    // Passing a temporary straight into Draw works because it lives until the end of that full
    // expression.
    taken.plane[0] = picture.data();
    taken.pitch[0] = width * 2;
    taken.width = width;
    // The height follows from the size: 16384 bytes at a pitch of 256 give 64 rows. The width must
    // not be zero, as the pitch is the divisor.
    taken.height = static_cast<int32_t>(picture.size() / taken.pitch[0]);
    return taken;
}

// Runs two starts per case on one display: the first under default settings must reach mode 2, the
// second under the case's restrictions must return the expected mode. This shows that a restart
// chooses afresh instead of keeping the earlier result.
TEST_F(VideoDisplayTest, ChoosesTheModeAndFailsAtEachStartStep) {
    struct Case {
        const char *name;
        uint32_t abilities, faults;
        uint64_t videoMemory;
        uint32_t mode;
        bool clearsMode = false;  // failures after the choice may leave a mode behind
    } cases[] = {
        {"FourCC blits: surface mode", platform::kDdAbilityAll, 0, platform::kDdDefaultVideoMemory, 2},
        {"stretch only: RGB mode", platform::kDdAbilityBltStretch, 0, platform::kDdDefaultVideoMemory, 1},
        {"YUY2 surface failing: RGB mode", platform::kDdAbilityAll, platform::kDdFailYuy2,
         platform::kDdDefaultVideoMemory, 1},
        {"neither: no mode", platform::kDdAbilityStretchX | platform::kDdAbilityStretchY, 0,
         platform::kDdDefaultVideoMemory, 0, true},
        {"no device", platform::kDdAbilityAll, platform::kDdFailDevice, platform::kDdDefaultVideoMemory, 0},
        {"no primary", platform::kDdAbilityAll, platform::kDdFailPrimary, platform::kDdDefaultVideoMemory, 0},
        {"no video memory", platform::kDdAbilityAll, 0, 0, 0},
        {"RGB video surfaces failing", platform::kDdAbilityAll, platform::kDdFailRgbVideo,
         platform::kDdDefaultVideoMemory, 0},
        {"no clipper", platform::kDdAbilityAll, platform::kDdFailClipper, platform::kDdDefaultVideoMemory, 0},
    };
    platform::WindowHandle window = platform::createWindow(100, 100, 400, 300, true);
    ASSERT_NE(nullptr, window);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CVideoDisplay display;
        ASSERT_EQ(2u, display.Start(window, 352, 288));  // an earlier mode that must not survive
        // The restrictions come after the first start, which needs the defaults to reach mode 2.
        // They act on monitor 0, where the window lies.
        ASSERT_TRUE(platform::setDisplayAbilities(0, c.abilities));
        ASSERT_TRUE(platform::failSurfaces(0, c.faults));
        ASSERT_TRUE(platform::setVideoMemory(0, c.videoMemory));
        EXPECT_EQ(c.mode, display.Start(window, 352, 288));
        // A start returning 0 may still leave a mode in the object, so Mode() is compared only
        // when a mode was chosen or when the case says the choice itself ended with none.
        if (c.mode != 0 || c.clearsMode) {
            EXPECT_EQ(c.mode, display.Mode());
        }
        // Stop also runs after the failed starts, so it has to cope with whichever parts were
        // created before the failing step.
        display.Stop();
        // Without this reset the next case's first start would still meet the present restrictions
        // and miss mode 2.
        platform::resetDisplaySettings();
    }
    platform::destroyWindow(window);
}

TEST_F(VideoDisplayTest, AWindowOnNoMonitorOrNoWindowCannotStart) {
    CVideoDisplay display;
    EXPECT_EQ(0u, display.Start(nullptr, 352, 288));
    // The desktop ends at 1920x1080, so a window at 5000, 5000 is valid but touches no monitor.
    // The null handle before and the destroyed one after cover the other ways to have no usable
    // window.
    platform::WindowHandle offscreen = platform::createWindow(5000, 5000, 100, 100, true);
    ASSERT_NE(nullptr, offscreen);
    EXPECT_EQ(0u, display.Start(offscreen, 352, 288));
    platform::destroyWindow(offscreen);
    EXPECT_EQ(0u, display.Start(offscreen, 352, 288));  // stale handle
}

TEST_F(VideoDisplayTest, AWindowOnTheSecondMonitorGetsItsDevice) {
    // The new monitor gets index 1 because the primary is 0. It spans x from 1920 to 1920 + 1280 =
    // 3200, so the window from 2000 to 2400 lies wholly on it.
    ASSERT_EQ(1, platform::addMonitor(1920, 0, 1280, 1024, 16));
    platform::WindowHandle window = platform::createWindow(2000, 100, 400, 300, true);
    CVideoDisplay display;
    EXPECT_EQ(2u, display.Start(window, 352, 288));
    EXPECT_EQ((Rect{1920, 0, 3200, 1024}), display.MonitorRect());
    platform::DisplayStats stats;
    ASSERT_TRUE(platform::getDisplayStats(1, &stats));
    EXPECT_EQ(1u, stats.devices);
    EXPECT_FALSE(display.NeedsRestart());
    platform::moveWindow(window, 100, 100, 400, 300);  // back onto the primary
    // Moving the window alone does not switch devices: the display only reports that it now sits
    // on the wrong monitor, and the caller has to start it again.
    EXPECT_TRUE(display.NeedsRestart());
    // Starts again without a Stop in between, so Start itself must release the second monitor's
    // device; TearDown would find it otherwise.
    EXPECT_EQ(2u, display.Start(window, 352, 288));
    EXPECT_TRUE(display.MonitorRect().empty());  // the default device
    display.Stop();
    platform::destroyWindow(window);
}

// A monitor at x = -640 puts the left edge of the whole desktop below zero, while the window sits
// at the primary's origin. The picture must still land in the window's own coordinates and not be
// shifted by 640.
TEST_F(VideoDisplayTest, SurfaceModeDrawsInsetByTwoAlsoWithAMonitorLeftOfThePrimary) {
    ASSERT_EQ(1, platform::addMonitor(-640, 0, 640, 480, 16));
    platform::WindowHandle window = platform::createWindow(0, 0, 200, 100, true);
    CVideoDisplay display;
    ASSERT_EQ(2u, display.Start(window, 128, 64));
    EXPECT_TRUE(display.MonitorRect().empty());  // the default device
    display.Draw(packed(yuy2(128, 64, 235, 128, 128), 128));
    // 0x20 is what a pixel reads where nothing was drawn. With an inset of 2 the 200x100 window
    // shows the picture from 2 to 197 across and from 2 to 97 down, so the four probes sit just
    // outside and just inside two opposite corners.
    EXPECT_EQ(0x20, pixelAt(window, 1, 1)[0]);
    EXPECT_EQ(255, pixelAt(window, 2, 2)[0]);
    EXPECT_EQ(255, pixelAt(window, 197, 97)[0]);
    EXPECT_EQ(0x20, pixelAt(window, 198, 98)[0]);
    display.Stop();
    platform::destroyWindow(window);
}

// Draws white at four desktop depths and reads the surface back as B, G, R bytes. At 16 bits the
// 5:6:5 channels keep their top bits only, so 255 becomes 248, 252, 248; at 15 bits each channel
// has five bits and gives 248. The low bits stay zero here, unlike in the window read, which
// widens them.
TEST_F(VideoDisplayTest, ReadBackPerDesktopDepth) {
    struct Case {
        int32_t bpp;
        uint8_t b, g, r;
    } cases[] = {{32, 255, 255, 255}, {24, 255, 255, 255}, {16, 248, 252, 248}, {15, 248, 248, 248}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bpp);
        ASSERT_TRUE(platform::resetDesktop(1920, 1080, c.bpp));
        platform::WindowHandle window = platform::createWindow(0, 0, 200, 100, true);
        CVideoDisplay display;
        ASSERT_EQ(2u, display.Start(window, 128, 64));
        uint8_t out[128 * 64 * 3];
        int32_t w = 0, h = 0;
        display.Draw(packed(yuy2(128, 64, 235, 128, 128), 128));  // full-scale white
        ASSERT_EQ(1, display.ReadBackPicture(out, &w, &h));
        EXPECT_EQ(128, w);
        EXPECT_EQ(64, h);
        EXPECT_EQ(c.b, out[0]);
        EXPECT_EQ(c.g, out[1]);
        EXPECT_EQ(c.r, out[2]);
        // Comparing the buffer with itself shifted by one pixel ties each pixel to the one before
        // it, so the three bytes checked above speak for the whole picture.
        EXPECT_EQ(0, std::memcmp(out, out + 3, sizeof out - 3));  // every pixel alike
        display.Stop();
        platform::destroyWindow(window);
    }
}

TEST_F(VideoDisplayTest, ReadBackNeedsASurfaceModeStart) {
    platform::WindowHandle window = platform::createWindow(0, 0, 200, 100, true);
    CVideoDisplay display;
    // The buffer and sizes hold values that a read-back would overwrite, so a refused call that
    // still writes something is noticed.
    uint8_t out[3] = {1, 2, 3};
    int32_t w = -1, h = -1;
    EXPECT_EQ(0, display.ReadBackPicture(out, &w, &h));
    // Leaving only the stretch ability makes the start choose mode 1. That start succeeds, yet the
    // read-back must still be refused, since it works in mode 2 only.
    ASSERT_TRUE(platform::setDisplayAbilities(0, platform::kDdAbilityBltStretch));
    ASSERT_EQ(1u, display.Start(window, 128, 64));
    EXPECT_EQ(0, display.ReadBackPicture(out, &w, &h));
    EXPECT_EQ(1, out[0]);  // untouched
    EXPECT_EQ(-1, w);
    display.Stop();
    platform::destroyWindow(window);
}

TEST_F(VideoDisplayTest, StopBlacksOutOnlyTheClippedWindow) {
    // The second window stands apart at x = 600 and is never drawn to, so any change of its pixel
    // means that Stop reached beyond its own window.
    platform::WindowHandle other = platform::createWindow(600, 0, 100, 100, true);
    platform::WindowHandle window = platform::createWindow(0, 0, 200, 100, true);
    {
        CVideoDisplay display;
        ASSERT_EQ(2u, display.Start(window, 128, 64));
        display.Draw(packed(yuy2(128, 64, 235, 128, 128), 128));
        EXPECT_EQ(255, pixelAt(window, 100, 50)[0]);
        display.Stop();
        EXPECT_EQ(0x20, pixelAt(window, 100, 50)[0]);  // repainted
        EXPECT_EQ(0x20, pixelAt(other, 50, 50)[0]);
    }
    {
        // Without a clipper the start fails after the primary exists: its stop must not fill
        // the whole screen.
        ASSERT_TRUE(platform::failSurfaces(0, platform::kDdFailClipper));
        CVideoDisplay display;
        ASSERT_EQ(0u, display.Start(window, 128, 64));
        display.Stop();
        EXPECT_EQ(0x20, pixelAt(other, 50, 50)[0]);
        EXPECT_EQ(0x20, pixelAt(window, 100, 50)[0]);
    }
    platform::destroyWindow(window);
    platform::destroyWindow(other);
}

TEST_F(VideoDisplayTest, ADisplayModeChangeAsksForARestart) {
    platform::WindowHandle window = platform::createWindow(0, 0, 200, 100, true);
    CVideoDisplay display;
    ASSERT_EQ(2u, display.Start(window, 128, 64));
    const std::vector<uint8_t> picture = yuy2(128, 64, 235, 128, 128);
    display.Draw(packed(picture, 128));
    EXPECT_FALSE(display.NeedsRestart());
    // Changing the depth under a running display loses its surfaces, and they cannot be restored
    // in the new format. The draws do not repair this themselves; only the new Start below builds
    // surfaces that fit 16 bits.
    ASSERT_TRUE(platform::changeDisplayMode(0, 16));
    display.Draw(packed(picture, 128));  // lost, and the restore answers wrong mode
    display.Draw(packed(picture, 128));
    EXPECT_TRUE(display.NeedsRestart());
    ASSERT_EQ(2u, display.Start(window, 128, 64));
    display.Draw(packed(picture, 128));
    EXPECT_FALSE(display.NeedsRestart());
    EXPECT_EQ(255, pixelAt(window, 100, 50)[0]);  // 5:6:5 white widens to 255
    display.Stop();
    platform::destroyWindow(window);
}

TEST_F(VideoDisplayTest, LostSurfacesAreRestoredAndThePictureDropped) {
    platform::WindowHandle window = platform::createWindow(0, 0, 200, 100, true);
    CVideoDisplay display;
    ASSERT_EQ(2u, display.Start(window, 128, 64));
    // Here the surfaces are lost without a change of format. The first Draw spends itself on
    // restoring them, the second one shows its picture, and no restart is asked for.
    ASSERT_TRUE(platform::loseSurfaces(0));
    const std::vector<uint8_t> picture = yuy2(128, 64, 235, 128, 128);
    display.Draw(packed(picture, 128));
    EXPECT_EQ(0x20, pixelAt(window, 100, 50)[0]);  // dropped
    display.Draw(packed(picture, 128));
    EXPECT_EQ(255, pixelAt(window, 100, 50)[0]);
    EXPECT_FALSE(display.NeedsRestart());
    display.Stop();
    platform::destroyWindow(window);
}

// The cells come in as x1, x2, y1, y2 but the rectangle is left, top, right, bottom. A cell
// measures 24 pixels on the 704 wide picture and 12 on the 352 wide one, so cells 1, 3, 2, 4 give
// 24, 48, 72, 96. Cell 40 would be 960 and is cut to 703, the last column.
TEST(VideoDisplayMark, CellsAreScaledAndClamped) {
    struct Case {
        int32_t x1, x2, y1, y2, width, height;
        Rect expected;
    } cases[] = {
        {1, 3, 2, 4, 704, 576, {24, 48, 72, 96}},
        {1, 3, 2, 4, 352, 288, {12, 24, 36, 48}},
        {0, 0, 0, 0, 704, 576, {0, 0, 0, 0}},
        {1, 40, 2, 4, 704, 576, {24, 48, 703, 96}},     // right beyond the picture
        {40, 41, 2, 4, 704, 576, {703, 48, 703, 96}},   // left beyond: nothing to fill
        {1, 3, 2, 30, 352, 288, {12, 24, 36, 287}},     // bottom beyond
        {1, 3, 30, 31, 352, 288, {12, 287, 36, 287}},   // top beyond
        {1, 3, 2, 4, 8, 8, {12, 24, 36, 48}},           // tiny pictures stay unclamped
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, CVideoDisplay::MarkRectFor(c.x1, c.x2, c.y1, c.y2, c.width, c.height))
            << c.x1 << "," << c.x2 << "," << c.y1 << "," << c.y2 << " on " << c.width;
    }
}

// The cases run in order on one display and build on each other: after the first is accepted, the
// refused ones must leave its settings as they were. An enable of 7 is kept as 1, and switching
// off ignores the remaining arguments, even a null text, and zeroes the settings.
TEST(VideoDisplayOsd, SettingsAreCheckedAndKept) {
    CVideoDisplay display;
    const std::string fifty(50, 'a');
    const std::string fiftyOne(51, 'a');
    struct Case {
        int32_t enable;
        const char *text;
        int32_t corner, colour;
        uint32_t status;
        CVideoDisplay::OsdSettings kept;
    } cases[] = {
        {1, fifty.c_str(), 1, 255, kStatusOk, {1, 50, 255, 1}},
        {1, fiftyOne.c_str(), 0, 0, kStatusBadArgument, {1, 50, 255, 1}},
        {1, "cam", 4, 0, kStatusBadArgument, {1, 50, 255, 1}},
        {1, "cam", -1, 0, kStatusBadArgument, {1, 50, 255, 1}},
        {1, "cam", 0, 256, kStatusBadArgument, {1, 50, 255, 1}},
        {1, "cam", 0, -1, kStatusBadArgument, {1, 50, 255, 1}},
        {1, nullptr, 0, 0, kStatusBadArgument, {1, 50, 255, 1}},
        {7, "cam", 3, 9, kStatusOk, {1, 3, 9, 3}},
        {0, nullptr, 9, 999, kStatusOk, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.status, display.SetOsd(c.enable, c.text, c.corner, c.colour));
        const CVideoDisplay::OsdSettings kept = display.Osd();
        EXPECT_EQ(c.kept.on, kept.on);
        EXPECT_EQ(c.kept.textLength, kept.textLength);
        EXPECT_EQ(c.kept.colour, kept.colour);
        EXPECT_EQ(c.kept.corner, kept.corner);
    }
    // A text without a terminator is read no further than its 51st character.
    std::vector<char> unterminated(51, 'b');
    EXPECT_EQ(kStatusBadArgument, display.SetOsd(1, unterminated.data(), 0, 0));
}

// Corners 1 and 3 lie at the right, and the distance from the right edge grows with the text: 26
// for ten characters, 8 for three. Corners 2 and 3 lie 20 above half the height: 576 gives 288 -
// 20 = 268, and 289 halves to 144 and gives 124.
TEST(VideoDisplayOsd, PositionPerCorner) {
    struct Case {
        int32_t corner, length, width, height, x, y;
    } cases[] = {{0, 10, 704, 576, 5, 5}, {1, 10, 704, 576, 678, 5}, {2, 10, 704, 576, 5, 268},
                 {3, 3, 352, 289, 344, 124}};
    for (const Case &c : cases) {
        const CVideoDisplay::OsdPosition p =
            CVideoDisplay::OsdPositionFor(CVideoDisplay::OsdSettings{1, c.length, 0, c.corner}, c.width, c.height);
        EXPECT_EQ(c.x, p.x) << "corner " << c.corner;
        EXPECT_EQ(c.y, p.y) << "corner " << c.corner;
    }
}

// The expected values fit a scaling of the room left, not a plain addition: 55 raised by 100 gives
// 55 + 200 * 100 / 255 = 133, and 254 raised by 1 stays 254. Negative values scale towards zero in
// the same way, and values beyond 255 either way act like 255.
TEST(VideoDisplayBrightness, AdjustsLumaBytesOnly) {
    struct Case {
        int32_t value;
        uint8_t in, out;
    } cases[] = {{255, 0, 255}, {255, 100, 255}, {-255, 200, 0}, {1, 0, 1}, {1, 254, 254},
                 {-1, 255, 254}, {-1, 1, 0}, {100, 55, 133}, {300, 0, 255}, {-300, 255, 0}};
    for (const Case &c : cases) {
        uint8_t rows[2][8];
        std::memset(rows, c.in, sizeof rows);
        CVideoDisplay::ApplyBrightness(&rows[0][0], 8, 3, 2, c.value);  // 3 pixels of an 8-byte pitch
        for (int r = 0; r < 2; ++r) {
            for (int i = 0; i < 8; ++i) {
                // Luma sits at the even bytes, and three pixels fill six of the eight bytes in a
                // row. Bytes 0, 2 and 4 change, while the chroma bytes and the two bytes of row
                // padding must keep their value.
                const uint8_t expected = (i % 2 == 0 && i < 6) ? c.out : c.in;
                EXPECT_EQ(expected, rows[r][i]) << "value " << c.value << " byte " << i;
            }
        }
    }
    CVideoDisplay display;
    display.SetBrightness(300);
    EXPECT_EQ(255, display.Brightness());
    display.SetBrightness(-300);
    EXPECT_EQ(-255, display.Brightness());
}

}  // namespace
}  // namespace kalmo
