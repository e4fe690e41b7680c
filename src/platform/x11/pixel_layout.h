// How an X visual lays out a pixel, and the conversion of rows from the desktop's B,G,R,A.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalmo::platform::x11 {

// One channel of a TrueColor pixel: `bits` bits at `shift`.
struct ChannelMask {
    int32_t shift = 0;
    int32_t bits = 0;
};

struct PixelLayout {
    int32_t bitsPerPixel = 32;  // 16, 24 or 32
    bool msbFirst = false;      // the image byte order
    ChannelMask red, green, blue;
    // B,G,R,A bytes are the pixel as is (32 bpp, ff0000/ff00/ff, least significant byte first).
    bool bgra = true;
};

// A contiguous run of set bits, or false (empty or holed mask, over 8 bits).
bool channelFromMask(unsigned long mask, ChannelMask *out);

// Null reason: a layout this presenter converts to. Else the reason it does not.
const char *makeLayout(int32_t bitsPerPixel, bool msbFirst, unsigned long red, unsigned long green,
                       unsigned long blue, PixelLayout *out);

// Converts height rows of width pixels of B,G,R,A, srcPitch bytes apart, to rows of the layout
// dstPitch bytes apart, each channel truncated to its bits. B,G,R,A as is is a straight copy, one
// block when both sides' rows are exactly width pixels apart.
void convertRows(const PixelLayout &layout, const uint8_t *bgra, size_t srcPitch, uint8_t *dst, size_t dstPitch,
                 int32_t width, int32_t height);

}  // namespace kalmo::platform::x11
