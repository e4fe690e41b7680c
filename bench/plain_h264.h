// The reference of the live wall benchmark: libavcodec's H.264 decoder as a plain program uses
// it, decoding the same access units the wall is fed, back to back on one thread or one thread per
// channel on the feeder's schedule.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace kalmo::bench {

using Clock = std::chrono::steady_clock;

constexpr int32_t kFps = 25;
constexpr std::chrono::microseconds kFrameInterval{1000000 / kFps};

// When frame k of channel c (of n) is due: frames an interval apart, the channels spread evenly
// over the interval as independent cameras would be.
inline Clock::time_point DueTime(Clock::time_point start, size_t frame, size_t channel, size_t channels) {
    return start + kFrameInterval * static_cast<int64_t>(frame) +
           kFrameInterval * static_cast<int64_t>(channel) / static_cast<int64_t>(channels);
}

// One thread, default options, one packet per access unit, every frame received.
class PlainDecoder {
public:
    PlainDecoder() : m_packet(av_packet_alloc()), m_frame(av_frame_alloc()) {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        m_context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
        if (m_context != nullptr) {
            m_context->thread_count = 1;
            if (avcodec_open2(m_context, codec, nullptr) != 0) avcodec_free_context(&m_context);
        }
    }
    ~PlainDecoder() {
        avcodec_free_context(&m_context);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
    }
    PlainDecoder(const PlainDecoder &) = delete;
    PlainDecoder &operator=(const PlainDecoder &) = delete;

    // Pictures received after the unit (null: end of stream); -1 when the decoder is missing
    // or refuses the packet. The unit ends in AV_INPUT_BUFFER_PADDING_SIZE zero bytes.
    int64_t Decode(const std::vector<uint8_t> *unit) {
        if (m_context == nullptr || m_packet == nullptr || m_frame == nullptr) return -1;
        AVPacket *sent = nullptr;
        if (unit != nullptr) {
            // libavcodec copies unowned packet data and never writes to it.
            m_packet->data = const_cast<uint8_t *>(unit->data());
            m_packet->size = static_cast<int>(unit->size() - AV_INPUT_BUFFER_PADDING_SIZE);
            sent = m_packet;
        }
        if (avcodec_send_packet(m_context, sent) < 0) return -1;
        int64_t pictures = 0;
        while (avcodec_receive_frame(m_context, m_frame) == 0) {
            av_frame_unref(m_frame);
            ++pictures;
        }
        return pictures;
    }

private:
    AVCodecContext *m_context = nullptr;
    AVPacket *m_packet;
    AVFrame *m_frame;
};

// One decoder's pass over the clip; with a start time, unit k waits for its due time as the
// feeder's frame k of the channel does. Pictures received, -1 on failure.
inline int64_t DecodePass(const std::vector<std::vector<uint8_t>> &units, const Clock::time_point *start,
                          size_t channel, size_t channels) {
    PlainDecoder decoder;
    int64_t pictures = 0;
    for (size_t k = 0; k <= units.size() && pictures >= 0; ++k) {
        if (start != nullptr && k < units.size()) {
            std::this_thread::sleep_until(DueTime(*start, k, channel, channels));
        }
        const int64_t got = decoder.Decode(k < units.size() ? &units[k] : nullptr);
        pictures = got < 0 ? -1 : pictures + got;
    }
    return pictures;
}

// Every unit channels times over on one thread, a fresh decoder per pass.
inline int64_t DecodeBackToBack(const std::vector<std::vector<uint8_t>> &units, size_t channels) {
    int64_t pictures = 0;
    for (size_t pass = 0; pass < channels && pictures >= 0; ++pass) {
        const int64_t got = DecodePass(units, nullptr, 0, channels);
        pictures = got < 0 ? -1 : pictures + got;
    }
    return pictures;
}

// One thread per channel, each decoding the clip on the feeder's schedule, so plain libavcodec
// meets the same concurrency and the same cold caches after each sleep as the live channels do.
inline int64_t DecodePaced(const std::vector<std::vector<uint8_t>> &units, size_t channels) {
    std::vector<int64_t> pictures(channels, 0);
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < channels; ++i) {
        threads.emplace_back([&, i] { pictures[i] = DecodePass(units, &start, i, channels); });
    }
    for (std::thread &t : threads) t.join();
    int64_t total = 0;
    for (int64_t n : pictures) total = (n < 0 || total < 0) ? -1 : total + n;
    return total;
}

}  // namespace kalmo::bench
