// Frame-tag finder: locates video ("<channel><kind>dcH264") and audio ("..wb") tags in stream bytes.
#include "system/frame_tag.h"

#include "system/frame_tag_scan.h"
#include "system/systems.h"

namespace kalmo {

namespace {

// Chooses the tag-search kernel for this CPU and puts one set of argument checks in front of it.
// CSystems::FindFrameTag hands the CPU's table to FindFrameTagWith, which turns away short ranges
// and empty masks before the kernel runs.
constexpr uint32_t kAllKinds = CSystems::kKindKey | CSystems::kKindOther | CSystems::kKindAudio;

static_assert(('d' | kTagFirstFold) == kTagFirstFolded && ('w' | kTagFirstFold) == kTagFirstFolded,
              "first letters fold");
static_assert(('b' | kTagSecondFold) == kTagSecondFolded && ('c' | kTagSecondFold) == kTagSecondFolded,
              "second letters fold");

const FrameTagKernels &BestKernels() { return platform::CpuBestTable<FrameTagKernels, FrameTagKernelsInit>(); }

}  // namespace

void FrameTagKernelsInit(FrameTagKernels *kernels, uint32_t cpuFlags) {
    kernels->find = FindFrameTag_C;
#if KALMO_X86
    // Each fill overwrites find, so AVX2 must come last to win when both flags are set.
    if ((cpuFlags & platform::kCpuSse2) != 0) FrameTagKernelsInitSse2(kernels);
    if ((cpuFlags & platform::kCpuAvx2) != 0) FrameTagKernelsInitAvx2(kernels);
#else
    (void)cpuFlags;
#endif
}

int64_t FindFrameTagWith(const FrameTagKernels &kernels, const uint8_t *data, size_t start, size_t end,
                         uint32_t *kind) {
    // The order matters: with end <= start ruled out, the unsigned end - start cannot wrap to a
    // huge length.
    if (data == nullptr || end <= start || end - start < kFrameTagBytes) return -1;
    const uint32_t mask = kind != nullptr ? (*kind & kAllKinds) : kAllKinds;
    if (mask == 0) return -1;
    uint32_t found = 0;
    const int64_t at = kernels.find(data, start, end, mask, &found);
    // On a miss *kind still holds the caller's mask.
    if (at >= 0 && kind != nullptr) *kind = found;
    return at;
}

int64_t CSystems::FindFrameTag(const uint8_t *data, size_t start, size_t end, uint32_t *kind) {
    return FindFrameTagWith(BestKernels(), data, start, end, kind);
}

}  // namespace kalmo
