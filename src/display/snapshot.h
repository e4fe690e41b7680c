// Snapshot pixel conversions: pictures to top-down 24-bit B,G,R rows of exactly width * 3 bytes.
#pragma once

#include <cstdint>

namespace kalmo {

// Planar 4:2:0 (pixel (x, y) takes chroma (x / 2, y / 2)) in 16-bit fixed point: luma 1.1689,
// red 1.6019 V, green -0.3928 U - 0.8162 V, blue 2.0253 U, each term the high half of a
// signed 16 x 16-bit product. Sizes <= 0 do nothing.
void SnapshotFromPlanar(const uint8_t *y, int32_t yPitch, const uint8_t *u, const uint8_t *v, int32_t cPitch,
                        int32_t width, int32_t height, uint8_t *dst);

// RGB 5:6:5 (little-endian, rows of width * 2 bytes) with each field scaled by 8, 4 and 8.
void SnapshotFromRgb565(const uint8_t *src, int32_t width, int32_t height, uint8_t *dst);

}  // namespace kalmo
