// Process-wide objects whose end the library's unload step decides, never static destruction.
#pragma once

#include <atomic>
#include <mutex>
#include <new>

namespace kalmo::platform {

// Holds one T in static storage. The object is made on first use and lives until destroy(),
// which only the library's unload step calls, in the order of its dependencies and once no
// thread uses it any more. The holder itself has a trivial destructor, so a global or
// function-local Resident registers nothing with the process's exit handlers: the threads
// that a client leaves running at exit still find every object they use.
template <typename T>
class Resident {
public:
    constexpr Resident() = default;
    Resident(const Resident &) = delete;
    Resident &operator=(const Resident &) = delete;

    T &get() {
        std::call_once(m_once, [this] { m_object.store(new (m_storage) T()); });
        return *m_object.load(std::memory_order_acquire);
    }
    // True once made and not yet destroyed.
    bool alive() const { return m_object.load(std::memory_order_acquire) != nullptr; }
    // Ends the object; later get() calls are the caller's bug. Does nothing when never made.
    void destroy() {
        T *object = m_object.exchange(nullptr);
        if (object != nullptr) object->~T();
    }

private:
    alignas(T) unsigned char m_storage[sizeof(T)] = {};
    std::once_flag m_once;
    std::atomic<T *> m_object{nullptr};
};

}  // namespace kalmo::platform
