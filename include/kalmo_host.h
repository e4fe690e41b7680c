/* libkalmo host environment: what the operating system would provide on the original
 * platform, made settable and observable for clients, the demo and tests. */
#ifndef KALMO_HOST_H
#define KALMO_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "kalmo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Debug-output sink: receives every debug line the library writes, on the writing thread.
 * Null (the default) discards. The sink must not call back into the library. */
typedef void (*kalmo_host_debug_sink)(void *user, const char *line);
KALMO_API void kalmo_host_set_debug_sink(kalmo_host_debug_sink sink, void *user);

/* Multimedia timer abilities reported to the library (default 1, 1000000 ms).
 * 0, 0 makes the ability query fail. */
KALMO_API void kalmo_host_set_timer_caps(uint32_t min_ms, uint32_t max_ms);

/* Per-channel counters of a live decoder handle, for leak and drop checks. */
typedef struct kalmo_host_channel_stats {
    int32_t  running;          /* the channel's worker thread is in its loop */
    uint32_t queued_frames;    /* video frames waiting in the channel's queue */
    uint32_t queued_bytes;     /* bytes those frames hold */
    uint64_t frames_put;       /* video frames accepted into the queue */
    uint64_t frames_taken;     /* video frames taken out by the worker */
    uint64_t frames_evicted;   /* oldest frames pushed out to make room */
    uint64_t frames_refused;   /* frames refused (queue full, empty or too long) */
    uint64_t audio_frames;     /* audio frames handed to the channel */
    uint64_t last_timestamp;   /* timestamp of the newest queued video frame (microseconds) */
} kalmo_host_channel_stats;

/* Fills stats for the slot that the channel number selects. Returns KALMO_OK, KALMO_ERR_BAD_ARGUMENT
 * (unknown handle, null stats, channel outside 0..32), or KALMO_ERR_ENGINE_FAILED (no live engine or
 * no channel decoder in that slot). */
KALMO_API uint32_t kalmo_host_get_channel_stats(KALMO_HANDLE h, int32_t channel, kalmo_host_channel_stats *stats);

#ifdef __cplusplus
}
#endif

#endif /* KALMO_HOST_H */
