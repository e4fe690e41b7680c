// Host-interface entry points for the display backend and the display devices' abilities,
// budgets, faults and counters.
#include "api/handle.h"
#include "api/library.h"
#include "kalmo_host.h"
#include "platform/display_backend.h"
#include "platform/display_device.h"
#include "system/status.h"

using namespace kalmo;

namespace {

// The unnamed namespace keeps this helper local to the file, so it does not clash at link time
// with the helper of the same name and signature in host_desktop.cpp.
uint32_t statusOf(bool ok) { return ok ? kStatusOk : kStatusBadArgument; }

}  // namespace

// The renderers of open handles hold windows and devices of the backend in use: no switch then.
extern "C" KALMO_API int32_t kalmo_host_set_display_backend(int32_t backend) {
    // Answers 0 or -1 instead of a status code. An unknown backend, an unavailable one, a refused
    // switch, an unloading library and an exception all read as -1.
    return library::guardedCall<int32_t>(-1, [&]() -> int32_t {
        // Checked before the cast, since a C caller can pass any number and the cast itself
        // rejects nothing.
        if (backend != KALMO_HOST_DISPLAY_VIRTUAL && backend != KALMO_HOST_DISPLAY_SYSTEM) return -1;
        // The cast relies on the platform's enumerators having the same numbers as the host
        // constants; renumber one side and the wrong backend is chosen.
        const auto chosen = static_cast<platform::DisplayBackend>(backend);
        if (!platform::displayBackendAvailable(chosen)) return -1;
        // The switch is handed to the registry as a callback; a separate test followed by the
        // switch would leave a gap in which another thread could open a handle.
        const bool set = HandleRegistry::instance().whileNoDecoders([chosen] { return platform::setDisplayBackend(chosen); });
        return set ? 0 : -1;
    });
}

extern "C" KALMO_API uint32_t kalmo_host_set_display_abilities(int32_t monitor, uint32_t abilities) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        return statusOf(platform::setDisplayAbilities(monitor, abilities));
    });
}

extern "C" KALMO_API uint32_t kalmo_host_set_video_memory(int32_t monitor, uint64_t bytes) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        return statusOf(platform::setVideoMemory(monitor, bytes));
    });
}

extern "C" KALMO_API uint32_t kalmo_host_fail_surfaces(int32_t monitor, uint32_t kinds) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        return statusOf(platform::failSurfaces(monitor, kinds));
    });
}

extern "C" KALMO_API uint32_t kalmo_host_lose_surfaces(int32_t monitor) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        return statusOf(platform::loseSurfaces(monitor));
    });
}

extern "C" KALMO_API uint32_t kalmo_host_get_display_stats(int32_t monitor, uint32_t *devices, uint32_t *surfaces,
                                                           uint64_t *video_bytes) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        // All three outputs are required; one null pointer refuses the call before the platform is
        // asked.
        if (devices == nullptr || surfaces == nullptr || video_bytes == nullptr) return kStatusBadArgument;
        platform::DisplayStats stats;
        // The counters go to a local first, so a refused monitor leaves the caller's three
        // variables unwritten.
        if (!platform::getDisplayStats(monitor, &stats)) return kStatusBadArgument;
        *devices = stats.devices;
        *surfaces = stats.surfaces;
        *video_bytes = stats.videoBytes;
        return kStatusOk;
    });
}
