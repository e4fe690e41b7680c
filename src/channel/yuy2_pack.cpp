// Planar 4:2:0 to packed Y0 U Y1 V: the C reference row, the SSE2 and AVX2 rows, the plane walker.
#include "channel/yuy2_pack.h"

#include <atomic>
#include <cstddef>

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#define KALMO_PACK_X86 1
#include <immintrin.h>
#else
#define KALMO_PACK_X86 0
#endif

namespace kalmo {

void PackYuy2Row_C(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int32_t width) {
    // Two pixels share one U and one V. An odd last pixel (outside the contract) is left out
    // rather than paired with chroma past the row.
    for (int32_t x = 0; x + 1 < width; x += 2) {
        dst[0] = y[0];
        dst[1] = u[0];
        dst[2] = y[1];
        dst[3] = v[0];
        y += 2;
        u += 1;
        v += 1;
        dst += 4;
    }
}

#if KALMO_PACK_X86
namespace {

constexpr int32_t kSse2Step = 16;  // pixels per vector: 16 Y, 8 U, 8 V in, 32 bytes out
constexpr int32_t kAvx2Step = 32;  // 32 Y, 16 U, 16 V in, 64 bytes out

// Pixels x .. x + 31 of a row: both chroma vectors in full, so each load serves 32 pixels.
__attribute__((target("sse2"))) inline void Pack32_SSE2(const uint8_t *y, const uint8_t *u, const uint8_t *v,
                                                        uint8_t *dst) {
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
__attribute__((target("sse2"))) inline void Pack16_SSE2(const uint8_t *y, const uint8_t *u, const uint8_t *v,
                                                        uint8_t *dst) {
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y));
    const __m128i cb = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(u));
    const __m128i cr = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(v));
    const __m128i chroma = _mm_unpacklo_epi8(cb, cr);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_unpacklo_epi8(luma, chroma));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16), _mm_unpackhi_epi8(luma, chroma));
}

// Whole vectors only: width is a multiple of kSse2Step.
__attribute__((target("sse2"))) void PackYuy2Row_SSE2(const uint8_t *y, const uint8_t *u, const uint8_t *v,
                                                      uint8_t *dst, int32_t width) {
    int32_t x = 0;
    for (; x + 2 * kSse2Step <= width; x += 2 * kSse2Step) Pack32_SSE2(y + x, u + x / 2, v + x / 2, dst + 2 * x);
    if (x < width) Pack16_SSE2(y + x, u + x / 2, v + x / 2, dst + 2 * x);
}

// Any even width: SSE2 on the whole vectors, the C row on the rest, so nothing is read or
// written past the row.
__attribute__((target("sse2"))) void PackYuy2Row_Any_SSE2(const uint8_t *y, const uint8_t *u, const uint8_t *v,
                                                          uint8_t *dst, int32_t width) {
    const int32_t whole = width & ~(kSse2Step - 1);
    if (whole > 0) PackYuy2Row_SSE2(y, u, v, dst, whole);
    if (whole < width) PackYuy2Row_C(y + whole, u + whole / 2, v + whole / 2, dst + 2 * whole, width - whole);
}

// Whole vectors only: width is a multiple of kAvx2Step. The byte unpacks work within each
// 128-bit lane, so chroma goes in as [pairs 0-7 | pairs 8-15] and each result holds two runs of
// 8 pixels 16 apart; stored as 16-byte halves, no store crosses a cache line of a 16-byte
// aligned picture, as a 32-byte one would every other time.
__attribute__((target("avx2"))) void PackYuy2Row_AVX2(const uint8_t *y, const uint8_t *u, const uint8_t *v,
                                                      uint8_t *dst, int32_t width) {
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
__attribute__((target("avx2"))) void PackYuy2Row_Any_AVX2(const uint8_t *y, const uint8_t *u, const uint8_t *v,
                                                          uint8_t *dst, int32_t width) {
    const int32_t whole = width & ~(kAvx2Step - 1);
    if (whole > 0) PackYuy2Row_AVX2(y, u, v, dst, whole);
    if (whole < width) PackYuy2Row_Any_SSE2(y + whole, u + whole / 2, v + whole / 2, dst + 2 * whole, width - whole);
}

}  // namespace
#endif  // KALMO_PACK_X86

Yuy2RowFn PackYuy2RowSse2() {
#if KALMO_PACK_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2")) return PackYuy2Row_Any_SSE2;
#endif
    return nullptr;
}

Yuy2RowFn PackYuy2RowAvx2() {
#if KALMO_PACK_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return PackYuy2Row_Any_AVX2;
#endif
    return nullptr;
}

namespace {

Yuy2RowFn BestRow() {
    static std::atomic<Yuy2RowFn> chosen{nullptr};
    Yuy2RowFn row = chosen.load(std::memory_order_acquire);
    if (row == nullptr) {
        // Racing first callers all pick the same kernel; the last store wins harmlessly.
        row = PackYuy2RowAvx2();
        if (row == nullptr) row = PackYuy2RowSse2();
        if (row == nullptr) row = PackYuy2Row_C;
        chosen.store(row, std::memory_order_release);
    }
    return row;
}

bool ValidArguments(const uint8_t *y, int32_t yPitch, const uint8_t *u, int32_t uPitch, const uint8_t *v,
                    int32_t vPitch, const uint8_t *dst, int32_t dstPitch, int32_t width, int32_t height) {
    if (y == nullptr || u == nullptr || v == nullptr || dst == nullptr) return false;
    if (width <= 0 || height <= 0 || (width & 1) != 0 || (height & 1) != 0) return false;
    // 64-bit, so width * 2 cannot wrap; this also refuses negative pitches.
    const int64_t w = width;
    return yPitch >= w && uPitch >= w / 2 && vPitch >= w / 2 && dstPitch >= 2 * w;
}

}  // namespace

void PackI420ToYuy2(const uint8_t *y, int32_t yPitch, const uint8_t *u, int32_t uPitch, const uint8_t *v,
                    int32_t vPitch, uint8_t *dst, int32_t dstPitch, int32_t width, int32_t height) {
    if (!ValidArguments(y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width, height)) return;
    const Yuy2RowFn row = BestRow();
    for (int32_t pair = 0; pair < height / 2; ++pair) {
        // Offsets, not advancing pointers: no pointer is formed past the planes' ends.
        const ptrdiff_t luma = 2 * static_cast<ptrdiff_t>(pair) * yPitch;
        const ptrdiff_t out = 2 * static_cast<ptrdiff_t>(pair) * dstPitch;
        const uint8_t *cb = u + static_cast<ptrdiff_t>(pair) * uPitch;
        const uint8_t *cr = v + static_cast<ptrdiff_t>(pair) * vPitch;
        row(y + luma, cb, cr, dst + out, width);
        row(y + luma + yPitch, cb, cr, dst + out + dstPitch, width);
    }
}

}  // namespace kalmo
