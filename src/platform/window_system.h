// Window system: windows, monitors, synchronous messages, painting. The queries, sends and
// painting act on the display backend in use (display_backend.h): the virtual desktop, or the
// system's HWNDs and HMONITORs. Creating, moving, showing, destroying, procedures, read-back and
// monitor management are the host's and always act on the virtual desktop.
// Every function is thread-safe; a stale or unknown handle makes each call fail (false, null).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kalmo::platform {

// Registry entries (slot index + generation), never addresses.
using WindowHandle = void *;
using MonitorHandle = void *;

// Edges in pixels; right and bottom are exclusive.
struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int64_t width() const { return int64_t{right} - left; }
    int64_t height() const { return int64_t{bottom} - top; }
    bool empty() const { return width() <= 0 || height() <= 0; }
};
bool operator==(const Rect &a, const Rect &b);
Rect intersect(const Rect &a, const Rect &b);

// Same shape as kalmo_host_window_proc; runs on the sending thread, no desktop lock held.
using WindowProc = intptr_t (*)(void *user, WindowHandle window, uint32_t message, uintptr_t wparam,
                                intptr_t lparam);

// Smallest and largest window and monitor side in pixels.
constexpr int32_t kMinSide = 1;
constexpr int32_t kMaxSide = 8192;

// Null on a side outside kMinSide..kMaxSide or when the registry is full. The rectangle is in
// virtual-screen coordinates; host windows are borderless, so window and client rectangles agree.
WindowHandle createWindow(int32_t x, int32_t y, int32_t width, int32_t height, bool visible);
bool destroyWindow(WindowHandle window);
bool moveWindow(WindowHandle window, int32_t x, int32_t y, int32_t width, int32_t height);
bool showWindow(WindowHandle window, bool visible);
bool setWindowProc(WindowHandle window, WindowProc proc, void *user);

// Sends a message synchronously: the window's procedure runs on the calling thread and its
// result is stored in *result (0 without a procedure). False for an unknown or destroyed window.
bool sendWindowMessage(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam,
                       intptr_t *result);

bool isWindowVisible(WindowHandle window);        // false for an unknown window
// The client area in virtual-screen coordinates (for a framed system window: without its frame).
bool getWindowRect(WindowHandle window, Rect *out);
bool getClientRect(WindowHandle window, Rect *out);  // 0, 0, width, height

// Marks the client area for repainting; updateWindow then fills it with the background if the
// window is visible. invalidate + update is the renderers' "erase the window now". Neither waits
// for a system window's owner: it paints at its next pump.
bool invalidateWindow(WindowHandle window);
bool updateWindow(WindowHandle window);

// The monitor sharing the largest area with the window (the earlier one on ties), or null.
MonitorHandle monitorFromWindow(WindowHandle window);
// Null for an index without a monitor; handles of removed monitors go stale at a reset.
MonitorHandle monitorAt(int32_t index);
int32_t monitorCount();

struct MonitorInfo {
    int32_t index = -1;            // 0: primary
    Rect rect;                     // virtual-screen coordinates
    int32_t bpp = 0;               // 32, 24, 16 or 15
    uint8_t *frameBuffer = nullptr;  // top-down rows; valid until the next mode change or reset,
                                   // to be touched only inside a Desktop::PixelAccess; null
                                   // where the system keeps the pixels
    int32_t pitch = 0;             // bytes per row
    uint64_t modeGeneration = 0;   // changes with every mode change and reset
};
bool getMonitorInfo(MonitorHandle monitor, MonitorInfo *out);

// A number that changes with every change of window geometry or visibility, of the windows that
// exist, of the monitors or of a display mode: an answer about windows and monitors taken while
// it read g still holds while it reads g. Read it before asking. Backends that cannot tell give a
// new number at every call, so nothing is kept.
uint64_t windowSystemGeneration();

// Monitor management (host interface). addMonitor gives the new index or -1 (bad size or depth,
// overlap with a monitor). changeDisplayMode remakes the frame buffer zeroed in the new depth
// and repaints the visible windows on it. resetDesktop leaves one primary of the given size and
// depth at 0,0 and destroys every window.
int32_t addMonitor(int32_t x, int32_t y, int32_t width, int32_t height, int32_t bpp);
bool changeDisplayMode(int32_t index, int32_t bpp);
bool resetDesktop(int32_t width, int32_t height, int32_t bpp);

enum class ReadResult { Ok, BadArgument, BufferTooSmall };
// The client area as top-down B,G,R,A rows (alpha 255 on a monitor, all 0 off every monitor).
// Sizes are stored whenever the window is known; the buffer needs width × height × 4 bytes.
ReadResult readWindow(WindowHandle window, uint8_t *bgra, size_t capacity, int32_t *width, int32_t *height);

// Seam for a presenter: window events and pixel changes of the virtual desktop.
//
// What happened to a window. Told with the window's state as it is at the time of the call, so an
// observer that makes its own state equal to each event's stays right whatever the order of
// concurrent changes.
enum class WindowEventKind { Created, Moved, Shown, Hidden, Destroyed, DesktopReset };
struct WindowEvent {
    WindowEventKind kind;
    WindowHandle window;  // null for DesktopReset (every window is gone, none told apart)
    bool alive;           // the window exists now (false after Destroyed, or if destroyed since)
    bool visible;         // now
    Rect rect;            // now: client area in virtual-screen coordinates
};
// A change of a visible window's client pixels.
struct WindowPixels {
    WindowHandle window;
    int32_t width, height;  // the client size now
    Rect damage;            // client coordinates, non-empty, inside 0,0,width,height
    // Copies the window's CURRENT pixels of `damage` as top-down B,G,R,A rows (alpha as
    // readWindow gives it) to dst, pitch bytes apart (row 0 = damage.top). Takes the desktop's
    // shared lock and the pixel locks itself; valid only during the observer call. False, nothing
    // written, when the window is gone, hidden or has another size now (or dst is null, or pitch
    // is below damage.width() × 4).
    std::function<bool(uint8_t *dst, size_t pitch)> copy;
};
using PixelObserver = std::function<void(const WindowPixels &)>;
using WindowObserver = std::function<void(const WindowEvent &)>;
// Both called on the thread that made the change, with no desktop lock held, serialised with each
// other and against the setter (one observer mutex); once the setter returns the old ones are not
// called again. Observers must not set observers nor change windows or monitors (that waits for
// the observer mutex they run under); an exception they throw is swallowed. Setting
// non-empty observers first tells the present state, before any later change: a Created event for
// every existing window in registry order, then for each visible one its whole client area as
// pixels. A DesktopReset is followed the same way by the windows that exist when it is told
// (made since the reset by other threads), so dropping everything at a reset never loses one.
// Only visible windows whose rectangle meets a changed area are told pixels, the damage being the
// bounding box of what one change touched inside the window; events: create (Created, then
// pixels if visible), move (Moved, then pixels if visible), show (Shown or Hidden when the
// visibility changes, pixels when visible), destroy (Destroyed), reset (DesktopReset), mode
// change and added monitor (pixels of the visible windows on the monitor). Drawing over or
// uncovering a window tells that window's pixels too. Empty functions: none.
void setPixelObserver(PixelObserver pixels, WindowObserver windows = nullptr);

}  // namespace kalmo::platform
