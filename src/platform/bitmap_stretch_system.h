// Inside the bitmap stretching: its GDI path (bitmap_stretch_win32.cpp), Windows builds only.
#pragma once

#ifdef _WIN32

#include <cstdint>

#include "platform/bitmap_stretch.h"

namespace kalmo::platform {

// GetDC of a window that exists, as an HDC; null for a stale or null window.
void *systemWindowDc(WindowHandle window);
// ReleaseDC, on the thread that called systemWindowDc.
void releaseSystemDc(WindowHandle window, void *dc);
void setSystemMapMode(void *dc, int32_t mode);
void setSystemStretchMode(void *dc, int32_t mode);
// stretchDiBits on dc.systemDc(), arguments already checked; same answers and *written.
int32_t systemStretchDiBits(const DeviceContext &dc, int32_t dx, int32_t dy, int32_t dw, int32_t dh, int32_t sx,
                            int32_t sy, int32_t sw, int32_t sh, const void *bits, const BitmapHeader &header,
                            uint64_t *written);

}  // namespace kalmo::platform

#endif
