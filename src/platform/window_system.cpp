// Window system entry points, forwarding to the virtual desktop.
#include "platform/window_system.h"

#include <limits>

#include "platform/desktop.h"

namespace kalmo::platform {
namespace {

// False when a side is outside kMinSide..kMaxSide or an edge leaves the 32-bit range.
bool makeRect(int32_t x, int32_t y, int32_t width, int32_t height, Rect *out) {
    if (width < kMinSide || width > kMaxSide || height < kMinSide || height > kMaxSide) return false;
    const int64_t right = int64_t{x} + width;
    const int64_t bottom = int64_t{y} + height;
    if (right > std::numeric_limits<int32_t>::max() || bottom > std::numeric_limits<int32_t>::max()) return false;
    *out = Rect{x, y, static_cast<int32_t>(right), static_cast<int32_t>(bottom)};
    return true;
}

Desktop &desktop() { return Desktop::instance(); }

}  // namespace

WindowHandle createWindow(int32_t x, int32_t y, int32_t width, int32_t height, bool visible) {
    Rect rect;
    return makeRect(x, y, width, height, &rect) ? desktop().create(rect, visible) : nullptr;
}

bool destroyWindow(WindowHandle window) { return desktop().destroy(window); }

bool moveWindow(WindowHandle window, int32_t x, int32_t y, int32_t width, int32_t height) {
    Rect rect;
    return makeRect(x, y, width, height, &rect) && desktop().move(window, rect);
}

bool showWindow(WindowHandle window, bool visible) { return desktop().show(window, visible); }

bool setWindowProc(WindowHandle window, WindowProc proc, void *user) { return desktop().setProc(window, proc, user); }

bool sendWindowMessage(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam,
                       intptr_t *result) {
    return desktop().send(window, message, wparam, lparam, result);
}

bool isWindowVisible(WindowHandle window) {
    Desktop::WindowState state;
    return desktop().state(window, &state) && state.visible;
}

bool getWindowRect(WindowHandle window, Rect *out) {
    Desktop::WindowState state;
    if (out == nullptr || !desktop().state(window, &state)) return false;
    *out = state.rect;
    return true;
}

bool getClientRect(WindowHandle window, Rect *out) {
    Desktop::WindowState state;
    if (out == nullptr || !desktop().state(window, &state)) return false;
    *out = Rect{0, 0, static_cast<int32_t>(state.rect.width()), static_cast<int32_t>(state.rect.height())};
    return true;
}

bool invalidateWindow(WindowHandle window) { return desktop().invalidate(window); }
bool updateWindow(WindowHandle window) { return desktop().update(window); }

MonitorHandle monitorFromWindow(WindowHandle window) { return desktop().monitorOf(window); }
MonitorHandle monitorAt(int32_t index) { return desktop().monitorAt(index); }
int32_t monitorCount() { return desktop().monitorCount(); }
bool getMonitorInfo(MonitorHandle monitor, MonitorInfo *out) { return desktop().monitorInfo(monitor, out); }

int32_t addMonitor(int32_t x, int32_t y, int32_t width, int32_t height, int32_t bpp) {
    Rect rect;
    return makeRect(x, y, width, height, &rect) ? desktop().addMonitor(rect, bpp) : -1;
}

bool changeDisplayMode(int32_t index, int32_t bpp) { return desktop().changeMode(index, bpp); }
bool resetDesktop(int32_t width, int32_t height, int32_t bpp) { return desktop().reset(width, height, bpp); }

ReadResult readWindow(WindowHandle window, uint8_t *bgra, size_t capacity, int32_t *width, int32_t *height) {
    return desktop().read(window, bgra, capacity, width, height);
}

void setPixelObserver(PixelObserver observer) { desktop().setObserver(std::move(observer)); }

}  // namespace kalmo::platform
