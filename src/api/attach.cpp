// Attaching the shared library to the process registers the unload step, which then runs when
// the process exits or the library is unloaded (dlclose), whichever comes first. Registered at
// attach, it runs after the exit handlers registered later (the client's own static objects,
// which may still close handles) and before those registered earlier (a leak checker's, which
// then finds the library's threads ended).
#include <cstdlib>

#include "api/library.h"

namespace {
void onDetach() { kalmo::library::Unload(); }

__attribute__((constructor)) void onAttach() { std::atexit(&onDetach); }
}  // namespace
