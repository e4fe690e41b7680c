// libFuzzer harness for the voice codec engine and the IMA frame decoder: the input is a string
// of calls read by fuzz_reader.h. Each call starts with an operation byte:
//   0 decode: a frame of 4 + 2 x byte 2 bytes (header and payload taken from the input, zeros
//     once it runs out), in a block of exactly that size
//   1 encode: a signed 16-bit sample count, then that many samples
//   2 IMA frame: a 16-bit length (any), then that many bytes
//   3 reset one state with a mode byte (any value)
//   4 overwrite one byte past the marker of a state (a damaged state must stay harmless)
// Results outside the contract, or counts and frames over their limits, trap.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/voice/ima_adpcm.h"
#include "codecs/voice/qo_voice.h"
#include "fuzz_reader.h"

namespace {

constexpr int kMaxCalls = 64;
constexpr int32_t kEncoderModes[] = {16, 17, 36, 38, 40, 42};
constexpr size_t kEncoderModeCount = sizeof kEncoderModes / sizeof kEncoderModes[0];
constexpr size_t kStateMarkerBytes = 8;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Engine {
    alignas(8) uint8_t encoder[QO_VOICE_STATE_BYTES] = {};
    alignas(8) uint8_t decoder[QO_VOICE_STATE_BYTES] = {};
};

void decode(Engine &e, kalmo::fuzz::Reader &in) {
    uint8_t header[3] = {static_cast<uint8_t>(in.byte()), static_cast<uint8_t>(in.byte()), static_cast<uint8_t>(in.byte())};
    const size_t length = 4 + 2u * header[2];
    std::unique_ptr<uint8_t[]> frame(new uint8_t[length]);
    frame[0] = header[0];
    frame[1] = header[1];
    frame[2] = header[2];
    for (size_t i = 3; i < length; ++i) frame[i] = static_cast<uint8_t>(in.byte());
    std::unique_ptr<int16_t[]> pcm(new int16_t[QO_VOICE_MAX_SAMPLES]);
    int32_t count = -1;
    const int32_t result = QO_VOICE_DecodeFrame(e.decoder, frame.get(), pcm.get(), &count);
    check(result == QO_VOICE_OK || result == QO_VOICE_BAD_FRAME || result == QO_VOICE_BAD_ARGUMENT);
    check(result == QO_VOICE_OK ? count > 0 && count <= QO_VOICE_MAX_SAMPLES : count == 0);
}

void encode(Engine &e, kalmo::fuzz::Reader &in) {
    const int32_t samples = in.s16();
    // The block holds the samples the count names, up to what any frame can take.
    const size_t held = samples <= 0 ? 1 : static_cast<size_t>(samples < QO_VOICE_MAX_SAMPLES ? samples : QO_VOICE_MAX_SAMPLES);
    std::unique_ptr<int16_t[]> pcm(new int16_t[held]);
    for (size_t i = 0; i < held; ++i) pcm[i] = static_cast<int16_t>(in.s16());
    std::unique_ptr<uint8_t[]> frame(new uint8_t[QO_VOICE_MAX_FRAME_BYTES]);
    const int32_t result = QO_VOICE_EncodeFrame(e.encoder, pcm.get(), frame.get(), samples);
    check(result == QO_VOICE_OK || result == QO_VOICE_BAD_COUNT || result == QO_VOICE_BAD_ARGUMENT);
    if (result == QO_VOICE_OK) check(frame[2] > 0 && frame[3] == 0);
}

void ima(kalmo::fuzz::Reader &in) {
    const size_t length = in.byte() | in.byte() << 8;
    std::unique_ptr<uint8_t[]> frame(new uint8_t[length == 0 ? 1 : length]);
    for (size_t i = 0; i < length; ++i) frame[i] = static_cast<uint8_t>(in.byte());
    const size_t room = length >= kalmo::kImaMinFrameBytes ? 1 + 2 * (length - kalmo::kImaMinFrameBytes) : 1;
    std::unique_ptr<int16_t[]> pcm(new int16_t[room]);
    int32_t count = 0;
    if (kalmo::DecodeImaFrame(frame.get(), length, pcm.get(), &count)) {
        check(static_cast<size_t>(count) == room && count <= kalmo::kImaMaxFrameSamples);
    }
}

// Any reset, then decoding or encoding with whatever the state holds.
void resetOrDamage(Engine &e, kalmo::fuzz::Reader &in, bool damage) {
    const uint32_t which = in.byte();
    uint8_t *state = (which & 1) != 0 ? e.encoder : e.decoder;
    if (damage) {
        state[kStateMarkerBytes + in.byte() % (QO_VOICE_STATE_BYTES - kStateMarkerBytes)] = static_cast<uint8_t>(in.byte());
    } else if ((which & 2) != 0) {
        QO_VOICE_EncReset(state, (which & 4) != 0 ? kEncoderModes[in.byte() % kEncoderModeCount] : static_cast<int8_t>(in.byte()));
    } else {
        QO_VOICE_DecReset(state, static_cast<int8_t>(in.byte()));
    }
    const std::vector<int16_t> pcm(320, static_cast<int16_t>(in.s16()));
    uint8_t frame[QO_VOICE_MAX_FRAME_BYTES];
    const int32_t encoded = QO_VOICE_EncodeFrame(state, pcm.data(), frame, 320);
    check(encoded == QO_VOICE_OK || encoded == QO_VOICE_BAD_ARGUMENT);
    if (encoded == QO_VOICE_OK) {
        int16_t out[QO_VOICE_MAX_SAMPLES];
        int32_t count = 0;
        const int32_t decoded = QO_VOICE_DecodeFrame(e.decoder, frame, out, &count);
        check(decoded != QO_VOICE_BAD_COUNT);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kalmo::fuzz::Reader in(data, size);
    Engine engine;
    QO_VOICE_EncReset(engine.encoder, QO_VOICE_ENCODE_G726_32K);
    QO_VOICE_DecReset(engine.decoder, QO_VOICE_DECODE_G726);
    for (int call = 0; call < kMaxCalls && !in.done(); ++call) {
        switch (in.byte() % 5) {
        case 0: decode(engine, in); break;
        case 1: encode(engine, in); break;
        case 2: ima(in); break;
        case 3: resetOrDamage(engine, in, false); break;
        default: resetOrDamage(engine, in, true); break;
        }
    }
    return 0;
}
