// The unbound audio clock.
#include "channel/audio_clock.h"

namespace kalmo {

void AudioClock::SetPts(uint64_t, uint64_t) {}

void AudioClock::GetPts(uint64_t *first, uint64_t *second) {
    if (first != nullptr) *first = 0;
    if (second != nullptr) *second = 0;
}

}  // namespace kalmo
