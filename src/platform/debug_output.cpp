// Debug-output sink set by the host; lines are dropped while none is set.
#include "platform/debug_output.h"

#include <atomic>

#include "platform/critical_section.h"
#include "platform/mutex.h"
#include "platform/resident.h"

namespace kalmo::platform {
namespace {

// Calls of the sink run under guard, one at a time, so the host's sink needs no lock of its
// own and a change of sink can wait for the call in progress. Re-entrant: a sink may change
// the sink (and only then may the old one still be running when the change returns).
struct DebugSinkState {
    std::atomic<bool> set{false};  // read without the guard: the fast path of every data write
    CriticalSection guard;
    DebugSink sink KALMO_GUARDED_BY(guard) = nullptr;
    void *user KALMO_GUARDED_BY(guard) = nullptr;
};

// Never destroyed: it owns nothing but its lock, and the library's last lines are written while
// it unloads.
Resident<DebugSinkState> g_debugSink;

DebugSinkState &debugSink() { return g_debugSink.get(); }

}  // namespace

void debugOutput(const char *line) {
    if (line == nullptr) return;
    DebugSinkState &state = debugSink();
    if (!state.set.load(std::memory_order_relaxed)) return;
    Locker<CriticalSection> lock(state.guard);
    if (state.sink == nullptr) return;
    try {
        state.sink(state.user, line);
    } catch (...) {
        // The host's fault; the line is lost.
    }
}

void setDebugSink(DebugSink sink, void *user) {
    DebugSinkState &state = debugSink();
    Locker<CriticalSection> lock(state.guard);
    state.sink = sink;
    state.user = user;
    state.set.store(sink != nullptr, std::memory_order_relaxed);
}

}  // namespace kalmo::platform
