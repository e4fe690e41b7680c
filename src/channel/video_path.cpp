// VideoPath: taking frames, decoding, choosing and driving the renderer, snapshots.
#include "channel/video_path.h"

#include <algorithm>
#include <new>

#include "channel/picture_sink.h"
#include "platform/clock.h"

namespace kalmo {

namespace {

constexpr uint32_t kFrameHeaderBytes = 24;  // then the extension block, then the coded picture

uint64_t packSize(int32_t width, int32_t height) {
    return static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32 | static_cast<uint32_t>(height);
}

void unpackSize(uint64_t size, int32_t *width, int32_t *height) {
    *width = static_cast<int32_t>(size >> 32);
    *height = static_cast<int32_t>(size & 0xFFFFFFFFu);
}

// The decoder's planar picture as the renderer contract hands it.
RendererPicture planarPicture(const Qo264DecPicture &planes, int32_t width, int32_t height) {
    RendererPicture taken;
    for (int i = 0; i < 3; ++i) taken.plane[i] = planes.plane[i];
    taken.pitch[0] = planes.luma_pitch;
    taken.pitch[1] = taken.pitch[2] = planes.chroma_pitch;
    taken.width = width;
    taken.height = height;
    return taken;
}

}  // namespace

VideoPath::VideoPath() { m_queue.SetCapacity(kVideoQueueBytes); }

void VideoPath::Begin(void *window, uint32_t slot) {
    m_window = window;
    m_slot = slot;
    m_silenced.store(false);
    m_showing.store(false);
    m_pictureSize.store(0);
}

void VideoPath::End() {
    {
        SnapshotLocker guard(m_snapshotLock);
        stopRenderer();
    }
    FreeFrameBuffer();
}

void VideoPath::AllocateFrameBuffer() {
    if (!m_frameBytes.empty()) return;
    try {
        m_frameBytes.resize(kFrameBufferBytes);
    } catch (const std::bad_alloc &) {
        // Without a frame buffer every decode step does nothing.
    }
}

void VideoPath::FreeFrameBuffer() { std::vector<uint8_t>().swap(m_frameBytes); }

bool VideoPath::Take(Frame *frame) {
    if (m_frameBytes.empty()) return false;
    if (m_queue.Get(m_frameBytes.data(), static_cast<uint32_t>(m_frameBytes.size()), &frame->length, &frame->tag,
                    &frame->timestamp, &frame->next) != 1)
        return false;
    frame->arrivalUs = m_queue.TakenArrivalUs();
    return true;
}

bool VideoPath::MakeDecoder() {
    if (m_decoder != nullptr) return true;
    CDecoder *created = CreateVideoDecoder(1, 255, 255, 4);
    if (created == nullptr) return false;
    SnapshotLocker guard(m_snapshotLock);
    m_decoder.reset(created);
    return true;
}

bool VideoPath::CodedPicture(const Frame &frame, uint32_t *offset) const {
    const uint8_t *bytes = m_frameBytes.data();
    if (frame.length < kFrameHeaderBytes || bytes[2] != 'd' || bytes[3] != 'c') return false;
    const uint32_t extension = static_cast<uint32_t>(bytes[12]) | static_cast<uint32_t>(bytes[13]) << 8;
    if (frame.length < kFrameHeaderBytes + extension) return false;
    *offset = kFrameHeaderBytes + extension;
    return true;
}

bool VideoPath::Decode(const Frame &frame, uint32_t offset, int32_t *width, int32_t *height) {
    *width = 0;
    *height = 0;
    SnapshotLocker guard(m_snapshotLock);
    const bool picture =
        DecodeVideo(m_decoder.get(), m_frameBytes.data() + offset, frame.length - offset, width, height) != nullptr;
    const bool rejected = m_decoder && m_decoder->LastDecodeFailed();
    if (rejected) m_decodeErrors.fetch_add(1);
    noteDecoded(rejected ? nullptr : &frame, picture);
    return picture;
}

bool VideoPath::DecodePending(int32_t *width, int32_t *height) {
    *width = 0;
    *height = 0;
    SnapshotLocker guard(m_snapshotLock);
    const bool picture = DecodeVideo(m_decoder.get(), nullptr, 0, width, height) != nullptr;
    noteDecoded(nullptr, picture);
    return picture;
}

void VideoPath::noteDecoded(const Frame *frame, bool picture) {
    constexpr size_t kMaxDecoding = 32;  // far beyond any reorder depth the decoder keeps
    if (frame != nullptr) {
        m_decoding.push_back(frame->arrivalUs);
        if (m_decoding.size() > kMaxDecoding) m_decoding.pop_front();
    }
    if (!picture || m_decoding.empty()) return;
    m_pictureArrivalUs = m_decoding.front();
    m_decoding.pop_front();
}

bool VideoPath::StartShowing(int32_t width, int32_t height) {
    SnapshotLocker guard(m_snapshotLock);  // renderer and size change together
    if (!startRenderer(width, height)) return false;
    m_showing.store(true);
    m_pictureSize.store(packSize(width, height));
    return true;
}

void VideoPath::Show(uint64_t timestamp, bool repeat) {
    if (m_decoder == nullptr) return;
    int32_t width = 0, height = 0;
    const void *picture;
    {
        SnapshotLocker guard(m_snapshotLock);
        picture = GetVideoPicture(m_decoder.get(), &width, &height, wantsPlanar());
    }
    if (picture == nullptr || width <= 0 || height <= 0) return;
    // A renderer that can no longer draw (display mode changed, window on another monitor) is
    // reconfigured as for a new picture size.
    Renderer *renderer = m_renderer.load();
    const bool restart = renderer != nullptr && renderer->NeedsReconfigure();
    if (!m_showing.load() || m_pictureSize.load() != packSize(width, height) || restart) {
        if (repeat && !restart) return;  // a redraw never restarts the renderer for a new size
        SnapshotLocker guard(m_snapshotLock);
        stopRenderer();
        if (!startRenderer(width, height)) return;
        m_showing.store(true);
        m_pictureSize.store(packSize(width, height));
        // The renderer in use may have changed: fetch the picture in its form.
        picture = GetVideoPicture(m_decoder.get(), &width, &height, wantsPlanar());
        if (picture == nullptr) return;
    }
    draw(picture, width, height, timestamp, repeat);
}

bool VideoPath::startRenderer(int32_t width, int32_t height) {
    // The main renderer if it can draw this size into this window, else the fallback.
    Renderer *renderer = &m_mainRenderer;
    PictureForm form = m_mainRenderer.Reconfigure(m_window, width, height);
    if (form == PictureForm::None) {
        renderer = &m_fallbackRenderer;
        form = m_fallbackRenderer.Reconfigure(m_window, width, height);
    }
    m_renderer.store(renderer);
    m_form.store(form);
    m_fallback.store(renderer == &m_fallbackRenderer);
    m_rendererStarts.fetch_add(1);
    return form != PictureForm::None;
}

void VideoPath::stopRenderer() {
    // Both, whichever drew: the main one repaints the window, and the fallback's objects would
    // only hold video memory the main renderer may need (it makes them again when it draws).
    m_mainRenderer.Release();
    m_fallbackRenderer.Release();
    m_renderer.store(nullptr);
    m_showing.store(false);
}

void VideoPath::draw(const void *picture, int32_t width, int32_t height, uint64_t timestamp, bool repeat) {
    if (m_silenced.load()) return;  // a stopping channel shows nothing more
    Renderer *renderer = m_renderer.load();
    if (renderer == nullptr) return;
    const bool planar = wantsPlanar();
    RendererPicture taken;
    if (planar) {
        taken = planarPicture(*static_cast<const Qo264DecPicture *>(picture), width, height);
    } else {
        taken.plane[0] = static_cast<const uint8_t *>(picture);
        taken.pitch[0] = width * 2;
        taken.width = width;
        taken.height = height;
    }
    ShownPicture shown;
    shown.window = m_window;
    shown.slot = static_cast<int32_t>(m_slot);
    shown.format = planar ? 2 : 1;
    shown.width = width;
    shown.height = height;
    for (int i = 0; i < 3; ++i) {
        shown.plane[i] = taken.plane[i];
        shown.pitch[i] = taken.pitch[i];
    }
    shown.timestamp = timestamp;
    shown.repeat = repeat;
    // A redraw carries the number of the picture it repeats.
    shown.sequence = repeat ? m_sequence.load() : m_sequence.fetch_add(1) + 1;
    if (!repeat) m_picturesShown.fetch_add(1);
    PublishPicture(shown);

    if (renderer->Caps().notesDrawTime) m_lastDrawTick.store(platform::tickCount());
    if (!renderer->Draw(taken) || repeat) return;
    m_picturesDrawn.fetch_add(1);
    if (m_pictureArrivalUs == 0) return;
    const uint64_t ageMs = (platform::monotonicUs() - m_pictureArrivalUs) / 1000;
    const uint32_t age = static_cast<uint32_t>(std::min<uint64_t>(ageMs, UINT32_MAX));
    m_frameAgeLastMs.store(age);
    if (age > m_frameAgeMaxMs.load()) m_frameAgeMaxMs.store(age);  // only the worker writes it
}

void VideoPath::SetRegion(int32_t left, int32_t right, int32_t top, int32_t bottom) {
    {
        platform::MutexLocker lock(m_regionLock);
        m_region[0] = left;
        m_region[1] = right;
        m_region[2] = top;
        m_region[3] = bottom;
    }
    m_mainRenderer.SetMarkRect(left, right, top, bottom);
}

void VideoPath::GetRegion(int32_t out[4]) const {
    platform::MutexLocker lock(m_regionLock);
    std::copy(m_region, m_region + 4, out);
}

int VideoPath::GetVideoSize(int32_t *width, int32_t *height) const {
    int32_t w = 0, h = 0;
    unpackSize(m_pictureSize.load(), &w, &h);
    const bool known = w != 0;
    if (width != nullptr) *width = known ? w : 0;
    if (height != nullptr) *height = known ? h : 0;
    return known ? 1 : 0;
}

VideoPath::Stats VideoPath::GetStats() const {
    Stats stats;
    stats.picturesShown = m_picturesShown.load();
    stats.picturesDrawn = m_picturesDrawn.load();
    stats.frameAgeLastMs = m_frameAgeLastMs.load();
    stats.frameAgeMaxMs = m_frameAgeMaxMs.load();
    stats.rendererStarts = m_rendererStarts.load();
    stats.fallback = m_fallback.load();
    unpackSize(m_pictureSize.load(), &stats.width, &stats.height);
    stats.decodeErrors = m_decodeErrors.load();
    stats.rendererMode = stats.fallback ? 0 : m_mainRenderer.Mode();  // a failed start may leave a mode behind
    stats.fallbackFormat = m_fallbackRenderer.SourceFormatCode();
    return stats;
}

int VideoPath::Snapshot(uint8_t *buffer, int32_t *width, int32_t *height) {
    // Size, renderer and picture are read together: the worker changes them only under this lock.
    SnapshotLocker guard(m_snapshotLock);
    int32_t w = 0, h = 0;
    if (GetVideoSize(&w, &h) == 0 || !m_showing.load()) return 0;
    Renderer *renderer = m_renderer.load();
    if (renderer == nullptr) return 0;
    // The decoder's planar picture, for renderers that snapshot by converting it.
    RendererPicture planar;
    int32_t pw = 0, ph = 0;
    const auto *planes = static_cast<const Qo264DecPicture *>(GetVideoPicture(m_decoder.get(), &pw, &ph, true));
    if (planes != nullptr && pw == w && ph == h) planar = planarPicture(*planes, w, h);
    return renderer->ReadBack(planar, buffer, width, height);
}

}  // namespace kalmo
