// What the stream generator's suites share: the NAL units of an access unit, a decode of units
// back to their source pictures, and options of a given size.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/reference_decode.h"
#include "streamgen/streamgen.h"

namespace kalmo::streamgen::units_check {

using kalmo::test::Picture;
using kalmo::test::ReferenceDecoder;

// Decoded pictures measure 43..50 dB against their own source here, the neighbouring frame's
// source below 29 dB: the bound tells a right picture from an off-by-one.
constexpr double kMinPsnr = 35.0;

struct Nal {
    uint8_t type = 0;
    size_t payload = 0;  // offset of the byte after the NAL header
};

inline std::vector<Nal> nalsOf(const std::vector<uint8_t> &bytes) {
    std::vector<Nal> nals;
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) nals.push_back({uint8_t(bytes[i + 3] & 0x1F), i + 4});
    }
    return nals;
}

inline bool startsWithStartCode(const std::vector<uint8_t> &b) {
    return (b.size() > 3 && b[0] == 0 && b[1] == 0 && b[2] == 1) ||
           (b.size() > 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1);
}

inline double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

// Decodes every unit with plain libavcodec and checks each picture against the source
// picture the unit was encoded from.
inline void expectDecodesToSource(const std::vector<AccessUnit> &units, const std::vector<VideoOptions> &sources) {
    ReferenceDecoder decoder;
    ASSERT_TRUE(decoder.ok());
    std::vector<Picture> pictures;
    for (const AccessUnit &u : units) {
        for (Picture &p : decoder.decode(u.bytes.data(), u.bytes.size())) pictures.push_back(std::move(p));
    }
    for (Picture &p : decoder.drain()) pictures.push_back(std::move(p));
    ASSERT_EQ(units.size(), pictures.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const VideoOptions &source = sources[units[i].segment];
        EXPECT_EQ(source.width, pictures[i].width) << "unit " << i;
        EXPECT_EQ(source.height, pictures[i].height) << "unit " << i;
        EXPECT_GT(psnr(SourcePicture(source, units[i].index), pictures[i].i420), kMinPsnr) << "unit " << i;
    }
}

inline VideoOptions video(int32_t width, int32_t height, int32_t frames, int32_t gop) {
    VideoOptions o;
    o.width = width;
    o.height = height;
    o.frames = frames;
    o.gop = gop;
    return o;
}

}  // namespace kalmo::streamgen::units_check
