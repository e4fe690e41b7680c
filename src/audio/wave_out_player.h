// CWaveOutPlayer: a channel's wave output in one of six fixed formats, keeping two buffers
// playing and refilling each from the channel's audio frame buffer when the device is done.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/mutex.h"
#include "platform/wave_out.h"

namespace kalmo {

class AudioFrameBuffer;

// Open, Close, SetVolume and SetMute run on client or worker threads; refills run on the
// device's thread. Open and Close are serialised.
class CWaveOutPlayer {
public:
    static constexpr uint8_t kStateOpen = 0;
    static constexpr uint8_t kStateClosing = 1;
    static constexpr uint8_t kStateClosed = 2;
    static constexpr int32_t kFormatCount = 6;

    struct Preset {
        platform::WaveFormat format;
        uint32_t bufferBytes;
    };
    static const Preset &PresetOf(int32_t index);  // index 0..5

    CWaveOutPlayer() = default;
    virtual ~CWaveOutPlayer();
    CWaveOutPlayer(const CWaveOutPlayer &) = delete;
    CWaveOutPlayer &operator=(const CWaveOutPlayer &) = delete;

    // The ring the refills read; set once, before the first Open.
    void SetSource(AudioFrameBuffer *source) { m_source = source; }
    // 1 opened with the preset's format at the given volume (0..65535 for both channels), 0
    // while open, for an index outside 0..5, or when the device or the buffers cannot be had.
    int Open(int32_t index, uint32_t volume);
    void Close();
    // Both channels; ignored until a device was first obtained.
    void SetVolume(uint32_t volume);
    // Muted refills still take their bytes from the ring and play silence.
    void SetMute(bool mute) { m_mute.store(mute); }

    uint8_t State() const { return m_state.load(); }
    // The device of the last open, kept after close; 0 before any.
    uint32_t Device() const { return m_device.load(); }
    uint32_t Underruns() const { return m_underruns.load(); }

private:
    static void onDevice(uint32_t device, platform::WaveMessage message, void *instance, platform::WaveHeader *header);
    void refill(uint32_t device, platform::WaveHeader *header);
    void freeBuffers();

    // Open and Close hold it; both buffers and headers are made and freed under it, and between
    // the two the device owns the headers (its refills fill them on its thread).
    platform::Mutex m_openLock;
    platform::WaveHeader m_headers[2];
    std::vector<uint8_t> m_buffers[2];
    uint32_t m_bufferBytes = 0;
    uint8_t m_silence = 0;  // the byte of a silent buffer: mu-law silence is 0xFF
    std::atomic<uint8_t> m_state{kStateClosed};
    std::atomic<uint32_t> m_device{0};
    std::atomic<uint32_t> m_underruns{0};
    std::atomic<bool> m_mute{false};
    AudioFrameBuffer *m_source = nullptr;
};

}  // namespace kalmo
