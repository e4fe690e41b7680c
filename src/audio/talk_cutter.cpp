// The talk's downlink cutter.
#include "audio/talk_cutter.h"

#include "system/systems.h"

namespace kalmo {
namespace {

// Bytes kept when no tag is found: a tag may straddle the end of what has arrived.
constexpr size_t kKeptTail = 9;

uint16_t readU16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void writeU16(uint8_t *p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

enum class Packet { kTaken, kWaiting, kFalseTag };

// One packet at tag, with at least a header's bytes before end. *next: where the walk goes on.
Packet cutPacket(uint8_t *buffer, size_t tag, size_t end, TalkPlayer &player, uint32_t timeLow, uint32_t timeHigh,
                 size_t *next) {
    uint8_t *packet = buffer + tag;
    const uint32_t frameLength = readU16(packet + 4);
    const uint32_t declared = readU16(packet + 6);
    const uint32_t payload = declared != 0 ? declared : frameLength;  // 0 means one frame
    const size_t total = kTalkPacketHeaderBytes + payload;
    if (total > kTalkMaxPacketBytes) {
        *next = tag + kTalkPacketHeaderBytes;
        return Packet::kFalseTag;
    }
    if (total > end - tag) {
        *next = tag;
        return Packet::kWaiting;
    }
    *next = tag + total;
    if (frameLength == 0) return Packet::kTaken;  // no frame to cut it into: skipped
    if (declared == 0) writeU16(packet + 6, frameLength);
    const uint32_t frames = payload / frameLength;
    for (uint32_t i = 0; i < frames; ++i) {
        player.Input(packet + kTalkPacketHeaderBytes + size_t{i} * frameLength, frameLength, kTalkCodecKind, timeLow,
                     timeHigh);
    }
    return Packet::kTaken;
}

}  // namespace

size_t CutTalkPackets(uint8_t *buffer, size_t start, size_t end, TalkPlayer &player, uint32_t timeLow,
                      uint32_t timeHigh) {
    if (buffer == nullptr || end <= start || end - start < kTalkPacketHeaderBytes) return start;
    size_t pos = start;
    while (end - pos >= kTalkPacketHeaderBytes) {
        uint32_t kind = CSystems::kKindAudio;
        const int64_t found = CSystems::FindFrameTag(buffer, pos, end, &kind);
        if (found < 0) return end - pos > kKeptTail ? end - kKeptTail : pos;
        const size_t tag = static_cast<size_t>(found);
        if (end - tag < kTalkPacketHeaderBytes) return tag;
        if (cutPacket(buffer, tag, end, player, timeLow, timeHigh, &pos) == Packet::kWaiting) return pos;
    }
    return pos;
}

}  // namespace kalmo
