// Host controls of the wave devices: the backend for later opens, faults, clock skew, what a
// listener heard, and the virtual microphone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/wave_out.h"

namespace kalmo::platform {

// What the host interface shows of a device; kept after close until the host reset.
struct WaveOutInfo {
    bool open = false;
    WaveFormat format;
    WaveBackend backend = WaveBackend::Virtual;
    uint32_t volume = 0;
    uint32_t buffersPlayed = 0;     // finished by playing (not returned by reset or close)
    uint32_t lastBufferBytes = 0;   // length of the last buffer played
    uint64_t playedNs = 0;          // device time the played buffers took, clock skew included
    uint32_t streamStarts = 0;      // times playing began from an empty queue (after a gap)
    int32_t skewPpm = 0;            // the virtual device's clock error, fixed at open
    size_t recordCapacity = 0;      // samples the record keeps (120 s), 0 without a record
};

// What the host interface shows of the inputs and the virtual microphone.
struct WaveInStats {
    uint32_t openDevices = 0;       // opened, close not yet begun
    uint32_t recordingDevices = 0;  // of those, started and not reset since
    uint64_t pendingSamples = 0;    // fed and not yet taken
    uint64_t capturedSamples = 0;   // fed samples taken into buffers by virtual inputs
    uint64_t lostSamples = 0;       // of the time virtual inputs recorded with no buffer queued
};

// Every function is thread-safe.
namespace wave_host {

constexpr size_t kKeptClosedDevices = 16;
constexpr int32_t kMaxSkewPpm = 100000;
constexpr uint32_t kRecordSeconds = 120;

// For later opens of outputs and inputs; false for a kind this build has no backend for (System
// on Linux, Alsa on Windows). The default is System on Windows, Virtual on Linux.
bool setBackend(WaveBackend backend);
uint32_t lastDevice();                 // newest open or still-known device, 0 none
bool deviceInfo(uint32_t device, WaveOutInfo *info);
// Takes up to capacity samples (whole frames, interleaved, oldest first) from what a
// listener heard. -1 for an unknown device, null samples or a negative capacity.
int32_t readPlayed(uint32_t device, int16_t *samples, int32_t capacity);
// The next count opens fail; -1 makes every open fail until 0 is set. False below -1.
bool setOpenFailures(int32_t count);
// Virtual devices opened later play every buffer (1 + ppm / 1e6) times its length.
// False outside -kMaxSkewPpm..kMaxSkewPpm.
bool setClockSkew(int32_t ppm);
// ---- Inputs ----

// Faults of the virtual input, for later calls until set again (0 clears).
constexpr uint32_t kInputFailFormat = 1;    // queryFormat refuses, so open fails
constexpr uint32_t kInputFailOpen = 2;      // open fails
constexpr uint32_t kInputFailStart = 4;     // start answers DeviceError
constexpr uint32_t kInputEmptyBuffers = 8;  // buffers fall due with no bytes, the microphone untouched
void setInputFaults(uint32_t kinds);

// 8000 Hz mono samples the virtual inputs take in real time, in the order fed: whole calls only.
constexpr size_t kMicrophoneCapacity = 480000;  // 60 s
// False, nothing queued, for null samples with a count or when more than kMicrophoneCapacity
// samples would wait.
bool feedMicrophone(const int16_t *samples, size_t count);
void clearMicrophone();
WaveInStats inputStats();

// The ALSA PCM later opens of the direction use (null: "default"); false, nothing changed, for a
// name over kMaxAlsaPcmName bytes. Kept on every system; only ALSA opens read it.
constexpr size_t kMaxAlsaPcmName = 255;
bool setAlsaPcm(bool capture, const char *pcm);

// Opens and closes a device of the backend for the direction at 8000 Hz mono 16-bit, without a
// device id and untouched by the injected open failures; false with the reason when it fails or
// the build has no such backend.
bool probe(WaveBackend backend, bool capture, std::string *reason);

// Forgets closed outputs and their records, injected failures and the skew, empties the
// microphone and zeroes its counters; the backend and open devices stay. Without it, the
// kKeptClosedDevices most recently closed outputs stay known.
void reset();

}  // namespace wave_host
}  // namespace kalmo::platform
