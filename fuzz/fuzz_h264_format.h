// Layout of fuzz_h264's inputs, shared by the harness and the writer of its seed corpus.
//
// An input is RECORDS FLAGS. FLAGS is the last byte; bit 0 set: record lengths take three bytes,
// else two. A record is an op byte, a little-endian length and that many bytes (cut at the end of
// the input), decoded as one access unit; a length of 0 asks for a held picture instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalmo::fuzzh264 {

constexpr uint8_t kThreeByteLengths = 0x01;  // FLAGS

// Op byte bits.
constexpr uint8_t kAskBefore = 0x01;   // a held-picture request (length 0) before the unit
constexpr uint8_t kAskAfter = 0x02;    // and one after it
constexpr uint8_t kReadPlanar = 0x04;  // read the planar picture after the unit

// Budgets that keep one input cheap: records handled, pixels of pictures produced.
constexpr size_t kMaxRecords = 64;
constexpr uint64_t kMaxPixels = uint64_t{24} * 1920 * 1080;

}  // namespace kalmo::fuzzh264
