// IMA ADPCM frame decoder shared by the audio frame buffer and the audio player.
// A frame: bytes 0-1 the first sample (signed 16-bit little-endian), byte 2 the initial step
// index (0..88), byte 3 unused, then 4-bit codes, two per byte, low nibble first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalmo {

constexpr size_t kImaMinFrameBytes = 4;
constexpr size_t kImaMaxFrameBytes = 2052;  // 2048 code bytes
constexpr int32_t kImaMaxFrameSamples = 1 + 2 * static_cast<int32_t>(kImaMaxFrameBytes - kImaMinFrameBytes);

// Decodes one frame of length bytes into pcm, which must hold 1 + 2 x (length - 4) samples
// (at most kImaMaxFrameSamples): the first sample, then one per code. Returns true with *count
// set to that number; false, writing nothing, for null pointers, a frame under 4 or over 2052
// bytes, or a step index above 88. Reentrant.
bool DecodeImaFrame(const uint8_t *frame, size_t length, int16_t *pcm, int32_t *count);

}  // namespace kalmo
