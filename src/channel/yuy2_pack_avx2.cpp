// AVX2 row of the Y0 U Y1 V packer: 32 pixels per step in two 32-byte stores, the SSE2 row on the tail.
#include "channel/yuy2_pack_rows.h"

#if KALMO_X86
#include <immintrin.h>

namespace kalmo {
namespace {

constexpr int32_t kAvx2Step = 32;  // 32 Y, 16 U, 16 V in, 64 bytes out

// Pixels 0-31 as two 32-byte stores in pixel order. The byte unpacks work within each 128-bit
// lane, so luma goes in as [0-7 16-23 | 8-15 24-31] (one qword permute) and chroma as pairs
// [0-3 8-11 | 4-7 12-15] (a byte shuffle of each plane's 16 samples, loaded into both lanes):
// the low unpack is then pixels 0-15 and the high one pixels 16-31.
KALMO_AVX2 inline void Pack32_AVX2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst,
                                   __m256i pick) {
    const __m256i cb = _mm256_shuffle_epi8(
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(u))), pick);
    const __m256i cr = _mm256_shuffle_epi8(
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v))), pick);
    const __m256i chroma = _mm256_unpacklo_epi8(cb, cr);
    const __m256i luma =
        _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(y)), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm256_unpacklo_epi8(luma, chroma));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 32), _mm256_unpackhi_epi8(luma, chroma));
}

// Any even width: AVX2 on the whole vectors, the SSE2 row (itself with a C tail) on the rest.
KALMO_AVX2 void PackYuy2Row_Any_AVX2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst,
                                     int32_t width) {
    const __m256i pick = _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          4, 5, 6, 7, 12, 13, 14, 15, 0, 0, 0, 0, 0, 0, 0, 0);
    const int32_t whole = width & ~(kAvx2Step - 1);
    for (int32_t x = 0; x < whole; x += kAvx2Step) Pack32_AVX2(y + x, u + x / 2, v + x / 2, dst + 2 * x, pick);
    if (whole < width) PackYuy2Row_Any_SSE2(y + whole, u + whole / 2, v + whole / 2, dst + 2 * whole, width - whole);
}

}  // namespace

void Yuy2RowsInitAvx2(Yuy2Rows *rows) { rows->row = PackYuy2Row_Any_AVX2; }

}  // namespace kalmo
#endif
