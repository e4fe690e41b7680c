// Stream traits: the wave format each stream and sub-type pair plays its sound in (wave output
// presets 0..5, the audio decoder and player, or none).
#include "system/stream_traits.h"

#include <gtest/gtest.h>

namespace kalmo {
namespace {

TEST(StreamTraits, WaveFormatOfStreamAndSubType) {
    struct Case {
        uint32_t type, sub;
        int32_t index;
    } cases[] = {{0x1000101, 0, 0},         {0x1000102, 0, 1},         {0x1000103, 0, 2}, {0x1000104, 0, 3},
                 {0x1000205, 0, 3},         {0x1000301, 0, 3},         {0x1000201, 0x2016100, 0},
                 {0x1000202, 0x2016100, 0}, {0x1000204, 7, 2},         {0x1000201, 0, 2}, {0x1000203, 0, 5},
                 {0x1000206, 0, 5},         {0x1000207, 0, 6},         {0x1000209, 0, 6}, {0x1000208, 0, -1},
                 {0x1000300, 0, -1}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.index, WaveFormatOf(TraitsOfStream(c.type), TraitsOfSubType(c.sub))) << std::hex << c.type << " " << c.sub;
    }
}

}  // namespace
}  // namespace kalmo
