// The X11 presenter end to end: live channels drawing on the virtual desktop, shown on a private
// Xvfb; what the X windows hold (XGetImage) equals kalmo_host_read_window, cut to the visual.
#include <gtest/gtest.h>

#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "common/framed_input.h"
#include "common/xvfb_server.h"
#include "kalmo.h"
#include "kalmo_host.h"
#include "streamgen/streamgen.h"

// Xlib's macros (None, Status, ...) last, after every header of ours.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "common/x_events.h"

namespace sg = kalmo::streamgen;
using kalmo::test::eventually;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// libX11 1.8 lets the display's lock go before calling the I/O-error handlers and, when they
// return, leaves it so; the call that met the broken connection then unlocks it once more. Only
// that misuse, and only inside libX11, is not reported (a killed server below).
extern "C" const char *__tsan_default_suppressions() { return "mutex:libX11.so\n"; }
#endif
#endif

namespace {

constexpr uint32_t kH264Stream = 0x1000203;
constexpr uint32_t kFlushMs = 20000;
// Used both for the X server's screen and for the virtual desktop, so a host window position is
// also a valid place on the X screen.
constexpr int kScreenW = 1280, kScreenH = 1024;

// Encoded once, on the first call, and shared by all channels. Initialization of a local static is
// thread-safe, which matters because several players may ask for the clip at once. An encoding
// error is reported only by the call that runs the encoder.
const std::vector<sg::AccessUnit> &clip() {
    static const std::vector<sg::AccessUnit> units = [] {
        sg::VideoOptions video;
        video.frames = 25;
        std::vector<sg::AccessUnit> out;
        std::string error;
        EXPECT_TRUE(sg::EncodeSegments({video}, &out, &error)) << error;
        return out;
    }();
    return units;
}

// A live channel drawing into one window.
struct Channel {
    KALMO_HANDLE handle = nullptr;
    KALMO_HWND window = nullptr;

    Channel(KALMO_HWND w) : window(w) {
        handle = KALMO_OpenDecoder(kH264Stream, 0, 0, 0);
        int32_t channel = 0;
        // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(KALMO_OK, KALMO_StartPlay(handle, &window, 1, &channel, 1, 0));
    }
    ~Channel() { KALMO_CloseDecoder(handle); }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    uint64_t drawn() const {
        // Zeroed first, so a query that fills nothing in counts as no pictures drawn.
        kalmo_host_channel_stats s{};
        kalmo_host_get_channel_stats(handle, 0, &s);
        return s.pictures_drawn;
    }
    // Feeds the clip (timestamps going on from the last feed) and waits until it is drawn.
    ::testing::AssertionResult play() {
        // The count runs over the channel's whole life, so the wait is for the rise since this
        // feed began. With 25 units, a second play() waits for 50 if the first drew 25.
        const uint64_t before = drawn();
        auto fed = kalmo::test::inputFramed(handle, clip(), m_nextUs);
        // Each unit takes 40000 microseconds. With 25 units the first feed starts at 1000000 and
        // the next at 2000000, so timestamps keep rising when the same clip is fed again.
        m_nextUs += 40000 * clip().size();
        if (!fed) return fed;
        if (!eventually([&] { return drawn() >= before + clip().size(); }, 30000)) {
            return ::testing::AssertionFailure() << "drawn " << drawn() - before << " of " << clip().size();
        }
        return ::testing::AssertionSuccess();
    }

private:
    uint64_t m_nextUs = 1000000;
};

// Window events as the sink saw them.
struct Events {
    std::mutex lock;
    std::vector<kalmo_host_window_event> seen;
    std::atomic<int> lost{0};
    static void sink(void *user, const kalmo_host_window_event *e) {
        auto *self = static_cast<Events *>(user);
        if (e->kind == KALMO_HOST_EVENT_LOST) ++self->lost;
        std::lock_guard<std::mutex> guard(self->lock);
        // Stored as a copy, so later checks do not depend on the pointer staying valid after the
        // call.
        self->seen.push_back(*e);
    }
    // An event equal to want in every field was seen.
    bool has(const kalmo_host_window_event &want) {
        std::lock_guard<std::mutex> guard(lock);
        return std::any_of(seen.begin(), seen.end(), [&](const kalmo_host_window_event &e) {
            return e.window == want.window && e.kind == want.kind && e.key == want.key && e.width == want.width &&
                   e.height == want.height;
        });
    }
};

// Counts for the whole process and is not reset between tests, so the check for 0 also covers
// errors raised by tests that ran earlier in the same process.
std::atomic<int> g_xErrors{0};
// Xlib's default handler prints the error and ends the process. Returning from this one lets the
// test go on and check the count at its end.
int countError(Display *, XErrorEvent *) {
    ++g_xErrors;
    return 0;
}

kalmo_host_presenter_info info() {
    kalmo_host_presenter_info out{};
    EXPECT_EQ(KALMO_OK, kalmo_host_get_presenter_info(&out));
    return out;
}

// Shared-memory segments this process made that still exist (the machine's count moves with
// every other process).
int ownSegments() {
    // Linux only: SHM_INFO returns the highest index in use in the kernel's table, and SHM_STAT
    // takes such an index instead of a segment id. Unused indexes fail and are skipped. If the
    // first call fails with -1, the loop does not run and the count is 0.
    shm_info summary{};
    const int highest = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds *>(&summary));
    int count = 0;
    for (int index = 0; index <= highest; ++index) {
        shmid_ds segment{};
        // shm_cpid is the creator's process id, so segments that another process made are left
        // out.
        if (shmctl(index, SHM_STAT, &segment) >= 0 && segment.shm_cpid == getpid()) ++count;
    }
    return count;
}

// Places an 8-bit colour value in the visual's mask, keeping the top bits and dropping the rest
// without rounding. For mask 0x07E0 the shift is 5 and the width 6, so 200 becomes 200 >> 2 = 50,
// then 50 << 5 = 1600. The mask must have a bit set, or the first loop finds no end, and its run
// of bits may be at most 8 long.
uint32_t channelValue(uint8_t value, unsigned long mask) {
    int shift = 0, bits = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    while (((mask >> (shift + bits)) & 1) != 0) ++bits;
    return (uint32_t{value} >> (8 - bits)) << shift;
}

// A server, the library's presenter on it, and a connection of the test's own for reading back.
class PresenterFixture : public ::testing::Test {
protected:
    // A failed ASSERT leaves only this function, so the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void startServer(int depth, bool serverShm) {
        std::string error;
        std::vector<std::string> extra;
        if (!serverShm) extra = {"-extension", "MIT-SHM"};
        ASSERT_TRUE(m_server.start(kScreenW, kScreenH, depth, extra, &error)) << error;
        // The handler is global to Xlib in this process, not tied to one connection, and is set
        // before the test opens its own.
        XSetErrorHandler(&countError);
        m_display = XOpenDisplay(m_server.display().c_str());
        ASSERT_NE(nullptr, m_display);
        // Gives the test an empty desktop of the X screen's size.
        ASSERT_EQ(KALMO_OK, kalmo_host_reset_desktop(kScreenW, kScreenH, 32));
        kalmo_host_set_window_event_sink(&Events::sink, &m_events);
    }
    // The presenter goes off first, while the server object still exists and the sink is still
    // set. The sink is cleared before m_events goes away, since it holds a pointer to it. This
    // also runs when startServer failed halfway, hence the check of m_display.
    void TearDown() override {
        EXPECT_EQ(KALMO_OK, kalmo_host_set_presenter(KALMO_HOST_PRESENTER_NONE, nullptr, 0));
        kalmo_host_set_window_event_sink(nullptr, nullptr);
        kalmo_host_reset_desktop(1920, 1080, 32);
        if (m_display != nullptr) XCloseDisplay(m_display);
    }
    void closeDisplay() {
        XCloseDisplay(m_display);
        // Null tells TearDown that there is nothing left to close.
        m_display = nullptr;
    }
    // For failure messages: it expects nothing of the query and returns a copy, as the info is
    // local.
    static std::string reason() {
        kalmo_host_presenter_info info{};
        kalmo_host_get_presenter_info(&info);
        return info.reason;
    }
    // Gives 0 when the presenter has no X window for w.
    Window xWindow(KALMO_HWND w) { return static_cast<Window>(kalmo_host_presenter_window(w)); }

    // The X window of w is mapped, has w's client size, and the screen shows w's pixels there in
    // the visual's layout.
    ::testing::AssertionResult showsHostWindow(KALMO_HWND w) {
        const Window id = xWindow(w);
        if (id == 0) return ::testing::AssertionFailure() << "no X window";
        int32_t width = 0, height = 0;
        // With no buffer, this call only fetches the size, which the next lines use to allocate 4
        // bytes per pixel.
        kalmo_host_read_window(w, nullptr, 0, &width, &height);
        std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
        if (kalmo_host_read_window(w, bgra.data(), bgra.size(), &width, &height) != KALMO_OK) {
            return ::testing::AssertionFailure() << "no read-back";
        }
        XWindowAttributes attributes{};
        XGetWindowAttributes(m_display, id, &attributes);
        if (attributes.width != width || attributes.height != height || attributes.map_state != IsViewable) {
            return ::testing::AssertionFailure() << "X window " << attributes.width << "x" << attributes.height
                                                 << " map state " << attributes.map_state << ", host " << width << "x"
                                                 << height;
        }
        // Read from the screen at the window's place: where another window covers it, a
        // window's own contents are undefined (Xvfb gives 0), and the desktop's windows share
        // their pixels, so the window on top shows the same ones.
        int x0 = 0, y0 = 0;
        Window child = 0;
        // Turns the X window's own (0, 0) into root coordinates, the place to read on the screen.
        XTranslateCoordinates(m_display, id, DefaultRootWindow(m_display), 0, 0, &x0, &y0, &child);
        // The rectangle must lie wholly on the screen, or XGetImage fails with an X error. The
        // tests keep their windows within 1280x1024 for this.
        XImage *image = XGetImage(m_display, DefaultRootWindow(m_display), x0, y0, width, height, AllPlanes, ZPixmap);
        if (image == nullptr) return ::testing::AssertionFailure() << "XGetImage failed";
        const Visual *visual = attributes.visual;
        // XGetPixel may return bits outside the three colour masks, such as the spare byte of a
        // 32-bit pixel at depth 24. They carry no colour and are masked off before comparing.
        const unsigned long rgb = visual->red_mask | visual->green_mask | visual->blue_mask;
        int wrong = 0;
        std::string first;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const uint8_t *p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
                // The read-back is in blue, green, red, alpha order, so red comes from p[2] and
                // blue from p[0].
                const unsigned long expected = channelValue(p[2], visual->red_mask) |
                                               channelValue(p[1], visual->green_mask) |
                                               channelValue(p[0], visual->blue_mask);
                const unsigned long shown = XGetPixel(image, x, y) & rgb;
                // wrong goes up only for a differing pixel, because && skips the increment
                // otherwise, and the text is built just for the first one.
                if (shown != expected && wrong++ == 0) {
                    first = "at " + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(shown) +
                            " instead of " + std::to_string(expected);
                }
            }
        }
        // Freed before either return below.
        XDestroyImage(image);
        if (wrong != 0) return ::testing::AssertionFailure() << wrong << " pixels differ, first " << first;
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult countersAddUp() {
        const kalmo_host_presenter_info i = info();
        if (i.puts == 0 || i.changes != i.puts + i.coalesced) {
            return ::testing::AssertionFailure() << "changes " << i.changes << ", puts " << i.puts << ", coalesced "
                                                 << i.coalesced;
        }
        return ::testing::AssertionSuccess();
    }

    kalmo::test::XvfbServer m_server;
    Display *m_display = nullptr;
    Events m_events;
};

// One server setup and the shared-memory state expected from it: shmInUse is 1 only if the server
// offers MIT-SHM and the flags do not forbid it.
struct Variant {
    const char *name;
    int depth;
    bool serverShm;   // the server offers MIT-SHM
    uint32_t flags;
    int32_t shmInUse;
};
// gtest finds this by its name and uses it to show the parameter; without it, the struct would be
// printed as raw bytes.
void PrintTo(const Variant &v, std::ostream *os) { *os << v.name; }

class Presenter : public PresenterFixture, public ::testing::WithParamInterface<Variant> {};

// Takes three windows through drawing, resizing from either side, covering, hiding and
// destruction, comparing the screen with the host's pixels after the steps that change them. Each
// comparison follows a flush, because presenting runs behind drawing.
TEST_P(Presenter, FollowsTheDesktopWindowByWindow) {
    const Variant v = GetParam();
    ASSERT_NO_FATAL_FAILURE(startServer(v.depth, v.serverShm));
    // Made before the presenter is on, so it must be picked up as an existing window, while a and
    // b arrive with the presenter running.
    KALMO_HWND before = kalmo_host_create_window(20, 20, 352, 288, 1);
    ASSERT_EQ(KALMO_OK, kalmo_host_set_presenter(KALMO_HOST_PRESENTER_X11, m_server.display().c_str(), v.flags));
    KALMO_HWND a = kalmo_host_create_window(400, 100, 400, 300, 1);
    // a spans 400 to 800 across and 100 to 400 down, so the two overlap from (600, 250) to (800,
    // 400).
    KALMO_HWND b = kalmo_host_create_window(600, 250, 320, 240, 1);  // over a's lower right
    const kalmo_host_presenter_info on = info();
    EXPECT_EQ(KALMO_HOST_PRESENTER_X11, on.kind);
    EXPECT_EQ(v.depth, on.depth);
    EXPECT_EQ(v.shmInUse, on.shm);
    {
        // The channels live only in this block. After it nothing draws any more, so the later
        // checks for restored pixels cannot be met by a fresh picture.
        Channel c0(before), c1(a), c2(b);
        std::thread t1([&] { EXPECT_TRUE(c1.play()); });
        std::thread t2([&] { EXPECT_TRUE(c2.play()); });
        EXPECT_TRUE(c0.play());
        t1.join();
        t2.join();
        // Flushed only after both players are joined, so that every picture of this round has been
        // drawn by then.
        ASSERT_EQ(KALMO_OK, kalmo_host_presenter_flush(kFlushMs));
        EXPECT_EQ(3u, info().windows);
        for (KALMO_HWND w : {before, a, b}) EXPECT_TRUE(showsHostWindow(w));
        EXPECT_TRUE(countersAddUp());

        // The host resizes a window while its channel plays.
        ASSERT_EQ(KALMO_OK, kalmo_host_move_window(a, 380, 90, 500, 360));
        // The same channel goes on in the resized window, its timestamps following on from the
        // first feed.
        EXPECT_TRUE(c1.play());
        ASSERT_EQ(KALMO_OK, kalmo_host_presenter_flush(kFlushMs));
        for (KALMO_HWND w : {before, a, b}) EXPECT_TRUE(showsHostWindow(w));

        // Someone resizes the X window: the host window follows and hears of it.
        XResizeWindow(m_display, xWindow(b), 300, 200);
        // XSync returns once the server has handled the resize, but the presenter learns of it
        // separately, hence the wait for the event.
        XSync(m_display, False);
        ASSERT_TRUE(eventually([&] { return m_events.has({b, KALMO_HOST_EVENT_RESIZED, 0, 300, 200}); }, 10000));
        int32_t w = 0, h = 0;
        // Only the size is asked for here: the host window itself must have changed, not just the
        // event's numbers.
        kalmo_host_read_window(b, nullptr, 0, &w, &h);
        EXPECT_EQ(300, w);
        EXPECT_EQ(200, h);
        EXPECT_TRUE(c2.play());
        ASSERT_EQ(KALMO_OK, kalmo_host_presenter_flush(kFlushMs));
        EXPECT_TRUE(showsHostWindow(b));
        EXPECT_TRUE(countersAddUp());
    }

    // Covered by another client's window, then uncovered: repainted from what the presenter keeps.
    Window cover = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 900, 700, 0, 0,
                                       WhitePixel(m_display, DefaultScreen(m_display)));
    // At 900x700 from the origin the cover hides all three windows: a now ends at 880,450 and b,
    // after its resize, at 900,450.
    XMapRaised(m_display, cover);
    XSync(m_display, False);
    XDestroyWindow(m_display, cover);
    // The server has dealt with the cover's removal when this returns, so the flush and comparison
    // come after the windows were uncovered.
    XSync(m_display, False);
    ASSERT_EQ(KALMO_OK, kalmo_host_presenter_flush(kFlushMs));
    for (KALMO_HWND w : {before, a, b}) EXPECT_TRUE(showsHostWindow(w));

    // Hidden: unmapped; shown again: the pixels are back.
    ASSERT_EQ(KALMO_OK, kalmo_host_show_window(a, 0));
    ASSERT_EQ(KALMO_OK, kalmo_host_presenter_flush(kFlushMs));
    XWindowAttributes attributes{};
    XGetWindowAttributes(m_display, xWindow(a), &attributes);
    // Hiding unmaps the X window but keeps it: its id can still be queried here.
    EXPECT_EQ(IsUnmapped, attributes.map_state);
    ASSERT_EQ(KALMO_OK, kalmo_host_show_window(a, 1));
    ASSERT_EQ(KALMO_OK, kalmo_host_presenter_flush(kFlushMs));
    for (KALMO_HWND w : {before, a, b}) EXPECT_TRUE(showsHostWindow(w));

    // Destroyed, then every window gone with a desktop reset.
    ASSERT_EQ(KALMO_OK, kalmo_host_destroy_window(before));
    ASSERT_EQ(KALMO_OK, kalmo_host_presenter_flush(kFlushMs));
    EXPECT_EQ(0u, kalmo_host_presenter_window(before));
    // before is gone, so a and b are left.
    EXPECT_EQ(2u, info().windows);
    ASSERT_EQ(KALMO_OK, kalmo_host_reset_desktop(kScreenW, kScreenH, 32));
    ASSERT_EQ(KALMO_OK, kalmo_host_presenter_flush(kFlushMs));
    EXPECT_EQ(0u, info().windows);
    EXPECT_EQ(0u, kalmo_host_presenter_window(a));
    EXPECT_TRUE(countersAddUp());
    // A request to an X window that was already destroyed, for example, would have been counted
    // here.
    EXPECT_EQ(0, g_xErrors.load());
}

// Shared memory is ruled out once by the server and once by the flag, since the two take different
// ways to the same result. The depth 16 case makes the comparison go through narrower colour
// masks. gtest needs the generated names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, Presenter,
                         ::testing::Values(Variant{"depth24", 24, true, 0, 1},
                                           Variant{"depth24_server_without_shm", 24, false, 0, 0},
                                           Variant{"depth16", 16, true, 0, 1},
                                           Variant{"depth24_no_shm_flag", 24, true, KALMO_HOST_PRESENTER_NO_SHM, 0}),
                         [](const ::testing::TestParamInfo<Variant> &p) { return std::string(p.param.name); });

using PresenterEvents = PresenterFixture;

// What the sink of KeysAndClose does from inside its call.
struct InsideSink {
    Events *events = nullptr;
    std::atomic<uint32_t> offAnswer{0};
    static void sink(void *user, const kalmo_host_window_event *e) {
        auto *self = static_cast<InsideSink *>(user);
        // Overwritten by each event, so the test reads the answer given to the latest one.
        self->offAnswer = kalmo_host_set_presenter(KALMO_HOST_PRESENTER_NONE, nullptr, 0);
        kalmo_host_set_window_event_sink(nullptr, nullptr);  // ignored from a sink
        // Comes last, so an event found in the collector means that the answer for it is already
        // stored.
        Events::sink(self->events, e);
    }
};

TEST_F(PresenterEvents, KeysAndCloseReachTheSinkOnly) {
    ASSERT_NO_FATAL_FAILURE(startServer(24, true));
    InsideSink inside;
    inside.events = &m_events;
    // Takes the place of the sink that startServer set; events still end up in m_events, by way of
    // inside.
    kalmo_host_set_window_event_sink(&InsideSink::sink, &inside);
    KALMO_HWND w = kalmo_host_create_window(50, 50, 200, 150, 1);
    ASSERT_EQ(KALMO_OK, kalmo_host_set_presenter(KALMO_HOST_PRESENTER_X11, m_server.display().c_str(), 0));
    ASSERT_EQ(KALMO_OK, kalmo_host_presenter_flush(kFlushMs));
    const Window id = xWindow(w);
    ASSERT_NE(0u, id);

    kalmo::test::sendClose(m_display, id);
    struct KeyCase {
        KeySym sym;
        int32_t key;
    };
    const KeyCase keys[] = {{XK_a, 'a'},
                            {XK_space, ' '},
                            {XK_Left, KALMO_HOST_KEY_LEFT},
                            {XK_Right, KALMO_HOST_KEY_RIGHT},
                            {XK_Up, KALMO_HOST_KEY_UP},
                            {XK_Down, KALMO_HOST_KEY_DOWN},
                            {XK_Page_Up, KALMO_HOST_KEY_PAGE_UP},
                            {XK_Page_Down, KALMO_HOST_KEY_PAGE_DOWN}};
    for (const KeyCase &k : keys) kalmo::test::sendKey(m_display, id, k.sym);
    XSync(m_display, False);
    for (const KeyCase &k : keys) {
        EXPECT_TRUE(eventually([&] { return m_events.has({w, KALMO_HOST_EVENT_KEY, k.key, 0, 0}); }, 10000)) << k.key;
    }
    // Needs no waiting: the close was sent before the keys on the same connection, and the loop
    // above has already waited for the keys.
    EXPECT_TRUE(m_events.has({w, KALMO_HOST_EVENT_CLOSE, 0, 0, 0}));
    // Closing is the host's decision: the window and its X window stay, and so does the sink.
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, inside.offAnswer.load());
    // The host window must still take calls and keep the same X window id, though the sink tried
    // to turn the presenter off.
    EXPECT_EQ(KALMO_OK, kalmo_host_show_window(w, 1));
    EXPECT_EQ(KALMO_OK, kalmo_host_presenter_flush(kFlushMs));
    EXPECT_EQ(id, xWindow(w));
    // seen is read directly here, not through has(), so the test takes the lock itself.
    std::lock_guard<std::mutex> guard(m_events.lock);
    // One close and eight keys make nine: nothing came twice and no other event slipped in.
    EXPECT_EQ(1 + std::size(keys), m_events.seen.size());
}

// Kills the server in the middle of a clip. The channel must keep drawing on the virtual desktop,
// and the loss must be reported a single time.
TEST_F(PresenterEvents, ServerKilledWhileDrawingIsLostOnce) {
    ASSERT_NO_FATAL_FAILURE(startServer(24, true));
    closeDisplay();  // the test's own connection would end the process with Xlib's handler
    KALMO_HWND w = kalmo_host_create_window(0, 0, 352, 288, 1);
    ASSERT_EQ(KALMO_OK, kalmo_host_set_presenter(KALMO_HOST_PRESENTER_X11, m_server.display().c_str(), 0))
        << reason();
    Channel channel(w);
    std::thread player([&] { EXPECT_TRUE(channel.play()); });
    // Waits for a few pictures so that the kill lands after drawing has begun.
    ASSERT_TRUE(eventually([&] { return channel.drawn() >= 5; }, 30000));
    // SIGKILL gives the server no chance to shut down in order; the connection just breaks.
    m_server.stop(SIGKILL);
    player.join();
    ASSERT_TRUE(eventually([&] { return m_events.lost.load() > 0; }, 10000));
    EXPECT_TRUE(channel.play());  // drawing goes on
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, kalmo_host_presenter_flush(1000));
    // The lost presenter stays selected, with its kind and a reason, until it is turned off below.
    // Drawing the whole clip again must not add a second loss.
    const kalmo_host_presenter_info i = info();
    EXPECT_EQ(1, i.lost);
    EXPECT_EQ(KALMO_HOST_PRESENTER_X11, i.kind);
    EXPECT_NE('\0', i.reason[0]);
    EXPECT_EQ(1, m_events.lost.load());
    EXPECT_TRUE(m_events.has({nullptr, KALMO_HOST_EVENT_LOST, 0, 0, 0}));
    EXPECT_EQ(KALMO_OK, kalmo_host_set_presenter(KALMO_HOST_PRESENTER_NONE, nullptr, 0));
}

// First the refused calls, with no presenter on, then three full rounds of on and off, which must
// leave no X window and no shared memory behind.
TEST_F(PresenterEvents, RefusedSetsAndOnOffCyclesLeaveNothing) {
    struct Refusal {
        int32_t kind;
        const char *display;
        uint32_t status;
    };
    // The first three are wrong as arguments. The last one is well formed but has no server behind
    // it, so it fails with a different status.
    const Refusal refusals[] = {{KALMO_HOST_PRESENTER_X11, nullptr, KALMO_ERR_BAD_ARGUMENT},
                                {KALMO_HOST_PRESENTER_X11, "", KALMO_ERR_BAD_ARGUMENT},
                                {7, ":0", KALMO_ERR_BAD_ARGUMENT},
                                {KALMO_HOST_PRESENTER_X11, ":999", KALMO_ERR_ENGINE_FAILED}};
    for (const Refusal &r : refusals) {
        EXPECT_EQ(r.status, kalmo_host_set_presenter(r.kind, r.display, 0)) << (r.display ? r.display : "null");
        EXPECT_EQ(KALMO_HOST_PRESENTER_NONE, info().kind);
    }
    // The reason is that of the last refusal, and it must name the display that could not be
    // opened.
    EXPECT_NE(nullptr, std::strstr(info().reason, ":999"));
    EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, kalmo_host_get_presenter_info(nullptr));
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, kalmo_host_presenter_flush(100));  // off

    ASSERT_NO_FATAL_FAILURE(startServer(24, true));
    // The starting count, taken before the first presenter session. The server's own segments are
    // not in it, as another process made them.
    const int segments = ownSegments();
    for (int cycle = 0; cycle < 3; ++cycle) {
        KALMO_HWND w = kalmo_host_create_window(10 * cycle, 10, 300, 200, 1);
        ASSERT_EQ(KALMO_OK, kalmo_host_set_presenter(KALMO_HOST_PRESENTER_X11, m_server.display().c_str(), 0));
        // Asking again while it is on is refused, and the checks that follow show that the running
        // presenter is not disturbed.
        EXPECT_EQ(KALMO_ERR_ALREADY, kalmo_host_set_presenter(KALMO_HOST_PRESENTER_X11, m_server.display().c_str(), 0));
        EXPECT_EQ(KALMO_OK, kalmo_host_presenter_flush(kFlushMs));
        EXPECT_EQ(1, info().shm);
        EXPECT_TRUE(showsHostWindow(w));
        EXPECT_EQ(KALMO_OK, kalmo_host_set_presenter(KALMO_HOST_PRESENTER_NONE, nullptr, 0));
        EXPECT_EQ(0u, kalmo_host_presenter_window(w));
        // Removed in each round, so the next one starts with only its own window.
        EXPECT_EQ(KALMO_OK, kalmo_host_destroy_window(w));
    }
    // The reason left by the refused display must not outlive a session that worked.
    EXPECT_EQ('\0', info().reason[0]);
    // Segments are marked for removal once attached: none outlives its session.
    EXPECT_TRUE(eventually([&] { return ownSegments() == segments; }, 5000)) << ownSegments() << " vs " << segments;
}

// Four channels draw while their windows are resized from both sides (a case for TSan).
TEST_F(PresenterEvents, ChannelsDrawWhileWindowsResizeBothWays) {
    ASSERT_NO_FATAL_FAILURE(startServer(24, true));
    ASSERT_EQ(KALMO_OK, kalmo_host_set_presenter(KALMO_HOST_PRESENTER_X11, m_server.display().c_str(), 0));
    std::vector<KALMO_HWND> windows;
    // A grid of two by two: window 3 starts at (420, 350). The steps of 400 and 330 are larger
    // than 352x288, the largest size used here, so the windows do not cover one another.
    for (int i = 0; i < 4; ++i) windows.push_back(kalmo_host_create_window(20 + 400 * (i % 2), 20 + 330 * (i / 2), 352, 288, 1));
    ASSERT_EQ(KALMO_OK, kalmo_host_presenter_flush(kFlushMs));
    std::vector<std::unique_ptr<Channel>> channels;
    // Channel can be neither copied nor moved, so the vector holds pointers to them.
    for (KALMO_HWND w : windows) channels.push_back(std::make_unique<Channel>(w));
    std::vector<std::thread> players;
    // Each thread keeps a reference to an element of channels, so that vector must not grow once
    // the players have started.
    for (auto &c : channels) players.emplace_back([&c] { EXPECT_TRUE(c->play()); });
    for (int round = 0; round < 20; ++round) {
        // Goes through 0, 16 and 32, so the sizes keep changing: with 32, the host asks for
        // 332x272 and the X side for 308x228.
        const int grow = (round % 3) * 16;
        for (size_t i = 0; i < windows.size(); ++i) {
            // In each round two windows are resized by the host and two through X, and they swap
            // in the next: round 0 gives windows 0 and 2 to the host, round 1 gives it 1 and 3.
            if ((round + i) % 2 == 0) {
                kalmo_host_move_window(windows[i], 20 + 400 * (i % 2), 20 + 330 * (i / 2), 300 + grow, 240 + grow);
            } else {
                XResizeWindow(m_display, xWindow(windows[i]), 340 - grow, 260 - grow);
            }
        }
        XSync(m_display, False);
        // Spreads the 20 rounds over at least 400 milliseconds, so that resizes can fall between
        // pictures.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto &p : players) p.join();
    ASSERT_EQ(KALMO_OK, kalmo_host_presenter_flush(kFlushMs));
    // Which resize came last is not fixed here. What counts is that the host window and its X
    // window agree on size and pixels once all is flushed.
    for (KALMO_HWND w : windows) EXPECT_TRUE(showsHostWindow(w));
    EXPECT_TRUE(countersAddUp());
}

}  // namespace
