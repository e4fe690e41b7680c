// Process-wide Xlib error handlers while the presenter is on. Xlib's own handlers end the process
// on any protocol error or a broken connection; these keep it alive for the presenter's display
// and hand every other display to the handlers that were installed before.
#pragma once

#include <X11/Xlib.h>

namespace kalmo::platform::x11 {

// Installs the handlers (any thread, once per presenter session, before its display opens).
void installErrorHandlers();
// The display whose errors are ours; null: none. Also sets its I/O-error exit handler, so a
// broken connection returns to the failing call instead of ending the process.
void watchDisplay(Display *display);
// The connection of the watched display broke (an I/O error reached the handler).
bool displayLost();
// The error code of the last protocol error on the watched display since the last call, 0 none.
int takeDisplayError();
// Puts the previous handlers back where ours are still installed; forgets the display.
void restoreErrorHandlers();

}  // namespace kalmo::platform::x11
