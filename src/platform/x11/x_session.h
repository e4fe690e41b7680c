// The presenter's X side: its display, one X window and one or two images per host window, the
// event loop.
// open, run and close run on the presenter's thread "kalmo-x11" alone, which is the only user of
// the display; requestStop, flush and the queries are thread-safe.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/x11/model.h"
#include "platform/x11/pixel_layout.h"
#include "platform/x11/presenter.h"
#include "platform/x11/x_image.h"

namespace kalmo::platform::x11 {

class Session {
public:
    using Raise = std::function<void(const PresenterEvent &)>;
    explicit Session(Raise raise) : m_raise(std::move(raise)) {}
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // ---- On "kalmo-x11" ----
    // Opens the display and checks its visual; false with reason() set.
    bool open(const std::string &name, bool useShm);
    // Follows the model until requestStop.
    void run();
    // Frees every X resource and closes the display (also after a failed open).
    void close();

    // ---- Any thread ----
    Model &model() { return m_model; }
    void requestStop() KALMO_EXCLUDES(m_controlLock);
    // See flushPresenter.
    bool flush(uint32_t timeoutMs) KALMO_EXCLUDES(m_controlLock);
    bool lost() const { return m_lostFlag.load(); }
    bool shm() const { return m_shm.load(); }
    int32_t depth() const { return m_depth.load(); }
    uint32_t windows() const { return m_windowCount.load(); }
    std::string reason() const KALMO_EXCLUDES(m_controlLock);

private:
    // One host window's X side.
    struct Shown {
        Window id = 0;
        Rect rect;                     // the geometry asked of the server last
        bool mapped = false;
        unsigned long configureSerial = 0;  // the request that set rect
        // images[0] alone is put from the host window's backing; two shared B,G,R,A images are
        // lent to the model as the backing itself (model.h), put without a copy.
        Image images[2];
    };
    struct Target {
        WindowHandle handle;
        Rect rect;
        bool visible;
    };
    struct Put {
        Window window;
        Image *image;
        Rect area;
    };

    bool fail(const std::string &reason);
    bool findVisual(bool useShm);
    bool stopRequested() KALMO_EXCLUDES(m_controlLock);
    void step();
    void handleEvents();
    void handle(XEvent &event);
    void onConfigure(const XConfigureEvent &event);
    void onExpose(const XExposeEvent &event);
    void onKey(XKeyEvent &event);
    std::map<WindowHandle, Shown>::iterator find(Window id);
    void reconcile();
    std::vector<Target> targets() KALMO_EXCLUDES(m_model.lock());
    void follow(Shown *shown, const Target &target);
    void createWindow(Shown *shown, const Target &target);
    void destroy(Shown *shown);
    void makeImages(Shown *shown, int32_t width, int32_t height);
    // The model gives back the images it was lent by window, before they change.
    void reclaim(WindowHandle window) KALMO_EXCLUDES(m_model.lock());
    std::vector<Put> takePuts() KALMO_EXCLUDES(m_model.lock());
    bool idle() KALMO_EXCLUDES(m_model.lock());
    void finishFlush() KALMO_EXCLUDES(m_controlLock);
    void loseDisplay() KALMO_EXCLUDES(m_controlLock);

    Raise m_raise;
    Model m_model;

    // ---- The thread's own ----
    Display *m_display = nullptr;
    Visual *m_visual = nullptr;
    int m_depthValue = 0;
    PixelLayout m_layout;
    bool m_useShm = false;
    int m_completionType = -1;  // the ShmCompletion event's type, -1 without shared memory
    GC m_gc = nullptr;
    Atom m_wmProtocols = 0, m_wmDelete = 0;
    int m_wakeFd = -1;
    bool m_lost = false;
    bool m_again = false;  // events or work left: poll without waiting
    std::map<WindowHandle, Shown> m_shown;

    // ---- Read anywhere ----
    std::atomic<bool> m_lostFlag{false};
    std::atomic<bool> m_shm{false};
    std::atomic<int32_t> m_depth{0};
    std::atomic<uint32_t> m_windowCount{0};

    // ---- Requests from other threads ----
    mutable Mutex m_controlLock;
    ConditionVariable m_flushed;
    bool m_stop KALMO_GUARDED_BY(m_controlLock) = false;
    uint64_t m_flushWanted KALMO_GUARDED_BY(m_controlLock) = 0;
    uint64_t m_flushDone KALMO_GUARDED_BY(m_controlLock) = 0;
    std::string m_reason KALMO_GUARDED_BY(m_controlLock);
};

}  // namespace kalmo::platform::x11
