// The Win32 suite's own process: it runs on a desktop with a window station.
#include <gtest/gtest.h>

#include <windows.h>

TEST(Win32Process, HasADesktopToCreateWindowsOn) {
    HWND window = CreateWindowExW(0, L"STATIC", L"kalmo", WS_OVERLAPPEDWINDOW, 0, 0, 100, 80, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr) << GetLastError();
    RECT client{};
    EXPECT_TRUE(GetClientRect(window, &client));
    EXPECT_GT(client.right, 0);
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(IsWindow(window));
}
