// Wave output: the default audio output device, fed with client buffers, events on a device thread.
#pragma once

#include <cstdint>

namespace kalmo::platform {

constexpr uint16_t kWaveFormatPcm = 1;
constexpr uint16_t kWaveFormatMuLaw = 7;

// Interleaved frames of blockAlign bytes; avgBytesPerSec = samplesPerSec * blockAlign.
struct WaveFormat {
    uint16_t formatTag = kWaveFormatPcm;
    uint16_t channels = 1;
    uint32_t samplesPerSec = 8000;
    uint32_t avgBytesPerSec = 16000;
    uint16_t blockAlign = 2;
    uint16_t bitsPerSample = 16;
};

// Header flags, set by the device (prepared also by prepareHeader).
constexpr uint32_t kWaveHeaderDone = 0x01;
constexpr uint32_t kWaveHeaderPrepared = 0x02;
constexpr uint32_t kWaveHeaderInQueue = 0x10;

// A client buffer. While it is queued (from write until its done event) the device owns it:
// the client must neither change nor free it, nor read flags from another thread.
struct WaveHeader {
    uint8_t *data = nullptr;
    uint32_t bufferLength = 0;  // bytes; a trailing partial frame is timed but not heard
    uintptr_t user = 0;         // the client's word, never touched
    uint32_t flags = 0;
    uint32_t loops = 0;         // accepted, not used: every buffer plays once
};

enum class WaveMessage : uint32_t { Open, Done, Close };

// On the device's thread, never two at once for one device. Open comes first, Close last;
// Done carries the header, the others null. write, prepareHeader, unprepareHeader,
// setVolume and reset may be called from it; close is refused there.
using WaveCallback = void (*)(uint32_t device, WaveMessage message, void *instance, WaveHeader *header);

enum class WaveResult : uint32_t {
    Ok,
    BadId,         // 0, unknown, closed or closing device
    BadArgument,   // null header, null data with a length, null out pointer
    Unprepared,    // write of a header that is not prepared
    StillPlaying,  // the header is queued
    WrongThread,   // close from the device's own callback
    NoMemory,      // the buffer could not be queued
};

enum class WaveBackend : int32_t { Virtual = 0, Alsa = 1 };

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

    // Library unload: stops the devices still open (no events) and frees the registry.
    static void shutdown();
};

}  // namespace kalmo::platform
