// Real windows on the test thread, pumped, and their client areas read back by BitBlt into a
// 32-bit top-down DIB. Only the system's own calls: the suites of the platform layer and the
// client suite of kalmo.dll share it.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kalmo::test {

// The client area's background, as read back (B, G, R, 0).
constexpr COLORREF kBackground = RGB(0x30, 0x20, 0x10);
constexpr uint32_t kBackgroundPixel = 0x00302010;

// Client-area corners of the tests' windows. The suite's cases run as parallel processes on one
// screen (1024x768 at the least), so every case that reads pixels back has an area of the screen
// of its own (about 200x200 from its corner, frame included); the others, which read no pixels,
// share kQueries.
namespace place {
constexpr POINT kGdiExact{20, 40};
constexpr POINT kGdiScaled{240, 40};
constexpr POINT kGdiRefused{470, 70};
constexpr POINT kDdExact{20, 280};
constexpr POINT kDdScaled{240, 280};
constexpr POINT kDdLoss{470, 280};
constexpr POINT kDdUnseen{690, 280};
constexpr POINT kDepthChange{20, 520};
constexpr POINT kQueries{850, 60};
}  // namespace place

// Handles the messages already queued and those sent to this thread, for about ms.
inline void pump(DWORD ms = 100) {
    const DWORD start = GetTickCount();
    do {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(1);
    } while (GetTickCount() - start < ms);
}

// A topmost window on the test thread with the given client size at the given screen point of
// its client area; framed or borderless. Destroyed with the object (unless already gone).
class TestWindow {
public:
    TestWindow(POINT at, int width, int height, bool framed = false, WNDPROC proc = &DefWindowProcW) {
        const int x = at.x, y = at.y;
        static const wchar_t *kClass = registerClass();
        const DWORD style = framed ? WS_OVERLAPPEDWINDOW : WS_POPUP;
        RECT r{x, y, x + width, y + height};
        AdjustWindowRectEx(&r, style, FALSE, 0);
        m_hwnd = CreateWindowExW(WS_EX_TOPMOST, kClass, L"kalmo test", style, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                 nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (m_hwnd != nullptr) {
            if (proc != &DefWindowProcW) SetWindowLongPtrW(m_hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc));
            ShowWindow(m_hwnd, SW_SHOWNOACTIVATE);
            UpdateWindow(m_hwnd);
            pump();
        }
    }
    ~TestWindow() { destroy(); }
    TestWindow(const TestWindow &) = delete;
    TestWindow &operator=(const TestWindow &) = delete;

    HWND hwnd() const { return m_hwnd; }
    void *handle() const { return m_hwnd; }
    void destroy() {
        if (m_hwnd != nullptr && IsWindow(m_hwnd)) DestroyWindow(m_hwnd);
        pump(10);
    }

private:
    static const wchar_t *registerClass() {
        WNDCLASSW wc{};
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = &DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        wc.hbrBackground = CreateSolidBrush(kBackground);  // kept for the process's life
        wc.lpszClassName = L"kalmo_test_window";
        RegisterClassW(&wc);
        return wc.lpszClassName;
    }

    HWND m_hwnd = nullptr;
};

// The client area as 0x00RRGGBB values, top-down rows; empty when it cannot be read.
struct ClientPixels {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x] & 0xFFFFFF; }
};

// From the window's own device context (what GDI drew into it), or from the screen at the
// client area's place (what reached the screen by any path, DirectDraw's primary included).
inline ClientPixels readClient(HWND hwnd, bool fromScreen = false) {
    ClientPixels out;
    RECT client{};
    if (!GetClientRect(hwnd, &client) || client.right <= 0 || client.bottom <= 0) return out;
    POINT origin{0, 0};
    if (fromScreen && !ClientToScreen(hwnd, &origin)) return out;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = client.right;
    info.bmiHeader.biHeight = -client.bottom;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HDC windowDc = GetDC(fromScreen ? nullptr : hwnd);
    HBITMAP dib = CreateDIBSection(windowDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC memory = CreateCompatibleDC(windowDc);
    HGDIOBJ old = SelectObject(memory, dib);
    if (BitBlt(memory, 0, 0, client.right, client.bottom, windowDc, origin.x, origin.y, SRCCOPY)) {
        GdiFlush();
        out.width = client.right;
        out.height = client.bottom;
        const auto *p = static_cast<const uint32_t *>(bits);
        out.pixels.assign(p, p + static_cast<size_t>(out.width) * out.height);
    }
    SelectObject(memory, old);
    DeleteDC(memory);
    DeleteObject(dib);
    ReleaseDC(fromScreen ? nullptr : hwnd, windowDc);
    return out;
}

// The pixels failing ok(x, y, 0x00RRGGBB); the first few are reported as test failures.
template <typename Ok>
int wrongPixels(const ClientPixels &shown, Ok ok, bool report = true) {
    int wrong = 0;
    for (int y = 0; y < shown.height; ++y) {
        for (int x = 0; x < shown.width; ++x) {
            if (ok(x, y, shown.at(x, y))) continue;
            if (report && ++wrong <= 3) {
                ADD_FAILURE() << "pixel " << x << "," << y << " = " << std::hex << shown.at(x, y);
            } else if (!report) {
                ++wrong;
            }
        }
    }
    return wrong;
}

// Reads the client area, pumping, until every pixel passes ok or about timeoutMs went by: the
// system may put a draw on the screen at its next paint. The last read.
template <typename Ok>
ClientPixels readWhen(HWND hwnd, Ok ok, bool fromScreen, DWORD timeoutMs = 3000) {
    const DWORD start = GetTickCount();
    for (;;) {
        ClientPixels shown = readClient(hwnd, fromScreen);
        if (!shown.pixels.empty() && wrongPixels(shown, ok, false) == 0) return shown;
        if (GetTickCount() - start >= timeoutMs) return shown;
        pump(50);
    }
}

// Cut to 5:6:5 and packed, from 0x00RRGGBB.
inline uint32_t cut565(uint32_t rgb) {
    return (((rgb >> 16) & 0xFF) >> 3) << 11 | (((rgb >> 8) & 0xFF) >> 2) << 5 | ((rgb & 0xFF) >> 3);
}

// The primary display at another depth, same size.
inline LONG changeDepth(const DEVMODEW &base, DWORD bits) {
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    mode.dmPelsWidth = base.dmPelsWidth;
    mode.dmPelsHeight = base.dmPelsHeight;
    mode.dmBitsPerPel = bits;
    mode.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT;
    return ChangeDisplaySettingsExW(nullptr, &mode, nullptr, 0, nullptr);
}

// Depth changes of the primary display; the mode found first is put back afterwards.
class DepthGuard {
public:
    DepthGuard() {
        m_base.dmSize = sizeof m_base;
        m_read = EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &m_base) != FALSE;
    }
    ~DepthGuard() {
        if (m_read && m_changed) changeDepth(m_base, m_base.dmBitsPerPel);
    }
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;
    bool to(DWORD bits) {
        if (!m_read || changeDepth(m_base, bits) != DISP_CHANGE_SUCCESSFUL) return false;
        m_changed = true;
        return true;
    }
    DWORD baseBits() const { return m_base.dmBitsPerPel; }

private:
    DEVMODEW m_base{};
    bool m_read = false;
    bool m_changed = false;
};

}  // namespace kalmo::test
