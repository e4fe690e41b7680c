// The platform layer's pieces of the Win32 suite: the display backend chosen for one test and
// 5:6:5 bitmap headers, beside the real windows and their read-back (win32_client_area.h).
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/bitmap_stretch.h"
#include "platform/display_backend.h"
#include "platform/window_system.h"
#include "win32_client_area.h"

namespace kalmo::test {

// The display backend for one test, back to the one before afterwards.
class ScopedDisplayBackend {
public:
    explicit ScopedDisplayBackend(platform::DisplayBackend backend) : m_before(platform::displayBackend()) {
        m_set = platform::setDisplayBackend(backend);
    }
    ~ScopedDisplayBackend() { platform::setDisplayBackend(m_before); }
    ScopedDisplayBackend(const ScopedDisplayBackend &) = delete;
    ScopedDisplayBackend &operator=(const ScopedDisplayBackend &) = delete;
    bool set() const { return m_set; }

private:
    platform::DisplayBackend m_before;
    bool m_set = false;
};

// The header of a 16-bit 5:6:5 bit-field bitmap; height negative for top-down rows.
inline platform::BitmapHeader header565(int32_t width, int32_t height) {
    platform::BitmapHeader h;
    h.width = width;
    h.height = height;
    h.bitCount = 16;
    h.compression = platform::kCompressionBitfields;
    h.redMask = 0xF800;
    h.greenMask = 0x07E0;
    h.blueMask = 0x001F;
    return h;
}

}  // namespace kalmo::test
