// The display device's stretch blit beside libyuv's YUY2ToARGB then bilinear ARGBScale of the
// same picture, one thread. BM_DeviceBlit goes the renderer's way: a YUY2 surface of the device
// blitted onto the primary of a 32-bit desktop through a clipper on the video window.
// BM_StretchRows makes the same rows with the span walker and the rows of one CPU level.
// Manual time is ours per picture; ratio_to_libyuv is our pixel rate over libyuv's.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include "side_by_side.h"

#include "platform/cpu_features.h"
#include "platform/display_device.h"
#include "platform/stretch_rows.h"
#include "platform/window_system.h"

namespace {

namespace pf = kalmo::platform;

// Source picture and destination window sizes: live D1 channels in a grid, 1080p in a quarter
// (halving both ways) and in a ninth of a 1080p monitor.
struct Case {
    int32_t width, height, dw, dh;
};
constexpr Case kCases[] = {{704, 576, 320, 180}, {1920, 1080, 960, 540}, {1920, 1080, 640, 360}};

std::vector<uint8_t> RandomYuy2(const Case &c) {
    std::vector<uint8_t> yuy2(static_cast<size_t>(c.width) * 2 * c.height);
    std::mt19937 rng(0x59555932u);
    for (uint8_t &b : yuy2) b = static_cast<uint8_t>(rng());
    return yuy2;
}

// libyuv's conversion of the whole picture (the same pixels ours reads), then its bilinear scale
// into dst (dw x dh ARGB).
struct Libyuv {
    const Case &c;
    const uint8_t *yuy2;
    int32_t pitch;
    std::vector<uint8_t> argb, dst;
    Libyuv(const Case &cs, const uint8_t *picture, int32_t picturePitch)
        : c(cs),
          yuy2(picture),
          pitch(picturePitch),
          argb(static_cast<size_t>(cs.width) * 4 * cs.height),
          dst(static_cast<size_t>(cs.dw) * 4 * cs.dh) {}
    void run() {
        libyuv::YUY2ToARGB(yuy2, pitch, argb.data(), c.width * 4, c.width, c.height);
        libyuv::ARGBScale(argb.data(), c.width * 4, c.width, c.height, dst.data(), c.dw * 4, c.dw, c.dh,
                          libyuv::kFilterBilinear);
    }
};

bool AnyColour(const uint8_t *bgra, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i)
        if ((bgra[4 * i] | bgra[4 * i + 1] | bgra[4 * i + 2]) != 0) return true;
    return false;
}

std::string Label(const Case &c, const char *what) {
    return std::to_string(c.width) + "x" + std::to_string(c.height) + " to " + std::to_string(c.dw) + "x" +
           std::to_string(c.dh) + " " + what;
}

// The video window, the device, its primary clipped to the window and the picture surface.
struct DeviceSetup {
    pf::WindowHandle window = nullptr;
    std::shared_ptr<pf::DdDevice> device;
    std::shared_ptr<pf::DdSurface> primary, picture;
    pf::Rect dest;
    const uint8_t *bits = nullptr;  // the picture's pixels, for the reference to read
    int32_t pitch = 0;

    const char *open(const Case &c, const std::vector<uint8_t> &yuy2) {
        if (!pf::resetDesktop(1920, 1080, 32)) return "desktop reset failed";
        dest = pf::Rect{16, 16, 16 + c.dw, 16 + c.dh};
        window = pf::createWindow(dest.left, dest.top, c.dw, c.dh, true);
        if (window == nullptr || pf::createDisplayDevice(nullptr, &device) != pf::DdResult::Ok) return "no device";
        pf::DdSurfaceDesc desc;
        desc.primary = true;
        std::shared_ptr<pf::DdClipper> clipper;
        if (device->createSurface(desc, &primary) != pf::DdResult::Ok ||
            device->createClipper(&clipper) != pf::DdResult::Ok || clipper->setWindow(window) != pf::DdResult::Ok ||
            primary->setClipper(clipper) != pf::DdResult::Ok)
            return "no clipped primary";
        desc = pf::DdSurfaceDesc{};
        desc.width = c.width;
        desc.height = c.height;
        desc.fourCC = pf::kFourCCYuy2;
        pf::DdLocked locked;
        if (device->createSurface(desc, &picture) != pf::DdResult::Ok ||
            picture->lock(nullptr, &locked) != pf::DdResult::Ok)
            return "no YUY2 surface";
        for (int32_t row = 0; row < c.height; ++row)
            std::copy_n(yuy2.data() + static_cast<size_t>(row) * c.width * 2, c.width * 2,
                        locked.bits + row * locked.pitch);
        picture->unlock();
        bits = locked.bits;
        pitch = locked.pitch;
        return nullptr;
    }
    bool blit() { return primary->blt(&dest, picture.get(), nullptr, pf::kDdBltWait, 0) == pf::DdResult::Ok; }
    ~DeviceSetup() {
        if (window != nullptr) pf::destroyWindow(window);
    }
};

void BM_DeviceBlit(benchmark::State &state) {
    const Case &c = kCases[state.range(0)];
    const std::vector<uint8_t> yuy2 = RandomYuy2(c);
    DeviceSetup device;
    if (const char *error = device.open(c, yuy2)) {
        state.SkipWithError(error);
        return;
    }
    Libyuv theirs(c, device.bits, device.pitch);
    theirs.run();
    std::vector<uint8_t> shown(static_cast<size_t>(c.dw) * c.dh * 4);
    int32_t w = 0, h = 0;
    if (!device.blit() || pf::readWindow(device.window, shown.data(), shown.size(), &w, &h) != pf::ReadResult::Ok ||
        !AnyColour(shown.data(), shown.size() / 4) || !AnyColour(theirs.dst.data(), theirs.dst.size() / 4)) {
        state.SkipWithError("a blit failed or drew nothing but black");
        return;
    }
    kalmo::bench::timeSideBySide(
        state, static_cast<double>(c.width) * c.height, [&] { device.blit(); }, [&] { theirs.run(); });
    state.SetLabel(Label(c, "device blit onto the clipped primary"));
}

BENCHMARK(BM_DeviceBlit)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Second argument: the CPU level's index in platform::kCpuLevels.
void BM_StretchRows(benchmark::State &state) {
    const Case &c = kCases[state.range(0)];
    const pf::CpuLevel &level = pf::kCpuLevels[state.range(1)];
    if (!pf::CpuHas(level.flags)) {
        state.SkipWithError("this CPU lacks the level's instructions");
        return;
    }
    pf::StretchRows rows;
    pf::StretchRowsInit(&rows, level.flags);
    const std::vector<uint8_t> yuy2 = RandomYuy2(c);
    const pf::StretchSourceRect src{yuy2.data(), c.width * 2, pf::kStretchYuy2, 0, 0, c.width, c.height};
    std::vector<uint8_t> ours(static_cast<size_t>(c.dw) * c.dh * 4);
    pf::StretchScratch scratch;
    auto stretch = [&] {
        pf::StretchSpan span(rows, src, c.dw, c.dh, 0, c.dw, 32, scratch);
        for (int32_t y = 0; y < c.dh; ++y)
            std::copy_n(span.row(y), static_cast<size_t>(c.dw) * 4, ours.data() + static_cast<size_t>(y) * c.dw * 4);
    };
    Libyuv theirs(c, yuy2.data(), c.width * 2);
    stretch();
    theirs.run();
    if (!AnyColour(ours.data(), ours.size() / 4)) {
        state.SkipWithError("the stretch drew nothing but black");
        return;
    }
    kalmo::bench::timeSideBySide(state, static_cast<double>(c.width) * c.height, stretch, [&] { theirs.run(); });
    state.SetLabel(Label(c, (std::string(level.name) + " rows").c_str()));
}

BENCHMARK(BM_StretchRows)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
