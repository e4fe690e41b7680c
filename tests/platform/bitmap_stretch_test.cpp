// StretchDIBits: nearest-pixel scaling, row order, header checks, clipping to client and monitors.
#include "platform/bitmap_stretch.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <vector>

#include "platform/pixel_format.h"
#include "platform/window_system.h"

namespace kalmo::platform {
namespace {

// 5:6:5 values whose widened colours are easy to tell apart.
constexpr uint16_t kRed = 0xF800, kGreen = 0x07E0, kBlue = 0x001F, kWhite = 0xFFFF, kGrey = 0x0841;

// A bitmap with rows padded to 4 bytes, stored in the order the header's height sign says.
struct Bitmap {
    BitmapHeader header;
    std::vector<uint8_t> bits;
};

// Rows are always passed top-down; topDown changes only the sign of the height and the order in
// memory, so both forms describe the same picture. Each row must hold at least width values, since
// they are indexed unchecked.
Bitmap makeBitmap(int32_t width, const std::vector<std::vector<uint16_t>> &topDownRows, bool topDown) {
    const int32_t rows = static_cast<int32_t>(topDownRows.size());
    Bitmap b;
    b.header = BitmapHeader{width, topDown ? -rows : rows, 16, kCompressionBitfields, 0xF800, 0x07E0, 0x001F, 0};
    // Rounds a row up to whole 32-bit units: width 3 is 48 bits, (48 + 31) / 32 = 2 units, so 8
    // bytes of which 6 are pixels.
    const size_t stride = static_cast<size_t>((width * 16 + 31) / 32 * 4);
    b.bits.assign(stride * rows, 0xCD);  // padding bytes must never be read as pixels
    for (int32_t r = 0; r < rows; ++r) {
        // Bottom-up storage puts the last picture row first: with 3 rows, r = 0 goes to memory row
        // 2.
        const size_t memRow = static_cast<size_t>(topDown ? r : rows - 1 - r);
        for (int32_t c = 0; c < width; ++c) {
            // Pixels are stored low byte first, so kRed (0xF800) becomes 00 F8.
            b.bits[memRow * stride + c * 2] = static_cast<uint8_t>(topDownRows[r][c]);
            b.bits[memRow * stride + c * 2 + 1] = static_cast<uint8_t>(topDownRows[r][c] >> 8);
        }
    }
    return b;
}

// The window's client area as 5:6:5-comparable triples: B,G,R of each pixel, alpha separately.
struct Pixels {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> bgra;
    std::array<uint8_t, 4> at(int32_t x, int32_t y) const {
        const uint8_t *p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

// The buffer has room for 4096 pixels, which bounds the windows a test may read this way. The
// check is EXPECT because ASSERT cannot be used in a function that returns a value.
Pixels readAll(WindowHandle w) {
    Pixels p;
    p.bgra.resize(64 * 64 * 4);
    EXPECT_EQ(readWindow(w, p.bgra.data(), p.bgra.size(), &p.width, &p.height), ReadResult::Ok);
    return p;
}

// Expected colours come from rgbFrom565, so these comparisons test which source pixel was chosen,
// not how it is widened. Alpha 255 is what a pixel on a monitor reads back as.
std::array<uint8_t, 4> bgra565(uint16_t v) {
    const Rgb c = rgbFrom565(v);
    return {c.b, c.g, c.r, 255};
}

class StretchTest : public testing::Test {
protected:
    // Tests leave windows, and one an extra monitor, behind, so each starts from a fresh desktop.
    // A failed ASSERT here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(resetDesktop(64, 64, 32)); }
};

struct ScaleCase {
    const char *name;
    int32_t srcWidth;
    std::vector<std::vector<uint16_t>> rows;  // top-down
    int32_t sx, sy, sw, sh, dw, dh;
    // Must have dh rows of dw values; the test indexes it by destination pixel.
    std::vector<std::vector<uint16_t>> expected;  // destination, top-down
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const ScaleCase &c, std::ostream *out) { *out << c.name; }

class StretchScale : public StretchTest, public testing::WithParamInterface<std::tuple<ScaleCase, bool>> {};

TEST_P(StretchScale, NearestSourcePixel) {
    const ScaleCase &c = std::get<0>(GetParam());
    const bool topDown = std::get<1>(GetParam());
    const int32_t dw = c.dw, dh = c.dh;
    // Two pixels larger each way than the destination, which is drawn at 1,1, leaving a one-pixel
    // frame that shows any overrun.
    WindowHandle w = createWindow(10, 10, dw + 2, dh + 2, true);
    auto dc = getWindowDc(w);
    ASSERT_NE(dc, nullptr);
    const Bitmap b = makeBitmap(c.srcWidth, c.rows, topDown);
    // The result counts source rows, not drawn ones: two_to_four fills 4 rows and returns 2.
    EXPECT_EQ(stretchDiBits(*dc, 1, 1, dw, dh, c.sx, c.sy, c.sw, c.sh, b.bits.data(), b.header), c.sh);
    const Pixels p = readAll(w);
    for (int32_t y = 0; y < dh; ++y)
        for (int32_t x = 0; x < dw; ++x) EXPECT_EQ(p.at(x + 1, y + 1), bgra565(c.expected[y][x])) << x << ',' << y;
    // The one-pixel frame around the destination keeps the background.
    EXPECT_EQ(p.at(0, 0), (std::array<uint8_t, 4>{0x20, 0x20, 0x20, 255}));
    EXPECT_EQ(p.at(dw + 1, dh + 1), (std::array<uint8_t, 4>{0x20, 0x20, 0x20, 255}));
}

// Destination column x takes source column sx + x * sw / dw, rounded down, and rows follow the
// same rule. In source_rectangle_offset, x = 0..3 gives 1, 1, 2, 2, hence grey, grey, red, red.
// Its sy = 1 means the second row from the top in both storage orders, because both runs expect
// the same picture.
const ScaleCase kScaleCases[] = {
    {"two_to_four",
     2,
     {{kRed, kGreen}, {kBlue, kWhite}},
     0, 0, 2, 2, 4, 4,
     {{kRed, kRed, kGreen, kGreen}, {kRed, kRed, kGreen, kGreen}, {kBlue, kBlue, kWhite, kWhite},
      {kBlue, kBlue, kWhite, kWhite}}},
    {"three_wide_padded_to_two",  // i*3/2: columns 0 and 1; rows j*3/2: 0 and 1
     3,
     {{kRed, kGreen, kBlue}, {kWhite, kGrey, kRed}, {kBlue, kBlue, kBlue}},
     0, 0, 3, 3, 2, 2,
     {{kRed, kGreen}, {kWhite, kGrey}}},
    {"four_to_two_drops_odd",
     4,
     {{kRed, kGreen, kBlue, kWhite}},
     0, 0, 4, 1, 2, 1,
     {{kRed, kBlue}}},
    {"source_rectangle_offset",
     3,
     {{kRed, kGreen, kBlue}, {kWhite, kGrey, kRed}},
     1, 1, 2, 1, 4, 2,
     {{kGrey, kGrey, kRed, kRed}, {kGrey, kGrey, kRed, kRed}}},
};

// Combine runs each case bottom-up and top-down, 8 tests in all; the suffix keeps their names
// unique, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, StretchScale, testing::Combine(testing::ValuesIn(kScaleCases), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<ScaleCase, bool>> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_top_down" : "_bottom_up");
                         });

struct HeaderCase {
    const char *name;
    BitmapHeader header;
};

void PrintTo(const HeaderCase &c, std::ostream *out) { *out << c.name; }

class StretchRefused : public StretchTest, public testing::WithParamInterface<HeaderCase> {};

// All-0xFF bits would draw white, so a header accepted by mistake shows against the 0x20
// background. The 64 bytes cover a 2x2 bitmap even at 32 bits per pixel.
TEST_P(StretchRefused, DrawsNothing) {
    WindowHandle w = createWindow(0, 0, 4, 4, true);
    auto dc = getWindowDc(w);
    const std::vector<uint8_t> bits(64, 0xFF);
    EXPECT_EQ(stretchDiBits(*dc, 0, 0, 4, 4, 0, 0, 2, 2, bits.data(), GetParam().header), 0);
    EXPECT_EQ(readAll(w).at(1, 1), (std::array<uint8_t, 4>{0x20, 0x20, 0x20, 255}));
}

// Each header departs in one respect from what makeBitmap builds: the masks, the compression, the
// bit count or a zero size. The last is well formed, but its width of 1 cannot hold the 2-wide
// source rectangle.
INSTANTIATE_TEST_SUITE_P(
    Headers, StretchRefused,
    testing::Values(HeaderCase{"rgb555_masks", {2, 2, 16, kCompressionBitfields, 0x7C00, 0x03E0, 0x001F, 0}},
                    HeaderCase{"swapped_masks", {2, 2, 16, kCompressionBitfields, 0x001F, 0x07E0, 0xF800, 0}},
                    HeaderCase{"plain_rgb", {2, 2, 16, 0, 0xF800, 0x07E0, 0x001F, 0}},
                    HeaderCase{"bitcount_24", {2, 2, 24, kCompressionBitfields, 0xF800, 0x07E0, 0x001F, 0}},
                    HeaderCase{"bitcount_32", {2, 2, 32, kCompressionBitfields, 0xF800, 0x07E0, 0x001F, 0}},
                    HeaderCase{"zero_height", {2, 0, 16, kCompressionBitfields, 0xF800, 0x07E0, 0x001F, 0}},
                    HeaderCase{"zero_width", {0, 2, 16, kCompressionBitfields, 0xF800, 0x07E0, 0x001F, 0}},
                    HeaderCase{"source_past_bitmap", {1, 2, 16, kCompressionBitfields, 0xF800, 0x07E0, 0x001F, 0}}),
    [](const testing::TestParamInfo<HeaderCase> &info) { return std::string(info.param.name); });

// Every refused call changes one thing about a call that succeeds at the end, which shows that the
// window, DC and bitmap were usable all along.
TEST_F(StretchTest, RefusesOtherMappingModesAndBadRectangles) {
    WindowHandle w = createWindow(0, 0, 4, 4, true);
    auto dc = getWindowDc(w);
    const Bitmap b = makeBitmap(2, {{kRed, kRed}, {kRed, kRed}}, true);
    // setMapMode returns the previous mode, so the later call returning 2 shows that this mode was
    // stored even though drawing under it is refused.
    EXPECT_EQ(dc->setMapMode(2), kMapModeText);
    EXPECT_EQ(stretchDiBits(*dc, 0, 0, 4, 4, 0, 0, 2, 2, b.bits.data(), b.header), 0);
    EXPECT_EQ(dc->setMapMode(kMapModeText), 2);
    EXPECT_EQ(dc->setStretchMode(kStretchColorOnColor), kStretchColorOnColor);
    EXPECT_EQ(stretchDiBits(*dc, 0, 0, 0, 4, 0, 0, 2, 2, b.bits.data(), b.header), 0);
    EXPECT_EQ(stretchDiBits(*dc, 0, 0, 4, 4, -1, 0, 2, 2, b.bits.data(), b.header), 0);
    // Source rows 1 and 2 are asked for, but the bitmap has only rows 0 and 1.
    EXPECT_EQ(stretchDiBits(*dc, 0, 0, 4, 4, 0, 1, 2, 2, b.bits.data(), b.header), 0);
    EXPECT_EQ(stretchDiBits(*dc, 0, 0, 4, 4, 0, 0, 2, 2, nullptr, b.header), 0);
    // Read before the accepted draw below, which would cover any trace of the refused ones.
    EXPECT_EQ(readAll(w).at(0, 0), (std::array<uint8_t, 4>{0x20, 0x20, 0x20, 255}));
    EXPECT_EQ(stretchDiBits(*dc, 0, 0, 4, 4, 0, 0, 2, 2, b.bits.data(), b.header), 2);
    EXPECT_EQ(readAll(w).at(0, 0), bgra565(kRed));
}

// The DC is taken while the window is visible and kept throughout, so each draw has to look at the
// window's present state.
TEST_F(StretchTest, HiddenOrDestroyedWindowDrawsNothing) {
    WindowHandle w = createWindow(0, 0, 4, 4, true);
    auto dc = getWindowDc(w);
    const Bitmap b = makeBitmap(1, {{kWhite}}, true);
    ASSERT_TRUE(showWindow(w, false));
    EXPECT_EQ(stretchDiBits(*dc, 0, 0, 4, 4, 0, 0, 1, 1, b.bits.data(), b.header), 0);
    // A hidden window can still be read; it yields the black desktop at its place, with alpha 255
    // because a monitor is there.
    EXPECT_EQ(readAll(w).at(2, 2), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    ASSERT_TRUE(destroyWindow(w));
    EXPECT_EQ(stretchDiBits(*dc, 0, 0, 4, 4, 0, 0, 1, 1, b.bits.data(), b.header), 0);
    EXPECT_EQ(getWindowDc(w), nullptr);
    MonitorInfo info;
    ASSERT_TRUE(getMonitorInfo(monitorAt(0), &info));
    // With the window gone its pixels cannot be read through it, so the blue byte of screen pixel
    // 2,2 is taken from the frame buffer.
    EXPECT_EQ(info.frameBuffer[2 * info.pitch + 2 * 4], 0);
}

// A window straddling the 32-bit primary, a 16-bit monitor and empty space, drawn with a
// destination larger than its client area: only the client area on monitors changes.
TEST_F(StretchTest, ClipsToClientAreaAndMonitors) {
    ASSERT_EQ(addMonitor(64, 0, 8, 8, 16), 1);
    WindowHandle w = createWindow(60, 4, 16, 4, true);  // x 60..63 primary, 64..71 second, 72..75 none
    auto dc = getWindowDc(w);
    const Bitmap b = makeBitmap(1, {{kGrey}}, false);
    // The destination spans -3 to 36 both ways and so covers the whole 16x4 client area. Clipping
    // does not reduce the result, which is still the one source row.
    EXPECT_EQ(stretchDiBits(*dc, -3, -3, 40, 40, 0, 0, 1, 1, b.bits.data(), b.header), 1);
    const Pixels p = readAll(w);
    for (int32_t y = 0; y < 4; ++y) {
        for (int32_t x = 0; x < 12; ++x) EXPECT_EQ(p.at(x, y), bgra565(kGrey)) << x << ',' << y;
        // Alpha 0 marks pixels that lie on no monitor.
        for (int32_t x = 12; x < 16; ++x) EXPECT_EQ(p.at(x, y)[3], 0) << x << ',' << y;
    }
    MonitorInfo primary, second;
    ASSERT_TRUE(getMonitorInfo(monitorAt(0), &primary));
    ASSERT_TRUE(getMonitorInfo(monitorAt(1), &second));
    // Frame buffers are indexed from their monitor's own corner: the window's first pixel is
    // column 60, row 4 here, while screen x 64 is column 0 of the second monitor.
    EXPECT_EQ(primary.frameBuffer[4 * primary.pitch + 60 * 4], 8);  // B of 8,8,8
    EXPECT_EQ(primary.frameBuffer[3 * primary.pitch + 60 * 4], 0);  // row above the window
    EXPECT_EQ(primary.frameBuffer[4 * primary.pitch + 59 * 4], 0);  // column left of it
    EXPECT_EQ(second.frameBuffer[4 * second.pitch + 0], 0x41);      // 0x0841 packed 5:6:5
    EXPECT_EQ(second.frameBuffer[4 * second.pitch + 1], 0x08);
    EXPECT_EQ(second.frameBuffer[3 * second.pitch + 0], 0);
    EXPECT_EQ(second.frameBuffer[7 * second.pitch + 0], 0x41);      // bottom row of the window
}

// Replaces the fixture's 32-bit desktop on each pass, so the same two pixels are checked as raw
// bytes in both formats.
TEST_F(StretchTest, NarrowsPerMonitorFormat) {
    for (int32_t bpp : {24, 15}) {
        ASSERT_TRUE(resetDesktop(8, 8, bpp));
        WindowHandle w = createWindow(0, 0, 2, 1, true);
        auto dc = getWindowDc(w);
        // 0x8410 holds 16, 32, 16 in its 5, 6 and 5 bits, which widen to 0x84, 0x82, 0x84; the
        // green differs, so mixed-up channels show.
        const Bitmap b = makeBitmap(2, {{0x8410, kRed}}, true);
        ASSERT_EQ(stretchDiBits(*dc, 0, 0, 2, 1, 0, 0, 2, 1, b.bits.data(), b.header), 1);
        MonitorInfo info;
        ASSERT_TRUE(getMonitorInfo(monitorAt(0), &info));
        const uint8_t *px = info.frameBuffer;
        if (bpp == 24) {
            EXPECT_EQ((std::vector<uint8_t>(px, px + 6)), (std::vector<uint8_t>{0x84, 0x82, 0x84, 0, 0, 255}));
        } else {
            // 0x84 and 0x82 both truncate to 16 in 5 bits: 0x4210; red 0x7C00.
            EXPECT_EQ((std::vector<uint8_t>(px, px + 4)), (std::vector<uint8_t>{0x10, 0x42, 0x00, 0x7C}));
        }
    }
}

}  // namespace
}  // namespace kalmo::platform
