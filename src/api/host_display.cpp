// Host-interface entry points for the display devices' abilities, budgets, faults and counters.
#include "kalmo_host.h"
#include "platform/display_device.h"
#include "system/status.h"

using namespace kalmo;

namespace {

uint32_t statusOf(bool ok) { return ok ? kStatusOk : kStatusBadArgument; }

}  // namespace

extern "C" KALMO_API uint32_t kalmo_host_set_display_abilities(int32_t monitor, uint32_t abilities) {
    try {
        return statusOf(platform::setDisplayAbilities(monitor, abilities));
    } catch (...) {
        return kStatusEngineFailed;
    }
}

extern "C" KALMO_API uint32_t kalmo_host_set_video_memory(int32_t monitor, uint64_t bytes) {
    try {
        return statusOf(platform::setVideoMemory(monitor, bytes));
    } catch (...) {
        return kStatusEngineFailed;
    }
}

extern "C" KALMO_API uint32_t kalmo_host_fail_surfaces(int32_t monitor, uint32_t kinds) {
    try {
        return statusOf(platform::failSurfaces(monitor, kinds));
    } catch (...) {
        return kStatusEngineFailed;
    }
}

extern "C" KALMO_API uint32_t kalmo_host_lose_surfaces(int32_t monitor) {
    try {
        return statusOf(platform::loseSurfaces(monitor));
    } catch (...) {
        return kStatusEngineFailed;
    }
}

extern "C" KALMO_API uint32_t kalmo_host_get_display_stats(int32_t monitor, uint32_t *devices, uint32_t *surfaces,
                                                           uint64_t *video_bytes) {
    try {
        if (devices == nullptr || surfaces == nullptr || video_bytes == nullptr) return kStatusBadArgument;
        platform::DisplayStats stats;
        if (!platform::getDisplayStats(monitor, &stats)) return kStatusBadArgument;
        *devices = stats.devices;
        *surfaces = stats.surfaces;
        *video_bytes = stats.videoBytes;
        return kStatusOk;
    } catch (...) {
        return kStatusEngineFailed;
    }
}
