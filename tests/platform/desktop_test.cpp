// Virtual desktop: handles, monitors of windows, paint rules, messages, read-back, modes, reset.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/window_system.h"

namespace kalmo::platform {
namespace {

// Raw frame-buffer bytes of one pixel in virtual-screen coordinates; empty off every monitor.
std::vector<uint8_t> rawPixel(int32_t x, int32_t y) {
    // Monitors may not overlap, so the first rectangle that holds the point is the right one.
    // Right and bottom edges are exclusive: on a monitor at 0..100, x = 99 is found and x = 100 is
    // not.
    for (int32_t i = 0; i < monitorCount(); ++i) {
        MonitorInfo info;
        if (!getMonitorInfo(monitorAt(i), &info)) continue;
        if (x < info.rect.left || x >= info.rect.right || y < info.rect.top || y >= info.rect.bottom) continue;
        // 15-bit pixels occupy two bytes, but 15 / 8 gives 1, so that depth needs its own case.
        const int32_t bytes = info.bpp == 15 ? 2 : info.bpp / 8;
        // Frame buffers start at their own monitor's corner, so the virtual coordinates are made
        // relative first. With a monitor at left 100, x = 105 at 16 bits lands 10 bytes into the
        // row.
        const uint8_t *p = info.frameBuffer + static_cast<size_t>(y - info.rect.top) * info.pitch +
                           static_cast<size_t>(x - info.rect.left) * bytes;
        // Returns a copy, so a value taken now does not change with later drawing.
        return std::vector<uint8_t>(p, p + bytes);
    }
    return {};
}

// Background grey B=G=R=0x20 as each depth stores it: 5:6:5 0x2104, 5:5:5 0x1084.
std::vector<uint8_t> background(int32_t bpp) {
    // The 16-bit values are listed low byte first, as they lie in memory. The default case serves
    // 15 bits: 4 in each field is 4 << 10 | 4 << 5 | 4 = 0x1084.
    switch (bpp) {
    case 32: return {0x20, 0x20, 0x20, 0x00};
    case 24: return {0x20, 0x20, 0x20};
    case 16: return {0x04, 0x21};
    default: return {0x84, 0x10};
    }
}

// Black is zero in all bytes, the fourth byte of a 32-bit pixel included, so comparing with it
// also checks that nothing was written there.
std::vector<uint8_t> black(int32_t bpp) { return std::vector<uint8_t>(bpp == 15 ? 2 : bpp / 8, 0); }

// The desktop is state shared by the whole process, so each test starts from a fresh 100 by 100,
// 32-bit primary. Tests that need another size or depth call resetDesktop again themselves.
class DesktopTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(resetDesktop(100, 100, 32)); }
};

TEST_F(DesktopTest, ResetLeavesOnePrimaryAtOrigin) {
    ASSERT_TRUE(resetDesktop(1920, 1080, 32));
    ASSERT_EQ(monitorCount(), 1);
    MonitorInfo info;
    ASSERT_TRUE(getMonitorInfo(monitorAt(0), &info));
    EXPECT_EQ(info.rect, (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(info.bpp, 32);
    EXPECT_EQ(info.pitch, 1920 * 4);
    // An index one past the last monitor gives null, not a handle that fails later.
    EXPECT_EQ(monitorAt(1), nullptr);
    EXPECT_EQ(rawPixel(1919, 1079), black(32));
}

// A handle must stay invalid after its window is gone, even once the slot serves another window.
// The test therefore destroys one window, creates another and checks that the old value is refused
// while the new one works.
TEST_F(DesktopTest, HandlesAreRegistryEntriesWithHighBits) {
    WindowHandle a = createWindow(0, 0, 10, 10, false);
    WindowHandle b = createWindow(0, 0, 10, 10, false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    if (sizeof(void *) == 8) {
        // On 64-bit builds the upper half of the handle must be non-zero, so code that cuts a
        // handle down to 32 bits loses part of it.
        EXPECT_NE(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a)) >> 32, 0u);
    }
    ASSERT_TRUE(destroyWindow(a));
    WindowHandle c = createWindow(0, 0, 10, 10, false);  // reuses the slot, new generation
    EXPECT_NE(c, a);
    Rect r;
    EXPECT_FALSE(getWindowRect(a, &r));
    EXPECT_TRUE(getWindowRect(c, &r));
}

// One window call, wrapped so that true means success on a live window. Set destroys when the call
// itself ends the window, so that the test does not destroy it a second time.
struct StaleCall {
    const char *name;
    std::function<bool(WindowHandle)> call;
    bool destroys = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing parameter;
// without it the struct would be dumped as bytes.
void PrintTo(const StaleCall &c, std::ostream *out) { *out << c.name; }

class StaleWindow : public DesktopTest, public testing::WithParamInterface<StaleCall> {};

TEST_P(StaleWindow, DestroyedAndUnknownHandlesFail) {
    WindowHandle w = createWindow(10, 10, 20, 20, true);
    ASSERT_NE(w, nullptr);
    // The call must first succeed on the live window; otherwise the failures below could come from
    // bad arguments and prove nothing about the handle. The window is created visible so that the
    // "visible" entry passes here too.
    ASSERT_TRUE(GetParam().call(w));
    if (!GetParam().destroys) {
        ASSERT_TRUE(destroyWindow(w));
    }
    int local = 0;
    // Four kinds of bad handle: one that was valid, null, a small integer, and a readable address
    // that was never handed out as a handle.
    for (WindowHandle bad : {w, static_cast<WindowHandle>(nullptr), reinterpret_cast<WindowHandle>(1),
                             static_cast<WindowHandle>(&local)})
        EXPECT_FALSE(GetParam().call(bad)) << bad;
}

// The buffer is sized for the 20 by 20 window that StaleWindow creates, at four bytes per pixel.
// Changing that window's size means changing this too, or the live call would return
// BufferTooSmall.
bool readOk(WindowHandle w) {
    std::vector<uint8_t> buf(20 * 20 * 4);
    int32_t width = 0, height = 0;
    return readWindow(w, buf.data(), buf.size(), &width, &height) == ReadResult::Ok;
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, StaleWindow,
    testing::Values(StaleCall{"move", [](WindowHandle w) { return moveWindow(w, 0, 0, 20, 20); }},
                    StaleCall{"show", [](WindowHandle w) { return showWindow(w, true); }},
                    StaleCall{"setProc", [](WindowHandle w) { return setWindowProc(w, nullptr, nullptr); }},
                    StaleCall{"send",
                              [](WindowHandle w) {
                                  intptr_t result = 5;
                                  return sendWindowMessage(w, 1, 0, 0, &result);
                              }},
                    StaleCall{"visible", [](WindowHandle w) { return isWindowVisible(w); }},
                    StaleCall{"windowRect", [](WindowHandle w) { Rect r; return getWindowRect(w, &r); }},
                    StaleCall{"clientRect", [](WindowHandle w) { Rect r; return getClientRect(w, &r); }},
                    StaleCall{"invalidate", [](WindowHandle w) { return invalidateWindow(w); }},
                    StaleCall{"update", [](WindowHandle w) { return updateWindow(w); }},
                    StaleCall{"monitor", [](WindowHandle w) { return monitorFromWindow(w) != nullptr; }},
                    StaleCall{"read", readOk},
                    StaleCall{"destroy", [](WindowHandle w) { return destroyWindow(w); }, true}),
    [](const testing::TestParamInfo<StaleCall> &info) { return std::string(info.param.name); });

TEST_F(DesktopTest, WindowAndClientRectangles) {
    WindowHandle w = createWindow(-5, 7, 30, 40, false);
    Rect window, client;
    ASSERT_TRUE(getWindowRect(w, &window));
    ASSERT_TRUE(getClientRect(w, &client));
    // Creation takes a position and a size, while rectangles hold edges: -5 + 30 = 25 and 7 + 40 =
    // 47. The client rectangle has the same size but starts at 0,0.
    EXPECT_EQ(window, (Rect{-5, 7, 25, 47}));
    EXPECT_EQ(client, (Rect{0, 0, 30, 40}));
    EXPECT_FALSE(isWindowVisible(w));
    // Sizes must lie in 1..8192, and the far edge must fit in 32 bits: INT32_MAX - 5 + 10 would
    // pass the limit by 5. The 8192 by 1 window shows that the upper bound itself is accepted.
    EXPECT_EQ(createWindow(0, 0, 0, 10, true), nullptr);
    EXPECT_EQ(createWindow(0, 0, 10, 8193, true), nullptr);
    EXPECT_EQ(createWindow(INT32_MAX - 5, 0, 10, 10, true), nullptr);
    EXPECT_NE(createWindow(0, 0, 8192, 1, false), nullptr);
    EXPECT_FALSE(moveWindow(w, 0, 0, 10, -1));
    // The refused move must leave the old rectangle whole, with neither position nor size taken
    // over.
    ASSERT_TRUE(getWindowRect(w, &window));
    EXPECT_EQ(window, (Rect{-5, 7, 25, 47}));
}

// The window is given by its edges (left, top, right, bottom), not by position and size.
struct MonitorCase {
    const char *name;
    Rect window;
    int expected;  // monitor index, -1 none
};

void PrintTo(const MonitorCase &c, std::ostream *out) { *out << c.name; }

class MonitorOfWindow : public DesktopTest, public testing::WithParamInterface<MonitorCase> {};

// Primary 0,0..100,100; monitor 1 to its right, 100..200; monitor 2 to its left, -100..0.
TEST_P(MonitorOfWindow, LargestIntersectionEarlierOnTies) {
    // The order of these two calls fixes the indexes that the cases expect, and ties go to the
    // lower index.
    ASSERT_EQ(addMonitor(100, 0, 100, 100, 16), 1);
    ASSERT_EQ(addMonitor(-100, 0, 100, 100, 24), 2);
    const MonitorCase &c = GetParam();
    // Turns the edges into the size that createWindow expects: {60, 0, 160, 10} becomes width 100,
    // height 10. The window stays hidden, since the choice of monitor does not depend on
    // visibility.
    WindowHandle w = createWindow(c.window.left, c.window.top, static_cast<int32_t>(c.window.width()),
                                  static_cast<int32_t>(c.window.height()), false);
    ASSERT_NE(w, nullptr);
    MonitorHandle m = monitorFromWindow(w);
    if (c.expected < 0) {
        EXPECT_EQ(m, nullptr);
        return;
    }
    MonitorInfo info;
    ASSERT_TRUE(getMonitorInfo(m, &info));
    EXPECT_EQ(info.index, c.expected);
    EXPECT_EQ(m, monitorAt(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorOfWindow,
    testing::Values(MonitorCase{"inside_primary", {10, 10, 20, 20}, 0},
                    MonitorCase{"mostly_primary", {40, 0, 140, 10}, 0},
                    MonitorCase{"mostly_second", {60, 0, 160, 10}, 1},
                    MonitorCase{"tie_right_takes_primary", {50, 0, 150, 10}, 0},
                    MonitorCase{"tie_left_takes_primary", {-50, 0, 50, 10}, 0},
                    MonitorCase{"over_three", {-60, 0, 160, 10}, 0},
                    MonitorCase{"mostly_left", {-90, 50, 5, 60}, 2},
                    MonitorCase{"below_all", {0, 100, 50, 150}, -1},
                    MonitorCase{"far_away", {5000, 5000, 5010, 5010}, -1}),
    [](const testing::TestParamInfo<MonitorCase> &info) { return std::string(info.param.name); });

class PaintRules : public DesktopTest, public testing::WithParamInterface<int32_t> {};

// Two overlapping windows, no z-order: the last drawing wins in the shared area.
TEST_P(PaintRules, BackgroundOnShowBlackOnWhatIsLeft) {
    const int32_t bpp = GetParam();
    ASSERT_TRUE(resetDesktop(100, 100, bpp));
    const auto bg = background(bpp), bk = black(bpp);
    WindowHandle hidden = createWindow(70, 0, 10, 10, false);
    // Creating a hidden window draws nothing.
    EXPECT_EQ(rawPixel(75, 5), bk);
    WindowHandle a = createWindow(0, 0, 40, 40, true);
    WindowHandle b = createWindow(20, 20, 40, 40, true);
    // Window a covers 0..40 and b covers 20..60 on both axes. Pixel 59,59 is the last one inside
    // b, 60,60 the first outside it, and 41,5 lies right of a and above b.
    EXPECT_EQ(rawPixel(0, 0), bg);
    EXPECT_EQ(rawPixel(59, 59), bg);
    EXPECT_EQ(rawPixel(60, 60), bk);
    EXPECT_EQ(rawPixel(41, 5), bk);

    // Hiding blackens the whole rectangle of b, including the part over a, and a is not repainted
    // for it.
    ASSERT_TRUE(showWindow(b, false));
    EXPECT_EQ(rawPixel(25, 25), bk);  // shared area: the hide drew last
    EXPECT_EQ(rawPixel(5, 5), bg);
    ASSERT_TRUE(showWindow(b, true));
    EXPECT_EQ(rawPixel(50, 50), bg);

    // The place moves from 20..60 to 30..70. The old place must be blackened before the new one is
    // painted: 35,35 lies in both and would end black in the other order.
    ASSERT_TRUE(moveWindow(b, 30, 30, 40, 40));  // overlapping its old place
    EXPECT_EQ(rawPixel(25, 25), bk);
    EXPECT_EQ(rawPixel(35, 35), bg);
    EXPECT_EQ(rawPixel(69, 69), bg);

    // Invalidate marks the window and update then paints its full rectangle, which restores 25,25,
    // blackened by the move of b.
    ASSERT_TRUE(invalidateWindow(a));
    ASSERT_TRUE(updateWindow(a));
    EXPECT_EQ(rawPixel(25, 25), bg);
    EXPECT_EQ(rawPixel(35, 35), bg);

    // Destroying a visible window blackens its place as hiding does, so 35,35 goes black although
    // a still covers it.
    ASSERT_TRUE(destroyWindow(b));
    EXPECT_EQ(rawPixel(35, 35), bk);
    EXPECT_EQ(rawPixel(5, 5), bg);

    // A hidden window neither paints when moved nor when updated.
    ASSERT_TRUE(moveWindow(hidden, 0, 0, 10, 10));
    // The hidden window moved onto a, yet neither background nor black was drawn there.
    EXPECT_EQ(rawPixel(5, 5), bg);
    // Hiding a blackens it. Invalidate and update still report success on the hidden window but
    // must leave the black in place.
    ASSERT_TRUE(showWindow(a, false));
    ASSERT_TRUE(invalidateWindow(a));
    ASSERT_TRUE(updateWindow(a));
    EXPECT_EQ(rawPixel(5, 5), bk);
    ASSERT_TRUE(destroyWindow(hidden));
}

// Hiding b blackens 0..10 inside a without marking a as invalid, so the update succeeds and draws
// nothing.
TEST_P(PaintRules, UpdateWithoutInvalidateLeavesPixels) {
    const int32_t bpp = GetParam();
    ASSERT_TRUE(resetDesktop(100, 100, bpp));
    WindowHandle a = createWindow(0, 0, 40, 40, true);
    WindowHandle b = createWindow(0, 0, 10, 10, true);
    ASSERT_TRUE(showWindow(b, false));
    ASSERT_TRUE(updateWindow(a));
    EXPECT_EQ(rawPixel(5, 5), black(bpp));
}

INSTANTIATE_TEST_SUITE_P(Depths, PaintRules, testing::Values(32, 24, 16, 15));

TEST_F(DesktopTest, PaintCoversEveryMonitorInItsOwnFormat) {
    ASSERT_EQ(addMonitor(100, 0, 50, 100, 16), 1);
    // The window spans 90..110 across the border at 100, so one paint has to write 32-bit pixels
    // on the left and 16-bit pixels on the right. The move must then blacken both halves.
    WindowHandle w = createWindow(90, 10, 20, 10, true);
    EXPECT_EQ(rawPixel(95, 15), background(32));
    EXPECT_EQ(rawPixel(105, 15), background(16));
    ASSERT_TRUE(moveWindow(w, 0, 50, 10, 10));
    EXPECT_EQ(rawPixel(95, 15), black(32));
    EXPECT_EQ(rawPixel(105, 15), black(16));
    EXPECT_EQ(rawPixel(5, 55), background(32));
}

struct Received {
    std::thread::id thread;
    WindowHandle window = nullptr;
    uint32_t message = 0;
    uintptr_t wparam = 0;
    intptr_t lparam = 0;
};

intptr_t recordingProc(void *user, WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    // The user pointer given to setWindowProc comes back here unchanged and is the test's own
    // Received.
    auto *r = static_cast<Received *>(user);
    *r = Received{std::this_thread::get_id(), window, message, wparam, lparam};
    // No desktop lock is held here: the procedure may use the window system.
    EXPECT_TRUE(moveWindow(window, 1, 2, 3, 4));
    return 42;
}

TEST_F(DesktopTest, SendRunsProcedureOnSenderThread) {
    WindowHandle w = createWindow(0, 0, 10, 10, true);
    intptr_t result = -1;
    // Without a procedure the send still succeeds, and it overwrites the -1 with 0.
    EXPECT_TRUE(sendWindowMessage(w, 0x400, 7, -9, &result));
    EXPECT_EQ(result, 0);  // no procedure yet

    Received received;
    // The window keeps a pointer to this local, so the procedure may run only while received is
    // alive; it is taken off again further down.
    ASSERT_TRUE(setWindowProc(w, recordingProc, &received));
    EXPECT_TRUE(sendWindowMessage(w, 0x401, 11, -13, &result));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(received.thread, std::this_thread::get_id());
    EXPECT_EQ(received.window, w);
    EXPECT_EQ(received.message, 0x401u);
    EXPECT_EQ(received.wparam, 11u);
    EXPECT_EQ(received.lparam, -13);
    Rect r;
    ASSERT_TRUE(getWindowRect(w, &r));
    // Proves that the move made inside the procedure took effect: 1 + 3 = 4 and 2 + 4 = 6.
    EXPECT_EQ(r, (Rect{1, 2, 4, 6}));

    ASSERT_TRUE(setWindowProc(w, nullptr, nullptr));
    EXPECT_TRUE(sendWindowMessage(w, 0x401, 0, 0, &result));
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(destroyWindow(w));
    // Seeded with a non-zero value to show that a failed send also sets the result to 0.
    result = 5;
    EXPECT_FALSE(sendWindowMessage(w, 0x401, 0, 0, &result));
    EXPECT_EQ(result, 0);
}

// raw holds the pixel as it lies in the frame buffer, low byte first, and its size doubles as the
// bytes per pixel. bgr is what readWindow must return for it.
struct ReadCase {
    int32_t bpp;
    std::vector<uint8_t> raw;
    std::array<uint8_t, 3> bgr;
};

void PrintTo(const ReadCase &c, std::ostream *out) {
    *out << c.bpp << " bits:";
    // The cast prints numbers; a uint8_t would go to the stream as a character.
    for (uint8_t b : c.raw) *out << ' ' << int(b);
}

class ReadBack : public DesktopTest, public testing::WithParamInterface<ReadCase> {};

// One raw pixel written into the frame buffer comes back widened; the rest of the window is the
// background as that depth holds it, and the part off every monitor has alpha 0.
TEST_P(ReadBack, WidensEachDepth) {
    const ReadCase &c = GetParam();
    ASSERT_TRUE(resetDesktop(100, 100, c.bpp));
    // The window covers columns 98..102 and rows 97..100, so columns 0 and 1 are on the monitor
    // and all three rows are.
    WindowHandle w = createWindow(98, 97, 4, 3, true);  // two columns off the monitor
    MonitorInfo info;
    ASSERT_TRUE(getMonitorInfo(monitorAt(0), &info));
    // Writes screen pixel 99,98, which is column 1, row 1 of the window. This must follow
    // createWindow, whose painting would otherwise overwrite it.
    std::memcpy(info.frameBuffer + 98 * info.pitch + 99 * c.raw.size(), c.raw.data(), c.raw.size());

    // The 0xEE filler makes bytes that readWindow fails to write stand out, above all in the
    // off-monitor columns, where zeros are expected.
    std::vector<uint8_t> bgra(4 * 3 * 4, 0xEE);
    int32_t width = 0, height = 0;
    ASSERT_EQ(readWindow(w, bgra.data(), bgra.size(), &width, &height), ReadResult::Ok);
    ASSERT_EQ(width, 4);
    ASSERT_EQ(height, 3);
    const uint8_t *changed = &bgra[(1 * 4 + 1) * 4];
    EXPECT_EQ(changed[0], c.bgr[0]);
    EXPECT_EQ(changed[1], c.bgr[1]);
    EXPECT_EQ(changed[2], c.bgr[2]);
    // Alpha is 255 for on-monitor pixels whatever the frame buffer holds; the 32-bit case stores
    // 0xAA in that byte.
    EXPECT_EQ(changed[3], 255);
    // 0x20 in 5 bits is 4, widened 0x21; in 6 bits 8, widened 0x20.
    const uint8_t g = c.bpp >= 24 ? 0x20 : c.bpp == 16 ? 0x20 : 0x21;
    const uint8_t rb = c.bpp >= 24 ? 0x20 : 0x21;
    EXPECT_EQ(bgra[0], rb);
    EXPECT_EQ(bgra[1], g);
    EXPECT_EQ(bgra[2], rb);
    EXPECT_EQ(bgra[3], 255);
    for (int row = 0; row < 3; ++row)
        for (int col = 2; col < 4; ++col)
            for (int k = 0; k < 4; ++k) EXPECT_EQ(bgra[(row * 4 + col) * 4 + k], 0) << row << ',' << col;
}

// Widening repeats the top bits of a field below it, so full scale reaches 255. Five-bit 16 gives
// 128 + 4 = 0x84, six-bit 32 gives 128 + 2 = 0x82, and five-bit 1 gives 8.
INSTANTIATE_TEST_SUITE_P(
    Values, ReadBack,
    testing::Values(ReadCase{32, {0x10, 0x80, 0xFF, 0xAA}, {0x10, 0x80, 0xFF}},
                    ReadCase{24, {0x01, 0x02, 0x03}, {0x01, 0x02, 0x03}},
                    ReadCase{16, {0xFF, 0xFF}, {255, 255, 255}},
                    ReadCase{16, {0x41, 0x08}, {8, 8, 8}},        // 0x0841: 1, 2, 1
                    ReadCase{16, {0x00, 0xF8}, {0, 0, 255}},      // 0xF800
                    ReadCase{16, {0xE0, 0x07}, {0, 255, 0}},      // 0x07E0
                    ReadCase{16, {0x10, 0x84}, {0x84, 0x82, 0x84}},  // 0x8410: 16, 32, 16
                    ReadCase{15, {0xFF, 0x7F}, {255, 255, 255}},
                    ReadCase{15, {0x21, 0x04}, {8, 8, 8}},        // 0x0421
                    ReadCase{15, {0x00, 0x7C}, {0, 0, 255}},      // red mask 0x7C00
                    ReadCase{15, {0x00, 0x80}, {0, 0, 0}},        // top bit unused
                    ReadCase{15, {0x10, 0x42}, {0x84, 0x84, 0x84}}));  // 0x4210: 16, 16, 16

TEST_F(DesktopTest, ReadBackCodes) {
    WindowHandle w = createWindow(0, 0, 5, 3, true);
    std::vector<uint8_t> buf(5 * 3 * 4);
    int32_t width = -1, height = -1;
    // The window needs 5 * 3 * 4 = 60 bytes and 59 are offered. The size is still reported, so a
    // caller can allocate and try again.
    EXPECT_EQ(readWindow(w, buf.data(), buf.size() - 1, &width, &height), ReadResult::BufferTooSmall);
    EXPECT_EQ(width, 5);
    EXPECT_EQ(height, 3);
    width = height = -1;
    // A null buffer of size 0 serves as a size query. Null with a sufficient size is a bad
    // argument instead, so the two cases must stay distinct.
    EXPECT_EQ(readWindow(w, nullptr, 0, &width, &height), ReadResult::BufferTooSmall);
    EXPECT_EQ(width, 5);
    EXPECT_EQ(readWindow(w, nullptr, buf.size(), &width, &height), ReadResult::BadArgument);
    EXPECT_EQ(readWindow(w, buf.data(), buf.size(), nullptr, &height), ReadResult::BadArgument);
    EXPECT_EQ(readWindow(w, buf.data(), buf.size(), &width, nullptr), ReadResult::BadArgument);
    EXPECT_EQ(readWindow(w, buf.data(), buf.size(), &width, &height), ReadResult::Ok);
}

TEST_F(DesktopTest, AddMonitorRefusesOverlapAndBadArguments) {
    EXPECT_EQ(addMonitor(99, 0, 10, 10, 32), -1);     // overlaps the primary by one column
    EXPECT_EQ(addMonitor(100, 0, 10, 10, 12), -1);
    EXPECT_EQ(addMonitor(100, 0, 0, 10, 32), -1);
    EXPECT_EQ(addMonitor(100, 0, 8193, 10, 32), -1);
    // Sharing an edge is not an overlap. The index is 1 because the refused calls above used none
    // up.
    EXPECT_EQ(addMonitor(100, 0, 10, 10, 15), 1);
    EXPECT_EQ(addMonitor(105, 5, 10, 10, 32), -1);    // overlaps monitor 1
    EXPECT_EQ(addMonitor(0, 100, 100, 20, 24), 2);
    EXPECT_EQ(monitorCount(), 3);
    MonitorInfo info;
    ASSERT_TRUE(getMonitorInfo(monitorAt(2), &info));
    EXPECT_EQ(info.rect, (Rect{0, 100, 100, 120}));
    EXPECT_EQ(info.bpp, 24);
    // 100 pixels of 3 bytes, with no padding at the end of the row.
    EXPECT_EQ(info.pitch, 300);
    EXPECT_EQ(rawPixel(50, 110), black(24));
}

TEST_F(DesktopTest, ModeChangeRemakesAndRepaints) {
    ASSERT_EQ(addMonitor(100, 0, 50, 50, 32), 1);
    // Spans both monitors, 90..100 on the primary and 100..110 on the second, so one window shows
    // both what is repainted and what is left alone.
    WindowHandle w = createWindow(90, 0, 20, 20, true);
    MonitorInfo before;
    ASSERT_TRUE(getMonitorInfo(monitorAt(0), &before));
    MonitorInfo second;
    ASSERT_TRUE(getMonitorInfo(monitorAt(1), &second));

    ASSERT_TRUE(changeDisplayMode(0, 16));
    MonitorInfo after;
    ASSERT_TRUE(getMonitorInfo(monitorAt(0), &after));
    EXPECT_EQ(after.bpp, 16);
    // The pitch follows the new depth: 100 pixels of 2 bytes.
    EXPECT_EQ(after.pitch, 200);
    // The changed generation tells holders of an earlier MonitorInfo that it is out of date. The
    // second monitor's generation must stay the same.
    EXPECT_NE(after.modeGeneration, before.modeGeneration);
    EXPECT_EQ(rawPixel(95, 5), background(16));
    EXPECT_EQ(rawPixel(50, 50), black(16));
    EXPECT_EQ(rawPixel(105, 5), background(32));  // the other monitor is untouched
    MonitorInfo secondAfter;
    ASSERT_TRUE(getMonitorInfo(monitorAt(1), &secondAfter));
    EXPECT_EQ(secondAfter.modeGeneration, second.modeGeneration);

    ASSERT_TRUE(showWindow(w, false));
    ASSERT_TRUE(changeDisplayMode(0, 15));
    EXPECT_EQ(rawPixel(95, 5), black(15));  // hidden windows are not repainted
    // With two monitors the valid indexes are 0 and 1, and 8 bits is not a supported depth.
    EXPECT_FALSE(changeDisplayMode(2, 16));
    EXPECT_FALSE(changeDisplayMode(-1, 16));
    EXPECT_FALSE(changeDisplayMode(0, 8));
}

TEST_F(DesktopTest, ResetDestroysWindowsAndRemovesMonitors) {
    ASSERT_EQ(addMonitor(100, 0, 50, 50, 16), 1);
    WindowHandle w = createWindow(0, 0, 20, 20, true);
    MonitorHandle second = monitorAt(1);
    MonitorHandle oldPrimary = monitorAt(0);
    ASSERT_TRUE(resetDesktop(64, 48, 24));
    EXPECT_FALSE(isWindowVisible(w));
    EXPECT_FALSE(destroyWindow(w));
    MonitorInfo info;
    EXPECT_FALSE(getMonitorInfo(second, &info));
    // The old primary's handle is dead as well, although a new primary now sits at index 0.
    EXPECT_FALSE(getMonitorInfo(oldPrimary, &info));
    ASSERT_EQ(monitorCount(), 1);
    ASSERT_TRUE(getMonitorInfo(monitorAt(0), &info));
    EXPECT_EQ(info.rect, (Rect{0, 0, 64, 48}));
    EXPECT_EQ(info.bpp, 24);
    EXPECT_EQ(rawPixel(5, 5), black(24));
    // A refused reset must change nothing: the 24-bit monitor from the reset above is still there
    // afterwards.
    EXPECT_FALSE(resetDesktop(64, 48, 8));
    EXPECT_FALSE(resetDesktop(0, 48, 32));
    ASSERT_TRUE(getMonitorInfo(monitorAt(0), &info));
    EXPECT_EQ(info.bpp, 24);
}

TEST_F(DesktopTest, GenerationMovesWithEveryChangeAnAnswerMayDependOn) {
    WindowHandle window = createWindow(10, 10, 100, 80, true);
    ASSERT_NE(nullptr, window);
    // The steps run in order and build on each other: the mode change needs the added monitor 1,
    // the state read needs the window shown again, and destroy comes after the last use of window.
    // changes says whether the generation must differ afterwards.
    struct Step {
        const char *name;
        std::function<bool()> run;
        bool changes;
    } steps[] = {
        {"create", [&] { return createWindow(500, 10, 50, 50, false) != nullptr; }, true},
        {"move", [&] { return moveWindow(window, 20, 10, 100, 80); }, true},
        {"hide", [&] { return showWindow(window, false); }, true},
        {"show", [&] { return showWindow(window, true); }, true},
        {"add monitor", [&] { return addMonitor(1920, 0, 800, 600, 16) == 1; }, true},
        {"mode change", [&] { return changeDisplayMode(1, 32); }, true},
        {"state read", [&] { return isWindowVisible(window); }, false},
        {"monitor read", [&] { return monitorFromWindow(window) == monitorAt(0); }, false},
        {"invalidate and update", [&] { return invalidateWindow(window) && updateWindow(window); }, false},
        {"destroy", [&] { return destroyWindow(window); }, true},
        {"reset", [&] { return resetDesktop(1920, 1080, 32); }, true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        const uint64_t before = windowSystemGeneration();
        // Stops at the first failing step, because later ones depend on it.
        ASSERT_TRUE(step.run());
        // Checks both directions: changes must move the generation, while reads and plain repaints
        // must leave it, or cached answers would be dropped for nothing.
        EXPECT_EQ(step.changes, windowSystemGeneration() != before);
    }
}

}  // namespace
}  // namespace kalmo::platform
