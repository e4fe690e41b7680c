// Several threads moving, showing and reading windows while another stretches bitmaps into them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/bitmap_stretch.h"
#include "platform/window_system.h"

namespace kalmo::platform {
namespace {

constexpr uint16_t kDrawn = 0xF800;  // widened: B 0, G 0, R 255

// Every pixel read back is whole: black, the background (0x20, or 0x21,0x20,0x21 from 5:6:5)
// or the drawn colour, never a mix.
bool pixelIsWhole(const uint8_t *p) {
    // Callers must skip pixels off every monitor first, as their alpha is 0.
    if (p[3] != 255) return false;
    const auto is = [p](uint8_t b, uint8_t g, uint8_t r) { return p[0] == b && p[1] == g && p[2] == r; };
    return is(0, 0, 0) || is(0x20, 0x20, 0x20) || is(0x21, 0x20, 0x21) || is(0, 0, 255);
}

// Three movers change and read four shared windows while one thread draws into them. A torn pixel
// or a failed read is counted in an atomic and checked after the joins.
TEST(DesktopConcurrency, MoveShowReadWhileDrawing) {
    ASSERT_TRUE(resetDesktop(256, 256, 32));
    ASSERT_EQ(addMonitor(256, 0, 128, 128, 16), 1);
    std::vector<WindowHandle> windows;
    // Windows are 64x48 but only 40 and 20 apart, so neighbours overlap and draws meet clipping
    // from the start.
    for (int i = 0; i < 4; ++i) windows.push_back(createWindow(i * 40, i * 20, 64, 48, true));
    std::atomic<bool> stop{false};
    std::atomic<int> observed{0};
    std::vector<uint8_t> damage;
    setPixelObserver([&](const WindowPixels &p) {
        damage.resize(static_cast<size_t>(p.damage.width()) * p.damage.height() * 4);
        // A copy can be refused when the window has changed since the telling, so only successful
        // ones are counted.
        if (p.copy(damage.data(), static_cast<size_t>(p.damage.width()) * 4)) observed.fetch_add(1, std::memory_order_relaxed);
    });

    std::thread drawer([&] {
        const std::vector<uint16_t> bits(8 * 8, kDrawn);
        const BitmapHeader header{8, -8, 16, kCompressionBitfields, 0xF800, 0x07E0, 0x001F, 0};
        while (!stop.load(std::memory_order_relaxed)) {
            for (WindowHandle w : windows) {
                auto dc = getWindowDc(w);
                // The 62x46 destination at 1,1 leaves a one-pixel background frame, so reads can
                // meet both colours.
                if (dc) stretchDiBits(*dc, 1, 1, 62, 46, 0, 0, 8, 8, bits.data(), header);
            }
        }
    });
    std::vector<std::thread> movers;
    std::atomic<int> badReads{0};
    for (int t = 0; t < 3; ++t) {
        movers.emplace_back([&, t] {
            std::vector<uint8_t> bgra(64 * 48 * 4);
            for (int round = 0; round < 300; ++round) {
                // In the same round the three threads take different windows, but nothing keeps
                // their rounds in step, so they can also collide on one.
                WindowHandle w = windows[(t + round) % windows.size()];
                switch (round % 4) {
                // x reaches up to 339 and y up to 199, so windows cross between the monitors and
                // stick out past the second one, which ends at 384 and 128.
                case 0: moveWindow(w, (round * 7 + t * 50) % 340, (round * 3) % 200, 64, 48); break;
                // Here round % 8 is 1 or 5: the window is hidden at 1 and shown again at 5, when
                // the same thread is back at the same window.
                case 1: showWindow(w, round % 8 != 1); break;
                case 2: invalidateWindow(w), updateWindow(w); break;
                default: monitorFromWindow(w); break;
                }
                int32_t width = 0, height = 0;
                // Every move keeps the size 64x48, so the buffer always fits and any result but Ok
                // is an error.
                if (readWindow(w, bgra.data(), bgra.size(), &width, &height) != ReadResult::Ok) {
                    badReads.fetch_add(1);
                    continue;
                }
                Rect r;
                if (!getWindowRect(w, &r)) continue;
                // Only pixels on a monitor: the window may stick out of the 16-bit one.
                for (int32_t y = 0; y < height; ++y)
                    for (int32_t x = 0; x < width; ++x) {
                        const uint8_t *p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
                        if (p[3] != 0 && !pixelIsWhole(p)) badReads.fetch_add(1);
                    }
            }
        });
    }
    for (std::thread &m : movers) m.join();
    // Set only after the movers have finished, so drawing goes on through all their rounds.
    stop.store(true);
    drawer.join();
    // The observer captures locals by reference and must be removed before they go out of scope.
    setPixelObserver(nullptr);
    EXPECT_EQ(badReads.load(), 0);
    // Guards against a run in which the observer never copied anything.
    EXPECT_GT(observed.load(), 0);
    for (WindowHandle w : windows) EXPECT_TRUE(destroyWindow(w));
}

}  // namespace
}  // namespace kalmo::platform
