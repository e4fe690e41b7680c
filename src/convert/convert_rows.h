// Row kernels of the converters and the row-pointer init that tests drive per CPU level.
#pragma once

#include <cstdint>

#include "convert/convert.h"
#include "platform/cpu_features.h"

namespace kalmo {

// One output row of width pixels (>= 1) from its luma row and chroma rows ((width + 1) / 2
// samples each). Reads and writes only those samples and width pixels.
using ConvertRowFn = void (*)(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width);

// Picture rows 2k and 2k + 1, which share chroma rows u and v, into d0 and d1: each as row[format]
// would write it. Same reads and writes as two row calls.
using ConvertPairFn = void (*)(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v, uint8_t *d0,
                               uint8_t *d1, int32_t width);

struct ConvertRows {
    ConvertRowFn row[kConvertFormatCount];
    // Per format, null where the level has no pair kernel: then each row goes through row.
    ConvertPairFn pair[kConvertFormatCount];
};

// Fills rows with the best kernel per format allowed by cpuFlags (any subset of
// platform::CpuFlag; levels this build lacks are ignored). 0 gives the C reference rows.
void ConvertRowsInit(ConvertRows *rows, uint32_t cpuFlags);

// Checks the arguments and walks the picture with the given rows (see ConvertFn): a row pair
// through pair where there is one, else (and for an odd last row) row by row.
void ConvertPicture(const ConvertRows &rows, ConvertFormat format, uint8_t *dst, int32_t dstStride, const uint8_t *y,
                    const uint8_t *u, const uint8_t *v, int32_t yStride, int32_t cStride, int32_t width,
                    int32_t height, int32_t flip);

// Bytes per output pixel of a format.
int32_t ConvertBytesPerPixel(ConvertFormat format);

// Running diffusion state of a 16-bit RGB row: the bits each colour lost so far, 0..7.
struct DitherCarry {
    int32_t r = 0, g = 0, b = 0;
};

// C reference rows. The 16-bit ones continue from carry, which must start at an even pixel.
void UyvyRow_C(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width);
void Rgb32Row_C(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width);
void Rgb24Row_C(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width);
void Rgb565Row_C(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width);
void Rgb555Row_C(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width);
void DitherRow_C(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width, DitherCarry *carry,
                 bool rgb555);

// Per-level fills, defined only in x86 builds (convert_sse2.cpp, convert_avx2.cpp).
void ConvertRowsInitSse2(ConvertRows *rows);
void ConvertRowsInitAvx2(ConvertRows *rows);

}  // namespace kalmo
