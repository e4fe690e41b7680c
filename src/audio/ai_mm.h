// Microphone capture for a talk's uplink: the default wave input device, ten 640-byte buffers
// queued on it, each filled buffer encoded to G.726 and handed to the talk callback as one packet.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/voice_wrappers.h"
#include "platform/critical_section.h"
#include "platform/event.h"
#include "platform/thread_annotations.h"
#include "platform/wave_in.h"

namespace kalmo {

// A byte area of a given size, freed by its destructor only when it owns the bytes.
class QO_AI_Buffer {
public:
    // size bytes (none when they cannot be had: data null, length 0), owned when owns != 0.
    QO_AI_Buffer(uint32_t size, uint32_t owns);
    QO_AI_Buffer() = default;
    virtual ~QO_AI_Buffer();
    QO_AI_Buffer(const QO_AI_Buffer &) = delete;
    QO_AI_Buffer &operator=(const QO_AI_Buffer &) = delete;

    // Takes data and length without owning them; a null pointer stores length 0.
    void Attach(uint8_t *data, uint32_t length);

    uint8_t *Data() const { return m_data; }
    uint32_t Length() const { return m_length; }
    uint32_t Owns() const { return m_owns; }

private:
    uint8_t *m_data = nullptr;
    uint32_t m_length = 0;
    uint32_t m_owns = 0;
};

// (user value, packet, delivered length, time value). Runs on the input device's thread; the
// packet is valid only during the call.
using TalkCallback = void (*)(uintptr_t user, const uint8_t *packet, uint32_t length, uint64_t time);

class CQO_AI_MM {
public:
    static constexpr uint32_t kBufferCount = 10;
    static constexpr uint32_t kBufferBytes = 640;      // 320 samples, 40 ms
    static constexpr uint32_t kOutputBytes = 20480;
    static constexpr uint32_t kPacketHeaderBytes = 8;
    static constexpr uint32_t kTimeStep = 20;          // added per delivered packet
    static constexpr uint32_t kStopWaitMs = 400;       // ten buffers' worth

    CQO_AI_MM() = default;
    virtual ~CQO_AI_MM();
    CQO_AI_MM(const CQO_AI_MM &) = delete;
    CQO_AI_MM &operator=(const CQO_AI_MM &) = delete;

    // Sets the fixed format (PCM, mono, 8000 Hz, 16 bits); the block is not read. 0.
    int SetAttr(const void *params);
    // 0, or -1 without an output buffer or with a null callback (nothing opened then). A user
    // value of 0 lets the device run but delivers nothing. Recording that cannot start is not
    // reported.
    int Start(TalkCallback callback, uintptr_t user);
    // Ends capture, releases device and buffers. 0.
    int Stop();
    // Stop, the encoder's Deinit, the output buffer freed. Stop's result.
    int Close();

    // What the device calls left behind (kept, not reported).
    uint32_t LastResult() const { return m_lastResult; }
    bool Running();
    uint32_t Device() const { return m_device; }

    // A filled buffer's work: bytes of PCM encoded into the output buffer behind the packet
    // header, the packet completed (BuildPacket). The delivered length, 0 when there is no
    // output buffer (Start makes it) or the encoder gives no frame. Device thread only while
    // recording.
    uint32_t EncodePacket(const uint8_t *pcm, uint32_t bytes);
    const uint8_t *Packet() const { return m_output.get(); }

    // The packet of an encoded frame of n bytes: tag "53wb", n twice, the frame, zeros up to
    // a multiple of 8. Writes the header and the padding around the frame already at
    // packet + 8; the delivered length.
    static uint32_t BuildPacket(uint8_t *packet, uint32_t n);

private:
    static void onDevice(uint32_t device, platform::WaveMessage message, void *instance, platform::WaveHeader *header);
    void bufferDone(uint32_t device, platform::WaveHeader *header);
    void startRecording();
    bool openDevice();
    bool prepareBuffers();
    void unprepareBuffers();
    void closeDevice();
    void freeBuffers();
    void requeue(uint32_t device, platform::WaveHeader *header);

    uint32_t m_opened = 0;
    uint32_t m_started = 0;
    uint32_t m_prepared = 0;
    uint32_t m_device = 0;                               // 0: none
    std::unique_ptr<platform::WaveHeader[]> m_headers;  // made at the first start, freed at stop
    uint32_t m_lastResult = 0;
    platform::WaveFormat m_format;
    uint32_t m_running KALMO_GUARDED_BY(m_lock) = 0;
    std::unique_ptr<platform::Event> m_stopEvent;       // manual reset
    platform::CriticalSection m_lock;
    CQO_AENC_G726 m_encoder;
    TalkCallback m_callback = nullptr;
    uintptr_t m_user = 0;
    uint64_t m_time = 0;                                // device thread while running
    std::unique_ptr<uint8_t[]> m_output;
};

}  // namespace kalmo
