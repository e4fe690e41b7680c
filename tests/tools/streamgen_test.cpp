// Stream generator: refused options, source pictures, framing round trip, size segments. The
// encoder's own cases are in encoder_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "codecs/voice/ima_adpcm.h"
#include "codecs/voice/qo_voice.h"
#include "streamgen/stream_writer.h"
#include "streamgen/streamgen.h"
#include "tools/encoded_units.h"

using namespace kalmo::streamgen;
using namespace kalmo::streamgen::units_check;

namespace {

// Checks a generator of H.264 test streams by reading its output back and comparing it with what
// went in. Encoder calls turn options into access units, and each of the two fixtures encodes one
// seven-frame list per suite that its tests share and only read. The framing calls wrap those
// units in heads, with optional extensions, audio, garbage and damage, and fill a summary. The
// checks hold the raw bytes, the frames found by splitFrames and the summary records against one
// another. Equal options must give equal bytes; a refused encode empties its unit list, while a
// refused framing call leaves the stream as it was.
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
        // The list starts with one unit, so finding it empty afterwards proves that a refused call
        // clears the output instead of leaving old content behind.
        std::vector<AccessUnit> units(1);
        std::string error;
        EXPECT_FALSE(EncodeH264(bad[i], &units, &error)) << "case " << i;
        EXPECT_TRUE(units.empty()) << "case " << i;
        EXPECT_FALSE(error.empty()) << "case " << i;
    }
    // The picture source refuses the odd width of 63 by itself and reports it as an empty picture,
    // since it has no error string.
    EXPECT_TRUE(SourcePicture(bad[0], 0).empty());
}

TEST(SourcePicture, DeterministicAndEveryFrameDiffers) {
    VideoOptions o = video(34, 18, 1, 1);  // smaller than the counter row: the box and gradient move
    std::vector<uint8_t> previous = SourcePicture(o, 0);
    // Planar 4:2:0 layout: 34 x 18 = 612 luma bytes plus two chroma planes of 17 x 9 = 153 each,
    // 918 in total. Halving both sides is why sizes have to be even.
    ASSERT_EQ(size_t(34 * 18 + 2 * 17 * 9), previous.size());
    for (uint32_t i = 1; i < 600; ++i) {
        std::vector<uint8_t> picture = SourcePicture(o, i);
        // Only neighbouring frames are compared. A repeated picture further apart would pass.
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
    // Encodes once for the whole suite: 7 frames with a key frame every 3, so units 0, 3 and 6 are
    // keys. Tests must not change the list, because later ones read the same units.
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
    // One byte is already in the stream, so offsets in the summary count from the start of the
    // vector and not from the first byte written. The byte sum below starts at 1 for the same
    // reason.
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
            // The packet is counted before the check: the first one gives audio = 1 when video =
            // 2. Seven pictures therefore carry three packets, and the seventh is followed by
            // none.
            EXPECT_EQ(2 * audio, video) << "audio after every second video frame";
            EXPECT_EQ('5', p[1]);
            EXPECT_EQ(160, p[4] | p[5] << 8);
            // Two intervals last 66.7 ms, which holds three whole 20 ms frames. The packet is an
            // 8-byte head plus 3 x 160 = 488 bytes.
            EXPECT_EQ(8u + 3 * 160, f.length);  // 2 x 33.3 ms in 20 ms frames
            continue;
        }
        ASSERT_LT(video, s_units.size());
        const AccessUnit &u = s_units[video];
        // The counter moves on here, so the timestamp check below subtracts one again. Unit 2 is
        // expected at 1000000 + 2 x 33333 = 1066666.
        const FramedPicture &record = summary.pictures[video++];
        EXPECT_EQ(record.offset, f.offset);
        EXPECT_EQ(record.length, f.length);
        EXPECT_EQ(u.key ? FrameKind::Key : FrameKind::Other, f.kind);
        EXPECT_EQ('C', f.firstByte);
        EXPECT_EQ(1000000u + (video - 1) * 33333u, f.timestampUs);
        EXPECT_EQ(5, p[12] | p[13] << 8);
        // A video frame is a 24-byte head, the extension and then the unit. With 5 extension bytes
        // the unit starts at byte 29, and the frame length covers all three parts.
        ASSERT_EQ(24u + 5 + u.bytes.size(), f.length);
        EXPECT_TRUE(std::equal(u.bytes.begin(), u.bytes.end(), p + 29));
    }
    EXPECT_EQ(s_units.size(), video);
    EXPECT_EQ(summary.audioPackets, audio);
    EXPECT_EQ(3 * audio, summary.audioFrames);
    EXPECT_GT(summary.garbageBytes, 0u);
    // Nothing may go uncounted: the initial byte, all frames and the garbage, including what
    // trails the last frame, must add up to the stream size.
    EXPECT_EQ(stream.size(), covered + summary.garbageBytes);
}

TEST_F(Framing, VoiceAudioOfEachCodecDecodesToTheTone) {
    struct Case {
        uint8_t codec;
        // A 4-byte frame header plus the samples: 4 + 160 at one byte each for codec 5, 4 + 80 at
        // four bits each for codecs 2 and 3.
        uint16_t frameBytes;
        // Codec 3 yields 161 samples because its header holds one sample in addition to the 160
        // coded in 80 bytes.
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
        // One decoder state serves all packets of a stream and is reset only here. G.726 adapts
        // from sample to sample, so a reset between packets would break the continuity of the
        // tone.
        alignas(8) uint8_t state[QO_VOICE_STATE_BYTES];
        QO_VOICE_DecReset(state, c.codec == 5 ? QO_VOICE_DECODE_G711 : QO_VOICE_DECODE_G726);
        std::vector<int16_t> decoded;
        for (const FrameView &f : splitFrames(stream.data(), stream.size())) {
            if (f.kind != FrameKind::Audio) continue;
            const uint8_t *p = stream.data() + f.offset;
            EXPECT_EQ('0' + c.codec, p[1]);
            ASSERT_EQ(c.frameBytes, p[4] | p[5] << 8);
            // Walks the whole frames behind the 8-byte packet head. At the default interval of 40
            // ms a packet holds two 20 ms frames, so seven packets give 14 frames.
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
        // Guards against a stream without audio, which would otherwise leave n at zero and make
        // the division below meaningless.
        ASSERT_GT(decoded.size(), 1000u);
        // The tone: 440 Hz at a quarter of full scale, 160 new samples per frame.
        double error = 0;
        size_t n = 0;
        for (size_t frame = 0; frame * c.samples < decoded.size(); ++frame) {
            // Only the first 160 samples of a frame are compared. The 161st of codec 3 falls on
            // the same instant as the first sample of the next frame and would be counted twice.
            for (int32_t i = 0; i < 160 && frame * c.samples + i < decoded.size(); ++i, ++n) {
                // Time advances by 160 samples per frame while the index into decoded advances by
                // c.samples. For codec 3, frame 2 starts at decoded[322] but at t = 320 / 8000 =
                // 0.04 s.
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
    // Rate 1 damages every picture, so the flag can be asserted for each. The rate of 0.5 for
    // truncation has to give a mix, which the last two checks of the test require.
    o.damageRate = 1;
    o.truncateRate = 0.5;
    std::vector<uint8_t> stream, again;
    FramedSummary summary;
    ASSERT_TRUE(WriteFramedStream(s_units, o, &stream, &summary));
    // The second run passes no summary, so this also shows that the summary is optional and has no
    // influence on the bytes.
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
        // Truncation keeps the first half, rounded down, and the head states the shortened length.
        // That is why splitFrames still finds as many frames as there are units.
        EXPECT_EQ(summary.pictures[i].truncated ? original.size() / 2 : original.size(), length) << i;
        size_t sliceStart = 0;
        for (const Nal &n : nalsOf(original)) {
            // Types 1 and 5 are the H.264 slices of non-IDR and IDR pictures. Zero stands for "no
            // slice found yet", so only the first slice sets the position.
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
        // With no difference found, firstDiff still equals length and says nothing about where
        // damage starts.
        if (differing != 0) {
            // Damage must stay at least 8 bytes behind the start of the first slice's payload, so
            // parameter sets, start codes and the beginning of that slice remain readable.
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
    // 'Q' comes right after 'P', the last usable channel, and '/' right before '0', so these two
    // cases probe just outside both ends of the range.
    bad[0].channel = 'Q';
    bad[1].channel = '/';
    bad[2].damageRate = 1.5;
    bad[3].truncateRate = -0.1;
    bad[4].frameIntervalUs = 0;
    for (size_t i = 0; i < bad.size(); ++i) {
        // Existing bytes make a partial write visible: a refused call must neither append to the
        // stream nor clear it.
        std::vector<uint8_t> stream{1, 2, 3};
        EXPECT_FALSE(WriteFramedStream(s_units, bad[i], &stream)) << "case " << i;
        EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), stream) << "case " << i;
    }
    EXPECT_FALSE(WriteFramedStream(s_units, FramingOptions{}, nullptr));
}

// ---- Several channels, key-frame times, broken and oversized frames ----

uint32_t le32At(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
// The upper half is widened to 64 bits before the shift; shifting a 32-bit value by 32 would be
// undefined.
uint64_t le64At(const uint8_t *p) { return le32At(p) | uint64_t(le32At(p + 4)) << 32; }
// Each half of the byte is one decimal digit, so 0x59 gives 5 x 10 + 9 = 59. Digits above 9 are
// not rejected.
int fromBcd(uint8_t b) { return (b >> 4) * 10 + (b & 15); }

// Positions where the bytes "dcH264" of a video tag begin two bytes later.
std::vector<size_t> videoTagsIn(const std::vector<uint8_t> &s) {
    std::vector<size_t> at;
    // The bound is written as i + 8 <= size because size - 8 would wrap around for a vector
    // shorter than 8 bytes.
    for (size_t i = 0; i + 8 <= s.size(); ++i) {
        if (std::equal(s.begin() + i + 2, s.begin() + i + 8, "dcH264")) at.push_back(i);
    }
    return at;
}

struct AddSecondsCase {
    // Year counted from 2000, then month, day, hour, minute, second; 100 in the first place means
    // 2100.
    DateTimeBytes start;
    uint64_t seconds;
    bool ok;
    // Only compared when ok is true, so refused cases leave it empty.
    DateTimeBytes want;
};

TEST(AddSeconds, CalendarRolloversAndRefusals) {
    // The accepted rows cross each kind of boundary, up to the last second that a year byte of 255
    // can hold. UINT64_MAX must be refused and not wrap into a valid date. The rows with zero
    // seconds show that the start itself is validated even when nothing is added.
    const AddSecondsCase cases[] = {
        {{26, 3, 1, 12, 0, 0}, 125, true, {26, 3, 1, 12, 2, 5}},
        {{26, 12, 31, 23, 59, 59}, 1, true, {27, 1, 1, 0, 0, 0}},
        {{26, 2, 28, 23, 59, 59}, 1, true, {26, 3, 1, 0, 0, 0}},
        {{28, 2, 28, 12, 0, 0}, 86400, true, {28, 2, 29, 12, 0, 0}},
        {{0, 2, 29, 0, 0, 0}, 86400, true, {0, 3, 1, 0, 0, 0}},
        {{100, 2, 28, 0, 0, 0}, 86400, true, {100, 3, 1, 0, 0, 0}},       // 2100 has no leap day
        {{0, 1, 1, 0, 0, 0}, 366ull * 86400, true, {1, 1, 1, 0, 0, 0}},     // 2000 has one
        {{26, 4, 30, 6, 30, 0}, 0, true, {26, 4, 30, 6, 30, 0}},
        {{255, 12, 31, 23, 59, 58}, 1, true, {255, 12, 31, 23, 59, 59}},
        {{255, 12, 31, 23, 59, 59}, 1, false, {}},
        {{0, 1, 1, 0, 0, 0}, UINT64_MAX, false, {}},
        {{26, 2, 29, 0, 0, 0}, 0, false, {}},
        {{26, 4, 31, 0, 0, 0}, 0, false, {}},
        {{26, 13, 1, 0, 0, 0}, 0, false, {}},
        {{26, 0, 1, 0, 0, 0}, 0, false, {}},
        {{26, 1, 0, 0, 0, 0}, 0, false, {}},
        {{26, 1, 1, 24, 0, 0}, 0, false, {}},
        {{26, 1, 1, 0, 60, 0}, 0, false, {}},
        {{26, 1, 1, 0, 0, 60}, 0, false, {}},
    };
    for (const AddSecondsCase &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.start) + " + " + std::to_string(c.seconds));
        // A value that no row expects as its result, so a refused call that writes to the output
        // is noticed.
        const DateTimeBytes untouched = {9, 9, 9, 9, 9, 9};
        DateTimeBytes got = untouched;
        ASSERT_EQ(c.ok, AddSeconds(c.start, c.seconds, &got));
        EXPECT_EQ(c.ok ? c.want : untouched, got);
    }
    EXPECT_FALSE(AddSeconds({26, 1, 1, 0, 0, 0}, 1, nullptr));
}

TEST_F(Framing, ChannelsInterleaveEachWithItsOwnTimesAndAudio) {
    FramingOptions o;
    o.channel = '1';
    o.startTimestampUs = 500;
    o.audioEvery = 2;
    o.voiceAudio = true;  // each channel's tone starts anew, so equal positions give equal packets
    o.maxGarbage = 3;
    const std::vector<AccessUnit> shorter(s_units.begin(), s_units.begin() + 4);
    const std::vector<std::vector<AccessUnit>> lists{s_units, shorter, s_units};
    std::vector<uint8_t> stream;
    FramedSummary summary;
    ASSERT_TRUE(WriteFramedChannels(lists, o, &stream, &summary));
    // Lists of 7, 4 and 7 units give 18 pictures.
    ASSERT_EQ(2 * s_units.size() + shorter.size(), summary.pictures.size());

    std::vector<FrameView> frames = splitFrames(stream.data(), stream.size());
    size_t picture = 0;
    char lastVideoChannel = 0;
    std::vector<std::vector<std::vector<uint8_t>>> audioOf(3);  // payloads per channel
    std::vector<uint32_t> next(3, 0);                           // next unit expected per channel
    for (const FrameView &f : frames) {
        if (f.kind == FrameKind::Audio) {
            EXPECT_EQ(lastVideoChannel, char(f.firstByte)) << "audio follows its channel's frame";
            // The 8-byte head is left out because it carries the channel character. Only then can
            // packets of different channels compare equal.
            audioOf[size_t(f.firstByte - '1')].emplace_back(stream.begin() + f.offset + 8,
                                                            stream.begin() + f.offset + f.length);
            continue;
        }
        ASSERT_LT(picture, summary.pictures.size());
        const FramedPicture &p = summary.pictures[picture++];
        // A character below '1' gives a negative difference that becomes a huge size_t, so the
        // single upper-bound check catches both directions before c is used as an index.
        const size_t c = size_t(p.channel - '1');
        ASSERT_LT(c, 3u);
        EXPECT_EQ(p.offset, f.offset);
        EXPECT_EQ(char(f.firstByte), p.channel);
        EXPECT_EQ(next[c]++, p.unit) << "each channel's units in order";
        // Each channel runs its own clock from the same start: unit 2 has 500 + 2 x 40000 = 80500
        // on all three, whatever its place in the stream.
        EXPECT_EQ(500u + p.unit * 40000ull, f.timestampUs);
        EXPECT_EQ(lists[c][p.unit].key ? FrameKind::Key : FrameKind::Other, f.kind);
        lastVideoChannel = p.channel;
    }
    EXPECT_EQ(summary.pictures.size(), picture);
    // Round robin, the shorter list passed over once it has run out.
    const std::string order = "123123123123131313";
    // Four rounds of three channels and three rounds of two make 12 + 6 = 18.
    ASSERT_EQ(order.size(), summary.pictures.size());
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], summary.pictures[i].channel) << i;
    // One packet follows every second picture of a channel, so 7 pictures give 3 packets and 4
    // pictures give 2.
    EXPECT_EQ(3u, audioOf[0].size());
    EXPECT_EQ(2u, audioOf[1].size());
    EXPECT_EQ(audioOf[0], audioOf[2]);
    EXPECT_TRUE(std::equal(audioOf[1].begin(), audioOf[1].end(), audioOf[0].begin()));

    // One list is the single-channel stream, byte for byte.
    std::vector<uint8_t> single, listed;
    ASSERT_TRUE(WriteFramedStream(s_units, o, &single));
    ASSERT_TRUE(WriteFramedChannels({s_units}, o, &listed));
    EXPECT_EQ(single, listed);

    FramingOptions late = o;
    // Lists take consecutive characters from the starting one, so three lists from 'O' would need
    // 'Q'. The call must refuse this before writing the first two channels.
    late.channel = 'O';  // 'O', 'P' and one past 'P'
    std::vector<uint8_t> untouched{7};
    EXPECT_FALSE(WriteFramedChannels(lists, late, &untouched));
    EXPECT_FALSE(WriteFramedChannels({}, o, &untouched));
    EXPECT_EQ(std::vector<uint8_t>{7}, untouched);
}

struct KeyTimeCase {
    const char *name;
    // Selects how key-frame heads carry the time. Short uses bytes 12 to 14; Full uses bytes 8 to
    // 13, which includes the place of the payload size.
    KeyFrameTime form;
    bool monthBit;
};
void PrintTo(const KeyTimeCase &c, std::ostream *os) { *os << c.name; }

class KeyTimes : public ::testing::TestWithParam<KeyTimeCase> {
protected:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(EncodeH264(video(64, 48, 7, 3), &s_units, &error)) << error;
    }
    static std::vector<AccessUnit> s_units;
};
std::vector<AccessUnit> KeyTimes::s_units;

// Key frames at 0, 3 and 6 s from 23:59:58 on the last day of 2026: the times cross midnight
// and the year, and give extension lengths of 0x5958, 0x0001 and 0x0004 bytes in the short form.
TEST_P(KeyTimes, HeadsCarryTheTimeAndFramesStayWhole) {
    const KeyTimeCase &c = GetParam();
    FramingOptions o;
    o.keyTimes = c.form;
    o.fullFormMonthBit = c.monthBit;
    o.startTime = {26, 12, 31, 23, 59, 58};
    // With one second between frames, a unit's index is also its distance in seconds from the
    // start time, which the AddSeconds call below relies on.
    o.frameIntervalUs = 1000000;
    o.startTimestampUs = 7;
    o.extensionBytes = 3;
    o.audioEvery = 2;
    std::vector<uint8_t> stream;
    FramedSummary summary;
    ASSERT_TRUE(WriteFramedStream(s_units, o, &stream, &summary));
    ASSERT_EQ(s_units.size(), summary.pictures.size());
    // 23:59:58 is second 86398 of the day. Three seconds later it is 86401, which is second 1 of
    // the next day, and the last key frame falls on second 4.
    const int wantSecondOfDay[] = {86398, 1, 4};  // of the key frames 0, 3, 6
    size_t keys = 0;
    for (const FramedPicture &p : summary.pictures) {
        SCOPED_TRACE("picture " + std::to_string(p.unit));
        const uint8_t *head = stream.data() + p.offset;
        ASSERT_TRUE(std::equal(head + 2, head + 8, "dcH264"));
        EXPECT_EQ(7u + p.unit * 1000000ull, le64At(head + 16)) << "byte 16 keeps the timestamp";
        EXPECT_EQ(p.key, p.timed);
        const std::vector<uint8_t> &unit = s_units[p.unit].bytes;
        if (!p.key) {
            EXPECT_EQ(3, head[12] | head[13] << 8);
            EXPECT_EQ(unit.size(), le32At(head + 8));
            continue;
        }
        ASSERT_LT(keys, 3u);
        DateTimeBytes want{};
        ASSERT_TRUE(AddSeconds(o.startTime, p.unit, &want));
        EXPECT_EQ(want, p.time);
        const int secondOfDay = fromBcd(head[12]) + 60 * fromBcd(head[13]) + 3600 * fromBcd(head[14]);
        if (c.form == KeyFrameTime::Short) {
            EXPECT_EQ(wantSecondOfDay[keys], secondOfDay);
            EXPECT_EQ(0, head[15]);
            EXPECT_EQ(unit.size(), le32At(head + 8));
            // In the short form the seconds and minutes are at the same time the extension length.
            // 58 s and 59 min read as 0x5958 = 22872, so the writer must add that many bytes for
            // the frame to stay whole.
            const size_t extension = size_t(head[12] | head[13] << 8);
            ASSERT_EQ(24 + extension + unit.size(), p.length);
            // Filler bytes of 0x80 and up cannot be mistaken for the ASCII video tag.
            EXPECT_TRUE(std::all_of(head + 24, head + 24 + extension, [](uint8_t b) { return b >= 0x80; }));
            EXPECT_TRUE(std::equal(unit.begin(), unit.end(), head + 24 + extension));
        } else {
            // Reorders the full form into year to second: the year is in byte 9, the month in byte
            // 8, and day, hour, minute and second run backwards from byte 13 to byte 10. The top
            // bit of the month is masked off because it can be set as a flag.
            const DateTimeBytes decoded = {uint8_t(fromBcd(head[9])), uint8_t(fromBcd(head[8] & 0x7F)),
                                           uint8_t(fromBcd(head[13])), uint8_t(fromBcd(head[12])),
                                           uint8_t(fromBcd(head[11])), uint8_t(fromBcd(head[10]))};
            EXPECT_EQ(p.time, decoded);
            EXPECT_EQ(c.monthBit, (head[8] & 0x80) != 0);
            ASSERT_EQ(24 + 3 + unit.size(), p.length) << "the bytes written are still a whole frame";
            EXPECT_TRUE(std::equal(unit.begin(), unit.end(), head + 27));
        }
        ++keys;
    }
    EXPECT_EQ(3u, keys);
    // Only the short form can be walked. In the full form the date overwrites the payload size in
    // bytes 8 to 11, so the head no longer tells where the frame ends.
    if (c.form == KeyFrameTime::Short) {
        // The lengths in the heads cover the frames: a walk finds every picture and packet.
        size_t trailing = 1;
        std::vector<FrameView> frames = splitFrames(stream.data(), stream.size(), &trailing);
        EXPECT_EQ(0u, trailing);
        EXPECT_EQ(s_units.size() + summary.audioPackets, frames.size());
    }
    std::vector<uint8_t> again;
    ASSERT_TRUE(WriteFramedStream(s_units, o, &again));
    EXPECT_EQ(stream, again);
}

// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Forms, KeyTimes,
                         ::testing::Values(KeyTimeCase{"short", KeyFrameTime::Short, false},
                                           KeyTimeCase{"full", KeyFrameTime::Full, false},
                                           KeyTimeCase{"full_month_bit", KeyFrameTime::Full, true}),
                         [](const ::testing::TestParamInfo<KeyTimeCase> &info) { return std::string(info.param.name); });

// Runs once and not per form, so GetParam must not be called here; it shares only the encoded
// units with the parameterized test. The year has two BCD digits in the head, hence the limit at
// 2099.
TEST_F(KeyTimes, TimesThatAreNoDatesOrOutrunTheYearByteAreRefused) {
    struct Case {
        DateTimeBytes start;
        KeyFrameTime form;
        bool ok;
    } cases[] = {
        {{26, 13, 1, 0, 0, 0}, KeyFrameTime::Short, false},
        {{26, 2, 30, 0, 0, 0}, KeyFrameTime::Full, false},
        {{99, 12, 31, 23, 59, 54}, KeyFrameTime::Short, false},  // the last frame (6 s) would fall in 2100
        {{99, 12, 31, 23, 59, 53}, KeyFrameTime::Full, true},
        {{26, 13, 1, 0, 0, 0}, KeyFrameTime::None, true},        // the start is not used then
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.start));
        FramingOptions o;
        o.keyTimes = c.form;
        o.startTime = c.start;
        o.frameIntervalUs = 1000000;
        std::vector<uint8_t> stream;
        EXPECT_EQ(c.ok, WriteFramedStream(s_units, o, &stream));
        // An empty stream after a refusal means that the times of all frames are checked before
        // the first byte is written. Otherwise the row that fails only at its last frame would
        // leave earlier frames behind.
        EXPECT_EQ(c.ok, !stream.empty());
    }
}

TEST_F(Framing, BrokenHeadsAndOversizedFrames) {
    FramingOptions o;
    o.brokenHeads = {1, 4};
    o.oversized = {2};
    o.maxGarbage = 5;
    std::vector<uint8_t> stream;
    FramedSummary summary;
    ASSERT_TRUE(WriteFramedStream(s_units, o, &stream, &summary));
    std::vector<size_t> whole;
    for (size_t i = 0; i < summary.pictures.size(); ++i) {
        const FramedPicture &p = summary.pictures[i];
        SCOPED_TRACE(i);
        const uint8_t *head = stream.data() + p.offset;
        EXPECT_EQ(i == 1 || i == 4, p.brokenHead);
        EXPECT_EQ(i == 2, p.oversized);
        int broken = 0;
        for (size_t b = 0; b < 6; ++b) {
            const uint8_t want = uint8_t("dcH264"[b]);
            // A broken head differs from the tag by the bit 0x20 in one character, such as 'd'
            // turned into 'D'. The count below requires exactly one changed character.
            EXPECT_TRUE(head[2 + b] == want || head[2 + b] == (want ^ 0x20));
            broken += head[2 + b] != want ? 1 : 0;
        }
        EXPECT_EQ(p.brokenHead ? 1 : 0, broken);
        if (!p.brokenHead) whole.push_back(p.offset);
        const std::vector<uint8_t> &unit = s_units[i].bytes;
        // The size field includes the padding of an oversized frame, so the head and the frame
        // length agree even there.
        const size_t payload = le32At(head + 8);
        EXPECT_EQ(24 + payload, p.length);
        EXPECT_EQ(p.oversized ? size_t(kOversizedPayloadBytes) : unit.size(), payload);
        EXPECT_TRUE(std::equal(unit.begin(), unit.end(), head + 24));
        // Behind the unit an oversized frame is filled with zeros. For other frames this range is
        // empty and the check passes trivially.
        EXPECT_TRUE(std::all_of(head + 24 + unit.size(), head + p.length, [](uint8_t b) { return b == 0; }));
    }
    EXPECT_GT(summary.pictures[2].length, 512000u);
    // The tag search must return exactly the offsets of the unbroken frames, so a tag appearing by
    // chance in garbage, payload or padding would fail here too.
    EXPECT_EQ(whole, videoTagsIn(stream)) << "no tag finder sees a broken frame";

    FramingOptions drawn;
    drawn.brokenHeadRate = 0.5;
    drawn.seed = 4;
    std::vector<uint8_t> first, second;
    // The summary is used a second time and must be refilled, not added to: the two broken
    // pictures of the first stream would upset the count below.
    ASSERT_TRUE(WriteFramedStream(s_units, drawn, &first, &summary));
    ASSERT_TRUE(WriteFramedStream(s_units, drawn, &second));
    EXPECT_EQ(first, second);
    size_t broken = 0;
    for (const FramedPicture &p : summary.pictures) broken += p.brokenHead ? 1 : 0;
    EXPECT_GT(broken, 0u);
    EXPECT_LT(broken, summary.pictures.size());
    // Ties the random draw to the bytes: with 7 units, each picture recorded as broken must be one
    // tag fewer in the stream.
    EXPECT_EQ(s_units.size() - broken, videoTagsIn(first).size());
    drawn.brokenHeadRate = 1.5;
    EXPECT_FALSE(WriteFramedStream(s_units, drawn, &first));
}

// ---- Size segments ----

TEST(EncodeSegments, SizeChangesAndContentFollowTheList) {
    std::vector<VideoOptions> segments{video(352, 288, 4, 4), video(704, 576, 3, 2), video(64, 48, 3, 3)};
    segments[2].seed = 5;
    std::vector<AccessUnit> units;
    std::string error;
    ASSERT_TRUE(EncodeSegments(segments, &units, &error)) << error;
    ASSERT_EQ(10u, units.size());
    // Segment and index together identify the source picture of a unit, as the index starts again
    // at 0 in each segment.
    const uint32_t segment[] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 2};
    const uint32_t index[] = {0, 1, 2, 3, 0, 1, 2, 0, 1, 2};
    // Each segment opens with a key frame, since the picture size changes there. The second has a
    // key interval of 2, so units 4 and 6 are keys.
    const bool key[] = {true, false, false, false, true, false, true, true, false, false};
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(segment[i], units[i].segment) << i;
        EXPECT_EQ(index[i], units[i].index) << i;
        EXPECT_EQ(key[i], units[i].key) << i;
    }
    expectDecodesToSource(units, segments);

    // The odd width is in the middle segment, behind a valid one. The error must name its
    // zero-based position, and the list, still holding ten units from the first call, must end up
    // empty.
    segments[1].width = 703;
    EXPECT_FALSE(EncodeSegments(segments, &units, &error));
    EXPECT_NE(std::string::npos, error.find("segment 1")) << error;
    EXPECT_TRUE(units.empty());
}

}  // namespace
