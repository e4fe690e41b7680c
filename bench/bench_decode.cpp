// One channel's decode path on one thread (framed stream → cutter → video queue → CQoDecoder →
// packed picture) beside plain libavcodec decoding the same access units, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "channel/ch_decoder.h"
#include "channel/video_buffer.h"
#include "channel/video_decoder.h"
#include "live/av_data_proc.h"
#include "live/frame_cutter.h"
#include "streamgen/streamgen.h"

namespace {

namespace sg = kalmo::streamgen;
using Clock = std::chrono::steady_clock;

// Bytes handed to the cutter at a time, as a client's writes bring them.
constexpr size_t kChunkBytes = 64 * 1024;
// Every frame carries an extension block, so the coded picture sits past it.
constexpr uint16_t kExtensionBytes = 16;

struct ClipSize {
    int32_t width, height, frames;
    const char *label;
};
constexpr ClipSize kSizes[] = {
    {704, 576, 150, "D1 704x576 main gop 25, 150 frames"},
    {1920, 1080, 100, "1080p main gop 25, 100 frames"},
};

struct Clip {
    std::vector<uint8_t> stream;                 // the recorder's framed stream
    std::vector<std::vector<uint8_t>> units;     // the same coded pictures, zero padding appended
    std::string error;                           // empty when the clip was made
};

Clip makeClip(const ClipSize &size) {
    Clip clip;
    sg::VideoOptions video;
    video.width = size.width;
    video.height = size.height;
    video.frames = size.frames;
    video.gop = 25;
    video.profile = "main";
    video.seed = 11;
    std::vector<sg::AccessUnit> units;
    if (!sg::EncodeH264(video, &units, &clip.error)) return clip;
    sg::FramingOptions framing;
    framing.extensionBytes = kExtensionBytes;
    sg::FramedSummary summary;
    if (!sg::WriteFramedStream(units, framing, &clip.stream, &summary) || summary.pictures.size() != units.size()) {
        clip.error = "the stream writer refused the access units";
        return clip;
    }
    for (size_t i = 0; i < units.size(); ++i) {
        const std::vector<uint8_t> &bytes = units[i].bytes;
        const sg::FramedPicture &framed = summary.pictures[i];
        const size_t coded = kalmo::kVideoHeaderBytes + kExtensionBytes;
        if (framed.length != coded + bytes.size() ||
            !std::equal(bytes.begin(), bytes.end(), clip.stream.begin() + framed.offset + coded)) {
            clip.error = "a framed picture differs from its access unit";
            return clip;
        }
        if (framed.length > kalmo::kMaxVideoFrameBytes) {
            clip.error = "a frame is longer than the cutter accepts";
            return clip;
        }
        std::vector<uint8_t> padded(bytes);
        padded.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        clip.units.push_back(std::move(padded));
    }
    return clip;
}

// Encoded once per size, on first use, outside any timed region.
const Clip &clipFor(size_t index) {
    static std::unique_ptr<Clip> made[std::size(kSizes)];
    if (!made[index]) made[index] = std::make_unique<Clip>(makeClip(kSizes[index]));
    return *made[index];
}

// Puts every cut video frame into the queue, as the engine's sink does for the current channel.
class QueueSink : public kalmo::FrameSink {
public:
    explicit QueueSink(kalmo::CVideoBuffer &queue) : m_queue(queue) {}
    void OnVideoFrame(const uint8_t *frame, uint32_t length, uint32_t tag, uint64_t timestamp) override {
        if (!m_queue.Put(frame, length, tag, timestamp)) ++m_refused;
    }
    void OnAudioFrame(const uint8_t *, uint32_t, uint32_t, uint64_t) override {}
    uint64_t Refused() const { return m_refused; }

private:
    kalmo::CVideoBuffer &m_queue;
    uint64_t m_refused = 0;
};

// The engine's input buffer and cutter, a channel's queue and picture buffer, and its decoder,
// driven the way the engine and the channel's worker drive them, without threads or sleeps.
class ChannelPath {
public:
    ChannelPath() : m_input(kalmo::kInputCapacity), m_frame(kalmo::kFrameBufferBytes), m_sink(m_queue) {}
    ~ChannelPath() { kalmo::DeleteVideoDecoder(m_decoder); }
    ChannelPath(const ChannelPath &) = delete;
    ChannelPath &operator=(const ChannelPath &) = delete;

    // Untimed: empty queue, fresh cutter state and decoder. False when a part cannot be made.
    bool Reset() {
        kalmo::DeleteVideoDecoder(m_decoder);
        m_decoder = kalmo::CreateVideoDecoder(1, 255, 255, 4);
        m_cutter = {};
        m_used = 0;
        m_queue.Reset();
        return m_decoder != nullptr && (m_queue.Capacity() != 0 || m_queue.SetCapacity(kalmo::kVideoQueueBytes));
    }

    // Cuts the stream chunk by chunk and decodes every frame queued after each chunk; then takes
    // what the decoder still holds. Returns the packed pictures made; -1 when a frame cannot be
    // cut because the input buffer is full.
    int64_t Run(const std::vector<uint8_t> &stream) {
        int64_t pictures = 0;
        for (size_t pos = 0; pos < stream.size();) {
            const size_t n = std::min({kChunkBytes, stream.size() - pos, m_input.size() - m_used});
            if (n == 0) return -1;
            std::memcpy(m_input.data() + m_used, stream.data() + pos, n);
            m_used += n;
            pos += n;
            const size_t consumed = kalmo::CutFrames(m_input.data(), 0, m_used, m_cutter, m_sink);
            std::memmove(m_input.data(), m_input.data() + consumed, m_used - consumed);
            m_used -= consumed;
            pictures += DecodeQueued();
        }
        while (Pending()) ++pictures;
        return pictures;
    }

    uint64_t Refused() const { return m_sink.Refused(); }
    uint64_t DecodeErrors() const {
        const auto *qo = dynamic_cast<const kalmo::CQoDecoder *>(m_decoder);
        return qo != nullptr ? qo->Errors() : 0;
    }

private:
    // As the worker's decode step: a held picture first, then the frame's coded picture, found
    // past the 24-byte header and the extension the header announces.
    int64_t DecodeQueued() {
        int64_t pictures = 0;
        uint32_t length = 0, tag = 0;
        uint64_t timestamp = 0, next = 0;
        while (m_queue.Get(m_frame.data(), static_cast<uint32_t>(m_frame.size()), &length, &tag, &timestamp,
                           &next) == 1) {
            if (Pending()) ++pictures;
            if (length < kalmo::kVideoHeaderBytes) continue;
            const uint32_t offset = kalmo::kVideoHeaderBytes + (m_frame[12] | m_frame[13] << 8);
            if (length < offset) continue;
            int32_t width = 0, height = 0;
            const uint8_t *packed =
                kalmo::DecodeVideo(m_decoder, m_frame.data() + offset, length - offset, &width, &height);
            benchmark::DoNotOptimize(packed);
            if (packed != nullptr) ++pictures;
        }
        return pictures;
    }

    bool Pending() {
        int32_t width = 0, height = 0;
        return kalmo::DecodeVideo(m_decoder, nullptr, 0, &width, &height) != nullptr;
    }

    std::vector<uint8_t> m_input;
    size_t m_used = 0;
    kalmo::CutterState m_cutter;
    kalmo::CVideoBuffer m_queue;
    std::vector<uint8_t> m_frame;
    QueueSink m_sink;
    kalmo::CDecoder *m_decoder = nullptr;
};

// libavcodec's H.264 decoder as a plain program uses it: one thread, default options, one
// packet per access unit, every frame received, drained at the end.
class ReferencePath {
public:
    ReferencePath() : m_packet(av_packet_alloc()), m_frame(av_frame_alloc()) {}
    ~ReferencePath() {
        avcodec_free_context(&m_context);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
    }
    ReferencePath(const ReferencePath &) = delete;
    ReferencePath &operator=(const ReferencePath &) = delete;

    // Untimed: a freshly opened decoder. False when it cannot be opened.
    bool Reset() {
        avcodec_free_context(&m_context);
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (codec == nullptr || m_packet == nullptr || m_frame == nullptr) return false;
        m_context = avcodec_alloc_context3(codec);
        if (m_context == nullptr) return false;
        m_context->thread_count = 1;
        return avcodec_open2(m_context, codec, nullptr) == 0;
    }

    // Pictures received; -1 when libavcodec refuses a packet.
    int64_t Run(std::vector<std::vector<uint8_t>> &units) {
        int64_t pictures = 0;
        for (std::vector<uint8_t> &unit : units) {
            m_packet->data = unit.data();
            m_packet->size = static_cast<int>(unit.size() - AV_INPUT_BUFFER_PADDING_SIZE);
            if (avcodec_send_packet(m_context, m_packet) < 0) return -1;
            pictures += ReceiveAll();
        }
        if (avcodec_send_packet(m_context, nullptr) < 0) return -1;
        return pictures + ReceiveAll();
    }

private:
    int64_t ReceiveAll() {
        int64_t pictures = 0;
        while (avcodec_receive_frame(m_context, m_frame) == 0) {
            benchmark::DoNotOptimize(m_frame->data[0]);
            av_frame_unref(m_frame);
            ++pictures;
        }
        return pictures;
    }

    AVCodecContext *m_context = nullptr;
    AVPacket *m_packet;
    AVFrame *m_frame;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Both paths decode the whole clip in every iteration, in alternating order, so they share
// cache state and clock speed; the time reported is the channel path's.
void BM_DecodePathVsLibavcodec(benchmark::State &state) {
    const size_t index = static_cast<size_t>(state.range(0));
    const Clip &clip = clipFor(index);
    state.SetLabel(kSizes[index].label);
    if (!clip.error.empty()) {
        state.SkipWithError(clip.error.c_str());
        return;
    }
    std::vector<std::vector<uint8_t>> units = clip.units;  // libavcodec takes non-const packet data
    ChannelPath channel;
    ReferencePath reference;
    Clock::duration channelTime{}, referenceTime{};
    int64_t channelPictures = 0;
    bool channelFirst = true;
    for (auto _ : state) {
        if (!channel.Reset() || !reference.Reset()) {
            state.SkipWithError("a decoder could not be opened");
            break;
        }
        int64_t ours = 0, theirs = 0;
        Clock::duration ourTime{}, theirTime{};
        for (int turn = 0; turn < 2; ++turn) {
            const Clock::time_point t0 = Clock::now();
            if ((turn == 0) == channelFirst) {
                ours = channel.Run(clip.stream);
                ourTime = Clock::now() - t0;
            } else {
                theirs = reference.Run(units);
                theirTime = Clock::now() - t0;
            }
        }
        channelFirst = !channelFirst;
        if (ours != theirs || ours != static_cast<int64_t>(units.size()) || channel.Refused() != 0) {
            const std::string why = "pictures: channel path " + std::to_string(ours) + ", libavcodec " +
                                    std::to_string(theirs) + ", access units " + std::to_string(units.size()) +
                                    ", frames refused by the queue " + std::to_string(channel.Refused());
            state.SkipWithError(why.c_str());
            break;
        }
        channelTime += ourTime;
        referenceTime += theirTime;
        channelPictures += ours;
        state.SetIterationTime(seconds(ourTime));
    }
    if (channelPictures == 0) return;
    const double pictures = static_cast<double>(channelPictures);
    const double channelFps = pictures / seconds(channelTime);
    const double referenceFps = pictures / seconds(referenceTime);
    state.SetItemsProcessed(channelPictures);
    state.counters["channel_fps"] = channelFps;
    state.counters["libavcodec_fps"] = referenceFps;
    state.counters["ratio"] = channelFps / referenceFps;  // goal: 0.9 or more
    state.counters["pictures"] = static_cast<double>(units.size());
    state.counters["decode_errors"] = static_cast<double>(channel.DecodeErrors());
}

}  // namespace

BENCHMARK(BM_DecodePathVsLibavcodec)
    ->DenseRange(0, static_cast<int64_t>(std::size(kSizes)) - 1)
    ->MinTime(2.0)  // several passes over the clip, so the ratio settles
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
