// Formats and client buffers for the wave device tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/wave_types.h"

namespace kalmo::test {

inline platform::WaveFormat pcm(uint16_t channels, uint32_t rate, uint16_t bits) {
    platform::WaveFormat f;
    f.formatTag = platform::kWaveFormatPcm;
    f.channels = channels;
    f.samplesPerSec = rate;
    f.bitsPerSample = bits;
    f.blockAlign = static_cast<uint16_t>(channels * bits / 8);
    f.avgBytesPerSec = rate * f.blockAlign;
    return f;
}

// 16-bit samples as little-endian bytes.
inline std::vector<uint8_t> bytesOf(const std::vector<int16_t> &samples) {
    std::vector<uint8_t> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(samples[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>((samples[i] >> 8) & 0xFF);
    }
    return bytes;
}

// A client buffer: its bytes and the header that points at them.
struct WaveBuffer {
    explicit WaveBuffer(std::vector<uint8_t> content) : bytes(std::move(content)) {
        header.data = bytes.data();
        header.bufferLength = static_cast<uint32_t>(bytes.size());
    }
    std::vector<uint8_t> bytes;
    platform::WaveHeader header;
};

}  // namespace kalmo::test
