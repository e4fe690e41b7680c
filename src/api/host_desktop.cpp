// Host-interface entry points for the virtual desktop's windows and monitors.
#include "api/library.h"
#include "kalmo_host.h"
#include "platform/display_device.h"
#include "platform/window_system.h"
#include "system/status.h"

using namespace kalmo;

namespace {

// A refusal by the platform, whatever its reason, reads as kStatusBadArgument here;
// kStatusEngineFailed is left for a call that was not let in or that threw.
uint32_t statusOf(bool ok) { return ok ? kStatusOk : kStatusBadArgument; }

}  // namespace

extern "C" KALMO_API KALMO_HWND kalmo_host_create_window(int32_t x, int32_t y, int32_t w, int32_t h, int32_t visible) {
    // The fallback is a null window: this function has no status to return, so a client cannot
    // tell an unloading library from a platform call that threw.
    return library::guardedCall<KALMO_HWND>(nullptr, [&]() -> KALMO_HWND {
        // Any nonzero value counts as visible, so 2 and -1 act like 1.
        return platform::createWindow(x, y, w, h, visible != 0);
    });
}

extern "C" KALMO_API uint32_t kalmo_host_destroy_window(KALMO_HWND wnd) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        return statusOf(platform::destroyWindow(wnd));
    });
}

extern "C" KALMO_API uint32_t kalmo_host_move_window(KALMO_HWND wnd, int32_t x, int32_t y, int32_t w, int32_t h) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        return statusOf(platform::moveWindow(wnd, x, y, w, h));
    });
}

extern "C" KALMO_API uint32_t kalmo_host_show_window(KALMO_HWND wnd, int32_t visible) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        return statusOf(platform::showWindow(wnd, visible != 0));
    });
}

extern "C" KALMO_API uint32_t kalmo_host_read_window(KALMO_HWND wnd, uint8_t *bgra, size_t capacity, int32_t *w,
                                                     int32_t *h) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        // A buffer that is too small gets its own status, so a client can tell it from a bad
        // argument. BadArgument leaves the switch for the return below it, which also catches a
        // value outside the listed cases.
        switch (platform::readWindow(wnd, bgra, capacity, w, h)) {
        case platform::ReadResult::Ok: return kStatusOk;
        case platform::ReadResult::BufferTooSmall: return kStatusBufferFull;
        case platform::ReadResult::BadArgument: break;
        }
        return kStatusBadArgument;
    });
}

extern "C" KALMO_API uint32_t kalmo_host_set_window_proc(KALMO_HWND wnd, kalmo_host_window_proc proc, void *user) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        return statusOf(platform::setWindowProc(wnd, proc, user));
    });
}

extern "C" KALMO_API uint32_t kalmo_host_reset_desktop(int32_t w, int32_t h, int32_t bpp) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        // The order matters: the display settings are reset after the new desktop is accepted, so
        // a refused size or depth leaves them as they were.
        if (!platform::resetDesktop(w, h, bpp)) return kStatusBadArgument;
        platform::resetDisplaySettings();
        return kStatusOk;
    });
}

extern "C" KALMO_API int32_t kalmo_host_add_monitor(int32_t x, int32_t y, int32_t w, int32_t h, int32_t bpp) {
    // The platform's number is passed on unchanged, so the fallback is -1 and not a status code,
    // which a client could take for a result.
    return library::guardedCall<int32_t>(-1, [&]() -> int32_t {
        return platform::addMonitor(x, y, w, h, bpp);
    });
}

extern "C" KALMO_API uint32_t kalmo_host_change_display_mode(int32_t monitor, int32_t bpp) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        return statusOf(platform::changeDisplayMode(monitor, bpp));
    });
}
