// The system's windows and monitors as window-system backend: HWNDs and HMONITORs of the
// window manager. Every call checks its window with IsWindow first, so a stale handle fails
// cleanly instead of reaching a window that may since carry another meaning.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/window_backend.h"

namespace kalmo::platform {
// Own namespace: the helpers share the window-system calls' names.
namespace win32_windows {
namespace {

HWND hwndOf(WindowHandle window) { return static_cast<HWND>(window); }

bool known(WindowHandle window) { return window != nullptr && IsWindow(hwndOf(window)) != FALSE; }

bool send(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t *result) {
    if (!known(window)) return false;
    const LRESULT answer = SendMessageW(hwndOf(window), message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam));
    if (result != nullptr) *result = static_cast<intptr_t>(answer);
    return true;
}

// A minimized window shows nothing of its client area.
bool isVisible(WindowHandle window) {
    return known(window) && IsWindowVisible(hwndOf(window)) != FALSE && IsIconic(hwndOf(window)) == FALSE;
}

// The client area (a framed window's frame and caption excluded), in screen coordinates.
bool windowRect(WindowHandle window, Rect *out) {
    if (!known(window)) return false;
    RECT client{};
    if (!GetClientRect(hwndOf(window), &client)) return false;
    POINT corners[2] = {{client.left, client.top}, {client.right, client.bottom}};
    SetLastError(0);
    if (MapWindowPoints(hwndOf(window), nullptr, corners, 2) == 0 && GetLastError() != 0) return false;
    *out = Rect{corners[0].x, corners[0].y, corners[1].x, corners[1].y};
    return true;
}

bool clientRect(WindowHandle window, Rect *out) {
    if (!known(window)) return false;
    RECT client{};
    if (!GetClientRect(hwndOf(window), &client)) return false;
    *out = Rect{client.left, client.top, client.right, client.bottom};
    return true;
}

bool invalidate(WindowHandle window) { return known(window) && InvalidateRect(hwndOf(window), nullptr, TRUE) != FALSE; }

// Marks the window for erasing and returns at once: the owner's thread paints at its next
// pump. (Painting now would wait for the owner whenever another thread owns the window.)
bool update(WindowHandle window) {
    return known(window) && RedrawWindow(hwndOf(window), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE) != FALSE;
}

MonitorHandle monitorOf(WindowHandle window) {
    if (!known(window)) return nullptr;
    return MonitorFromWindow(hwndOf(window), MONITOR_DEFAULTTONULL);
}

// The monitors, primary first, then in the system's order.
std::vector<HMONITOR> monitors() {
    std::vector<HMONITOR> found;
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR monitor, HDC, LPRECT, LPARAM list) -> BOOL {
            reinterpret_cast<std::vector<HMONITOR> *>(list)->push_back(monitor);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    for (size_t i = 0; i < found.size(); ++i) {
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (GetMonitorInfoW(found[i], &info) && (info.dwFlags & MONITORINFOF_PRIMARY) != 0) {
            const HMONITOR primary = found[i];
            found.erase(found.begin() + static_cast<std::ptrdiff_t>(i));
            found.insert(found.begin(), primary);
            break;
        }
    }
    return found;
}

MonitorHandle monitorAt(int32_t index) {
    if (index < 0) return nullptr;
    const std::vector<HMONITOR> all = monitors();
    return static_cast<size_t>(index) < all.size() ? all[static_cast<size_t>(index)] : nullptr;
}

int32_t monitorCount() { return static_cast<int32_t>(monitors().size()); }

// Mode generations by display device name: a new one whenever a monitor's mode reads
// differently from the last time it was read.
struct ModeRecord {
    std::wstring device;
    DWORD bits, width, height, frequency;
    uint64_t generation;
};

struct ModeRecords {
    Mutex lock;
    std::vector<ModeRecord> records KALMO_GUARDED_BY(lock);
    uint64_t last KALMO_GUARDED_BY(lock) = 0;
};

uint64_t modeGenerationOf(const std::wstring &device, const DEVMODEW &mode) {
    static ModeRecords *const table = new ModeRecords();  // kept for the process's life: threads may ask at exit
    MutexLocker hold(table->lock);
    for (ModeRecord &r : table->records) {
        if (r.device != device) continue;
        if (r.bits != mode.dmBitsPerPel || r.width != mode.dmPelsWidth || r.height != mode.dmPelsHeight ||
            r.frequency != mode.dmDisplayFrequency) {
            r.bits = mode.dmBitsPerPel;
            r.width = mode.dmPelsWidth;
            r.height = mode.dmPelsHeight;
            r.frequency = mode.dmDisplayFrequency;
            r.generation = ++table->last;
        }
        return r.generation;
    }
    table->records.push_back(ModeRecord{device, mode.dmBitsPerPel, mode.dmPelsWidth, mode.dmPelsHeight,
                                        mode.dmDisplayFrequency, ++table->last});
    return table->records.back().generation;
}

bool monitorInfo(MonitorHandle monitor, MonitorInfo *out) {
    if (monitor == nullptr || out == nullptr) return false;
    const std::vector<HMONITOR> all = monitors();
    int32_t index = -1;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i] == static_cast<HMONITOR>(monitor)) index = static_cast<int32_t>(i);
    if (index < 0) return false;
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(static_cast<HMONITOR>(monitor), &info)) return false;
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    if (!EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &mode)) return false;
    *out = MonitorInfo{};
    out->index = index;
    out->rect = Rect{info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right, info.rcMonitor.bottom};
    out->bpp = static_cast<int32_t>(mode.dmBitsPerPel);
    out->frameBuffer = nullptr;  // the system keeps the pixels
    out->pitch = 0;
    out->modeGeneration = modeGenerationOf(info.szDevice, mode);
    return true;
}

}  // namespace
}  // namespace win32_windows

namespace ww = win32_windows;

const WindowSystemBackend kWin32WindowSystem = {
    /*available=*/nullptr,
    /*create=*/nullptr,
    /*destroy=*/nullptr,
    /*move=*/nullptr,
    /*show=*/nullptr,
    /*setProc=*/nullptr,
    &ww::send,
    &ww::isVisible,
    &ww::windowRect,
    &ww::clientRect,
    &ww::invalidate,
    &ww::update,
    &ww::monitorOf,
    &ww::monitorAt,
    &ww::monitorCount,
    &ww::monitorInfo,
    /*generation=*/nullptr,  // the system cannot tell: a new number at every call
    /*addMonitor=*/nullptr,
    /*changeMode=*/nullptr,
    /*reset=*/nullptr,
    /*read=*/nullptr,
    /*setObserver=*/nullptr,
};

}  // namespace kalmo::platform
