// Window system entry points; no windows exist yet, so every window is unknown.
#include "platform/window_system.h"

namespace kalmo::platform {

bool sendWindowMessage(WindowHandle /*window*/, uint32_t /*message*/, uintptr_t /*wparam*/, intptr_t /*lparam*/,
                       intptr_t *result) {
    if (result != nullptr) *result = 0;
    return false;
}

}  // namespace kalmo::platform
