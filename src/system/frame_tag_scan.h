// The scalar steps of the frame-tag kernels: the tag test, the C scan and the candidate check.
#pragma once

#include <cstring>

#include "system/frame_tag.h"
#include "system/systems.h"

namespace kalmo {

// Static on purpose: each kernel's file keeps its own copy beside its vector loop, so the
// compiler sees all that a kernel calls, as it would with every level in one file. A file that
// needs only some of them drops the rest.

// Kind of the tag at p (8 readable bytes), 0 when the bytes are no tag.
static inline uint32_t TagKindAt(const uint8_t *p) {
    if (p[2] == 'w' && p[3] == 'b') return CSystems::kKindAudio;
    if (p[2] != 'd' || p[3] != 'c') return 0;
    if (p[0] < '0' || p[0] > 'P' || std::memcmp(p + 4, "H264", 4) != 0) return 0;
    if (p[1] == '0') return CSystems::kKindKey;
    if (p[1] == '1') return CSystems::kKindOther;
    return 0;
}

// The reference (a FrameTagFindFn): one position at a time; also the tail of the SIMD kernels.
[[maybe_unused]] static int64_t FindFrameTag_C(const uint8_t *data, size_t pos, size_t end, uint32_t mask,
                                               uint32_t *found) {
    for (; end - pos >= kFrameTagBytes; ++pos) {
        const uint32_t kind = TagKindAt(data + pos);
        if ((kind & mask) != 0) {
            *found = kind;
            return static_cast<int64_t>(pos);
        }
    }
    return -1;
}

// Verifies the candidate positions pos + i (bit i of bits) that a vector prefilter let through,
// in ascending order.
[[maybe_unused]] __attribute__((noinline)) static int64_t CheckCandidates(const uint8_t *data, size_t pos,
                                                                          uint32_t bits, uint32_t mask,
                                                                          uint32_t *found) {
    while (bits != 0) {
        const size_t at = pos + static_cast<size_t>(__builtin_ctz(bits));
        const uint32_t kind = TagKindAt(data + at);
        if ((kind & mask) != 0) {
            *found = kind;
            return static_cast<int64_t>(at);
        }
        bits &= bits - 1;
    }
    return -1;
}

}  // namespace kalmo
