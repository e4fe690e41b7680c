// Opens of recording files made to fail: one process-wide setting (path and kinds) under a lock.
#include "file/file_faults.h"

#include <atomic>

#include "platform/mutex.h"
#include "platform/resident.h"

namespace kalmo {

namespace {

struct FaultSetting {
    platform::Mutex mutex;
    std::string path KALMO_GUARDED_BY(mutex);
    uint32_t kinds KALMO_GUARDED_BY(mutex) = 0;
};

platform::Resident<FaultSetting> g_faults;
// Set by the unload step: a setting made after it is ignored rather than touching freed storage.
std::atomic<bool> g_shutDown{false};

}  // namespace

void SetFileOpenFaults(const char *path, uint32_t kinds) {
    const bool clear = path == nullptr || kinds == 0;
    // Clearing what was never set needs no setting.
    if (g_shutDown.load() || (clear && !g_faults.alive())) return;
    FaultSetting &setting = g_faults.get();
    platform::MutexLocker lock(setting.mutex);
    if (clear) {
        setting.path.clear();
        setting.kinds = 0;
    } else {
        setting.path = path;
        setting.kinds = kinds;
    }
}

bool FileOpenFails(const std::string &path, uint32_t kind) {
    // Never set (or already shut down): nothing fails, and nothing is made here.
    if (!g_faults.alive()) return false;
    FaultSetting &setting = g_faults.get();
    platform::MutexLocker lock(setting.mutex);
    return (setting.kinds & kind) != 0 && setting.path == path;
}

void ShutdownFileFaults() {
    g_shutDown.store(true);
    g_faults.destroy();
}

}  // namespace kalmo
