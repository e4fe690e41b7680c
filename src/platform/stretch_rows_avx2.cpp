// AVX2 rows of the stretch, the SSE2 rows on the tails. The byte and word unpacks work within
// each 128-bit lane, so lane results are put back in pixel order before they are stored.
#include "platform/stretch_rows.h"

#if KALMO_X86
#include <immintrin.h>

namespace kalmo::platform {
namespace {

KALMO_AVX2 inline __m256i Load(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
KALMO_AVX2 inline void Store(void *p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i *>(p), v); }

// Two results of in-lane unpacks, [0-3 | 8-11] and [4-7 | 12-15], stored as 0-15.
KALMO_AVX2 inline void StoreInOrder(uint8_t *out, __m256i lo, __m256i hi) {
    Store(out, _mm256_permute2x128_si256(lo, hi, 0x20));
    Store(out + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
}

// Byte shuffle within both lanes by the same 16 indices (negative: zero).
KALMO_AVX2 inline __m256i Shuffle(__m256i v, const int8_t (&index)[16]) {
    const __m128i i = _mm_loadu_si128(reinterpret_cast<const __m128i *>(index));
    return _mm256_shuffle_epi8(v, _mm256_broadcastsi128_si256(i));
}

// ---- YUV: the SSE2 file's exact 16-bit form ------------------------------------------------

// A multiplier the compiler cannot see, so each product stays one multiply: GCC turns
// multiplies by known small constants into chains of shifts and adds, longer than the multiply.
KALMO_AVX2 inline __m256i Multiplier(int16_t k) {
    __m256i v = _mm256_set1_epi16(k);
    asm("" : "+x"(v));
    return v;
}

// Sixteen pixels, c and d, e (doubled for their pairs) in the order [0-3 8-11 | 4-7 12-15]
// that the in-lane unpacks turn back into pixel order, to B, G, R, 0.
KALMO_AVX2 inline void YuvToBgr0x16(__m256i c, __m256i d, __m256i e, uint8_t *out) {
    const __m256i c42 = _mm256_add_epi16(_mm256_mullo_epi16(c, Multiplier(42)), _mm256_set1_epi16(128));
    const __m256i r = _mm256_add_epi16(
        _mm256_add_epi16(c, e), _mm256_srai_epi16(_mm256_add_epi16(c42, _mm256_mullo_epi16(e, Multiplier(153))), 8));
    const __m256i gChroma =
        _mm256_add_epi16(_mm256_mullo_epi16(d, Multiplier(-100)), _mm256_mullo_epi16(e, Multiplier(48)));
    const __m256i g = _mm256_add_epi16(_mm256_sub_epi16(c, e), _mm256_srai_epi16(_mm256_add_epi16(c42, gChroma), 8));
    const __m256i b = _mm256_add_epi16(_mm256_add_epi16(c, _mm256_add_epi16(d, d)),
                                       _mm256_srai_epi16(_mm256_add_epi16(c42, _mm256_slli_epi16(d, 2)), 8));
    // packus clamps to 0..255; per lane B0..B7 R0..R7 and G0..G7 0..0.
    const __m256i br = _mm256_packus_epi16(b, r), g0 = _mm256_packus_epi16(g, _mm256_setzero_si256());
    const __m256i bg = _mm256_unpacklo_epi8(br, g0), r0 = _mm256_unpackhi_epi8(br, g0);
    Store(out, _mm256_unpacklo_epi16(bg, r0));
    Store(out + 32, _mm256_unpackhi_epi16(bg, r0));
}

// kU: the byte of U in a pair (YUY2 1, UYVY 0); V is 2 bytes later, Y0 and Y1 the other two.
template <int8_t kU>
KALMO_AVX2 inline void UnpackYuv(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    constexpr bool kLumaHigh = kU == 0;
    constexpr StretchUnpackFn tail = kLumaHigh ? UnpackUyvy_SSE2 : UnpackYuy2_SSE2;
    if ((x & 1) != 0) {
        tail(row, x, 1, bgr0);
        ++x;
        --count;
        bgr0 += 4;
    }
    static constexpr int8_t kD[16] = {kU,     -1, kU,     -1, kU + 4,  -1, kU + 4,  -1,
                                      kU + 8, -1, kU + 8, -1, kU + 12, -1, kU + 12, -1};
    static constexpr int8_t kE[16] = {kU + 2,  -1, kU + 2,  -1, kU + 6,  -1, kU + 6,  -1,
                                      kU + 10, -1, kU + 10, -1, kU + 14, -1, kU + 14, -1};
    const __m256i bias = _mm256_set1_epi16(128);
    int32_t k = 0;
    for (; k + 16 <= count; k += 16) {
        const __m256i px = _mm256_permute4x64_epi64(Load(row + 2 * static_cast<int64_t>(x + k)), 0xD8);
        const __m256i luma = kLumaHigh ? _mm256_srli_epi16(px, 8) : _mm256_and_si256(px, _mm256_set1_epi16(0xFF));
        YuvToBgr0x16(_mm256_sub_epi16(luma, _mm256_set1_epi16(16)), _mm256_sub_epi16(Shuffle(px, kD), bias),
                     _mm256_sub_epi16(Shuffle(px, kE), bias), bgr0 + 4 * k);
    }
    if (k < count) tail(row, x + k, count - k, bgr0 + 4 * k);
}

// ---- RGB -----------------------------------------------------------------------------------

KALMO_AVX2 inline __m256i Widen5(__m256i f) {
    return _mm256_or_si256(_mm256_slli_epi16(f, 3), _mm256_srli_epi16(f, 2));
}
KALMO_AVX2 inline __m256i Widen6(__m256i f) {
    return _mm256_or_si256(_mm256_slli_epi16(f, 2), _mm256_srli_epi16(f, 4));
}

template <bool k565>
KALMO_AVX2 inline void Unpack16(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    const uint8_t *p = row + 2 * static_cast<int64_t>(x);
    const __m256i five = _mm256_set1_epi16(31);
    int32_t k = 0;
    for (; k + 16 <= count; k += 16) {
        const __m256i v = Load(p + 2 * k);
        const __m256i b = Widen5(_mm256_and_si256(v, five));
        const __m256i g = k565 ? Widen6(_mm256_and_si256(_mm256_srli_epi16(v, 5), _mm256_set1_epi16(63)))
                               : Widen5(_mm256_and_si256(_mm256_srli_epi16(v, 5), five));
        const __m256i r = Widen5(_mm256_and_si256(_mm256_srli_epi16(v, k565 ? 11 : 10), five));
        const __m256i bg = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
        StoreInOrder(bgr0 + 4 * k, _mm256_unpacklo_epi16(bg, r), _mm256_unpackhi_epi16(bg, r));
    }
    if (k < count) (k565 ? UnpackRgb16_SSE2 : UnpackRgb15_SSE2)(row, x + k, count - k, bgr0 + 4 * k);
}

// ---- blend, pack ---------------------------------------------------------------------------

// As the SSE2 Blend8, on 16 values: the packs undo the unpacks' lane order.
KALMO_AVX2 inline __m256i Blend16(const int16_t *top, const int16_t *bottom, __m256i weights) {
    const __m256i t = Load(top), b = Load(bottom), round = _mm256_set1_epi32(32768 * 257);
    const __m256i lo =
        _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(t, b), weights), round), 16);
    const __m256i hi =
        _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(t, b), weights), round), 16);
    return _mm256_packs_epi32(lo, hi);
}

template <bool k565>
KALMO_AVX2 inline __m256i Pack16x8(__m256i v) {
    if (k565)
        return _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(v, 3), _mm256_set1_epi32(0x001F)),
                                               _mm256_and_si256(_mm256_srli_epi32(v, 5), _mm256_set1_epi32(0x07E0))),
                               _mm256_and_si256(_mm256_srli_epi32(v, 8), _mm256_set1_epi32(0xF800)));
    return _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(v, 3), _mm256_set1_epi32(0x001F)),
                                           _mm256_and_si256(_mm256_srli_epi32(v, 6), _mm256_set1_epi32(0x03E0))),
                           _mm256_and_si256(_mm256_srli_epi32(v, 9), _mm256_set1_epi32(0x7C00)));
}

template <bool k565>
KALMO_AVX2 inline void Pack16(const uint8_t *bgr0, int32_t width, uint8_t *dst) {
    int32_t k = 0;
    for (; k + 16 <= width; k += 16) {
        const __m256i packed =
            _mm256_packus_epi32(Pack16x8<k565>(Load(bgr0 + 4 * k)), Pack16x8<k565>(Load(bgr0 + 4 * k + 32)));
        Store(dst + 2 * k, _mm256_permute4x64_epi64(packed, 0xD8));
    }
    if (k < width) (k565 ? Pack16_SSE2 : Pack15_SSE2)(bgr0 + 4 * k, width - k, dst + 2 * k);
}

KALMO_AVX2 void UnpackYuy2_AVX2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    UnpackYuv<1>(row, x, count, bgr0);
}

KALMO_AVX2 void UnpackUyvy_AVX2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    UnpackYuv<0>(row, x, count, bgr0);
}

KALMO_AVX2 void UnpackRgb32_AVX2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    const uint8_t *p = row + 4 * static_cast<int64_t>(x);
    const __m256i mask = _mm256_set1_epi32(0x00FFFFFF);
    int32_t k = 0;
    for (; k + 8 <= count; k += 8) Store(bgr0 + 4 * k, _mm256_and_si256(Load(p + 4 * k), mask));
    if (k < count) UnpackRgb32_SSE2(row, x + k, count - k, bgr0 + 4 * k);
}

KALMO_AVX2 void UnpackRgb24_AVX2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    static constexpr int8_t kSpread[16] = {0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1};
    const uint8_t *p = row + 3 * static_cast<int64_t>(x);
    int32_t k = 0;
    // Eight pixels from two 16-byte loads 12 bytes apart: the last of a run go to SSE2.
    for (; k + 10 <= count; k += 8) {
        const uint8_t *s = p + 3 * k;
        const __m256i v =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 12)), 1);
        Store(bgr0 + 4 * k, Shuffle(v, kSpread));
    }
    if (k < count) UnpackRgb24_SSE2(row, x + k, count - k, bgr0 + 4 * k);
}

KALMO_AVX2 void UnpackRgb16_AVX2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    Unpack16<true>(row, x, count, bgr0);
}

KALMO_AVX2 void UnpackRgb15_AVX2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    Unpack16<false>(row, x, count, bgr0);
}

// Unpacked pixels column and column + 1.
KALMO_AVX2 inline __m128i Pair(const uint8_t *bgr0, int32_t column) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(bgr0 + 4 * static_cast<int64_t>(column)));
}

// Four pixels a step, as the SSE2 row does two.
KALMO_AVX2 void StretchHorizontal_AVX2(const uint8_t *bgr0, const int32_t *lo, const uint64_t *weights, int32_t width,
                                       int16_t *taps) {
    const __m256i zero = _mm256_setzero_si256(), bias = _mm256_set1_epi16(-32768);
    int32_t k = 0;
    for (; k + 4 <= width; k += 4) {
        const __m128i pq01 = _mm_unpacklo_epi32(Pair(bgr0, lo[k]), Pair(bgr0, lo[k + 1]));  // p0 p1 q0 q1
        const __m128i pq23 = _mm_unpacklo_epi32(Pair(bgr0, lo[k + 2]), Pair(bgr0, lo[k + 3]));
        const __m256i pq = _mm256_inserti128_si256(_mm256_castsi128_si256(pq01), pq23, 1);
        const __m256i p = _mm256_unpacklo_epi8(pq, zero), q = _mm256_unpackhi_epi8(pq, zero);
        const __m256i h =
            _mm256_add_epi16(_mm256_slli_epi16(p, 8), _mm256_mullo_epi16(_mm256_sub_epi16(q, p), Load(weights + k)));
        Store(taps + 4 * k, _mm256_xor_si256(h, bias));
    }
    if (k < width) StretchHorizontal_SSE2(bgr0, lo + k, weights + k, width - k, taps + 4 * k);
}

// Four pixels a step from 32 contiguous bytes p0 q0 p1 q1 | p2 q2 p3 q3.
KALMO_AVX2 void StretchHorizontal2_AVX2(const uint8_t *bgr0, const uint64_t *weights, int32_t width, int16_t *taps) {
    const __m256i zero = _mm256_setzero_si256(), bias = _mm256_set1_epi16(-32768);
    int32_t k = 0;
    for (; k + 4 <= width; k += 4) {
        const __m256i pq = _mm256_shuffle_epi32(Load(bgr0 + 8 * k), 0xD8);  // p0 p1 q0 q1 | p2 p3 q2 q3
        const __m256i p = _mm256_unpacklo_epi8(pq, zero), q = _mm256_unpackhi_epi8(pq, zero);
        const __m256i h =
            _mm256_add_epi16(_mm256_slli_epi16(p, 8), _mm256_mullo_epi16(_mm256_sub_epi16(q, p), Load(weights + k)));
        Store(taps + 4 * k, _mm256_xor_si256(h, bias));
    }
    if (k < width) StretchHorizontal2_SSE2(bgr0 + 8 * k, weights + k, width - k, taps + 4 * k);
}

KALMO_AVX2 void StretchVertical_AVX2(const int16_t *top, const int16_t *bottom, uint32_t weight, int32_t width,
                                     uint8_t *bgr0) {
    const __m256i weights = _mm256_set1_epi32(static_cast<int32_t>((weight << 16) | (256 - weight)));
    const int32_t values = 4 * width;
    int32_t i = 0;
    for (; i + 32 <= values; i += 32) {
        const __m256i packed =
            _mm256_packus_epi16(Blend16(top + i, bottom + i, weights), Blend16(top + i + 16, bottom + i + 16, weights));
        Store(bgr0 + i, _mm256_permute4x64_epi64(packed, 0xD8));
    }
    if (i < values) StretchVertical_SSE2(top + i, bottom + i, weight, (values - i) / 4, bgr0 + i);
}

// Four pixels of one row pair: the 16-bit sums of their four pixels' channels, the pair of each
// row added by maddubs once its bytes lie side by side.
KALMO_AVX2 inline __m256i BoxSum4(const uint8_t *top, const uint8_t *bottom) {
    static constexpr int8_t kSideBySide[16] = {0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15};
    const __m256i ones = _mm256_set1_epi8(1);
    return _mm256_add_epi16(_mm256_maddubs_epi16(Shuffle(Load(top), kSideBySide), ones),
                            _mm256_maddubs_epi16(Shuffle(Load(bottom), kSideBySide), ones));
}

// Eight pixels a step.
KALMO_AVX2 void StretchBox_AVX2(const uint8_t *top, const uint8_t *bottom, int32_t width, uint8_t *bgr0) {
    const __m256i two = _mm256_set1_epi16(2);
    int32_t k = 0;
    for (; k + 8 <= width; k += 8) {
        const __m256i a = _mm256_srli_epi16(_mm256_add_epi16(BoxSum4(top + 8 * k, bottom + 8 * k), two), 2);
        const __m256i b = _mm256_srli_epi16(_mm256_add_epi16(BoxSum4(top + 8 * k + 32, bottom + 8 * k + 32), two), 2);
        Store(bgr0 + 4 * k, _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
    }
    if (k < width) StretchBox_SSE2(top + 8 * k, bottom + 8 * k, width - k, bgr0 + 4 * k);
}

KALMO_AVX2 void Pack24_AVX2(const uint8_t *bgr0, int32_t width, uint8_t *dst) {
    static constexpr int8_t kSqueeze[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1};
    const __m256i order = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    int32_t k = 0;
    // Eight pixels in 24 bytes, stored as 32 while the next eight overwrite the spare 8.
    for (; k + 11 <= width; k += 8)
        Store(dst + 3 * k, _mm256_permutevar8x32_epi32(Shuffle(Load(bgr0 + 4 * k), kSqueeze), order));
    if (k < width) Pack24_SSE2(bgr0 + 4 * k, width - k, dst + 3 * k);
}

KALMO_AVX2 void Pack16_AVX2(const uint8_t *bgr0, int32_t width, uint8_t *dst) { Pack16<true>(bgr0, width, dst); }

KALMO_AVX2 void Pack15_AVX2(const uint8_t *bgr0, int32_t width, uint8_t *dst) { Pack16<false>(bgr0, width, dst); }

}  // namespace

void StretchRowsInitAvx2(StretchRows *rows) {
    *rows = StretchRows{
        {UnpackYuy2_AVX2, UnpackUyvy_AVX2, UnpackRgb32_AVX2, UnpackRgb24_AVX2, UnpackRgb16_AVX2, UnpackRgb15_AVX2},
        StretchHorizontal_AVX2,
        StretchHorizontal2_AVX2,
        StretchVertical_AVX2,
        StretchBox_AVX2,
        {Pack24_AVX2, Pack16_AVX2, Pack15_AVX2}};
}

}  // namespace kalmo::platform
#endif
