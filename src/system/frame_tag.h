// Frame-tag finder kernels by CPU level, for tests and benchmarks; engines call
// CSystems::FindFrameTag, which uses the best level.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalmo {

// Best kernel level this CPU runs: 0 plain C, 1 SSE2, 2 AVX2.
int FrameTagBestLevel();
// CSystems::FindFrameTag with the kernel of one level (clamped to the best).
int64_t FindFrameTagAtLevel(int level, const uint8_t *data, size_t start, size_t end, uint32_t *kind);

}  // namespace kalmo
