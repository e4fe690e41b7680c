// Registry of decoder handles and talks, and the end of a closed handle or talk.
#include "api/handle.h"

#include "platform/clock.h"
#include "platform/resident.h"
#include "platform/thread.h"
#include "system/systems.h"

namespace kalmo {

namespace {
// Handle values start well above small integers so a channel number or a count passed by
// mistake is never a valid handle.
constexpr uintptr_t kFirstHandleValue = 0x4B4D0001u;

// One registry for the whole process. Both maps, the value counter and the retired list live in
// it, and HandleRegistry::Shutdown destroys it.
platform::Resident<HandleRegistry> g_registry;

// Waits up to limitMs (kInfinite: without limit) until the caller holds the only reference.
template <typename Handle>
bool waitForOnlyReference(const std::shared_ptr<Handle> &handle, uint32_t limitMs) {
    // The wait can end because the handle is already out of the registry: find can hand out no new
    // reference, so the count only falls as running calls return.
    const uint32_t start = platform::tickCount();
    while (handle.use_count() > 1) {
        // The unsigned difference stays right when the tick counter wraps: start 0xFFFFFFF0 and
        // now 0x00000010 give 32 ms. A limit of 0 gives up at once, without sleeping.
        if (limitMs != platform::Thread::kInfinite && platform::tickCount() - start >= limitMs) return false;
        platform::sleepMs(1);
    }
    return true;
}
}  // namespace

// The handle must be non-empty and already unregistered. Each stage gets the full limitMs, so with
// 100 the reference wait, the file close and the channel stop can each take that long.
bool FinishHandle(std::shared_ptr<CDecoderHanlde> *handle, uint32_t limitMs) {
    if (!waitForOnlyReference(*handle, limitMs)) return false;
    CAVFileProce *file = (*handle)->FileEngine();
    // The file engine is closed before its live engine is stopped. For a file handle both steps
    // run, as LiveEngine then returns the file engine's own.
    if (file != nullptr && !file->Close(limitMs)) return false;
    CAVDataProc *live = (*handle)->LiveEngine();
    if (live != nullptr && !live->StopChannels(limitMs)) return false;
    handle->reset();  // the engine goes here, on the finishing thread
    // Reached only after the engine is freed, and not on the early returns, so a handle that is
    // tried again still releases the services just once.
    CSystems::instance().Release(limitMs);
    return true;
}

bool FinishTalk(std::shared_ptr<CTalkHanlde> *talk, uint32_t limitMs) {
    // A call that got this talk from findTalk still holds a reference, so closing waits until it
    // has returned.
    if (!waitForOnlyReference(*talk, limitMs)) return false;
    (*talk)->Close();
    talk->reset();
    return true;
}

HandleRegistry &HandleRegistry::instance() { return g_registry.get(); }

void HandleRegistry::Shutdown() { g_registry.destroy(); }

void *HandleRegistry::add(std::shared_ptr<CDecoderHanlde> handle) {
    platform::MutexLocker lock(m_lock);
    // Talks draw from the same counter: a decoder, a talk and a decoder added in turn get
    // 0x4B4D0001, 0x4B4D0002 and 0x4B4D0003. The pointer type only carries the number and must not
    // be dereferenced.
    const uintptr_t value = kFirstHandleValue + m_next++;
    m_handles.emplace(value, std::move(handle));
    return reinterpret_cast<void *>(value);
}

std::shared_ptr<CDecoderHanlde> HandleRegistry::find(const void *value) {
    if (value == nullptr) return nullptr;
    platform::MutexLocker lock(m_lock);
    auto it = m_handles.find(reinterpret_cast<uintptr_t>(value));
    // The reference is copied under the lock, so a concurrent remove cannot free the handle.
    // FinishHandle waits for this copy to go.
    return it == m_handles.end() ? nullptr : it->second;
}

std::shared_ptr<CDecoderHanlde> HandleRegistry::remove(const void *value) {
    if (value == nullptr) return nullptr;
    platform::MutexLocker lock(m_lock);
    auto it = m_handles.find(reinterpret_cast<uintptr_t>(value));
    if (it == m_handles.end()) return nullptr;
    // Moving leaves the reference count unchanged, so once the running calls end the caller's
    // reference is the only one. A second remove of the same value gets null, so just one caller
    // finishes the handle.
    std::shared_ptr<CDecoderHanlde> handle = std::move(it->second);
    m_handles.erase(it);
    return handle;
}

std::vector<std::shared_ptr<CDecoderHanlde>> HandleRegistry::removeAll() {
    std::vector<std::shared_ptr<CDecoderHanlde>> all;
    platform::MutexLocker lock(m_lock);
    for (auto &entry : m_handles) all.push_back(std::move(entry.second));
    // m_next is not reset, so values given out earlier stay unknown even if handles are added
    // later.
    m_handles.clear();
    return all;
}

void *HandleRegistry::addTalk(std::shared_ptr<CTalkHanlde> talk) {
    platform::MutexLocker lock(m_lock);
    const uintptr_t value = kFirstHandleValue + m_next++;
    m_talks.emplace(value, std::move(talk));
    return reinterpret_cast<void *>(value);
}

std::shared_ptr<CTalkHanlde> HandleRegistry::findTalk(const void *value) {
    if (value == nullptr) return nullptr;
    platform::MutexLocker lock(m_lock);
    auto it = m_talks.find(reinterpret_cast<uintptr_t>(value));
    return it == m_talks.end() ? nullptr : it->second;
}

std::shared_ptr<CTalkHanlde> HandleRegistry::removeTalk(const void *value) {
    if (value == nullptr) return nullptr;
    platform::MutexLocker lock(m_lock);
    auto it = m_talks.find(reinterpret_cast<uintptr_t>(value));
    if (it == m_talks.end()) return nullptr;
    std::shared_ptr<CTalkHanlde> talk = std::move(it->second);
    m_talks.erase(it);
    return talk;
}

std::vector<std::shared_ptr<CTalkHanlde>> HandleRegistry::removeAllTalks() {
    std::vector<std::shared_ptr<CTalkHanlde>> all;
    platform::MutexLocker lock(m_lock);
    for (auto &entry : m_talks) all.push_back(std::move(entry.second));
    m_talks.clear();
    return all;
}

void HandleRegistry::retire(std::shared_ptr<CDecoderHanlde> handle) {
    platform::MutexLocker lock(m_retiredLock);
    m_retired.push_back(std::move(handle));
    // Set under the same lock as the push, so the flag and the list change together. hasRetired
    // reads it without the lock.
    m_hasRetired.store(true);
}

bool HandleRegistry::finishRetired(uint32_t limitMs) {
    std::vector<std::shared_ptr<CDecoderHanlde>> retired;
    {
        platform::MutexLocker lock(m_retiredLock);
        // The list is taken out whole, so the lock is free during the waits below and other
        // threads can go on retiring handles.
        retired.swap(m_retired);
        m_hasRetired.store(false);
    }
    std::vector<std::shared_ptr<CDecoderHanlde>> left;
    for (auto &handle : retired) {
        // A failed finish leaves the reference in place, so it can be moved on and tried again
        // later.
        if (!FinishHandle(&handle, limitMs)) left.push_back(std::move(handle));
    }
    if (left.empty()) return true;
    platform::MutexLocker lock(m_retiredLock);
    // Appended rather than assigned, because other handles may have been retired while these were
    // being finished.
    for (auto &handle : left) m_retired.push_back(std::move(handle));
    m_hasRetired.store(true);
    return false;
}

}  // namespace kalmo
