// CVideoDisplay: a channel's main renderer. Surface mode copies packed 4:2:2 pictures into a
// YUY2 surface that the display device stretches onto the window; RGB mode draws 5:6:5 pictures
// with bitmap stretching. Also keeps the marked rectangle, the brightness and the OSD settings,
// and reads the shown picture back for snapshots.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "display/renderer.h"
#include "platform/bitmap_stretch.h"
#include "platform/display_device.h"
#include "platform/mutex.h"
#include "platform/window_system.h"

namespace kalmo {

// Start, Stop and Draw run on the channel's worker thread; SetMarkRect, SetBrightness, SetOsd
// and ReadBackPicture may run on any thread at the same time. A renderer lock serialises Start,
// Stop and drawing with ReadBackPicture.
class CVideoDisplay : public Renderer {
public:
    static constexpr uint8_t kModeNone = 0;
    static constexpr uint8_t kModeRgb = 1;
    static constexpr uint8_t kModeSurface = 2;
    static constexpr size_t kRgbBufferBytes = 16588800;  // room for 3840 x 2160 at 2 bytes
    static constexpr int32_t kMaxOsdText = 50;

    // Handed through the device enumeration while a start looks for the window's monitor.
    struct MonitorSearch {
        platform::MonitorHandle monitor = nullptr;
        platform::Rect rect;
        platform::DdGuid guid;
    };
    struct OsdSettings {
        int32_t on = 0, textLength = 0, colour = 0, corner = 0;
    };
    struct OsdPosition {
        int32_t x = 0, y = 0;
    };

    CVideoDisplay();
    virtual ~CVideoDisplay();
    CVideoDisplay(const CVideoDisplay &) = delete;
    CVideoDisplay &operator=(const CVideoDisplay &) = delete;

    // The mode chosen (1 or 2), or 0 when the renderer cannot start.
    uint32_t Start(void *window, int32_t width, int32_t height);
    // Releases every object and repaints the window.
    void Stop();
    // The renderer contract: surface mode takes packed pictures and reads back its capture
    // surface; RGB mode takes planar pictures, converts them to 5:6:5 straight into its bitmap
    // buffer, and snapshots the same conversion.
    PictureForm Reconfigure(void *window, int32_t width, int32_t height) override;
    bool Draw(const RendererPicture &picture) override;
    void Release() override { Stop(); }
    bool NeedsReconfigure() const override { return NeedsRestart(); }
    RendererCaps Caps() const override { return RendererCaps{true}; }
    int ReadBack(const RendererPicture &planar, uint8_t *rgb, int32_t *width, int32_t *height) override;
    uint8_t Mode() const { return m_nMode.load(); }
    // True when surface mode can no longer draw (the display mode changed under its surfaces, or
    // the window now lies on another monitor): the channel restarts the renderer.
    bool NeedsRestart() const;

    // Clamped to -255..255.
    uint32_t SetBrightness(int32_t value);
    // The process's show-info default (the OSD text is drawn only while it is not 1); null: 0.
    // Set before the renderer draws.
    void SetShowInfoDefault(const std::atomic<int32_t> *value) { m_showInfoDefault.store(value); }
    int32_t Brightness() const { return m_nBrightness.load(); }
    // 0, or 0x80060000 for a null text, one of 51 characters or more, a colour outside 0..255 or a
    // corner outside 0..3 (settings unchanged). At most 51 characters of the text are read.
    uint32_t SetOsd(int32_t enable, const char *text, int32_t corner, int32_t colour);
    OsdSettings Osd() const;
    // Cells of the marked area (x1 <= x2, y1 <= y2) scaled to the picture and clamped into it.
    void SetMarkRect(int32_t x1, int32_t x2, int32_t y1, int32_t y2);
    platform::Rect MarkRect() const;
    // Surface mode's shown picture as top-down B,G,R rows of width * 3 bytes; 1 with the size,
    // 0 (destination untouched) without a capture surface or on a failed lock.
    int ReadBackPicture(uint8_t *dst, int32_t *width, int32_t *height);

    // Support operations, public for tests.
    static bool FindMonitorDevice(const platform::DdGuid *guid, const char *description, const char *driver,
                                  MonitorSearch *search, platform::MonitorHandle monitor);
    static bool IsNullGuid(const platform::DdGuid *guid) { return platform::isNullGuid(guid); }
    static void ClearSurface(platform::DdSurface *surface);
    // Where the OSD text of the settings goes on a picture of the given size.
    static OsdPosition OsdPositionFor(const OsdSettings &osd, int32_t width, int32_t height);
    // The marked rectangle for the cells on a picture of the given size.
    static platform::Rect MarkRectFor(int32_t x1, int32_t x2, int32_t y1, int32_t y2, int32_t width, int32_t height);
    // Applies a brightness value to the luma bytes (0, 2, 4, ...) of width * 2 bytes per row.
    static void ApplyBrightness(uint8_t *rows, int32_t pitch, int32_t width, int32_t height, int32_t value);
    // For tests, read while no other thread uses the renderer.
    const platform::BitmapHeader &RgbBitmap() const KALMO_NO_THREAD_SAFETY_ANALYSIS { return m_bmi; }
    const platform::Rect &MonitorRect() const KALMO_NO_THREAD_SAFETY_ANALYSIS { return m_rcMonitor; }

private:
    void stopLocked() KALMO_REQUIRES(m_renderLock);
    void setupRgbBitmap(int32_t width, int32_t height) KALMO_REQUIRES(m_renderLock);
    bool createCaptureSurface() KALMO_REQUIRES(m_renderLock);
    void fillMarkRect(const platform::Rect &mark, uint8_t *rgbPicture) KALMO_REQUIRES(m_renderLock);
    void drawOsd(int32_t width, int32_t height) KALMO_EXCLUDES(m_csOsd);
    // Fill the bitmap buffer (width * height * 2 bytes) with the picture, or the picture surface,
    // then show it; true when pixels reached the window.
    bool drawRgb(const RendererPicture &picture) KALMO_REQUIRES(m_renderLock);
    bool drawSurface(const uint8_t *picture) KALMO_REQUIRES(m_renderLock);
    void restoreAll() KALMO_REQUIRES(m_renderLock);
    // True while the window lies on the monitor of the start, with its screen rectangle. Asked of
    // the window system only after its generation moved (the per-picture question).
    bool onStartMonitorLocked(platform::Rect *screen) const KALMO_REQUIRES(m_renderLock);

    // Start, Stop, drawing and read-back, serialised.
    mutable platform::Mutex m_renderLock;
    platform::Rect m_rcMonitor KALMO_GUARDED_BY(m_renderLock);
    std::shared_ptr<platform::DdDevice> m_pDD KALMO_GUARDED_BY(m_renderLock);
    std::shared_ptr<platform::DdSurface> m_pPrimary KALMO_GUARDED_BY(m_renderLock);
    std::shared_ptr<platform::DdSurface> m_pPicture KALMO_GUARDED_BY(m_renderLock);
    std::shared_ptr<platform::DdSurface> m_pOffscreen KALMO_GUARDED_BY(m_renderLock);
    std::shared_ptr<platform::DdSurface> m_pCapture KALMO_GUARDED_BY(m_renderLock);
    bool m_clipperAttached KALMO_GUARDED_BY(m_renderLock) = false;
    // Monitor of the start (surface mode follows it).
    platform::MonitorHandle m_monitor KALMO_GUARDED_BY(m_renderLock) = nullptr;
    platform::BitmapHeader m_bmi KALMO_GUARDED_BY(m_renderLock);
    std::vector<uint8_t> m_pRgbBuffer KALMO_GUARDED_BY(m_renderLock);  // empty: none
    void *m_hWnd KALMO_GUARDED_BY(m_renderLock) = nullptr;
    uint8_t m_bStarted KALMO_GUARDED_BY(m_renderLock) = 0;
    // The window's place as last asked, and the window-system generation it was asked at.
    struct Place {
        bool known = false;
        uint64_t generation = 0;
        bool onMonitor = false;
        bool hasRect = false;
        platform::Rect screen;
    };
    mutable Place m_place KALMO_GUARDED_BY(m_renderLock);

    // Any thread, without a lock.
    std::atomic<uint8_t> m_nMode{kModeNone};
    std::atomic<int32_t> m_nWidth{0};
    std::atomic<int32_t> m_nHeight{0};
    std::atomic<int32_t> m_nBrightness{0};
    std::atomic<bool> m_wrongMode{false};
    std::atomic<const std::atomic<int32_t> *> m_showInfoDefault{nullptr};

    mutable platform::Mutex m_markLock;  // publishes the finished rectangle
    platform::Rect m_rcMark KALMO_GUARDED_BY(m_markLock);
    mutable platform::Mutex m_csOsd;
    OsdSettings m_osd KALMO_GUARDED_BY(m_csOsd);
    OsdPosition m_osdPosition KALMO_GUARDED_BY(m_csOsd);  // computed for every shown picture, drawn nowhere
};

}  // namespace kalmo
