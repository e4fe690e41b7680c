// Each converter beside the libyuv conversion to the same format, on the same D1 and 1080p
// planes in the same run, one thread; ratio_to_libyuv is our pixel rate over libyuv's.
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include "side_by_side.h"

#include "convert/convert.h"
#include "convert/convert_rows.h"
#include "display/yv12_rgb565.h"
#include "display/yv12_rgb565_rows.h"
#include "platform/cpu_features.h"

namespace {

// Decoder picture sizes with the pitches libavcodec gives them.
struct Size {
    // Pitches are in bytes and wider than the picture: a 704-pixel luma row sits in 768 bytes, its
    // 352 chroma samples in 384.
    int32_t width, height, yPitch, cPitch;
};
constexpr Size kSizes[] = {{704, 576, 768, 384}, {1920, 1080, 1984, 992}};

// Third benchmark argument: the public converter (its best rows), or the SSE2 rows walked by
// the same plane function, so the SSE2 figure is shown on AVX2 machines too.
enum Level : int64_t { kBest = 0, kSse2Rows = 1 };

// One set of source planes with a separate output picture for each side, so neither overwrites the
// other and the two can be compared afterwards.
struct Planes {
    Size size;
    std::vector<uint8_t> y, u, v, ours, theirs;
    int32_t outPitch;

    // Members initialise in declaration order, which this relies on: v takes its size from u, and
    // theirs from ours. For D1 at 2 bytes per pixel, y is 768 * 576 = 442368 bytes, u and v are
    // 384 * 576 / 2 = 110592 each, and each output is 1408 * 576 = 811008. The chroma size assumes
    // an even height.
    Planes(const Size &s, int32_t bytesPerPixel)
        : size(s), y(static_cast<size_t>(s.yPitch) * s.height), u(static_cast<size_t>(s.cPitch) * s.height / 2),
          v(u.size()), ours(static_cast<size_t>(s.width) * bytesPerPixel * s.height), theirs(ours.size()),
          outPitch(s.width * bytesPerPixel) {
        // The fixed seed gives every run of a given size the same samples, so figures for
        // different converters and levels rest on equal input.
        std::mt19937 rng(0x43564E54u);
        for (auto *plane : {&y, &u, &v}) {
            for (uint8_t &b : *plane) b = static_cast<uint8_t>(rng());
        }
    }
};

using LibyuvFn = int (*)(const uint8_t *, int, const uint8_t *, int, const uint8_t *, int, uint8_t *, int, int, int);

// format doubles as the index into ColorConvertTable, so the kConvertFormatCount row has to be
// branched off before any lookup.
struct Pairing {
    const char *ours, *theirs;
    kalmo::ConvertFormat format;  // kConvertFormatCount: ConvertYV12ToRgb565
    LibyuvFn libyuv;
};
// The first benchmark argument is an index into this array; a new row is measured only once its
// index joins the list at the registration below.
const Pairing kPairings[] = {
    {"YuvToUyvy", "I420ToUYVY", kalmo::kConvertUyvy, libyuv::I420ToUYVY},
    {"YuvToRgb32", "I420ToARGB", kalmo::kConvertRgb32, libyuv::I420ToARGB},
    {"YuvToRgb24", "I420ToRGB24", kalmo::kConvertRgb24, libyuv::I420ToRGB24},
    {"YuvToRgb565", "I420ToRGB565", kalmo::kConvertRgb565, libyuv::I420ToRGB565},
    {"ConvertYV12ToRgb565", "I420ToRGB565", kalmo::kConvertFormatCount, libyuv::I420ToRGB565},
    {"YuvToRgb555", "I420ToARGB1555", kalmo::kConvertRgb555, libyuv::I420ToARGB1555},
};

// The SSE2 rows of both families, filled once per benchmark.
struct Sse2Rows {
    kalmo::ConvertRows convert;
    kalmo::Yv12Rgb565Rows yv12;

    Sse2Rows() {
        kalmo::ConvertRowsInit(&convert, kalmo::platform::kCpuSse2);
        kalmo::Yv12Rgb565RowsInit(&yv12, kalmo::platform::kCpuSse2);
    }
};

void ConvertOurs(const Pairing &pairing, int64_t level, const Sse2Rows &sse2, Planes &p) {
    const Size &s = p.size;
    if (pairing.format == kalmo::kConvertFormatCount) {
        if (level == kSse2Rows) {
            // The YV12 functions take V before U, while the other converters and libyuv take U
            // first.
            kalmo::ConvertYV12ToRgb565With(sse2.yv12, p.y.data(), s.yPitch, p.v.data(), s.cPitch, p.u.data(),
                                           s.cPitch, p.ours.data(), p.outPitch, s.width, s.height);
        } else {
            kalmo::ConvertYV12ToRgb565Strided(p.y.data(), s.yPitch, p.v.data(), s.cPitch, p.u.data(), s.cPitch,
                                              p.ours.data(), p.outPitch, s.width, s.height);
        }
        return;
    }
    if (level == kSse2Rows) {
        kalmo::ConvertPicture(sse2.convert, pairing.format, p.ours.data(), p.outPitch, p.y.data(), p.u.data(),
                              p.v.data(), s.yPitch, s.cPitch, s.width, s.height, 0);
    } else {
        kalmo::ColorConvertTable[pairing.format](p.ours.data(), p.outPitch, p.y.data(), p.u.data(), p.v.data(),
                                                 s.yPitch, s.cPitch, s.width, s.height, 0);
    }
}

void ConvertTheirs(const Pairing &pairing, Planes &p) {
    const Size &s = p.size;
    pairing.libyuv(p.y.data(), s.yPitch, p.u.data(), s.cPitch, p.v.data(), s.cPitch, p.theirs.data(), p.outPitch,
                   s.width, s.height);
}

// Arguments are the pairing, the size and the level, in that order.
void BM_ConvertAgainstLibyuv(benchmark::State &state) {
    const Pairing &pairing = kPairings[state.range(0)];
    const int64_t level = state.range(2);
    // Checked before any conversion, since running SSE2 rows on a CPU without them would fault.
    if (level == kSse2Rows && !kalmo::platform::CpuHas(kalmo::platform::kCpuSse2)) {
        state.SkipWithError("this CPU lacks SSE2");
        return;
    }
    const Sse2Rows sse2;
    const int32_t bytes = pairing.format == kalmo::kConvertFormatCount ? 2 : kalmo::ConvertBytesPerPixel(pairing.format);
    Planes planes(kSizes[state.range(1)], bytes);
    // One untimed pass of each side fills both outputs for the comparison below and warms the
    // caches before timing starts.
    ConvertOurs(pairing, level, sse2, planes);
    ConvertTheirs(pairing, planes);
    // Only the interleave has one right answer; the RGB conversions differ in arithmetic.
    if (pairing.format == kalmo::kConvertUyvy && planes.ours != planes.theirs) {
        state.SkipWithError("UYVY picture differs from libyuv I420ToUYVY");
        return;
    }
    // The work per call is the visible pixels, without pitch padding: 704 * 576 = 405504 for D1.
    kalmo::bench::timeSideBySide(state, static_cast<double>(planes.size.width) * planes.size.height,
                                 [&] { ConvertOurs(pairing, level, sse2, planes); }, [&] { ConvertTheirs(pairing, planes); });
    state.SetLabel(std::string(pairing.ours) + (level == kSse2Rows ? " (SSE2 rows)" : "") + " vs " + pairing.theirs +
                   " " + std::to_string(planes.size.width) + "x" + std::to_string(planes.size.height));
}

// Six pairings, two sizes and two levels make 24 cases.
BENCHMARK(BM_ConvertAgainstLibyuv)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}, {kBest, kSse2Rows}})->UseManualTime();

}  // namespace
