// Registry of decoder handles.
#include "api/handle.h"

namespace kalmo {

namespace {
// Handle values start well above small integers so a channel number or a count passed by
// mistake is never a valid handle.
constexpr uintptr_t kFirstHandleValue = 0x4B4D0001u;
}  // namespace

HandleRegistry &HandleRegistry::instance() {
    static HandleRegistry registry;
    return registry;
}

void *HandleRegistry::add(std::shared_ptr<CDecoderHanlde> handle) {
    std::lock_guard<std::mutex> lock(m_lock);
    const uintptr_t value = kFirstHandleValue + m_next++;
    m_handles.emplace(value, std::move(handle));
    return reinterpret_cast<void *>(value);
}

std::shared_ptr<CDecoderHanlde> HandleRegistry::find(const void *value) {
    if (value == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_handles.find(reinterpret_cast<uintptr_t>(value));
    return it == m_handles.end() ? nullptr : it->second;
}

std::shared_ptr<CDecoderHanlde> HandleRegistry::remove(const void *value) {
    if (value == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_handles.find(reinterpret_cast<uintptr_t>(value));
    if (it == m_handles.end()) return nullptr;
    std::shared_ptr<CDecoderHanlde> handle = std::move(it->second);
    m_handles.erase(it);
    return handle;
}

}  // namespace kalmo
