// Window system entry points: argument checks, then the backend of the display system in use
// (display_backend.h) for the queries, sends and painting, and the virtual desktop for the host's
// calls.
#include "platform/window_system.h"

#include <atomic>
#include <limits>
#include <utility>

#include "platform/display_backend.h"
#include "platform/window_backend.h"

namespace kalmo::platform {
namespace {

bool always() { return true; }
int32_t noMonitorAdded(const Rect &, int32_t) { return -1; }
bool noModeChange(int32_t, int32_t) { return false; }
bool noReset(int32_t, int32_t, int32_t) { return false; }
ReadResult noRead(WindowHandle, uint8_t *, size_t, int32_t *, int32_t *) { return ReadResult::BadArgument; }
void noObserver(PixelObserver, WindowObserver) {}
std::atomic<uint64_t> g_generationCalls{0};
// Gives 1, then 2, and so on, so no two calls match and a caller comparing numbers keeps nothing.
// Relaxed order is enough: only the uniqueness of the number matters, and no other data is
// published through it.
uint64_t alwaysNew() { return g_generationCalls.fetch_add(1, std::memory_order_relaxed) + 1; }

// Works on a copy, leaving the backend's constant table as it was. The create, destroy, move, show
// and setProc entries get no default, so they may be called only through host().
WindowSystemBackend withDefaults(WindowSystemBackend entry) {
    if (entry.available == nullptr) entry.available = &always;
    if (entry.addMonitor == nullptr) entry.addMonitor = &noMonitorAdded;
    if (entry.changeMode == nullptr) entry.changeMode = &noModeChange;
    if (entry.reset == nullptr) entry.reset = &noReset;
    if (entry.read == nullptr) entry.read = &noRead;
    if (entry.setObserver == nullptr) entry.setObserver = &noObserver;
    if (entry.generation == nullptr) entry.generation = &alwaysNew;
    return entry;
}

// Each backend filled once. Plain data: nothing is left to destroy at exit.
const WindowSystemBackend &desktopBackend() {
    // Built on the first call, which C++ makes safe between threads, so it does not depend on the
    // order in which source files initialise their globals.
    static const WindowSystemBackend filled = withDefaults(kDesktopWindowSystem);
    return filled;
}

#ifdef _WIN32
const WindowSystemBackend &systemBackend() {
    static const WindowSystemBackend filled = withDefaults(kWin32WindowSystem);
    return filled;
}
#endif

// The backend of the display system in use: windows as the library's clients name them.
const WindowSystemBackend &backend() {
#ifdef _WIN32
    // Decided anew at each call. When the system backend reports itself unavailable, the call
    // falls through to the virtual desktop.
    if (displayBackend() == DisplayBackend::System && systemBackend().available()) return systemBackend();
#endif
    return desktopBackend();
}

// The host's windows and monitors: always the virtual desktop.
const WindowSystemBackend &host() { return desktopBackend(); }

// False when a side is outside kMinSide..kMaxSide or an edge leaves the 32-bit range.
bool makeRect(int32_t x, int32_t y, int32_t width, int32_t height, Rect *out) {
    if (width < kMinSide || width > kMaxSide || height < kMinSide || height > kMaxSide) return false;
    // Added in 64 bits because the 32-bit sum could overflow: x = 2147483000 with width 1000 gives
    // 2147484000, above 2147483647, and is refused. The left and top edges need no check, being
    // 32-bit values already.
    const int64_t right = int64_t{x} + width;
    const int64_t bottom = int64_t{y} + height;
    if (right > std::numeric_limits<int32_t>::max() || bottom > std::numeric_limits<int32_t>::max()) return false;
    *out = Rect{x, y, static_cast<int32_t>(right), static_cast<int32_t>(bottom)};
    return true;
}

}  // namespace

WindowHandle createWindow(int32_t x, int32_t y, int32_t width, int32_t height, bool visible) {
    Rect rect;
    // A refused rectangle returns null without reaching the desktop, so nothing is created.
    return makeRect(x, y, width, height, &rect) ? host().create(rect, visible) : nullptr;
}

bool destroyWindow(WindowHandle window) { return host().destroy(window); }

bool moveWindow(WindowHandle window, int32_t x, int32_t y, int32_t width, int32_t height) {
    Rect rect;
    // On a refused rectangle the && stops before the move, and the window stays where it was.
    return makeRect(x, y, width, height, &rect) && host().move(window, rect);
}

bool showWindow(WindowHandle window, bool visible) { return host().show(window, visible); }

bool setWindowProc(WindowHandle window, WindowProc proc, void *user) { return host().setProc(window, proc, user); }

bool sendWindowMessage(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam,
                       intptr_t *result) {
    return backend().send(window, message, wparam, lparam, result);
}

bool isWindowVisible(WindowHandle window) { return backend().isVisible(window); }

// The null test comes first because backends write through out without checking it.
bool getWindowRect(WindowHandle window, Rect *out) { return out != nullptr && backend().windowRect(window, out); }
bool getClientRect(WindowHandle window, Rect *out) { return out != nullptr && backend().clientRect(window, out); }

bool invalidateWindow(WindowHandle window) { return backend().invalidate(window); }
bool updateWindow(WindowHandle window) { return backend().update(window); }

MonitorHandle monitorFromWindow(WindowHandle window) { return backend().monitorOf(window); }
MonitorHandle monitorAt(int32_t index) { return backend().monitorAt(index); }
int32_t monitorCount() { return backend().monitorCount(); }
bool getMonitorInfo(MonitorHandle monitor, MonitorInfo *out) { return backend().monitorInfo(monitor, out); }
uint64_t windowSystemGeneration() { return backend().generation(); }

int32_t addMonitor(int32_t x, int32_t y, int32_t width, int32_t height, int32_t bpp) {
    Rect rect;
    // The result -1 covers both a rectangle refused here and a monitor refused by the desktop.
    return makeRect(x, y, width, height, &rect) ? host().addMonitor(rect, bpp) : -1;
}

// The index counts the virtual desktop's monitors, even while monitorAt and monitorCount answer
// for the system's.
bool changeDisplayMode(int32_t index, int32_t bpp) { return host().changeMode(index, bpp); }
bool resetDesktop(int32_t width, int32_t height, int32_t bpp) { return host().reset(width, height, bpp); }

ReadResult readWindow(WindowHandle window, uint8_t *bgra, size_t capacity, int32_t *width, int32_t *height) {
    // Looks the window up on the virtual desktop whichever backend is in use, so it expects a
    // handle from createWindow.
    return host().read(window, bgra, capacity, width, height);
}

void setPixelObserver(PixelObserver pixels, WindowObserver windows) {
    host().setObserver(std::move(pixels), std::move(windows));
}

}  // namespace kalmo::platform
