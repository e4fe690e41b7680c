// The player a talk hands its downlink frames to: open, input, close. The default plays through
// the QO_AUDIO_ decoder; cut tests put a recording one in its place.
#pragma once

#include <cstdint>
#include <memory>

namespace kalmo {

// Called by the talk under its input lock (Input) or while no other call holds the talk
// (Open, Close); implementations need not be thread-safe themselves.
class TalkPlayer {
public:
    virtual ~TalkPlayer() = default;
    // True when the player can take frames; a failed open leaves the talk dropping its input.
    virtual bool Open(uintptr_t openParam) = 0;
    // One frame of a packet: codec kind, time stamp halves (low first).
    virtual void Input(const uint8_t *frame, uint32_t length, int32_t kind, uint32_t timeLow, uint32_t timeHigh) = 0;
    // Also after a failed open.
    virtual void Close() = 0;
    // The wave output that plays what the player decodes; 0 for none.
    virtual uint32_t Device() const { return 0; }
};

// The QO_AUDIO_ decoder in live mode (mode 1).
std::unique_ptr<TalkPlayer> MakeQoAudioTalkPlayer();

}  // namespace kalmo
