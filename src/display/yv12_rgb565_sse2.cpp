// SSE2 row pair of YV12 to RGB 5:6:5: 16 pixels per step on both rows, C on the tail.
#include "display/yv12_rgb565_rows.h"

#if KALMO_X86
#include <immintrin.h>

namespace kalmo {
namespace {

// 4 chroma values (32-bit lanes, -128..127) times M / 2^s, truncated toward zero.
KALMO_SSE2 inline __m128i Scale_SSE2(__m128i c, int32_t m, int32_t s) {
    const __m128i p = _mm_madd_epi16(c, _mm_set1_epi32(m));  // pairs (c, 0) times (m, 0)
    const __m128i bias = _mm_and_si128(_mm_srai_epi32(p, 31), _mm_set1_epi32((1 << s) - 1));
    return _mm_sra_epi32(_mm_add_epi32(p, bias), _mm_cvtsi32_si128(s));
}

// 8 chroma samples (16-bit lanes) to their term, still one per sample.
KALMO_SSE2 inline __m128i Term_SSE2(__m128i c, int32_t m, int32_t s) {
    const __m128i zero = _mm_setzero_si128();
    // Zero-extended 16-bit pairs (c, 0): madd gives c * m in each 32-bit lane.
    return _mm_packs_epi32(Scale_SSE2(_mm_unpacklo_epi16(c, zero), m, s),
                           Scale_SSE2(_mm_unpackhi_epi16(c, zero), m, s));
}

KALMO_SSE2 inline __m128i Clamp_SSE2(__m128i x) {
    return _mm_min_epi16(_mm_max_epi16(x, _mm_setzero_si128()), _mm_set1_epi16(255));
}

KALMO_SSE2 inline __m128i Pixels_SSE2(__m128i luma, __m128i rv, __m128i g, __m128i bu) {
    const __m128i r = Clamp_SSE2(_mm_add_epi16(luma, rv));
    const __m128i gg = Clamp_SSE2(_mm_add_epi16(luma, g));
    const __m128i b = Clamp_SSE2(_mm_add_epi16(luma, bu));
    return _mm_or_si128(
        _mm_or_si128(_mm_slli_epi16(_mm_srli_epi16(r, 3), 11), _mm_slli_epi16(_mm_srli_epi16(gg, 2), 5)),
        _mm_srli_epi16(b, 3));
}

KALMO_SSE2 inline void Row16_SSE2(const uint8_t *y, uint8_t *dst, __m128i rv[2], __m128i g[2], __m128i bu[2]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), Pixels_SSE2(_mm_unpacklo_epi8(luma, zero), rv[0], g[0], bu[0]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16),
                     Pixels_SSE2(_mm_unpackhi_epi8(luma, zero), rv[1], g[1], bu[1]));
}

KALMO_SSE2 void PairRow_SSE2(const uint8_t *y0, const uint8_t *y1, const uint8_t *v, const uint8_t *u, uint8_t *d0,
                             uint8_t *d1, int32_t width) {
    const __m128i zero = _mm_setzero_si128(), off = _mm_set1_epi16(128);
    const int32_t whole = width & ~15;
    for (int32_t x = 0; x < whole; x += 16) {
        const __m128i cv =
            _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + x / 2)), zero), off);
        const __m128i cu =
            _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(u + x / 2)), zero), off);
        const __m128i rv = Term_SSE2(cv, kYv12RvM, kYv12RvS);
        // Both green tables have negative scales: negate the truncated positive-scale terms.
        const __m128i g =
            _mm_sub_epi16(zero, _mm_add_epi16(Term_SSE2(cv, kYv12GvM, kYv12GvS), Term_SSE2(cu, kYv12GuM, kYv12GuS)));
        const __m128i bu = Term_SSE2(cu, kYv12BuM, kYv12BuS);
        __m128i rvs[2] = {_mm_unpacklo_epi16(rv, rv), _mm_unpackhi_epi16(rv, rv)};
        __m128i gs[2] = {_mm_unpacklo_epi16(g, g), _mm_unpackhi_epi16(g, g)};
        __m128i bus[2] = {_mm_unpacklo_epi16(bu, bu), _mm_unpackhi_epi16(bu, bu)};
        Row16_SSE2(y0 + x, d0 + 2 * x, rvs, gs, bus);
        if (y1 != nullptr) Row16_SSE2(y1 + x, d1 + 2 * x, rvs, gs, bus);
    }
    if (whole < width) Yv12Rgb565PairTail_C(y0, y1, v, u, d0, d1, whole, width);
}

}  // namespace

void Yv12Rgb565RowsInitSse2(Yv12Rgb565Rows *rows) { rows->pair = PairRow_SSE2; }

}  // namespace kalmo
#endif
