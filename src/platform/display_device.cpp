// Software display device of the virtual desktop: per-monitor devices and settings, surfaces in
// memory or on the monitor frame buffers, bilinear stretch blits, colour fills, vertical blank.
#include "platform/display_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/display_backend.h"
#include "platform/display_device_system.h"
#include "platform/display_settings.h"
#include "platform/mutex.h"
#include "platform/pixel_format.h"
#include "platform/resident.h"
#include "platform/stretch_rows.h"

namespace kalmo::platform {

namespace {
// Devices, their surfaces and the per-monitor settings slots work together here.
// createDisplayDevice checks a guid against the monitors and returns a Device, whose createSurface
// charges the new Surface to a slot's budget and counters. Surface::blt validates its arguments,
// takes the holds of both surfaces, checks for loss and then paints, either into the surface's own
// memory or, for a primary, into a staging buffer that is committed to the Desktop. A surface
// detects its loss by comparing the lose epoch and mode generations recorded at its making with
// the current ones. Device and surface destructors still use the registry, so
// shutdownDisplayDevices has to come after them.
Resident<DisplaySettings> g_registry;
}  // namespace

DisplaySettings &DisplaySettings::instance() { return g_registry.get(); }

// Leaves stats and loseEpoch as they are. Live devices and surfaces still subtract themselves from
// stats when they go, and setting the epoch back could make a lost surface look current again.
void DisplaySettings::resetSettings() {
    MutexLocker lock(m_mutex);
    for (DisplayMonitorSlot &s : m_slots) {
        s.abilities = kDdAbilityAll;
        s.budget = kDdDefaultVideoMemory;
        s.faults = 0;
    }
}

namespace {

// Applies to off-screen surfaces. It also keeps the pitch and byte arithmetic within 32 bits:
// 16384 pixels of 4 bytes give a pitch of 65600, and 16384 such rows take 1,074,790,400 bytes.
constexpr int32_t kMaxSurfaceSide = 16384;
constexpr int32_t kPitchAlign = 64;
constexpr int32_t kPitchGuard = 64;  // extra bytes per row, so code that ignores the pitch shows
// Starts each guid made by guidOf, and createDisplayDevice refuses a guid without it. Being
// nonzero, it also keeps monitor guids from being taken for the null guid of the default device.
constexpr uint8_t kGuidTag[4] = {'K', 'M', 'O', 'N'};
// A blit with a flag outside this set fails. kDdBltWait is accepted but changes nothing: a blit
// waits for a surface held by another thread with or without it.
constexpr uint32_t kKnownBltFlags = kDdBltWait | kDdBltColorFill;
constexpr uint64_t kRefreshHz = 60;
constexpr uint64_t kBlankMs = 1;
// Draws made outside the desktop lock that the desktop overtook, before one is made under it.
constexpr int kLayoutAttempts = 4;

// The host's settings and counters (display_settings.h), by their short names here.
using MonitorSlot = DisplayMonitorSlot;
using Registry = DisplaySettings;

// Working memory of the stretches, lent to one blit at a time: a blit on any thread takes one
// (made when none is free) and gives it back, so steady blitting allocates nothing and no two
// blits share one. (Not thread_local: a thread-local object with a destructor keeps the library
// mapped at dlclose, so its unload step would not run then.)
class ScratchPool {
public:
    static ScratchPool &instance();
    // Hands out the scratch returned last, with whatever its previous user left in it. The pool
    // grows to the largest number of stretches that ran at once.
    std::unique_ptr<StretchScratch> take() {
        {
            MutexLocker lock(m_mutex);
            if (!m_free.empty()) {
                std::unique_ptr<StretchScratch> scratch = std::move(m_free.back());
                m_free.pop_back();
                return scratch;
            }
        }
        // Allocated after the lock is released, so other blits can take or return a scratch
        // meanwhile.
        return std::make_unique<StretchScratch>();
    }
    // Called from ScratchLease's destructor, where an escaping exception would end the process, so
    // a failure to grow the list has to be absorbed here.
    void give(std::unique_ptr<StretchScratch> scratch) noexcept {
        MutexLocker lock(m_mutex);
        try {
            m_free.push_back(std::move(scratch));
        } catch (...) {
            // Out of memory for the list: this one is freed instead.
        }
    }

private:
    Mutex m_mutex;
    std::vector<std::unique_ptr<StretchScratch>> m_free KALMO_GUARDED_BY(m_mutex);
};

Resident<ScratchPool> g_scratchPool;

ScratchPool &ScratchPool::instance() { return g_scratchPool.get(); }

// One scratch for the length of a blit.
class ScratchLease {
public:
    // Taking in the constructor and giving back in the destructor returns the scratch on each way
    // out of a stretch, an exception included.
    ScratchLease() : m_scratch(ScratchPool::instance().take()) {}
    ~ScratchLease() { ScratchPool::instance().give(std::move(m_scratch)); }
    ScratchLease(const ScratchLease &) = delete;
    ScratchLease &operator=(const ScratchLease &) = delete;
    // The lease may be const while the scratch stays writable, which is how stretchPiece uses it.
    StretchScratch &operator*() const { return *m_scratch; }

private:
    std::unique_ptr<StretchScratch> m_scratch;
};

// ---- geometry -----------------------------------------------------------------------------

// A rectangle in 64 bits, so offsets and client-chosen edges never overflow.
struct Box {
    // Right and bottom are exclusive, and the default box is empty. The differences need the 64
    // bits: edges at the two ends of the int32_t range lie 4294967295 apart.
    int64_t left = 0, top = 0, right = 0, bottom = 0;
    int64_t width() const { return right - left; }
    int64_t height() const { return bottom - top; }
    bool empty() const { return width() <= 0 || height() <= 0; }
};

Box boxOf(const Rect &r) { return Box{r.left, r.top, r.right, r.bottom}; }

Box shifted(const Box &b, int64_t dx, int64_t dy) { return Box{b.left + dx, b.top + dy, b.right + dx, b.bottom + dy}; }

// Boxes that don't meet give the zero box instead of an inverted one: 0..10 and 20..30 would yield
// left 20 and right 10, which becomes Box{}.
Box intersectBox(const Box &a, const Box &b) {
    Box r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    return r.empty() ? Box{} : r;
}

// Shared edges count as inside. An inverted inner box can pass, for example 5..3 within 0..10, so
// lock and blt test empty() first.
bool inside(const Box &inner, const Box &outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

// Narrows without a check, so the edges must fit 32 bits. drawPrimary's pieces do: shifted back to
// the screen, each lies within a monitor's own Rect.
Rect rectOf(const Box &b) {
    return Rect{static_cast<int32_t>(b.left), static_cast<int32_t>(b.top), static_cast<int32_t>(b.right),
                static_cast<int32_t>(b.bottom)};
}

// ---- device identity and mode stamps ------------------------------------------------------

// Which monitor(s) a device draws on; copied into each of its surfaces.
struct Identity {
    bool isDefault = true;
    // The default device and a guid device of monitor 0 therefore share one slot, with its budget,
    // faults, counters and lose epoch.
    int32_t index = 0;              // settings and counters (the default device: 0)
    MonitorHandle monitor = nullptr;  // guid devices only
};

// Mode generations a surface was made under: every monitor for the default device, the own
// monitor for a guid device. Empty when the monitors could not be read.
using Stamp = std::vector<uint64_t>;

// Two monitors at generations 5 and 8 give {5, 8} for the default device. If the second moves to
// 9, or a monitor is added or removed, the vectors differ and surfaces stamped {5, 8} are no
// longer current.
Stamp currentStamp(const Identity &id) {
    Stamp stamp;
    MonitorInfo info;
    if (!id.isDefault) {
        if (getMonitorInfo(id.monitor, &info)) stamp.push_back(info.modeGeneration);
        return stamp;
    }
    for (int32_t i = 0;; ++i) {
        const MonitorHandle m = monitorAt(i);
        if (m == nullptr || !getMonitorInfo(m, &info)) break;
        stamp.push_back(info.modeGeneration);
    }
    return stamp;
}

// The default device has no monitor handle that could go stale, so it counts as alive at any time.
// A guid device is dead once its handle no longer resolves, and its methods then answer Generic.
bool deviceAlive(const Identity &id) {
    MonitorInfo info;
    return id.isDefault || getMonitorInfo(id.monitor, &info);
}

// ---- pixel formats ------------------------------------------------------------------------

// Our format descriptor: RGB depth (32, 24, 16, 15) or a FourCC with depth 0.
struct Format {
    int32_t depth = 32;
    uint32_t fourCC = 0;
    bool isFourCC() const { return fourCC != 0; }
    int32_t pixelBytes() const { return isFourCC() ? 2 : bytesPerPixel(depth); }
    // The FourCC formats store two pixels in four bytes, so an odd width rounds up to a whole
    // pair: 5 pixels take 12 bytes, not 10.
    int64_t rowBytes(int64_t width) const { return isFourCC() ? (width + 1) / 2 * 4 : width * pixelBytes(); }
};

// For a FourCC format the colour masks keep their defaults, and the 16 bits are the average per
// pixel.
DdPixelFormat publicFormat(const Format &f) {
    if (!f.isFourCC()) return rgbFormatOfDepth(f.depth);
    DdPixelFormat p;
    p.fourCC = f.fourCC;
    p.bitCount = 16;
    return p;
}

// The stretch's name for a source format.
StretchSource stretchSourceOf(const Format &f) {
    // Each last choice is a catch-all: a FourCC other than YUY2 is read as UYVY, and a depth other
    // than 32, 24 or 16 as 15. prepare admits just the two FourCC codes, so a new one needs a case
    // here too.
    if (f.isFourCC()) return f.fourCC == kFourCCYuy2 ? kStretchYuy2 : kStretchUyvy;
    if (f.depth == 32 || f.depth == 24) return f.depth == 32 ? kStretchRgb32 : kStretchRgb24;
    return f.depth == 16 ? kStretchRgb16 : kStretchRgb15;
}

// A readable rectangle of a source surface (held by the blitting thread).
struct SourceView {
    // Points at the surface's pixel (0, 0), not at the corner of rect as Plane's bits do, so
    // readers must add rect.left and rect.top themselves.
    const uint8_t *bits;
    int64_t pitch;
    Format format;
    Box rect;
};

// A writable area in destination-surface coordinates: a surface buffer or one monitor.
struct Plane {
    uint8_t *bits;   // pixel at (rect.left, rect.top)
    int64_t pitch;
    Format format;
    Box rect;
};

// Coordinates may be negative on the default device's primary. With rect.left at -1920 and 4-byte
// pixels, x = -1900 lands 80 bytes into its row. There is no range check: the point must lie
// within p.rect.
uint8_t *pixelAt(const Plane &p, int64_t x, int64_t y) {
    return p.bits + (y - p.rect.top) * p.pitch + (x - p.rect.left) * p.format.pixelBytes();
}

// Equal size and format: the stretch gives the source pixel itself, and packing an unpacked
// pixel only clears the bits no format keeps (32-bit padding byte, 5:5:5 top bit).
void copyPiece(const SourceView &src, const Box &dstRect, const Plane &plane, const Box &piece) {
    const int32_t bytes = plane.format.pixelBytes();
    const size_t n = static_cast<size_t>(piece.width()) * bytes;
    for (int64_t y = piece.top; y < piece.bottom; ++y) {
        // The offset is measured from dstRect, not from piece, so a clipped piece skips the same
        // part of the source. With dstRect.top 100 and src.rect.top 10, destination row 105 reads
        // source row 15.
        const uint8_t *s = src.bits + (src.rect.top + y - dstRect.top) * src.pitch +
                           (src.rect.left + piece.left - dstRect.left) * bytes;
        uint8_t *d = pixelAt(plane, piece.left, y);
        std::memcpy(d, s, n);
        // The bits to clear sit in the last byte of each little-endian pixel, at offset 3 of 4 or
        // 1 of 2. Depths 24 and 16 use all their bits and need no pass.
        if (plane.format.depth == 32)
            for (size_t k = 3; k < n; k += 4) d[k] = 0;
        else if (plane.format.depth == 15)
            for (size_t k = 1; k < n; k += 2) d[k] &= 0x7F;
    }
}

// Draws the part `piece` of the destination rectangle dstRect, stretched from src: each row is
// made in the plane's format straight into the plane, with the blit's own scratch memory for the
// source rows. (A primary's plane is its staging buffer, so no desktop lock is held meanwhile.)
void stretchPiece(const SourceView &src, const Box &dstRect, const Plane &plane, const Box &piece) {
    // Only RGB of equal depth and size can be copied byte for byte. A FourCC source goes through
    // the stretch even at equal size, since it has to be converted to RGB.
    if (!src.format.isFourCC() && src.format.depth == plane.format.depth && src.rect.width() == dstRect.width() &&
        src.rect.height() == dstRect.height()) {
        copyPiece(src, dstRect, plane, piece);
        return;
    }
    const StretchSourceRect source{src.bits,     src.pitch,        stretchSourceOf(src.format), src.rect.left,
                                   src.rect.top, src.rect.width(), src.rect.height()};
    const ScratchLease scratch;
    // The scale comes from the whole destination rectangle, and the piece only selects columns and
    // rows of it. Scaling each piece by itself would break the picture where two monitors meet.
    StretchSpan span(StretchBestRows(), source, dstRect.width(), dstRect.height(), piece.left - dstRect.left,
                     static_cast<int32_t>(piece.width()), plane.format.depth, *scratch);
    for (int64_t y = piece.top; y < piece.bottom; ++y) span.rowInto(y - dstRect.top, pixelAt(plane, piece.left, y));
}

// Writes the same pixel bytes over `piece`.
void fillPiece(const Plane &plane, const Box &piece, const uint8_t *pixel) {
    // The pixel must already be in the plane's format, with at least pixelBytes() bytes readable.
    const int32_t bytes = plane.format.pixelBytes();
    for (int64_t y = piece.top; y < piece.bottom; ++y) {
        uint8_t *d = pixelAt(plane, piece.left, y);
        for (int64_t x = 0; x < piece.width(); ++x, d += bytes) std::memcpy(d, pixel, bytes);
    }
}

// Writes the low byte first and drops what doesn't fit: 0x12345678 in 2 bytes becomes 78 56.
void littleEndian(uint32_t value, int32_t bytes, uint8_t *out) {
    for (int32_t k = 0; k < bytes; ++k) out[k] = static_cast<uint8_t>(value >> (8 * k));
}

// What one blit or fill writes: either a stretch from src or a constant colour.
struct Paint {
    const SourceView *src = nullptr;  // null: fill
    uint32_t fill = 0;
    // Off-screen fills write the value's low bytes as they are; a primary's value is a pixel of
    // fillFormat, repacked for each monitor.
    bool repackFill = false;
    // Read only when repackFill is set.
    Format fillFormat;
};

// dstRect is the whole destination and sets the scale of a stretch; piece is the part to write,
// and must lie inside the plane. A fill ignores dstRect.
void paintPiece(const Paint &paint, const Box &dstRect, const Plane &plane, const Box &piece) {
    if (piece.empty()) return;
    if (paint.src != nullptr) {
        stretchPiece(*paint.src, dstRect, plane, piece);
        return;
    }
    uint8_t pixel[4] = {};
    if (!paint.repackFill) {
        littleEndian(paint.fill, plane.format.pixelBytes(), pixel);
    } else {
        uint8_t given[4];
        littleEndian(paint.fill, 4, given);
        // On a primary whose first monitor is 16-bit, a fill of 0xF800 is read as 5:6:5 red and
        // then packed again as red for a 32-bit second monitor. Writing its raw bytes there would
        // give another colour.
        packPixel(plane.format.depth, unpackPixel(paint.fillFormat.depth, given), pixel);
    }
    fillPiece(plane, piece, pixel);
}

// ---- surfaces -----------------------------------------------------------------------------

class Clipper final : public DdClipper {
public:
    // Stores the handle unchecked; drawPrimary judges it at each draw. A null handle makes the
    // draw fail with NoClipperWindow, while an unknown or hidden window makes it succeed without
    // drawing.
    DdResult setWindow(WindowHandle window) override {
        m_window.store(window);
        return DdResult::Ok;
    }
    WindowHandle window() const override { return m_window.load(); }

private:
    // Atomic because one thread may set the window while another thread's blit reads it.
    std::atomic<WindowHandle> m_window{nullptr};
};

// All that is settled before a Surface exists. Device::prepare fills in identity, stamp, geometry
// and format; createSurface then decides the memory kind, the charge and the lose epoch under the
// registry lock.
struct SurfaceSetup {
    Identity id;
    Stamp stamp;
    bool primary = false;
    bool video = false;
    Format format;
    int32_t width = 0, height = 0;
    int32_t pitch = 0;
    // The amount charged to the slot's budget, which the destructor gives back. It is 0 for a
    // primary and for system memory.
    uint64_t videoBytes = 0;
    Box screen;  // primary: its area in virtual-screen coordinates
    uint64_t loseEpoch = 0;
};

class Surface final : public DdSurface {
public:
    // Only an off-screen surface gets pixel memory, zeroed. m_seenLoseEpoch reads m_setup, so
    // m_setup must stay declared before it. If the allocation throws, the destructor doesn't run,
    // and createSurface returns the counts instead.
    explicit Surface(SurfaceSetup setup) : m_setup(std::move(setup)), m_seenLoseEpoch(m_setup.loseEpoch) {
        if (!m_setup.primary) m_pixels.assign(static_cast<size_t>(m_setup.pitch) * m_setup.height, 0);
    }
    // Gives back what createSurface counted, on the same slot index and with the same byte count.
    ~Surface() override {
        Registry &registry = Registry::instance();
        MutexLocker lock(registry.mutex());
        DisplayStats &stats = registry.slotLocked(m_setup.id.index).stats;
        --stats.surfaces;
        stats.videoBytes -= m_setup.videoBytes;
    }

    DdResult lock(const Rect *rect, DdLocked *out) override;
    DdResult unlock() override;
    DdResult blt(const Rect *dstRect, DdSurface *src, const Rect *srcRect, uint32_t flags, uint32_t fill,
                 uint64_t *written) override;
    DdResult restore() override;
    DdResult getCaps(uint32_t *caps) override;
    DdResult getPixelFormat(DdPixelFormat *out) override;
    DdResult setClipper(std::shared_ptr<DdClipper> clipper) override;
    int32_t width() const override { return m_setup.width; }
    int32_t height() const override { return m_setup.height; }

private:
    friend class HoldPair;

    // The default device's primary is addressed in virtual-screen coordinates (its left and top
    // are negative when a monitor lies left of or above the primary monitor); every other
    // surface from 0, 0.
    Box bounds() const {
        if (m_setup.primary && m_setup.id.isDefault) return m_setup.screen;
        return Box{0, 0, m_setup.width, m_setup.height};
    }
    // The monitors' modes are still those of the surface's making. Read again only after the
    // window system's generation moved (asked for every picture).
    bool modeCurrent() const {
        // Read before the stamps are compared. If the desktop changes during the comparison, the
        // value stored below is already out of date and the next call compares again; read
        // afterwards, it could hide that change. A mismatch isn't cached.
        const uint64_t generation = windowSystemGeneration();
        if (m_modeCurrentAt.load(std::memory_order_relaxed) == generation) return true;
        if (currentStamp(m_setup.id) != m_setup.stamp) return false;
        m_modeCurrentAt.store(generation, std::memory_order_relaxed);
        return true;
    }
    bool lost() const;
    // The surface's exclusive hold, taken by Lock and for the length of a blit.
    DdResult acquire();
    void release();
    bool heldByMe();
    // Both add the pixels they write to *written.
    DdResult drawOffscreen(const Box &dst, const Paint &paint, uint64_t *written);
    DdResult drawPrimary(const Box &dst, const Paint &paint, uint64_t *written);

    const SurfaceSetup m_setup;
    // Sized once in the constructor, so the pointer that lock hands out stays valid while the
    // surface lives. Empty for a primary.
    std::vector<uint8_t> m_pixels;
    std::vector<uint8_t> m_staging;  // a primary's pieces between painting and writing; under the hold
    uint64_t m_seenLoseEpoch;  // guarded by the registry lock
    mutable std::atomic<uint64_t> m_modeCurrentAt{0};  // a generation modeCurrent saw current

    // ---- Under the hold mutex: who holds the surface (Lock, a blit) ----
    Mutex m_holdMutex;
    ConditionVariable m_holdFree;
    bool m_held KALMO_GUARDED_BY(m_holdMutex) = false;
    std::thread::id m_holder KALMO_GUARDED_BY(m_holdMutex);

    // ---- Under the clipper mutex ----
    Mutex m_clipperMutex;
    std::shared_ptr<DdClipper> m_clipper KALMO_GUARDED_BY(m_clipperMutex);
};

// A surface is lost when loseSurfaces has raised the slot's epoch or when a monitor's mode
// generation has moved. The registry lock is dropped before the window system is asked. restore
// can undo the first kind only.
bool Surface::lost() const {
    {
        Registry &registry = Registry::instance();
        MutexLocker lock(registry.mutex());
        if (registry.slotLocked(m_setup.id.index).loseEpoch != m_seenLoseEpoch) return true;
    }
    return !modeCurrent();
}

// Blocks while another thread holds the surface. When the caller itself is the holder it returns
// SurfaceBusy, because that wait could never end.
DdResult Surface::acquire() {
    UniqueLocker lock(m_holdMutex);
    if (m_held && m_holder == std::this_thread::get_id()) return DdResult::SurfaceBusy;
    m_holdFree.wait(lock, [this]() KALMO_REQUIRES(m_holdMutex) { return !m_held; });
    m_held = true;
    m_holder = std::this_thread::get_id();
    return DdResult::Ok;
}

void Surface::release() {
    {
        MutexLocker lock(m_holdMutex);
        m_held = false;
        m_holder = std::thread::id();
    }
    // Notified after the mutex is released, so a woken thread doesn't at once block on it.
    m_holdFree.notifyAll();
}

bool Surface::heldByMe() {
    MutexLocker lock(m_holdMutex);
    return m_held && m_holder == std::this_thread::get_id();
}

// Holds one or two surfaces for a blit, taken in address order so two blits never deadlock.
class HoldPair {
public:
    // std::less orders any two pointers, which the built-in comparison doesn't promise for
    // unrelated objects. b is null for a fill. The two must differ, or the second acquire would
    // find the surface busy with this very thread.
    HoldPair(Surface *a, Surface *b) {
        if (b != nullptr && std::less<Surface *>()(b, a)) std::swap(a, b);
        m_first = a;
        m_second = b;
    }
    // Releases just the holds that take obtained, so a failed take doesn't free a hold the thread
    // got earlier through lock.
    ~HoldPair() {
        if (m_taken >= 2) m_second->release();
        if (m_taken >= 1) m_first->release();
    }
    // Both surfaces are checked before either is acquired. Otherwise a thread that had locked the
    // second one could wait for the first while its owner waits for the second. If the second
    // acquire fails, m_taken stays 1 and the destructor releases the first.
    DdResult take() {
        if (m_first->heldByMe() || (m_second != nullptr && m_second->heldByMe())) return DdResult::SurfaceBusy;
        if (DdResult r = m_first->acquire(); r != DdResult::Ok) return r;
        m_taken = 1;
        if (m_second == nullptr) return DdResult::Ok;
        if (DdResult r = m_second->acquire(); r != DdResult::Ok) return r;
        m_taken = 2;
        return DdResult::Ok;
    }

private:
    Surface *m_first;
    Surface *m_second;
    int m_taken = 0;
};

// Success leaves the surface held until unlock, and blits by other threads wait meanwhile; a
// failure leaves no hold behind. A primary is refused because it has no pixel memory to point at.
DdResult Surface::lock(const Rect *rect, DdLocked *out) {
    if (out == nullptr) return DdResult::InvalidParams;
    if (m_setup.primary) return DdResult::Unsupported;
    const Box area = rect != nullptr ? boxOf(*rect) : bounds();
    if (area.empty() || !inside(area, bounds())) return DdResult::InvalidRect;
    if (DdResult r = acquire(); r != DdResult::Ok) return r;
    // Checked once the hold is taken, since the surface may have been lost while this thread
    // waited for it.
    if (lost()) {
        release();
        return DdResult::SurfaceLost;
    }
    // With a pitch of 320 and 2-byte pixels, left 10 and top 2 give 2 * 320 + 10 * 2 = 660 bytes.
    // The pitch reported is that of the whole surface, whatever the rectangle.
    out->bits = m_pixels.data() + area.top * m_setup.pitch + area.left * m_setup.format.pixelBytes();
    out->pitch = m_setup.pitch;
    out->width = static_cast<int32_t>(area.width());
    out->height = static_cast<int32_t>(area.height());
    out->format = publicFormat(m_setup.format);
    return DdResult::Ok;
}

DdResult Surface::unlock() {
    {
        MutexLocker lock(m_holdMutex);
        if (!m_held) return DdResult::NotLocked;
    }
    release();
    return DdResult::Ok;
}

// Clears a loss made by loseSurfaces by adopting the current epoch; the pixels stay as they are.
// After a mode change it returns WrongMode each time, because the stamp is fixed at creation, and
// the surface has to be made anew.
DdResult Surface::restore() {
    if (!modeCurrent()) return DdResult::WrongMode;
    Registry &registry = Registry::instance();
    MutexLocker lock(registry.mutex());
    m_seenLoseEpoch = registry.slotLocked(m_setup.id.index).loseEpoch;
    return DdResult::Ok;
}

DdResult Surface::getCaps(uint32_t *caps) {
    // A primary reports video memory, as prepare sets video for it, though none of the budget is
    // charged.
    if (caps == nullptr) return DdResult::InvalidParams;
    *caps = (m_setup.primary ? kDdSurfacePrimary : 0) |
            (m_setup.video ? kDdSurfaceVideoMemory : kDdSurfaceSystemMemory);
    return DdResult::Ok;
}

DdResult Surface::getPixelFormat(DdPixelFormat *out) {
    if (out == nullptr) return DdResult::InvalidParams;
    *out = publicFormat(m_setup.format);
    return DdResult::Ok;
}

// A null clipper removes the clipping, after which drawPrimary again requires the destination to
// lie inside the surface.
DdResult Surface::setClipper(std::shared_ptr<DdClipper> clipper) {
    if (!m_setup.primary) return DdResult::InvalidParams;
    MutexLocker lock(m_clipperMutex);
    m_clipper = std::move(clipper);
    return DdResult::Ok;
}

// Nothing is clipped here, so dst serves both as the whole destination and as the piece to paint.
// The caller must hold the surface.
DdResult Surface::drawOffscreen(const Box &dst, const Paint &paint, uint64_t *written) {
    if (!inside(dst, bounds())) return DdResult::InvalidRect;
    const Plane plane{m_pixels.data(), m_setup.pitch, m_setup.format, bounds()};
    paintPiece(paint, dst, plane, dst);
    *written += static_cast<uint64_t>(dst.width() * dst.height());
    return DdResult::Ok;
}

// Splits the visible part of dst into one piece per monitor, paints the pieces in the staging
// buffer, and writes them to the desktop together. The caller must hold the surface, which is what
// keeps m_staging to one draw. A draw with nothing visible returns Ok and leaves *written at 0.
DdResult Surface::drawPrimary(const Box &dst, const Paint &paint, uint64_t *written) {
    WindowHandle clipWindow = nullptr;
    bool clipped = false;
    {
        // The lock covers only the reading of the clipper and its window, so it isn't held while
        // painting.
        MutexLocker lock(m_clipperMutex);
        if (m_clipper) {
            clipped = true;
            clipWindow = m_clipper->window();
            if (clipWindow == nullptr) return DdResult::NoClipperWindow;
        }
    }
    // Without a clipper a destination that sticks out is an error; with one it is cut to the
    // surface and the window below.
    if (!clipped && !inside(dst, bounds())) return DdResult::InvalidRect;
    // Screen position of surface (0, 0).
    const int64_t ox = m_setup.id.isDefault ? 0 : m_setup.screen.left;
    // For a guid device whose monitor starts at x = 1920, surface x 10 is screen x 1930. The
    // default device's primary already uses screen coordinates, so its offset is 0.
    const int64_t oy = m_setup.id.isDefault ? 0 : m_setup.screen.top;
    // The pixels are made with no desktop lock held, in the monitors' formats, then written
    // under each monitor's pixel lock; should the desktop change in between, the draw lays out
    // and paints again, and after a few tries paints under the lock, where nothing changes.
    Desktop &desktop = Desktop::instance();
    // Attempts 0 to 3 paint without the desktop lock and may be overtaken; attempt 4 holds it
    // throughout and can't be, so the loop ends there at the latest.
    for (int attempt = 0;; ++attempt) {
        std::optional<Desktop::PixelAccess> access;
        if (attempt == kLayoutAttempts) access.emplace(desktop);
        // With the access alive the layout must come from it: Desktop::layout is a window-system
        // call, and none may be made on this thread meanwhile.
        const Desktop::Layout layout = access ? access->layout(clipWindow) : desktop.layout(clipWindow);
        // The monitors must still be the ones this surface was made on.
        std::vector<size_t> targets;
        if (m_setup.id.isDefault) {
            // blt has already checked for loss, but the desktop may have changed since. Both the
            // number of monitors and each generation, in order, must match the stamp.
            if (layout.monitors.size() != m_setup.stamp.size()) return DdResult::SurfaceLost;
            for (size_t i = 0; i < layout.monitors.size(); ++i) {
                if (layout.monitors[i].modeGeneration != m_setup.stamp[i]) return DdResult::SurfaceLost;
                targets.push_back(i);
            }
        } else {
            // A layout carries no monitor handles, so a guid device's monitor is recognised by the
            // mode generation in its stamp.
            for (size_t i = 0; i < layout.monitors.size(); ++i)
                if (!m_setup.stamp.empty() && layout.monitors[i].modeGeneration == m_setup.stamp[0]) targets.push_back(i);
            if (targets.empty()) return DdResult::SurfaceLost;
        }
        Box visible = intersectBox(dst, bounds());
        if (clipped) {
            // A hidden or vanished window isn't an error: there is just nothing to draw.
            if (!layout.windowKnown || !layout.windowVisible) return DdResult::Ok;
            // The window's rectangle is in screen coordinates and is shifted into those of the
            // surface before it is intersected.
            visible = intersectBox(visible, shifted(boxOf(layout.window), -ox, -oy));
        }
        if (visible.empty()) return DdResult::Ok;
        // Each monitor's piece in the staging buffer, one after another.
        struct Piece {
            size_t monitor;
            // In surface coordinates; shifted by (ox, oy) when handed to the desktop.
            Box box;
            size_t offset, pitch;
        };
        std::vector<Piece> pieces;
        size_t bytes = 0;
        for (size_t i : targets) {
            const Desktop::MonitorLayout &m = layout.monitors[i];
            // With two monitors side by side, each 1920 wide, a visible span of 1900..1940 becomes
            // 1900..1920 on the first and 1920..1940 on the second. Parts of the bounding box that
            // no monitor covers end up in no piece.
            const Box piece = intersectBox(visible, shifted(boxOf(m.rect), -ox, -oy));
            if (piece.empty()) continue;
            const size_t pitch = static_cast<size_t>(piece.width()) * static_cast<size_t>(bytesPerPixel(m.bpp));
            pieces.push_back(Piece{i, piece, bytes, pitch});
            bytes += pitch * static_cast<size_t>(piece.height());
        }
        // Grown to the full size before the loop below takes pointers into it, since a later
        // resize could move the buffer under the rows already listed. It isn't shrunk, so the next
        // draw of this size allocates nothing for it.
        if (m_staging.size() < bytes) m_staging.resize(bytes);
        std::vector<Desktop::Rows> rows;
        for (const Piece &piece : pieces) {
            const Plane plane{m_staging.data() + piece.offset, static_cast<int64_t>(piece.pitch),
                              Format{layout.monitors[piece.monitor].bpp, 0}, piece.box};
            // The whole dst is passed along with the piece, so the pieces on all monitors share
            // one scale.
            paintPiece(paint, dst, plane, piece.box);
            rows.push_back(Desktop::Rows{piece.monitor, rectOf(shifted(piece.box, ox, oy)),
                                         m_staging.data() + piece.offset, piece.pitch});
        }
        if (access) {
            access->write(rows);
        } else if (!desktop.commit(layout.generation, rows)) {
            // The desktop changed after the layout was read and nothing was written. The pieces
            // are discarded, and the next attempt starts from a new layout.
            continue;
        }
        // Counted only after the write went through, so abandoned attempts add nothing.
        for (const Piece &piece : pieces) *written += static_cast<uint64_t>(piece.box.width() * piece.box.height());
        return DdResult::Ok;
    }
}

DdResult Surface::blt(const Rect *dstRect, DdSurface *srcBase, const Rect *srcRect, uint32_t flags, uint32_t fill,
                      uint64_t *written) {
    // Lets the rest of the blit use the pointer without testing it. The count is zeroed before the
    // first check, so a failed blit reports 0.
    uint64_t ignored = 0;
    if (written == nullptr) written = &ignored;
    *written = 0;
    if ((flags & ~kKnownBltFlags) != 0) return DdResult::InvalidParams;
    // A fill takes precedence: the source surface and its rectangle are then ignored.
    const bool isFill = (flags & kDdBltColorFill) != 0;
    const Box dst = dstRect != nullptr ? boxOf(*dstRect) : bounds();
    if (dst.empty()) return DdResult::InvalidRect;
    Surface *src = nullptr;
    Box srcBox;
    if (!isFill) {
        src = dynamic_cast<Surface *>(srcBase);
        // The cast also gives null for a surface of another implementation. A surface can't be its
        // own source: HoldPair needs two different ones, and copyPiece's memcpy doesn't allow
        // overlapping memory.
        if (src == nullptr || src == this) return DdResult::InvalidParams;
        // A primary has no pixel memory to read from, and the stretch writes RGB only. A FourCC
        // surface can still be the target of a fill.
        if (src->m_setup.primary || m_setup.format.isFourCC()) return DdResult::Unsupported;
        if (src->m_setup.format.isFourCC()) {
            Registry &registry = Registry::instance();
            MutexLocker lock(registry.mutex());
            // The ability is looked up in the destination's slot, not the source's.
            if ((registry.slotLocked(m_setup.id.index).abilities & kDdAbilityFourCC) == 0)
                return DdResult::Unsupported;
        }
        srcBox = srcRect != nullptr ? boxOf(*srcRect) : src->bounds();
        if (srcBox.empty() || !inside(srcBox, src->bounds())) return DdResult::InvalidRect;
    }
    // A primary's bounds are left to drawPrimary, because there they depend on whether a clipper
    // is set.
    if (!m_setup.primary && !inside(dst, bounds())) return DdResult::InvalidRect;
    HoldPair hold(this, src);
    if (DdResult r = hold.take(); r != DdResult::Ok) return r;
    // Checked under the holds, since waiting for them can take long enough for a surface to be
    // lost.
    if (lost() || (src != nullptr && src->lost())) return DdResult::SurfaceLost;
    // Declared at this level because paint keeps a pointer to it until the draw is done.
    SourceView view{};
    Paint paint;
    if (src != nullptr) {
        view = SourceView{src->m_pixels.data(), src->m_setup.pitch, src->m_setup.format, srcBox};
        paint.src = &view;
    }
    paint.fill = fill;
    paint.repackFill = m_setup.primary;
    paint.fillFormat = m_setup.format;
    return m_setup.primary ? drawPrimary(dst, paint, written) : drawOffscreen(dst, paint, written);
}

// ---- devices ------------------------------------------------------------------------------

int32_t pitchOf(const Format &f, int32_t width) {
    // Rounds the row up to a multiple of 64 and adds the guard. 100 pixels of 2 bytes take 200,
    // rounded to 256, for a pitch of 320.
    const int64_t row = f.rowBytes(width);
    return static_cast<int32_t>((row + kPitchAlign - 1) / kPitchAlign * kPitchAlign + kPitchGuard);
}

// The default device's primary: the bounding box of every monitor, or false if unreadable.
bool defaultGeometry(Box *screen, int32_t *depth) {
    MonitorInfo info;
    bool any = false;
    Box box;
    for (int32_t i = 0;; ++i) {
        const MonitorHandle m = monitorAt(i);
        if (m == nullptr || !getMonitorInfo(m, &info)) break;
        const Box r = boxOf(info.rect);
        if (!any) {
            // The first monitor also sets the depth, which becomes the format of the default
            // device's primary and of its off-screen RGB surfaces.
            box = r;
            *depth = info.bpp;
        } else {
            // {0, 0, 1920, 1080} joined with {-1280, 0, 0, 1024} gives {-1280, 0, 1920, 1080},
            // 3200 wide.
            box = Box{std::min(box.left, r.left), std::min(box.top, r.top), std::max(box.right, r.right),
                      std::max(box.bottom, r.bottom)};
        }
        any = true;
    }
    *screen = box;
    // prepare stores the primary's width and height as int32_t, so a larger bounding box is
    // refused instead of being cut.
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    return any && box.width() <= kMax && box.height() <= kMax;
}

// Surfaces copy the device's identity and keep no reference to it, so they can outlive it. The
// device in turn tracks them through weak pointers, and doesn't keep them alive.
class Device final : public DdDevice {
public:
    explicit Device(Identity id) : m_id(id) {}
    ~Device() override {
        Registry &registry = Registry::instance();
        MutexLocker lock(registry.mutex());
        --registry.slotLocked(m_id.index).stats.devices;
    }

    // Only checks that the window exists; neither the device nor its surfaces remember it.
    DdResult setCooperativeLevel(WindowHandle window) override {
        if (!deviceAlive(m_id)) return DdResult::Generic;
        Rect rect;
        return getWindowRect(window, &rect) ? DdResult::Ok : DdResult::InvalidParams;
    }

    DdResult getCaps(DdCaps *out) override {
        if (out == nullptr) return DdResult::InvalidParams;
        if (!deviceAlive(m_id)) return DdResult::Generic;
        uint32_t abilities = 0;
        {
            Registry &registry = Registry::instance();
            MutexLocker lock(registry.mutex());
            abilities = registry.slotLocked(m_id.index).abilities;
        }
        *out = DdCaps{};
        // Of these abilities blt consults only the FourCC one. Clearing the stretch bits changes
        // what is reported here, while stretch blits go on working.
        if ((abilities & kDdAbilityFourCC) != 0) out->caps |= kDdCapsBltFourCC;
        if ((abilities & kDdAbilityBltStretch) != 0) out->caps |= kDdCapsBltStretch;
        if ((abilities & kDdAbilityStretchX) != 0) out->fxCaps |= kDdFxCapsStretchX;
        if ((abilities & kDdAbilityStretchY) != 0) out->fxCaps |= kDdFxCapsStretchY;
        return DdResult::Ok;
    }

    DdResult createSurface(const DdSurfaceDesc &desc, std::shared_ptr<DdSurface> *out) override;

    // The clipper has no effect until setClipper attaches it to a primary.
    DdResult createClipper(std::shared_ptr<DdClipper> *out) override {
        if (out == nullptr) return DdResult::InvalidParams;
        if (!deviceAlive(m_id)) return DdResult::Generic;
        {
            Registry &registry = Registry::instance();
            MutexLocker lock(registry.mutex());
            if ((registry.slotLocked(m_id.index).faults & kDdFailClipper) != 0) return DdResult::Generic;
        }
        *out = std::make_shared<Clipper>();
        return DdResult::Ok;
    }

    // Works on strong references collected beforehand, so the list's mutex isn't held during the
    // restores and no surface vanishes midway. One surface in the wrong mode doesn't stop the
    // others, but it decides the result.
    DdResult restoreAllSurfaces() override {
        if (!deviceAlive(m_id)) return DdResult::Generic;
        DdResult result = DdResult::Ok;
        for (const std::shared_ptr<Surface> &s : liveSurfaces())
            if (s->restore() == DdResult::WrongMode) result = DdResult::WrongMode;
        return result;
    }

    // A 60 Hz period isn't a whole number of milliseconds, so the tick is multiplied by the rate
    // instead of being divided by a period. The remainder moves by 60 per tick and is compared
    // with 60, which marks one tick in each period: tick 17 gives 1020 % 1000 = 20, inside the
    // blank, while tick 16 gives 960, outside.
    DdResult getVerticalBlankStatus(bool *inBlank) override {
        if (inBlank == nullptr) return DdResult::InvalidParams;
        if (!deviceAlive(m_id)) return DdResult::Generic;
        *inBlank = (uint64_t{tickCount()} * kRefreshHz) % 1000 < kBlankMs * kRefreshHz;
        return DdResult::Ok;
    }

    DdResult waitForVerticalBlank(uint32_t flags) override {
        if (flags != 1) return DdResult::Unsupported;
        if (!deviceAlive(m_id)) return DdResult::Generic;
        const uint32_t start = tickCount();
        const uint64_t period = uint64_t{start} * kRefreshHz / 1000;
        // Rounded up to a whole tick. From tick 20 the period number is 1, so the next period
        // starts at (2000 + 59) / 60 = 34, leaving 14 ms to wait.
        const uint64_t nextStart = ((period + 1) * 1000 + kRefreshHz - 1) / kRefreshHz;  // first ms of the next period
        const uint32_t remaining = static_cast<uint32_t>(nextStart - start);
        // Sleeps again if a sleep ends early. The unsigned subtraction gives the right elapsed
        // time even when the tick counter wraps.
        for (uint32_t elapsed = 0; elapsed < remaining; elapsed = tickCount() - start) sleepMs(remaining - elapsed);
        return DdResult::Ok;
    }

private:
    // Drops the entries of released surfaces.
    void pruneLocked() KALMO_REQUIRES(m_surfacesMutex) {
        auto end = std::remove_if(m_surfaces.begin(), m_surfaces.end(),
                                  [](const std::weak_ptr<Surface> &w) { return w.expired(); });
        m_surfaces.erase(end, m_surfaces.end());
    }
    std::vector<std::shared_ptr<Surface>> liveSurfaces() {
        MutexLocker lock(m_surfacesMutex);
        pruneLocked();
        std::vector<std::shared_ptr<Surface>> live;
        // An entry may expire right after the pruning, because owners release surfaces without
        // taking this mutex, so each lock() result is still tested.
        for (const std::weak_ptr<Surface> &w : m_surfaces)
            if (std::shared_ptr<Surface> s = w.lock()) live.push_back(std::move(s));
        return live;
    }
    DdResult prepare(const DdSurfaceDesc &desc, SurfaceSetup *setup);

    const Identity m_id;
    Mutex m_surfacesMutex;
    std::vector<std::weak_ptr<Surface>> m_surfaces KALMO_GUARDED_BY(m_surfacesMutex);  // for restoreAllSurfaces; not owning
};

// Geometry, format and stamp of a new surface, read from the monitors before any budget is taken.
DdResult Device::prepare(const DdSurfaceDesc &desc, SurfaceSetup *setup) {
    setup->id = m_id;
    setup->primary = desc.primary;
    int32_t depth = 32;
    Box screen;
    if (m_id.isDefault) {
        if (!defaultGeometry(&screen, &depth)) return DdResult::Generic;
    } else {
        MonitorInfo info;
        if (!getMonitorInfo(m_id.monitor, &info)) return DdResult::Generic;
        screen = boxOf(info.rect);
        depth = info.bpp;
    }
    setup->stamp = currentStamp(m_id);
    // Without a stamp the surface could not be matched to its monitors at draw time.
    if (setup->stamp.empty()) return DdResult::Generic;
    // A primary takes its size and format from the monitors; the size, FourCC and memory kind in
    // desc are ignored. Its pitch stays 0, as it has no pixel memory.
    if (desc.primary) {
        setup->screen = screen;
        setup->width = static_cast<int32_t>(screen.width());
        setup->height = static_cast<int32_t>(screen.height());
        setup->format = Format{depth, 0};
        setup->video = true;
        return DdResult::Ok;
    }
    if (desc.width < 1 || desc.width > kMaxSurfaceSide || desc.height < 1 || desc.height > kMaxSurfaceSide)
        return DdResult::InvalidParams;
    if (desc.fourCC != 0 && desc.fourCC != kFourCCYuy2 && desc.fourCC != kFourCCUyvy) return DdResult::InvalidParams;
    if (desc.memory != DdMemory::Any && desc.memory != DdMemory::Video && desc.memory != DdMemory::System)
        return DdResult::InvalidParams;
    setup->width = desc.width;
    setup->height = desc.height;
    // The caller can't choose an RGB depth: off-screen surfaces get the monitor's, so copies from
    // them to the primary need no conversion when the sizes match.
    setup->format = desc.fourCC != 0 ? Format{0, desc.fourCC} : Format{depth, 0};
    setup->pitch = pitchOf(setup->format, desc.width);
    return DdResult::Ok;
}

// Counts the surface under the registry lock first and builds it afterwards, so that two threads
// can't both claim the last of the budget and the pixel allocation doesn't happen under that lock.
DdResult Device::createSurface(const DdSurfaceDesc &desc, std::shared_ptr<DdSurface> *out) {
    if (out == nullptr) return DdResult::InvalidParams;
    if (!deviceAlive(m_id)) return DdResult::Generic;
    SurfaceSetup setup;
    if (DdResult r = prepare(desc, &setup); r != DdResult::Ok) return r;
    {
        Registry &registry = Registry::instance();
        MutexLocker lock(registry.mutex());
        MonitorSlot &slot = registry.slotLocked(m_id.index);
        if (desc.primary) {
            if ((slot.faults & kDdFailPrimary) != 0) return DdResult::Generic;
        } else {
            const uint32_t fourCC = setup.format.fourCC;
            if ((fourCC == kFourCCYuy2 && (slot.faults & kDdFailYuy2) != 0) ||
                (fourCC == kFourCCUyvy && (slot.faults & kDdFailUyvy) != 0))
                return DdResult::Generic;
            const uint64_t bytes = uint64_t{static_cast<uint32_t>(setup.pitch)} * static_cast<uint32_t>(setup.height);
            // The subtraction happens only when bytes is within the budget, so it can't wrap, and
            // no sum can overflow. With a budget of 1000 and 700 in use, 400 more don't fit: 700
            // <= 600 is false.
            const bool fits = bytes <= slot.budget && slot.stats.videoBytes <= slot.budget - bytes;
            const bool failing = fourCC == 0 && (slot.faults & kDdFailRgbVideo) != 0;
            // A caller who insists on video memory gets an error; with DdMemory::Any the surface
            // falls back to system memory below.
            if (desc.memory == DdMemory::Video) {
                if (failing) return DdResult::Generic;
                if (!fits) return DdResult::OutOfVideoMemory;
            }
            setup.video = desc.memory != DdMemory::System && fits && !failing;
            if (setup.video) setup.videoBytes = bytes;
        }
        // Recorded in the same locked section as the counts. A loseSurfaces call that comes before
        // the surface is finished therefore still makes it lost.
        setup.loseEpoch = slot.loseEpoch;
        slot.stats.videoBytes += setup.videoBytes;
        ++slot.stats.surfaces;
    }
    std::shared_ptr<Surface> surface;
    try {
        // Passed by copy, because the handler below still needs setup.videoBytes.
        surface = std::make_shared<Surface>(setup);
    } catch (...) {
        // The counters were taken for this surface; give them back.
        Registry &registry = Registry::instance();
        MutexLocker lock(registry.mutex());
        MonitorSlot &slot = registry.slotLocked(m_id.index);
        slot.stats.videoBytes -= setup.videoBytes;
        --slot.stats.surfaces;
        throw;
    }
    {
        MutexLocker lock(m_surfacesMutex);
        pruneLocked();
        // If this throws, the surface is destroyed on the way out and its destructor returns the
        // counts.
        m_surfaces.push_back(surface);
    }
    *out = std::move(surface);
    return DdResult::Ok;
}

// Layout: tag in bytes 0 to 3, index in 4 to 7, handle value in 8 to 15, all low byte first, so
// index 1 reads 01 00 00 00. Including the handle makes an old guid stop matching once its monitor
// has a new one.
void guidOf(int32_t index, MonitorHandle monitor, DdGuid *guid) {
    *guid = DdGuid{};
    std::memcpy(guid->bytes, kGuidTag, 4);
    littleEndian(static_cast<uint32_t>(index), 4, guid->bytes + 4);
    // Widened to 64 bits so that the shift by 32 below is defined where pointers have only 32.
    const uint64_t value = reinterpret_cast<uintptr_t>(monitor);
    littleEndian(static_cast<uint32_t>(value), 4, guid->bytes + 8);
    littleEndian(static_cast<uint32_t>(value >> 32), 4, guid->bytes + 12);
}

bool validMonitor(int32_t monitor) { return monitor >= 0 && monitorAt(monitor) != nullptr; }

}  // namespace

// Depth 15 also reports 16 bits per pixel, so only the masks tell it from depth 16: green is
// 0x03E0 instead of 0x07E0. Any other depth returns a default-constructed format.
DdPixelFormat rgbFormatOfDepth(int32_t bpp) {
    DdPixelFormat f;
    switch (bpp) {
    case 32:
    case 24:
        f.bitCount = bpp;
        f.redMask = 0xFF0000;
        f.greenMask = 0x00FF00;
        f.blueMask = 0x0000FF;
        break;
    case 16:
        f.bitCount = 16;
        f.redMask = 0xF800;
        f.greenMask = 0x07E0;
        f.blueMask = 0x001F;
        break;
    case 15:
        f.bitCount = 16;
        f.redMask = 0x7C00;
        f.greenMask = 0x03E0;
        f.blueMask = 0x001F;
        break;
    default:
        break;
    }
    return f;
}

// Both a null pointer and sixteen zero-valued bytes select the default device in
// createDisplayDevice.
bool isNullGuid(const DdGuid *guid) {
    return guid == nullptr ||
           std::all_of(std::begin(guid->bytes), std::end(guid->bytes), [](uint8_t b) { return b == 0; });
}

DdResult enumerateDisplayDevices(const DdEnumCallback &callback) {
    if (!callback) return DdResult::InvalidParams;
#ifdef _WIN32
    if (displayBackend() == DisplayBackend::System) return systemEnumerateDisplayDevices(callback);
#endif
    // Exceptions, including those thrown by the callback, end the enumeration with Generic instead
    // of reaching the caller.
    try {
        for (int32_t i = 0;; ++i) {
            const MonitorHandle monitor = monitorAt(i);
            if (monitor == nullptr) break;
            DdGuid guid;
            guidOf(i, monitor, &guid);
            const std::string description = "Virtual display " + std::to_string(i);
            // Monitor 0 is announced with a null guid, which creates the default device that spans
            // every monitor. The guid is a local of this pass, so a callback must copy it to keep
            // it. Returning false stops the enumeration, and the result is still Ok.
            if (!callback(i == 0 ? nullptr : &guid, description.c_str(), "virtual", monitor)) break;
        }
    } catch (...) {
        return DdResult::Generic;
    }
    return DdResult::Ok;
}

DdResult createDisplayDevice(const DdGuid *guid, std::shared_ptr<DdDevice> *out) {
    if (out == nullptr) return DdResult::InvalidParams;
#ifdef _WIN32
    if (displayBackend() == DisplayBackend::System) return systemCreateDisplayDevice(guid, out);
#endif
    Identity id;
    if (!isNullGuid(guid)) {
        if (std::memcmp(guid->bytes, kGuidTag, 4) != 0) return DdResult::Generic;
        uint32_t index = 0;
        // Reverses littleEndian. The range check below comes before the cast, so the index can't
        // turn negative.
        for (int k = 0; k < 4; ++k) index |= static_cast<uint32_t>(guid->bytes[4 + k]) << (8 * k);
        if (index > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return DdResult::Generic;
        id.isDefault = false;
        id.index = static_cast<int32_t>(index);
        id.monitor = monitorAt(id.index);
        DdGuid expected;
        // The guid is rebuilt from the monitor now at that index and compared whole, so one that
        // carries an outdated handle is refused even though its index still exists.
        guidOf(id.index, id.monitor, &expected);
        if (id.monitor == nullptr || std::memcmp(expected.bytes, guid->bytes, sizeof expected.bytes) != 0)
            return DdResult::Generic;
    }
    {
        Registry &registry = Registry::instance();
        MutexLocker lock(registry.mutex());
        MonitorSlot &slot = registry.slotLocked(id.index);
        if ((slot.faults & kDdFailDevice) != 0) return DdResult::Generic;
        // Counted before the device exists; the handler below takes the count back if the
        // construction fails, since no destructor would.
        ++slot.stats.devices;
    }
    try {
        *out = std::make_shared<Device>(id);
    } catch (...) {
        Registry &registry = Registry::instance();
        MutexLocker lock(registry.mutex());
        --registry.slotLocked(id.index).stats.devices;
        throw;
    }
    return DdResult::Ok;
}

bool setDisplayAbilities(int32_t monitor, uint32_t abilities) {
    if (!validMonitor(monitor)) return false;
    Registry &registry = Registry::instance();
    MutexLocker lock(registry.mutex());
    // Bits outside the known abilities are dropped silently.
    registry.slotLocked(monitor).abilities = abilities & kDdAbilityAll;
    return true;
}

bool setVideoMemory(int32_t monitor, uint64_t bytes) {
    if (!validMonitor(monitor)) return false;
    Registry &registry = Registry::instance();
    MutexLocker lock(registry.mutex());
    // Existing surfaces keep their memory even if the new budget is below what is in use; new ones
    // just don't fit until enough has been released.
    registry.slotLocked(monitor).budget = bytes;
    return true;
}

bool failSurfaces(int32_t monitor, uint32_t kinds) {
    if (!validMonitor(monitor)) return false;
    Registry &registry = Registry::instance();
    MutexLocker lock(registry.mutex());
    // Replaces the whole set of faults, so 0 clears them. Surfaces and devices that already exist
    // aren't affected.
    registry.slotLocked(monitor).faults = kinds;
    return true;
}

bool loseSurfaces(int32_t monitor) {
    if (!validMonitor(monitor)) return false;
    Registry &registry = Registry::instance();
    MutexLocker lock(registry.mutex());
    // Touches no surface directly: each one on this slot finds out at its next lock or blt, and
    // stays lost until restored. For monitor 0 that includes the default device's surfaces.
    ++registry.slotLocked(monitor).loseEpoch;
    return true;
}

bool getDisplayStats(int32_t monitor, DisplayStats *out) {
    if (out == nullptr || !validMonitor(monitor)) return false;
    Registry &registry = Registry::instance();
    MutexLocker lock(registry.mutex());
    *out = registry.slotLocked(monitor).stats;
    return true;
}

void resetDisplaySettings() { Registry::instance().resetSettings(); }

// Call it when no stretch is running and the devices and surfaces are gone, because they reach for
// these two objects, the latter even in their destructors.
void shutdownDisplayDevices() {
    g_scratchPool.destroy();
    g_registry.destroy();
}

}  // namespace kalmo::platform
