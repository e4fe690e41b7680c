// Host windows and monitors through the C interface: codes, stale handles, read-back per depth.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kalmo.h"
#include "kalmo_host.h"

namespace {

using Bgra = std::array<uint8_t, 4>;

// The sizes start at -1, a value no successful read gives, so a call that leaves them unwritten
// shows up in the size checks.
struct Picture {
    uint32_t code = 0;
    int32_t width = -1, height = -1;
    std::vector<uint8_t> bgra;
    // Rows are packed with no padding, four bytes a pixel: with width 4, pixel (1, 1) starts at
    // byte (1 * 4 + 1) * 4 = 20. Nothing checks the range, so call this only after a read that
    // succeeded, with x and y inside the window.
    Bgra at(int32_t x, int32_t y) const {
        const uint8_t *p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

// The buffer holds 65536 pixels, far more than these tests' windows need, and is not trimmed to
// the window afterwards. A failure is not asserted here but kept in code for the caller to look
// at.
Picture readWindow(KALMO_HWND wnd) {
    Picture p;
    p.bgra.resize(256 * 256 * 4);
    p.code = kalmo_host_read_window(wnd, p.bgra.data(), p.bgra.size(), &p.width, &p.height);
    return p;
}

class HostWindows : public testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a desktop left
    // over from another.
    void SetUp() override { ASSERT_EQ(kalmo_host_reset_desktop(64, 64, 32), KALMO_OK); }
    void TearDown() override { kalmo_host_reset_desktop(1920, 1080, 32); }
};

struct DepthCase {
    int32_t bpp;
    Bgra background;  // 0x20 grey as read back from that depth
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DepthCase.
void PrintTo(const DepthCase &c, std::ostream *out) { *out << c.bpp << " bits"; }

class HostReadBack : public HostWindows, public testing::WithParamInterface<DepthCase> {};

// Half the window lies right of the only monitor: those pixels read as all zero.
TEST_P(HostReadBack, BackgroundWidenedAndZeroOffMonitor) {
    // SetUp has already made a 32-bit desktop; this replaces it with one of the depth under test.
    ASSERT_EQ(kalmo_host_reset_desktop(64, 64, GetParam().bpp), KALMO_OK);
    // Columns 62 to 65 are covered and the monitor ends at 63, so window columns 0 and 1 are on it
    // and 2 and 3 are off it.
    KALMO_HWND wnd = kalmo_host_create_window(62, 10, 4, 2, 1);
    ASSERT_NE(wnd, nullptr);
    const Picture p = readWindow(wnd);
    ASSERT_EQ(p.code, KALMO_OK);
    ASSERT_EQ(p.width, 4);
    ASSERT_EQ(p.height, 2);
    for (int32_t y = 0; y < 2; ++y) {
        EXPECT_EQ(p.at(0, y), GetParam().background);
        EXPECT_EQ(p.at(1, y), GetParam().background);
        EXPECT_EQ(p.at(2, y), (Bgra{0, 0, 0, 0}));
        EXPECT_EQ(p.at(3, y), (Bgra{0, 0, 0, 0}));
    }
    // A hidden window keeps a valid handle and still reads, but as opaque black; alpha 255 tells
    // this apart from the all-zero pixels off the monitor.
    ASSERT_EQ(kalmo_host_show_window(wnd, 0), KALMO_OK);
    EXPECT_EQ(readWindow(wnd).at(1, 1), (Bgra{0, 0, 0, 255}));
}

// 0x20 cut to 5 bits is 4, which widens to (4 << 3) | (4 >> 2) = 0x21; cut to 6 bits it is 8,
// which widens back to 0x20. So at 16 bits only green keeps its value, and at 15 bits no channel
// does.
INSTANTIATE_TEST_SUITE_P(Depths, HostReadBack,
                         testing::Values(DepthCase{32, {0x20, 0x20, 0x20, 255}}, DepthCase{24, {0x20, 0x20, 0x20, 255}},
                                         DepthCase{16, {0x21, 0x20, 0x21, 255}},
                                         DepthCase{15, {0x21, 0x21, 0x21, 255}}));

TEST_F(HostWindows, ArgumentCodes) {
    EXPECT_EQ(kalmo_host_create_window(0, 0, 0, 10, 1), nullptr);
    EXPECT_EQ(kalmo_host_create_window(0, 0, 10, -1, 1), nullptr);
    EXPECT_EQ(kalmo_host_create_window(0, 0, 8193, 10, 1), nullptr);
    // The refused resets must leave the 64x64 desktop in place, because the overlap check below
    // counts on a primary that reaches column 63.
    EXPECT_EQ(kalmo_host_reset_desktop(0, 10, 32), KALMO_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kalmo_host_reset_desktop(10, 8193, 32), KALMO_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kalmo_host_reset_desktop(10, 10, 8), KALMO_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kalmo_host_change_display_mode(0, 18), KALMO_ERR_BAD_ARGUMENT);
    // Monitor 1 does not exist yet, so this has to come before the calls that add monitors.
    EXPECT_EQ(kalmo_host_change_display_mode(1, 16), KALMO_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kalmo_host_change_display_mode(-1, 16), KALMO_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kalmo_host_add_monitor(63, 0, 10, 10, 32), -1);  // overlaps the primary
    EXPECT_EQ(kalmo_host_add_monitor(64, 0, 10, 10, 12), -1);
    EXPECT_EQ(kalmo_host_add_monitor(64, 0, 0, 10, 32), -1);
    // Sharing an edge with the primary is not an overlap. The refused calls above use up no index,
    // so the first monitor added gets 1.
    EXPECT_EQ(kalmo_host_add_monitor(64, 0, 10, 10, 16), 1);
    EXPECT_EQ(kalmo_host_add_monitor(0, 64, 10, 10, 24), 2);

    KALMO_HWND wnd = kalmo_host_create_window(0, 0, 5, 3, 1);
    ASSERT_NE(wnd, nullptr);
    EXPECT_EQ(kalmo_host_move_window(wnd, 0, 0, 0, 3), KALMO_ERR_BAD_ARGUMENT);
    std::vector<uint8_t> buf(5 * 3 * 4);
    int32_t w = -1, h = -1;
    // One byte short of the 60 needed: the read fails but still reports the size, so a caller can
    // allocate and try again. The 5x3 also shows that the refused move changed nothing.
    EXPECT_EQ(kalmo_host_read_window(wnd, buf.data(), buf.size() - 1, &w, &h), KALMO_ERR_BUFFER_FULL);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    // A null buffer with zero capacity counts as too small, not as a bad argument; null with a
    // non-zero capacity, below, is the bad argument.
    EXPECT_EQ(kalmo_host_read_window(wnd, nullptr, 0, &w, &h), KALMO_ERR_BUFFER_FULL);
    EXPECT_EQ(kalmo_host_read_window(wnd, buf.data(), buf.size(), nullptr, &h), KALMO_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kalmo_host_read_window(wnd, buf.data(), buf.size(), &w, nullptr), KALMO_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kalmo_host_read_window(wnd, nullptr, buf.size(), &w, &h), KALMO_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kalmo_host_read_window(wnd, buf.data(), buf.size(), &w, &h), KALMO_OK);
}

struct HandleCall {
    // Also used as the test name suffix, so it must be unique and made of letters and digits.
    const char *name;
    std::function<uint32_t(KALMO_HWND)> call;
};

void PrintTo(const HandleCall &c, std::ostream *out) { *out << c.name; }

intptr_t answer(void *, KALMO_HWND, uint32_t, uintptr_t, intptr_t) { return 1; }

class HostStaleWindow : public HostWindows, public testing::WithParamInterface<HandleCall> {};

TEST_P(HostStaleWindow, DestroyedUnknownAndResetHandlesFail) {
    KALMO_HWND destroyed = kalmo_host_create_window(1, 1, 8, 8, 1);
    ASSERT_EQ(kalmo_host_destroy_window(destroyed), KALMO_OK);
    KALMO_HWND beforeReset = kalmo_host_create_window(1, 1, 8, 8, 1);
    // Success on a live window proves the other arguments are good, so the failures below can only
    // come from the handle. In the "destroy" case this call already ends the window before the
    // reset does.
    ASSERT_EQ(GetParam().call(beforeReset), KALMO_OK);
    ASSERT_EQ(kalmo_host_reset_desktop(64, 64, 32), KALMO_OK);
    int local = 0;
    // The address of a local stands for a non-null handle that the host never gave out.
    for (KALMO_HWND bad : {destroyed, beforeReset, static_cast<KALMO_HWND>(nullptr), static_cast<KALMO_HWND>(&local)})
        EXPECT_EQ(GetParam().call(bad), KALMO_ERR_BAD_ARGUMENT) << bad;
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, HostStaleWindow,
    testing::Values(HandleCall{"move", [](KALMO_HWND w) { return kalmo_host_move_window(w, 2, 2, 8, 8); }},
                    HandleCall{"show", [](KALMO_HWND w) { return kalmo_host_show_window(w, 0); }},
                    HandleCall{"proc", [](KALMO_HWND w) { return kalmo_host_set_window_proc(w, answer, nullptr); }},
                    HandleCall{"read",
                               [](KALMO_HWND w) {
                                   // Exactly the size of the 8x8 window, so a live handle reads
                                   // without a buffer error.
                                   std::vector<uint8_t> buf(8 * 8 * 4);
                                   int32_t width = 0, height = 0;
                                   return kalmo_host_read_window(w, buf.data(), buf.size(), &width, &height);
                               }},
                    HandleCall{"destroy", [](KALMO_HWND w) { return kalmo_host_destroy_window(w); }}),
    [](const testing::TestParamInfo<HandleCall> &info) { return std::string(info.param.name); });

// A window moved onto a 16-bit second monitor, back, and through a mode change of the primary.
TEST_F(HostWindows, SecondMonitorAndModeChange) {
    ASSERT_EQ(kalmo_host_add_monitor(64, 0, 32, 32, 16), 1);
    KALMO_HWND wnd = kalmo_host_create_window(10, 10, 4, 4, 1);
    EXPECT_EQ(readWindow(wnd).at(0, 0), (Bgra{0x20, 0x20, 0x20, 255}));
    ASSERT_EQ(kalmo_host_move_window(wnd, 62, 10, 4, 4), KALMO_OK);  // straddling
    // Columns 0 and 1 lie on the 32-bit primary and 2 and 3 on the 16-bit monitor, so one read
    // must convert each pixel by the depth of the monitor under it.
    Picture p = readWindow(wnd);
    EXPECT_EQ(p.at(1, 0), (Bgra{0x20, 0x20, 0x20, 255}));
    EXPECT_EQ(p.at(2, 0), (Bgra{0x21, 0x20, 0x21, 255}));
    ASSERT_EQ(kalmo_host_move_window(wnd, 10, 10, 4, 4), KALMO_OK);
    // The window stays open through the change, and its handle must still read, now with 15-bit
    // values.
    ASSERT_EQ(kalmo_host_change_display_mode(0, 15), KALMO_OK);
    EXPECT_EQ(readWindow(wnd).at(3, 3), (Bgra{0x21, 0x21, 0x21, 255}));
    ASSERT_EQ(kalmo_host_reset_desktop(64, 64, 24), KALMO_OK);
    EXPECT_EQ(kalmo_host_change_display_mode(1, 16), KALMO_ERR_BAD_ARGUMENT);  // removed by the reset
    // Index 1 is free again after the reset, so numbering starts over.
    EXPECT_EQ(kalmo_host_add_monitor(64, 0, 32, 32, 16), 1);
}

}  // namespace

namespace {

constexpr uint32_t kDecoderType = 0x1000203;  // H.264 stream

#ifdef _WIN32
constexpr int32_t kSystemDisplayAnswer = 0;
constexpr int32_t kDefaultDisplay = KALMO_HOST_DISPLAY_SYSTEM;
#else
constexpr int32_t kSystemDisplayAnswer = -1;  // no system display backend in this build
constexpr int32_t kDefaultDisplay = KALMO_HOST_DISPLAY_VIRTUAL;
#endif

// The backend choice outlives a test, so the platform's default is put back even when an assertion
// fails.
class DisplayBackendSwitch : public testing::Test {
protected:
    void TearDown() override { kalmo_host_set_display_backend(kDefaultDisplay); }
};

}  // namespace

TEST_F(DisplayBackendSwitch, AnswersPerBackendAndRefusesWhileADecoderIsOpen) {
    const struct {
        const char *name;
        int32_t backend, answer;
    } cases[] = {
        {"virtual", KALMO_HOST_DISPLAY_VIRTUAL, 0},
        {"system", KALMO_HOST_DISPLAY_SYSTEM, kSystemDisplayAnswer},
        {"unknown", 2, -1},
        {"negative", -1, -1},
    };
    for (const auto &c : cases) EXPECT_EQ(c.answer, kalmo_host_set_display_backend(c.backend)) << c.name;

    KALMO_HANDLE h = KALMO_OpenDecoder(kDecoderType, 0, 0, 0);
    ASSERT_NE(nullptr, h);
    // The same request succeeded in the table above, so the refusal here comes from the open
    // decoder.
    EXPECT_EQ(-1, kalmo_host_set_display_backend(KALMO_HOST_DISPLAY_VIRTUAL));
    // The close must come before the last switch and before TearDown, which could not restore the
    // default while a decoder is open.
    EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(h));
    EXPECT_EQ(0, kalmo_host_set_display_backend(KALMO_HOST_DISPLAY_VIRTUAL));
}
