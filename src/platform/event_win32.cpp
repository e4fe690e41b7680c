// Auto-reset and manual-reset events on unnamed Win32 events; waits deliver sent messages.
#include "platform/event.h"

#include <windows.h>

#include "platform/wait_win32.h"

namespace kalmo::platform {

static_assert(Event::kInfinite == INFINITE);

// A null handle (the system refused one) leaves an event that is never set: waits time out.
struct Event::State {
    State(Reset kind, bool initiallySet)
        : handle(CreateEventW(nullptr, kind == Reset::Manual, initiallySet, nullptr)) {}
    ~State() {
        if (handle != nullptr) CloseHandle(handle);
    }
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    const HANDLE handle;
};

Event::Event(Reset kind, bool initiallySet) : m_state(std::make_unique<State>(kind, initiallySet)) {}

Event::~Event() = default;

void Event::set() {
    if (m_state->handle != nullptr) SetEvent(m_state->handle);
}

void Event::reset() {
    if (m_state->handle != nullptr) ResetEvent(m_state->handle);
}

bool Event::wait(uint32_t timeoutMs) {
    if (m_state->handle == nullptr) {
        if (timeoutMs != kInfinite) Sleep(timeoutMs);
        return false;
    }
    return waitPumpingSends(&m_state->handle, 1, timeoutMs) == WAIT_OBJECT_0;
}

}  // namespace kalmo::platform
