// Planar 4:2:0 to packed 4:2:2 (Y0 U Y1 V), as the main renderer's surfaces take it.
#pragma once

#include <cstdint>

namespace kalmo {

// Packs width x height pixels (both even, > 0) with the given real pitches into dst, whose rows
// are dstPitch bytes apart (at least width * 2). Luma rows 2k and 2k+1 share chroma row k.
// Picks the best row kernel for this CPU once.
void PackI420ToYuy2(const uint8_t *y, int32_t yPitch, const uint8_t *u, int32_t uPitch, const uint8_t *v,
                    int32_t vPitch, uint8_t *dst, int32_t dstPitch, int32_t width, int32_t height);

}  // namespace kalmo
