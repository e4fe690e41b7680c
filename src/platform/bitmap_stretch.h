// Bitmap stretching into a window's client area: device context and StretchDIBits of a
// 16-bit 5:6:5 bit-field bitmap, nearest source pixel (COLORONCOLOR). On the virtual desktop
// or, with the system display backend, through GDI.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/window_system.h"

namespace kalmo::platform {

constexpr int32_t kMapModeText = 1;        // MM_TEXT: one logical unit is one pixel
constexpr int32_t kStretchColorOnColor = 3;  // COLORONCOLOR: drop rows and columns, no blending
constexpr uint32_t kCompressionBitfields = 3;

// Device context of one window's client area. Bound to the thread that uses it (the drawing
// itself is thread-safe). Drawing checks the window each time, so a context whose window was
// destroyed draws nothing. With the system display backend it owns the window's GDI device
// context (GetDC), released on destruction, which must happen on the thread that made it.
class DeviceContext {
public:
    explicit DeviceContext(WindowHandle window, void *systemDc = nullptr) : m_window(window), m_systemDc(systemDc) {}
    ~DeviceContext();
    DeviceContext(const DeviceContext &) = delete;
    DeviceContext &operator=(const DeviceContext &) = delete;
    WindowHandle window() const { return m_window; }
    // The system's HDC; null on the virtual desktop.
    void *systemDc() const { return m_systemDc; }
    int32_t mapMode() const { return m_mapMode; }
    int32_t stretchMode() const { return m_stretchMode; }
    // Both return the previous value.
    int32_t setMapMode(int32_t mode);
    int32_t setStretchMode(int32_t mode);

private:
    WindowHandle m_window;
    void *m_systemDc;
    int32_t m_mapMode = kMapModeText;
    int32_t m_stretchMode = kStretchColorOnColor;
};

// Null for an unknown window (never a context of the whole screen).
std::unique_ptr<DeviceContext> getWindowDc(WindowHandle window);

struct BitmapHeader {
    int32_t width = 0;
    int32_t height = 0;  // negative: top-down rows
    uint16_t bitCount = 0;
    uint32_t compression = 0;
    uint32_t redMask = 0, greenMask = 0, blueMask = 0;
    uint32_t imageSize = 0;  // ignored: rows are ((width·16+31)/32)·4 bytes
};

// Stretches the source rectangle (image coordinates, row 0 at the top) onto the destination
// rectangle (client coordinates): destination (i, j) takes source (i·sw/dw, j·sh/dh). Writes
// only the visible client area within the monitors. Returns the source scan lines drawn (sh), 0
// on failure (unknown window, mapping mode other than MM_TEXT, a header other than 16-bit
// 0xF800/0x07E0/0x001F bit fields, empty or outside rectangles) and for a hidden (or minimized)
// window. GDI picks the nearest source pixel by its own rounding: within one source index of
// the formula.
// bits must hold |height| rows. written, when given, receives the screen pixels written (0 for
// a failure, a hidden window and one off every monitor).
int32_t stretchDiBits(const DeviceContext &dc, int32_t dx, int32_t dy, int32_t dw, int32_t dh, int32_t sx,
                      int32_t sy, int32_t sw, int32_t sh, const void *bits, const BitmapHeader &header,
                      uint64_t *written = nullptr);

}  // namespace kalmo::platform
