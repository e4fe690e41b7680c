/* Voice codec engine: 16-bit PCM to voice frames and back (G.711 mu-law and A-law, G.726 at
 * 16/24/32/40 kbit/s). A voice frame is a 4-byte header and a payload of 16-bit words:
 *   byte 0  codec: 1 mu-law, 2 A-law, 3 G.726
 *   byte 1  bits per code: 8 for G.711, 2..5 for G.726 (16, 24, 32, 40 kbit/s)
 *   byte 2  payload length in 16-bit words; the frame is 4 + 2 x byte 2 bytes long
 *   byte 3  written 0, ignored
 * A frame carries payload bits / code bits samples; G.726 codes fill each payload byte from its
 * least significant bit, first code first.
 *
 * A state is a caller-owned area of QO_VOICE_STATE_BYTES bytes (aligned to 8 by convention; any
 * alignment works), made ready by a reset for one direction. Calls on one state must not overlap;
 * distinct states are independent. Results: QO_VOICE_OK, or one of the errors below. */
#ifndef KALMO_QO_VOICE_H
#define KALMO_QO_VOICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QO_VOICE_STATE_BYTES 128
#define QO_VOICE_MAX_SAMPLES 2040     /* most samples one frame holds (G.726 16 kbit/s) */
#define QO_VOICE_MAX_FRAME_BYTES 514  /* 4 header bytes and 255 payload words */

#define QO_VOICE_OK 0
#define QO_VOICE_BAD_ARGUMENT (-1)  /* null pointer, unknown mode, state not reset for this direction */
#define QO_VOICE_BAD_FRAME (-2)     /* header bytes 0-1 do not fit the mode, or no samples */
#define QO_VOICE_BAD_COUNT (-3)     /* a sample count the mode cannot put in one frame */

/* Decoder modes. */
#define QO_VOICE_DECODE_G711 1  /* mu-law and A-law frames */
#define QO_VOICE_DECODE_G726 3  /* any rate; a frame at another rate than the last resets the state */
/* Encoder modes. */
#define QO_VOICE_ENCODE_MULAW 16
#define QO_VOICE_ENCODE_ALAW 17
#define QO_VOICE_ENCODE_G726_16K 36
#define QO_VOICE_ENCODE_G726_24K 38
#define QO_VOICE_ENCODE_G726_32K 40
#define QO_VOICE_ENCODE_G726_40K 42

int32_t QO_VOICE_EncReset(void *state, int32_t mode);
/* Encodes samples (> 0) into one frame of at most QO_VOICE_MAX_FRAME_BYTES. samples x code bits
 * must fill whole 16-bit words, at most 255 of them; else QO_VOICE_BAD_COUNT and nothing is
 * written. */
int32_t QO_VOICE_EncodeFrame(void *state, const int16_t *pcm, uint8_t *frame, int32_t samples);
int32_t QO_VOICE_DecReset(void *state, int32_t mode);
/* Decodes one frame, reading exactly its 4 + 2 x byte 2 bytes (only the 4 header bytes when the
 * header is refused), into pcm (room for QO_VOICE_MAX_SAMPLES). *count is only written: the
 * samples produced, 0 on failure. */
int32_t QO_VOICE_DecodeFrame(void *state, const uint8_t *frame, int16_t *pcm, int32_t *count);

#ifdef __cplusplus
}
#endif

#endif /* KALMO_QO_VOICE_H */
