// StretchDIBits of 5:6:5 bit-field bitmaps into the virtual monitors' frame buffers.
#include "platform/bitmap_stretch.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/bitmap_stretch_system.h"
#include "platform/desktop.h"
#include "platform/display_backend.h"
#include "platform/pixel_format.h"

namespace kalmo::platform {
namespace {

constexpr int32_t kMaxBitmapSide = 16384;
constexpr int32_t kMaxDestSide = 65536;
// Draws made outside the desktop lock that the desktop overtook, before one is made under it.
constexpr int kLayoutAttempts = 4;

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

    const uint8_t *row(int64_t y) const {
        const int64_t r = sy + (y - destTop) * sh / dh;
        const int64_t memRow = topDown ? r : rows - 1 - r;
        return bits + static_cast<size_t>(memRow) * stride;
    }
};

// Draws r (screen coordinates) into rows of the given depth, pitch bytes apart: destination (x, y)
// takes source column sx + (x - destLeft)·sw/dw of row sy + (y - destTop)·sh/dh.
void drawInto(int32_t bpp, uint8_t *out, size_t pitch, const Rect &r, const Source &src) {
    const int32_t bytes = bytesPerPixel(bpp);
    std::vector<uint32_t> columns(static_cast<size_t>(r.width()));  // byte offsets in a source row
    for (size_t k = 0; k < columns.size(); ++k) {
        const int64_t x = r.left + static_cast<int64_t>(k);
        columns[k] = static_cast<uint32_t>((src.sx + (x - src.destLeft) * src.sw / src.dw) * 2);
    }
    for (int32_t y = r.top; y < r.bottom; ++y, out += pitch) {
        const uint8_t *line = src.row(y);
        uint8_t *dst = out;
        for (const uint32_t at : columns) {
            const uint32_t v = line[at] | (static_cast<uint32_t>(line[at + 1]) << 8);
            if (bpp == 16) {  // the bitmap's own format: widening then narrowing gives it back
                dst[0] = static_cast<uint8_t>(v);
                dst[1] = static_cast<uint8_t>(v >> 8);
            } else {
                packPixel(bpp, rgbFrom565(v), dst);
            }
            dst += bytes;
        }
    }
}

// The monitors' parts of the visible destination, drawn into buffers of their formats.
struct Drawn {
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<Desktop::Rows> rows;
};

Drawn drawPieces(const Desktop::Layout &layout, const Rect &visible, const Source &src) {
    Drawn drawn;
    for (size_t i = 0; i < layout.monitors.size(); ++i) {
        const Desktop::MonitorLayout &m = layout.monitors[i];
        const Rect r = intersect(visible, m.rect);
        if (r.empty()) continue;
        const size_t pitch = static_cast<size_t>(r.width()) * static_cast<size_t>(bytesPerPixel(m.bpp));
        drawn.buffers.emplace_back(pitch * static_cast<size_t>(r.height()));
        drawInto(m.bpp, drawn.buffers.back().data(), pitch, r, src);
        drawn.rows.push_back(Desktop::Rows{i, r, drawn.buffers.back().data(), pitch});
    }
    return drawn;
}

}  // namespace

DeviceContext::~DeviceContext() {
#ifdef _WIN32
    if (m_systemDc != nullptr) releaseSystemDc(m_window, m_systemDc);
#endif
}

int32_t DeviceContext::setMapMode(int32_t mode) {
    const int32_t old = m_mapMode;
    m_mapMode = mode;
#ifdef _WIN32
    if (m_systemDc != nullptr) setSystemMapMode(m_systemDc, mode);
#endif
    return old;
}

int32_t DeviceContext::setStretchMode(int32_t mode) {
    const int32_t old = m_stretchMode;
    m_stretchMode = mode;
#ifdef _WIN32
    if (m_systemDc != nullptr) setSystemStretchMode(m_systemDc, mode);
#endif
    return old;
}

std::unique_ptr<DeviceContext> getWindowDc(WindowHandle window) {
#ifdef _WIN32
    if (displayBackend() == DisplayBackend::System) {
        void *dc = systemWindowDc(window);
        if (dc == nullptr) return nullptr;
        std::unique_ptr<DeviceContext> context;
        try {
            context = std::make_unique<DeviceContext>(window, dc);
        } catch (...) {
            releaseSystemDc(window, dc);
            throw;
        }
        // A fresh system context stretches BLACKONWHITE (ANDing the rows it drops): give it the
        // modes this context reports.
        setSystemMapMode(dc, context->mapMode());
        setSystemStretchMode(dc, context->stretchMode());
        return context;
    }
#endif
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
#ifdef _WIN32
    if (dc.systemDc() != nullptr)
        return systemStretchDiBits(dc, dx, dy, dw, dh, sx, sy, sw, sh, bits, header, written);
#endif

    // The pixels are drawn with no lock held, then written under the monitors' pixel locks. A
    // window or monitor that changes meanwhile makes it lay out and draw again, and after a few
    // tries draw under the desktop lock, where nothing changes.
    Desktop &desktop = Desktop::instance();
    for (int attempt = 0;; ++attempt) {
        std::optional<Desktop::PixelAccess> access;
        if (attempt == kLayoutAttempts) access.emplace(desktop);
        const Desktop::Layout layout = access ? access->layout(dc.window()) : desktop.layout(dc.window());
        if (!layout.windowKnown || !layout.windowVisible) return 0;
        const Source src{static_cast<const uint8_t *>(bits),
                         static_cast<size_t>((int64_t{header.width} * 16 + 31) / 32 * 4),
                         rows,
                         header.height < 0,
                         sx, sy, sw, sh, dw, dh,
                         int64_t{layout.window.left} + dx,
                         int64_t{layout.window.top} + dy};
        const Rect visible = clipTo(src.destLeft, src.destTop, src.destLeft + dw, src.destTop + dh, layout.window);
        if (visible.empty()) return sh;
        const Drawn drawn = drawPieces(layout, visible, src);
        if (access) {
            access->write(drawn.rows);
        } else if (!desktop.commit(layout.generation, drawn.rows)) {
            continue;
        }
        for (const Desktop::Rows &r : drawn.rows) *written += static_cast<uint64_t>(r.rect.width() * r.rect.height());
        return sh;
    }
}

}  // namespace kalmo::platform
