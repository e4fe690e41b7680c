// The presenter's model of the host windows (model.h).
#include "platform/x11/model.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kalmo::platform::x11 {

Rect unite(const Rect &a, const Rect &b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return Rect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom)};
}

void Model::resize(HostWindow *window, int32_t width, int32_t height) {
    if (window->width == width && window->height == height) return;
    window->width = width;
    window->height = height;
    // The desktop hands the pixels of a resized visible window after the move.
    window->backing.assign(static_cast<size_t>(width) * height * 4, 0);
    const Rect all{0, 0, width, height};
    window->dirty = intersect(window->dirty, all);
    window->exposed = intersect(window->exposed, all);
}

void Model::drop(HostWindow *window) {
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
        const size_t pitch = static_cast<size_t>(window.width) * 4;
        uint8_t *dst = window.backing.data() + static_cast<size_t>(d.top) * pitch + static_cast<size_t>(d.left) * 4;
        if (!pixels.copy(dst, pitch)) {
            // Gone, hidden or resized since: the event telling so follows.
            ++m_counters.coalesced;
            return;
        }
        window.dirty = unite(window.dirty, d);
        ++window.pending;
    }
    wake();
}

void Model::countPut(HostWindow *window) {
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
    m_wakePending.store(false);
}

}  // namespace kalmo::platform::x11
