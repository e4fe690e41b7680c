// The client's thread waits in the library while the library's threads need that same thread:
// a picture sink sending to the client's window during KALMO_StopPlay and KALMO_CloseDecoder,
// and snapshots taken without pumping while the renderer starts again for a new picture size.
// Each wait is bounded by a watchdog: a wait that cannot end fails the run instead of hanging.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client_view.h"

namespace kalmo::test::client {
namespace {

constexpr UINT kSinkMessage = WM_APP + 7;
std::atomic<int> g_received{0};

LRESULT CALLBACK countingProc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
    if (message == kSinkMessage) {
        g_received.fetch_add(1);
        return 1;
    }
    return DefWindowProcW(hwnd, message, wp, lp);
}

// Sends to the window on every picture, from the channel's worker thread.
struct SendingSink {
    HWND window = nullptr;
    std::atomic<int> entered{0};
    std::atomic<int> answered{0};

    static void onPicture(void *user, const kalmo_host_picture *) {
        auto *self = static_cast<SendingSink *>(user);
        self->entered.fetch_add(1);
        if (SendMessageW(self->window, kSinkMessage, 0, 0) == 1) self->answered.fetch_add(1);
    }
};

struct StopCase {
    const char *name;
    bool close;  // KALMO_CloseDecoder, else KALMO_StopPlay
};
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class SendDuringStop : public ClientTest, public ::testing::WithParamInterface<StopCase> {
protected:
    void TearDown() override {
        kalmo_host_set_picture_sink(nullptr, nullptr);
        ClientTest::TearDown();
    }
};

TEST_P(SendDuringStop, TheSendIsAnsweredAndTheWaitReturns) {
    g_received.store(0);
    TestWindow window(POINT{20, 40}, 354, 290, false, &countingProc);
    ASSERT_NE(nullptr, window.hwnd());
    SendingSink sink;
    sink.window = window.hwnd();
    kalmo_host_set_picture_sink(&SendingSink::onPicture, &sink);
    View view;
    view.start(window.hwnd());
    view.feed(clipOf(352, 288, 3));
    // Not pumping: the worker's first send stays pending until this thread handles it.
    const DWORD start = GetTickCount();
    while (sink.entered.load() == 0 && GetTickCount() - start < 10000) Sleep(1);
    ASSERT_EQ(1, sink.entered.load()) << "no picture reached the sink";
    EXPECT_EQ(0, g_received.load());
    {
        Watchdog watchdog(GetParam().close ? "KALMO_CloseDecoder" : "KALMO_StopPlay", 30000);
        if (GetParam().close) {
            view.close();
        } else {
            EXPECT_EQ(KALMO_OK, KALMO_StopPlay(view.handle(), 0));
        }
    }
    EXPECT_GE(g_received.load(), 1);
    EXPECT_EQ(sink.entered.load(), sink.answered.load());
    kalmo_host_set_picture_sink(nullptr, nullptr);
    view.close();
    expectNoDisplayLeft();
}

INSTANTIATE_TEST_SUITE_P(Waits, SendDuringStop,
                         ::testing::Values(StopCase{"stop_play", false}, StopCase{"close_decoder", true}),
                         [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

// The window's own thread takes snapshots without pumping while the channel goes from CIF to D1
// (its renderer stops and starts again, asking for the window to be painted): every snapshot
// returns, of one size or the other, and the last is the D1 picture.
TEST_F(ClientTest, SnapshotsOnTheWindowsThreadAcrossASizeChange) {
    TestWindow window(POINT{20, 40}, 400, 300);
    View view;
    view.start(window.hwnd());
    const Clip &cif = clipOf(352, 288, 3), &d1 = clipOf(704, 576, 3);
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        view.feed(cif);
        const DWORD start = GetTickCount();
        while (view.stats().width != 352 && GetTickCount() - start < 10000) Sleep(5);
        Sleep(100);
        view.feed(d1);
        fed.store(true);
    });
    std::vector<uint8_t> rgb(size_t(704) * 576 * 3);
    int sizes[2] = {0, 0}, others = 0;
    {
        Watchdog watchdog("KALMO_CaptureVideoImage across a size change", 60000);
        const DWORD start = GetTickCount();
        for (;;) {
            int32_t w = 0, h = 0;
            if (KALMO_CaptureVideoImage(view.handle(), 0, rgb.data(), &w, &h, 0) == KALMO_OK) {
                if (w == 352 && h == 288) {
                    ++sizes[0];
                } else if (w == 704 && h == 576) {
                    ++sizes[1];
                } else {
                    ++others;
                }
            }
            Sleep(1);  // a client's loop between snapshots; back to back, the worker may not get the lock
            const kalmo_host_channel_stats s = view.stats();
            if (fed.load() && s.width == 704 && s.queued == 0 && s.pictures_shown >= 16) break;
            if (GetTickCount() - start > 30000) {
                ADD_FAILURE() << "D1 not settled: width " << s.width << ", " << s.queued << " queued, " << s.pictures_shown
                              << " shown";
                break;
            }
        }
    }
    feeder.join();
    EXPECT_EQ(0, others);
    EXPECT_GT(sizes[1], 0);
    ASSERT_TRUE(view.settled());
    int32_t w = 0, h = 0;
    ASSERT_EQ(KALMO_OK, KALMO_CaptureVideoImage(view.handle(), 0, rgb.data(), &w, &h, 0));
    ASSERT_EQ(704, w);
    ASSERT_EQ(576, h);
    const std::vector<uint8_t> want = snapshotOfRgb565(rgb565Of(d1.last));
    EXPECT_TRUE(rgb == want) << pixelDiff(rgb, want, 704, 3);
    EXPECT_GE(view.stats().renderer_starts, 2u);
    view.close();
    expectNoDisplayLeft();
}

}  // namespace
}  // namespace kalmo::test::client
