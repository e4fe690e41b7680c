// The X11 presenter on a private Xvfb (depth 24, shared memory), 1080p, each beside a reference
// doing the same work in the same run:
// BM_PresenterShow: pictures drawn on the virtual desktop (the renderers' commit) and shown in
// the presenter's X window, flushed, beside a plain XShmPutImage loop of the same pictures into
// a window of its own (copy into the segment, put, round trip). ratio_to_reference is our
// picture rate over the loop's; the screen is checked to hold the last picture of each.
// BM_ObserverCopy: the presenter's pixel observer (the copy of the damage out of the desktop
// into its backing image, the two segments the X thread lends it, marked dirty, the thread
// woken) timed inside the desktop's call, beside a memcpy of the same damage rows out of a frame
// just written as the desktop's is; the latest segment is checked against the read-back.
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/xvfb_server.h"
#include "side_by_side.h"

#include "platform/desktop.h"
#include "platform/window_system.h"
#include "platform/x11/model.h"
#include "platform/x11/presenter.h"

// Xlib's macros last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

namespace pf = kalmo::platform;
namespace x11 = kalmo::platform::x11;

constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr size_t kPitch = static_cast<size_t>(kWidth) * 4;
constexpr int kPictures = 6;

// One server for the program: our window at 0,0, the reference's beside it, neither covered.
kalmo::test::XvfbServer &server(std::string *error) {
    static kalmo::test::XvfbServer xvfb;
    static bool started = xvfb.start(2 * kWidth, kHeight, 24, {}, error);
    if (!started && error->empty()) *error = "Xvfb did not start";
    return xvfb;
}

// Distinct 1080p pictures as B,G,R,0 rows (the 32-bit desktop's format).
const std::vector<std::vector<uint8_t>> &pictures() {
    static const std::vector<std::vector<uint8_t>> all = [] {
        std::vector<std::vector<uint8_t>> out(kPictures, std::vector<uint8_t>(kPitch * kHeight));
        std::mt19937 rng(0x58313121u);
        for (auto &p : out) {
            for (size_t i = 0; i < p.size(); i += 4) {
                const uint32_t v = rng();
                p[i] = static_cast<uint8_t>(v);
                p[i + 1] = static_cast<uint8_t>(v >> 8);
                p[i + 2] = static_cast<uint8_t>(v >> 16);
                p[i + 3] = 0;
            }
        }
        return out;
    }();
    return all;
}

// Draws rect (screen coordinates) of picture on the desktop as a renderer commits its rows.
bool draw(pf::WindowHandle window, const std::vector<uint8_t> &picture, const pf::Rect &rect) {
    pf::Desktop &desktop = pf::Desktop::instance();
    for (int tries = 0; tries < 3; ++tries) {
        const pf::Desktop::Layout layout = desktop.layout(window);
        pf::Desktop::Rows rows;
        rows.monitor = 0;
        rows.rect = rect;
        rows.bits = picture.data() + static_cast<size_t>(rect.top) * kPitch + static_cast<size_t>(rect.left) * 4;
        rows.pitch = kPitch;
        if (desktop.commit(layout.generation, {rows})) return true;
    }
    return false;
}

// The screen at x, y equals picture (B,G,R; the fourth byte is not shown).
bool screenShows(Display *display, int x, const std::vector<uint8_t> &picture) {
    XImage *image = XGetImage(display, DefaultRootWindow(display), x, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    bool same = true;
    for (int y = 0; y < kHeight && same; ++y) {
        const auto *row = reinterpret_cast<const uint8_t *>(image->data) + static_cast<size_t>(y) * image->bytes_per_line;
        const uint8_t *want = picture.data() + static_cast<size_t>(y) * kPitch;
        for (int i = 0; i < kWidth && same; ++i) same = std::memcmp(row + i * 4, want + i * 4, 3) == 0;
    }
    XDestroyImage(image);
    return same;
}

// The reference: a window of its own and one shared segment, put and waited for.
struct PlainShm {
    Display *display = nullptr;
    Window window = 0;
    GC gc = nullptr;
    XImage *image = nullptr;
    XShmSegmentInfo segment{};

    explicit PlainShm(const std::string &name) {
        display = XOpenDisplay(name.c_str());
        if (display == nullptr) return;
        const int screen = DefaultScreen(display);
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), kWidth, 0, kWidth, kHeight, 0, 0,
                                     BlackPixel(display, screen));
        XMapWindow(display, window);
        gc = XCreateGC(display, window, 0, nullptr);
        image = XShmCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, nullptr, &segment, kWidth, kHeight);
        segment.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
        segment.shmaddr = image->data = static_cast<char *>(shmat(segment.shmid, nullptr, 0));
        segment.readOnly = False;
        XShmAttach(display, &segment);
        XSync(display, False);
        shmctl(segment.shmid, IPC_RMID, nullptr);
    }
    ~PlainShm() {
        if (display == nullptr) return;
        XShmDetach(display, &segment);
        shmdt(segment.shmaddr);
        image->data = nullptr;
        image->obdata = nullptr;
        XDestroyImage(image);
        XFreeGC(display, gc);
        XCloseDisplay(display);
    }
    void show(const std::vector<uint8_t> &picture) {
        for (int y = 0; y < kHeight; ++y) {
            std::memcpy(image->data + static_cast<size_t>(y) * image->bytes_per_line, picture.data() + y * kPitch, kPitch);
        }
        XShmPutImage(display, window, gc, image, 0, 0, 0, 0, kWidth, kHeight, True);
        XSync(display, False);
        XEvent done;
        const int completion = XShmGetEventBase(display) + ShmCompletion;
        while (XCheckTypedEvent(display, completion, &done)) {
        }
    }
};

void renameCounters(benchmark::State &state, const char *unit) {
    state.counters[std::string("ours_") + unit + "_per_second"] = state.counters["ours_pixels_per_second"];
    state.counters[std::string("reference_") + unit + "_per_second"] = state.counters["libyuv_pixels_per_second"];
    state.counters["ratio_to_reference"] = state.counters["ratio_to_libyuv"];
    for (const char *name : {"ours_pixels_per_second", "libyuv_pixels_per_second", "ratio_to_libyuv"}) {
        state.counters.erase(name);
    }
}

void BM_PresenterShow(benchmark::State &state) {
    std::string error;
    kalmo::test::XvfbServer &xvfb = server(&error);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    pf::resetDesktop(kWidth, kHeight, 32);
    pf::WindowHandle window = pf::createWindow(0, 0, kWidth, kHeight, true);
    if (x11::startPresenter(xvfb.display(), true) != x11::StartResult::Ok) {
        return state.SkipWithError(x11::presenterInfo().reason.c_str());
    }
    PlainShm reference(xvfb.display());
    if (reference.display == nullptr) return state.SkipWithError("no reference display");
    const pf::Rect all{0, 0, kWidth, kHeight};
    const auto &shown = pictures();
    size_t ourNext = 0, theirNext = 0;
    bool flushed = true;
    const x11::PresenterInfo before = x11::presenterInfo();
    kalmo::bench::timeSideBySide(
        state, 1.0,
        [&] {
            flushed = draw(window, shown[ourNext % kPictures], all) && x11::flushPresenter(10000) && flushed;
            ++ourNext;
        },
        [&] { reference.show(shown[theirNext++ % kPictures]); });
    renameCounters(state, "pictures");
    const x11::PresenterInfo after = x11::presenterInfo();
    state.counters["puts"] = static_cast<double>(after.puts - before.puts);
    state.counters["coalesced"] = static_cast<double>(after.coalesced - before.coalesced);
    state.counters["shm"] = after.shm ? 1 : 0;
    const bool oursShown = screenShows(reference.display, 0, shown[(ourNext - 1) % kPictures]);
    const bool theirsShown = screenShows(reference.display, kWidth, shown[(theirNext - 1) % kPictures]);
    x11::stopPresenter();
    pf::destroyWindow(window);
    if (!flushed || !oursShown || !theirsShown) state.SkipWithError("a picture did not reach the screen");
}
BENCHMARK(BM_PresenterShow)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Damage: the whole 1080p window, and a 640x360 rectangle in its middle.
void BM_ObserverCopy(benchmark::State &state) {
    const pf::Rect damage = state.range(0) == 0 ? pf::Rect{0, 0, kWidth, kHeight} : pf::Rect{640, 360, 1280, 720};
    pf::resetDesktop(kWidth, kHeight, 32);
    pf::WindowHandle window = pf::createWindow(0, 0, kWidth, kHeight, true);
    x11::Model model;
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    model.setWakeDescriptor(wake);
    double observerSeconds = 0;
    pf::setPixelObserver(
        [&](const pf::WindowPixels &pixels) {
            const auto start = std::chrono::steady_clock::now();
            model.onPixels(pixels);
            observerSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        },
        [&](const pf::WindowEvent &event) { model.onWindow(event); });
    // Lent two images as the X thread lends its shared segments: the observer writes into them.
    std::vector<uint8_t> segments[2] = {std::vector<uint8_t>(kPitch * kHeight), std::vector<uint8_t>(kPitch * kHeight)};
    bool lent = false;
    {
        kalmo::platform::MutexLocker guard(model.lock());
        auto it = model.windows().find(window);
        lent = it != model.windows().end() &&
               x11::Model::lend(&it->second, x11::Segment{segments[0].data(), kPitch, false, {}},
                                x11::Segment{segments[1].data(), kPitch, false, {}}, kWidth, kHeight);
    }
    if (!lent) return state.SkipWithError("the model took no segments");
    std::vector<uint8_t> copy(kPitch * kHeight), frame(kPitch * kHeight);
    const auto &shown = pictures();
    size_t ourNext = 0, theirNext = 0;
    bool drawn = true;
    kalmo::bench::timeSideBySide(
        state, static_cast<double>(damage.width() * damage.height()),
        [&]() -> double {
            observerSeconds = 0;
            drawn = draw(window, shown[ourNext++ % kPictures], damage) && drawn;
            model.woken();  // as the thread does, so the next change wakes it again
            return observerSeconds;
        },
        [&]() -> double {
            // The picture first lands in a frame of its own, untimed, as ours lands in the desktop's
            // frame buffer before the observer runs: both copies read rows just written.
            const std::vector<uint8_t> &picture = shown[theirNext++ % kPictures];
            const size_t offset = static_cast<size_t>(damage.top) * kPitch + static_cast<size_t>(damage.left) * 4;
            const auto copyDamage = [&](uint8_t *dst, const uint8_t *src) {
                for (int32_t y = 0; y < damage.height(); ++y) {
                    std::memcpy(dst + offset + y * kPitch, src + offset + y * kPitch, static_cast<size_t>(damage.width()) * 4);
                }
            };
            copyDamage(frame.data(), picture.data());
            const auto start = std::chrono::steady_clock::now();
            copyDamage(copy.data(), frame.data());
            benchmark::ClobberMemory();
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
    renameCounters(state, "pixels");
    pf::setPixelObserver(nullptr, nullptr);
    // The backing holds what the desktop shows.
    std::vector<uint8_t> read(kPitch * kHeight);
    int32_t w = 0, h = 0;
    pf::readWindow(window, read.data(), read.size(), &w, &h);
    bool same = false;
    {
        kalmo::platform::MutexLocker guard(model.lock());
        auto it = model.windows().find(window);
        same = it != model.windows().end() && x11::Model::lent(it->second) && segments[it->second.latest] == read;
        state.counters["observer_calls"] = static_cast<double>(it != model.windows().end() ? it->second.pending : 0);
    }
    close(wake);
    pf::destroyWindow(window);
    if (!drawn || !same) state.SkipWithError("the backing image differs from the desktop");
}
BENCHMARK(BM_ObserverCopy)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
