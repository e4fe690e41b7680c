// Voice audio made and heard apart from the library: libavcodec's G.711, G.726 and IMA ADPCM
// codecs as any program opens them (8000 Hz mono 16-bit), and the voice frames that carry their
// codes into a channel.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "common/av_handles.h"

namespace kalmo::test {

constexpr int32_t kVoiceRate = 8000;

// The codec (encoder or decoder) opened for 8000 Hz mono 16-bit at codeBits per sample; null
// when it is missing or refuses. adpcm_ima_qt decodes blocks of one channel (34 bytes).
inline AvContextPtr openVoiceCodec(const AVCodec *codec, int32_t codeBits) {
    AvContextPtr c(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
    if (!c) return c;
    c->sample_rate = kVoiceRate;
    c->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&c->ch_layout, 1);
    c->bit_rate = int64_t{codeBits} * kVoiceRate;
    c->bits_per_coded_sample = codeBits;
    if (av_codec_is_encoder(codec) == 0 && std::string(codec->name) == "adpcm_ima_qt") c->block_align = 34;
    if (avcodec_open2(c.get(), codec, nullptr) < 0) c.reset();
    return c;
}

// Every packet the named encoder makes of pcm, fed in frames of its frame size (the last one
// shorter); empty when the encoder cannot be opened or refuses a frame.
inline std::vector<std::vector<uint8_t>> avEncode(const char *name, const std::vector<int16_t> &pcm,
                                                  int32_t codeBits) {
    std::vector<std::vector<uint8_t>> packets;
    AvContextPtr c = openVoiceCodec(avcodec_find_encoder_by_name(name), codeBits);
    AvFramePtr frame(av_frame_alloc());
    AvPacketPtr packet(av_packet_alloc());
    if (!c || !frame || !packet) return packets;
    const size_t step = c->frame_size > 0 ? static_cast<size_t>(c->frame_size) : 1024;
    auto drain = [&] {
        while (avcodec_receive_packet(c.get(), packet.get()) == 0) {
            packets.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet.get());
        }
    };
    for (size_t at = 0; at < pcm.size(); at += step) {
        const size_t n = std::min(step, pcm.size() - at);
        frame->nb_samples = static_cast<int>(n);
        frame->format = AV_SAMPLE_FMT_S16;
        frame->sample_rate = kVoiceRate;
        av_channel_layout_default(&frame->ch_layout, 1);
        if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
        std::memcpy(frame->data[0], pcm.data() + at, n * 2);
        if (avcodec_send_frame(c.get(), frame.get()) < 0) return {};
        av_frame_unref(frame.get());
        drain();
    }
    avcodec_send_frame(c.get(), nullptr);
    drain();
    return packets;
}

inline std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>> &packets) {
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t> &p : packets) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// libavcodec's decode of each packet in turn, one state across them; flushed before a packet
// when asked.
class AvDecoder {
public:
    AvDecoder(const char *name, int32_t codeBits)
        : m_context(openVoiceCodec(avcodec_find_decoder_by_name(name), codeBits)), m_frame(av_frame_alloc()),
          m_packet(av_packet_alloc()) {}
    bool ok() const { return m_context && m_frame && m_packet; }

    std::vector<int16_t> decode(const std::vector<uint8_t> &bytes, bool flushFirst = false) {
        std::vector<int16_t> out;
        if (!ok() || av_new_packet(m_packet.get(), static_cast<int>(bytes.size())) < 0) return out;
        std::memcpy(m_packet->data, bytes.data(), bytes.size());
        if (flushFirst) avcodec_flush_buffers(m_context.get());
        if (avcodec_send_packet(m_context.get(), m_packet.get()) == 0) {
            while (avcodec_receive_frame(m_context.get(), m_frame.get()) == 0) {
                const auto *s = reinterpret_cast<const int16_t *>(m_frame->data[0]);
                out.insert(out.end(), s, s + m_frame->nb_samples);
            }
        }
        av_packet_unref(m_packet.get());
        return out;
    }

private:
    AvContextPtr m_context;
    AvFramePtr m_frame;
    AvPacketPtr m_packet;
};

// ---- voice frames ----------------------------------------------------------------------------

// Voice frame codecs (header byte 0).
constexpr uint8_t kVoiceMuLaw = 1;
constexpr uint8_t kVoiceG726 = 3;

// One voice frame: codec, bits per code, payload length in 16-bit words, 0, then the payload
// (an even number of bytes, at most 510).
inline std::vector<uint8_t> voiceFrame(uint8_t codec, int32_t codeBits, const uint8_t *payload, size_t bytes) {
    std::vector<uint8_t> frame{codec, static_cast<uint8_t>(codeBits), static_cast<uint8_t>(bytes / 2), 0};
    frame.insert(frame.end(), payload, payload + bytes);
    return frame;
}

// ---- IMA ADPCM frames --------------------------------------------------------------------------

// A frame: first sample (16-bit little-endian), step index, an unused byte, then 4-bit codes two
// to a byte, low nibble first. Heard as the first sample and one sample per code.
//
// libavcodec's adpcm_ima_smjpeg decoder starts each packet from its header and steps every code
// by the sum of shifted steps (step / 8, plus step, step / 2 and step / 4 by the code's bits),
// which is the frame's own rule; it wants the sample big-endian and each byte's first code in
// its high nibble, and does not hand back the header's sample.
inline std::vector<int16_t> decodeImaFrame(const std::vector<uint8_t> &frame) {
    if (frame.size() < 4) return {};
    std::vector<int16_t> out{static_cast<int16_t>(frame[0] | frame[1] << 8)};
    std::vector<uint8_t> packet{frame[1], frame[0], frame[2], 0};
    for (size_t i = 4; i < frame.size(); ++i) packet.push_back(static_cast<uint8_t>(frame[i] << 4 | frame[i] >> 4));
    if (frame.size() == 4) return out;  // no codes: the decoder refuses an empty packet
    AvDecoder decoder("adpcm_ima_smjpeg", 4);
    const std::vector<int16_t> codes = decoder.decode(packet);
    out.insert(out.end(), codes.begin(), codes.end());
    return out;
}

}  // namespace kalmo::test
