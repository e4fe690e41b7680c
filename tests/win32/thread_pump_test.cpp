// Waits of the client thread on library threads that send to the client's window meanwhile: the
// sends are delivered during the wait, the messages posted to the window stay queued.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <ostream>

#include "platform/event.h"
#include "platform/mm_timer.h"
#include "platform/thread.h"
#include "platform/wait_win32.h"

namespace kalmo::platform {
namespace {

constexpr uint32_t kGenerousMs = 10000;
// Shorter than the waits: a wait that delivers nothing ends with the send timed out, so the
// case fails instead of hanging.
constexpr UINT kSendLimitMs = 4000;
constexpr UINT kSent = WM_APP + 1;
constexpr UINT kPosted = WM_APP + 2;
constexpr LRESULT kAnswer = 42;

std::atomic<DWORD> g_sentOnThread{0};

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kSent) {
        g_sentOnThread = GetCurrentThreadId();
        return kAnswer;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// A window of the test thread, with one message posted to it before the wait.
class ClientWindow {
public:
    ClientWindow() {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &windowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"kalmo.test.pump";
        RegisterClassW(&windowClass);  // fails harmlessly once registered
        m_window = CreateWindowExW(0, windowClass.lpszClassName, L"pump", WS_OVERLAPPEDWINDOW, 0, 0, 100, 80,
                                   nullptr, nullptr, windowClass.hInstance, nullptr);
        g_sentOnThread = 0;
    }
    ~ClientWindow() {
        if (m_window != nullptr) DestroyWindow(m_window);
    }
    HWND handle() const { return m_window; }

    // From another thread: true when the window procedure answered.
    bool sendFromElsewhere() const {
        DWORD_PTR answer = 0;
        return SendMessageTimeoutW(m_window, kSent, 0, 0, SMTO_NORMAL, kSendLimitMs, &answer) != 0 &&
               answer == static_cast<DWORD_PTR>(kAnswer);
    }

private:
    HWND m_window = nullptr;
};

// Starts something of ours that sends to the window, then waits for it the way the library's
// callers do. True when the wait succeeded.
struct WaitCase {
    const char *name;
    std::function<bool(const ClientWindow &, std::atomic<bool> &sent)> run;
};

void PrintTo(const WaitCase &c, std::ostream *out) { *out << c.name; }

// A thread of ours sends to the window and then signals (thread, done); the test thread waits
// with wait, then joins. True when both succeeded.
bool waitForSender(const ClientWindow &window, std::atomic<bool> &sent,
                   const std::function<void(Thread &, HANDLE done)> &signal,
                   const std::function<bool(Thread &, HANDLE done)> &wait) {
    const HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Thread thread;
    bool waited = false;
    if (done != nullptr && thread.start([&] {
            sent = window.sendFromElsewhere();
            signal(thread, done);
        }))
        waited = wait(thread, done);
    const bool joined = thread.join(kGenerousMs);
    if (done != nullptr) CloseHandle(done);
    return waited && joined;
}

bool joinSender(const ClientWindow &window, std::atomic<bool> &sent) {
    return waitForSender(
        window, sent, [](Thread &, HANDLE) {}, [](Thread &thread, HANDLE) { return thread.join(kGenerousMs); });
}

bool waitReadyOfSender(const ClientWindow &window, std::atomic<bool> &sent) {
    return waitForSender(
        window, sent, [](Thread &thread, HANDLE) { thread.signalReady(); },
        [](Thread &thread, HANDLE) { return thread.waitReady(kGenerousMs); });
}

bool waitEventOfSender(const ClientWindow &window, std::atomic<bool> &sent) {
    Event done;
    return waitForSender(
        window, sent, [&done](Thread &, HANDLE) { done.set(); },
        [&done](Thread &, HANDLE) { return done.wait(kGenerousMs); });
}

bool waitHandleOfSender(const ClientWindow &window, std::atomic<bool> &sent) {
    return waitForSender(
        window, sent, [](Thread &, HANDLE done) { SetEvent(done); },
        [](Thread &, HANDLE done) { return waitPumpingSends(&done, 1, kGenerousMs) == WAIT_OBJECT_0; });
}

// The first callback sends; the kill comes while it is inside the send.
struct SendingTick {
    const ClientWindow *window = nullptr;
    std::atomic<bool> *sent = nullptr;
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> calls{0};
    ~SendingTick() { CloseHandle(entered); }

    static void onTick(uint32_t, void *user) {
        auto &tick = *static_cast<SendingTick *>(user);
        if (tick.calls.fetch_add(1) != 0) return;
        SetEvent(tick.entered);
        *tick.sent = tick.window->sendFromElsewhere();
    }
};

bool killSendingTimer(TimerBackend backend, const ClientWindow &window, std::atomic<bool> &sent) {
    if (!setTimerBackend(backend)) return false;
    SendingTick tick;
    tick.window = &window;
    tick.sent = &sent;
    const uint32_t id = timerSetEvent(10, 1, &SendingTick::onTick, &tick);
    setTimerBackend(TimerBackend::System);
    if (id == 0) return false;
    // A plain wait: this one must not deliver the send, so that the kill meets it.
    const bool entered = WaitForSingleObject(tick.entered, kGenerousMs) == WAIT_OBJECT_0;
    return timerKillEvent(id) && entered;
}

class PumpingWait : public testing::TestWithParam<WaitCase> {};

TEST_P(PumpingWait, DeliversSendsAndLeavesPostsQueued) {
    ClientWindow window;
    ASSERT_NE(window.handle(), nullptr) << GetLastError();
    ASSERT_TRUE(PostMessageW(window.handle(), kPosted, 7, 0));
    std::atomic<bool> sent{false};
    EXPECT_TRUE(GetParam().run(window, sent));
    EXPECT_TRUE(sent) << "the send was not delivered while the test thread waited";
    EXPECT_EQ(g_sentOnThread.load(), GetCurrentThreadId());
    MSG posted;
    ASSERT_TRUE(PeekMessageW(&posted, window.handle(), kPosted, kPosted, PM_REMOVE));
    EXPECT_EQ(posted.wParam, 7u);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, PumpingWait,
    testing::Values(WaitCase{"ThreadJoin", &joinSender}, WaitCase{"ThreadWaitReady", &waitReadyOfSender},
                    WaitCase{"EventWait", &waitEventOfSender}, WaitCase{"WaitPumpingSends", &waitHandleOfSender},
                    WaitCase{"SystemTimerKill",
                             [](const ClientWindow &w, std::atomic<bool> &s) {
                                 return killSendingTimer(TimerBackend::System, w, s);
                             }},
                    WaitCase{"PortableTimerKill",
                             [](const ClientWindow &w, std::atomic<bool> &s) {
                                 return killSendingTimer(TimerBackend::Portable, w, s);
                             }}),
    [](const testing::TestParamInfo<WaitCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kalmo::platform
