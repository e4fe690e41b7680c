// Planar 4:2:0 to packed Y0 U Y1 V: PackI420ToYuy2 beside libyuv's I420ToYUY2 on the same planes.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include "side_by_side.h"

#include "channel/yuy2_pack.h"
#include "channel/yuy2_pack_rows.h"
#include "platform/cpu_features.h"

namespace {

// Decoder picture sizes with the pitches libavcodec gives them; output pitch width * 2.
struct Size {
    int32_t width, height, yPitch, cPitch;
};
constexpr Size kSizes[] = {{352, 288, 384, 192}, {704, 576, 768, 384}, {1920, 1080, 1984, 992}};

// Second benchmark argument: PackI420ToYuy2 itself (its best row), or one row kernel walked over
// the plane the same way, so each level's figure is shown.
enum Kernel : int64_t { kBest = 0, kSse2 = 1, kAvx2 = 2 };

// The row of a level (kSse2 and kAvx2 index platform::kCpuLevels); null for kBest and for a
// level this CPU lacks.
kalmo::Yuy2RowFn RowFor(int64_t kernel) {
    if (kernel == kBest) return nullptr;
    const uint32_t flags = kalmo::platform::kCpuLevels[kernel].flags;
    if (!kalmo::platform::CpuHas(flags)) return nullptr;
    kalmo::Yuy2Rows rows;
    kalmo::Yuy2RowsInit(&rows, flags);
    return rows.row;
}

struct Planes {
    Size size;
    std::vector<uint8_t> y, u, v, ours, theirs;

    explicit Planes(const Size &s)
        : size(s), y(static_cast<size_t>(s.yPitch) * s.height), u(static_cast<size_t>(s.cPitch) * s.height / 2),
          v(u.size()), ours(static_cast<size_t>(s.width) * 2 * s.height), theirs(ours.size()) {
        std::mt19937 rng(0x59555932u);
        for (auto *plane : {&y, &u, &v}) {
            for (uint8_t &b : *plane) b = static_cast<uint8_t>(rng());
        }
    }
    void PackOurs(kalmo::Yuy2RowFn row) {
        if (row != nullptr) {
            for (int32_t line = 0; line < size.height; ++line) {
                row(y.data() + static_cast<size_t>(line) * size.yPitch, u.data() + static_cast<size_t>(line / 2) * size.cPitch,
                    v.data() + static_cast<size_t>(line / 2) * size.cPitch,
                    ours.data() + static_cast<size_t>(line) * size.width * 2, size.width);
            }
            return;
        }
        kalmo::PackI420ToYuy2(y.data(), size.yPitch, u.data(), size.cPitch, v.data(), size.cPitch, ours.data(),
                              size.width * 2, size.width, size.height);
    }
    void PackTheirs() {
        libyuv::I420ToYUY2(y.data(), size.yPitch, u.data(), size.cPitch, v.data(), size.cPitch, theirs.data(),
                           size.width * 2, size.width, size.height);
    }
};

// Both conversions in every iteration on the same planes, so they share cache state and clock
// speed. The time reported is ours; ratio_to_libyuv is our pixel rate over libyuv's.
void BM_PackAgainstLibyuv(benchmark::State &state) {
    Planes planes(kSizes[state.range(0)]);
    const kalmo::Yuy2RowFn row = RowFor(state.range(1));
    if (state.range(1) != kBest && row == nullptr) {
        state.SkipWithError("this CPU lacks the kernel's instructions");
        return;
    }
    planes.PackOurs(row);
    planes.PackTheirs();
    if (planes.ours != planes.theirs) {
        state.SkipWithError("packed picture differs from libyuv I420ToYUY2");
        return;
    }
    kalmo::bench::timeSideBySide(state, static_cast<double>(planes.size.width) * planes.size.height,
                                 [&] { planes.PackOurs(row); }, [&] { planes.PackTheirs(); });
    static const char *const kKernelNames[] = {"PackI420ToYuy2", "SSE2 row", "AVX2 row"};
    state.SetLabel(std::to_string(planes.size.width) + "x" + std::to_string(planes.size.height) + " " +
                   kKernelNames[state.range(1)]);
}

BENCHMARK(BM_PackAgainstLibyuv)->ArgsProduct({{0, 1, 2}, {kBest, kSse2, kAvx2}})->UseManualTime();

}  // namespace
