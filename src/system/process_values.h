// Values that exist once per process: the exports write them, and the engines read those they
// were handed when they were made (the library keeps the one instance).
#pragma once

#include <atomic>
#include <cstdint>

namespace kalmo {

struct ProcessValues {
    std::atomic<uint32_t> bufferingMode{0};  // last live open; picks a channel's target depth
    std::atomic<int32_t> defaultShowInfo{0}; // information overlay drawn while not 1
    std::atomic<int32_t> lastPause{0};
    std::atomic<int32_t> lastDirection{0};
    std::atomic<int32_t> lastRate{0};
    std::atomic<int32_t> lastPosition{0};
};

}  // namespace kalmo
