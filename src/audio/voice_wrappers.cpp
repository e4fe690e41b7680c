// Voice-frame codecs over the voice codec engine.
#include "audio/voice_wrappers.h"

#include <cstdio>
#include <cstring>

namespace kalmo {
namespace {

// Wraps the voice codec engine in two decoders and an encoder, each owning an engine state that is
// reset for its mode and then carried from frame to frame. Before a frame is decoded, the length
// announced in its header is checked against the input. The G.711 decoder walks through several
// frames per call, while the G.726 decoder takes one. The decoders are set up by their
// constructors; the encoder needs Init before Encode.
constexpr int32_t kModeDecodeG711 = 1;
constexpr int32_t kModeDecodeG726 = 3;
constexpr int32_t kModeEncodeG726_16k = 36;
constexpr uint32_t kHeaderBytes = 4;

// The payload is two bytes per word: 40 words give 4 + 80 = 84 bytes, and the maximum of 255 gives
// 514. The caller must have checked that the header is there, since byte 2 is read.
uint32_t frameBytes(const uint8_t *frame) { return kHeaderBytes + 2u * frame[2]; }

void lengthError(uint32_t announced, uint32_t length) {
    std::printf("CAudioDecode_G711::Decode Length Error %u > %u\n", announced, length);
}

}  // namespace

CAudioDecode_G711::CAudioDecode_G711() {
    QO_VOICE_DecReset(m_state, kModeDecodeG711);
    std::printf("new CAudioDecord_G711\n");
}

int32_t CAudioDecode_G711::Decode(const uint8_t *input, uint32_t length, uint8_t *output, uint32_t capacity) {
    if (input == nullptr || output == nullptr) return 0;
    try {
        uint32_t position = 0;
        uint32_t samples = 0;
        while (position < length) {
            if (length - position < kHeaderBytes) {
                lengthError(position + kHeaderBytes, length);
                break;
            }
            const uint8_t *frame = input + position;
            const uint32_t words = frame[2];
            if (2 * words > length) {
                lengthError(2 * words, length);
                break;
            }
            if (frameBytes(frame) > length - position) {  // the payload runs past the input
                lengthError(position + frameBytes(frame), length);
                break;
            }
            // A G.711 code is one sample: the payload bytes bound what the frame can write.
            if (2u * (samples + 2 * words) > capacity) break;
            int32_t count = 0;
            QO_VOICE_DecodeFrame(m_state, frame, reinterpret_cast<int16_t *>(output) + samples, &count);
            // Moves on by the announced size even when the engine delivered no samples, so such a
            // frame is skipped. The step is at least 4 bytes, so the loop ends.
            position += frameBytes(frame);
            if (count > 0) samples += static_cast<uint32_t>(count);
        }
        return static_cast<int32_t>(2 * samples);
    } catch (...) {
        return 0;
    }
}

CG726ADecoder::CG726ADecoder() { QO_VOICE_DecReset(m_state, kModeDecodeG726); }

int CG726ADecoder::Decode(const uint8_t *frame, uint32_t length, uint8_t *output, uint32_t *outBytes) {
    if (outBytes != nullptr) *outBytes = 0;
    if (frame == nullptr || output == nullptr || outBytes == nullptr) return 0;
    // The header length is tested first because frameBytes reads byte 2.
    if (length < kHeaderBytes || frameBytes(frame) > length) return 0;
    int32_t count = 0;
    if (QO_VOICE_DecodeFrame(m_state, frame, reinterpret_cast<int16_t *>(output), &count) != 0) return 0;
    *outBytes = 2u * static_cast<uint32_t>(static_cast<int16_t>(count) < 0 ? 0 : static_cast<int16_t>(count));
    return 1;
}

int CQO_AENC_G726::Init() {
    // A non-null pointer marks that Init has run: Encode refuses to work while it is null, and
    // Deinit clears it.
    m_statePointer = m_stateArea;
    return QO_VOICE_EncReset(m_stateArea, kModeEncodeG726_16k) == 0 ? 0 : -1;
}

int CQO_AENC_G726::Encode(const uint8_t *pcm, uint32_t byteLength, uint8_t *output, uint32_t *outLength) {
    if (pcm == nullptr || output == nullptr || outLength == nullptr || m_statePointer == nullptr) return -1;
    if (byteLength < 1 || byteLength > kMaxInputBytes) return -1;
    // The engine reads 16-bit samples; a copy keeps an odd-aligned client buffer legal.
    int16_t samples[kMaxInputBytes / 2];
    // An odd last byte is left out: 321 bytes give 160 samples. The largest accepted input, 20480
    // bytes, fills the array exactly.
    const uint32_t count = byteLength / 2;
    std::memcpy(samples, pcm, count * 2);
    if (QO_VOICE_EncodeFrame(m_statePointer, samples, output, static_cast<int32_t>(count)) != 0) {
        *outLength = 0;
        return -2;
    }
    *outLength = frameBytes(output);
    return 0;
}

int CQO_AENC_G726::Deinit() {
    // Without an Init, or on a second call, there is no state to reset.
    if (m_statePointer != nullptr) QO_VOICE_EncReset(m_statePointer, kModeEncodeG726_16k);
    m_statePointer = nullptr;
    return 0;
}

}  // namespace kalmo
