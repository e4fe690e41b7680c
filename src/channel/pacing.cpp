// Pacing rules of the channel worker.
#include "channel/pacing.h"

namespace kalmo::pacing {

namespace {

// Queue depth bands for small targets: depth below target + offset sleeps ms.
struct Band {
    int32_t below;  // offset from the target: the band holds depths < target + below
    uint32_t ms;
};
// Rows ascend and the first match wins, so a row covers depths from the previous row's offset up
// to just below its own. With target 5, an empty queue fails 0 < -5 but meets 0 < 1 and sleeps 100
// ms; depth 5 sleeps 33 ms.
constexpr Band kShallowBands[] = {
    {-20, 250}, {-10, 150}, {-4, 100}, {-2, 60}, {-1, 40}, {0, 35}, {1, 33},
    {2, 30},    {3, 25},    {10, 20},  {15, 15}, {25, 10},
};
constexpr uint32_t kShallowDeepest = 5;

uint32_t shallowSleep(int32_t depth, int32_t target) {
    for (const Band &band : kShallowBands) {
        if (depth < target + band.below) return band.ms;
    }
    return kShallowDeepest;
}

// Deep targets: the stream's own frame interval, corrected by a step per band of depth.
int64_t firstEstimate(int32_t depth, int32_t target, int64_t intervalMs, int64_t step) {
    // Both sides are tested from the widest band inwards, as a wider threshold also satisfies the
    // narrower ones. With a 40 ms interval and step 1, target + 12 gives 25 ms and target - 12
    // gives 70 ms; within 2 frames of the target the interval stands. The result may be negative
    // here; deepSleep clamps it.
    if (depth >= target + 20) return intervalMs - 25 * step;
    if (depth >= target + 10) return intervalMs - 15 * step;
    if (depth >= target + 5) return intervalMs - 8 * step;
    if (depth >= target + 3) return intervalMs - 2 * step;
    if (depth <= target - 20) return intervalMs + 100 * step;
    if (depth <= target - 15) return intervalMs + 50 * step;
    if (depth <= target - 12) return intervalMs + 30 * step;
    if (depth <= target - 10) return intervalMs + 20 * step;
    if (depth <= target - 7) return intervalMs + 15 * step;
    if (depth <= target - 5) return intervalMs + 8 * step;
    if (depth <= target - 3) return intervalMs + 2 * step;
    return intervalMs;
}

uint32_t deepSleep(int32_t depth, int32_t target, uint64_t previousUs, uint64_t nextUs) {
    // The unsigned difference is read as signed, so a next frame stamped earlier comes out
    // negative and falls back to 33 ms.
    int64_t intervalMs = static_cast<int64_t>(nextUs - previousUs) / 1000;
    if (intervalMs <= 0 || intervalMs > 10000) intervalMs = 33;
    const int64_t step = intervalMs / 30 < 1 ? 1 : intervalMs / 30;
    // A slow stream lowers the depth aimed at; only this computation sees the change.
    if (intervalMs > 100) target = static_cast<int32_t>(target * 33 / intervalMs);
    // Uses the lowered target: at 200 ms a target of 30 becomes 990 / 200 = 4 and step is 6, so
    // depth 9 gives 200 - 48 = 152 ms.
    int64_t sleepMs = firstEstimate(depth, target, intervalMs, step);
    if (depth >= target + 100) return 5;
    if (depth >= target + 90) return 10;
    if (depth >= target + 70) return 15;
    if (depth >= target + 60) return 20;
    if (depth >= target + 50) return 25;
    // From target + 30 to target + 49 the first estimate is replaced. With a 40 ms interval the
    // sleep is 15 ms at target + 20, 38 ms at target + 30 and 20 ms at target + 45.
    if (depth >= target + 45) {
        sleepMs = intervalMs - 20 * step;
    } else if (depth >= target + 40) {
        sleepMs = intervalMs - 15 * step;
    } else if (depth >= target + 35) {
        sleepMs = intervalMs - 8 * step;
    } else if (depth >= target + 30) {
        sleepMs = intervalMs - 2 * step;
    }
    if (sleepMs > 1000) sleepMs = 1000;
    // Must precede the unsigned cast: a 20 ms interval at target + 20 yields -5, which would turn
    // into a huge sleep.
    if (sleepMs < 1) sleepMs = 1;
    return static_cast<uint32_t>(sleepMs);
}

}  // namespace

uint32_t LiveSleepMs(int32_t depth, int32_t target, uint64_t previousUs, uint64_t nextUs) {
    if (target <= 10) return shallowSleep(depth, target);
    return deepSleep(depth, target, previousUs, nextUs);
}

uint32_t FrameDeltaUs(uint64_t previousUs, uint64_t nextUs) {
    if (previousUs == 0) return 0;
    // Only the low 32 bits of the difference count, read as signed; a step of 3000000000 turns
    // negative and becomes one second.
    const int32_t delta = static_cast<int32_t>(static_cast<uint32_t>(nextUs - previousUs));
    if (delta < 0 || delta >= 1501000) return 1000000;
    return static_cast<uint32_t>(delta);
}

bool FrameDue(uint32_t deltaUs, uint32_t elapsedMs, bool paused, int32_t rate) {
    double factor = 1.0;
    if (!paused) {
        // The clamp keeps the shifts below defined, since shifting a 32-bit value by 32 or more is
        // not.
        const int32_t r = rate < -31 ? -31 : (rate > 31 ? 31 : rate);
        factor = r >= 0 ? 1.0 / static_cast<double>(1u << r) : static_cast<double>(1u << -r);
    }
    // Whole milliseconds are compared: 40000 at rate 1 is due after 20 ms, at rate -1 after 80 ms.
    return static_cast<double>(deltaUs / 1000) * factor <= static_cast<double>(elapsedMs);
}

bool DrawTickLeadMs(int32_t n, bool audioSeenBefore, uint32_t *leadMs) {
    struct Lead {
        int32_t atLeast;
        uint32_t ms;
    };
    static constexpr Lead kLeads[] = {{28, 0}, {25, 1}, {20, 2}, {15, 3}, {10, 4}, {5, 5}, {2, 6}};
    // Thresholds descend, so the first one reached decides: n = 12 stops at 10 and gives 4 ms.
    for (const Lead &lead : kLeads) {
        if (n >= lead.atLeast) {
            *leadMs = lead.ms;
            return true;
        }
    }
    if (n == 0) {
        *leadMs = audioSeenBefore ? 7 : 9;
        return true;
    }
    if (n == -1) {
        *leadMs = 6;
        return true;
    }
    return false;
}

AudioVerdict CheckAudioPosition(bool paused, bool forward, int32_t rate, uint64_t firstPosition,
                                uint64_t secondPosition, uint64_t pairCurrent, uint64_t pairNext) {
    if (paused || !forward || rate != 0) return kNoOpinion;
    if (firstPosition == 0 || secondPosition == 0 || pairCurrent == 0 || pairNext == 0) return kNoOpinion;
    // Lateness is judged on the first position alone, while an early verdict needs both positions
    // more than 80000 behind pairNext. With pairNext 1000000 and positions 900000 and 950000, the
    // second gap is 50000, so there is no opinion.
    const int32_t a = static_cast<int32_t>(static_cast<uint32_t>(pairNext - firstPosition));
    if (a < -80000) return kVideoLate;
    if (a > 80000) {
        const int64_t b = static_cast<int64_t>(pairNext - secondPosition);
        if (b > 80000) return kVideoEarly;
    }
    return kNoOpinion;
}

uint64_t DecodeInterval(uint64_t currentUs, uint64_t nextUs) {
    const int64_t interval = static_cast<int64_t>(nextUs - currentUs);
    if (interval <= 0) return kDefaultIntervalUs;
    if (interval > 2000000) return 1000000;
    return static_cast<uint64_t>(interval);
}

uint64_t FirstPictureInterval(uint64_t currentUs, uint64_t nextUs) {
    const int64_t interval = static_cast<int64_t>(nextUs - currentUs);
    // Unlike DecodeInterval, a zero interval is kept and a long one is not shortened.
    return interval < 0 ? kDefaultIntervalUs : static_cast<uint64_t>(interval);
}

}  // namespace kalmo::pacing
