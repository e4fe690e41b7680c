// Snapshot conversions: edge values of the planar fixed-point path and the 5:6:5 expansion.
#include "display/snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kalmo {
namespace {

TEST(Snapshot, PlanarEdgeValues) {
    struct Case {
        uint8_t y, u, v;
        uint8_t b, g, r;
    } cases[] = {
        {16, 128, 128, 0, 0, 0},        // black
        {235, 128, 128, 255, 255, 255}, // L = 255
        {255, 128, 128, 255, 255, 255}, // L = 279, clamped
        {0, 128, 128, 0, 0, 0},         // below 16 counts as 16
        {128, 128, 255, 130, 26, 255},  // strong red: blue from L alone, green pulled down
        {128, 0, 128, 0, 180, 130},     // U = 0: no blue, green pushed up
    };
    for (const Case &c : cases) {
        // A 2 x 2 picture with its one chroma sample, luma rows padded to 4 bytes.
        const uint8_t y[8] = {c.y, c.y, 0xEE, 0xEE, c.y, c.y, 0xEE, 0xEE};
        const uint8_t u[1] = {c.u}, v[1] = {c.v};
        uint8_t out[12] = {};
        SnapshotFromPlanar(y, 4, u, v, 1, 2, 2, out);
        for (int p = 0; p < 4; ++p) {
            EXPECT_EQ(c.b, out[p * 3]) << int(c.y) << "," << int(c.u) << "," << int(c.v);
            EXPECT_EQ(c.g, out[p * 3 + 1]) << int(c.y) << "," << int(c.u) << "," << int(c.v);
            EXPECT_EQ(c.r, out[p * 3 + 2]) << int(c.y) << "," << int(c.u) << "," << int(c.v);
        }
    }
}

TEST(Snapshot, OddSizesUseTheSharedChromaAndWriteExactlyTheirBytes) {
    const uint8_t y[3 * 3] = {16, 16, 16, 16, 16, 16, 235, 235, 235};
    const uint8_t u[2 * 2] = {128, 128, 128, 128}, v[2 * 2] = {128, 128, 128, 128};
    std::vector<uint8_t> out(3 * 3 * 3 + 1, 0xAB);
    SnapshotFromPlanar(y, 3, u, v, 2, 3, 3, out.data());
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(255, out[6 * 3]);
    EXPECT_EQ(0xAB, out.back());
}

TEST(Snapshot, Rgb565Expansion) {
    const uint8_t src[6] = {0xFF, 0xFF, 0x00, 0x00, 0x1F, 0xF8};  // white, black, red+blue
    uint8_t out[9];
    SnapshotFromRgb565(src, 3, 1, out);
    const uint8_t expected[9] = {248, 252, 248, 0, 0, 0, 248, 0, 248};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(expected[i], out[i]) << i;
}

}  // namespace
}  // namespace kalmo
