// IMA ADPCM: the standard step and index tables and the nibble expansion.
#include "codecs/voice/ima_adpcm.h"

#include <algorithm>

namespace kalmo {
namespace {

constexpr int32_t kMaxIndex = 88;

constexpr int16_t kStep[kMaxIndex + 1] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Bit 3 of a code is its sign, so both halves match: small magnitudes lower the index by one,
// large ones raise it by up to 8.
constexpr int8_t kIndexAdjust[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

struct Channel {
    int32_t sample;
    int32_t index;
};

int16_t expand(Channel &c, int32_t code) {
    // Read before the index moves: a code is scaled by the step the earlier codes left.
    const int32_t step = kStep[c.index];
    c.index = std::clamp(c.index + kIndexAdjust[code], 0, kMaxIndex);
    // Each shift truncates on its own: at step 7, code 7 gives 0 + 7 + 3 + 1 = 11, not 7 x 15 / 8
    // = 13.
    int32_t diff = step >> 3;
    if (code & 4) diff += step;
    if (code & 2) diff += step >> 1;
    if (code & 1) diff += step >> 2;
    // The next code builds on the clamped value, so saturation carries forward.
    c.sample = std::clamp(code & 8 ? c.sample - diff : c.sample + diff, -32768, 32767);
    return static_cast<int16_t>(c.sample);
}

}  // namespace

bool DecodeImaFrame(const uint8_t *frame, size_t length, int16_t *pcm, int32_t *count) {
    if (frame == nullptr || pcm == nullptr || count == nullptr) return false;
    // The length is tested first, so frame[2] is read only from a complete header.
    if (length < kImaMinFrameBytes || length > kImaMaxFrameBytes || frame[2] > kMaxIndex) return false;
    Channel c{static_cast<int16_t>(frame[0] | frame[1] << 8), frame[2]};
    pcm[0] = static_cast<int16_t>(c.sample);
    int16_t *out = pcm + 1;
    // A 4-byte frame skips this loop and yields just the header's sample.
    for (size_t i = kImaMinFrameBytes; i < length; ++i) {
        *out++ = expand(c, frame[i] & 0x0F);
        *out++ = expand(c, frame[i] >> 4);
    }
    *count = static_cast<int32_t>(out - pcm);
    return true;
}

}  // namespace kalmo
