// The library's lifetime: every call from outside enters through here, and the unload step
// ends what the client left open, then the process-wide services.
#pragma once

#include <cstdint>

#include "system/process_values.h"

namespace kalmo::library {

// One call into the library from outside (an export or a host function). Once the library has
// begun to unload nothing enters: the call answers at once, as for an unknown handle. On a
// client thread, entering also finishes the handles closed earlier on the library's threads
// whose calls and channels have ended meanwhile.
class Entry {
public:
    Entry();
    ~Entry();
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;

    bool entered() const { return m_entered; }

private:
    bool m_entered = false;
};

// Runs body inside an Entry; refused (the library unloads) or throwing: fallback.
template <typename Result, typename Body>
Result guardedCall(Result fallback, Body &&body) {
    try {
        Entry entry;
        if (!entry.entered()) return fallback;
        return body();
    } catch (...) {
        return fallback;
    }
}

// The unload step (process exit or dlclose of the shared library): refuses further calls,
// ends the handles still open as KALMO_CloseDecoder would, then frees the process-wide
// services in the reverse order of their dependencies. Runs once.
void Unload();

// The process's values (buffering mode, show-info default, last play-control values), handed
// to every engine at its making.
ProcessValues &Values();

// Unload, once no channel is left: the client's picture sink goes.
void EndPictureSink();

// Unload, before the desktop goes: the presenter off, the window event sink gone.
void EndPresenter();

// Every wait of the unload step (calls in progress, each handle's channels, the delivery
// thread) ends after this long; what has not ended then is left running and the services it
// may use are not freed.
constexpr uint32_t kUnloadWaitMs = 2000;

}  // namespace kalmo::library
