// kalmo.dll's entry point: tells the platform layer when the process exits.
#include <windows.h>

#include "platform/thread_win32.h"

// Runs before the module's static destructors and exit handlers (the library's unload step among
// them). At process exit (lpReserved non-null) every other thread is gone already, so what runs
// after this must wait for none of them. An unload by FreeLibrary needs nothing: the library's
// threads hold a reference to this module, so that unload comes only once they have all ended.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) kalmo::platform::noteProcessExit();
    return TRUE;
}
