// The two ways a channel's sound can play, behind one contract: the audio frame buffer with a
// wave output, or the audio decoder and player. The channel picks one from its stream traits
// when it is given its type and then only talks to the contract.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/audio_frame_buffer.h"
#include "audio/wave_out_player.h"
#include "channel/audio_clock.h"
#include "codecs/audio_player/qo_audio.h"

namespace kalmo {

// Open, Close, End, SetVolume and SetMute run under the channel's sound lock (client and
// worker threads); Input on the producer threads; Device and Clock on any thread.
class AudioPath {
public:
    virtual ~AudioPath() = default;
    // How the channel opens its sound: the wave format index (0..5, or kWaveFormatPlayer), its
    // volume, and its live mode (1 live view, 0 file playback).
    struct Opening {
        int32_t waveIndex = -1;
        uint32_t volume = 0;
        uint32_t liveMode = 1;
        uint32_t bufferingMode = 0;  // the process's, for the audio decoder
    };
    virtual void Open(const Opening &how) = 0;
    // What closing the channel's sound closes.
    virtual void Close() = 0;
    // Everything the path holds, at the channel's end (the channel writes the debug lines of
    // closing its audio decoder around it).
    virtual void End() = 0;
    // One audio frame of the stream with its codec kind and time stamp (microseconds).
    virtual void Input(const uint8_t *frame, uint32_t length, uint32_t codec, uint64_t timestamp) = 0;
    virtual void SetVolume(uint32_t volume) = 0;
    virtual void SetMute(bool mute) = 0;
    // The wave output playing the sound, 0 for none.
    virtual uint32_t Device() const = 0;
    // The clock file playback follows.
    virtual std::shared_ptr<AudioClock> Clock() = 0;
    // The audio decoder's handle, 0 while none is open (and always on a path without one).
    virtual QO_AUDIO_HANDLE DecoderHandle() const { return 0; }
};

// The channel's fixed debug lines of its audio decoder ("CChDecoder::<what> this=<owner>").
void ChannelSoundLine(const char *what, const void *owner);

// The channel's frame buffer, refilled into its wave output; no clock of its own.
class WaveOutputPath : public AudioPath {
public:
    WaveOutputPath(AudioFrameBuffer &buffer, CWaveOutPlayer &player) : m_buffer(buffer), m_player(player) {}
    void Open(const Opening &how) override;
    void Close() override { m_player.Close(); }
    void End() override { m_player.Close(); }
    void Input(const uint8_t *frame, uint32_t length, uint32_t codec, uint64_t timestamp) override {
        m_buffer.InputAudio(frame, length, codec, timestamp);
    }
    void SetVolume(uint32_t volume) override { m_player.SetVolume(volume); }
    void SetMute(bool mute) override { m_player.SetMute(mute); }
    uint32_t Device() const override;
    std::shared_ptr<AudioClock> Clock() override { return m_clock; }

private:
    AudioFrameBuffer &m_buffer;
    CWaveOutPlayer &m_player;
    std::shared_ptr<AudioClock> m_clock = std::make_shared<AudioClock>();  // answers as no decoder
};

// The audio decoder and player: decodes on the producer's thread, plays on its own output and
// keeps the presentation clock. It stays open when the sound closes, until the next open or
// the channel's end.
class PlayerPath : public AudioPath {
public:
    // owner: the channel, named in the debug lines.
    explicit PlayerPath(const void *owner);
    void Open(const Opening &how) override;
    void Close() override {}
    void End() override { closeHandle(); }
    void Input(const uint8_t *frame, uint32_t length, uint32_t codec, uint64_t timestamp) override;
    void SetVolume(uint32_t volume) override;
    void SetMute(bool mute) override { QO_AUDIO_SetMuteAudio(m_handle.load(), mute ? 1 : 0); }
    uint32_t Device() const override;
    std::shared_ptr<AudioClock> Clock() override { return m_clock; }
    QO_AUDIO_HANDLE DecoderHandle() const override { return m_handle.load(); }

private:
    class PlayerClock;
    void closeHandle();

    const void *m_owner;
    std::atomic<QO_AUDIO_HANDLE> m_handle{0};  // 0 while no audio decoder is open
    std::shared_ptr<AudioClock> m_clock;
};

}  // namespace kalmo
