// AudioFrameBuffer: a channel's byte ring of playable audio. Encoded packets are decoded on the
// way in (G.726 kind 2, IMA ADPCM kind 3, G.711 kind 5); the wave output's callback reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mutex.h"

namespace kalmo {

class CAudioDecode_G711;
class CG726ADecoder;

// Thread-safe: any number of writers; one reader (the wave output's device thread).
class AudioFrameBuffer {
public:
    static constexpr uint32_t kWorkBytes = 1048576;
    static constexpr uint32_t kKindG726 = 2;
    static constexpr uint32_t kKindAdpcm = 3;
    static constexpr uint32_t kKindG711 = 5;

    AudioFrameBuffer();
    virtual ~AudioFrameBuffer();
    AudioFrameBuffer(const AudioFrameBuffer &) = delete;
    AudioFrameBuffer &operator=(const AudioFrameBuffer &) = delete;

    // A zeroed ring of unitSize x unitCount bytes: 1, or 0 when it cannot be allocated (or the
    // product does not fit 32 bits), leaving no ring.
    int Init(uint32_t unitSize, uint32_t unitCount);
    // Stores all n bytes (1) or none (0) when fewer are free.
    int Write(const uint8_t *data, uint32_t n);
    // n bytes into destination, or 0 (nothing moved) when fewer are held.
    uint32_t Read(uint8_t *destination, uint32_t n);
    void Reset();
    // One packet of the given codec kind; other kinds are ignored, as are ADPCM packets while
    // the buffer is not active. The time stamp is not used.
    void InputAudio(const uint8_t *frame, uint32_t length, uint32_t kind, uint64_t timestamp);

    void SetActive(bool active) { m_active.store(active); }
    bool Active() const { return m_active.load(); }
    uint32_t Capacity() const;
    uint32_t Held() const;

private:
    // ---- Under the input lock: the decoders and the work area, one packet at a time ----
    platform::Mutex m_inputLock;
    std::unique_ptr<CG726ADecoder> m_g726 KALMO_GUARDED_BY(m_inputLock);
    std::unique_ptr<CAudioDecode_G711> m_g711 KALMO_GUARDED_BY(m_inputLock);
    std::vector<uint8_t> m_work KALMO_GUARDED_BY(m_inputLock);

    // ---- Under the ring lock, taken after the input lock where both are held ----
    mutable platform::Mutex m_lock KALMO_ACQUIRED_AFTER(m_inputLock);
    uint32_t m_writePosition KALMO_GUARDED_BY(m_lock) = 0;
    uint32_t m_readPosition KALMO_GUARDED_BY(m_lock) = 0;
    uint32_t m_unitSize KALMO_GUARDED_BY(m_lock) = 0;
    uint32_t m_unitCount KALMO_GUARDED_BY(m_lock) = 0;
    uint32_t m_capacity KALMO_GUARDED_BY(m_lock) = 0;
    uint32_t m_free KALMO_GUARDED_BY(m_lock) = 0;
    std::vector<uint8_t> m_ring KALMO_GUARDED_BY(m_lock);

    // ---- Any thread (atomic) ----
    std::atomic<bool> m_active{false};
};

}  // namespace kalmo
