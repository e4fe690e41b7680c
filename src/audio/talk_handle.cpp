// CTalkHanlde: the talk's uplink start and end, and the downlink's carried bytes.
#include "audio/talk_handle.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "audio/talk_cutter.h"

namespace kalmo {
CTalkHanlde::CTalkHanlde(std::unique_ptr<TalkPlayer> player) : m_player(std::move(player)) {}

CTalkHanlde::~CTalkHanlde() { Close(); }

int CTalkHanlde::Open(const void *params, TalkPacketCallback callback, uintptr_t audioParam, uintptr_t user) {
    {
        platform::MutexLocker lock(m_inputLock);
        if (!m_input) m_input.reset(new (std::nothrow) uint8_t[kBufferBytes]);
        if (!m_carry) m_carry.reset(new (std::nothrow) uint8_t[kBufferBytes]);
        if (!m_input || !m_carry) return -1;
    }
    const bool playing = m_player && m_player->Open(audioParam);
    {
        platform::MutexLocker lock(m_inputLock);
        m_playerOpen = playing;
    }
    m_callback = callback;
    m_user = user;
    // The capture's user value is this talk, or 0 (nothing delivered) for a user value of 0;
    // a null callback opens nothing. Neither result is looked at.
    m_capture.SetAttr(params);
    m_capture.Start(callback != nullptr ? &CTalkHanlde::onPacket : nullptr,
                    user != 0 ? reinterpret_cast<uintptr_t>(this) : 0);
    return 0;
}

uint32_t CTalkHanlde::InputData(const uint8_t *data, uint32_t length, uint32_t timeLow, uint32_t timeHigh) {
    platform::MutexLocker lock(m_inputLock);
    if (!m_playerOpen || !m_input || !m_carry || length >= kBufferBytes) return 0;
    if (data == nullptr || length == 0) return 0;
    // Carried bytes (at most one packet short of whole) and a chunk may not fit together: the
    // chunk goes in pieces, each cut before the next is added.
    uint32_t at = 0;
    do {
        const uint32_t piece = std::min(length - at, kBufferBytes - m_carried);
        cutPiece(data + at, piece, timeLow, timeHigh);
        at += piece;
    } while (at < length);
    return 0;
}

void CTalkHanlde::cutPiece(const uint8_t *data, uint32_t length, uint32_t timeLow, uint32_t timeHigh) {
    std::memcpy(m_input.get(), m_carry.get(), m_carried);
    std::memcpy(m_input.get() + m_carried, data, length);
    const size_t total = size_t{m_carried} + length;
    const size_t consumed = CutTalkPackets(m_input.get(), 0, total, *m_player, timeLow, timeHigh);
    m_carried = consumed < total ? static_cast<uint32_t>(total - consumed) : 0;
    // A packet is at most 65543 bytes, so what stays always leaves room for more.
    if (m_carried >= kBufferBytes) m_carried = 0;
    std::memcpy(m_carry.get(), m_input.get() + consumed, m_carried);
}

uint32_t CTalkHanlde::Close() {
    if (m_closed) return 0;
    m_closed = true;
    m_capture.Close();
    {
        platform::MutexLocker lock(m_inputLock);
        m_playerOpen = false;
    }
    if (m_player) m_player->Close();
    platform::MutexLocker lock(m_inputLock);
    m_input.reset();
    m_carry.reset();
    m_carried = 0;
    return 0;
}

bool CTalkHanlde::InOwnCallback() const { return m_callbackThread.load() == std::this_thread::get_id(); }

size_t CTalkHanlde::Carried() {
    platform::MutexLocker lock(m_inputLock);
    return m_carried;
}

void CTalkHanlde::onPacket(uintptr_t self, const uint8_t *packet, uint32_t length, uint64_t time) {
    auto *talk = reinterpret_cast<CTalkHanlde *>(self);
    // Only the capture device's thread calls here, one packet at a time.
    talk->m_callbackThread.store(std::this_thread::get_id());
    try {
        talk->m_callback(talk->m_user, packet, length, time);
    } catch (...) {
        // A throwing client callback costs its packet only; capture goes on.
    }
    talk->m_callbackThread.store(std::thread::id());
}

}  // namespace kalmo
