// Process attach: the process-wide objects exist from load to unload, and are destroyed in
// reverse order (open handles first, then the delivery thread).
#include "api/handle.h"
#include "system/systems.h"

namespace {
__attribute__((constructor)) void onAttach() {
    kalmo::CSystems::instance();
    kalmo::HandleRegistry::instance();
}
}  // namespace
