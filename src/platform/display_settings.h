// Inside the display devices: the host's settings and counters by monitor index (abilities,
// video-memory budget, creation faults, injected loss, live objects), shared by the virtual
// desktop's devices and the system's (display_device_win32.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/display_device.h"
#include "platform/mutex.h"

namespace kalmo::platform {

struct DisplayMonitorSlot {
    uint32_t abilities = kDdAbilityAll;
    uint64_t budget = kDdDefaultVideoMemory;
    uint32_t faults = 0;
    uint64_t loseEpoch = 0;  // bumped by loseSurfaces; a surface that saw an older one is lost
    DisplayStats stats;
};

// Settings by monitor index. Never calls the window system while its lock is held.
class DisplaySettings {
public:
    static DisplaySettings &instance();
    Mutex &mutex() KALMO_RETURN_CAPABILITY(m_mutex) { return m_mutex; }
    DisplayMonitorSlot &slotLocked(int32_t index) KALMO_REQUIRES(m_mutex) {
        const size_t i = static_cast<size_t>(index);
        if (i >= m_slots.size()) m_slots.resize(i + 1);
        return m_slots[i];
    }
    // Abilities, budgets and faults back to the load-time settings.
    void resetSettings();

private:
    Mutex m_mutex;
    std::vector<DisplayMonitorSlot> m_slots KALMO_GUARDED_BY(m_mutex);
};

}  // namespace kalmo::platform
