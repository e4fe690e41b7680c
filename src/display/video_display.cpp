// CVideoDisplay: mode choice only; pictures reach no window yet.
#include "display/video_display.h"

namespace kalmo {

uint32_t CVideoDisplay::Start(void *window, int32_t width, int32_t height) {
    Stop();
    if (window == nullptr || width <= 0 || height <= 0) return kModeNone;
    m_window = window;
    m_mode.store(kModeSurface);
    return kModeSurface;
}

void CVideoDisplay::Stop() {
    m_mode.store(kModeNone);
    m_window = nullptr;
}

void CVideoDisplay::Draw(const uint8_t *) {}

}  // namespace kalmo
