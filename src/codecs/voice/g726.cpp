// G.726 ADPCM: the encoder and decoder blocks of the recommendation, one function per block,
// over a working copy of the state held in locals for a whole frame.
#include "codecs/voice/g726.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace kalmo::voice {
namespace {

// ---- Tables per rate, by quantizer magnitude index (the sign is the code's top bit) ----

constexpr int32_t kMinusInfinity = -2048;  // log-domain -infinity of the inverse quantizer

template <int Bits>
struct RateTables;

template <>
struct RateTables<2> {
    static constexpr std::array<int16_t, 1> kThresholds{260};
    static constexpr std::array<int16_t, 2> kInverse{116, 365};
    static constexpr std::array<int16_t, 2> kW{-22, 439};
    static constexpr std::array<int16_t, 2> kF{0, 7};
};
template <>
struct RateTables<3> {
    static constexpr std::array<int16_t, 3> kThresholds{7, 217, 330};
    static constexpr std::array<int16_t, 4> kInverse{kMinusInfinity, 135, 273, 373};
    static constexpr std::array<int16_t, 4> kW{-4, 30, 137, 582};
    static constexpr std::array<int16_t, 4> kF{0, 1, 2, 7};
};
template <>
struct RateTables<4> {
    static constexpr std::array<int16_t, 7> kThresholds{-125, 79, 177, 245, 299, 348, 399};
    static constexpr std::array<int16_t, 8> kInverse{kMinusInfinity, 4, 135, 213, 273, 323, 373, 425};
    static constexpr std::array<int16_t, 8> kW{-12, 18, 41, 64, 112, 198, 355, 1122};
    static constexpr std::array<int16_t, 8> kF{0, 0, 0, 1, 1, 1, 3, 7};
};
template <>
struct RateTables<5> {
    static constexpr std::array<int16_t, 15> kThresholds{-122, -16, 67,  138, 197, 249, 297, 338,
                                                         377,  412, 444, 474, 501, 527, 552};
    static constexpr std::array<int16_t, 16> kInverse{kMinusInfinity, -66, 28,  104, 169, 224, 274, 318,
                                                      358,            395, 429, 459, 488, 514, 539, 566};
    static constexpr std::array<int16_t, 16> kW{14, 14, 24, 39, 40, 41, 58, 100, 141, 179, 219, 280, 358, 440, 529, 696};
    static constexpr std::array<int16_t, 16> kF{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 3, 4, 5, 6, 6};
};

// The magnitude tables spread over every code, so a step indexes them by the code itself.
template <int Bits>
struct CodeTables {
    static constexpr int kCodes = 1 << Bits;
    std::array<int16_t, kCodes> inverse{}, w{}, f{};

    constexpr CodeTables() {
        using R = RateTables<Bits>;
        for (int code = 0; code < kCodes; ++code) {
            const int half = kCodes / 2;
            const int magnitude = code < half ? code : (kCodes - 1 - code);
            inverse[code] = R::kInverse[magnitude];
            w[code] = R::kW[magnitude];
            f[code] = R::kF[magnitude];
        }
    }
};

// Leak of the zero-predictor coefficients, as a right shift.
constexpr int kLeakShift = 8;

// ---- Working state ----

struct Float {
    int32_t sign, exp, mant;
};

struct Work {
    int32_t a[2], b[6], pk[2];
    Float dq[6], sr[2];
    int32_t yu, yl, dms, dml, ap, td;
};

int32_t clampTo(int32_t v, int32_t lo, int32_t hi) { return std::min(std::max(v, lo), hi); }

// Bit position of the highest set bit plus one (0 for 0).
int32_t bitLength(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

Float toFloat(int32_t magnitude, int32_t sign) {
    const int32_t exp = bitLength(static_cast<uint32_t>(magnitude));
    return {sign, exp, magnitude == 0 ? 32 : (magnitude << 6) >> exp};
}

Float loadFloat(const G726Float &f) { return {f.sign & 1, f.exp & 15, f.mant & 63}; }
G726Float storeFloat(const Float &f) {
    return {static_cast<uint8_t>(f.sign), static_cast<uint8_t>(f.exp), static_cast<uint8_t>(f.mant)};
}

// Every field forced into the range the algorithm keeps it in, so a damaged area cannot
// overflow the arithmetic; a state the algorithm wrote passes unchanged.
Work load(const G726State &s) {
    Work w;
    w.a[1] = clampTo(s.a[1], -12288, 12288);
    w.a[0] = clampTo(s.a[0], w.a[1] - 15360, 15360 - w.a[1]);
    for (int i = 0; i < 6; ++i) {
        w.b[i] = clampTo(s.b[i], -32768, 32768);
        w.dq[i] = loadFloat(s.dq[i]);
    }
    for (int i = 0; i < 2; ++i) {
        w.pk[i] = s.pk[i] < 0 ? -1 : 1;
        w.sr[i] = loadFloat(s.sr[i]);
    }
    w.yu = clampTo(s.yu, 544, 5120);
    w.yl = clampTo(s.yl, 0, (1 << 19) - 1);
    w.dms = clampTo(s.dms, 0, 4095);
    w.dml = clampTo(s.dml, 0, 16383);
    w.ap = clampTo(s.ap, 0, 1023);
    w.td = s.td & 1;
    return w;
}

void store(const Work &w, G726State *s) {
    for (int i = 0; i < 2; ++i) {
        s->a[i] = static_cast<int16_t>(w.a[i]);
        s->pk[i] = static_cast<int8_t>(w.pk[i]);
        s->sr[i] = storeFloat(w.sr[i]);
    }
    for (int i = 0; i < 6; ++i) {
        s->b[i] = w.b[i];
        s->dq[i] = storeFloat(w.dq[i]);
    }
    s->yu = static_cast<int16_t>(w.yu);
    s->yl = w.yl;
    s->dms = static_cast<int16_t>(w.dms);
    s->dml = static_cast<int16_t>(w.dml);
    s->ap = static_cast<int16_t>(w.ap);
    s->td = static_cast<uint8_t>(w.td);
}

// ---- The blocks ----

// FMULT: a Q14 coefficient times a floating-point signal value, in half units.
int32_t fmult(int32_t coefficient, const Float &f) {
    const int32_t shifted = coefficient >> 2;
    const int32_t sign = shifted < 0;
    const int32_t magnitude = (sign ? -shifted : shifted) & 8191;
    const Float c = toFloat(magnitude, sign);
    const int32_t exp = c.exp + f.exp;
    const int32_t mant = (c.mant * f.mant + 48) >> 4;
    const int32_t product = exp > 19 ? mant << (exp - 19) : mant >> (19 - exp);
    return c.sign != f.sign ? -product : product;
}

// FMULT and ACCUM: the signal estimate and its zero-predictor part.
struct Estimate {
    int32_t se, sez;
};
Estimate predict(const Work &w) {
    int32_t sezi = 0;
    for (int i = 0; i < 6; ++i) sezi += fmult(w.b[i], w.dq[i]);
    const int32_t sei = sezi + fmult(w.a[0], w.sr[0]) + fmult(w.a[1], w.sr[1]);
    return {sei >> 1, sezi >> 1};
}

// LIMA and MIX: the quantizer scale factor, between the fast and slow ones by the speed control,
// the mixed value rounded down as a whole.
int32_t scaleFactor(const Work &w) {
    const int32_t al = w.ap >= 256 ? 64 : w.ap >> 2;
    return (w.yl + (w.yu - (w.yl >> 6)) * al) >> 6;
}

// LOG, SUBTB and QUAN: the code of the difference d at scale factor y.
template <int Bits>
int32_t quantize(int32_t d, int32_t y) {
    constexpr int32_t kMask = (1 << Bits) - 1;
    const int32_t magnitude = std::abs(d);
    const int32_t exp = std::max(bitLength(static_cast<uint32_t>(magnitude)) - 1, 0);
    const int32_t dl = (exp << 7) + (((magnitude << 7) >> exp) & 127);
    const int32_t dln = dl - (y >> 2);
    int32_t i = 0;
    for (int16_t threshold : RateTables<Bits>::kThresholds) i += dln > threshold;
    if (d < 0) return ~i & kMask;
    // The all-zero code is never sent at 24, 32 and 40 kbit/s.
    return (i == 0 && Bits != 2) ? kMask : i;
}

// RECONST, ADDA and ANTILOG: the magnitude of the quantized difference.
int32_t inverseQuantize(int32_t logValue, int32_t y) {
    const int32_t dql = logValue + (y >> 2);
    if (dql < 0) return 0;
    const int32_t dex = (dql >> 7) & 15;
    const int32_t dqt = 128 + (dql & 127);
    return (dqt << dex) >> 7;
}

// TRANS: a transition from a partial band signal (a tone) was detected.
bool transition(const Work &w, int32_t dqMagnitude) {
    const int32_t ylint = w.yl >> 15;
    const int32_t ylfrac = (w.yl >> 10) & 31;
    const int32_t thr = ylint > 9 ? 31 << 10 : (32 + ylfrac) << ylint;
    const int32_t dqthr = (thr + (thr >> 1)) >> 1;
    return w.td != 0 && dqMagnitude > dqthr;
}

// UPA2, UPA1, LIMC, LIMD, XOR and UPB: the predictor coefficients follow the signal.
void updatePredictor(Work &w, int32_t dqMagnitude, int32_t dqSign, int32_t pk0, bool sigpk) {
    int32_t uga2 = 0;
    if (!sigpk) {
        const int32_t fa1 = 4 * clampTo(w.a[0], -8191, 8191);
        uga2 = (16384 * pk0 * w.pk[1] - pk0 * w.pk[0] * fa1) >> 7;
    }
    w.a[1] = clampTo(w.a[1] + uga2 - (w.a[1] >> 7), -12288, 12288);
    const int32_t uga1 = sigpk ? 0 : 192 * pk0 * w.pk[0];
    const int32_t limit = 15360 - w.a[1];
    w.a[0] = clampTo(w.a[0] + uga1 - (w.a[0] >> 8), -limit, limit);
    for (int i = 0; i < 6; ++i) {
        const int32_t ugb = dqMagnitude == 0 ? 0 : (dqSign != w.dq[i].sign ? -128 : 128);
        w.b[i] += ugb - (w.b[i] >> kLeakShift);
    }
}

// FUNCTF, FILTA, FILTB, SUBTC, FILTC and TRIGA: the adaptation speed control.
void updateSpeed(Work &w, int32_t f, int32_t y, bool tr) {
    w.dms += (f << 4) + ((-w.dms) >> 5);
    w.dml += (f << 4) + ((-w.dml) >> 7);
    if (tr) {
        w.ap = 256;
        return;
    }
    w.ap += (-w.ap) >> 4;
    if (y < 1536 || w.td != 0 || std::abs((w.dms << 2) - w.dml) >= (w.dml >> 3)) w.ap += 32;
}

// The decoder part every code goes through, on both sides: returns the reconstructed signal.
template <int Bits>
int32_t step(Work &w, int32_t code, const Estimate &e, int32_t y) {
    static constexpr CodeTables<Bits> kTables{};
    const int32_t dqSign = code >> (Bits - 1);
    const int32_t dqMagnitude = inverseQuantize(kTables.inverse[code], y);
    const bool tr = transition(w, dqMagnitude);
    const int32_t dq = dqSign ? -dqMagnitude : dqMagnitude;
    // ADDB: the reconstructed signal, 16-bit two's complement.
    const int32_t sr = static_cast<int16_t>(e.se + dq);
    // ADDC: sign of the partial reconstruction.
    const int32_t dqsez = dq + e.sez;
    const int32_t pk0 = dqsez < 0 ? -1 : 1;
    if (tr) {
        // TRIGB: all coefficients restart after a tone ends.
        w.a[0] = w.a[1] = 0;
        for (int32_t &b : w.b) b = 0;
    } else {
        updatePredictor(w, dqMagnitude, dqSign, pk0, dqsez == 0);
    }
    w.pk[1] = w.pk[0];
    w.pk[0] = pk0;
    // FLOATA, FLOATB and the delays.
    for (int i = 5; i > 0; --i) w.dq[i] = w.dq[i - 1];
    w.dq[0] = toFloat(dqMagnitude, dqSign);
    w.sr[1] = w.sr[0];
    w.sr[0] = toFloat(sr < 0 ? (-sr) & 32767 : sr, sr < 0);
    // TONE and TRIGB.
    w.td = w.a[1] < -11776;
    updateSpeed(w, kTables.f[code], y, tr);
    // FUNCTW, FILTD, LIMB and FILTE: the scale factors.
    w.yu = clampTo(y + kTables.w[code] + ((-y) >> 5), 544, 5120);
    w.yl += w.yu + ((-w.yl) >> 6);
    return sr;
}

int16_t saturate(int32_t v) { return static_cast<int16_t>(clampTo(v, -32768, 32767)); }

template <int Bits>
void decodeAll(Work &w, const uint8_t *payload, int16_t *pcm, int32_t samples) {
    uint32_t bits = 0;
    int32_t held = 0;
    for (int32_t n = 0; n < samples; ++n) {
        if (held < Bits) {
            bits |= static_cast<uint32_t>(*payload++) << held;
            held += 8;
        }
        const int32_t code = static_cast<int32_t>(bits & ((1u << Bits) - 1));
        bits >>= Bits;
        held -= Bits;
        const Estimate e = predict(w);
        pcm[n] = saturate(4 * step<Bits>(w, code, e, scaleFactor(w)));
    }
}

template <int Bits>
void encodeAll(Work &w, const int16_t *pcm, uint8_t *payload, int32_t samples) {
    uint32_t bits = 0;
    int32_t held = 0;
    for (int32_t n = 0; n < samples; ++n) {
        const Estimate e = predict(w);
        const int32_t y = scaleFactor(w);
        // SUBTA: the 14-bit input less the estimate.
        const int32_t code = quantize<Bits>(pcm[n] / 4 - e.se, y);
        step<Bits>(w, code, e, y);
        bits |= static_cast<uint32_t>(code) << held;
        held += Bits;
        while (held >= 8) {
            *payload++ = static_cast<uint8_t>(bits);
            bits >>= 8;
            held -= 8;
        }
    }
}

}  // namespace

void g726Reset(G726State *state, int32_t bits) {
    *state = G726State{};
    state->bits = static_cast<uint8_t>(clampTo(bits, kG726MinBits, kG726MaxBits));
    for (G726Float &f : state->dq) f = {0, 0, 32};
    for (G726Float &f : state->sr) f = {0, 0, 32};
    state->pk[0] = state->pk[1] = 1;
    state->yu = 544;
    state->yl = 34816;
}

void g726Decode(G726State *state, int32_t bits, const uint8_t *payload, int16_t *pcm, int32_t samples) {
    Work w = load(*state);
    switch (clampTo(bits, kG726MinBits, kG726MaxBits)) {
    case 2: decodeAll<2>(w, payload, pcm, samples); break;
    case 3: decodeAll<3>(w, payload, pcm, samples); break;
    case 4: decodeAll<4>(w, payload, pcm, samples); break;
    default: decodeAll<5>(w, payload, pcm, samples); break;
    }
    store(w, state);
}

void g726Encode(G726State *state, int32_t bits, const int16_t *pcm, uint8_t *payload, int32_t samples) {
    Work w = load(*state);
    switch (clampTo(bits, kG726MinBits, kG726MaxBits)) {
    case 2: encodeAll<2>(w, pcm, payload, samples); break;
    case 3: encodeAll<3>(w, pcm, payload, samples); break;
    case 4: encodeAll<4>(w, pcm, payload, samples); break;
    default: encodeAll<5>(w, pcm, payload, samples); break;
    }
    store(w, state);
}

}  // namespace kalmo::voice
