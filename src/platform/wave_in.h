// Wave input: the default audio input device, filling client buffers, events on a device thread.
#pragma once

#include <cstdint>

#include "platform/wave_types.h"

namespace kalmo::platform {

// Every function is thread-safe. Ids are 1, 2, ... in opening order, counted apart from the
// outputs', and never reused. Buffers fill in the order they were added, from start on; each
// comes back Done once, with bytesRecorded set.
class WaveIn {
public:
    // 8000 Hz mono 16-bit PCM with consistent blockAlign and avgBytesPerSec, what every input
    // records; false also while the host makes the virtual device refuse formats.
    static bool queryFormat(const WaveFormat &format);

    // Opens the default input on the backend the host chose (wave_host.h). The Open event follows
    // on the device's thread. 0 for an unsupported format, an injected failure, or a device or
    // thread that cannot be had. A null callback gets no events.
    static uint32_t open(const WaveFormat &format, WaveCallback callback, void *instance);

    // Marks the header prepared (legal until the device's Close event ends).
    static WaveResult prepareHeader(uint32_t device, WaveHeader *header);
    static WaveResult unprepareHeader(uint32_t device, WaveHeader *header);

    // Queues a prepared header behind the others, bytesRecorded 0. BadId once close began.
    static WaveResult addBuffer(uint32_t device, WaveHeader *header);

    // Starts recording (again after a reset; Ok while recording). DeviceError when the device
    // refuses.
    static WaveResult start(uint32_t device);

    // Stops recording and returns every queued buffer Done, in order, the one being filled with
    // the bytes it has so far. Off the device thread it returns once those events have been
    // delivered; on it, they follow the current event.
    static WaveResult reset(uint32_t device);

    // Stops and returns the buffers as reset does, delivers Close, ends the device's thread,
    // then returns: no event follows, and the id is stale. WrongThread from the device's thread.
    static WaveResult close(uint32_t device);
};

}  // namespace kalmo::platform
