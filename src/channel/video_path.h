// VideoPath: a channel's pictures from its queue to its window: the frame queue, the decoder and
// the renderer in use (the main one, else the fallback), with the counters of what was shown.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "channel/video_buffer.h"
#include "channel/video_decoder.h"
#include "display/blit_display.h"
#include "display/video_display.h"
#include "platform/critical_section.h"
#include "platform/mutex.h"

namespace kalmo {

constexpr uint32_t kVideoQueueBytes = 0x400000;
constexpr uint32_t kFrameBufferBytes = 4147200;  // a frame taken from the queue, at most

// Thread rules: the channel's worker alone takes frames, decodes, shows and reconfigures; the
// queue takes frames from any producer; settings, sizes, counters and snapshots are asked on any
// thread. The snapshot lock is held wherever the decoder's picture or the renderer changes, and by
// a snapshot while it reads them.
class VideoPath {
    using SnapshotLocker = platform::Locker<platform::CriticalSection>;

public:
    // A frame taken from the queue; its bytes are in Bytes() until the next take.
    struct Frame {
        uint32_t length = 0;
        uint32_t tag = 0;
        uint64_t timestamp = 0;
        uint64_t next = 0;
        uint64_t arrivalUs = 0;  // when it entered the queue (platform::monotonicUs)
    };
    struct Stats {
        uint64_t decodeErrors = 0;
        uint64_t picturesShown = 0;  // handed to a renderer (repeats not counted)
        uint64_t picturesDrawn = 0;  // of those, the ones whose pixels reached the window
        uint32_t frameAgeLastMs = 0;  // queue arrival to drawn, of the last drawn picture
        uint32_t frameAgeMaxMs = 0;   // and the most since the channel was made
        uint32_t rendererStarts = 0;
        bool fallback = false;
        int32_t width = 0;
        int32_t height = 0;
        uint32_t rendererMode = 0;   // main renderer's mode
        int32_t fallbackFormat = 0;  // fallback renderer's source format code
    };

    VideoPath();
    VideoPath(const VideoPath &) = delete;
    VideoPath &operator=(const VideoPath &) = delete;

    CVideoBuffer &Queue() { return m_queue; }
    const CVideoBuffer &Queue() const { return m_queue; }

    // Set before the worker starts: the process's show-info default (null: 0).
    void SetShowInfoDefault(const std::atomic<int32_t> *value) { m_mainRenderer.SetShowInfoDefault(value); }
    // A new run into window: nothing shown yet, drawing allowed again.
    void Begin(void *window, uint32_t slot);
    // From the return on nothing more is drawn or published (any thread).
    void Silence() { m_silenced.store(true); }
    // The worker's end: the renderers let go of what they made, the frame buffer is freed.
    void End();

    // ---- Worker thread only ----
    // The buffer frames are taken into; a run without one takes nothing.
    void AllocateFrameBuffer();
    void FreeFrameBuffer();
    bool HasFrameBuffer() const { return !m_frameBytes.empty(); }
    bool Take(Frame *frame);
    const uint8_t *Bytes() const { return m_frameBytes.data(); }
    // Makes the decoder if there is none yet; false when it cannot be made (tried again later).
    bool MakeDecoder();
    // Offset of the frame's coded picture; false for frames that cannot hold one.
    bool CodedPicture(const Frame &frame, uint32_t *offset) const;
    // Decodes the coded picture at offset, or (DecodePending) a picture the decoder still holds;
    // true with the size when a picture came out.
    bool Decode(const Frame &frame, uint32_t offset, int32_t *width, int32_t *height);
    bool DecodePending(int32_t *width, int32_t *height);
    // Reconfigures for the first picture of the run; false when no renderer takes it.
    bool StartShowing(int32_t width, int32_t height);
    // Draws the decoder's picture, reconfiguring first where its size changed or the renderer can
    // no longer draw; a repeat (a redraw while paused) never reconfigures for a new size.
    void Show(uint64_t timestamp, bool repeat);
    bool Showing() const { return m_showing.load(); }
    // The tick count of the last draw by a renderer that notes it (file pacing), and its reset.
    uint32_t LastDrawTick() const { return m_lastDrawTick.load(); }
    void SetLastDrawTick(uint32_t tick) { m_lastDrawTick.store(tick); }

    // ---- Any thread ----
    // Display requests, handed to the main renderer (the fallback shows pictures unaltered).
    void SetRegion(int32_t left, int32_t right, int32_t top, int32_t bottom);
    // Marked region as (left, right, top, bottom).
    void GetRegion(int32_t out[4]) const;
    uint32_t SetOsd(int32_t enable, const char *text, int32_t corner, int32_t colour) {
        return m_mainRenderer.SetOsd(enable, text, corner, colour);
    }
    uint32_t SetBrightness(int32_t level) { return m_mainRenderer.SetBrightness(level); }
    // 1 with the picture size once one is shown, else 0 with both 0.
    int GetVideoSize(int32_t *width, int32_t *height) const;
    Stats GetStats() const;
    // The last picture as top-down 24-bit B,G,R rows: 1 with the size written (exactly
    // width * height * 3 bytes), 0 before the first picture.
    int Snapshot(uint8_t *buffer, int32_t *width, int32_t *height);

private:
    bool startRenderer(int32_t width, int32_t height) KALMO_REQUIRES(m_snapshotLock);
    void stopRenderer() KALMO_REQUIRES(m_snapshotLock);
    void draw(const void *picture, int32_t width, int32_t height, uint64_t timestamp, bool repeat);
    // The decoder's picture in the form the renderer in use takes.
    bool wantsPlanar() const { return m_form.load() == PictureForm::Planar420; }
    // The decoder gives its pictures in the order it took their frames: arrivals wait here from
    // the decode that took the frame to the one that gives its picture.
    void noteDecoded(const Frame *frame, bool picture);

    // ---- Owned parts, made at construction; each guards itself ----
    CVideoBuffer m_queue;
    CVideoDisplay m_mainRenderer;
    CBlitDisplay m_fallbackRenderer;

    // ---- Set by Begin before the worker starts; constant while it runs ----
    void *m_window = nullptr;
    uint32_t m_slot = 0;

    // ---- Worker thread only ----
    std::vector<uint8_t> m_frameBytes;
    std::deque<uint64_t> m_decoding;   // arrivals of frames the decoder took, no picture yet
    uint64_t m_pictureArrivalUs = 0;  // arrival of the frame of the decoder's current picture

    // ---- Changed by the worker under the snapshot lock; read by it without, by snapshots with ----
    platform::CriticalSection m_snapshotLock;
    VideoDecoderPtr m_decoder;
    std::atomic<Renderer *> m_renderer{nullptr};          // the renderer in use
    std::atomic<PictureForm> m_form{PictureForm::None};  // the form it takes pictures in
    std::atomic<bool> m_showing{false};                   // a renderer was configured for this run
    std::atomic<uint64_t> m_pictureSize{0};               // width << 32 | height, published together

    // ---- Under the region lock (any thread) ----
    mutable platform::Mutex m_regionLock;
    int32_t m_region[4] KALMO_GUARDED_BY(m_regionLock) = {};

    // ---- State and counters, any thread (atomic) ----
    std::atomic<bool> m_silenced{false};
    std::atomic<bool> m_fallback{false};  // the fallback draws (for the counters)
    std::atomic<uint32_t> m_lastDrawTick{0};
    std::atomic<uint64_t> m_picturesShown{0};
    std::atomic<uint64_t> m_picturesDrawn{0};
    std::atomic<uint32_t> m_frameAgeLastMs{0};
    std::atomic<uint32_t> m_frameAgeMaxMs{0};
    std::atomic<uint32_t> m_rendererStarts{0};
    std::atomic<uint32_t> m_sequence{0};
    std::atomic<uint64_t> m_decodeErrors{0};
};

}  // namespace kalmo
