// G.711 compression by the decision values of the two laws.
#include "codecs/voice/g711.h"

namespace kalmo::voice {
namespace {

constexpr int32_t kMulawClip = 8159;  // largest 14-bit magnitude before the bias
constexpr int32_t kAlawClip = 4095;   // largest 12-bit magnitude

// Number of segment starts first, 2 x first, 4 x first, ... that magnitude reaches, at most last.
int32_t segmentOf(int32_t magnitude, int32_t first, int32_t last) {
    int32_t segment = 0;
    while (segment < last && magnitude >= (first << segment)) ++segment;
    return segment;
}

}  // namespace

uint8_t linearToMulaw(int16_t x) {
    int32_t v = x >> 2;
    const uint8_t mask = v < 0 ? 0x7F : 0xFF;
    if (v < 0) v = -v;
    if (v > kMulawClip) v = kMulawClip;
    v += g711_detail::kMulawBias >> 2;
    // Segment s holds the biased magnitudes 32 << s .. (64 << s) - 1; the clipped top is past
    // segment 7 and takes its last code.
    const int32_t segment = segmentOf(v, 64, 8);
    if (segment == 8) return static_cast<uint8_t>(0x7F ^ mask);
    return static_cast<uint8_t>(((segment << 4) | ((v >> (segment + 1)) & 0x0F)) ^ mask);
}

uint8_t linearToAlaw(int16_t x) {
    const int32_t v = x >> 2;
    const uint8_t mask = v < 0 ? g711_detail::kAlawInvert : g711_detail::kAlawInvert | 0x80;
    int32_t magnitude = (v < 0 ? -v : v) >> 1;
    if (magnitude > kAlawClip) magnitude = kAlawClip;
    // Segment 0 holds 0..31 in steps of 2, segment s >= 1 holds 16 << s .. (32 << s) - 1.
    const int32_t segment = segmentOf(magnitude, 32, 7);
    const int32_t shift = segment == 0 ? 1 : segment;
    return static_cast<uint8_t>(((segment << 4) | ((magnitude >> shift) & 0x0F)) ^ mask);
}

}  // namespace kalmo::voice
