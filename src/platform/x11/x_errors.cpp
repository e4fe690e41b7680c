// Chained Xlib error and I/O-error handlers (see x_errors.h).
#include "platform/x11/x_errors.h"

#include <atomic>

namespace kalmo::platform::x11 {

namespace {

std::atomic<Display *> g_watched{nullptr};
std::atomic<bool> g_lost{false};
std::atomic<int> g_lastError{0};
// Previous handlers, written before ours are installed and read only while ours are.
std::atomic<XErrorHandler> g_previousError{nullptr};
std::atomic<XIOErrorHandler> g_previousIo{nullptr};

int onError(Display *display, XErrorEvent *event) {
    if (display == g_watched.load()) {
        g_lastError.store(event->error_code);
        return 0;
    }
    XErrorHandler previous = g_previousError.load();
    return previous != nullptr ? previous(display, event) : 0;
}

int onIoError(Display *display) {
    if (display == g_watched.load()) {
        g_lost.store(true);
        return 0;
    }
    XIOErrorHandler previous = g_previousIo.load();
    return previous != nullptr ? previous(display) : 0;
}

// Returning makes Xlib return from the call that met the broken connection.
void onIoErrorExit(Display *, void *) { g_lost.store(true); }

}  // namespace

void installErrorHandlers() {
    g_lost.store(false);
    g_lastError.store(0);
    XErrorHandler previousError = XSetErrorHandler(&onError);
    XIOErrorHandler previousIo = XSetIOErrorHandler(&onIoError);
    // A handler left installed by an earlier session is ours: keep what came before it.
    if (previousError != &onError) g_previousError.store(previousError);
    if (previousIo != &onIoError) g_previousIo.store(previousIo);
}

void watchDisplay(Display *display) {
    if (display != nullptr) XSetIOErrorExitHandler(display, &onIoErrorExit, nullptr);
    g_watched.store(display);
}

bool displayLost() { return g_lost.load(); }

int takeDisplayError() { return g_lastError.exchange(0); }

void restoreErrorHandlers() {
    g_watched.store(nullptr);
    // Someone who installed handlers after ours keeps them; ours then only pass calls on.
    XErrorHandler current = XSetErrorHandler(g_previousError.load());
    if (current != &onError) XSetErrorHandler(current);
    XIOErrorHandler currentIo = XSetIOErrorHandler(g_previousIo.load());
    if (currentIo != &onIoError) XSetIOErrorHandler(currentIo);
}

}  // namespace kalmo::platform::x11
