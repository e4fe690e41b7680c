// CWaveOutPlayer: open, the two-buffer refill with the underrun rule, close.
#include "audio/wave_out_player.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "audio/audio_frame_buffer.h"

namespace kalmo {

using platform::WaveHeader;
using platform::WaveMessage;
using platform::WaveOut;
using platform::WaveResult;

namespace {

// Plays the bytes of m_source through the platform's wave output, using two buffers in rotation.
// Open prepares both and queues them filled with silence; from then on each Done event leads to
// refill, which loads the returned buffer and queues it again. Close first changes m_state so that
// refilling stops, then shuts the device and waits for its close event before freeing the memory.
// m_state is what the device callback and the two calls share, and m_openLock keeps Open and Close
// apart.
constexpr int kClosePolls = 20;
// With 20 polls of 50 ms, Close sleeps for about one second at most.
constexpr auto kClosePollInterval = std::chrono::milliseconds(50);

constexpr platform::WaveFormat format(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t bytesPerSec,
                                      uint16_t align, uint16_t bits) {
    return platform::WaveFormat{tag, channels, rate, bytesPerSec, align, bits};
}

// Indexed by the number given to Open. The last value is the size of one buffer in bytes: 1600 at
// 16000 bytes per second last 100 ms, and 9216 at 192000 last 48 ms.
const CWaveOutPlayer::Preset kPresets[CWaveOutPlayer::kFormatCount] = {
    {format(platform::kWaveFormatMuLaw, 1, 8000, 8000, 1, 8), 508},
    {format(platform::kWaveFormatPcm, 2, 48000, 192000, 4, 16), 9216},
    {format(platform::kWaveFormatPcm, 1, 8000, 16000, 2, 16), 4050},
    {format(platform::kWaveFormatPcm, 1, 8000, 16000, 2, 16), 1600},
    {format(platform::kWaveFormatPcm, 1, 8000, 16000, 2, 16), 1600},
    {format(platform::kWaveFormatPcm, 1, 6000, 12000, 2, 16), 4050},
};

// Copies the low 16 bits into both halves, so 0x8000 becomes 0x80008000; higher bits of the
// argument are ignored.
uint32_t bothChannels(uint32_t volume) {
    const uint32_t v = volume & 0xFFFF;
    return v << 16 | v;
}

}  // namespace

// The index is not checked here, so callers must stay within 0 to kFormatCount - 1.
const CWaveOutPlayer::Preset &CWaveOutPlayer::PresetOf(int32_t index) { return kPresets[index]; }

CWaveOutPlayer::~CWaveOutPlayer() {
    Close();
    freeBuffers();
}

void CWaveOutPlayer::freeBuffers() {
    for (std::vector<uint8_t> &b : m_buffers) {
        b.clear();
        b.shrink_to_fit();
    }
}

int CWaveOutPlayer::Open(int32_t index, uint32_t volume) {
    platform::MutexLocker lock(m_openLock);
    if (m_state.load() == kStateOpen || index < 0 || index >= kFormatCount) return 0;
    const Preset &preset = kPresets[index];
    m_bufferBytes = preset.bufferBytes;
    // Mu-law encodes silence as 0xFF, 16-bit PCM as zero.
    m_silence = preset.format.formatTag == platform::kWaveFormatMuLaw ? 0xFF : 0x00;
    try {
        for (int i = 0; i < 2; ++i) {
            m_buffers[i].assign(m_bufferBytes, m_silence);
            m_headers[i] = WaveHeader{};
            // The header points into the vector's storage, so the buffer must not be resized or
            // freed while the device may still use it.
            m_headers[i].data = m_buffers[i].data();
            m_headers[i].bufferLength = m_bufferBytes;
            m_headers[i].loops = 1;
        }
    } catch (const std::bad_alloc &) {
        freeBuffers();
        return 0;
    }
    m_underruns.store(0);
    const uint32_t device = WaveOut::open(preset.format, &CWaveOutPlayer::onDevice, this);
    if (device == 0) {
        freeBuffers();
        return 0;
    }
    m_device.store(device);
    WaveOut::setVolume(device, bothChannels(volume));
    for (WaveHeader &h : m_headers) {
        if (WaveOut::prepareHeader(device, &h) != WaveResult::Ok) {
            WaveOut::close(device);
            freeBuffers();
            return 0;
        }
    }
    // Open before the first buffer can come back, so no Done event is lost.
    m_state.store(kStateOpen);
    for (WaveHeader &h : m_headers) WaveOut::write(device, &h);
    return 1;
}

void CWaveOutPlayer::onDevice(uint32_t device, WaveMessage message, void *instance, WaveHeader *header) {
    auto *self = static_cast<CWaveOutPlayer *>(instance);
    if (message == WaveMessage::Done && header != nullptr) {
        // Once Close has set the closing state, a buffer that comes back is not queued again.
        if (self->m_state.load() == kStateOpen) self->refill(device, header);
    } else if (message == WaveMessage::Close) {
        for (WaveHeader &h : self->m_headers) WaveOut::unprepareHeader(device, &h);
        // This store ends the wait in Close.
        self->m_state.store(kStateClosed);
    }
}

void CWaveOutPlayer::refill(uint32_t device, WaveHeader *header) {
    WaveOut::prepareHeader(device, header);
    // A buffer that comes back while no source is set is not queued again and leaves the rotation.
    if (m_source == nullptr) return;
    // Read delivers a whole buffer or leaves it untouched, which is why the old contents are still
    // there to replay.
    if (m_source->Read(header->data, header->bufferLength) == header->bufferLength) {
        m_underruns.store(0);
        // Muting comes after the read, so the source keeps draining and sound resumes at the
        // current position.
        if (m_mute.load()) std::memset(header->data, m_silence, header->bufferLength);
    } else {
        // The first underrun replays this buffer's last contents; later ones are silent.
        if (m_underruns.load() > 0) std::memset(header->data, m_silence, header->bufferLength);
        // Counted after the test above: the first miss finds 0 and replays, the next finds 1 and
        // is silent, and a full read starts over at 0.
        m_underruns.fetch_add(1);
    }
    WaveOut::write(device, header);
}

void CWaveOutPlayer::Close() {
    platform::MutexLocker lock(m_openLock);
    if (m_state.load() != kStateOpen) return;
    m_state.store(kStateClosing);
    const uint32_t device = m_device.load();
    WaveOut::reset(device);
    WaveOut::close(device);  // delivers the close event before it returns
    for (int poll = 0; poll < kClosePolls && m_state.load() != kStateClosed; ++poll) {
        std::this_thread::sleep_for(kClosePollInterval);
    }
    // Set here too in case the wait ran out, so that Open is possible again.
    m_state.store(kStateClosed);
    freeBuffers();
}

void CWaveOutPlayer::SetVolume(uint32_t volume) {
    const uint32_t device = m_device.load();
    // The value is not kept when there is no device; Open sets the volume from its own argument.
    if (device != 0) WaveOut::setVolume(device, bothChannels(volume));
}

}  // namespace kalmo
