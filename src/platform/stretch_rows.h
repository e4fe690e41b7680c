// The display device's bilinear stretch: its row kernels by CPU level, the init that tests and
// benchmarks drive per level, and the walker that makes one destination row at a time.
//
// A source row is unpacked once to B, G, R, 0 bytes (only the columns the taps need), the
// horizontal taps turn it into four 16-bit sums per destination pixel, and each destination row
// blends two such rows and packs the result into the destination depth:
//   horizontal  h = p * (256 - wx) + q * wx              (0 .. 65280, exact in 16 bits)
//   vertical    out = (top * (256 - wy) + bottom * wy + 32768) >> 16   (in 32 bits)
// which is, byte for byte, the device's four-tap blend. Where each destination pixel takes source
// pixels 2k and 2k + 1 (halving) the horizontal row reads them as contiguous vectors, and where
// both weights are also 128 a box row averages the four at once: the same bytes again.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/cpu_features.h"

namespace kalmo::platform {

// Source layouts a stretch reads.
enum StretchSource : int32_t {
    kStretchYuy2,   // Y0 U Y1 V
    kStretchUyvy,   // U Y0 V Y1
    kStretchRgb32,  // B, G, R, unused
    kStretchRgb24,  // B, G, R
    kStretchRgb16,  // 5:6:5, little endian
    kStretchRgb15,  // 5:5:5, top bit unused
    kStretchSourceCount
};

// Destination depths that need a pack; 32-bit rows are the blend's own B, G, R, 0 bytes.
enum StretchPack : int32_t { kStretchPack24, kStretchPack16, kStretchPack15, kStretchPackCount };

// Pixels x .. x + count - 1 (count >= 1) of a source row starting at byte 0 of the row, as
// B, G, R, 0 bytes. A FourCC pixel reads the four bytes of its pair, an RGB pixel its own bytes;
// nothing else is read.
using StretchUnpackFn = void (*)(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0);

// Destination pixel k of width (>= 1) from unpacked pixels lo[k] and lo[k] + 1 of bgr0 (both
// read, whatever the weight), with w the low 16 bits of weights[k] (0..255; each 16-bit lane of
// weights[k] holds it): taps[4k + c] = bgr0 channel c blended as p * (256 - w) + q * w, stored
// minus 32768 as a signed 16-bit value.
using StretchHorizontalFn = void (*)(const uint8_t *bgr0, const int32_t *lo, const uint64_t *weights, int32_t width,
                                     int16_t *taps);

// The horizontal row where lo[k] is 2k (halving): destination pixel k from unpacked pixels 2k
// and 2k + 1, the only pixels read.
using StretchHorizontal2Fn = void (*)(const uint8_t *bgr0, const uint64_t *weights, int32_t width, int16_t *taps);

// Halving both ways with every weight 128, where the four-tap blend is the rounded mean of the
// four: destination pixel k of unpacked rows top and bottom, per channel (top[2k] + top[2k + 1]
// + bottom[2k] + bottom[2k + 1] + 2) >> 2. Reads 2 * width pixels of each row.
using StretchBoxFn = void (*)(const uint8_t *top, const uint8_t *bottom, int32_t width, uint8_t *bgr0);

// width pixels (4 values each) of two horizontal rows blended with weight (0..255, the share
// of bottom): bgr0[i] = ((top[i] + 32768) * (256 - weight) + (bottom[i] + 32768) * weight +
// 32768) >> 16. A channel that is 0 in every source pixel (the fourth) stays 0.
using StretchVerticalFn = void (*)(const int16_t *top, const int16_t *bottom, uint32_t weight, int32_t width,
                                   uint8_t *bgr0);

// width pixels of B, G, R, x bytes (x ignored) packed into the depth, narrowing by truncation.
using StretchPackFn = void (*)(const uint8_t *bgr0, int32_t width, uint8_t *dst);

struct StretchRows {
    StretchUnpackFn unpack[kStretchSourceCount];
    StretchHorizontalFn horizontal;
    StretchHorizontal2Fn horizontal2;
    StretchVerticalFn vertical;
    StretchBoxFn box;
    StretchPackFn pack[kStretchPackCount];
};

// Fills rows with the best kernel per step allowed by cpuFlags (any subset of CpuFlag; levels
// this build lacks are ignored). 0 gives the C reference rows.
void StretchRowsInit(StretchRows *rows, uint32_t cpuFlags);

// The rows of this CPU, picked once.
inline const StretchRows &StretchBestRows() { return CpuBestTable<StretchRows, StretchRowsInit>(); }

// C reference rows, also the tails of the SIMD rows.
void UnpackYuy2_C(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0);
void UnpackUyvy_C(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0);
void UnpackRgb32_C(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0);
void UnpackRgb24_C(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0);
void UnpackRgb16_C(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0);
void UnpackRgb15_C(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0);
void StretchHorizontal_C(const uint8_t *bgr0, const int32_t *lo, const uint64_t *weights, int32_t width, int16_t *taps);
void StretchHorizontal2_C(const uint8_t *bgr0, const uint64_t *weights, int32_t width, int16_t *taps);
void StretchVertical_C(const int16_t *top, const int16_t *bottom, uint32_t weight, int32_t width, uint8_t *bgr0);
void StretchBox_C(const uint8_t *top, const uint8_t *bottom, int32_t width, uint8_t *bgr0);
void Pack24_C(const uint8_t *bgr0, int32_t width, uint8_t *dst);
void Pack16_C(const uint8_t *bgr0, int32_t width, uint8_t *dst);
void Pack15_C(const uint8_t *bgr0, int32_t width, uint8_t *dst);

// Per-level fills and the SSE2 rows the AVX2 rows end with, defined only in x86 builds
// (stretch_rows_sse2.cpp, stretch_rows_avx2.cpp).
void StretchRowsInitSse2(StretchRows *rows);
void StretchRowsInitAvx2(StretchRows *rows);
void UnpackYuy2_SSE2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0);
void UnpackUyvy_SSE2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0);
void UnpackRgb32_SSE2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0);
void UnpackRgb24_SSE2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0);
void UnpackRgb16_SSE2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0);
void UnpackRgb15_SSE2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0);
void StretchHorizontal_SSE2(const uint8_t *bgr0, const int32_t *lo, const uint64_t *weights, int32_t width,
                            int16_t *taps);
void StretchHorizontal2_SSE2(const uint8_t *bgr0, const uint64_t *weights, int32_t width, int16_t *taps);
void StretchVertical_SSE2(const int16_t *top, const int16_t *bottom, uint32_t weight, int32_t width, uint8_t *bgr0);
void StretchBox_SSE2(const uint8_t *top, const uint8_t *bottom, int32_t width, uint8_t *bgr0);
void Pack24_SSE2(const uint8_t *bgr0, int32_t width, uint8_t *dst);
void Pack16_SSE2(const uint8_t *bgr0, int32_t width, uint8_t *dst);
void Pack15_SSE2(const uint8_t *bgr0, int32_t width, uint8_t *dst);

// ---- the stretch of one destination span -------------------------------------------------

// A rectangle of a source surface.
struct StretchSourceRect {
    const uint8_t *bits;  // byte 0 of surface row 0
    int64_t pitch;
    StretchSource format;
    int64_t left, top, width, height;  // inside the surface, not empty
};

// Working memory of the stretch, reused from one span to the next (by one span at a time).
struct StretchScratch {
    std::vector<int32_t> lo;
    std::vector<uint64_t> weights;
    std::vector<int32_t> runs;         // source columns to unpack: first, count, first, count, ...
    std::vector<uint8_t> unpacked[2];  // source rows, indexed by column in the rectangle
    std::vector<int16_t> taps[2];      // two horizontal rows
    std::vector<uint8_t> blended, packed;
};

// The rows of a dstWidth x dstHeight destination (sides under 2^32) stretched from src, over
// columns spanLeft .. spanLeft + spanWidth - 1 (spanWidth >= 1) of it. Computes rows only, into
// scratch; writing them anywhere is the caller's. Each source row that the rows in increasing
// order need is unpacked and filtered once. Uses scratch for its lifetime.
class StretchSpan {
public:
    StretchSpan(const StretchRows &rows, const StretchSourceRect &src, int64_t dstWidth, int64_t dstHeight,
                int64_t spanLeft, int32_t spanWidth, int32_t depth, StretchScratch &scratch);
    StretchSpan(const StretchSpan &) = delete;
    StretchSpan &operator=(const StretchSpan &) = delete;

    // Destination row y (0 <= y < dstHeight) of the span: spanWidth pixels of the depth (32, 24,
    // 16, 15), valid until the next call.
    const uint8_t *row(int64_t y);
    // The same row written to out (spanWidth pixels, any alignment).
    void rowInto(int64_t y, uint8_t *out);

private:
    const int16_t *horizontalRow(int32_t y, int32_t keep);
    const uint8_t *unpackRow(int32_t y, int which);

    const StretchRows &m_rows;
    const StretchSourceRect m_src;
    const int64_t m_dstHeight;
    const int32_t m_width;
    const int32_t m_depth;
    StretchScratch &m_scratch;
    int32_t m_pairsFrom = -1;  // lo[k] is this + 2k for every k: the halving row applies
    bool m_box = false;        // and every weight is 128: rows of vertical weight 128 are boxes
    int64_t m_slotRow[2] = {-1, -1};
};

}  // namespace kalmo::platform
