// Fallback renderer: source format per desktop, abilities and faults; hidden and null windows;
// re-creation on window and picture size changes and on a display-mode change.
#include "display/blit_display.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/display_device.h"
#include "platform/window_system.h"

namespace kalmo {
namespace {

// A grey planar picture, Y = 180, U = V = 128, of the given size.
struct Planar {
    int32_t width, height;
    std::vector<uint8_t> y, u, v;
    // Chroma sizes are halved without rounding up, so width and height have to be even. V is
    // copied from the member u, which must stay declared before it.
    Planar(int32_t w, int32_t h)
        : width(w), height(h), y(static_cast<size_t>(w) * h, 180), u(static_cast<size_t>(w / 2) * (h / 2), 128),
          v(u) {}
    // The stride arguments equal the plane widths, as the planes have no padding. Tests that draw
    // this way judge the result by Created(), the source format or the window's pixels.
    void drawOn(CBlitDisplay &display, platform::WindowHandle window) const {
        display.DrawFrame(window, y.data(), u.data(), v.data(), width, width / 2, width, height);
    }
    // Through the renderer contract, which answers whether the pixels reached the window.
    bool drawThroughContract(CBlitDisplay &display, platform::WindowHandle window) const {
        // Reconfigure has to accept the window and size and ask for planar pictures before Draw
        // may get one; with another answer nothing is drawn and the result is false.
        if (display.Reconfigure(window, width, height) != PictureForm::Planar420) return false;
        RendererPicture picture;
        // The picture borrows the plane pointers, so this object has to outlive the Draw call.
        picture.plane[0] = y.data();
        picture.plane[1] = u.data();
        picture.plane[2] = v.data();
        picture.pitch[0] = width;
        picture.pitch[1] = picture.pitch[2] = width / 2;
        picture.width = width;
        picture.height = height;
        return display.Draw(picture);
    }
};

platform::DisplayStats statsOf(int32_t monitor) {
    platform::DisplayStats stats;
    // A failed query is recorded as a test failure, yet the helper still returns the stats, so the
    // calling test runs on.
    EXPECT_TRUE(platform::getDisplayStats(monitor, &stats));
    return stats;
}

// The client pixel's blue byte.
uint8_t blueAt(platform::WindowHandle w, int32_t x, int32_t y) {
    int32_t width = 0, height = 0;
    // The first call passes no buffer and serves to learn the client size; the second reads the
    // pixels into a buffer of that size.
    platform::readWindow(w, nullptr, 0, &width, &height);
    std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
    EXPECT_EQ(platform::ReadResult::Ok, platform::readWindow(w, bgra.data(), bgra.size(), &width, &height));
    // Four bytes per pixel with blue first: in a client area 300 wide, (150, 100) is at (100 * 300
    // + 150) * 4 = 120600. The point has to lie inside the client area.
    return bgra[(static_cast<size_t>(y) * width + x) * 4];
}

// Each test starts from a 1920 x 1080 desktop at 32 bits with display settings reset, because the
// tests change depth, abilities, faults and video memory.
class BlitDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::resetDesktop(1920, 1080, 32));
        platform::resetDisplaySettings();
    }
    void TearDown() override {
        // The counts are read before the desktop is reset, so they show what the test itself left
        // behind. Displays local to a test body are already destroyed here, so their destructors
        // have to give back whatever was not released by hand.
        EXPECT_EQ(0u, statsOf(0).devices);
        EXPECT_EQ(0u, statsOf(0).surfaces);
        platform::resetDesktop(1920, 1080, 32);
        platform::resetDisplaySettings();
    }
};

TEST_F(BlitDisplayTest, SourceFormatFollowsDepthAbilitiesAndFaults) {
    struct Case {
        const char *name;
        int32_t bpp;
        uint32_t abilities, faults;
        uint64_t videoMemory;
        int32_t format;
    } cases[] = {
        {"UYVY", 32, platform::kDdAbilityAll, 0, platform::kDdDefaultVideoMemory, CBlitDisplay::kSourceUyvy},
        {"UYVY failing", 32, platform::kDdAbilityAll, platform::kDdFailUyvy, platform::kDdDefaultVideoMemory,
         CBlitDisplay::kSourceRgb32},
        {"no FourCC, 32", 32, platform::kDdAbilityBltStretch, 0, platform::kDdDefaultVideoMemory,
         CBlitDisplay::kSourceRgb32},
        {"no FourCC, 24", 24, 0, 0, platform::kDdDefaultVideoMemory, CBlitDisplay::kSourceRgb24},
        {"no FourCC, 16", 16, 0, 0, platform::kDdDefaultVideoMemory, CBlitDisplay::kSourceRgb565},
        {"no FourCC, 15", 15, 0, 0, platform::kDdDefaultVideoMemory, CBlitDisplay::kSourceRgb555},
        // Both surfaces land in system memory, so UYVY is not tried.
        {"no video memory, no stretch", 32, platform::kDdAbilityFourCC, 0, 0, CBlitDisplay::kSourceRgb32},
        // Stretching wants the source in video memory; with none left it goes to system memory.
        {"no video memory, stretching", 32, platform::kDdAbilityAll, 0, 0, CBlitDisplay::kSourceRgb32},
        {"RGB video failing, no stretch", 16, platform::kDdAbilityFourCC, platform::kDdFailRgbVideo,
         platform::kDdDefaultVideoMemory, CBlitDisplay::kSourceRgb565},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets depth, abilities, faults and video memory anew before it creates the
        // window and the display, so nothing carries over from the case before.
        ASSERT_TRUE(platform::resetDesktop(1920, 1080, c.bpp));
        ASSERT_TRUE(platform::setDisplayAbilities(0, c.abilities));
        ASSERT_TRUE(platform::failSurfaces(0, c.faults));
        ASSERT_TRUE(platform::setVideoMemory(0, c.videoMemory));
        platform::WindowHandle window = platform::createWindow(10, 10, 300, 200, true);
        CBlitDisplay display;
        Planar(176, 144).drawOn(display, window);
        EXPECT_TRUE(display.Created());
        EXPECT_EQ(c.format, display.SourceFormatCode());
        // 0x20 is the blue byte of a window in which nothing was drawn. The picture's light grey
        // is far from it, so one pixel in the middle tells the two apart.
        EXPECT_NE(0x20, blueAt(window, 150, 100));  // the picture reached the window
        display.ReleaseSurfaces();
        platform::destroyWindow(window);
    }
}

TEST_F(BlitDisplayTest, DrawAnswersWhetherThePixelsReachedTheWindow) {
    struct Case {
        const char *name;
        int32_t x, y;
        bool visible;
        uint32_t faults;
        bool drawn;
    } cases[] = {
        {"visible", 10, 10, true, 0, true},
        {"partly off the monitor", 1800, 1000, true, 0, true},
        {"off every monitor", 4000, 10, true, 0, false},
        {"hidden", 10, 10, false, 0, false},
        {"no device", 10, 10, true, platform::kDdFailDevice, false},
    };
    const Planar picture(176, 144);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fault mask of 0 clears what an earlier case set, so the mask is written for each case.
        ASSERT_TRUE(platform::failSurfaces(0, c.faults));
        // With a 300 x 200 window, x = 1800 and y = 1000 reach past the 1920 x 1080 monitor on
        // both sides but leave a corner visible, which counts as drawn. At x = 4000 no part is
        // left on it.
        platform::WindowHandle window = platform::createWindow(c.x, c.y, 300, 200, c.visible);
        CBlitDisplay display;
        EXPECT_EQ(c.drawn, picture.drawThroughContract(display, window));
        display.ReleaseSurfaces();
        platform::destroyWindow(window);
    }
    CBlitDisplay display;
    EXPECT_FALSE(picture.drawThroughContract(display, nullptr));
}

TEST_F(BlitDisplayTest, HiddenNullAndEmptyCreateNothing) {
    platform::WindowHandle hidden = platform::createWindow(10, 10, 300, 200, false);
    CBlitDisplay display;
    Planar picture(176, 144);
    picture.drawOn(display, hidden);
    EXPECT_EQ(0u, statsOf(0).devices);
    picture.drawOn(display, nullptr);
    EXPECT_FALSE(display.Created());
    // An empty picture size must be turned down with 0, before a device is created.
    EXPECT_EQ(0, display.CreateSurfaces(hidden, 0, 144));
    EXPECT_EQ(0u, statsOf(0).devices);

    platform::showWindow(hidden, true);
    // The same display object is used again: the refused attempts must not keep it from creating
    // its device once the window is shown.
    picture.drawOn(display, hidden);
    EXPECT_TRUE(display.Created());
    EXPECT_EQ(1u, statsOf(0).devices);
    platform::destroyWindow(hidden);
}

TEST_F(BlitDisplayTest, EveryCreationFaultDropsThePictureAndRetries) {
    const uint32_t faults[] = {platform::kDdFailDevice, platform::kDdFailPrimary};
    platform::WindowHandle window = platform::createWindow(10, 10, 300, 200, true);
    Planar picture(176, 144);
    for (uint32_t fault : faults) {
        ASSERT_TRUE(platform::failSurfaces(0, fault));
        CBlitDisplay display;
        // While the fault lasts, the picture is dropped and the window keeps its background. The
        // same display must succeed with the next picture once the fault is cleared, without any
        // call in between.
        picture.drawOn(display, window);
        EXPECT_FALSE(display.Created());
        EXPECT_EQ(0x20, blueAt(window, 150, 100));
        ASSERT_TRUE(platform::failSurfaces(0, 0));
        picture.drawOn(display, window);
        EXPECT_TRUE(display.Created());
        EXPECT_NE(0x20, blueAt(window, 150, 100));
        display.ReleaseSurfaces();
        // The picture drawn in this round is wiped, so that the next fault's check for 0x20 starts
        // from a bare window.
        platform::moveWindow(window, 10, 10, 300, 200);  // repaint
    }
    platform::destroyWindow(window);
}

TEST_F(BlitDisplayTest, WindowResizeSkipsOnePictureThenRecreates) {
    platform::WindowHandle window = platform::createWindow(10, 10, 300, 200, true);
    CBlitDisplay display;
    Planar picture(176, 144);
    picture.drawOn(display, window);
    ASSERT_TRUE(display.Created());
    platform::moveWindow(window, 10, 10, 400, 300);  // repainted with the background
    // The first picture after the resize is not shown and leaves the display without surfaces; the
    // next one creates them for the new size.
    picture.drawOn(display, window);
    EXPECT_FALSE(display.Created());
    // The point (350, 250) lies outside the old 300 x 200 window, so it can show the picture only
    // when drawn at the new size.
    EXPECT_EQ(0x20, blueAt(window, 350, 250));
    picture.drawOn(display, window);
    EXPECT_TRUE(display.Created());
    EXPECT_NE(0x20, blueAt(window, 350, 250));

    Planar larger(352, 288);  // a new picture size re-creates before drawing
    // Unlike a window resize, a new picture size costs no picture: a single call ends with
    // surfaces in place.
    larger.drawOn(display, window);
    EXPECT_TRUE(display.Created());
    // The window goes before the display, whose destructor runs at the end of the test and must
    // still release its device and surfaces for TearDown to find none.
    platform::destroyWindow(window);
}

TEST_F(BlitDisplayTest, DisplayModeChangeRecreatesInTheNewFormat) {
    // Without the FourCC ability the source format follows the desktop depth, so the mode change
    // from 32 to 16 bits becomes visible as RGB32 turning into RGB565.
    ASSERT_TRUE(platform::setDisplayAbilities(0, platform::kDdAbilityBltStretch));
    platform::WindowHandle window = platform::createWindow(10, 10, 300, 200, true);
    CBlitDisplay display;
    Planar picture(176, 144);
    picture.drawOn(display, window);
    ASSERT_EQ(CBlitDisplay::kSourceRgb32, display.SourceFormatCode());
    ASSERT_TRUE(platform::changeDisplayMode(0, 16));
    // Up to three pictures may pass before the new format is in use; the loop stops at the first
    // one that brings it, and the check below fails if none does.
    for (int i = 0; i < 3 && display.SourceFormatCode() != CBlitDisplay::kSourceRgb565; ++i) {
        picture.drawOn(display, window);
    }
    EXPECT_EQ(CBlitDisplay::kSourceRgb565, display.SourceFormatCode());
    // One more picture is drawn before the pixel is read, so the check does not depend on whether
    // the call that re-created the surfaces also showed its own picture.
    picture.drawOn(display, window);
    EXPECT_NE(0x20, blueAt(window, 150, 100));
    platform::destroyWindow(window);
}

}  // namespace
}  // namespace kalmo
