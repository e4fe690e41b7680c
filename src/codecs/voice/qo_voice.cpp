// The voice codec engine's C entry points: they check the state, the mode and the frame header,
// then hand plain spans to the codecs.
#include "codecs/voice/qo_voice.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "codecs/voice/g711.h"
#include "codecs/voice/g726.h"

namespace {

using kalmo::voice::G726State;

constexpr uint32_t kEncoderMagic = 0x51564531;  // "QVE1"
constexpr uint32_t kDecoderMagic = 0x51564431;  // "QVD1"
constexpr uint8_t kCodecMulaw = 1;
constexpr uint8_t kCodecAlaw = 2;
constexpr uint8_t kCodecG726 = 3;
constexpr int32_t kG711Bits = 8;
constexpr int32_t kHeaderBytes = 4;
constexpr int32_t kMaxPayloadWords = 255;
constexpr int32_t kWordBits = 16;

// What lives in the caller's area. It is copied in and out around every call, so the area
// needs no particular alignment and is never accessed as another type.
struct VoiceState {
    uint32_t magic;
    int32_t mode;
    G726State g726;  // the G.726 coder; its bits are 0 in a decoder before its first frame
};
static_assert(sizeof(VoiceState) <= QO_VOICE_STATE_BYTES, "the state must fit the caller's area");
static_assert(std::is_trivially_copyable_v<VoiceState>, "the state is copied as bytes");

struct EncoderMode {
    int32_t mode;
    uint8_t codec;
    int32_t bits;
};
constexpr EncoderMode kEncoderModes[] = {
    {QO_VOICE_ENCODE_MULAW, kCodecMulaw, kG711Bits},   {QO_VOICE_ENCODE_ALAW, kCodecAlaw, kG711Bits},
    {QO_VOICE_ENCODE_G726_16K, kCodecG726, 2}, {QO_VOICE_ENCODE_G726_24K, kCodecG726, 3},
    {QO_VOICE_ENCODE_G726_32K, kCodecG726, 4}, {QO_VOICE_ENCODE_G726_40K, kCodecG726, 5},
};

const EncoderMode *findEncoderMode(int32_t mode) {
    for (const EncoderMode &m : kEncoderModes) {
        if (m.mode == mode) return &m;
    }
    return nullptr;
}

VoiceState loadState(const void *area) {
    VoiceState s;
    std::memcpy(&s, area, sizeof s);
    return s;
}
void storeState(void *area, const VoiceState &s) { std::memcpy(area, &s, sizeof s); }

bool isEncoder(const VoiceState &s) { return s.magic == kEncoderMagic && findEncoderMode(s.mode) != nullptr; }
bool isDecoder(const VoiceState &s) {
    return s.magic == kDecoderMagic && (s.mode == QO_VOICE_DECODE_G711 || s.mode == QO_VOICE_DECODE_G726);
}

// A reset state, or an un-reset one after a refused reset.
int32_t reset(void *area, uint32_t magic, int32_t mode, int32_t g726Bits, bool known) {
    if (area == nullptr) return QO_VOICE_BAD_ARGUMENT;
    VoiceState s{};
    if (known) {
        s.magic = magic;
        s.mode = mode;
        kalmo::voice::g726Reset(&s.g726, g726Bits);
        // A decoder learns its rate from its first frame, which then resets the coder again.
        if (g726Bits == 0) s.g726.bits = 0;
    }
    storeState(area, s);
    return known ? QO_VOICE_OK : QO_VOICE_BAD_ARGUMENT;
}

void decodeG711(const uint8_t *frame, int16_t *pcm, int32_t samples) {
    const auto &table = frame[0] == kCodecMulaw ? kalmo::voice::kMulawToLinear : kalmo::voice::kAlawToLinear;
    kalmo::voice::expandG711(table, frame + kHeaderBytes, pcm, static_cast<size_t>(samples));
}

}  // namespace

extern "C" {

int32_t QO_VOICE_EncReset(void *state, int32_t mode) {
    const EncoderMode *m = findEncoderMode(mode);
    return reset(state, kEncoderMagic, mode, m != nullptr && m->codec == kCodecG726 ? m->bits : 0, m != nullptr);
}

int32_t QO_VOICE_EncodeFrame(void *state, const int16_t *pcm, uint8_t *frame, int32_t samples) {
    if (state == nullptr || pcm == nullptr || frame == nullptr) return QO_VOICE_BAD_ARGUMENT;
    VoiceState s = loadState(state);
    if (!isEncoder(s)) return QO_VOICE_BAD_ARGUMENT;
    const EncoderMode &m = *findEncoderMode(s.mode);
    // samples x bits in whole words, at most 255 of them (checked before the product can overflow).
    if (samples <= 0 || samples > kMaxPayloadWords * kWordBits / m.bits || samples * m.bits % kWordBits != 0) {
        return QO_VOICE_BAD_COUNT;
    }
    const int32_t words = samples * m.bits / kWordBits;
    frame[0] = m.codec;
    frame[1] = static_cast<uint8_t>(m.bits);
    frame[2] = static_cast<uint8_t>(words);
    frame[3] = 0;
    uint8_t *payload = frame + kHeaderBytes;
    if (m.codec == kCodecG726) {
        kalmo::voice::g726Encode(&s.g726, m.bits, pcm, payload, samples);
        storeState(state, s);
    } else {
        const auto compress = m.codec == kCodecMulaw ? kalmo::voice::linearToMulaw : kalmo::voice::linearToAlaw;
        for (int32_t i = 0; i < samples; ++i) payload[i] = compress(pcm[i]);
    }
    return QO_VOICE_OK;
}

int32_t QO_VOICE_DecReset(void *state, int32_t mode) {
    const bool known = mode == QO_VOICE_DECODE_G711 || mode == QO_VOICE_DECODE_G726;
    return reset(state, kDecoderMagic, mode, 0, known);
}

int32_t QO_VOICE_DecodeFrame(void *state, const uint8_t *frame, int16_t *pcm, int32_t *count) {
    if (count == nullptr) return QO_VOICE_BAD_ARGUMENT;
    *count = 0;
    if (state == nullptr || frame == nullptr || pcm == nullptr) return QO_VOICE_BAD_ARGUMENT;
    // The marker first: a G.711 decoder needs nothing more of its state.
    VoiceState s;
    std::memcpy(&s, state, offsetof(VoiceState, g726));
    if (!isDecoder(s)) return QO_VOICE_BAD_ARGUMENT;
    const uint8_t codec = frame[0];
    const int32_t bits = frame[1];
    const int32_t samples = frame[2] * kWordBits / (bits == 0 ? 1 : bits);
    if (s.mode == QO_VOICE_DECODE_G711) {
        if ((codec != kCodecMulaw && codec != kCodecAlaw) || bits != kG711Bits || samples == 0) {
            return QO_VOICE_BAD_FRAME;
        }
        decodeG711(frame, pcm, samples);
    } else {
        if (codec != kCodecG726 || bits < kalmo::voice::kG726MinBits || bits > kalmo::voice::kG726MaxBits ||
            samples == 0) {
            return QO_VOICE_BAD_FRAME;
        }
        s = loadState(state);
        if (s.g726.bits != bits) kalmo::voice::g726Reset(&s.g726, bits);
        kalmo::voice::g726Decode(&s.g726, bits, frame + kHeaderBytes, pcm, samples);
        storeState(state, s);
    }
    *count = samples;
    return QO_VOICE_OK;
}

}  // extern "C"
