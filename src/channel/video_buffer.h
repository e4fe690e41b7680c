// CVideoBuffer: bounded queue of whole video frames in a byte ring with 500 descriptors.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/critical_section.h"
#include "system/sync.h"

namespace kalmo {

// Thread rules: Put from producer threads, Get from the one consumer thread, at the same time;
// Count and stats from anywhere (Count is a hint). SetCapacity and Reset from either side.
class CVideoBuffer {
public:
    static constexpr uint32_t kDescriptorCount = 500;
    static constexpr uint64_t kDefaultInterval = 150000;  // microseconds

    struct Stats {
        uint32_t queuedFrames = 0;
        uint32_t queuedBytes = 0;
        uint64_t framesPut = 0;
        uint64_t framesTaken = 0;
        uint64_t framesEvicted = 0;  // oldest frames pushed out for room
        uint64_t framesRefused = 0;  // full descriptor circle, empty or over-long frames
        uint64_t framesTooLong = 0;  // taken but longer than the destination: discarded
        uint64_t selfResets = 0;     // inconsistency repairs
        uint32_t queuedPeak = 0;     // most frames queued at once
        uint64_t lastPutTimestamp = 0;
    };

    CVideoBuffer();
    virtual ~CVideoBuffer();
    CVideoBuffer(const CVideoBuffer &) = delete;
    CVideoBuffer &operator=(const CVideoBuffer &) = delete;

    // Allocates a ring of bytes and empties the queue. False if allocation fails (then no ring).
    bool SetCapacity(uint32_t bytes);
    uint32_t Capacity() const;

    // Queues one frame; oldest frames are pushed out while it does not fit. False (frame
    // refused) with 500 frames queued, for length 0, or a frame longer than the ring.
    bool Put(const uint8_t *data, uint32_t length, uint32_t tag, uint64_t timestamp);

    // Takes the oldest frame into dest (capacity bytes): 1 taken, 0 none. A frame longer than
    // capacity is discarded and counted (result 0). length and tag are always written (0 when
    // nothing is taken); timestamp and nextTimestamp only when non-null and a frame is taken.
    // nextTimestamp is the following frame's timestamp or, with none queued, an estimate from
    // the last interval between taken frames.
    int Get(uint8_t *dest, uint32_t capacity, uint32_t *length, uint32_t *tag, uint64_t *timestamp,
            uint64_t *nextTimestamp);

    // When the frame the last successful Get took was put, in platform::monotonicUs; 0 before.
    // For the consumer thread, after its Get.
    uint64_t TakenArrivalUs() const;

    uint32_t Count() const { return m_count.load(std::memory_order_relaxed); }
    // Empties the queue and zeroes the ring.
    void Reset();
    // Set when the queue repaired itself after finding its descriptors inconsistent.
    bool ResetMark() const { return m_resetMark.load(std::memory_order_relaxed); }
    Stats GetStats() const;

private:
    // implementation-defined members
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::atomic<uint32_t> m_count{0};
    std::atomic<bool> m_resetMark{false};
};

}  // namespace kalmo
