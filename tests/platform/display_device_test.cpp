// Display device: stretch arithmetic, YUV sources, fills, pitches, budgets and faults, clipping,
// primaries over monitors of other depths, lost surfaces, stale devices, locking, vertical blank.
#include "platform/display_device.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "platform/pixel_format.h"
#include "platform/window_system.h"

namespace kalmo::platform {
namespace {

using Bytes = std::vector<uint8_t>;
using SurfacePtr = std::shared_ptr<DdSurface>;
using DevicePtr = std::shared_ptr<DdDevice>;

// A failed creation is recorded but does not stop the test: the caller then gets whatever the
// pointer holds. A null guid asks for the default device, which addresses the desktop in screen
// coordinates, while a monitor's guid gives a device with coordinates relative to that monitor.
DevicePtr makeDevice(const DdGuid *guid = nullptr) {
    DevicePtr device;
    EXPECT_EQ(createDisplayDevice(guid, &device), DdResult::Ok);
    return device;
}

// With fourCC 0 the surface takes the RGB format of the device's monitor, so tests that need
// another depth must reset the desktop before they make the device.
SurfacePtr makeSurface(DdDevice &device, int32_t w, int32_t h, uint32_t fourCC = 0, DdMemory memory = DdMemory::Any) {
    DdSurfaceDesc desc;
    desc.width = w;
    desc.height = h;
    desc.fourCC = fourCC;
    desc.memory = memory;
    SurfacePtr surface;
    EXPECT_EQ(device.createSurface(desc, &surface), DdResult::Ok);
    return surface;
}

// Width and height stay at their defaults, because a primary takes its size from the monitor or
// desktop behind the device.
SurfacePtr makePrimary(DdDevice &device) {
    DdSurfaceDesc desc;
    desc.primary = true;
    SurfacePtr surface;
    EXPECT_EQ(device.createSurface(desc, &surface), DdResult::Ok);
    return surface;
}

// Holds for 15-bit desktops too, since their surfaces report a bitCount of 16. FourCC surfaces
// also report 16, so a pair of pixels counts as four bytes.
int32_t pixelBytes(const DdPixelFormat &f) { return f.bitCount / 8; }

// Writes rows of bytes at (x, y) through a lock.
void writeBytes(DdSurface &s, int32_t x, int32_t y, int32_t w, const std::vector<Bytes> &rows) {
    // The height comes from the number of rows. The width is the caller's, and each row must hold
    // exactly w pixels, because the copy below takes its length from the row and not from w.
    const Rect r{x, y, x + w, y + static_cast<int32_t>(rows.size())};
    DdLocked l;
    // An ASSERT in a helper returns from the helper alone, so after a failed lock the test body
    // still goes on with its later checks.
    ASSERT_EQ(s.lock(&r, &l), DdResult::Ok);
    // bits points at the top left pixel of the locked rectangle, not of the surface, so rows are
    // counted from 0 here, and moving down a row takes the full pitch.
    for (size_t j = 0; j < rows.size(); ++j) std::copy(rows[j].begin(), rows[j].end(), l.bits + j * l.pitch);
    ASSERT_EQ(s.unlock(), DdResult::Ok);
}

// The pixel bytes of r, rows joined.
Bytes readBytes(DdSurface &s, const Rect &r) {
    DdLocked l;
    Bytes out;
    EXPECT_EQ(s.lock(&r, &l), DdResult::Ok);
    // The EXPECT above does not return, so this guard keeps a failed lock from turning into a read
    // through a null pointer. The caller then compares against an empty result and fails there.
    if (l.bits == nullptr) return out;
    // Counts pixel bytes alone, so the padding that the pitch adds after each row never reaches
    // the comparisons.
    const int32_t rowBytes = l.width * pixelBytes(l.format);
    for (int32_t j = 0; j < l.height; ++j) out.insert(out.end(), l.bits + j * l.pitch, l.bits + j * l.pitch + rowBytes);
    EXPECT_EQ(s.unlock(), DdResult::Ok);
    return out;
}

// Builds one row of grey pixels. The fourth byte is 0 because blits clear the padding byte of
// 32-bit pixels, so the same helper serves for sources and for expected results.
Bytes grey32(std::initializer_list<uint8_t> levels) {
    Bytes b;
    for (uint8_t v : levels) b.insert(b.end(), {v, v, v, 0});
    return b;
}

// Screen pixels as B,G,R,A, read through a hidden window (hidden windows paint nothing).
struct Screen {
    Rect rect;
    Bytes bgra;
    // Takes screen coordinates and subtracts the origin of the rectangle that was read, which may
    // be negative. With rect {-32, 0, 80, 24}, 112 wide, at(-8, 10) reads from byte (10 * 112 +
    // 24) * 4 = 4576. There is no bounds check, so the point must lie inside rect.
    std::array<uint8_t, 4> at(int32_t x, int32_t y) const {
        const uint8_t *p = &bgra[(static_cast<size_t>(y - rect.top) * rect.width() + (x - rect.left)) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

// The probe window has the place and size of r, so its client area is the wanted part of the
// screen. A visible one would clear the pixels under test. Primaries refuse lock, so readBytes
// cannot serve here.
Screen readScreen(const Rect &r) {
    Screen s{r, Bytes(static_cast<size_t>(r.width() * r.height() * 4))};
    WindowHandle probe =
        createWindow(r.left, r.top, static_cast<int32_t>(r.width()), static_cast<int32_t>(r.height()), false);
    int32_t w = 0, h = 0;
    EXPECT_EQ(readWindow(probe, s.bgra.data(), s.bgra.size(), &w, &h), ReadResult::Ok);
    destroyWindow(probe);
    return s;
}

// Screen reads give 255 as the fourth byte, unlike surface bytes, where the padding is 0.
std::array<uint8_t, 4> bgraOf(Rgb c) { return {c.b, c.g, c.r, 255}; }

// What a monitor of depth bpp shows for colour c.
std::array<uint8_t, 4> shownAt(int32_t bpp, Rgb c) {
    uint8_t packed[4];
    packPixel(bpp, c, packed);
    return bgraOf(unpackPixel(bpp, packed));
}

// Returns storage so that a call can sit directly inside makeDevice. The first monitor is listed
// with a null guid, so asking for index 0 leaves found false and fails the check.
const DdGuid *guidOfMonitor(int32_t index, DdGuid *storage) {
    bool found = false;
    // Returning true moves on to the next monitor and returning false ends the listing, so the
    // search stops at the match even if that monitor has no guid.
    EXPECT_EQ(enumerateDisplayDevices([&](const DdGuid *g, const char *, const char *, MonitorHandle m) {
                  if (m != monitorAt(index)) return true;
                  if (g != nullptr) *storage = *g;
                  found = g != nullptr;
                  return false;
              }),
              DdResult::Ok);
    EXPECT_TRUE(found);
    return storage;
}

// The desktop and the display settings are shared by the whole process, so both are put back
// before every test: one 64×48 monitor of 32 bits at index 0, with no injected faults. Tests that
// need another layout change it in their body, before making devices.
class DisplayDeviceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(resetDesktop(64, 48, 32));
        resetDisplaySettings();
    }
};

// ---- stretch arithmetic -----------------------------------------------------------------

struct StretchCase {
    // Also becomes part of the test's name, so it must be unique in the table and hold just
    // letters, digits and underscores, as GoogleTest requires.
    const char *name;
    int32_t sw, sh;
    std::vector<Bytes> src;  // 32-bit rows
    int32_t dw, dh;
    // One entry for each destination row, so its size must be dh: the test indexes it by row.
    std::vector<Bytes> expected;
};

// GoogleTest finds this by argument lookup and prints the name on failure. Without it, a case
// would be shown as a dump of raw bytes.
void PrintTo(const StretchCase &c, std::ostream *out) { *out << c.name; }

class StretchFormula : public DisplayDeviceTest, public testing::WithParamInterface<StretchCase> {};

// Both surfaces are one pixel larger on every side than the rectangles used. The source border
// stays zero, so a sampler that read past the source rectangle would show: the last column of
// two_to_four_wide would give 150 instead of 200.
TEST_P(StretchFormula, MatchesHandComputedPixels) {
    const StretchCase &c = GetParam();
    DevicePtr dev = makeDevice();
    SurfacePtr src = makeSurface(*dev, c.sw + 2, c.sh + 2);
    SurfacePtr dst = makeSurface(*dev, c.dw + 2, c.dh + 2);
    writeBytes(*src, 1, 1, c.sw, c.src);
    const Rect srcRect{1, 1, 1 + c.sw, 1 + c.sh}, dstRect{1, 1, 1 + c.dw, 1 + c.dh};
    ASSERT_EQ(dst->blt(&dstRect, src.get(), &srcRect, kDdBltWait, 0), DdResult::Ok);
    for (int32_t j = 0; j < c.dh; ++j)
        EXPECT_EQ(readBytes(*dst, Rect{1, 1 + j, 1 + c.dw, 2 + j}), c.expected[j]) << "row " << j;
    // Nothing outside the destination rectangle is touched.
    EXPECT_EQ(readBytes(*dst, Rect{0, 0, c.dw + 2, 1}), Bytes(static_cast<size_t>(c.dw + 2) * 4, 0));
}

// Expected values come from aligning pixel centres: destination pixel d of n samples the source at
// (d + 0.5) * s / n - 0.5, clamped to 0 .. s - 1, and blends the two neighbours. For 2 to 4 that
// is -0.25, 0.25, 0.75, 1.25, clamped at both ends. For 4 to 2 it is 0.5 and 2.5, so two plain
// averages.
const StretchCase kStretchCases[] = {
    // Columns map to 0, 0.25, 0.75 and (clamped) 1.0 of the way from 0 to 200: 0, 50, 150, 200.
    {"two_to_four_wide", 2, 1, {grey32({0, 200})}, 4, 1, {grey32({0, 50, 150, 200})}},
    {"two_to_four_tall", 1, 2, {grey32({0}), grey32({200})}, 1, 4,
     {grey32({0}), grey32({50}), grey32({150}), grey32({200})}},
    {"one_pixel_everywhere", 1, 1, {{10, 20, 30, 0}}, 3, 2,
     {{10, 20, 30, 0, 10, 20, 30, 0, 10, 20, 30, 0}, {10, 20, 30, 0, 10, 20, 30, 0, 10, 20, 30, 0}}},
    // Halving takes the midpoint between two pixels: (0 + 100) / 2 and (50 + 250) / 2.
    {"four_to_two", 4, 1, {grey32({0, 100, 50, 250})}, 2, 1, {grey32({50, 150})}},
    // Equal size is an exact copy, except the padding byte that no 32-bit pixel keeps.
    {"identity", 3, 2, {{1, 2, 3, 9, 4, 5, 6, 9, 7, 8, 9, 9}, {10, 11, 12, 0, 13, 14, 15, 0, 16, 17, 18, 0}}, 3, 2,
     {{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}, {10, 11, 12, 0, 13, 14, 15, 0, 16, 17, 18, 0}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StretchFormula, testing::ValuesIn(kStretchCases),
                         [](const testing::TestParamInfo<StretchCase> &info) { return std::string(info.param.name); });

TEST_F(DisplayDeviceTest, EqualSizeCopyClearsOnlyTheUnusedBit) {
    // 5:5:5 pixels: the unused top bit is dropped, every colour bit kept.
    ASSERT_TRUE(resetDesktop(64, 48, 15));
    // The device is made after the reset, so its surfaces get the 5:5:5 format.
    DevicePtr dev = makeDevice();
    SurfacePtr a = makeSurface(*dev, 3, 1), b = makeSurface(*dev, 3, 1);
    // Pixels are stored low byte first: 0x8421 loses its top bit and becomes 0x0421, 0xFFFF
    // becomes 0x7FFF, and 0x001F has no top bit to lose.
    writeBytes(*a, 0, 0, 3, {{0x21, 0x84, 0xFF, 0xFF, 0x1F, 0x00}});
    ASSERT_EQ(b->blt(nullptr, a.get(), nullptr, kDdBltWait, 0), DdResult::Ok);
    EXPECT_EQ(readBytes(*b, Rect{0, 0, 3, 1}), (Bytes{0x21, 0x04, 0xFF, 0x7F, 0x1F, 0x00}));
}

// ---- FourCC sources -----------------------------------------------------------------------

struct YuvCase {
    const char *name;
    uint32_t fourCC;
    // Four bytes for two pixels that share one U and one V: Y0 U Y1 V in YUY2, U Y0 V Y1 in UYVY.
    Bytes pair;
    std::array<Rgb, 2> expected;
};

void PrintTo(const YuvCase &c, std::ostream *out) { *out << c.name; }

class YuvSource : public DisplayDeviceTest, public testing::WithParamInterface<YuvCase> {};

// Converts the whole pair first, then its second pixel by itself, so the chroma lookup is tested
// for both an even and an odd starting column.
TEST_P(YuvSource, ConvertsEachPixelWithThePairsChroma) {
    const YuvCase &c = GetParam();
    DevicePtr dev = makeDevice();
    SurfacePtr src = makeSurface(*dev, 2, 1, c.fourCC);
    SurfacePtr dst = makeSurface(*dev, 2, 1);
    writeBytes(*src, 0, 0, 2, {c.pair});
    ASSERT_EQ(dst->blt(nullptr, src.get(), nullptr, kDdBltWait, 0), DdResult::Ok);
    const Bytes got = readBytes(*dst, Rect{0, 0, 2, 1});
    for (size_t k = 0; k < 2; ++k) {
        const Rgb e = c.expected[k];
        EXPECT_EQ(Bytes(got.begin() + k * 4, got.begin() + k * 4 + 4), (Bytes{e.b, e.g, e.r, 0})) << "pixel " << k;
    }
    // The odd pixel alone, from a source rectangle starting inside the pair.
    const Rect odd{1, 0, 2, 1}, first{0, 0, 1, 1};
    // Pixel 1 has its own Y, but its U and V are partly stored before it in the pair, so the
    // conversion must step back to the start of the pair. The result replaces destination pixel 0,
    // which held the first colour until now.
    ASSERT_EQ(dst->blt(&first, src.get(), &odd, kDdBltWait, 0), DdResult::Ok);
    const Rgb e = c.expected[1];
    EXPECT_EQ(readBytes(*dst, first), (Bytes{e.b, e.g, e.r, 0}));
}

// Values fit the usual video-range conversion: R = 1.164(Y-16) + 1.596(V-128), G = 1.164(Y-16) -
// 0.813(V-128) - 0.391(U-128), B = 1.164(Y-16) + 2.018(U-128). For Y 16 and U = V = 0, G is 104 +
// 50 = 154. For Y 255 the first term is 278, so R is 278 - 204 = 74 and B is 278 - 258 = 20. With
// Y, U and V all 255, G is 278 - 103 - 50 = 125.
const YuvCase kYuvCases[] = {
    {"yuy2_black_white", kFourCCYuy2, {16, 128, 235, 128}, {Rgb{0, 0, 0}, Rgb{255, 255, 255}}},
    // U = V = 0: red and blue go negative for Y 16 and are clamped; Y 255 gives green over 255.
    {"yuy2_low_chroma", kFourCCYuy2, {16, 0, 255, 0}, {Rgb{0, 154, 0}, Rgb{74, 255, 20}}},
    {"uyvy_low_chroma", kFourCCUyvy, {0, 16, 0, 255}, {Rgb{0, 154, 0}, Rgb{74, 255, 20}}},
    {"uyvy_high_chroma", kFourCCUyvy, {255, 255, 255, 255}, {Rgb{255, 125, 255}, Rgb{255, 125, 255}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, YuvSource, testing::ValuesIn(kYuvCases),
                         [](const testing::TestParamInfo<YuvCase> &info) { return std::string(info.param.name); });

// ---- fills and pitches --------------------------------------------------------------------

struct FillCase {
    const char *name;
    int32_t desktopBpp;
    uint32_t fourCC;
    uint32_t value;
    // The low bytes of value in memory order, lowest first. Its length also serves as the pixel
    // size in the checks.
    Bytes pixel;
    int32_t width;
    int32_t pitch;
};

void PrintTo(const FillCase &c, std::ostream *out) { *out << c.name; }

class FillAndPitch : public DisplayDeviceTest, public testing::WithParamInterface<FillCase> {};

// Checks the layout and the memory charge of a three-row surface first, then fills part of the
// middle row and looks at everything around it.
TEST_P(FillAndPitch, WritesLowBytesPerPixelInsideTheRectOnly) {
    const FillCase &c = GetParam();
    ASSERT_TRUE(resetDesktop(64, 48, c.desktopBpp));
    DevicePtr dev = makeDevice();
    SurfacePtr s = makeSurface(*dev, c.width, 3, c.fourCC);
    DdLocked l;
    ASSERT_EQ(s->lock(nullptr, &l), DdResult::Ok);
    // Worked pitches: rgb32 has 17 * 4 = 68 bytes, rounded to 128, plus 64 gives 192. rgb565 has
    // 32 * 2 = 64, already a multiple, so 128. yuy2 rounds 33 pixels up to 34, so 68 bytes and
    // again 192.
    EXPECT_EQ(l.pitch, c.pitch);
    EXPECT_EQ(l.width, c.width);
    ASSERT_EQ(s->unlock(), DdResult::Ok);
    DisplayStats stats;
    ASSERT_TRUE(getDisplayStats(0, &stats));
    // The charge is the full pitch times the height, padding included. The default budget has
    // room, so the surface lands in video memory and is counted.
    EXPECT_EQ(stats.videoBytes, static_cast<uint64_t>(c.pitch) * 3);

    // Leaves column 0 and rows 0 and 2 outside. For the FourCC cases the rectangle starts in the
    // middle of a pair, which a fill allows: it repeats the same two bytes for every pixel.
    const Rect r{1, 1, c.width, 2};
    ASSERT_EQ(s->blt(&r, nullptr, nullptr, kDdBltColorFill | kDdBltWait, c.value), DdResult::Ok);
    Bytes row;
    for (int32_t x = 1; x < c.width; ++x) row.insert(row.end(), c.pixel.begin(), c.pixel.end());
    EXPECT_EQ(readBytes(*s, r), row);
    const size_t px = c.pixel.size();
    // These zero checks rely on a new surface starting out cleared, as nothing has written to it
    // before the fill.
    EXPECT_EQ(readBytes(*s, Rect{0, 1, 1, 2}), Bytes(px, 0));
    EXPECT_EQ(readBytes(*s, Rect{0, 0, c.width, 1}), Bytes(px * c.width, 0));
    EXPECT_EQ(readBytes(*s, Rect{0, 2, c.width, 3}), Bytes(px * c.width, 0));
}

// Pitch: row bytes rounded up to 64, plus 64; FourCC rows hold whole pixel pairs.
const FillCase kFillCases[] = {
    {"rgb32", 32, 0, 0x11223344, {0x44, 0x33, 0x22, 0x11}, 17, 192},
    {"rgb24", 24, 0, 0x11223344, {0x44, 0x33, 0x22}, 22, 192},
    {"rgb565", 16, 0, 0x11223344, {0x44, 0x33}, 32, 128},
    {"rgb555", 15, 0, 0x11223344, {0x44, 0x33}, 33, 192},
    {"yuy2", 32, kFourCCYuy2, 0xF080, {0x80, 0xF0}, 33, 192},
    {"uyvy_narrow", 32, kFourCCUyvy, 0xABCDF080, {0x80, 0xF0}, 2, 128},
};

INSTANTIATE_TEST_SUITE_P(Cases, FillAndPitch, testing::ValuesIn(kFillCases),
                         [](const testing::TestParamInfo<FillCase> &info) { return std::string(info.param.name); });

// A 15-bit and a 16-bit desktop both report a bitCount of 16, so the red mask tells them apart:
// 0x7C00 for 5:5:5 against 0xF800 for 5:6:5. A FourCC surface keeps its own format whatever the
// depth.
TEST_F(DisplayDeviceTest, SurfaceFormatsFollowThePrimary) {
    ASSERT_TRUE(resetDesktop(64, 48, 15));
    DevicePtr dev = makeDevice();
    DdPixelFormat f;
    ASSERT_EQ(makeSurface(*dev, 4, 4)->getPixelFormat(&f), DdResult::Ok);
    EXPECT_EQ(f.fourCC, 0u);
    EXPECT_EQ(f.bitCount, 16);
    EXPECT_EQ(f.redMask, 0x7C00u);
    ASSERT_EQ(makePrimary(*dev)->getPixelFormat(&f), DdResult::Ok);
    EXPECT_EQ(f.redMask, 0x7C00u);
    ASSERT_EQ(makeSurface(*dev, 4, 4, kFourCCUyvy)->getPixelFormat(&f), DdResult::Ok);
    EXPECT_EQ(f.fourCC, kFourCCUyvy);
    EXPECT_EQ(f.bitCount, 16);
}

// ---- creation: budget, placement, faults --------------------------------------------------

struct CreateCase {
    const char *name;
    // In bytes, for monitor 0. The size of a primary is not held against it.
    uint64_t budget;
    uint32_t faults;
    bool primary;
    int32_t width, height;
    uint32_t fourCC;
    DdMemory memory;
    DdResult result;
    // Compared just when the result is Ok, so refused cases leave it 0.
    uint32_t caps;
};

void PrintTo(const CreateCase &c, std::ostream *out) { *out << c.name; }

class Creation : public DisplayDeviceTest, public testing::WithParamInterface<CreateCase> {};

// Sets budget and faults before asking for one surface, then checks both the answer and the
// counters, so a refused surface that left a charge behind would be noticed.
TEST_P(Creation, PlacesOrRefuses) {
    const CreateCase &c = GetParam();
    ASSERT_TRUE(setVideoMemory(0, c.budget));
    ASSERT_TRUE(failSurfaces(0, c.faults));
    DevicePtr dev = makeDevice();
    DdSurfaceDesc desc{c.primary, c.width, c.height, c.fourCC, c.memory};
    SurfacePtr s;
    ASSERT_EQ(dev->createSurface(desc, &s), c.result);
    DisplayStats stats;
    ASSERT_TRUE(getDisplayStats(0, &stats));
    if (c.result != DdResult::Ok) {
        // A refusal must leave the out pointer null and hand back anything reserved on the way.
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(stats.surfaces, 0u);
        EXPECT_EQ(stats.videoBytes, 0u);
        return;
    }
    uint32_t caps = 0;
    ASSERT_EQ(s->getCaps(&caps), DdResult::Ok);
    EXPECT_EQ(caps, c.caps);
    EXPECT_EQ(stats.surfaces, 1u);
    // A primary reports video memory in its caps but adds no bytes. This is why the primary case
    // succeeds with a budget of 1000 although a 64×48 screen of 32 bits needs over 12000.
    const bool counted = !c.primary && (caps & kDdSurfaceVideoMemory) != 0;
    EXPECT_EQ(stats.videoBytes != 0, counted);
}

constexpr uint64_t kBig = kDdDefaultVideoMemory;
constexpr uint64_t kSmall = 1000;  // less than a 16×16 surface (pitch 128 × 16 rows)
constexpr uint32_t kVideo = kDdSurfaceVideoMemory, kSystem = kDdSurfaceSystemMemory;

// DdMemory::Any falls back to system memory when video memory is full or RGB video surfaces are
// set to fail, while DdMemory::Video reports the failure. The FourCC faults also hit system
// memory, so there is no fallback from them. Budget gives OutOfVideoMemory, a fault gives Generic,
// and a bad size or format gives InvalidParams. Sides may run from 1 to 16384.
const CreateCase kCreateCases[] = {
    {"video_fits", kBig, 0, false, 16, 16, 0, DdMemory::Video, DdResult::Ok, kVideo},
    {"video_over_budget", kSmall, 0, false, 16, 16, 0, DdMemory::Video, DdResult::OutOfVideoMemory, 0},
    {"any_over_budget_goes_to_system", kSmall, 0, false, 16, 16, 0, DdMemory::Any, DdResult::Ok, kSystem},
    {"any_fits", kBig, 0, false, 16, 16, 0, DdMemory::Any, DdResult::Ok, kVideo},
    {"system_requested", kBig, 0, false, 16, 16, 0, DdMemory::System, DdResult::Ok, kSystem},
    {"rgb_video_failing", kBig, kDdFailRgbVideo, false, 16, 16, 0, DdMemory::Video, DdResult::Generic, 0},
    {"rgb_video_failing_any", kBig, kDdFailRgbVideo, false, 16, 16, 0, DdMemory::Any, DdResult::Ok, kSystem},
    {"rgb_video_failing_spares_yuy2", kBig, kDdFailRgbVideo, false, 16, 16, kFourCCYuy2, DdMemory::Video, DdResult::Ok,
     kVideo},
    {"yuy2_failing", kBig, kDdFailYuy2, false, 16, 16, kFourCCYuy2, DdMemory::System, DdResult::Generic, 0},
    {"yuy2_failing_spares_uyvy", kBig, kDdFailYuy2, false, 16, 16, kFourCCUyvy, DdMemory::Any, DdResult::Ok, kVideo},
    {"uyvy_failing", kBig, kDdFailUyvy, false, 16, 16, kFourCCUyvy, DdMemory::Any, DdResult::Generic, 0},
    {"primary", kSmall, kDdFailRgbVideo, true, 0, 0, 0, DdMemory::Any, DdResult::Ok, kDdSurfacePrimary | kVideo},
    {"primary_failing", kBig, kDdFailPrimary, true, 0, 0, 0, DdMemory::Any, DdResult::Generic, 0},
    {"zero_width", kBig, 0, false, 0, 16, 0, DdMemory::Any, DdResult::InvalidParams, 0},
    {"too_tall", kBig, 0, false, 16, 16385, 0, DdMemory::System, DdResult::InvalidParams, 0},
    {"largest_side", kBig, 0, false, 16384, 1, 0, DdMemory::System, DdResult::Ok, kSystem},
    {"unknown_fourcc", kBig, 0, false, 16, 16, makeFourCC('Y', 'V', '1', '2'), DdMemory::Any, DdResult::InvalidParams,
     0},
};

INSTANTIATE_TEST_SUITE_P(Cases, Creation, testing::ValuesIn(kCreateCases),
                         [](const testing::TestParamInfo<CreateCase> &info) { return std::string(info.param.name); });

TEST_F(DisplayDeviceTest, BudgetIsSharedAndReturnedOnRelease) {
    // A 16-pixel row takes 64 bytes, so the pitch is 128 and a surface costs 2048. Two of them use
    // the 4096 exactly, which shows that the limit itself may be reached.
    ASSERT_TRUE(setVideoMemory(0, 128 * 16 * 2));  // two 16×16 32-bit surfaces
    DevicePtr dev = makeDevice();
    SurfacePtr a = makeSurface(*dev, 16, 16, 0, DdMemory::Video);
    SurfacePtr b = makeSurface(*dev, 16, 16, 0, DdMemory::Video);
    DdSurfaceDesc desc{false, 16, 16, 0, DdMemory::Video};
    SurfacePtr c;
    EXPECT_EQ(dev->createSurface(desc, &c), DdResult::OutOfVideoMemory);
    // Dropping the last reference returns the 2048 bytes at once, so the same request now
    // succeeds.
    a.reset();
    EXPECT_EQ(dev->createSurface(desc, &c), DdResult::Ok);
    DisplayStats stats;
    ASSERT_TRUE(getDisplayStats(0, &stats));
    EXPECT_EQ(stats.videoBytes, 2u * 128 * 16);
}

TEST_F(DisplayDeviceTest, DeviceAndClipperFaults) {
    ASSERT_TRUE(failSurfaces(0, kDdFailClipper));
    DevicePtr dev = makeDevice();
    std::shared_ptr<DdClipper> clipper;
    EXPECT_EQ(dev->createClipper(&clipper), DdResult::Generic);
    // The device above was made while the clipper fault was set, so that fault does not stop
    // devices; this one does.
    ASSERT_TRUE(failSurfaces(0, kDdFailDevice));
    DevicePtr other;
    EXPECT_EQ(createDisplayDevice(nullptr, &other), DdResult::Generic);
    EXPECT_EQ(other, nullptr);
    resetDisplaySettings();
    EXPECT_EQ(createDisplayDevice(nullptr, &other), DdResult::Ok);
    // The device made under the fault works once the settings are reset, so faults are looked up
    // at the time of the call and not stored when the device is made.
    EXPECT_EQ(dev->createClipper(&clipper), DdResult::Ok);
    EXPECT_FALSE(failSurfaces(1, 0));  // no such monitor
    EXPECT_FALSE(setVideoMemory(-1, 0));
}

// ---- abilities ----------------------------------------------------------------------------

struct AbilityCase {
    uint32_t abilities;
    uint32_t caps, fxCaps;
};

class Abilities : public DisplayDeviceTest, public testing::WithParamInterface<AbilityCase> {};

// Abilities change what the device reports, but of the blits only FourCC sources depend on them.
// Creating the YUY2 surface succeeds in all cases; it is the blit that is refused.
TEST_P(Abilities, ReportedAsCapsAndGateFourCCBlits) {
    const AbilityCase &c = GetParam();
    ASSERT_TRUE(setDisplayAbilities(0, c.abilities));
    DevicePtr dev = makeDevice();
    DdCaps caps;
    ASSERT_EQ(dev->getCaps(&caps), DdResult::Ok);
    EXPECT_EQ(caps.caps, c.caps);
    EXPECT_EQ(caps.fxCaps, c.fxCaps);
    SurfacePtr yuv = makeSurface(*dev, 2, 2, kFourCCYuy2), rgb = makeSurface(*dev, 2, 2), big = makeSurface(*dev, 4, 4);
    const DdResult fromYuv = (c.abilities & kDdAbilityFourCC) != 0 ? DdResult::Ok : DdResult::Unsupported;
    EXPECT_EQ(big->blt(nullptr, yuv.get(), nullptr, kDdBltWait, 0), fromYuv);
    // Stretching works whatever is reported.
    writeBytes(*rgb, 0, 0, 1, {grey32({90})});
    // Just the top left source pixel is set. Going from 2×2 to 4×4, destination pixel (0, 0)
    // samples at -0.25 in both directions, which is clamped to that pixel, so it shows 90 with
    // nothing blended in.
    ASSERT_EQ(big->blt(nullptr, rgb.get(), nullptr, kDdBltWait, 0), DdResult::Ok);
    EXPECT_EQ(readBytes(*big, Rect{0, 0, 1, 1}), grey32({90}));
}

// Besides all and none, the last two cases split the four abilities into complementary halves, so
// a flag tied to the wrong ability would show up.
INSTANTIATE_TEST_SUITE_P(Cases, Abilities,
                         testing::Values(AbilityCase{kDdAbilityAll, kDdCapsBltFourCC | kDdCapsBltStretch,
                                                     kDdFxCapsStretchX | kDdFxCapsStretchY},
                                         AbilityCase{0, 0, 0},
                                         AbilityCase{kDdAbilityFourCC | kDdAbilityStretchY, kDdCapsBltFourCC,
                                                     kDdFxCapsStretchY},
                                         AbilityCase{kDdAbilityBltStretch | kDdAbilityStretchX, kDdCapsBltStretch,
                                                     kDdFxCapsStretchX}));

// ---- blit errors --------------------------------------------------------------------------

TEST_F(DisplayDeviceTest, BlitRefusals) {
    DevicePtr dev = makeDevice();
    SurfacePtr a = makeSurface(*dev, 8, 8), b = makeSurface(*dev, 8, 8), yuv = makeSurface(*dev, 8, 8, kFourCCUyvy);
    SurfacePtr primary = makePrimary(*dev);
    // On an 8×8 surface: no width, right and bottom before left and top, one column too far right,
    // and a start left of column 0.
    const Rect empty{2, 2, 2, 5}, inverted{5, 5, 2, 2}, outside{4, 4, 9, 8}, negative{-1, 0, 4, 4};
    // Refused in turn: a surface copied onto itself, no source without the fill flag, and an
    // unknown flag bit.
    EXPECT_EQ(a->blt(nullptr, a.get(), nullptr, kDdBltWait, 0), DdResult::InvalidParams);
    EXPECT_EQ(a->blt(nullptr, nullptr, nullptr, kDdBltWait, 0), DdResult::InvalidParams);
    EXPECT_EQ(a->blt(nullptr, b.get(), nullptr, 0x80, 0), DdResult::InvalidParams);
    // A FourCC surface cannot be a blit destination, yet it accepts a colour fill further down.
    // The primary cannot be a source.
    EXPECT_EQ(yuv->blt(nullptr, a.get(), nullptr, kDdBltWait, 0), DdResult::Unsupported);
    EXPECT_EQ(a->blt(nullptr, primary.get(), nullptr, kDdBltWait, 0), DdResult::Unsupported);
    // Each bad rectangle is tried as a destination, as a source, as a fill area and as a lock
    // area. Nothing is clipped to fit.
    for (const Rect &r : {empty, inverted, outside, negative}) {
        EXPECT_EQ(a->blt(&r, b.get(), nullptr, kDdBltWait, 0), DdResult::InvalidRect);
        EXPECT_EQ(a->blt(nullptr, b.get(), &r, kDdBltWait, 0), DdResult::InvalidRect);
        EXPECT_EQ(a->blt(&r, nullptr, nullptr, kDdBltColorFill, 1), DdResult::InvalidRect);
        DdLocked l;
        EXPECT_EQ(a->lock(&r, &l), DdResult::InvalidRect);
    }
    // Without a clipper the primary takes only rectangles inside it.
    const Rect offScreen{60, 40, 70, 50};
    EXPECT_EQ(primary->blt(&offScreen, a.get(), nullptr, kDdBltWait, 0), DdResult::InvalidRect);
    EXPECT_EQ(yuv->blt(nullptr, nullptr, nullptr, kDdBltColorFill, 0x8010), DdResult::Ok);
    DdLocked l;
    EXPECT_EQ(primary->lock(nullptr, &l), DdResult::Unsupported);
    // Off-screen surfaces refuse any clipper call, even one that would detach. On a primary the
    // same null argument is valid.
    EXPECT_EQ(a->setClipper(nullptr), DdResult::InvalidParams);
}

// ---- clipper and primaries ----------------------------------------------------------------

class PrimaryTest : public DisplayDeviceTest {
protected:
    // The base SetUp must run first, because it resets the desktop that the device and the primary
    // are then built on. The 1×1 source makes every stretch a flat colour, so the tests can look
    // at positions without working out blends.
    void SetUp() override {
        DisplayDeviceTest::SetUp();
        m_device = makeDevice();
        m_primary = makePrimary(*m_device);
        m_source = makeSurface(*m_device, 1, 1);
        writeBytes(*m_source, 0, 0, 1, {{50, 100, 200, 0}});  // B, G, R
    }
    DdResult blitWholeScreen() {
        // Starts at (0, 0), which covers the whole primary as long as no monitor lies left of or
        // above the first one, as is true for this fixture.
        const Rect all{0, 0, m_primary->width(), m_primary->height()};
        return m_primary->blt(&all, m_source.get(), nullptr, kDdBltWait, 0);
    }
    // The same colour as the bytes in m_source, given here in R, G, B order.
    static constexpr Rgb kColour{200, 100, 50};
    DevicePtr m_device;
    SurfacePtr m_primary, m_source;
};

TEST_F(PrimaryTest, ClipperLimitsWritesToTheVisibleClientArea) {
    WindowHandle w = createWindow(10, 8, 20, 10, true);
    std::shared_ptr<DdClipper> clipper;
    ASSERT_EQ(m_device->createClipper(&clipper), DdResult::Ok);
    ASSERT_EQ(m_primary->setClipper(clipper), DdResult::Ok);
    // A clipper without a window is an error, unlike one whose window is hidden or destroyed,
    // which gives an empty visible area and Ok.
    EXPECT_EQ(blitWholeScreen(), DdResult::NoClipperWindow);
    ASSERT_EQ(clipper->setWindow(w), DdResult::Ok);
    clipper.reset();  // the primary keeps it

    // A destination larger than the screen is fine with a clipper.
    const Rect huge{-100, -100, 300, 300};
    ASSERT_EQ(m_primary->blt(&huge, m_source.get(), nullptr, kDdBltWait, 0), DdResult::Ok);
    Screen s = readScreen(Rect{0, 0, 64, 48});
    // The window at (10, 8) of size 20×10 covers x 10 to 29 and y 8 to 17. The checks take two
    // opposite corners and the pixels just outside the left, right and bottom edges.
    EXPECT_EQ(s.at(10, 8), bgraOf(kColour));
    EXPECT_EQ(s.at(29, 17), bgraOf(kColour));
    EXPECT_EQ(s.at(9, 8), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(s.at(30, 17), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(s.at(10, 18), (std::array<uint8_t, 4>{0, 0, 0, 255}));

    // Moved: the new place is written; the old one was cleared by the move.
    ASSERT_TRUE(moveWindow(w, 40, 30, 8, 8));
    // No call tells the clipper about the move: the window's place is looked up again at each
    // blit, so the colour now lands in 40 to 47 by 30 to 37.
    ASSERT_EQ(blitWholeScreen(), DdResult::Ok);
    s = readScreen(Rect{0, 0, 64, 48});
    EXPECT_EQ(s.at(40, 30), bgraOf(kColour));
    EXPECT_EQ(s.at(47, 37), bgraOf(kColour));
    EXPECT_EQ(s.at(10, 8), (std::array<uint8_t, 4>{0, 0, 0, 255}));

    // Hidden, then destroyed: nothing written, still Ok.
    ASSERT_TRUE(showWindow(w, false));
    EXPECT_EQ(blitWholeScreen(), DdResult::Ok);
    // Fills go through the clipper as well. With a null rectangle this would otherwise paint the
    // whole screen white.
    EXPECT_EQ(m_primary->blt(nullptr, nullptr, nullptr, kDdBltColorFill, 0xFFFFFF), DdResult::Ok);
    EXPECT_EQ(readScreen(Rect{40, 30, 48, 38}).at(42, 32), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    ASSERT_TRUE(destroyWindow(w));
    // The clipper still names the destroyed window, and the blit treats it as nothing visible
    // rather than as a missing window.
    EXPECT_EQ(blitWholeScreen(), DdResult::Ok);
    EXPECT_EQ(readScreen(Rect{40, 30, 48, 38}).at(42, 32), (std::array<uint8_t, 4>{0, 0, 0, 255}));

    // Detached: unclipped rules again.
    ASSERT_EQ(m_primary->setClipper(nullptr), DdResult::Ok);
    EXPECT_EQ(m_primary->blt(&huge, m_source.get(), nullptr, kDdBltWait, 0), DdResult::InvalidRect);
}

TEST_F(DisplayDeviceTest, GuidPrimaryOnA16BitMonitorIsMonitorRelative) {
    ASSERT_EQ(addMonitor(64, 0, 32, 32, 16), 1);
    DdGuid guid;
    DevicePtr dev = makeDevice(guidOfMonitor(1, &guid));
    SurfacePtr primary = makePrimary(*dev);
    EXPECT_EQ(primary->width(), 32);
    EXPECT_EQ(primary->height(), 32);
    DdPixelFormat f;
    ASSERT_EQ(primary->getPixelFormat(&f), DdResult::Ok);
    // 0xF800 is the red mask of 5:6:5, so the format comes from the device's own monitor and not
    // from the 32-bit first one.
    EXPECT_EQ(f.redMask, 0xF800u);
    SurfacePtr src = makeSurface(*dev, 2, 1);  // 5:6:5 like its monitor
    // Low byte first: 00 F8 is 0xF800, all red bits, and E0 07 is 0x07E0, all green bits. Full
    // channels widen to 255, so the expected colours are exact.
    writeBytes(*src, 0, 0, 2, {{0x00, 0xF8, 0xE0, 0x07}});  // red, green
    const Rect dst{0, 0, 2, 1}, fill{4, 4, 6, 6};
    ASSERT_EQ(primary->blt(&dst, src.get(), nullptr, kDdBltWait, 0), DdResult::Ok);
    ASSERT_EQ(primary->blt(&fill, nullptr, nullptr, kDdBltColorFill, 0x001F), DdResult::Ok);  // blue
    // Primary coordinate (0, 0) is screen (64, 0), so the fill at (4, 4) shows at (68, 4) to (69,
    // 5). The read starts at 60 to take in some of the neighbouring monitor.
    const Screen s = readScreen(Rect{60, 0, 96, 8});
    EXPECT_EQ(s.at(64, 0), bgraOf(Rgb{255, 0, 0}));
    EXPECT_EQ(s.at(65, 0), bgraOf(Rgb{0, 255, 0}));
    EXPECT_EQ(s.at(68, 4), bgraOf(Rgb{0, 0, 255}));
    EXPECT_EQ(s.at(69, 5), bgraOf(Rgb{0, 0, 255}));
    EXPECT_EQ(s.at(63, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));  // the primary monitor is untouched
    EXPECT_EQ(s.at(70, 4), (std::array<uint8_t, 4>{0, 0, 0, 255}));
}

TEST_F(DisplayDeviceTest, DefaultPrimarySpansMonitorsOfOtherDepths) {
    ASSERT_EQ(addMonitor(-32, 0, 32, 16, 16), 1);  // left of the primary
    ASSERT_EQ(addMonitor(64, 8, 16, 16, 24), 2);
    DevicePtr dev = makeDevice();
    SurfacePtr primary = makePrimary(*dev);
    // The size is that of the box around all monitors: from -32 to 80 across, and 0 to 48 down, as
    // the two added monitors end at rows 16 and 24.
    EXPECT_EQ(primary->width(), 112);  // -32 .. 80
    EXPECT_EQ(primary->height(), 48);
    SurfacePtr src = makeSurface(*dev, 1, 1);
    writeBytes(*src, 0, 0, 1, {{50, 100, 201, 0}});
    const Rgb colour{201, 100, 50};
    // The default primary is addressed in screen coordinates: the strip runs from -8 to 72
    // through all three monitors.
    const Rect strip{-8, 10, 72, 12};
    // Columns -8 to -1 fall on the 16-bit monitor, 0 to 63 on the 32-bit one and 64 to 71 on the
    // 24-bit one. Rows 10 and 11 exist on all three, since the last one starts at row 8.
    ASSERT_EQ(primary->blt(&strip, src.get(), nullptr, kDdBltWait, 0), DdResult::Ok);
    Screen s = readScreen(Rect{-32, 0, 80, 24});
    EXPECT_EQ(s.at(-9, 10), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(s.at(-8, 10), shownAt(16, colour));
    EXPECT_EQ(s.at(-1, 11), shownAt(16, colour));
    EXPECT_EQ(s.at(0, 10), bgraOf(colour));
    EXPECT_EQ(s.at(63, 11), bgraOf(colour));
    EXPECT_EQ(s.at(64, 10), bgraOf(colour));  // 24 bits keep the colour
    EXPECT_EQ(s.at(71, 11), bgraOf(colour));
    EXPECT_EQ(s.at(72, 11), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    // Makes sure the chosen colour really changes at 16 bits. If it did not, the checks above
    // could not show that each monitor gets its own conversion.
    EXPECT_NE(shownAt(16, colour), bgraOf(colour));

    // A fill value is a pixel of the primary's (32-bit) format, repacked per monitor.
    const Rect fill{-32, 12, 80, 13};
    // 0xC8 is red, 0x64 green and 0x32 blue. The top byte 0xFF is no part of the colour and must
    // not reach the frame buffer, which the padding check at the end confirms.
    ASSERT_EQ(primary->blt(&fill, nullptr, nullptr, kDdBltColorFill, 0xFFC86432), DdResult::Ok);
    s = readScreen(Rect{-32, 0, 80, 24});
    const Rgb filled{0xC8, 0x64, 0x32};
    EXPECT_EQ(s.at(-32, 12), shownAt(16, filled));
    EXPECT_EQ(s.at(10, 12), bgraOf(filled));
    EXPECT_EQ(s.at(79, 12), bgraOf(filled));
    MonitorInfo info;
    ASSERT_TRUE(getMonitorInfo(monitorAt(0), &info));
    EXPECT_EQ(info.frameBuffer[12 * info.pitch + 3], 0);  // padding byte of a 32-bit monitor
}

// ---- lost surfaces, mode changes, stale devices -------------------------------------------

TEST_F(DisplayDeviceTest, LostSurfacesAnswerUntilRestored) {
    ASSERT_EQ(addMonitor(64, 0, 16, 16, 32), 1);
    DevicePtr dev = makeDevice();
    SurfacePtr a = makeSurface(*dev, 4, 4), b = makeSurface(*dev, 4, 4);
    DdLocked l;
    // Loss is tied to the device's monitor: the default device counts as monitor 0, so losing the
    // surfaces of monitor 1 leaves a usable.
    ASSERT_TRUE(loseSurfaces(1));  // another monitor's devices
    EXPECT_EQ(a->lock(nullptr, &l), DdResult::Ok);
    ASSERT_EQ(a->unlock(), DdResult::Ok);

    ASSERT_TRUE(loseSurfaces(0));
    // Loss marks the surfaces that exist at that moment. One made afterwards on the same device
    // works without a restore.
    SurfacePtr fresh = makeSurface(*dev, 4, 4);
    EXPECT_EQ(fresh->blt(nullptr, nullptr, nullptr, kDdBltColorFill, 1), DdResult::Ok);
    EXPECT_EQ(a->lock(nullptr, &l), DdResult::SurfaceLost);
    // A lost surface stops the blit whether it is the source or the destination.
    EXPECT_EQ(fresh->blt(nullptr, a.get(), nullptr, kDdBltWait, 0), DdResult::SurfaceLost);
    EXPECT_EQ(a->blt(nullptr, fresh.get(), nullptr, kDdBltWait, 0), DdResult::SurfaceLost);
    // Restoring one surface leaves the others lost, so b stays lost until restoreAllSurfaces
    // brings back the rest.
    EXPECT_EQ(a->restore(), DdResult::Ok);
    EXPECT_EQ(a->lock(nullptr, &l), DdResult::Ok);
    ASSERT_EQ(a->unlock(), DdResult::Ok);
    EXPECT_EQ(b->lock(nullptr, &l), DdResult::SurfaceLost);
    EXPECT_EQ(dev->restoreAllSurfaces(), DdResult::Ok);
    EXPECT_EQ(b->lock(nullptr, &l), DdResult::Ok);
    ASSERT_EQ(b->unlock(), DdResult::Ok);
}

// After a plain loss, restore works. After a mode change the old surfaces have the wrong format,
// so restore answers WrongMode and the user must create new ones.
TEST_F(DisplayDeviceTest, ModeChangeLosesSurfacesForGood) {
    ASSERT_EQ(addMonitor(64, 0, 16, 16, 32), 1);
    DdGuid guid;
    DevicePtr second = makeDevice(guidOfMonitor(1, &guid));
    DevicePtr dev = makeDevice();
    SurfacePtr old = makeSurface(*dev, 4, 4), onSecond = makeSurface(*second, 4, 4);
    SurfacePtr primary = makePrimary(*dev);

    ASSERT_TRUE(changeDisplayMode(0, 16));
    DdLocked l;
    EXPECT_EQ(old->lock(nullptr, &l), DdResult::SurfaceLost);
    EXPECT_EQ(old->restore(), DdResult::WrongMode);
    EXPECT_EQ(primary->blt(nullptr, nullptr, nullptr, kDdBltColorFill, 0), DdResult::SurfaceLost);
    // The old surface and the primary still belong to the device and cannot come back, so
    // restoring all of them reports the same error.
    EXPECT_EQ(dev->restoreAllSurfaces(), DdResult::WrongMode);
    // The second monitor's device does not see the primary's change.
    EXPECT_EQ(onSecond->lock(nullptr, &l), DdResult::Ok);
    ASSERT_EQ(onSecond->unlock(), DdResult::Ok);
    // The default device follows any monitor: a change of the second one loses its new surfaces.
    SurfacePtr fresh = makeSurface(*dev, 4, 4);
    DdPixelFormat f;
    ASSERT_EQ(fresh->getPixelFormat(&f), DdResult::Ok);
    EXPECT_EQ(f.bitCount, 16);
    EXPECT_EQ(fresh->lock(nullptr, &l), DdResult::Ok);
    ASSERT_EQ(fresh->unlock(), DdResult::Ok);
    ASSERT_TRUE(changeDisplayMode(1, 24));
    // fresh was made in the first monitor's new 16-bit mode and that mode has not changed since.
    // It fails because the default device spans the desktop, so a change on monitor 1 counts as
    // well.
    EXPECT_EQ(fresh->restore(), DdResult::WrongMode);
    EXPECT_EQ(onSecond->restore(), DdResult::WrongMode);
}

TEST_F(DisplayDeviceTest, GuidDeviceGoesStaleAtAReset) {
    ASSERT_EQ(addMonitor(64, 0, 16, 16, 32), 1);
    DdGuid guid;
    // Keeps the guid in a local variable, as it is used again after the desktop that issued it is
    // gone.
    guidOfMonitor(1, &guid);
    DevicePtr dev = makeDevice(&guid);
    SurfacePtr s = makeSurface(*dev, 4, 4);
    ASSERT_TRUE(resetDesktop(64, 48, 32));
    ASSERT_EQ(addMonitor(64, 0, 16, 16, 32), 1);  // same place, new desktop: the old guid names nothing
    DevicePtr again;
    EXPECT_EQ(createDisplayDevice(&guid, &again), DdResult::Generic);
    DdCaps caps;
    SurfacePtr other;
    std::shared_ptr<DdClipper> clipper;
    bool blank = false;
    // The device object stays valid to call, but its monitor is gone, so each of these methods
    // answers Generic instead of acting on the new monitor at the same place.
    EXPECT_EQ(dev->getCaps(&caps), DdResult::Generic);
    EXPECT_EQ(dev->createSurface(DdSurfaceDesc{false, 4, 4, 0, DdMemory::Any}, &other), DdResult::Generic);
    EXPECT_EQ(dev->createClipper(&clipper), DdResult::Generic);
    EXPECT_EQ(dev->restoreAllSurfaces(), DdResult::Generic);
    EXPECT_EQ(dev->getVerticalBlankStatus(&blank), DdResult::Generic);
    EXPECT_EQ(dev->waitForVerticalBlank(1), DdResult::Generic);
    EXPECT_EQ(dev->setCooperativeLevel(createWindow(0, 0, 4, 4, false)), DdResult::Generic);
    // The surface gives a different answer from the device: WrongMode, the same as after a mode
    // change, so callers see that a new surface is needed.
    EXPECT_EQ(s->restore(), DdResult::WrongMode);
    DdGuid fresh;
    // The monitor itself can be used; it takes a guid listed after the reset.
    EXPECT_EQ(createDisplayDevice(guidOfMonitor(1, &fresh), &again), DdResult::Ok);

    DdGuid bogus = guid;
    bogus.bytes[0] ^= 1;
    EXPECT_EQ(createDisplayDevice(&bogus, &again), DdResult::Generic);
}

TEST_F(DisplayDeviceTest, EnumerationGivesEachMonitorInOrder) {
    ASSERT_EQ(addMonitor(64, 0, 16, 16, 32), 1);
    ASSERT_EQ(addMonitor(80, 0, 16, 16, 16), 2);
    std::vector<MonitorHandle> seen;
    std::vector<std::string> guids;
    ASSERT_EQ(
        enumerateDisplayDevices([&](const DdGuid *g, const char *description, const char *driver, MonitorHandle m) {
            EXPECT_NE(description, nullptr);
            EXPECT_NE(driver, nullptr);
            seen.push_back(m);
            // The 16 guid bytes are kept as a string for easy comparison, with an empty string for
            // the null guid that the first monitor gets.
            guids.push_back(g == nullptr ? std::string() : std::string(g->bytes, g->bytes + 16));
            return true;
        }),
        DdResult::Ok);
    EXPECT_EQ(seen, (std::vector<MonitorHandle>{monitorAt(0), monitorAt(1), monitorAt(2)}));
    ASSERT_EQ(guids.size(), 3u);
    EXPECT_TRUE(guids[0].empty());
    EXPECT_FALSE(guids[1].empty());
    EXPECT_NE(guids[1], guids[2]);
    int calls = 0;
    // The callback returns true on call 1 and false on call 2, so the listing ends after two of
    // the three monitors and still reports Ok.
    ASSERT_EQ(
        enumerateDisplayDevices([&](const DdGuid *, const char *, const char *, MonitorHandle) { return ++calls < 2; }),
        DdResult::Ok);
    EXPECT_EQ(calls, 2);
    DdGuid zero;
    EXPECT_TRUE(isNullGuid(&zero));
    EXPECT_TRUE(isNullGuid(nullptr));
}

// ---- locking ------------------------------------------------------------------------------

TEST_F(DisplayDeviceTest, LockWaitsForAnotherThreadAndRefusesTheHolder) {
    DevicePtr dev = makeDevice();
    SurfacePtr s = makeSurface(*dev, 4, 4), other = makeSurface(*dev, 4, 4);
    DdLocked l;
    EXPECT_EQ(s->unlock(), DdResult::NotLocked);
    ASSERT_EQ(s->lock(nullptr, &l), DdResult::Ok);
    // Waiting here would never end, as the calling thread holds the lock itself, so it gets
    // SurfaceBusy at once. The wait flag on the blit below does not change that.
    EXPECT_EQ(s->lock(nullptr, &l), DdResult::SurfaceBusy);
    EXPECT_EQ(other->blt(nullptr, s.get(), nullptr, kDdBltWait, 0), DdResult::SurfaceBusy);
    EXPECT_EQ(s->blt(nullptr, nullptr, nullptr, kDdBltColorFill, 0), DdResult::SurfaceBusy);

    std::atomic<bool> locked{false}, blitted{false};
    // This thread ends while it still holds the lock. The holder matters for refusing a second
    // lock, but unlock is open to any thread.
    std::thread locker([&] {
        DdLocked mine;
        EXPECT_EQ(s->lock(nullptr, &mine), DdResult::Ok);
        locked = true;
        // Unlocked by the main thread below.
    });
    // Whichever of the two threads gets the surface first, the test holds: the blit either
    // finishes before the locker takes the surface or waits until the main thread unlocks it.
    std::thread blitter([&] {
        EXPECT_EQ(other->blt(nullptr, s.get(), nullptr, kDdBltWait, 0), DdResult::Ok);
        blitted = true;
    });
    EXPECT_FALSE(locked.load());  // cannot happen before the unlock below
    EXPECT_EQ(s->unlock(), DdResult::Ok);
    EXPECT_TRUE(test::eventually([&] { return locked.load(); }));
    // Joining first makes certain that the lock now belongs to the finished thread, so the next
    // unlock releases that one.
    locker.join();
    // Held by the finished locker thread; any thread may unlock.
    EXPECT_EQ(s->unlock(), DdResult::Ok);
    EXPECT_TRUE(test::eventually([&] { return blitted.load(); }));
    blitter.join();
    // A blit gives up its hold on the surface when it ends, so nothing is left to unlock.
    EXPECT_EQ(s->unlock(), DdResult::NotLocked);
}

// Each blit needs both surfaces, and the two threads name them in opposite roles. If a blit took
// its destination first and then waited for its source, each thread could hold one surface and
// wait for the other. Such a deadlock would show as a hang in join, not as a failed check. Many
// rounds make an overlap more likely.
TEST_F(DisplayDeviceTest, CrossedBlitsOnTwoThreadsFinish) {
    DevicePtr dev = makeDevice();
    SurfacePtr a = makeSurface(*dev, 32, 32), b = makeSurface(*dev, 32, 32);
    auto run = [](DdSurface *dst, DdSurface *src) {
        for (int i = 0; i < 200; ++i) EXPECT_EQ(dst->blt(nullptr, src, nullptr, kDdBltWait, 0), DdResult::Ok);
    };
    std::thread t1(run, a.get(), b.get()), t2(run, b.get(), a.get());
    t1.join();
    t2.join();
}

// ---- vertical blank and stats -------------------------------------------------------------

TEST_F(DisplayDeviceTest, VerticalBlank) {
    DevicePtr dev = makeDevice();
    // Of the flags tried here, 1 is the one supported; 0 and 2 are refused.
    EXPECT_EQ(dev->waitForVerticalBlank(0), DdResult::Unsupported);
    EXPECT_EQ(dev->waitForVerticalBlank(2), DdResult::Unsupported);
    EXPECT_EQ(dev->waitForVerticalBlank(1), DdResult::Ok);
    EXPECT_EQ(dev->getVerticalBlankStatus(nullptr), DdResult::InvalidParams);
    bool blank = false;
    // Polls until the status has been seen both inside and outside the blank, so a status stuck at
    // one value fails one of the two checks. The result is tested first, so blank is read after
    // the call has succeeded.
    EXPECT_TRUE(test::eventually([&] { return dev->getVerticalBlankStatus(&blank) == DdResult::Ok && blank; }));
    EXPECT_TRUE(test::eventually([&] { return dev->getVerticalBlankStatus(&blank) == DdResult::Ok && !blank; }));
}

TEST_F(DisplayDeviceTest, StatsCountLiveObjectsPerMonitor) {
    ASSERT_EQ(addMonitor(64, 0, 16, 16, 32), 1);
    DdGuid guid;
    DevicePtr def = makeDevice(), second = makeDevice(guidOfMonitor(1, &guid));
    SurfacePtr p = makePrimary(*def), v = makeSurface(*def, 8, 2, 0, DdMemory::Video);
    SurfacePtr sys = makeSurface(*second, 8, 2, 0, DdMemory::System), vid = makeSurface(*second, 8, 2, kFourCCYuy2);
    std::shared_ptr<DdClipper> clipper;
    ASSERT_EQ(def->createClipper(&clipper), DdResult::Ok);
    ASSERT_EQ(p->setClipper(clipper), DdResult::Ok);
    DisplayStats s0, s1;
    ASSERT_TRUE(getDisplayStats(0, &s0));
    ASSERT_TRUE(getDisplayStats(1, &s1));
    EXPECT_EQ(s0.devices, 1u);
    EXPECT_EQ(s0.surfaces, 2u);
    // Eight pixels of 32 bits need 32 bytes, which gives a pitch of 128, and two rows make 256.
    // The primary counts as a surface but adds no bytes.
    EXPECT_EQ(s0.videoBytes, 128u * 2);
    EXPECT_EQ(s1.devices, 1u);
    EXPECT_EQ(s1.surfaces, 2u);
    // Eight YUY2 pixels take 16 bytes, so the pitch is 128 again. The system memory surface is
    // among the two surfaces but not in the bytes.
    EXPECT_EQ(s1.videoBytes, 128u * 2);
    def.reset();  // surfaces outlive their device
    ASSERT_TRUE(getDisplayStats(0, &s0));
    EXPECT_EQ(s0.devices, 0u);
    EXPECT_EQ(s0.surfaces, 2u);
    // All references go, the clipper's included, so the loop below can expect every counter on
    // both monitors to be back at zero.
    p.reset();
    v.reset();
    sys.reset();
    vid.reset();
    second.reset();
    clipper.reset();
    for (int32_t m : {0, 1}) {
        DisplayStats s;
        ASSERT_TRUE(getDisplayStats(m, &s));
        EXPECT_EQ(s.devices, 0u);
        EXPECT_EQ(s.surfaces, 0u);
        EXPECT_EQ(s.videoBytes, 0u);
    }
    DisplayStats unused;
    // Refused: an index past the last monitor, and a null output pointer for a monitor that
    // exists.
    EXPECT_FALSE(getDisplayStats(2, &unused));
    EXPECT_FALSE(getDisplayStats(0, nullptr));
}

}  // namespace
}  // namespace kalmo::platform
