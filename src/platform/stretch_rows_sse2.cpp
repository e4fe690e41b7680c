// SSE2 rows of the stretch, C on the tails.
#include "platform/stretch_rows.h"

#if KALMO_X86
#include <immintrin.h>

namespace kalmo::platform {
namespace {

KALMO_SSE2 inline __m128i Load(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
KALMO_SSE2 inline void Store(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }

// ---- YUV -----------------------------------------------------------------------------------
// The device's step in 16-bit lanes, exact: with c = y - 16, d = u - 128, e = v - 128,
//   (298c + 409e + 128) >> 8        = c + e  + ((42c + 153e + 128) >> 8)
//   (298c - 100d - 208e + 128) >> 8 = c - e  + ((42c - 100d + 48e + 128) >> 8)
//   (298c + 516d + 128) >> 8        = c + 2d + ((42c + 4d + 128) >> 8)
// since (256k + r) >> 8 is k + (r >> 8); every r stays within -20128 .. 29597.

// A multiplier the compiler cannot see, so each product stays one multiply: GCC turns
// multiplies by known small constants into chains of shifts and adds, longer than the multiply.
KALMO_SSE2 inline __m128i Multiplier(int16_t k) {
    __m128i v = _mm_set1_epi16(k);
    asm("" : "+x"(v));
    return v;
}

// Eight pixels from c (8 lanes) and d, e (each pair's value in both of its lanes) to B, G, R, 0.
KALMO_SSE2 inline void YuvToBgr0x8(__m128i c, __m128i d, __m128i e, uint8_t *out) {
    const __m128i c42 = _mm_add_epi16(_mm_mullo_epi16(c, Multiplier(42)), _mm_set1_epi16(128));
    const __m128i r =
        _mm_add_epi16(_mm_add_epi16(c, e), _mm_srai_epi16(_mm_add_epi16(c42, _mm_mullo_epi16(e, Multiplier(153))), 8));
    const __m128i gChroma = _mm_add_epi16(_mm_mullo_epi16(d, Multiplier(-100)), _mm_mullo_epi16(e, Multiplier(48)));
    const __m128i g = _mm_add_epi16(_mm_sub_epi16(c, e), _mm_srai_epi16(_mm_add_epi16(c42, gChroma), 8));
    const __m128i b = _mm_add_epi16(_mm_add_epi16(c, _mm_add_epi16(d, d)),
                                    _mm_srai_epi16(_mm_add_epi16(c42, _mm_slli_epi16(d, 2)), 8));
    // packus clamps to 0..255, as the C step does: B0..B7 R0..R7 and G0..G7 0..0.
    const __m128i br = _mm_packus_epi16(b, r), g0 = _mm_packus_epi16(g, _mm_setzero_si128());
    const __m128i bg = _mm_unpacklo_epi8(br, g0), r0 = _mm_unpackhi_epi8(br, g0);
    Store(out, _mm_unpacklo_epi16(bg, r0));
    Store(out + 16, _mm_unpackhi_epi16(bg, r0));
}

// kLumaHigh: luma in the high byte of each 16-bit lane (UYVY), else in the low byte (YUY2).
template <bool kLumaHigh>
KALMO_SSE2 inline void UnpackYuv(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    constexpr StretchUnpackFn tail = kLumaHigh ? UnpackUyvy_C : UnpackYuy2_C;
    if ((x & 1) != 0) {  // the odd pixel of the first pair alone, so the vectors start on a pair
        tail(row, x, 1, bgr0);
        ++x;
        --count;
        bgr0 += 4;
    }
    const __m128i low = _mm_set1_epi16(0xFF);
    int32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m128i px = Load(row + 2 * static_cast<int64_t>(x + k));
        const __m128i luma = kLumaHigh ? _mm_srli_epi16(px, 8) : _mm_and_si128(px, low);
        const __m128i chroma = _mm_sub_epi16(kLumaHigh ? _mm_and_si128(px, low) : _mm_srli_epi16(px, 8),
                                             _mm_set1_epi16(128));  // d0 e0 d1 e1 ...
        const __m128i d = _mm_shufflehi_epi16(_mm_shufflelo_epi16(chroma, 0xA0), 0xA0);
        const __m128i e = _mm_shufflehi_epi16(_mm_shufflelo_epi16(chroma, 0xF5), 0xF5);
        YuvToBgr0x8(_mm_sub_epi16(luma, _mm_set1_epi16(16)), d, e, bgr0 + 4 * k);
    }
    if (k < count) tail(row, x + k, count - k, bgr0 + 4 * k);
}

// ---- RGB -----------------------------------------------------------------------------------

// Four 3-byte pixels from the low 12 bytes of v to four B, G, R, 0 dwords.
KALMO_SSE2 inline __m128i Bgr0FromBgr(__m128i v) {
    // 64-bit lanes: bytes 0-7 and 6-13, each holding two pixels at bytes 0-2 and 3-5.
    const __m128i pairs = _mm_unpacklo_epi64(v, _mm_srli_si128(v, 6));
    return _mm_or_si128(_mm_and_si128(pairs, _mm_set1_epi64x(0x0000000000FFFFFF)),
                        _mm_and_si128(_mm_slli_epi64(pairs, 8), _mm_set1_epi64x(0x00FFFFFF00000000)));
}

// 5-bit and 6-bit fields in 16-bit lanes, widened by repeating their top bits.
KALMO_SSE2 inline __m128i Widen5(__m128i f) { return _mm_or_si128(_mm_slli_epi16(f, 3), _mm_srli_epi16(f, 2)); }
KALMO_SSE2 inline __m128i Widen6(__m128i f) { return _mm_or_si128(_mm_slli_epi16(f, 2), _mm_srli_epi16(f, 4)); }

template <bool k565>
KALMO_SSE2 inline void Unpack16(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    const uint8_t *p = row + 2 * static_cast<int64_t>(x);
    const __m128i five = _mm_set1_epi16(31);
    int32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m128i v = Load(p + 2 * k);
        const __m128i b = Widen5(_mm_and_si128(v, five));
        const __m128i g = k565 ? Widen6(_mm_and_si128(_mm_srli_epi16(v, 5), _mm_set1_epi16(63)))
                               : Widen5(_mm_and_si128(_mm_srli_epi16(v, 5), five));
        const __m128i r = Widen5(_mm_and_si128(_mm_srli_epi16(v, k565 ? 11 : 10), five));
        const __m128i bg = _mm_or_si128(b, _mm_slli_epi16(g, 8));
        Store(bgr0 + 4 * k, _mm_unpacklo_epi16(bg, r));
        Store(bgr0 + 4 * k + 16, _mm_unpackhi_epi16(bg, r));
    }
    if (k < count) (k565 ? UnpackRgb16_C : UnpackRgb15_C)(row, x + k, count - k, bgr0 + 4 * k);
}

// ---- blend, pack ---------------------------------------------------------------------------

// Biased lanes t - 32768 and b - 32768 through madd: (t - 32768)(256 - w) + (b - 32768)w is the
// sum less 32768 * 256, so adding 32768 * 257 gives the sum plus the rounding 32768.
KALMO_SSE2 inline __m128i Blend8(const int16_t *top, const int16_t *bottom, __m128i weights) {
    const __m128i t = Load(top), b = Load(bottom), round = _mm_set1_epi32(32768 * 257);
    const __m128i lo = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(t, b), weights), round), 16);
    const __m128i hi = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(t, b), weights), round), 16);
    return _mm_packs_epi32(lo, hi);
}

// Four B, G, R, x dwords to 5:6:5 or 5:5:5 in the low 16 bits of each.
template <bool k565>
KALMO_SSE2 inline __m128i Pack16x4(__m128i v) {
    if (k565)
        return _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 3), _mm_set1_epi32(0x001F)),
                                         _mm_and_si128(_mm_srli_epi32(v, 5), _mm_set1_epi32(0x07E0))),
                            _mm_and_si128(_mm_srli_epi32(v, 8), _mm_set1_epi32(0xF800)));
    return _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 3), _mm_set1_epi32(0x001F)),
                                     _mm_and_si128(_mm_srli_epi32(v, 6), _mm_set1_epi32(0x03E0))),
                        _mm_and_si128(_mm_srli_epi32(v, 9), _mm_set1_epi32(0x7C00)));
}

template <bool k565>
KALMO_SSE2 inline void Pack16(const uint8_t *bgr0, int32_t width, uint8_t *dst) {
    int32_t k = 0;
    for (; k + 8 <= width; k += 8) {
        __m128i a = Pack16x4<k565>(Load(bgr0 + 4 * k)), b = Pack16x4<k565>(Load(bgr0 + 4 * k + 16));
        if (k565) {  // sign-extended, so the signed pack keeps bit 15
            a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
            b = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
        }
        Store(dst + 2 * k, _mm_packs_epi32(a, b));
    }
    if (k < width) (k565 ? Pack16_C : Pack15_C)(bgr0 + 4 * k, width - k, dst + 2 * k);
}

}  // namespace

KALMO_SSE2 void UnpackYuy2_SSE2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    UnpackYuv<false>(row, x, count, bgr0);
}

KALMO_SSE2 void UnpackUyvy_SSE2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    UnpackYuv<true>(row, x, count, bgr0);
}

KALMO_SSE2 void UnpackRgb32_SSE2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    const uint8_t *p = row + 4 * static_cast<int64_t>(x);
    const __m128i mask = _mm_set1_epi32(0x00FFFFFF);
    int32_t k = 0;
    for (; k + 4 <= count; k += 4) Store(bgr0 + 4 * k, _mm_and_si128(Load(p + 4 * k), mask));
    if (k < count) UnpackRgb32_C(row, x + k, count - k, bgr0 + 4 * k);
}

KALMO_SSE2 void UnpackRgb24_SSE2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    const uint8_t *p = row + 3 * static_cast<int64_t>(x);
    int32_t k = 0;
    // Each load takes 16 bytes for 12, so the last pixels of a run go to C.
    for (; k + 6 <= count; k += 4) Store(bgr0 + 4 * k, Bgr0FromBgr(Load(p + 3 * k)));
    if (k < count) UnpackRgb24_C(row, x + k, count - k, bgr0 + 4 * k);
}

KALMO_SSE2 void UnpackRgb16_SSE2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    Unpack16<true>(row, x, count, bgr0);
}

KALMO_SSE2 void UnpackRgb15_SSE2(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    Unpack16<false>(row, x, count, bgr0);
}

// p * (256 - w) + q * w as (p << 8) + (q - p) * w: 16-bit lanes wrap, and the sum fits them.
KALMO_SSE2 void StretchHorizontal_SSE2(const uint8_t *bgr0, const int32_t *lo, const uint64_t *weights, int32_t width,
                                       int16_t *taps) {
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(-32768);
    int32_t k = 0;
    for (; k + 2 <= width; k += 2) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(bgr0 + 4 * static_cast<int64_t>(lo[k])));
        const __m128i b =
            _mm_loadl_epi64(reinterpret_cast<const __m128i *>(bgr0 + 4 * static_cast<int64_t>(lo[k + 1])));
        const __m128i pq = _mm_unpacklo_epi32(a, b);  // p0 p1 q0 q1
        const __m128i p = _mm_unpacklo_epi8(pq, zero), q = _mm_unpackhi_epi8(pq, zero);
        const __m128i h = _mm_add_epi16(_mm_slli_epi16(p, 8), _mm_mullo_epi16(_mm_sub_epi16(q, p), Load(weights + k)));
        Store(taps + 4 * k, _mm_xor_si128(h, bias));
    }
    if (k < width) StretchHorizontal_C(bgr0, lo + k, weights + k, width - k, taps + 4 * k);
}

// Two pixels a step from 16 contiguous bytes p0 q0 p1 q1.
KALMO_SSE2 void StretchHorizontal2_SSE2(const uint8_t *bgr0, const uint64_t *weights, int32_t width, int16_t *taps) {
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(-32768);
    int32_t k = 0;
    for (; k + 2 <= width; k += 2) {
        const __m128i pq = _mm_shuffle_epi32(Load(bgr0 + 8 * k), 0xD8);  // p0 p1 q0 q1
        const __m128i p = _mm_unpacklo_epi8(pq, zero), q = _mm_unpackhi_epi8(pq, zero);
        const __m128i h = _mm_add_epi16(_mm_slli_epi16(p, 8), _mm_mullo_epi16(_mm_sub_epi16(q, p), Load(weights + k)));
        Store(taps + 4 * k, _mm_xor_si128(h, bias));
    }
    if (k < width) StretchHorizontal2_C(bgr0 + 8 * k, weights + k, width - k, taps + 4 * k);
}

KALMO_SSE2 void StretchVertical_SSE2(const int16_t *top, const int16_t *bottom, uint32_t weight, int32_t width,
                                     uint8_t *bgr0) {
    const __m128i weights = _mm_set1_epi32(static_cast<int32_t>((weight << 16) | (256 - weight)));
    const int32_t values = 4 * width;
    int32_t i = 0;
    for (; i + 16 <= values; i += 16)
        Store(bgr0 + i,
              _mm_packus_epi16(Blend8(top + i, bottom + i, weights), Blend8(top + i + 8, bottom + i + 8, weights)));
    if (i < values) StretchVertical_C(top + i, bottom + i, weight, (values - i) / 4, bgr0 + i);
}

// Two pixels of one row pair: the 16-bit sums of their four pixels' channels.
KALMO_SSE2 inline __m128i BoxSum2(const uint8_t *top, const uint8_t *bottom) {
    const __m128i zero = _mm_setzero_si128(), t = Load(top), b = Load(bottom);
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(t, zero), _mm_unpacklo_epi8(b, zero));  // p0 q0
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(t, zero), _mm_unpackhi_epi8(b, zero));  // p1 q1
    return _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
}

// Four pixels a step.
KALMO_SSE2 void StretchBox_SSE2(const uint8_t *top, const uint8_t *bottom, int32_t width, uint8_t *bgr0) {
    const __m128i two = _mm_set1_epi16(2);
    int32_t k = 0;
    for (; k + 4 <= width; k += 4) {
        const __m128i a = _mm_srli_epi16(_mm_add_epi16(BoxSum2(top + 8 * k, bottom + 8 * k), two), 2);
        const __m128i b = _mm_srli_epi16(_mm_add_epi16(BoxSum2(top + 8 * k + 16, bottom + 8 * k + 16), two), 2);
        Store(bgr0 + 4 * k, _mm_packus_epi16(a, b));
    }
    if (k < width) StretchBox_C(top + 8 * k, bottom + 8 * k, width - k, bgr0 + 4 * k);
}

KALMO_SSE2 void Pack24_SSE2(const uint8_t *bgr0, int32_t width, uint8_t *dst) {
    int32_t k = 0;
    // Four pixels in 12 bytes, stored as 16 while the next four overwrite the spare 4.
    for (; k + 6 <= width; k += 4) {
        const __m128i v = Load(bgr0 + 4 * k);
        // 64-bit lanes of two pixels each in 6 bytes; then lane 1 moved down against lane 0.
        const __m128i pairs = _mm_or_si128(_mm_and_si128(v, _mm_set1_epi64x(0x0000000000FFFFFF)),
                                           _mm_and_si128(_mm_srli_epi64(v, 8), _mm_set1_epi64x(0x0000FFFFFF000000)));
        Store(dst + 3 * k, _mm_or_si128(_mm_move_epi64(pairs), _mm_slli_si128(_mm_unpackhi_epi64(pairs, pairs), 6)));
    }
    if (k < width) Pack24_C(bgr0 + 4 * k, width - k, dst + 3 * k);
}

KALMO_SSE2 void Pack16_SSE2(const uint8_t *bgr0, int32_t width, uint8_t *dst) { Pack16<true>(bgr0, width, dst); }

KALMO_SSE2 void Pack15_SSE2(const uint8_t *bgr0, int32_t width, uint8_t *dst) { Pack16<false>(bgr0, width, dst); }

void StretchRowsInitSse2(StretchRows *rows) {
    *rows = StretchRows{
        {UnpackYuy2_SSE2, UnpackUyvy_SSE2, UnpackRgb32_SSE2, UnpackRgb24_SSE2, UnpackRgb16_SSE2, UnpackRgb15_SSE2},
        StretchHorizontal_SSE2,
        StretchHorizontal2_SSE2,
        StretchVertical_SSE2,
        StretchBox_SSE2,
        {Pack24_SSE2, Pack16_SSE2, Pack15_SSE2}};
}

}  // namespace kalmo::platform
#endif
