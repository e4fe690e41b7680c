// Planar 4:2:0 (Y, U = Cb, V = Cr) to the fallback renderer's surface formats: UYVY, 32-bit
// B,G,R,0, 24-bit B,G,R, RGB 5:6:5 and RGB 5:5:5 with per-row error diffusion.
#pragma once

#include <cstdint>

namespace kalmo {

// Output formats, the index of ColorConvertTable.
enum ConvertFormat : int32_t {
    kConvertUyvy = 0,
    kConvertRgb32 = 1,
    kConvertRgb24 = 2,
    kConvertRgb565 = 3,
    kConvertRgb555 = 4,
    kConvertFormatCount = 5,
};

// Every converter: width x height pixels (sizes <= 0 do nothing) from planes whose rows are
// yStride and cStride bytes apart, into rows dstStride bytes apart. Pixel (x, y) takes chroma
// (x / 2, y / 2) of (width + 1) / 2 x (height + 1) / 2 chroma planes, so odd sizes need no
// padding and nothing outside the width x height pixels is read or written. A null plane or a
// stride below its row's bytes does nothing. flip != 0 writes picture row 0 at
// dst + (height - 1) * dstStride and each later row one stride higher. Thread-safe, no state.
using ConvertFn = void (*)(uint8_t *dst, int32_t dstStride, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                           int32_t yStride, int32_t cStride, int32_t width, int32_t height, int32_t flip);

// U Y0 V Y1 per pixel pair; an odd last pixel gets U and its Y.
void YuvToUyvy(uint8_t *dst, int32_t dstStride, const uint8_t *y, const uint8_t *u, const uint8_t *v,
               int32_t yStride, int32_t cStride, int32_t width, int32_t height, int32_t flip);
// B, G, R, 0 per pixel, from 6-bit fixed point (coefficients x 64).
void YuvToRgb32(uint8_t *dst, int32_t dstStride, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                int32_t yStride, int32_t cStride, int32_t width, int32_t height, int32_t flip);
// B, G, R per pixel, same arithmetic as YuvToRgb32.
void YuvToRgb24(uint8_t *dst, int32_t dstStride, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                int32_t yStride, int32_t cStride, int32_t width, int32_t height, int32_t flip);
// Little-endian 5:6:5 from 13-bit fixed point; the low three bits of each colour carry to the
// next pixel of the row (each row starts with no carry).
void YuvToRgb565(uint8_t *dst, int32_t dstStride, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                 int32_t yStride, int32_t cStride, int32_t width, int32_t height, int32_t flip);
// Little-endian 5:5:5 (bit 15 zero), carried as YuvToRgb565.
void YuvToRgb555(uint8_t *dst, int32_t dstStride, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                 int32_t yStride, int32_t cStride, int32_t width, int32_t height, int32_t flip);

// The converters by output format. Fixed at compile time, as are the lookup tables.
inline constexpr ConvertFn ColorConvertTable[kConvertFormatCount] = {YuvToUyvy, YuvToRgb32, YuvToRgb24, YuvToRgb565,
                                                                     YuvToRgb555};

// Detects the CPU once and picks the row kernels; every later call writes nothing. The
// converters call it themselves, so calling it first only moves that one-time cost.
void ColorConvertInit();

}  // namespace kalmo
