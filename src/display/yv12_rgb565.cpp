// YV12 to RGB 5:6:5: compile-time tables, the C row pair, row init and the plane walker.
#include "display/yv12_rgb565.h"

#include <array>
#include <cstddef>

#include "display/yv12_rgb565_rows.h"

namespace kalmo {
namespace {

// Chroma terms, truncated toward zero as the float products are.
using Table = std::array<int16_t, 256>;
// The inner cast to int32_t does the truncation. For blue the table runs from -226 (-128 * 1.7734)
// to 225 (127 * 1.7734), which with luma 0..255 gives the sum range -226..480.
constexpr Table MakeChroma(double scale) {
    Table table{};
    for (int32_t i = 0; i < 256; ++i) table[i] = static_cast<int16_t>(static_cast<int32_t>((i - 128) * scale));
    return table;
}
constexpr Table kRedFromV = MakeChroma(1.4013377926421404);
constexpr Table kGreenFromV = MakeChroma(-0.7136038186157518);
constexpr Table kGreenFromU = MakeChroma(-0.34441087613293053);
constexpr Table kBlueFromU = MakeChroma(1.7734138972809665);

// Field tables over sums -256..511 (entry = index + 256): every sum lies in -226..480, so the
// clamp is in the table. entry(x) = (x >> (8 - bits)) << shift of the channel mask.
using Field = std::array<uint16_t, 768>;
// For example a red sum of 300 clamps to 255 and gives 31 << 11 = 0xF800, while a sum of 100 gives
// 12 << 11 = 0x6000.
constexpr Field MakeField(int32_t bits, int32_t shift) {
    Field field{};
    for (int32_t i = 0; i < 768; ++i) {
        const int32_t x = i - 256 < 0 ? 0 : (i - 256 > 255 ? 255 : i - 256);
        field[i] = static_cast<uint16_t>((x >> (8 - bits)) << shift);
    }
    return field;
}
constexpr Field kRedField = MakeField(5, 11);
constexpr Field kGreenField = MakeField(6, 5);
constexpr Field kBlueField = MakeField(5, 0);

// The 256 added to each index makes negative sums valid. The three fields do not overlap, so OR
// joins them: luma 235 without chroma gives 0xEF5D. Writing single bytes fixes the order as low
// byte first on any machine.
inline void Store565(uint8_t *dst, int32_t luma, int32_t rv, int32_t g, int32_t bu) {
    const uint16_t pixel = kRedField[luma + rv + 256] | kGreenField[luma + g + 256] | kBlueField[luma + bu + 256];
    dst[0] = static_cast<uint8_t>(pixel);
    dst[1] = static_cast<uint8_t>(pixel >> 8);
}

const Yv12Rgb565Rows &BestRows() { return platform::CpuBestTable<Yv12Rgb565Rows, Yv12Rgb565RowsInit>(); }

}  // namespace

// One U and one V sample serve a block of 2 x 2 pixels, so the chroma terms are looked up once and
// used up to four times.
void Yv12Rgb565Pair_C(const uint8_t *y0, const uint8_t *y1, const uint8_t *v, const uint8_t *u, uint8_t *d0,
                      uint8_t *d1, int32_t width) {
    for (int32_t x = 0; x < width; x += 2) {
        const int32_t rv = kRedFromV[v[x / 2]];
        const int32_t g = kGreenFromU[u[x / 2]] + kGreenFromV[v[x / 2]];
        const int32_t bu = kBlueFromU[u[x / 2]];
        // With an odd width the last block has only its left column; nothing is read or written
        // beyond it.
        const bool pair = x + 1 < width;
        Store565(d0 + 2 * x, y0[x], rv, g, bu);
        if (pair) Store565(d0 + 2 * x + 2, y0[x + 1], rv, g, bu);
        // A null y1 marks the last line of a picture with odd height; d1 is then never touched.
        if (y1 == nullptr) continue;
        Store565(d1 + 2 * x, y1[x], rv, g, bu);
        if (pair) Store565(d1 + 2 * x + 2, y1[x + 1], rv, g, bu);
    }
}

// Finishes the columns from whole to width - 1. whole must be even so that it falls on a chroma
// sample: whole = 16 and width = 19 leave 3 columns, starting at chroma 8 and output byte 32.
void Yv12Rgb565PairTail_C(const uint8_t *y0, const uint8_t *y1, const uint8_t *v, const uint8_t *u, uint8_t *d0,
                          uint8_t *d1, int32_t whole, int32_t width) {
    // Null pointers are passed on as null, since adding an offset would defeat the test for a
    // missing second line.
    Yv12Rgb565Pair_C(y0 + whole, y1 == nullptr ? nullptr : y1 + whole, v + whole / 2, u + whole / 2, d0 + 2 * whole,
                     d1 == nullptr ? nullptr : d1 + 2 * whole, width - whole);
}

void Yv12Rgb565RowsInit(Yv12Rgb565Rows *rows, uint32_t cpuFlags) {
    // The C function goes in first so that the entry is always filled; the later calls may replace
    // it, AVX2 last so that it has the final word.
    rows->pair = Yv12Rgb565Pair_C;
#if KALMO_X86
    if ((cpuFlags & platform::kCpuSse2) != 0) Yv12Rgb565RowsInitSse2(rows);
    if ((cpuFlags & platform::kCpuAvx2) != 0) Yv12Rgb565RowsInitAvx2(rows);
#else
    (void)cpuFlags;
#endif
}

// Asks for the row table and drops the result, so the choice of row functions can be made before
// the first picture.
void BuildRgb565Tables() { (void)BestRows(); }

void ConvertYV12ToRgb565With(const Yv12Rgb565Rows &rows, const uint8_t *y, int32_t yStride, const uint8_t *v,
                             int32_t vStride, const uint8_t *u, int32_t uStride, uint8_t *dst, int32_t dstStride,
                             int32_t width, int32_t height) {
    const Yv12PairRowFn row = rows.pair;
    if (row == nullptr || y == nullptr || v == nullptr || u == nullptr || dst == nullptr) return;
    if (width <= 0 || height <= 0) return;
    const int64_t w = width;
    // Compared in 64 bits, so 2 * w cannot overflow. Chroma rows round up: width 5 needs 3
    // samples. Negative strides fail here as well.
    if (yStride < w || vStride < (w + 1) / 2 || uStride < (w + 1) / 2 || dstStride < 2 * w) return;
    for (int32_t line = 0; line < height; line += 2) {
        // Offsets from the plane starts, so no pointer is formed outside the picture.
        const bool pair = line + 1 < height;
        const ptrdiff_t luma = static_cast<ptrdiff_t>(line) * yStride;
        const ptrdiff_t out = static_cast<ptrdiff_t>(line) * dstStride;
        row(y + luma, pair ? y + luma + yStride : nullptr, v + static_cast<ptrdiff_t>(line / 2) * vStride,
            u + static_cast<ptrdiff_t>(line / 2) * uStride, dst + out, pair ? dst + out + dstStride : nullptr, width);
    }
}

void ConvertYV12ToRgb565Strided(const uint8_t *y, int32_t yStride, const uint8_t *v, int32_t vStride,
                                const uint8_t *u, int32_t uStride, uint8_t *dst, int32_t dstStride, int32_t width,
                                int32_t height) {
    ConvertYV12ToRgb565With(BestRows(), y, yStride, v, vStride, u, uStride, dst, dstStride, width, height);
}

void ConvertYV12ToRgb565(const uint8_t *y, const uint8_t *v, const uint8_t *u, uint8_t *dst, int32_t width,
                         int32_t height) {
    if (width <= 0 || height <= 0) return;
    // Rounds up without forming width + 1, which would overflow at the largest int32_t.
    const int32_t chroma = width / 2 + (width & 1);
    // width * 2 cannot overflow for the widths a picture has; larger ones are refused.
    if (width > (1 << 29)) return;
    ConvertYV12ToRgb565Strided(y, width, v, chroma, u, chroma, dst, width * 2, width, height);
}

}  // namespace kalmo
