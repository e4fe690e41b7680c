// Region message decoding: which channel is addressed and where each stream type keeps its corners.
#include "live/region.h"

#include <array>

#include <gtest/gtest.h>

namespace kalmo {
namespace {

constexpr uint32_t kAdjacentType = 0x1000101;
constexpr uint32_t kOtherType = 0x1000203;

using Message = std::array<uint8_t, kRegionMessageBytes>;

// Distinct values at every corner offset, so a wrong offset shows in the result.
Message MakeMessage(uint32_t mask) {
    Message m{};
    for (int i = 0; i < 4; ++i) m[static_cast<size_t>(i)] = static_cast<uint8_t>(mask >> (8 * i));
    m[4] = 3;    // first column
    m[5] = 9;    // second column, adjacent layout
    m[6] = 200;  // not a field
    m[7] = 1;    // second column, other layouts
    m[8] = 7;    // first row
    m[9] = 201;  // not a field
    m[10] = 2;   // second row, adjacent layout
    m[11] = 255; // second row, other layouts
    return m;
}

struct RegionCase {
    const char *name;
    uint32_t mask;
    uint32_t slot;
    uint32_t streamType;
    RegionRect expected;
};

const RegionCase kCases[] = {
    {"AdjacentLayout", 0x1, 0, kAdjacentType, {3, 9, 2, 7}},
    {"OtherLayout", 0x8, 3, kOtherType, {1, 3, 7, 255}},
    {"HighestMaskedSlot", 0x8000, 15, kOtherType, {1, 3, 7, 255}},
    {"BitClear", 0xFFFE, 0, kAdjacentType, {0, 0, 0, 0}},
    {"SlotBeyondTheMask", 0xFFFFFFFF, 16, kOtherType, {0, 0, 0, 0}},
    {"SlotFarBeyond", 0xFFFFFFFF, 40, kOtherType, {0, 0, 0, 0}},
};

TEST(RegionMessageTest, DecodesTheAddressedChannel) {
    for (const RegionCase &c : kCases) {
        SCOPED_TRACE(c.name);
        const Message m = MakeMessage(c.mask);
        RegionRect rect{-1, -1, -1, -1};
        ASSERT_TRUE(ParseRegionMessage(m.data(), kRegionMessageBytes, c.slot, c.streamType, &rect));
        EXPECT_EQ(rect.left, c.expected.left);
        EXPECT_EQ(rect.right, c.expected.right);
        EXPECT_EQ(rect.top, c.expected.top);
        EXPECT_EQ(rect.bottom, c.expected.bottom);
    }
}

TEST(RegionMessageTest, RefusesShortOrMissingMessages) {
    const Message m = MakeMessage(1);
    RegionRect rect;
    EXPECT_FALSE(ParseRegionMessage(m.data(), kRegionMessageBytes - 1, 0, kAdjacentType, &rect));
    EXPECT_FALSE(ParseRegionMessage(nullptr, kRegionMessageBytes, 0, kAdjacentType, &rect));
    EXPECT_FALSE(ParseRegionMessage(m.data(), kRegionMessageBytes, 0, kAdjacentType, nullptr));
}

}  // namespace
}  // namespace kalmo
