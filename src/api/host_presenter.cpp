// Host-interface entry points for the presenter and the window event sink: argument checks and
// status codes here, the presenter itself in src/platform/x11/. A build without X answers that
// turning one on is not supported, and has nothing to flush or look up.
#include <cstring>

#include "api/library.h"
#include "kalmo_host.h"
#include "system/status.h"

#if KALMO_X11
#include "platform/x11/presenter.h"
#endif

using namespace kalmo;

#if KALMO_X11

namespace x11 = kalmo::platform::x11;

namespace {

// A presenter that is already on has its own status, so a client can tell a repeated start from a
// failed one. The two cases that break share kStatusEngineFailed.
uint32_t statusOf(x11::StartResult result) {
    switch (result) {
        case x11::StartResult::Ok: return kStatusOk;
        case x11::StartResult::Already: return kStatusAlready;
        case x11::StartResult::Failed:
        case x11::StartResult::OnOwnThread: break;
    }
    return kStatusEngineFailed;
}

// The client gets a pointer to a local copy that is gone once the sink returns, so a sink that
// needs the event later must copy it. The empty braces zero whatever field is not set below.
void toClient(kalmo_host_window_event_sink sink, void *user, const x11::PresenterEvent &event) {
    kalmo_host_window_event out{};
    out.window = event.window;
    out.kind = static_cast<int32_t>(event.kind);
    out.key = event.key;
    out.width = event.width;
    out.height = event.height;
    sink(user, &out);
}

}  // namespace

// Not wrapped in guardedCall: the unload step calls this after it has begun refusing entries, so a
// guarded body would be skipped.
void library::EndPresenter() { x11::shutdownPresenter(); }

extern "C" KALMO_API uint32_t kalmo_host_set_presenter(int32_t kind, const char *display, uint32_t flags) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        // Turning the presenter off comes before the argument check, so display may be null and
        // flags are ignored.
        if (kind == KALMO_HOST_PRESENTER_NONE) {
            return x11::stopPresenter() == x11::StopResult::Ok ? kStatusOk : kStatusEngineFailed;
        }
        if (kind != KALMO_HOST_PRESENTER_X11 || display == nullptr || display[0] == '\0') return kStatusBadArgument;
        // The flag says no while the parameter says yes: flags of 0 pass true, and a set NO_SHM
        // bit passes false. Other bits are ignored.
        return statusOf(x11::startPresenter(display, (flags & KALMO_HOST_PRESENTER_NO_SHM) == 0));
    });
}

extern "C" KALMO_API uint32_t kalmo_host_presenter_flush(uint32_t timeout_ms) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        return x11::flushPresenter(timeout_ms) ? kStatusOk : kStatusEngineFailed;
    });
}

extern "C" KALMO_API uint64_t kalmo_host_presenter_window(KALMO_HWND wnd) {
    return library::guardedCall<uint64_t>(0, [&]() -> uint64_t { return x11::presenterWindow(wnd); });
}

extern "C" KALMO_API uint32_t kalmo_host_get_presenter_info(kalmo_host_presenter_info *out) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        if (out == nullptr) return kStatusBadArgument;
        // One snapshot feeds every field and is taken before out is touched, so an exception here
        // leaves the client's struct unchanged.
        const x11::PresenterInfo info = x11::presenterInfo();
        std::memset(out, 0, sizeof *out);
        out->kind = info.on ? KALMO_HOST_PRESENTER_X11 : KALMO_HOST_PRESENTER_NONE;
        out->lost = info.lost ? 1 : 0;
        out->shm = info.shm ? 1 : 0;
        out->depth = info.depth;
        out->windows = info.windows;
        out->changes = info.changes;
        out->puts = info.puts;
        out->coalesced = info.coalesced;
        // Copies at most one byte less than the array holds; the memset above supplies the
        // terminator. In an array of 8, a reason of 10 characters would keep its first 7.
        std::strncpy(out->reason, info.reason.c_str(), sizeof out->reason - 1);
        return kStatusOk;
    });
}

extern "C" KALMO_API void kalmo_host_set_window_event_sink(kalmo_host_window_event_sink sink, void *user) {
    // The bool is dropped because the function returns void, so a client does not learn that its
    // sink was not set.
    library::guardedCall<bool>(false, [&]() -> bool {
        // Null is passed on as null; wrapped in the lambda below it would look like a real sink,
        // and the first event would call through a null pointer.
        if (sink == nullptr) return x11::setPresenterEventSink(nullptr);
        // Sink and user are captured by value because the lambda outlives this call. What user
        // points to is not copied, so the client must keep it alive while the sink is set.
        return x11::setPresenterEventSink(
            [sink, user](const x11::PresenterEvent &event) { toClient(sink, user, event); });
    });
}

#else  // no X in this build

// Defined empty so that the unload step can call it in either build.
void library::EndPresenter() {}

extern "C" KALMO_API uint32_t kalmo_host_set_presenter(int32_t kind, const char *display, uint32_t flags) {
    (void)flags;
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        if (kind == KALMO_HOST_PRESENTER_NONE) return kStatusOk;
        // Same argument check as in the X build, so a bad kind or an empty display gets the same
        // status in both, and a well-formed request gets kStatusNotSupported.
        if (kind != KALMO_HOST_PRESENTER_X11 || display == nullptr || display[0] == '\0') return kStatusBadArgument;
        return kStatusNotSupported;
    });
}

extern "C" KALMO_API uint32_t kalmo_host_presenter_flush(uint32_t timeout_ms) {
    (void)timeout_ms;
    // A constant that touches no service needs no guardedCall; an unloading library would give the
    // same answer.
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

#endif
