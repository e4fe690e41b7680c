// The presenter's model of the host windows (model.h).
#include "platform/x11/model.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kalmo::platform::x11 {

// Keeps one lock-guarded entry per host window with its pixels and the areas still to be put.
// Window events create, resize or erase entries; pixel events copy into the place target() picks
// and grow dirty. The pixels live in backing until lend() moves them into two shared segments, and
// reclaim() or resize() returns to backing. Both observers call wake() after releasing the lock. A
// counted change is still pending or has ended in puts or coalesced.
Rect unite(const Rect &a, const Rect &b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return Rect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom)};
}

namespace {

// An empty inner counts as contained, so a segment that missed nothing needs no catch-up copy in
// target().
bool contains(const Rect &outer, const Rect &inner) {
    return inner.empty() || (outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
                             outer.bottom >= inner.bottom);
}

// Copies area (client coordinates) of the B,G,R,A rows at src to the rows at dst.
void copyArea(const Rect &area, const uint8_t *src, size_t srcPitch, uint8_t *dst, size_t dstPitch) {
    if (area.empty()) return;
    const size_t offset = static_cast<size_t>(area.left) * 4;
    const size_t bytes = static_cast<size_t>(area.width()) * 4;
    for (int32_t y = area.top; y < area.bottom; ++y) {
        std::memcpy(dst + static_cast<size_t>(y) * dstPitch + offset, src + static_cast<size_t>(y) * srcPitch + offset,
                    bytes);
    }
}

}  // namespace

bool Model::lend(HostWindow *window, const Segment &first, const Segment &second, int32_t width, int32_t height) {
    // Checked before anything is written, so a refusal leaves the window untouched. With another
    // size the copy below would not match the rows in backing.
    if (lent(*window) || window->width != width || window->height != height) return false;
    const Rect all{0, 0, width, height};
    const size_t pitch = static_cast<size_t>(width) * 4;
    window->segments[0] = first;
    window->segments[1] = second;
    for (Segment &segment : window->segments) {
        copyArea(all, window->backing.data(), pitch, segment.bits, segment.pitch);
        segment.busy = false;
        segment.missed = Rect{};
    }
    window->latest = 0;
    // Swapping with a temporary frees the memory; clear() would keep the capacity.
    std::vector<uint8_t>().swap(window->backing);
    return true;
}

void Model::reclaim(HostWindow *window) {
    if (!lent(*window)) return;
    const Segment &latest = window->segments[window->latest];
    const size_t pitch = static_cast<size_t>(window->width) * 4;
    window->backing.resize(pitch * static_cast<size_t>(window->height));
    copyArea(Rect{0, 0, window->width, window->height}, latest.bits, latest.pitch, window->backing.data(), pitch);
    // Only after the copy: latest refers into this array, and clearing it first would lose the
    // source's bits and pitch.
    window->segments[0] = Segment{};
    window->segments[1] = Segment{};
}

uint8_t *Model::target(HostWindow *window, const Rect &damage, size_t *pitch) {
    if (!lent(*window)) {
        *pitch = static_cast<size_t>(window->width) * 4;
        return window->backing.data();
    }
    // At most one put of a window is in flight: one of the two is free.
    int t = window->latest;
    // The latest segment is preferred because it needs no catch-up; the other is taken only while
    // a put reads from this one.
    if (window->segments[t].busy) t = 1 - t;
    Segment &segment = window->segments[t];
    if (t != window->latest) {
        const Segment &latest = window->segments[window->latest];
        // If this segment missed rows 0 to 10 at full width, damage over rows 0 to 20 skips the
        // copy, while damage over rows 5 to 20 needs it for rows 0 to 4.
        if (!contains(damage, segment.missed)) copyArea(segment.missed, latest.bits, latest.pitch, segment.bits, segment.pitch);
        segment.missed = Rect{};
        window->latest = t;
    }
    *pitch = segment.pitch;
    return segment.bits;
}

void Model::resize(HostWindow *window, int32_t width, int32_t height) {
    if (window->width == width && window->height == height) return;
    // Lent images have the old size: the lender makes new ones.
    window->segments[0] = Segment{};
    window->segments[1] = Segment{};
    window->width = width;
    window->height = height;
    // The desktop hands the pixels of a resized visible window after the move.
    window->backing.assign(static_cast<size_t>(width) * height * 4, 0);
    const Rect all{0, 0, width, height};
    // Clipped so that no later put reads outside the new image: a dirty right edge of 800 becomes
    // 640 when the width shrinks to 640.
    window->dirty = intersect(window->dirty, all);
    window->exposed = intersect(window->exposed, all);
}

void Model::drop(HostWindow *window) {
    // No put will carry these changes any more, so they are counted as coalesced to keep the
    // totals balanced.
    m_counters.coalesced += window->pending;
    window->pending = 0;
    window->dirty = Rect{};
    window->exposed = Rect{};
}

void Model::onWindow(const WindowEvent &event) {
    {
        MutexLocker guard(m_lock);
        if (event.kind == WindowEventKind::DesktopReset) {
            for (auto &entry : m_windows) drop(&entry.second);
            m_windows.clear();
        } else if (!event.alive) {
            auto it = m_windows.find(event.window);
            if (it != m_windows.end()) {
                drop(&it->second);
                m_windows.erase(it);
            }
        } else {
            HostWindow &window = m_windows[event.window];
            window.rect = event.rect;
            // A hidden window is put again whole when shown: what waits now never will be.
            if (!event.visible) drop(&window);
            window.visible = event.visible;
            resize(&window, static_cast<int32_t>(event.rect.width()), static_cast<int32_t>(event.rect.height()));
        }
    }
    wake();
}

void Model::onPixels(const WindowPixels &pixels) {
    {
        MutexLocker guard(m_lock);
        ++m_counters.changes;
        auto it = m_windows.find(pixels.window);
        if (it == m_windows.end()) {
            ++m_counters.coalesced;
            return;
        }
        HostWindow &window = it->second;
        resize(&window, pixels.width, pixels.height);
        const Rect &d = pixels.damage;
        size_t pitch = 0;
        uint8_t *rows = target(&window, d, &pitch);
        // The copy starts at the damage's top left corner: left 10, top 2 and a pitch of 2560 give
        // byte 2 * 2560 + 40 = 5160.
        if (!pixels.copy(rows + static_cast<size_t>(d.top) * pitch + static_cast<size_t>(d.left) * 4, pitch)) {
            // Gone, hidden or resized since: the event telling so follows.
            ++m_counters.coalesced;
            return;
        }
        if (lent(window)) {
            // target() has already made the written segment the latest, so 1 - latest is the one
            // lacking d. It may have missed earlier changes too, hence the union.
            Rect &missed = window.segments[1 - window.latest].missed;
            missed = unite(missed, d);
        }
        window.dirty = unite(window.dirty, d);
        ++window.pending;
    }
    wake();
}

void Model::countPut(HostWindow *window) {
    // A put that only repaints exposed pixels carries no change and is not counted. With three
    // pending changes, puts grows by 1 and coalesced by 2.
    if (window->pending == 0) return;
    ++m_counters.puts;
    m_counters.coalesced += window->pending - 1;
    window->pending = 0;
}

void Model::clear() {
    for (auto &entry : m_windows) drop(&entry.second);
    m_windows.clear();
}

Model::Counters Model::counters() {
    MutexLocker guard(m_lock);
    return m_counters;
}

void Model::wake() {
    // Only the first wake since the last woken() writes; later ones rely on that write. Without a
    // descriptor the test stops early and the flag stays clear.
    if (m_wakeFd < 0 || m_wakePending.exchange(true)) return;
    const uint64_t one = 1;
    // A full counter still wakes the thread; nothing else can fail here.
    ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    (void)written;
}

void Model::woken() {
    uint64_t count = 0;
    ssize_t got = ::read(m_wakeFd, &count, sizeof count);
    (void)got;
    // Cleared after the read: the other way round, the read could swallow a new wake's write and
    // leave the flag set, silencing all later wakes. A wake that falls between the two is not
    // lost, as the model is read afterwards.
    m_wakePending.store(false);
}

}  // namespace kalmo::platform::x11
