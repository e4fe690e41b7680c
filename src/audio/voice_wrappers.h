// Voice-frame codecs of the sound path, over the voice codec engine: the G.711 decoder of
// kind-5 packets, the G.726 decoder of kind-2 packets and the capture encoder of the talk uplink.
// A voice frame is a 4-byte header whose byte 2 counts the 16-bit payload words, then the payload.
#pragma once

#include <cstdint>

#include "codecs/voice/qo_voice.h"

namespace kalmo {

// Bound to one thread at a time (the audio frame buffer serialises its input).
class CAudioDecode_G711 {
public:
    CAudioDecode_G711();
    virtual ~CAudioDecode_G711() = default;
    CAudioDecode_G711(const CAudioDecode_G711 &) = delete;
    CAudioDecode_G711 &operator=(const CAudioDecode_G711 &) = delete;

    // Decodes the frames lying back to back in input into output (capacity bytes) and returns
    // the PCM bytes written. Stops at a frame announcing more payload than the input, at a
    // frame running past the input's end, at fewer than 4 bytes left, and before the output
    // would overflow; what was decoded until then is kept.
    virtual int32_t Decode(const uint8_t *input, uint32_t length, uint8_t *output, uint32_t capacity);

private:
    alignas(8) uint8_t m_state[QO_VOICE_STATE_BYTES] = {};
};

class CG726ADecoder {
public:
    CG726ADecoder();
    virtual ~CG726ADecoder() = default;
    CG726ADecoder(const CG726ADecoder &) = delete;
    CG726ADecoder &operator=(const CG726ADecoder &) = delete;

    // Decodes the first frame of frame (length bytes): 1 with the PCM byte count, else 0 and 0
    // (damaged frame, or one longer than length). output must hold 4080 bytes.
    int Decode(const uint8_t *frame, uint32_t length, uint8_t *output, uint32_t *outBytes);

private:
    alignas(8) uint8_t m_state[QO_VOICE_STATE_BYTES] = {};
};

// The capture encoder: 320 samples per call make one 84-byte G.726 16 kbit/s frame.
class CQO_AENC_G726 {
public:
    static constexpr uint32_t kMaxInputBytes = 20480;

    CQO_AENC_G726() = default;
    virtual ~CQO_AENC_G726() = default;
    CQO_AENC_G726(const CQO_AENC_G726 &) = delete;
    CQO_AENC_G726 &operator=(const CQO_AENC_G726 &) = delete;

    // 0, or -1 when the engine refuses the reset.
    int Init();
    // 0 with the frame's length; -1 for null arguments, no Init, or a byte length outside
    // 1..20480; -2 (length 0) when the engine cannot frame the samples.
    int Encode(const uint8_t *pcm, uint32_t byteLength, uint8_t *output, uint32_t *outLength);
    int Deinit();

private:
    uint8_t *m_statePointer = nullptr;
    alignas(8) uint8_t m_stateArea[QO_VOICE_STATE_BYTES] = {};
};

}  // namespace kalmo
