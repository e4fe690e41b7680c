// Row-pair kernels of YV12 to RGB 5:6:5 by CPU level, and the init that tests and benchmarks drive per level.
#pragma once

#include <cstdint>

#include "platform/cpu_features.h"

namespace kalmo {

// Rows y0 and y1 (y1 and d1 null for a last odd row) sharing chroma rows v and u, width pixels
// (>= 1) each, (width + 1) / 2 chroma samples; reads and writes nothing past them.
using Yv12PairRowFn = void (*)(const uint8_t *y0, const uint8_t *y1, const uint8_t *v, const uint8_t *u,
                               uint8_t *d0, uint8_t *d1, int32_t width);

struct Yv12Rgb565Rows {
    Yv12PairRowFn pair;
};

// Fills rows with the best kernel allowed by cpuFlags (any subset of platform::CpuFlag; levels
// this build lacks are ignored). 0 gives the C reference. The converters of yv12_rgb565.h use
// the rows of this CPU's flags.
void Yv12Rgb565RowsInit(Yv12Rgb565Rows *rows, uint32_t cpuFlags);

// ConvertYV12ToRgb565Strided with the given rows.
void ConvertYV12ToRgb565With(const Yv12Rgb565Rows &rows, const uint8_t *y, int32_t yStride, const uint8_t *v,
                             int32_t vStride, const uint8_t *u, int32_t uStride, uint8_t *dst, int32_t dstStride,
                             int32_t width, int32_t height);

// The C reference.
void Yv12Rgb565Pair_C(const uint8_t *y0, const uint8_t *y1, const uint8_t *v, const uint8_t *u, uint8_t *d0,
                      uint8_t *d1, int32_t width);
// The C reference on pixels whole .. width - 1 of the same rows (whole even): a SIMD kernel's tail.
void Yv12Rgb565PairTail_C(const uint8_t *y0, const uint8_t *y1, const uint8_t *v, const uint8_t *u, uint8_t *d0,
                          uint8_t *d1, int32_t whole, int32_t width);

// trunc(c * K) = sign(c) * ((|c| * M) >> s) for the four chroma tables of the C reference,
// checked against them for every c by the tests: the same (M, s) per table in both SIMD levels.
constexpr int32_t kYv12RvM = 717, kYv12RvS = 9, kYv12GvM = 731, kYv12GvS = 10, kYv12GuM = 2821, kYv12GuS = 13,
                  kYv12BuM = 29055, kYv12BuS = 14;

// Per-level fills, defined only in x86 builds (yv12_rgb565_sse2.cpp, yv12_rgb565_avx2.cpp).
void Yv12Rgb565RowsInitSse2(Yv12Rgb565Rows *rows);
void Yv12Rgb565RowsInitAvx2(Yv12Rgb565Rows *rows);

}  // namespace kalmo
