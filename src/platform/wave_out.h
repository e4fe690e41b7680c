// Wave output: the default audio output device, fed with client buffers, events on a device thread.
#pragma once

#include <cstdint>

#include "platform/wave_types.h"

namespace kalmo::platform {

// Every function is thread-safe. Ids are 1, 2, ... in opening order and never reused.
class WaveOut {
public:
    // PCM 8/16-bit, 1-2 channels, 6000-48000 Hz, or mu-law mono 8-bit, with consistent
    // blockAlign and avgBytesPerSec.
    static bool queryFormat(const WaveFormat &format);

    // Opens the default device on the backend the host chose (wave_host.h). The Open event
    // follows on the device's thread. 0 for an unsupported format, an injected failure, or a
    // device or thread that cannot be had. A null callback gets no events.
    static uint32_t open(const WaveFormat &format, WaveCallback callback, void *instance);

    // Marks the header prepared (legal until the device's Close event ends).
    static WaveResult prepareHeader(uint32_t device, WaveHeader *header);
    static WaveResult unprepareHeader(uint32_t device, WaveHeader *header);

    // Queues a prepared header behind the others; it plays in order and comes back Done.
    static WaveResult write(uint32_t device, WaveHeader *header);

    // Returns every queued buffer Done, in order, and stops the sound. Off the device thread it
    // returns once those events have been delivered; on it, they follow the current event.
    static WaveResult reset(uint32_t device);

    // Returns the queued buffers Done, delivers Close, ends the device's thread, then returns:
    // no event follows. The record stays readable.
    static WaveResult close(uint32_t device);

    // Low 16 bits: left (or mono), high 16: right; 0xFFFF full. Opens at 0xFFFFFFFF.
    static WaveResult setVolume(uint32_t device, uint32_t volume);
    static WaveResult getVolume(uint32_t device, uint32_t *volume);

    // Library unload: stops the wave devices still open, outputs and inputs (no events), and frees
    // the registry they share.
    static void shutdown();
};

}  // namespace kalmo::platform
