// Inside the window system: the entry a window-system backend registers, one per kind of desktop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/window_system.h"

namespace kalmo::platform {

// The window system's calls as one backend does them. Arguments arrive checked: rectangles
// are inside kMinSide..kMaxSide and the 32-bit range, out pointers of the rectangle queries
// are set. Every entry is thread-safe and keeps the contract of its call in window_system.h.
// Mandatory entries must be set; a null optional one is replaced once by a default, so the
// window system calls every entry freely. The host's entries (marked) are called on the virtual
// desktop's entry only: a system backend leaves them null.
struct WindowSystemBackend {
    // Optional: whether this backend can run in this process (default yes).
    bool (*available)();

    // Host's: windows are made, moved, shown, destroyed and given procedures on the virtual
    // desktop only.
    WindowHandle (*create)(const Rect &rect, bool visible);
    bool (*destroy)(WindowHandle window);
    bool (*move)(WindowHandle window, const Rect &rect);
    bool (*show)(WindowHandle window, bool visible);
    bool (*setProc)(WindowHandle window, WindowProc proc, void *user);

    // Mandatory: windows.
    bool (*send)(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t *result);
    bool (*isVisible)(WindowHandle window);
    bool (*windowRect)(WindowHandle window, Rect *out);
    bool (*clientRect)(WindowHandle window, Rect *out);
    bool (*invalidate)(WindowHandle window);
    bool (*update)(WindowHandle window);

    // Mandatory: monitors.
    MonitorHandle (*monitorOf)(WindowHandle window);
    MonitorHandle (*monitorAt)(int32_t index);
    int32_t (*monitorCount)();
    bool (*monitorInfo)(MonitorHandle monitor, MonitorInfo *out);
    // Optional: windowSystemGeneration (default: a new number at every call).
    uint64_t (*generation)();

    // Host's, optional: the hold on a desktop the library keeps itself. The defaults refuse
    // (-1, false, BadArgument) and let an observer go unused.
    int32_t (*addMonitor)(const Rect &rect, int32_t bpp);
    bool (*changeMode)(int32_t index, int32_t bpp);
    bool (*reset)(int32_t width, int32_t height, int32_t bpp);
    ReadResult (*read)(WindowHandle window, uint8_t *bgra, size_t capacity, int32_t *width, int32_t *height);
    void (*setObserver)(PixelObserver pixels, WindowObserver windows);
};

// The in-memory virtual desktop (window_desktop.cpp).
extern const WindowSystemBackend kDesktopWindowSystem;

#ifdef _WIN32
// The system's windows and monitors, on HWNDs and HMONITORs (window_win32.cpp).
extern const WindowSystemBackend kWin32WindowSystem;
#endif

}  // namespace kalmo::platform
