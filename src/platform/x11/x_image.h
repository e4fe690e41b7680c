// An X image of one window's size: in a shared-memory segment when the server takes it, else
// in client memory put with plain image requests. Bound to the presenter's X thread.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <cstdint>

#include "platform/window_system.h"

namespace kalmo::platform::x11 {

class Image {
public:
    Image() = default;
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;
    ~Image();

    enum class Made { Shared, Plain, Failed };
    // Any earlier image is freed first. With shared set, a segment is tried first; a failed
    // attach (the server cannot reach our memory) falls back to plain.
    Made make(Display *display, Visual *visual, int depth, int32_t width, int32_t height, bool shared);
    void free();

    bool valid() const { return m_image != nullptr; }
    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    uint8_t *row(int32_t y) { return reinterpret_cast<uint8_t *>(m_image->data) + static_cast<size_t>(y) * pitch(); }
    size_t pitch() const { return static_cast<size_t>(m_image->bytes_per_line); }
    // A shared put in flight: the segment is not written until its completion.
    bool busy() const { return m_busy; }
    bool shared() const { return m_shared; }
    ShmSeg segment() const { return m_segment.shmseg; }
    void completed() { m_busy = false; }

    // Puts area (client coordinates) at the same place in window.
    void put(Window window, GC gc, const Rect &area);

private:
    bool makeShared(Visual *visual, int depth);
    bool makePlain(Visual *visual, int depth);

    Display *m_display = nullptr;
    XImage *m_image = nullptr;
    XShmSegmentInfo m_segment{};
    bool m_shared = false;
    bool m_busy = false;
    int32_t m_width = 0, m_height = 0;
};

}  // namespace kalmo::platform::x11
