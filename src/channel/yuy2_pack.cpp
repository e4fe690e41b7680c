// Planar 4:2:0 to packed Y0 U Y1 V: the C reference row, row init and the plane walker.
#include "channel/yuy2_pack.h"

#include <cstddef>

#include "channel/yuy2_pack_rows.h"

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

void Yuy2RowsInit(Yuy2Rows *rows, uint32_t cpuFlags) {
    rows->row = PackYuy2Row_C;
#if KALMO_X86
    if ((cpuFlags & platform::kCpuSse2) != 0) Yuy2RowsInitSse2(rows);
    if ((cpuFlags & platform::kCpuAvx2) != 0) Yuy2RowsInitAvx2(rows);
#else
    (void)cpuFlags;
#endif
}

namespace {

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
    const Yuy2RowFn row = platform::CpuBestTable<Yuy2Rows, Yuy2RowsInit>().row;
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
