// SSE2 rows of the converters: 16 pixels per step (8 for the 16-bit RGB rows), C on the tail.
#include "convert/convert_rows.h"

#if KALMO_X86
#include <immintrin.h>

#include <cstring>

namespace kalmo {
namespace {

KALMO_SSE2 inline __m128i Load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
KALMO_SSE2 inline __m128i Load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
KALMO_SSE2 inline void Store16(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
KALMO_SSE2 inline __m128i Load4(const uint8_t *p) {
    int32_t word;
    std::memcpy(&word, p, 4);
    return _mm_cvtsi32_si128(word);
}
// madd constant: c0 multiplies the even 16-bit lane of each pair, c1 the odd one.
KALMO_SSE2 inline __m128i Pair(int16_t c0, int16_t c1) { return _mm_set_epi16(c1, c0, c1, c0, c1, c0, c1, c0); }

// B, G and R of 8 pixels as 16-bit lanes (not yet clamped), from luma and per-pixel chroma.
struct Bgr16 {
    __m128i b, g, r;
};
KALMO_SSE2 inline Bgr16 ComputeBgr(__m128i luma, __m128i u, __m128i v) {
    const __m128i yy = _mm_mullo_epi16(_mm_sub_epi16(luma, _mm_set1_epi16(16)), _mm_set1_epi16(74));
    const __m128i uu = _mm_sub_epi16(u, _mm_set1_epi16(128));
    const __m128i vv = _mm_sub_epi16(v, _mm_set1_epi16(128));
    const __m128i guv = _mm_adds_epi16(_mm_mullo_epi16(uu, _mm_set1_epi16(25)), _mm_mullo_epi16(vv, _mm_set1_epi16(52)));
    return {_mm_srai_epi16(_mm_adds_epi16(yy, _mm_mullo_epi16(uu, _mm_set1_epi16(129))), 6),
            _mm_srai_epi16(_mm_subs_epi16(yy, guv), 6),
            _mm_srai_epi16(_mm_adds_epi16(yy, _mm_mullo_epi16(vv, _mm_set1_epi16(102))), 6)};
}

// 16 pixels as four vectors of B, G, R, 0 dwords.
KALMO_SSE2 inline void Bgr0x16(const uint8_t *y, const uint8_t *u, const uint8_t *v, __m128i out[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i luma = Load16(y);
    const __m128i cb = _mm_unpacklo_epi8(Load8(u), zero);
    const __m128i cr = _mm_unpacklo_epi8(Load8(v), zero);
    const Bgr16 lo = ComputeBgr(_mm_unpacklo_epi8(luma, zero), _mm_unpacklo_epi16(cb, cb), _mm_unpacklo_epi16(cr, cr));
    const Bgr16 hi = ComputeBgr(_mm_unpackhi_epi8(luma, zero), _mm_unpackhi_epi16(cb, cb), _mm_unpackhi_epi16(cr, cr));
    const __m128i b = _mm_packus_epi16(lo.b, hi.b);  // packus clamps to 0..255
    const __m128i g = _mm_packus_epi16(lo.g, hi.g);
    const __m128i r = _mm_packus_epi16(lo.r, hi.r);
    const __m128i bgLo = _mm_unpacklo_epi8(b, g), bgHi = _mm_unpackhi_epi8(b, g);
    const __m128i r0Lo = _mm_unpacklo_epi8(r, zero), r0Hi = _mm_unpackhi_epi8(r, zero);
    out[0] = _mm_unpacklo_epi16(bgLo, r0Lo);
    out[1] = _mm_unpackhi_epi16(bgLo, r0Lo);
    out[2] = _mm_unpacklo_epi16(bgHi, r0Hi);
    out[3] = _mm_unpackhi_epi16(bgHi, r0Hi);
}

KALMO_SSE2 void UyvyRow_SSE2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    const int32_t whole = width & ~15;
    for (int32_t x = 0; x < whole; x += 16) {
        const __m128i uv = _mm_unpacklo_epi8(Load8(u + x / 2), Load8(v + x / 2));  // U0 V0 U1 V1 ...
        const __m128i luma = Load16(y + x);
        Store16(dst + 2 * x, _mm_unpacklo_epi8(uv, luma));
        Store16(dst + 2 * x + 16, _mm_unpackhi_epi8(uv, luma));
    }
    if (whole < width) UyvyRow_C(y + whole, u + whole / 2, v + whole / 2, dst + 2 * whole, width - whole);
}

KALMO_SSE2 void Rgb32Row_SSE2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    const int32_t whole = width & ~15;
    for (int32_t x = 0; x < whole; x += 16) {
        __m128i px[4];
        Bgr0x16(y + x, u + x / 2, v + x / 2, px);
        for (int32_t i = 0; i < 4; ++i) Store16(dst + 4 * x + 16 * i, px[i]);
    }
    if (whole < width) Rgb32Row_C(y + whole, u + whole / 2, v + whole / 2, dst + 4 * whole, width - whole);
}

// Each 8-byte store drops the pair's zero bytes and spills 2 bytes that the next store (or the
// pixel after the block) overwrites, so a block needs at least one more pixel after it.
KALMO_SSE2 void Rgb24Row_SSE2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    const int32_t whole = width > 0 ? ((width - 1) / 16) * 16 : 0;
    for (int32_t x = 0; x < whole; x += 16) {
        __m128i px[4];
        Bgr0x16(y + x, u + x / 2, v + x / 2, px);
        for (int32_t i = 0; i < 4; ++i) {
            const uint64_t q[2] = {static_cast<uint64_t>(_mm_cvtsi128_si64(px[i])),
                                   static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(px[i], px[i])))};
            for (int32_t k = 0; k < 2; ++k) {
                const uint64_t packed = (q[k] & 0xFFFFFFu) | ((q[k] >> 8) & 0xFFFFFF000000u);
                std::memcpy(dst + 3 * x + 12 * i + 6 * k, &packed, 8);
            }
        }
    }
    if (whole < width) Rgb24Row_C(y + whole, u + whole / 2, v + whole / 2, dst + 3 * whole, width - whole);
}

// The 16-bit RGB rows work on (luma, chroma) pairs of 16-bit lanes, one pair per 32-bit lane,
// both scaled by 8: madd with (luma, chroma) coefficients then gives 8 x (t + c), whose high
// 16 bits are exactly (t + c) >> 13. Even pixels and odd pixels go in separate vectors with
// the same chroma, so no chroma is doubled, and merging the high halves restores pixel order.
KALMO_SSE2 inline __m128i HighHalves(__m128i even, __m128i odd) {
    return _mm_or_si128(_mm_srli_epi32(even, 16), _mm_and_si128(odd, _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u))));
}
KALMO_SSE2 inline __m128i Term(__m128i even, __m128i odd, __m128i coeff) {
    return HighHalves(_mm_madd_epi16(even, coeff), _mm_madd_epi16(odd, coeff));
}
// 4 chroma samples as (C - 128) x 8 in the high half of each 32-bit lane, 0 in the low half.
KALMO_SSE2 inline __m128i ChromaHigh(const uint8_t *c) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i high = _mm_unpacklo_epi16(zero, _mm_unpacklo_epi8(Load4(c), zero));
    return _mm_sub_epi32(_mm_slli_epi32(high, 3), _mm_set1_epi32(1024 << 16));
}

// The three colours' carries of 8 pixels from one running sum. Only a term's low three bits
// matter (carries are sums modulo 8), so they share a 16-bit lane: blue at bit 0, green at
// bit 6, red at bit 12. The running sum plus carryIn reaches at most 8 x 7 + 7, so blue and
// green stay in their 6 bits; red is on top, where overflow out of the lane keeps the sum
// modulo 8. kCarryMask keeps each colour's low three bits.
constexpr int16_t kCarryMask = 0x7000 | 0x01C0 | 0x0007;

KALMO_SSE2 inline __m128i PackLowBits(__m128i r, __m128i g, __m128i b) {
    const __m128i seven = _mm_set1_epi16(7);
    return _mm_or_si128(_mm_or_si128(_mm_and_si128(b, seven), _mm_slli_epi16(_mm_and_si128(g, seven), 6)),
                        _mm_slli_epi16(r, 12));
}

// Each pixel's packed carries: the running sum of the earlier pixels' bits plus carryIn (in
// every lane), modulo 8 per colour. carryIn becomes the carries after the 8th pixel.
KALMO_SSE2 inline __m128i Carries(__m128i bits, __m128i *carryIn) {
    const __m128i mask = _mm_set1_epi16(kCarryMask);
    __m128i sum = _mm_add_epi16(bits, _mm_slli_si128(bits, 2));
    sum = _mm_add_epi16(sum, _mm_slli_si128(sum, 4));
    sum = _mm_add_epi16(sum, _mm_slli_si128(sum, 8));
    const __m128i carry = _mm_and_si128(_mm_add_epi16(_mm_sub_epi16(sum, bits), *carryIn), mask);
    const __m128i last = _mm_shufflehi_epi16(_mm_add_epi16(sum, *carryIn), 0xFF);
    *carryIn = _mm_and_si128(_mm_unpackhi_epi64(last, last), mask);
    return carry;
}

KALMO_SSE2 inline __m128i Clamp255(__m128i x) {
    return _mm_min_epi16(_mm_max_epi16(x, _mm_setzero_si128()), _mm_set1_epi16(255));
}

template <bool kRgb555>
KALMO_SSE2 void DitherRow_SSE2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    const __m128i zero = _mm_setzero_si128();
    __m128i carries = zero;
    const int32_t whole = width & ~7;
    for (int32_t x = 0; x < whole; x += 8) {
        // (Y - 16) x 8: the low halves hold the even pixels, the high halves the odd ones.
        const __m128i luma =
            _mm_sub_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(Load8(y + x), zero), 3), _mm_set1_epi16(128));
        const __m128i lumaEven = _mm_and_si128(luma, _mm_set1_epi32(0xFFFF)), lumaOdd = _mm_srli_epi32(luma, 16);
        const __m128i cu = ChromaHigh(u + x / 2), cv = ChromaHigh(v + x / 2);
        const __m128i evenU = _mm_or_si128(lumaEven, cu), oddU = _mm_or_si128(lumaOdd, cu);
        const __m128i evenV = _mm_or_si128(lumaEven, cv), oddV = _mm_or_si128(lumaOdd, cv);
        const __m128i rTerm = Term(evenV, oddV, Pair(9535, 13074));
        const __m128i bTerm = Term(evenU, oddU, Pair(9535, 16531));
        // Green has three terms: luma and U in one madd, V (the same for both pixels) added
        // in 32 bits before the high halves are taken.
        const __m128i greenV = _mm_madd_epi16(cv, Pair(0, -6660));
        const __m128i coeffG = Pair(9535, -3203);
        const __m128i gTerm = HighHalves(_mm_add_epi32(_mm_madd_epi16(evenU, coeffG), greenV),
                                         _mm_add_epi32(_mm_madd_epi16(oddU, coeffG), greenV));
        const __m128i seven = _mm_set1_epi16(7);
        const __m128i carry = Carries(PackLowBits(rTerm, gTerm, bTerm), &carries);
        const __m128i r = Clamp255(_mm_add_epi16(rTerm, _mm_srli_epi16(carry, 12)));
        const __m128i g = Clamp255(_mm_add_epi16(gTerm, _mm_and_si128(_mm_srli_epi16(carry, 6), seven)));
        const __m128i b = Clamp255(_mm_add_epi16(bTerm, _mm_and_si128(carry, seven)));
        __m128i pixel;
        if constexpr (kRgb555) {
            pixel = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(r, _mm_set1_epi16(0xF8)), 7),
                                 _mm_slli_epi16(_mm_and_si128(g, _mm_set1_epi16(0xF8)), 2));
        } else {
            pixel = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(r, _mm_set1_epi16(0xF8)), 8),
                                 _mm_slli_epi16(_mm_and_si128(g, _mm_set1_epi16(0xFC)), 3));
        }
        Store16(dst + 2 * x, _mm_or_si128(pixel, _mm_srli_epi16(b, 3)));
    }
    if (whole < width) {
        const int32_t packed = _mm_cvtsi128_si32(carries);
        DitherCarry carry{(packed >> 12) & 7, (packed >> 6) & 7, packed & 7};
        DitherRow_C(y + whole, u + whole / 2, v + whole / 2, dst + 2 * whole, width - whole, &carry, kRgb555);
    }
}

}  // namespace

void ConvertRowsInitSse2(ConvertRows *rows) {
    rows->row[kConvertUyvy] = UyvyRow_SSE2;
    rows->row[kConvertRgb32] = Rgb32Row_SSE2;
    rows->row[kConvertRgb24] = Rgb24Row_SSE2;
    rows->row[kConvertRgb565] = DitherRow_SSE2<false>;
    rows->row[kConvertRgb555] = DitherRow_SSE2<true>;
}

}  // namespace kalmo
#endif
