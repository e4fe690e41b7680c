// The converters: hand-checked edge values, the C rows against a per-pixel model of the
// arithmetic, every SIMD level against the C rows, and nothing touched outside the picture.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cpu_levels.h"
#include "common/test_seed.h"

#include "convert/convert.h"
#include "convert/convert_rows.h"
#include "display/yv12_rgb565.h"
#include "display/yv12_rgb565_rows.h"
#include "platform/cpu_features.h"

namespace kalmo {
namespace {

// The static asks testSeed once per run and keeps the answer. Each test that needs random data
// starts its own generator from this value, so its pictures do not depend on which tests ran
// before it.
uint32_t Seed() {
    static const uint32_t seed = test::testSeed("convert_test");
    return seed;
}

constexpr uint8_t kFill = 0xA5;  // output bytes outside the picture must keep this
constexpr int32_t kGuard = 64;   // bytes before and after the output rows

// A picture with padded strides whose planes end exactly at their last sample, so an over-read
// leaves the allocation (ASan), and an output buffer with guard bytes and padded rows.
struct Picture {
    // The strides are declared ahead of the planes because members are initialised in this order
    // and the plane sizes below are computed from yStride and cStride.
    int32_t width, height, yStride, cStride;
    std::vector<uint8_t> y, u, v;

    // The last row has no padding, and odd sizes round the chroma up. For 5 x 3 with pad 2 the
    // strides are 7 and 5, so luma takes 7 * 2 + 5 = 19 bytes and each chroma plane 5 * 1 + 3 = 8.
    Picture(int32_t w, int32_t h, int32_t pad, std::mt19937 &rng)
        : width(w), height(h), yStride(w + pad), cStride((w + 1) / 2 + pad),
          y(static_cast<size_t>(yStride) * (h - 1) + w),
          u(static_cast<size_t>(cStride) * ((h + 1) / 2 - 1) + (w + 1) / 2), v(u.size()) {
        // Padding bytes get random values too, so a converter that takes them for samples gives a
        // wrong picture. The fill order y, u, v is part of what a seed reproduces.
        for (auto *plane : {&y, &u, &v}) {
            for (uint8_t &b : *plane) b = static_cast<uint8_t>(rng());
        }
    }
    uint8_t Y(int32_t x, int32_t r) const { return y[static_cast<size_t>(r) * yStride + x]; }
    // One chroma sample serves a 2 x 2 block of pixels, so both coordinates are halved: pixels (4,
    // 2) and (5, 3) read the same U. In an odd width or height the last sample serves a single
    // column or row.
    uint8_t U(int32_t x, int32_t r) const { return u[static_cast<size_t>(r / 2) * cStride + x / 2]; }
    uint8_t V(int32_t x, int32_t r) const { return v[static_cast<size_t>(r / 2) * cStride + x / 2]; }
};

// The output rows lie between two guards of kGuard bytes, and each row, the last included, is
// followed by its padding. Tests hand Start() and stride to a converter, read the result with
// Row() and then call OutsideUntouched().
struct Output {
    int32_t stride, rows;
    std::vector<uint8_t> bytes;

    // The buffer size is computed from the member stride, which therefore has to stay declared
    // before bytes.
    Output(int32_t rowBytes, int32_t height, int32_t pad)
        : stride(rowBytes + pad), rows(height), bytes(2 * kGuard + static_cast<size_t>(stride) * height, kFill) {}
    uint8_t *Start() { return bytes.data() + kGuard; }
    const uint8_t *Row(int32_t r) const { return bytes.data() + kGuard + static_cast<size_t>(r) * stride; }
    // True when every byte outside the rows' first rowBytes still holds kFill.
    bool OutsideUntouched(int32_t rowBytes) const {
        // Inside the rows, a byte's column is its distance from the end of the guard modulo the
        // stride. With 15-byte rows and stride 18, byte 79 is column 15 and so padding, while byte
        // 82 is column 0 of the next row. The guard test comes first, since i - kGuard would wrap
        // around below kGuard.
        for (size_t i = 0; i < bytes.size(); ++i) {
            const bool inGuard = i < static_cast<size_t>(kGuard) || i >= bytes.size() - kGuard;
            const bool inPad = !inGuard && (i - kGuard) % stride >= static_cast<size_t>(rowBytes);
            if ((inGuard || inPad) && bytes[i] != kFill) return false;
        }
        return true;
    }
};

// Takes the row table as an argument, which the entries of ColorConvertTable do not, so a test can
// run two CPU levels on the same picture. The planes go in as Y, U, V here, while the YV12
// converters take V before U.
void ConvertInto(const ConvertRows &rows, ConvertFormat format, const Picture &p, Output *out, int32_t flip) {
    ConvertPicture(rows, format, out->Start(), out->stride, p.y.data(), p.u.data(), p.v.data(), p.yStride,
                   p.cStride, p.width, p.height, flip);
}

// Flags of 0 select the C rows that serve as the reference; a CPU level's flags select the rows
// under test. The table is returned by value, so two of them can be held side by side.
ConvertRows RowsFor(uint32_t flags) {
    ConvertRows rows;
    ConvertRowsInit(&rows, flags);
    return rows;
}

// The same choice for the YV12 converter, which has a row table type of its own.
Yv12Rgb565Rows Yv12RowsFor(uint32_t flags) {
    Yv12Rgb565Rows rows;
    Yv12Rgb565RowsInit(&rows, flags);
    return rows;
}

// ---- Per-pixel model of the arithmetic, written apart from the rows ----

int32_t Clamp(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Fixed point with 6 fraction bits, in blue, green, red order. The clamp follows the shift, so
// negative sums become 0. Y = 235 with neutral chroma gives 219 * 74 = 16206, and 16206 >> 6 =
// 253, so video white stays below 255.
void ModelBgr(int32_t y, int32_t u, int32_t v, uint8_t bgr[3]) {
    const int32_t yy = (y - 16) * 74, uu = u - 128, vv = v - 128;
    bgr[0] = static_cast<uint8_t>(Clamp((yy + 129 * uu) >> 6));
    bgr[1] = static_cast<uint8_t>(Clamp((yy - (25 * uu + 52 * vv)) >> 6));
    bgr[2] = static_cast<uint8_t>(Clamp((yy + 102 * vv) >> 6));
}

// The expected picture row r (top-down picture order) in a format.
std::vector<uint8_t> ModelRow(ConvertFormat format, const Picture &p, int32_t r) {
    std::vector<uint8_t> row;
    // What the 16-bit formats cut off is carried to the next pixel on the right, separately for
    // red, green and blue. It starts at 0 in each row, so a row's result does not depend on the
    // rows above it or on the flip.
    int32_t carry[3] = {0, 0, 0};
    for (int32_t x = 0; x < p.width; ++x) {
        const int32_t y = p.Y(x, r), u = p.U(x, r), v = p.V(x, r);
        uint8_t bgr[3];
        switch (format) {
            case kConvertUyvy:
                // Each pixel adds one chroma byte and its luma: U at even columns, V at odd ones.
                // A row of odd width thus ends in U and Y without a V, and still takes two bytes
                // per pixel.
                row.push_back(static_cast<uint8_t>(x % 2 == 0 ? u : v));
                row.push_back(static_cast<uint8_t>(y));
                break;
            case kConvertRgb32:
            case kConvertRgb24:
                ModelBgr(y, u, v, bgr);
                row.insert(row.end(), bgr, bgr + 3);
                // The fourth byte of an RGB32 pixel is expected to be 0, not 255.
                if (format == kConvertRgb32) row.push_back(0);
                break;
            default: {
                // The 16-bit formats use finer factors with 13 fraction bits, so their values can
                // differ from ModelBgr: Y = 235 gives 9535 * 219 >> 13 = 254 here and 253 there.
                // The terms are in red, green, blue order.
                const int32_t t = 9535 * (y - 16);
                const int32_t terms[3] = {(t + 13074 * (v - 128)) >> 13,
                                          (t - (3203 * (u - 128) + 6660 * (v - 128))) >> 13,
                                          (t + 16531 * (u - 128)) >> 13};
                int32_t c[3];
                for (int32_t k = 0; k < 3; ++k) {
                    // The carry is taken before the clamp, and & 7 keeps it within 0 to 7 even for
                    // a negative sum: -3 leaves 5. For Y = 100 the term is 97, so the sums run 97,
                    // 98, 99, 100 with carries 1, 2, 3, 4. Green keeps 6 bits and moves from 96 to
                    // 100 at the fourth pixel, while red and blue stay at 96.
                    c[k] = terms[k] + carry[k];
                    carry[k] = c[k] & 7;
                    c[k] = Clamp(c[k]);
                }
                // RGB565 keeps six bits of green, RGB555 five with the top bit left 0. Full red
                // alone is 0xF800 in the first and 0x7C00 in the second. The carry stays three
                // bits wide for green in both.
                const int32_t pixel = format == kConvertRgb565
                                          ? ((c[0] & 0xF8) << 8) | ((c[1] & 0xFC) << 3) | (c[2] >> 3)
                                          : ((c[0] & 0xF8) << 7) | ((c[1] & 0xF8) << 2) | (c[2] >> 3);
                // Low byte first, whatever the byte order of the machine running the test.
                row.push_back(static_cast<uint8_t>(pixel));
                row.push_back(static_cast<uint8_t>(pixel >> 8));
            }
        }
    }
    return row;
}

// Full-range YV12 model: truncating float products, clamped sums.
std::vector<uint8_t> ModelYv12Row(const Picture &p, int32_t r) {
    std::vector<uint8_t> row;
    for (int32_t x = 0; x < p.width; ++x) {
        // Luma is used as it is, without the offset of 16 that the other models subtract, because
        // this format spans the full 0 to 255.
        const int32_t y = p.Y(x, r), u = p.U(x, r) - 128, v = p.V(x, r) - 128;
        const int32_t red = Clamp(y + static_cast<int32_t>(v * 1.4013377926421404));
        // The two green products are truncated toward zero one by one before they are added. For U
        // = V = 0 they are 44.08 and 91.34, which gives 44 + 91 = 135. A shift would instead round
        // negative products down, and -90.63 would become -91 rather than -90.
        const int32_t green = Clamp(y + static_cast<int32_t>(u * -0.34441087613293053) +
                                    static_cast<int32_t>(v * -0.7136038186157518));
        const int32_t blue = Clamp(y + static_cast<int32_t>(u * 1.7734138972809665));
        const int32_t pixel = ((red >> 3) << 11) | ((green >> 2) << 5) | (blue >> 3);
        row.push_back(static_cast<uint8_t>(pixel));
        row.push_back(static_cast<uint8_t>(pixel >> 8));
    }
    return row;
}

const ConvertFormat kFormats[] = {kConvertUyvy, kConvertRgb32, kConvertRgb24, kConvertRgb565, kConvertRgb555};

std::string Name(ConvertFormat format) {
    // The enumerator's value is the index, so the names have to stand in the order of the
    // ConvertFormat values.
    static const char *const kNames[] = {"UYVY", "RGB32", "RGB24", "RGB565", "RGB555"};
    return kNames[format];
}

// ---- Edge values ----

// A one-row picture of `width` pixels with one Y, U and V, converted by the public converter.
std::vector<uint8_t> Flat(ConvertFormat format, int32_t width, uint8_t y, uint8_t u, uint8_t v) {
    // Chroma planes are rounded up, so a width of 1 still has one U and one V sample.
    const std::vector<uint8_t> luma(width, y), cb((width + 1) / 2, u), cr((width + 1) / 2, v);
    std::vector<uint8_t> out(static_cast<size_t>(width) * ConvertBytesPerPixel(format));
    // With a single row the whole output size can serve as the stride, and no padding is left to
    // skip.
    ColorConvertTable[format](out.data(), static_cast<int32_t>(out.size()), luma.data(), cb.data(), cr.data(), width,
                              (width + 1) / 2, width, 1, 0);
    return out;
}

struct EdgeCase {
    ConvertFormat format;
    int32_t width;
    uint8_t y, u, v;
    std::vector<uint8_t> expected;
};

TEST(ConvertEdges, HandCheckedValues) {
    // Expected values are bytes in memory order. In the last case Y = U = V = 0 drives red and
    // blue below 0, while green is (-1184 + 9856) >> 6 = 135, which checks the clamp and the sign
    // of the green term together.
    const EdgeCase cases[] = {
        {kConvertRgb32, 2, 16, 128, 128, {0, 0, 0, 0, 0, 0, 0, 0}},
        {kConvertRgb24, 1, 16, 128, 128, {0, 0, 0}},
        {kConvertRgb565, 2, 16, 128, 128, {0, 0, 0, 0}},
        {kConvertRgb555, 2, 16, 128, 128, {0, 0, 0, 0}},
        {kConvertUyvy, 3, 16, 128, 128, {128, 16, 128, 16, 128, 16}},
        {kConvertRgb32, 1, 235, 128, 128, {253, 253, 253, 0}},
        {kConvertRgb24, 1, 235, 128, 128, {253, 253, 253}},
        // 254 first, then 255 once the carried bits push over.
        {kConvertRgb565, 3, 235, 128, 128, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {kConvertRgb555, 3, 235, 128, 128, {0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F}},
        {kConvertRgb32, 1, 81, 90, 240, {0, 0, 253, 0}},
        {kConvertRgb565, 1, 81, 90, 240, {0x00, 0xF8}},
        {kConvertRgb555, 1, 81, 90, 240, {0x00, 0x7C}},
        // Carried green bits reach the next 6-bit step at the fourth pixel.
        {kConvertRgb565, 4, 100, 128, 128, {0x0C, 0x63, 0x0C, 0x63, 0x0C, 0x63, 0x2C, 0x63}},
        {kConvertRgb32, 1, 0, 0, 0, {0, 135, 0, 0}},
    };
    for (const EdgeCase &c : cases) {
        EXPECT_EQ(Flat(c.format, c.width, c.y, c.u, c.v), c.expected)
            << Name(c.format) << " Y " << int(c.y) << " U " << int(c.u) << " V " << int(c.v);
    }
}

TEST(ConvertEdges, UyvyInterleavesGroupsOfEight) {
    // Luma counts up from 0, U from 100 and V from 200, so each output byte tells which plane and
    // which sample it came from.
    std::vector<uint8_t> y(32), u(8), v(8), out(2 * 32, 0);
    for (int32_t i = 0; i < 32; ++i) y[i] = static_cast<uint8_t>(i);
    for (int32_t i = 0; i < 8; ++i) {
        u[i] = static_cast<uint8_t>(100 + i);
        v[i] = static_cast<uint8_t>(200 + i);
    }
    // One chroma row serves both picture rows.
    YuvToUyvy(out.data(), 32, y.data(), u.data(), v.data(), 16, 8, 16, 2, 0);
    const std::vector<uint8_t> top(out.begin(), out.begin() + 8), bottom(out.begin() + 32, out.begin() + 40);
    EXPECT_EQ(top, (std::vector<uint8_t>{100, 0, 200, 1, 101, 2, 201, 3}));
    EXPECT_EQ(bottom, (std::vector<uint8_t>{100, 16, 200, 17, 101, 18, 201, 19}));
    // The last pixel of the second row is column 15, an odd one, so the bytes at 62 and 63 are
    // V[7] = 207 and Y[31] = 31. They show that the order still holds at the far end of a 16-pixel
    // row.
    EXPECT_EQ(out[62], 207);
    EXPECT_EQ(out[63], 31);
}

TEST(ConvertEdges, Yv12FullRangeValues) {
    struct Case {
        uint8_t y, u, v;
        uint16_t pixel;
    };
    // 16 stays 16; red saturates; blue below 0 saturates while green is 44 + 91.
    const Case cases[] = {{16, 128, 128, 0x1082}, {255, 128, 255, 0xFD3F}, {0, 0, 0, 0x0420}};
    // Both the C rows and the best rows this machine offers must give the same hand-computed
    // pixels.
    for (uint32_t flags : {0u, platform::CpuFlags()}) {
        for (const Case &c : cases) {
            // 18 x 2 reaches both the vector body and the C tail of every kernel.
            const std::vector<uint8_t> y(36, c.y), u(9, c.u), v(9, c.v);
            std::vector<uint8_t> out(72);
            // V and its stride come before U here. With {255, 128, 255} a swap would show at once,
            // since V drives red and U drives blue.
            ConvertYV12ToRgb565With(Yv12RowsFor(flags), y.data(), 18, v.data(), 9, u.data(), 9, out.data(), 36, 18,
                                    2);
            for (size_t i = 0; i < out.size(); i += 2) {
                ASSERT_EQ(out[i] | (out[i + 1] << 8), c.pixel) << "flags " << flags << " Y " << int(c.y) << " at " << i;
            }
        }
    }
}

TEST(ConvertEdges, FlipPutsFirstRowAtTheBottom) {
    std::mt19937 rng(Seed());
    // Three rows and five columns make both chroma sizes round up, and an odd height leaves a
    // middle row that must stay in place when flipped.
    const Picture p(5, 3, 2, rng);
    for (ConvertFormat format : kFormats) {
        const int32_t rowBytes = p.width * ConvertBytesPerPixel(format);
        Output out(rowBytes, p.height, 3);
        ColorConvertTable[format](out.Start(), out.stride, p.y.data(), p.u.data(), p.v.data(), p.yStride, p.cStride,
                                  p.width, p.height, 1);
        for (int32_t r = 0; r < p.height; ++r) {
            // Picture row r is expected at output row height - 1 - r, so row 0 is found in Row(2).
            const uint8_t *row = out.Row(p.height - 1 - r);
            EXPECT_EQ(std::vector<uint8_t>(row, row + rowBytes), ModelRow(format, p, r)) << Name(format) << " row " << r;
        }
        EXPECT_TRUE(out.OutsideUntouched(rowBytes)) << Name(format);
    }
}

// ---- Bad arguments ----

TEST(ConvertArguments, RefusedCallsWriteNothing) {
    std::mt19937 rng(Seed());
    const Picture p(8, 4, 0, rng);
    struct Case {
        const char *what;
        int32_t width, height, yStride, cStride, dstPad;
        bool nullPlane;
    };
    // Each case spoils one argument of an otherwise valid 8 x 4 call, whose smallest strides are 8
    // for luma and 4 for chroma. A refusal can thus be put down to that argument.
    const Case cases[] = {
        {"zero width", 0, 4, 8, 4, 0, false},        {"negative height", 8, -4, 8, 4, 0, false},
        {"luma stride short", 8, 4, 7, 4, 0, false}, {"chroma stride short", 8, 4, 8, 3, 0, false},
        {"output stride short", 8, 4, 8, 4, -1, false}, {"null plane", 8, 4, 8, 4, 0, true},
    };
    for (ConvertFormat format : kFormats) {
        for (const Case &c : cases) {
            const int32_t bpp = ConvertBytesPerPixel(format);
            // The buffer has room for the valid picture, so a call that wrongly goes ahead changes
            // the fill. A dstPad of -1 makes the output stride one byte shorter than a row.
            std::vector<uint8_t> out(static_cast<size_t>(8 * bpp) * 4, kFill);
            ColorConvertTable[format](out.data(), 8 * bpp + c.dstPad, p.y.data(), c.nullPlane ? nullptr : p.u.data(),
                                      p.v.data(), c.yStride, c.cStride, c.width, c.height, 0);
            EXPECT_EQ(out, std::vector<uint8_t>(out.size(), kFill)) << Name(format) << ": " << c.what;
        }
    }
    std::vector<uint8_t> out(64, kFill);
    // The YV12 entry points are refused for a V stride of 3 where 4 is needed, for a height of 0
    // and for a null V plane. The three calls share one 64-byte buffer, exactly 8 x 4 pixels of
    // two bytes, and one check after them.
    ConvertYV12ToRgb565Strided(p.y.data(), 8, p.v.data(), 3, p.u.data(), 4, out.data(), 16, 8, 4);
    ConvertYV12ToRgb565(p.y.data(), p.v.data(), p.u.data(), out.data(), 8, 0);
    ConvertYV12ToRgb565(p.y.data(), nullptr, p.u.data(), out.data(), 8, 4);
    EXPECT_EQ(out, std::vector<uint8_t>(64, kFill));
}

// ---- Pictures of many sizes ----

struct Size {
    int32_t width, height;
};
// Odd and even, below, at and past each vector width, up to 1080p.
const Size kSizes[] = {{1, 1},   {2, 2},   {3, 5},    {7, 1},    {15, 3},   {16, 2},    {17, 7},
                       {18, 4},  {31, 2},  {33, 9},   {34, 3},   {47, 5},   {64, 3},    {65, 65},
                       {352, 288}, {703, 575}, {704, 576}, {1919, 3}, {1920, 1080}};

// The C rows equal the per-pixel model, with strides past the width and both flips.
TEST(ConvertReference, CRowsMatchTheModel) {
    std::mt19937 rng(Seed());
    const ConvertRows rows = RowsFor(0);
    for (const Size &s : kSizes) {
        // Of the sizes listed this skips just 1920 x 1080; 704 x 576 equals the limit and still
        // runs.
        if (s.width * s.height > 704 * 576) continue;  // the model is slow; SIMD tests cover 1080p
        const Picture p(s.width, s.height, 5, rng);
        for (ConvertFormat format : kFormats) {
            for (int32_t flip : {0, 1}) {
                const int32_t rowBytes = s.width * ConvertBytesPerPixel(format);
                Output out(rowBytes, s.height, 6);
                ConvertInto(rows, format, p, &out, flip);
                for (int32_t r = 0; r < s.height; ++r) {
                    // The model works in top-down picture order, so a flipped output is read from
                    // its last row upwards.
                    const uint8_t *row = out.Row(flip != 0 ? s.height - 1 - r : r);
                    ASSERT_EQ(std::vector<uint8_t>(row, row + rowBytes), ModelRow(format, p, r))
                        << Name(format) << " " << s.width << "x" << s.height << " flip " << flip << " row " << r;
                }
                ASSERT_TRUE(out.OutsideUntouched(rowBytes)) << Name(format) << " " << s.width << "x" << s.height;
            }
        }
        // The YV12 converter has no flip argument, so one run per size is enough, with output row
        // r holding picture row r.
        Output out(2 * s.width, s.height, 6);
        ConvertYV12ToRgb565With(Yv12RowsFor(0), p.y.data(), p.yStride, p.v.data(), p.cStride, p.u.data(), p.cStride,
                                out.Start(), out.stride, s.width, s.height);
        for (int32_t r = 0; r < s.height; ++r) {
            ASSERT_EQ(std::vector<uint8_t>(out.Row(r), out.Row(r) + 2 * s.width), ModelYv12Row(p, r))
                << "YV12 " << s.width << "x" << s.height << " row " << r;
        }
        ASSERT_TRUE(out.OutsideUntouched(2 * s.width)) << "YV12 " << s.width << "x" << s.height;
    }
}

// One CPU level per case: its rows against the C rows on identical random pictures.
class ConvertLevel : public testing::TestWithParam<platform::CpuLevel> {};

TEST_P(ConvertLevel, EqualsCOnRandomPictures) {
    std::mt19937 rng(Seed());
    const ConvertRows reference = RowsFor(0);
    const ConvertRows level = RowsFor(GetParam().flags);
    for (const Size &s : kSizes) {
        // The padding varies from 0 to 39 bytes, so rows begin at changing alignments and tight
        // strides can occur too.
        const Picture p(s.width, s.height, static_cast<int32_t>(rng() % 40), rng);
        for (ConvertFormat format : kFormats) {
            const int32_t rowBytes = s.width * ConvertBytesPerPixel(format);
            // One direction is drawn for each format and size; the model test above runs both.
            const int32_t flip = static_cast<int32_t>(rng() & 1);
            Output expected(rowBytes, s.height, 7), actual(rowBytes, s.height, 7);
            ConvertInto(reference, format, p, &expected, flip);
            ConvertInto(level, format, p, &actual, flip);
            // The whole buffers are compared, guards and padding included, not just the pixels.
            ASSERT_TRUE(expected.bytes == actual.bytes)
                << Name(format) << " " << s.width << "x" << s.height << " flip " << flip;
            // Equality alone would also hold if both levels wrote the same bytes outside the rows,
            // so the fill is checked as well. As the buffers are equal by now, checking one covers
            // both.
            ASSERT_TRUE(actual.OutsideUntouched(rowBytes)) << Name(format) << " " << s.width << "x" << s.height;
        }
        Output expected(2 * s.width, s.height, 7), actual(2 * s.width, s.height, 7);
        // Both runs share one loop body, so they differ in the CPU flags and the output buffer and
        // in nothing else.
        for (auto [flags, out] : {std::pair{0u, &expected}, std::pair{GetParam().flags, &actual}}) {
            ConvertYV12ToRgb565With(Yv12RowsFor(flags), p.y.data(), p.yStride, p.v.data(), p.cStride, p.u.data(),
                                    p.cStride, out->Start(), out->stride, s.width, s.height);
        }
        ASSERT_TRUE(expected.bytes == actual.bytes) << "YV12 " << s.width << "x" << s.height;
        ASSERT_TRUE(actual.OutsideUntouched(2 * s.width)) << "YV12 " << s.width << "x" << s.height;
    }
}

// Every chroma value and every luma value once, so the SIMD chroma scaling meets each table
// entry and the 16-bit RGB rows meet each clamp and carry.
TEST_P(ConvertLevel, EqualsCOnEveryValue) {
    const int32_t width = 512, height = 2;
    std::vector<uint8_t> y(width * height), u(width / 2), v(width / 2);
    // Since 7 is odd, i * 7 modulo 256 reaches all 256 values in each run of 256 samples, in
    // jumps: 0, 7, ... 252, 3. Neighbouring pixels therefore differ in luma, which keeps the
    // carries changing.
    for (int32_t i = 0; i < width * height; ++i) y[i] = static_cast<uint8_t>(i * 7);
    for (int32_t i = 0; i < width / 2; ++i) {
        // U rises while V falls, so the extremes 0 and 255 meet in one pixel pair at both ends of
        // the row. The 256 samples form a single chroma row, shared by the two picture rows.
        u[i] = static_cast<uint8_t>(i);
        v[i] = static_cast<uint8_t>(255 - i);
    }
    const ConvertRows reference = RowsFor(0), level = RowsFor(GetParam().flags);
    for (ConvertFormat format : kFormats) {
        const int32_t stride = width * ConvertBytesPerPixel(format);
        // Strides are tight and there are no guards here; this test compares values, and the
        // random pictures watch the bytes outside.
        std::vector<uint8_t> expected(static_cast<size_t>(stride) * height), actual(expected.size());
        ConvertPicture(reference, format, expected.data(), stride, y.data(), u.data(), v.data(), width, width / 2,
                       width, height, 0);
        ConvertPicture(level, format, actual.data(), stride, y.data(), u.data(), v.data(), width, width / 2, width,
                       height, 0);
        EXPECT_TRUE(expected == actual) << Name(format);
    }
    std::vector<uint8_t> expected(width * height * 2), actual(expected.size());
    ConvertYV12ToRgb565With(Yv12RowsFor(0), y.data(), width, v.data(), width / 2, u.data(), width / 2,
                            expected.data(), width * 2, width, height);
    ConvertYV12ToRgb565With(Yv12RowsFor(GetParam().flags), y.data(), width, v.data(), width / 2, u.data(), width / 2,
                            actual.data(), width * 2, width, height);
    EXPECT_TRUE(expected == actual) << "YV12";
}

INSTANTIATE_TEST_SUITE_P(Levels, ConvertLevel, testing::ValuesIn(test::cpuLevels(false)), test::cpuLevelName);
// GoogleTest reports a parameterized suite without cases as a failure. This line permits it, for a
// machine on which cpuLevels returns an empty list.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConvertLevel);

}  // namespace
}  // namespace kalmo
