// YV12 to RGB 5:6:5: compile-time tables, the C row pair, SSE2 and AVX2 row pairs, the walker.
#include "display/yv12_rgb565.h"

#include <array>
#include <cstddef>
#include <mutex>

#include "convert/convert_rows.h"

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#define KALMO_YV12_X86 1
#include <immintrin.h>
#else
#define KALMO_YV12_X86 0
#endif

namespace kalmo {
namespace {

// Chroma terms, truncated toward zero as the float products are.
using Table = std::array<int16_t, 256>;
constexpr Table MakeChroma(double scale) {
    Table table{};
    for (int32_t i = 0; i < 256; ++i) table[i] = static_cast<int16_t>(static_cast<int32_t>((i - 128) * scale));
    return table;
}
constexpr Table kRedFromV = MakeChroma(1.4013377926421404);
constexpr Table kGreenFromV = MakeChroma(-0.7136038186157518);
constexpr Table kGreenFromU = MakeChroma(-0.34441087613293053);
constexpr Table kBlueFromU = MakeChroma(1.7734138972809665);

// Field tables over sums -256..511 (entry = index + 256): every sum lies in -226..480, so the
// clamp is in the table. entry(x) = (x >> (8 - bits)) << shift of the channel mask.
using Field = std::array<uint16_t, 768>;
constexpr Field MakeField(int32_t bits, int32_t shift) {
    Field field{};
    for (int32_t i = 0; i < 768; ++i) {
        const int32_t x = i - 256 < 0 ? 0 : (i - 256 > 255 ? 255 : i - 256);
        field[i] = static_cast<uint16_t>((x >> (8 - bits)) << shift);
    }
    return field;
}
constexpr Field kRedField = MakeField(5, 11);
constexpr Field kGreenField = MakeField(6, 5);
constexpr Field kBlueField = MakeField(5, 0);

inline void Store565(uint8_t *dst, int32_t luma, int32_t rv, int32_t g, int32_t bu) {
    const uint16_t pixel = kRedField[luma + rv + 256] | kGreenField[luma + g + 256] | kBlueField[luma + bu + 256];
    dst[0] = static_cast<uint8_t>(pixel);
    dst[1] = static_cast<uint8_t>(pixel >> 8);
}

void PairRow_C(const uint8_t *y0, const uint8_t *y1, const uint8_t *v, const uint8_t *u, uint8_t *d0, uint8_t *d1,
               int32_t width) {
    for (int32_t x = 0; x < width; x += 2) {
        const int32_t rv = kRedFromV[v[x / 2]];
        const int32_t g = kGreenFromU[u[x / 2]] + kGreenFromV[v[x / 2]];
        const int32_t bu = kBlueFromU[u[x / 2]];
        const bool pair = x + 1 < width;
        Store565(d0 + 2 * x, y0[x], rv, g, bu);
        if (pair) Store565(d0 + 2 * x + 2, y0[x + 1], rv, g, bu);
        if (y1 == nullptr) continue;
        Store565(d1 + 2 * x, y1[x], rv, g, bu);
        if (pair) Store565(d1 + 2 * x + 2, y1[x + 1], rv, g, bu);
    }
}

#if KALMO_YV12_X86
// trunc(c * K) = sign(c) * ((|c| * M) >> s), checked against the tables for every c by the tests:
// the same (M, s) per table in both SIMD levels.
constexpr int32_t kRvM = 717, kRvS = 9, kGvM = 731, kGvS = 10, kGuM = 2821, kGuS = 13, kBuM = 29055, kBuS = 14;

// 4 chroma values (32-bit lanes, -128..127) times M / 2^s, truncated toward zero.
__attribute__((target("sse2"))) inline __m128i Scale_SSE2(__m128i c, int32_t m, int32_t s) {
    const __m128i p = _mm_madd_epi16(c, _mm_set1_epi32(m));  // pairs (c, 0) times (m, 0)
    const __m128i bias = _mm_and_si128(_mm_srai_epi32(p, 31), _mm_set1_epi32((1 << s) - 1));
    return _mm_sra_epi32(_mm_add_epi32(p, bias), _mm_cvtsi32_si128(s));
}

// 8 chroma samples (16-bit lanes) to their term, still one per sample.
__attribute__((target("sse2"))) inline __m128i Term_SSE2(__m128i c, int32_t m, int32_t s) {
    const __m128i zero = _mm_setzero_si128();
    // Zero-extended 16-bit pairs (c, 0): madd gives c * m in each 32-bit lane.
    return _mm_packs_epi32(Scale_SSE2(_mm_unpacklo_epi16(c, zero), m, s), Scale_SSE2(_mm_unpackhi_epi16(c, zero), m, s));
}

__attribute__((target("sse2"))) inline __m128i Clamp_SSE2(__m128i x) {
    return _mm_min_epi16(_mm_max_epi16(x, _mm_setzero_si128()), _mm_set1_epi16(255));
}

__attribute__((target("sse2"))) inline __m128i Pixels_SSE2(__m128i luma, __m128i rv, __m128i g, __m128i bu) {
    const __m128i r = Clamp_SSE2(_mm_add_epi16(luma, rv));
    const __m128i gg = Clamp_SSE2(_mm_add_epi16(luma, g));
    const __m128i b = Clamp_SSE2(_mm_add_epi16(luma, bu));
    return _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_srli_epi16(r, 3), 11), _mm_slli_epi16(_mm_srli_epi16(gg, 2), 5)),
                        _mm_srli_epi16(b, 3));
}

__attribute__((target("sse2"))) inline void Row16_SSE2(const uint8_t *y, uint8_t *dst, __m128i rv[2], __m128i g[2],
                                                       __m128i bu[2]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), Pixels_SSE2(_mm_unpacklo_epi8(luma, zero), rv[0], g[0], bu[0]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16),
                     Pixels_SSE2(_mm_unpackhi_epi8(luma, zero), rv[1], g[1], bu[1]));
}

__attribute__((target("sse2"))) void PairRow_SSE2(const uint8_t *y0, const uint8_t *y1, const uint8_t *v,
                                                  const uint8_t *u, uint8_t *d0, uint8_t *d1, int32_t width) {
    const __m128i zero = _mm_setzero_si128(), off = _mm_set1_epi16(128);
    const int32_t whole = width & ~15;
    for (int32_t x = 0; x < whole; x += 16) {
        const __m128i cv = _mm_sub_epi16(
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + x / 2)), zero), off);
        const __m128i cu = _mm_sub_epi16(
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(u + x / 2)), zero), off);
        const __m128i rv = Term_SSE2(cv, kRvM, kRvS);
        // Both green tables have negative scales: negate the truncated positive-scale terms.
        const __m128i g = _mm_sub_epi16(zero, _mm_add_epi16(Term_SSE2(cv, kGvM, kGvS), Term_SSE2(cu, kGuM, kGuS)));
        const __m128i bu = Term_SSE2(cu, kBuM, kBuS);
        __m128i rvs[2] = {_mm_unpacklo_epi16(rv, rv), _mm_unpackhi_epi16(rv, rv)};
        __m128i gs[2] = {_mm_unpacklo_epi16(g, g), _mm_unpackhi_epi16(g, g)};
        __m128i bus[2] = {_mm_unpacklo_epi16(bu, bu), _mm_unpackhi_epi16(bu, bu)};
        Row16_SSE2(y0 + x, d0 + 2 * x, rvs, gs, bus);
        if (y1 != nullptr) Row16_SSE2(y1 + x, d1 + 2 * x, rvs, gs, bus);
    }
    if (whole < width) {
        PairRow_C(y0 + whole, y1 == nullptr ? nullptr : y1 + whole, v + whole / 2, u + whole / 2, d0 + 2 * whole,
                  d1 == nullptr ? nullptr : d1 + 2 * whole, width - whole);
    }
}

// 8 chroma samples (32-bit lanes) times M / 2^s, truncated toward zero, as 16-bit lanes 0..7.
__attribute__((target("avx2"))) inline __m128i Term_AVX2(__m256i c, int32_t m, int32_t s) {
    const __m256i p = _mm256_mullo_epi32(c, _mm256_set1_epi32(m));
    const __m256i bias = _mm256_and_si256(_mm256_srai_epi32(p, 31), _mm256_set1_epi32((1 << s) - 1));
    const __m256i q = _mm256_sra_epi32(_mm256_add_epi32(p, bias), _mm_cvtsi32_si128(s));
    return _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
}

// 8 per-sample terms doubled to 16 per-pixel lanes.
__attribute__((target("avx2"))) inline __m256i Double_AVX2(__m128i t) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(t, t)), _mm_unpackhi_epi16(t, t), 1);
}

__attribute__((target("avx2"))) inline __m256i Clamp_AVX2(__m256i x) {
    return _mm256_min_epi16(_mm256_max_epi16(x, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

__attribute__((target("avx2"))) inline void Row16_AVX2(const uint8_t *y, uint8_t *dst, __m256i rv, __m256i g,
                                                       __m256i bu) {
    const __m256i luma = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(y)));
    const __m256i r = Clamp_AVX2(_mm256_add_epi16(luma, rv));
    const __m256i gg = Clamp_AVX2(_mm256_add_epi16(luma, g));
    const __m256i b = Clamp_AVX2(_mm256_add_epi16(luma, bu));
    const __m256i pixel = _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi16(_mm256_srli_epi16(r, 3), 11), _mm256_slli_epi16(_mm256_srli_epi16(gg, 2), 5)),
        _mm256_srli_epi16(b, 3));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), pixel);
}

__attribute__((target("avx2"))) void PairRow_AVX2(const uint8_t *y0, const uint8_t *y1, const uint8_t *v,
                                                  const uint8_t *u, uint8_t *d0, uint8_t *d1, int32_t width) {
    const __m256i off = _mm256_set1_epi32(128);
    const int32_t whole = width & ~15;
    for (int32_t x = 0; x < whole; x += 16) {
        const __m256i cv = _mm256_sub_epi32(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + x / 2))), off);
        const __m256i cu = _mm256_sub_epi32(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(u + x / 2))), off);
        const __m256i rv = Double_AVX2(Term_AVX2(cv, kRvM, kRvS));
        const __m256i g = Double_AVX2(
            _mm_sub_epi16(_mm_setzero_si128(), _mm_add_epi16(Term_AVX2(cv, kGvM, kGvS), Term_AVX2(cu, kGuM, kGuS))));
        const __m256i bu = Double_AVX2(Term_AVX2(cu, kBuM, kBuS));
        Row16_AVX2(y0 + x, d0 + 2 * x, rv, g, bu);
        if (y1 != nullptr) Row16_AVX2(y1 + x, d1 + 2 * x, rv, g, bu);
    }
    if (whole < width) {
        PairRow_C(y0 + whole, y1 == nullptr ? nullptr : y1 + whole, v + whole / 2, u + whole / 2, d0 + 2 * whole,
                  d1 == nullptr ? nullptr : d1 + 2 * whole, width - whole);
    }
}
#endif  // KALMO_YV12_X86

Yv12PairRowFn BestRow() {
    static Yv12PairRowFn row = PairRow_C;
    static std::once_flag once;
    std::call_once(once, [] { row = Yv12Rgb565Row(ConvertCpuFlags()); });
    return row;
}

}  // namespace

Yv12PairRowFn Yv12Rgb565Row(uint32_t cpuFlags) {
#if KALMO_YV12_X86
    if ((cpuFlags & kConvertCpuAvx2) != 0) return PairRow_AVX2;
    if ((cpuFlags & kConvertCpuSse2) != 0) return PairRow_SSE2;
#else
    (void)cpuFlags;
#endif
    return PairRow_C;
}

void BuildRgb565Tables() { (void)BestRow(); }

void ConvertYV12ToRgb565With(Yv12PairRowFn row, const uint8_t *y, int32_t yStride, const uint8_t *v,
                             int32_t vStride, const uint8_t *u, int32_t uStride, uint8_t *dst, int32_t dstStride,
                             int32_t width, int32_t height) {
    if (row == nullptr || y == nullptr || v == nullptr || u == nullptr || dst == nullptr) return;
    if (width <= 0 || height <= 0) return;
    const int64_t w = width;
    if (yStride < w || vStride < (w + 1) / 2 || uStride < (w + 1) / 2 || dstStride < 2 * w) return;
    for (int32_t line = 0; line < height; line += 2) {
        // Offsets from the plane starts, so no pointer is formed outside the picture.
        const bool pair = line + 1 < height;
        const ptrdiff_t luma = static_cast<ptrdiff_t>(line) * yStride;
        const ptrdiff_t out = static_cast<ptrdiff_t>(line) * dstStride;
        row(y + luma, pair ? y + luma + yStride : nullptr, v + static_cast<ptrdiff_t>(line / 2) * vStride,
            u + static_cast<ptrdiff_t>(line / 2) * uStride, dst + out, pair ? dst + out + dstStride : nullptr, width);
    }
}

void ConvertYV12ToRgb565Strided(const uint8_t *y, int32_t yStride, const uint8_t *v, int32_t vStride,
                                const uint8_t *u, int32_t uStride, uint8_t *dst, int32_t dstStride, int32_t width,
                                int32_t height) {
    ConvertYV12ToRgb565With(BestRow(), y, yStride, v, vStride, u, uStride, dst, dstStride, width, height);
}

void ConvertYV12ToRgb565(const uint8_t *y, const uint8_t *v, const uint8_t *u, uint8_t *dst, int32_t width,
                         int32_t height) {
    if (width <= 0 || height <= 0) return;
    const int32_t chroma = width / 2 + (width & 1);
    // width * 2 cannot overflow for the widths a picture has; larger ones are refused.
    if (width > (1 << 29)) return;
    ConvertYV12ToRgb565Strided(y, width, v, chroma, u, chroma, dst, width * 2, width, height);
}

}  // namespace kalmo
