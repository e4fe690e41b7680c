// The library's lifetime. At unload (process exit or dlclose) the handles still open are
// ended first, as KALMO_CloseDecoder would end them, then the process-wide services go in the
// reverse order of their dependencies. No engine relies on static destruction: every service
// lives in resident storage that only this step frees.
#include "api/library.h"

#include <atomic>
#include <memory>
#include <vector>

#include "api/handle.h"
#include "channel/mpeg4_plugin.h"
#include "file/file_faults.h"
#include "codecs/audio_player/player_host.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/display_device.h"
#include "platform/mm_timer.h"
#include "platform/resident.h"
#include "platform/thread.h"
#ifdef _WIN32
#include "platform/thread_win32.h"
#endif
#include "platform/wave_out.h"
#include "system/systems.h"

namespace kalmo::library {

namespace {

std::atomic<bool> g_unloading{false};
std::atomic<uint32_t> g_inside{0};  // calls from outside in progress

// Handles that did not end within the unload's limits: kept alive (never freed), since a
// thread of theirs may still come back from a client's code.
using HandleList = std::vector<std::shared_ptr<CDecoderHanlde>>;
platform::Resident<HandleList> g_abandoned;
using TalkList = std::vector<std::shared_ptr<CTalkHanlde>>;
platform::Resident<TalkList> g_abandonedTalks;

// Plain atomics: never destroyed, nothing to free.
platform::Resident<ProcessValues> g_values;

bool waitForCalls(uint32_t limitMs) {
    const uint32_t start = platform::tickCount();
    while (g_inside.load() != 0) {
        if (platform::tickCount() - start >= limitMs) return false;
        platform::sleepMs(1);
    }
    return true;
}

// Ends every handle; false when one did not end in time.
bool endHandles() {
    HandleRegistry &registry = HandleRegistry::instance();
    HandleList open = registry.removeAll();
    // Nothing more is shown or heard, and calls blocked on a channel's end can return.
    for (const auto &handle : open) handle->RequestStop();
    bool ended = waitForCalls(kUnloadWaitMs);
    for (auto &talk : registry.removeAllTalks()) {
        if (!FinishTalk(&talk, kUnloadWaitMs)) {
            g_abandonedTalks.get().push_back(std::move(talk));
            ended = false;
        }
    }
    for (auto &handle : open) {
        if (!FinishHandle(&handle, kUnloadWaitMs)) {
            g_abandoned.get().push_back(std::move(handle));
            ended = false;
        }
    }
    return registry.finishRetired(kUnloadWaitMs) && ended;
}

// The services, dependents first: the delivery thread sends to windows; audio players play on
// wave outputs; display devices draw on the desktop.
void endServices() {
    if (!CSystems::Shutdown(kUnloadWaitMs)) return;
    audio_player::Shutdown();
    platform::WaveOut::shutdown();
    platform::shutdownTimers();
    platform::shutdownDisplayDevices();
    EndPresenter();  // it observes the desktop
    platform::Desktop::shutdown();
    CMpeg4Plugin::Shutdown();
    EndPictureSink();
    ShutdownFileFaults();
    HandleRegistry::Shutdown();
}

}  // namespace

ProcessValues &Values() { return g_values.get(); }

void Unload() {
    if (g_unloading.exchange(true)) return;
#ifdef _WIN32
    // At process exit the system has ended every other thread wherever it was, inside the
    // library's locks too: nothing is left to end, and a lock one of them held stays taken for
    // good. The system frees the rest with the process.
    if (platform::processExiting()) return;
#endif
    // A thread still inside a client's code may come back to any service: all stay then.
    if (endHandles()) endServices();
}

Entry::Entry() {
    g_inside.fetch_add(1);
    if (g_unloading.load()) {
        g_inside.fetch_sub(1);
        return;
    }
    m_entered = true;
    HandleRegistry &registry = HandleRegistry::instance();
    if (!platform::onLibraryThread() && registry.hasRetired()) registry.finishRetired(0);
}

Entry::~Entry() {
    if (m_entered) g_inside.fetch_sub(1);
}

}  // namespace kalmo::library
