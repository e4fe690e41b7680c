// Host-interface entry points that observe the engines: counters and the picture sink.
#include "api/handle.h"
#include "api/library.h"
#include "channel/picture_sink.h"
#include "kalmo_host.h"
#include "system/status.h"

using namespace kalmo;

extern "C" KALMO_API uint32_t kalmo_host_get_channel_stats(KALMO_HANDLE h, int32_t channel,
                                                           kalmo_host_channel_stats *out) {
    return library::guardedCall<uint32_t>(kStatusEngineFailed, [&]() -> uint32_t {
        std::shared_ptr<CDecoderHanlde> handle = HandleRegistry::instance().find(h);
        if (!handle || out == nullptr || channel < 0 || channel > 32) return kStatusBadArgument;
        CAVDataProc *live = handle->LiveEngine();
        std::shared_ptr<CChDecoder> decoder = live != nullptr ? live->DecoderForChannel(channel) : nullptr;
        if (!decoder) return kStatusEngineFailed;
        const CVideoBuffer::Stats queue = decoder->VideoQueue().GetStats();
        const CChDecoder::Stats picture = decoder->GetStats();
        *out = kalmo_host_channel_stats{};
        out->queued = queue.queuedFrames;
        out->queued_peak = queue.queuedPeak;
        out->frames_queued = queue.framesPut;
        out->frames_dropped = queue.framesRefused;
        out->frames_discarded = queue.framesEvicted + queue.framesTooLong;
        out->frames_taken = queue.framesTaken;
        out->decode_errors = picture.decodeErrors;
        out->pictures_shown = picture.picturesShown;
        out->renderer_starts = picture.rendererStarts;
        out->fallback = picture.fallback ? 1 : 0;
        out->width = picture.width;
        out->height = picture.height;
        out->running = decoder->IsRunning() ? 1 : 0;
        out->renderer_mode = static_cast<int32_t>(picture.rendererMode);
        out->fallback_format = picture.fallbackFormat;
        return kStatusOk;
    });
}

extern "C" KALMO_API void kalmo_host_set_picture_sink(kalmo_host_picture_sink sink, void *user) {
    SetPictureSink(sink, user);
}
