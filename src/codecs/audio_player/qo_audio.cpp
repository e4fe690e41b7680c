// Audio decoder and player: registry, decoding, the queue, the four-buffer wave output refill
// and the presentation clock.
#include "codecs/audio_player/qo_audio.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "codecs/audio_player/player_host.h"
#include "codecs/voice/ima_adpcm.h"
#include "codecs/voice/qo_voice.h"
#include "platform/mutex.h"
#include "platform/resident.h"
#include "platform/wave_out.h"

namespace kalmo::audio_player {
namespace {

using platform::Mutex;
using platform::MutexLocker;
using platform::Resident;
using platform::WaveHeader;
using platform::WaveMessage;
using platform::WaveOut;

constexpr uint32_t kRate = 8000;
constexpr uint64_t kSampleUs = 125;          // 1 s / 8000
constexpr uint32_t kBufferSamples = 160;     // 20 ms
constexpr int kBufferCount = 4;
constexpr uint32_t kLiveThreshold = 1600;    // 200 ms
constexpr uint32_t kShortThreshold = 480;    // 60 ms
constexpr uint32_t kLiveMaxQueued = 4000;    // 500 ms
constexpr size_t kMaxFrames = 256;
// Upper limit for gradual drift: within it input ignores a frame's own time stamp and continues
// the running clock.
constexpr uint64_t kResyncUs = 200000;       // a time stamp this far off the running clock restarts it
constexpr size_t kMaxPairs = 1 << 16;
constexpr uint32_t kFullVolume = 65535;
constexpr int32_t kDecodeG711 = 1;
constexpr int32_t kDecodeG726 = 3;
constexpr uint32_t kMaxFrameSamples = 4096;  // an ADPCM frame's 2048 code bytes

// Decoded audio of one input call, which for voice kinds may hold several codec frames; pts is the
// clock value input assigned, not always the caller's time stamp.
struct Frame {
    std::vector<int16_t> samples;
    uint64_t pts = 0;  // of the first sample
};

// One player with its wave output. Callers' threads decode in input and append to m_frames; the
// device thread answers each finished buffer through onDevice and refill, which empties the queue
// into it and writes it back. Both sides meet under m_lock, while decoding has its own lock, so a
// slow decode never holds up the device thread.
class Player {
public:
    Player(uintptr_t openParam, int32_t mode)
        : m_live(mode == 1),
          m_threshold(openParam == 1 && mode == 1 ? kLiveThreshold : kShortThreshold) {
        QO_VOICE_DecReset(m_g711State, kDecodeG711);
        QO_VOICE_DecReset(m_g726State, kDecodeG726);
    }

    // Fills four silent buffers and hands them all to the device; from then on each Done event
    // keeps its buffer circulating. The headers point into the vectors' storage, so m_buffers must
    // not be resized afterwards.
    bool open() {
        platform::WaveFormat format{platform::kWaveFormatPcm, 1, kRate, kRate * 2, 2, 16};
        for (int i = 0; i < kBufferCount; ++i) {
            m_buffers[i].assign(kBufferSamples, 0);
            m_headers[i].data = reinterpret_cast<uint8_t *>(m_buffers[i].data());
            m_headers[i].bufferLength = kBufferSamples * 2;
            // The buffer's index travels with the header, so refill can find the matching
            // m_buffers and m_bufferEnd entries.
            m_headers[i].user = static_cast<uintptr_t>(i);
        }
        m_device = WaveOut::open(format, &Player::onDevice, this);
        if (m_device == 0) return false;
        for (WaveHeader &h : m_headers) WaveOut::prepareHeader(m_device, &h);
        // Must precede the writes: refill returns without writing while this is false, so a buffer
        // finishing earlier would drop out of circulation. The store also makes m_device visible
        // to the device thread.
        m_running.store(true);
        for (WaveHeader &h : m_headers) WaveOut::write(m_device, &h);
        return true;
    }

    // The flag goes down first, so a Done event raised by the reset is not answered with a fresh
    // write.
    void close() {
        m_running.store(false);
        WaveOut::reset(m_device);
        WaveOut::close(m_device);  // no event follows
    }

    uint32_t device() const { return m_device; }

    // Decodes outside the queue lock, then gives the samples a place on the clock and queues them.
    // Returns -1 with nothing queued for empty input, a failed decode or a stopped player.
    int32_t input(const uint8_t *data, uint32_t length, int32_t kind, uint64_t timestamp) {
        if (data == nullptr || length == 0 || m_stopped.load()) return -1;
        std::vector<int16_t> samples;
        if (!decode(data, length, kind, &samples) || samples.empty()) return -1;
        MutexLocker lock(m_lock);
        // Checked again because stop may have run during the decode; it sets the flag and empties
        // the queue under this same lock, so no late frame can enter a cleared queue.
        if (m_stopped.load()) return -1;
        Frame frame;
        const uint64_t duration = samples.size() * kSampleUs;
        // The larger value is always the one subtracted from, as the unsigned difference would
        // otherwise wrap.
        const bool far = timestamp > m_clockEnd ? timestamp - m_clockEnd >= kResyncUs
                                                : m_clockEnd - timestamp >= kResyncUs;
        // Small deviations are smoothed away. With m_clockEnd at 1000000, a stamp of 1150000 is
        // 150000 off and the frame gets 1000000; a stamp of 1200000 reaches kResyncUs and restarts
        // the clock there.
        frame.pts = (!m_clockRunning || far) ? timestamp : m_clockEnd;
        m_clockRunning = true;
        m_clockEnd = frame.pts + duration;
        // Counted before the move below, which takes the samples out of the vector.
        m_queuedSamples += samples.size();
        frame.samples = std::move(samples);
        // Both modes hold at most kMaxFrames frames; the oldest leave first. The remaining frames
        // keep their pts, so the clock jumps over what was dropped.
        m_frames.push_back(std::move(frame));
        while (m_frames.size() > kMaxFrames) dropFront();
        // Live mode also bounds the delay: 26 frames of 160 samples make 4160, so one is dropped
        // to get back to 4000. The newest frame stays even if it alone exceeds the limit.
        if (m_live) {
            while (m_queuedSamples > kLiveMaxQueued && m_frames.size() > 1) dropFront();
        }
        return 0;
    }

    // The clamp also keeps refill's product inside int32_t: 32768 * 65535 is 2147450880, just
    // below the maximum.
    void setVolume(uint32_t volume) { m_volume.store(std::min(volume, kFullVolume)); }
    void setMute(bool mute) { m_mute.store(mute); }

    // Flag and queue change under one lock, so refill cannot start playing between them. Buffers
    // keep circulating with silence, so lifting the stop needs no restart of the device.
    void stop(bool stop) {
        MutexLocker lock(m_lock);
        m_stopped.store(stop);
        if (stop) clearLocked();
    }

    void clear() {
        MutexLocker lock(m_lock);
        clearLocked();
    }

    // A partly played front frame still counts until its last sample is copied out.
    int32_t frames() {
        MutexLocker lock(m_lock);
        return static_cast<int32_t>(m_frames.size());
    }

    void positions(uint64_t *first, uint64_t *second) {
        MutexLocker lock(m_lock);
        // Waiting for the start threshold (at first, or again after running dry) gives no clock.
        const bool valid = m_played && m_playing;
        *first = valid ? m_finishedEnd : 0;
        *second = valid ? m_handedEnd : 0;
    }

private:
    static void onDevice(uint32_t, WaveMessage message, void *instance, WaveHeader *header) {
        if (message == WaveMessage::Done && header != nullptr) static_cast<Player *>(instance)->refill(header);
    }

    // Appends the decoded samples to out, or returns false for an unknown kind or damaged data.
    // The lock serializes callers because the voice decoders carry state from one frame to the
    // next.
    bool decode(const uint8_t *data, uint32_t length, int32_t kind, std::vector<int16_t> *out) {
        MutexLocker lock(m_decodeLock);
        if (kind == QO_AUDIO_KIND_ADPCM) {
            // Sized for the largest frame before decoding, then cut to the count the decoder
            // reports.
            out->resize(kMaxFrameSamples + 1);
            int32_t count = 0;
            if (!DecodeImaFrame(data, length, out->data(), &count)) return false;
            out->resize(static_cast<size_t>(count));
            return true;
        }
        if (kind != QO_AUDIO_KIND_G726 && kind != QO_AUDIO_KIND_G711) return false;
        void *state = voiceState(kind);
        int16_t pcm[QO_VOICE_MAX_SAMPLES];
        uint32_t position = 0;
        while (position < length) {
            // Every frame must lie whole inside the buffer; one damaged frame refuses it all.
            if (length - position < 4 || 4u + 2u * data[position + 2] > length - position) return false;
            int32_t count = 0;
            if (QO_VOICE_DecodeFrame(state, data + position, pcm, &count) != 0) return false;
            out->insert(out->end(), pcm, pcm + count);
            // A voice frame is a 4-byte header plus twice the header's third byte: a value of 40
            // makes 84 bytes.
            position += 4u + 2u * data[position + 2];
        }
        return true;
    }

    // The G.726 or the G.711 decoder's state. Taking an array's address is no access the
    // analysis checks, so the lock is required here.
    void *voiceState(int32_t kind) KALMO_REQUIRES(m_decodeLock) {
        return kind == QO_AUDIO_KIND_G726 ? static_cast<void *>(m_g726State) : m_g711State;
    }

    // Needs a non-empty queue. Only the unplayed part is subtracted, since refill already took off
    // the rest: a 160-sample frame with offset 60 removes 100.
    void dropFront() KALMO_REQUIRES(m_lock) {
        m_queuedSamples -= m_frames.front().samples.size() - m_frontOffset;
        m_frames.pop_front();
        m_frontOffset = 0;
    }

    void clearLocked() KALMO_REQUIRES(m_lock) {
        while (!m_frames.empty()) dropFront();
        // m_clockEnd may keep its old value: with this flag down, the next frame starts from its
        // own time stamp.
        m_clockRunning = false;
        m_played = false;
        m_playing = false;
        m_finishedEnd = m_handedEnd = 0;
        // Buffers still at the device finish playing, but with a zero end they no longer move the
        // clock.
        for (uint64_t &end : m_bufferEnd) end = 0;
    }

    // Device thread: the buffer that finished moves the clock, then it is filled again.
    void refill(WaveHeader *header) {
        const size_t index = static_cast<size_t>(header->user);
        // Returning without a write takes the buffer out of circulation, which is what close
        // relies on.
        if (!m_running.load() || index >= kBufferCount) return;
        int16_t *out = m_buffers[index].data();
        {
            MutexLocker lock(m_lock);
            // Zero marks a buffer that held only silence; it leaves the clock where it was.
            if (m_bufferEnd[index] != 0) {
                m_finishedEnd = m_bufferEnd[index];
                m_played = true;
            }
            // The threshold only gates the start. Once playing, refill goes on below it until the
            // queue runs dry.
            if (!m_playing && m_queuedSamples >= m_threshold && !m_stopped.load()) m_playing = true;
            uint32_t filled = 0;
            uint64_t end = 0;
            const bool mute = m_mute.load();
            const uint32_t volume = m_volume.load();
            // One buffer may take samples from several frames, and one frame may span several
            // buffers; m_frontOffset remembers where the next copy begins.
            while (m_playing && filled < kBufferSamples && !m_frames.empty()) {
                Frame &f = m_frames.front();
                const size_t n = std::min<size_t>(kBufferSamples - filled, f.samples.size() - m_frontOffset);
                for (size_t i = 0; i < n; ++i) {
                    const int32_t s = f.samples[m_frontOffset + i];
                    // Volume 65535 leaves the sample unchanged; 32768 turns 1000 into 500. Muting
                    // still consumes the samples, so the clock runs on.
                    out[filled + i] = mute ? 0 : static_cast<int16_t>(s * static_cast<int32_t>(volume) / 65535);
                }
                m_frontOffset += n;
                m_queuedSamples -= n;
                filled += static_cast<uint32_t>(n);
                // Time stamp just after the last sample copied: 80 samples into a frame with pts
                // 1000000 gives 1010000.
                end = f.pts + m_frontOffset * kSampleUs;
                if (m_frontOffset == f.samples.size()) {
                    m_frames.pop_front();
                    m_frontOffset = 0;
                }
            }
            std::fill(out + filled, out + kBufferSamples, int16_t{0});
            m_bufferEnd[index] = end;
            // A queue that empties exactly as the buffer fills is noticed only at the next refill,
            // which then finds nothing to copy.
            if (m_playing && filled < kBufferSamples) m_playing = false;  // ran dry: waits for the threshold again
            if (end != 0) m_handedEnd = end;
        }
        // Written even when it is all silence, since only a finished buffer brings the next event.
        // The queue lock is already released here.
        WaveOut::write(m_device, header);
    }

    // ---- Set by the constructor and open, constant afterwards ----
    const bool m_live;
    const uint32_t m_threshold;
    uint32_t m_device = 0;

    // ---- Any thread (atomic) ----
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_mute{false};
    std::atomic<uint32_t> m_volume{kFullVolume};

    // ---- Made by open, then filled on the device thread between its events ----
    WaveHeader m_headers[kBufferCount];
    std::vector<int16_t> m_buffers[kBufferCount];

    // ---- Under the decode lock: the voice decoders' states ----
    Mutex m_decodeLock;
    alignas(8) uint8_t m_g711State[QO_VOICE_STATE_BYTES] KALMO_GUARDED_BY(m_decodeLock) = {};
    alignas(8) uint8_t m_g726State[QO_VOICE_STATE_BYTES] KALMO_GUARDED_BY(m_decodeLock) = {};

    // ---- Under the queue lock: the frames and the presentation clock ----
    Mutex m_lock;
    std::deque<Frame> m_frames KALMO_GUARDED_BY(m_lock);
    size_t m_frontOffset KALMO_GUARDED_BY(m_lock) = 0;
    // Equals the sizes of all queued frames together, less m_frontOffset.
    size_t m_queuedSamples KALMO_GUARDED_BY(m_lock) = 0;
    bool m_playing KALMO_GUARDED_BY(m_lock) = false;
    bool m_played KALMO_GUARDED_BY(m_lock) = false;
    bool m_clockRunning KALMO_GUARDED_BY(m_lock) = false;
    // Where the next frame is expected to start; meaningful only while m_clockRunning is set.
    uint64_t m_clockEnd KALMO_GUARDED_BY(m_lock) = 0;
    uint64_t m_bufferEnd[kBufferCount] KALMO_GUARDED_BY(m_lock) = {};
    uint64_t m_finishedEnd KALMO_GUARDED_BY(m_lock) = 0;
    uint64_t m_handedEnd KALMO_GUARDED_BY(m_lock) = 0;
};

// Maps handles to players and keeps the recorded pairs per device. Shared ownership lets a call in
// progress finish on its player while another thread closes the handle.
class Registry {
public:
    static Registry &instance();
    // Players still open when the library unloads: closed, their outputs with them.
    ~Registry() {
        // Moved out first, so the players are closed without holding the registry lock.
        std::map<QO_AUDIO_HANDLE, std::shared_ptr<Player>> left;
        {
            MutexLocker lock(m_lock);
            left.swap(m_players);
        }
        for (auto &entry : left) entry.second->close();
    }
    QO_AUDIO_HANDLE add(std::shared_ptr<Player> player) {
        MutexLocker lock(m_lock);
        const QO_AUDIO_HANDLE id = m_next++;
        m_players[id] = std::move(player);
        return id;
    }
    std::shared_ptr<Player> find(QO_AUDIO_HANDLE h) {
        MutexLocker lock(m_lock);
        auto it = m_players.find(h);
        return it == m_players.end() ? nullptr : it->second;
    }
    // Removes and returns in one step: of two concurrent closes only one gets the player, so its
    // output is closed once.
    std::shared_ptr<Player> take(QO_AUDIO_HANDLE h) {
        MutexLocker lock(m_lock);
        auto it = m_players.find(h);
        if (it == m_players.end()) return nullptr;
        std::shared_ptr<Player> p = std::move(it->second);
        m_players.erase(it);
        return p;
    }
    // Beyond kMaxPairs the oldest pair of that device is discarded. Pairs stay after their player
    // closes, until taken or forgotten.
    void addPair(uint32_t device, AvPair pair) {
        MutexLocker lock(m_lock);
        std::deque<AvPair> &pairs = m_pairs[device];
        pairs.push_back(pair);
        if (pairs.size() > kMaxPairs) pairs.pop_front();
    }
    // Pairs handed out are removed; a device without records gives 0.
    int32_t takePairs(uint32_t device, AvPair *out, int32_t capacity) {
        MutexLocker lock(m_lock);
        auto it = m_pairs.find(device);
        if (it == m_pairs.end()) return 0;
        int32_t n = 0;
        while (n < capacity && !it->second.empty()) {
            out[n++] = it->second.front();
            it->second.pop_front();
        }
        return n;
    }
    void forgetPairs() {
        MutexLocker lock(m_lock);
        m_pairs.clear();
    }

private:
    // ---- Under the registry lock ----
    Mutex m_lock;
    QO_AUDIO_HANDLE m_next KALMO_GUARDED_BY(m_lock) = 1;
    std::map<QO_AUDIO_HANDLE, std::shared_ptr<Player>> m_players KALMO_GUARDED_BY(m_lock);
    std::map<uint32_t, std::deque<AvPair>> m_pairs KALMO_GUARDED_BY(m_lock);
};

Resident<Registry> g_registry;

Registry &Registry::instance() { return g_registry.get(); }

// Runs fn on the player while holding a reference to it. Exceptions, such as a failed allocation,
// become -1 so that none crosses the C interface.
template <typename Fn>
int32_t withPlayer(QO_AUDIO_HANDLE h, Fn fn) {
    try {
        std::shared_ptr<Player> p = Registry::instance().find(h);
        return p ? fn(*p) : -1;
    } catch (...) {
        return -1;
    }
}

// Widened before the shift, as shifting a 32-bit value by 32 is undefined; hi 1 and lo 5 give
// 4294967301.
uint64_t join(uint32_t lo, uint32_t hi) { return static_cast<uint64_t>(hi) << 32 | lo; }

}  // namespace

uint32_t DeviceOfPlayer(QO_AUDIO_HANDLE h) {
    try {
        std::shared_ptr<Player> p = Registry::instance().find(h);
        return p ? p->device() : 0;
    } catch (...) {
        return 0;
    }
}

int32_t TakeAvPairs(uint32_t device, AvPair *pairs, int32_t capacity) {
    if (pairs == nullptr || capacity < 0) return -1;
    try {
        return Registry::instance().takePairs(device, pairs, capacity);
    } catch (...) {
        return -1;
    }
}

void ForgetAvPairs() { Registry::instance().forgetPairs(); }

void Shutdown() { g_registry.destroy(); }

}  // namespace kalmo::audio_player

using namespace kalmo::audio_player;

extern "C" {

QO_AUDIO_HANDLE QO_AUDIO_OpenAudioDecoder(uintptr_t open_param, int32_t mode) {
    try {
        auto player = std::make_shared<Player>(open_param, mode);
        // Registered only after the output opened, so a handle never refers to a player without a
        // device.
        if (!player->open()) return 0;
        return Registry::instance().add(std::move(player));
    } catch (...) {
        return 0;
    }
}

int32_t QO_AUDIO_CloseAudioDecoder(QO_AUDIO_HANDLE h) {
    try {
        std::shared_ptr<Player> p = Registry::instance().take(h);
        if (!p) return -1;
        p->close();
        return 0;
    } catch (...) {
        return -1;
    }
}

int32_t QO_AUDIO_InputAudioBuffer(QO_AUDIO_HANDLE h, const uint8_t *frame, uint32_t len, int32_t kind, uint32_t ts_lo,
                                  uint32_t ts_hi) {
    return withPlayer(h, [&](Player &p) { return p.input(frame, len, kind, join(ts_lo, ts_hi)); });
}

int32_t QO_AUDIO_AudioDecSetVolume(QO_AUDIO_HANDLE h, uint32_t volume) {
    return withPlayer(h, [&](Player &p) {
        p.setVolume(volume);
        return 0;
    });
}

int32_t QO_AUDIO_SetMuteAudio(QO_AUDIO_HANDLE h, int32_t mute) {
    return withPlayer(h, [&](Player &p) {
        p.setMute(mute != 0);
        return 0;
    });
}

int32_t QO_AUDIO_StopFileAudio(QO_AUDIO_HANDLE h, int32_t value) {
    return withPlayer(h, [&](Player &p) {
        p.stop(value != 0);
        return 0;
    });
}

int32_t QO_AUDIO_AudioDecClear(QO_AUDIO_HANDLE h) {
    return withPlayer(h, [](Player &p) {
        p.clear();
        return 0;
    });
}

int32_t QO_AUDIO_ClearAudioFrames(QO_AUDIO_HANDLE h, int32_t, int32_t, int32_t, int32_t, int32_t) {
    return QO_AUDIO_AudioDecClear(h);
}

int32_t QO_AUDIO_AudioDecGetFrames(QO_AUDIO_HANDLE h) {
    return withPlayer(h, [](Player &p) { return p.frames(); });
}

// The pair is recorded even while there is no valid clock, with audioUs 0. The two next time stamp
// words are ignored.
int32_t QO_AUDIO_SetPts(QO_AUDIO_HANDLE h, uint32_t cur_lo, uint32_t cur_hi, uint32_t, uint32_t) {
    return withPlayer(h, [&](Player &p) {
        uint64_t first = 0, second = 0;
        p.positions(&first, &second);
        Registry::instance().addPair(p.device(), AvPair{join(cur_lo, cur_hi), first});
        return 0;
    });
}

int32_t QO_AUDIO_GetPts(QO_AUDIO_HANDLE h, uint64_t *first, uint64_t *second) {
    // Cleared before any check, so a bad handle or one null pointer still leaves zeros in whatever
    // can be written.
    if (first != nullptr) *first = 0;
    if (second != nullptr) *second = 0;
    if (first == nullptr || second == nullptr) return -1;
    return withPlayer(h, [&](Player &p) {
        p.positions(first, second);
        return 0;
    });
}

}  // extern "C"
