// Planar YV12 (Y, then V, then U) to 16-bit RGB 5:6:5 with full-range coefficients, for RGB mode
// drawing and snapshots. Separate from src/convert/: its own coefficients, tables and rounding.
#pragma once

#include <cstdint>

namespace kalmo {

// The tables are fixed at compile time; this picks the row kernel for the CPU once, and every
// later call returns at once. The converters call it themselves. Thread-safe.
void BuildRgb565Tables();

// width x height pixels from packed planes: Y rows of width bytes, V and U rows of
// (width + 1) / 2 bytes (width / 2 for the even sizes callers pass), into rows of width * 2
// bytes, top-down, little-endian. Sizes <= 0 or a null pointer do nothing.
void ConvertYV12ToRgb565(const uint8_t *y, const uint8_t *v, const uint8_t *u, uint8_t *dst, int32_t width,
                         int32_t height);

// Same with real pitches in bytes (a decoder's picture, a locked surface). Pixel (x, y) takes
// chroma (x / 2, y / 2); odd sizes are fine and nothing outside width x height is touched.
// A pitch below its row's bytes does nothing.
void ConvertYV12ToRgb565Strided(const uint8_t *y, int32_t yStride, const uint8_t *v, int32_t vStride,
                                const uint8_t *u, int32_t uStride, uint8_t *dst, int32_t dstStride, int32_t width,
                                int32_t height);

}  // namespace kalmo
