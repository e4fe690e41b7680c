// libFuzzer harness for the sound path's input side: an audio frame buffer taking packets of
// any kind and length with reads in between, and an audio player taking buffers of any kind
// mixed with its other calls. Every packet lies in a block of exactly its length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/audio_frame_buffer.h"
#include "codecs/audio_player/qo_audio.h"
#include "fuzz_reader.h"

using kalmo::fuzz::Reader;

namespace {

constexpr int kMaxOps = 64;

std::vector<uint8_t> packet(Reader &in) {
    std::vector<uint8_t> bytes(in.byte() | (in.byte() & 7) << 8);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(in.byte());
    return bytes;
}

// One player for the whole run: opening a wave output per input would dominate the time.
QO_AUDIO_HANDLE player() {
    static const QO_AUDIO_HANDLE handle = QO_AUDIO_OpenAudioDecoder(0, 0);
    return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in(data, size);
    kalmo::AudioFrameBuffer buffer;
    buffer.Init(1 + in.byte() * 16, 1 + in.byte() % 4);
    buffer.SetActive((in.byte() & 1) != 0);
    std::vector<uint8_t> out(8192);
    const QO_AUDIO_HANDLE h = player();
    for (int op = 0; op < kMaxOps && !in.done(); ++op) {
        switch (in.byte() % 8) {
        case 0:
        case 1: {
            const std::vector<uint8_t> p = packet(in);
            buffer.InputAudio(p.data(), static_cast<uint32_t>(p.size()), in.byte() % 7, 0);
            break;
        }
        case 2: buffer.Read(out.data(), in.byte() * 8); break;
        case 3: {
            const std::vector<uint8_t> p = packet(in);
            buffer.Write(p.data(), static_cast<uint32_t>(p.size()));
            break;
        }
        case 4:
        case 5: {
            const std::vector<uint8_t> p = packet(in);
            QO_AUDIO_InputAudioBuffer(h, p.data(), static_cast<uint32_t>(p.size()), static_cast<int32_t>(in.byte() % 7),
                                      in.u32(), in.byte());
            break;
        }
        case 6: {
            uint64_t first = 0, second = 0;
            QO_AUDIO_GetPts(h, &first, &second);
            QO_AUDIO_SetPts(h, in.u32(), 0, in.u32(), 0);
            QO_AUDIO_AudioDecGetFrames(h);
            break;
        }
        default:
            switch (in.byte() % 4) {
            case 0: QO_AUDIO_StopFileAudio(h, static_cast<int32_t>(in.byte() % 3)); break;
            case 1: QO_AUDIO_AudioDecClear(h); break;
            case 2: QO_AUDIO_SetMuteAudio(h, static_cast<int32_t>(in.byte() & 1)); break;
            default: QO_AUDIO_AudioDecSetVolume(h, in.u32()); break;
            }
            break;
        }
    }
    QO_AUDIO_StopFileAudio(h, 0);
    return 0;
}
