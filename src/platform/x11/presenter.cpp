// The X11 presenter's control: start, stop, flush and queries, the event sink (presenter.h).
#include "platform/x11/presenter.h"

#include <pthread.h>

#include <memory>
#include <utility>

#include "platform/mutex.h"
#include "platform/resident.h"
#include "platform/thread.h"
#include "platform/x11/x_session.h"

namespace kalmo::platform::x11 {

namespace {

// Runs at most one display session at a time on a thread of its own and offers the process-wide
// calls to control and query it. A start waits until body() has opened the display, publishes the
// session and then connects the desktop's observers to its model. A stop disconnects them first,
// then retires the session and joins the thread. The control mutex is held throughout both, the
// published mutex only briefly, so queries need not wait for a join. Session events reach the host
// through raise().
struct Sink {
    SharedMutex lock;
    PresenterEventSink sink KALMO_GUARDED_BY(lock);
};

struct State {
    Mutex control;  // serialises start and stop; taken before the desktop's observer mutex
    std::unique_ptr<Thread> thread KALMO_GUARDED_BY(control);
    Mutex published KALMO_ACQUIRED_AFTER(control);  // the sessions below, for the queries
    std::shared_ptr<Session> current KALMO_GUARDED_BY(published);
    std::shared_ptr<Session> last KALMO_GUARDED_BY(published);  // the counters of the session before
    std::string startFailure KALMO_GUARDED_BY(published);
};

Resident<State> g_state;
Resident<Sink> g_sink;
// Set by body() for its thread, so that start, stop and flush can refuse calls that would wait for
// the very thread they run on.
thread_local bool t_presenterThread = false;
thread_local bool t_inSink = false;

void raise(const PresenterEvent &event) {
    Sink &sink = g_sink.get();
    // Held shared during the call, so a setter's exclusive lock waits for a running sink to return
    // before replacing it.
    SharedLocker guard(sink.lock);
    if (!sink.sink) return;
    t_inSink = true;
    try {
        sink.sink(event);
    } catch (...) {
        // The host's fault; the presenter goes on.
    }
    t_inSink = false;
}

// Hands out a shared reference, so the session stays alive for the caller even if a stop retires
// it meanwhile, and the lock is not held while it is used.
std::shared_ptr<Session> published(bool orLast = false) {
    State &state = g_state.get();
    MutexLocker guard(state.published);
    return state.current || !orLast ? state.current : state.last;
}

void body(Thread *thread, Session *session, const std::string &display, bool useShm) {
    markLibraryThread();
    pthread_setname_np(pthread_self(), "kalmo-x11");
    t_presenterThread = true;
    const bool opened = session->open(display, useShm);
    if (opened) {
        thread->signalReady();
        session->run();
    }
    // Runs after a failed open too, and on this thread, which alone uses the display.
    session->close();
}

}  // namespace

StartResult startPresenter(const std::string &display, bool useShm) {
    // Tested before taking control: a stop holding that mutex may be joining this very thread, and
    // neither would ever go on.
    if (t_presenterThread) return StartResult::OnOwnThread;
    State &state = g_state.get();
    MutexLocker guard(state.control);
    if (state.thread) return StartResult::Already;
    auto session = std::make_shared<Session>(&raise);
    auto thread = std::make_unique<Thread>();
    // The thread gets plain pointers; both objects outlive it because a failed open is joined here
    // and a stop joins before letting go of them.
    Thread *running = thread.get();
    Session *opening = session.get();
    if (!thread->start([running, opening, display, useShm] { body(running, opening, display, useShm); })) {
        MutexLocker guardPublished(state.published);
        state.startFailure = "the presenter's thread did not start";
        return StartResult::Failed;
    }
    // False once the body returned without signalling: the display did not open.
    if (!thread->waitReady(Thread::kInfinite)) {
        // Joined before reason() is read, so the body has finished with the session.
        thread->join(Thread::kInfinite);
        MutexLocker guardPublished(state.published);
        state.startFailure = session->reason();
        return StartResult::Failed;
    }
    {
        MutexLocker guardPublished(state.published);
        state.current = session;
        state.last.reset();
        state.startFailure.clear();
    }
    state.thread = std::move(thread);
    // The observers keep this plain pointer, which stays valid because stopPresenter removes them
    // before it gives up the session.
    Model *model = &session->model();
    setPixelObserver([model](const WindowPixels &pixels) { model->onPixels(pixels); },
                     [model](const WindowEvent &event) { model->onWindow(event); });
    return StartResult::Ok;
}

StopResult stopPresenter() {
    if (t_presenterThread) return StopResult::OnOwnThread;
    State &state = g_state.get();
    MutexLocker guard(state.control);
    if (!state.thread) return StopResult::Ok;
    // No observer call runs once this returns: the model is the thread's alone.
    setPixelObserver(nullptr, nullptr);
    std::shared_ptr<Session> session;
    {
        MutexLocker guardPublished(state.published);
        // Kept in a local for the join and in last for its counters, while current turns null so
        // that queries see the presenter as off.
        session = std::move(state.current);
        state.current.reset();
        state.last = session;
    }
    session->requestStop();
    state.thread->join(Thread::kInfinite);
    state.thread.reset();
    return StopResult::Ok;
}

bool flushPresenter(uint32_t timeoutMs) {
    // The thread cannot wait for itself.
    if (t_presenterThread) return false;
    std::shared_ptr<Session> session = published();
    return session && session->flush(timeoutMs);
}

uint64_t presenterWindow(WindowHandle window) {
    std::shared_ptr<Session> session = published();
    if (!session || window == nullptr) return 0;
    Model &model = session->model();
    MutexLocker guard(model.lock());
    auto it = model.windows().find(window);
    // Also 0 for a known window until the X thread has set its xid.
    return it != model.windows().end() ? it->second.xid : 0;
}

PresenterInfo presenterInfo() {
    PresenterInfo info;
    std::shared_ptr<Session> session = published(true);
    {
        State &state = g_state.get();
        MutexLocker guard(state.published);
        info.on = state.current != nullptr;
        info.reason = state.startFailure;
    }
    // With no session to ask, only the reason of a failed start is reported.
    if (!session) return info;
    const Model::Counters counters = session->model().counters();
    info.changes = counters.changes;
    info.puts = counters.puts;
    info.coalesced = counters.coalesced;
    // After a stop only the counters of the last session are given; the display's details stay at
    // their defaults.
    if (!info.on) return info;
    info.lost = session->lost();
    info.shm = session->shm() && !info.lost;
    info.depth = session->depth();
    info.windows = session->windows();
    if (info.lost) info.reason = session->reason();
    return info;
}

bool setPresenterEventSink(PresenterEventSink sink) {
    // The calling thread holds the sink's lock shared here, so asking for it exclusively would
    // block forever.
    if (t_inSink) return false;
    Sink &state = g_sink.get();
    ExclusiveLocker guard(state.lock);
    state.sink = std::move(sink);
    return true;
}

void shutdownPresenter() {
    // Stopped first, so an event raised before the join still finds its sink.
    stopPresenter();
    setPresenterEventSink(nullptr);
}

}  // namespace kalmo::platform::x11
