// CQO_AI_MM: microphone capture on the wave input device; QO_AI_Buffer: its byte areas.
#include "audio/ai_mm.h"

#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace kalmo {

namespace {

using platform::WaveHeader;
using platform::WaveIn;
using platform::WaveMessage;
using platform::WaveResult;

constexpr uint8_t kPacketTag[4] = {0x35, 0x33, 0x77, 0x62};  // "53wb"
constexpr uint32_t kStopSettleMs = 30;
constexpr uint32_t kCloseSettleMs = 10;

uint32_t resultCode(WaveResult result) { return static_cast<uint32_t>(result); }

}  // namespace

// ---- QO_AI_Buffer ----

QO_AI_Buffer::QO_AI_Buffer(uint32_t size, uint32_t owns) : m_owns(owns) {
    m_data = new (std::nothrow) uint8_t[size]();
    m_length = m_data != nullptr ? size : 0;
}

QO_AI_Buffer::~QO_AI_Buffer() {
    if (m_owns != 0) delete[] m_data;
}

void QO_AI_Buffer::Attach(uint8_t *data, uint32_t length) {
    if (m_owns != 0) delete[] m_data;
    m_data = data;
    m_length = data != nullptr ? length : 0;
    m_owns = 0;
}

// ---- CQO_AI_MM ----

CQO_AI_MM::~CQO_AI_MM() {
    Stop();
    // A device that never handed its buffers back (the stop wait ran out) is closed here, so
    // no device thread can touch the areas freed below.
    closeDevice();
    freeBuffers();
    m_callback = nullptr;
    m_user = 0;
    m_stopEvent.reset();
    m_output.reset();
}

int CQO_AI_MM::SetAttr(const void *) {
    m_format = platform::WaveFormat{};
    m_format.formatTag = platform::kWaveFormatPcm;
    m_format.channels = 1;
    m_format.samplesPerSec = 8000;
    m_format.avgBytesPerSec = 16000;
    m_format.blockAlign = 2;
    m_format.bitsPerSample = 16;
    return 0;
}

bool CQO_AI_MM::Running() {
    platform::Locker<platform::CriticalSection> lock(m_lock);
    return m_running != 0;
}

int CQO_AI_MM::Start(TalkCallback callback, uintptr_t user) {
    // While recording the device thread uses the encoder, callback and user value: a second
    // start changes nothing.
    if (Running()) return callback != nullptr ? 0 : -1;
    m_encoder.Init();
    if (!m_output) {
        m_output.reset(new (std::nothrow) uint8_t[kOutputBytes]());
        if (!m_output) return -1;
    }
    if (callback == nullptr) return -1;
    m_callback = callback;
    m_user = user;
    startRecording();
    return 0;
}

void CQO_AI_MM::startRecording() {
    if (Running()) return;
    if (!openDevice()) return;
    if (!prepareBuffers()) return;
    // Cleared before recording runs: the last stop's own reset handed the queued buffers back,
    // each signalling the event again after that stop had reset it.
    if (m_stopEvent) m_stopEvent->reset();
    const WaveResult started = WaveIn::start(m_device);
    m_lastResult = resultCode(started);
    if (started == WaveResult::Ok) {
        m_started = 1;
        {
            platform::Locker<platform::CriticalSection> lock(m_lock);
            m_running = 1;
        }
        if (!m_stopEvent) m_stopEvent = std::make_unique<platform::Event>(platform::Event::Reset::Manual);
        return;
    }
    unprepareBuffers();
    closeDevice();
    freeBuffers();
}

bool CQO_AI_MM::openDevice() {
    if (m_opened != 0) return false;
    if (!WaveIn::queryFormat(m_format)) return false;
    // No instance value: the buffer callback finds its object through the header's user field.
    const uint32_t device = WaveIn::open(m_format, &CQO_AI_MM::onDevice, nullptr);
    if (device == 0) return false;
    m_device = device;
    m_opened = 1;
    return true;
}

bool CQO_AI_MM::prepareBuffers() {
    if (m_prepared != 0) return true;
    const WaveResult reset = WaveIn::reset(m_device);
    m_lastResult = resultCode(reset);
    if (reset != WaveResult::Ok) {
        closeDevice();
        return false;
    }
    if (!m_headers) {
        m_headers.reset(new (std::nothrow) WaveHeader[kBufferCount]());
        if (!m_headers) {
            closeDevice();
            return false;
        }
        for (uint32_t i = 0; i < kBufferCount; ++i) {
            WaveHeader &header = m_headers[i];
            header = WaveHeader{};
            // The area outlives this object: it belongs to the header array (freeBuffers).
            QO_AI_Buffer area(kBufferBytes, 0);
            header.data = area.Data();
            header.bufferLength = area.Length();
            header.user = reinterpret_cast<uintptr_t>(this);
            header.flags = 0;
        }
    }
    for (uint32_t i = 0; i < kBufferCount; ++i) {
        WaveHeader &header = m_headers[i];
        m_lastResult = resultCode(WaveIn::prepareHeader(m_device, &header));
        m_lastResult = resultCode(WaveIn::addBuffer(m_device, &header));
    }
    m_prepared = 1;
    return true;
}

void CQO_AI_MM::unprepareBuffers() {
    if (m_prepared == 0 || !m_headers) return;
    for (uint32_t i = 0; i < kBufferCount; ++i) {
        m_lastResult = resultCode(WaveIn::unprepareHeader(m_device, &m_headers[i]));
    }
    m_prepared = 0;
}

void CQO_AI_MM::closeDevice() {
    if (m_opened == 0) return;
    const WaveResult closed = WaveIn::close(m_device);
    m_lastResult = resultCode(closed);
    if (closed == WaveResult::Ok) {
        m_opened = 0;
        m_device = 0;
    }
}

// Only once no device holds them: the device is closed (its thread joined) or never opened.
void CQO_AI_MM::freeBuffers() {
    if (!m_headers || m_opened != 0) return;
    for (uint32_t i = 0; i < kBufferCount; ++i) delete[] m_headers[i].data;
    m_headers.reset();
}

void CQO_AI_MM::onDevice(uint32_t device, WaveMessage message, void *, WaveHeader *header) {
    if (message != WaveMessage::Done || header == nullptr) return;
    auto *self = reinterpret_cast<CQO_AI_MM *>(header->user);
    if (self != nullptr) self->bufferDone(device, header);
}

void CQO_AI_MM::bufferDone(uint32_t device, WaveHeader *header) {
    {
        platform::Locker<platform::CriticalSection> lock(m_lock);
        if (m_running != 1) {
            if (m_stopEvent) m_stopEvent->set();
            return;
        }
    }
    // In these three cases the buffer leaves the queue for good.
    if (device == 0 || (header->flags & platform::kWaveHeaderDone) == 0) return;
    if (WaveIn::unprepareHeader(device, header) != WaveResult::Ok) return;
    if (header->bytesRecorded == 0) return;
    if (m_callback != nullptr && m_user != 0 && m_output) {
        try {
            const uint32_t length = EncodePacket(header->data, header->bufferLength);
            if (length != 0) {
                const uint64_t time = m_time;
                m_time += kTimeStep;
                m_callback(m_user, m_output.get(), length, time);
            }
        } catch (...) {
            // The encoder's or the client's fault: the buffer goes back all the same.
        }
    }
    requeue(device, header);
}

void CQO_AI_MM::requeue(uint32_t device, WaveHeader *header) {
    header->flags = 0;
    WaveIn::prepareHeader(device, header);
    WaveIn::addBuffer(device, header);
}

uint32_t CQO_AI_MM::EncodePacket(const uint8_t *pcm, uint32_t bytes) {
    if (!m_output) return 0;
    uint8_t *packet = m_output.get();
    uint32_t n = 0;
    if (m_encoder.Encode(pcm, bytes, packet + kPacketHeaderBytes, &n) != 0 || n == 0) return 0;
    // The padding must fit too (the encoder's frames are far smaller than the buffer).
    if (n > kOutputBytes - kPacketHeaderBytes - 7) return 0;
    return BuildPacket(packet, n);
}

uint32_t CQO_AI_MM::BuildPacket(uint8_t *packet, uint32_t n) {
    const uint32_t padded = (n + 7) / 8 * 8;
    std::memcpy(packet, kPacketTag, sizeof kPacketTag);
    packet[4] = static_cast<uint8_t>(n);
    packet[5] = static_cast<uint8_t>(n >> 8);
    packet[6] = packet[4];
    packet[7] = packet[5];
    std::memset(packet + kPacketHeaderBytes + n, 0, padded - n);
    return kPacketHeaderBytes + padded;
}

int CQO_AI_MM::Stop() {
    {
        platform::Locker<platform::CriticalSection> lock(m_lock);
        if (m_running == 0) return 0;
        m_running = 0;
    }
    // The next buffer back signals the event: no callback is delivering once it is seen. A
    // device that has stopped handing buffers back never signals; the close below joins it.
    if (m_stopEvent) {
        m_stopEvent->wait(kStopWaitMs);
        m_stopEvent->reset();
    }
    if (m_started == 1) {
        m_started = 0;
        m_lastResult = resultCode(WaveIn::reset(m_device));
    }
    platform::sleepMs(kStopSettleMs);
    unprepareBuffers();
    platform::sleepMs(kCloseSettleMs);
    closeDevice();
    platform::sleepMs(kCloseSettleMs);
    freeBuffers();
    m_time = 0;
    return 0;
}

int CQO_AI_MM::Close() {
    const int result = Stop();
    m_encoder.Deinit();
    m_output.reset();
    return result;
}

}  // namespace kalmo
