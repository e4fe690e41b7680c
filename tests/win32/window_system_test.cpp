// The window system on the system's windows: each query against what Win32 itself answers,
// stale windows refused, sends run the window's procedure, an update never waits for the owner.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/window_system.h"
#include "win32_windows.h"

namespace kalmo {
namespace {

using platform::DisplayBackend;
using platform::Rect;
using test::ScopedDisplayBackend;
using test::TestWindow;

// Selects the system backend for each test, so that window handles name real windows and Win32 can
// be asked for the expected answers.
class Win32WindowSystem : public testing::Test {
protected:
    ScopedDisplayBackend m_backend{DisplayBackend::System};
};

TEST_F(Win32WindowSystem, RectanglesAreTheClientAreaOnScreenForFramedAndBorderlessWindows) {
    ASSERT_TRUE(m_backend.set());
    for (const bool framed : {true, false}) {
        TestWindow window(test::place::kQueries, 131, 91, framed);
        ASSERT_NE(window.hwnd(), nullptr);
        // The client origin in screen coordinates is the expected top left corner. It differs from
        // the frame's corner when the window has a caption and borders.
        POINT origin{0, 0};
        ASSERT_TRUE(ClientToScreen(window.hwnd(), &origin));
        RECT frame{};
        ASSERT_TRUE(GetWindowRect(window.hwnd(), &frame));

        Rect onScreen, client;
        ASSERT_TRUE(platform::getWindowRect(window.handle(), &onScreen)) << framed;
        ASSERT_TRUE(platform::getClientRect(window.handle(), &client)) << framed;
        // Right and bottom are exclusive: the origin plus the client size of 131x91, with no frame
        // added.
        EXPECT_EQ(onScreen, (Rect{origin.x, origin.y, origin.x + 131, origin.y + 91})) << framed;
        EXPECT_EQ(client, (Rect{0, 0, 131, 91})) << framed;
        if (framed) {
            EXPECT_LT(frame.top, onScreen.top) << "the caption belongs to the frame, not the rectangle";
        }
    }
}

TEST_F(Win32WindowSystem, VisibleOnlyWhenShownAndNotMinimized) {
    TestWindow window(test::place::kQueries, 130, 60, true);
    // The steps build on each other, each starting from the state the one before left.
    // SW_SHOWNOACTIVATE also restores a minimized window. Win32 keeps a minimized window's visible
    // style, so IsWindowVisible alone would answer true for the "minimized" step.
    const struct {
        const char *name;
        int show;
        bool visible;
    } steps[] = {
        {"shown", SW_SHOWNOACTIVATE, true},  {"hidden", SW_HIDE, false},
        {"shown again", SW_SHOWNOACTIVATE, true}, {"minimized", SW_SHOWMINNOACTIVE, false},
        {"restored", SW_SHOWNOACTIVATE, true},
    };
    for (const auto &step : steps) {
        ShowWindow(window.hwnd(), step.show);
        test::pump(20);
        EXPECT_EQ(step.visible, platform::isWindowVisible(window.handle())) << step.name;
    }
}

// The answer carries both parameters and, as a final 1, whether the procedure ran on the thread
// that owns the window. For 3 and 40 that makes 3041 on the owner's thread and 3040 on any other.
LRESULT CALLBACK answeringProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_APP + 7) return static_cast<LRESULT>(wp * 1000 + lp + (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId() ? 1 : 0));
    return DefWindowProcW(hwnd, msg, wp, lp);
}

TEST_F(Win32WindowSystem, SendRunsTheProcedureAndAStaleWindowFailsEveryCall) {
    TestWindow window(test::place::kQueries, 50, 40, false, &answeringProc);
    intptr_t result = 0;
    ASSERT_TRUE(platform::sendWindowMessage(window.handle(), WM_APP + 7, 3, 40, &result));
    EXPECT_EQ(3041, result);  // 3 * 1000 + 40, and run on the owner's (this) thread

    // Copied before the window is destroyed, to stand for a host that kept its handle too long.
    const platform::WindowHandle stale = window.handle();
    window.destroy();
    ASSERT_FALSE(IsWindow(window.hwnd()));
    Rect r;
    // A value the procedure would not return for these parameters: a failed send must leave the
    // result as it was.
    result = 99;
    EXPECT_FALSE(platform::sendWindowMessage(stale, WM_APP + 7, 3, 40, &result));
    EXPECT_EQ(99, result);
    EXPECT_FALSE(platform::isWindowVisible(stale));
    EXPECT_FALSE(platform::getWindowRect(stale, &r));
    EXPECT_FALSE(platform::getClientRect(stale, &r));
    EXPECT_FALSE(platform::invalidateWindow(stale));
    EXPECT_FALSE(platform::updateWindow(stale));
    EXPECT_EQ(nullptr, platform::monitorFromWindow(stale));
    EXPECT_FALSE(platform::sendWindowMessage(nullptr, WM_APP + 7, 0, 0, &result));
}

// The window's owner is blocked and never pumps: an update must still return.
TEST_F(Win32WindowSystem, UpdateOfAnotherThreadsWindowReturnsWhileItsOwnerIsBlocked) {
    // Manual reset and not signalled at first: the owner stays blocked until SetEvent.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Hands the window from the owner's thread to the others; null until it exists.
    std::atomic<HWND> made{nullptr};
    std::thread owner([&] {
        // A window belongs to the thread that creates it, so it has to be made here for the owner
        // to be the blocked thread.
        TestWindow window(test::place::kQueries, 64, 48);
        made.store(window.hwnd());
        WaitForSingleObject(release, 30000);  // blocked, no pumping
    });
    while (made.load() == nullptr) Sleep(1);
    std::atomic<bool> returned{false};
    // Plain variables are enough: they are read only after caller.join(), which orders the writes
    // before the reads.
    bool updated = false, invalidated = false;
    std::thread caller([&] {
        // Invalidating first gives the update something to paint. Without an invalid region,
        // Win32's UpdateWindow sends no paint message and would have nothing to wait for.
        invalidated = platform::invalidateWindow(made.load());
        updated = platform::updateWindow(made.load());
        returned.store(true);
    });
    for (int i = 0; i < 5000 && !returned.load(); ++i) Sleep(1);
    // Taken before the event is set. Releasing the owner could let a stuck update finish, and a
    // later look would then count it as having returned in time.
    const bool returnedInTime = returned.load();
    SetEvent(release);
    caller.join();
    owner.join();
    // Closed only after both threads are joined, because the owner waits on this handle.
    CloseHandle(release);
    EXPECT_TRUE(returnedInTime) << "the update waited for the window's owner to pump";
    EXPECT_TRUE(invalidated);
    EXPECT_TRUE(updated);
}

// Takes Win32's monitor and mode data as the truth for each index, then checks that the indexes
// just outside the range give null.
TEST_F(Win32WindowSystem, MonitorsPrimaryFirstAsTheSystemReportsThem) {
    const int32_t count = platform::monitorCount();
    ASSERT_EQ(GetSystemMetrics(SM_CMONITORS), count);
    ASSERT_GE(count, 1);
    for (int32_t i = 0; i < count; ++i) {
        const platform::MonitorHandle monitor = platform::monitorAt(i);
        ASSERT_NE(nullptr, monitor) << i;
        MONITORINFOEXW truth{};
        // The size tells GetMonitorInfoW that this is the extended structure, which also carries
        // the device name needed for the mode query below.
        truth.cbSize = sizeof truth;
        ASSERT_TRUE(GetMonitorInfoW(static_cast<HMONITOR>(monitor), &truth));
        DEVMODEW mode{};
        mode.dmSize = sizeof mode;
        ASSERT_TRUE(EnumDisplaySettingsW(truth.szDevice, ENUM_CURRENT_SETTINGS, &mode));
        platform::MonitorInfo info;
        ASSERT_TRUE(platform::getMonitorInfo(monitor, &info)) << i;
        EXPECT_EQ(i, info.index);
        // Holds in both directions: index 0 is the primary monitor and no other index is.
        EXPECT_EQ(i == 0, (truth.dwFlags & MONITORINFOF_PRIMARY) != 0) << i;
        EXPECT_EQ(info.rect, (Rect{truth.rcMonitor.left, truth.rcMonitor.top, truth.rcMonitor.right, truth.rcMonitor.bottom}));
        EXPECT_EQ(static_cast<int32_t>(mode.dmBitsPerPel), info.bpp);
        EXPECT_EQ(nullptr, info.frameBuffer);
        // A second query with no mode change in between must give the same generation, so asking
        // does not itself advance it.
        platform::MonitorInfo again;
        ASSERT_TRUE(platform::getMonitorInfo(monitor, &again));
        EXPECT_EQ(info.modeGeneration, again.modeGeneration) << "the mode did not change";
    }
    EXPECT_EQ(nullptr, platform::monitorAt(count));
    EXPECT_EQ(nullptr, platform::monitorAt(-1));

    TestWindow window(test::place::kQueries, 64, 48);
    // Both sides are asked for null when the window is on no monitor, so the next line makes sure
    // that the two did not merely agree on null.
    EXPECT_EQ(MonitorFromWindow(window.hwnd(), MONITOR_DEFAULTTONULL), platform::monitorFromWindow(window.handle()));
    EXPECT_NE(nullptr, platform::monitorFromWindow(window.handle()));
}

// The backend decides what a window handle names; the host's windows stay on the virtual desktop.
TEST(DisplayBackendChoice, QueriesFollowTheBackendAndHostWindowsStayVirtual) {
    TestWindow real(test::place::kQueries, 40, 30);
    // Scopes nest: the inner one below goes back to Virtual, and this one to the backend that was
    // set before the test.
    ScopedDisplayBackend virtualDesktop(DisplayBackend::Virtual);
    ASSERT_TRUE(virtualDesktop.set());
    EXPECT_FALSE(platform::isWindowVisible(real.handle()));
    const platform::WindowHandle host = platform::createWindow(5, 5, 20, 10, true);
    ASSERT_NE(nullptr, host);
    EXPECT_TRUE(platform::isWindowVisible(host));
    {
        ScopedDisplayBackend system(DisplayBackend::System);
        ASSERT_TRUE(system.set());
        // The same two handles give opposite answers once the backend changes, with neither window
        // touched.
        EXPECT_TRUE(platform::isWindowVisible(real.handle()));
        EXPECT_FALSE(platform::isWindowVisible(host)) << "a virtual window is no system window";
        int32_t w = 0, h = 0;
        std::vector<uint8_t> bgra(20 * 10 * 4);
        // Reading the pixels of a host window works under the system backend too. The buffer is
        // exactly 20 * 10 pixels of 4 bytes, 800 in all.
        EXPECT_EQ(platform::ReadResult::Ok, platform::readWindow(host, bgra.data(), bgra.size(), &w, &h));
        EXPECT_EQ(20, w);
    }
    EXPECT_TRUE(platform::destroyWindow(host));
}

}  // namespace
}  // namespace kalmo
