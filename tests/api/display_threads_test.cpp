// Display calls from other threads while a channel plays into a window that keeps moving:
// snapshots, brightness, OSD and region frames must neither race nor tear (run under TSan).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kalmo.h"
#include "kalmo_host.h"
#include "streamgen/streamgen.h"

namespace sg = kalmo::streamgen;

namespace {

// Three threads share one handle. A feeder pushes stream chunks and region frames and sets the
// done flag when it has finished, a mover shifts the window across two monitors, and the test
// thread changes settings and takes snapshots. The last two loop until they see the flag. Both
// helpers are joined before the handle and the window are closed, and afterwards the display
// statistics of both monitors must read zero.
constexpr uint32_t kStreamType = 0x1000207;
constexpr uint32_t kRegionTag = 0x63643900;

std::vector<uint8_t> makeStream(int32_t frames) {
    sg::VideoOptions video;
    video.frames = frames;
    video.gop = 10;
    std::vector<sg::AccessUnit> units;
    std::string error;
    // EXPECT rather than ASSERT: a failing gtest ASSERT returns without a value, which compiles
    // only in a void function.
    EXPECT_TRUE(sg::EncodeSegments({video}, &units, &error)) << error;
    std::vector<uint8_t> stream;
    sg::FramedSummary summary;
    EXPECT_TRUE(sg::WriteFramedStream(units, sg::FramingOptions{}, &stream, &summary));
    return stream;
}

TEST(DisplayThreads, SettingsAndSnapshotsWhilePicturesPlayAndTheWindowMoves) {
    ASSERT_EQ(KALMO_OK, kalmo_host_reset_desktop(1920, 1080, 32));
    ASSERT_EQ(1, kalmo_host_add_monitor(1920, 0, 1280, 1024, 16));
    KALMO_HWND window = kalmo_host_create_window(100, 100, 400, 300, 1);
    ASSERT_NE(nullptr, window);
    KALMO_HANDLE h = KALMO_OpenDecoder(kStreamType, 0, 0, 0);
    ASSERT_NE(nullptr, h);
    int32_t channel = 0;
    ASSERT_EQ(KALMO_OK, KALMO_StartPlay(h, &window, 1, &channel, 1, 0));

    const std::vector<uint8_t> stream = makeStream(40);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        for (int round = 0; round < 6; ++round) {
            for (size_t pos = 0; pos < stream.size(); pos += 16384) {
                // The last chunk is cut to what is left: 40000 bytes would go in as 16384, 16384
                // and 7232.
                const uint32_t n = static_cast<uint32_t>(std::min<size_t>(16384, stream.size() - pos));
                EXPECT_EQ(KALMO_OK, KALMO_InputDataToDecoder(h, 0, stream.data() + pos, n));
            }
            const uint8_t region[12] = {0x01, 0, 0, 0, static_cast<uint8_t>(round), 0, 0, 3, 1, 0, 0, 4};
            EXPECT_EQ(KALMO_OK, KALMO_InputDataToDecoder(h, kRegionTag, region, sizeof region));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        done.store(true);
    });
    std::thread mover([&] {
        // The second monitor starts at x = 1920. Step 1 is 440 wide, so it covers 1700 to 2140 and
        // crosses the border; step 2 covers 2200 to 2600 and lies wholly on the second monitor.
        const int32_t xs[] = {100, 1700, 2200, 300};  // primary, straddling, second monitor, back
        for (int i = 0; !done.load(); ++i) {
            EXPECT_EQ(KALMO_OK, kalmo_host_move_window(window, xs[i % 4], 100, 400 + (i % 2) * 40, 300));
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    std::vector<uint8_t> rgb(352 * 288 * 3);
    uint32_t captured = 0;
    for (int i = 0; !done.load(); ++i) {
        // Sweeps the full accepted range: i = 0 gives -255, i = 510 gives 255, then it wraps. The
        // checks stay EXPECT while the helpers run, since an ASSERT would leave the test with
        // joinable threads and terminate the process.
        EXPECT_EQ(KALMO_OK, KALMO_SetChBrightness(h, 0, (i % 511) - 255));
        EXPECT_EQ(KALMO_OK, KALMO_SetOsd(h, 0, i % 2, "camera", i % 4, i % 256));
        // A snapshot may fail, for instance before the first picture. Starting from -1 shows that
        // a failed call really writes 0 to both sizes.
        int32_t w = -1, ht = -1;
        const uint32_t status = KALMO_CaptureVideoImage(h, 0, rgb.data(), &w, &ht, i % 2);
        if (status == KALMO_OK) {
            EXPECT_EQ(352, w);
            EXPECT_EQ(288, ht);
            ++captured;
        } else {
            EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, status);
            EXPECT_EQ(0, w);
            EXPECT_EQ(0, ht);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    feeder.join();
    mover.join();
    EXPECT_GT(captured, 0u);
    kalmo_host_channel_stats stats{};
    ASSERT_EQ(KALMO_OK, kalmo_host_get_channel_stats(h, 0, &stats));
    EXPECT_GT(stats.pictures_shown, 0u);

    EXPECT_EQ(KALMO_OK, KALMO_StopPlay(h, 0));
    EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(h));
    EXPECT_EQ(KALMO_OK, kalmo_host_destroy_window(window));
    for (int32_t monitor = 0; monitor < 2; ++monitor) {
        // Nonzero starts, so that the zeros expected below must come from the call.
        uint32_t devices = 1, surfaces = 1;
        uint64_t bytes = 1;
        ASSERT_EQ(KALMO_OK, kalmo_host_get_display_stats(monitor, &devices, &surfaces, &bytes));
        EXPECT_EQ(0u, devices) << monitor;
        EXPECT_EQ(0u, surfaces) << monitor;
        EXPECT_EQ(0u, bytes) << monitor;
    }
    kalmo_host_reset_desktop(1920, 1080, 32);
}

}  // namespace
