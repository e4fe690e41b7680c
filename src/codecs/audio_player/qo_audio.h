/* Audio decoder and player: decodes voice and ADPCM frames on the caller's thread, plays them
 * on a wave output (8000 Hz mono 16-bit) and keeps a presentation clock the video can follow.
 * Every function is thread-safe; handle 0, a closed or an unknown handle does nothing and gives
 * -1 (QO_AUDIO_GetPts stores 0 in both positions). */
#ifndef KALMO_QO_AUDIO_H
#define KALMO_QO_AUDIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t QO_AUDIO_HANDLE; /* registry id 1, 2, ..., never an address or reused; 0 none */

/* Codec kinds of QO_AUDIO_InputAudioBuffer. */
enum { QO_AUDIO_KIND_G726 = 2, QO_AUDIO_KIND_ADPCM = 3, QO_AUDIO_KIND_G711 = 5 };

/* mode 1: live view or talk (at most 500 ms stay queued), 0: file playback (nothing trimmed).
 * Playing starts once 200 ms are queued for open_param 1 in mode 1, else 60 ms. 0 when no wave
 * output can be opened. */
QO_AUDIO_HANDLE QO_AUDIO_OpenAudioDecoder(uintptr_t open_param, int32_t mode);
int32_t QO_AUDIO_CloseAudioDecoder(QO_AUDIO_HANDLE h);
/* kind 2: G.726 voice frames back to back; 5: G.711 voice frames back to back; 3: one ADPCM
 * frame. The time stamp is in microseconds. -1 for other kinds, damaged frames and while
 * stopped; nothing of such a buffer is queued. */
int32_t QO_AUDIO_InputAudioBuffer(QO_AUDIO_HANDLE h, const uint8_t *frame, uint32_t len, int32_t kind, uint32_t ts_lo,
                                  uint32_t ts_hi);
int32_t QO_AUDIO_AudioDecSetVolume(QO_AUDIO_HANDLE h, uint32_t volume); /* 0..65535 */
int32_t QO_AUDIO_SetMuteAudio(QO_AUDIO_HANDLE h, int32_t mute);       /* silence; the clock runs on */
/* Non-zero: queued audio is dropped, input refused, silence played; 0: plays again. */
int32_t QO_AUDIO_StopFileAudio(QO_AUDIO_HANDLE h, int32_t value);
int32_t QO_AUDIO_AudioDecClear(QO_AUDIO_HANDLE h);
int32_t QO_AUDIO_ClearAudioFrames(QO_AUDIO_HANDLE h, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e);
/* Frames not yet handed to the device. */
int32_t QO_AUDIO_AudioDecGetFrames(QO_AUDIO_HANDLE h);
/* Records (current video time stamp, audio clock) for the host. */
int32_t QO_AUDIO_SetPts(QO_AUDIO_HANDLE h, uint32_t cur_lo, uint32_t cur_hi, uint32_t next_lo, uint32_t next_hi);
/* first: the time stamp at the end of the last buffer the device finished (the audio clock);
 * second: at the end of all audio handed to the device. Both 0 until audio has played since
 * open, clear or stop, and during underruns. */
int32_t QO_AUDIO_GetPts(QO_AUDIO_HANDLE h, uint64_t *first, uint64_t *second);

#ifdef __cplusplus
}
#endif

#endif /* KALMO_QO_AUDIO_H */
