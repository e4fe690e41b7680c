// Owning handles of the libavcodec objects that the references open and free.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace kalmo::test {

struct AvContextFree {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct AvFrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct AvPacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};

using AvContextPtr = std::unique_ptr<AVCodecContext, AvContextFree>;
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameFree>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;

}  // namespace kalmo::test
