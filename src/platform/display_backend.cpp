// The display backend in use, one process-wide value.
#include "platform/display_backend.h"

#include <atomic>

namespace kalmo::platform {
namespace {

#ifdef _WIN32
constexpr DisplayBackend kDefaultBackend = DisplayBackend::System;
#else
constexpr DisplayBackend kDefaultBackend = DisplayBackend::Virtual;
#endif

// Trivially destructible: nothing is left to destroy at exit.
std::atomic<DisplayBackend> g_backend{kDefaultBackend};

}  // namespace

bool displayBackendAvailable(DisplayBackend backend) {
    switch (backend) {
    case DisplayBackend::Virtual: return true;
#ifdef _WIN32
    case DisplayBackend::System: return true;
#else
    case DisplayBackend::System: return false;
#endif
    }
    return false;
}

bool setDisplayBackend(DisplayBackend backend) {
    if (!displayBackendAvailable(backend)) return false;
    g_backend.store(backend, std::memory_order_release);
    return true;
}

DisplayBackend displayBackend() { return g_backend.load(std::memory_order_acquire); }

}  // namespace kalmo::platform
