// The C reference rows, the lookup tables, row init and the plane walker.
#include "convert/convert_rows.h"

#include <array>
#include <cstddef>

namespace kalmo {
namespace {

// 13-bit fixed-point tables of the 16-bit RGB rows (BT.601 limited range x 8192).
using Table = std::array<int32_t, 256>;
// Evaluated at compile time, so the tables need no start-up code. Entries are indexed by the raw
// sample byte and go negative below the offset: kLuma[0] is 9535 * -16 = -152560. The largest
// magnitude, 16531 * 128 = 2115968, leaves ample room in int32_t when terms are added.
constexpr Table MakeTable(int32_t scale, int32_t offset) {
    Table table{};
    for (int32_t i = 0; i < 256; ++i) table[i] = scale * (i - offset);
    return table;
}
constexpr Table kLuma = MakeTable(9535, 16);
constexpr Table kBlueFromU = MakeTable(16531, 128);
constexpr Table kGreenFromU = MakeTable(3203, 128);
constexpr Table kGreenFromV = MakeTable(6660, 128);
constexpr Table kRedFromV = MakeTable(13074, 128);

// 6-bit fixed-point coefficients of the 32- and 24-bit rows.
constexpr int32_t kLuma6 = 74, kBlueU6 = 129, kGreenU6 = 25, kGreenV6 = 52, kRedV6 = 102;

// The clamp must come before the narrowing cast, which alone would turn 256 into 0.
inline uint8_t Clamp255(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// One pixel of the 32/24-bit rows, written B, G, R.
inline void PixelBgr(int32_t luma, int32_t u, int32_t v, uint8_t *dst) {
    // Luma 235 with neutral chroma gives 219 * 74 = 16206, and >> 6 makes that 253; luma 255 gives
    // 276 and clamps to 255. The AVX2 rows repeat these coefficients as literals, so change both
    // together. Their 16-bit sums saturate at 32767, which still shifts to 511 and clamps to 255
    // as here.
    const int32_t yy = (luma - 16) * kLuma6;
    const int32_t uu = u - 128;
    const int32_t vv = v - 128;
    dst[0] = Clamp255((yy + kBlueU6 * uu) >> 6);
    dst[1] = Clamp255((yy - (kGreenU6 * uu + kGreenV6 * vv)) >> 6);
    dst[2] = Clamp255((yy + kRedV6 * vv) >> 6);
}

template <int32_t kBytes>
void BgrRow(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    int32_t x = 0;
    // Stops before an odd last pixel: width 5 handles pixels 0-3 here and leaves pixel 4, with
    // chroma sample 2, to the tail.
    for (; x + 1 < width; x += 2) {
        PixelBgr(y[x], u[x / 2], v[x / 2], dst + kBytes * x);
        PixelBgr(y[x + 1], u[x / 2], v[x / 2], dst + kBytes * (x + 1));
        if constexpr (kBytes == 4) {
            dst[4 * x + 3] = 0;
            dst[4 * x + 7] = 0;
        }
    }
    if (x < width) {
        PixelBgr(y[x], u[x / 2], v[x / 2], dst + kBytes * x);
        if constexpr (kBytes == 4) dst[4 * x + 3] = 0;
    }
}

// One 16-bit pixel: each colour adds the row's carry, keeps its new low bits, then clamps.
inline uint16_t DitherPixel(int32_t t, int32_t cu, int32_t cg, int32_t cv, DitherCarry *carry, bool rgb555) {
    // The carry is added after the shift, in whole colour steps.
    const int32_t r = ((t + cv) >> 13) + carry->r;
    const int32_t g = ((t - cg) >> 13) + carry->g;
    const int32_t b = ((t + cu) >> 13) + carry->b;
    // Taken before the clamp, so carries are plain running sums modulo 8, which is what lets the
    // vector rows compute them with prefix sums. A red of 261 stores 255 but carries 5; a red of
    // -3 stores 0 and also carries 5.
    carry->r = r & 7;
    carry->g = g & 7;
    carry->b = b & 7;
    const int32_t rc = Clamp255(r), gc = Clamp255(g), bc = Clamp255(b);
    if (rgb555) return static_cast<uint16_t>(((rc & 0xF8) << 7) | ((gc & 0xF8) << 2) | (bc >> 3));
    return static_cast<uint16_t>(((rc & 0xF8) << 8) | ((gc & 0xFC) << 3) | (bc >> 3));
}

// Writing single bytes fixes the little-endian order on any host and puts no alignment demand on
// dst.
inline void Store16(uint8_t *dst, uint16_t value) {
    dst[0] = static_cast<uint8_t>(value);
    dst[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

void UyvyRow_C(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    int32_t x = 0;
    for (; x + 1 < width; x += 2) {
        dst[2 * x] = u[x / 2];
        dst[2 * x + 1] = y[x];
        dst[2 * x + 2] = v[x / 2];
        dst[2 * x + 3] = y[x + 1];
    }
    // The odd last pixel fills only two bytes, so a row writes exactly 2 * width bytes and no V
    // follows.
    if (x < width) {
        dst[2 * x] = u[x / 2];
        dst[2 * x + 1] = y[x];
    }
}

void Rgb32Row_C(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    BgrRow<4>(y, u, v, dst, width);
}

void Rgb24Row_C(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    BgrRow<3>(y, u, v, dst, width);
}

// carry is both input and output: a vector row converts a multiple of 16 pixels, then passes its
// carries here for the tail. The start must be an even pixel, or x / 2 would pair luma with the
// wrong chroma.
void DitherRow_C(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width, DitherCarry *carry,
                 bool rgb555) {
    for (int32_t x = 0; x < width; x += 2) {
        const int32_t cu = kBlueFromU[u[x / 2]];
        const int32_t cg = kGreenFromU[u[x / 2]] + kGreenFromV[v[x / 2]];
        const int32_t cv = kRedFromV[v[x / 2]];
        Store16(dst + 2 * x, DitherPixel(kLuma[y[x]], cu, cg, cv, carry, rgb555));
        // Has to follow the even pixel's store, because it uses the carry that pixel left behind.
        if (x + 1 < width) Store16(dst + 2 * x + 2, DitherPixel(kLuma[y[x + 1]], cu, cg, cv, carry, rgb555));
    }
}

void Rgb565Row_C(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    DitherCarry carry;
    DitherRow_C(y, u, v, dst, width, &carry, false);
}

void Rgb555Row_C(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    DitherCarry carry;
    DitherRow_C(y, u, v, dst, width, &carry, true);
}

// Every format first gets its C row and a null pair entry, so a format without a vector kernel
// still works.
void ConvertRowsInit(ConvertRows *rows, uint32_t cpuFlags) {
    *rows = ConvertRows{{UyvyRow_C, Rgb32Row_C, Rgb24Row_C, Rgb565Row_C, Rgb555Row_C}, {}};
#if KALMO_X86
    // SSE2 goes before AVX2 so that, where both are present, the AVX2 entries win.
    if ((cpuFlags & platform::kCpuSse2) != 0) ConvertRowsInitSse2(rows);
    if ((cpuFlags & platform::kCpuAvx2) != 0) ConvertRowsInitAvx2(rows);
#else
    (void)cpuFlags;
#endif
}

int32_t ConvertBytesPerPixel(ConvertFormat format) {
    static constexpr int32_t kBytes[kConvertFormatCount] = {2, 4, 3, 2, 2};
    // Zero marks an unknown format; ConvertPicture relies on it to return before indexing the row
    // tables.
    return (format >= 0 && format < kConvertFormatCount) ? kBytes[format] : 0;
}

void ConvertPicture(const ConvertRows &rows, ConvertFormat format, uint8_t *dst, int32_t dstStride, const uint8_t *y,
                    const uint8_t *u, const uint8_t *v, int32_t yStride, int32_t cStride, int32_t width,
                    int32_t height, int32_t flip) {
    const int32_t bytes = ConvertBytesPerPixel(format);
    if (bytes == 0 || width <= 0 || height <= 0) return;
    if (dst == nullptr || y == nullptr || u == nullptr || v == nullptr) return;
    // 64-bit, so width * bytes cannot wrap; negative strides are refused here too.
    const int64_t w = width;
    // For 24-bit output at width 5 the strides must be at least 15, 5 and 3.
    if (dstStride < w * bytes || yStride < w || cStride < (w + 1) / 2) return;
    const ConvertRowFn row = rows.row[format];
    const ConvertPairFn pair = rows.pair[format];
    // Offsets from the plane starts, so no pointer is formed outside the picture.
    const auto out = [&](int32_t line) {
        return dst + static_cast<ptrdiff_t>(flip != 0 ? height - 1 - line : line) * dstStride;
    };
    // Steps by two because two luma rows share one chroma row.
    for (int32_t line = 0; line < height; line += 2) {
        const uint8_t *luma = y + static_cast<ptrdiff_t>(line) * yStride;
        const ptrdiff_t chroma = static_cast<ptrdiff_t>(line / 2) * cStride;
        if (line + 1 == height) {
            row(luma, u + chroma, v + chroma, out(line), width);
        } else if (pair != nullptr) {
            // The two outputs are passed separately because under flip the second row lies one
            // stride below the first.
            pair(luma, luma + yStride, u + chroma, v + chroma, out(line), out(line + 1), width);
        } else {
            row(luma, u + chroma, v + chroma, out(line), width);
            row(luma + yStride, u + chroma, v + chroma, out(line + 1), width);
        }
    }
}

namespace {

const ConvertRows &BestRows() { return platform::CpuBestTable<ConvertRows, ConvertRowsInit>(); }

}  // namespace

void ColorConvertInit() { (void)BestRows(); }

// Each expansion binds one format to the ConvertFn signature, which ColorConvertTable requires.
// The table lists these functions in enum order, so name and format must stay matched.
#define KALMO_CONVERTER(name, format)                                                                         \
    void name(uint8_t *dst, int32_t dstStride, const uint8_t *y, const uint8_t *u, const uint8_t *v,          \
              int32_t yStride, int32_t cStride, int32_t width, int32_t height, int32_t flip) {                \
        ConvertPicture(BestRows(), format, dst, dstStride, y, u, v, yStride, cStride, width, height, flip); \
    }
KALMO_CONVERTER(YuvToUyvy, kConvertUyvy)
KALMO_CONVERTER(YuvToRgb32, kConvertRgb32)
KALMO_CONVERTER(YuvToRgb24, kConvertRgb24)
KALMO_CONVERTER(YuvToRgb565, kConvertRgb565)
KALMO_CONVERTER(YuvToRgb555, kConvertRgb555)
#undef KALMO_CONVERTER

}  // namespace kalmo
