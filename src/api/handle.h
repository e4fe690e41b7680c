// CDecoderHanlde and the registry that turns client handle values into handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "audio/talk_handle.h"
#include "file/av_file_proce.h"
#include "live/av_data_proc.h"
#include "platform/mutex.h"

namespace kalmo {

// A decoder handle owns its engine: a live engine, or a file engine with a live engine of its
// own. The file engine is declared last, so it goes first.
class CDecoderHanlde {
public:
    CDecoderHanlde() = default;
    virtual ~CDecoderHanlde() = default;
    CDecoderHanlde(const CDecoderHanlde &) = delete;
    CDecoderHanlde &operator=(const CDecoderHanlde &) = delete;

    // The engine whose channels the handle shows: the file engine's own for a file handle.
    CAVDataProc *LiveEngine() const {
        return m_fileEngine ? &m_fileEngine->LiveEngine() : m_liveEngine.get();
    }
    CAVFileProce *FileEngine() const { return m_fileEngine.get(); }
    // Tells the engine's threads and channels to end, waiting for none.
    void RequestStop() const {
        if (m_fileEngine) m_fileEngine->RequestStop();
        if (LiveEngine() != nullptr) LiveEngine()->RequestStopAll();
    }

    std::unique_ptr<CAVDataProc> m_liveEngine;
    std::unique_ptr<CAVFileProce> m_fileEngine;
};

// Ends a handle that is no longer registered: waits at most limitMs for the calls still
// running on it, then for its channels, frees it and releases the process services once.
// False when something did not end in time; *handle is then left as it was.
bool FinishHandle(std::shared_ptr<CDecoderHanlde> *handle, uint32_t limitMs);

// Ends a talk that is no longer registered: waits at most limitMs for the calls still running
// on it, then closes it (waiting for its capture device thread) and frees it. False when a call
// did not end in time; *talk is then left as it was.
bool FinishTalk(std::shared_ptr<CTalkHanlde> *talk, uint32_t limitMs);

// Client handle values are registry ids, never addresses, and never reused: a stale or
// foreign value is simply not found. Decoder handles and talks take their values from one
// counter, and each kind's lookup finds only its own kind. Thread-safe; a found handle stays alive while the
// caller holds the returned reference.
class HandleRegistry {
public:
    static HandleRegistry &instance();
    // Library unload, once no handle is left: frees the registry.
    static void Shutdown();

    void *add(std::shared_ptr<CDecoderHanlde> handle);
    std::shared_ptr<CDecoderHanlde> find(const void *value);
    // Unregisters; the caller receives the last registry reference.
    std::shared_ptr<CDecoderHanlde> remove(const void *value);
    // Unregisters every handle (library unload).
    std::vector<std::shared_ptr<CDecoderHanlde>> removeAll();
    // Runs body while no decoder handle is registered or retired, with the registry locked so
    // none is added meanwhile; false without running it otherwise. body takes no other lock.
    template <typename Body>
    bool whileNoDecoders(Body &&body) {
        platform::MutexLocker lock(m_lock);
        if (!m_handles.empty() || m_hasRetired.load()) return false;
        return body();
    }

    void *addTalk(std::shared_ptr<CTalkHanlde> talk);
    std::shared_ptr<CTalkHanlde> findTalk(const void *value);
    std::shared_ptr<CTalkHanlde> removeTalk(const void *value);
    std::vector<std::shared_ptr<CTalkHanlde>> removeAllTalks();

    // A handle closed on one of the library's threads: its channels were told to stop, and
    // it is finished later, off that thread.
    void retire(std::shared_ptr<CDecoderHanlde> handle);
    // Finishes the retired handles, waiting at most limitMs for each; true when none is left.
    // With 0 it only finishes those whose calls and channels have already ended.
    bool finishRetired(uint32_t limitMs);
    bool hasRetired() const { return m_hasRetired.load(); }
    // No decoder handle and no talk registered.
    bool noneOpen() {
        platform::MutexLocker lock(m_lock);
        return m_handles.empty() && m_talks.empty();
    }

private:
    platform::Mutex m_lock;
    std::unordered_map<uintptr_t, std::shared_ptr<CDecoderHanlde>> m_handles KALMO_GUARDED_BY(m_lock);
    std::unordered_map<uintptr_t, std::shared_ptr<CTalkHanlde>> m_talks KALMO_GUARDED_BY(m_lock);
    uintptr_t m_next KALMO_GUARDED_BY(m_lock) = 0;
    platform::Mutex m_retiredLock;  // never held while a handle is finished
    std::vector<std::shared_ptr<CDecoderHanlde>> m_retired KALMO_GUARDED_BY(m_retiredLock);
    std::atomic<bool> m_hasRetired{false};
};

}  // namespace kalmo
