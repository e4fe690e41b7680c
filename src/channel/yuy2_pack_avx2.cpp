// AVX2 row of the Y0 U Y1 V packer: 32 pixels per step, the SSE2 row on the tail.
#include "channel/yuy2_pack_rows.h"

#if KALMO_X86
#include <immintrin.h>

namespace kalmo {
namespace {

constexpr int32_t kAvx2Step = 32;  // 32 Y, 16 U, 16 V in, 64 bytes out

// Whole vectors only: width is a multiple of kAvx2Step. The byte unpacks work within each
// 128-bit lane, so chroma goes in as [pairs 0-7 | pairs 8-15] and each result holds two runs of
// 8 pixels 16 apart; stored as 16-byte halves, no store crosses a cache line of a 16-byte
// aligned picture, as a 32-byte one would every other time.
KALMO_AVX2 void PackYuy2Row_AVX2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    for (int32_t left = width; left > 0; left -= kAvx2Step) {
        const __m128i cb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u));
        const __m128i cr = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v));
        const __m256i chroma =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi8(cb, cr)), _mm_unpackhi_epi8(cb, cr), 1);
        const __m256i luma = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y));
        const __m256i low = _mm256_unpacklo_epi8(luma, chroma);   // pixels 0-7 | 16-23
        const __m256i high = _mm256_unpackhi_epi8(luma, chroma);  // pixels 8-15 | 24-31
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm256_castsi256_si128(low));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16), _mm256_castsi256_si128(high));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 32), _mm256_extracti128_si256(low, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 48), _mm256_extracti128_si256(high, 1));
        y += kAvx2Step;
        u += kAvx2Step / 2;
        v += kAvx2Step / 2;
        dst += 2 * kAvx2Step;
    }
}

// Any even width: AVX2 on the whole vectors, the SSE2 row (itself with a C tail) on the rest.
KALMO_AVX2 void PackYuy2Row_Any_AVX2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst,
                                     int32_t width) {
    const int32_t whole = width & ~(kAvx2Step - 1);
    if (whole > 0) PackYuy2Row_AVX2(y, u, v, dst, whole);
    if (whole < width) PackYuy2Row_Any_SSE2(y + whole, u + whole / 2, v + whole / 2, dst + 2 * whole, width - whole);
}

}  // namespace

void Yuy2RowsInitAvx2(Yuy2Rows *rows) { rows->row = PackYuy2Row_Any_AVX2; }

}  // namespace kalmo
#endif
