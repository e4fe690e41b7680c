// The virtual desktop as window-system backend: every call forwards to the in-memory desktop.
#include <utility>

#include "platform/desktop.h"
#include "platform/window_backend.h"

namespace kalmo::platform {
// Own namespace: the helpers share the window-system calls' names.
namespace desktop_windows {
namespace {

// Adapts the process's one Desktop object to the plain function pointers a WindowSystemBackend
// holds. Each wrapper fetches that object afresh and keeps nothing of its own, so all state lives
// behind Desktop::instance(). Most calls pass straight through; the visibility and rectangle
// queries instead take a WindowState snapshot and work their answer out from it. The table at the
// end is what the window system sees of all this.
Desktop &desktop() { return Desktop::instance(); }

WindowHandle create(const Rect &rect, bool visible) { return desktop().create(rect, visible); }
bool destroy(WindowHandle window) { return desktop().destroy(window); }
bool move(WindowHandle window, const Rect &rect) { return desktop().move(window, rect); }
bool show(WindowHandle window, bool visible) { return desktop().show(window, visible); }
bool setProc(WindowHandle window, WindowProc proc, void *user) { return desktop().setProc(window, proc, user); }

bool send(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t *result) {
    return desktop().send(window, message, wparam, lparam, result);
}

// The && reads state.visible only after state() succeeded, so a stale handle answers false, just
// like a hidden window.
bool isVisible(WindowHandle window) {
    Desktop::WindowState state;
    return desktop().state(window, &state) && state.visible;
}

// Writes *out only on success; after false the caller's rectangle is untouched.
bool windowRect(WindowHandle window, Rect *out) {
    Desktop::WindowState state;
    if (!desktop().state(window, &state)) return false;
    *out = state.rect;
    return true;
}

// Host windows are borderless: the client area is the whole window.
bool clientRect(WindowHandle window, Rect *out) {
    Desktop::WindowState state;
    if (!desktop().state(window, &state)) return false;
    *out = Rect{0, 0, static_cast<int32_t>(state.rect.width()), static_cast<int32_t>(state.rect.height())};
    // A window at 100,50,740,530 gives 0,0,640,480. The casts from 64 bits lose nothing, since
    // create and move receive sides of at most kMaxSide.
    return true;
}

bool invalidate(WindowHandle window) { return desktop().invalidate(window); }
bool update(WindowHandle window) { return desktop().update(window); }

MonitorHandle monitorOf(WindowHandle window) { return desktop().monitorOf(window); }
MonitorHandle monitorAt(int32_t index) { return desktop().monitorAt(index); }
int32_t monitorCount() { return desktop().monitorCount(); }
bool monitorInfo(MonitorHandle monitor, MonitorInfo *out) { return desktop().monitorInfo(monitor, out); }
uint64_t generation() { return desktop().generation(); }

int32_t addMonitor(const Rect &rect, int32_t bpp) { return desktop().addMonitor(rect, bpp); }
bool changeMode(int32_t index, int32_t bpp) { return desktop().changeMode(index, bpp); }
bool reset(int32_t width, int32_t height, int32_t bpp) { return desktop().reset(width, height, bpp); }

ReadResult read(WindowHandle window, uint8_t *bgra, size_t capacity, int32_t *width, int32_t *height) {
    return desktop().read(window, bgra, capacity, width, height);
}

void setObserver(PixelObserver pixels, WindowObserver windows) {
    // The observers arrive by value, so moving them on avoids a second copy of what they capture.
    desktop().setObserver(std::move(pixels), std::move(windows));
}

}  // namespace
}  // namespace desktop_windows

namespace dw = desktop_windows;

// Filled by position, so the order must follow the struct's members. Neighbours such as invalidate
// and update, or windowRect and clientRect, have the same type: swapping them would still compile.
// The null entry is replaced by withDefaults before use.
const WindowSystemBackend kDesktopWindowSystem = {
    /*available=*/nullptr,
    &dw::create,
    &dw::destroy,
    &dw::move,
    &dw::show,
    &dw::setProc,
    &dw::send,
    &dw::isVisible,
    &dw::windowRect,
    &dw::clientRect,
    &dw::invalidate,
    &dw::update,
    &dw::monitorOf,
    &dw::monitorAt,
    &dw::monitorCount,
    &dw::monitorInfo,
    &dw::generation,
    &dw::addMonitor,
    &dw::changeMode,
    &dw::reset,
    &dw::read,
    &dw::setObserver,
};

}  // namespace kalmo::platform
