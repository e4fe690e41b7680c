// Reference H.264 decoding with plain libavcodec (one thread, default options), and picture
// copies that drop the row padding, so pictures from any decoder compare as plain bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "common/av_handles.h"

namespace kalmo::test {

// A 4:2:0 picture, rows tightly packed: Y width x height, then U and V (width/2 x height/2).
struct Picture {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> i420;
    int32_t lumaPitch = 0, chromaPitch = 0;  // the pitches of the decoder that made it

    const uint8_t *y() const { return i420.data(); }
    const uint8_t *u() const { return i420.data() + size_t(width) * height; }
    const uint8_t *v() const { return u() + size_t(width / 2) * (height / 2); }
    bool operator==(const Picture &o) const { return width == o.width && height == o.height && i420 == o.i420; }
};

// Failure messages show the size and a checksum, not the pixels.
inline void PrintTo(const Picture &p, std::ostream *os) {
    uint32_t sum = 0;
    for (uint8_t b : p.i420) sum = sum * 31 + b;
    *os << p.width << "x" << p.height << " sum " << sum;
}

inline void copyRows(std::vector<uint8_t> &out, const uint8_t *plane, int32_t pitch, int32_t width,
                     int32_t rows) {
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t *row = plane + ptrdiff_t{pitch} * r;
        out.insert(out.end(), row, row + width);
    }
}

// Copies width x height pixels from planes with the given pitches (reads every pixel, so a
// stale or short plane faults under AddressSanitizer).
inline Picture copyPlanes(const uint8_t *y, const uint8_t *u, const uint8_t *v, int32_t width, int32_t height,
                          int32_t lumaPitch, int32_t chromaPitch) {
    Picture p;
    p.width = width;
    p.height = height;
    p.lumaPitch = lumaPitch;
    p.chromaPitch = chromaPitch;
    p.i420.reserve(size_t(width) * height * 3 / 2);
    copyRows(p.i420, y, lumaPitch, width, height);
    copyRows(p.i420, u, chromaPitch, width / 2, height / 2);
    copyRows(p.i420, v, chromaPitch, width / 2, height / 2);
    return p;
}

// libavcodec's H.264 decoder as any program would open it: one thread, nothing else set.
class ReferenceDecoder {
public:
    ReferenceDecoder() {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        m_context.reset(avcodec_alloc_context3(codec));
        if (m_context) {
            m_context->thread_count = 1;
            if (avcodec_open2(m_context.get(), codec, nullptr) < 0) m_context.reset();
        }
        m_frame.reset(av_frame_alloc());
    }
    bool ok() const { return m_context && m_frame; }

    // Every picture that libavcodec gives after this unit (padded copy sent, as a demuxer would).
    std::vector<Picture> decode(const uint8_t *data, size_t length) {
        std::vector<Picture> out;
        AvPacketPtr packet(av_packet_alloc());
        if (!ok() || !packet || av_new_packet(packet.get(), static_cast<int>(length)) < 0) return out;
        std::memcpy(packet->data, data, length);
        if (avcodec_send_packet(m_context.get(), packet.get()) < 0) return out;
        receiveAll(out);
        return out;
    }
    // Pictures still held at the end of the stream.
    std::vector<Picture> drain() {
        std::vector<Picture> out;
        if (ok() && avcodec_send_packet(m_context.get(), nullptr) == 0) receiveAll(out);
        return out;
    }

private:
    void receiveAll(std::vector<Picture> &out) {
        while (avcodec_receive_frame(m_context.get(), m_frame.get()) == 0) {
            const AVFrame *f = m_frame.get();
            out.push_back(copyPlanes(f->data[0], f->data[1], f->data[2], f->width, f->height, f->linesize[0],
                                     f->linesize[1]));
            av_frame_unref(m_frame.get());
        }
    }

    AvContextPtr m_context;
    AvFramePtr m_frame;
};

// The pictures a reference decoder gives after each unit; the drained rest is dropped.
template <typename Units>
std::vector<std::vector<Picture>> referenceDecode(const Units &units) {
    ReferenceDecoder reference;
    std::vector<std::vector<Picture>> out;
    for (const auto &unit : units) out.push_back(reference.decode(unit.data(), unit.size()));
    return out;
}

}  // namespace kalmo::test
