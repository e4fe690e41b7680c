// Stream generator: encoded units and their content, framing round trip, size segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "codecs/voice/ima_adpcm.h"
#include "codecs/voice/qo_voice.h"
#include "common/reference_decode.h"
#include "streamgen/stream_writer.h"
#include "streamgen/streamgen.h"

using namespace kalmo::streamgen;
using kalmo::test::Picture;
using kalmo::test::ReferenceDecoder;

namespace {

// Decoded pictures measure 43..50 dB against their own source here, the neighbouring frame's
// source below 29 dB: the bound tells a right picture from an off-by-one.
constexpr double kMinPsnr = 35.0;

struct Nal {
    uint8_t type = 0;
    size_t payload = 0;  // offset of the byte after the NAL header
};

std::vector<Nal> nalsOf(const std::vector<uint8_t> &bytes) {
    std::vector<Nal> nals;
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) nals.push_back({uint8_t(bytes[i + 3] & 0x1F), i + 4});
    }
    return nals;
}

bool startsWithStartCode(const std::vector<uint8_t> &b) {
    return (b.size() > 3 && b[0] == 0 && b[1] == 0 && b[2] == 1) ||
           (b.size() > 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1);
}

double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

// Decodes every unit with plain libavcodec and checks each picture against the source
// picture the unit was encoded from.
void expectDecodesToSource(const std::vector<AccessUnit> &units, const std::vector<VideoOptions> &sources) {
    ReferenceDecoder decoder;
    ASSERT_TRUE(decoder.ok());
    std::vector<Picture> pictures;
    for (const AccessUnit &u : units) {
        for (Picture &p : decoder.decode(u.bytes.data(), u.bytes.size())) pictures.push_back(std::move(p));
    }
    for (Picture &p : decoder.drain()) pictures.push_back(std::move(p));
    ASSERT_EQ(units.size(), pictures.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const VideoOptions &source = sources[units[i].segment];
        EXPECT_EQ(source.width, pictures[i].width) << "unit " << i;
        EXPECT_EQ(source.height, pictures[i].height) << "unit " << i;
        EXPECT_GT(psnr(SourcePicture(source, units[i].index), pictures[i].i420), kMinPsnr) << "unit " << i;
    }
}

VideoOptions video(int32_t width, int32_t height, int32_t frames, int32_t gop) {
    VideoOptions o;
    o.width = width;
    o.height = height;
    o.frames = frames;
    o.gop = gop;
    return o;
}

struct EncodeCase {
    const char *name;
    VideoOptions options;
    uint8_t profileIdc;  // first byte of every SPS
};
// Test listings show the case's name instead of its bytes.
void PrintTo(const EncodeCase &c, std::ostream *os) { *os << c.name; }

VideoOptions with(VideoOptions o, const char *profile, int32_t slices, int32_t skip = 0) {
    o.profile = profile;
    o.slices = slices;
    o.skipFrames = skip;
    return o;
}

class Encode : public ::testing::TestWithParam<EncodeCase> {};

// Unit count, numbering, key frames only every gop frames with SPS and PPS before their IDR,
// slices per picture, profile, and content close to the source pictures.
TEST_P(Encode, UnitsKeysHeadersAndContent) {
    const VideoOptions &o = GetParam().options;
    std::vector<AccessUnit> units;
    std::string error;
    ASSERT_TRUE(EncodeH264(o, &units, &error)) << error;
    ASSERT_EQ(size_t(o.frames - o.skipFrames), units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const AccessUnit &u = units[i];
        SCOPED_TRACE("unit " + std::to_string(i));
        EXPECT_EQ(uint32_t(o.skipFrames + i), u.index);
        EXPECT_EQ(u.index % uint32_t(o.gop) == 0, u.key);
        EXPECT_TRUE(startsWithStartCode(u.bytes));
        int sps = -1, pps = -1, idr = -1, slices = 0;
        std::vector<Nal> nals = nalsOf(u.bytes);
        for (size_t n = 0; n < nals.size(); ++n) {
            uint8_t t = nals[n].type;
            if (t == 7 && sps < 0) sps = int(n);
            if (t == 8 && pps < 0) pps = int(n);
            if (t == 5 && idr < 0) idr = int(n);
            if (t == 7) {
                EXPECT_EQ(GetParam().profileIdc, u.bytes[nals[n].payload]);
            }
            slices += t == 1 || t == 5 ? 1 : 0;
        }
        EXPECT_EQ(u.key, idr >= 0);
        if (u.key) {
            EXPECT_TRUE(sps >= 0 && sps < idr && pps > sps && pps < idr) << sps << " " << pps << " " << idr;
        }
        EXPECT_EQ(o.slices, slices);
    }
    if (o.skipFrames == 0) expectDecodesToSource(units, {o});
}

INSTANTIATE_TEST_SUITE_P(
    Options, Encode,
    ::testing::Values(EncodeCase{"cif_gop5", video(352, 288, 10, 5), 66},
                      EncodeCase{"main_4slices", with(video(352, 288, 6, 3), "main", 4), 77},
                      EncodeCase{"high_intra_odd_mb", with(video(202, 118, 4, 1), "high", 1), 100},
                      EncodeCase{"skip_mid_gop", with(video(176, 144, 12, 5), "baseline", 1, 3), 66}),
    [](const ::testing::TestParamInfo<EncodeCase> &info) { return std::string(info.param.name); });

TEST(EncodeH264, SameOptionsSameBitsAndBitrateIsUsed) {
    VideoOptions o = video(176, 144, 25, 25);
    std::vector<AccessUnit> first, second;
    std::string error;
    ASSERT_TRUE(EncodeH264(o, &first, &error)) << error;
    ASSERT_TRUE(EncodeH264(o, &second, &error)) << error;
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].bytes, second[i].bytes) << "unit " << i;

    auto total = [&](int32_t kbps) {
        VideoOptions r = o;
        r.bitrateKbps = kbps;
        std::vector<AccessUnit> units;
        size_t bytes = 0;
        EXPECT_TRUE(EncodeH264(r, &units, &error)) << error;
        for (const AccessUnit &u : units) bytes += u.bytes.size();
        return bytes;
    };
    EXPECT_GT(total(800), 2 * total(100));
}

TEST(EncodeH264, RefusedOptionsLeaveNothing) {
    VideoOptions base = video(64, 48, 3, 3);
    std::vector<VideoOptions> bad(7, base);
    bad[0].width = 63;
    bad[1].height = 0;
    bad[2].gop = 0;
    bad[3].profile = "extended";
    bad[4].skipFrames = 4;
    bad[5].frames = 0;
    bad[6].preset = "no-such-preset";
    for (size_t i = 0; i < bad.size(); ++i) {
        std::vector<AccessUnit> units(1);
        std::string error;
        EXPECT_FALSE(EncodeH264(bad[i], &units, &error)) << "case " << i;
        EXPECT_TRUE(units.empty()) << "case " << i;
        EXPECT_FALSE(error.empty()) << "case " << i;
    }
    EXPECT_TRUE(SourcePicture(bad[0], 0).empty());
}

TEST(SourcePicture, DeterministicAndEveryFrameDiffers) {
    VideoOptions o = video(34, 18, 1, 1);  // smaller than the counter row: the box and gradient move
    std::vector<uint8_t> previous = SourcePicture(o, 0);
    ASSERT_EQ(size_t(34 * 18 + 2 * 17 * 9), previous.size());
    for (uint32_t i = 1; i < 600; ++i) {
        std::vector<uint8_t> picture = SourcePicture(o, i);
        ASSERT_NE(previous, picture) << "frame " << i;
        previous = std::move(picture);
    }
    EXPECT_EQ(SourcePicture(o, 7), SourcePicture(o, 7));
    VideoOptions other = o;
    other.seed = 2;
    EXPECT_NE(SourcePicture(o, 7), SourcePicture(other, 7));
}

// ---- Framing ----

class Framing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(EncodeH264(video(128, 96, 7, 3), &s_units, &error)) << error;
    }
    static std::vector<AccessUnit> s_units;
};
std::vector<AccessUnit> Framing::s_units;

TEST_F(Framing, RoundTripThroughFrameSplitter) {
    FramingOptions o;
    o.channel = 'C';
    o.startTimestampUs = 1000000;
    o.frameIntervalUs = FrameIntervalUs(30);
    o.extensionBytes = 5;
    o.audioEvery = 2;
    o.maxGarbage = 6;
    o.seed = 9;
    std::vector<uint8_t> stream{0xAA};  // appended to, not replaced
    FramedSummary summary;
    ASSERT_TRUE(WriteFramedStream(s_units, o, &stream, &summary));
    ASSERT_EQ(s_units.size(), summary.pictures.size());
    EXPECT_EQ(33333u, o.frameIntervalUs);

    size_t trailing = 1;
    std::vector<FrameView> frames = splitFrames(stream.data(), stream.size(), &trailing);
    EXPECT_LE(trailing, 6u);  // garbage after the last frame
    size_t covered = 1, video = 0, audio = 0;
    for (const FrameView &f : frames) {
        covered += f.length;
        const uint8_t *p = stream.data() + f.offset;
        if (f.kind == FrameKind::Audio) {
            ++audio;
            EXPECT_EQ(2 * audio, video) << "audio after every second video frame";
            EXPECT_EQ('5', p[1]);
            EXPECT_EQ(160, p[4] | p[5] << 8);
            EXPECT_EQ(8u + 3 * 160, f.length);  // 2 x 33.3 ms in 20 ms frames
            continue;
        }
        ASSERT_LT(video, s_units.size());
        const AccessUnit &u = s_units[video];
        const FramedPicture &record = summary.pictures[video++];
        EXPECT_EQ(record.offset, f.offset);
        EXPECT_EQ(record.length, f.length);
        EXPECT_EQ(u.key ? FrameKind::Key : FrameKind::Other, f.kind);
        EXPECT_EQ('C', f.firstByte);
        EXPECT_EQ(1000000u + (video - 1) * 33333u, f.timestampUs);
        EXPECT_EQ(5, p[12] | p[13] << 8);
        ASSERT_EQ(24u + 5 + u.bytes.size(), f.length);
        EXPECT_TRUE(std::equal(u.bytes.begin(), u.bytes.end(), p + 29));
    }
    EXPECT_EQ(s_units.size(), video);
    EXPECT_EQ(summary.audioPackets, audio);
    EXPECT_EQ(3 * audio, summary.audioFrames);
    EXPECT_GT(summary.garbageBytes, 0u);
    EXPECT_EQ(stream.size(), covered + summary.garbageBytes);
}

TEST_F(Framing, VoiceAudioOfEachCodecDecodesToTheTone) {
    struct Case {
        uint8_t codec;
        uint16_t frameBytes;
        int32_t samples;
        double maxRmsError;  // of full scale 8192
    } cases[] = {{5, 164, 160, 0.03}, {2, 84, 160, 0.08}, {3, 84, 161, 0.08}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.codec));
        FramingOptions o;
        o.audioEvery = 1;
        o.voiceAudio = true;
        o.voiceCodec = c.codec;
        std::vector<uint8_t> stream;
        FramedSummary summary;
        ASSERT_TRUE(WriteFramedStream(s_units, o, &stream, &summary));
        alignas(8) uint8_t state[QO_VOICE_STATE_BYTES];
        QO_VOICE_DecReset(state, c.codec == 5 ? QO_VOICE_DECODE_G711 : QO_VOICE_DECODE_G726);
        std::vector<int16_t> decoded;
        for (const FrameView &f : splitFrames(stream.data(), stream.size())) {
            if (f.kind != FrameKind::Audio) continue;
            const uint8_t *p = stream.data() + f.offset;
            EXPECT_EQ('0' + c.codec, p[1]);
            ASSERT_EQ(c.frameBytes, p[4] | p[5] << 8);
            for (size_t at = 8; at + c.frameBytes <= f.length; at += c.frameBytes) {
                std::vector<int16_t> pcm(kalmo::kImaMaxFrameSamples);
                int32_t count = 0;
                if (c.codec == 3) {
                    ASSERT_TRUE(kalmo::DecodeImaFrame(p + at, c.frameBytes, pcm.data(), &count));
                } else {
                    ASSERT_EQ(0, QO_VOICE_DecodeFrame(state, p + at, pcm.data(), &count));
                }
                ASSERT_EQ(c.samples, count);
                decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + count);
            }
        }
        ASSERT_GT(decoded.size(), 1000u);
        // The tone: 440 Hz at a quarter of full scale, 160 new samples per frame.
        double error = 0;
        size_t n = 0;
        for (size_t frame = 0; frame * c.samples < decoded.size(); ++frame) {
            for (int32_t i = 0; i < 160 && frame * c.samples + i < decoded.size(); ++i, ++n) {
                const double t = double(frame * 160 + i) / 8000.0;
                const double want = 8192.0 * std::sin(2 * M_PI * 440.0 * t);
                const double got = decoded[frame * c.samples + i];
                error += (got - want) * (got - want);
            }
        }
        EXPECT_LT(std::sqrt(error / double(n)) / 8192.0, c.maxRmsError);
    }
}

TEST_F(Framing, DamageAndTruncationKeepFramesWhole) {
    FramingOptions o;
    o.damageRate = 1;
    o.truncateRate = 0.5;
    std::vector<uint8_t> stream, again;
    FramedSummary summary;
    ASSERT_TRUE(WriteFramedStream(s_units, o, &stream, &summary));
    ASSERT_TRUE(WriteFramedStream(s_units, o, &again, nullptr));
    EXPECT_EQ(stream, again);

    std::vector<FrameView> frames = splitFrames(stream.data(), stream.size());
    ASSERT_EQ(s_units.size(), frames.size());
    size_t truncated = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::vector<uint8_t> &original = s_units[i].bytes;
        const uint8_t *picture = stream.data() + frames[i].offset + 24;
        size_t length = frames[i].length - 24;
        EXPECT_TRUE(summary.pictures[i].damaged) << i;
        truncated += summary.pictures[i].truncated ? 1 : 0;
        EXPECT_EQ(summary.pictures[i].truncated ? original.size() / 2 : original.size(), length) << i;
        size_t sliceStart = 0;
        for (const Nal &n : nalsOf(original)) {
            if ((n.type == 1 || n.type == 5) && sliceStart == 0) sliceStart = n.payload;
        }
        size_t differing = 0, firstDiff = length;
        for (size_t k = 0; k < length; ++k) {
            if (picture[k] != original[k]) {
                ++differing;
                firstDiff = std::min(firstDiff, k);
            }
        }
        // A flip may fall into the part truncation removed.
        EXPECT_LE(differing, 4u) << i;
        if (differing != 0) {
            EXPECT_GE(firstDiff, sliceStart + 8) << i;
        }
        if (!summary.pictures[i].truncated) {
            EXPECT_GT(differing, 0u) << i;
        }
    }
    EXPECT_GT(truncated, 0u);
    EXPECT_LT(truncated, frames.size());
}

TEST_F(Framing, RefusedOptionsAppendNothing) {
    std::vector<FramingOptions> bad(5);
    bad[0].channel = 'Q';
    bad[1].channel = '/';
    bad[2].damageRate = 1.5;
    bad[3].truncateRate = -0.1;
    bad[4].frameIntervalUs = 0;
    for (size_t i = 0; i < bad.size(); ++i) {
        std::vector<uint8_t> stream{1, 2, 3};
        EXPECT_FALSE(WriteFramedStream(s_units, bad[i], &stream)) << "case " << i;
        EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), stream) << "case " << i;
    }
    EXPECT_FALSE(WriteFramedStream(s_units, FramingOptions{}, nullptr));
}

// ---- Size segments ----

TEST(EncodeSegments, SizeChangesAndContentFollowTheList) {
    std::vector<VideoOptions> segments{video(352, 288, 4, 4), video(704, 576, 3, 2), video(64, 48, 3, 3)};
    segments[2].seed = 5;
    std::vector<AccessUnit> units;
    std::string error;
    ASSERT_TRUE(EncodeSegments(segments, &units, &error)) << error;
    ASSERT_EQ(10u, units.size());
    const uint32_t segment[] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 2};
    const uint32_t index[] = {0, 1, 2, 3, 0, 1, 2, 0, 1, 2};
    const bool key[] = {true, false, false, false, true, false, true, true, false, false};
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(segment[i], units[i].segment) << i;
        EXPECT_EQ(index[i], units[i].index) << i;
        EXPECT_EQ(key[i], units[i].key) << i;
    }
    expectDecodesToSource(units, segments);

    segments[1].width = 703;
    EXPECT_FALSE(EncodeSegments(segments, &units, &error));
    EXPECT_NE(std::string::npos, error.find("segment 1")) << error;
    EXPECT_TRUE(units.empty());
}

}  // namespace
