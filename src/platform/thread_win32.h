// The Windows side of the library's threads: process exit as the module sees it, and the timer
// period held while library threads run.
#pragma once

#include <cstddef>

namespace kalmo::platform {

// Called by the module's DllMain on DLL_PROCESS_DETACH when the process exits (lpReserved
// non-null). The other threads are gone by then: from now on Thread joins return at once and
// destructors wait for nothing. Thread-safe; once set it stays set.
void noteProcessExit();
bool processExiting();

// Library threads running now. While there is one, the system timer period of 1 ms is held
// (timeBeginPeriod), so sleeps and waits on them are not rounded up to the scheduler's tick.
size_t timerPeriodHolders();

}  // namespace kalmo::platform
