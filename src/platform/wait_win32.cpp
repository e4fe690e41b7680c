// Waits that deliver sent messages, on MsgWaitForMultipleObjectsEx.
#include "platform/wait_win32.h"

namespace kalmo::platform {

WaitLimit::WaitLimit(uint32_t timeoutMs)
    : m_forever(timeoutMs == INFINITE), m_at(GetTickCount64() + timeoutMs) {}

DWORD WaitLimit::remaining() const {
    if (m_forever) return INFINITE;
    const ULONGLONG now = GetTickCount64();
    return now >= m_at ? 0 : static_cast<DWORD>(m_at - now);
}

DWORD waitPumpingSends(const HANDLE *handles, DWORD count, uint32_t timeoutMs) {
    const WaitLimit limit(timeoutMs);
    for (;;) {
        // Wakes for a handle or for a message sent to this thread. MWMO_INPUTAVAILABLE also
        // wakes for a send that arrived before the call; the peek below takes every one, so
        // this never spins.
        const DWORD result =
            MsgWaitForMultipleObjectsEx(count, handles, limit.remaining(), QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
        if (result != WAIT_OBJECT_0 + count) return result;
        // Calls the window procedures of the sent messages; posted ones are not looked at.
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

}  // namespace kalmo::platform
