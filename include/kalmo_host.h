/* libkalmo host environment: what a desktop operating system would provide (windows, monitors,
 * display driver, audio devices, timers), made settable and observable for clients, the demo and tests. */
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

/* Later opens of exactly path fail as missing: kinds 1 the reader's, 2 the scan
 * stream's (never the readiness probe); null or 0 clears. 0, or 0x80060000 for
 * unknown kind bits. */
KALMO_API uint32_t kalmo_host_fail_file_opens(const char *path, uint32_t kinds);

/* One picture a channel shows, handed to the picture sink before it is drawn. Pointers are
 * valid during the call only. */
typedef struct kalmo_host_picture {
    KALMO_HWND window;        /* the channel's window (may be null) */
    int32_t slot;             /* the channel's slot in its engine */
    int32_t format;           /* 1 packed Y0 U Y1 V (main renderer, surface mode), 2 planar 4:2:0
                                 (main renderer in RGB mode, fallback renderer) */
    int32_t width, height;
    const uint8_t *plane[3];  /* format 1: plane[0] only */
    int32_t pitch[3];         /* bytes */
    uint64_t timestamp;       /* microseconds: the current frame of the showing step */
    uint32_t sequence;        /* this channel's pictures so far, this one included; a repeat
                                 carries the number of the picture it repeats */
    int32_t repeat;           /* 1: the last picture again (paused) */
} kalmo_host_picture;

/* Process-wide; called on the channel's worker thread. Once the setter returns, the old sink
 * neither runs nor is called again. The setter must not be called from a sink (it is then
 * ignored). Null (the default) discards. */
typedef void (*kalmo_host_picture_sink)(void *user, const kalmo_host_picture *picture);
KALMO_API void kalmo_host_set_picture_sink(kalmo_host_picture_sink sink, void *user);

/* Per-channel counters, for leak and drop checks. */
typedef struct kalmo_host_channel_stats {
    uint32_t queued, queued_peak;   /* video frames waiting now / at most so far */
    uint64_t frames_queued;         /* accepted into the queue */
    uint64_t frames_dropped;        /* newest refused (queue full, empty or over-long frames) */
    uint64_t frames_discarded;      /* oldest pushed out for room, or too long for the picture buffer */
    uint64_t frames_taken;          /* taken out by the worker */
    uint64_t decode_errors;         /* access units the decoder rejected */
    uint64_t pictures_shown;        /* decoded pictures handed to the renderer in use (and to the
                                       picture sink), whether or not they could be drawn;
                                       redraws while paused not counted */
    uint32_t renderer_starts;       /* main or fallback renderer started for a picture size */
    int32_t fallback;               /* 1 while the fallback renderer is in use */
    int32_t width, height;          /* size of the last decoded picture, 0 before */
    int32_t running;                /* the worker thread is in its loop */
    int32_t renderer_mode;          /* main renderer: 0 not in use (not started, or the fallback
                                       draws), 1 RGB (bitmap), 2 surface */
    int32_t fallback_format;        /* fallback source: 0 none/other, 1 UYVY, 2 RGB32, 3 RGB24,
                                       4 RGB 5:6:5, 5 RGB 5:5:5 */
    uint64_t pictures_drawn;        /* of pictures_shown, those whose pixels reached the window, as
                                       the renderer that drew them saw it: nothing for a hidden or
                                       null window, one off every monitor, lost surfaces */
    uint32_t frame_age_last_ms;     /* from a frame's arrival in the queue to its picture being
                                       drawn, for the last picture drawn; 0 before */
    uint32_t frame_age_max_ms;      /* the largest such age since the channel was made */
} kalmo_host_channel_stats;

/* Fills out for the slot that the channel number selects, as the engine selects it (a file
 * handle: its live engine). KALMO_OK; KALMO_ERR_BAD_ARGUMENT for an unknown handle, null out or a
 * channel outside 0..32; KALMO_ERR_ENGINE_FAILED for an empty slot. */
KALMO_API uint32_t kalmo_host_get_channel_stats(KALMO_HANDLE h, int32_t channel, kalmo_host_channel_stats *out);

/* The next count creations of an H.264 decoder fail (0 ends the fault), as when the decoding
 * library cannot set up a decoder. */
KALMO_API void kalmo_host_fail_h264_create(uint32_t count);

/* ---- Windows and monitors of the virtual desktop ----
 * Window handles are registry entries: a destroyed or unknown one makes every call answer
 * KALMO_ERR_BAD_ARGUMENT. Host windows are borderless: window and client rectangle agree, in
 * virtual-screen coordinates (the primary monitor's top-left corner is 0,0). Sides and
 * monitor sizes are 1..8192 pixels; depths are 32 (B,G,R,0), 24 (B,G,R), 16 (5:6:5) and
 * 15 (5:5:5). Every function is thread-safe. */

/* Receives the library's synchronous window messages, on the sending thread. */
typedef intptr_t (*kalmo_host_window_proc)(void *user, KALMO_HWND wnd, uint32_t msg, uintptr_t wp, intptr_t lp);

/* Null on a bad size. A visible window's client area is filled with the background grey
 * (B=G=R=0x20); hiding, destroying or moving fills the area it leaves with black. */
KALMO_API KALMO_HWND kalmo_host_create_window(int32_t x, int32_t y, int32_t w, int32_t h, int32_t visible);
KALMO_API uint32_t kalmo_host_destroy_window(KALMO_HWND wnd);
KALMO_API uint32_t kalmo_host_move_window(KALMO_HWND wnd, int32_t x, int32_t y, int32_t w, int32_t h);
KALMO_API uint32_t kalmo_host_show_window(KALMO_HWND wnd, int32_t visible);

/* The client area as top-down B,G,R,A rows, alpha 255 (all 0 where it lies off every monitor).
 * *w and *h get the size whenever the window is known; KALMO_ERR_BUFFER_FULL when capacity is
 * under w*h*4 bytes; KALMO_ERR_BAD_ARGUMENT for an unknown window or a null size pointer. */
KALMO_API uint32_t kalmo_host_read_window(KALMO_HWND wnd, uint8_t *bgra, size_t capacity, int32_t *w, int32_t *h);

/* Null proc: messages are answered 0. */
KALMO_API uint32_t kalmo_host_set_window_proc(KALMO_HWND wnd, kalmo_host_window_proc proc, void *user);

/* Back to the load-time state with a primary of the given size and depth (at load:
 * 1920x1080, 32 bits): every window is destroyed, added monitors are removed. */
KALMO_API uint32_t kalmo_host_reset_desktop(int32_t w, int32_t h, int32_t bpp);

/* The new monitor's index (the primary is 0), or -1 for a bad size or depth or an overlap. */
KALMO_API int32_t kalmo_host_add_monitor(int32_t x, int32_t y, int32_t w, int32_t h, int32_t bpp);

/* Remakes the monitor's frame buffer in the new depth and repaints the windows on it. */
KALMO_API uint32_t kalmo_host_change_display_mode(int32_t monitor, int32_t bpp);

/* ---- Display backend ----
 * Where the library draws: the virtual desktop above, or the system's windows, GDI and
 * DirectDraw (Windows builds only). With SYSTEM, KALMO_HWND values passed to the library are
 * the system's windows; the window and monitor functions above still act on the virtual
 * desktop, and the display-device settings below act on the system's devices by monitor index.
 * The default is SYSTEM on Windows and VIRTUAL elsewhere. */
enum { KALMO_HOST_DISPLAY_VIRTUAL = 0, KALMO_HOST_DISPLAY_SYSTEM = 1 };
/* 0, or -1 (nothing changed) for an unknown backend, one this build lacks, or while a decoder
 * handle is open. */
KALMO_API int32_t kalmo_host_set_display_backend(int32_t backend);

/* ---- Display devices of the monitors ----
 * Settings are per monitor index and last until changed or until the desktop is reset. */
enum {
    KALMO_HOST_ABILITY_FOURCC = 1,      /* blits from FourCC (YUY2, UYVY) surfaces */
    KALMO_HOST_ABILITY_BLT_STRETCH = 2, /* stretching blits reported */
    KALMO_HOST_ABILITY_STRETCH_X = 4,
    KALMO_HOST_ABILITY_STRETCH_Y = 8
};
/* Default: all four. Stretching itself always works; the bits only change what is reported. */
KALMO_API uint32_t kalmo_host_set_display_abilities(int32_t monitor, uint32_t abilities);
/* Video-memory budget of the monitor's devices (default 256 MiB). */
KALMO_API uint32_t kalmo_host_set_video_memory(int32_t monitor, uint64_t bytes);
enum {
    KALMO_HOST_FAIL_DEVICE = 1,    /* device creation */
    KALMO_HOST_FAIL_PRIMARY = 2,   /* primary surface creation */
    KALMO_HOST_FAIL_RGB_VIDEO = 4, /* RGB off-screen surfaces in video memory */
    KALMO_HOST_FAIL_YUY2 = 8,      /* YUY2 surfaces */
    KALMO_HOST_FAIL_UYVY = 16,     /* UYVY surfaces */
    KALMO_HOST_FAIL_CLIPPER = 32   /* clipper creation */
};
/* Every later creation of the given kinds fails until called again; 0 clears. */
KALMO_API uint32_t kalmo_host_fail_surfaces(int32_t monitor, uint32_t kinds);
/* Every surface of the monitor's devices is lost until restored. */
KALMO_API uint32_t kalmo_host_lose_surfaces(int32_t monitor);
/* Live devices, live surfaces and video memory in use on the monitor (the default device
 * counts for monitor 0). */
KALMO_API uint32_t kalmo_host_get_display_stats(int32_t monitor, uint32_t *devices, uint32_t *surfaces,
                                                uint64_t *video_bytes);

/* ---- Presenter ----
 * Shows the virtual desktop's windows on a real display: one X window per host window, at its
 * position and client size, mapped while the host window is visible, its pixels those
 * kalmo_host_read_window gives (cut to 5:6:5 on a 16-bit display). Off until set. Closing an X
 * window, resizing it and keys pressed in it reach the window event sink; a resize also resizes
 * the host window. Every function is thread-safe. */
enum { KALMO_HOST_PRESENTER_NONE = 0, KALMO_HOST_PRESENTER_X11 = 1 };
#define KALMO_HOST_PRESENTER_NO_SHM 0x1u /* draw with plain image puts, never shared memory */
/* NONE turns the presenter off (display ignored); X11 opens display (e.g. ":0") and turns it on.
 * KALMO_OK; KALMO_ERR_BAD_ARGUMENT for an unknown kind or a null or empty display;
 * KALMO_ERR_ALREADY when on; KALMO_ERR_ENGINE_FAILED when the display cannot be opened or has
 * no usable visual (the reason is in the info), or when called from the event sink;
 * KALMO_ERR_NOT_SUPPORTED in a build without X. */
KALMO_API uint32_t kalmo_host_set_presenter(int32_t kind, const char *display, uint32_t flags);
/* Waits up to timeout_ms until every X window shows its host window's client area (checked after
 * a round trip to the server). KALMO_OK, or KALMO_ERR_ENGINE_FAILED on time-out, when off, once
 * the display is lost, or when called from the event sink. */
KALMO_API uint32_t kalmo_host_presenter_flush(uint32_t timeout_ms);
/* The X window showing wnd, 0 for none. */
KALMO_API uint64_t kalmo_host_presenter_window(KALMO_HWND wnd);
typedef struct kalmo_host_presenter_info {
    int32_t kind;         /* KALMO_HOST_PRESENTER_ */
    int32_t lost;         /* 1 once the display connection broke */
    int32_t shm;          /* 1 while shared-memory puts are in use */
    int32_t depth;        /* of the display's visual: 24 or 16 */
    uint32_t windows;     /* X windows now */
    uint64_t changes;     /* pixel changes the presenter was told of */
    uint64_t puts;        /* image puts made for them */
    uint64_t coalesced;   /* changes that got no put of their own: overtaken by a later one, or
                             their window hidden, resized or gone first. After a flush
                             changes = puts + coalesced */
    char reason[160];     /* why the last set failed or the display was lost, else empty */
} kalmo_host_presenter_info;
/* KALMO_OK, or KALMO_ERR_BAD_ARGUMENT for a null out. */
KALMO_API uint32_t kalmo_host_get_presenter_info(kalmo_host_presenter_info *out);

enum { KALMO_HOST_EVENT_KEY = 1, KALMO_HOST_EVENT_CLOSE, KALMO_HOST_EVENT_RESIZED, KALMO_HOST_EVENT_LOST };
enum {
    KALMO_HOST_KEY_LEFT = 0x1001,
    KALMO_HOST_KEY_RIGHT,
    KALMO_HOST_KEY_UP,
    KALMO_HOST_KEY_DOWN,
    KALMO_HOST_KEY_PAGE_UP,
    KALMO_HOST_KEY_PAGE_DOWN
};
typedef struct kalmo_host_window_event {
    KALMO_HWND window;      /* null for LOST */
    int32_t kind;           /* KALMO_HOST_EVENT_ */
    int32_t key;            /* KEY: the ASCII character or a KALMO_HOST_KEY_ */
    int32_t width, height;  /* RESIZED: the new client size */
} kalmo_host_window_event;
/* Runs on the presenter's thread under the picture sink's rules: once the setter returns, the
 * old sink is not called again; the setter is ignored from a sink. Null (the default) discards. */
typedef void (*kalmo_host_window_event_sink)(void *user, const kalmo_host_window_event *event);
KALMO_API void kalmo_host_set_window_event_sink(kalmo_host_window_event_sink sink, void *user);

/* ---- Audio output devices ----
 * A device is a wave-output id: 1, 2, ... in opening order, never reused. The virtual backend
 * (the default on Linux) plays in real time and records what a listener hears: 16-bit samples,
 * each scaled by its channel's volume / 65535, the last 120 s, kept after close until read or
 * reset. SYSTEM (Windows only, the default there) plays on winmm's default device and records
 * alike what it hands the device, each buffer as it is handed. ALSA (Linux only) plays on the
 * PCM kalmo_host_set_alsa_device set ("default" unless set) and records nothing. Without a system device the opens fail: channels play
 * silent and a talk keeps its handle and sends nothing. Every function is thread-safe. */
enum { KALMO_HOST_AUDIO_VIRTUAL = 0, KALMO_HOST_AUDIO_ALSA = 1, KALMO_HOST_AUDIO_SYSTEM = 2 };
/* 0, or -1 for an unknown backend or one this system lacks (ALSA on Windows, SYSTEM on Linux);
 * applies to later opens of outputs and inputs. */
KALMO_API int32_t kalmo_host_set_audio_backend(int32_t backend);
/* The newest output device; 0 none (also once reset forgot it). */
KALMO_API uint32_t kalmo_host_audio_last_device(void);
typedef struct kalmo_host_audio_info {
    int32_t open;              /* 1 until closed */
    uint16_t format_tag;       /* 1 PCM, 7 mu-law */
    uint16_t channels;
    uint32_t samples_per_sec;
    uint16_t bits_per_sample;
    uint32_t volume;           /* low 16 bits left (or mono), high 16 right */
    uint32_t buffers_played;   /* finished by playing, not handed back by a reset or close */
    uint32_t last_buffer_bytes;
} kalmo_host_audio_info;
/* 0, or -1 for an unknown or forgotten device or a null info. */
KALMO_API int32_t kalmo_host_audio_device_info(uint32_t device, kalmo_host_audio_info *info);
/* Takes up to capacity samples (whole frames, interleaved, oldest first) out of the record and
 * returns how many; -1 for an unknown device, null samples or a negative capacity. */
KALMO_API int32_t kalmo_host_read_played_audio(uint32_t device, int16_t *samples, int32_t capacity);
/* The next count opens fail; -1 makes every open fail until 0 is set. 0, or -1 below -1. */
KALMO_API int32_t kalmo_host_set_audio_open_failures(int32_t count);
/* Virtual devices opened later play each buffer (1 + ppm / 1000000) times its length (a
 * positive skew runs slow). 0, or -1 outside -100000..100000. */
KALMO_API int32_t kalmo_host_set_audio_clock_skew(int32_t ppm);
/* Forgets closed devices and their records, the injected open failures and the skew, and the
 * recorded audio/video pairs; empties the microphone and clears the input faults and counters. */
KALMO_API void kalmo_host_audio_reset(void);
/* The output device playing the sound of the engine's slot that the channel selects (as
 * kalmo_host_get_channel_stats selects it); 0 for none (sound closed, no such slot). */
KALMO_API uint32_t kalmo_host_audio_device_of_channel(KALMO_HANDLE h, int32_t channel);
/* The output device playing a talk's downlink; 0 for none (unknown talk, no player). */
KALMO_API uint32_t kalmo_host_audio_device_of_talk(KALMO_HANDLE talk);
/* Pairs recorded each time a channel of the audio decoder path hands its video clock over:
 * the video time stamp and the audio clock at that moment (0 while the audio gives none). */
typedef struct kalmo_host_av_pair {
    uint64_t video_us, audio_us;
} kalmo_host_av_pair;
/* Takes up to capacity pairs of the device, oldest first, and returns how many; -1 for null
 * pairs or a negative capacity. */
KALMO_API int32_t kalmo_host_read_av_sync(uint32_t device, kalmo_host_av_pair *pairs, int32_t capacity);

/* The ALSA PCM later opens use, per direction (capture 0: output, 1: input); null: "default".
 * 0, or -1 (nothing changed) for a name over 255 bytes. */
KALMO_API int32_t kalmo_host_set_alsa_device(int32_t capture, const char *pcm);
/* Opens and closes a device of the backend (capture 1: an input) at 8000 Hz mono 16-bit, with
 * the ALSA PCM set for that direction. 0 when it opens; -1 otherwise, with the reason in reason
 * (capacity bytes, always terminated when capacity > 0; may be null). */
KALMO_API int32_t kalmo_host_probe_audio(int32_t backend, int32_t capture, char *reason, size_t capacity);

/* ---- Audio input devices ----
 * A device is a wave-input id: 1, 2, ... in opening order, counted apart from the outputs, never
 * reused. kalmo_host_set_audio_backend chooses the backend of later input opens too. A virtual
 * input records 8000 Hz mono 16-bit PCM in real time from the microphone, one queue per process:
 * each buffer as it falls due takes the next queued samples, silence where the queue runs dry;
 * recording devices take their buffers from it in turn. Time in which a recording device has no
 * buffer queued loses its samples. SYSTEM records from winmm's default input, ALSA from the
 * capture PCM kalmo_host_set_alsa_device set ("default" unless set). Every function is thread-safe, also from a talk callback. */
/* Queues count samples (8000 Hz mono) for the virtual inputs. 0, or -1, nothing queued, for null
 * samples with count > 0 or when more than 480000 samples (60 s) would be queued. */
KALMO_API int32_t kalmo_host_feed_microphone(const int16_t *samples, size_t count);
/* Drops the queued samples; the counters stay. */
KALMO_API void kalmo_host_clear_microphone(void);
enum {
    KALMO_HOST_INPUT_FAIL_FORMAT = 1,  /* the format is refused, so opens fail */
    KALMO_HOST_INPUT_FAIL_OPEN = 2,    /* opens fail */
    KALMO_HOST_INPUT_FAIL_START = 4,   /* starting to record fails */
    KALMO_HOST_INPUT_EMPTY_BUFFERS = 8 /* buffers come back done with 0 bytes, in their time */
};
/* Later calls on virtual inputs meet the given faults until called again; 0 clears. Unknown
 * bits are ignored. */
KALMO_API void kalmo_host_fail_audio_input(uint32_t kinds);
typedef struct kalmo_host_audio_input_stats {
    uint32_t open_devices;      /* opened, close not yet begun */
    uint32_t recording_devices; /* of those, started and not reset since */
    uint64_t pending_samples;   /* fed, not yet taken */
    uint64_t captured_samples;  /* fed samples taken into buffers */
    uint64_t lost_samples;      /* of the time virtual inputs recorded with no buffer queued */
} kalmo_host_audio_input_stats;
/* Fills out (ignored when null). */
KALMO_API void kalmo_host_get_audio_input_stats(kalmo_host_audio_input_stats *out);

#ifdef __cplusplus
}
#endif

#endif /* KALMO_HOST_H */
