/* The H.264 decoder interface: create, decode one access unit, destroy. */
#ifndef KALMO_QO264DEC_H
#define KALMO_QO264DEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first seven descriptor words: plane addresses, cropped size, real pitches. The planes
 * stay valid until a call writes a new picture; a call without a picture leaves them. */
typedef struct Qo264DecPicture {
    uint8_t *plane[3];                 /* Y, U (Cb), V (Cr) */
    int32_t width, height;             /* cropped size */
    int32_t luma_pitch, chroma_pitch;  /* real pitches, bytes */
} Qo264DecPicture;

/* Results of Qo264DecAU. */
#define QO264_PICTURE 0
#define QO264_NO_PICTURE 1
#define QO264_BAD_ARGUMENT (-1)
#define QO264_REJECTED (-2)
#define QO264_UNSUPPORTED_FORMAT (-3)
#define QO264_NO_MEMORY (-4)

/* Seven attribute words (ignored); null fails. Returns a decoder or null. */
void *Qo264DecCreate(const uint32_t attributes[7]);
/* Decodes one access unit (or, with length 0, hands out a held picture). end_of_data asks for
 * a picture produced but not yet handed out; the stream is never drained. */
int32_t Qo264DecAU(void *dec, const uint8_t *data, uint32_t length, uint32_t zero0, uint32_t zero1,
                   Qo264DecPicture *picture, int32_t end_of_data);
void Qo264DecDestroy(void *dec);

#ifdef __cplusplus
}

namespace kalmo::h264 {
// The next count creations fail (0 ends the fault), as when the decoder cannot be had.
void FailCreations(uint32_t count);
}  // namespace kalmo::h264
#endif

#endif /* KALMO_QO264DEC_H */
