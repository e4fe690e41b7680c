// AudioFrameBuffer: the ring, and the decoding of encoded packets on their way in.
#include "audio/audio_frame_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "audio/voice_wrappers.h"
#include "codecs/voice/ima_adpcm.h"

namespace kalmo {

// Encoded packets come in through InputAudio, which decodes them into a shared work area under
// m_inputLock; Write then copies the PCM into a byte ring under m_lock, and Read takes it out
// again. Transfers are all-or-nothing, so a block is not stored or fetched in part. The two
// positions are equal both when the ring is full and when it is empty, so m_free is what tells the
// cases apart. Nothing can be stored until Init has given the ring a capacity.
AudioFrameBuffer::AudioFrameBuffer() = default;

AudioFrameBuffer::~AudioFrameBuffer() = default;

int AudioFrameBuffer::Init(uint32_t unitSize, uint32_t unitCount) {
    {
        // The work area is allocated once and survives later Init calls. This scope releases the
        // input lock before the ring lock is taken.
        platform::MutexLocker input(m_inputLock);
        try {
            if (m_work.empty()) m_work.assign(kWorkBytes, 0);
        } catch (const std::bad_alloc &) {
            return 0;
        }
    }
    platform::MutexLocker lock(m_lock);
    m_ring.clear();
    m_ring.shrink_to_fit();
    m_unitSize = unitSize;
    m_unitCount = unitCount;
    // Formed in 64 bits so that an overflow shows: 65536 x 65536 would wrap to 0 in 32 bits, but
    // gives 4294967296 here and is refused.
    const uint64_t capacity = static_cast<uint64_t>(unitSize) * unitCount;
    m_capacity = 0;
    m_free = 0;
    m_writePosition = m_readPosition = 0;
    if (capacity == 0 || capacity > UINT32_MAX) return 0;
    try {
        m_ring.assign(static_cast<size_t>(capacity), 0);
    } catch (const std::bad_alloc &) {
        m_ring.clear();
        return 0;
    }
    m_capacity = static_cast<uint32_t>(capacity);
    m_free = m_capacity;
    return 1;
}

int AudioFrameBuffer::Write(const uint8_t *data, uint32_t n) {
    if (data == nullptr && n != 0) return 0;
    platform::MutexLocker lock(m_lock);
    if (m_free < n) return 0;
    // Must come before the modulo below, which would divide by 0 when there is no ring.
    if (n == 0) return 1;
    // Split at the ring's end: with capacity 1000, write position 900 and n 300, 100 bytes go to
    // offset 900 and 200 to offset 0, and the position becomes 1200 % 1000 = 200.
    const uint32_t first = std::min(n, m_capacity - m_writePosition);
    std::memcpy(m_ring.data() + m_writePosition, data, first);
    std::memcpy(m_ring.data(), data + first, n - first);
    m_writePosition = static_cast<uint32_t>((static_cast<uint64_t>(m_writePosition) + n) % m_capacity);
    m_free -= n;
    return 1;
}

uint32_t AudioFrameBuffer::Read(uint8_t *destination, uint32_t n) {
    if (destination == nullptr) return 0;
    platform::MutexLocker lock(m_lock);
    // Capacity minus free is the number of bytes held.
    if (m_ring.empty() || n == 0 || m_capacity - m_free < n) return 0;
    const uint32_t first = std::min(n, m_capacity - m_readPosition);
    std::memcpy(destination, m_ring.data() + m_readPosition, first);
    std::memcpy(destination + first, m_ring.data(), n - first);
    m_readPosition = static_cast<uint32_t>((static_cast<uint64_t>(m_readPosition) + n) % m_capacity);
    m_free += n;
    return n;
}

void AudioFrameBuffer::Reset() {
    platform::MutexLocker lock(m_lock);
    m_free = m_capacity;
    m_writePosition = m_readPosition = 0;
    std::fill(m_ring.begin(), m_ring.end(), 0);
}

uint32_t AudioFrameBuffer::Capacity() const {
    platform::MutexLocker lock(m_lock);
    return m_capacity;
}

uint32_t AudioFrameBuffer::Held() const {
    platform::MutexLocker lock(m_lock);
    return m_capacity - m_free;
}

void AudioFrameBuffer::InputAudio(const uint8_t *frame, uint32_t length, uint32_t kind, uint64_t) {
    if (frame == nullptr || length == 0) return;
    platform::MutexLocker input(m_inputLock);
    try {
        if (kind == kKindG726) {
            // Made on the first packet of its kind and then kept, so that the codec state carries
            // over between packets.
            if (!m_g726) m_g726 = std::make_unique<CG726ADecoder>();
            uint32_t bytes = 0;
            if (!m_work.empty() && m_g726->Decode(frame, length, m_work.data(), &bytes) != 0 && bytes > 0) {
                // The input lock stays held while Write takes the ring lock, which is the order
                // the header fixes. When the ring lacks room, the decoded packet is dropped.
                Write(m_work.data(), bytes);
            }
        } else if (kind == kKindG711) {
            if (!m_g711) m_g711 = std::make_unique<CAudioDecode_G711>();
            if (m_work.empty()) return;
            const int32_t bytes = m_g711->Decode(frame, length, m_work.data(), static_cast<uint32_t>(m_work.size()));
            if (bytes > 0) Write(m_work.data(), static_cast<uint32_t>(bytes));
        } else if (kind == kKindAdpcm && m_active.load() && !m_work.empty()) {
            int32_t samples = 0;
            if (DecodeImaFrame(frame, length, reinterpret_cast<int16_t *>(m_work.data()), &samples)) {
                Write(m_work.data(), static_cast<uint32_t>(samples) * 2);
            }
        }
    } catch (const std::bad_alloc &) {
        // no decoder: the packet is lost
    }
}

}  // namespace kalmo
