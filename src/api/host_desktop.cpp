// Host-interface entry points for the virtual desktop's windows and monitors.
#include "kalmo_host.h"
#include "platform/display_device.h"
#include "platform/window_system.h"
#include "system/status.h"

using namespace kalmo;

namespace {

uint32_t statusOf(bool ok) { return ok ? kStatusOk : kStatusBadArgument; }

}  // namespace

extern "C" KALMO_API KALMO_HWND kalmo_host_create_window(int32_t x, int32_t y, int32_t w, int32_t h, int32_t visible) {
    try {
        return platform::createWindow(x, y, w, h, visible != 0);
    } catch (...) {
        return nullptr;
    }
}

extern "C" KALMO_API uint32_t kalmo_host_destroy_window(KALMO_HWND wnd) {
    try {
        return statusOf(platform::destroyWindow(wnd));
    } catch (...) {
        return kStatusEngineFailed;
    }
}

extern "C" KALMO_API uint32_t kalmo_host_move_window(KALMO_HWND wnd, int32_t x, int32_t y, int32_t w, int32_t h) {
    try {
        return statusOf(platform::moveWindow(wnd, x, y, w, h));
    } catch (...) {
        return kStatusEngineFailed;
    }
}

extern "C" KALMO_API uint32_t kalmo_host_show_window(KALMO_HWND wnd, int32_t visible) {
    try {
        return statusOf(platform::showWindow(wnd, visible != 0));
    } catch (...) {
        return kStatusEngineFailed;
    }
}

extern "C" KALMO_API uint32_t kalmo_host_read_window(KALMO_HWND wnd, uint8_t *bgra, size_t capacity, int32_t *w,
                                                     int32_t *h) {
    try {
        switch (platform::readWindow(wnd, bgra, capacity, w, h)) {
        case platform::ReadResult::Ok: return kStatusOk;
        case platform::ReadResult::BufferTooSmall: return kStatusBufferFull;
        case platform::ReadResult::BadArgument: break;
        }
        return kStatusBadArgument;
    } catch (...) {
        return kStatusEngineFailed;
    }
}

extern "C" KALMO_API uint32_t kalmo_host_set_window_proc(KALMO_HWND wnd, kalmo_host_window_proc proc, void *user) {
    try {
        return statusOf(platform::setWindowProc(wnd, proc, user));
    } catch (...) {
        return kStatusEngineFailed;
    }
}

extern "C" KALMO_API uint32_t kalmo_host_reset_desktop(int32_t w, int32_t h, int32_t bpp) {
    try {
        if (!platform::resetDesktop(w, h, bpp)) return kStatusBadArgument;
        platform::resetDisplaySettings();
        return kStatusOk;
    } catch (...) {
        return kStatusEngineFailed;
    }
}

extern "C" KALMO_API int32_t kalmo_host_add_monitor(int32_t x, int32_t y, int32_t w, int32_t h, int32_t bpp) {
    try {
        return platform::addMonitor(x, y, w, h, bpp);
    } catch (...) {
        return -1;
    }
}

extern "C" KALMO_API uint32_t kalmo_host_change_display_mode(int32_t monitor, int32_t bpp) {
    try {
        return statusOf(platform::changeDisplayMode(monitor, bpp));
    } catch (...) {
        return kStatusEngineFailed;
    }
}
