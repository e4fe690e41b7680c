// X images in shared memory or client memory (x_image.h).
#include "platform/x11/x_image.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>

#include "platform/x11/x_errors.h"

namespace kalmo::platform::x11 {

Image::~Image() { free(); }

Image::Made Image::make(Display *display, Visual *visual, int depth, int32_t width, int32_t height, bool shared) {
    free();
    m_display = display;
    m_width = width;
    m_height = height;
    if (shared && makeShared(visual, depth)) return Made::Shared;
    return makePlain(visual, depth) ? Made::Plain : Made::Failed;
}

bool Image::makeShared(Visual *visual, int depth) {
    m_segment = XShmSegmentInfo{};
    XImage *image = XShmCreateImage(m_display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &m_segment,
                                    static_cast<unsigned>(m_width), static_cast<unsigned>(m_height));
    if (image == nullptr) return false;
    const size_t bytes = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(m_height);
    m_segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    // obdata points at m_segment: puts read it, XDestroyImage must not free it.
    if (m_segment.shmid < 0) {
        image->obdata = nullptr;
        XDestroyImage(image);
        return false;
    }
    void *address = shmat(m_segment.shmid, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1)) {
        shmctl(m_segment.shmid, IPC_RMID, nullptr);
        image->obdata = nullptr;
        XDestroyImage(image);
        return false;
    }
    m_segment.shmaddr = static_cast<char *>(address);
    m_segment.readOnly = False;
    image->data = m_segment.shmaddr;
    takeDisplayError();
    const bool attached = XShmAttach(m_display, &m_segment) != 0;
    XSync(m_display, False);
    // Marked for removal at once: the segment goes with its last attachment, whatever happens.
    shmctl(m_segment.shmid, IPC_RMID, nullptr);
    if (!attached || takeDisplayError() != 0 || displayLost()) {
        shmdt(m_segment.shmaddr);
        image->data = nullptr;
        image->obdata = nullptr;
        XDestroyImage(image);
        m_segment = XShmSegmentInfo{};
        return false;
    }
    m_image = image;
    m_shared = true;
    return true;
}

bool Image::makePlain(Visual *visual, int depth) {
    XImage *image = XCreateImage(m_display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                                 static_cast<unsigned>(m_width), static_cast<unsigned>(m_height), 32, 0);
    if (image == nullptr) return false;
    // XDestroyImage frees the data with free().
    image->data = static_cast<char *>(std::calloc(static_cast<size_t>(image->bytes_per_line), static_cast<size_t>(m_height)));
    if (image->data == nullptr) {
        XDestroyImage(image);
        return false;
    }
    m_image = image;
    m_shared = false;
    return true;
}

void Image::free() {
    if (m_image == nullptr) return;
    if (m_shared) {
        // The server reads a put in flight from its own attachment, which the detach request,
        // queued behind the put, ends; our mapping can go at once.
        if (!displayLost()) XShmDetach(m_display, &m_segment);
        shmdt(m_segment.shmaddr);
        m_image->data = nullptr;
        m_image->obdata = nullptr;
        m_segment = XShmSegmentInfo{};
    }
    XDestroyImage(m_image);
    m_image = nullptr;
    m_shared = false;
    m_busy = false;
}

void Image::put(Window window, GC gc, const Rect &area) {
    const int x = area.left, y = area.top;
    const auto w = static_cast<unsigned>(area.width()), h = static_cast<unsigned>(area.height());
    if (m_shared) {
        XShmPutImage(m_display, window, gc, m_image, x, y, x, y, w, h, True);
        m_busy = true;
    } else {
        XPutImage(m_display, window, gc, m_image, x, y, x, y, w, h);
    }
}

}  // namespace kalmo::platform::x11
