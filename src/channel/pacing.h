// Pacing rules of a channel's worker: how long to sleep in live view, and when a frame is due
// in file playback. Pure functions of their arguments.
#pragma once

#include <cstdint>

namespace kalmo::pacing {

constexpr uint64_t kDefaultIntervalUs = 150000;

// Live view: sleep after presenting a frame, from the frames still queued (depth), the target
// depth and the timestamps of the previous and next frame (microseconds).
uint32_t LiveSleepMs(int32_t depth, int32_t target, uint64_t previousUs, uint64_t nextUs);

// File playback: the step between two frames (microseconds, 32-bit): 0 without a previous
// frame; negative or 1501 ms and more become 1000000.
uint32_t FrameDeltaUs(uint64_t previousUs, uint64_t nextUs);

// Whether a frame delta us apart from the last draw is due after elapsedMs, at rate exponent
// rate (speed 2^rate) unless paused (normal speed).
bool FrameDue(uint32_t deltaUs, uint32_t elapsedMs, bool paused, int32_t rate);

// How far the last draw tick is moved back (ms) for n queued audio frames; false when the tick
// is to be left unchanged (n = 1, or negative other than -1).
bool DrawTickLeadMs(int32_t n, bool audioSeenBefore, uint32_t *leadMs);

// Audio position check: 0 no opinion, 1 video late (show now), 2 video early (wait).
enum AudioVerdict { kNoOpinion = 0, kVideoLate = 1, kVideoEarly = 2 };
AudioVerdict CheckAudioPosition(bool paused, bool forward, int32_t rate, uint64_t firstPosition,
                                uint64_t secondPosition, uint64_t pairCurrent, uint64_t pairNext);

// Interval after a decoded frame: next - current, 0 or negative → 150000, above 2 s → 1 s.
uint64_t DecodeInterval(uint64_t currentUs, uint64_t nextUs);
// Interval after the first picture: next - current, 150000 if negative.
uint64_t FirstPictureInterval(uint64_t currentUs, uint64_t nextUs);

}  // namespace kalmo::pacing
