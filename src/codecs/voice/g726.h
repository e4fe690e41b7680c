// G.726 ADPCM at 16, 24, 32 and 40 kbit/s (2..5 bits per code), uniform-PCM form: 14-bit
// input (sample / 4, truncating), output 4 x the reconstructed signal, saturated.
#pragma once

#include <cstdint>

namespace kalmo::voice {

// An 11-bit floating-point value of the predictor: mant x 2^exp / 64, sign and magnitude.
struct G726Float {
    uint8_t sign;  // 1 negative
    uint8_t exp;   // 0..15
    uint8_t mant;  // 32..63, 32 for zero
};

// Everything carried from one sample to the next; it lives in the caller's state area, so it
// is plain data, and any bytes in it are made safe (fields forced into range) before use.
struct G726State {
    int32_t yl;        // slow quantizer scale factor, 19 bits (the fast one x 64)
    int32_t b[6];      // zero-predictor coefficients, Q14
    int16_t a[2];      // pole-predictor coefficients, Q14
    int16_t yu;        // fast quantizer scale factor, 544..5120
    int16_t dms;       // short-term average of F[I], 12 bits
    int16_t dml;       // long-term average of F[I], 14 bits
    int16_t ap;        // speed control, 256 = 1.0
    int8_t pk[2];      // sign (+1/-1) of dq + sez one and two samples ago
    uint8_t td;        // tone detected
    uint8_t bits;      // code size of the last reset; the coder itself takes it from its caller
    G726Float dq[6];   // quantized differences one to six samples ago
    G726Float sr[2];   // reconstructed signal one and two samples ago
};

constexpr int32_t kG726MinBits = 2;
constexpr int32_t kG726MaxBits = 5;

// The reset state at bits per code (2..5).
void g726Reset(G726State *state, int32_t bits);

// Decodes samples codes of bits each (2..5), packed least significant bit first, first code
// first, from payload (which holds at least (samples x bits + 7) / 8 bytes).
void g726Decode(G726State *state, int32_t bits, const uint8_t *payload, int16_t *pcm, int32_t samples);
// Encodes samples into codes packed the same way; samples x bits must be a multiple of 8.
void g726Encode(G726State *state, int32_t bits, const int16_t *pcm, uint8_t *payload, int32_t samples);

}  // namespace kalmo::voice
