// The C reference rows of the stretch, its row init, and the span walker.
#include "platform/stretch_rows.h"

#include <algorithm>

#include "platform/pixel_format.h"

namespace kalmo::platform {
namespace {

uint8_t Clamp8(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// The device's YUV step, written B, G, R, 0.
void YuvPixel(int32_t y, int32_t u, int32_t v, uint8_t *out) {
    const int32_t c = y - 16, d = u - 128, e = v - 128;
    out[0] = Clamp8((298 * c + 516 * d + 128) >> 8);
    out[1] = Clamp8((298 * c - 100 * d - 208 * e + 128) >> 8);
    out[2] = Clamp8((298 * c + 409 * e + 128) >> 8);
    out[3] = 0;
}

// kY0, kU, kV: byte offsets in a pair (the odd pixel's Y is 2 bytes past kY0).
template <int32_t kY0, int32_t kU, int32_t kV>
void UnpackYuv(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    for (int32_t k = 0; k < count; ++k) {
        const int32_t px = x + k;
        const uint8_t *pair = row + (px / 2) * 4;
        YuvPixel(pair[kY0 + 2 * (px & 1)], pair[kU], pair[kV], bgr0 + 4 * k);
    }
}

template <int32_t kDepth>
void UnpackRgb(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    constexpr int32_t kBytes = bytesPerPixel(kDepth);
    const uint8_t *p = row + static_cast<int64_t>(x) * kBytes;
    for (int32_t k = 0; k < count; ++k, p += kBytes) {
        const Rgb c = unpackPixel(kDepth, p);
        uint8_t *out = bgr0 + 4 * k;
        out[0] = c.b;
        out[1] = c.g;
        out[2] = c.r;
        out[3] = 0;
    }
}

template <int32_t kDepth>
void PackRow(const uint8_t *bgr0, int32_t width, uint8_t *dst) {
    constexpr int32_t kBytes = bytesPerPixel(kDepth);
    for (int32_t k = 0; k < width; ++k)
        packPixel(kDepth, Rgb{bgr0[4 * k + 2], bgr0[4 * k + 1], bgr0[4 * k]}, dst + kBytes * k);
}

// Source taps of destination index i on one axis, 16.16 fixed point around pixel centres.
struct Tap {
    int32_t lo, hi;
    uint32_t weight;  // 0..255, share of hi
};

Tap TapOf(int64_t i, int64_t srcSize, int64_t dstSize) {
    // Below 2^63 for destination sides under 2^32 and source sides up to 16384.
    const uint64_t scaled = static_cast<uint64_t>(2 * i + 1) * static_cast<uint64_t>(srcSize) * 65536;
    const int64_t centre = static_cast<int64_t>(scaled / static_cast<uint64_t>(2 * dstSize)) - 32768;
    const int64_t f = std::clamp(centre, int64_t{0}, (srcSize - 1) * 65536);
    const int32_t lo = static_cast<int32_t>(f >> 16);
    return Tap{lo, static_cast<int32_t>(std::min<int64_t>(lo + 1, srcSize - 1)), static_cast<uint32_t>((f >> 8) & 255)};
}

// Needed source columns closer than this are unpacked together with the columns between them:
// a SIMD pass over a few spare pixels costs less than a separate short run.
constexpr int32_t kRunGap = 16;

int32_t PackIndex(int32_t depth) {
    return depth == 24 ? kStretchPack24 : depth == 16 ? kStretchPack16 : kStretchPack15;
}

}  // namespace

void UnpackYuy2_C(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    UnpackYuv<0, 1, 3>(row, x, count, bgr0);
}
void UnpackUyvy_C(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) {
    UnpackYuv<1, 0, 2>(row, x, count, bgr0);
}
void UnpackRgb32_C(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) { UnpackRgb<32>(row, x, count, bgr0); }
void UnpackRgb24_C(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) { UnpackRgb<24>(row, x, count, bgr0); }
void UnpackRgb16_C(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) { UnpackRgb<16>(row, x, count, bgr0); }
void UnpackRgb15_C(const uint8_t *row, int32_t x, int32_t count, uint8_t *bgr0) { UnpackRgb<15>(row, x, count, bgr0); }

void StretchHorizontal_C(const uint8_t *bgr0, const int32_t *lo, const uint64_t *weights, int32_t width,
                         int16_t *taps) {
    for (int32_t k = 0; k < width; ++k) {
        const uint8_t *p = bgr0 + 4 * static_cast<int64_t>(lo[k]);
        const int32_t w = static_cast<int32_t>(weights[k] & 0xFFFF);
        for (int32_t c = 0; c < 4; ++c) taps[4 * k + c] = static_cast<int16_t>(p[c] * (256 - w) + p[4 + c] * w - 32768);
    }
}

void StretchHorizontal2_C(const uint8_t *bgr0, const uint64_t *weights, int32_t width, int16_t *taps) {
    for (int32_t k = 0; k < width; ++k) {
        const int32_t lo = 2 * k;
        StretchHorizontal_C(bgr0, &lo, weights + k, 1, taps + 4 * k);
    }
}

void StretchVertical_C(const int16_t *top, const int16_t *bottom, uint32_t weight, int32_t width, uint8_t *bgr0) {
    for (int32_t i = 0; i < 4 * width; ++i) {
        const uint32_t t = static_cast<uint32_t>(top[i] + 32768), b = static_cast<uint32_t>(bottom[i] + 32768);
        bgr0[i] = static_cast<uint8_t>((t * (256 - weight) + b * weight + 32768) >> 16);
    }
}

void StretchBox_C(const uint8_t *top, const uint8_t *bottom, int32_t width, uint8_t *bgr0) {
    for (int32_t i = 0; i < 4 * width; ++i) {
        const int32_t j = i / 4 * 8 + i % 4;
        bgr0[i] = static_cast<uint8_t>((top[j] + top[j + 4] + bottom[j] + bottom[j + 4] + 2) >> 2);
    }
}

void Pack24_C(const uint8_t *bgr0, int32_t width, uint8_t *dst) { PackRow<24>(bgr0, width, dst); }
void Pack16_C(const uint8_t *bgr0, int32_t width, uint8_t *dst) { PackRow<16>(bgr0, width, dst); }
void Pack15_C(const uint8_t *bgr0, int32_t width, uint8_t *dst) { PackRow<15>(bgr0, width, dst); }

void StretchRowsInit(StretchRows *rows, uint32_t cpuFlags) {
    *rows = StretchRows{{UnpackYuy2_C, UnpackUyvy_C, UnpackRgb32_C, UnpackRgb24_C, UnpackRgb16_C, UnpackRgb15_C},
                        StretchHorizontal_C,
                        StretchHorizontal2_C,
                        StretchVertical_C,
                        StretchBox_C,
                        {Pack24_C, Pack16_C, Pack15_C}};
#if KALMO_X86
    if ((cpuFlags & kCpuSse2) != 0) StretchRowsInitSse2(rows);
    if ((cpuFlags & kCpuAvx2) != 0) StretchRowsInitAvx2(rows);
#else
    (void)cpuFlags;
#endif
}

StretchSpan::StretchSpan(const StretchRows &rows, const StretchSourceRect &src, int64_t dstWidth, int64_t dstHeight,
                         int64_t spanLeft, int32_t spanWidth, int32_t depth, StretchScratch &scratch)
    : m_rows(rows), m_src(src), m_dstHeight(dstHeight), m_width(spanWidth), m_depth(depth), m_scratch(scratch) {
    const size_t width = static_cast<size_t>(spanWidth);
    scratch.lo.resize(width);
    scratch.weights.resize(width);
    scratch.runs.clear();
    // The columns each destination pixel blends: lo, and lo + 1 unless its weight is 0. Both
    // only grow with k, so the runs come out in order.
    int32_t first = -1, end = -1;  // the open run [first, end)
    auto need = [&](int32_t column) {
        if (column < end) return;
        if (first >= 0 && column - end < kRunGap) {
            end = column + 1;
            return;
        }
        if (first >= 0) scratch.runs.insert(scratch.runs.end(), {first, end - first});
        first = column;
        end = column + 1;
    };
    for (size_t k = 0; k < width; ++k) {
        const Tap t = TapOf(spanLeft + static_cast<int64_t>(k), src.width, dstWidth);
        scratch.lo[k] = t.lo;
        scratch.weights[k] = t.weight * 0x0001000100010001ull;
        need(t.lo);
        if (t.weight != 0) need(t.hi);
    }
    scratch.runs.insert(scratch.runs.end(), {first, end - first});
    bool pairs = true;
    for (size_t k = 0; k < width && pairs; ++k) pairs = scratch.lo[k] == scratch.lo[0] + 2 * static_cast<int32_t>(k);
    if (pairs) m_pairsFrom = scratch.lo[0];
    m_box = pairs && std::all_of(scratch.weights.begin(), scratch.weights.end(),
                                 [](uint64_t w) { return w == 128 * 0x0001000100010001ull; });
    // One pixel more than the rectangle: the horizontal rows read lo + 1 also where the weight
    // of it is 0, and lo may be the last column. What they read there is multiplied by 0.
    for (std::vector<uint8_t> &u : scratch.unpacked) u.resize(static_cast<size_t>(src.width + 1) * 4);
    for (std::vector<int16_t> &t : scratch.taps) t.resize(4 * width);
    scratch.blended.resize(4 * width);
    if (depth != 32) scratch.packed.resize(width * static_cast<size_t>(bytesPerPixel(depth)));
}

// Source row y's needed columns into unpacked buffer `which`.
const uint8_t *StretchSpan::unpackRow(int32_t y, int which) {
    const uint8_t *line = m_src.bits + (m_src.top + y) * m_src.pitch;
    const StretchUnpackFn unpack = m_rows.unpack[m_src.format];
    uint8_t *unpacked = m_scratch.unpacked[which].data();
    for (size_t r = 0; r < m_scratch.runs.size(); r += 2) {
        const int32_t first = m_scratch.runs[r];
        unpack(line, static_cast<int32_t>(m_src.left) + first, m_scratch.runs[r + 1], unpacked + 4 * first);
    }
    return unpacked;
}

const int16_t *StretchSpan::horizontalRow(int32_t y, int32_t keep) {
    for (int s = 0; s < 2; ++s)
        if (m_slotRow[s] == y) return m_scratch.taps[s].data();
    const int s = m_slotRow[0] == keep ? 1 : 0;
    m_slotRow[s] = y;
    const uint8_t *unpacked = unpackRow(y, 0);
    if (m_pairsFrom >= 0)
        m_rows.horizontal2(unpacked + 4 * m_pairsFrom, m_scratch.weights.data(), m_width, m_scratch.taps[s].data());
    else
        m_rows.horizontal(unpacked, m_scratch.lo.data(), m_scratch.weights.data(), m_width, m_scratch.taps[s].data());
    return m_scratch.taps[s].data();
}

const uint8_t *StretchSpan::row(int64_t y) {
    uint8_t *out = m_depth == 32 ? m_scratch.blended.data() : m_scratch.packed.data();
    rowInto(y, out);
    return out;
}

void StretchSpan::rowInto(int64_t y, uint8_t *out) {
    // 32-bit rows are blended straight into out; the other depths are blended, then packed there.
    uint8_t *blended = m_depth == 32 ? out : m_scratch.blended.data();
    const Tap t = TapOf(y, m_src.height, m_dstHeight);
    if (m_box && t.weight == 128) {
        const int64_t offset = 4 * static_cast<int64_t>(m_pairsFrom);
        m_rows.box(unpackRow(t.lo, 0) + offset, unpackRow(t.hi, 1) + offset, m_width, blended);
    } else {
        // At weight 0 the bottom row is multiplied by 0: the top one stands in for it.
        const int16_t *top = horizontalRow(t.lo, t.hi);
        const int16_t *bottom = t.weight == 0 ? top : horizontalRow(t.hi, t.lo);
        m_rows.vertical(top, bottom, t.weight, m_width, blended);
    }
    if (m_depth != 32) m_rows.pack[PackIndex(m_depth)](blended, m_width, out);
}

}  // namespace kalmo::platform
