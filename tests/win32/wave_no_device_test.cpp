// No wave device: the system backends' opens fail cleanly and the virtual devices still open.
//
// Nothing is spent by a failure: no id, no handle, no event. The device is taken away from the
// process by its environment: the ctest entry win32_tests.no_wave_device runs this case with
// Wine's sound drivers disabled and KALMO_NO_WAVE_DEVICE set (tests/win32/CMakeLists.txt). Wine
// reads the DLL overrides from the Unix environment the process starts with, not from a Windows
// environment block (measured), so the suite cannot start itself without a device.
#include <gtest/gtest.h>

#include <windows.h>
#include <mmsystem.h>

#include <cstdlib>

#include "platform/wave_in.h"
#include "platform/wave_out.h"
#include "win32/wave_system.h"

namespace kalmo::platform::test {
namespace {

TEST(WaveNoDevice, OpensFailCleanly) {
    if (waveOutGetNumDevs() != 0 || waveInGetNumDevs() != 0) {
        ASSERT_EQ(std::getenv("KALMO_NO_WAVE_DEVICE"), nullptr) << "the sound drivers were not taken away";
        GTEST_SKIP() << "a wave device is present; the ctest entry win32_tests.no_wave_device runs this without one";
    }
    wave_host::reset();
    ASSERT_TRUE(wave_host::setBackend(WaveBackend::System));
    EventLog log;
    auto failAll = [&log](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            EXPECT_EQ(WaveOut::open(pcm(1, 8000, 16), &EventLog::callback, &log), 0u);
            EXPECT_EQ(WaveOut::open(pcm(2, 44100, 16), &EventLog::callback, &log), 0u);
            EXPECT_EQ(WaveIn::open(pcm(1, 8000, 16), &EventLog::callback, &log), 0u);
        }
    };
    failAll(2);  // what winmm keeps for itself from its first calls on
    // Freed handle slots are handed out again (Wine reports no handle count): a handle taken
    // after the failures lands where one taken before did, unless the failures kept some.
    const HANDLE before = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(before, nullptr);
    CloseHandle(before);
    const Clock::time_point start = Clock::now();
    failAll(20);
    EXPECT_LT(secondsSince(start), 10.0) << "failing opens are bounded";
    const HANDLE after = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(after);
    EXPECT_EQ(after, before) << "a failed open left handles open";
    EXPECT_TRUE(log.events().empty());
    EXPECT_EQ(wave_host::lastDevice(), 0u);
    EXPECT_EQ(wave_host::inputStats().openDevices, 0u);

    // The failures spent no id: the first devices that open are the first of their kinds.
    ASSERT_TRUE(wave_host::setBackend(WaveBackend::Virtual));
    const uint32_t output = WaveOut::open(pcm(1, 8000, 16), nullptr, nullptr);
    const uint32_t input = WaveIn::open(pcm(1, 8000, 16), nullptr, nullptr);
    EXPECT_EQ(output, 1u);
    EXPECT_EQ(input, 1u);
    EXPECT_EQ(WaveOut::close(output), WaveResult::Ok);
    EXPECT_EQ(WaveIn::close(input), WaveResult::Ok);
    ASSERT_TRUE(wave_host::setBackend(WaveBackend::System));
}

}  // namespace
}  // namespace kalmo::platform::test
