// The main of the portable suites: the virtual backends are chosen before any test runs, so every
// exact check holds on each system the suites run on. tests/win32 keeps GoogleTest's own main and
// the system's backends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "common/test_env.h"

#ifdef KALMO_TEST_MAIN_CLIENT
// Suites that are clients of the shared library choose through its host interface: the
// library's objects are its own, not the test program's.
#include "kalmo_host.h"
#else
#include "platform/display_backend.h"
#include "platform/mm_timer.h"
#include "platform/wave_host.h"
#endif

namespace {

bool pickVirtualAudio() {
#ifdef KALMO_TEST_MAIN_CLIENT
    return kalmo_host_set_audio_backend(KALMO_HOST_AUDIO_VIRTUAL) == 0;
#else
    return kalmo::platform::wave_host::setBackend(kalmo::platform::WaveBackend::Virtual);
#endif
}

// The portable timer keeps its schedule exactly on every system; the system's multimedia timer
// is checked on its own by tests/win32. Clients of the shared library run on the library's
// default timer, as every client does.
bool pickPortableTimer() {
#ifdef KALMO_TEST_MAIN_CLIENT
    return true;
#else
    return kalmo::platform::setTimerBackend(kalmo::platform::TimerBackend::Portable);
#endif
}

// Windows, stretching and display devices of the virtual desktop: every picture is read back
// exactly. tests/win32 draws on the system's own.
bool pickVirtualDisplay() {
#ifdef KALMO_TEST_MAIN_CLIENT
    return kalmo_host_set_display_backend(KALMO_HOST_DISPLAY_VIRTUAL) == 0;
#else
    return kalmo::platform::setDisplayBackend(kalmo::platform::DisplayBackend::Virtual);
#endif
}

// The Windows runtime reads the system's zone while TZ is unset, and Wine's runtime then keeps
// that zone's daylight-saving dates for every TZ set later; a process whose zone comes from TZ
// from the start reads each zone a test sets by that zone's own rules. POSIX systems read every
// TZ afresh, so there the process keeps the zone it was given.
void takeTimeZoneFromEnvironment() {
#ifdef _WIN32
    if (std::getenv("TZ") == nullptr) kalmo::test::setEnv("TZ", "UTC0");
    kalmo::test::rereadTimeZone();
#endif
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!pickVirtualAudio()) {
        std::fprintf(stderr, "test main: the virtual audio backend was refused\n");
        return 1;
    }
    if (!pickPortableTimer()) {
        std::fprintf(stderr, "test main: the portable timer was refused\n");
        return 1;
    }
    if (!pickVirtualDisplay()) {
        std::fprintf(stderr, "test main: the virtual display backend was refused\n");
        return 1;
    }
    takeTimeZoneFromEnvironment();
    return RUN_ALL_TESTS();
}
