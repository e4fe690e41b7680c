// Window system entry points needed by the process services.
#pragma once

#include <cstdint>

namespace kalmo::platform {

using WindowHandle = void *;

// Sends a message synchronously: the window's procedure runs on the calling thread and its
// result is stored in *result. False for an unknown or destroyed window.
bool sendWindowMessage(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam,
                       intptr_t *result);

}  // namespace kalmo::platform
