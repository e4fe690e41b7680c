// Where a live wall's windows go on the desktop, and whether a window read back shows a given
// picture: the geometry and pixel checks of bench_live_channels, free of any library call.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kalmo::bench {

constexpr int32_t kDesktopWidth = 1920;
constexpr int32_t kDesktopHeight = 1080;

// A grid of equal windows from the desktop's top-left corner, filled row by row.
struct WallLayout {
    int32_t columns = 1, rows = 1;
    int32_t width = 0, height = 0;  // of each window

    int32_t X(int32_t index) const { return index % columns * width; }
    int32_t Y(int32_t index) const { return index / columns * height; }
    std::string Describe() const {
        char text[64];
        std::snprintf(text, sizeof text, "%dx%d of %dx%d", columns, rows, width, height);
        return text;
    }
};

// CIF and D1 cameras are watched as small tiles, 320x180, six to a row: 32 of them fill
// 1920x1080. HD cameras get the cell of the smallest square split that holds them all, at most
// a quarter of the screen (1: 960x540, 8: 3x3 of 640x360, 16: 4x4 of 480x270, 32: 6x6 of 320x180).
inline WallLayout LayoutFor(bool hd, int32_t channels) {
    WallLayout layout;
    if (!hd) {
        layout.columns = std::min<int32_t>(channels, 6);
        layout.width = 320;
        layout.height = 180;
    } else {
        int32_t side = 2;
        while (side * side < channels) ++side;
        layout.columns = std::min(side, channels);
        layout.width = kDesktopWidth / side;
        layout.height = kDesktopHeight / side;
    }
    layout.columns = std::max<int32_t>(layout.columns, 1);
    layout.rows = (channels + layout.columns - 1) / layout.columns;
    return layout;
}

// How closely a window's client area matches a picture, compared as luma averaged over a grid of
// cells (so scaling and the colour conversion's rounding do not count), and which frame number
// it shows.
struct Look {
    double correlation = 0;  // of the cell means; 0 when either side is flat (grey, black)
    double meanError = 255;  // mean absolute difference of the cell means, luma levels
    int32_t frameNumber = -1;
};

// The expected picture in the window: its pattern (correlation), its levels (mean error) and its
// frame number. A uniform window (the background grey, black) passes none of them; a picture a
// few frames older passes the first two, never the number.
constexpr double kMinCorrelation = 0.95;
constexpr double kMaxMeanError = 10;
inline bool ShowsPicture(const Look &look, int32_t frameNumber) {
    return look.correlation >= kMinCorrelation && look.meanError <= kMaxMeanError && look.frameNumber == frameNumber;
}

constexpr int32_t kLookColumns = 32;
constexpr int32_t kLookRows = 18;
constexpr uint8_t kBackgroundGrey = 0x20;  // B = G = R of a window's empty client area

// The region of a window's client area (w x h top-down B,G,R,A rows) that a picture covers: the
// area less every outer row and column that is all background grey, so the comparison holds
// whatever margin the renderer leaves. Empty (x1 <= x0) for an all-grey window.
struct PictureArea {
    const std::vector<uint8_t> *bgra = nullptr;
    int32_t stride = 0;  // pixels per row
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    int32_t Width() const { return x1 - x0; }
    int32_t Height() const { return y1 - y0; }
    // The colour at (x, y) of the area turned back into BT.601 studio-range luma.
    double Luma(int32_t x, int32_t y) const {
        const uint8_t *p = &(*bgra)[(static_cast<size_t>(y0 + y) * stride + static_cast<size_t>(x0 + x)) * 4];
        return 16.0 + (25.064 * p[0] + 128.553 * p[1] + 65.481 * p[2]) / 255.0;
    }
};

inline PictureArea FindPictureArea(const std::vector<uint8_t> &bgra, int32_t w, int32_t h) {
    auto grey = [&](int32_t x, int32_t y) {
        const uint8_t *p = &bgra[(static_cast<size_t>(y) * w + x) * 4];
        return p[0] == kBackgroundGrey && p[1] == kBackgroundGrey && p[2] == kBackgroundGrey;
    };
    auto greyRow = [&](int32_t y, int32_t x0, int32_t x1) {
        for (int32_t x = x0; x < x1; ++x) {
            if (!grey(x, y)) return false;
        }
        return true;
    };
    auto greyColumn = [&](int32_t x, int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            if (!grey(x, y)) return false;
        }
        return true;
    };
    PictureArea area{&bgra, w, 0, 0, w, h};
    if (bgra.size() < static_cast<size_t>(w) * static_cast<size_t>(h) * 4) return PictureArea{};
    while (area.y0 < area.y1 && greyRow(area.y0, 0, w)) ++area.y0;
    while (area.y1 > area.y0 && greyRow(area.y1 - 1, 0, w)) --area.y1;
    while (area.x0 < area.x1 && greyColumn(area.x0, area.y0, area.y1)) ++area.x0;
    while (area.x1 > area.x0 && greyColumn(area.x1 - 1, area.y0, area.y1)) --area.x1;
    return area;
}

// Mean of a luma function over cell (cx, cy) of a w x h area.
template <typename Luma>
double cellMean(int32_t w, int32_t h, int32_t cx, int32_t cy, Luma &&luma) {
    const int32_t x0 = cx * w / kLookColumns, x1 = std::max(x0 + 1, (cx + 1) * w / kLookColumns);
    const int32_t y0 = cy * h / kLookRows, y1 = std::max(y0 + 1, (cy + 1) * h / kLookRows);
    double sum = 0;
    for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = x0; x < x1; ++x) sum += luma(x, y);
    }
    return sum / static_cast<double>((x1 - x0) * (y1 - y0));
}

// The frame number the stream generator draws into every picture of pw x ph: 16 square cells
// along the top edge, bit 0 first, a cell pw / 32 (even, at least 2) wide, white for a set bit
// and black for a clear one. Read from the middle half of each cell as the area shows it, so a
// window proves which frame it shows; -1 when a cell is too small to read or neither white nor
// black.
inline int32_t ReadFrameNumber(const PictureArea &area, int32_t pw, int32_t ph) {
    const int32_t cell = std::max(2, pw / 32 & ~1);
    const int32_t w = area.Width(), h = area.Height();
    int32_t number = 0;
    for (int32_t bit = 0; bit < 16; ++bit) {
        const int32_t x0 = (bit * cell + cell / 4) * w / pw, x1 = (bit * cell + 3 * cell / 4) * w / pw;
        const int32_t y0 = (cell / 4) * h / ph, y1 = (3 * cell / 4) * h / ph;
        if (x1 <= x0 || y1 <= y0) return -1;
        double sum = 0;
        for (int32_t y = y0; y < y1; ++y) {
            for (int32_t x = x0; x < x1; ++x) sum += area.Luma(x, y);
        }
        const double mean = sum / ((x1 - x0) * (y1 - y0));
        if (mean > 60 && mean < 190) return -1;
        number |= mean >= 190 ? 1 << bit : 0;
    }
    return number;
}

// bgra: the window, w x h top-down rows of 4 bytes. luma: the picture's Y plane, pw x ph, tight.
inline Look CompareWindow(const std::vector<uint8_t> &bgra, int32_t w, int32_t h, const uint8_t *luma, int32_t pw,
                          int32_t ph) {
    Look look;
    const PictureArea area = FindPictureArea(bgra, w, h);
    if (area.Width() < kLookColumns || area.Height() < kLookRows) return look;
    std::vector<double> window, picture;
    for (int32_t cy = 0; cy < kLookRows; ++cy) {
        for (int32_t cx = 0; cx < kLookColumns; ++cx) {
            window.push_back(cellMean(area.Width(), area.Height(), cx, cy,
                                      [&](int32_t x, int32_t y) { return area.Luma(x, y); }));
            picture.push_back(cellMean(pw, ph, cx, cy, [&](int32_t x, int32_t y) {
                return static_cast<double>(luma[static_cast<size_t>(y) * pw + x]);
            }));
        }
    }
    const double n = static_cast<double>(window.size());
    double meanW = 0, meanP = 0, error = 0;
    for (size_t i = 0; i < window.size(); ++i) {
        meanW += window[i] / n;
        meanP += picture[i] / n;
        error += std::fabs(window[i] - picture[i]) / n;
    }
    double cov = 0, varW = 0, varP = 0;
    for (size_t i = 0; i < window.size(); ++i) {
        cov += (window[i] - meanW) * (picture[i] - meanP);
        varW += (window[i] - meanW) * (window[i] - meanW);
        varP += (picture[i] - meanP) * (picture[i] - meanP);
    }
    look.meanError = error;
    look.correlation = varW > 1e-6 && varP > 1e-6 ? cov / std::sqrt(varW * varP) : 0;
    look.frameNumber = ReadFrameNumber(area, pw, ph);
    return look;
}

}  // namespace kalmo::bench
