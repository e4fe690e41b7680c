// A small DLL built from the platform layer, as kalmo.dll is: a platform Thread kept by a static
// owner, whose destructor ends and joins it when the DLL detaches.
#include <windows.h>

#include "platform/event.h"
#include "platform/thread.h"
#include "platform/thread_win32.h"

namespace {

using kalmo::platform::Event;
using kalmo::platform::Thread;

struct Owner {
    Thread thread;
    Event release{Event::Reset::Manual};
    ~Owner() {
        release.set();
        thread.join(Thread::kInfinite);
    }
};

Owner g_owner;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) kalmo::platform::noteProcessExit();
    return TRUE;
}

// Starts the owned thread, which runs until released. 1 once it runs, 0 when refused.
extern "C" __declspec(dllexport) int startOwnedThread() {
    g_owner.release.reset();
    if (!g_owner.thread.start([] { g_owner.release.wait(Event::kInfinite); })) return 0;
    return 1;
}

// Lets the owned thread end, without waiting for it.
extern "C" __declspec(dllexport) void releaseOwnedThread() { g_owner.release.set(); }
