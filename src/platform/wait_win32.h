// Waits of the library's Windows threads: sent messages are delivered while they wait.
#pragma once

#include <windows.h>

#include <cstdint>

namespace kalmo::platform {

// A limit in milliseconds fixed when constructed (0xFFFFFFFF: none), so several waits in a row
// share it.
class WaitLimit {
public:
    explicit WaitLimit(uint32_t timeoutMs);
    // What is left of the limit, as a Win32 wait time (INFINITE when there is none).
    DWORD remaining() const;

private:
    bool m_forever;
    ULONGLONG m_at;
};

// Waits up to timeoutMs (0xFFFFFFFF: forever) for one of count handles (fewer than
// MAXIMUM_WAIT_OBJECTS). Messages other threads send to windows of the calling thread are
// handed to their window procedures while it waits; posted messages stay queued. Returns
// WAIT_OBJECT_0 + index of a signalled handle, WAIT_TIMEOUT, or WAIT_FAILED (bad handles).
// Any thread may call it.
DWORD waitPumpingSends(const HANDLE *handles, DWORD count, uint32_t timeoutMs);

}  // namespace kalmo::platform
