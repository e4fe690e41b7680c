// CVideoBuffer: frames back to back in a byte ring, described by a circle of 500 descriptors.
#include "channel/video_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace kalmo {
namespace {

// An estimated gap to the next frame beyond this (µs) is taken for a jump in the clock.
constexpr uint64_t kMaxEstimateInterval = 1000000;

// Holds no ring offset: a frame's bytes are found from readOffset plus the lengths of the frames
// queued before it, so length must stay unchanged while the frame is queued.
struct Descriptor {
    uint32_t tag = 0;
    uint32_t length = 0;
    uint64_t timestamp = 0;
    uint64_t arrivalUs = 0;  // when it was put
    Descriptor *next = nullptr;
};

}  // namespace

// Invariants, under the queue lock: the queued frames occupy descriptors read, read->next, ...
// (count of them; read == write when the circle is empty or full) and the ring bytes from
// readOffset on, wrapping, capacity - freeBytes in all; writeOffset follows the newest frame.
// freeBytes and readOffset change under both locks.
struct CVideoBuffer::Impl {
    mutable CARVOCriticalSection queueLock;  // held across every public call
    // Taken only inside queueLock, around changes to freeBytes and readOffset; taking them in the
    // opposite order could deadlock.
    platform::CriticalSection byteLock KALMO_ACQUIRED_AFTER(queueLock);

    std::unique_ptr<uint8_t[]> ring KALMO_GUARDED_BY(queueLock);
    uint32_t capacity KALMO_GUARDED_BY(queueLock) = 0;
    uint32_t readOffset KALMO_GUARDED_BY(queueLock) = 0;
    uint32_t writeOffset KALMO_GUARDED_BY(queueLock) = 0;
    uint32_t freeBytes KALMO_GUARDED_BY(queueLock) = 0;

    Descriptor descriptors[kDescriptorCount] KALMO_GUARDED_BY(queueLock);
    Descriptor *read KALMO_GUARDED_BY(queueLock) = descriptors;
    Descriptor *write KALMO_GUARDED_BY(queueLock) = descriptors;

    uint64_t lastPutTimestamp KALMO_GUARDED_BY(queueLock) = 0;
    // Moves only when Get is given a timestamp pointer, and survives clear(), so the first
    // interval after a reset spans the gap.
    uint64_t previousTakenTimestamp KALMO_GUARDED_BY(queueLock) = 0;
    uint64_t frameInterval KALMO_GUARDED_BY(queueLock) = kDefaultInterval;  // µs between the last two taken frames
    uint32_t nextFrameSize KALMO_GUARDED_BY(queueLock) = 0;                 // statistics only
    uint64_t takenArrivalUs KALMO_GUARDED_BY(queueLock) = 0;

    uint64_t framesPut KALMO_GUARDED_BY(queueLock) = 0;
    uint64_t framesTaken KALMO_GUARDED_BY(queueLock) = 0;
    uint64_t framesEvicted KALMO_GUARDED_BY(queueLock) = 0;
    uint64_t framesRefused KALMO_GUARDED_BY(queueLock) = 0;
    uint64_t framesTooLong KALMO_GUARDED_BY(queueLock) = 0;
    uint64_t selfResets KALMO_GUARDED_BY(queueLock) = 0;
    uint32_t queuedPeak KALMO_GUARDED_BY(queueLock) = 0;

    Impl() KALMO_NO_THREAD_SAFETY_ANALYSIS {  // not shared yet
        // The modulo links descriptor 499 back to 0; the links never change afterwards, so
        // stepping through next needs no bounds check.
        for (uint32_t i = 0; i < kDescriptorCount; ++i) descriptors[i].next = &descriptors[(i + 1) % kDescriptorCount];
    }

    uint32_t advance(uint32_t offset, uint32_t bytes) const KALMO_REQUIRES(queueLock) {
        // The sum is 64-bit so it cannot overflow, and one subtraction is enough because offset is
        // below capacity and bytes at most equals it. With capacity 1000, offset 900 plus 300
        // wraps to 200, and 900 plus 100 to 0.
        const uint64_t moved = uint64_t{offset} + bytes;
        return static_cast<uint32_t>(moved >= capacity ? moved - capacity : moved);
    }

    // Empties the queue; the ring keeps its bytes.
    void clear() KALMO_REQUIRES(queueLock) {
        platform::Locker<platform::CriticalSection> bytes(byteLock);
        // The frame count lives outside Impl, so the caller has to bring m_count in line while
        // still holding queueLock.
        read = write = descriptors;
        readOffset = writeOffset = 0;
        freeBytes = capacity;
    }

    // Gives the oldest frame's bytes back and moves past its descriptor.
    void release() KALMO_REQUIRES(queueLock) {
        {
            platform::Locker<platform::CriticalSection> bytes(byteLock);
            freeBytes += read->length;
            readOffset = advance(readOffset, read->length);
        }
        // Comes last because the length of the descriptor being left is needed above. The caller
        // lowers the count.
        read = read->next;
    }

    void copyIn(const uint8_t *data, uint32_t length) KALMO_REQUIRES(queueLock) {
        // Splits the frame at the end of the ring: with capacity 1000 and writeOffset 900, 300
        // bytes go in as 100 at the end and 200 at the start. The caller must have made room
        // first, or queued bytes would be overwritten.
        const uint32_t first = std::min(length, capacity - writeOffset);
        std::memcpy(ring.get() + writeOffset, data, first);
        std::memcpy(ring.get(), data + first, length - first);
        writeOffset = advance(writeOffset, length);
    }

    void copyOut(uint8_t *dest, uint32_t length) const KALMO_REQUIRES(queueLock) {
        // Leaves readOffset alone; release() moves it once the bytes have been copied.
        const uint32_t first = std::min(length, capacity - readOffset);
        std::memcpy(dest, ring.get() + readOffset, first);
        std::memcpy(dest + first, ring.get(), length - first);
    }
};

CVideoBuffer::CVideoBuffer() : m_impl(std::make_unique<Impl>()) {}

// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
CVideoBuffer::~CVideoBuffer() = default;

bool CVideoBuffer::SetCapacity(uint32_t bytes) {
    Impl &q = *m_impl;
    CScopedLock lock(&q.queueLock);
    // The old ring goes before the new one is allocated, so the two never take up memory together.
    // If allocation fails, or bytes is 0, capacity stays 0 and Put refuses all frames.
    q.ring.reset();
    q.capacity = 0;
    if (bytes != 0) {
        q.ring.reset(new (std::nothrow) uint8_t[bytes]());
        if (q.ring) q.capacity = bytes;
    }
    // Runs after capacity is settled, because clear() sets freeBytes from it.
    q.clear();
    m_count.store(0, std::memory_order_relaxed);
    return q.capacity != 0;
}

uint32_t CVideoBuffer::Capacity() const {
    const Impl &q = *m_impl;
    CScopedLock lock(&q.queueLock);
    return q.capacity;
}

bool CVideoBuffer::Put(const uint8_t *data, uint32_t length, uint32_t tag, uint64_t timestamp) {
    Impl &q = *m_impl;
    CScopedLock lock(&q.queueLock);
    uint32_t count = m_count.load(std::memory_order_relaxed);
    // A full descriptor circle refuses the new frame instead of evicting an old one; eviction
    // makes room for bytes only. Without a ring, capacity 0 makes any length too long.
    if (data == nullptr || length == 0 || length > q.capacity || count >= kDescriptorCount) {
        ++q.framesRefused;
        return false;
    }
    // With a ring of 1000 holding three frames of 300, a frame of 500 evicts two: free bytes go
    // from 100 to 400 to 700. The local count is published once the new frame is in.
    while (length > q.freeBytes && count > 0) {
        q.release();
        --count;
        ++q.framesEvicted;
    }
    if (length > q.freeBytes) q.clear();  // nothing queued yet no room: the accounting had drifted
    {
        platform::Locker<platform::CriticalSection> bytes(q.byteLock);
        q.freeBytes -= length;
    }
    q.copyIn(data, length);
    q.write->tag = tag;
    q.write->length = length;
    q.write->timestamp = timestamp;
    q.write->arrivalUs = platform::monotonicUs();
    // Catches up with read when the 500th frame goes in, which is why Get needs the count to tell
    // full from empty.
    q.write = q.write->next;
    m_count.store(count + 1, std::memory_order_relaxed);
    if (count + 1 > q.queuedPeak) q.queuedPeak = count + 1;
    q.lastPutTimestamp = timestamp;
    ++q.framesPut;
    return true;
}

int CVideoBuffer::Get(uint8_t *dest, uint32_t capacity, uint32_t *length, uint32_t *tag, uint64_t *timestamp,
                      uint64_t *nextTimestamp) {
    if (length != nullptr) *length = 0;
    if (tag != nullptr) *tag = 0;
    if (dest == nullptr) return 0;  // nothing is taken, so a missing buffer loses no frame

    Impl &q = *m_impl;
    CScopedLock lock(&q.queueLock);
    const uint32_t count = m_count.load(std::memory_order_relaxed);
    if (count == 0) return 0;
    // Equal pointers are valid only for an empty or full circle; with a count of 1 to 499 the
    // frames can't be trusted, so all are dropped.
    if (q.read == q.write && count != kDescriptorCount) {
        q.clear();
        m_count.store(0, std::memory_order_relaxed);
        m_resetMark.store(true, std::memory_order_relaxed);
        ++q.selfResets;
        return 0;
    }

    const Descriptor &frame = *q.read;
    // The frame is dropped rather than left at the head, where it would block later frames. The
    // timestamps and interval stay as they were.
    if (frame.length > capacity) {
        q.release();
        m_count.store(count - 1, std::memory_order_relaxed);
        ++q.framesTooLong;
        return 0;
    }
    if (length != nullptr) *length = frame.length;
    if (tag != nullptr) *tag = frame.tag;
    if (timestamp != nullptr) {
        *timestamp = frame.timestamp;
        // A timestamp that goes backwards wraps to a huge unsigned value, which the estimate below
        // replaces with kDefaultInterval.
        q.frameInterval = frame.timestamp - q.previousTakenTimestamp;
        q.previousTakenTimestamp = frame.timestamp;
    }
    q.copyOut(dest, frame.length);
    q.takenArrivalUs = frame.arrivalUs;
    // Has to follow the copy, which starts at readOffset; from here on q.read is the following
    // frame, if one is queued.
    q.release();

    const bool more = count > 1;
    if (nextTimestamp != nullptr) {
        if (more) {
            *nextTimestamp = q.read->timestamp;
        } else {
            // Frames taken at 1000000 and 1040000 with none left give an estimate of 1080000.
            const uint64_t interval = q.frameInterval > kMaxEstimateInterval ? kDefaultInterval : q.frameInterval;
            *nextTimestamp = q.previousTakenTimestamp + interval;
        }
    }
    q.nextFrameSize = more ? q.read->length : 0;
    m_count.store(count - 1, std::memory_order_relaxed);
    ++q.framesTaken;
    return 1;
}

void CVideoBuffer::Reset() {
    Impl &q = *m_impl;
    CScopedLock lock(&q.queueLock);
    // Counters, the reset mark and the taken timestamps are kept; only the queue and ring bytes
    // are cleared.
    q.clear();
    if (q.ring) std::memset(q.ring.get(), 0, q.capacity);
    m_count.store(0, std::memory_order_relaxed);
}

uint64_t CVideoBuffer::TakenArrivalUs() const {
    const Impl &q = *m_impl;
    CScopedLock lock(&q.queueLock);
    return q.takenArrivalUs;
}

CVideoBuffer::Stats CVideoBuffer::GetStats() const {
    const Impl &q = *m_impl;
    // Put, Get and Reset hold the same lock throughout their changes, so the figures belong to one
    // moment.
    CScopedLock lock(&q.queueLock);
    Stats stats;
    stats.queuedFrames = m_count.load(std::memory_order_relaxed);
    stats.queuedBytes = q.capacity - q.freeBytes;
    stats.framesPut = q.framesPut;
    stats.framesTaken = q.framesTaken;
    stats.framesEvicted = q.framesEvicted;
    stats.framesRefused = q.framesRefused;
    stats.framesTooLong = q.framesTooLong;
    stats.selfResets = q.selfResets;
    stats.queuedPeak = q.queuedPeak;
    stats.lastPutTimestamp = q.lastPutTimestamp;
    return stats;
}

}  // namespace kalmo
