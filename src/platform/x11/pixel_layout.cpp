// Pixel layouts of TrueColor visuals and the row conversion into them.
#include "platform/x11/pixel_layout.h"

#include <cstring>

namespace kalmo::platform::x11 {

namespace {

// The channel's top bits at their place in the pixel.
uint32_t place(uint8_t value, const ChannelMask &channel) {
    // Needs bits from 1 to 8, which channelFromMask ensures, or the right shift would be negative.
    // Value 255 with 5 bits at shift 11 gives 31 << 11 = 0xf800.
    return (uint32_t{value} >> (8 - channel.bits)) << channel.shift;
}

// The fourth source byte is ignored, and pixel bits outside the three masks stay 0.
uint32_t pixelOf(const PixelLayout &layout, const uint8_t *bgra) {
    return place(bgra[2], layout.red) | place(bgra[1], layout.green) | place(bgra[0], layout.blue);
}

// The most common 16-bit case, least significant byte first.
void rowTo565(const uint8_t *bgra, uint8_t *dst, int32_t width) {
    for (int32_t x = 0; x < width; ++x, bgra += 4, dst += 2) {
        // Pure red gives 0xf800, stored as the bytes 00 f8.
        const uint32_t v = (uint32_t{bgra[2]} >> 3) << 11 | (uint32_t{bgra[1]} >> 2) << 5 | bgra[0] >> 3;
        dst[0] = static_cast<uint8_t>(v);
        dst[1] = static_cast<uint8_t>(v >> 8);
    }
}

void rowGeneric(const PixelLayout &layout, const uint8_t *bgra, uint8_t *dst, int32_t width) {
    const int32_t bytes = layout.bitsPerPixel / 8;
    for (int32_t x = 0; x < width; ++x, bgra += 4, dst += bytes) {
        const uint32_t v = pixelOf(layout, bgra);
        for (int32_t i = 0; i < bytes; ++i) {
            // Picks which byte of v goes to position i: a 24-bit 0x123456 is stored as 12 34 56
            // when msbFirst, else as 56 34 12.
            const int32_t byte = layout.msbFirst ? bytes - 1 - i : i;
            dst[i] = static_cast<uint8_t>(v >> (8 * byte));
        }
    }
}

// A 16-bit layout with the same masks but the most significant byte first fails here and takes the
// generic path.
bool is565(const PixelLayout &l) {
    return l.bitsPerPixel == 16 && !l.msbFirst && l.red.shift == 11 && l.red.bits == 5 && l.green.shift == 5 &&
           l.green.bits == 6 && l.blue.shift == 0 && l.blue.bits == 5;
}

}  // namespace

bool channelFromMask(unsigned long mask, ChannelMask *out) {
    // A zero mask would keep the next loop running forever.
    if (mask == 0) return false;
    int32_t shift = 0;
    while ((mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    int32_t bits = 0;
    while ((mask & 1) != 0) {
        mask >>= 1;
        ++bits;
    }
    // Bits left after the first run mean a hole: binary 101 leaves 10 and is refused, while 0xf800
    // ends at 0 with shift 11 and 5 bits.
    if (mask != 0 || bits > 8) return false;
    *out = ChannelMask{shift, bits};
    return true;
}

const char *makeLayout(int32_t bitsPerPixel, bool msbFirst, unsigned long red, unsigned long green,
                       unsigned long blue, PixelLayout *out) {
    if (bitsPerPixel != 16 && bitsPerPixel != 24 && bitsPerPixel != 32) return "pixels are not 16, 24 or 32 bits wide";
    // Filled locally and copied out only at the end, so a refused layout leaves the caller's
    // untouched.
    PixelLayout layout;
    layout.bitsPerPixel = bitsPerPixel;
    layout.msbFirst = msbFirst;
    if (!channelFromMask(red, &layout.red) || !channelFromMask(green, &layout.green) ||
        !channelFromMask(blue, &layout.blue)) {
        return "a colour mask of the visual is not a run of at most 8 bits";
    }
    const unsigned long all = red | green | blue;
    // The width test comes first because shifting by 32 is undefined where unsigned long has 32
    // bits.
    if ((red & green) != 0 || (red & blue) != 0 || (green & blue) != 0 ||
        (bitsPerPixel < 32 && (all >> bitsPerPixel) != 0)) {
        return "the colour masks of the visual overlap or exceed the pixel";
    }
    layout.bgra = bitsPerPixel == 32 && !msbFirst && red == 0xff0000 && green == 0xff00 && blue == 0xff;
    *out = layout;
    return nullptr;
}

void convertRows(const PixelLayout &layout, const uint8_t *bgra, size_t srcPitch, uint8_t *dst, size_t dstPitch,
                 int32_t width, int32_t height) {
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    // This path copies the fourth byte along, whereas the generic one writes 0 there for a 32-bit
    // pixel with the same colour bits.
    if (layout.bgra) {
        if (srcPitch == rowBytes && dstPitch == rowBytes) {
            std::memcpy(dst, bgra, rowBytes * static_cast<size_t>(height));
            return;
        }
        // Padded rows go one at a time, so only width * 4 bytes of each are read and written and
        // the padding is left alone.
        for (int32_t y = 0; y < height; ++y, bgra += srcPitch, dst += dstPitch) std::memcpy(dst, bgra, rowBytes);
    } else if (is565(layout)) {
        for (int32_t y = 0; y < height; ++y, bgra += srcPitch, dst += dstPitch) rowTo565(bgra, dst, width);
    } else {
        for (int32_t y = 0; y < height; ++y, bgra += srcPitch, dst += dstPitch) rowGeneric(layout, bgra, dst, width);
    }
}

}  // namespace kalmo::platform::x11
