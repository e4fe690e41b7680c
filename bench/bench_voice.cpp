// The voice codec engine beside libavcodec on the same minute of speech, one thread, same run:
// G.726 32 kbit/s decoding of 164-byte frames and encoding (mode 40) beside libavcodec's g726le
// decoder and encoder, G.711 decoding beside a plain 256-entry table loop over the same
// bytes, and the capture's per-buffer packet work at 16 kbit/s beside libavcodec's encoder.
// ratio_to_reference is our sample rate over the reference's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "side_by_side.h"

#include "audio/ai_mm.h"
#include "platform/wave_host.h"

#include "codecs/voice/g711.h"
#include "codecs/voice/qo_voice.h"
#include "common/speech_fixture.h"

namespace {

constexpr int32_t kFrameSamples = 320;
constexpr int32_t kG726Bits = 4;

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

struct ContextFree {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};

// A libavcodec context of the g726le codec at 32 kbit/s, opened for 8000 Hz mono 16-bit.
struct AvCodec {
    std::unique_ptr<AVCodecContext, ContextFree> context;
    std::unique_ptr<AVFrame, FrameFree> frame{av_frame_alloc()};
    std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};

    explicit AvCodec(const AVCodec *codec, int32_t bits = kG726Bits)
        : context(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr) {
        if (!context) return;
        context->sample_rate = kalmo::test::kSpeechRate;
        context->sample_fmt = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&context->ch_layout, 1);
        context->bit_rate = bits * kalmo::test::kSpeechRate;
        context->bits_per_coded_sample = bits;
        if (avcodec_open2(context.get(), codec, nullptr) < 0) context.reset();
    }
    bool ok() const { return context && frame && packet; }
};

// The speech as our 32 kbit/s frames, back to back, and their payloads alone.
struct Streams {
    Samples speech;
    Bytes frames, payload, mulawFrames, mulawCodes;
    bool ok = false;

    Streams() : speech(kalmo::test::speechFixture()) {
        if (speech.size() != kalmo::test::kSpeechSamples) return;
        alignas(8) uint8_t g726[QO_VOICE_STATE_BYTES], mulaw[QO_VOICE_STATE_BYTES];
        QO_VOICE_EncReset(g726, QO_VOICE_ENCODE_G726_32K);
        QO_VOICE_EncReset(mulaw, QO_VOICE_ENCODE_MULAW);
        uint8_t frame[QO_VOICE_MAX_FRAME_BYTES];
        for (size_t at = 0; at + kFrameSamples <= speech.size(); at += kFrameSamples) {
            if (QO_VOICE_EncodeFrame(g726, speech.data() + at, frame, kFrameSamples) != 0) return;
            frames.insert(frames.end(), frame, frame + 4 + 2 * frame[2]);
            payload.insert(payload.end(), frame + 4, frame + 4 + 2 * frame[2]);
            if (QO_VOICE_EncodeFrame(mulaw, speech.data() + at, frame, kFrameSamples) != 0) return;
            mulawFrames.insert(mulawFrames.end(), frame, frame + 4 + 2 * frame[2]);
            mulawCodes.insert(mulawCodes.end(), frame + 4, frame + 4 + 2 * frame[2]);
        }
        ok = true;
    }
};

const Streams &streams() {
    static const Streams s;
    return s;
}

// Our decode of frames laid back to back into out; the number of samples.
size_t decodeFrames(int32_t mode, const Bytes &frames, Samples &out) {
    alignas(8) uint8_t state[QO_VOICE_STATE_BYTES];
    QO_VOICE_DecReset(state, mode);
    size_t written = 0;
    for (size_t at = 0; at + 4 <= frames.size(); at += 4 + 2u * frames[at + 2]) {
        int32_t count = 0;
        QO_VOICE_DecodeFrame(state, frames.data() + at, out.data() + written, &count);
        written += static_cast<size_t>(count);
    }
    return written;
}

void renameCounters(benchmark::State &state, const std::string &label) {
    state.counters["ours_samples_per_second"] = state.counters["ours_pixels_per_second"];
    state.counters["reference_samples_per_second"] = state.counters["libyuv_pixels_per_second"];
    state.counters["ratio_to_reference"] = state.counters["ratio_to_libyuv"];
    for (const char *name : {"ours_pixels_per_second", "libyuv_pixels_per_second", "ratio_to_libyuv"}) {
        state.counters.erase(name);
    }
    state.SetLabel(label);
}

// libavcodec gets the same 320-sample units as our frames (argument 0), or 4096-sample packets
// (argument 1), which spare it most of its per-call work.
void BM_G726Decode32k(benchmark::State &state) {
    const Streams &s = streams();
    AvCodec av(avcodec_find_decoder_by_name("g726le"));
    if (!s.ok || !av.ok()) {
        state.SkipWithError("no speech fixture or no g726le decoder");
        return;
    }
    const size_t packetBytes = state.range(0) == 0 ? kFrameSamples * kG726Bits / 8 : 4096 * kG726Bits / 8;
    Samples ours(s.speech.size()), theirs(s.speech.size());
    auto decodeTheirs = [&] {
        size_t written = 0;
        for (size_t at = 0; at < s.payload.size(); at += packetBytes) {
            const size_t n = std::min(packetBytes, s.payload.size() - at);
            av.packet->data = const_cast<uint8_t *>(s.payload.data() + at);
            av.packet->size = static_cast<int>(n);
            if (avcodec_send_packet(av.context.get(), av.packet.get()) < 0) break;
            while (avcodec_receive_frame(av.context.get(), av.frame.get()) == 0) {
                std::memcpy(theirs.data() + written, av.frame->data[0], size_t(av.frame->nb_samples) * 2);
                written += static_cast<size_t>(av.frame->nb_samples);
            }
        }
    };
    decodeFrames(QO_VOICE_DECODE_G726, s.frames, ours);
    avcodec_flush_buffers(av.context.get());
    decodeTheirs();
    if (ours != theirs) {
        state.SkipWithError("our decode differs from libavcodec's");
        return;
    }
    kalmo::bench::timeSideBySide(state, static_cast<double>(s.speech.size()),
                                 [&] { decodeFrames(QO_VOICE_DECODE_G726, s.frames, ours); },
                                 [&] {
                                     avcodec_flush_buffers(av.context.get());
                                     decodeTheirs();
                                 });
    renameCounters(state, state.range(0) == 0 ? "164-byte frames vs g726le, 160-byte packets"
                                              : "164-byte frames vs g726le, 2048-byte packets");
}
BENCHMARK(BM_G726Decode32k)->Arg(0)->Arg(1)->UseManualTime();

// libavcodec's g726le encoder fed as a continuous stream through one context, opened once: each
// frame buffer is allocated once too, so a run spends its time on encoding alone. The encoder takes
// its own frame size (2048 samples), which does not divide the minute, and it has no reset and
// takes a short frame only as its last; so the samples of a run that do not fill a frame wait in
// the frame for the next run, and every run still hands over exactly one minute of samples.
struct StreamingG726Encoder {
    AvCodec av;
    size_t step = 0;    // the encoder's frame size in samples
    size_t staged = 0;  // samples waiting in av.frame
    Bytes scratch;      // the packets of the latest run

    explicit StreamingG726Encoder(int32_t bits = kG726Bits) : av(avcodec_find_encoder_by_name("g726le"), bits) {
        if (!av.ok() || av.context->frame_size <= 0) return;
        step = static_cast<size_t>(av.context->frame_size);
        av.frame->nb_samples = av.context->frame_size;
        av.frame->format = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&av.frame->ch_layout, 1);
        if (av_frame_get_buffer(av.frame.get(), 0) < 0) step = 0;
    }
    bool ok() const { return step != 0; }

    // Encodes speech into the stream; false if libavcodec refused a frame.
    bool encode(const Samples &speech) {
        scratch.clear();
        for (size_t at = 0; at < speech.size();) {
            if (av_frame_make_writable(av.frame.get()) < 0) return false;
            const size_t n = std::min(step - staged, speech.size() - at);
            std::memcpy(reinterpret_cast<int16_t *>(av.frame->data[0]) + staged, speech.data() + at, n * 2);
            staged += n;
            at += n;
            if (staged < step) break;
            staged = 0;
            if (avcodec_send_frame(av.context.get(), av.frame.get()) < 0) return false;
            while (avcodec_receive_packet(av.context.get(), av.packet.get()) == 0) {
                scratch.insert(scratch.end(), av.packet->data, av.packet->data + av.packet->size);
                av_packet_unref(av.packet.get());
            }
        }
        return true;
    }
};

// libavcodec's encoding of the whole minute through a fresh context, short last frame included:
// the bytes ours must equal. Untimed.
bool encodeOnce(const Samples &speech, Bytes &out) {
    AvCodec av(avcodec_find_encoder_by_name("g726le"));
    if (!av.ok()) return false;
    const size_t step = static_cast<size_t>(av.context->frame_size);
    out.clear();
    for (size_t at = 0; at < speech.size(); at += step) {
        const size_t n = std::min(step, speech.size() - at);
        av.frame->nb_samples = static_cast<int>(n);
        av.frame->format = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&av.frame->ch_layout, 1);
        if (av_frame_get_buffer(av.frame.get(), 0) < 0) return false;
        std::memcpy(av.frame->data[0], speech.data() + at, n * 2);
        const int sent = avcodec_send_frame(av.context.get(), av.frame.get());
        av_frame_unref(av.frame.get());
        if (sent < 0) return false;
        while (avcodec_receive_packet(av.context.get(), av.packet.get()) == 0) {
            out.insert(out.end(), av.packet->data, av.packet->data + av.packet->size);
            av_packet_unref(av.packet.get());
        }
    }
    return true;
}

// Ours encodes 320-sample frames from a reset state each run, libavcodec the same minute as a
// stream through its one encoder.
void BM_G726Encode32k(benchmark::State &state) {
    const Streams &s = streams();
    StreamingG726Encoder theirs;
    Bytes reference;
    if (!s.ok || !theirs.ok() || !encodeOnce(s.speech, reference)) {
        state.SkipWithError("no speech fixture or no g726le encoder");
        return;
    }
    Bytes ours(s.frames.size());
    auto encodeOurs = [&] {
        alignas(8) uint8_t st[QO_VOICE_STATE_BYTES];
        QO_VOICE_EncReset(st, QO_VOICE_ENCODE_G726_32K);
        size_t out = 0;
        for (size_t at = 0; at < s.speech.size(); at += kFrameSamples) {
            QO_VOICE_EncodeFrame(st, s.speech.data() + at, ours.data() + out, kFrameSamples);
            out += 4 + 2u * ours[out + 2];
        }
    };
    encodeOurs();
    // The stream's first run starts from the same fresh state, so its whole frames are the
    // reference's first bytes.
    const bool streamed = theirs.encode(s.speech) && theirs.scratch.size() <= reference.size() &&
                          std::equal(theirs.scratch.begin(), theirs.scratch.end(), reference.begin());
    if (ours != s.frames || reference != s.payload || !streamed) {
        state.SkipWithError("the encodings differ");
        return;
    }
    bool refused = false;
    kalmo::bench::timeSideBySide(state, static_cast<double>(s.speech.size()), encodeOurs,
                                 [&] { refused |= !theirs.encode(s.speech); });
    if (refused) {
        state.SkipWithError("libavcodec refused a frame of the stream");
        return;
    }
    renameCounters(state, "mode 40, 320-sample frames vs g726le, one encoder for the run");
}
BENCHMARK(BM_G726Encode32k)->UseManualTime();

// The capture's work per filled buffer (CQO_AI_MM::EncodePacket: 640 bytes of PCM into one
// 96-byte packet, G.726 at 16 kbit/s), over 10 s of speech, beside libavcodec's g726le encoder
// at 16 kbit/s fed the same 10 s as a stream. No device: the capture is started with input
// devices refused, which makes its encoder and packet buffer and nothing else. Before timing, the
// codes of a fresh capture must equal libavcodec's.
void BM_CapturePackets16k(benchmark::State &state) {
    const Streams &s = streams();
    constexpr size_t kSeconds = 10;
    constexpr uint32_t kBufferBytes = kalmo::CQO_AI_MM::kBufferBytes;
    constexpr size_t kCodesPerPacket = 80;
    const Samples speech(s.speech.begin(), s.speech.begin() + std::min(s.speech.size(), kSeconds * 8000));
    StreamingG726Encoder theirs(2);
    Bytes reference;
    {
        StreamingG726Encoder once(2);
        if (!s.ok || !theirs.ok() || !once.ok() || !once.encode(speech)) {
            state.SkipWithError("no speech fixture or no g726le encoder");
            return;
        }
        reference = once.scratch;
    }
    kalmo::platform::wave_host::setInputFaults(kalmo::platform::wave_host::kInputFailOpen);
    kalmo::CQO_AI_MM capture;
    capture.SetAttr(nullptr);
    const int started = capture.Start([](uintptr_t, const uint8_t *, uint32_t, uint64_t) {}, 1);
    kalmo::platform::wave_host::setInputFaults(0);
    const size_t buffers = speech.size() * 2 / kBufferBytes;
    auto run = [&] {
        size_t delivered = 0;
        const auto *pcm = reinterpret_cast<const uint8_t *>(speech.data());
        for (size_t b = 0; b < buffers; ++b) delivered += capture.EncodePacket(pcm + b * kBufferBytes, kBufferBytes);
        return delivered;
    };
    // A fresh capture's codes are libavcodec's (its first run of whole 2048-sample frames).
    bool same = started == 0 && capture.Device() == 0;
    const auto *pcm = reinterpret_cast<const uint8_t *>(speech.data());
    for (size_t b = 0; b < buffers && same; ++b) {
        same = capture.EncodePacket(pcm + b * kBufferBytes, kBufferBytes) == 96 &&
               ((b + 1) * kCodesPerPacket > reference.size() ||
                std::memcmp(capture.Packet() + 12, reference.data() + b * kCodesPerPacket, kCodesPerPacket) == 0);
    }
    if (!same) {
        state.SkipWithError("the capture's packets differ from libavcodec's codes (or a device opened)");
        return;
    }
    size_t delivered = 0;
    bool refused = false;
    kalmo::bench::timeSideBySide(state, static_cast<double>(buffers * kBufferBytes / 2),
                                 [&] { delivered = run(); }, [&] { refused |= !theirs.encode(speech); });
    capture.Close();
    if (refused || delivered != buffers * 96) {
        state.SkipWithError("libavcodec refused a frame, or a packet was not 96 bytes");
        return;
    }
    renameCounters(state, "capture packets, 640-byte buffers vs g726le 16 kbit/s stream; goal ratio >= 1.0");
}
BENCHMARK(BM_CapturePackets16k)->UseManualTime();

void BM_G711Decode(benchmark::State &state) {
    const Streams &s = streams();
    if (!s.ok) {
        state.SkipWithError("no speech fixture");
        return;
    }
    Samples ours(s.speech.size()), theirs(s.speech.size());
    const auto &table = kalmo::voice::kMulawToLinear;
    auto tableLoop = [&] {
        const uint8_t *codes = s.mulawCodes.data();
        for (size_t i = 0; i < s.mulawCodes.size(); ++i) theirs[i] = table[codes[i]];
    };
    decodeFrames(QO_VOICE_DECODE_G711, s.mulawFrames, ours);
    tableLoop();
    if (ours != theirs) {
        state.SkipWithError("the decodes differ");
        return;
    }
    kalmo::bench::timeSideBySide(state, static_cast<double>(s.speech.size()),
                                 [&] { decodeFrames(QO_VOICE_DECODE_G711, s.mulawFrames, ours); }, tableLoop);
    renameCounters(state, "324-byte mu-law frames vs a 256-entry table loop");
}
BENCHMARK(BM_G711Decode)->UseManualTime();

}  // namespace
