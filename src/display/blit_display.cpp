// CBlitDisplay: pictures are accepted and not yet drawn.
#include "display/blit_display.h"

namespace kalmo {

void CBlitDisplay::DrawFrame(void *, const uint8_t *, const uint8_t *, const uint8_t *, int32_t, int32_t, int32_t,
                             int32_t) {}

}  // namespace kalmo
