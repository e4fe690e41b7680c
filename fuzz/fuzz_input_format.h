// Layout of fuzz_input's inputs, shared by the harness and the writer of its seed corpus.
//
// An input is BODY PARAMS. PARAMS are the last three bytes: sub-type index, channel byte,
// stream type index (the very last byte). BODY is split at kSeparator into chunks; each chunk's
// first byte is its action (low three bits) with a sub-field in the upper five bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalmo::fuzzinput {

constexpr uint8_t kSeparator[4] = {0xD7, 'K', 'L', 0x5A};
constexpr size_t kParamBytes = 3;

constexpr uint32_t kStreamTypes[] = {0x1000203, 0x1000207, 0x1000201, 0x1000101, 0x1000102, 0x1000104, 0x1000205};
constexpr size_t kStreamTypeCount = sizeof kStreamTypes / sizeof kStreamTypes[0];
constexpr uint32_t kSubTypes[] = {0, 0x1030606, 0x1030607};
constexpr size_t kSubTypeCount = sizeof kSubTypes / sizeof kSubTypes[0];

// Channel byte: bits 0..3 start channels 0..3 before the body runs.
constexpr uint8_t kStartChannel32 = 0x10;  // also start channel 32
constexpr uint8_t kOpenSound = 0x20;       // open sound on the channel started last
constexpr uint8_t kBufferingDeep = 0x40;   // buffering mode 1 instead of 0

// Tagged input kinds, picked by the sub-field; the chunk's next byte is the tag's low byte.
constexpr uint32_t kTagKinds[] = {0x63643000, 0x63643100, 0x62773100, 0x63643900};

enum Action : uint8_t {
    kRaw = 0,       // 0..3: the rest as raw stream bytes
    kTagged = 4,    // one separated frame: kind from the sub-field, low byte, then data
    kAnyTag = 5,    // a 32-bit tag from the next four bytes (little-endian), then data
    kControl = 6,   // a control call from the sub-field with the next byte as argument
    kNullData = 7,  // null data with a length: raw when the sub-field is even, else tagged
};

enum Control : uint8_t {
    kCtlStart = 0,
    kCtlStop,
    kCtlOpenSound,
    kCtlCloseSound,
    kCtlVolume,
    kCtlVideoSize,
    kCtlStats,
    kCtlRate,
};

constexpr uint8_t actionByte(Action action, uint8_t sub) { return static_cast<uint8_t>(action | (sub << 3)); }

// Budgets that keep one input cheap: chunks handled and channel starts (each starts a thread).
constexpr size_t kMaxChunks = 64;
constexpr size_t kMaxStarts = 6;

}  // namespace kalmo::fuzzinput
