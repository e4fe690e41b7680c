// CBlitDisplay: a channel's fallback renderer for planar 4:2:0 pictures. Until drawing into
// windows exists it accepts pictures and shows none.
#pragma once

#include <cstdint>

namespace kalmo {

// Bound to the channel's worker thread.
class CBlitDisplay {
public:
    CBlitDisplay() = default;
    virtual ~CBlitDisplay() = default;
    CBlitDisplay(const CBlitDisplay &) = delete;
    CBlitDisplay &operator=(const CBlitDisplay &) = delete;

    void DrawFrame(void *window, const uint8_t *y, const uint8_t *u, const uint8_t *v, int32_t yPitch,
                   int32_t uvPitch, int32_t width, int32_t height);
    void Stop() {}
};

}  // namespace kalmo
