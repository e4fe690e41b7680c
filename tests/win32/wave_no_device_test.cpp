// No wave device: the system backends' opens fail cleanly (no id, no handle, no event spent) and
// the virtual devices still open. The device is taken away from the process by its environment:
// the ctest entry win32_tests.no_wave_device runs this case with Wine's sound drivers disabled
// and KALMO_NO_WAVE_DEVICE set (tests/win32/CMakeLists.txt). Wine reads the DLL overrides from
// the Unix environment the process starts with, not from a Windows environment block, so a run
// of the suite cannot spawn itself without a device.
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
    DWORD handlesBefore = 0, handlesAfter = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handlesBefore));
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(WaveOut::open(pcm(1, 8000, 16), &EventLog::callback, &log), 0u);
        EXPECT_EQ(WaveOut::open(pcm(2, 44100, 16), &EventLog::callback, &log), 0u);
        EXPECT_EQ(WaveIn::open(pcm(1, 8000, 16), &EventLog::callback, &log), 0u);
    }
    EXPECT_LT(secondsSince(start), 10.0) << "failing opens are bounded";
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handlesAfter));
    EXPECT_EQ(handlesAfter, handlesBefore) << "a failed open left handles open";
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
