// Attaching the shared library to the process registers the unload step, which then runs when
// the process exits or the library is unloaded (dlclose), whichever comes first. Registered at
// attach, it runs after the exit handlers registered later (the client's own static objects,
// which may still close handles) and before those registered earlier (a leak checker's, which
// then finds the library's threads ended).
#include <cstdlib>

#include "api/library.h"
#ifdef _WIN32
#include "platform/thread_win32.h"
#endif

namespace {
void onDetach() {
#ifdef _WIN32
    // At process exit the system has ended every other thread before the library's exit handlers
    // run: no handle can be ended any more, and a wait for one of its threads would never end. The
    // process's end frees what the library holds. An unload by FreeLibrary runs the step in full.
    if (kalmo::platform::processExiting()) return;
#endif
    kalmo::library::Unload();
}

__attribute__((constructor)) void onAttach() { std::atexit(&onDetach); }
}  // namespace
