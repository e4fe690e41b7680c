// Frame-buffer pixel formats of the virtual monitors: packing and unpacking 8-bit RGB.
#pragma once

#include <cstdint>

namespace kalmo::platform {

// Bits per pixel a monitor can have: 32 (B,G,R,0), 24 (B,G,R), 16 (5:6:5), 15 (5:5:5).
constexpr bool isMonitorDepth(int32_t bpp) { return bpp == 32 || bpp == 24 || bpp == 16 || bpp == 15; }

constexpr int32_t bytesPerPixel(int32_t bpp) { return bpp == 15 ? 2 : bpp / 8; }

// Widening repeats the top bits so that full scale stays full scale.
constexpr uint8_t widen5(uint32_t x) { return static_cast<uint8_t>((x << 3) | (x >> 2)); }
constexpr uint8_t widen6(uint32_t x) { return static_cast<uint8_t>((x << 2) | (x >> 4)); }

struct Rgb {
    uint8_t r, g, b;
};

// A 5:6:5 value as 8-bit RGB.
constexpr Rgb rgbFrom565(uint32_t v) { return Rgb{widen5((v >> 11) & 31), widen6((v >> 5) & 63), widen5(v & 31)}; }

// Writes one pixel in the monitor format; narrowing truncates.
inline void packPixel(int32_t bpp, Rgb c, uint8_t *dst) {
    switch (bpp) {
    case 32:
        dst[3] = 0;
        [[fallthrough]];
    case 24:
        dst[0] = c.b;
        dst[1] = c.g;
        dst[2] = c.r;
        break;
    case 16: {
        const uint32_t v = ((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3);
        dst[0] = static_cast<uint8_t>(v);
        dst[1] = static_cast<uint8_t>(v >> 8);
        break;
    }
    default: {
        const uint32_t v = ((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3);
        dst[0] = static_cast<uint8_t>(v);
        dst[1] = static_cast<uint8_t>(v >> 8);
        break;
    }
    }
}

inline Rgb unpackPixel(int32_t bpp, const uint8_t *src) {
    if (bpp == 32 || bpp == 24) return Rgb{src[2], src[1], src[0]};
    const uint32_t v = src[0] | (static_cast<uint32_t>(src[1]) << 8);
    if (bpp == 16) return rgbFrom565(v);
    return Rgb{widen5((v >> 10) & 31), widen5((v >> 5) & 31), widen5(v & 31)};
}

}  // namespace kalmo::platform
