// The display devices over DirectDraw on real windows: drivers per monitor, a primary clipped
// to a window, off-screen surfaces locked, filled and blitted exactly at 1:1 and within one
// source index when stretched, a second thread's lock refused at once, injected loss restored,
// and the host's abilities, budget, faults and counters acting on the system's devices.
// Read back from the screen, where the primary's pixels go. Around the destination a clipped
// window shows its background or, where the system presents the primary's whole clipped area,
// the primary's untouched black: either, never a stray picture pixel.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "platform/bitmap_stretch.h"
#include "platform/display_device.h"
#include "win32_windows.h"

namespace kalmo {
namespace {

using platform::DdMemory;
using platform::DdResult;
using platform::DdSurface;
using platform::DisplayBackend;
using platform::Rect;
using test::ScopedDisplayBackend;
using test::TestWindow;

// A pixel naming its own column and row: red = x, green = y, blue fixed.
uint32_t patternAt(int32_t x, int32_t y) { return static_cast<uint32_t>((x & 255) << 16 | (y & 255) << 8 | 0x5A); }

// Fixture holding one device on the system backend. Its helpers check results with EXPECT and
// return null on failure, so a test must check a pointer before it uses it.
class DirectDrawDevice : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
        // m_device without a null check.
        ASSERT_TRUE(m_backend.set());
        ASSERT_EQ(DdResult::Ok, platform::createDisplayDevice(nullptr, &m_device));
    }
    void TearDown() override {
        // The device goes first, then the settings. The budget, abilities and faults are set per
        // monitor rather than on a device object, so without the reset one test's limits would
        // carry over into the next. GoogleTest also runs TearDown after a failed ASSERT.
        m_device.reset();
        platform::resetDisplaySettings();
    }

    std::shared_ptr<DdSurface> make(int32_t width, int32_t height, DdMemory memory = DdMemory::Any,
                                    DdResult expected = DdResult::Ok) {
        platform::DdSurfaceDesc desc;
        desc.width = width;
        desc.height = height;
        desc.memory = memory;
        std::shared_ptr<DdSurface> surface;
        // EXPECT rather than ASSERT, because ASSERT macros return without a value and only compile
        // in void functions. With an expected failure the caller gets whatever createSurface left
        // in the pointer, which started as null.
        EXPECT_EQ(expected, m_device->createSurface(desc, &surface)) << width << "x" << height;
        return surface;
    }
    std::shared_ptr<DdSurface> makePrimary(DdResult expected = DdResult::Ok) {
        platform::DdSurfaceDesc desc;
        desc.primary = true;
        std::shared_ptr<DdSurface> primary;
        EXPECT_EQ(expected, m_device->createSurface(desc, &primary));
        return primary;
    }
    // A primary clipped to the window, on a device of its own: a DirectDraw object presents its
    // primary to the first window it was clipped to (as every renderer makes one device per
    // window, the tests do too).
    std::shared_ptr<DdSurface> primaryOn(const TestWindow &window) {
        // Dropping the fixture's reference here means that off-screen pictures must be made after
        // this call, so that they come from the same device as the primary they are blitted to.
        m_device.reset();
        EXPECT_EQ(DdResult::Ok, platform::createDisplayDevice(nullptr, &m_device));
        // The EXPECT above does not stop the function, and makePrimary dereferences m_device.
        if (!m_device) return nullptr;
        std::shared_ptr<DdSurface> primary = makePrimary();
        std::shared_ptr<platform::DdClipper> clipper;
        EXPECT_EQ(DdResult::Ok, m_device->createClipper(&clipper));
        if (!primary || !clipper) return nullptr;
        EXPECT_EQ(DdResult::Ok, clipper->setWindow(window.handle()));
        EXPECT_EQ(DdResult::Ok, primary->setClipper(clipper));
        return primary;
    }
    // Fills a 32-bit surface with the pattern.
    static void fill(DdSurface &surface) {
        platform::DdLocked locked;
        ASSERT_EQ(DdResult::Ok, surface.lock(nullptr, &locked));
        ASSERT_EQ(32, locked.format.bitCount);
        for (int32_t y = 0; y < locked.height; ++y) {
            // The pitch counts bytes and may be larger than width * 4, so the row address is
            // computed on the byte pointer before the cast. Stepping by width would skew the
            // pattern on a padded surface.
            auto *row = reinterpret_cast<uint32_t *>(locked.bits + static_cast<ptrdiff_t>(y) * locked.pitch);
            for (int32_t x = 0; x < locked.width; ++x) row[x] = patternAt(x, y);
        }
        ASSERT_EQ(DdResult::Ok, surface.unlock());
    }
    // Turns client coordinates into the screen coordinates that a blit to the primary takes. With
    // the client area at (100, 200), the arguments 7, 5, 50, 40 give {107, 205, 157, 245}, with
    // right and bottom exclusive.
    static Rect onScreen(const TestWindow &window, int32_t x, int32_t y, int32_t w, int32_t h) {
        Rect client;
        EXPECT_TRUE(platform::getWindowRect(window.handle(), &client));
        return Rect{client.left + x, client.top + y, client.left + x + w, client.top + y + h};
    }

    ScopedDisplayBackend m_backend{DisplayBackend::System};
    std::shared_ptr<platform::DdDevice> m_device;
};

TEST_F(DirectDrawDevice, DriversListThePrimaryFirstWithoutAGuid) {
    std::vector<platform::MonitorHandle> monitors;
    std::vector<bool> nullGuid;
    // The callback keeps only whether the GUID was null, not the pointer itself, and returns true
    // throughout so that the enumeration goes on to the last monitor, as the count check below
    // needs.
    ASSERT_EQ(DdResult::Ok, platform::enumerateDisplayDevices([&](const platform::DdGuid *guid, const char *description,
                                                                   const char *driver, platform::MonitorHandle monitor) {
        EXPECT_NE(nullptr, description);
        EXPECT_NE(nullptr, driver);
        monitors.push_back(monitor);
        nullGuid.push_back(platform::isNullGuid(guid));
        return true;
    }));
    // Must be fatal: monitors[0] and nullGuid[0] are read next. The point (0, 0) always lies on
    // the primary monitor in Windows, which gives an independent handle to compare with.
    ASSERT_EQ(static_cast<size_t>(platform::monitorCount()), monitors.size());
    EXPECT_EQ(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), monitors[0]);
    EXPECT_TRUE(nullGuid[0]);
    for (size_t i = 1; i < monitors.size(); ++i) EXPECT_FALSE(nullGuid[i]) << i;

    // A GUID made of the bytes 0xA0 to 0xAF matches no driver. Creation has to fail and leave the
    // output pointer null instead of falling back to the primary's device.
    platform::DdGuid unknown;
    for (uint8_t k = 0; k < 16; ++k) unknown.bytes[k] = static_cast<uint8_t>(0xA0 + k);
    std::shared_ptr<platform::DdDevice> none;
    EXPECT_EQ(DdResult::Generic, platform::createDisplayDevice(&unknown, &none));
    EXPECT_EQ(nullptr, none);
}

TEST_F(DirectDrawDevice, OffscreenPicturesReachTheWindowExactlyAtTheirSize) {
    for (const DdMemory memory : {DdMemory::System, DdMemory::Video, DdMemory::Any}) {
        SCOPED_TRACE(static_cast<int>(memory));
        TestWindow window(test::place::kDdExact, 90, 70);
        const std::shared_ptr<DdSurface> primary = primaryOn(window);
        ASSERT_NE(nullptr, primary);
        const std::shared_ptr<DdSurface> picture = make(50, 40, memory);
        ASSERT_NE(nullptr, picture);
        uint32_t caps = 0;
        ASSERT_EQ(DdResult::Ok, picture->getCaps(&caps));
        // Any may end up in either kind of memory, so the caps are checked only where the kind was
        // asked for. The comparison is for equality: the one memory flag and nothing else.
        if (memory != DdMemory::Any) {
            EXPECT_EQ(memory == DdMemory::System ? platform::kDdSurfaceSystemMemory : platform::kDdSurfaceVideoMemory, caps);
        }
        fill(*picture);
        const Rect dest = onScreen(window, 7, 5, 50, 40);
        uint64_t written = 0;
        // A null source rectangle takes the whole 50x40 picture, and the destination has the same
        // size, so nothing is scaled. The count returned is in pixels: 50 * 40 = 2000.
        ASSERT_EQ(DdResult::Ok, primary->blt(&dest, picture.get(), nullptr, platform::kDdBltWait, 0, &written));
        EXPECT_EQ(50u * 40u, written);
        // The same predicate serves the wait and the final count. Subtracting the destination's
        // origin makes client pixel (7, 5) expect pattern pixel (0, 0), and the last one, (56,
        // 44), expect (49, 39).
        const auto ok = [](int x, int y, uint32_t got) {
            const bool inDest = x >= 7 && x < 57 && y >= 5 && y < 45;
            return inDest ? got == patternAt(x - 7, y - 5) : got == test::kBackgroundPixel || got == 0;
        };
        const test::ClientPixels shown = test::readWhen(window.hwnd(), ok, true);
        // A capture of another size could give zero wrong pixels without having covered the
        // window, so the width is checked before the count means anything.
        ASSERT_EQ(90, shown.width);
        EXPECT_EQ(0, test::wrongPixels(shown, ok));
    }
}

TEST_F(DirectDrawDevice, StretchedFromSystemMemoryWithinOneSourceIndex) {
    // One size enlarges the 40x30 picture in both directions and the other shrinks it in both.
    const struct {
        int32_t dw, dh;
    } sizes[] = {{100, 90}, {23, 17}};
    for (const auto &size : sizes) {
        SCOPED_TRACE(testing::Message() << size.dw << "x" << size.dh);
        TestWindow window(test::place::kDdScaled, 110, 100);
        const std::shared_ptr<DdSurface> primary = primaryOn(window);
        ASSERT_NE(nullptr, primary);
        const std::shared_ptr<DdSurface> picture = make(40, 30, DdMemory::System);
        ASSERT_NE(nullptr, picture);
        fill(*picture);
        const Rect dest = onScreen(window, 4, 3, size.dw, size.dh);
        ASSERT_EQ(DdResult::Ok, primary->blt(&dest, picture.get(), nullptr, platform::kDdBltWait, 0));
        const auto ok = [&size](int x, int y, uint32_t got) {
            const int32_t i = x - 4, j = y - 3;
            if (i < 0 || j < 0 || i >= size.dw || j >= size.dh) return got == test::kBackgroundPixel || got == 0;
            // The pattern's red and green name the source column and row, so the colour tells
            // which pixel was picked. At width 100, i = 50 maps to 50 * 40 / 100 = 20, and columns
            // 19 to 21 pass; at width 23, i = 22 maps to 880 / 23 = 38, and 37 to 39 pass. The
            // final comparison with patternAt also checks the fixed blue and the empty top byte,
            // so a colour with either of them altered fails.
            const int32_t sx = static_cast<int32_t>(got >> 16), sy = static_cast<int32_t>((got >> 8) & 255);
            return std::abs(sx - i * 40 / size.dw) <= 1 && std::abs(sy - j * 30 / size.dh) <= 1 && got == patternAt(sx, sy);
        };
        const test::ClientPixels shown = test::readWhen(window.hwnd(), ok, true);
        ASSERT_EQ(110, shown.width);
        EXPECT_EQ(0, test::wrongPixels(shown, ok));
    }
}

// DirectDraw refuses a second thread's lock at once; the device answers it and never waits.
TEST_F(DirectDrawDevice, ASecondThreadsLockIsBusyAtOnceAndSucceedsAfterTheUnlock) {
    const std::shared_ptr<DdSurface> surface = make(64, 32);
    ASSERT_NE(nullptr, surface);
    platform::DdLocked mine;
    ASSERT_EQ(DdResult::Ok, surface->lock(nullptr, &mine));
    DdResult other = DdResult::Ok;
    // The thread is joined at once, before this thread unlocks. A lock that waited for the owner
    // would therefore never let the join return. The join also makes reading the result free of a
    // race.
    std::thread([&] {
        platform::DdLocked locked;
        other = surface->lock(nullptr, &locked);
        if (other == DdResult::Ok) surface->unlock();
    }).join();
    EXPECT_EQ(DdResult::SurfaceBusy, other);
    ASSERT_EQ(DdResult::Ok, surface->unlock());
    // The unlock's result replaces the lock's, so Ok at the end means that both succeeded on the
    // second thread. The extra unlock after it must then find nothing locked.
    std::thread([&] {
        platform::DdLocked locked;
        other = surface->lock(nullptr, &locked);
        if (other == DdResult::Ok) other = surface->unlock();
    }).join();
    EXPECT_EQ(DdResult::Ok, other);
    EXPECT_EQ(DdResult::NotLocked, surface->unlock());
}

TEST_F(DirectDrawDevice, InjectedLossFailsLockAndBlitUntilRestored) {
    TestWindow window(test::place::kDdLoss, 60, 40);
    const std::shared_ptr<DdSurface> primary = primaryOn(window);
    const std::shared_ptr<DdSurface> picture = make(60, 40);
    ASSERT_NE(nullptr, primary);
    ASSERT_NE(nullptr, picture);
    const Rect dest = onScreen(window, 0, 0, 60, 40);
    platform::DdLocked locked;

    // Loses the primary and the picture together. Restoring only the picture is not enough for a
    // blit, which needs both its source and its destination.
    ASSERT_TRUE(platform::loseSurfaces(0));
    EXPECT_EQ(DdResult::SurfaceLost, picture->lock(nullptr, &locked));
    EXPECT_EQ(DdResult::SurfaceLost, primary->blt(&dest, picture.get(), nullptr, platform::kDdBltWait, 0));
    EXPECT_EQ(DdResult::Ok, picture->restore());
    EXPECT_EQ(DdResult::SurfaceLost, primary->blt(&dest, picture.get(), nullptr, platform::kDdBltWait, 0))
        << "the primary is still lost";
    EXPECT_EQ(DdResult::Ok, m_device->restoreAllSurfaces());
    // The picture has to be filled after the restore, since DirectDraw gives a lost surface its
    // memory back but not its contents. This is also the first time the pattern is written, so
    // finding it on screen proves that the blit after the restore worked.
    fill(*picture);
    uint64_t written = 0;
    EXPECT_EQ(DdResult::Ok, primary->blt(&dest, picture.get(), nullptr, platform::kDdBltWait, 0, &written));
    EXPECT_EQ(60u * 40u, written);
    // The picture covers the whole client area, so neither background nor black is accepted here.
    const auto ok = [](int x, int y, uint32_t got) { return got == patternAt(x, y); };
    const test::ClientPixels shown = test::readWhen(window.hwnd(), ok, true);
    ASSERT_EQ(60, shown.width);
    EXPECT_EQ(0, test::wrongPixels(shown, ok));
}

// A clipper window that is minimized, hidden or gone is not drawn on, and nothing else is.
TEST_F(DirectDrawDevice, BlitsForAnUnseenClipperWindowDrawNothing) {
    TestWindow neighbour(test::place::kDdUnseen, 80, 60);
    // -1 stands for destroying the window. SW_HIDE is 0, so the branch below has to test for less
    // than zero.
    for (const int step : {SW_SHOWMINNOACTIVE, SW_HIDE, -1}) {
        SCOPED_TRACE(step);
        TestWindow window(POINT{test::place::kDdUnseen.x + 20, test::place::kDdUnseen.y + 10}, 40, 30);
        const std::shared_ptr<DdSurface> primary = primaryOn(window);
        ASSERT_NE(nullptr, primary);
        const std::shared_ptr<DdSurface> picture = make(40, 30);
        ASSERT_NE(nullptr, picture);
        fill(*picture);
        // Taken while the window is still visible, because a minimized or destroyed window no
        // longer has this place on the screen.
        const Rect dest = onScreen(window, 0, 0, 40, 30);
        if (step < 0) {
            window.destroy();
        } else {
            ShowWindow(window.hwnd(), step);
            test::pump(20);
        }
        // Starts at 1 so that the zero expected below must have been written by blt. An unseen
        // window is not an error: the result is Ok with no pixels drawn.
        uint64_t written = 1;
        EXPECT_EQ(DdResult::Ok, primary->blt(&dest, picture.get(), nullptr, platform::kDdBltWait, 0, &written));
        EXPECT_EQ(0u, written);
        // The absence of a draw cannot be polled for, so a stray one gets 300 ms to reach the
        // screen. The neighbour's pixel (30, 20) lies 10 pixels right of and below the offset at
        // which the window was placed over it.
        test::pump(300);
        const test::ClientPixels shown = test::readClient(neighbour.hwnd(), true);
        ASSERT_EQ(80, shown.width);
        EXPECT_EQ(test::kBackgroundPixel, shown.at(30, 20)) << "the neighbour under the window was drawn on";
    }

    // A clipper that never had a window is a different case from one whose window has gone: the
    // blit fails instead of succeeding with nothing drawn. m_device is the one made by primaryOn
    // in the loop's last pass.
    std::shared_ptr<platform::DdClipper> clipper;
    ASSERT_EQ(DdResult::Ok, m_device->createClipper(&clipper));
    const std::shared_ptr<DdSurface> primary = makePrimary();
    ASSERT_NE(nullptr, primary);
    const std::shared_ptr<DdSurface> picture = make(40, 30);
    ASSERT_NE(nullptr, picture);
    ASSERT_EQ(DdResult::Ok, primary->setClipper(clipper));
    const Rect dest{0, 0, 10, 10};
    EXPECT_EQ(DdResult::NoClipperWindow, primary->blt(&dest, picture.get(), nullptr, platform::kDdBltWait, 0));
    TestWindow gone(test::place::kQueries, 20, 20);
    gone.destroy();
    // Refusing a destroyed window must also leave the clipper without one, as the null window
    // below shows.
    EXPECT_EQ(DdResult::InvalidParams, clipper->setWindow(gone.handle()));
    EXPECT_EQ(nullptr, clipper->window());
}

TEST_F(DirectDrawDevice, HostSettingsActOnTheSystemsDevices) {
    platform::DisplayStats stats;
    ASSERT_TRUE(platform::getDisplayStats(0, &stats));
    EXPECT_EQ(1u, stats.devices);
    EXPECT_EQ(0u, stats.surfaces);
    {
        // The surfaces live only in this block. Leaving it releases them, which is what brings the
        // surface and byte counters back to zero afterwards.
        const std::shared_ptr<DdSurface> video = make(64, 48, DdMemory::Video);
        const std::shared_ptr<DdSurface> system = make(64, 48, DdMemory::System);
        ASSERT_TRUE(platform::getDisplayStats(0, &stats));
        EXPECT_EQ(2u, stats.surfaces);
        EXPECT_GE(stats.videoBytes, 64u * 48u * 4u) << "the video surface is charged, pitch x height";

        // The budget: a video surface that does not fit fails, any memory lands in system memory.
        ASSERT_TRUE(platform::setVideoMemory(0, stats.videoBytes));
        make(64, 48, DdMemory::Video, DdResult::OutOfVideoMemory);
        const std::shared_ptr<DdSurface> any = make(64, 48, DdMemory::Any);
        ASSERT_NE(nullptr, any);
        uint32_t caps = 0;
        ASSERT_EQ(DdResult::Ok, any->getCaps(&caps));
        EXPECT_EQ(platform::kDdSurfaceSystemMemory, caps);
    }
    ASSERT_TRUE(platform::getDisplayStats(0, &stats));
    EXPECT_EQ(0u, stats.surfaces);
    EXPECT_EQ(0u, stats.videoBytes);
    // Lifts the budget, which would otherwise get in the way of the creations below.
    platform::resetDisplaySettings();

    // Abilities only remove what the driver reports.
    platform::DdCaps full, reduced;
    ASSERT_EQ(DdResult::Ok, m_device->getCaps(&full));
    ASSERT_TRUE(platform::setDisplayAbilities(0, platform::kDdAbilityFourCC));
    ASSERT_EQ(DdResult::Ok, m_device->getCaps(&reduced));
    // The setting acts as a mask on the driver's own report, and on a device that already exists.
    // Comparing with the full caps holds whether or not the driver offers FourCC blits; if it does
    // not, both sides are zero.
    EXPECT_EQ(full.caps & platform::kDdCapsBltFourCC, reduced.caps);
    EXPECT_EQ(0u, reduced.fxCaps);
    ASSERT_TRUE(platform::setDisplayAbilities(0, platform::kDdAbilityAll));

    // Creation faults, each kind on its own.
    ASSERT_TRUE(platform::failSurfaces(0, platform::kDdFailRgbVideo));
    // The injected fault gives Generic, not the OutOfVideoMemory of a full budget. A request for
    // Any gets past it by landing in system memory.
    make(16, 16, DdMemory::Video, DdResult::Generic);
    const std::shared_ptr<DdSurface> fallback = make(16, 16, DdMemory::Any);
    uint32_t caps = 0;
    ASSERT_NE(nullptr, fallback);
    ASSERT_EQ(DdResult::Ok, fallback->getCaps(&caps));
    EXPECT_EQ(platform::kDdSurfaceSystemMemory, caps);
    ASSERT_TRUE(platform::failSurfaces(0, platform::kDdFailPrimary | platform::kDdFailClipper | platform::kDdFailDevice));
    makePrimary(DdResult::Generic);
    std::shared_ptr<platform::DdClipper> clipper;
    EXPECT_EQ(DdResult::Generic, m_device->createClipper(&clipper));
    std::shared_ptr<platform::DdDevice> another;
    EXPECT_EQ(DdResult::Generic, platform::createDisplayDevice(nullptr, &another));
    // The mask replaces the earlier one, so zero turns all the faults off. The count of 2 below is
    // m_device and this new device; the refused creation must not have been counted.
    ASSERT_TRUE(platform::failSurfaces(0, 0));
    EXPECT_EQ(DdResult::Ok, platform::createDisplayDevice(nullptr, &another));
    ASSERT_TRUE(platform::getDisplayStats(0, &stats));
    EXPECT_EQ(2u, stats.devices);
}

TEST_F(DirectDrawDevice, VerticalBlankWaitsForTheBlockingFlagOnly) {
    EXPECT_EQ(DdResult::Ok, m_device->waitForVerticalBlank(1));
    // An unsupported flag is refused, not ignored. For the status below only the result is
    // checked, since the value depends on the moment of the call.
    EXPECT_EQ(DdResult::Unsupported, m_device->waitForVerticalBlank(2));
    bool inBlank = false;
    EXPECT_EQ(DdResult::Ok, m_device->getVerticalBlankStatus(&inBlank));
}

// A library thread draws into a client's window while the client's thread waits without pumping:
// device, primary, clipper, blit, GDI stretch and update must all finish without its owner.
TEST(SystemDrawing, AWorkerDrawsWhileTheWindowsOwnerWaitsWithoutPumping) {
    ScopedDisplayBackend backend(DisplayBackend::System);
    ASSERT_TRUE(backend.set());
    TestWindow window(test::place::kQueries, 60, 40);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, done);
    // The worker writes these three without a lock, and this thread reads them only after the
    // join.
    std::vector<DdResult> results;
    bool stretched = false, updated = false;
    std::thread worker([&] {
        std::shared_ptr<platform::DdDevice> device;
        results.push_back(platform::createDisplayDevice(nullptr, &device));
        if (device) {
            results.push_back(device->setCooperativeLevel(window.handle()));
            platform::DdSurfaceDesc desc;
            desc.primary = true;
            std::shared_ptr<DdSurface> primary;
            results.push_back(device->createSurface(desc, &primary));
            std::shared_ptr<platform::DdClipper> clipper;
            results.push_back(device->createClipper(&clipper));
            // Starting from a fresh description clears the primary flag, which would otherwise ask
            // for a second primary instead of an off-screen picture.
            desc = platform::DdSurfaceDesc{};
            desc.width = 60;
            desc.height = 40;
            std::shared_ptr<DdSurface> picture;
            results.push_back(device->createSurface(desc, &picture));
            if (primary && clipper && picture) {
                results.push_back(clipper->setWindow(window.handle()));
                results.push_back(primary->setClipper(clipper));
                Rect dest;
                platform::getWindowRect(window.handle(), &dest);
                results.push_back(primary->blt(&dest, picture.get(), nullptr, platform::kDdBltWait, 0));
            }
        }
        const std::vector<uint16_t> bits(8 * 8, 0xF800);
        const platform::BitmapHeader header = test::header565(8, -8);
        // The rows are 8 pixels of 2 bytes, 16 bytes in all, so they already meet the 4-byte row
        // alignment of a DIB. The negative height marks the rows as top-down. The expected 8
        // counts source lines, not the 16 destination rows.
        if (std::unique_ptr<platform::DeviceContext> dc = platform::getWindowDc(window.handle()))
            stretched = platform::stretchDiBits(*dc, 0, 0, 16, 16, 0, 0, 8, 8, bits.data(), header) == 8;
        // An update that waited for the window's own thread would keep the event from being set,
        // and the owner's wait would time out.
        updated = platform::invalidateWindow(window.handle()) && platform::updateWindow(window.handle());
        SetEvent(done);
    });
    const DWORD waited = WaitForSingleObject(done, 10000);  // the owner's thread, not pumping
    // Pumping after the wait lets a worker that is stuck on a message to this window go on, so
    // that the join can return even when the test is about to fail.
    test::pump(50);
    worker.join();
    CloseHandle(done);
    // Checked only after the join, because a fatal assertion returns at once, and destroying a
    // thread that is still joinable ends the process.
    ASSERT_EQ(WAIT_OBJECT_0, waited) << "a draw waited for the window's owner";
    // Five results come from the device, its cooperative level, the primary, the clipper and the
    // picture, and three from setWindow, setClipper and blt. A smaller count means that a guard
    // skipped steps, which the loop over the results alone would not show.
    EXPECT_EQ(8u, results.size());
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(DdResult::Ok, results[i]) << "step " << i;
    EXPECT_TRUE(stretched);
    EXPECT_TRUE(updated);
}

}  // namespace
}  // namespace kalmo
