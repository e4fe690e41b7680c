// The system's display devices over DirectDraw 7: one device per display driver, primary
// surfaces clipped to windows, off-screen surfaces in video or system memory, stretch blits,
// colour fills and the vertical blank. The host's settings act here, on top of the driver: its
// abilities can only remove what the driver has, and its creation faults, video-memory budget,
// injected loss and counters are kept per monitor index as for the virtual desktop's devices.
//
// DirectDraw answers a second thread's Lock of a locked surface with DDERR_SURFACEBUSY at once
// (DDLOCK_WAIT waits for the blitter only): that is SurfaceBusy here, left to the caller, which
// holds its own lock around a surface's use; nothing retries.
#include <windows.h>

#include <ddraw.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/display_device_system.h"
#include "platform/display_settings.h"
#include "platform/mutex.h"

namespace kalmo::platform {
namespace {

// Wraps DirectDraw objects in shared_ptr-owned devices, surfaces and clippers that share one Core.
// Enumeration and device creation both go through drivers(), so an enumerated GUID finds the same
// monitor again at creation. Each surface remembers the display mode and lose epoch it was made
// under; lock and blt compare both with the present ones and refuse the surface until restore
// succeeds. Settings and counters sit in a slot per monitor index, touched only under the
// DisplaySettings mutex: creation adds to the counters, destructors and failed creations give back
// the same amounts.
constexpr int32_t kMaxSurfaceSide = 16384;
// A blit with a bit outside this mask is refused as InvalidParams before anything is drawn.
constexpr uint32_t kKnownBltFlags = kDdBltWait | kDdBltColorFill;
// Used both at creation and by setCooperativeLevel, so giving a window later does not drop the
// multithreaded flag.
constexpr DWORD kCooperation = DDSCL_NORMAL | DDSCL_MULTITHREADED;

// Folds many HRESULTs into the few answers callers act on. Only DD_OK counts as success: another
// success code, like an unlisted error, falls to Generic.
DdResult resultOf(HRESULT hr) {
    switch (hr) {
    case DD_OK: return DdResult::Ok;
    case DDERR_INVALIDPARAMS:
    case DDERR_INVALIDOBJECT:
    case DDERR_INVALIDPIXELFORMAT:
    case DDERR_INVALIDCAPS:
    case DDERR_INVALIDSURFACETYPE: return DdResult::InvalidParams;
    case DDERR_INVALIDRECT: return DdResult::InvalidRect;
    case DDERR_UNSUPPORTED:
    case DDERR_NOSTRETCHHW:
    case DDERR_NOBLTHW:
    case DDERR_UNSUPPORTEDFORMAT:
    case DDERR_NOTFOUND: return DdResult::Unsupported;
    case DDERR_OUTOFVIDEOMEMORY: return DdResult::OutOfVideoMemory;
    case DDERR_SURFACELOST: return DdResult::SurfaceLost;
    case DDERR_WRONGMODE: return DdResult::WrongMode;
    case DDERR_SURFACEBUSY:
    case DDERR_WASSTILLDRAWING: return DdResult::SurfaceBusy;
    case DDERR_NOTLOCKED: return DdResult::NotLocked;
    case DDERR_NOCLIPPERATTACHED:
    case DDERR_NOHWND:
    case DDERR_NOCLIPLIST: return DdResult::NoClipperWindow;
    default: return DdResult::Generic;
    }
}

HWND hwndOf(WindowHandle window) { return static_cast<HWND>(window); }

RECT winRect(const Rect &r) { return RECT{r.left, r.top, r.right, r.bottom}; }

// Works in 64 bits so that differences of int32 coordinates cannot overflow. A crossed or empty
// rectangle gives 0 and not a negative or falsely positive product: an intersection running from
// 500 to 100 across and 400 to 50 down would otherwise multiply to +140000.
int64_t area(int64_t left, int64_t top, int64_t right, int64_t bottom) {
    return right > left && bottom > top ? (right - left) * (bottom - top) : 0;
}

// Right and bottom are exclusive: on a surface 640 wide, right = 640 passes and 641 does not. An
// empty rectangle is never inside, even at a valid position.
bool inside(const Rect &inner, int32_t width, int32_t height) {
    return !inner.empty() && inner.left >= 0 && inner.top >= 0 && inner.right <= width && inner.bottom <= height;
}

// ---- display drivers ------------------------------------------------------------------------

struct Driver {
    // False marks the primary display driver, which DirectDraw reports without a GUID; guid is
    // then all zero and must not be used to find the driver.
    bool hasGuid = false;
    GUID guid{};
    std::string description, driver;
    HMONITOR monitor = nullptr;
    // The window system's monitor index, which also picks the settings slot; -1 until resolved.
    int32_t index = -1;
};

HMONITOR primaryMonitor() { return MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY); }

// Answers -1 for a null handle or a monitor the window system does not know, for instance one
// unplugged since it was listed.
int32_t indexOfMonitor(HMONITOR monitor) {
    MonitorInfo info;
    return monitor != nullptr && getMonitorInfo(monitor, &info) ? info.index : -1;
}

// One driver per monitor, in monitor order. DirectDraw names the primary display driver with a
// null GUID (and no monitor) and may list the primary monitor once more under its GUID: that
// second entry is dropped.
std::vector<Driver> drivers() {
    std::vector<Driver> listed;
    // The callback has no captures, so it converts to a plain function pointer and reaches the
    // list through the context argument. GUID and strings are copied because the pointers are
    // DirectDraw's; null strings become empty, as std::string cannot be built from null.
    DirectDrawEnumerateExA(
        [](GUID *guid, LPSTR description, LPSTR driver, LPVOID context, HMONITOR monitor) -> BOOL {
            Driver d;
            d.hasGuid = guid != nullptr;
            if (guid != nullptr) d.guid = *guid;
            d.description = description != nullptr ? description : "";
            d.driver = driver != nullptr ? driver : "";
            d.monitor = monitor;
            static_cast<std::vector<Driver> *>(context)->push_back(std::move(d));
            return TRUE;
        },
        &listed, DDENUM_ATTACHEDSECONDARYDEVICES);
    const HMONITOR primary = primaryMonitor();
    std::vector<Driver> kept;
    bool primaryKept = false;
    for (Driver &d : listed) {
        // With primary monitor P and second monitor Q, the entries (null, null), (A, P), (B, Q)
        // leave two drivers: the null entry, now given P, and B on Q. An entry with a GUID but no
        // monitor is dropped too, since it could not be tied to a settings slot.
        if (!d.hasGuid) {
            if (primaryKept) continue;
            d.monitor = primary;
            primaryKept = true;
        } else if (d.monitor == nullptr || d.monitor == primary) {
            continue;
        }
        d.index = indexOfMonitor(d.monitor);
        // A monitor without an index has no slot for settings and counters, so its driver is left
        // out.
        if (d.index >= 0) kept.push_back(std::move(d));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Driver &a, const Driver &b) { return a.index < b.index; });
    return kept;
}

// Copies the raw bytes without reordering fields; systemCreateDisplayDevice copies them back the
// same way and compares with memcmp, so both directions must keep this layout.
DdGuid guidOf(const GUID &guid) {
    DdGuid out;
    static_assert(sizeof out.bytes == sizeof guid, "a DdGuid holds a GUID");
    std::memcpy(out.bytes, &guid, sizeof guid);
    return out;
}

// ---- the DirectDraw object --------------------------------------------------------------------

struct DisplayMode {
    DWORD width = 0, height = 0, bits = 0;
    bool operator==(const DisplayMode &o) const { return width == o.width && height == o.height && bits == o.bits; }
};

// Owned by its device and every surface and clipper made from it, so it outlives them all.
struct Core {
    // One reference, released by the destructor; null until the DirectDraw object has been
    // created, which is why the destructor tests it. Copying is disabled because two Cores would
    // release the same reference twice.
    IDirectDraw7 *dd = nullptr;
    int32_t index = 0;       // settings and counters (the default device: 0)
    bool isDefault = true;
    HMONITOR monitor = nullptr;
    Core() = default;
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;
    ~Core() {
        if (dd != nullptr) dd->Release();
    }
    // False when it cannot be read.
    bool mode(DisplayMode *out) const {
        DDSURFACEDESC2 desc{};
        desc.dwSize = sizeof desc;
        if (FAILED(dd->GetDisplayMode(&desc))) return false;
        *out = DisplayMode{desc.dwWidth, desc.dwHeight, desc.ddpfPixelFormat.dwRGBBitCount};
        return true;
    }
    // Screen position of a primary surface's (0, 0).
    POINT origin() const {
        if (isDefault) return POINT{0, 0};
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (!GetMonitorInfoW(monitor, &info)) return POINT{0, 0};
        return POINT{info.rcMonitor.left, info.rcMonitor.top};
    }
};

// FourCC surfaces get a bit count of 16, the size of a YUY2 or UYVY pixel, and keep their masks at
// zero. For RGB, a bit count of 16 covers both 5:6:5 and 5:5:5, so only the masks tell them apart.
DdPixelFormat formatOf(const DDPIXELFORMAT &pf) {
    DdPixelFormat f;
    if ((pf.dwFlags & DDPF_FOURCC) != 0) {
        f.fourCC = pf.dwFourCC;
        f.bitCount = 16;
    } else {
        f.bitCount = static_cast<int32_t>(pf.dwRGBBitCount);
        f.redMask = pf.dwRBitMask;
        f.greenMask = pf.dwGBitMask;
        f.blueMask = pf.dwBBitMask;
    }
    return f;
}

class Clipper final : public DdClipper {
public:
    // Takes over the caller's reference to the DirectDraw clipper and releases it in the
    // destructor. m_core is destroyed after that release, so the DirectDraw object is still alive
    // when it happens.
    Clipper(std::shared_ptr<Core> core, IDirectDrawClipper *clipper) : m_core(std::move(core)), m_clipper(clipper) {}
    ~Clipper() override { m_clipper->Release(); }
    Clipper(const Clipper &) = delete;
    Clipper &operator=(const Clipper &) = delete;

    DdResult setWindow(WindowHandle window) override {
        if (window != nullptr && !IsWindow(hwndOf(window))) return DdResult::InvalidParams;
        // Held across SetHWnd so that two threads setting windows cannot leave m_window naming one
        // window and DirectDraw another. A failed call keeps the old window in both. A null window
        // is passed on to SetHWnd without the IsWindow check.
        MutexLocker hold(m_mutex);
        const DdResult r = resultOf(m_clipper->SetHWnd(0, hwndOf(window)));
        if (r == DdResult::Ok) m_window = window;
        return r;
    }
    WindowHandle window() const override {
        MutexLocker hold(m_mutex);
        return m_window;
    }
    IDirectDrawClipper *raw() const { return m_clipper; }

private:
    const std::shared_ptr<Core> m_core;
    IDirectDrawClipper *const m_clipper;
    mutable Mutex m_mutex;
    WindowHandle m_window KALMO_GUARDED_BY(m_mutex) = nullptr;
};

// Everything fixed at creation. createSurface fills it in stages: core, primary and mode first,
// then the fields make() reads back, then loseEpoch when the surface is charged.
struct SurfaceInit {
    std::shared_ptr<Core> core;
    IDirectDrawSurface7 *surface = nullptr;
    bool primary = false;
    bool video = false;
    // The amount charged to the budget, which the destructor subtracts again; 0 for a primary and
    // for system memory.
    uint64_t videoBytes = 0;
    int32_t width = 0, height = 0;
    DdPixelFormat format;
    uint64_t loseEpoch = 0;
    DisplayMode mode;
};

class Surface final : public DdSurface {
public:
    explicit Surface(SurfaceInit init) : m_init(std::move(init)), m_seenLoseEpoch(m_init.loseEpoch) {}
    ~Surface() override {
        {
            // The clipper is detached before the surface is released, and its mutex is dropped
            // before the settings mutex is taken, so the two are never held together here.
            MutexLocker hold(m_clipperMutex);
            if (m_clipper) m_init.surface->SetClipper(nullptr);
            m_clipper.reset();
        }
        m_init.surface->Release();
        DisplaySettings &settings = DisplaySettings::instance();
        MutexLocker lock(settings.mutex());
        // Undoes what createSurface added for this surface. This runs even if the Device is
        // already gone, because the Core keeps the monitor index.
        DisplayStats &stats = settings.slotLocked(m_init.core->index).stats;
        --stats.surfaces;
        stats.videoBytes -= m_init.videoBytes;
    }
    Surface(const Surface &) = delete;
    Surface &operator=(const Surface &) = delete;

    DdResult lock(const Rect *rect, DdLocked *out) override {
        if (out == nullptr) return DdResult::InvalidParams;
        if (m_init.primary) return DdResult::Unsupported;
        // The tests run from cheap to costly, and *out is written only on success. lost() comes
        // before DirectDraw's Lock because DirectDraw knows nothing of an injected loss.
        const Rect area = rect != nullptr ? *rect : Rect{0, 0, m_init.width, m_init.height};
        if (!inside(area, m_init.width, m_init.height)) return DdResult::InvalidRect;
        if (lost()) return DdResult::SurfaceLost;
        RECT r = winRect(area);
        DDSURFACEDESC2 desc{};
        desc.dwSize = sizeof desc;
        // A null rectangle locks the whole surface. With a rectangle, DirectDraw returns the
        // address of its top-left pixel but the pitch of the full surface: locking {10, 20, 110,
        // 70} gives a 100 by 50 view whose rows are still one surface row apart.
        const DdResult result = resultOf(m_init.surface->Lock(rect != nullptr ? &r : nullptr, &desc,
                                                              DDLOCK_WAIT | DDLOCK_SURFACEMEMORYPTR, nullptr));
        if (result != DdResult::Ok) return result;
        {
            // Unlock must name the same rectangle as Lock, so it is kept here. It is stored only
            // after Lock has succeeded; a refused attempt by another thread therefore cannot
            // overwrite the rectangle of the thread that holds the lock.
            MutexLocker hold(m_lockMutex);
            m_lockedRect = r;
            m_lockedWhole = rect == nullptr;
        }
        out->bits = static_cast<uint8_t *>(desc.lpSurface);
        out->pitch = static_cast<int32_t>(desc.lPitch);
        out->width = static_cast<int32_t>(area.width());
        out->height = static_cast<int32_t>(area.height());
        out->format = m_init.format;
        return DdResult::Ok;
    }

    DdResult unlock() override {
        RECT r{};
        bool whole = true;
        {
            MutexLocker hold(m_lockMutex);
            r = m_lockedRect;
            whole = m_lockedWhole;
        }
        // Whether a lock exists is left to DirectDraw: the stored rectangle is not cleared after
        // use, and DDERR_NOTLOCKED becomes NotLocked.
        return resultOf(m_init.surface->Unlock(whole ? nullptr : &r));
    }

    DdResult blt(const Rect *dstRect, DdSurface *srcBase, const Rect *srcRect, uint32_t flags, uint32_t fill,
                 uint64_t *written) override {
        uint64_t ignored = 0;
        // Redirecting null to a local lets the rest write through the pointer freely. Zeroing it
        // before the first test makes each early return report no pixels.
        if (written == nullptr) written = &ignored;
        *written = 0;
        if ((flags & ~kKnownBltFlags) != 0) return DdResult::InvalidParams;
        const bool isFill = (flags & kDdBltColorFill) != 0;
        const Rect dst = dstRect != nullptr ? *dstRect : Rect{0, 0, m_init.width, m_init.height};
        if (dst.empty()) return DdResult::InvalidRect;
        Surface *src = nullptr;
        Rect srcArea;
        if (!isFill) {
            // The cast yields null both for a null source and for a surface of another
            // implementation, whose DirectDraw pointer could not be reached; both are
            // InvalidParams.
            src = dynamic_cast<Surface *>(srcBase);
            if (src == nullptr || src == this) return DdResult::InvalidParams;
            // These limits apply to copies only. A fill skips this block, so it may target a
            // FourCC surface.
            if (src->m_init.primary || m_init.format.fourCC != 0) return DdResult::Unsupported;
            if (src->m_init.format.fourCC != 0 && (abilities() & kDdAbilityFourCC) == 0) return DdResult::Unsupported;
            srcArea = srcRect != nullptr ? *srcRect : Rect{0, 0, src->m_init.width, src->m_init.height};
            if (!inside(srcArea, src->m_init.width, src->m_init.height)) return DdResult::InvalidRect;
        }
        // What the blit reaches: a clipped primary draws only its window's visible client area;
        // a stale, hidden or minimized window is not drawn at all.
        int64_t reach = area(dst.left, dst.top, dst.right, dst.bottom);
        IDirectDrawClipper *clipper = nullptr;
        WindowHandle clipWindow = nullptr;
        if (m_init.primary) {
            // The clipper's state is copied under the mutex and used after it is released, so no
            // window calls are made while it is held. The local pointer only tells whether a
            // clipper is attached; the clipping itself is done by the one DirectDraw holds.
            MutexLocker hold(m_clipperMutex);
            if (m_clipper) {
                clipper = m_clipper->raw();
                clipWindow = m_clipper->window();
            }
        }
        if (clipper != nullptr) {
            if (clipWindow == nullptr) return DdResult::NoClipperWindow;
            const HWND window = hwndOf(clipWindow);
            // A window that cannot show anything is a success with 0 pixels written, so a renderer
            // may keep drawing while minimized. This comes before the loss test, so a lost surface
            // is not reported in that state.
            if (!IsWindow(window) || !IsWindowVisible(window) || IsIconic(window)) return DdResult::Ok;
            RECT client{};
            if (!GetClientRect(window, &client)) return DdResult::Ok;
            // Turns the two corners of the client rectangle into screen coordinates; subtracting
            // the origin below then makes them relative to the surface.
            MapWindowPoints(window, nullptr, reinterpret_cast<POINT *>(&client), 2);
            const POINT o = m_init.core->origin();
            const int64_t left = std::max<int64_t>({dst.left, client.left - o.x, 0});
            const int64_t top = std::max<int64_t>({dst.top, client.top - o.y, 0});
            const int64_t right = std::min<int64_t>({dst.right, client.right - o.x, m_init.width});
            const int64_t bottom = std::min<int64_t>({dst.bottom, client.bottom - o.y, m_init.height});
            // The intersection of destination, client area and surface. For a monitor starting at
            // x 1920, a client area at screen x 2020 to 2420, y 100 to 400, becomes 100 to 500 by
            // 100 to 400; with destination {0, 0, 800, 600} on a 1920 by 1080 primary, reach is
            // 400 × 300 = 120000.
            reach = area(left, top, right, bottom);
            if (reach == 0) return DdResult::Ok;
        } else if (!inside(dst, m_init.width, m_init.height)) {
            return DdResult::InvalidRect;
        }
        if (lost() || (src != nullptr && src->lost())) return DdResult::SurfaceLost;
        RECT d = winRect(dst);
        RECT s = winRect(srcArea);
        DDBLTFX fx{};
        fx.dwSize = sizeof fx;
        fx.dwFillColor = fill;
        // DDBLT_WAIT goes with every blit, whether or not the caller passed kDdBltWait, so a busy
        // blitter is waited for.
        const DWORD ddFlags = DDBLT_WAIT | (isFill ? DDBLT_COLORFILL : 0);
        const DdResult result = resultOf(m_init.surface->Blt(&d, src != nullptr ? src->m_init.surface : nullptr,
                                                             src != nullptr ? &s : nullptr, ddFlags,
                                                             isFill ? &fx : nullptr));
        if (result == DdResult::Ok) *written = static_cast<uint64_t>(reach);
        return result;
    }

    // WrongMode once the display mode is no longer the surface's own: it is made again then.
    DdResult restore() override {
        DisplayMode now;
        // The comparison is with the mode at creation: a surface made at 1920 by 1080 gives
        // WrongMode while the screen is at 1280 by 720, and can be restored again if the old mode
        // returns.
        if (!m_init.core->mode(&now) || !(now == m_init.mode)) return DdResult::WrongMode;
        const DdResult result = resultOf(m_init.surface->Restore());
        if (result != DdResult::Ok) return result;
        DisplaySettings &settings = DisplaySettings::instance();
        MutexLocker lock(settings.mutex());
        // Taking over the present epoch is what ends an injected loss; without it lost() would
        // stay true after a successful restore. It happens only once DirectDraw has restored the
        // surface, so a failed attempt leaves it lost.
        m_seenLoseEpoch = settings.slotLocked(m_init.core->index).loseEpoch;
        return DdResult::Ok;
    }

    DdResult getCaps(uint32_t *caps) override {
        if (caps == nullptr) return DdResult::InvalidParams;
        *caps = (m_init.primary ? kDdSurfacePrimary : 0) | (m_init.video ? kDdSurfaceVideoMemory : kDdSurfaceSystemMemory);
        return DdResult::Ok;
    }

    DdResult getPixelFormat(DdPixelFormat *out) override {
        if (out == nullptr) return DdResult::InvalidParams;
        *out = m_init.format;
        return DdResult::Ok;
    }

    DdResult setClipper(std::shared_ptr<DdClipper> clipperBase) override {
        if (!m_init.primary) return DdResult::InvalidParams;
        std::shared_ptr<Clipper> clipper = std::dynamic_pointer_cast<Clipper>(clipperBase);
        // A clipper that was given but is not of this implementation is refused, so that it is not
        // mistaken for null, which means detach.
        if (clipperBase && !clipper) return DdResult::InvalidParams;
        MutexLocker hold(m_clipperMutex);
        const DdResult r = resultOf(m_init.surface->SetClipper(clipper ? clipper->raw() : nullptr));
        // Replaced only after DirectDraw has accepted the change: the old clipper stays referenced
        // until it is no longer attached, and stays in place if the call fails.
        if (r == DdResult::Ok) m_clipper = std::move(clipper);
        return r;
    }

    int32_t width() const override { return m_init.width; }
    int32_t height() const override { return m_init.height; }

private:
    // Read from the slot at each call, so a host change takes effect with the next blit.
    uint32_t abilities() const {
        DisplaySettings &settings = DisplaySettings::instance();
        MutexLocker lock(settings.mutex());
        return settings.slotLocked(m_init.core->index).abilities;
    }
    // Lost by the host's injection, or by a display mode other than the one it was made in
    // (the system may keep such surfaces, yet they no longer match the screen).
    bool lost() const {
        {
            DisplaySettings &settings = DisplaySettings::instance();
            MutexLocker lock(settings.mutex());
            if (settings.slotLocked(m_init.core->index).loseEpoch != m_seenLoseEpoch) return true;
        }
        DisplayMode now;
        return !m_init.core->mode(&now) || !(now == m_init.mode);
    }

    // Const after construction, so it is read without a lock. It must be declared before
    // m_seenLoseEpoch, which is initialised from it.
    const SurfaceInit m_init;
    uint64_t m_seenLoseEpoch;  // under the settings lock (DisplaySettings::mutex)
    Mutex m_lockMutex;
    RECT m_lockedRect KALMO_GUARDED_BY(m_lockMutex){};
    bool m_lockedWhole KALMO_GUARDED_BY(m_lockMutex) = true;
    Mutex m_clipperMutex;
    std::shared_ptr<Clipper> m_clipper KALMO_GUARDED_BY(m_clipperMutex);  // the primary keeps its clipper
};

class Device final : public DdDevice {
public:
    explicit Device(std::shared_ptr<Core> core) : m_core(std::move(core)) {}
    ~Device() override {
        DisplaySettings &settings = DisplaySettings::instance();
        MutexLocker lock(settings.mutex());
        // Surfaces and clippers may outlive the device; they keep the Core and stay counted until
        // they go themselves.
        --settings.slotLocked(m_core->index).stats.devices;
    }

    DdResult setCooperativeLevel(WindowHandle window) override {
        if (window != nullptr && !IsWindow(hwndOf(window))) return DdResult::InvalidParams;
        return resultOf(m_core->dd->SetCooperativeLevel(hwndOf(window), kCooperation));
    }

    DdResult getCaps(DdCaps *out) override {
        if (out == nullptr) return DdResult::InvalidParams;
        DDCAPS driver{};
        driver.dwSize = sizeof driver;
        DDCAPS emulation{};
        emulation.dwSize = sizeof emulation;
        // Both structures need dwSize set before the call. Only the driver's capabilities are read
        // afterwards; what emulation could do does not count.
        if (DdResult r = resultOf(m_core->dd->GetCaps(&driver, &emulation)); r != DdResult::Ok) return r;
        uint32_t abilities = 0;
        {
            DisplaySettings &settings = DisplaySettings::instance();
            MutexLocker lock(settings.mutex());
            abilities = settings.slotLocked(m_core->index).abilities;
        }
        *out = DdCaps{};
        // Each capability needs both the driver bit and the host's ability bit: a driver with
        // DDCAPS_BLTSTRETCH reports no stretch once the host clears kDdAbilityBltStretch, and
        // setting the ability cannot add what the driver lacks.
        if ((driver.dwCaps & DDCAPS_BLTFOURCC) != 0 && (abilities & kDdAbilityFourCC) != 0) out->caps |= kDdCapsBltFourCC;
        if ((driver.dwCaps & DDCAPS_BLTSTRETCH) != 0 && (abilities & kDdAbilityBltStretch) != 0)
            out->caps |= kDdCapsBltStretch;
        if ((driver.dwFXCaps & DDFXCAPS_BLTSTRETCHX) != 0 && (abilities & kDdAbilityStretchX) != 0)
            out->fxCaps |= kDdFxCapsStretchX;
        if ((driver.dwFXCaps & DDFXCAPS_BLTSTRETCHY) != 0 && (abilities & kDdAbilityStretchY) != 0)
            out->fxCaps |= kDdFxCapsStretchY;
        return DdResult::Ok;
    }

    DdResult createSurface(const DdSurfaceDesc &desc, std::shared_ptr<DdSurface> *out) override;

    DdResult createClipper(std::shared_ptr<DdClipper> *out) override {
        if (out == nullptr) return DdResult::InvalidParams;
        {
            DisplaySettings &settings = DisplaySettings::instance();
            MutexLocker lock(settings.mutex());
            if ((settings.slotLocked(m_core->index).faults & kDdFailClipper) != 0) return DdResult::Generic;
        }
        IDirectDrawClipper *clipper = nullptr;
        if (DdResult r = resultOf(m_core->dd->CreateClipper(0, &clipper, nullptr)); r != DdResult::Ok) return r;
        try {
            *out = std::make_shared<Clipper>(m_core, clipper);
        } catch (...) {
            // No Clipper exists yet to own the reference, so it is released here.
            clipper->Release();
            throw;
        }
        return DdResult::Ok;
    }

    DdResult restoreAllSurfaces() override {
        DdResult result = DdResult::Ok;
        for (const std::shared_ptr<Surface> &s : liveSurfaces()) {
            const DdResult r = s->restore();
            // Every surface is tried even after a failure. WrongMode overrides other errors, since
            // it means surfaces must be made again; otherwise the first error stands. The results
            // Ok, Generic, SurfaceLost, WrongMode, Generic therefore end as WrongMode, and without
            // the fourth as Generic.
            if (r == DdResult::WrongMode || (r != DdResult::Ok && result == DdResult::Ok)) result = r;
        }
        return result;
    }

    DdResult getVerticalBlankStatus(bool *inBlank) override {
        if (inBlank == nullptr) return DdResult::InvalidParams;
        BOOL blank = FALSE;
        // The answer follows the real display's timing, not the fixed 60 Hz period of the virtual
        // desktop.
        if (DdResult r = resultOf(m_core->dd->GetVerticalBlankStatus(&blank)); r != DdResult::Ok) return r;
        *inBlank = blank != FALSE;
        return DdResult::Ok;
    }

    DdResult waitForVerticalBlank(uint32_t flags) override {
        if (flags != DDWAITVB_BLOCKBEGIN) return DdResult::Unsupported;
        return resultOf(m_core->dd->WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN, nullptr));
    }

private:
    // Returns owning references so that surfaces cannot vanish while being restored, and so that
    // the restores run without m_surfacesMutex. Surfaces already released are skipped.
    std::vector<std::shared_ptr<Surface>> liveSurfaces() {
        MutexLocker hold(m_surfacesMutex);
        std::vector<std::shared_ptr<Surface>> live;
        for (const std::weak_ptr<Surface> &w : m_surfaces)
            if (std::shared_ptr<Surface> s = w.lock()) live.push_back(std::move(s));
        return live;
    }
    // One DirectDraw surface as described; its description read back into *init.
    DdResult make(DDSURFACEDESC2 desc, SurfaceInit *init);

    const std::shared_ptr<Core> m_core;
    Mutex m_surfacesMutex;
    std::vector<std::weak_ptr<Surface>> m_surfaces KALMO_GUARDED_BY(m_surfacesMutex);  // for restoreAllSurfaces; not owning
};

// init->primary must be set before the call, as it decides whether bytes are counted. On failure
// nothing is left to release. Size, format and placement are read back because a primary is
// requested without them and DirectDraw chooses the memory when the request names none.
DdResult Device::make(DDSURFACEDESC2 desc, SurfaceInit *init) {
    IDirectDrawSurface7 *surface = nullptr;
    if (DdResult r = resultOf(m_core->dd->CreateSurface(&desc, &surface, nullptr)); r != DdResult::Ok) return r;
    DDSURFACEDESC2 made{};
    made.dwSize = sizeof made;
    if (DdResult r = resultOf(surface->GetSurfaceDesc(&made)); r != DdResult::Ok) {
        surface->Release();
        return r;
    }
    init->surface = surface;
    init->width = static_cast<int32_t>(made.dwWidth);
    init->height = static_cast<int32_t>(made.dwHeight);
    init->format = formatOf(made.ddpfPixelFormat);
    init->video = (made.ddsCaps.dwCaps & DDSCAPS_VIDEOMEMORY) != 0;
    // Widened to 64 bits before multiplying. A pitch of 7680 and 1080 rows cost 8294400 bytes.
    init->videoBytes = init->video && !init->primary
                           ? uint64_t{static_cast<uint32_t>(made.lPitch)} * made.dwHeight
                           : 0;
    return DdResult::Ok;
}

DdResult Device::createSurface(const DdSurfaceDesc &desc, std::shared_ptr<DdSurface> *out) {
    if (out == nullptr) return DdResult::InvalidParams;
    SurfaceInit init;
    init.core = m_core;
    init.primary = desc.primary;
    // The mode is read before the surface is made: if it changes in between, the surface shows as
    // lost instead of passing for current.
    if (!m_core->mode(&init.mode)) return DdResult::Generic;
    DisplaySettings &settings = DisplaySettings::instance();
    uint32_t faults = 0;
    {
        MutexLocker lock(settings.mutex());
        // A copy is taken so that the mutex is not held during the DirectDraw calls below.
        faults = settings.slotLocked(m_core->index).faults;
    }
    DDSURFACEDESC2 dd{};
    dd.dwSize = sizeof dd;
    dd.dwFlags = DDSD_CAPS;
    DdMemory memory = desc.memory;
    if (desc.primary) {
        if ((faults & kDdFailPrimary) != 0) return DdResult::Generic;
        dd.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    } else {
        if (desc.width < 1 || desc.width > kMaxSurfaceSide || desc.height < 1 || desc.height > kMaxSurfaceSide)
            return DdResult::InvalidParams;
        if (desc.fourCC != 0 && desc.fourCC != kFourCCYuy2 && desc.fourCC != kFourCCUyvy) return DdResult::InvalidParams;
        if (memory != DdMemory::Any && memory != DdMemory::Video && memory != DdMemory::System)
            return DdResult::InvalidParams;
        if ((desc.fourCC == kFourCCYuy2 && (faults & kDdFailYuy2) != 0) ||
            (desc.fourCC == kFourCCUyvy && (faults & kDdFailUyvy) != 0))
            return DdResult::Generic;
        // This fault concerns video memory only: a request for Video fails, Any is turned into
        // System, and a System request goes through unaffected.
        if (desc.fourCC == 0 && (faults & kDdFailRgbVideo) != 0) {
            if (memory == DdMemory::Video) return DdResult::Generic;
            memory = DdMemory::System;
        }
        dd.dwFlags |= DDSD_WIDTH | DDSD_HEIGHT;
        dd.dwWidth = static_cast<DWORD>(desc.width);
        dd.dwHeight = static_cast<DWORD>(desc.height);
        dd.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
        if (desc.fourCC != 0) {
            dd.dwFlags |= DDSD_PIXELFORMAT;
            dd.ddpfPixelFormat.dwSize = sizeof dd.ddpfPixelFormat;
            dd.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
            dd.ddpfPixelFormat.dwFourCC = desc.fourCC;
        }
    }
    // Video memory is charged against the host's budget; a surface that does not fit is made in
    // system memory when any memory will do.
    for (;;) {
        DDSURFACEDESC2 attempt = dd;
        if (!desc.primary && memory == DdMemory::Video) attempt.ddsCaps.dwCaps |= DDSCAPS_VIDEOMEMORY;
        if (!desc.primary && memory == DdMemory::System) attempt.ddsCaps.dwCaps |= DDSCAPS_SYSTEMMEMORY;
        if (DdResult r = make(attempt, &init); r != DdResult::Ok) return r;
        bool charged = false;
        {
            MutexLocker lock(settings.mutex());
            DisplayMonitorSlot &slot = settings.slotLocked(m_core->index);
            const uint64_t bytes = init.videoBytes;
            // Written with a subtraction so that the sum cannot wrap; the first test keeps budget
            // - bytes from going below zero. With the default budget of 268435456 and surfaces of
            // 8294400 bytes, 32 fit and the 33rd does not.
            if (bytes <= slot.budget && slot.stats.videoBytes <= slot.budget - bytes) {
                slot.stats.videoBytes += bytes;
                ++slot.stats.surfaces;
                // Taken under the same lock as the charge, so a loss injected from here on is seen
                // by the new surface.
                init.loseEpoch = slot.loseEpoch;
                charged = true;
            }
        }
        if (charged) break;
        init.surface->Release();
        init.surface = nullptr;
        if (memory != DdMemory::Any) return DdResult::OutOfVideoMemory;
        memory = DdMemory::System;
    }
    std::shared_ptr<Surface> surface;
    try {
        // init is copied, not moved, because the handler still needs its surface pointer and byte
        // count. If this throws, no Surface destructor runs, so the reference and the charge are
        // both given back there.
        surface = std::make_shared<Surface>(init);
    } catch (...) {
        init.surface->Release();
        MutexLocker lock(settings.mutex());
        DisplayMonitorSlot &slot = settings.slotLocked(m_core->index);
        slot.stats.videoBytes -= init.videoBytes;
        --slot.stats.surfaces;
        throw;
    }
    {
        MutexLocker hold(m_surfacesMutex);
        // Expired entries are removed at each creation, so the list does not grow with every
        // surface the device has ever made. It also frees their memory, which a weak_ptr to a
        // make_shared object keeps allocated.
        m_surfaces.erase(std::remove_if(m_surfaces.begin(), m_surfaces.end(),
                                        [](const std::weak_ptr<Surface> &w) { return w.expired(); }),
                         m_surfaces.end());
        m_surfaces.push_back(surface);
    }
    *out = std::move(surface);
    return DdResult::Ok;
}

}  // namespace

DdResult systemEnumerateDisplayDevices(const DdEnumCallback &callback) {
    try {
        for (const Driver &d : drivers()) {
            // The GUID copy and the string pointers last only for this call of the callback, which
            // must copy what it wants to keep. An exception thrown by the callback ends the
            // enumeration and comes back as Generic.
            const DdGuid guid = guidOf(d.guid);
            if (!callback(d.hasGuid ? &guid : nullptr, d.description.c_str(), d.driver.c_str(), d.monitor)) break;
        }
    } catch (...) {
        return DdResult::Generic;
    }
    return DdResult::Ok;
}

DdResult systemCreateDisplayDevice(const DdGuid *guid, std::shared_ptr<DdDevice> *out) {
    auto core = std::make_shared<Core>();
    GUID chosen{};
    // A null or all-zero GUID keeps the Core's defaults: isDefault true and index 0, so settings
    // and counters are those of monitor 0.
    if (!isNullGuid(guid)) {
        std::memcpy(&chosen, guid->bytes, sizeof chosen);
        bool found = false;
        // The drivers are listed afresh, so a GUID kept from an earlier enumeration fails with
        // Generic if its monitor has gone since.
        for (const Driver &d : drivers()) {
            if (!d.hasGuid || std::memcmp(&d.guid, &chosen, sizeof chosen) != 0) continue;
            core->isDefault = false;
            core->index = d.index;
            core->monitor = d.monitor;
            found = true;
            break;
        }
        if (!found) return DdResult::Generic;
    } else {
        core->monitor = primaryMonitor();
    }
    DisplaySettings &settings = DisplaySettings::instance();
    {
        MutexLocker lock(settings.mutex());
        if ((settings.slotLocked(core->index).faults & kDdFailDevice) != 0) return DdResult::Generic;
    }
    void *dd = nullptr;
    if (FAILED(DirectDrawCreateEx(core->isDefault ? nullptr : &chosen, &dd, IID_IDirectDraw7, nullptr)) || dd == nullptr)
        return DdResult::Generic;
    core->dd = static_cast<IDirectDraw7 *>(dd);
    // Normal (windowed) use from any thread, until a window is given.
    if (DdResult r = resultOf(core->dd->SetCooperativeLevel(nullptr, kCooperation)); r != DdResult::Ok) return r;
    // Copied out because core is moved from below, while the handler still needs the index.
    const int32_t index = core->index;
    {
        MutexLocker lock(settings.mutex());
        // Counted before the Device exists, since its destructor subtracts one; if construction
        // fails that destructor does not run, and the handler subtracts instead.
        ++settings.slotLocked(index).stats.devices;
    }
    try {
        *out = std::make_shared<Device>(std::move(core));
    } catch (...) {
        MutexLocker lock(settings.mutex());
        --settings.slotLocked(index).stats.devices;
        throw;
    }
    return DdResult::Ok;
}

}  // namespace kalmo::platform
