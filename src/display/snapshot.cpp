// Snapshot pixel conversions.
#include "display/snapshot.h"

#include <algorithm>
#include <cstddef>

namespace kalmo {
namespace {

// High 16 bits of a signed 16 x 16-bit product.
constexpr int32_t mulHigh(int32_t a, int32_t c) { return (a * c) >> 16; }

// Clamping comes before the narrowing cast: a sum of 279 has to become 255, not wrap round to 23.
constexpr uint8_t clampByte(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

void SnapshotFromPlanar(const uint8_t *y, int32_t yPitch, const uint8_t *u, const uint8_t *v, int32_t cPitch,
                        int32_t width, int32_t height, uint8_t *dst) {
    if (y == nullptr || u == nullptr || v == nullptr || dst == nullptr || width <= 0 || height <= 0) return;
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t *yRow = y + static_cast<std::ptrdiff_t>(row) * yPitch;
        const uint8_t *uRow = u + static_cast<std::ptrdiff_t>(row / 2) * cPitch;
        const uint8_t *vRow = v + static_cast<std::ptrdiff_t>(row / 2) * cPitch;
        uint8_t *out = dst + static_cast<size_t>(row) * width * 3;
        for (int32_t x = 0; x < width; ++x, out += 3) {
            // Luma of 16 and below counts as black. The factor 8 keeps fraction bits through the
            // 16-bit shift: luma 235 gives 219 * 8 = 1752, and 1752 * 9576 >> 16 is 255.
            const int32_t luma = std::max(yRow[x] - 16, 0) * 8;
            const int32_t cb = (uRow[x / 2] - 128) * 8;
            const int32_t cr = (vRow[x / 2] - 128) * 8;
            const int32_t l = mulHigh(luma, 9576);
            out[0] = clampByte(l + mulHigh(cb, 16591));
            out[1] = clampByte(l + mulHigh(cb, -3218) + mulHigh(cr, -6686));
            // The shift rounds negative products down, not toward zero: V = 127 gives cr = -8, and
            // -8 * 13123 >> 16 is -2.
            out[2] = clampByte(l + mulHigh(cr, 13123));
        }
    }
}

void SnapshotFromRgb565(const uint8_t *src, int32_t width, int32_t height, uint8_t *dst) {
    if (src == nullptr || dst == nullptr || width <= 0 || height <= 0) return;
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t i = 0; i < pixels; ++i) {
        const uint32_t p = src[2 * i] | static_cast<uint32_t>(src[2 * i + 1]) << 8;
        // The low bits of each byte stay zero, so a white pixel 0xFFFF comes out as 248, 252, 248.
        dst[3 * i] = static_cast<uint8_t>((p & 31) * 8);
        dst[3 * i + 1] = static_cast<uint8_t>(((p >> 5) & 63) * 4);
        dst[3 * i + 2] = static_cast<uint8_t>((p >> 11) * 8);
    }
}

}  // namespace kalmo
