// The display device's stretch: every SIMD row equals the C row at each CPU level, reading and
// writing no byte past the ones it needs; spans at every level and the device's own blit give
// the four-tap formula, worked out here pixel by pixel, byte for byte.
#include "platform/stretch_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_levels.h"
#include "common/guarded_block.h"
#include "common/test_seed.h"
#include "platform/display_device.h"
#include "platform/window_system.h"

namespace kalmo::platform {
namespace {

using Bytes = std::vector<uint8_t>;
using test::GuardedBlock;
using test::Placement;

// Reads the seed once, so that every test of a run derives its generator from the same number.
// Each test that draws random data adds its own offset, 0 to 7, which keeps their streams apart.
uint32_t Seed() {
    static const uint32_t seed = test::testSeed("stretch_rows_test");
    return seed;
}

void Fill(uint8_t *p, size_t n, std::mt19937 &rng) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
}

// n bytes (n >= 1) ending at a guard page, filled with random bytes.
struct Guarded {
    // The constructor skips the fill when the block has no memory. Check data() for null before
    // handing the pointer to a row.
    GuardedBlock block;
    Guarded(size_t n, std::mt19937 &rng) : block(n, Placement::kAtGuard) {
        if (block.data() != nullptr) Fill(block.data(), n, rng);
    }
    uint8_t *data() const { return block.data(); }
    // The end of the block is pinned, not its start, so the alignment of the pointer follows from
    // n. The int16_t users ask for multiples of 8 bytes, which keeps each element aligned.
    template <typename T>
    T *as() const {
        return reinterpret_cast<T *>(block.data());
    }
};

template <typename T>
std::vector<T> Copy(const T *p, size_t n) {
    return std::vector<T>(p, p + n);
}

// Row widths: every one up to 70 (whole vectors and each tail), and destination widths in use.
std::vector<int32_t> Widths() {
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 70; ++w) widths.push_back(w);
    widths.insert(widths.end(), {316, 320, 960});
    return widths;
}

struct SourceFormat {
    const char *name;
    StretchSource format;
    int32_t bytes;  // per pixel; FourCC pixels read their pair of 4
    bool fourCC;
};
// The order must match the values of StretchSource: FormatOf indexes this table by format, and
// EveryYuvEqualsC takes the first two entries as the FourCC layouts.
constexpr SourceFormat kSources[] = {
    {"yuy2", kStretchYuy2, 2, true},    {"uyvy", kStretchUyvy, 2, true},    {"rgb32", kStretchRgb32, 4, false},
    {"rgb24", kStretchRgb24, 3, false}, {"rgb16", kStretchRgb16, 2, false}, {"rgb15", kStretchRgb15, 2, false},
};

// The bytes of a row up to the last one pixels x .. x + count - 1 read.
size_t ReadEnd(const SourceFormat &f, int64_t x, int64_t count) {
    // FourCC pixels come in pairs of 4 bytes, so the end is rounded up to a whole pair. For x 1
    // and count 2 the last pixel is 2, in the second pair, which gives 2 / 2 * 4 + 4 = 8 bytes;
    // rgb24 gives 3 * 3 = 9.
    const int64_t last = x + count - 1;
    return static_cast<size_t>(f.fourCC ? last / 2 * 4 + 4 : (last + 1) * f.bytes);
}

// The pack value picks the row in the table and bytes sizes its output; depth serves only the
// trace text.
struct PackDepth {
    StretchPack pack;
    int32_t depth, bytes;
};
constexpr PackDepth kPacks[] = {{kStretchPack24, 24, 3}, {kStretchPack16, 16, 2}, {kStretchPack15, 15, 2}};

// ---- the formula, pixel by pixel ---------------------------------------------------------

struct Colour {
    int32_t r, g, b;
};

int32_t Clamp(int32_t v) { return std::clamp(v, 0, 255); }
// Repeats the top bits in the low ones, so that the full range is reached: 31 becomes 248 | 7 =
// 255, and 16 becomes 128 | 4 = 132. Widen6 does the same for six bits, 63 becoming 252 | 3 = 255.
int32_t Widen5(int32_t v) { return (v << 3) | (v >> 2); }
int32_t Widen6(int32_t v) { return (v << 2) | (v >> 4); }

// Source pixel x of a row, as the device reads it.
Colour SourcePixel(StretchSource format, const uint8_t *row, int64_t x) {
    if (format == kStretchYuy2 || format == kStretchUyvy) {
        // Two neighbouring pixels share one pair and its d and e. Pixel 3 of a YUY2 row lies in
        // the pair at byte 4: its own value is byte 6, d is byte 5 and e is byte 7. In UYVY the
        // same pixel uses bytes 7, 4 and 6.
        const uint8_t *pair = row + x / 2 * 4;
        const bool yuy2 = format == kStretchYuy2;
        const int32_t c = pair[(yuy2 ? 0 : 1) + 2 * (x & 1)] - 16, d = pair[yuy2 ? 1 : 0] - 128,
                      e = pair[yuy2 ? 3 : 2] - 128;
        // Fixed point with 8 fraction bits; the 128 rounds. With d and e 0, a stored 235 gives c =
        // 219 and (298 * 219 + 128) >> 8 = 255, while 255 gives 278 and needs the clamp. Values
        // under 16 make c negative and are clamped to 0.
        return Colour{Clamp((298 * c + 409 * e + 128) >> 8), Clamp((298 * c - 100 * d - 208 * e + 128) >> 8),
                      Clamp((298 * c + 516 * d + 128) >> 8)};
    }
    if (format == kStretchRgb32) return Colour{row[4 * x + 2], row[4 * x + 1], row[4 * x]};
    if (format == kStretchRgb24) return Colour{row[3 * x + 2], row[3 * x + 1], row[3 * x]};
    // The low byte comes first. Since v is at most 65535, the top field of rgb16 needs no mask
    // after the shift; rgb15 masks it, because bit 15 belongs to no channel.
    const int32_t v = row[2 * x] | row[2 * x + 1] << 8;
    if (format == kStretchRgb16) return Colour{Widen5(v >> 11), Widen6((v >> 5) & 63), Widen5(v & 31)};
    return Colour{Widen5((v >> 10) & 31), Widen5((v >> 5) & 31), Widen5(v & 31)};
}

struct Taps {
    int64_t lo, hi;
    int32_t weight;  // share of hi, 0..255
};

// 16.16 fixed point around pixel centres, clamped to the source.
Taps TapsOf(int64_t i, int64_t srcSize, int64_t dstSize) {
    // Maps the centre of destination pixel i to a source position, minus half a pixel. For 4 to 2,
    // i = 0 gives 65536 - 32768 = 32768, which is position 0.5: lo 0, hi 1, weight 128.
    // Multiplying before dividing keeps the fraction.
    const int64_t centre = (2 * i + 1) * srcSize * 65536 / (2 * dstSize) - 32768;
    // Upscaling puts the outer centres beyond the source: 2 to 4 gives -16384 for i = 0, which
    // becomes 0. At the upper limit the weight is 0 and hi stays on the last pixel, so neither tap
    // leaves the source even when srcSize is 1.
    const int64_t f = std::clamp<int64_t>(centre, 0, (srcSize - 1) * 65536);
    return Taps{f >> 16, std::min(f / 65536 + 1, srcSize - 1), static_cast<int32_t>((f >> 8) & 255)};
}

// Each pair of weights adds up to 256, so the four products are scaled by 65536, and the result is
// rounded once, at the end. With 0 on the left, 255 on the right and wx 128, the sum is 32640 *
// 256 = 8355840; adding 32768 and shifting gives 128. Rounding after the horizontal step as well
// could give other bytes.
int32_t Blend(int32_t p00, int32_t p10, int32_t p01, int32_t p11, int32_t wx, int32_t wy) {
    const int64_t top = p00 * (256 - wx) + p10 * wx, bottom = p01 * (256 - wx) + p11 * wx;
    return static_cast<int32_t>((top * (256 - wy) + bottom * wy + 32768) >> 16);
}

// Writes blue first, and a 32-bit pixel gets a zero fourth byte. The 16 and 15 bit forms drop the
// low bits without rounding: pure red 255 becomes 31 << 11 = 0xF800 at 16 bits and 31 << 10 =
// 0x7C00 at 15, stored low byte first.
void PackInto(int32_t depth, Colour c, uint8_t *out) {
    if (depth >= 24) {
        out[0] = static_cast<uint8_t>(c.b);
        out[1] = static_cast<uint8_t>(c.g);
        out[2] = static_cast<uint8_t>(c.r);
        if (depth == 32) out[3] = 0;
        return;
    }
    const int32_t v =
        depth == 16 ? (c.r >> 3) << 11 | (c.g >> 2) << 5 | c.b >> 3 : (c.r >> 3) << 10 | (c.g >> 3) << 5 | c.b >> 3;
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
}

// ---- each row at each level against C ------------------------------------------------------

class StretchRowsLevel : public testing::TestWithParam<CpuLevel> {
protected:
    void SetUp() override {
        // Two tables are set up for each test: m_rows for the CPU level under test and m_c with no
        // flags, which gives the C rows. The tests feed both the same input and compare the
        // output.
        StretchRowsInit(&m_rows, GetParam().flags);
        StretchRowsInit(&m_c, 0);
    }
    StretchRows m_rows{}, m_c{};
};

// Each source format, runs of every width from even and odd first columns, the run's last byte
// the last before the guard; the output ends at a guard too.
TEST_P(StretchRowsLevel, UnpackEqualsC) {
    std::mt19937 rng(Seed());
    std::vector<int32_t> counts = Widths();
    counts.insert(counts.end(), {704, 1920});
    for (const SourceFormat &f : kSources) {
        for (int32_t count : counts) {
            for (int32_t x : {0, 1, 2, 3, 17}) {
                SCOPED_TRACE(std::string(f.name) + " x " + std::to_string(x) + " count " + std::to_string(count));
                // The input is exactly as long as ReadEnd says, so a vector load reaching past the
                // last pixel faults instead of passing unseen. The output starts with random
                // bytes, so a pixel left unwritten will almost surely differ from the C result.
                const Guarded row(ReadEnd(f, x, count), rng), out(4 * static_cast<size_t>(count), rng);
                ASSERT_NE(row.data(), nullptr);
                ASSERT_NE(out.data(), nullptr);
                Bytes expected(4 * static_cast<size_t>(count));
                m_c.unpack[f.format](row.data(), x, count, expected.data());
                m_rows.unpack[f.format](row.data(), x, count, out.data());
                ASSERT_EQ(Copy(out.data(), expected.size()), expected);
            }
        }
    }
}

// Every Y, U and V through both FourCC layouts.
TEST_P(StretchRowsLevel, EveryYuvEqualsC) {
    for (const SourceFormat &f : {kSources[0], kSources[1]}) {
        SCOPED_TRACE(f.name);
        const bool yuy2 = f.format == kStretchYuy2;
        Bytes row(512), expected(1024), got(1024);
        // The low byte of uv is U and the high byte is V. One row holds 128 pairs, that is 256
        // pixels with each Y once, so 65536 rows cover all 16777216 combinations of a layout.
        for (int32_t uv = 0; uv < 65536; ++uv) {
            for (int32_t pair = 0; pair < 128; ++pair) {  // Y 2 * pair and 2 * pair + 1
                uint8_t *p = row.data() + 4 * pair;
                p[yuy2 ? 0 : 1] = static_cast<uint8_t>(2 * pair);
                p[yuy2 ? 2 : 3] = static_cast<uint8_t>(2 * pair + 1);
                p[yuy2 ? 1 : 0] = static_cast<uint8_t>(uv);
                p[yuy2 ? 3 : 2] = static_cast<uint8_t>(uv >> 8);
            }
            m_c.unpack[f.format](row.data(), 0, 256, expected.data());
            m_rows.unpack[f.format](row.data(), 0, 256, got.data());
            ASSERT_EQ(got, expected) << "u " << (uv & 255) << " v " << (uv >> 8);
        }
    }
}

// Taps of up- and down-scaling ratios (704 and 1920 to 316 among them) and random ones; the
// last pixel read is the last before the guard.
TEST_P(StretchRowsLevel, HorizontalEqualsC) {
    std::mt19937 rng(Seed() + 1);
    for (int32_t srcSize : {1, 2, 3, 7, 70, 316, 704, 1920}) {
        for (int32_t width : Widths()) {
            for (bool random : {false, true}) {
                SCOPED_TRACE(std::to_string(srcSize) + " to " + std::to_string(width) + (random ? " random" : ""));
                std::vector<int32_t> lo(static_cast<size_t>(width));
                std::vector<uint64_t> weights(lo.size());
                for (size_t k = 0; k < lo.size(); ++k) {
                    const Taps t = TapsOf(static_cast<int64_t>(k), srcSize, width);
                    lo[k] = random ? static_cast<int32_t>(rng() % srcSize) : static_cast<int32_t>(t.lo);
                    // The multiplication repeats the weight in four 16-bit lanes, one for each
                    // channel of a pixel: 128 becomes 0x0080008000800080.
                    weights[k] = (random ? rng() & 255 : static_cast<uint32_t>(t.weight)) * 0x0001000100010001ull;
                }
                // A tap takes pixels lo and lo + 1, so the buffer needs the greatest lo plus 2
                // pixels. With srcSize 1 every lo is 0 and there are still 2 pixels: a caller must
                // keep lo + 1 readable even where its weight is 0.
                const int32_t reach = *std::max_element(lo.begin(), lo.end()) + 2;
                const Guarded pixels(4 * static_cast<size_t>(reach), rng), out(8 * lo.size(), rng);
                ASSERT_NE(pixels.data(), nullptr);
                ASSERT_NE(out.data(), nullptr);
                std::vector<int16_t> expected(4 * lo.size());
                m_c.horizontal(pixels.data(), lo.data(), weights.data(), width, expected.data());
                m_rows.horizontal(pixels.data(), lo.data(), weights.data(), width, out.as<int16_t>());
                ASSERT_EQ(Copy(out.as<int16_t>(), expected.size()), expected);
            }
        }
    }
}

// The halving row against the general C row with lo[k] = 2k, its 2 * width pixels ending at the
// guard.
TEST_P(StretchRowsLevel, Horizontal2EqualsC) {
    std::mt19937 rng(Seed() + 6);
    for (int32_t width : Widths()) {
        SCOPED_TRACE("width " + std::to_string(width));
        std::vector<int32_t> lo(static_cast<size_t>(width));
        std::vector<uint64_t> weights(lo.size());
        for (size_t k = 0; k < lo.size(); ++k) {
            lo[k] = 2 * static_cast<int32_t>(k);
            // An exact halving gives weight 128 at each pixel, as TapsOf shows for 4 to 2. The
            // random weights in between show that horizontal2 uses the weights it is given instead
            // of assuming one half.
            weights[k] = (k % 3 == 0 ? 128 : rng() & 255) * 0x0001000100010001ull;
        }
        const Guarded pixels(8 * lo.size(), rng), out(8 * lo.size(), rng);
        ASSERT_NE(out.data(), nullptr);
        std::vector<int16_t> expected(4 * lo.size());
        m_c.horizontal(pixels.data(), lo.data(), weights.data(), width, expected.data());
        m_rows.horizontal2(pixels.data(), weights.data(), width, out.as<int16_t>());
        ASSERT_EQ(Copy(out.as<int16_t>(), expected.size()), expected);
    }
}

// Every pair of channel values at every weight.
TEST_P(StretchRowsLevel, HorizontalEveryInputEqualsC) {
    constexpr int32_t kWidth = 65536 / 4;  // pixel 2k holds p, pixel 2k + 1 holds q: 4 pairs a pixel
    Bytes pixels(8 * kWidth);
    std::vector<int32_t> lo(kWidth);
    for (int32_t k = 0; k < kWidth; ++k) {
        lo[static_cast<size_t>(k)] = 2 * k;
        for (int32_t c = 0; c < 4; ++c) {
            // Counts through all 65536 pairs, with p in the low byte and q in the high one. Pair
            // 0x1234 is 4660, so it lands in k = 1165, channel 0, with p = 0x34 and q = 0x12.
            const int32_t pq = 4 * k + c;
            pixels[static_cast<size_t>(8 * k + c)] = static_cast<uint8_t>(pq);
            pixels[static_cast<size_t>(8 * k + 4 + c)] = static_cast<uint8_t>(pq >> 8);
        }
    }
    std::vector<int16_t> expected(4 * kWidth), got(expected.size());
    for (uint64_t w = 0; w < 256; ++w) {
        const std::vector<uint64_t> weights(kWidth, w * 0x0001000100010001ull);
        m_c.horizontal(pixels.data(), lo.data(), weights.data(), kWidth, expected.data());
        m_rows.horizontal(pixels.data(), lo.data(), weights.data(), kWidth, got.data());
        ASSERT_EQ(got, expected) << "weight " << w;
    }
}

// Every weight at every width, on horizontal values over their whole range.
TEST_P(StretchRowsLevel, VerticalEqualsC) {
    std::mt19937 rng(Seed() + 2);
    // A horizontal result reaches 255 * 256 = 65280, too much for int16_t, so the values are held
    // with 32768 taken off: -32768 stands for 0 and 32512 for 65280.
    std::uniform_int_distribution<int32_t> value(-32768, 65280 - 32768);
    for (int32_t width : Widths()) {
        SCOPED_TRACE("width " + std::to_string(width));
        const size_t values = 4 * static_cast<size_t>(width);
        const Guarded top(2 * values, rng), bottom(2 * values, rng), out(values, rng);
        ASSERT_NE(out.data(), nullptr);
        for (size_t i = 0; i < values; ++i) {
            // Puts the extremes in on purpose. Where i is a multiple of 35, and so at i = 0 for
            // every width, the top is 32512 and the bottom -32768. Their difference of 65280 does
            // not fit 16 signed bits, which catches a row that subtracts in 16-bit lanes.
            top.as<int16_t>()[i] = static_cast<int16_t>(i % 7 == 0 ? 32512 : value(rng));
            bottom.as<int16_t>()[i] = static_cast<int16_t>(i % 5 == 0 ? -32768 : value(rng));
        }
        Bytes expected(values);
        for (uint32_t weight = 0; weight < 256; ++weight) {
            m_c.vertical(top.as<int16_t>(), bottom.as<int16_t>(), weight, width, expected.data());
            m_rows.vertical(top.as<int16_t>(), bottom.as<int16_t>(), weight, width, out.data());
            ASSERT_EQ(Copy(out.data(), values), expected) << "weight " << weight;
        }
    }
}

// Against the four-tap blend of the C rows with every weight 128; each row's 2 * width pixels
// end at a guard.
TEST_P(StretchRowsLevel, BoxEqualsTheBlendAtHalfWeights) {
    std::mt19937 rng(Seed() + 7);
    for (int32_t width : Widths()) {
        SCOPED_TRACE("width " + std::to_string(width));
        const size_t n = static_cast<size_t>(width);
        const Guarded top(8 * n, rng), bottom(8 * n, rng), out(4 * n, rng);
        ASSERT_NE(out.data(), nullptr);
        for (size_t i = 3; i < 8 * n; i += 4) top.data()[i] = bottom.data()[i] = 0;  // as unpacked
        // With all weights 128 the formula reduces to (sum of four + 2) >> 2. The box row must
        // round once like that: for 0, 1, 0, 0 the result is 3 >> 2 = 0, while averaging in pairs
        // and rounding up each time would give 1.
        const std::vector<uint64_t> weights(n, 128 * 0x0001000100010001ull);
        std::vector<int16_t> tapsTop(4 * n), tapsBottom(4 * n);
        m_c.horizontal2(top.data(), weights.data(), width, tapsTop.data());
        m_c.horizontal2(bottom.data(), weights.data(), width, tapsBottom.data());
        Bytes expected(4 * n);
        m_c.vertical(tapsTop.data(), tapsBottom.data(), 128, width, expected.data());
        m_rows.box(top.data(), bottom.data(), width, out.data());
        ASSERT_EQ(Copy(out.data(), 4 * n), expected);
    }
}

TEST_P(StretchRowsLevel, PackEqualsC) {
    std::mt19937 rng(Seed() + 3);
    for (const PackDepth &p : kPacks) {
        for (int32_t width : Widths()) {
            SCOPED_TRACE(std::to_string(p.depth) + " bits, width " + std::to_string(width));
            const size_t n = static_cast<size_t>(width) * p.bytes;
            // The fourth byte of each input pixel is random here, so a pack row must treat it as
            // the C row does. The output has no slack: at 24 bits and width 1 it is 3 bytes long,
            // and a 4-byte store would hit the guard.
            const Guarded in(4 * static_cast<size_t>(width), rng), out(n, rng);
            ASSERT_NE(out.data(), nullptr);
            Bytes expected(n);
            m_c.pack[p.pack](in.data(), width, expected.data());
            m_rows.pack[p.pack](in.data(), width, out.data());
            ASSERT_EQ(Copy(out.data(), n), expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, StretchRowsLevel, testing::ValuesIn(test::cpuLevels(false)), test::cpuLevelName);
// The list of levels can be empty on some machines, and GoogleTest reports a parameterized suite
// without instances as a failure unless it is allowed here.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StretchRowsLevel);

// ---- whole blits ----------------------------------------------------------------------------

// A source surface, the rectangle from (left, top) to its right and bottom edges stretched onto
// a dw x dh destination of the depth.
struct BlitCase {
    // Becomes the name of the GoogleTest instance, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    StretchSource format;
    int32_t surfaceWidth, surfaceHeight, left, top;
    int32_t dw, dh, depth;
};

void PrintTo(const BlitCase &c, std::ostream *out) { *out << c.name; }

// The cases are chosen by the taps they give. For 12 rows to 5, destination rows 0 and 1 have
// weights 179 and 25, but row 2 falls on position 5.5 with weight 128, which is where the box
// applies. For 60 to 20, pixel 0 falls on position 1 exactly, with weight 0. Check the taps again
// when changing a size.
const BlitCase kBlits[] = {
    {"d1_to_320x180", kStretchYuy2, 704, 576, 0, 0, 320, 180, 32},
    {"d1_odd_edge_to_316x177_at_16", kStretchYuy2, 705, 577, 1, 1, 316, 177, 16},
    {"hd_to_960x540", kStretchYuy2, 1920, 1080, 0, 0, 960, 540, 32},
    {"d1_halved_from_odd_column_at_24", kStretchUyvy, 705, 576, 1, 0, 352, 288, 24},
    {"hd_uyvy_to_316x178_at_24", kStretchUyvy, 1920, 1080, 0, 0, 316, 178, 24},
    {"d1_to_32x18_at_15", kStretchYuy2, 704, 576, 3, 0, 32, 18, 15},               // columns far apart: one run each
    {"yuy2_halved_across_12_rows_to_5", kStretchYuy2, 64, 12, 0, 0, 32, 5, 32},    // box rows among blends
    {"yuy2_thirds_60x30_to_20x10_at_16", kStretchYuy2, 60, 30, 0, 0, 20, 10, 16},  // every weight 0
    {"uyvy_13x7_up_to_70x33", kStretchUyvy, 16, 9, 3, 2, 70, 33, 32},
    {"uyvy_same_size", kStretchUyvy, 2, 2, 0, 0, 2, 2, 32},
    {"yuy2_one_pixel_to_5x3", kStretchYuy2, 3, 1, 2, 0, 5, 3, 32},
    {"rgb32_17x9_to_5x4", kStretchRgb32, 17, 9, 0, 0, 5, 4, 32},
    {"rgb24_33x3_to_67x9", kStretchRgb24, 34, 3, 1, 0, 67, 9, 24},
    {"rgb16_64x64_to_63x65", kStretchRgb16, 64, 64, 0, 0, 63, 65, 16},
    {"rgb15_1x1_to_7x3", kStretchRgb15, 1, 1, 0, 0, 7, 3, 15},
    {"rgb15_45x20_to_44x20", kStretchRgb15, 45, 20, 0, 0, 44, 20, 15},
    {"rgb32_5x5_to_1x1_at_16", kStretchRgb32, 5, 5, 0, 0, 1, 1, 16},
    {"rgb16_40x30_to_97x3_at_32", kStretchRgb16, 40, 30, 0, 0, 97, 3, 32},
};

const SourceFormat &FormatOf(StretchSource s) { return kSources[s]; }

// 15-bit pixels take 2 bytes, but 15 / 8 would give 1.
int32_t DepthBytes(int32_t depth) { return depth == 15 ? 2 : depth / 8; }

// An odd FourCC width still takes a whole last pair: 705 pixels need 352 * 4 + 4 = 1412 bytes.
int64_t SurfaceRowBytes(const BlitCase &c) { return ReadEnd(FormatOf(c.format), 0, c.surfaceWidth); }

// The destination by the formula, rows of dw pixels.
Bytes FormulaBlit(const BlitCase &c, const uint8_t *bits, int64_t pitch) {
    // The taps are worked out within the rectangle and moved by left and top only afterwards, so
    // clamping stops at the rectangle's edge and not at the surface's.
    const int64_t sw = c.surfaceWidth - c.left, sh = c.surfaceHeight - c.top;
    const int32_t bytes = DepthBytes(c.depth);
    Bytes out(static_cast<size_t>(c.dw) * c.dh * bytes);
    for (int32_t j = 0; j < c.dh; ++j) {
        const Taps ty = TapsOf(j, sh, c.dh);
        const uint8_t *r0 = bits + (c.top + ty.lo) * pitch, *r1 = bits + (c.top + ty.hi) * pitch;
        for (int32_t i = 0; i < c.dw; ++i) {
            const Taps tx = TapsOf(i, sw, c.dw);
            // The column passed is the one in the surface, since its parity selects the place
            // within a FourCC pair. Each of the four pixels is turned into RGB before blending;
            // blending the stored YUV values first would round and clamp differently.
            const Colour a = SourcePixel(c.format, r0, c.left + tx.lo), b = SourcePixel(c.format, r0, c.left + tx.hi);
            const Colour e = SourcePixel(c.format, r1, c.left + tx.lo), f = SourcePixel(c.format, r1, c.left + tx.hi);
            const Colour blended{Blend(a.r, b.r, e.r, f.r, tx.weight, ty.weight),
                                 Blend(a.g, b.g, e.g, f.g, tx.weight, ty.weight),
                                 Blend(a.b, b.b, e.b, f.b, tx.weight, ty.weight)};
            PackInto(c.depth, blended, out.data() + (static_cast<size_t>(j) * c.dw + i) * bytes);
        }
    }
    return out;
}

class StretchBlit : public testing::TestWithParam<BlitCase> {};

// Spans over the whole width and a clipped middle, rows down and then up, at every level; the
// surface's last row ends at a guard page, and one scratch serves every span.
TEST_P(StretchBlit, SpansAtEveryLevelEqualTheFormula) {
    const BlitCase &c = GetParam();
    std::mt19937 rng(Seed() + 4);
    // The 7 extra bytes give rows at changing alignments and make a mix-up of pitch and row length
    // visible. The last row goes without them, so its final pixel touches the guard.
    const int64_t rowBytes = SurfaceRowBytes(c), pitch = rowBytes + 7;
    const Guarded surface(static_cast<size_t>(pitch * (c.surfaceHeight - 1) + rowBytes), rng);
    ASSERT_NE(surface.data(), nullptr);
    const Bytes expected = FormulaBlit(c, surface.data(), pitch);
    const StretchSourceRect src{surface.data(),         pitch, c.format, c.left, c.top, c.surfaceWidth - c.left,
                                c.surfaceHeight - c.top};
    const int32_t bytes = DepthBytes(c.depth);
    StretchScratch scratch;
    for (const CpuLevel &level : test::cpuLevels(true)) {
        StretchRows rows;
        StretchRowsInit(&rows, level.flags);
        // The clipped span leaves out a quarter on the left and an eighth on the right: dw 32
        // gives inset 8 and width 32 - 8 - 4 = 20, columns 8 to 27. Its taps must still come from
        // the full dw, since it is compared with the same columns of the whole picture.
        const int32_t inset = c.dw / 4;
        for (const int32_t left : {0, inset}) {
            const int32_t width = left == 0 ? c.dw : c.dw - left - inset / 2;
            if (width < 1 || (left != 0 && inset == 0)) continue;
            StretchSpan span(rows, src, c.dw, c.dh, left, width, c.depth, scratch);
            for (int32_t pass = 0; pass < 2; ++pass) {
                for (int32_t j = 0; j < c.dh; ++j) {
                    // Going up after going down asks for row dh - 1 twice running and then for
                    // earlier rows, so whatever a span keeps between rows must not depend on a
                    // rising y.
                    const int32_t y = pass == 0 ? j : c.dh - 1 - j;
                    const uint8_t *want = expected.data() + (static_cast<size_t>(y) * c.dw + left) * bytes;
                    ASSERT_EQ(Copy(span.row(y), static_cast<size_t>(width) * bytes),
                              Copy(want, static_cast<size_t>(width) * bytes))
                        << level.name << " span " << left << "+" << width << " row " << y;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StretchBlit, testing::ValuesIn(kBlits),
                         [](const testing::TestParamInfo<BlitCase> &info) { return std::string(info.param.name); });

// The cases whose formats the device has on one desktop: a FourCC source onto any depth, an
// RGB source onto its own.
std::vector<BlitCase> DeviceBlits() {
    // Indexed by StretchSource, in the order of kSources; 0 marks a FourCC format, which goes onto
    // any depth. Of kBlits this drops just the last two cases, rgb32 onto 16 and rgb16 onto 32
    // bits.
    static constexpr int32_t kSourceDepth[] = {0, 0, 32, 24, 16, 15};
    std::vector<BlitCase> cases;
    for (const BlitCase &c : kBlits)
        if (kSourceDepth[c.format] == 0 || kSourceDepth[c.format] == c.depth) cases.push_back(c);
    return cases;
}

// A suite of its own, so that it can be instantiated with the shorter list while StretchBlit keeps
// all of kBlits.
class DeviceStretchBlit : public StretchBlit {};

// The device's blit between its own surfaces, into the middle of a larger destination.
TEST_P(DeviceStretchBlit, EqualsTheFormula) {
    const BlitCase &c = GetParam();
    ASSERT_TRUE(resetDesktop(64, 48, c.depth));
    resetDisplaySettings();
    std::shared_ptr<DdDevice> device;
    ASSERT_EQ(createDisplayDevice(nullptr, &device), DdResult::Ok);
    // Surfaces with fourCC 0 are read and compared at the depth the desktop was just given. A
    // lambda that returns a value cannot use ASSERT, so a failure here is only recorded, and the
    // caller checks the pointers before going on.
    auto surface = [&](int32_t w, int32_t h, uint32_t fourCC) {
        DdSurfaceDesc desc;
        desc.width = w;
        desc.height = h;
        desc.fourCC = fourCC;
        std::shared_ptr<DdSurface> s;
        EXPECT_EQ(device->createSurface(desc, &s), DdResult::Ok);
        return s;
    };
    const uint32_t fourCC = c.format == kStretchYuy2 ? kFourCCYuy2 : c.format == kStretchUyvy ? kFourCCUyvy : 0;
    const std::shared_ptr<DdSurface> src = surface(c.surfaceWidth, c.surfaceHeight, fourCC);
    const std::shared_ptr<DdSurface> dst = surface(c.dw + 2, c.dh + 2, 0);
    ASSERT_TRUE(src && dst);
    std::mt19937 rng(Seed() + 5);
    DdLocked l;
    ASSERT_EQ(src->lock(nullptr, &l), DdResult::Ok);
    for (int32_t y = 0; y < c.surfaceHeight; ++y)
        Fill(l.bits + static_cast<int64_t>(y) * l.pitch, SurfaceRowBytes(c), rng);
    // Must run before unlock, since it reads the source through the locked pointer and with the
    // pitch the device chose.
    const Bytes expected = FormulaBlit(c, l.bits, l.pitch);
    ASSERT_EQ(src->unlock(), DdResult::Ok);

    // Right and bottom are exclusive. The destination is 2 pixels larger each way and the
    // rectangle starts at 1, 1, which leaves a border of one pixel on all sides.
    const Rect srcRect{c.left, c.top, c.surfaceWidth, c.surfaceHeight}, dstRect{1, 1, 1 + c.dw, 1 + c.dh};
    ASSERT_EQ(dst->blt(&dstRect, src.get(), &srcRect, kDdBltWait, 0), DdResult::Ok);
    ASSERT_EQ(dst->lock(nullptr, &l), DdResult::Ok);
    const int32_t bytes = DepthBytes(c.depth);
    const size_t rowBytes = static_cast<size_t>(c.dw + 2) * bytes;
    for (int32_t y = 0; y < c.dh + 2; ++y) {
        const uint8_t *got = l.bits + static_cast<int64_t>(y) * l.pitch;
        // Expecting zeros in the border relies on a new surface starting out zeroed. The copy
        // below starts one pixel in, to skip the left border.
        Bytes want(rowBytes, 0);  // nothing outside the destination rectangle is touched
        if (y >= 1 && y <= c.dh)
            std::copy_n(expected.data() + static_cast<size_t>(y - 1) * c.dw * bytes, static_cast<size_t>(c.dw) * bytes,
                        want.begin() + bytes);
        ASSERT_EQ(Copy(got, rowBytes), want) << "row " << y;
    }
    EXPECT_EQ(dst->unlock(), DdResult::Ok);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceStretchBlit, testing::ValuesIn(DeviceBlits()),
                         [](const testing::TestParamInfo<BlitCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kalmo::platform
