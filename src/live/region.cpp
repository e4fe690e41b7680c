// Region message decoding: channel mask and the corner cells of a marked rectangle.
#include "live/region.h"

#include <algorithm>

#include "system/stream_traits.h"

namespace kalmo {
namespace {

constexpr uint32_t kMaskedSlots = 16;

}  // namespace

bool ParseRegionMessage(const uint8_t *data, uint32_t length, uint32_t slot, uint32_t streamType, RegionRect *out) {
    if (data == nullptr || out == nullptr || length < kRegionMessageBytes) return false;
    const uint32_t mask = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8);
    *out = RegionRect{};
    if (slot >= kMaskedSlots || (mask & (1u << slot)) == 0) return true;

    // Some streams keep the second corner right after the first; the others two bytes on.
    const bool adjacent = TraitsOfStream(streamType).adjacentRegionCorners;
    const int32_t column1 = data[4];
    const int32_t column2 = adjacent ? data[5] : data[7];
    const int32_t row1 = data[8];
    const int32_t row2 = adjacent ? data[10] : data[11];
    out->left = std::min(column1, column2);
    out->right = std::max(column1, column2);
    out->top = std::min(row1, row2);
    out->bottom = std::max(row1, row2);
    return true;
}

}  // namespace kalmo
