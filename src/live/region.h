// Region message: a marked rectangle of grid cells for one channel.
#pragma once

#include <cstdint>

namespace kalmo {

constexpr uint32_t kRegionMessageBytes = 12;

struct RegionRect {
    int32_t left = 0;
    int32_t right = 0;
    int32_t top = 0;
    int32_t bottom = 0;
};

// Decodes a region message for the channel in slot. The rectangle is empty (all 0) when the
// slot's bit is clear; else columns and rows are each put in ascending order. False (message
// dropped) when shorter than 12 bytes or data is null.
bool ParseRegionMessage(const uint8_t *data, uint32_t length, uint32_t slot, uint32_t streamType, RegionRect *out);

}  // namespace kalmo
