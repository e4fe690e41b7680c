// StretchDIBits of 5:6:5 bit-field bitmaps into the virtual monitors' frame buffers.
#include "platform/bitmap_stretch.h"

#include <algorithm>

#include "platform/desktop.h"
#include "platform/pixel_format.h"

namespace kalmo::platform {
namespace {

constexpr int32_t kMaxBitmapSide = 16384;
constexpr int32_t kMaxDestSide = 65536;

bool validHeader(const BitmapHeader &h) {
    return h.width >= 1 && h.width <= kMaxBitmapSide && h.height != 0 && h.height >= -kMaxBitmapSide &&
           h.height <= kMaxBitmapSide && h.bitCount == 16 && h.compression == kCompressionBitfields &&
           h.redMask == 0xF800 && h.greenMask == 0x07E0 && h.blueMask == 0x001F;
}

// A 64-bit rectangle clipped into 32-bit screen space; empty if nothing is left.
Rect clipTo(int64_t left, int64_t top, int64_t right, int64_t bottom, const Rect &bounds) {
    Rect r{static_cast<int32_t>(std::max<int64_t>(left, bounds.left)),
           static_cast<int32_t>(std::max<int64_t>(top, bounds.top)),
           static_cast<int32_t>(std::min<int64_t>(right, bounds.right)),
           static_cast<int32_t>(std::min<int64_t>(bottom, bounds.bottom))};
    return r.empty() ? Rect{} : r;
}

struct Source {
    const uint8_t *bits;
    size_t stride;
    int32_t rows;
    bool topDown;
    int32_t sx, sy, sw, sh;
    int64_t dw, dh;
    int64_t destLeft, destTop;  // screen coordinates of destination (0, 0)

    uint32_t pixel(int64_t x, int64_t y) const {
        const int64_t col = sx + (x - destLeft) * sw / dw;
        const int64_t row = sy + (y - destTop) * sh / dh;
        const int64_t memRow = topDown ? row : rows - 1 - row;
        const uint8_t *p = bits + static_cast<size_t>(memRow) * stride + static_cast<size_t>(col) * 2;
        return p[0] | (static_cast<uint32_t>(p[1]) << 8);
    }
};

void drawInto(Desktop::Monitor &m, const Rect &r, const Source &src) {
    const int32_t bytes = bytesPerPixel(m.bpp);
    for (int32_t y = r.top; y < r.bottom; ++y) {
        uint8_t *dst = m.pixels.data() + static_cast<size_t>(y - m.rect.top) * m.pitch +
                       static_cast<size_t>(r.left - m.rect.left) * bytes;
        for (int32_t x = r.left; x < r.right; ++x, dst += bytes) packPixel(m.bpp, rgbFrom565(src.pixel(x, y)), dst);
    }
}

}  // namespace

int32_t DeviceContext::setMapMode(int32_t mode) {
    const int32_t old = m_mapMode;
    m_mapMode = mode;
    return old;
}

int32_t DeviceContext::setStretchMode(int32_t mode) {
    const int32_t old = m_stretchMode;
    m_stretchMode = mode;
    return old;
}

std::unique_ptr<DeviceContext> getWindowDc(WindowHandle window) {
    Rect rect;
    if (!getWindowRect(window, &rect)) return nullptr;
    return std::make_unique<DeviceContext>(window);
}

int32_t stretchDiBits(const DeviceContext &dc, int32_t dx, int32_t dy, int32_t dw, int32_t dh, int32_t sx,
                      int32_t sy, int32_t sw, int32_t sh, const void *bits, const BitmapHeader &header,
                      uint64_t *written) {
    uint64_t ignored = 0;
    if (written == nullptr) written = &ignored;
    *written = 0;
    if (dc.mapMode() != kMapModeText || bits == nullptr || !validHeader(header)) return 0;
    const int32_t rows = header.height < 0 ? -header.height : header.height;
    if (sw < 1 || sh < 1 || sx < 0 || sy < 0 || int64_t{sx} + sw > header.width || int64_t{sy} + sh > rows) return 0;
    if (dw < 1 || dh < 1 || dw > kMaxDestSide || dh > kMaxDestSide) return 0;

    Desktop::PixelAccess access(Desktop::instance());
    Desktop::WindowState window;
    if (!access.window(dc.window(), &window) || !window.visible) return 0;
    const Source src{static_cast<const uint8_t *>(bits),
                     static_cast<size_t>((int64_t{header.width} * 16 + 31) / 32 * 4),
                     rows,
                     header.height < 0,
                     sx, sy, sw, sh, dw, dh,
                     int64_t{window.rect.left} + dx,
                     int64_t{window.rect.top} + dy};
    const Rect visible = clipTo(src.destLeft, src.destTop, src.destLeft + dw, src.destTop + dh, window.rect);
    if (visible.empty()) return sh;
    for (Desktop::Monitor &m : access.monitors()) {
        const Rect r = intersect(visible, m.rect);
        if (r.empty()) continue;
        drawInto(m, r, src);
        *written += static_cast<uint64_t>(r.width() * r.height());
    }
    access.changed(visible);
    return sh;
}

}  // namespace kalmo::platform
