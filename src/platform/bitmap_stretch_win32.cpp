// StretchDIBits of 5:6:5 bit-field bitmaps into a window's client area through GDI.
#include <windows.h>

#include <algorithm>

#include "platform/bitmap_stretch_system.h"

namespace kalmo::platform {
namespace {

HWND hwndOf(WindowHandle window) { return static_cast<HWND>(window); }
HDC hdcOf(void *dc) { return static_cast<HDC>(dc); }

// A BITMAPINFO with its three bit-field masks.
struct BitfieldInfo {
    BITMAPINFOHEADER header;
    DWORD masks[3];
};

int64_t area(const RECT &r) { return r.right > r.left && r.bottom > r.top ? int64_t{r.right - r.left} * (r.bottom - r.top) : 0; }

RECT intersection(const RECT &a, const RECT &b) {
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    return area(r) > 0 ? r : RECT{0, 0, 0, 0};
}

// The client pixels a draw of dest (client coordinates) reaches: inside the DC's visible region
// box and on the virtual screen.
uint64_t reached(HWND window, HDC dc, const RECT &dest) {
    RECT clip{};
    if (GetClipBox(dc, &clip) == NULLREGION) return 0;
    POINT origin{0, 0};
    if (!ClientToScreen(window, &origin)) return 0;
    const int vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const RECT screen{vx - origin.x, vy - origin.y, vx - origin.x + GetSystemMetrics(SM_CXVIRTUALSCREEN),
                      vy - origin.y + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    return static_cast<uint64_t>(area(intersection(intersection(dest, clip), screen)));
}

}  // namespace

void *systemWindowDc(WindowHandle window) {
    if (window == nullptr || !IsWindow(hwndOf(window))) return nullptr;
    return GetDC(hwndOf(window));
}

void releaseSystemDc(WindowHandle window, void *dc) { ReleaseDC(hwndOf(window), hdcOf(dc)); }

void setSystemMapMode(void *dc, int32_t mode) { SetMapMode(hdcOf(dc), mode); }

void setSystemStretchMode(void *dc, int32_t mode) { SetStretchBltMode(hdcOf(dc), mode); }

int32_t systemStretchDiBits(const DeviceContext &dc, int32_t dx, int32_t dy, int32_t dw, int32_t dh, int32_t sx,
                            int32_t sy, int32_t sw, int32_t sh, const void *bits, const BitmapHeader &header,
                            uint64_t *written) {
    const HWND window = hwndOf(dc.window());
    if (!IsWindow(window) || !IsWindowVisible(window) || IsIconic(window)) return 0;
    // Only the source rows drawn are handed over, as a bitmap of their own: GDI then never
    // has to count rows from the top or the bottom of the caller's bitmap.
    const size_t stride = static_cast<size_t>((int64_t{header.width} * 16 + 31) / 32 * 4);
    const int32_t rows = header.height < 0 ? -header.height : header.height;
    const bool topDown = header.height < 0;
    const size_t firstRow = static_cast<size_t>(topDown ? sy : rows - sy - sh);
    BitfieldInfo info{};
    info.header.biSize = sizeof info.header;
    info.header.biWidth = header.width;
    info.header.biHeight = topDown ? -sh : sh;
    info.header.biPlanes = 1;
    info.header.biBitCount = 16;
    info.header.biCompression = BI_BITFIELDS;
    info.header.biSizeImage = static_cast<DWORD>(stride * static_cast<size_t>(sh));
    info.masks[0] = header.redMask;
    info.masks[1] = header.greenMask;
    info.masks[2] = header.blueMask;
    const HDC hdc = hdcOf(dc.systemDc());
    const int lines = StretchDIBits(hdc, dx, dy, dw, dh, sx, 0, sw, sh,
                                    static_cast<const uint8_t *>(bits) + firstRow * stride,
                                    reinterpret_cast<const BITMAPINFO *>(&info), DIB_RGB_COLORS, SRCCOPY);
    if (lines == 0 || lines == static_cast<int>(GDI_ERROR)) return 0;
    GdiFlush();
    if (written != nullptr) *written = reached(window, hdc, RECT{dx, dy, dx + dw, dy + dh});
    return sh;
}

}  // namespace kalmo::platform
