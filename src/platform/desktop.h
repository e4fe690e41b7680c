// The in-memory virtual desktop behind the window system: monitor frame buffers and the window
// registry. The desktop lock guards the registry and the monitors' geometry; each monitor's
// pixel lock its frame buffer's bytes while the desktop lock is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/mutex.h"
#include "platform/resident.h"
#include "platform/window_system.h"

namespace kalmo::platform {

// Thread-safe. The desktop lock is never held while a window procedure or an observer runs.
// Lock order: observer lock, then the observers' own locks, then the desktop lock, then pixel
// locks in monitor order, then nothing.
class Desktop {
public:
    static Desktop &instance();
    // Library unload, once nothing draws any more: frees the monitors and windows.
    static void shutdown();

    struct Monitor {
        Rect rect;
        int32_t bpp = 32;
        int32_t pitch = 0;
        uint64_t modeGeneration = 0;
        std::vector<uint8_t> pixels;
        // Held to read or write pixels while the desktop lock is only shared.
        std::unique_ptr<std::mutex> pixelLock = std::make_unique<std::mutex>();
    };
    // A monitor as a draw sees it.
    struct MonitorLayout {
        Rect rect;
        int32_t bpp = 32;
        uint64_t modeGeneration = 0;
    };
    // Where a draw lands, read at one generation.
    struct Layout {
        uint64_t generation = 0;
        std::vector<MonitorLayout> monitors;
        bool windowKnown = false;  // the window asked about exists
        bool windowVisible = false;
        Rect window;
    };
    // Finished pixels for one monitor, in its format: rect.height() rows of rect.width() pixels,
    // pitch bytes apart.
    struct Rows {
        size_t monitor = 0;
        Rect rect;  // virtual-screen coordinates, inside the monitor
        const uint8_t *bits = nullptr;
        size_t pitch = 0;
    };

    struct WindowState {
        Rect rect;  // window = client rectangle, virtual-screen coordinates
        bool visible = false;
    };

    // Direct pixel work under the desktop lock (bitmap stretching, the display device): all it
    // reads and writes is atomic to read-backs and window changes. Changed areas are reported to
    // the pixel observer when the access ends, after the lock is released. Not re-entrant: no
    // window-system call may be made while one is alive on the same thread.
    // The access holds the lock exclusively for its life, which the analysis cannot see inside
    // its own members: they are exempt.
    class KALMO_SCOPED_CAPABILITY PixelAccess {
    public:
        explicit PixelAccess(Desktop &desktop) KALMO_ACQUIRE(desktop.m_mutex);
        ~PixelAccess() KALMO_RELEASE();
        PixelAccess(const PixelAccess &) = delete;
        PixelAccess &operator=(const PixelAccess &) = delete;

        bool window(WindowHandle handle, WindowState *out) const KALMO_NO_THREAD_SAFETY_ANALYSIS;
        std::vector<Monitor> &monitors() KALMO_NO_THREAD_SAFETY_ANALYSIS { return m_desktop.m_monitors; }
        // The two steps of a draw (see layout and commit), here with nothing able to change.
        Layout layout(WindowHandle window) const KALMO_NO_THREAD_SAFETY_ANALYSIS {
            return m_desktop.layoutLocked(window);
        }
        void write(const std::vector<Rows> &rows) KALMO_NO_THREAD_SAFETY_ANALYSIS {
            m_desktop.writeLocked(rows, &m_changed);
        }
        // Screen area whose pixels this access changed.
        void changed(const Rect &screen) { m_changed.push_back(screen); }

    private:
        Desktop &m_desktop;
        std::vector<Rect> m_changed;
    };

    // The two steps of a draw made outside every lock: the layout (window may be null), then,
    // once the pixels are computed, their rows, written only if the generation is still the
    // layout's (false: nothing written; lay out again). Each monitor's rows are written under its
    // pixel lock at once, so read-backs and observers see whole draws.
    Layout layout(WindowHandle window) const;
    bool commit(uint64_t generation, const std::vector<Rows> &rows);

    WindowHandle create(const Rect &rect, bool visible);
    bool destroy(WindowHandle handle);
    bool move(WindowHandle handle, const Rect &rect);
    bool show(WindowHandle handle, bool visible);
    bool setProc(WindowHandle handle, WindowProc proc, void *user);
    bool send(WindowHandle handle, uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t *result);
    bool state(WindowHandle handle, WindowState *out);
    bool invalidate(WindowHandle handle);
    bool update(WindowHandle handle);

    MonitorHandle monitorOf(WindowHandle handle);
    MonitorHandle monitorAt(int32_t index);
    int32_t monitorCount();
    bool monitorInfo(MonitorHandle monitor, MonitorInfo *out);
    int32_t addMonitor(const Rect &rect, int32_t bpp);
    bool changeMode(int32_t index, int32_t bpp);
    bool reset(int32_t width, int32_t height, int32_t bpp);

    ReadResult read(WindowHandle handle, uint8_t *bgra, size_t capacity, int32_t *width, int32_t *height);
    void setObserver(PixelObserver pixels, WindowObserver windows);
    // Raised inside every change of a window's geometry or visibility, of the windows that exist,
    // of the monitors or of a display mode, before the change's lock is released.
    uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }

private:
    struct WindowSlot {
        uint32_t generation = 1;
        bool alive = false;
        bool visible = false;
        bool invalid = false;
        Rect rect;
        WindowProc proc = nullptr;
        void *user = nullptr;
    };
    // What a change leaves for the observers, recorded under the desktop lock while observed and
    // told after it is released, with the window's state and pixels as they are then.
    struct Notice {
        bool event = false;  // else pixels
        WindowEventKind kind = WindowEventKind::Created;  // events only
        WindowHandle handle = nullptr;
        Rect damage;  // pixels: virtual-screen coordinates, inside the window when recorded
    };
    using Notices = std::vector<Notice>;

    Desktop();
    friend class Resident<Desktop>;
    WindowSlot *findLocked(WindowHandle handle) KALMO_REQUIRES_SHARED(m_mutex);
    const WindowSlot *findLocked(WindowHandle handle) const KALMO_REQUIRES_SHARED(m_mutex);
    WindowHandle handleOf(size_t index) const KALMO_REQUIRES_SHARED(m_mutex);
    int32_t monitorIndexLocked(MonitorHandle monitor) const KALMO_REQUIRES_SHARED(m_mutex);
    void fillLocked(const Rect &screen, uint8_t level) KALMO_REQUIRES(m_mutex);
    // Takes the pixel locks itself; rows of screen.width() pixels, pitch bytes apart.
    void readLocked(const Rect &screen, uint8_t *bgra, size_t pitch) const KALMO_REQUIRES_SHARED(m_mutex);
    // Zeroes the pixels of screen (laid out as readLocked's) that no monitor covers.
    void clearUncoveredLocked(const Rect &screen, uint8_t *bgra, size_t pitch) const KALMO_REQUIRES_SHARED(m_mutex);
    // Record notices while observed; out of memory drops them (the observers miss that change).
    void eventLocked(Notices *notices, WindowEventKind kind, WindowHandle handle) const KALMO_REQUIRES_SHARED(m_mutex);
    void damageLocked(Notices *notices, const Rect *changed, size_t count) const KALMO_REQUIRES_SHARED(m_mutex);
    void damageLocked(Notices *notices, const std::vector<Rect> &changed) const KALMO_REQUIRES_SHARED(m_mutex) {
        damageLocked(notices, changed.data(), changed.size());
    }
    void damageLocked(Notices *notices, std::initializer_list<Rect> changed) const KALMO_REQUIRES_SHARED(m_mutex) {
        damageLocked(notices, changed.begin(), changed.size());
    }
    // Created for every window, then the whole client area of each visible one.
    void presentLocked(Notices *notices) const KALMO_REQUIRES_SHARED(m_mutex);
    void deliver(Notices notices) KALMO_EXCLUDES(m_mutex, m_observerMutex);
    void deliverHeld(Notices notices) KALMO_REQUIRES(m_observerMutex) KALMO_EXCLUDES(m_mutex);
    bool tellEvent(const Notice &notice) KALMO_REQUIRES(m_observerMutex) KALMO_EXCLUDES(m_mutex);
    void tellPixels(const Notice &notice) KALMO_REQUIRES(m_observerMutex) KALMO_EXCLUDES(m_mutex);
    // WindowPixels::copy.
    bool copyPixels(WindowHandle handle, int32_t width, int32_t height, const Rect &damage, uint8_t *dst,
                    size_t pitch) const KALMO_EXCLUDES(m_mutex);
    void resetLocked(int32_t width, int32_t height, int32_t bpp) KALMO_REQUIRES(m_mutex);
    Layout layoutLocked(WindowHandle window) const KALMO_REQUIRES_SHARED(m_mutex);
    // Takes the pixel locks itself; adds what it wrote to *changed.
    void writeLocked(const std::vector<Rows> &rows, std::vector<Rect> *changed) KALMO_REQUIRES_SHARED(m_mutex);
    void changedLocked() KALMO_REQUIRES(m_mutex) { m_generation.fetch_add(1, std::memory_order_acq_rel); }

    // ---- Under the desktop lock: exclusive to change, shared to read ----
    mutable SharedMutex m_mutex;
    std::vector<Monitor> m_monitors KALMO_GUARDED_BY(m_mutex);  // pixels: see Monitor::pixelLock
    std::vector<WindowSlot> m_windows KALMO_GUARDED_BY(m_mutex);
    uint32_t m_monitorEpoch KALMO_GUARDED_BY(m_mutex) = 1;  // bumped by a reset: old monitor handles go stale
    uint64_t m_nextModeGeneration KALMO_GUARDED_BY(m_mutex) = 1;
    bool m_observed KALMO_GUARDED_BY(m_mutex) = false;  // notices are recorded only when observed

    // ---- Any thread (atomic), raised with the desktop lock held exclusively ----
    std::atomic<uint64_t> m_generation{1};

    // ---- Under the observer lock, which serialises observer calls against the setter ----
    Mutex m_observerMutex;
    PixelObserver m_pixelObserver KALMO_GUARDED_BY(m_observerMutex);
    WindowObserver m_windowObserver KALMO_GUARDED_BY(m_observerMutex);
};

}  // namespace kalmo::platform
