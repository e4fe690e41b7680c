// The library's threads on the system: window messages of a thread of ours are dispatched while
// it reads its queue, the 1 ms timer period is held while threads run, the system timer's
// abilities.
#include <gtest/gtest.h>

#include <windows.h>

#include <mmsystem.h>

#include <initializer_list>
#include <vector>

#include "platform/event.h"
#include "platform/mm_timer.h"
#include "platform/thread.h"
#include "platform/thread_win32.h"

namespace kalmo::platform {
namespace {

// Upper bound, in milliseconds, for the waits on threads and events, so a thread that gets stuck
// fails an assertion.
constexpr uint32_t kGenerousMs = 10000;
// In the WM_APP range, so it cannot be confused with the WM_SETTEXT, WM_GETTEXT and WM_USER posted
// to the thread itself.
constexpr UINT kToWindow = WM_APP + 5;

// A window procedure takes no context argument, so the test lends its local vector through this
// pointer, set before the thread starts and cleared after the join.
std::vector<WPARAM> *g_dispatched = nullptr;

// Runs on the thread that made the window, so the vector needs no lock; the test thread reads it
// only after the join.
LRESULT CALLBACK recordingProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kToWindow) {
        g_dispatched->push_back(wparam);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// A window made on our thread gets its posted messages while the thread waits for and peeks its
// own messages, which come out in order and untouched by the window's.
TEST(ThreadWindowMessages, AreDispatchedWhileTheThreadReadsItsQueue) {
    std::vector<WPARAM> dispatched;
    g_dispatched = &dispatched;
    std::vector<uint32_t> received;
    std::vector<WPARAM> dispatchedBeforeFirst;
    Thread thread;
    // Manual reset keeps the event set, so the thread gets through even if set() comes before its
    // wait.
    Event posted(Event::Reset::Manual);
    ASSERT_TRUE(thread.start([&] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &recordingProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"kalmo.test.thread";
        RegisterClassW(&windowClass);
        HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"thread", 0, 0, 0, 10, 10, HWND_MESSAGE,
                                      nullptr, windowClass.hInstance, nullptr);
        thread.createQueue();
        // Message 1 is queued before the thread reports ready, so ahead of the thread's own
        // messages; message 2 goes in behind all four.
        PostMessageW(window, kToWindow, 1, 0);
        thread.signalReady();
        posted.wait(kGenerousMs);
        PostMessageW(window, kToWindow, 2, 0);
        ThreadMessage message;
        // Message 0 ends the loop without being recorded; a wait that times out ends it too.
        while (thread.waitMessage(kGenerousMs) && thread.peek(&message, true) && message.message != 0) {
            // The copy taken at the first own message must already hold {1, 2}: window message 2
            // was dispatched first although it was posted last.
            if (received.empty()) dispatchedBeforeFirst = dispatched;
            received.push_back(message.message);
        }
        DestroyWindow(window);
    }));
    ASSERT_TRUE(thread.waitReady(kGenerousMs));
    for (uint32_t message : std::initializer_list<uint32_t>{WM_SETTEXT, WM_GETTEXT, WM_USER, 0}) ASSERT_TRUE(thread.post(message)) << message;
    posted.set();
    ASSERT_TRUE(thread.join(kGenerousMs));
    EXPECT_EQ(received, (std::vector<uint32_t>{WM_SETTEXT, WM_GETTEXT, WM_USER}));
    EXPECT_EQ(dispatchedBeforeFirst, (std::vector<WPARAM>{1, 2}));
    g_dispatched = nullptr;
}

TEST(ThreadTimerPeriod, IsHeldWhileAnyLibraryThreadRuns) {
    // Other holders may exist in the process, so the checks compare against this count.
    const size_t before = timerPeriodHolders();
    Thread threads[2];
    Event release[2];
    for (int i = 0; i < 2; ++i) {
        Thread &thread = threads[i];
        Event &mayEnd = release[i];
        ASSERT_TRUE(thread.start([&thread, &mayEnd] {
            thread.signalReady();
            mayEnd.wait(kGenerousMs);
        }));
        // Once the thread has signalled from its body it is surely running, so the count below
        // includes it.
        ASSERT_TRUE(thread.waitReady(kGenerousMs));
    }
    EXPECT_EQ(timerPeriodHolders(), before + 2);
    for (int i = 0; i < 2; ++i) {
        release[i].set();
        ASSERT_TRUE(threads[i].join(kGenerousMs));
        // After the join of thread 0 one holder is left (before + 1), after thread 1 none (before
        // + 0).
        EXPECT_EQ(timerPeriodHolders(), before + 1 - i);
    }
}

TEST(SystemTimer, ReportsTheSystemsAbilitiesUntilTheHostSetsItsOwn) {
    ASSERT_EQ(timerBackend(), TimerBackend::System);  // the default on Windows
    TIMECAPS system{};
    ASSERT_EQ(timeGetDevCaps(&system, sizeof(system)), static_cast<MMRESULT>(TIMERR_NOERROR));
    clearTimerCaps();
    TimerCaps caps;
    ASSERT_TRUE(timerGetDevCaps(&caps));
    EXPECT_EQ(caps.minPeriod, system.wPeriodMin);
    EXPECT_EQ(caps.maxPeriod, system.wPeriodMax);
    EXPECT_TRUE(timerBeginPeriod(system.wPeriodMin));
    // Each successful begin is matched by an end with the same period.
    EXPECT_TRUE(timerEndPeriod(system.wPeriodMin));
    EXPECT_FALSE(timerBeginPeriod(system.wPeriodMax + 1));

    setTimerCaps(5, 50);
    ASSERT_TRUE(timerGetDevCaps(&caps));
    EXPECT_EQ(caps.minPeriod, 5u);
    EXPECT_EQ(caps.maxPeriod, 50u);
    ASSERT_TRUE(setTimerBackend(TimerBackend::Portable));
    // Drops the 5 and 50 set above, so the limits come from the backend again.
    clearTimerCaps();
    ASSERT_TRUE(timerGetDevCaps(&caps));
    EXPECT_EQ(caps.maxPeriod, 1000000u);  // the portable timer's own
    // The backend and limits outlive this test, so both are set again for whatever runs next in
    // the process.
    ASSERT_TRUE(setTimerBackend(TimerBackend::System));
    setTimerCaps(1, 1000000);
}

}  // namespace
}  // namespace kalmo::platform
