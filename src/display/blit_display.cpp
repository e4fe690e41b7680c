// CBlitDisplay: convert into the source surface, stretch into the back buffer, blit to the window.
#include "display/blit_display.h"

#include "convert/convert.h"
#include "display/snapshot.h"
#include "platform/debug_output.h"

namespace kalmo {

using platform::DdResult;
using platform::Rect;

namespace {

// A non-zero fourCC is settled before the bit count is looked at, so any such surface other than
// UYVY is kSourceOther even if its bitCount is 16, 24 or 32.
int32_t sourceFormatOf(const platform::DdPixelFormat &f) {
    if (f.fourCC == platform::kFourCCUyvy) return CBlitDisplay::kSourceUyvy;
    if (f.fourCC != 0) return CBlitDisplay::kSourceOther;
    if (f.bitCount == 32) return CBlitDisplay::kSourceRgb32;
    if (f.bitCount == 24) return CBlitDisplay::kSourceRgb24;
    // Both 16-bit layouts share a bitCount, so the red mask tells them apart: red 255 keeps 0xF8,
    // which the 565 row shifts by 8 to 0xF800 and the 555 row by 7 to 0x7C00.
    if (f.bitCount == 16 && f.redMask == 0xF800) return CBlitDisplay::kSourceRgb565;
    if (f.bitCount == 16 && f.redMask == 0x7C00) return CBlitDisplay::kSourceRgb555;
    return CBlitDisplay::kSourceOther;
}

// Null for kSourceOther or an unknown code, so the caller must test the result before calling it.
ConvertFn converterOf(int32_t code) {
    switch (code) {
    case CBlitDisplay::kSourceUyvy: return ColorConvertTable[kConvertUyvy];
    case CBlitDisplay::kSourceRgb32: return ColorConvertTable[kConvertRgb32];
    case CBlitDisplay::kSourceRgb24: return ColorConvertTable[kConvertRgb24];
    case CBlitDisplay::kSourceRgb565: return ColorConvertTable[kConvertRgb565];
    case CBlitDisplay::kSourceRgb555: return ColorConvertTable[kConvertRgb555];
    default: return nullptr;
    }
}

}  // namespace

CBlitDisplay::CBlitDisplay() { ColorConvertInit(); }

// The size is ignored because surfaces are made from the size each picture brings to drawFrame.
// Only the window is kept, in an atomic, so this does not wait for m_hLock.
PictureForm CBlitDisplay::Reconfigure(void *window, int32_t, int32_t) {
    m_window.store(window);
    return PictureForm::Planar420;
}

bool CBlitDisplay::Draw(const RendererPicture &picture) {
    // One chroma pitch serves both planes: U and V must share pitch[1], and pitch[2] is not read.
    return drawFrame(m_window.load(), picture.plane[0], picture.plane[1], picture.plane[2], picture.pitch[0],
              picture.pitch[1], picture.width, picture.height);
}

int CBlitDisplay::ReadBack(const RendererPicture &planar, uint8_t *rgb, int32_t *width, int32_t *height) {
    // Works from the caller's planar picture alone and touches no member, so it takes no lock and
    // needs no surfaces.
    if (planar.plane[0] == nullptr || rgb == nullptr || width == nullptr || height == nullptr) return 0;
    SnapshotFromPlanar(planar.plane[0], planar.pitch[0], planar.plane[1], planar.plane[2], planar.pitch[1],
                       planar.width, planar.height, rgb);
    *width = planar.width;
    *height = planar.height;
    return 1;
}

CBlitDisplay::~CBlitDisplay() { ReleaseSurfaces(); }

void CBlitDisplay::ReleaseSurfaces() {
    platform::MutexLocker lock(m_hLock);
    releaseLocked();
}

// Drops the surfaces before the device that made them. m_bCreated is left alone; the null
// m_pSource is enough to make drawFrame create everything again.
void CBlitDisplay::releaseLocked() {
    m_pSource.reset();
    m_pBack.reset();
    m_pPrimary.reset();
    m_pDD.reset();
}

void CBlitDisplay::DrawFrame(void *window, const uint8_t *y, const uint8_t *u, const uint8_t *v, int32_t yStride,
                             int32_t uvStride, int32_t width, int32_t height) {
    drawFrame(window, y, u, v, yStride, uvStride, width, height);
}

bool CBlitDisplay::drawFrame(void *window, const uint8_t *y, const uint8_t *u, const uint8_t *v, int32_t yStride,
                             int32_t uvStride, int32_t width, int32_t height) {
    // Tested before the lock and before any creation, so a hidden window costs no conversion and
    // keeps the surfaces it has.
    if (!platform::isWindowVisible(window)) return false;
    platform::MutexLocker lock(m_hLock);
    // Creation is lazy: it runs at the first picture, after a size change, after a release, or
    // when presentLocked cleared m_bCreated because the window was resized.
    if (m_bCreated.load() == 0 || width != m_nSrcWidth || height != m_nSrcHeight || !m_pSource) {
        m_bCreated.store(createLocked(window, width, height));
        if (m_bCreated.load() == 0) return false;
    }
    if (!m_pSource) return false;
    platform::DdLocked locked;
    const DdResult result = m_pSource->lock(nullptr, &locked);
    if (result != DdResult::Ok) {
        // The picture is dropped even if the restore succeeds; the next one fills the surface.
        if (result == DdResult::SurfaceLost) restoreLocked();
        return false;
    }
    const ConvertFn convert = converterOf(m_nSrcFormat.load());
    if (convert != nullptr) {
        convert(locked.bits, locked.pitch, y, u, v, yStride, uvStride, m_nSrcWidth, m_nSrcHeight, 0);
    }
    // The lock on the source ends here because presentLocked blits from that surface.
    m_pSource->unlock();
    // The answer comes from the pixels written, not from presentLocked's return value, so a blit
    // that put nothing into the window counts as not drawn.
    uint64_t written = 0;
    presentLocked(&written);
    return written != 0;
}

int CBlitDisplay::CreateSurfaces(void *window, int32_t width, int32_t height) {
    platform::MutexLocker lock(m_hLock);
    return createLocked(window, width, height);
}

// Starts from nothing and returns 1 only with a usable source. A 0 can leave some objects made;
// the next call or a release drops them. Size and window are stored before the device work so that
// restoreLocked can repeat the attempt.
int CBlitDisplay::createLocked(void *window, int32_t width, int32_t height) {
    releaseLocked();
    if (window == nullptr || width <= 0 || height <= 0) return 0;
    m_nSrcWidth = width;
    m_nSrcHeight = height;
    m_hWnd = window;
    m_rcDispBuffer = Rect{0, 0, width, height};
    Rect windowRect;
    if (!platform::getWindowRect(window, &windowRect) || windowRect.empty()) return 0;
    // Only the window's size is kept, with the origin at 0: a window at (100, 50) to (740, 530)
    // gives {0, 0, 640, 480}.
    m_rcBackBuffer = Rect{0, 0, static_cast<int32_t>(windowRect.width()), static_cast<int32_t>(windowRect.height())};

    if (platform::createDisplayDevice(nullptr, &m_pDD) != DdResult::Ok || !m_pDD) return 0;
    m_pDD->setCooperativeLevel(window);
    platform::DdCaps caps;
    if (m_pDD->getCaps(&caps) != DdResult::Ok) return 0;
    const bool canStretch = (caps.fxCaps & platform::kDdFxCapsStretchX) != 0 &&
                            (caps.fxCaps & platform::kDdFxCapsStretchY) != 0;
    const bool canBltFourCC = (caps.caps & platform::kDdCapsBltFourCC) != 0;

    platform::DdSurfaceDesc primary;
    primary.primary = true;
    if (m_pDD->createSurface(primary, &m_pPrimary) != DdResult::Ok || !m_pPrimary) return 0;
    std::shared_ptr<platform::DdClipper> clipper;
    if (m_pDD->createClipper(&clipper) == DdResult::Ok && clipper) {
        // Clipping is optional here: if the clipper cannot be made or bound, creation goes on
        // without it.
        if (clipper->setWindow(window) == DdResult::Ok) m_pPrimary->setClipper(clipper);
    }
    clipper.reset();  // the primary keeps an attached clipper; a failed one is released

    platform::DdSurfaceDesc back;
    back.width = m_rcBackBuffer.right;
    back.height = m_rcBackBuffer.bottom;
    if (m_pDD->createSurface(back, &m_pBack) != DdResult::Ok || !m_pBack) return 0;
    // Starting at 0 makes a failed query count as no video memory, which skips the UYVY attempt.
    uint32_t backCaps = 0;
    m_pBack->getCaps(&backCaps);

    platform::DdSurfaceDesc source;
    source.width = width;
    source.height = height;
    // UYVY is tried first because its converter only interleaves bytes and leaves the colour
    // conversion to the device's blit.
    if (canBltFourCC && (backCaps & platform::kDdSurfaceVideoMemory) != 0) {
        source.fourCC = platform::kFourCCUyvy;
        source.memory = platform::DdMemory::Video;
        if (m_pDD->createSurface(source, &m_pSource) == DdResult::Ok && m_pSource) {
            m_nSrcFormat.store(kSourceUyvy);
            return 1;
        }
        m_pSource.reset();
    }
    // No pixel format is requested from here on; the one the device chose is read back below to
    // pick the converter.
    source.fourCC = 0;
    source.memory = canStretch ? platform::DdMemory::Video : platform::DdMemory::System;
    DdResult made = m_pDD->createSurface(source, &m_pSource);
    if (made == DdResult::OutOfVideoMemory) {
        // Video memory is used up (a wall of large pictures): the device stretches from system
        // memory too, only slower, which beats a window left blank.
        source.memory = platform::DdMemory::System;
        made = m_pDD->createSurface(source, &m_pSource);
    }
    if (made != DdResult::Ok || !m_pSource) return 0;
    platform::DdPixelFormat format;
    m_nSrcFormat.store(m_pSource->getPixelFormat(&format) == DdResult::Ok ? sourceFormatOf(format) : kSourceOther);
    return 1;
}

int CBlitDisplay::Present() {
    platform::MutexLocker lock(m_hLock);
    uint64_t written = 0;
    return presentLocked(&written);
}

int CBlitDisplay::presentLocked(uint64_t *written) {
    Rect display;
    if (!platform::getWindowRect(m_hWnd, &display)) return 0;
    // Only sizes are compared, so a moved window keeps its surfaces while a resized one does not.
    if (display.width() != m_rcBackBuffer.width() || display.height() != m_rcBackBuffer.height()) {
        m_bCreated.store(0);  // the next picture re-creates everything for the new size
        return 0;
    }
    if (!m_pBack || !m_pSource || !m_pPrimary) return 0;
    platform::trace("m_rcBackBuffer(%d %d %d %d) m_rcDispBuffer(%d %d %d %d) m_rcDisplay(%d %d %d %d) \n",
                    m_rcBackBuffer.left, m_rcBackBuffer.right, m_rcBackBuffer.top, m_rcBackBuffer.bottom,
                    m_rcDispBuffer.left, m_rcDispBuffer.right, m_rcDispBuffer.top, m_rcDispBuffer.bottom,
                    display.left, display.right, display.top, display.bottom);
    // All scaling happens in this blit, from picture size to window size. The next one copies 1:1,
    // since the sizes were found equal above, to the window's current position.
    DdResult result = m_pBack->blt(&m_rcBackBuffer, m_pSource.get(), &m_rcDispBuffer, platform::kDdBltWait, 0);
    if (result != DdResult::Ok) {
        if (result == DdResult::SurfaceLost) restoreLocked();
        return 0;
    }
    result = m_pPrimary->blt(&display, m_pBack.get(), &m_rcBackBuffer, platform::kDdBltWait, 0, written);
    if (result == DdResult::SurfaceLost) {
        restoreLocked();
        return 0;
    }
    return 1;
}

void CBlitDisplay::RestoreSurfaces() {
    platform::MutexLocker lock(m_hLock);
    restoreLocked();
}

// The primary decides: WrongMode rebuilds all objects, while any other result goes on to restore
// the remaining surfaces in place. Before any creation m_hWnd is null, so createLocked just
// returns 0.
void CBlitDisplay::restoreLocked() {
    // Without a primary (a creation that failed half-way) everything is made again.
    const DdResult primary = m_pPrimary ? m_pPrimary->restore() : DdResult::WrongMode;
    if (primary == DdResult::WrongMode) {
        createLocked(m_hWnd, m_nSrcWidth, m_nSrcHeight);  // a missing source re-creates at the next picture
        return;
    }
    if (m_pBack) m_pBack->restore();
    if (m_pSource) m_pSource->restore();
}

}  // namespace kalmo
