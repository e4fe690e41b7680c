// SSE2 frame-tag kernel: 64 positions per step, then single vectors, then C.
#include "system/frame_tag.h"
#include "system/frame_tag_scan.h"

#if KALMO_X86
#include <immintrin.h>

namespace kalmo {
namespace {

// Candidate pairs at bytes 2-3 of the 16 positions from p: "dc" and "wb" pass, and so do
// the rare false pairs that the two cheap tests also let through ('d' | 0x13 == 'w' | 0x13,
// 'b' | 1 == 'c': 16 of 65536 pairs), which the scalar check rejects. Reads p[2..18].
KALMO_SSE2 inline __m128i PairHits_SSE2(const uint8_t *p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 3));
    const __m128i first = _mm_cmpeq_epi8(_mm_or_si128(a, _mm_set1_epi8(kTagFirstFold)), _mm_set1_epi8(kTagFirstFolded));
    const __m128i second =
        _mm_cmpeq_epi8(_mm_or_si128(b, _mm_set1_epi8(kTagSecondFold)), _mm_set1_epi8(kTagSecondFolded));
    return _mm_and_si128(first, second);
}

// 64 positions per step (four vectors tested together) while all of them have their 8 tag
// bytes before end, then single vectors, then C.
KALMO_SSE2 int64_t FindFrameTag_SSE2(const uint8_t *data, size_t pos, size_t end, uint32_t mask, uint32_t *found) {
    constexpr size_t kStep = 16;
    while (end - pos >= 4 * kStep + kFrameTagBytes - 1) {
        const __m128i h0 = PairHits_SSE2(data + pos);
        const __m128i h1 = PairHits_SSE2(data + pos + kStep);
        const __m128i h2 = PairHits_SSE2(data + pos + 2 * kStep);
        const __m128i h3 = PairHits_SSE2(data + pos + 3 * kStep);
        const __m128i any = _mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3));
        if (_mm_movemask_epi8(any) != 0) {
            const uint32_t low =
                static_cast<uint32_t>(_mm_movemask_epi8(h0)) | (static_cast<uint32_t>(_mm_movemask_epi8(h1)) << kStep);
            const uint32_t high =
                static_cast<uint32_t>(_mm_movemask_epi8(h2)) | (static_cast<uint32_t>(_mm_movemask_epi8(h3)) << kStep);
            int64_t at = low != 0 ? CheckCandidates(data, pos, low, mask, found) : -1;
            if (at < 0 && high != 0) at = CheckCandidates(data, pos + 2 * kStep, high, mask, found);
            if (at >= 0) return at;
        }
        pos += 4 * kStep;
    }
    while (end - pos >= kStep + kFrameTagBytes - 1) {
        const uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(PairHits_SSE2(data + pos)));
        if (bits != 0) {
            const int64_t at = CheckCandidates(data, pos, bits, mask, found);
            if (at >= 0) return at;
        }
        pos += kStep;
    }
    return FindFrameTag_C(data, pos, end, mask, found);
}

}  // namespace

void FrameTagKernelsInitSse2(FrameTagKernels *kernels) { kernels->find = FindFrameTag_SSE2; }

}  // namespace kalmo
#endif
