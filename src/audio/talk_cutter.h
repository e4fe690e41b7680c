// The talk's downlink cutter: finds audio packets in the bytes a recorder sends back and hands
// every whole frame of each to the talk's player.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/talk_player.h"

namespace kalmo {

constexpr size_t kTalkPacketHeaderBytes = 8;
// A packet announcing more than this in all is taken for a false tag.
constexpr size_t kTalkMaxPacketBytes = 102400;
// Every frame goes to the player as this codec kind, whatever digit its packet's tag holds.
constexpr int32_t kTalkCodecKind = 2;

// Walks buffer[start, end) from audio tag to audio tag. Every frame of each packet that has
// arrived whole goes to player with the given time stamp halves; a payload length of 0 (one
// frame) is written back into the packet. Returns the consumed position: the bytes from there
// to end belong to a packet still arriving, or may hold the start of a tag.
size_t CutTalkPackets(uint8_t *buffer, size_t start, size_t end, TalkPlayer &player, uint32_t timeLow,
                      uint32_t timeHigh);

}  // namespace kalmo
