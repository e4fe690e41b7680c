// Window and pixel observers of the virtual desktop: what each change tells, the damage, the
// present state told at set, pixels never left stale by concurrent changes, retired observers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/test_seed.h"
#include "platform/bitmap_stretch.h"
#include "platform/desktop.h"
#include "platform/pixel_format.h"
#include "platform/window_system.h"
#if KALMO_X11
#include "platform/x11/model.h"
#endif

namespace kalmo::platform {
namespace {

std::string text(const Rect &r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

const char *kindName(WindowEventKind kind) {
    switch (kind) {
    case WindowEventKind::Created: return "Created";
    case WindowEventKind::Moved: return "Moved";
    case WindowEventKind::Shown: return "Shown";
    case WindowEventKind::Hidden: return "Hidden";
    case WindowEventKind::Destroyed: return "Destroyed";
    default: return "DesktopReset";
    }
}

// An observer keeping its own image of every window from the events and copies alone, the way a
// presenter does, and the list of what it was told ("Moved c", "pixels c 0,0,40,30").
class Mirror {
public:
    struct Window {
        bool visible = false;
        Rect rect;
        int32_t width = 0, height = 0;
        std::vector<uint8_t> bgra;
    };

    ~Mirror() { setPixelObserver(nullptr); }

    void install(bool pixels = true, bool windows = true) {
        setPixelObserver(pixels ? PixelObserver([this](const WindowPixels &p) { onPixels(p); }) : nullptr,
                         windows ? WindowObserver([this](const WindowEvent &e) { onEvent(e); }) : nullptr);
    }
    void name(WindowHandle window, const std::string &name) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_names[window] = name;
    }
    // Named as they are now: a window made is named once its handle is known.
    std::vector<std::string> takeTold() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::string> told;
        for (const Told &t : m_told) told.push_back(t.window == nullptr ? t.what : t.what + " " + nameOf(t.window) + t.rest);
        m_told.clear();
        return told;
    }
    int copies() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_copies;
    }

    // The mirror holds exactly the live ones of `windows`, each with the desktop's state, and the
    // visible ones with readWindow's pixels; nothing told was malformed.
    testing::AssertionResult matches(const std::vector<WindowHandle> &windows) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_faults.empty()) return testing::AssertionFailure() << m_faults;
        size_t alive = 0;
        for (WindowHandle w : windows) {
            Rect rect;
            const bool exists = getWindowRect(w, &rect);
            const auto it = m_windows.find(w);
            const std::string name = nameOf(w);
            if (exists != (it != m_windows.end()))
                return testing::AssertionFailure() << name << (exists ? " missing" : " kept after its end");
            if (!exists) continue;
            ++alive;
            const Window &mine = it->second;
            if (mine.visible != isWindowVisible(w) || !(mine.rect == rect))
                return testing::AssertionFailure() << name << " state " << mine.visible << " " << text(mine.rect)
                                                   << ", desktop " << text(rect);
            if (!mine.visible) continue;
            std::vector<uint8_t> real(static_cast<size_t>(rect.width() * rect.height() * 4));
            int32_t width = 0, height = 0;
            if (readWindow(w, real.data(), real.size(), &width, &height) != ReadResult::Ok)
                return testing::AssertionFailure() << name << " unreadable";
            if (mine.width != width || mine.height != height || mine.bgra != real) {
                size_t first = 0;
                while (first < real.size() && first < mine.bgra.size() && real[first] == mine.bgra[first]) ++first;
                return testing::AssertionFailure() << name << " pixels differ from byte " << first;
            }
        }
        if (alive != m_windows.size()) return testing::AssertionFailure() << "windows the desktop does not have";
        return testing::AssertionSuccess();
    }

private:
    std::string nameOf(WindowHandle w) { return m_names.count(w) != 0 ? m_names[w] : "?"; }

    void onEvent(const WindowEvent &e) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_told.push_back(Told{kindName(e.kind), e.window, ""});
        if (e.kind == WindowEventKind::DesktopReset) {
            m_windows.clear();
            return;
        }
        if (!e.alive) {
            m_windows.erase(e.window);
            return;
        }
        Window &w = m_windows[e.window];
        w.visible = e.visible;
        w.rect = e.rect;
        resize(&w, static_cast<int32_t>(e.rect.width()), static_cast<int32_t>(e.rect.height()));
    }

    void onPixels(const WindowPixels &p) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_told.push_back(Told{"pixels", p.window, " " + text(p.damage)});
        const auto it = m_windows.find(p.window);
        if (it == m_windows.end()) {
            m_faults += "pixels of an untold window; ";
            return;
        }
        const Rect &d = p.damage;
        if (d.empty() || d.left < 0 || d.top < 0 || d.right > p.width || d.bottom > p.height) {
            m_faults += "damage " + text(d) + " outside the client area; ";
            return;
        }
        Window &w = it->second;
        resize(&w, p.width, p.height);
        const size_t pitch = static_cast<size_t>(w.width) * 4;
        if (p.copy(w.bgra.data() + static_cast<size_t>(d.top) * pitch + static_cast<size_t>(d.left) * 4, pitch))
            ++m_copies;
    }

    static void resize(Window *w, int32_t width, int32_t height) {
        if (w->width == width && w->height == height) return;
        w->width = width;
        w->height = height;
        w->bgra.assign(static_cast<size_t>(width) * height * 4, 0);
    }

    std::mutex m_lock;
    std::map<WindowHandle, Window> m_windows;
    std::map<WindowHandle, std::string> m_names;
    struct Told {
        std::string what;
        WindowHandle window;
        std::string rest;
    };
    std::vector<Told> m_told;
    std::string m_faults;
    int m_copies = 0;
};

// Frame-buffer bytes set to `level` inside the screen rectangles, in one access.
void drawThroughAccess(const std::vector<Rect> &screen, uint8_t level) {
    Desktop::PixelAccess access(Desktop::instance());
    for (Desktop::Monitor &m : access.monitors()) {
        const size_t bytes = m.bpp == 15 ? 2 : static_cast<size_t>(m.bpp / 8);
        for (const Rect &s : screen) {
            const Rect r = intersect(s, m.rect);
            for (int32_t y = r.top; y < r.bottom; ++y)
                std::memset(m.pixels.data() + static_cast<size_t>(y - m.rect.top) * m.pitch +
                                static_cast<size_t>(r.left - m.rect.left) * bytes,
                            level, static_cast<size_t>(r.width()) * bytes);
        }
    }
    for (const Rect &s : screen) access.changed(s);
}

// The window's client area on the primary monitor set to `level` by a draw made outside the lock.
void drawThroughCommit(WindowHandle window, uint8_t level) {
    Desktop &desktop = Desktop::instance();
    for (;;) {
        const Desktop::Layout layout = desktop.layout(window);
        if (!layout.windowKnown || !layout.windowVisible) return;
        const Rect r = intersect(layout.window, layout.monitors[0].rect);
        if (r.empty()) return;
        const size_t bytes = layout.monitors[0].bpp == 15 ? 2 : static_cast<size_t>(layout.monitors[0].bpp / 8);
        const size_t pitch = static_cast<size_t>(r.width()) * bytes;
        const std::vector<uint8_t> bits(pitch * static_cast<size_t>(r.height()), level);
        if (desktop.commit(layout.generation, {Desktop::Rows{0, r, bits.data(), pitch}})) return;
    }
}

class ObserverTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(resetDesktop(100, 100, 32)); }
    void TearDown() override { setPixelObserver(nullptr); }
};

// Each step's tellings in order, and after each the mirror equals the desktop. a, b, c on the
// 100×100 primary; c later reaches past its right edge onto a monitor added there.
TEST_F(ObserverTest, MirrorFollowsEveryKindOfChange) {
    Mirror mirror;
    mirror.install();
    std::vector<WindowHandle> made;
    WindowHandle a = nullptr, b = nullptr, c = nullptr, d = nullptr;
    const auto make = [&](WindowHandle *out, const char *name, int32_t x, int32_t y, int32_t w, int32_t h, bool visible) {
        *out = createWindow(x, y, w, h, visible);
        mirror.name(*out, name);
        made.push_back(*out);
        return *out != nullptr;
    };
    const std::vector<uint16_t> red(4, 0xF800);
    const BitmapHeader header{2, -2, 16, kCompressionBitfields, 0xF800, 0x07E0, 0x001F, 0};
    struct Step {
        const char *name;
        std::function<bool()> run;
        std::vector<std::string> told;
    } steps[] = {
        {"create a", [&] { return make(&a, "a", 10, 10, 60, 40, true); }, {"Created a", "pixels a 0,0,60,40"}},
        {"create b hidden", [&] { return make(&b, "b", 40, 20, 50, 50, false); }, {"Created b"}},
        {"create c over a",
         [&] { return make(&c, "c", 50, 30, 40, 30, true); },
         {"Created c", "pixels a 40,20,60,40", "pixels c 0,0,40,30"}},
        {"move c off a, half off the monitor",
         [&] { return moveWindow(c, 70, 35, 40, 30); },
         {"Moved c", "pixels a 40,20,60,40", "pixels c 0,0,40,30"}},
        {"show b under a and c",
         [&] { return showWindow(b, true); },
         {"Shown b", "pixels a 30,10,60,40", "pixels b 0,0,50,50", "pixels c 0,0,20,30"}},
        {"hide a", [&] { return showWindow(a, false); }, {"Hidden a", "pixels b 0,0,30,30"}},
        {"hide a again", [&] { return showWindow(a, false); }, {}},
        {"two writes in one access",
         [&] {
             drawThroughAccess({Rect{85, 40, 88, 42}, Rect{41, 68, 42, 70}}, 0x55);
             return true;
         },
         {"pixels b 1,20,48,50", "pixels c 15,5,18,7"}},
        {"commit into c",
         [&] {
             drawThroughCommit(c, 0x66);
             return true;
         },
         {"pixels b 30,15,50,45", "pixels c 0,0,30,30"}},
        {"stretch into b",
         [&] {
             auto dc = getWindowDc(b);
             return dc && stretchDiBits(*dc, 1, 1, 4, 4, 0, 0, 2, 2, red.data(), header) == 2;
         },
         {"pixels b 1,1,5,5"}},
        {"add a monitor where c reaches", [&] { return addMonitor(100, 0, 50, 100, 16) == 1; }, {"pixels c 30,0,40,30"}},
        {"primary to 16 bits",
         [&] { return changeDisplayMode(0, 16); },
         {"pixels b 0,0,50,50", "pixels c 0,0,30,30"}},
        {"invalidate and update c",
         [&] { return invalidateWindow(c) && updateWindow(c); },
         {"pixels b 30,15,50,45", "pixels c 0,0,40,30"}},
        {"destroy b", [&] { return destroyWindow(b); }, {"Destroyed b", "pixels c 0,0,20,30"}},
        {"resize c", [&] { return moveWindow(c, 0, 0, 30, 20); }, {"Moved c", "pixels c 0,0,30,20"}},
        {"reset", [&] { return resetDesktop(100, 100, 32); }, {"DesktopReset"}},
        {"create d after the reset", [&] { return make(&d, "d", 5, 5, 10, 10, true); }, {"Created d", "pixels d 0,0,10,10"}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(step.run());
        EXPECT_EQ(mirror.takeTold(), step.told);
        EXPECT_TRUE(mirror.matches(made));
    }
}

// A small change in a big window tells (and copies) only the area it changed; the areas of one
// change merge into their bounding box.
TEST_F(ObserverTest, DamageIsTheChangedAreaOfEachWindow) {
    ASSERT_TRUE(resetDesktop(1920, 1080, 32));
    Mirror mirror;
    WindowHandle big = createWindow(100, 50, 1600, 900, true);
    WindowHandle side = createWindow(1700, 50, 200, 200, true);
    mirror.name(big, "big");
    mirror.name(side, "side");
    mirror.install();
    mirror.takeTold();
    const struct {
        const char *name;
        std::vector<Rect> screen;
        std::vector<std::string> told;
    } cases[] = {
        {"three pixels", {Rect{110, 60, 113, 61}}, {"pixels big 10,10,13,11"}},
        {"clipped to the window", {Rect{90, 40, 102, 52}}, {"pixels big 0,0,2,2"}},
        {"two areas, one box", {Rect{200, 100, 201, 101}, Rect{300, 150, 302, 152}}, {"pixels big 100,50,202,102"}},
        {"across two windows", {Rect{1690, 60, 1710, 70}}, {"pixels big 1590,10,1600,20", "pixels side 0,10,10,20"}},
        {"between windows", {Rect{0, 0, 100, 50}}, {}},
    };
    uint8_t level = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        drawThroughAccess(c.screen, level++);
        EXPECT_EQ(mirror.takeTold(), c.told);
        EXPECT_TRUE(mirror.matches({big, side}));
    }
}

// A copy refused leaves the destination alone: bad buffer, or the window changed since it was told.
TEST_F(ObserverTest, CopyRefusesWhatNoLongerFits) {
    const struct {
        const char *name;
        std::function<void(WindowHandle)> change;  // run on another thread during the observer call
        bool tinyPitch;
        bool nullDst;
    } cases[] = {
        {"pitch below a row", nullptr, true, false},
        {"null destination", nullptr, false, true},
        {"resized", [](WindowHandle w) { moveWindow(w, 10, 10, 20, 20); }, false, false},
        {"hidden", [](WindowHandle w) { showWindow(w, false); }, false, false},
        {"destroyed", [](WindowHandle w) { destroyWindow(w); }, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WindowHandle w = createWindow(10, 10, 40, 30, true);
        ASSERT_NE(w, nullptr);
        std::thread changer;
        int calls = 0;
        bool copied = true;
        std::vector<uint8_t> dst(40 * 30 * 4, 0xAB);
        setPixelObserver([&](const WindowPixels &p) {
            if (calls++ != 0) return;  // only the first: the change's own telling comes later
            if (c.change) {
                // The change itself goes through (no observer lock); its telling waits for this call.
                const uint64_t before = windowSystemGeneration();
                changer = std::thread(c.change, w);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (windowSystemGeneration() == before && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
            }
            const size_t pitch = c.tinyPitch ? static_cast<size_t>(p.damage.width()) * 4 - 1 : 40 * 4;
            copied = p.copy(c.nullDst ? nullptr : dst.data(), pitch);
        });
        if (changer.joinable()) changer.join();
        setPixelObserver(nullptr);
        EXPECT_GE(calls, 1);
        EXPECT_FALSE(copied);
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t v) { return v == 0xAB; }));
        destroyWindow(w);
    }
}

// Setting observers tells the windows there are, in registry order, then the visible ones' pixels.
TEST_F(ObserverTest, SettingTellsThePresentState) {
    Mirror mirror;
    std::vector<WindowHandle> made;
    for (const char *name : {"a", "b", "c", "d"}) {
        made.push_back(createWindow(static_cast<int32_t>(made.size()) * 20, 0, 30, 20, name[0] != 'b'));
        mirror.name(made.back(), name);
    }
    ASSERT_TRUE(destroyWindow(made[2]));  // a free slot, taken by the next window
    made.push_back(createWindow(5, 50, 10, 10, true));
    mirror.name(made.back(), "e");
    const struct {
        const char *name;
        bool pixels, windows;
        std::vector<std::string> told;
    } cases[] = {
        {"both",
         true,
         true,
         {"Created a", "Created b", "Created e", "Created d", "pixels a 0,0,30,20", "pixels e 0,0,10,10",
          "pixels d 0,0,30,20"}},
        {"windows only", false, true, {"Created a", "Created b", "Created e", "Created d"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setPixelObserver(nullptr);
        mirror.install(c.pixels, c.windows);
        EXPECT_EQ(mirror.takeTold(), c.told);
    }
    mirror.install();
    mirror.takeTold();
    EXPECT_TRUE(mirror.matches(made));
}

// Concurrent changes: whatever order the tellings take, the last one about each window carries
// its newest pixels and state, so the mirror equals the desktop after every round.
TEST_F(ObserverTest, ConcurrentChangesLeaveNoStalePixels) {
    struct Scene {
        WindowHandle window = nullptr;
        std::mutex lock;
        std::vector<WindowHandle> made;
    };
    using Worker = std::function<void(Scene &, int round)>;
    const Worker drawAccess = [](Scene &, int round) {
        for (int i = 0; i < 4; ++i) drawThroughAccess({Rect{0, 0, 64, 64}}, static_cast<uint8_t>(round * 8 + i));
    };
    const Worker drawCommit = [](Scene &scene, int round) {
        for (int i = 0; i < 4; ++i) drawThroughCommit(scene.window, static_cast<uint8_t>(round * 8 + 4 + i));
    };
    const Worker resize = [](Scene &scene, int round) {
        for (int i = 0; i < 4; ++i) moveWindow(scene.window, i, round % 7, 32 + (round + i) % 5, 24 + i);
    };
    const Worker reset = [](Scene &, int) { resetDesktop(100, 100, 32); };
    const Worker create = [](Scene &scene, int round) {
        for (int i = 0; i < 4; ++i) {
            WindowHandle w = createWindow(round % 9, i * 10, 20, 10, true);
            std::lock_guard<std::mutex> lock(scene.lock);
            scene.made.push_back(w);
        }
    };
    const struct {
        const char *name;
        std::vector<Worker> workers;
    } cases[] = {
        {"two drawers", {drawAccess, drawCommit}},
        {"two drawers and a resizer", {drawAccess, drawCommit, resize}},
        {"a reset and a create", {reset, create}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(resetDesktop(100, 100, 32));
        Mirror mirror;
        Scene scene;
        scene.window = createWindow(0, 0, 32, 24, true);
        scene.made.push_back(scene.window);
        mirror.install();
        int staleRounds = 0;
        for (int round = 0; round < 300; ++round) {
            std::atomic<size_t> ready{0};
            std::vector<std::thread> threads;
            for (const Worker &work : c.workers)
                threads.emplace_back([&, round] {
                    ready.fetch_add(1);
                    while (ready.load() < c.workers.size()) std::this_thread::yield();
                    work(scene, round);
                });
            for (std::thread &t : threads) t.join();
            if (!mirror.matches(scene.made)) ++staleRounds;
        }
        EXPECT_EQ(staleRounds, 0);
        EXPECT_GT(mirror.copies(), 0);
    }
}

// Once the setter returns, the observers it replaced are never called again.
TEST_F(ObserverTest, ReplacedObserversAreNotCalledAgain) {
    WindowHandle w = createWindow(0, 0, 16, 16, true);
    std::atomic<bool> stop{false};
    std::thread drawer([&] {
        for (int i = 0; !stop.load(); ++i) {
            drawThroughAccess({Rect{0, 0, 16, 16}}, static_cast<uint8_t>(i));
            moveWindow(w, i % 3, 0, 16, 16);
        }
    });
    std::atomic<int> retired{-1};  // observers up to this one are replaced
    std::atomic<int> lateCalls{0}, calls{0};
    const auto observed = [&](int id) {
        calls.fetch_add(1);
        if (id <= retired.load()) lateCalls.fetch_add(1);
    };
    constexpr int kObservers = 200;
    for (int id = 0; id < kObservers; ++id) {
        setPixelObserver([&, id](const WindowPixels &) { observed(id); }, [&, id](const WindowEvent &) { observed(id); });
        retired.store(id - 1);
    }
    setPixelObserver(nullptr);
    retired.store(kObservers);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.store(true);
    drawer.join();
    EXPECT_EQ(lateCalls.load(), 0);
    EXPECT_GT(calls.load(), kObservers);  // each replay at least; the drawer's changes mostly
}

TEST_F(ObserverTest, ThrowingObserversLeaveWindowCallsWorking) {
    setPixelObserver([](const WindowPixels &) { throw 1; }, [](const WindowEvent &) { throw 2; });
    WindowHandle w = createWindow(0, 0, 8, 8, true);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(moveWindow(w, 4, 4, 8, 8));
    EXPECT_TRUE(showWindow(w, false));
    EXPECT_TRUE(destroyWindow(w));
    EXPECT_TRUE(resetDesktop(100, 100, 32));
}


// Read-backs and observer copies of windows spread over two monitors of other depths with gaps
// between and around them (Px40 at 0,0 and 37x30 at P+8,5, random bytes), against the pixel-wise
// rule: each pixel unpacked from the monitor holding it with alpha 255, 0,0,0,0 off every
// monitor. The rectangles' widths leave every tail of the row loops, the wide primary rows long
// enough to be streamed; copies go to rows wider than the damage whose padding must stay as it
// was.
struct SpreadCase {
    int32_t primaryBpp, secondBpp;
    int32_t primaryWidth = 72;
};

void PrintTo(const SpreadCase &c, std::ostream *out) {
    *out << c.primaryBpp << " and " << c.secondBpp << " bits, primary " << c.primaryWidth << " wide";
}

class SpreadReadBack : public ObserverTest, public testing::WithParamInterface<SpreadCase> {};

TEST_P(SpreadReadBack, EqualsThePixelWiseRule) {
    const SpreadCase &c = GetParam();
    const int32_t p = c.primaryWidth;
    ASSERT_TRUE(resetDesktop(p, 40, c.primaryBpp));
    ASSERT_EQ(addMonitor(p + 8, 5, 37, 30, c.secondBpp), 1);
    std::mt19937 rng(test::testSeed("SpreadReadBack"));
    std::vector<Desktop::Monitor> monitors;  // the bytes as filled, for the rule
    // After the window's own painting, which would hide what the random bytes test.
    const auto fillRandom = [&] {
        monitors.clear();
        Desktop::PixelAccess access(Desktop::instance());
        for (Desktop::Monitor &m : access.monitors()) {
            for (uint8_t &b : m.pixels) b = static_cast<uint8_t>(rng());
            Desktop::Monitor copy;
            copy.rect = m.rect;
            copy.bpp = m.bpp;
            copy.pitch = m.pitch;
            copy.pixels = m.pixels;
            monitors.push_back(std::move(copy));
        }
    };
    const auto expected = [&](int32_t x, int32_t y, uint8_t *out) {
        std::memset(out, 0, 4);
        for (const Desktop::Monitor &m : monitors) {
            if (x < m.rect.left || x >= m.rect.right || y < m.rect.top || y >= m.rect.bottom) continue;
            const int32_t bytes = bytesPerPixel(m.bpp);
            const Rgb rgb = unpackPixel(m.bpp, m.pixels.data() + static_cast<size_t>(y - m.rect.top) * m.pitch +
                                                   static_cast<size_t>(x - m.rect.left) * bytes);
            out[0] = rgb.b;
            out[1] = rgb.g;
            out[2] = rgb.r;
            out[3] = 255;
        }
    };
    // Pixels of screen rectangle r in rows pitch bytes apart at dst, each unlike the rule named.
    const auto check = [&](const Rect &r, const uint8_t *dst, size_t pitch) -> testing::AssertionResult {
        for (int32_t y = r.top; y < r.bottom; ++y) {
            for (int32_t x = r.left; x < r.right; ++x) {
                uint8_t want[4];
                expected(x, y, want);
                const uint8_t *got = dst + static_cast<size_t>(y - r.top) * pitch + static_cast<size_t>(x - r.left) * 4;
                if (std::memcmp(got, want, 4) != 0) return testing::AssertionFailure() << "pixel " << x << "," << y;
            }
        }
        return testing::AssertionSuccess();
    };

    constexpr uint8_t kPad = 0xEE;
    constexpr size_t kPadBytes = 12;
    std::vector<uint8_t> copied;
    size_t copiedPitch = 0;
    setPixelObserver([&](const WindowPixels &p) {
        copiedPitch = static_cast<size_t>(p.damage.width()) * 4 + kPadBytes;
        copied.assign(copiedPitch * static_cast<size_t>(p.damage.height()), kPad);
        EXPECT_TRUE(p.copy(copied.data(), copiedPitch));
    });
    // Window, then the damage inside it (screen coordinates).
    const std::vector<std::pair<Rect, Rect>> cases = {
        {Rect{3, 3, 40, 23}, Rect{3, 3, 40, 23}},                       // inside the primary, 37 wide
        {Rect{p - 11, 2, p + 47, 38}, Rect{p - 11, 2, p + 47, 38}},     // both, gaps, rows off the second
        {Rect{p - 11, 2, p + 47, 38}, Rect{p - 3, 4, p + 18, 36}},      // damage across the gap
        {Rect{p - 2, 0, p + 8, 40}, Rect{p - 2, 0, p + 8, 40}},         // wholly between the monitors
        {Rect{0, 0, p + 48, 41}, Rect{p + 8, 5, p + 45, 35}},           // exactly the second monitor
        {Rect{1, 0, p + 48, 41}, Rect{1, 0, p + 48, 41}},               // everything, rows P-1 wide
    };
    for (const auto &[window, damage] : cases) {
        SCOPED_TRACE(text(window) + " damage " + text(damage));
        WindowHandle w = createWindow(window.left, window.top, static_cast<int32_t>(window.width()),
                                      static_cast<int32_t>(window.height()), true);
        ASSERT_NE(w, nullptr);
        fillRandom();
        std::vector<uint8_t> read(static_cast<size_t>(window.width() * window.height() * 4), kPad);
        int32_t width = 0, height = 0;
        ASSERT_EQ(readWindow(w, read.data(), read.size(), &width, &height), ReadResult::Ok);
        EXPECT_TRUE(check(window, read.data(), static_cast<size_t>(width) * 4));

        copied.clear();
        {
            Desktop::PixelAccess access(Desktop::instance());
            access.changed(damage);
        }
        ASSERT_EQ(copied.size(), copiedPitch * static_cast<size_t>(damage.height()));
        EXPECT_TRUE(check(damage, copied.data(), copiedPitch));
        for (int64_t y = 0; y < damage.height(); ++y)
            for (size_t k = copiedPitch - kPadBytes; k < copiedPitch; ++k)
                ASSERT_EQ(copied[static_cast<size_t>(y) * copiedPitch + k], kPad) << "padding of row " << y;
        ASSERT_TRUE(destroyWindow(w));
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, SpreadReadBack,
                         testing::Values(SpreadCase{32, 16}, SpreadCase{24, 15}, SpreadCase{16, 32},
                                         SpreadCase{15, 24}, SpreadCase{32, 32}, SpreadCase{32, 24, 1100}));

#if KALMO_X11
// The X11 presenter's model with two lent segments (x11/model.h) as its observer, driven the way
// the X thread drives it (a put marks the latest segment in flight, a completion frees it)
// between random draws, some covering the window: after every step the latest segment equals the
// read-back, the other one does outside what it is said to miss, and the one in flight is as it
// was when its put began.
TEST_F(ObserverTest, PresenterModelKeepsItsLentSegmentsWhole) {
    constexpr int32_t kW = 61, kH = 37;
    constexpr size_t kSegmentPitch = kW * 4 + 20;
    const Rect screen{5, 3, 5 + kW, 3 + kH};
    WindowHandle w = createWindow(screen.left, screen.top, kW, kH, true);
    x11::Model model;  // no wake-up descriptor: waking does nothing
    setPixelObserver([&](const WindowPixels &p) { model.onPixels(p); }, [&](const WindowEvent &e) { model.onWindow(e); });
    std::vector<uint8_t> bits[2] = {std::vector<uint8_t>(kSegmentPitch * kH, 0x5A),
                                    std::vector<uint8_t>(kSegmentPitch * kH, 0xA5)};
    {
        MutexLocker guard(model.lock());
        ASSERT_TRUE(x11::Model::lend(&model.windows().at(w), x11::Segment{bits[0].data(), kSegmentPitch, false, {}},
                                     x11::Segment{bits[1].data(), kSegmentPitch, false, {}}, kW, kH));
    }
    std::mt19937 rng(test::testSeed("PresenterModelKeepsItsLentSegmentsWhole"));
    const auto pick = [&](int32_t size, int32_t *from, int32_t *to) {
        *from = static_cast<int32_t>(rng() % static_cast<uint32_t>(size));
        *to = *from + 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(size - *from));
    };
    // Segment k equals the read-back outside skip.
    std::vector<uint8_t> read(static_cast<size_t>(kW) * kH * 4);
    const auto sameOutside = [&](int k, const Rect &skip) -> testing::AssertionResult {
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                if (x >= skip.left && x < skip.right && y >= skip.top && y < skip.bottom) continue;
                if (std::memcmp(&bits[k][y * kSegmentPitch + x * 4], &read[(static_cast<size_t>(y) * kW + x) * 4], 4) != 0)
                    return testing::AssertionFailure() << "segment " << k << " at " << x << "," << y;
            }
        return testing::AssertionSuccess();
    };
    std::vector<uint8_t> inFlight[2];
    for (int step = 0; step < 400; ++step) {
        const uint32_t action = rng() % 4;
        if (action < 2) {
            MutexLocker guard(model.lock());
            x11::HostWindow &host = model.windows().at(w);
            if (action == 0 && !host.segments[0].busy && !host.segments[1].busy && !host.dirty.empty()) {
                host.segments[host.latest].busy = true;
                inFlight[host.latest] = bits[host.latest];
                model.countPut(&host);
                host.dirty = Rect{};
            } else if (action == 1) {
                for (x11::Segment &segment : host.segments) segment.busy = false;
            }
        } else {
            Rect r = screen;
            if (rng() % 3 != 0) {
                pick(kW, &r.left, &r.right);
                pick(kH, &r.top, &r.bottom);
                r = Rect{screen.left + r.left, screen.top + r.top, screen.left + r.right, screen.top + r.bottom};
            }
            Desktop::PixelAccess access(Desktop::instance());
            Desktop::Monitor &m = access.monitors()[0];
            for (int32_t y = r.top; y < r.bottom; ++y)
                for (int32_t x = r.left; x < r.right; ++x)
                    for (int k = 0; k < 4; ++k)
                        m.pixels[static_cast<size_t>(y) * m.pitch + static_cast<size_t>(x) * 4 + k] = static_cast<uint8_t>(rng());
            access.changed(r);
        }
        int32_t width = 0, height = 0;
        ASSERT_EQ(readWindow(w, read.data(), read.size(), &width, &height), ReadResult::Ok);
        MutexLocker guard(model.lock());
        const x11::HostWindow &host = model.windows().at(w);
        ASSERT_TRUE(x11::Model::lent(host));
        ASSERT_TRUE(sameOutside(host.latest, Rect{})) << "step " << step;
        ASSERT_TRUE(sameOutside(1 - host.latest, host.segments[1 - host.latest].missed)) << "step " << step;
        for (int k = 0; k < 2; ++k) {
            if (!host.segments[k].busy) continue;
            ASSERT_TRUE(bits[k] == inFlight[k]) << "segment " << k << " written in flight";
        }
    }
    uint64_t pending = 0;
    {
        // Given back, the segments leave the backing as the latest one was; lent again and the
        // window resized, the model lets them go at once.
        MutexLocker guard(model.lock());
        x11::HostWindow &host = model.windows().at(w);
        pending = host.pending;
        x11::Model::reclaim(&host);
        EXPECT_FALSE(x11::Model::lent(host));
        EXPECT_TRUE(host.backing == read);
        ASSERT_TRUE(x11::Model::lend(&host, x11::Segment{bits[0].data(), kSegmentPitch, false, {}},
                                     x11::Segment{bits[1].data(), kSegmentPitch, false, {}}, kW, kH));
    }
    ASSERT_TRUE(moveWindow(w, screen.left, screen.top, kW - 1, kH));
    {
        MutexLocker guard(model.lock());
        EXPECT_FALSE(x11::Model::lent(model.windows().at(w)));
        EXPECT_EQ(model.windows().at(w).backing.size(), static_cast<size_t>(kW - 1) * kH * 4);
    }
    const x11::Model::Counters counters = model.counters();
    EXPECT_GT(counters.puts, 0u);
    EXPECT_EQ(counters.changes, counters.puts + counters.coalesced + pending + 1);  // and the move's
}
#endif

}  // namespace
}  // namespace kalmo::platform
