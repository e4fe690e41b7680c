// Device model table: recorder model number and id to stream type and sub-type.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalmo {

struct DeviceModel {
    uint32_t streamType;
    uint32_t subType;
    uint32_t modelNumber;
    char modelId[20];         // zero-padded
    char streamTypeName[64];  // zero-padded
    char subTypeName[64];     // zero-padded
};
static_assert(sizeof(DeviceModel) == 160, "a table row is 160 bytes");

constexpr size_t kDeviceModelCount = 55;
extern const DeviceModel kDeviceModels[kDeviceModelCount];

// Offsets in a recording description.
constexpr size_t kDescriptionModelNumberOffset = 140;  // 16-bit little-endian
constexpr size_t kDescriptionModelIdOffset = 144;      // 12 bytes of text
constexpr size_t kDescriptionModelIdBytes = 12;

// 1 and the row's codes when a row matches the description's model number and id (at most 12
// characters, ending at a zero byte), else 0. A description shorter than 156 bytes gives 0.
int LookupDeviceModel(const uint8_t *description, size_t length, uint32_t *streamType, uint32_t *subType);

}  // namespace kalmo
