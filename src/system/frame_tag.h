// Frame-tag finder kernels by CPU level and the init that tests and benchmarks drive per level;
// engines call CSystems::FindFrameTag, which uses the kernels of this CPU's flags.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cpu_features.h"

namespace kalmo {

// A kernel searches data[pos, end) (end - pos >= kFrameTagBytes) for a tag whose kind is in
// mask (non-zero), stores that kind in *found and returns its position, or -1.
using FrameTagFindFn = int64_t (*)(const uint8_t *data, size_t pos, size_t end, uint32_t mask, uint32_t *found);

struct FrameTagKernels {
    FrameTagFindFn find;
};

// Fills kernels with the best one allowed by cpuFlags (any subset of platform::CpuFlag; levels
// this build lacks are ignored). 0 gives the C reference.
void FrameTagKernelsInit(FrameTagKernels *kernels, uint32_t cpuFlags);

// CSystems::FindFrameTag with the given kernels.
int64_t FindFrameTagWith(const FrameTagKernels &kernels, const uint8_t *data, size_t start, size_t end,
                         uint32_t *kind);

// Bytes of a tag, video ("00dcH264") or audio ("..wb" and four more).
inline constexpr size_t kFrameTagBytes = 8;

// The vector prefilter folds the two kind letters together: 'd' and 'w' agree once bits
// 0x13 are set, 'c' and 'b' once bit 0x01 is set.
inline constexpr char kTagFirstFold = 0x13;
inline constexpr char kTagFirstFolded = 'w';
inline constexpr char kTagSecondFold = 0x01;
inline constexpr char kTagSecondFolded = 'c';

// Per-level fills, defined only in x86 builds (frame_tag_sse2.cpp, frame_tag_avx2.cpp).
void FrameTagKernelsInitSse2(FrameTagKernels *kernels);
void FrameTagKernelsInitAvx2(FrameTagKernels *kernels);

}  // namespace kalmo
