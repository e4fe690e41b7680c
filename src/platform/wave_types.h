// What the wave devices share: sample format, the client's buffer header, events and results.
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

// A client buffer. While it is queued (from write or addBuffer until its Done event) the device
// owns it: the client must neither change nor free it, nor read flags from another thread.
struct WaveHeader {
    uint8_t *data = nullptr;
    uint32_t bufferLength = 0;   // bytes; output: a trailing partial frame is timed but not heard
    uint32_t bytesRecorded = 0;  // input: bytes filled, set before Done; output leaves it 0
    uintptr_t user = 0;          // the client's word, never touched
    uint32_t flags = 0;
    uint32_t loops = 0;          // accepted, not used: every buffer plays once
};

enum class WaveMessage : uint32_t { Open, Done, Close };

// On the device's thread, never two at once for one device, with no lock of the device held.
// Open comes first, Close last; Done carries the header, the others null. Every call on the
// device but close may be made from it (close is refused there, reset does not wait there).
using WaveCallback = void (*)(uint32_t device, WaveMessage message, void *instance, WaveHeader *header);

enum class WaveResult : uint32_t {
    Ok,
    BadId,         // 0, unknown, closed or closing device
    BadArgument,   // null header, null data with a length, null out pointer
    Unprepared,    // write or addBuffer of a header that is not prepared
    StillPlaying,  // the header is queued
    WrongThread,   // close from the device's own callback
    NoMemory,      // the buffer could not be queued
    DeviceError,   // the device would not start
};

// Virtual everywhere; Alsa in Linux builds, System (winmm) in Windows builds.
enum class WaveBackend : int32_t { Virtual = 0, Alsa = 1, System = 2 };

}  // namespace kalmo::platform
