// The X11 presenter: shows the virtual desktop's windows on an X display, one X window per host
// window, fed by the desktop's pixel and window observers (window_system.h). Its thread
// "kalmo-x11" alone uses the display. Every function here is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/window_system.h"

namespace kalmo::platform::x11 {

enum class StartResult {
    Ok,
    Already,       // on already
    Failed,        // the display did not open or has no usable visual: see info().reason
    OnOwnThread,   // called on "kalmo-x11" (from the event sink)
};
enum class StopResult { Ok, OnOwnThread };

struct PresenterInfo {
    bool on = false;
    bool lost = false;
    bool shm = false;     // shared-memory puts in use
    int32_t depth = 0;    // of the display's visual
    uint32_t windows = 0; // X windows now
    uint64_t changes = 0, puts = 0, coalesced = 0;
    std::string reason;   // why the last start failed or the display was lost
};

// What happens on the display that the host hears of.
struct PresenterEvent {
    enum class Kind { Key = 1, Close, Resized, Lost };
    Kind kind = Kind::Key;
    WindowHandle window = nullptr;  // null for Lost
    int32_t key = 0;                // Key: ASCII or one of the kKey* codes
    int32_t width = 0, height = 0;  // Resized: the new client size
};
constexpr int32_t kKeyLeft = 0x1001, kKeyRight = 0x1002, kKeyUp = 0x1003, kKeyDown = 0x1004,
                  kKeyPageUp = 0x1005, kKeyPageDown = 0x1006;

// Opens display on the presenter's thread and, once it is usable, starts showing the desktop.
StartResult startPresenter(const std::string &display, bool useShm);
// Joins the thread and frees every X resource, closes the display. Ok also when off.
StopResult stopPresenter();
// Waits until every X window shows its host window's client area (checked after an XSync).
// False on time-out, when off or once the display is lost.
bool flushPresenter(uint32_t timeoutMs);
// The X window showing window, 0 for none.
uint64_t presenterWindow(WindowHandle window);
PresenterInfo presenterInfo();

// Runs on "kalmo-x11" with no presenter lock held. Once the setter returns the old sink is not
// called again; false (nothing changed) when called from inside a sink. Empty: discard.
using PresenterEventSink = std::function<void(const PresenterEvent &)>;
bool setPresenterEventSink(PresenterEventSink sink);

// Library unload, before the desktop goes: the presenter off, the sink gone.
void shutdownPresenter();

}  // namespace kalmo::platform::x11
