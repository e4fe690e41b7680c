// Builders for the recorder's tagged frames, for tests.
#pragma once

#include <cstdint>
#include <vector>

namespace kalmo::test {

inline void appendLe(std::vector<uint8_t> &out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Video frame: 24-byte header, extension block, then a picture whose bytes count up from seed.
inline std::vector<uint8_t> videoFrame(bool key, uint32_t pictureBytes, uint64_t timestamp, char channel = '0',
                                       uint16_t extensionBytes = 0, uint8_t seed = 0) {
    std::vector<uint8_t> out = {static_cast<uint8_t>(channel), static_cast<uint8_t>(key ? '0' : '1'), 'd', 'c',
                                'H', '2', '6', '4'};
    appendLe(out, pictureBytes, 4);
    appendLe(out, extensionBytes, 2);
    appendLe(out, 0, 2);
    appendLe(out, timestamp, 8);
    out.insert(out.end(), extensionBytes, 0xEE);
    for (uint32_t i = 0; i < pictureBytes; ++i) out.push_back(static_cast<uint8_t>(seed + i));
    return out;
}

// Audio packet: 8-byte header, then payloadBytes of audio (payload length field as given).
inline std::vector<uint8_t> audioPacket(uint8_t codec, uint16_t frameBytes, uint16_t payloadField,
                                        uint32_t payloadBytes) {
    std::vector<uint8_t> out = {'0', static_cast<uint8_t>('0' + codec), 'w', 'b'};
    appendLe(out, frameBytes, 2);
    appendLe(out, payloadField, 2);
    for (uint32_t i = 0; i < payloadBytes; ++i) out.push_back(static_cast<uint8_t>(i));
    return out;
}

inline void append(std::vector<uint8_t> &out, const std::vector<uint8_t> &more) {
    out.insert(out.end(), more.begin(), more.end());
}

}  // namespace kalmo::test
