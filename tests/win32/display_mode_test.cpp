// A depth change of the system's display (32 -> 16 bits) under the display devices and GDI:
// surfaces made before it are lost for good (restore answers WrongMode, so renderers make them
// again), surfaces made after it are 5:6:5 and reach the window equal once cut to 5:6:5, and
// injected loss still restores in the new mode. Changes the display mode: these tests hold the
// display_mode resource (their names say DisplayMode). Skipped where the display cannot change
// depth (no virtual desktop of a settable size).
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>

#include "platform/bitmap_stretch.h"
#include "platform/display_device.h"
#include "win32_windows.h"

namespace kalmo {
namespace {

using platform::DdResult;
using platform::DdSurface;
using platform::DisplayBackend;
using platform::Rect;
using test::DepthGuard;
using test::TestWindow;

uint16_t pattern565(int32_t x, int32_t y) { return static_cast<uint16_t>((x & 31) << 11 | (y & 63) << 5 | 7); }

std::shared_ptr<DdSurface> surface(platform::DdDevice &device, int32_t w, int32_t h, bool primary = false) {
    platform::DdSurfaceDesc desc;
    desc.primary = primary;
    desc.width = w;
    desc.height = h;
    std::shared_ptr<DdSurface> made;
    EXPECT_EQ(DdResult::Ok, device.createSurface(desc, &made));
    return made;
}

TEST(Win32DisplayMode, DepthChangeLosesOldSurfacesAndNewOnesDrawIn565) {
    test::ScopedDisplayBackend backend(DisplayBackend::System);
    ASSERT_TRUE(backend.set());
    DepthGuard depth;
    if (depth.baseBits() != 32) GTEST_SKIP() << "the display is not at 32 bits";
    platform::MonitorInfo before;
    ASSERT_TRUE(platform::getMonitorInfo(platform::monitorAt(0), &before));
    std::shared_ptr<platform::DdDevice> old;
    ASSERT_EQ(DdResult::Ok, platform::createDisplayDevice(nullptr, &old));
    const std::shared_ptr<DdSurface> oldPicture = surface(*old, 50, 40);
    ASSERT_NE(nullptr, oldPicture);
    if (!depth.to(16)) GTEST_SKIP() << "the display cannot change to 16 bits here";

    platform::MonitorInfo after;
    ASSERT_TRUE(platform::getMonitorInfo(platform::monitorAt(0), &after));
    EXPECT_EQ(16, after.bpp);
    EXPECT_NE(before.modeGeneration, after.modeGeneration);
    platform::DdLocked locked;
    EXPECT_EQ(DdResult::SurfaceLost, oldPicture->lock(nullptr, &locked));
    EXPECT_EQ(DdResult::WrongMode, oldPicture->restore());
    EXPECT_EQ(DdResult::WrongMode, old->restoreAllSurfaces());

    // Made again in the new mode: 5:6:5, on the screen equal once cut to 5:6:5.
    TestWindow window(test::place::kDepthChange, 90, 70);
    std::shared_ptr<platform::DdDevice> device;
    ASSERT_EQ(DdResult::Ok, platform::createDisplayDevice(nullptr, &device));
    const std::shared_ptr<DdSurface> primary = surface(*device, 0, 0, true);
    const std::shared_ptr<DdSurface> picture = surface(*device, 50, 40);
    ASSERT_NE(nullptr, primary);
    ASSERT_NE(nullptr, picture);
    std::shared_ptr<platform::DdClipper> clipper;
    ASSERT_EQ(DdResult::Ok, device->createClipper(&clipper));
    ASSERT_EQ(DdResult::Ok, clipper->setWindow(window.handle()));
    ASSERT_EQ(DdResult::Ok, primary->setClipper(clipper));
    platform::DdPixelFormat format;
    ASSERT_EQ(DdResult::Ok, picture->getPixelFormat(&format));
    EXPECT_EQ(16, format.bitCount);
    EXPECT_EQ(0xF800u, format.redMask);
    EXPECT_EQ(0x07E0u, format.greenMask);

    ASSERT_TRUE(platform::loseSurfaces(0));
    EXPECT_EQ(DdResult::SurfaceLost, picture->lock(nullptr, &locked));
    EXPECT_EQ(DdResult::Ok, device->restoreAllSurfaces()) << "injected loss restores in the mode it was made in";
    ASSERT_EQ(DdResult::Ok, picture->lock(nullptr, &locked));
    for (int32_t y = 0; y < 40; ++y) {
        auto *row = reinterpret_cast<uint16_t *>(locked.bits + static_cast<ptrdiff_t>(y) * locked.pitch);
        for (int32_t x = 0; x < 50; ++x) row[x] = pattern565(x, y);
    }
    ASSERT_EQ(DdResult::Ok, picture->unlock());
    Rect client;
    ASSERT_TRUE(platform::getWindowRect(window.handle(), &client));
    const Rect dest{client.left + 7, client.top + 5, client.left + 57, client.top + 45};
    ASSERT_EQ(DdResult::Ok, primary->blt(&dest, picture.get(), nullptr, platform::kDdBltWait, 0));
    const auto inDest = [](int x, int y, uint32_t got) {
        return x < 7 || x >= 57 || y < 5 || y >= 45 || test::cut565(got) == pattern565(x - 7, y - 5);
    };
    test::ClientPixels shown = test::readWhen(window.hwnd(), inDest, true);
    ASSERT_EQ(90, shown.width);
    EXPECT_EQ(0, test::wrongPixels(shown, inDest));

    // GDI at 16 bits: the bitmap's own format, exact once cut.
    std::vector<uint16_t> bitmap(20 * 10);
    for (int32_t y = 0; y < 10; ++y)
        for (int32_t x = 0; x < 20; ++x) bitmap[static_cast<size_t>(y) * 20 + x] = pattern565(x + 3, y + 9);
    const platform::BitmapHeader header = test::header565(20, -10);
    {
        std::unique_ptr<platform::DeviceContext> dc = platform::getWindowDc(window.handle());
        ASSERT_NE(nullptr, dc);
        ASSERT_EQ(10, platform::stretchDiBits(*dc, 60, 50, 20, 10, 0, 0, 20, 10, bitmap.data(), header));
    }
    const auto gdiDest = [](int x, int y, uint32_t got) {
        return x < 60 || x >= 80 || y < 50 || y >= 60 || test::cut565(got) == pattern565(x - 60 + 3, y - 50 + 9);
    };
    shown = test::readWhen(window.hwnd(), gdiDest, false);
    EXPECT_EQ(0, test::wrongPixels(shown, gdiDest));

    // Back at the first depth, the 16-bit surfaces are the old ones.
    ASSERT_TRUE(depth.to(depth.baseBits()));
    EXPECT_EQ(DdResult::SurfaceLost, picture->lock(nullptr, &locked));
    EXPECT_EQ(DdResult::WrongMode, picture->restore());
}

}  // namespace
}  // namespace kalmo
