// AVX2 row pair of YV12 to RGB 5:6:5: 16 pixels per step on both rows, C on the tail.
#include "display/yv12_rgb565_rows.h"

#if KALMO_X86
#include <immintrin.h>

namespace kalmo {
namespace {

// 8 chroma samples (32-bit lanes) times M / 2^s, truncated toward zero, as 16-bit lanes 0..7.
KALMO_AVX2 inline __m128i Term_AVX2(__m256i c, int32_t m, int32_t s) {
    const __m256i p = _mm256_mullo_epi32(c, _mm256_set1_epi32(m));
    // An arithmetic shift rounds down, so negative products first get 2^s - 1 added. With c = -1,
    // m = 717, s = 9: -717 + 511 = -206, shifted gives -1; without the bias it would be -2.
    const __m256i bias = _mm256_and_si256(_mm256_srai_epi32(p, 31), _mm256_set1_epi32((1 << s) - 1));
    const __m256i q = _mm256_sra_epi32(_mm256_add_epi32(p, bias), _mm_cvtsi32_si128(s));
    // Packing the two 128-bit halves keeps samples in order; a 256-bit pack would work per lane
    // and interleave them.
    return _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
}

// 8 per-sample terms doubled to 16 per-pixel lanes.
KALMO_AVX2 inline __m256i Double_AVX2(__m128i t) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(t, t)), _mm_unpackhi_epi16(t, t), 1);
}

// Signed 16-bit lanes are needed here: luma plus a chroma term can be negative or exceed 255.
KALMO_AVX2 inline __m256i Clamp_AVX2(__m256i x) {
    return _mm256_min_epi16(_mm256_max_epi16(x, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

KALMO_AVX2 inline void Row16_AVX2(const uint8_t *y, uint8_t *dst, __m256i rv, __m256i g, __m256i bu) {
    const __m256i luma = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(y)));
    const __m256i r = Clamp_AVX2(_mm256_add_epi16(luma, rv));
    const __m256i gg = Clamp_AVX2(_mm256_add_epi16(luma, g));
    const __m256i b = Clamp_AVX2(_mm256_add_epi16(luma, bu));
    // For r = 200, gg = 100, b = 50: 25 << 11 | 25 << 5 | 6 = 0xCB26.
    const __m256i pixel = _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi16(_mm256_srli_epi16(r, 3), 11), _mm256_slli_epi16(_mm256_srli_epi16(gg, 2), 5)),
        _mm256_srli_epi16(b, 3));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), pixel);
}

KALMO_AVX2 void PairRow_AVX2(const uint8_t *y0, const uint8_t *y1, const uint8_t *v, const uint8_t *u, uint8_t *d0,
                             uint8_t *d1, int32_t width) {
    const __m256i off = _mm256_set1_epi32(128);
    // Rounding down to 16 keeps every 16-byte luma and 8-byte chroma load inside its row, and
    // leaves whole even, as the tail requires. Width 50 gives 48.
    const int32_t whole = width & ~15;
    for (int32_t x = 0; x < whole; x += 16) {
        const __m256i cv =
            _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + x / 2))), off);
        const __m256i cu =
            _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(u + x / 2))), off);
        const __m256i rv = Double_AVX2(Term_AVX2(cv, kYv12RvM, kYv12RvS));
        // Each green term is truncated before the sum. For cv = cu = 1 both become 0, while
        // truncating the combined 1.06 would give 1.
        const __m256i g = Double_AVX2(_mm_sub_epi16(
            _mm_setzero_si128(), _mm_add_epi16(Term_AVX2(cv, kYv12GvM, kYv12GvS), Term_AVX2(cu, kYv12GuM, kYv12GuS))));
        const __m256i bu = Double_AVX2(Term_AVX2(cu, kYv12BuM, kYv12BuS));
        Row16_AVX2(y0 + x, d0 + 2 * x, rv, g, bu);
        if (y1 != nullptr) Row16_AVX2(y1 + x, d1 + 2 * x, rv, g, bu);
    }
    if (whole < width) Yv12Rgb565PairTail_C(y0, y1, v, u, d0, d1, whole, width);
}

}  // namespace

// Nothing here checks the CPU, so the caller must have confirmed AVX2 before the kernel runs.
void Yv12Rgb565RowsInitAvx2(Yv12Rgb565Rows *rows) { rows->pair = PairRow_AVX2; }

}  // namespace kalmo
#endif
