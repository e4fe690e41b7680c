// What the host interface sees of the audio players: each player's wave output and the pairs of
// video time stamp and audio clock recorded at every QO_AUDIO_SetPts.
#pragma once

#include <cstdint>

#include "codecs/audio_player/qo_audio.h"

namespace kalmo::audio_player {

struct AvPair {
    uint64_t videoUs = 0;
    uint64_t audioUs = 0;
};

// The wave output of an open player; 0 for none.
uint32_t DeviceOfPlayer(QO_AUDIO_HANDLE h);
// Takes up to capacity pairs recorded for the device, oldest first; -1 for bad arguments.
int32_t TakeAvPairs(uint32_t device, AvPair *pairs, int32_t capacity);
void ForgetAvPairs();
// Library unload: closes the players still open and frees the registry.
void Shutdown();

}  // namespace kalmo::audio_player
