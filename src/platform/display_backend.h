// Which display system the library draws on: the in-memory virtual desktop, or the system's own
// windows, GDI and DirectDraw (Windows builds). The choice covers the window queries and sends,
// the bitmap stretching and the display devices; creating, moving, showing, destroying and
// reading back windows, and the monitor management, always act on the virtual desktop (they are
// the host's).
#pragma once

#include <cstdint>

namespace kalmo::platform {

enum class DisplayBackend : int32_t { Virtual = 0, System = 1 };

// Whether this build has the backend: Virtual always, System on Windows only.
bool displayBackendAvailable(DisplayBackend backend);

// Chooses the backend of every later window-system, stretching and display-device call; false
// (nothing changed) for a backend this build lacks. Thread-safe, but switch only while nothing
// draws: windows, device contexts and devices of one backend mean nothing to the other.
// The default is System on Windows and Virtual elsewhere.
bool setDisplayBackend(DisplayBackend backend);
DisplayBackend displayBackend();

}  // namespace kalmo::platform
