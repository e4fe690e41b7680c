// Host controls of the wave output: the backend for later opens, faults, clock skew, what a listener heard.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Every function is thread-safe.
namespace wave_host {

constexpr size_t kKeptClosedDevices = 16;
constexpr int32_t kMaxSkewPpm = 100000;
constexpr uint32_t kRecordSeconds = 120;

bool setBackend(WaveBackend backend);  // for later opens; false for a kind without a backend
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
// Forgets closed devices and their records, injected failures and the skew; the backend
// stays. Without it, the kKeptClosedDevices most recently closed devices stay known.
void reset();

}  // namespace wave_host
}  // namespace kalmo::platform
