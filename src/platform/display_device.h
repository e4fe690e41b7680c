// Display device of the virtual desktop: one device per monitor (and the default device over all
// of them) with a primary surface on the monitors' frame buffers, off-screen surfaces in video or
// system memory, clippers bound to windows, stretch blits, colour fills and the vertical blank.
// With the system display backend (display_backend.h) the same interface is DirectDraw's, with
// the host's settings applied on top; differences are noted where they are.
//
// Objects are shared_ptr-owned: dropping the last reference releases an object (a primary keeps
// its clipper). Every operation is thread-safe and answers a DdResult; none throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/window_system.h"

namespace kalmo::platform {

enum class DdResult : int32_t {
    Ok = 0,
    Generic,           // the device's monitor is gone, or an injected creation fault
    InvalidParams,     // bad description, null object, a blit of a surface onto itself
    InvalidRect,       // empty rectangle, or one outside its surface (unclipped destinations)
    Unsupported,       // the device cannot do it (FourCC source without FourCC blits, blits into
                       // a FourCC surface, lock of a primary, vertical-blank flags other than 1)
    OutOfVideoMemory,  // over the monitor's video-memory budget
    SurfaceLost,       // lost: restore it (Lock, Blt)
    WrongMode,         // restore of a surface made before the display mode changed
    SurfaceBusy,       // the calling thread itself holds the lock it waits for (system devices:
                       // any other holder too, answered at once)
    NotLocked,         // unlock without a lock
    NoClipperWindow,   // a clipper without a window
};

// Device abilities (host interface bits, all set by default).
constexpr uint32_t kDdAbilityFourCC = 1;       // FourCC-source blits
constexpr uint32_t kDdAbilityBltStretch = 2;   // DDCAPS_BLTSTRETCH
constexpr uint32_t kDdAbilityStretchX = 4;     // DDFXCAPS_BLTSTRETCHX
constexpr uint32_t kDdAbilityStretchY = 8;     // DDFXCAPS_BLTSTRETCHY
constexpr uint32_t kDdAbilityAll = 15;

// Creation faults (host interface bits) for the next creations until cleared.
constexpr uint32_t kDdFailDevice = 1;
constexpr uint32_t kDdFailPrimary = 2;
constexpr uint32_t kDdFailRgbVideo = 4;  // RGB off-screen surfaces in video memory
constexpr uint32_t kDdFailYuy2 = 8;
constexpr uint32_t kDdFailUyvy = 16;
constexpr uint32_t kDdFailClipper = 32;  // createClipper fails

constexpr uint64_t kDdDefaultVideoMemory = 256ull << 20;

// Device capabilities as the renderers read them.
constexpr uint32_t kDdCapsBltFourCC = 0x00000100;    // DDCAPS_BLTFOURCC
constexpr uint32_t kDdCapsBltStretch = 0x00000200;   // DDCAPS_BLTSTRETCH
constexpr uint32_t kDdFxCapsStretchX = 0x00000400;   // DDFXCAPS_BLTSTRETCHX
constexpr uint32_t kDdFxCapsStretchY = 0x00000800;   // DDFXCAPS_BLTSTRETCHY
struct DdCaps {
    uint32_t caps = 0;
    uint32_t fxCaps = 0;
};

// Surface capability bits.
constexpr uint32_t kDdSurfacePrimary = 1;
constexpr uint32_t kDdSurfaceVideoMemory = 2;
constexpr uint32_t kDdSurfaceSystemMemory = 4;

constexpr uint32_t makeFourCC(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}
constexpr uint32_t kFourCCYuy2 = makeFourCC('Y', 'U', 'Y', '2');  // Y0 U Y1 V
constexpr uint32_t kFourCCUyvy = makeFourCC('U', 'Y', 'V', 'Y');  // U Y0 V Y1

// A surface's pixel format: either FourCC (fourCC != 0, 16 bits a pixel) or RGB with masks.
struct DdPixelFormat {
    uint32_t fourCC = 0;
    int32_t bitCount = 0;  // 32, 24, 16 (both 5:6:5 and 5:5:5)
    uint32_t redMask = 0, greenMask = 0, blueMask = 0;
};
// The RGB format of a monitor depth (32, 24, 16 = 5:6:5, 15 = 5:5:5, stored as 16 bits).
DdPixelFormat rgbFormatOfDepth(int32_t bpp);

enum class DdMemory { Any, Video, System };

struct DdSurfaceDesc {
    bool primary = false;  // the primary: no size, format or memory given
    int32_t width = 0, height = 0;  // off-screen: 1..16384 each
    uint32_t fourCC = 0;            // 0: the primary's format; else kFourCCYuy2 or kFourCCUyvy
    DdMemory memory = DdMemory::Any;  // Any: video memory if it fits the budget, else system
};

struct DdLocked {
    uint8_t *bits = nullptr;  // top-left pixel of the locked rectangle
    int32_t pitch = 0;        // bytes per row: row bytes rounded up to 64, plus 64
    int32_t width = 0, height = 0;
    DdPixelFormat format;
};

constexpr uint32_t kDdBltWait = 1;       // wait while a surface is locked by another thread
constexpr uint32_t kDdBltColorFill = 2;  // fill the destination rectangle with the fill value

class DdClipper;

class DdSurface {
public:
    virtual ~DdSurface() = default;
    // Waits while another thread holds the lock (flag-free: locks always wait; a system device
    // answers SurfaceBusy instead). rect null: the whole surface; else it must lie inside. The
    // primary cannot be locked (Unsupported).
    virtual DdResult lock(const Rect *rect, DdLocked *out) = 0;
    virtual DdResult unlock() = 0;
    // Blit src (srcRect, null: whole) onto this surface (dstRect, null: whole), stretching as the
    // device's formula says; with kDdBltColorFill src is ignored and fill's low bits are written
    // per pixel (FourCC surfaces: 16 bits). A primary with a clipper writes only the clipper
    // window's visible client area; unclipped destinations must lie inside the surface. written,
    // when given, receives the destination pixels the blit wrote (0 when it fails, and for a
    // clipper window that is hidden or off every monitor).
    virtual DdResult blt(const Rect *dstRect, DdSurface *src, const Rect *srcRect, uint32_t flags, uint32_t fill,
                         uint64_t *written = nullptr) = 0;
    virtual DdResult restore() = 0;
    virtual DdResult getCaps(uint32_t *caps) = 0;
    virtual DdResult getPixelFormat(DdPixelFormat *out) = 0;
    // Primary only; null detaches.
    virtual DdResult setClipper(std::shared_ptr<DdClipper> clipper) = 0;
    virtual int32_t width() const = 0;
    virtual int32_t height() const = 0;
};

class DdClipper {
public:
    virtual ~DdClipper() = default;
    virtual DdResult setWindow(WindowHandle window) = 0;
    virtual WindowHandle window() const = 0;
};

class DdDevice {
public:
    virtual ~DdDevice() = default;
    virtual DdResult setCooperativeLevel(WindowHandle window) = 0;  // normal level only
    virtual DdResult getCaps(DdCaps *out) = 0;
    virtual DdResult createSurface(const DdSurfaceDesc &desc, std::shared_ptr<DdSurface> *out) = 0;
    virtual DdResult createClipper(std::shared_ptr<DdClipper> *out) = 0;
    // Restores every surface of this device; WrongMode if any was made before a mode change.
    virtual DdResult restoreAllSurfaces() = 0;
    // 60 Hz; in blank during the first millisecond of each period.
    virtual DdResult getVerticalBlankStatus(bool *inBlank) = 0;
    // flags 1: block until the next period begins; any other value: Unsupported at once.
    virtual DdResult waitForVerticalBlank(uint32_t flags) = 0;
};

// A 16-byte device identifier; all zero for the default (primary) device.
struct DdGuid {
    uint8_t bytes[16] = {};
};
bool isNullGuid(const DdGuid *guid);

// One call per monitor, in index order: guid null for the primary; description and driver name
// are text. The callback returns true to go on. Runs on the calling thread, no lock held.
using DdEnumCallback =
    std::function<bool(const DdGuid *guid, const char *description, const char *driver, MonitorHandle monitor)>;
DdResult enumerateDisplayDevices(const DdEnumCallback &callback);

// guid null (or all zero): the default device, whose primary spans the monitors' bounding box
// in virtual-screen coordinates, in the primary's format, with monitor 0's abilities, budget and
// faults. Else the device of the monitor that guid names, monitor-relative. Generic for an
// unknown guid or a failing device.
DdResult createDisplayDevice(const DdGuid *guid, std::shared_ptr<DdDevice> *out);

// Host controls, by monitor index; false for an unknown monitor.
bool setDisplayAbilities(int32_t monitor, uint32_t abilities);
bool setVideoMemory(int32_t monitor, uint64_t bytes);
bool failSurfaces(int32_t monitor, uint32_t kinds);
bool loseSurfaces(int32_t monitor);  // every surface of the monitor's devices is lost
struct DisplayStats {
    uint32_t devices = 0;    // live devices on the monitor (the default device counts for 0)
    uint32_t surfaces = 0;   // live surfaces of those devices
    uint64_t videoBytes = 0; // video memory in use (pitch × height per surface)
};
bool getDisplayStats(int32_t monitor, DisplayStats *out);
// Back to the load-time settings for every monitor (all abilities, default budget, no faults);
// the desktop reset calls it.
void resetDisplaySettings();
// Library unload, once no device is in use: frees the per-monitor settings and counters.
void shutdownDisplayDevices();

}  // namespace kalmo::platform
