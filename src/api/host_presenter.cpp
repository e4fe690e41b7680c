// Host-interface entry points for the presenter and the window event sink. This build has no
// presenter yet: turning one on is not supported, and there is nothing to flush or look up.
#include <cstring>

#include "api/library.h"
#include "kalmo_host.h"
#include "system/status.h"

using namespace kalmo;

extern "C" KALMO_API uint32_t kalmo_host_set_presenter(int32_t kind, const char *display, uint32_t flags) {
    (void)flags;
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        if (kind == KALMO_HOST_PRESENTER_NONE) return kStatusOk;
        if (kind != KALMO_HOST_PRESENTER_X11 || display == nullptr || display[0] == '\0') return kStatusBadArgument;
        return kStatusNotSupported;
    });
}

extern "C" KALMO_API uint32_t kalmo_host_presenter_flush(uint32_t timeout_ms) {
    (void)timeout_ms;
    return kStatusEngineFailed;
}

extern "C" KALMO_API uint64_t kalmo_host_presenter_window(KALMO_HWND wnd) {
    (void)wnd;
    return 0;
}

extern "C" KALMO_API uint32_t kalmo_host_get_presenter_info(kalmo_host_presenter_info *out) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        if (out == nullptr) return kStatusBadArgument;
        std::memset(out, 0, sizeof *out);
        return kStatusOk;
    });
}

extern "C" KALMO_API void kalmo_host_set_window_event_sink(kalmo_host_window_event_sink sink, void *user) {
    (void)sink;
    (void)user;
}
