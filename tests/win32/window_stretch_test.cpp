// Bitmap stretching through GDI into real windows: exact at 1:1 for top-down and bottom-up
// bitmaps and source rectangles, each pixel within one source index of the formula when
// scaled, nothing drawn outside the destination, and the failures drawn nowhere.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <vector>

#include "platform/bitmap_stretch.h"
#include "win32_windows.h"

namespace kalmo {
namespace {

using platform::BitmapHeader;
using platform::DisplayBackend;
using test::ScopedDisplayBackend;
using test::TestWindow;

// A 5:6:5 bitmap whose pixel (x, y) names its own column and row: red = x, green = y (so up
// to 32 columns and 64 rows), blue a mix of both.
struct Bitmap {
    int32_t width, height;
    bool topDown;
    std::vector<uint16_t> rows;  // width is even: no row padding
    // The low bits of x and y go into red and green, so a read-back pixel tells where it came
    // from. Pixel (4, 6) gives red 4, green 6 and blue (28 + 18) & 31 = 14, which is 0x20CE.
    static uint16_t valueAt(int32_t x, int32_t y) {
        return static_cast<uint16_t>((x & 31) << 11 | (y & 63) << 5 | ((x * 7 + y * 3) & 31));
    }
    // Picture row y is stored at h - 1 - y when the bitmap is bottom-up: with h = 40, row 0 goes
    // to stored row 39. valueAt still takes picture coordinates, so the tests expect the same
    // pixels for both orders.
    Bitmap(int32_t w, int32_t h, bool down) : width(w), height(h), topDown(down), rows(static_cast<size_t>(w) * h) {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                rows[static_cast<size_t>(down ? y : h - 1 - y) * w + x] = valueAt(x, y);
    }
    BitmapHeader header() const { return test::header565(width, topDown ? -height : height); }
};

// The member switches the backend before each test body and puts it back afterwards. A refused
// switch would leave another backend answering, so each test asserts set() first.
class GdiStretch : public testing::Test {
protected:
    ScopedDisplayBackend m_backend{DisplayBackend::System};
};

TEST_F(GdiStretch, OneToOneIsExactForBothRowOrdersAndSourceRectangles) {
    ASSERT_TRUE(m_backend.set());
    // The whole bitmap and an inner rectangle in both row orders, then the single last pixel (29,
    // 39), which a bottom-up bitmap keeps in its first stored row.
    const struct {
        bool topDown;
        int32_t sx, sy, sw, sh;
    } cases[] = {
        {true, 0, 0, 30, 40}, {false, 0, 0, 30, 40}, {true, 4, 6, 10, 12}, {false, 4, 6, 10, 12}, {false, 29, 39, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.topDown ? "top-down" : "bottom-up") << " source " << c.sx << "," << c.sy
                                        << " " << c.sw << "x" << c.sh);
        TestWindow window(test::place::kGdiExact, 64, 56);
        const Bitmap bitmap(30, 40, c.topDown);
        uint64_t written = 0;
        {
            // The context lives only inside this block, so it is gone before the client area is
            // read.
            std::unique_ptr<platform::DeviceContext> dc = platform::getWindowDc(window.handle());
            ASSERT_NE(nullptr, dc);
            EXPECT_NE(nullptr, dc->systemDc());
            EXPECT_EQ(c.sh, platform::stretchDiBits(*dc, 5, 7, c.sw, c.sh, c.sx, c.sy, c.sw, c.sh, bitmap.rows.data(),
                                                    bitmap.header(), &written));
        }
        EXPECT_EQ(static_cast<uint64_t>(c.sw) * c.sh, written);
        // Source rows count from the top of the picture in both orders. With source 4,6, the
        // destination's first pixel (5, 7) must hold valueAt(4, 6), whichever way the rows are
        // stored.
        const auto ok = [&c](int x, int y, uint32_t got) {
            const bool inDest = x >= 5 && x < 5 + c.sw && y >= 7 && y < 7 + c.sh;
            return inDest ? test::cut565(got) == Bitmap::valueAt(c.sx + x - 5, c.sy + y - 7) : got == test::kBackgroundPixel;
        };
        const test::ClientPixels shown = test::readClient(window.hwnd());
        ASSERT_EQ(64, shown.width);
        EXPECT_EQ(0, test::wrongPixels(shown, ok));
    }
}

TEST_F(GdiStretch, ScaledPixelsLieWithinOneSourceIndexOfTheNearest) {
    ASSERT_TRUE(m_backend.set());
    // 32 columns and 48 rows fit the 5 red and 6 green bits without wrapping, so a shown pixel
    // gives back its exact source column and row.
    const Bitmap bitmap(32, 48, true);
    const struct {
        // Enlarged both ways, shrunk both ways, and widened while made lower.
        int32_t dw, dh;
    } sizes[] = {{80, 100}, {20, 30}, {50, 20}};
    for (const auto &size : sizes) {
        SCOPED_TRACE(testing::Message() << size.dw << "x" << size.dh);
        TestWindow window(test::place::kGdiScaled, 100, 120);
        {
            std::unique_ptr<platform::DeviceContext> dc = platform::getWindowDc(window.handle());
            ASSERT_NE(nullptr, dc);
            // The return value counts source rows, 48, whatever the destination height is.
            ASSERT_EQ(48, platform::stretchDiBits(*dc, 3, 2, size.dw, size.dh, 0, 0, 32, 48, bitmap.rows.data(),
                                                  bitmap.header()));
        }
        const auto ok = [&size](int x, int y, uint32_t got) {
            const int32_t i = x - 3, j = y - 2;
            if (i < 0 || j < 0 || i >= size.dw || j >= size.dh) return got == test::kBackgroundPixel;
            const uint32_t v = test::cut565(got);
            // The source position is read out of the colour and compared with the formula. At 80
            // wide, i = 40 gives 40 * 32 / 80 = 16, so columns 15 to 17 pass.
            const int32_t sx = static_cast<int32_t>(v >> 11), sy = static_cast<int32_t>((v >> 5) & 63);
            // The last condition ties blue to the same column and row, so a colour whose parts
            // come from different source pixels does not pass on red and green alone.
            return std::abs(sx - i * 32 / size.dw) <= 1 && std::abs(sy - j * 48 / size.dh) <= 1 && v == Bitmap::valueAt(sx, sy);
        };
        const test::ClientPixels shown = test::readClient(window.hwnd());
        ASSERT_EQ(100, shown.width);
        EXPECT_EQ(0, test::wrongPixels(shown, ok));
    }
}

TEST_F(GdiStretch, RefusedDrawsReachNothing) {
    ASSERT_TRUE(m_backend.set());
    const Bitmap bitmap(8, 8, true);
    TestWindow window(test::place::kGdiRefused, 160, 60, true);
    std::unique_ptr<platform::DeviceContext> dc = platform::getWindowDc(window.handle());
    ASSERT_NE(nullptr, dc);
    BitmapHeader wrongDepth = bitmap.header();
    wrongDepth.bitCount = 24;
    // Starts at 1, so a 0 afterwards shows that the refused call wrote the count itself.
    uint64_t written = 1;
    EXPECT_EQ(0, platform::stretchDiBits(*dc, 0, 0, 8, 8, 0, 0, 8, 8, bitmap.rows.data(), wrongDepth, &written));
    EXPECT_EQ(0u, written);
    dc->setMapMode(2);  // MM_LOMETRIC
    EXPECT_EQ(0, platform::stretchDiBits(*dc, 0, 0, 8, 8, 0, 0, 8, 8, bitmap.rows.data(), bitmap.header()));
    // Back to the text mode, so that the refusals below can come only from the window's state.
    dc->setMapMode(platform::kMapModeText);
    // The context was taken while the window was shown and is used again here, so the refusal must
    // depend on the window's state at the time of the draw.
    for (const int show : {SW_HIDE, SW_SHOWMINNOACTIVE}) {
        ShowWindow(window.hwnd(), show);
        test::pump(20);
        written = 1;
        EXPECT_EQ(0, platform::stretchDiBits(*dc, 0, 0, 8, 8, 0, 0, 8, 8, bitmap.rows.data(), bitmap.header(), &written))
            << show;
        EXPECT_EQ(0u, written) << show;
    }
    ShowWindow(window.hwnd(), SW_RESTORE);
    test::pump(100);
    const test::ClientPixels shown = test::readClient(window.hwnd());
    ASSERT_EQ(160, shown.width);
    // Each refused draw aimed its 8x8 destination at the client origin, so pixel (0, 0) would show
    // any of them.
    EXPECT_EQ(test::kBackgroundPixel, shown.at(0, 0)) << "a refused draw reached the window";
    dc.reset();

    window.destroy();
    EXPECT_EQ(nullptr, platform::getWindowDc(window.handle()));
    // Win32's own GetDC takes null to mean the whole screen, so null must be refused rather than
    // handed on.
    EXPECT_EQ(nullptr, platform::getWindowDc(nullptr)) << "no context of the whole screen";
}

}  // namespace
}  // namespace kalmo
