// CVideoDisplay: device of the window's monitor, surface and RGB modes, marked rectangle,
// brightness, OSD settings and the surface read-back.
#include "display/video_display.h"

#include <algorithm>
#include <cstring>

#include "display/snapshot.h"
#include "display/yv12_rgb565.h"
#include "platform/debug_output.h"
#include "system/status.h"

namespace kalmo {

using platform::DdResult;
using platform::Rect;

namespace {

constexpr uint32_t kMarkFill = 0xF080;  // Y 0x80 with U or V 0xF0 in a YUY2 surface
constexpr uint32_t kVerticalBlankBegin = 2;

// Moves each edge in by n, so both sides shrink by 2 * n; a rectangle narrower than that comes out
// with right below left.
Rect inset(const Rect &r, int32_t n) { return Rect{r.left + n, r.top + n, r.right - n, r.bottom - n}; }

// A positive b closes b / 255 of the gap to 255, a negative one scales v down: v = 100 becomes 131
// for b = 51 and 80 for b = -51. With b in -255..255 the result stays within a byte.
uint8_t brighten(uint8_t v, int32_t b) {
    if (b > 0) return static_cast<uint8_t>(v + ((255 - v) * b) / 255);
    return static_cast<uint8_t>(((255 + b) * v) / 255);
}

}  // namespace

CVideoDisplay::CVideoDisplay() { BuildRgb565Tables(); }

CVideoDisplay::~CVideoDisplay() { Stop(); }

// Enumeration callback: true for a monitor that is not the wanted one, false once it is found. The
// rectangle stays as it was when the monitor's data cannot be read.
bool CVideoDisplay::FindMonitorDevice(const platform::DdGuid *guid, const char *, const char *, MonitorSearch *search,
                                      platform::MonitorHandle monitor) {
    if (search == nullptr || monitor != search->monitor) return true;
    search->guid = guid != nullptr ? *guid : platform::DdGuid{};
    platform::MonitorInfo info;
    if (platform::getMonitorInfo(monitor, &info)) search->rect = info.rect;
    return false;
}

void CVideoDisplay::ClearSurface(platform::DdSurface *surface) {
    if (surface != nullptr) surface->blt(nullptr, nullptr, nullptr, platform::kDdBltColorFill | platform::kDdBltWait, 0);
}

// Builds everything anew under one hold of the render lock, so Draw and ReadBackPicture never meet
// a half-built renderer. The old objects are released first, even when the new size is then
// refused.
uint32_t CVideoDisplay::Start(void *window, int32_t width, int32_t height) {
    platform::MutexLocker lock(m_renderLock);
    stopLocked();
    m_hWnd = window;
    m_nHeight.store(height);
    m_nWidth.store(width);
    if (window != nullptr) platform::trace("ddraw start - %p, hwnd = %d\n", static_cast<void *>(this), 0);
    BuildRgb565Tables();
    if (width <= 0 || height <= 0) return 0;

    const platform::MonitorHandle monitor = platform::monitorFromWindow(window);
    if (monitor == nullptr) return 0;
    m_monitor = monitor;

    // An empty rectangle means the device's monitor is not known; drawSurface then does not clamp
    // its destination.
    m_rcMonitor = Rect{};
    MonitorSearch search;
    search.monitor = monitor;
    platform::enumerateDisplayDevices([&search](const platform::DdGuid *guid, const char *description,
                                                const char *driver, platform::MonitorHandle handle) {
        return FindMonitorDevice(guid, description, driver, &search, handle);
    });
    // The monitor's rectangle is kept only when the device of that very monitor was created. With
    // the fallback to the default device below, it stays empty.
    if (!IsNullGuid(&search.guid) && platform::createDisplayDevice(&search.guid, &m_pDD) == DdResult::Ok) {
        m_rcMonitor = search.rect;
    }
    if (!m_pDD && platform::createDisplayDevice(nullptr, &m_pDD) != DdResult::Ok) {
        m_pDD.reset();
        return 0;
    }
    m_pDD->setCooperativeLevel(nullptr);

    platform::DdCaps caps;
    if (m_pDD->getCaps(&caps) != DdResult::Ok) return 0;
    uint8_t mode;
    // Four-CC blitting is preferred because the device then converts and stretches the YUY2
    // picture itself; RGB mode is the second choice.
    if ((caps.caps & platform::kDdCapsBltFourCC) != 0) {
        mode = kModeSurface;
    } else if ((caps.caps & platform::kDdCapsBltStretch) != 0) {
        mode = kModeRgb;
    } else {
        // Neither way of drawing exists: no mode of an earlier start may survive.
        m_nMode.store(kModeNone);
        return 0;
    }
    m_nMode.store(mode);

    platform::DdSurfaceDesc primary;
    primary.primary = true;
    if (m_pDD->createSurface(primary, &m_pPrimary) != DdResult::Ok) return 0;

    if (mode == kModeSurface) {
        platform::DdSurfaceDesc picture;
        picture.width = width;
        picture.height = height;
        picture.fourCC = platform::kFourCCYuy2;
        // A refused YUY2 surface is no failure: the start goes on in RGB mode. The local mode and
        // m_nMode change together, as the first is returned to the caller and the second steers
        // Draw.
        if (m_pDD->createSurface(picture, &m_pPicture) != DdResult::Ok) {
            m_pPicture.reset();
            mode = kModeRgb;
            m_nMode.store(mode);
        }
    }

    platform::DdSurfaceDesc offscreen;
    offscreen.width = width;
    offscreen.height = height;
    offscreen.memory = platform::DdMemory::Video;
    if (m_pDD->createSurface(offscreen, &m_pOffscreen) != DdResult::Ok) {
        m_pOffscreen.reset();
        m_pPrimary.reset();
        return 0;
    }
    // This has to follow the attempt at the YUY2 surface, which may have just switched the mode to
    // RGB.
    if (mode != kModeSurface) setupRgbBitmap(width, height);

    std::shared_ptr<platform::DdClipper> clipper;
    if (m_pDD->createClipper(&clipper) != DdResult::Ok || !clipper) return 0;
    // The clipper confines blits on the primary surface, which covers the whole screen, to the
    // window. The flag is set only after both calls succeed, because stopLocked relies on it
    // before it fills the primary.
    if (clipper->setWindow(window) != DdResult::Ok || m_pPrimary->setClipper(clipper) != DdResult::Ok) return 0;
    m_clipperAttached = true;
    clipper.reset();  // the primary keeps it

    // The result is ignored on purpose of the flow: without a capture surface drawing still works,
    // and only ReadBackPicture returns 0.
    createCaptureSurface();
    m_bStarted = 2;
    m_wrongMode.store(false);
    return mode;
}

void CVideoDisplay::Stop() {
    platform::MutexLocker lock(m_renderLock);
    stopLocked();
}

// Can be called repeatedly: a second call finds no device and no window and only resets plain
// state. The caller holds m_renderLock, which lets Start run it as part of its own locked
// sequence.
void CVideoDisplay::stopLocked() {
    if (m_pDD) {
        // Unclipped, the fill would black out the whole screen.
        if (m_clipperAttached) ClearSurface(m_pPrimary.get());
        if (m_pPrimary) m_pPrimary->setClipper(nullptr);
        m_clipperAttached = false;
        // The surfaces are let go before the device that created them.
        m_pPicture.reset();
        m_pPrimary.reset();
        m_pOffscreen.reset();
        m_pCapture.reset();
        m_pDD.reset();
    }
    // Clearing sets the size to 0, which makes drawRgb refuse to draw; shrink_to_fit asks for the
    // memory itself to be given back.
    m_pRgbBuffer.clear();
    m_pRgbBuffer.shrink_to_fit();
    // Repainting removes the last picture from the window. The null handle afterwards makes Draw
    // and NeedsRestart return false until the next start.
    if (m_hWnd != nullptr) {
        platform::invalidateWindow(m_hWnd);
        platform::updateWindow(m_hWnd);
        m_hWnd = nullptr;
    }
    m_monitor = nullptr;
    // Forgetting the cached place makes the next start ask again, even if the window-system
    // generation has not moved since.
    m_place = Place{};
    m_wrongMode.store(false);
}

void CVideoDisplay::setupRgbBitmap(int32_t width, int32_t height) {
    m_bmi = platform::BitmapHeader{};
    m_bmi.width = width;
    m_bmi.height = -height;  // rows stored top-down
    m_bmi.bitCount = 16;
    m_bmi.compression = platform::kCompressionBitfields;
    m_bmi.imageSize = static_cast<uint32_t>(static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4);
    // The masks must match the fields that the converter writes: red from bit 11, green from bit
    // 5, blue from bit 0.
    m_bmi.redMask = 0xF800;
    m_bmi.greenMask = 0x07E0;
    m_bmi.blueMask = 0x001F;
    // At least 3840 * 2160 * 2 = 16588800 bytes are taken; only a bigger picture asks for more.
    const size_t needed = std::max(kRgbBufferBytes, static_cast<size_t>(width) * static_cast<size_t>(height) * 2);
    if (m_pRgbBuffer.size() < needed) {
        try {
            m_pRgbBuffer.assign(needed, 0);
        } catch (const std::bad_alloc &) {
            m_pRgbBuffer.clear();  // DrawRgb then draws nothing
        }
    }
}

// Makes a surface of the picture's size without asking for a pixel format, which is why
// ReadBackPicture looks at the format it gets on locking.
bool CVideoDisplay::createCaptureSurface() {
    if (!m_pDD) return false;
    platform::DdSurfaceDesc desc;
    desc.width = m_nWidth.load();
    desc.height = m_nHeight.load();
    desc.memory = platform::DdMemory::Video;
    if (m_pDD->createSurface(desc, &m_pCapture) != DdResult::Ok) {
        m_pCapture.reset();
        return false;
    }
    ClearSurface(m_pCapture.get());
    return true;
}

bool CVideoDisplay::NeedsRestart() const {
    platform::MutexLocker lock(m_renderLock);
    // RGB mode never asks for a restart: it draws through the window's device context and does not
    // depend on the monitor of the start.
    if (m_nMode.load() != kModeSurface || m_hWnd == nullptr || m_bStarted == 0) return false;
    return m_wrongMode.load() || !onStartMonitorLocked(nullptr);
}

// Answers from m_place while the generation is unchanged, so a picture normally costs one counter
// read. The rectangle is handed out even when the answer is false, and is meaningful only if
// m_place.hasRect is set.
bool CVideoDisplay::onStartMonitorLocked(Rect *screen) const {
    // The generation is read before the window is asked. If it moves on in between, the stored
    // number is already old and the next call asks again.
    const uint64_t generation = platform::windowSystemGeneration();
    if (!m_place.known || m_place.generation != generation) {
        m_place.onMonitor = platform::monitorFromWindow(m_hWnd) == m_monitor;
        m_place.hasRect = platform::getWindowRect(m_hWnd, &m_place.screen);
        m_place.generation = generation;
        m_place.known = true;
    }
    if (screen != nullptr) *screen = m_place.screen;
    return m_place.onMonitor;
}

// Restarts the renderer and turns the resulting mode into the picture form that Draw will expect
// from then on.
PictureForm CVideoDisplay::Reconfigure(void *window, int32_t width, int32_t height) {
    switch (Start(window, width, height)) {
    case kModeSurface: return PictureForm::Packed422;
    case kModeRgb: return PictureForm::Planar420;
    default: return PictureForm::None;
    }
}

bool CVideoDisplay::Draw(const RendererPicture &picture) {
    if (picture.plane[0] == nullptr) return false;
    platform::MutexLocker lock(m_renderLock);
    if (m_hWnd == nullptr || m_bStarted == 0) return false;
    // Surface mode gets only the first plane: drawSurface reads rows of m_nWidth * 2 bytes,
    // m_nHeight of them, with no gap between rows.
    if (m_nMode.load() == kModeSurface) return drawSurface(picture.plane[0]);
    // The bitmap header and buffer were set up for the size of the start, so a picture of another
    // size is refused until a restart.
    if (picture.width != m_nWidth.load() || picture.height != m_nHeight.load()) return false;
    return drawRgb(picture);
}

// Surface mode reads the surface back, with brightness and marked rectangle already in it. RGB
// mode converts the caller's planes afresh into a local buffer, so it needs no render lock and its
// result carries no mark.
int CVideoDisplay::ReadBack(const RendererPicture &planar, uint8_t *rgb, int32_t *width, int32_t *height) {
    if (Mode() == kModeSurface) {
        int32_t readWidth = 0, readHeight = 0;
        if (ReadBackPicture(rgb, &readWidth, &readHeight) == 0 || width == nullptr || height == nullptr) return 0;
        *width = readWidth;
        *height = readHeight;
        return 1;
    }
    // RGB mode: what it shows is the planar picture converted to 5:6:5.
    if (planar.plane[0] == nullptr || rgb == nullptr || width == nullptr || height == nullptr) return 0;
    std::vector<uint8_t> rgb565;
    try {
        rgb565.resize(static_cast<size_t>(planar.width) * static_cast<size_t>(planar.height) * 2);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    // The converter takes V before U, so plane 2 is passed ahead of plane 1; swapping them would
    // exchange the red and blue tints.
    ConvertYV12ToRgb565Strided(planar.plane[0], planar.pitch[0], planar.plane[2], planar.pitch[2], planar.plane[1],
                               planar.pitch[1], rgb565.data(), planar.width * 2, planar.width, planar.height);
    SnapshotFromRgb565(rgb565.data(), planar.width, planar.height, rgb);
    *width = planar.width;
    *height = planar.height;
    return 1;
}

// Converts into m_pRgbBuffer, marks the rectangle there, then stretches the buffer onto the
// window, one pixel inside the client area. Brightness has no part in this path.
bool CVideoDisplay::drawRgb(const RendererPicture &picture) {
    const int32_t width = m_nWidth.load();
    const int32_t height = m_nHeight.load();
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 2;
    // This also catches the buffer left empty by a failed allocation.
    if (m_pRgbBuffer.size() < bytes || width <= 0 || height <= 0) return false;
    Rect client;
    if (!platform::getClientRect(m_hWnd, &client)) return false;
    const Rect dest = inset(client, 1);
    std::unique_ptr<platform::DeviceContext> dc = platform::getWindowDc(m_hWnd);
    if (!dc) return false;
    // Text mode makes one unit one pixel, which the destination rectangle relies on. The previous
    // mode is put back after drawing.
    const int32_t oldMapMode = dc->setMapMode(platform::kMapModeText);
    dc->setStretchMode(platform::kStretchColorOnColor);
    ConvertYV12ToRgb565Strided(picture.plane[0], picture.pitch[0], picture.plane[2], picture.pitch[2], picture.plane[1],
                               picture.pitch[1], m_pRgbBuffer.data(), width * 2, width, height);
    // The mark must come after the conversion, which overwrites the whole buffer, and before the
    // stretch that shows it.
    fillMarkRect(MarkRect(), m_pRgbBuffer.data());
    drawOsd(width, height);
    uint64_t written = 0;
    platform::stretchDiBits(*dc, dest.left, dest.top, static_cast<int32_t>(dest.width()),
                            static_cast<int32_t>(dest.height()), 0, 0, width, height, m_pRgbBuffer.data(), m_bmi,
                            &written);
    dc->setMapMode(oldMapMode);
    return written != 0;
}

// Lost surfaces are restored in place. If the display mode has changed that is impossible, so the
// flag makes NeedsRestart report true.
void CVideoDisplay::restoreAll() {
    if (m_pDD && m_pDD->restoreAllSurfaces() == DdResult::WrongMode) m_wrongMode.store(true);
}

// Copies the picture into the YUY2 surface, adjusts and marks it there, then stretches it onto the
// primary surface. When a surface is lost it is restored and the next picture draws again.
bool CVideoDisplay::drawSurface(const uint8_t *picture) {
    if (!m_pPicture || m_hWnd == nullptr || !m_pPrimary) return false;
    Rect screen;
    if (!onStartMonitorLocked(&screen)) return false;  // the channel restarts the renderer
    if (!m_place.hasRect) return false;
    // The device counts from its own monitor's corner, the window from the whole desktop: a window
    // at 2000 on a monitor starting at 1920 begins at 80.
    Rect dest{screen.left - m_rcMonitor.left, screen.top - m_rcMonitor.top, screen.right - m_rcMonitor.left,
              screen.bottom - m_rcMonitor.top};
    if (!m_rcMonitor.empty()) {
        const int32_t monitorWidth = static_cast<int32_t>(m_rcMonitor.width());
        const int32_t monitorHeight = static_cast<int32_t>(m_rcMonitor.height());
        // Cuts the destination to the monitor. The blit below takes the whole picture as its
        // source, so the picture is squeezed into the visible part, not cropped.
        dest.left = std::max(dest.left, 0);
        dest.top = std::max(dest.top, 0);
        dest.right = std::min(dest.right, monitorWidth);
        dest.bottom = std::min(dest.bottom, monitorHeight);
    }
    dest = inset(dest, 2);

    const int32_t width = m_nWidth.load();
    const int32_t height = m_nHeight.load();
    platform::DdLocked locked;
    const DdResult lockResult = m_pPicture->lock(nullptr, &locked);
    if (lockResult == DdResult::SurfaceLost) {
        restoreAll();
        return false;
    }
    if (lockResult != DdResult::Ok) return false;
    const size_t rowBytes = static_cast<size_t>(width) * 2;
    // Copied row by row because the surface's pitch may be larger than the row; the locked height
    // bounds the loop as well.
    for (int32_t row = 0; row < height && row < locked.height; ++row) {
        std::memcpy(locked.bits + static_cast<ptrdiff_t>(row) * locked.pitch, picture + row * rowBytes, rowBytes);
    }
    const int32_t brightness = m_nBrightness.load();
    // Runs on the locked surface, so the caller's picture keeps its own luma.
    if (brightness != 0) ApplyBrightness(locked.bits, locked.pitch, width, std::min(height, locked.height), brightness);
    m_pPicture->unlock();
    // The mark is a device fill, so it waits until the surface is unlocked; a locked surface
    // cannot be a blit target.
    fillMarkRect(MarkRect(), nullptr);
    drawOsd(width, height);

    bool inBlank = false;
    // Waiting for the vertical blank keeps the blit from tearing the shown picture; if the blank
    // has already begun there is no wait.
    if (m_pDD->getVerticalBlankStatus(&inBlank) != DdResult::Ok || !inBlank) {
        m_pDD->waitForVerticalBlank(kVerticalBlankBegin);
    }
    // Tested only after the upload, so the picture surface is up to date for ReadBackPicture even
    // when nothing of the window can be drawn.
    if (dest.empty()) return false;
    uint64_t written = 0;
    if (m_pPrimary->blt(&dest, m_pPicture.get(), nullptr, platform::kDdBltWait, 0, &written) == DdResult::SurfaceLost) {
        restoreAll();
    }
    return written != 0;
}

void CVideoDisplay::ApplyBrightness(uint8_t *rows, int32_t pitch, int32_t width, int32_t height, int32_t value) {
    if (rows == nullptr || value == 0) return;
    // The clamp keeps brighten within 0..255 for callers that do not come through SetBrightness.
    value = std::clamp(value, -255, 255);
    const size_t rowBytes = static_cast<size_t>(width) * 2;
    for (int32_t row = 0; row < height; ++row) {
        uint8_t *p = rows + static_cast<ptrdiff_t>(row) * pitch;
        // In YUY2 the even bytes are luma and the odd ones chroma; stepping by 2 leaves the
        // colours alone.
        for (size_t i = 0; i < rowBytes; i += 2) p[i] = brighten(p[i], value);
    }
}

uint32_t CVideoDisplay::SetBrightness(int32_t value) {
    // Stored without a lock; drawSurface loads it once per picture, so a change never splits a
    // picture.
    m_nBrightness.store(std::clamp(value, -255, 255));
    return kStatusOk;
}

uint32_t CVideoDisplay::SetOsd(int32_t enable, const char *text, int32_t corner, int32_t colour) {
    platform::MutexLocker lock(m_csOsd);
    // Switching off resets all settings and does not look at the other arguments.
    if (enable == 0) {
        m_osd = OsdSettings{};
        return kStatusOk;
    }
    if (text == nullptr || corner < 0 || corner >= 4 || colour < 0 || colour >= 256) return kStatusBadArgument;
    // Looking at one character beyond the limit is enough to tell 50, which is accepted, from 51,
    // which is not.
    const size_t length = strnlen(text, kMaxOsdText + 1);
    if (length > static_cast<size_t>(kMaxOsdText)) return kStatusBadArgument;
    m_osd = OsdSettings{1, static_cast<int32_t>(length), colour, corner};
    return kStatusOk;
}

CVideoDisplay::OsdSettings CVideoDisplay::Osd() const {
    platform::MutexLocker lock(m_csOsd);
    return m_osd;
}

// Corner bit 0 selects the right side and bit 1 the lower one. Ten characters on a 704 x 576
// picture in corner 3 give x = 704 - 26 = 678 and y = 288 - 20 = 268.
CVideoDisplay::OsdPosition CVideoDisplay::OsdPositionFor(const OsdSettings &osd, int32_t width, int32_t height) {
    const bool right = osd.corner == 1 || osd.corner == 3;
    const bool lower = osd.corner == 2 || osd.corner == 3;
    OsdPosition p;
    p.x = right ? static_cast<int32_t>(width - 2.6 * osd.textLength) : 5;
    p.y = lower ? height / 2 - 20 : 5;
    return p;
}

void CVideoDisplay::drawOsd(int32_t width, int32_t height) {
    platform::MutexLocker lock(m_csOsd);
    const std::atomic<int32_t> *showInfo = m_showInfoDefault.load();
    // On each of these conditions the last computed position stays as it is.
    if ((showInfo != nullptr && showInfo->load() == 1) || m_osd.on != 1 || m_osd.textLength == 0) return;
    // The text itself is not drawn: only where it would go is kept.
    m_osdPosition = OsdPositionFor(m_osd, width, height);
}

// The cells come as x1, x2, y1, y2, but the rectangle is built left, top, right, bottom. On 704 x
// 576 a cell is 24 pixels, so x 2..30 and y 3..10 give left 48, top 72, right 720 cut to 703, and
// bottom 240.
Rect CVideoDisplay::MarkRectFor(int32_t x1, int32_t x2, int32_t y1, int32_t y2, int32_t width, int32_t height) {
    const int64_t cell = width > 400 ? 24 : 12;
    auto scaled = [cell](int32_t v) {
        // The product is formed in 64 bits and clamped, so huge cell numbers cannot overflow.
        return static_cast<int32_t>(std::clamp<int64_t>(v * cell, INT32_MIN, INT32_MAX));
    };
    Rect r{scaled(x1), scaled(y1), scaled(x2), scaled(y2)};
    if (height >= 10 && width >= 10) {
        // A mark wholly outside collapses to zero height here, or to zero width below;
        // fillMarkRect then fills nothing.
        if (r.top >= height) {
            r.top = r.bottom = height - 1;
        } else if (r.bottom >= height) {
            r.bottom = height - 1;
        }
        if (r.left >= width) {
            r.left = r.right = width - 1;
        } else if (r.right >= width) {
            r.right = width - 1;
        }
    }
    return r;
}

void CVideoDisplay::SetMarkRect(int32_t x1, int32_t x2, int32_t y1, int32_t y2) {
    // Scaled once, with the picture size at the time of the call; a later start with another size
    // leaves the stored rectangle unchanged.
    const Rect r = MarkRectFor(x1, x2, y1, y2, m_nWidth.load(), m_nHeight.load());
    platform::MutexLocker lock(m_markLock);
    m_rcMark = r;
}

Rect CVideoDisplay::MarkRect() const {
    platform::MutexLocker lock(m_markLock);
    return m_rcMark;
}

void CVideoDisplay::fillMarkRect(const Rect &mark, uint8_t *rgbPicture) {
    // Equal left and right edges stand for no mark, which is also the state before the first
    // SetMarkRect.
    if (mark.left == mark.right) return;
    const int32_t width = m_nWidth.load();
    const int32_t height = m_nHeight.load();
    // Small pictures keep their rectangle unclamped: fill only what lies on the picture.
    const Rect r = platform::intersect(mark, Rect{0, 0, width, height});
    if (r.empty()) return;
    if (m_nMode.load() == kModeRgb) {
        if (rgbPicture == nullptr) return;
        for (int32_t y = r.top; y < r.bottom; ++y) {
            // Bytes of 0xFF give 5:6:5 pixels of 0xFFFF, which is white.
            std::memset(rgbPicture + (static_cast<size_t>(y) * width + r.left) * 2, 0xFF,
                        static_cast<size_t>(r.width()) * 2);
        }
    } else if (m_pPicture) {
        m_pPicture->blt(&r, nullptr, nullptr, platform::kDdBltColorFill | platform::kDdBltWait, kMarkFill);
    }
}

int CVideoDisplay::ReadBackPicture(uint8_t *dst, int32_t *width, int32_t *height) {
    if (dst == nullptr || width == nullptr || height == nullptr) return 0;
    platform::MutexLocker lock(m_renderLock);
    if (!m_pCapture || !m_pPicture) return 0;
    // Blitting the YUY2 picture onto the capture surface lets the device do the colour conversion,
    // so the loop below only repacks RGB pixels.
    m_pCapture->blt(nullptr, m_pPicture.get(), nullptr, platform::kDdBltWait, 0);
    platform::DdLocked locked;
    if (m_pCapture->lock(nullptr, &locked) != DdResult::Ok) return 0;
    const int32_t w = m_nWidth.load();
    const int32_t h = std::min(m_nHeight.load(), locked.height);
    // 16-bit surfaces come in two layouts: a red mask of 0x7C00 means 5:5:5, and otherwise the
    // pixels are read as 5:6:5.
    const bool is555 = locked.format.bitCount == 16 && locked.format.redMask == 0x7C00;
    const int32_t bytes = locked.format.bitCount / 8;
    // Other pixel sizes, or a surface narrower than the picture, are refused before any byte is
    // written; the surface has to be unlocked on this path too.
    if ((bytes != 2 && bytes != 3 && bytes != 4) || w > locked.width) {
        m_pCapture->unlock();
        return 0;
    }
    for (int32_t row = 0; row < h; ++row) {
        const uint8_t *src = locked.bits + static_cast<ptrdiff_t>(row) * locked.pitch;
        uint8_t *out = dst + static_cast<size_t>(row) * w * 3;
        for (int32_t x = 0; x < w; ++x, src += bytes, out += 3) {
            if (bytes == 2) {
                const uint32_t p = src[0] | static_cast<uint32_t>(src[1]) << 8;
                if (is555) {
                    out[0] = static_cast<uint8_t>((p & 0x1F) * 8);
                    out[1] = static_cast<uint8_t>(((p >> 5) & 0x1F) * 8);
                    out[2] = static_cast<uint8_t>(((p >> 10) & 0x1F) * 8);
                } else {
                    out[0] = static_cast<uint8_t>((p & 0x1F) * 8);
                    out[1] = static_cast<uint8_t>(((p >> 5) & 0x3F) * 4);
                    out[2] = static_cast<uint8_t>((p >> 11) * 8);
                }
            } else {
                // 24- and 32-bit pixels already start with B, G, R; a fourth byte is skipped by
                // the step of src.
                out[0] = src[0];
                out[1] = src[1];
                out[2] = src[2];
            }
        }
    }
    m_pCapture->unlock();
    *width = w;
    *height = h;
    return 1;
}

}  // namespace kalmo
