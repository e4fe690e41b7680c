// CMpeg4Plugin: the process-wide, reference-counted load of the optional MPEG-4 plug-in.
#include "channel/mpeg4_plugin.h"

#include <memory>
#include <string>

#include "platform/debug_output.h"
#include "platform/module.h"
#include "platform/mutex.h"
#include "platform/resident.h"

namespace kalmo {
namespace {

// The module is loaded while references > 0 and a path was found, and only then; the path is
// computed by the first reference after start-up or a folder change.
struct PluginState {
    // ---- Under the mutex ----
    platform::Mutex mutex;
    uint32_t references KALMO_GUARDED_BY(mutex) = 0;
    std::unique_ptr<platform::Module> module KALMO_GUARDED_BY(mutex);
    void *entry KALMO_GUARDED_BY(mutex) = nullptr;  // looked up only to tell that the plug-in is usable; never called
    bool pathComputed KALMO_GUARDED_BY(mutex) = false;
    std::string path KALMO_GUARDED_BY(mutex);  // empty: the folder is unknown, nothing is loaded
    bool folderOverridden KALMO_GUARDED_BY(mutex) = false;
    std::string folderOverride KALMO_GUARDED_BY(mutex);
};

platform::Resident<PluginState> g_state;

PluginState &State() { return g_state.get(); }

std::string PluginPath(const PluginState &s) KALMO_REQUIRES(s.mutex) {
    const std::string folder = s.folderOverridden ? s.folderOverride : platform::ownModuleFolder();
    // A bare file name would let the loader's search path pick any library of that name.
    if (folder.empty()) return std::string();
    return folder + platform::kPathSeparator + CMpeg4Plugin::kFileName;
}

// The loader runs under the mutex so the count and the module change together; the entry is
// never called, so the only outside code run here is the plug-in's own initialisers.
void LoadLocked(PluginState &s) KALMO_REQUIRES(s.mutex) {
    if (!s.pathComputed) {
        s.path = PluginPath(s);
        s.pathComputed = true;
    }
    if (s.path.empty()) {
        platform::trace("MPEG-4 plug-in: own folder unknown, %s not loaded", CMpeg4Plugin::kFileName);
        return;
    }
    std::string error;
    s.module = platform::Module::load(s.path, &error);
    if (!s.module) {
        platform::trace("MPEG-4 plug-in: %s", error.c_str());
        return;
    }
    s.entry = s.module->find(CMpeg4Plugin::kEntryName, &error);
    if (s.entry == nullptr) platform::trace("MPEG-4 plug-in: %s", error.c_str());
}

void UnloadLocked(PluginState &s) KALMO_REQUIRES(s.mutex) {
    s.entry = nullptr;
    s.module.reset();
}

}  // namespace

CMpeg4Plugin::CMpeg4Plugin() {
    PluginState &s = State();
    const platform::MutexLocker lock(s.mutex);
    if (s.references++ == 0) LoadLocked(s);
}

CMpeg4Plugin::~CMpeg4Plugin() {
    PluginState &s = State();
    const platform::MutexLocker lock(s.mutex);
    if (s.references > 0 && --s.references == 0) UnloadLocked(s);
}

uint32_t CMpeg4Plugin::References() {
    PluginState &s = State();
    const platform::MutexLocker lock(s.mutex);
    return s.references;
}

bool CMpeg4Plugin::Loaded() {
    PluginState &s = State();
    const platform::MutexLocker lock(s.mutex);
    return s.module != nullptr;
}

bool CMpeg4Plugin::EntryFound() {
    PluginState &s = State();
    const platform::MutexLocker lock(s.mutex);
    return s.entry != nullptr;
}

void CMpeg4Plugin::Shutdown() { g_state.destroy(); }

// Null returns to the library's own folder; "" stands for an unknown folder. Takes effect at the
// next first reference: a plug-in already loaded stays until the last reference goes.
void CMpeg4Plugin::SetFolderForTests(const char *folder) {
    PluginState &s = State();
    const platform::MutexLocker lock(s.mutex);
    s.folderOverridden = folder != nullptr;
    s.folderOverride = folder != nullptr ? folder : "";
    s.pathComputed = false;
}

}  // namespace kalmo
