// Input layout of fuzz_recording, shared with its seed writer (seed_recording.cpp).
//
//   byte 0        operation count - 1 (mod kMaxOps)
//   byte 1        file shape: bits 0-1 size class, bits 2-3 header mode, bits 4-5 frame head
//                 density, bit 6 full-form times rise through the file, bit 7 short-form heads
//   byte 2        header argument: the device model row of header mode A
//   byte 3        layout: bits 0-1 where the body goes, bits 2-4 where the frame heads go,
//                 bit 5 full-form years at random (so date differences wrap past 2^31)
//   then          count operations of kOpBytes each: op, argument byte, 32-bit value (LE)
//   the rest      file bytes: the header (first 512 bytes, raw) and the body, which is
//                 scattered through the file; frame heads are placed over it, many at the
//                 edges of the scans' blocks and buffers
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalmo::fuzzrecording {

constexpr size_t kMaxOps = 32;
constexpr size_t kOpBytes = 6;
constexpr size_t kPrefixBytes = 4;

// Size classes: the input as it is (header and body, no expansion), or a file of this size.
constexpr uint32_t kSizeRaw = 0;
constexpr uint32_t kSizeClasses[4] = {0, 300u << 10, 1u << 20, 3u << 20};

// Header modes.
constexpr uint32_t kHeaderRaw = 0;      // the input's first 512 bytes
constexpr uint32_t kHeaderDevice = 1;   // those bytes with a device model row's number and id
constexpr uint32_t kHeaderDescription = 2;  // those bytes with a model number no row has
constexpr uint32_t kHeaderShort = 3;    // the file is cut to (input length mod 600) bytes

constexpr uint8_t kShapeSizeMask = 0x03;
constexpr uint8_t kShapeHeaderShift = 2;
constexpr uint8_t kShapeDensityShift = 4;
constexpr uint8_t kShapeRisingTimes = 0x40;
constexpr uint8_t kShapeShortHeads = 0x80;

// Heads per file byte, by density: none, or one per this many bytes.
constexpr uint32_t kHeadSpacing[4] = {0, 128u << 10, 16u << 10, 2u << 10};

// Where the body goes (layout bits 0-1).
constexpr uint32_t kBodyEverywhere = 0;   // pieces of it all through the file, with gaps
constexpr uint32_t kBodySparse = 1;       // pieces in one block of eight
constexpr uint32_t kBodyFront = 2;        // once, right after the header
constexpr uint32_t kBodyNone = 3;         // zeros: only the heads
constexpr uint8_t kLayoutBodyMask = 0x03;

// Where the heads go (layout bits 2-4): edges of the block scan's blocks from 512 or from 0,
// of the first-key-frame scan's reads from 0, of the probe's blocks from 512 (the length
// word past the block), anywhere, or a mix of all.
constexpr uint32_t kHeadsMixed = 0;
constexpr uint32_t kHeadsBlockEdges512 = 1;
constexpr uint32_t kHeadsBlockEdges0 = 2;
constexpr uint32_t kHeadsFirstKeyEdges = 3;
constexpr uint32_t kHeadsProbeEdges = 4;
constexpr uint32_t kHeadsAnywhere = 5;
constexpr uint8_t kLayoutHeadsShift = 2;
constexpr uint8_t kLayoutRandomYears = 0x20;

enum Op : uint8_t {
    kOpOpen = 0,        // argument bit 0: reader fault, bit 1: scan fault (ignored by the reader)
    kOpClose,
    kOpRead,            // value: length (mod 300000)
    kOpSeek,            // argument: origin (bits 0-2: 0, 1, 2, 3, -1, 0, 1, 2), offset form; value
    kOpSkip,            // argument bit 0: backward, bit 1: value in an offset form, else count
    kOpFindKeyForward,
    kOpFindKeyBackward,
    kOpBlockScan,       // argument: kinds (low 3 bits), bit 3 backward
    kOpFrameIndex,      // argument bit 0: from current, bit 1: n the raw value, else -4..43
    kOpSeekToTime,      // argument bits 0-1: 0 raw target bytes, else start (odd) or end shifted
    kOpKeyFrameTime,    // argument bit 0: backward, bit 1: full form
    kOpProbe,           // argument: maximum frames (mod 64)
    kOpGetTimes,
    kOpSetExpected,     // argument: form (0, 3, below 51200, about the size, above it, raw)
    kOpFirstKeyFrame,   // value: position of the second stream (offset form of the argument)
    kOpLengths,         // GetLength, GetRealLength, Tell, IsReady, GetDescription
    kOpCount
};

// Offset forms of an argument byte (bits 4-6): how the value becomes a position or offset.
constexpr uint32_t kOffsetForms = 8;

}  // namespace kalmo::fuzzrecording
