// The H.264 decoder over libavcodec: one access unit in, at most one planar picture out.
#include "codecs/h264/qo264dec.h"

#include <atomic>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}


namespace {

// Longer access units are refused as data, before anything is copied.
constexpr uint32_t kMaxAccessUnitBytes = 4u << 20;
// libavcodec refuses pictures above this many pixels (4096 x 2304).
constexpr int64_t kMaxPixels = int64_t{4096} * 2304;
// The staging buffer grows in steps of this many bytes, so slowly growing units reallocate rarely.
constexpr size_t kStagingStep = 64u << 10;
// Decoder messages about damaged input are lowered from error to debug level: damage is expected
// here and counted by the caller; a host that raises libavutil's log level still sees them.
constexpr int kLogLevelOffset = AV_LOG_DEBUG - AV_LOG_ERROR;

// Creations still to fail, set by the host for fault tests.
std::atomic<uint32_t> g_failingCreates{0};

struct Decoder {
    AVCodecContext *context = nullptr;
    AVPacket *packet = nullptr;       // borrows the staging buffer for one send
    AVBufferRef *staging = nullptr;   // the access unit and zeroed padding; libavcodec takes references
    uint32_t stagedLength = 0;        // bytes of the unit in it, padding not counted
    AVFrame *incoming = nullptr;      // libavcodec's next picture, checked before it is handed out
    AVFrame *shown = nullptr;         // the picture the caller's descriptor points into
};

// One pending injected failure is used up per call; true when this creation must fail.
bool takeInjectedFailure() {
    uint32_t left = g_failingCreates.load(std::memory_order_relaxed);
    while (left > 0 && !g_failingCreates.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    return left > 0;
}

void freeDecoder(Decoder *d) {
    av_frame_free(&d->shown);
    av_frame_free(&d->incoming);
    av_buffer_unref(&d->staging);
    av_packet_free(&d->packet);
    avcodec_free_context(&d->context);
    delete d;
}

// One thread (frame threads delay output and conceal damage differently), output without
// reordering delay, no corrupt or partial pictures (nothing before the first IDR).
AVCodecContext *openContext() {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return nullptr;
    AVCodecContext *context = avcodec_alloc_context3(codec);
    if (context == nullptr) return nullptr;
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
    context->flags2 &= ~(AV_CODEC_FLAG2_FAST | AV_CODEC_FLAG2_SHOW_ALL);
    context->max_pixels = kMaxPixels;
    context->log_level_offset = kLogLevelOffset;
    if (avcodec_open2(context, codec, nullptr) < 0) avcodec_free_context(&context);
    return context;
}

// Copies the unit into a writable staging buffer followed by zeroed padding. A buffer that
// libavcodec still references is left to it and replaced.
int32_t stage(Decoder *d, const uint8_t *data, uint32_t length) {
    if (length > kMaxAccessUnitBytes) return QO264_REJECTED;
    const size_t needed = size_t{length} + AV_INPUT_BUFFER_PADDING_SIZE;
    if (d->staging == nullptr || d->staging->size < needed || !av_buffer_is_writable(d->staging)) {
        const size_t current = d->staging != nullptr ? d->staging->size : 0;
        const size_t size = needed > current ? (needed + kStagingStep - 1) / kStagingStep * kStagingStep : current;
        AVBufferRef *fresh = av_buffer_alloc(size);
        if (fresh == nullptr) return QO264_NO_MEMORY;
        av_buffer_unref(&d->staging);
        d->staging = fresh;
    }
    std::memcpy(d->staging->data, data, length);
    std::memset(d->staging->data + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    d->stagedLength = length;
    return QO264_PICTURE;
}

// Sends the staged unit by reference (libavcodec keeps its own reference, copies nothing).
int sendStaged(Decoder *d) {
    d->packet->buf = d->staging;
    d->packet->data = d->staging->data;
    d->packet->size = static_cast<int>(d->stagedLength);
    const int sent = avcodec_send_packet(d->context, d->packet);
    d->packet->buf = nullptr;
    d->packet->data = nullptr;
    d->packet->size = 0;
    return sent;
}

// Fetches one picture into incoming: QO264_PICTURE, QO264_NO_PICTURE or an error result. A
// decoder left at end of stream or without memory is flushed, so the next key frame decodes.
int32_t receiveOnce(Decoder *d) {
    const int received = avcodec_receive_frame(d->context, d->incoming);
    if (received == 0) return QO264_PICTURE;
    if (received == AVERROR(EAGAIN)) return QO264_NO_PICTURE;
    if (received == AVERROR_EOF || received == AVERROR(ENOMEM)) {
        avcodec_flush_buffers(d->context);
        return received == AVERROR_EOF ? QO264_NO_PICTURE : QO264_NO_MEMORY;
    }
    return QO264_REJECTED;
}

// Replaces the shown picture by incoming and describes it; other formats leave both untouched.
int32_t handOut(Decoder *d, Qo264DecPicture *picture) {
    const int format = d->incoming->format;
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
        av_frame_unref(d->incoming);
        return QO264_UNSUPPORTED_FORMAT;
    }
    av_frame_unref(d->shown);
    av_frame_move_ref(d->shown, d->incoming);
    for (int i = 0; i < 3; ++i) picture->plane[i] = d->shown->data[i];
    picture->width = d->shown->width;
    picture->height = d->shown->height;
    picture->luma_pitch = d->shown->linesize[0];
    picture->chroma_pitch = d->shown->linesize[1];
    return QO264_PICTURE;
}

// Sends the staged unit, then takes at most one picture. Should libavcodec still hold a picture
// of an earlier unit (it then refuses the send), that older one leaves first and this unit's
// picture waits for the next call: pictures never overtake each other and none is lost.
int32_t decodeStaged(Decoder *d, Qo264DecPicture *picture) {
    bool pending = false;
    int sent = sendStaged(d);
    if (sent == AVERROR(EAGAIN)) {
        const int32_t earlier = receiveOnce(d);
        if (earlier < 0) return earlier;
        pending = earlier == QO264_PICTURE;
        sent = sendStaged(d);
    }
    if (sent == AVERROR_EOF) {
        avcodec_flush_buffers(d->context);
        sent = sendStaged(d);
    }
    if (sent == AVERROR(ENOMEM)) avcodec_flush_buffers(d->context);
    if (pending) return handOut(d, picture);
    if (sent == AVERROR(ENOMEM)) return QO264_NO_MEMORY;
    if (sent < 0) return QO264_REJECTED;
    const int32_t received = receiveOnce(d);
    return received == QO264_PICTURE ? handOut(d, picture) : received;
}

}  // namespace

// ---- C entry points ----

extern "C" {

void *Qo264DecCreate(const uint32_t attributes[7]) {
    if (attributes == nullptr || takeInjectedFailure()) return nullptr;
    Decoder *d = new (std::nothrow) Decoder;
    if (d == nullptr) return nullptr;
    d->context = openContext();
    d->packet = av_packet_alloc();
    d->incoming = av_frame_alloc();
    d->shown = av_frame_alloc();
    if (d->context == nullptr || d->packet == nullptr || d->incoming == nullptr || d->shown == nullptr) {
        freeDecoder(d);
        return nullptr;
    }
    return d;
}

// With data, the unit is decoded whatever end_of_data says; without, end_of_data asks for a
// picture libavcodec produced but did not hand out yet. No null packet is ever sent: it would
// end libavcodec's stream, and the channel asks for held pictures before every frame.
int32_t Qo264DecAU(void *dec, const uint8_t *data, uint32_t length, uint32_t /*zero0*/, uint32_t /*zero1*/,
                   Qo264DecPicture *picture, int32_t end_of_data) {
    if (dec == nullptr || picture == nullptr || (data == nullptr && length != 0)) return QO264_BAD_ARGUMENT;
    Decoder *d = static_cast<Decoder *>(dec);
    if (length == 0) {
        if (end_of_data == 0) return QO264_NO_PICTURE;
        const int32_t received = receiveOnce(d);
        return received == QO264_PICTURE ? handOut(d, picture) : received;
    }
    const int32_t staged = stage(d, data, length);
    if (staged != QO264_PICTURE) return staged;
    return decodeStaged(d, picture);
}

void Qo264DecDestroy(void *dec) {
    if (dec != nullptr) freeDecoder(static_cast<Decoder *>(dec));
}

}  // extern "C"

void kalmo::h264::FailCreations(uint32_t count) { g_failingCreates.store(count, std::memory_order_relaxed); }
