// What the presenter knows of the host windows: kept up to date by the desktop's observers on the
// drawing threads, taken out by the X thread. Lock order: the desktop's observer mutex, then the
// model lock; nothing that holds the model lock calls the window system or Xlib.
#pragma once

#include <cstdint>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/window_system.h"

namespace kalmo::platform::x11 {

// One of the two shared images a window of B,G,R,A layout is shown from, lent by the X thread.
// The observers write only the one not in flight; `missed` is what the other one has newer.
struct Segment {
    uint8_t *bits = nullptr;  // null: not lent
    size_t pitch = 0;
    bool busy = false;        // a put from it is in flight
    Rect missed;              // client coordinates
};

struct HostWindow {
    Rect rect;                      // client area, virtual-screen coordinates
    bool visible = false;
    int32_t width = 0, height = 0;  // of the backing image
    // While segments are lent they are the backing image and `backing` is empty; else B,G,R,A
    // rows, width * 4 bytes apart.
    std::vector<uint8_t> backing;
    Segment segments[2];
    int latest = 0;                 // the segment holding every change
    Rect dirty;                     // client coordinates changed since their put
    uint64_t pending = 0;           // changes waiting in dirty
    Rect exposed;                   // to repaint from the backing (no change of its own)
    uint64_t xid = 0;               // the X window, set by the X thread
};

// Thread-safe; the observers' calls never wait for X.
class Model {
public:
    // Observers (drawing threads).
    void onWindow(const WindowEvent &event) KALMO_EXCLUDES(m_lock);
    void onPixels(const WindowPixels &pixels) KALMO_EXCLUDES(m_lock);

    Mutex &lock() KALMO_RETURN_CAPABILITY(m_lock) { return m_lock; }
    std::map<WindowHandle, HostWindow> &windows() KALMO_REQUIRES(m_lock) { return m_windows; }
    // A put carried the window's pending changes: one put, the rest coalesced.
    void countPut(HostWindow *window) KALMO_REQUIRES(m_lock);
    // On a window of windows(), under the model lock. Two images of the window's size become its
    // backing: the backing's pixels are copied into both. False (nothing lent) when the size is
    // not the window's now.
    static bool lend(HostWindow *window, const Segment &first, const Segment &second, int32_t width, int32_t height);
    // The segments are the lender's again; the backing is made from the latest one.
    static void reclaim(HostWindow *window);
    static bool lent(const HostWindow &window) { return window.segments[0].bits != nullptr; }
    void clear() KALMO_REQUIRES(m_lock);

    struct Counters {
        uint64_t changes = 0, puts = 0, coalesced = 0;
    };
    Counters counters() KALMO_EXCLUDES(m_lock);

    // The X thread's wake-up descriptor (an eventfd), -1 before set.
    void setWakeDescriptor(int fd) { m_wakeFd = fd; }
    void wake();
    // On the X thread, before it reads the model after a wake.
    void woken();

private:
    void drop(HostWindow *window) KALMO_REQUIRES(m_lock);
    static void resize(HostWindow *window, int32_t width, int32_t height);
    // Where the next change of the window goes: a lent segment not in flight, brought up to
    // date first unless damage covers what it missed; else the backing.
    static uint8_t *target(HostWindow *window, const Rect &damage, size_t *pitch);

    Mutex m_lock;
    std::map<WindowHandle, HostWindow> m_windows KALMO_GUARDED_BY(m_lock);
    Counters m_counters KALMO_GUARDED_BY(m_lock);
    int m_wakeFd = -1;  // set before the observers are, fixed while they run
    std::atomic<bool> m_wakePending{false};
};

// The smallest rectangle holding both; an empty one adds nothing.
Rect unite(const Rect &a, const Rect &b);

}  // namespace kalmo::platform::x11
