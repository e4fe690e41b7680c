// Process-wide picture sink. Calls share a reader lock, so channels publish concurrently and a
// change of sink (writer lock) waits for the calls in progress.
#include "channel/picture_sink.h"

#include <atomic>

#include "platform/mutex.h"
#include "platform/resident.h"

namespace kalmo {

namespace {

struct Sink {
    std::atomic<bool> set{false};  // fast path: no sink, no lock
    platform::SharedMutex lock;
    PictureSink sink KALMO_GUARDED_BY(lock) = nullptr;
    void *user KALMO_GUARDED_BY(lock) = nullptr;
};

// Never destroyed: it owns nothing but its lock, and a sink may be set until the very end.
platform::Resident<Sink> g_sink;

Sink &sinkState() { return g_sink.get(); }

thread_local bool t_inSink = false;

}  // namespace

bool PictureSinkSet() { return sinkState().set.load(std::memory_order_relaxed); }

void PublishPicture(const ShownPicture &picture) {
    Sink &state = sinkState();
    if (!state.set.load(std::memory_order_relaxed)) return;
    platform::SharedLocker guard(state.lock);
    if (state.sink == nullptr) return;
    t_inSink = true;
    try {
        state.sink(state.user, picture);
    } catch (...) {
        // The host's fault; the picture is still drawn.
    }
    t_inSink = false;
}

bool SetPictureSink(PictureSink sink, void *user) {
    if (t_inSink) return false;
    Sink &state = sinkState();
    platform::ExclusiveLocker guard(state.lock);
    state.sink = sink;
    state.user = user;
    state.set.store(sink != nullptr, std::memory_order_relaxed);
    return true;
}

}  // namespace kalmo
