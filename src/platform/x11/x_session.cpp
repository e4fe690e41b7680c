// The presenter's X side (x_session.h): the display, its windows, images and events.
#include "platform/x11/x_session.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/x11/x_errors.h"

namespace kalmo::platform::x11 {

namespace {

// The bits per pixel of the display's images of this depth, 0 if none is listed.
int bitsPerPixel(Display *display, int depth) {
    int count = 0;
    XPixmapFormatValues *formats = XListPixmapFormats(display, &count);
    int bits = 0;
    for (int i = 0; i < count; ++i) {
        // Depth and storage size differ: displays of depth 24 commonly list 32 bits per pixel. The
        // storage size is what the pixel layout needs.
        if (formats[i].depth == depth) bits = formats[i].bits_per_pixel;
    }
    if (formats != nullptr) XFree(formats);
    return bits;
}

// Named keys are matched by keysym; anything else counts only as a single ASCII character,
// returned as its code, so "a" gives 97. 0 means no key, and onKey drops it.
int32_t keyOf(KeySym sym, const char *text, int length) {
    switch (sym) {
        case XK_Left: return kKeyLeft;
        case XK_Right: return kKeyRight;
        case XK_Up: return kKeyUp;
        case XK_Down: return kKeyDown;
        case XK_Page_Up: return kKeyPageUp;
        case XK_Page_Down: return kKeyPageDown;
        default: break;
    }
    // The cast matters where char is signed: a byte such as 0xE9 would be negative there and pass
    // a plain comparison with 0x80.
    if (length == 1 && static_cast<unsigned char>(text[0]) < 0x80) return text[0];
    return 0;
}

bool sizeAllowed(int width, int height) {
    return width >= kMinSide && width <= kMaxSide && height >= kMinSide && height <= kMaxSide;
}

}  // namespace

// ---- Opening and closing ----

bool Session::fail(const std::string &reason) {
    // The result is false in every case, so a failing step can record its reason and return in one
    // statement.
    MutexLocker guard(m_controlLock);
    m_reason = reason;
    return false;
}

// A failure at any step leaves the earlier ones in place; close() releases whatever was reached.
// The handlers go in before the connection is opened, and the display is watched before the first
// requests, so that their errors are recorded instead of reaching the previous handlers.
bool Session::open(const std::string &name, bool useShm) {
    installErrorHandlers();
    m_display = XOpenDisplay(name.c_str());
    if (m_display == nullptr) return fail("cannot open display \"" + name + "\"");
    watchDisplay(m_display);
    if (!findVisual(useShm)) return false;
    const Window root = DefaultRootWindow(m_display);
    m_gc = XCreateGC(m_display, root, 0, nullptr);
    m_wmProtocols = XInternAtom(m_display, "WM_PROTOCOLS", False);
    m_wmDelete = XInternAtom(m_display, "WM_DELETE_WINDOW", False);
    // The requests above may still sit in Xlib's buffer. The round trip sends them, so a broken
    // connection shows in the check below.
    XSync(m_display, False);
    if (displayLost()) return fail("the connection to the display broke while setting up");
    // run() polls this descriptor next to the X connection, which lets other threads end a wait
    // that has no timeout.
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) return fail("no wake-up descriptor");
    m_model.setWakeDescriptor(m_wakeFd);
    return true;
}

bool Session::findVisual(bool useShm) {
    const int screen = DefaultScreen(m_display);
    m_visual = DefaultVisual(m_display, screen);
    m_depthValue = DefaultDepth(m_display, screen);
    XVisualInfo wanted{};
    // The class and the colour masks are looked up by visual id through XGetVisualInfo, because
    // Xlib treats Visual itself as opaque. They are copied out before the list is freed.
    wanted.visualid = XVisualIDFromVisual(m_visual);
    int count = 0;
    XVisualInfo *info = XGetVisualInfo(m_display, VisualIDMask, &wanted, &count);
    if (info == nullptr) return fail("the display's default visual is not listed");
    const int visualClass = info->c_class;
    const unsigned long red = info->red_mask, green = info->green_mask, blue = info->blue_mask;
    XFree(info);
    if (visualClass != TrueColor || (m_depthValue != 24 && m_depthValue != 16)) {
        char text[120];
        std::snprintf(text, sizeof text, "no usable visual: the default is class %d of depth %d, not TrueColor 24 or 16",
                      visualClass, m_depthValue);
        return fail(text);
    }
    // makeLayout answers with null when it can describe the pixels, otherwise with the text of its
    // refusal, which becomes part of the reason.
    const char *refused = makeLayout(bitsPerPixel(m_display, m_depthValue), ImageByteOrder(m_display) == MSBFirst, red,
                                     green, blue, &m_layout);
    if (refused != nullptr) return fail(std::string("no usable visual: ") + refused);
    m_depth.store(m_depthValue);
    // XShmQueryVersion would print a complaint where the extension is missing.
    int opcode = 0, firstEvent = 0, firstError = 0;
    if (useShm && XQueryExtension(m_display, "MIT-SHM", &opcode, &firstEvent, &firstError)) {
        m_useShm = true;
        // Extension events have no fixed number: the server assigns the extension a base, and the
        // completion type is counted from it. Without the extension the type stays -1, which no
        // event carries.
        m_completionType = firstEvent + ShmCompletion;
    }
    // m_useShm belongs to this thread alone; other threads read this atomic copy, so the two must
    // change together, as in makeImages.
    m_shm.store(m_useShm);
    return true;
}

void Session::close() {
    // Lent images are the backing of model windows, so the model gives them back before destroy()
    // frees their memory. The other order would leave host windows pointing at unmapped rows.
    for (auto &entry : m_shown) reclaim(entry.first);
    for (auto &entry : m_shown) destroy(&entry.second);
    m_shown.clear();
    m_windowCount.store(0);
    // Null after an open that never connected; the descriptor and the handlers below are still
    // dealt with.
    if (m_display != nullptr) {
        if (m_gc != nullptr) XFreeGC(m_display, m_gc);
        if (!displayLost()) XSync(m_display, False);
        XCloseDisplay(m_display);
        m_display = nullptr;
    }
    // Comes after XCloseDisplay, since closing can itself meet errors on this display, and they
    // must still find our handlers.
    restoreErrorHandlers();
    if (m_wakeFd >= 0) ::close(m_wakeFd);
    m_wakeFd = -1;
    m_shm.store(false);
}

// ---- Requests of other threads ----

void Session::requestStop() {
    {
        // Set under the lock that flush() waits with, so a waiter cannot check its condition, miss
        // the change and then sleep through the notification.
        MutexLocker guard(m_controlLock);
        m_stop = true;
    }
    m_flushed.notifyAll();
    // The notification above reaches threads in flush(); this wakes the loop, which may be asleep
    // in poll.
    m_model.wake();
}

bool Session::stopRequested() {
    MutexLocker guard(m_controlLock);
    return m_stop;
}

bool Session::flush(uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    UniqueLocker guard(m_controlLock);
    // Each caller takes the next number and waits until m_flushDone reaches it. With 4 wanted so
    // far the ticket is 5; one finished pass for 7 releases tickets 5, 6 and 7 together.
    const uint64_t ticket = ++m_flushWanted;
    m_model.wake();
    m_flushed.waitUntil(guard, deadline, [&]() KALMO_REQUIRES(m_controlLock) {
        return m_flushDone >= ticket || m_stop || m_lostFlag.load();
    });
    // The wait also ends on a timeout, a stop or a lost display, so the outcome is read again
    // here: only a finished ticket on a live connection counts as success.
    return m_flushDone >= ticket && !m_lostFlag.load();
}

std::string Session::reason() const {
    MutexLocker guard(m_controlLock);
    return m_reason;
}

// ---- The loop ----

void Session::run() {
    pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    while (!stopRequested()) {
        m_again = false;
        if (!m_lost) step();
        if (!m_lost && displayLost()) loseDisplay();
        if (!m_lost) {
            // Requests are buffered on our side; without the flush they could stay there while the
            // loop sleeps in poll.
            XFlush(m_display);
            // Xlib may already have read events off the socket into its own queue. Poll would then
            // see a quiet socket and sleep on them, so it is called with a zero timeout instead.
            if (XEventsQueued(m_display, QueuedAlready) > 0) m_again = true;
        }
        // Poll ignores a negative descriptor. After a loss the thread thus waits on the wake-up
        // descriptor alone until a stop is requested, without spinning on the dead connection.
        fds[0].fd = m_lost ? -1 : ConnectionNumber(m_display);
        if (::poll(fds, 2, m_again ? 0 : -1) > 0 && (fds[1].revents & POLLIN) != 0) m_model.woken();
    }
}

// Events go first: a completion handled here frees its image, so reconcile() can put that window
// again in the same pass. The connection is checked after each part because Xlib calls return
// normally after a loss.
void Session::step() {
    handleEvents();
    if (displayLost()) return;
    reconcile();
    if (displayLost()) return;
    finishFlush();
}

// Runs once, as run() skips its steps once m_lost is set. The reason is stored before the flag, so
// a thread that sees lost() also finds the reason.
void Session::loseDisplay() {
    m_lost = true;
    {
        MutexLocker guard(m_controlLock);
        m_reason = "the connection to the display was lost";
    }
    m_lostFlag.store(true);
    m_flushed.notifyAll();
    PresenterEvent event;
    event.kind = PresenterEvent::Kind::Lost;
    m_raise(event);
}

// ---- Events ----

void Session::handleEvents() {
    while (!displayLost() && XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        handle(event);
    }
}

// The map is keyed by host window while events name X windows, hence the search through the
// values.
std::map<WindowHandle, Session::Shown>::iterator Session::find(Window id) {
    return std::find_if(m_shown.begin(), m_shown.end(), [id](const auto &entry) { return entry.second.id == id; });
}

void Session::handle(XEvent &event) {
    // Tested ahead of the switch because the type is known only at run time and cannot be a case
    // label.
    if (event.type == m_completionType) {
        const auto &done = reinterpret_cast<const XShmCompletionEvent &>(event);
        auto it = find(done.drawable);
        if (it == m_shown.end()) return;
        for (int k = 0; k < 2; ++k) {
            Image &image = it->second.images[k];
            // The segment id tells which of the two images the server has finished reading. A
            // completion for a segment that neither holds is passed over.
            if (!image.shared() || image.segment() != done.shmseg) continue;
            image.completed();
            MutexLocker guard(m_model.lock());
            auto host = m_model.windows().find(it->first);
            // Comparing addresses makes sure the model's slot still refers to this very image. A
            // window that was never lent images, or has taken them back, keeps its state
            // untouched.
            if (host != m_model.windows().end() && host->second.segments[k].bits == image.row(0)) {
                host->second.segments[k].busy = false;
            }
        }
        return;
    }
    switch (event.type) {
        case ConfigureNotify: onConfigure(event.xconfigure); break;
        case Expose: onExpose(event.xexpose); break;
        case KeyPress: onKey(event.xkey); break;
        case ClientMessage: {
            auto it = find(event.xclient.window);
            // Only the window manager's close request passes. The X window stays for now: the
            // event is raised, and reconcile() destroys the window once its host window has left
            // the model.
            if (it == m_shown.end() || event.xclient.message_type != m_wmProtocols || event.xclient.format != 32 ||
                static_cast<Atom>(event.xclient.data.l[0]) != m_wmDelete) {
                break;
            }
            PresenterEvent close;
            close.kind = PresenterEvent::Kind::Close;
            close.window = it->first;
            m_raise(close);
            break;
        }
        default: break;
    }
}

// Takes over a size set from the server's side, such as by the window manager. The serial filters
// stale answers: if our last resize was request 120, an event with serial 118 describes the state
// before it and must not undo it.
void Session::onConfigure(const XConfigureEvent &event) {
    auto it = find(event.window);
    if (it == m_shown.end()) return;
    Shown &shown = it->second;
    // An answer to an older request of ours: the newer one is on its way.
    if (event.serial < shown.configureSerial) return;
    // Only the size is followed; a pure move ends here and leaves the model's position as it is.
    if (event.width == shown.rect.width() && event.height == shown.rect.height()) return;
    if (!sizeAllowed(event.width, event.height)) return;
    // Recorded before the host window moves, so that follow() finds both sizes equal and sends no
    // resize back. If the host move fails, the rectangles differ and the next follow() asks the
    // server for the model's geometry again.
    shown.rect.right = shown.rect.left + event.width;
    shown.rect.bottom = shown.rect.top + event.height;
    // The host window follows the size (its observer call updates the model on this thread).
    Rect host;
    if (!getWindowRect(it->first, &host) || !moveWindow(it->first, host.left, host.top, event.width, event.height)) {
        return;
    }
    PresenterEvent resized;
    resized.kind = PresenterEvent::Kind::Resized;
    resized.window = it->first;
    resized.width = event.width;
    resized.height = event.height;
    m_raise(resized);
}

void Session::onExpose(const XExposeEvent &event) {
    auto it = find(event.window);
    if (it == m_shown.end()) return;
    MutexLocker guard(m_model.lock());
    auto window = m_model.windows().find(it->first);
    if (window == m_model.windows().end()) return;
    HostWindow &host = window->second;
    // The event gives a position and a size, Rect holds edges: 30 by 40 at (10, 20) becomes 10,
    // 20, 40, 60. Clipping keeps an event from before a shrink within the window's present rows.
    const Rect area{event.x, event.y, event.x + event.width, event.y + event.height};
    host.exposed = unite(host.exposed, intersect(area, Rect{0, 0, host.width, host.height}));
}

void Session::onKey(XKeyEvent &event) {
    auto it = find(event.window);
    if (it == m_shown.end()) return;
    char text[8] = {};
    KeySym sym = NoSymbol;
    const int length = XLookupString(&event, text, sizeof text, &sym, nullptr);
    const int32_t key = keyOf(sym, text, length);
    if (key == 0) return;
    PresenterEvent pressed;
    pressed.kind = PresenterEvent::Kind::Key;
    pressed.window = it->first;
    pressed.key = key;
    m_raise(pressed);
}

// ---- Following the model ----

std::vector<Session::Target> Session::targets() {
    std::vector<Target> out;
    // Copied under the lock so that the X calls made from the list run without it and do not hold
    // up threads using the model.
    MutexLocker guard(m_model.lock());
    for (auto &entry : m_model.windows()) out.push_back(Target{entry.first, entry.second.rect, entry.second.visible});
    return out;
}

void Session::reconcile() {
    const std::vector<Target> wanted = targets();
    // X windows of host windows gone.
    for (auto it = m_shown.begin(); it != m_shown.end();) {
        const bool kept = std::any_of(wanted.begin(), wanted.end(), [&](const Target &t) { return t.handle == it->first; });
        if (kept) {
            ++it;
        } else {
            destroy(&it->second);
            it = m_shown.erase(it);
        }
    }
    // A handle not seen before gets a fresh entry here with id 0, which follow() takes as the
    // order to create the X window.
    for (const Target &target : wanted) follow(&m_shown[target.handle], target);
    m_windowCount.store(static_cast<uint32_t>(m_shown.size()));
    {
        MutexLocker guard(m_model.lock());
        for (auto &entry : m_model.windows()) {
            auto it = m_shown.find(entry.first);
            // The model may have gained windows since the list was copied; they have no X window
            // yet and get 0 until a later pass.
            entry.second.xid = it != m_shown.end() ? it->second.id : 0;
        }
    }
    // The puts are sent after takePuts() has released the model lock. Their image pointers stay
    // valid because map entries do not move and only this thread changes m_shown.
    for (const Put &put : takePuts()) put.image->put(put.window, m_gc, put.area);
}

void Session::createWindow(Shown *shown, const Target &target) {
    const int screen = DefaultScreen(m_display);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(m_display, screen);
    attributes.event_mask = StructureNotifyMask | ExposureMask | KeyPressMask;
    attributes.colormap = DefaultColormap(m_display, screen);
    const Rect &r = target.rect;
    shown->id = XCreateWindow(m_display, DefaultRootWindow(m_display), r.left, r.top,
                              static_cast<unsigned>(r.width()), static_cast<unsigned>(r.height()), 0, m_depthValue,
                              InputOutput, m_visual, CWBackPixel | CWEventMask | CWColormap, &attributes);
    // With this protocol the window manager sends a message when the user closes the window,
    // rather than cutting the client's connection.
    XSetWMProtocols(m_display, shown->id, &m_wmDelete, 1);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = r.left;
    hints.y = r.top;
    hints.width = static_cast<int>(r.width());
    hints.height = static_cast<int>(r.height());
    XSetWMNormalHints(m_display, shown->id, &hints);
    XStoreName(m_display, shown->id, "kalmo");
    // Keeps follow() from sending a resize for the geometry the window was just created with.
    shown->rect = r;
}

void Session::follow(Shown *shown, const Target &target) {
    const Rect &r = target.rect;
    if (shown->id == 0) {
        createWindow(shown, target);
    } else if (!(shown->rect == r)) {
        // Has to be read before the call: it is the serial the resize is about to get, which
        // onConfigure() compares with.
        shown->configureSerial = NextRequest(m_display);
        XMoveResizeWindow(m_display, shown->id, r.left, r.top, static_cast<unsigned>(r.width()),
                          static_cast<unsigned>(r.height()));
        shown->rect = r;
    }
    if (target.visible != shown->mapped) {
        if (target.visible) {
            XMapWindow(m_display, shown->id);
        } else {
            XUnmapWindow(m_display, shown->id);
        }
        shown->mapped = target.visible;
    }
    const auto width = static_cast<int32_t>(r.width()), height = static_cast<int32_t>(r.height());
    const Image &image = shown->images[0];
    // Checking the first image is enough, since makeImages() gives the second the same size or
    // frees it.
    if (image.valid() && image.width() == width && image.height() == height) return;
    // Making images frees the old ones, so the model must stop using them first.
    reclaim(target.handle);
    makeImages(shown, width, height);
}

void Session::makeImages(Shown *shown, int32_t width, int32_t height) {
    const Image::Made made = shown->images[0].make(m_display, m_visual, m_depthValue, width, height, m_useShm);
    if (made == Image::Made::Plain && m_useShm) {
        // The server cannot attach our segments (a remote display): plain puts from now on.
        m_useShm = false;
        m_shm.store(false);
    }
    Image &second = shown->images[1];
    // A second image is kept only when both are shared and the layout is B,G,R,A, the case where
    // the model can draw straight into them. Otherwise it is freed, which also removes one left
    // from an earlier size, and the window is put by converting its backing into the first.
    if (made != Image::Made::Shared || !m_layout.bgra ||
        second.make(m_display, m_visual, m_depthValue, width, height, true) != Image::Made::Shared) {
        second.free();
    }
}

void Session::reclaim(WindowHandle window) {
    MutexLocker guard(m_model.lock());
    auto it = m_model.windows().find(window);
    if (it != m_model.windows().end()) Model::reclaim(&it->second);
}

void Session::destroy(Shown *shown) {
    for (Image &image : shown->images) image.free();
    if (shown->id != 0 && !displayLost()) XDestroyWindow(m_display, shown->id);
    shown->id = 0;
}

std::vector<Session::Put> Session::takePuts() {
    std::vector<Put> puts;
    MutexLocker guard(m_model.lock());
    for (auto &entry : m_model.windows()) {
        HostWindow &host = entry.second;
        auto it = m_shown.find(entry.first);
        if (it == m_shown.end() || !host.visible) continue;
        Shown &shown = it->second;
        Image *image = &shown.images[0];
        // While either image is in flight the window is skipped with its dirty area kept, so later
        // drawing gathers there and goes out in one put after the completion.
        if (!shown.mapped || !image->valid() || image->busy() || shown.images[1].busy()) continue;
        if (image->width() != host.width || image->height() != host.height) continue;  // a resize under way
        // Two shared images of the window's size: from now on they are its backing.
        Image &second = shown.images[1];
        if (!Model::lent(host) && second.valid()) {
            Model::lend(&host, Segment{image->row(0), image->pitch(), false, Rect{}},
                        Segment{second.row(0), second.pitch(), false, Rect{}}, image->width(), image->height());
        }
        const Rect area = unite(host.dirty, host.exposed);
        if (area.empty()) continue;
        if (Model::lent(host)) {
            image = &shown.images[host.latest];
            // The model's own mark, set under the lock before the put is sent; handle() clears it
            // on completion.
            host.segments[host.latest].busy = true;
        } else {
            // The backing has 4 bytes per pixel. For a width of 100 the pitch is 400, so an area
            // at left 3, top 2 starts at byte 812. In an image of 16 bits per pixel the same
            // column starts 6 bytes into its row.
            const size_t pitch = static_cast<size_t>(host.width) * 4;
            const uint8_t *src =
                host.backing.data() + static_cast<size_t>(area.top) * pitch + static_cast<size_t>(area.left) * 4;
            uint8_t *dst = image->row(area.top) + static_cast<size_t>(area.left) * (m_layout.bitsPerPixel / 8);
            convertRows(m_layout, src, pitch, dst, image->pitch(), static_cast<int32_t>(area.width()),
                        static_cast<int32_t>(area.height()));
        }
        m_model.countPut(&host);
        // Cleared under the same lock that covered the copy, so anything drawn afterwards marks a
        // new area and is not lost.
        host.dirty = Rect{};
        host.exposed = Rect{};
        puts.push_back(Put{shown.id, image, area});
    }
    return puts;
}

// ---- Flush ----

bool Session::idle() {
    MutexLocker guard(m_model.lock());
    // Equal counts, together with each model window being found below, mean that both sides hold
    // the same windows.
    if (m_model.windows().size() != m_shown.size()) return false;
    for (auto &entry : m_model.windows()) {
        const HostWindow &host = entry.second;
        auto it = m_shown.find(entry.first);
        if (it == m_shown.end()) return false;
        const Shown &shown = it->second;
        if (shown.id == 0 || !(shown.rect == host.rect) || shown.mapped != host.visible) return false;
        // Nothing is put for a hidden window, so its pending areas must not hold up a flush.
        if (!host.visible) continue;
        const Image &image = shown.images[0];
        if (!host.dirty.empty() || !host.exposed.empty() || image.busy() || shown.images[1].busy()) return false;
        if (image.width() != host.width || image.height() != host.height) return false;
    }
    return true;
}

void Session::finishFlush() {
    uint64_t wanted = 0;
    {
        MutexLocker guard(m_controlLock);
        if (m_flushWanted == m_flushDone) return;
        wanted = m_flushWanted;
    }
    // Not a failure: the request stays open, and a later pass tries again once the remaining puts
    // have completed.
    if (!idle()) return;
    XSync(m_display, False);
    // What the round trip brought in (exposures, completions) is handled before saying so; the
    // loop sees the queued events, the observers wake it for changes.
    if (displayLost() || XEventsQueued(m_display, QueuedAlready) > 0 || !idle()) return;
    {
        MutexLocker guard(m_controlLock);
        // Uses the number read at the start. A flush requested during the round trip has a higher
        // ticket and waits for a pass of its own, since its drawing may not be covered by this
        // one.
        m_flushDone = wanted;
    }
    m_flushed.notifyAll();
}

}  // namespace kalmo::platform::x11
