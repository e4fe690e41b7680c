// Input a user would give an X window, sent to it by a test's own connection: a key pressed and
// released, and the window manager's close request.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kalmo::test {

inline void sendKey(Display *display, Window window, KeySym symbol) {
    XEvent key{};
    key.xkey.type = KeyPress;
    key.xkey.display = display;
    key.xkey.window = window;
    key.xkey.root = DefaultRootWindow(display);
    key.xkey.keycode = XKeysymToKeycode(display, symbol);
    key.xkey.same_screen = True;
    XSendEvent(display, window, False, KeyPressMask, &key);
    key.xkey.type = KeyRelease;
    XSendEvent(display, window, False, KeyReleaseMask, &key);
}

inline void sendClose(Display *display, Window window) {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &close);
}

}  // namespace kalmo::test
