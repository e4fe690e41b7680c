// Status codes used inside the library; the public header holds the same values.
#pragma once

#include <cstdint>

#include "kalmo.h"

namespace kalmo {

// Gives the public header's status values uint32_t names, so code inside the library can return
// them without translation.
constexpr uint32_t kStatusOk = KALMO_OK;
constexpr uint32_t kStatusBadArgument = KALMO_ERR_BAD_ARGUMENT;
constexpr uint32_t kStatusNotSupported = KALMO_ERR_NOT_SUPPORTED;
constexpr uint32_t kStatusAlready = KALMO_ERR_ALREADY;
constexpr uint32_t kStatusSoundNotOpen = KALMO_ERR_SOUND_NOT_OPEN;
// CSystems::CombineStatus returns this when both counts are zero; a single failure gives
// kStatusEngineFailed even beside successes.
constexpr uint32_t kStatusNoChannelAnswered = KALMO_ERR_NO_CHANNEL_ANSWERED;
constexpr uint32_t kStatusEngineFailed = KALMO_ERR_ENGINE_FAILED;
constexpr uint32_t kStatusFileOpen = KALMO_ERR_FILE_OPEN;
constexpr uint32_t kStatusBufferFull = KALMO_ERR_BUFFER_FULL;
constexpr uint32_t kStatusCreateChannel = KALMO_ERR_CREATE_CHANNEL;
// From StartWorkerThread when its ready event cannot be made.
constexpr uint32_t kStatusCreateEvent = KALMO_ERR_CREATE_EVENT;
constexpr uint32_t kStatusCreateThread = KALMO_ERR_CREATE_THREAD;
constexpr uint32_t kStatusTimer = KALMO_ERR_TIMER;

}  // namespace kalmo
