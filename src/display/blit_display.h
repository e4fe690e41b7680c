// CBlitDisplay: a channel's fallback renderer. A planar 4:2:0 picture is converted straight into a
// source surface of its size, stretched by the display device into a window-sized back buffer,
// and that is blitted onto the primary at the window, clipped to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "display/renderer.h"
#include "platform/display_device.h"
#include "platform/mutex.h"
#include "platform/window_system.h"

namespace kalmo {

// Pictures come from the channel's worker thread; every operation takes the renderer's own
// lock, so destruction and the statistics may run elsewhere.
class CBlitDisplay : public Renderer {
public:
    // Format of the source surface and the converter that fills it.
    enum SourceFormat : int32_t {
        kSourceOther = 0,  // locked and unlocked, nothing written
        kSourceUyvy = 1,
        kSourceRgb32 = 2,
        kSourceRgb24 = 3,
        kSourceRgb565 = 4,
        kSourceRgb555 = 5,
    };

    CBlitDisplay();
    virtual ~CBlitDisplay();
    CBlitDisplay(const CBlitDisplay &) = delete;
    CBlitDisplay &operator=(const CBlitDisplay &) = delete;

    // Shows one picture (planes with real pitches in bytes); dropped while the window is hidden
    // or the objects cannot be made.
    void DrawFrame(void *window, const uint8_t *y, const uint8_t *u, const uint8_t *v, int32_t yStride,
                   int32_t uvStride, int32_t width, int32_t height);
    // Releases the source surface, back buffer, primary and device.
    void ReleaseSurfaces();

    // The renderer contract: always planar pictures; its objects are made at the first picture
    // and again whenever the picture or window size changes; snapshots convert the planar
    // picture in 16-bit fixed point.
    PictureForm Reconfigure(void *window, int32_t width, int32_t height) override;
    bool Draw(const RendererPicture &picture) override;
    void Release() override { ReleaseSurfaces(); }
    RendererCaps Caps() const override { return RendererCaps{false}; }
    int ReadBack(const RendererPicture &planar, uint8_t *rgb, int32_t *width, int32_t *height) override;

    int32_t SourceFormatCode() const { return m_nSrcFormat.load(); }
    bool Created() const { return m_bCreated.load() != 0; }

    // Internal steps, public for tests.
    int CreateSurfaces(void *window, int32_t width, int32_t height);
    int Present();
    void RestoreSurfaces();

private:
    // DrawFrame's work; true when pixels reached the window.
    bool drawFrame(void *window, const uint8_t *y, const uint8_t *u, const uint8_t *v, int32_t yStride,
                   int32_t uvStride, int32_t width, int32_t height);
    // The steps, each with the lock held. Present adds the window pixels it wrote to *written.
    void releaseLocked() KALMO_REQUIRES(m_hLock);
    int createLocked(void *window, int32_t width, int32_t height) KALMO_REQUIRES(m_hLock);
    int presentLocked(uint64_t *written) KALMO_REQUIRES(m_hLock);
    void restoreLocked() KALMO_REQUIRES(m_hLock);

    // ---- Under the renderer lock ----
    platform::Mutex m_hLock;
    std::shared_ptr<platform::DdDevice> m_pDD KALMO_GUARDED_BY(m_hLock);
    std::shared_ptr<platform::DdSurface> m_pPrimary KALMO_GUARDED_BY(m_hLock);
    std::shared_ptr<platform::DdSurface> m_pBack KALMO_GUARDED_BY(m_hLock);
    std::shared_ptr<platform::DdSurface> m_pSource KALMO_GUARDED_BY(m_hLock);
    platform::Rect m_rcBackBuffer KALMO_GUARDED_BY(m_hLock);
    platform::Rect m_rcDispBuffer KALMO_GUARDED_BY(m_hLock);
    void *m_hWnd KALMO_GUARDED_BY(m_hLock) = nullptr;
    int32_t m_nSrcWidth KALMO_GUARDED_BY(m_hLock) = 0;
    int32_t m_nSrcHeight KALMO_GUARDED_BY(m_hLock) = 0;

    // ---- Any thread (atomic) ----
    std::atomic<int32_t> m_bCreated{0};
    std::atomic<void *> m_window{nullptr};  // of the last reconfiguration
    std::atomic<int32_t> m_nSrcFormat{kSourceOther};
};

}  // namespace kalmo
