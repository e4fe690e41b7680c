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

struct HostWindow {
    Rect rect;                      // client area, virtual-screen coordinates
    bool visible = false;
    int32_t width = 0, height = 0;  // of the backing image
    std::vector<uint8_t> backing;   // B,G,R,A rows, width * 4 bytes apart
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

    Mutex m_lock;
    std::map<WindowHandle, HostWindow> m_windows KALMO_GUARDED_BY(m_lock);
    Counters m_counters KALMO_GUARDED_BY(m_lock);
    int m_wakeFd = -1;  // set before the observers are, fixed while they run
    std::atomic<bool> m_wakePending{false};
};

// The smallest rectangle holding both; an empty one adds nothing.
Rect unite(const Rect &a, const Rect &b);

}  // namespace kalmo::platform::x11
