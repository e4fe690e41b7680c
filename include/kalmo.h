/* libkalmo: media library for a DVR client. The whole client interface. */
#ifndef KALMO_H
#define KALMO_H

#include <stdint.h>

#if defined(_WIN32)
/* KALMO_BUILDING_LIBRARY is defined only while the library itself is compiled. */
#if defined(KALMO_BUILDING_LIBRARY)
#define KALMO_API __declspec(dllexport)
#else
#define KALMO_API __declspec(dllimport)
#endif
#else
#define KALMO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void *KALMO_HANDLE;
typedef void *KALMO_HWND;

/* Status codes: 0 is success, failures have the top bit set. */
#define KALMO_OK                      0x00000000u
#define KALMO_ERR_BAD_ARGUMENT        0x80060000u /* null handle, channel or value out of range */
#define KALMO_ERR_NOT_SUPPORTED       0x80F00002u /* the handle has no engine for this call */
#define KALMO_ERR_ALREADY             0x80F00003u /* already started / already open */
#define KALMO_ERR_SOUND_NOT_OPEN      0x80F00004u
#define KALMO_ERR_NO_CHANNEL_ANSWERED 0x80F0000Cu /* a request to all channels found none */
#define KALMO_ERR_ENGINE_FAILED       0x80FF0000u /* missing or failing channel or engine */
#define KALMO_ERR_FILE_OPEN           0x80020005u
#define KALMO_ERR_BUFFER_FULL         0x80050001u /* input buffer has no room for the data */
#define KALMO_ERR_CREATE_CHANNEL      0x80050002u
#define KALMO_ERR_CREATE_EVENT        0x80050004u
#define KALMO_ERR_CREATE_THREAD       0x80070001u
#define KALMO_ERR_TIMER               0x80070002u

/* Callbacks and sinks may call every export; stopping, restarting or closing their own channel
 * answers KALMO_ERR_ENGINE_FAILED, any other stop or close returns at once (its threads end later). */

/* Play-status callback: pair[0] code, pair[1] value; runs on the library's delivery thread. */
typedef void (*KALMO_PLAYINFO_CALLBACK)(uintptr_t user, const uintptr_t *pair);
/* Talk callback: one uplink packet; runs on the capture device thread. */
typedef void (*KALMO_TALK_CALLBACK)(uintptr_t user, const uint8_t *packet, uint32_t length, uint64_t time);
/* The block given to KALMO_OpenTalk; the channel is the only word read. */
typedef struct KALMO_TALK_PARAM {
    int32_t channel; /* 0..15, else KALMO_OpenTalk gives NULL */
} KALMO_TALK_PARAM;

KALMO_API const char *KALMO_GetDecoderSDKVersion(void);
KALMO_API uint32_t KALMO_RegistFilePlayInfoCallBack(KALMO_HANDLE h, uintptr_t user, KALMO_PLAYINFO_CALLBACK cb);
KALMO_API uint32_t KALMO_OpenSound(KALMO_HANDLE h, int32_t channel);
KALMO_API uint32_t KALMO_SetMute(KALMO_HANDLE h, int32_t channel, int32_t mute);
KALMO_API uint32_t KALMO_CloseSound(KALMO_HANDLE h, int32_t channel);
KALMO_API uint32_t KALMO_SetVolume(KALMO_HANDLE h, int32_t channel, uint32_t volume);
/* Two-way talk: the microphone goes to cb in packets; the recorder's answer, passed to
 * KALMO_InputTalkData, plays on the speaker. params points to a KALMO_TALK_PARAM (NULL block or
 * channel outside 0..15: NULL). The talk handle is returned also when the microphone or the
 * player cannot open (then nothing is delivered or played). A user value of 0 runs the device
 * and delivers nothing. Talk handles need no decoder handle. */
KALMO_API KALMO_HANDLE KALMO_OpenTalk(const void *params, KALMO_TALK_CALLBACK cb, uintptr_t audio_param, uintptr_t user);
/* Ends both directions, waiting for the callback still running; KALMO_ERR_BAD_ARGUMENT for an
 * unknown or closed talk, KALMO_ERR_ENGINE_FAILED from the talk's own callback (nothing changes). */
KALMO_API uint32_t KALMO_CloseTalk(KALMO_HANDLE talk);
/* Bytes from the recorder in any pieces: every whole audio packet's frames play with the call's
 * time stamp (low, high halves), a packet still arriving is kept for the next call. 0 also for
 * data dropped (no player, or length 131072 or more); KALMO_ERR_BAD_ARGUMENT for an unknown talk,
 * or NULL data with a length. Calls on one talk are serialised. */
KALMO_API uint32_t KALMO_InputTalkData(KALMO_HANDLE talk, const uint8_t *data, uint32_t length, uint32_t time_low,
                                       uint32_t time_high);
KALMO_API uint32_t KALMO_SetFileLengthRP3(KALMO_HANDLE h, uint32_t length, uint32_t reserved);
KALMO_API uint32_t KALMO_CaptureVideoImage(KALMO_HANDLE h, int32_t channel, uint8_t *rgb, int32_t *width,
                                           int32_t *height, int32_t flip);
KALMO_API uint32_t KALMO_Save2BMPFile(const char *path, const uint8_t *rgb, int32_t width, int32_t height);
KALMO_API KALMO_HANDLE KALMO_OpenDecoder(uint32_t stream_type, uint32_t sub_type, uint32_t reserved,
                                         uint32_t buffering_mode);
KALMO_API KALMO_HANDLE KALMO_OpenFileDecoderRP3(const char *path, int32_t growing);
KALMO_API uint32_t KALMO_StartPlay(KALMO_HANDLE h, const KALMO_HWND *windows, int32_t window_count,
                                   const int32_t *channels, int32_t channel_count, uint32_t reserved);
KALMO_API uint32_t KALMO_GetVideoSize(KALMO_HANDLE h, int32_t *width, int32_t *height, int32_t channel);
KALMO_API uint32_t KALMO_StopPlay(KALMO_HANDLE h, int32_t channel);
KALMO_API uint32_t KALMO_CloseDecoder(KALMO_HANDLE h);
KALMO_API uint32_t KALMO_PCPause(KALMO_HANDLE h, int32_t pause);
KALMO_API uint32_t KALMO_PCSetDirection(KALMO_HANDLE h, int32_t direction);
KALMO_API uint32_t KALMO_PCSetRate(KALMO_HANDLE h, int32_t rate);
KALMO_API uint32_t KALMO_PCSetFrameInterval(KALMO_HANDLE h, int32_t interval_ms);
KALMO_API uint32_t KALMO_PCSetPos(KALMO_HANDLE h, int32_t position, const uint8_t *datetime, int32_t mode,
                                  int32_t flag);
KALMO_API uint32_t KALMO_PCNextFrame(KALMO_HANDLE h);
KALMO_API uint32_t KALMO_PCPrevFrame(KALMO_HANDLE h);
KALMO_API uint32_t KALMO_SetOsd(KALMO_HANDLE h, int32_t channel, int32_t enable, const char *text, int32_t corner,
                                int32_t colour);
KALMO_API uint32_t KALMO_SetShowInfo(KALMO_HANDLE h, int32_t flag);
KALMO_API uint32_t KALMO_SetChBrightness(KALMO_HANDLE h, int32_t channel, int32_t brightness);
KALMO_API uint32_t KALMO_SetBrightness(KALMO_HANDLE h, int32_t channel, int32_t a, int32_t b, int32_t c);
KALMO_API uint32_t KALMO_InputDataToDecoder(KALMO_HANDLE h, uint32_t data_type, const uint8_t *data,
                                            uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* KALMO_H */
