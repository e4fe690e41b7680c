// CTalkHanlde: one two-way talk. The uplink records the microphone and hands packets to the
// client's callback on the capture device's thread; the downlink cuts the recorder's bytes into
// audio packets and plays their frames.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "audio/ai_mm.h"
#include "audio/talk_player.h"
#include "platform/mutex.h"

namespace kalmo {

// (user value, packet, packet length, time value); the packet is valid only during the call.
using TalkPacketCallback = void (*)(uintptr_t user, const uint8_t *packet, uint32_t length, uint64_t time);

// Open and Close are called once each, while no other call is running on the talk; Close never
// on the talk's own callback thread. InputData is thread-safe: calls on one talk are serialised.
class CTalkHanlde {
public:
    static constexpr uint32_t kBufferBytes = 131072;

    explicit CTalkHanlde(std::unique_ptr<TalkPlayer> player = MakeQoAudioTalkPlayer());
    virtual ~CTalkHanlde();
    CTalkHanlde(const CTalkHanlde &) = delete;
    CTalkHanlde &operator=(const CTalkHanlde &) = delete;

    // Buffers, player, capture; -1 when a buffer cannot be had (the talk then drops its input),
    // else 0 whatever player and capture achieved. A user value of 0 runs the capture device and
    // delivers nothing.
    int Open(const void *params, TalkPacketCallback callback, uintptr_t audioParam, uintptr_t user);
    // Cuts the carried bytes and the new ones, playing every whole packet's frames with the
    // given stamp; what a packet still arriving left stays for the next call. Without a player
    // or buffers, and for a chunk of kBufferBytes or more, the data is dropped. Always 0.
    uint32_t InputData(const uint8_t *data, uint32_t length, uint32_t timeLow, uint32_t timeHigh);
    // Ends capture (waiting for its device thread, so for a callback in progress), closes the
    // player, frees the buffers. 0. The destructor closes a talk not closed before.
    uint32_t Close();

    // True on the thread that is inside this talk's callback.
    bool InOwnCallback() const;
    // The wave output of the downlink's player; 0 for none.
    uint32_t OutputDevice() const { return m_player ? m_player->Device() : 0; }
    // Bytes kept for the next input: a packet still arriving, or a tail that may start a tag.
    size_t Carried();

private:
    static void onPacket(uintptr_t self, const uint8_t *packet, uint32_t length, uint64_t time);
    void cutPiece(const uint8_t *data, uint32_t length, uint32_t timeLow, uint32_t timeHigh) KALMO_REQUIRES(m_inputLock);

    CQO_AI_MM m_capture;  // uplink; its device thread calls onPacket
    std::unique_ptr<TalkPlayer> m_player;
    platform::Mutex m_inputLock;
    bool m_playerOpen KALMO_GUARDED_BY(m_inputLock) = false;
    std::unique_ptr<uint8_t[]> m_input KALMO_GUARDED_BY(m_inputLock);  // carried bytes, then the new ones
    std::unique_ptr<uint8_t[]> m_carry KALMO_GUARDED_BY(m_inputLock);  // what the last cut left
    uint32_t m_carried KALMO_GUARDED_BY(m_inputLock) = 0;
    bool m_closed = false;
    TalkPacketCallback m_callback = nullptr;
    uintptr_t m_user = 0;
    std::atomic<std::thread::id> m_callbackThread{};  // the device thread while in the callback
};

}  // namespace kalmo
