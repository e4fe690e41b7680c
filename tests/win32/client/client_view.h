// A client of kalmo.dll on the system's display backend: live handles playing H.264 clips into
// real windows of the test thread, and what those windows must show, from libavcodec's own
// decode of the same clips through the pixel rules of common/display_reference.h. Waits pump the
// test thread's messages, as a client's message loop does.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/display_reference.h"
#include "common/framed_input.h"
#include "common/reference_decode.h"
#include "kalmo.h"
#include "kalmo_host.h"
#include "streamgen/streamgen.h"
#include "win32_client_area.h"

namespace kalmo::test::client {

namespace sg = kalmo::streamgen;

constexpr uint32_t kLiveStream = 0x1000207;
constexpr uint32_t kAllAbilities = KALMO_HOST_ABILITY_FOURCC | KALMO_HOST_ABILITY_BLT_STRETCH |
                                   KALMO_HOST_ABILITY_STRETCH_X | KALMO_HOST_ABILITY_STRETCH_Y;
constexpr uint32_t kNoFourCC = kAllAbilities & ~uint32_t{KALMO_HOST_ABILITY_FOURCC};

// An 8-frame clip and the last picture libavcodec decodes from it. The options are those of the
// api suite's display clips, so the Linux run records every one of them.
struct Clip {
    std::vector<sg::AccessUnit> units;
    Picture last;
};

inline const Clip &clipOf(int32_t width, int32_t height, uint32_t seed) {
    static std::map<std::tuple<int32_t, int32_t, uint32_t>, Clip> made;
    const auto key = std::make_tuple(width, height, seed);
    auto found = made.find(key);
    if (found != made.end()) return found->second;
    Clip clip;
    sg::VideoOptions video;
    video.width = width;
    video.height = height;
    video.frames = 8;
    video.seed = seed;
    std::string error;
    EXPECT_TRUE(sg::EncodeH264(video, &clip.units, &error)) << error;
    ReferenceDecoder reference;
    for (const sg::AccessUnit &unit : clip.units) {
        for (Picture &p : reference.decode(unit.bytes.data(), unit.bytes.size())) clip.last = std::move(p);
    }
    for (Picture &p : reference.drain()) clip.last = std::move(p);
    EXPECT_EQ(width, clip.last.width);
    return made.emplace(key, std::move(clip)).first->second;
}

// Polls pred, pumping the test thread's messages, for up to about timeoutMs.
template <typename Pred>
bool pumpUntil(Pred pred, DWORD timeoutMs = 10000) {
    const DWORD start = GetTickCount();
    while (!pred()) {
        if (GetTickCount() - start >= timeoutMs) return pred();
        pump(5);
    }
    return true;
}

// Ends the process with a failure when not disarmed in time: a wait that never returns fails
// the case instead of hanging the run.
class Watchdog {
public:
    Watchdog(const char *what, DWORD ms) : m_what(what) {
        m_thread = std::thread([this, ms] {
            const DWORD start = GetTickCount();
            while (!m_done.load()) {
                if (GetTickCount() - start >= ms) {
                    std::fprintf(stderr, "FAILED: %s did not return within %lu ms\n", m_what, static_cast<unsigned long>(ms));
                    std::fflush(stderr);
                    std::_Exit(3);
                }
                Sleep(10);
            }
        });
    }
    ~Watchdog() {
        m_done.store(true);
        m_thread.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    const char *m_what;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

inline uint32_t packed(Rgb8 c) { return uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b; }

// What the picture becomes before it is put into a window: RGB mode's 5:6:5 conversion widened,
// or the fallback's conversion into its source surface.
inline RgbImage rgbModeImage(const Picture &p) { return widen565(rgb565Of(p), p.width, p.height); }

// The client area against a picture drawn onto dest (client coordinates). At 1:1 every pixel is
// equal. Scaled by nearest pixels (GDI, or the device from system memory), each is the picture's
// pixel at the nearest index or next to it: one index when enlarging, the span of one destination
// pixel when shrinking (the system's GDI picks within it). Scaled by the device from video memory,
// each is within 2 per colour of the bilinear stretch. Outside dest: the window's background or
// the black of an unpainted area. cut: compared cut to 5:6:5 (a 16-bit display).
struct Expected {
    const RgbImage *picture = nullptr;
    Box dest;
    bool cut = false;
    bool bilinear = false;

    Expected(const RgbImage *p, Box d, bool c = false, bool b = false) : picture(p), dest(d), cut(c), bilinear(b) {
        if (bilinear && !scaled()) bilinear = false;
        if (bilinear) m_stretched = stretchBilinear(*picture, dest.width(), dest.height());
    }

    bool scaled() const { return dest.width() != picture->width || dest.height() != picture->height; }

    bool operator()(int x, int y, uint32_t got) const {
        if (!dest.contains(x, y)) return got == kBackgroundPixel || got == 0 || (cut && cut565(got) == cut565(kBackgroundPixel));
        const int32_t i = x - dest.left, j = y - dest.top;
        if (bilinear) {
            const Rgb8 w = m_stretched.at(i, j);
            const uint32_t want = cut ? cut565(packed(w)) : packed(w);
            const uint32_t have = cut ? cut565(got) : got;
            const auto within2 = [](uint32_t a, uint32_t b, int shift, uint32_t mask) {
                return std::abs(static_cast<int32_t>((a >> shift) & mask) - static_cast<int32_t>((b >> shift) & mask)) <= 2;
            };
            return cut ? within2(have, want, 11, 31) && within2(have, want, 5, 63) && within2(have, want, 0, 31)
                       : within2(have, want, 16, 255) && within2(have, want, 8, 255) && within2(have, want, 0, 255);
        }
        const int32_t sx = static_cast<int32_t>(int64_t{i} * picture->width / dest.width());
        const int32_t sy = static_cast<int32_t>(int64_t{j} * picture->height / dest.height());
        const int32_t reachX = reach(picture->width, dest.width()), reachY = reach(picture->height, dest.height());
        for (int32_t dy = -reachY; dy <= reachY; ++dy) {
            for (int32_t dx = -reachX; dx <= reachX; ++dx) {
                const int32_t px = sx + dx, py = sy + dy;
                if (px < 0 || py < 0 || px >= picture->width || py >= picture->height) continue;
                const uint32_t want = packed(picture->at(px, py));
                if (cut ? cut565(got) == cut565(want) : got == want) return true;
            }
        }
        return false;
    }

private:
    static int32_t reach(int32_t source, int32_t destination) {
        if (source == destination) return 0;
        return std::max<int32_t>(1, (source + destination - 1) / destination);
    }
    RgbImage m_stretched;
};

// One live handle playing into one window.
class View {
public:
    View() = default;
    ~View() { close(); }
    View(const View &) = delete;
    View &operator=(const View &) = delete;

    void start(HWND window) {
        m_window = window;
        m_handle = KALMO_OpenDecoder(kLiveStream, 0, 0, 0);
        ASSERT_NE(nullptr, m_handle);
        const int32_t channel = 0;
        KALMO_HWND hwnd = window;
        ASSERT_EQ(KALMO_OK, KALMO_StartPlay(m_handle, &hwnd, 1, &channel, 1, 0));
    }
    void close() {
        if (m_handle == nullptr) return;
        EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(m_handle));
        m_handle = nullptr;
    }
    KALMO_HANDLE handle() const { return m_handle; }

    // Frames the clip with timestamps after every earlier feed and hands it over in pieces.
    void feed(const Clip &clip) {
        ASSERT_TRUE(inputFramed(m_handle, clip.units, m_feeds++ * 10000000ull));
        m_fed += clip.units.size();
    }

    kalmo_host_channel_stats stats() const {
        kalmo_host_channel_stats s{};
        EXPECT_EQ(KALMO_OK, kalmo_host_get_channel_stats(m_handle, 0, &s));
        return s;
    }

    // Every picture fed so far shown and none queued, pumping meanwhile.
    ::testing::AssertionResult settled() const {
        kalmo_host_channel_stats s{};
        if (pumpUntil([&] {
                s = stats();
                return s.pictures_shown >= m_fed && s.queued == 0;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << s.pictures_shown << " of " << m_fed << " pictures shown";
    }

    // Feeds the clip, waits for it and for the window to show its last picture on dest.
    // fromScreen: the pixels that reached the screen (the device's primary), else the window's DC.
    void show(const Clip &clip, const RgbImage &picture, const Box &dest, bool fromScreen, bool bilinear = false) {
        feed(clip);
        ASSERT_TRUE(settled());
        const Expected ok{&picture, dest, false, bilinear};
        const ClientPixels shown = readWhen(m_window, ok, fromScreen, 5000);
        RECT client{};
        GetClientRect(m_window, &client);
        ASSERT_EQ(client.right, shown.width);
        ASSERT_EQ(client.bottom, shown.height);
        EXPECT_EQ(0, wrongPixels(shown, ok)) << "picture " << picture.width << "x" << picture.height << " on "
                                             << dest.width() << "x" << dest.height();
    }

private:
    HWND m_window = nullptr;
    KALMO_HANDLE m_handle = nullptr;
    uint64_t m_feeds = 0;
    uint64_t m_fed = 0;
};

// The system's backend, monitor 0's device settings back to their defaults afterwards, and no
// device or surface left once every handle is closed.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, kalmo_host_set_display_backend(KALMO_HOST_DISPLAY_SYSTEM));
        // Wine's devices blit no FourCC surface: RGB mode where the main renderer draws.
        ASSERT_EQ(KALMO_OK, kalmo_host_set_display_abilities(0, kNoFourCC));
    }
    void TearDown() override {
        kalmo_host_fail_surfaces(0, 0);
        kalmo_host_set_display_abilities(0, kAllAbilities);
    }
    static void expectNoDisplayLeft() {
        uint32_t devices = 1, surfaces = 1;
        uint64_t bytes = 1;
        EXPECT_EQ(KALMO_OK, kalmo_host_get_display_stats(0, &devices, &surfaces, &bytes));
        EXPECT_EQ(0u, devices);
        EXPECT_EQ(0u, surfaces);
        EXPECT_EQ(0u, bytes);
    }
};

// The client area of a window of w x h: RGB mode draws inset by 1.
inline Box rgbDest(int32_t w, int32_t h) { return Box{1, 1, w - 1, h - 1}; }

}  // namespace kalmo::test::client
