// AVX2 frame-tag kernel: 128 positions per step, then single vectors, then C.
#include "system/frame_tag.h"
#include "system/frame_tag_scan.h"

#if KALMO_X86
#include <immintrin.h>

namespace kalmo {
namespace {

// As PairHits_SSE2 for the 32 positions from p. Reads p[2..34].
KALMO_AVX2 inline __m256i PairHits_AVX2(const uint8_t *p) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 2));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 3));
    const __m256i first =
        _mm256_cmpeq_epi8(_mm256_or_si256(a, _mm256_set1_epi8(kTagFirstFold)), _mm256_set1_epi8(kTagFirstFolded));
    const __m256i second =
        _mm256_cmpeq_epi8(_mm256_or_si256(b, _mm256_set1_epi8(kTagSecondFold)), _mm256_set1_epi8(kTagSecondFolded));
    // Byte i of first tests p[i + 2] and byte i of second tests p[i + 3], so 0xFF remains only
    // where both letters of position i pass.
    return _mm256_and_si256(first, second);
}

// Bit i stands for position i. The unsigned cast matters because a hit at position 31 sets the
// sign bit.
KALMO_AVX2 inline uint32_t HitBits_AVX2(__m256i hits) { return static_cast<uint32_t>(_mm256_movemask_epi8(hits)); }

// 128 positions per step (four vectors tested together), then single vectors, then C.
KALMO_AVX2 int64_t FindFrameTag_AVX2(const uint8_t *data, size_t pos, size_t end, uint32_t mask, uint32_t *found) {
    constexpr size_t kStep = 32;
    // Needs 4 * 32 + 7 = 135 bytes: the last position, 127, has its tag in bytes 127 to 134.
    while (end - pos >= 4 * kStep + kFrameTagBytes - 1) {
        const __m256i h0 = PairHits_AVX2(data + pos);
        const __m256i h1 = PairHits_AVX2(data + pos + kStep);
        const __m256i h2 = PairHits_AVX2(data + pos + 2 * kStep);
        const __m256i h3 = PairHits_AVX2(data + pos + 3 * kStep);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(h0, h1), _mm256_or_si256(h2, h3));
        if (!_mm256_testz_si256(any, any)) {
            const __m256i blocks[4] = {h0, h1, h2, h3};
            // Blocks go in ascending order so that the earliest tag wins; a block whose candidates
            // all fail the check falls through to the next.
            for (size_t i = 0; i < 4; ++i) {
                const uint32_t bits = HitBits_AVX2(blocks[i]);
                if (bits == 0) continue;
                const int64_t at = CheckCandidates(data, pos + i * kStep, bits, mask, found);
                if (at >= 0) return at;
            }
        }
        pos += 4 * kStep;
    }
    while (end - pos >= kStep + kFrameTagBytes - 1) {
        const uint32_t bits = HitBits_AVX2(PairHits_AVX2(data + pos));
        if (bits != 0) {
            const int64_t at = CheckCandidates(data, pos, bits, mask, found);
            if (at >= 0) return at;
        }
        pos += kStep;
    }
    // Fewer than 39 bytes remain, so at most 31 positions are left. The loops leave at least 7
    // bytes of any range they step through, so end - pos never wraps.
    return FindFrameTag_C(data, pos, end, mask, found);
}

}  // namespace

void FrameTagKernelsInitAvx2(FrameTagKernels *kernels) { kernels->find = FindFrameTag_AVX2; }

}  // namespace kalmo
#endif
