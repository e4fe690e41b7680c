// CPU level detection, cached after the first call.
#include "platform/cpu_features.h"

#include <atomic>

namespace kalmo::platform {

uint32_t CpuFlags() {
    // Bit 31 marks "detected", so 0 means not yet; racing first callers store the same value.
    constexpr uint32_t kDetected = 1u << 31;
    static std::atomic<uint32_t> cached{0};
    uint32_t flags = cached.load(std::memory_order_relaxed);
    if (flags == 0) {
        flags = kDetected;
#if KALMO_X86
        __builtin_cpu_init();
        if (__builtin_cpu_supports("sse2")) flags |= kCpuSse2;
        if (__builtin_cpu_supports("avx2")) flags |= kCpuAvx2;
#endif
        cached.store(flags, std::memory_order_relaxed);
    }
    return flags & ~kDetected;
}

}  // namespace kalmo::platform
