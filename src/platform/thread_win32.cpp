// Worker thread with its own system message queue, on _beginthreadex and posted thread messages.
#include "platform/thread.h"

#include <windows.h>

#include <mmsystem.h>
#include <process.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "platform/debug_output.h"
#include "platform/thread_win32.h"
#include "platform/wait_win32.h"

namespace kalmo::platform {

namespace {
thread_local bool t_libraryThread = false;

std::atomic<bool> g_processExiting{false};

// Counted hold of the 1 ms timer period. An SRW lock needs no destructor, so a thread still
// leaving while the process runs its exit handlers finds it intact.
SRWLOCK g_periodLock = SRWLOCK_INIT;
size_t g_periodHolders = 0;

void holdTimerPeriod() {
    AcquireSRWLockExclusive(&g_periodLock);
    if (g_periodHolders++ == 0) timeBeginPeriod(1);
    ReleaseSRWLockExclusive(&g_periodLock);
}

void releaseTimerPeriod() {
    AcquireSRWLockExclusive(&g_periodLock);
    if (--g_periodHolders == 0) timeEndPeriod(1);
    ReleaseSRWLockExclusive(&g_periodLock);
}

// Any code address of this module does; a static function cannot be interposed.
void addressInThisModule() {}

// Every message of ours travels as this one registered message, the fields in a heap node at
// lParam: any message number can be posted then, also those the system refuses to post (those
// whose parameters it takes for pointers), and nobody else's message is taken for ours.
UINT carrierMessage() {
    static const UINT carrier = [] {
        const UINT registered = RegisterWindowMessageW(L"kalmo.platform.Thread.message");
        // Should the system refuse, a number of the application's own range.
        return registered != 0 ? registered : UINT{WM_APP + 0x3A00};
    }();
    return carrier;
}

// Thread messages only: a window of -1 takes the messages posted to no window.
HWND const kThreadMessages = reinterpret_cast<HWND>(-1);

// Hands the messages for windows of this thread to their procedures (a thread message that is not
// ours goes nowhere, a thread timer's to its procedure); our carriers stay queued. Bounded, as a
// window that never validates keeps WM_PAINT coming.
void dispatchWindowMessages() {
    const UINT carrier = carrierMessage();
    MSG message;
    for (int round = 0; round < 256; ++round) {
        if (!PeekMessageW(&message, nullptr, 0, carrier - 1, PM_REMOVE) &&
            !PeekMessageW(&message, nullptr, carrier + 1, 0xFFFFFFFFu, PM_REMOVE))
            return;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// The oldest carrier of this thread's queue, removed or left; null when none.
ThreadMessage *peekCarrier(bool remove) {
    const UINT carrier = carrierMessage();
    MSG message;
    if (!PeekMessageW(&message, kThreadMessages, carrier, carrier, remove ? PM_REMOVE : PM_NOREMOVE)) return nullptr;
    return reinterpret_cast<ThreadMessage *>(message.lParam);
}
}  // namespace

bool onLibraryThread() { return t_libraryThread; }

void markLibraryThread() { t_libraryThread = true; }

void noteProcessExit() { g_processExiting.store(true); }

bool processExiting() { return g_processExiting.load(); }

size_t timerPeriodHolders() {
    AcquireSRWLockShared(&g_periodLock);
    const size_t holders = g_periodHolders;
    ReleaseSRWLockShared(&g_periodLock);
    return holders;
}

static_assert(Thread::kInfinite == INFINITE);

namespace {

// Shared by the Thread object and the running thread, so neither outlives what it uses. Every
// field is guarded by mutex, which is only ever held briefly; the waits are on the two events,
// which live as long as the state.
struct SharedState {
    std::mutex mutex;
    HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);    // manual: ready is set
    HANDLE finishedEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // manual: body returned
    HANDLE thread = nullptr;  // from start until a join takes it
    DWORD id = 0;             // of the running thread; 0 while none is started
    size_t queued = 0;        // carriers posted and not yet removed
    bool started = false;     // from start until joined
    bool finished = true;     // the body returned (or none ran)
    bool hasQueue = false;    // createQueue ran and the body has not returned
    bool ready = false;

    SharedState() = default;
    SharedState(const SharedState &) = delete;
    SharedState &operator=(const SharedState &) = delete;
    ~SharedState() {
        if (thread != nullptr) CloseHandle(thread);
        if (readyEvent != nullptr) CloseHandle(readyEvent);
        if (finishedEvent != nullptr) CloseHandle(finishedEvent);
    }
    bool onThread() const { return started && id == GetCurrentThreadId(); }
};

// What the new thread is handed: its body, the shared state and the module reference it holds.
struct Launch {
    std::shared_ptr<SharedState> state;
    std::function<void()> work;
    HMODULE module = nullptr;
};

// The new thread's life: the body, then its queue emptied, then the joiners released, last the
// module let go of in the same call that ends the thread, so this code is never unmapped under
// a thread still running it.
unsigned __stdcall threadMain(void *argument) {
    Launch *launch = static_cast<Launch *>(argument);
    markLibraryThread();
    holdTimerPeriod();
    try {
        launch->work();
    } catch (...) {
        debugOutput("++++++++++++++++Thread body ended by an exception++++++++++++++++\n");
    }
    launch->work = nullptr;  // its captures end on this thread, before the joiner is woken
    SharedState &state = *launch->state;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.hasQueue = false;  // post() refuses from now on, so the queue only empties
    }
    while (ThreadMessage *left = peekCarrier(true)) delete left;
    releaseTimerPeriod();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.queued = 0;
        state.finished = true;
        SetEvent(state.finishedEvent);
    }
    const HMODULE module = launch->module;
    delete launch;
    if (module != nullptr) FreeLibraryAndExitThread(module, 0);
    return 0;
}

}  // namespace

struct Thread::State : SharedState {};

Thread::Thread() : m_state(std::make_shared<State>()) {}

Thread::~Thread() {
    // At process exit the thread is gone; no join can succeed.
    if (processExiting()) return;
    if (isCurrent()) {
        // Its body has returned: the thread is leaving and ends this module's life on its way
        // out (the last reference let go of), which destroys its owner here. Nothing to join.
        if (finished()) return;
        // Neither joinable nor detachable from here; callers refuse this case before.
        debugOutput("++++++++++++++++Thread destroyed on its own thread++++++++++++++++\n");
        std::abort();
    }
    join(kInfinite);
}

bool Thread::start(std::function<void()> body) {
    if (!body) return false;
    State &state = *m_state;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.started || state.readyEvent == nullptr || state.finishedEvent == nullptr) return false;
    Launch *launch = new (std::nothrow) Launch;
    if (launch == nullptr) return false;
    launch->state = m_state;
    launch->work = std::move(body);
    // A reference to this module for as long as the thread runs (none when the query fails:
    // the thread then ends by returning).
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&addressInThisModule), &launch->module))
        launch->module = nullptr;
    state.queued = 0;
    state.hasQueue = false;
    state.ready = false;
    state.finished = false;
    ResetEvent(state.readyEvent);
    ResetEvent(state.finishedEvent);
    // Whatever the new thread does under the mutex waits until thread, id and started are set.
    unsigned id = 0;
    const uintptr_t handle = _beginthreadex(nullptr, 0, &threadMain, launch, 0, &id);
    if (handle == 0) {
        if (launch->module != nullptr) FreeLibrary(launch->module);
        delete launch;
        state.finished = true;
        SetEvent(state.finishedEvent);
        return false;
    }
    state.thread = reinterpret_cast<HANDLE>(handle);
    state.id = id;
    state.started = true;
    return true;
}

void Thread::createQueue() {
    if (!isCurrent()) return;
    // Any peek makes the system create the calling thread's queue.
    MSG message;
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->hasQueue = true;
}

bool Thread::post(uint32_t message, uintptr_t wparam, uintptr_t lparam) {
    State &state = *m_state;
    std::lock_guard<std::mutex> lock(state.mutex);
    // The system's own limit differs between systems; ours is the same everywhere.
    if (!state.hasQueue || state.queued >= kMaxQueuedMessages) return false;
    ThreadMessage *node = new (std::nothrow) ThreadMessage{message, wparam, lparam};
    if (node == nullptr) return false;
    // Under the mutex: the thread empties its queue only after hasQueue went false, so no
    // carrier is posted after that, and never to a later thread given the same id.
    if (!PostThreadMessageW(state.id, carrierMessage(), 0, reinterpret_cast<LPARAM>(node))) {
        delete node;
        return false;
    }
    ++state.queued;
    return true;
}

bool Thread::peek(ThreadMessage *out, bool remove) {
    if (!isCurrent()) return false;
    dispatchWindowMessages();
    ThreadMessage *node = peekCarrier(remove);
    if (node == nullptr) return false;
    if (out != nullptr) *out = *node;
    if (remove) {
        delete node;
        std::lock_guard<std::mutex> lock(m_state->mutex);
        --m_state->queued;
    }
    return true;
}

bool Thread::waitMessage(uint32_t timeoutMs) {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Without a queue nothing can arrive, so there is nothing to wait for.
        if (!m_state->onThread() || !m_state->hasQueue) return false;
    }
    const WaitLimit limit(timeoutMs);
    for (;;) {
        dispatchWindowMessages();
        if (peekCarrier(false) != nullptr) return true;
        const DWORD result = MsgWaitForMultipleObjectsEx(0, nullptr, limit.remaining(), QS_ALLINPUT,
                                                         MWMO_INPUTAVAILABLE);
        if (result == WAIT_TIMEOUT) return peekCarrier(false) != nullptr;
        if (result == WAIT_FAILED) return false;
    }
}

void Thread::signalReady() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->ready = true;
    SetEvent(m_state->readyEvent);
}

bool Thread::waitReady(uint32_t timeoutMs) {
    State &state = *m_state;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // At process exit a thread that has not signalled never will.
        if (state.onThread() || state.ready || processExiting()) return state.ready;
    }
    // A body that returned without signalling will never signal: stop waiting then.
    const HANDLE either[] = {state.readyEvent, state.finishedEvent};
    waitPumpingSends(either, 2, timeoutMs);
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.ready;
}

bool Thread::join(uint32_t timeoutMs) {
    State &state = *m_state;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.onThread()) return false;
        if (!state.started) return true;
    }
    // The thread's exit itself is not waited for: from the finished event on it only lets go of
    // its state and, as it ends, of its module reference; ending may need the loader, which the
    // joiner may hold (a static destructor runs under it).
    if (!processExiting() && waitPumpingSends(&state.finishedEvent, 1, timeoutMs) != WAIT_OBJECT_0) return false;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.started) {
        CloseHandle(state.thread);
        state.thread = nullptr;
        state.id = 0;
        state.started = false;
    }
    return true;
}

bool Thread::isCurrent() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->onThread();
}

bool Thread::started() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->started;
}

bool Thread::finished() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->finished;
}

}  // namespace kalmo::platform
