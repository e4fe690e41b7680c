// Row kernels of the Y0 U Y1 V packer by CPU level, and the init that tests and benchmarks drive per level.
#pragma once

#include <cstdint>

#include "platform/cpu_features.h"

namespace kalmo {

// One output row of width pixels (even): width luma, width / 2 of each chroma in, width * 2
// bytes out. Reads and writes nothing past them.
using Yuy2RowFn = void (*)(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width);

struct Yuy2Rows {
    Yuy2RowFn row;
};

// Fills rows with the best kernel allowed by cpuFlags (any subset of platform::CpuFlag; levels
// this build lacks are ignored). 0 gives the C reference row. PackI420ToYuy2 uses the rows of
// this CPU's flags.
void Yuy2RowsInit(Yuy2Rows *rows, uint32_t cpuFlags);

// The C reference row, also the tail of the SIMD rows.
void PackYuy2Row_C(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width);

// Per-level fills and the SSE2 row the AVX2 row ends with, defined only in x86 builds
// (yuy2_pack_sse2.cpp, yuy2_pack_avx2.cpp).
void Yuy2RowsInitSse2(Yuy2Rows *rows);
void Yuy2RowsInitAvx2(Yuy2Rows *rows);
void PackYuy2Row_Any_SSE2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width);

}  // namespace kalmo
