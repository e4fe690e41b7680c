// The talk's default player: a QO_AUDIO_ decoder opened in live mode.
#include "audio/talk_player.h"

#include "codecs/audio_player/player_host.h"
#include "codecs/audio_player/qo_audio.h"

namespace kalmo {
namespace {

// Adapts the handle-based QO_AUDIO_ decoder to the TalkPlayer interface: Open obtains a handle in
// live mode, Input passes frames to it and Close gives it back. The handle is the only state, and
// 0 stands for no decoder.
constexpr int32_t kLiveMode = 1;

class QoAudioTalkPlayer final : public TalkPlayer {
public:
    ~QoAudioTalkPlayer() override { Close(); }

    bool Open(uintptr_t openParam) override {
        m_decoder = QO_AUDIO_OpenAudioDecoder(openParam, kLiveMode);
        return m_decoder != 0;
    }
    void Input(const uint8_t *frame, uint32_t length, int32_t kind, uint32_t timeLow, uint32_t timeHigh) override {
        QO_AUDIO_InputAudioBuffer(m_decoder, frame, length, kind, timeLow, timeHigh);
    }
    // The decoder takes handle 0 as well.
    void Close() override {
        QO_AUDIO_CloseAudioDecoder(m_decoder);
        // Cleared so that a second close, such as the destructor's after the talk's own, does not
        // pass a handle already given back.
        m_decoder = 0;
    }
    uint32_t Device() const override { return audio_player::DeviceOfPlayer(m_decoder); }

private:
    QO_AUDIO_HANDLE m_decoder = 0;
};

}  // namespace

std::unique_ptr<TalkPlayer> MakeQoAudioTalkPlayer() { return std::make_unique<QoAudioTalkPlayer>(); }

}  // namespace kalmo
