// The wave-output and audio-decoder paths of a channel's sound.
#include "channel/audio_path.h"

#include <cinttypes>
#include <cstdio>

#include "codecs/audio_player/player_host.h"
#include "platform/debug_output.h"

namespace kalmo {

void ChannelSoundLine(const char *what, const void *owner) {
    char line[260];
    std::snprintf(line, sizeof line, "++++++++++++CChDecoder::%s this=%" PRIxPTR "++++++++++++++++++++\n", what,
                  reinterpret_cast<uintptr_t>(owner));
    platform::debugOutput(line);
}

void WaveOutputPath::Open(const Opening &how) {
    // Unmuted, as a new audio decoder starts, at the channel's volume rather than at full.
    m_player.SetMute(false);
    m_player.Open(how.waveIndex, how.volume & 0xFFFF);
}

uint32_t WaveOutputPath::Device() const {
    return m_player.State() == CWaveOutPlayer::kStateOpen ? m_player.Device() : 0;
}

// The player's queue and positions. Handle 0 (sound never opened, or the decoder failed to
// open) answers as a missing decoder: positions 0, count -1.
class PlayerPath::PlayerClock : public AudioClock {
public:
    explicit PlayerClock(const std::atomic<QO_AUDIO_HANDLE> &handle) : m_handle(handle) {}
    void Clear() override { QO_AUDIO_AudioDecClear(m_handle.load()); }
    void SetPts(uint64_t current, uint64_t next) override {
        QO_AUDIO_SetPts(m_handle.load(), static_cast<uint32_t>(current), static_cast<uint32_t>(current >> 32),
                        static_cast<uint32_t>(next), static_cast<uint32_t>(next >> 32));
    }
    void GetPts(uint64_t *first, uint64_t *second) override {
        uint64_t a = 0, b = 0;
        QO_AUDIO_GetPts(m_handle.load(), &a, &b);
        if (first != nullptr) *first = a;
        if (second != nullptr) *second = b;
    }
    int32_t QueuedFrames() override { return QO_AUDIO_AudioDecGetFrames(m_handle.load()); }

private:
    const std::atomic<QO_AUDIO_HANDLE> &m_handle;  // the path's, which outlives its clock's users
};

PlayerPath::PlayerPath(const void *owner) : m_owner(owner), m_clock(std::make_shared<PlayerClock>(m_handle)) {}

void PlayerPath::Open(const Opening &how) {
    ChannelSoundLine("OpenAudioDecoder start", m_owner);
    ChannelSoundLine("CloseAudioDecoder start", m_owner);
    closeHandle();
    ChannelSoundLine("CloseAudioDecoder end", m_owner);
    const QO_AUDIO_HANDLE handle = QO_AUDIO_OpenAudioDecoder(how.bufferingMode, how.liveMode);
    if (handle == 0) return;
    QO_AUDIO_AudioDecSetVolume(handle, how.volume);
    m_handle.store(handle);
    ChannelSoundLine("OpenAudioDecoder end", m_owner);
}

void PlayerPath::closeHandle() {
    const QO_AUDIO_HANDLE handle = m_handle.exchange(0);
    if (handle != 0) QO_AUDIO_CloseAudioDecoder(handle);
}

void PlayerPath::Input(const uint8_t *frame, uint32_t length, uint32_t codec, uint64_t timestamp) {
    QO_AUDIO_InputAudioBuffer(m_handle.load(), frame, length, static_cast<int32_t>(codec),
                              static_cast<uint32_t>(timestamp), static_cast<uint32_t>(timestamp >> 32));
}

void PlayerPath::SetVolume(uint32_t volume) {
    // The channel's volume message sets the decoder before and after the wave output; on this
    // path the output is the player's own, so both decoder calls remain, the same value twice.
    const QO_AUDIO_HANDLE handle = m_handle.load();
    if (handle == 0) return;
    QO_AUDIO_AudioDecSetVolume(handle, volume);
    QO_AUDIO_AudioDecSetVolume(handle, volume);
}

uint32_t PlayerPath::Device() const { return audio_player::DeviceOfPlayer(m_handle.load()); }

}  // namespace kalmo
