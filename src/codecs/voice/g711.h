// G.711 mu-law and A-law: expansion through 256-entry tables, compression by the decision values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kalmo::voice {

namespace g711_detail {

constexpr int32_t kMulawBias = 0x84;   // 33 in 14-bit units, in 16-bit units
constexpr uint8_t kAlawInvert = 0x55;  // A-law inverts the even bits on the line

constexpr int16_t expandMulaw(uint8_t code) {
    const int32_t u = static_cast<uint8_t>(~code);
    const int32_t magnitude = ((((u & 0x0F) << 3) + kMulawBias) << ((u & 0x70) >> 4)) - kMulawBias;
    return static_cast<int16_t>((u & 0x80) != 0 ? -magnitude : magnitude);
}

constexpr int16_t expandAlaw(uint8_t code) {
    const int32_t a = code ^ kAlawInvert;
    const int32_t segment = (a & 0x70) >> 4;
    int32_t magnitude = ((a & 0x0F) << 4) + 8;
    if (segment != 0) magnitude = (magnitude + 0x100) << (segment - 1);
    return static_cast<int16_t>((a & 0x80) != 0 ? magnitude : -magnitude);
}

template <int16_t (*Expand)(uint8_t)>
constexpr std::array<int16_t, 256> makeTable() {
    std::array<int16_t, 256> table{};
    for (size_t code = 0; code < table.size(); ++code) table[code] = Expand(static_cast<uint8_t>(code));
    return table;
}

}  // namespace g711_detail

// The standard expansion of every code, in 16-bit sample units.
inline constexpr std::array<int16_t, 256> kMulawToLinear = g711_detail::makeTable<g711_detail::expandMulaw>();
inline constexpr std::array<int16_t, 256> kAlawToLinear = g711_detail::makeTable<g711_detail::expandAlaw>();

// Compress v = x >> 2 (14-bit): mu-law by sign and |v| clipped at 8159 plus the bias 33, A-law
// by sign and the 12-bit magnitude |v| >> 1; the code is the decision interval holding it.
uint8_t linearToMulaw(int16_t x);
uint8_t linearToAlaw(int16_t x);

// codes[i] expanded through table into pcm[i].
inline void expandG711(const std::array<int16_t, 256> &table, const uint8_t *__restrict codes,
                       int16_t *__restrict pcm, size_t count) {
    const int16_t *__restrict levels = table.data();
    for (size_t i = 0; i < count; ++i) pcm[i] = levels[codes[i]];
}

}  // namespace kalmo::voice
