// The audio clock a channel's steps consult: the audio player's queue and positions.
#pragma once

#include <cstdint>

namespace kalmo {

// Until channel audio binds a real clock, the channel uses this one, which answers as the
// audio library does for a missing decoder: positions 0, queued count -1, clear and set ignored.
// Implementations are called on the channel's worker thread, and Clear also from the thread
// that resets the channel.
class AudioClock {
public:
    virtual ~AudioClock() = default;
    virtual void Clear() {}
    // (current, next) video timestamps of the frame just decoded, microseconds.
    virtual void SetPts(uint64_t current, uint64_t next);
    // first: the audio clock; second: the end of all audio handed to the device.
    virtual void GetPts(uint64_t *first, uint64_t *second);
    virtual int32_t QueuedFrames() { return -1; }
};

}  // namespace kalmo
