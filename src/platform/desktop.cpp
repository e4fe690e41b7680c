// The virtual desktop: window registry, monitor frame buffers, painting and read-back.
#include "platform/desktop.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/pixel_format.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
// SSE2 belongs to the x86-64 baseline, so readRow32 uses the intrinsics without asking the
// processor at run time; other builds take its plain byte loop.
#define KALMO_DESKTOP_SSE2 1
#else
#define KALMO_DESKTOP_SSE2 0
#endif

namespace kalmo::platform {
namespace {

// Handle value: generation above the slot bits, slot index + 1 below, so no handle is null and
// on 64-bit builds every handle has bits above 32 set.
constexpr unsigned kSlotBits = sizeof(uintptr_t) >= 8 ? 32 : 16;
constexpr uint64_t kGenerationMask = sizeof(uintptr_t) >= 8 ? 0xFFFFFFFFu : 0xFFFFu;
// The limit keeps index + 1 within the 16 slot bits of a 32-bit build: the last index is 0xFFFD,
// stored as 0xFFFE.
constexpr size_t kMaxWindows = 0xFFFE;

// Grey level painted over a window's area when it is created visible, moved, shown or updated;
// kBlack is painted where a window went away.
constexpr uint8_t kBackground = 0x20;
constexpr uint8_t kBlack = 0;

// Mode of the single monitor that exists from construction until the first reset.
constexpr int32_t kLoadWidth = 1920;
constexpr int32_t kLoadHeight = 1080;
constexpr int32_t kLoadBpp = 32;

// With 32 slot bits, generation 3 and index 1 give 0x0000000300000002. Window and monitor handles
// share this layout, the generation being the slot's own for a window and m_monitorEpoch for a
// monitor.
void *encodeHandle(uint32_t generation, size_t index) {
    const uint64_t value = ((generation & kGenerationMask) << kSlotBits) | (index + 1);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(value));
}

// Only splits the value; false means the slot bits are zero, as in a null handle. Whether the
// handle still names something is for the caller to check: the index against the table, the
// generation against the masked current one.
bool decodeHandle(const void *handle, uint32_t *generation, size_t *index) {
    const uint64_t value = reinterpret_cast<uintptr_t>(handle);
    const uint64_t slot = value & ((uint64_t{1} << kSlotBits) - 1);
    if (slot == 0) return false;
    *index = static_cast<size_t>(slot - 1);
    *generation = static_cast<uint32_t>(value >> kSlotBits);
    return true;
}

uint32_t nextGeneration(uint32_t generation) {
    ++generation;
    // Skips values whose stored bits are all zero. With 16 generation bits, 0xFFFF steps to
    // 0x10000, which would be stored as 0, so the result is 0x10001, stored as 1.
    if ((generation & kGenerationMask) == 0) ++generation;
    return generation;
}

// Takes 64 bits because the distance between two 32-bit coordinates can exceed 32 bits. The casts
// of widths and heights to int32_t elsewhere rely on sides having passed this check.
bool validSide(int64_t side) { return side >= kMinSide && side <= kMaxSide; }

// The test for empty comes first, since two negative sides would multiply to a positive area.
int64_t area(const Rect &r) { return r.empty() ? 0 : r.width() * r.height(); }

}  // namespace

bool operator==(const Rect &a, const Rect &b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

Rect intersect(const Rect &a, const Rect &b) {
    Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    // Rectangles that do not meet give crossed edges: spans 0..10 and 20..30 yield left 20 and
    // right 10. Returning the default rectangle keeps such edges away from callers.
    if (r.empty()) return Rect{};
    return r;
}

namespace {
Resident<Desktop> g_desktop;
}  // namespace

Desktop &Desktop::instance() { return g_desktop.get(); }

void Desktop::shutdown() { g_desktop.destroy(); }

Desktop::Desktop() {
    // The Locked helpers expect the caller to hold m_mutex, and resetLocked is shared with reset.
    // No notice is made here, as no observer can be set yet.
    ExclusiveLocker lock(m_mutex);
    resetLocked(kLoadWidth, kLoadHeight, kLoadBpp);
}

// ---- pixel access -------------------------------------------------------------------------

Desktop::PixelAccess::PixelAccess(Desktop &desktop) : m_desktop(desktop) { m_desktop.m_mutex.lock(); }

// The damage is worked out while the lock still protects the window list, but told only after the
// unlock: deliver ends in tellEvent and tellPixels, which take m_mutex themselves and would block
// on a lock still held here.
Desktop::PixelAccess::~PixelAccess() KALMO_NO_THREAD_SAFETY_ANALYSIS {
    Notices notices;
    m_desktop.damageLocked(&notices, m_changed);
    m_desktop.m_mutex.unlock();
    m_desktop.deliver(std::move(notices));
}

bool Desktop::PixelAccess::window(WindowHandle handle, WindowState *out) const {
    const WindowSlot *slot = m_desktop.findLocked(handle);
    if (slot == nullptr) return false;
    *out = WindowState{slot->rect, slot->visible};
    return true;
}

// ---- draws made outside the lock ----------------------------------------------------------

Desktop::Layout Desktop::layout(WindowHandle window) const {
    SharedLocker lock(m_mutex);
    return layoutLocked(window);
}

// Copies what a draw needs so that it can be prepared without the lock. The generation is read
// under the same lock as the rectangles, so it identifies exactly this geometry when it comes back
// through commit.
Desktop::Layout Desktop::layoutLocked(WindowHandle window) const {
    Layout layout;
    layout.generation = m_generation.load(std::memory_order_relaxed);
    layout.monitors.reserve(m_monitors.size());
    for (const Monitor &m : m_monitors) layout.monitors.push_back(MonitorLayout{m.rect, m.bpp, m.modeGeneration});
    if (const WindowSlot *slot = findLocked(window)) {
        layout.windowKnown = true;
        layout.windowVisible = slot->visible;
        layout.window = slot->rect;
    }
    return layout;
}

// Second half of a draw begun with layout: copies prepared rows to the monitors if the geometry is
// still the one they were made for. On false nothing was written, and the caller has to take a new
// layout and draw again.
bool Desktop::commit(uint64_t generation, const std::vector<Rows> &rows) {
    // Shared is enough here: the window and monitor lists are only read, and writeLocked guards
    // the pixels with each monitor's own lock. Commits and reads can so run side by side.
    SharedLocker lock(m_mutex);
    // Changes of geometry take the lock exclusively, so the generation stands while it is shared.
    if (m_generation.load(std::memory_order_relaxed) != generation) return false;
    std::vector<Rect> changed;
    writeLocked(rows, &changed);
    Notices notices;
    damageLocked(&notices, changed);
    lock.unlock();
    deliver(std::move(notices));
    return true;
}

// Each block must already be in its monitor's pixel format, as the bytes are copied unconverted.
// Blocks for the same monitor land in the order of rows, so a later one overwrites an earlier one
// where they overlap.
void Desktop::writeLocked(const std::vector<Rows> &rows, std::vector<Rect> *changed) {
    for (size_t i = 0; i < m_monitors.size(); ++i) {
        Monitor &m = m_monitors[i];
        const size_t bytes = static_cast<size_t>(bytesPerPixel(m.bpp));
        // Held for one monitor at a time, so a thread never waits for one pixel lock while holding
        // another.
        std::lock_guard<std::mutex> pixels(*m.pixelLock);
        for (const Rows &block : rows) {
            if (block.monitor != i) continue;
            const Rect r = intersect(block.rect, m.rect);
            if (r.empty()) continue;
            const size_t rowBytes = static_cast<size_t>(r.width()) * bytes;
            // Clipping moves the start of both pointers. A 32-bit block with left -10 on a monitor
            // with left 0 skips 10 pixels, 40 bytes, in each source row and starts at column 0 of
            // the frame buffer.
            const uint8_t *src = block.bits + static_cast<size_t>(r.top - block.rect.top) * block.pitch +
                                 static_cast<size_t>(r.left - block.rect.left) * bytes;
            uint8_t *dst = m.pixels.data() + static_cast<size_t>(r.top - m.rect.top) * static_cast<size_t>(m.pitch) +
                           static_cast<size_t>(r.left - m.rect.left) * bytes;
            for (int32_t y = r.top; y < r.bottom; ++y, src += block.pitch, dst += m.pitch) std::memcpy(dst, src, rowBytes);
            // Records the clipped rectangle in screen coordinates, which is the form damageLocked
            // compares with window rectangles.
            changed->push_back(r);
        }
    }
}

// ---- registry -----------------------------------------------------------------------------

WindowHandle Desktop::handleOf(size_t index) const { return encodeHandle(m_windows[index].generation, index); }

Desktop::WindowSlot *Desktop::findLocked(WindowHandle handle) {
    // Adding const to reuse the lookup and casting it away again is valid because this overload is
    // called on a non-const Desktop.
    return const_cast<WindowSlot *>(static_cast<const Desktop *>(this)->findLocked(handle));
}

const Desktop::WindowSlot *Desktop::findLocked(WindowHandle handle) const {
    uint32_t generation = 0;
    size_t index = 0;
    if (!decodeHandle(handle, &generation, &index) || index >= m_windows.size()) return nullptr;
    const WindowSlot &slot = m_windows[index];
    // A slot is reused after destroy, so the index alone proves nothing: a handle kept from the
    // earlier window carries an older generation and is refused here.
    if (!slot.alive || (slot.generation & kGenerationMask) != generation) return nullptr;
    return &slot;
}

int32_t Desktop::monitorIndexLocked(MonitorHandle monitor) const {
    uint32_t epoch = 0;
    size_t index = 0;
    if (!decodeHandle(monitor, &epoch, &index) || index >= m_monitors.size()) return -1;
    // One epoch covers the whole monitor list. addMonitor leaves it alone and earlier handles stay
    // good, while resetLocked advances it and makes every handle from before stale at once.
    if ((m_monitorEpoch & kGenerationMask) != epoch) return -1;
    return static_cast<int32_t>(index);
}

// ---- painting -----------------------------------------------------------------------------

void Desktop::fillLocked(const Rect &screen, uint8_t level) {
    // Equal channels make a grey, packed once per monitor because each can have another depth. The
    // pixel locks are not taken, so the caller must hold m_mutex exclusively, which keeps commit
    // and the readers out.
    const Rgb colour{level, level, level};
    for (Monitor &m : m_monitors) {
        const Rect r = intersect(screen, m.rect);
        if (r.empty()) continue;
        const int32_t bytes = bytesPerPixel(m.bpp);
        uint8_t pixel[4];
        packPixel(m.bpp, colour, pixel);
        for (int32_t y = r.top; y < r.bottom; ++y) {
            uint8_t *row = m.pixels.data() + static_cast<size_t>(y - m.rect.top) * m.pitch +
                           static_cast<size_t>(r.left - m.rect.left) * bytes;
            for (int64_t x = 0; x < r.width(); ++x) std::memcpy(row + x * bytes, pixel, bytes);
        }
    }
}

namespace {

// One frame-buffer row of `width` pixels as B,G,R,A, alpha 255; one per monitor depth, picked
// once per monitor so the pixel loops carry no depth test.
using ReadRow = void (*)(const uint8_t *src, uint8_t *dst, size_t width);

// Rows from this width on are written past the caches when they can be: a picture that size is
// read next by someone else (the presenter's display server, the host), and the stores then need
// no read of the lines they fill.
constexpr size_t kStreamWidth = 1024;

// Forces the fourth byte to 255 whatever the frame buffer holds there. For 1030 pixels and an
// aligned target, the streaming loop takes 1024, the four-pixel loop 4 and the byte loop the last
// 2.
void readRow32(const uint8_t *src, uint8_t *dst, size_t width) {
    size_t x = 0;
#if KALMO_DESKTOP_SSE2
    // Four pixels a vector, the fourth byte of each set: a copy at memory speed.
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    // _mm_stream_si128 needs a target on a 16-byte boundary. Each pass advances 32 bytes, so
    // testing the row's start is enough, but the next row is tested anew because pitch may shift
    // it.
    if (width >= kStreamWidth && (reinterpret_cast<uintptr_t>(dst) & 15) == 0) {
        for (; x + 8 <= width; x += 8) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x * 4));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x * 4 + 16));
            _mm_stream_si128(reinterpret_cast<__m128i *>(dst + x * 4), _mm_or_si128(a, opaque));
            _mm_stream_si128(reinterpret_cast<__m128i *>(dst + x * 4 + 16), _mm_or_si128(b, opaque));
        }
        // Streamed stores are ordered before whatever follows, the pixel lock's release first.
        _mm_sfence();
    }
    // Also finishes a streamed row, since x carries on from where that loop stopped; after
    // streaming, fewer than eight pixels remain and it does nothing.
    for (; x + 8 <= width; x += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x * 4));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x * 4 + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x * 4), _mm_or_si128(a, opaque));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x * 4 + 16), _mm_or_si128(b, opaque));
    }
    for (; x + 4 <= width; x += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x * 4), _mm_or_si128(a, opaque));
    }
#endif
    for (; x < width; ++x) {
        dst[x * 4] = src[x * 4];
        dst[x * 4 + 1] = src[x * 4 + 1];
        dst[x * 4 + 2] = src[x * 4 + 2];
        dst[x * 4 + 3] = 255;
    }
}

void readRow24(const uint8_t *src, uint8_t *dst, size_t width) {
    for (size_t x = 0; x < width; ++x, src += 3, dst += 4) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        dst[3] = 255;
    }
}

// Two-byte pixels, least significant byte first: 5:6:5 (kGreenBits 6) or 5:5:5 with the top
// bit unused (5).
template <int kGreenBits>
void readRowTwoBytes(const uint8_t *src, uint8_t *dst, size_t width) {
    for (size_t x = 0; x < width; ++x, src += 2, dst += 4) {
        // Assembled byte by byte, so the result does not depend on the machine's byte order or on
        // src being aligned. In 5:6:5, 0xF800 gives blue 0, green 0 and red 31.
        const uint32_t v = src[0] | (uint32_t{src[1]} << 8);
        dst[0] = widen5(v & 31);
        // For 5:5:5 red starts at bit 10 instead of 11, and bit 15 is masked off below.
        dst[1] = kGreenBits == 6 ? widen6((v >> 5) & 63) : widen5((v >> 5) & 31);
        dst[2] = widen5((v >> (5 + kGreenBits)) & 31);
        dst[3] = 255;
    }
}

ReadRow readRowFor(int32_t bpp) {
    switch (bpp) {
    case 32: return readRow32;
    case 24: return readRow24;
    case 16: return readRowTwoBytes<6>;
    // Reached for the remaining two-byte depth; addMonitor, changeMode and reset admit only depths
    // that isMonitorDepth accepts.
    default: return readRowTwoBytes<5>;
    }
}

}  // namespace

// bgra holds screen.height() rows of screen.width() pixels, pitch bytes apart.
void Desktop::readLocked(const Rect &screen, uint8_t *bgra, size_t pitch) const {
    // Pixels outside every monitor become zero in all four bytes, alpha included, while pixels
    // read from a monitor have alpha 255. Done first, it leaves covered runs to the loop below, so
    // no pixel is written twice.
    clearUncoveredLocked(screen, bgra, pitch);
    for (const Monitor &m : m_monitors) {
        const Rect r = intersect(screen, m.rect);
        if (r.empty()) continue;
        const size_t bytes = static_cast<size_t>(bytesPerPixel(m.bpp));
        const ReadRow readRow = readRowFor(m.bpp);
        const auto width = static_cast<size_t>(r.width());
        // Readers may hold m_mutex only shared, and so may a commit. This lock keeps a commit from
        // changing the monitor's rows halfway through the copy.
        std::lock_guard<std::mutex> pixels(*m.pixelLock);
        const uint8_t *src = m.pixels.data() + static_cast<size_t>(r.top - m.rect.top) * m.pitch +
                             static_cast<size_t>(r.left - m.rect.left) * bytes;
        uint8_t *dst = bgra + static_cast<size_t>(r.top - screen.top) * pitch + static_cast<size_t>(r.left - screen.left) * 4;
        for (int32_t y = r.top; y < r.bottom; ++y, src += m.pitch, dst += pitch) readRow(src, dst, width);
    }
}

// Monitors never overlap: each row of screen is walked through the runs they cover, and only
// the gaps between them are zeroed.
void Desktop::clearUncoveredLocked(const Rect &screen, uint8_t *bgra, size_t pitch) const {
    for (int32_t y = screen.top; y < screen.bottom; ++y) {
        uint8_t *row = bgra + static_cast<size_t>(y - screen.top) * pitch;
        int32_t x = screen.left;
        while (x < screen.right) {
            int32_t next = screen.right;  // where the next covered run starts
            bool covered = false;
            for (const Monitor &m : m_monitors) {
                const Rect &r = m.rect;
                // Skips monitors that miss this row or end at or before x; right and bottom edges
                // are exclusive.
                if (y < r.top || y >= r.bottom || r.right <= x) continue;
                // With screen 0..300 and one monitor at 100..200, the first pass zeroes 0..100,
                // the second finds x covered and jumps to 200, and the third zeroes 200..300.
                // Every pass moves x forward, so the walk ends.
                if (r.left <= x) {
                    x = std::min(r.right, screen.right);
                    covered = true;
                    break;
                }
                next = std::min(next, r.left);
            }
            if (covered) continue;
            std::memset(row + static_cast<size_t>(x - screen.left) * 4, 0, static_cast<size_t>(next - x) * 4);
            x = next;
        }
    }
}

// ---- observers ----------------------------------------------------------------------------

void Desktop::eventLocked(Notices *notices, WindowEventKind kind, WindowHandle handle) const {
    if (!m_observed) return;
    try {
        notices->push_back(Notice{true, kind, handle, Rect{}});
    } catch (...) {
        // Out of memory: the observers miss this event.
    }
}

// Adds at most one pixel notice per visible window, holding the bounding box of its changes.
// Changes at 0,0..10,10 and 90,90..100,100 inside one window are told as 0,0..100,100, so the box
// can include untouched pixels.
void Desktop::damageLocked(Notices *notices, const Rect *changed, size_t count) const {
    if (!m_observed || count == 0) return;
    try {
        for (size_t i = 0; i < m_windows.size(); ++i) {
            const WindowSlot &w = m_windows[i];
            if (!w.alive || !w.visible) continue;
            Rect box;  // bounding box of what changed inside the window
            for (size_t k = 0; k < count; ++k) {
                const Rect r = intersect(changed[k], w.rect);
                if (r.empty()) continue;
                box = box.empty() ? r
                                  : Rect{std::min(box.left, r.left), std::min(box.top, r.top), std::max(box.right, r.right),
                                         std::max(box.bottom, r.bottom)};
            }
            // With the first member false this is a pixel notice, and deliverHeld never looks at
            // its kind; Created only fills the place.
            if (!box.empty()) notices->push_back(Notice{false, WindowEventKind::Created, handleOf(i), box});
        }
    } catch (...) {
        // Out of memory: the observers miss this change, the pixels are drawn.
    }
}

void Desktop::presentLocked(Notices *notices) const {
    // Two passes, so that the observers learn of all windows before the first pixels of any.
    // Unlike damageLocked it lets an allocation failure through, and both callers catch it.
    for (size_t i = 0; i < m_windows.size(); ++i)
        if (m_windows[i].alive) notices->push_back(Notice{true, WindowEventKind::Created, handleOf(i), Rect{}});
    for (size_t i = 0; i < m_windows.size(); ++i)
        if (m_windows[i].alive && m_windows[i].visible)
            notices->push_back(Notice{false, WindowEventKind::Created, handleOf(i), m_windows[i].rect});
}

void Desktop::deliver(Notices notices) {
    if (notices.empty()) return;
    // Notices are told one batch at a time. The order of locks is m_observerMutex, then m_mutex,
    // as in setObserver; calling this with m_mutex held would reverse it and could deadlock.
    MutexLocker guard(m_observerMutex);
    deliverHeld(std::move(notices));
}

void Desktop::deliverHeld(Notices notices) {
    // Appends while it goes: a reset is followed by the windows that exist when it is told.
    for (size_t i = 0; i < notices.size(); ++i) {
        // A copy, not a reference: presentLocked appends to the same vector below, which may move
        // its elements.
        const Notice n = notices[i];
        if (!n.event) {
            tellPixels(n);
        } else if (tellEvent(n) && n.kind == WindowEventKind::DesktopReset) {
            try {
                // The lock was released before delivery, so windows may have been created since
                // the reset. Such a window is told here and again by the notice of its own create,
                // so observers must accept a repeated Created.
                SharedLocker lock(m_mutex);
                presentLocked(&notices);
            } catch (...) {
                // Out of memory: the observers miss the windows made since the reset.
            }
        }
    }
}

// False when nothing observes events.
bool Desktop::tellEvent(const Notice &notice) {
    if (!m_windowObserver) return false;
    // Starts as not alive and is filled from the registry as it is now, not as it was at the
    // change. A Destroyed event finds no slot and stays that way, and so does a Created event
    // whose window has gone since.
    WindowEvent event{notice.kind, notice.handle, false, false, Rect{}};
    if (notice.kind != WindowEventKind::DesktopReset) {
        SharedLocker lock(m_mutex);
        if (const WindowSlot *slot = findLocked(notice.handle)) {
            event.alive = true;
            event.visible = slot->visible;
            event.rect = slot->rect;
        }
    }
    try {
        m_windowObserver(event);
    } catch (...) {
        // A failing presenter must not break the window call that made the change.
    }
    return true;
}

void Desktop::tellPixels(const Notice &notice) {
    if (!m_pixelObserver) return;
    Rect rect;
    {
        SharedLocker lock(m_mutex);
        const WindowSlot *slot = findLocked(notice.handle);
        if (slot == nullptr || !slot->visible) return;  // the events tell the rest
        // Only the rectangle is copied out, so the observer runs without m_mutex and its copy call
        // can take the lock itself.
        rect = slot->rect;
    }
    // Where the change was, on the window as it is now; a move since tells the whole window.
    const Rect screen = intersect(notice.damage, rect);
    if (screen.empty()) return;
    const int32_t width = static_cast<int32_t>(rect.width());
    const int32_t height = static_cast<int32_t>(rect.height());
    // Observers get window coordinates: a change at 110,120..130,140 on a window whose corner is
    // 100,100 becomes 10,20..30,40.
    const Rect damage{screen.left - rect.left, screen.top - rect.top, screen.right - rect.left, screen.bottom - rect.top};
    WindowPixels pixels{notice.handle, width, height, damage, {}};
    try {
        // Two pointers: the function holds them without allocating.
        pixels.copy = [this, &pixels](uint8_t *dst, size_t pitch) {
            return copyPixels(pixels.window, pixels.width, pixels.height, pixels.damage, dst, pitch);
        };
        m_pixelObserver(pixels);
    } catch (...) {
        // A failing presenter must not break the window call that changed the pixels.
    }
}

bool Desktop::copyPixels(WindowHandle handle, int32_t width, int32_t height, const Rect &damage, uint8_t *dst,
                         size_t pitch) const {
    if (dst == nullptr || pitch < static_cast<size_t>(damage.width()) * 4) return false;
    SharedLocker lock(m_mutex);
    const WindowSlot *slot = findLocked(handle);
    // The window may have changed since the observer was told. Another size would not fit the
    // buffer and damage it was given, so the copy is refused; a mere move is followed, because the
    // rectangle below comes from the slot's present position.
    if (slot == nullptr || !slot->visible || slot->rect.width() != width || slot->rect.height() != height) return false;
    const Rect screen{slot->rect.left + damage.left, slot->rect.top + damage.top, slot->rect.left + damage.right,
                      slot->rect.top + damage.bottom};
    readLocked(screen, dst, pitch);
    return true;
}

void Desktop::setObserver(PixelObserver pixels, WindowObserver windows) {
    // Waits for a delivery in progress, so the old observers are not running when they are
    // replaced. Held to the end, it also makes changes from other threads wait until the present
    // state has been told.
    MutexLocker guard(m_observerMutex);
    Notices present;
    {
        ExclusiveLocker lock(m_mutex);
        // Set under the exclusive lock together with the snapshot: a change is either already part
        // of present or sees the new value and makes a notice of its own.
        m_observed = pixels || windows;
        try {
            if (m_observed) presentLocked(&present);
        } catch (...) {
            // Out of memory: the present state goes untold; later changes are told.
        }
    }
    m_pixelObserver = std::move(pixels);
    m_windowObserver = std::move(windows);
    deliverHeld(std::move(present));
}

// ---- windows ------------------------------------------------------------------------------

WindowHandle Desktop::create(const Rect &rect, bool visible) {
    if (!validSide(rect.width()) || !validSide(rect.height())) return nullptr;
    ExclusiveLocker lock(m_mutex);
    // Reuses the first dead slot before growing the list. The slot keeps the generation that
    // destroy or resetLocked advanced, so the new handle differs from the one its last window had.
    auto free = std::find_if(m_windows.begin(), m_windows.end(), [](const WindowSlot &s) { return !s.alive; });
    if (free == m_windows.end()) {
        if (m_windows.size() >= kMaxWindows) return nullptr;
        free = m_windows.insert(m_windows.end(), WindowSlot{});
    }
    const size_t index = static_cast<size_t>(free - m_windows.begin());
    WindowSlot &slot = *free;
    slot.alive = true;
    slot.visible = visible;
    slot.invalid = false;
    slot.rect = rect;
    slot.proc = nullptr;
    slot.user = nullptr;
    changedLocked();
    const WindowHandle handle = handleOf(index);
    Notices notices;
    eventLocked(&notices, WindowEventKind::Created, handle);
    if (visible) {
        fillLocked(rect, kBackground);
        damageLocked(&notices, {rect});
    }
    // Unlock before deliver, here and in the other changing methods: the observers' side takes
    // m_mutex again to look up the window.
    lock.unlock();
    deliver(std::move(notices));
    return handle;
}

bool Desktop::destroy(WindowHandle handle) {
    ExclusiveLocker lock(m_mutex);
    WindowSlot *slot = findLocked(handle);
    if (slot == nullptr) return false;
    const bool wasVisible = slot->visible;
    const Rect rect = slot->rect;
    slot->alive = false;
    // Makes the handle stale for findLocked straight away. The event below still carries the old
    // handle, by which the observers know the window.
    slot->generation = nextGeneration(slot->generation);
    changedLocked();
    Notices notices;
    eventLocked(&notices, WindowEventKind::Destroyed, handle);
    if (wasVisible) {
        fillLocked(rect, kBlack);
        damageLocked(&notices, {rect});  // the windows it uncovers
    }
    lock.unlock();
    deliver(std::move(notices));
    return true;
}

bool Desktop::move(WindowHandle handle, const Rect &rect) {
    if (!validSide(rect.width()) || !validSide(rect.height())) return false;
    ExclusiveLocker lock(m_mutex);
    WindowSlot *slot = findLocked(handle);
    if (slot == nullptr) return false;
    const Rect old = slot->rect;
    // Painted pixels do not travel with the window: the old area turns black and the new one gets
    // the background, so the owner has to draw again. A hidden window only changes its rectangle
    // and tells the event.
    slot->rect = rect;
    changedLocked();
    Notices notices;
    eventLocked(&notices, WindowEventKind::Moved, handle);
    if (slot->visible) {
        fillLocked(old, kBlack);  // the background then overwrites where the two overlap
        fillLocked(rect, kBackground);
        // Both areas are passed because other windows may lie under the one left as well as the
        // one entered.
        damageLocked(&notices, {old, rect});
    }
    lock.unlock();
    deliver(std::move(notices));
    return true;
}

bool Desktop::show(WindowHandle handle, bool visible) {
    ExclusiveLocker lock(m_mutex);
    WindowSlot *slot = findLocked(handle);
    if (slot == nullptr) return false;
    const bool wasVisible = slot->visible;
    slot->visible = visible;
    changedLocked();
    Notices notices;
    // The event is told only when visibility changes, but showing a visible window again still
    // repaints its background and tells the pixels.
    if (visible != wasVisible) eventLocked(&notices, visible ? WindowEventKind::Shown : WindowEventKind::Hidden, handle);
    if (visible) {
        fillLocked(slot->rect, kBackground);
        damageLocked(&notices, {slot->rect});
    } else if (wasVisible) {
        fillLocked(slot->rect, kBlack);
        damageLocked(&notices, {slot->rect});  // the windows it uncovers
    }
    lock.unlock();
    deliver(std::move(notices));
    return true;
}

bool Desktop::setProc(WindowHandle handle, WindowProc proc, void *user) {
    ExclusiveLocker lock(m_mutex);
    WindowSlot *slot = findLocked(handle);
    if (slot == nullptr) return false;
    slot->proc = proc;
    slot->user = user;
    return true;
}

// Runs the window's procedure on the calling thread. False means the handle names no window; a
// window without a procedure, or one whose procedure throws, answers 0 with true.
bool Desktop::send(WindowHandle handle, uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t *result) {
    WindowProc proc = nullptr;
    void *user = nullptr;
    {
        SharedLocker lock(m_mutex);
        const WindowSlot *slot = findLocked(handle);
        if (slot == nullptr) {
            if (result != nullptr) *result = 0;
            return false;
        }
        // proc and user are copied under one lock, so a concurrent setProc cannot mix an old
        // procedure with a new user pointer. The call comes after the lock is released, which lets
        // the procedure call back into the desktop.
        proc = slot->proc;
        user = slot->user;
    }
    intptr_t answer = 0;
    if (proc != nullptr) {
        try {
            answer = proc(user, handle, message, wparam, lparam);
        } catch (...) {
            answer = 0;
        }
    }
    if (result != nullptr) *result = answer;
    return true;
}

bool Desktop::state(WindowHandle handle, WindowState *out) {
    SharedLocker lock(m_mutex);
    const WindowSlot *slot = findLocked(handle);
    if (slot == nullptr) return false;
    *out = WindowState{slot->rect, slot->visible};
    return true;
}

// Only sets the flag; the background is painted by the next update, so several calls in between
// cost one repaint.
bool Desktop::invalidate(WindowHandle handle) {
    ExclusiveLocker lock(m_mutex);
    WindowSlot *slot = findLocked(handle);
    if (slot == nullptr) return false;
    slot->invalid = true;
    return true;
}

bool Desktop::update(WindowHandle handle) {
    ExclusiveLocker lock(m_mutex);
    WindowSlot *slot = findLocked(handle);
    if (slot == nullptr) return false;
    Notices notices;
    if (slot->invalid && slot->visible) {
        fillLocked(slot->rect, kBackground);
        damageLocked(&notices, {slot->rect});
    }
    // Cleared for a hidden window too, without painting; show paints the background when it
    // appears.
    slot->invalid = false;
    lock.unlock();
    deliver(std::move(notices));
    return true;
}

ReadResult Desktop::read(WindowHandle handle, uint8_t *bgra, size_t capacity, int32_t *width, int32_t *height) {
    if (width == nullptr || height == nullptr) return ReadResult::BadArgument;
    SharedLocker lock(m_mutex);
    const WindowSlot *slot = findLocked(handle);
    if (slot == nullptr) return ReadResult::BadArgument;
    *width = static_cast<int32_t>(slot->rect.width());
    *height = static_cast<int32_t>(slot->rect.height());
    // The size is stored before this test, so a caller can pass capacity 0 and a null buffer to
    // learn it from BufferTooSmall. A window of 640 by 480 needs 1,228,800 bytes.
    const size_t needed = static_cast<size_t>(*width) * static_cast<size_t>(*height) * 4;
    if (capacity < needed) return ReadResult::BufferTooSmall;
    if (bgra == nullptr) return ReadResult::BadArgument;
    readLocked(slot->rect, bgra, static_cast<size_t>(*width) * 4);
    return ReadResult::Ok;
}

// ---- monitors -----------------------------------------------------------------------------

MonitorHandle Desktop::monitorOf(WindowHandle handle) {
    SharedLocker lock(m_mutex);
    const WindowSlot *slot = findLocked(handle);
    if (slot == nullptr) return nullptr;
    int64_t best = 0;
    MonitorHandle found = nullptr;
    for (size_t i = 0; i < m_monitors.size(); ++i) {
        const int64_t shared = area(intersect(slot->rect, m_monitors[i].rect));
        // The strict comparison gives a tie to the lower index and leaves found null for a window
        // that touches no monitor.
        if (shared > best) {
            best = shared;
            found = encodeHandle(m_monitorEpoch, i);
        }
    }
    return found;
}

MonitorHandle Desktop::monitorAt(int32_t index) {
    SharedLocker lock(m_mutex);
    if (index < 0 || static_cast<size_t>(index) >= m_monitors.size()) return nullptr;
    return encodeHandle(m_monitorEpoch, static_cast<size_t>(index));
}

int32_t Desktop::monitorCount() {
    SharedLocker lock(m_mutex);
    return static_cast<int32_t>(m_monitors.size());
}

bool Desktop::monitorInfo(MonitorHandle monitor, MonitorInfo *out) {
    if (out == nullptr) return false;
    SharedLocker lock(m_mutex);
    const int32_t index = monitorIndexLocked(monitor);
    if (index < 0) return false;
    Monitor &m = m_monitors[static_cast<size_t>(index)];
    *out = MonitorInfo{index, m.rect, m.bpp, m.pixels.data(), m.pitch, m.modeGeneration};
    return true;
}

namespace {

// Needs m.rect set first, as the pitch comes from its width. Rows are packed without padding, and
// the new buffer is all zero, so earlier contents are gone.
void makeFrameBuffer(Desktop::Monitor &m, int32_t bpp, uint64_t modeGeneration) {
    m.bpp = bpp;
    m.pitch = static_cast<int32_t>(m.rect.width()) * bytesPerPixel(bpp);
    m.modeGeneration = modeGeneration;
    m.pixels.assign(static_cast<size_t>(m.pitch) * static_cast<size_t>(m.rect.height()), 0);
}

}  // namespace

int32_t Desktop::addMonitor(const Rect &rect, int32_t bpp) {
    if (!validSide(rect.width()) || !validSide(rect.height()) || !isMonitorDepth(bpp)) return -1;
    Monitor monitor;
    monitor.rect = rect;
    ExclusiveLocker lock(m_mutex);
    // Keeps monitors from overlapping, which clearUncoveredLocked depends on; sharing an edge is
    // allowed, since right and bottom are exclusive.
    for (const Monitor &m : m_monitors)
        if (!intersect(m.rect, rect).empty()) return -1;
    // Taken from one counter for all monitors, also by changeMode and resetLocked, so a new frame
    // buffer can be told from any earlier one.
    makeFrameBuffer(monitor, bpp, m_nextModeGeneration++);
    m_monitors.push_back(std::move(monitor));
    changedLocked();
    const auto index = static_cast<int32_t>(m_monitors.size() - 1);
    Notices notices;
    damageLocked(&notices, {rect});  // windows reaching onto it read black there now, not nothing
    lock.unlock();
    deliver(std::move(notices));
    return index;
}

bool Desktop::changeMode(int32_t index, int32_t bpp) {
    if (!isMonitorDepth(bpp)) return false;
    ExclusiveLocker lock(m_mutex);
    if (index < 0 || static_cast<size_t>(index) >= m_monitors.size()) return false;
    Monitor &m = m_monitors[static_cast<size_t>(index)];
    makeFrameBuffer(m, bpp, m_nextModeGeneration++);
    changedLocked();
    // The zeroed buffer lost the windows' areas, so they get the background back. Clipping to this
    // monitor spares what the windows show on others.
    for (const WindowSlot &w : m_windows)
        if (w.alive && w.visible) fillLocked(intersect(w.rect, m.rect), kBackground);
    Notices notices;
    damageLocked(&notices, {m.rect});
    lock.unlock();
    deliver(std::move(notices));
    return true;
}

void Desktop::resetLocked(int32_t width, int32_t height, int32_t bpp) {
    for (WindowSlot &w : m_windows) {
        // Only live slots advance; destroy already did so for the dead ones. The slots stay in the
        // list, because their generations are what tells old handles from new.
        if (w.alive) w.generation = nextGeneration(w.generation);
        w.alive = false;
    }
    m_monitorEpoch = nextGeneration(m_monitorEpoch);
    m_monitors.clear();
    Monitor primary;
    primary.rect = Rect{0, 0, width, height};
    makeFrameBuffer(primary, bpp, m_nextModeGeneration++);
    m_monitors.push_back(std::move(primary));
    changedLocked();
}

bool Desktop::reset(int32_t width, int32_t height, int32_t bpp) {
    if (!validSide(width) || !validSide(height) || !isMonitorDepth(bpp)) return false;
    ExclusiveLocker lock(m_mutex);
    resetLocked(width, height, bpp);
    Notices notices;
    // Stands for the loss of all windows: no Destroyed event is told for each, and the null handle
    // names none. deliverHeld follows it with the windows that exist by then.
    eventLocked(&notices, WindowEventKind::DesktopReset, nullptr);
    lock.unlock();
    deliver(std::move(notices));
    return true;
}

}  // namespace kalmo::platform
