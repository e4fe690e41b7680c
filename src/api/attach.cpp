// Detaching the shared library from the process (exit or dlclose) runs the unload step.
#include "api/library.h"

namespace {
__attribute__((destructor)) void onDetach() { kalmo::library::Unload(); }
}  // namespace
