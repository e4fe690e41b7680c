// Host-interface entry points that read the engines' counters.
#include "api/handle.h"
#include "kalmo_host.h"
#include "system/status.h"

using namespace kalmo;

extern "C" KALMO_API uint32_t kalmo_host_get_channel_stats(KALMO_HANDLE h, int32_t channel,
                                                           kalmo_host_channel_stats *stats) {
    try {
        std::shared_ptr<CDecoderHanlde> handle = HandleRegistry::instance().find(h);
        if (!handle || stats == nullptr || channel < 0 || channel > 32) return kStatusBadArgument;
        CAVDataProc *live = handle->LiveEngine();
        std::shared_ptr<CChDecoder> decoder = live != nullptr ? live->DecoderForChannel(channel) : nullptr;
        if (!decoder) return kStatusEngineFailed;
        const CVideoBuffer::Stats queue = decoder->VideoQueue().GetStats();
        *stats = kalmo_host_channel_stats{};
        stats->running = decoder->IsRunning() ? 1 : 0;
        stats->queued_frames = queue.queuedFrames;
        stats->queued_bytes = queue.queuedBytes;
        stats->frames_put = queue.framesPut;
        stats->frames_taken = queue.framesTaken;
        stats->frames_evicted = queue.framesEvicted;
        stats->frames_refused = queue.framesRefused + queue.framesTooLong;
        stats->audio_frames = decoder->AudioFramesReceived();
        stats->last_timestamp = queue.lastPutTimestamp;
        return kStatusOk;
    } catch (...) {
        return kStatusEngineFailed;
    }
}
