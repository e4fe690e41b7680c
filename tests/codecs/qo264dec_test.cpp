// The H.264 decoder against plain libavcodec on the same bytes: pictures and pitches, output
// without delay, held-picture requests, mid-GOP start, damaged and foreign input, faults.
#include "codecs/h264/qo264dec.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "common/reference_decode.h"
#include "streamgen/replay_store.h"
#include "streamgen/streamgen.h"

namespace kalmo {
namespace {

using test::Picture;
using Unit = std::vector<uint8_t>;
namespace sg = streamgen;

constexpr uint32_t kAttributes[7] = {0, 0, 60, 36, 4, 0, 0};

struct DecoderFree {
    void operator()(void *d) const { Qo264DecDestroy(d); }
};
using DecoderPtr = std::unique_ptr<void, DecoderFree>;

DecoderPtr makeDecoder() { return DecoderPtr(Qo264DecCreate(kAttributes)); }

std::vector<Unit> encode(const streamgen::VideoOptions &options) {
    std::vector<streamgen::AccessUnit> aus;
    std::string error;
    EXPECT_TRUE(streamgen::EncodeH264(options, &aus, &error)) << error;
    std::vector<Unit> units;
    for (streamgen::AccessUnit &au : aus) units.push_back(std::move(au.bytes));
    return units;
}

streamgen::VideoOptions cif(int32_t frames, int32_t gop) {
    streamgen::VideoOptions o;
    o.frames = frames;
    o.gop = gop;
    return o;
}

Picture copyOf(const Qo264DecPicture &p) {
    return test::copyPlanes(p.plane[0], p.plane[1], p.plane[2], p.width, p.height, p.luma_pitch, p.chroma_pitch);
}

bool sameDescriptor(const Qo264DecPicture &a, const Qo264DecPicture &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

int32_t decodeUnit(void *d, const Unit &unit, Qo264DecPicture *picture) {
    return Qo264DecAU(d, unit.data(), static_cast<uint32_t>(unit.size()), 0, 0, picture, 0);
}

int32_t askHeld(void *d, Qo264DecPicture *picture) { return Qo264DecAU(d, nullptr, 0, 0, 0, picture, 1); }

// Everything one unit yields: its own picture, then whatever held pictures the end flag brings.
// Results other than 0 and 1 must leave the descriptor as it was.
std::vector<Picture> decodeAll(void *d, const Unit &unit, Qo264DecPicture *picture, int32_t *result) {
    std::vector<Picture> out;
    const Qo264DecPicture before = *picture;
    *result = decodeUnit(d, unit, picture);
    if (*result != QO264_PICTURE) {
        EXPECT_TRUE(sameDescriptor(before, *picture)) << "a call without picture wrote the descriptor";
        return out;
    }
    out.push_back(copyOf(*picture));
    while (askHeld(d, picture) == QO264_PICTURE) out.push_back(copyOf(*picture));
    return out;
}

// ---- Streams, table ----

struct StreamCase {
    const char *name;
    int32_t width, height;
    const char *profile;
    int32_t slices;
    int32_t frames, gop;
    bool padded;  // libavcodec pads this width's rows: callers must use the real pitches
};

const StreamCase kStreams[] = {
    {"CifBaseline", 352, 288, "baseline", 1, 16, 8, true},
    {"CifMain", 352, 288, "main", 1, 16, 8, true},
    {"D1Baseline", 704, 576, "baseline", 1, 8, 4, true},
    {"D1Main", 704, 576, "main", 1, 8, 4, true},
    {"FullHdBaseline", 1920, 1080, "baseline", 1, 4, 2, false},
    {"FullHdMain", 1920, 1080, "main", 1, 4, 2, false},
    {"CifFourSlices", 352, 288, "main", 4, 16, 8, true},
    {"Odd1000x562", 1000, 562, "main", 1, 8, 4, true},
};

class Qo264Streams : public ::testing::TestWithParam<StreamCase> {};

// Each unit gives its own picture at once, bit-exact with the reference decode and described
// with libavcodec's real pitches. With end-flag requests before and after every unit (as the
// channel makes them) nothing changes: they find nothing held, leave the descriptor, and the
// picture stays readable after them.
TEST_P(Qo264Streams, EachUnitGivesItsPictureBitExact) {
    const StreamCase &c = GetParam();
    streamgen::VideoOptions options;
    options.width = c.width;
    options.height = c.height;
    options.profile = c.profile;
    options.slices = c.slices;
    options.frames = c.frames;
    options.gop = c.gop;
    const std::vector<Unit> units = encode(options);
    ASSERT_EQ(units.size(), size_t(c.frames));
    const std::vector<std::vector<Picture>> reference = test::referenceDecode(units);

    for (bool askBetween : {false, true}) {
        SCOPED_TRACE(askBetween ? "end-flag requests between units" : "units only");
        DecoderPtr d = makeDecoder();
        ASSERT_NE(d, nullptr);
        Qo264DecPicture picture{};
        for (size_t k = 0; k < units.size(); ++k) {
            SCOPED_TRACE("unit " + std::to_string(k));
            ASSERT_EQ(reference[k].size(), 1u);
            const Picture &expected = reference[k][0];
            if (askBetween) {
                const Qo264DecPicture before = picture;
                EXPECT_EQ(askHeld(d.get(), &picture), QO264_NO_PICTURE);
                EXPECT_TRUE(sameDescriptor(before, picture));
            }
            ASSERT_EQ(decodeUnit(d.get(), units[k], &picture), QO264_PICTURE);
            EXPECT_EQ(picture.width, c.width);
            EXPECT_EQ(picture.height, c.height);
            EXPECT_EQ(picture.luma_pitch, expected.lumaPitch);
            EXPECT_EQ(picture.chroma_pitch, expected.chromaPitch);
            if (c.padded) {
                EXPECT_GT(picture.luma_pitch, picture.width);
            }
            EXPECT_TRUE(copyOf(picture) == expected);
            if (askBetween) {
                const Qo264DecPicture before = picture;
                EXPECT_EQ(askHeld(d.get(), &picture), QO264_NO_PICTURE);
                EXPECT_TRUE(sameDescriptor(before, picture));
                EXPECT_TRUE(copyOf(picture) == expected) << "picture changed by a call without picture";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Qo264Streams, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase> &info) { return info.param.name; });

// ---- Stream starts and damage ----

// The parameter-set units (SPS, PPS) of an Annex-B access unit, start codes included.
Unit parameterSets(const Unit &unit) {
    std::vector<size_t> starts;  // first byte after each 00 00 01
    for (size_t i = 0; i + 3 <= unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) starts.push_back(i + 3);
    }
    Unit out;
    for (size_t n = 0; n < starts.size(); ++n) {
        const size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : unit.size();
        const uint8_t type = unit[starts[n]] & 0x1F;
        if (type != 7 && type != 8) continue;
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), unit.begin() + static_cast<ptrdiff_t>(starts[n]), unit.begin() + static_cast<ptrdiff_t>(end));
    }
    return out;
}

// Joined mid-GOP with the parameter sets known (the key frame itself lost): the predicted
// pictures before the next IDR would be guesses and are not shown; from the IDR on, the
// reference's pictures.
TEST(Qo264Decoder, MidGopStartShowsNothingBeforeTheKeyFrame) {
    const std::vector<Unit> full = encode(cif(20, 8));
    ASSERT_EQ(full.size(), 20u);
    std::vector<Unit> units = {parameterSets(full[0])};
    ASSERT_FALSE(units[0].empty());
    units.insert(units.end(), full.begin() + 3, full.end());  // frames 3..7 predicted, 8 the IDR
    const size_t firstKey = 6;
    const std::vector<std::vector<Picture>> reference = test::referenceDecode(units);
    DecoderPtr d = makeDecoder();
    Qo264DecPicture picture{};
    for (size_t k = 0; k < units.size(); ++k) {
        SCOPED_TRACE("unit " + std::to_string(k));
        int32_t result = 0;
        const std::vector<Picture> got = decodeAll(d.get(), units[k], &picture, &result);
        if (k < firstKey) {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(reference[k].empty());
        } else {
            EXPECT_EQ(result, QO264_PICTURE);
            EXPECT_EQ(got, reference[k]);
        }
    }
}

// Flips bytes inside the slice data, past the first headers.
Unit damaged(Unit unit, uint32_t seed) {
    for (size_t i = 0; i < 6; ++i) {
        const size_t at = unit.size() / 3 + (seed * 131 + i * 977) % (unit.size() / 2);
        unit[at] ^= static_cast<uint8_t>(0x5A + seed + i);
    }
    return unit;
}

// Damaged and truncated units (concealed or rejected) come out exactly as the reference
// conceals them, unit by unit, and the stream recovers at the key frame after the last damage.
TEST(Qo264Decoder, DamagedUnitsMatchTheReferenceConcealment) {
    const std::vector<Unit> clean = encode(cif(24, 8));
    ASSERT_EQ(clean.size(), 24u);
    std::vector<Unit> units = clean;
    for (size_t k : {2, 3, 9, 11}) units[k] = damaged(units[k], static_cast<uint32_t>(k));
    units[13].resize(units[13].size() / 2);
    units[8] = damaged(units[8], 8);  // a key frame

    const std::vector<std::vector<Picture>> reference = test::referenceDecode(units);
    const std::vector<std::vector<Picture>> cleanReference = test::referenceDecode(clean);
    size_t concealed = 0;
    DecoderPtr d = makeDecoder();
    Qo264DecPicture picture{};
    for (size_t k = 0; k < units.size(); ++k) {
        SCOPED_TRACE("unit " + std::to_string(k));
        int32_t result = 0;
        const std::vector<Picture> got = decodeAll(d.get(), units[k], &picture, &result);
        EXPECT_TRUE(result == QO264_PICTURE || result == QO264_NO_PICTURE || result == QO264_REJECTED) << result;
        EXPECT_EQ(got, reference[k]);
        if (!got.empty() && !(got == cleanReference[k])) ++concealed;
        if (k >= 16) {
            EXPECT_EQ(got, cleanReference[k]) << "no recovery at the last key frame";
        }
    }
    EXPECT_GT(concealed, 0u) << "the damage changed no picture: the test shows nothing";
}

// ---- Refused input ----

// 4:2:2 units encoded here (the stream generator makes 4:2:0 only), by libx264 through libavcodec;
// recorded and replayed as the stream generator's units are, under a key of these settings.
std::vector<Unit> encodeYuv422WithLibx264(int32_t width, int32_t height, int32_t frames) {
    std::vector<Unit> units;
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return units;
    AVCodecContext *c = avcodec_alloc_context3(codec);
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    c->width = width;
    c->height = height;
    c->time_base = AVRational{1, 25};
    c->framerate = AVRational{25, 1};
    c->pix_fmt = AV_PIX_FMT_YUV422P;
    c->gop_size = frames;
    c->max_b_frames = 0;
    c->thread_count = 1;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "profile", "high422", 0);
    frame->format = c->pix_fmt;
    frame->width = width;
    frame->height = height;
    if (avcodec_open2(c, codec, nullptr) == 0 && av_frame_get_buffer(frame, 0) == 0) {
        for (int32_t i = 0; i <= frames; ++i) {
            if (i < frames) {
                av_frame_make_writable(frame);
                for (int p = 0; p < 3; ++p) {
                    const int32_t w = p == 0 ? width : width / 2;
                    for (int32_t y = 0; y < height; ++y) {
                        for (int32_t x = 0; x < w; ++x) frame->data[p][y * frame->linesize[p] + x] = uint8_t(x + y + 7 * i + 50 * p);
                    }
                }
                frame->pts = i;
            }
            if (avcodec_send_frame(c, i < frames ? frame : nullptr) < 0) break;
            while (avcodec_receive_packet(c, packet) == 0) {
                units.emplace_back(packet->data, packet->data + packet->size);
                av_packet_unref(packet);
            }
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    return units;
}

std::vector<Unit> encodeYuv422(int32_t width, int32_t height, int32_t frames, std::string *error) {
    const std::string key =
        sg::KeyHash().text("yuv422-ultrafast-high422-1").number(width).number(height).number(frames).hex();
    std::vector<sg::AccessUnit> stored;
    if (sg::UnitsReplayed()) {
        sg::ReplayUnits(key, "4:2:2 test units", &stored, error);
        std::vector<Unit> units;
        for (sg::AccessUnit &u : stored) units.push_back(std::move(u.bytes));
        return units;
    }
    std::vector<Unit> units = encodeYuv422WithLibx264(width, height, frames);
    for (const Unit &u : units) stored.push_back(sg::AccessUnit{u});
    if (!sg::RecordUnits(key, stored, error)) units.clear();
    return units;
}

// A 4:2:2 stream is refused picture by picture while the last 4:2:0 picture stays described
// and readable; a 4:2:0 stream after it decodes as the reference decodes the same bytes.
TEST(Qo264Decoder, RefusesFourTwoTwoAndKeepsTheLastPicture) {
    const std::vector<Unit> before = encode(cif(2, 2));
    std::string error;
    const std::vector<Unit> foreign = encodeYuv422(352, 288, 3, &error);
    ASSERT_EQ(foreign.size(), 3u) << "libx264 could not encode 4:2:2 " << error;
    const std::vector<Unit> after = encode(cif(4, 4));
    std::vector<Unit> all = before;
    all.insert(all.end(), foreign.begin(), foreign.end());
    all.insert(all.end(), after.begin(), after.end());
    const std::vector<std::vector<Picture>> reference = test::referenceDecode(all);

    DecoderPtr d = makeDecoder();
    Qo264DecPicture picture{};
    for (const Unit &unit : before) ASSERT_EQ(decodeUnit(d.get(), unit, &picture), QO264_PICTURE);
    const Qo264DecPicture last = picture;
    for (const Unit &unit : foreign) {
        EXPECT_EQ(decodeUnit(d.get(), unit, &picture), QO264_UNSUPPORTED_FORMAT);
        EXPECT_TRUE(sameDescriptor(last, picture));
        EXPECT_TRUE(copyOf(picture) == reference[before.size() - 1][0]);
    }
    for (size_t k = 0; k < after.size(); ++k) {
        ASSERT_EQ(decodeUnit(d.get(), after[k], &picture), QO264_PICTURE) << k;
        EXPECT_TRUE(copyOf(picture) == reference[before.size() + foreign.size() + k].at(0)) << k;
    }
}

// Bytes without any unit in them reach libavcodec and are rejected; the picture before stays
// readable and the stream goes on as the reference decodes the same bytes.
TEST(Qo264Decoder, RejectsUnitsWithoutPictureData) {
    std::vector<Unit> units = encode(cif(3, 3));
    units.insert(units.begin() + 1, Unit(4000, 0x9C));
    const std::vector<std::vector<Picture>> reference = test::referenceDecode(units);
    ASSERT_TRUE(reference[1].empty());
    DecoderPtr d = makeDecoder();
    Qo264DecPicture picture{};
    ASSERT_EQ(decodeUnit(d.get(), units[0], &picture), QO264_PICTURE);
    const Qo264DecPicture last = picture;
    EXPECT_EQ(decodeUnit(d.get(), units[1], &picture), QO264_REJECTED);
    EXPECT_TRUE(sameDescriptor(last, picture));
    EXPECT_TRUE(copyOf(picture) == reference[0][0]);
    for (size_t k = 2; k < units.size(); ++k) {
        ASSERT_EQ(decodeUnit(d.get(), units[k], &picture), QO264_PICTURE);
        EXPECT_TRUE(copyOf(picture) == reference[k][0]);
    }
}

struct BadCall {
    const char *name;
    bool nullDecoder, nullData, nullPicture;
    uint32_t length;  // 0: the unit's own
    int32_t expected;
};

const BadCall kBadCalls[] = {
    {"NullDecoder", true, false, false, 0, QO264_BAD_ARGUMENT},
    {"NullDescriptor", false, false, true, 0, QO264_BAD_ARGUMENT},
    {"NullDataWithLength", false, true, false, 100, QO264_BAD_ARGUMENT},
    {"OverFourMiB", false, false, false, (4u << 20) + 1, QO264_REJECTED},
};

class Qo264BadCalls : public ::testing::TestWithParam<BadCall> {};

// A refused call reaches nothing: the descriptor and its picture stay, and the next unit
// decodes as if the call had not been made.
TEST_P(Qo264BadCalls, ChangeNothing) {
    const BadCall &c = GetParam();
    const std::vector<Unit> units = encode(cif(2, 2));
    const std::vector<std::vector<Picture>> reference = test::referenceDecode(units);
    DecoderPtr d = makeDecoder();
    Qo264DecPicture picture{};
    ASSERT_EQ(decodeUnit(d.get(), units[0], &picture), QO264_PICTURE);
    const Qo264DecPicture last = picture;

    Unit data = units[1];
    if (c.length > data.size()) data.resize(c.length);
    const uint32_t length = c.length != 0 ? c.length : static_cast<uint32_t>(data.size());
    EXPECT_EQ(Qo264DecAU(c.nullDecoder ? nullptr : d.get(), c.nullData ? nullptr : data.data(), length, 0, 0,
                         c.nullPicture ? nullptr : &picture, 0),
              c.expected);
    EXPECT_TRUE(sameDescriptor(last, picture));
    EXPECT_TRUE(copyOf(picture) == reference[0][0]);
    ASSERT_EQ(decodeUnit(d.get(), units[1], &picture), QO264_PICTURE);
    EXPECT_TRUE(copyOf(picture) == reference[1][0]);
}

INSTANTIATE_TEST_SUITE_P(Arguments, Qo264BadCalls, ::testing::ValuesIn(kBadCalls),
                         [](const ::testing::TestParamInfo<BadCall> &info) { return info.param.name; });

// Requests without data: with the end flag and nothing held, or without it, nothing comes.
TEST(Qo264Decoder, EmptyRequestsBeforeAnyPicture) {
    DecoderPtr d = makeDecoder();
    Qo264DecPicture picture{};
    EXPECT_EQ(askHeld(d.get(), &picture), QO264_NO_PICTURE);
    EXPECT_EQ(Qo264DecAU(d.get(), nullptr, 0, 0, 0, &picture, 0), QO264_NO_PICTURE);
    EXPECT_TRUE(sameDescriptor(Qo264DecPicture{}, picture));
}

// ---- Creation ----

TEST(Qo264Decoder, CreationFaultsFailExactlyTheCountedCreations) {
    EXPECT_EQ(Qo264DecCreate(nullptr), nullptr);
    kalmo::h264::FailCreations(2);
    EXPECT_EQ(Qo264DecCreate(kAttributes), nullptr);
    EXPECT_EQ(Qo264DecCreate(kAttributes), nullptr);
    DecoderPtr third = makeDecoder();
    EXPECT_NE(third, nullptr);
    kalmo::h264::FailCreations(3);
    kalmo::h264::FailCreations(0);
    DecoderPtr cleared = makeDecoder();
    EXPECT_NE(cleared, nullptr);
    Qo264DecDestroy(nullptr);
}

}  // namespace
}  // namespace kalmo
