// What a channel's window and snapshots must hold for a decoded picture, worked out apart from
// the library from the pixel rules of each drawing path: the YUY2 surface with its brightness and
// marked rectangle, the full-range 5:6:5 conversion of RGB mode, the fallback's limited-range
// converters into a UYVY or RGB source surface, the display device's YUV conversion and bilinear
// stretch, the frame-buffer depths that the read-back widens again, and the three kinds of
// snapshot.
#pragma once

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/reference_decode.h"

namespace kalmo::test {

struct Rgb8 {
    uint8_t r = 0, g = 0, b = 0;
};

// Right and bottom exclusive.
struct Box {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    bool empty() const { return width() <= 0 || height() <= 0; }
    bool contains(int64_t x, int64_t y) const { return x >= left && x < right && y >= top && y < bottom; }
};

inline Box boxAt(int32_t x, int32_t y, int32_t w, int32_t h) { return Box{x, y, x + w, y + h}; }

inline int64_t sharedArea(const Box &a, const Box &b) {
    const int64_t w = int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left);
    const int64_t h = int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top);
    return w > 0 && h > 0 ? w * h : 0;
}

inline uint8_t widen5(uint32_t x) { return static_cast<uint8_t>((x << 3) | (x >> 2)); }
inline uint8_t widen6(uint32_t x) { return static_cast<uint8_t>((x << 2) | (x >> 4)); }

// A colour after a frame buffer of depth bpp stored it (truncating) and a read widened it.
inline Rgb8 throughDepth(int32_t bpp, Rgb8 c) {
    if (bpp == 16) return Rgb8{widen5(c.r >> 3), widen6(c.g >> 2), widen5(c.b >> 3)};
    if (bpp == 15) return Rgb8{widen5(c.r >> 3), widen5(c.g >> 3), widen5(c.b >> 3)};
    return c;
}

inline uint8_t clampByte(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// The display device's YUV to RGB step of FourCC blits.
inline Rgb8 deviceYuvToRgb(int32_t y, int32_t u, int32_t v) {
    const int32_t c = y - 16, d = u - 128, e = v - 128;
    return Rgb8{clampByte((298 * c + 409 * e + 128) >> 8), clampByte((298 * c - 100 * d - 208 * e + 128) >> 8),
                clampByte((298 * c + 516 * d + 128) >> 8)};
}

// An 8-bit RGB picture, row 0 on top.
struct RgbImage {
    int32_t width = 0, height = 0;
    std::vector<Rgb8> px;
    RgbImage() = default;
    RgbImage(int32_t w, int32_t h) : width(w), height(h), px(size_t(w) * size_t(h)) {}
    Rgb8 &at(int32_t x, int32_t y) { return px[size_t(y) * width + x]; }
    const Rgb8 &at(int32_t x, int32_t y) const { return px[size_t(y) * width + x]; }
};

// ---- surface mode: Y0 U Y1 V rows of width * 2 bytes --------------------------------------

inline std::vector<uint8_t> packYuy2(const Picture &p) {
    const int32_t w = p.width, h = p.height;
    std::vector<uint8_t> out(size_t(w) * h * 2);
    for (int32_t row = 0; row < h; ++row) {
        const uint8_t *y = p.y() + size_t(row) * w;
        const uint8_t *u = p.u() + size_t(row / 2) * (w / 2);
        const uint8_t *v = p.v() + size_t(row / 2) * (w / 2);
        uint8_t *dst = out.data() + size_t(row) * w * 2;
        for (int32_t k = 0; k < w / 2; ++k) {
            dst[4 * k] = y[2 * k];
            dst[4 * k + 1] = u[k];
            dst[4 * k + 2] = y[2 * k + 1];
            dst[4 * k + 3] = v[k];
        }
    }
    return out;
}

// Brightness b (-255..255) moves the luma bytes 0, 2, 4, ... of every row towards white
// (b > 0: v + (255 - v) * b / 255) or black (b < 0: (255 + b) * v / 255), divisions truncated.
// The chroma bytes between them keep their values.
inline void brightenLuma(std::vector<uint8_t> &yuy2, int32_t b) {
    if (b == 0) return;
    for (uint8_t *luma = yuy2.data(), *end = yuy2.data() + yuy2.size(); luma < end; luma += 2) {
        const int32_t v = *luma;
        *luma = static_cast<uint8_t>(b > 0 ? v + (255 - v) * b / 255 : (255 + b) * v / 255);
    }
}

// The marked rectangle in picture pixels from its cells, 24 pixels square on pictures wider than
// 400 and 12 on others. On a picture of at least 10 x 10 an edge past the picture is drawn back:
// a start edge past it puts both edges on the last row or column (nothing is filled), an end edge
// past it lands on the last row or column. Smaller pictures keep the scaled cells.
inline Box markRect(int32_t x1, int32_t x2, int32_t y1, int32_t y2, int32_t width, int32_t height) {
    const int32_t cell = width > 400 ? 24 : 12;
    Box r{x1 * cell, y1 * cell, x2 * cell, y2 * cell};
    if (width < 10 || height < 10) return r;
    auto drawBack = [](int32_t &start, int32_t &end, int32_t size) {
        if (start >= size) {
            start = end = size - 1;
        } else if (end >= size) {
            end = size - 1;
        }
    };
    drawBack(r.top, r.bottom, height);
    drawBack(r.left, r.right, width);
    return r;
}

// What of the marked rectangle lies on a width x height picture.
inline Box onPicture(const Box &mark, int32_t width, int32_t height) {
    return Box{std::max(mark.left, 0), std::max(mark.top, 0), std::min(mark.right, width),
               std::min(mark.bottom, height)};
}

// The surface fill 0xF080: per pixel the bytes 0x80 (luma) and 0xF0 (its U or V).
inline void fillMarkYuy2(std::vector<uint8_t> &yuy2, int32_t width, int32_t height, const Box &mark) {
    const Box r = onPicture(mark, width, height);
    for (int32_t y = r.top; y < r.bottom; ++y) {
        for (int32_t x = r.left; x < r.right; ++x) {
            uint8_t *p = yuy2.data() + (size_t(y) * width + x) * 2;
            p[0] = 0x80;
            p[1] = 0xF0;
        }
    }
}

// Packed 4:2:2 as the device reads it: each pixel its own Y and the U, V of its pair.
inline RgbImage packedToRgb(const uint8_t *bytes, size_t pitch, int32_t w, int32_t h, bool uyvy) {
    RgbImage out(w, h);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t *pair = bytes + size_t(y) * pitch + size_t(x / 2) * 4;
            const int32_t odd = x & 1;
            out.at(x, y) = uyvy ? deviceYuvToRgb(pair[1 + 2 * odd], pair[0], pair[2])
                                : deviceYuvToRgb(pair[2 * odd], pair[1], pair[3]);
        }
    }
    return out;
}

// ---- RGB (bitmap) mode: full-range YV12 to 5:6:5 ----------------------------------------------

// A chroma term of the 5:6:5 conversion: (c - 128) x factor, truncated toward zero.
inline int32_t fullRangeTerm(int32_t c, double factor) { return static_cast<int32_t>((c - 128) * factor); }

// A colour sum clamped to 0..255, cut to its top bits and put at its place in the pixel.
inline uint32_t field565(int32_t sum, int32_t bits, int32_t shift) {
    return uint32_t{clampByte(sum)} >> (8 - bits) << shift;
}

// Each pixel takes the V and U of its 2 x 2 block, and luma counts from 0: R = Y + rv,
// G = Y + gu + gv, B = Y + bu. Rows of width x 2 bytes, little-endian, top row first.
inline std::vector<uint8_t> rgb565Of(const Picture &p) {
    std::vector<uint8_t> out;
    out.reserve(size_t(p.width) * p.height * 2);
    for (int32_t row = 0; row < p.height; ++row) {
        for (int32_t x = 0; x < p.width; ++x) {
            const size_t chroma = size_t(row / 2) * (p.width / 2) + size_t(x / 2);
            const int32_t v = p.v()[chroma], u = p.u()[chroma];
            const int32_t rv = fullRangeTerm(v, 1.4013377926421404);
            const int32_t gv = fullRangeTerm(v, -0.7136038186157518);
            const int32_t gu = fullRangeTerm(u, -0.34441087613293053);
            const int32_t bu = fullRangeTerm(u, 1.7734138972809665);
            const int32_t y = p.y()[size_t(row) * p.width + x];
            const uint32_t pixel = field565(y + rv, 5, 11) | field565(y + gu + gv, 6, 5) | field565(y + bu, 5, 0);
            out.push_back(static_cast<uint8_t>(pixel));
            out.push_back(static_cast<uint8_t>(pixel >> 8));
        }
    }
    return out;
}

// The white block: 0xFF in both bytes of every pixel of the rectangle.
inline void fillMarkRgb565(std::vector<uint8_t> &rgb, int32_t width, int32_t height, const Box &mark) {
    const Box r = onPicture(mark, width, height);
    for (int32_t y = r.top; y < r.bottom; ++y) {
        std::fill_n(rgb.begin() + (ptrdiff_t(y) * width + r.left) * 2, size_t(r.width()) * 2, uint8_t{0xFF});
    }
}

inline uint32_t pixel16(const uint8_t *p) { return p[0] | uint32_t{p[1]} << 8; }

inline RgbImage widen565(const std::vector<uint8_t> &rgb, int32_t w, int32_t h) {
    RgbImage out(w, h);
    for (size_t i = 0; i < out.px.size(); ++i) {
        const uint32_t v = pixel16(&rgb[2 * i]);
        out.px[i] = Rgb8{widen5(v >> 11), widen6((v >> 5) & 63), widen5(v & 31)};
    }
    return out;
}

// ---- fallback renderer: the picture converted into its source surface ---------------------------

// Source formats as the fallback reports them.
enum FallbackFormat : int32_t {
    kFallbackUyvy = 1,
    kFallbackRgb32 = 2,
    kFallbackRgb24 = 3,
    kFallbackRgb565 = 4,
    kFallbackRgb555 = 5,
};

inline int32_t fallbackBytesPerPixel(int32_t format) {
    switch (format) {
    case kFallbackRgb32: return 4;
    case kFallbackRgb24: return 3;
    default: return 2;
    }
}

// UYVY: per pixel pair U, Y0, V, Y1.
inline void convertToUyvy(const Picture &p, std::vector<uint8_t> &surface) {
    for (int32_t row = 0; row < p.height; ++row) {
        const uint8_t *y = p.y() + size_t(row) * p.width;
        uint8_t *out = surface.data() + size_t(row) * p.width * 2;
        for (int32_t k = 0; k < p.width / 2; ++k, out += 4) {
            const size_t chroma = size_t(row / 2) * (p.width / 2) + size_t(k);
            out[0] = p.u()[chroma];
            out[1] = y[2 * k];
            out[2] = p.v()[chroma];
            out[3] = y[2 * k + 1];
        }
    }
}

// 32- and 24-bit RGB, bytes B, G, R (and 0), limited range in 6-bit fixed point:
// Y' = (Y - 16) x 74, U' = U - 128, V' = V - 128; R = (Y' + 102 V') >> 6,
// G = (Y' - (25 U' + 52 V')) >> 6, B = (Y' + 129 U') >> 6, the shifts rounding down, each then
// clamped. Sums kept in 16 bits saturate only where the clamp gives 255 anyway.
inline void convertToRgb(const Picture &p, std::vector<uint8_t> &surface, int32_t bytes) {
    for (int32_t row = 0; row < p.height; ++row) {
        uint8_t *out = surface.data() + size_t(row) * p.width * size_t(bytes);
        for (int32_t x = 0; x < p.width; ++x, out += bytes) {
            const size_t chroma = size_t(row / 2) * (p.width / 2) + size_t(x / 2);
            const int32_t y = (p.y()[size_t(row) * p.width + x] - 16) * 74;
            const int32_t u = p.u()[chroma] - 128, v = p.v()[chroma] - 128;
            out[0] = clampByte((y + 129 * u) >> 6);
            out[1] = clampByte((y - (25 * u + 52 * v)) >> 6);
            out[2] = clampByte((y + 102 * v) >> 6);
            if (bytes == 4) out[3] = 0;
        }
    }
}

// 16-bit RGB from 13-bit fixed-point terms (x 8192: luma 9535 (Y - 16), blue 16531 (U - 128),
// green 3203 (U - 128) + 6660 (V - 128), red 13074 (V - 128)), in blocks of 2 x 2 pixels taken
// upper left, upper right, lower left, lower right. Each row hands the low three bits of a
// pixel's unclamped colours on to its next pixel; every row starts without them.
inline void convertToRgb16(const Picture &p, std::vector<uint8_t> &surface, bool rgb555) {
    for (int32_t top = 0; top < p.height; top += 2) {
        int32_t carry[2][3] = {};  // upper and lower row: red, green, blue
        for (int32_t left = 0; left < p.width; left += 2) {
            const size_t chroma = size_t(top / 2) * (p.width / 2) + size_t(left / 2);
            const int32_t u = p.u()[chroma] - 128, v = p.v()[chroma] - 128;
            const int32_t cu = 16531 * u, cg = 3203 * u + 6660 * v, cv = 13074 * v;
            for (int32_t k = 0; k < 4; ++k) {
                const int32_t row = top + k / 2, x = left + k % 2;
                if (row >= p.height || x >= p.width) continue;
                const int32_t t = 9535 * (p.y()[size_t(row) * p.width + x] - 16);
                int32_t *c = carry[k / 2];
                const int32_t r = ((t + cv) >> 13) + c[0];
                const int32_t g = ((t - cg) >> 13) + c[1];
                const int32_t b = ((t + cu) >> 13) + c[2];
                c[0] = r & 7;
                c[1] = g & 7;
                c[2] = b & 7;
                const uint32_t rc = clampByte(r), gc = clampByte(g), bc = clampByte(b);
                const uint32_t pixel = rgb555 ? ((rc & 0xF8) << 7) | ((gc & 0xF8) << 2) | (bc >> 3)
                                              : ((rc & 0xF8) << 8) | ((gc & 0xFC) << 3) | (bc >> 3);
                uint8_t *out = surface.data() + (size_t(row) * p.width + x) * 2;
                out[0] = static_cast<uint8_t>(pixel);
                out[1] = static_cast<uint8_t>(pixel >> 8);
            }
        }
    }
}

// The picture converted into a source surface of the format (rows of width pixels), read back
// as 8-bit RGB the way the device reads it for its stretch.
inline RgbImage fallbackSource(const Picture &p, int32_t format) {
    const int32_t bytes = fallbackBytesPerPixel(format);
    const size_t pitch = size_t(p.width) * bytes;
    std::vector<uint8_t> surface(pitch * p.height);
    switch (format) {
    case kFallbackUyvy: convertToUyvy(p, surface); return packedToRgb(surface.data(), pitch, p.width, p.height, true);
    case kFallbackRgb32:
    case kFallbackRgb24: convertToRgb(p, surface, bytes); break;
    default: convertToRgb16(p, surface, format == kFallbackRgb555); break;
    }
    RgbImage out(p.width, p.height);
    for (int32_t y = 0; y < p.height; ++y) {
        for (int32_t x = 0; x < p.width; ++x) {
            const uint8_t *s = surface.data() + size_t(y) * pitch + size_t(x) * bytes;
            if (bytes >= 3) {
                out.at(x, y) = Rgb8{s[2], s[1], s[0]};
            } else if (format == kFallbackRgb565) {
                const uint32_t v = pixel16(s);
                out.at(x, y) = Rgb8{widen5(v >> 11), widen6((v >> 5) & 63), widen5(v & 31)};
            } else {
                const uint32_t v = pixel16(s);
                out.at(x, y) = Rgb8{widen5((v >> 10) & 31), widen5((v >> 5) & 31), widen5(v & 31)};
            }
        }
    }
    return out;
}

// ---- the device's stretch blit ---------------------------------------------------------------

struct StretchTap {
    int32_t lo, hi, weight;  // weight 0..255 is the share of hi
};

inline StretchTap stretchTap(int64_t i, int64_t srcSize, int64_t dstSize) {
    int64_t f = ((2 * i + 1) * srcSize * 65536) / (2 * dstSize) - 32768;
    f = std::clamp<int64_t>(f, 0, (srcSize - 1) * 65536);
    const int32_t lo = static_cast<int32_t>(f >> 16);
    return StretchTap{lo, static_cast<int32_t>(std::min<int64_t>(lo + 1, srcSize - 1)),
                      static_cast<int32_t>((f >> 8) & 255)};
}

inline uint8_t blend(uint8_t p00, uint8_t p10, uint8_t p01, uint8_t p11, int32_t wx, int32_t wy) {
    const int64_t top = int64_t{p00} * (256 - wx) + int64_t{p10} * wx;
    const int64_t bottom = int64_t{p01} * (256 - wx) + int64_t{p11} * wx;
    return static_cast<uint8_t>((top * (256 - wy) + bottom * wy + 32768) >> 16);
}

// The whole source stretched bilinearly onto a dw x dh destination, still 8 bits per colour.
inline RgbImage stretchBilinear(const RgbImage &src, int32_t dw, int32_t dh) {
    RgbImage out(std::max(dw, 0), std::max(dh, 0));
    for (int32_t j = 0; j < out.height; ++j) {
        const StretchTap ty = stretchTap(j, src.height, dh);
        for (int32_t i = 0; i < out.width; ++i) {
            const StretchTap tx = stretchTap(i, src.width, dw);
            const Rgb8 &a = src.at(tx.lo, ty.lo), &b = src.at(tx.hi, ty.lo);
            const Rgb8 &c = src.at(tx.lo, ty.hi), &d = src.at(tx.hi, ty.hi);
            out.at(i, j) = Rgb8{blend(a.r, b.r, c.r, d.r, tx.weight, ty.weight),
                                blend(a.g, b.g, c.g, d.g, tx.weight, ty.weight),
                                blend(a.b, b.b, c.b, d.b, tx.weight, ty.weight)};
        }
    }
    return out;
}

// ---- the desktop and one window's read-back ---------------------------------------------------

struct MonitorModel {
    Box rect;  // virtual-screen coordinates
    int32_t bpp = 32;
};

struct ScreenModel {
    std::vector<MonitorModel> monitors;

    // The monitor holding the largest part of the window (the first on a tie), -1 for none.
    int32_t monitorOf(const Box &window) const {
        int64_t best = 0;
        int32_t found = -1;
        for (size_t i = 0; i < monitors.size(); ++i) {
            const int64_t a = sharedArea(window, monitors[i].rect);
            if (a > best) {
                best = a;
                found = static_cast<int32_t>(i);
            }
        }
        return found;
    }
    int32_t monitorAt(int64_t x, int64_t y) const {
        for (size_t i = 0; i < monitors.size(); ++i)
            if (monitors[i].rect.contains(x, y)) return static_cast<int32_t>(i);
        return -1;
    }
};

// The expected client area of one window as the host reads it: top-down B, G, R, 255, and all
// zero where no monitor lies under it.
class WindowImage {
public:
    // visible: the background grey; hidden: the black a hidden window leaves behind.
    WindowImage(const ScreenModel &screen, const Box &window, bool visible)
        : m_screen(screen), m_window(window), m_bgra(size_t(window.width()) * window.height() * 4, 0) {
        const uint8_t level = visible ? 0x20 : 0;
        for (int32_t y = window.top; y < window.bottom; ++y)
            for (int32_t x = window.left; x < window.right; ++x) put(x, y, Rgb8{level, level, level});
    }

    // Writes colour c at screen (x, y) as the monitor under it stores it; nothing outside the
    // window, off every monitor or (onlyMonitor >= 0) off that monitor.
    void put(int64_t x, int64_t y, Rgb8 c, int32_t onlyMonitor = -1) {
        if (!m_window.contains(x, y)) return;
        const int32_t m = m_screen.monitorAt(x, y);
        if (m < 0 || (onlyMonitor >= 0 && m != onlyMonitor)) return;
        const Rgb8 stored = throughDepth(m_screen.monitors[size_t(m)].bpp, c);
        uint8_t *p = &m_bgra[(size_t(y - m_window.top) * m_window.width() + size_t(x - m_window.left)) * 4];
        p[0] = stored.b;
        p[1] = stored.g;
        p[2] = stored.r;
        p[3] = 255;
    }

    const Box &window() const { return m_window; }
    const std::vector<uint8_t> &bgra() const { return m_bgra; }

private:
    ScreenModel m_screen;
    Box m_window;
    std::vector<uint8_t> m_bgra;
};

// Surface mode: the converted YUY2 picture stretched onto the window's client area inset by 2.
// On the primary monitor the default device spans all monitors and writes wherever the window
// lies; on another monitor the rectangle is cut to that monitor before the inset and only that
// monitor is written.
inline void drawSurfaceMode(WindowImage &img, const ScreenModel &screen, const RgbImage &picture) {
    const Box w = img.window();
    const int32_t m = screen.monitorOf(w);
    Box dest;
    int32_t only = -1;
    if (m <= 0) {
        dest = Box{w.left + 2, w.top + 2, w.right - 2, w.bottom - 2};
    } else {
        const Box &mon = screen.monitors[size_t(m)].rect;
        Box rel{w.left - mon.left, w.top - mon.top, w.right - mon.left, w.bottom - mon.top};
        rel.left = std::max(rel.left, 0);
        rel.top = std::max(rel.top, 0);
        rel.right = std::min(rel.right, mon.width());
        rel.bottom = std::min(rel.bottom, mon.height());
        dest = Box{rel.left + 2 + mon.left, rel.top + 2 + mon.top, rel.right - 2 + mon.left,
                   rel.bottom - 2 + mon.top};
        only = m;
    }
    if (dest.empty()) return;
    const RgbImage out = stretchBilinear(picture, dest.width(), dest.height());
    for (int32_t j = 0; j < out.height; ++j)
        for (int32_t i = 0; i < out.width; ++i) img.put(dest.left + i, dest.top + j, out.at(i, j), only);
}

// RGB mode: nearest-pixel stretching of the 5:6:5 picture onto the client area inset by 1.
inline void drawBitmapMode(WindowImage &img, const RgbImage &picture) {
    const Box w = img.window();
    const int32_t dw = w.width() - 2, dh = w.height() - 2;
    for (int32_t j = 0; j < dh; ++j) {
        for (int32_t i = 0; i < dw; ++i) {
            const Rgb8 c = picture.at(static_cast<int32_t>(int64_t{i} * picture.width / dw),
                                      static_cast<int32_t>(int64_t{j} * picture.height / dh));
            img.put(w.left + 1 + i, w.top + 1 + j, c);
        }
    }
}

// Fallback: source stretched into a window-sized back buffer of the primary's depth, copied 1:1.
inline void drawFallback(WindowImage &img, const RgbImage &source, int32_t primaryBpp) {
    const Box w = img.window();
    const RgbImage back = stretchBilinear(source, w.width(), w.height());
    for (int32_t j = 0; j < back.height; ++j) {
        for (int32_t i = 0; i < back.width; ++i)
            img.put(w.left + i, w.top + j, throughDepth(primaryBpp, back.at(i, j)));
    }
}

// ---- snapshots: 24-bit B, G, R, top row first, rows of exactly width * 3 bytes -------------------

// Surface mode: the shown YUY2 picture converted 1:1 into a capture surface of the primary's
// depth and read back (5:6:5 expanded by x8, x4, x8).
inline std::vector<uint8_t> snapshotOfSurface(const RgbImage &picture, int32_t primaryBpp) {
    std::vector<uint8_t> out;
    out.reserve(picture.px.size() * 3);
    for (const Rgb8 &c : picture.px) {
        Rgb8 s = c;
        if (primaryBpp == 16) s = Rgb8{uint8_t(c.r & 0xF8), uint8_t(c.g & 0xFC), uint8_t(c.b & 0xF8)};
        if (primaryBpp == 15) s = Rgb8{uint8_t(c.r & 0xF8), uint8_t(c.g & 0xF8), uint8_t(c.b & 0xF8)};
        out.insert(out.end(), {s.b, s.g, s.r});
    }
    return out;
}

// RGB mode: each 5:6:5 pixel expanded by x8, x4, x8.
inline std::vector<uint8_t> snapshotOfRgb565(const std::vector<uint8_t> &rgb) {
    std::vector<uint8_t> out;
    out.reserve(rgb.size() / 2 * 3);
    for (size_t i = 0; i + 1 < rgb.size(); i += 2) {
        const uint32_t p = pixel16(&rgb[i]);
        out.insert(out.end(), {uint8_t((p & 31) * 8), uint8_t(((p >> 5) & 63) * 4), uint8_t((p >> 11) * 8)});
    }
    return out;
}

inline std::vector<uint8_t> flippedRows(const std::vector<uint8_t> &rows, int32_t rowBytes) {
    std::vector<uint8_t> out;
    out.reserve(rows.size());
    for (size_t end = rows.size(); end >= size_t(rowBytes) && rowBytes > 0; end -= size_t(rowBytes))
        out.insert(out.end(), rows.begin() + ptrdiff_t(end - size_t(rowBytes)), rows.begin() + ptrdiff_t(end));
    return out;
}

// Fallback: the planar picture in 16-bit fixed point, y = max(Y - 16, 0) x 8, u = (U - 128) x 8,
// v = (V - 128) x 8, each product the high half of a signed 16 x 16-bit one: L = y x 9576,
// B = L + u x 16591, G = L + u x -3218 + v x -6686, R = L + v x 13123, the sums saturating at 16
// bits and each colour clamped to 0..255. The conversion writes the picture's last row first and
// the capture turns the rows round, so the snapshot holds the top row first.
inline std::vector<uint8_t> snapshotOfPlanar(const Picture &p) {
    auto high = [](int32_t a, int32_t c) { return (a * c) >> 16; };
    auto sum = [](int32_t a, int32_t b) { return std::clamp(a + b, -32768, 32767); };
    std::vector<uint8_t> bottomUp;
    bottomUp.reserve(size_t(p.width) * p.height * 3);
    for (int32_t row = p.height - 1; row >= 0; --row) {
        for (int32_t x = 0; x < p.width; ++x) {
            const size_t chroma = size_t(row / 2) * (p.width / 2) + size_t(x / 2);
            const int32_t y = std::max(p.y()[size_t(row) * p.width + x] - 16, 0) * 8;
            const int32_t u = (p.u()[chroma] - 128) * 8, v = (p.v()[chroma] - 128) * 8;
            const int32_t l = high(y, 9576);
            bottomUp.push_back(clampByte(sum(l, high(u, 16591))));
            bottomUp.push_back(clampByte(sum(sum(l, high(u, -3218)), high(v, -6686))));
            bottomUp.push_back(clampByte(sum(l, high(v, 13123))));
        }
    }
    return flippedRows(bottomUp, p.width * 3);
}

// Where two pixel buffers differ: the first differing pixel and how many do; empty if equal.
inline std::string pixelDiff(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, int32_t width,
                             int32_t pixelBytes) {
    if (got.size() != want.size()) {
        std::ostringstream os;
        os << got.size() << " bytes, expected " << want.size();
        return os.str();
    }
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < got.size(); i += size_t(pixelBytes)) {
        const auto at = got.begin() + ptrdiff_t(i);
        const bool same = std::equal(at, at + pixelBytes, want.begin() + ptrdiff_t(i));
        if (!same && differing++ == 0) first = i;
    }
    if (differing == 0) return std::string();
    std::ostringstream os;
    const size_t pixel = first / size_t(pixelBytes);
    os << differing << " pixels differ; first at (" << pixel % size_t(width) << ", " << pixel / size_t(width)
       << "): got";
    for (int32_t k = 0; k < pixelBytes; ++k) os << ' ' << int(got[first + size_t(k)]);
    os << ", expected";
    for (int32_t k = 0; k < pixelBytes; ++k) os << ' ' << int(want[first + size_t(k)]);
    return os.str();
}

}  // namespace kalmo::test
