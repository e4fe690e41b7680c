// SSE2 row of the Y0 U Y1 V packer: 32 pixels per step, then 16, C on the tail.
#include "channel/yuy2_pack_rows.h"

#if KALMO_X86
#include <immintrin.h>

namespace kalmo {
namespace {

constexpr int32_t kSse2Step = 16;  // pixels per vector: 16 Y, 8 U, 8 V in, 32 bytes out

// Pixels x .. x + 31 of a row: both chroma vectors in full, so each load serves 32 pixels.
KALMO_SSE2 inline void Pack32_SSE2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst) {
    const __m128i cb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u));
    const __m128i cr = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v));
    const __m128i chroma0 = _mm_unpacklo_epi8(cb, cr);  // U0 V0 U1 V1 ... U7 V7
    const __m128i chroma1 = _mm_unpackhi_epi8(cb, cr);  // U8 V8 ... U15 V15
    const __m128i luma0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y));
    const __m128i luma1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_unpacklo_epi8(luma0, chroma0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16), _mm_unpackhi_epi8(luma0, chroma0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 32), _mm_unpacklo_epi8(luma1, chroma1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 48), _mm_unpackhi_epi8(luma1, chroma1));
}

// 16 pixels from y[0..15], u[0..7], v[0..7] into dst[0..31].
KALMO_SSE2 inline void Pack16_SSE2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst) {
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y));
    const __m128i cb = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(u));
    const __m128i cr = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(v));
    const __m128i chroma = _mm_unpacklo_epi8(cb, cr);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_unpacklo_epi8(luma, chroma));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16), _mm_unpackhi_epi8(luma, chroma));
}

// Whole vectors only: width is a multiple of kSse2Step.
KALMO_SSE2 void PackYuy2Row_SSE2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    int32_t x = 0;
    for (; x + 2 * kSse2Step <= width; x += 2 * kSse2Step) Pack32_SSE2(y + x, u + x / 2, v + x / 2, dst + 2 * x);
    if (x < width) Pack16_SSE2(y + x, u + x / 2, v + x / 2, dst + 2 * x);
}

}  // namespace

// Any even width: SSE2 on the whole vectors, the C row on the rest, so nothing is read or
// written past the row.
KALMO_SSE2 void PackYuy2Row_Any_SSE2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst,
                                     int32_t width) {
    const int32_t whole = width & ~(kSse2Step - 1);
    if (whole > 0) PackYuy2Row_SSE2(y, u, v, dst, whole);
    if (whole < width) PackYuy2Row_C(y + whole, u + whole / 2, v + whole / 2, dst + 2 * whole, width - whole);
}

void Yuy2RowsInitSse2(Yuy2Rows *rows) { rows->row = PackYuy2Row_Any_SSE2; }

}  // namespace kalmo
#endif
