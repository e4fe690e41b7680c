// Debug-output sink (host settable, discarded by default) and trace sink (always discards).
#pragma once

namespace kalmo::platform {

// Hands one line to the host's debug sink, if one is set. Thread-safe; the sink is called
// one line at a time, with no lock of ours held except the sink's own guard. Changing the
// sink waits for the call in progress, unless the change comes from within the sink.
void debugOutput(const char *line);

using DebugSink = void (*)(void *user, const char *line);
// Returns once no call of the previous sink runs any more, except when called from within
// that sink. Must not be called while holding a lock that the sink takes. Null discards.
void setDebugSink(DebugSink sink, void *user);

// Formatted trace texts: the sink discards them, so nothing is formatted.
inline void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline void trace(const char *, ...) {}

}  // namespace kalmo::platform
