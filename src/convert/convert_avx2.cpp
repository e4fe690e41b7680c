// AVX2 rows of the converters: 32 pixels per step (16 for the 16-bit RGB rows, which also have a
// row-pair kernel), C on the tail.
#include "convert/convert_rows.h"

#if KALMO_X86
#include <immintrin.h>

namespace kalmo {
namespace {

KALMO_AVX2 inline __m128i Load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
KALMO_AVX2 inline __m128i Load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
KALMO_AVX2 inline void Store32(uint8_t *p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
KALMO_AVX2 inline __m256i Pair(int16_t c0, int16_t c1) {
    return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(c1)) << 16) |
                                                  static_cast<uint16_t>(c0)));
}

// 16 luma samples as 16-bit lanes in pixel order.
KALMO_AVX2 inline __m256i Clamp255(__m256i x) {
    return _mm256_min_epi16(_mm256_max_epi16(x, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

KALMO_AVX2 inline __m256i Luma16(const uint8_t *y) { return _mm256_cvtepu8_epi16(Load16(y)); }
// 8 chroma samples, each doubled for its two pixels: 16-bit lanes in pixel order.
KALMO_AVX2 inline __m256i Chroma16(const uint8_t *c) {
    const __m128i samples = Load8(c);
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(samples, samples));
}

// 16 pixels as B, G, R, 0 dwords: pixels 0-7 in first, 8-15 in second.
KALMO_AVX2 inline void Bgr0x16(const uint8_t *y, const uint8_t *u, const uint8_t *v, __m256i *first,
                               __m256i *second) {
    const __m256i yy = _mm256_mullo_epi16(_mm256_sub_epi16(Luma16(y), _mm256_set1_epi16(16)), _mm256_set1_epi16(74));
    const __m256i uu = _mm256_sub_epi16(Chroma16(u), _mm256_set1_epi16(128));
    const __m256i vv = _mm256_sub_epi16(Chroma16(v), _mm256_set1_epi16(128));
    const __m256i guv =
        _mm256_adds_epi16(_mm256_mullo_epi16(uu, _mm256_set1_epi16(25)), _mm256_mullo_epi16(vv, _mm256_set1_epi16(52)));
    const __m256i b = Clamp255(_mm256_srai_epi16(_mm256_adds_epi16(yy, _mm256_mullo_epi16(uu, _mm256_set1_epi16(129))), 6));
    const __m256i g = Clamp255(_mm256_srai_epi16(_mm256_subs_epi16(yy, guv), 6));
    const __m256i r = Clamp255(_mm256_srai_epi16(_mm256_adds_epi16(yy, _mm256_mullo_epi16(vv, _mm256_set1_epi16(102))), 6));
    const __m256i bg = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
    const __m256i lo = _mm256_unpacklo_epi16(bg, r);  // pixels 0-3 | 8-11
    const __m256i hi = _mm256_unpackhi_epi16(bg, r);  // pixels 4-7 | 12-15
    *first = _mm256_permute2x128_si256(lo, hi, 0x20);
    *second = _mm256_permute2x128_si256(lo, hi, 0x31);
}

KALMO_AVX2 void UyvyRow_AVX2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    const int32_t whole = width & ~31;
    for (int32_t x = 0; x < whole; x += 32) {
        const __m128i cb = Load16(u + x / 2), cr = Load16(v + x / 2);
        const __m256i uv =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi8(cb, cr)), _mm_unpackhi_epi8(cb, cr), 1);
        const __m256i luma = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y + x));
        const __m256i lo = _mm256_unpacklo_epi8(uv, luma);  // pixels 0-7 | 16-23
        const __m256i hi = _mm256_unpackhi_epi8(uv, luma);  // pixels 8-15 | 24-31
        Store32(dst + 2 * x, _mm256_permute2x128_si256(lo, hi, 0x20));
        Store32(dst + 2 * x + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    if (whole < width) UyvyRow_C(y + whole, u + whole / 2, v + whole / 2, dst + 2 * whole, width - whole);
}

// Per-sample chroma terms doubled for their two pixels, within each 128-bit half.
KALMO_AVX2 inline __m256i DoubleLo(__m256i c) { return _mm256_unpacklo_epi16(c, c); }
KALMO_AVX2 inline __m256i DoubleHi(__m256i c) { return _mm256_unpackhi_epi16(c, c); }
KALMO_AVX2 inline void Store12(uint8_t *out, __m128i twelve) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), twelve);
}

// 32 pixels as clamped B, G and R bytes in pixel order. The chroma products are formed once
// per sample; luma goes in as [0-7 | 16-23] and [8-15 | 24-31], the order in which the
// in-lane unpacks double the chroma, and packus restores pixel order.
KALMO_AVX2 inline void Bgr32(const uint8_t *y, const uint8_t *u, const uint8_t *v, __m256i *b8, __m256i *g8,
                             __m256i *r8) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i luma = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y));
    const __m256i uu = _mm256_sub_epi16(_mm256_cvtepu8_epi16(Load16(u)), _mm256_set1_epi16(128));
    const __m256i vv = _mm256_sub_epi16(_mm256_cvtepu8_epi16(Load16(v)), _mm256_set1_epi16(128));
    const __m256i ub = _mm256_mullo_epi16(uu, _mm256_set1_epi16(129));
    const __m256i guv =
        _mm256_adds_epi16(_mm256_mullo_epi16(uu, _mm256_set1_epi16(25)), _mm256_mullo_epi16(vv, _mm256_set1_epi16(52)));
    const __m256i vr = _mm256_mullo_epi16(vv, _mm256_set1_epi16(102));
    const __m256i y16 = _mm256_set1_epi16(16), y74 = _mm256_set1_epi16(74);
    const __m256i yA = _mm256_mullo_epi16(_mm256_sub_epi16(_mm256_unpacklo_epi8(luma, zero), y16), y74);
    const __m256i yB = _mm256_mullo_epi16(_mm256_sub_epi16(_mm256_unpackhi_epi8(luma, zero), y16), y74);
    *b8 = _mm256_packus_epi16(_mm256_srai_epi16(_mm256_adds_epi16(yA, DoubleLo(ub)), 6),
                              _mm256_srai_epi16(_mm256_adds_epi16(yB, DoubleHi(ub)), 6));
    *g8 = _mm256_packus_epi16(_mm256_srai_epi16(_mm256_subs_epi16(yA, DoubleLo(guv)), 6),
                              _mm256_srai_epi16(_mm256_subs_epi16(yB, DoubleHi(guv)), 6));
    *r8 = _mm256_packus_epi16(_mm256_srai_epi16(_mm256_adds_epi16(yA, DoubleLo(vr)), 6),
                              _mm256_srai_epi16(_mm256_adds_epi16(yB, DoubleHi(vr)), 6));
}

// 32 pixels as B, G, R, 0 dwords, p[k] holding pixels 4k..4k+3 | 16+4k..16+4k+3.
KALMO_AVX2 inline void Bgr0x32(const uint8_t *y, const uint8_t *u, const uint8_t *v, __m256i p[4]) {
    __m256i b8, g8, r8;
    Bgr32(y, u, v, &b8, &g8, &r8);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i bgLo = _mm256_unpacklo_epi8(b8, g8), bgHi = _mm256_unpackhi_epi8(b8, g8);
    const __m256i rLo = _mm256_unpacklo_epi8(r8, zero), rHi = _mm256_unpackhi_epi8(r8, zero);
    p[0] = _mm256_unpacklo_epi16(bgLo, rLo);
    p[1] = _mm256_unpackhi_epi16(bgLo, rLo);
    p[2] = _mm256_unpacklo_epi16(bgHi, rHi);
    p[3] = _mm256_unpackhi_epi16(bgHi, rHi);
}

KALMO_AVX2 void Rgb32Row_AVX2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    int32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i p[4];
        Bgr0x32(y + x, u + x / 2, v + x / 2, p);
        uint8_t *out = dst + 4 * x;
        Store32(out, _mm256_permute2x128_si256(p[0], p[1], 0x20));
        Store32(out + 32, _mm256_permute2x128_si256(p[2], p[3], 0x20));
        Store32(out + 64, _mm256_permute2x128_si256(p[0], p[1], 0x31));
        Store32(out + 96, _mm256_permute2x128_si256(p[2], p[3], 0x31));
    }
    for (; x + 16 <= width; x += 16) {
        __m256i first, second;
        Bgr0x16(y + x, u + x / 2, v + x / 2, &first, &second);
        Store32(dst + 4 * x, first);
        Store32(dst + 4 * x + 32, second);
    }
    if (x < width) Rgb32Row_C(y + x, u + x / 2, v + x / 2, dst + 4 * x, width - x);
}

// Each 16-byte store carries 12 bytes and spills 4 that the next store (or the pixels after the
// block) overwrite, so a block needs at least two more pixels after it.
KALMO_AVX2 void Rgb24Row_AVX2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                             0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int32_t x = 0;
    for (; x + 32 + 2 <= width; x += 32) {
        __m256i p[4];
        Bgr0x32(y + x, u + x / 2, v + x / 2, p);
        uint8_t *out = dst + 3 * x;
        // In address order, so each spill is overwritten by the store after it.
        for (int32_t k = 0; k < 4; ++k) p[k] = _mm256_shuffle_epi8(p[k], squeeze);
        for (int32_t k = 0; k < 4; ++k) Store12(out + 12 * k, _mm256_castsi256_si128(p[k]));
        for (int32_t k = 0; k < 4; ++k) Store12(out + 48 + 12 * k, _mm256_extracti128_si256(p[k], 1));
    }
    for (; x + 16 + 2 <= width; x += 16) {
        __m256i first, second;
        Bgr0x16(y + x, u + x / 2, v + x / 2, &first, &second);
        first = _mm256_shuffle_epi8(first, squeeze);
        second = _mm256_shuffle_epi8(second, squeeze);
        uint8_t *out = dst + 3 * x;
        Store12(out, _mm256_castsi256_si128(first));
        Store12(out + 12, _mm256_extracti128_si256(first, 1));
        Store12(out + 24, _mm256_castsi256_si128(second));
        Store12(out + 36, _mm256_extracti128_si256(second, 1));
    }
    if (x < width) Rgb24Row_C(y + x, u + x / 2, v + x / 2, dst + 3 * x, width - x);
}

// The 16-bit RGB rows work on (luma, chroma) pairs of 16-bit lanes, one pair per 32-bit lane,
// both scaled by 8: madd with (luma, chroma) coefficients then gives 8 x (t + c), whose high
// 16 bits are exactly (t + c) >> 13. Even pixels and odd pixels go in separate vectors with
// the same chroma, so no chroma is doubled, and one blend of the high halves restores pixel
// order.
KALMO_AVX2 inline __m256i HighHalves(__m256i even, __m256i odd) {
    return _mm256_blend_epi16(_mm256_srli_epi32(even, 16), odd, 0xAA);
}
KALMO_AVX2 inline __m256i Term(__m256i even, __m256i odd, __m256i coeff) {
    return HighHalves(_mm256_madd_epi16(even, coeff), _mm256_madd_epi16(odd, coeff));
}
// 8 chroma samples as (C - 128) x 8 in the high half of each 32-bit lane, 0 in the low half.
KALMO_AVX2 inline __m256i ChromaHigh(const uint8_t *c) {
    return _mm256_sub_epi32(_mm256_slli_epi32(_mm256_cvtepu8_epi32(Load8(c)), 19), _mm256_set1_epi32(1024 << 16));
}

// Lane 7 of each 128-bit half copied to all of that half.
KALMO_AVX2 inline __m256i SpreadLast(__m256i x) {
    const __m256i high = _mm256_shufflehi_epi16(x, 0xFF);
    return _mm256_unpackhi_epi64(high, high);
}

// The three colours' carries of 16 pixels from one running sum. Only a term's low three bits
// matter (carries are sums modulo 8), so they are packed into one 16-bit lane: blue at bit 0,
// green at bit 6, red at bit 12. A running sum within a 128-bit half reaches at most 8 x 7, so
// blue and green stay in their 6 bits; red is on top, where overflow out of the lane keeps the
// sum modulo 8. kCarryMask keeps each colour's low three bits.
constexpr int16_t kCarryMask = 0x7000 | 0x01C0 | 0x0007;

KALMO_AVX2 inline __m256i PackLowBits(__m256i r, __m256i g, __m256i b) {
    const __m256i seven = _mm256_set1_epi16(7);
    return _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(b, seven), _mm256_slli_epi16(_mm256_and_si256(g, seven), 6)),
                           _mm256_slli_epi16(r, 12));
}

// Each pixel's packed carries: the running sum of the earlier pixels' bits plus carryIn (in
// every lane), modulo 8 per colour. carryIn becomes the carries after the 16th pixel. Every
// field stays below 64 before its mask: a half's sum at most 7 x 7, plus two masked values.
KALMO_AVX2 inline __m256i Carries(__m256i bits, __m256i *carryIn) {
    const __m256i mask = _mm256_set1_epi16(kCarryMask);
    __m256i sum = _mm256_add_epi16(bits, _mm256_slli_si256(bits, 2));
    sum = _mm256_add_epi16(sum, _mm256_slli_si256(sum, 4));
    sum = _mm256_add_epi16(sum, _mm256_slli_si256(sum, 8));  // within each half
    const __m256i halfTotals = _mm256_and_si256(SpreadLast(sum), mask);
    // The second half also carries the first half's bits. carryIn is added last, so the chain
    // from one step to the next is one add and one mask.
    const __m256i local = _mm256_add_epi16(_mm256_sub_epi16(sum, bits),
                                           _mm256_permute2x128_si256(halfTotals, halfTotals, 0x08));
    const __m256i carry = _mm256_and_si256(_mm256_add_epi16(local, *carryIn), mask);
    const __m256i total = _mm256_add_epi16(halfTotals, _mm256_permute2x128_si256(halfTotals, halfTotals, 0x01));
    *carryIn = _mm256_and_si256(_mm256_add_epi16(*carryIn, total), mask);
    return carry;
}

template <bool kRgb555>
KALMO_AVX2 void DitherRow_AVX2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    __m256i carries = _mm256_setzero_si256();
    const int32_t whole = width & ~15;
    for (int32_t x = 0; x < whole; x += 16) {
        // (Y - 16) x 8: the low halves hold the even pixels, the high halves the odd ones.
        const __m256i luma = _mm256_sub_epi16(_mm256_slli_epi16(Luma16(y + x), 3), _mm256_set1_epi16(128));
        const __m256i lumaOdd = _mm256_srli_epi32(luma, 16);
        const __m256i cu = ChromaHigh(u + x / 2), cv = ChromaHigh(v + x / 2);
        const __m256i evenU = _mm256_blend_epi16(luma, cu, 0xAA), oddU = _mm256_blend_epi16(lumaOdd, cu, 0xAA);
        const __m256i evenV = _mm256_blend_epi16(luma, cv, 0xAA), oddV = _mm256_blend_epi16(lumaOdd, cv, 0xAA);
        const __m256i rTerm = Term(evenV, oddV, Pair(9535, 13074));
        const __m256i bTerm = Term(evenU, oddU, Pair(9535, 16531));
        // Green has three terms: luma and U in one madd, V (the same for both pixels) added
        // in 32 bits before the high halves are taken.
        const __m256i greenV = _mm256_madd_epi16(cv, Pair(0, -6660));
        const __m256i coeffG = Pair(9535, -3203);
        const __m256i gTerm = HighHalves(_mm256_add_epi32(_mm256_madd_epi16(evenU, coeffG), greenV),
                                         _mm256_add_epi32(_mm256_madd_epi16(oddU, coeffG), greenV));
        const __m256i seven = _mm256_set1_epi16(7);
        const __m256i carry = Carries(PackLowBits(rTerm, gTerm, bTerm), &carries);
        const __m256i r = Clamp255(_mm256_add_epi16(rTerm, _mm256_srli_epi16(carry, 12)));
        const __m256i g = Clamp255(_mm256_add_epi16(gTerm, _mm256_and_si256(_mm256_srli_epi16(carry, 6), seven)));
        const __m256i b = Clamp255(_mm256_add_epi16(bTerm, _mm256_and_si256(carry, seven)));
        __m256i pixel;
        if constexpr (kRgb555) {
            pixel = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(r, _mm256_set1_epi16(0xF8)), 7),
                                    _mm256_slli_epi16(_mm256_and_si256(g, _mm256_set1_epi16(0xF8)), 2));
        } else {
            pixel = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(r, _mm256_set1_epi16(0xF8)), 8),
                                    _mm256_slli_epi16(_mm256_and_si256(g, _mm256_set1_epi16(0xFC)), 3));
        }
        Store32(dst + 2 * x, _mm256_or_si256(pixel, _mm256_srli_epi16(b, 3)));
    }
    if (whole < width) {
        const int32_t packed = _mm_cvtsi128_si32(_mm256_castsi256_si128(carries));
        DitherCarry carry{(packed >> 12) & 7, (packed >> 6) & 7, packed & 7};
        DitherRow_C(y + whole, u + whole / 2, v + whole / 2, dst + 2 * whole, width - whole, &carry, kRgb555);
    }
}

// The 16-bit RGB rows two at a time: picture rows 2k and 2k + 1 share their chroma, so each
// 256-bit vector holds row 0 in its low half and row 1 in its high half. A row's carries then
// never cross a half, and the chroma terms are formed once for both rows. Within a half the
// even pixels and the odd pixels of a 16-pixel step go in separate vectors, so each chroma
// sample meets its two pixels lane by lane and is never doubled.
//
// Every colour is floor((t + c) / 8192) with t = 9535 (Y - 16) and c a chroma term. With both
// scaled by 8, 8t = 65536 tq + tr and 8c = 65536 cq + cr (tq, cq signed 16-bit, tr, cr unsigned
// 16-bit), so the colour is tq + cq, plus one when tr + cr carries out of 16 bits: an unsigned
// compare, done signed as (tr ^ 0x8000) > (cr ^ 0x7FFF).

// The low three bits of each colour in one 16-bit lane: red at bit 0, green at bit 6, blue at
// bit 13. Sums of up to 4 pixel pairs keep red and green in their 6 bits; blue's overflow
// leaves the lane and keeps it modulo 8. kPairMask keeps each colour's low three bits.
constexpr int16_t kPairMask = static_cast<int16_t>(0xE000 | 0x01C0 | 0x0007);

// The loop's constants, set once. Each is hidden from the optimiser after it is set, so under
// register pressure it is kept on the stack and reloaded rather than rebuilt in the loop.
struct PairConstants {
    __m256i lumaOffset, chromaOffset, takeLow, takeHigh, luma, redV, blueU, greenU, greenV, flipLow, flipHigh,
        seven, mask, lastWord, byteF8, byte07, byteE0, byte1F, byte7C, byte03;

    KALMO_AVX2 PairConstants()
        : lumaOffset(_mm256_set1_epi16(128)),
          chromaOffset(_mm256_set1_epi16(1024)),
          takeLow(_mm256_set1_epi16(8)),
          takeHigh(_mm256_set1_epi16(8 << 8)),
          luma(_mm256_set1_epi16(9535)),
          redV(_mm256_set1_epi16(13074)),
          blueU(_mm256_set1_epi16(16531)),
          greenU(_mm256_set1_epi16(-3203)),
          greenV(_mm256_set1_epi16(-6660)),
          flipLow(_mm256_set1_epi16(0x7FFF)),
          flipHigh(_mm256_set1_epi16(static_cast<int16_t>(0x8000))),
          seven(_mm256_set1_epi16(7)),
          mask(_mm256_set1_epi16(kPairMask)),
          lastWord(_mm256_setr_epi8(14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15,  //
                                    14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15)),
          byteF8(_mm256_set1_epi8(static_cast<char>(0xF8))),
          byte07(_mm256_set1_epi8(0x07)),
          byteE0(_mm256_set1_epi8(static_cast<char>(0xE0))),
          byte1F(_mm256_set1_epi8(0x1F)),
          byte7C(_mm256_set1_epi8(0x7C)),
          byte03(_mm256_set1_epi8(0x03)) {
        __m256i *const all[] = {&lumaOffset, &chromaOffset, &takeLow, &takeHigh, &luma, &redV,
                                &blueU, &greenU, &greenV, &flipLow, &flipHigh, &seven, &mask,
                                &lastWord, &byteF8, &byte07, &byteE0, &byte1F, &byte7C, &byte03};
        for (__m256i *c : all) __asm__("" : "+x"(*c));
    }
};

struct PairChroma {
    __m256i cqR, crR, cqG, crG, cqB, crB;  // cq, and cr ^ 0x7FFF, per colour
};

// 8 chroma samples, the same in both halves.
KALMO_AVX2 inline PairChroma PairChromaTerms(const uint8_t *u, const uint8_t *v, const PairConstants &k) {
    const __m256i cb = _mm256_broadcastq_epi64(Load8(u)), cr = _mm256_broadcastq_epi64(Load8(v));
    const __m256i uv = _mm256_unpacklo_epi8(cb, cr);  // U0 V0 ... U7 V7
    // 8 (U - 128) and 8 (V - 128).
    const __m256i u8 = _mm256_sub_epi16(_mm256_maddubs_epi16(uv, k.takeLow), k.chromaOffset);
    const __m256i v8 = _mm256_sub_epi16(_mm256_maddubs_epi16(uv, k.takeHigh), k.chromaOffset);
    PairChroma c;
    c.cqR = _mm256_mulhi_epi16(v8, k.redV);
    c.crR = _mm256_xor_si256(_mm256_mullo_epi16(v8, k.redV), k.flipLow);
    c.cqB = _mm256_mulhi_epi16(u8, k.blueU);
    c.crB = _mm256_xor_si256(_mm256_mullo_epi16(u8, k.blueU), k.flipLow);
    // Green has two chroma terms: their low halves are multiples of 8, so their average's top
    // bit is the carry out of their 16-bit sum.
    const __m256i loU = _mm256_mullo_epi16(u8, k.greenU), loV = _mm256_mullo_epi16(v8, k.greenV);
    const __m256i carry = _mm256_srai_epi16(_mm256_avg_epu16(loU, loV), 15);
    c.cqG = _mm256_sub_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(u8, k.greenU), _mm256_mulhi_epi16(v8, k.greenV)),
                             carry);
    c.crG = _mm256_xor_si256(_mm256_add_epi16(loU, loV), k.flipLow);
    return c;
}

struct PairTerms {
    __m256i r, g, b;
};

// The three colours of 8 pixels per half from (Y - 16) x 8. The compare is -1 on a carry.
KALMO_AVX2 inline PairTerms PairColours(__m256i luma8, const PairChroma &c, const PairConstants &k) {
    const __m256i tq = _mm256_mulhi_epi16(luma8, k.luma);
    const __m256i tr = _mm256_xor_si256(_mm256_mullo_epi16(luma8, k.luma), k.flipHigh);
    return {_mm256_sub_epi16(_mm256_add_epi16(tq, c.cqR), _mm256_cmpgt_epi16(tr, c.crR)),
            _mm256_sub_epi16(_mm256_add_epi16(tq, c.cqG), _mm256_cmpgt_epi16(tr, c.crG)),
            _mm256_sub_epi16(_mm256_add_epi16(tq, c.cqB), _mm256_cmpgt_epi16(tr, c.crB))};
}

KALMO_AVX2 inline __m256i PairLowBits(const PairTerms &t, const PairConstants &k) {
    return _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(t.r, k.seven), _mm256_slli_epi16(_mm256_and_si256(t.g, k.seven), 6)),
        _mm256_slli_epi16(t.b, 13));
}

// Each colour plus its carry from the packed carries.
KALMO_AVX2 inline PairTerms AddCarries(const PairTerms &t, __m256i carry, const PairConstants &k) {
    return {_mm256_add_epi16(t.r, _mm256_and_si256(carry, k.seven)),
            _mm256_add_epi16(t.g, _mm256_and_si256(_mm256_srli_epi16(carry, 6), k.seven)),
            _mm256_add_epi16(t.b, _mm256_srli_epi16(carry, 13))};
}

// Clamped colour bytes to the low and the high byte of each 16-bit pixel.
template <bool kRgb555>
KALMO_AVX2 inline void PairPixelBytes(__m256i r, __m256i g, __m256i b, const PairConstants &k, __m256i *low,
                                      __m256i *high) {
    if constexpr (kRgb555) {
        *high = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(r, 1), k.byte7C),
                                _mm256_and_si256(_mm256_srli_epi16(g, 6), k.byte03));
        *low = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(g, 2), k.byteE0),
                               _mm256_and_si256(_mm256_srli_epi16(b, 3), k.byte1F));
    } else {
        *high = _mm256_or_si256(_mm256_and_si256(r, k.byteF8), _mm256_and_si256(_mm256_srli_epi16(g, 5), k.byte07));
        *low = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(g, 3), k.byteE0),
                               _mm256_and_si256(_mm256_srli_epi16(b, 3), k.byte1F));
    }
}

KALMO_AVX2 inline void Store16(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

template <bool kRgb555>
KALMO_AVX2 void DitherPair_AVX2(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v, uint8_t *d0,
                                uint8_t *d1, int32_t width) {
    const PairConstants k;
    __m256i carryIn = _mm256_setzero_si256();  // the carries before the step, in every lane of a half
    const int32_t whole = width & ~15;
    for (int32_t x = 0; x < whole; x += 16) {
        const __m256i luma = _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(y0 + x)), Load16(y1 + x), 1);
        // (Y - 16) x 8 of the even pixels (the low bytes) and of the odd ones (the high bytes).
        const __m256i even8 = _mm256_sub_epi16(_mm256_maddubs_epi16(luma, k.takeLow), k.lumaOffset);
        const __m256i odd8 = _mm256_sub_epi16(_mm256_maddubs_epi16(luma, k.takeHigh), k.lumaOffset);
        const PairChroma chroma = PairChromaTerms(u + x / 2, v + x / 2, k);
        const PairTerms even = PairColours(even8, chroma, k), odd = PairColours(odd8, chroma, k);
        // Running sums over the pixel pairs: an even pixel takes the pairs before it, an odd
        // one also its even neighbour. The sums of four pairs are cut to three bits per colour
        // before the last doubling step, so no field outgrows its room.
        const __m256i evenBits = PairLowBits(even, k);
        const __m256i pairs = _mm256_add_epi16(evenBits, PairLowBits(odd, k));
        __m256i sum = _mm256_add_epi16(pairs, _mm256_slli_si256(pairs, 2));
        sum = _mm256_and_si256(_mm256_add_epi16(sum, _mm256_slli_si256(sum, 4)), k.mask);
        sum = _mm256_add_epi16(sum, _mm256_slli_si256(sum, 8));
        const __m256i before = _mm256_add_epi16(_mm256_slli_si256(sum, 2), carryIn);
        const __m256i carryEven = _mm256_and_si256(before, k.mask);
        const __m256i carryOdd = _mm256_and_si256(_mm256_add_epi16(before, evenBits), k.mask);
        carryIn = _mm256_and_si256(_mm256_add_epi16(carryIn, _mm256_shuffle_epi8(sum, k.lastWord)), k.mask);
        // packus clamps to 0..255; each half then holds its even pixels, then its odd ones.
        const PairTerms evenOut = AddCarries(even, carryEven, k), oddOut = AddCarries(odd, carryOdd, k);
        __m256i low, high;
        PairPixelBytes<kRgb555>(_mm256_packus_epi16(evenOut.r, oddOut.r), _mm256_packus_epi16(evenOut.g, oddOut.g),
                                _mm256_packus_epi16(evenOut.b, oddOut.b), k, &low, &high);
        const __m256i evenPixels = _mm256_unpacklo_epi8(low, high), oddPixels = _mm256_unpackhi_epi8(low, high);
        const __m256i first = _mm256_unpacklo_epi16(evenPixels, oddPixels);   // pixels 0-7 of each row
        const __m256i second = _mm256_unpackhi_epi16(evenPixels, oddPixels);  // pixels 8-15
        Store16(d0 + 2 * x, _mm256_castsi256_si128(first));
        Store16(d0 + 2 * x + 16, _mm256_castsi256_si128(second));
        Store16(d1 + 2 * x, _mm256_extracti128_si256(first, 1));
        Store16(d1 + 2 * x + 16, _mm256_extracti128_si256(second, 1));
    }
    if (whole < width) {
        const int32_t packed0 = _mm256_extract_epi16(carryIn, 0), packed1 = _mm256_extract_epi16(carryIn, 8);
        DitherCarry carry0{packed0 & 7, (packed0 >> 6) & 7, (packed0 >> 13) & 7};
        DitherCarry carry1{packed1 & 7, (packed1 >> 6) & 7, (packed1 >> 13) & 7};
        DitherRow_C(y0 + whole, u + whole / 2, v + whole / 2, d0 + 2 * whole, width - whole, &carry0, kRgb555);
        DitherRow_C(y1 + whole, u + whole / 2, v + whole / 2, d1 + 2 * whole, width - whole, &carry1, kRgb555);
    }
}

}  // namespace

void ConvertRowsInitAvx2(ConvertRows *rows) {
    rows->row[kConvertUyvy] = UyvyRow_AVX2;
    rows->row[kConvertRgb32] = Rgb32Row_AVX2;
    rows->row[kConvertRgb24] = Rgb24Row_AVX2;
    rows->row[kConvertRgb565] = DitherRow_AVX2<false>;
    rows->row[kConvertRgb555] = DitherRow_AVX2<true>;
    rows->pair[kConvertRgb565] = DitherPair_AVX2<false>;
    rows->pair[kConvertRgb555] = DitherPair_AVX2<true>;
}

}  // namespace kalmo
#endif
