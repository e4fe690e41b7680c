// The voice codec engine against libavcodec on a minute of speech (G.726 at every rate both ways,
// G.711 over every code and every input, IMA ADPCM block by block), and its C contract: results,
// header checks, sample counts, bytes read and written, state directions and rate changes.
#include "codecs/voice/qo_voice.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/voice/ima_adpcm.h"
#include "common/speech_fixture.h"
#include "common/voice_reference.h"

namespace kalmo {
namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

using test::avEncode;
using test::AvDecoder;
using test::joined;

constexpr int32_t kFrameSamples = 320;

const Samples &speech() {
    const Samples &s = test::speechFixture();
    EXPECT_EQ(test::kSpeechSamples, s.size()) << "espeak-ng or ffmpeg could not make the speech fixture";
    return s;
}

// ---- Our engine over whole streams ----

int32_t encodeModeOf(int32_t bits) { return QO_VOICE_ENCODE_G726_16K + 2 * (bits - 2); }

// The payloads of our frames of 320 samples, back to back.
Bytes ourEncoding(int32_t mode, const Samples &pcm) {
    alignas(8) uint8_t state[QO_VOICE_STATE_BYTES];
    EXPECT_EQ(QO_VOICE_OK, QO_VOICE_EncReset(state, mode));
    Bytes out;
    uint8_t frame[QO_VOICE_MAX_FRAME_BYTES];
    for (size_t at = 0; at + kFrameSamples <= pcm.size(); at += kFrameSamples) {
        if (QO_VOICE_EncodeFrame(state, pcm.data() + at, frame, kFrameSamples) != QO_VOICE_OK) {
            ADD_FAILURE() << "encode failed at sample " << at;
            break;
        }
        out.insert(out.end(), frame + 4, frame + 4 + 2 * frame[2]);
    }
    return out;
}

// Payload bytes cut into frames of 320 samples at bits per code, each decoded by our engine.
Samples ourDecoding(const Bytes &payload, int32_t codec, int32_t bits) {
    alignas(8) uint8_t state[QO_VOICE_STATE_BYTES];
    EXPECT_EQ(QO_VOICE_OK, QO_VOICE_DecReset(state, codec == 3 ? QO_VOICE_DECODE_G726 : QO_VOICE_DECODE_G711));
    const size_t frameBytes = kFrameSamples * static_cast<size_t>(bits) / 8;
    Samples out;
    int16_t pcm[QO_VOICE_MAX_SAMPLES];
    for (size_t at = 0; at + frameBytes <= payload.size(); at += frameBytes) {
        Bytes frame{static_cast<uint8_t>(codec), static_cast<uint8_t>(bits), static_cast<uint8_t>(frameBytes / 2), 0};
        frame.insert(frame.end(), payload.begin() + static_cast<ptrdiff_t>(at),
                     payload.begin() + static_cast<ptrdiff_t>(at + frameBytes));
        int32_t count = -1;
        if (QO_VOICE_DecodeFrame(state, frame.data(), pcm, &count) != QO_VOICE_OK) {
            ADD_FAILURE() << "decode failed at byte " << at;
            break;
        }
        out.insert(out.end(), pcm, pcm + count);
    }
    return out;
}

// Index and values of the first difference, for failure messages.
std::string firstDifference(const Samples &a, const Samples &b) {
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a[i] != b[i]) return "sample " + std::to_string(i) + ": " + std::to_string(a[i]) + " vs " + std::to_string(b[i]);
    }
    return "sizes " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
}

// ---- G.726 ----

class G726Rate : public testing::TestWithParam<int32_t> {};

TEST_P(G726Rate, DecodesLibavcodecStreamSampleForSample) {
    const int32_t bits = GetParam();
    const Bytes stream = joined(avEncode("g726le", speech(), bits));
    ASSERT_EQ(test::kSpeechSamples * bits / 8, stream.size());
    AvDecoder reference("g726le", bits);
    ASSERT_TRUE(reference.ok());
    const Samples theirs = reference.decode(stream);
    const Samples ours = ourDecoding(stream, 3, bits);
    ASSERT_EQ(test::kSpeechSamples, theirs.size());
    EXPECT_TRUE(ours == theirs) << firstDifference(ours, theirs);
}

TEST_P(G726Rate, EncodesLibavcodecBytes) {
    const int32_t bits = GetParam();
    const Bytes theirs = joined(avEncode("g726le", speech(), bits));
    const Bytes ours = ourEncoding(encodeModeOf(bits), speech());
    ASSERT_EQ(theirs.size(), ours.size());
    const auto mismatch = std::mismatch(ours.begin(), ours.end(), theirs.begin());
    EXPECT_TRUE(mismatch.first == ours.end()) << "first differing byte " << (mismatch.first - ours.begin());
}

// The big-endian packing holds the same codes: unpacked from the most significant bit and
// repacked from the least, it is our stream.
TEST_P(G726Rate, BigEndianCodesRepackedAgree) {
    const int32_t bits = GetParam();
    const Bytes msbFirst = joined(avEncode("g726", speech(), bits));
    Bytes repacked;
    uint32_t in = 0, out = 0;
    int32_t inHeld = 0, outHeld = 0;
    for (uint8_t byte : msbFirst) {
        in = in << 8 | byte;
        inHeld += 8;
        while (inHeld >= bits) {
            inHeld -= bits;
            out |= ((in >> inHeld) & ((1u << bits) - 1)) << outHeld;
            outHeld += bits;
            while (outHeld >= 8) {
                repacked.push_back(static_cast<uint8_t>(out));
                out >>= 8;
                outHeld -= 8;
            }
        }
    }
    EXPECT_TRUE(repacked == ourEncoding(encodeModeOf(bits), speech()));
}

INSTANTIATE_TEST_SUITE_P(Rates, G726Rate, testing::Values(2, 3, 4, 5),
                         [](const testing::TestParamInfo<int32_t> &info) {
                             return std::to_string(info.param * 8) + "k";
                         });

// ---- G.711 ----

struct Law {
    const char *name;
    const char *reference;
    uint8_t codec;
    int32_t encodeMode;
    // Inputs where libavcodec's encoder differs, in contiguous bands: one just above each
    // segment start where the step grows (mu-law 7, A-law 6 per sign), 4 to 128 inputs wide.
    size_t bands;
    size_t narrowestBand;  // inputs
    size_t widestBand;
};

class G711Law : public testing::TestWithParam<Law> {};

Samples decodeCodes(uint8_t codec, const Bytes &codes) {
    alignas(8) uint8_t state[QO_VOICE_STATE_BYTES];
    EXPECT_EQ(QO_VOICE_OK, QO_VOICE_DecReset(state, QO_VOICE_DECODE_G711));
    Samples out;
    int16_t pcm[QO_VOICE_MAX_SAMPLES];
    for (size_t at = 0; at < codes.size(); at += 2) {
        const uint8_t frame[6] = {codec, 8, 1, 0, codes[at], codes[at + 1]};
        int32_t count = 0;
        EXPECT_EQ(QO_VOICE_OK, QO_VOICE_DecodeFrame(state, frame, pcm, &count));
        out.insert(out.end(), pcm, pcm + count);
    }
    return out;
}

TEST_P(G711Law, EveryCodeExpandsAsLibavcodec) {
    const Law &law = GetParam();
    Bytes codes(256);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i);
    AvDecoder reference(law.reference, 8);
    ASSERT_TRUE(reference.ok());
    const Samples theirs = reference.decode(codes);
    const Samples ours = decodeCodes(law.codec, codes);
    EXPECT_TRUE(ours == theirs) << firstDifference(ours, theirs);
}

// libavcodec's encoder picks the nearest expanded level; G.711's decision values put the inputs
// just above a segment's start into that segment's first interval, whose level lies further up,
// although the last level of the segment below is nearer. The two agree everywhere else.
TEST_P(G711Law, EncodesAsLibavcodecExceptJustAboveSegmentStarts) {
    const Law &law = GetParam();
    Samples every(65536);
    for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<int16_t>(static_cast<int32_t>(i) - 32768);
    const Bytes theirs = joined(avEncode(law.reference, every, 8));
    ASSERT_EQ(every.size(), theirs.size());
    alignas(8) uint8_t state[QO_VOICE_STATE_BYTES];
    ASSERT_EQ(QO_VOICE_OK, QO_VOICE_EncReset(state, law.encodeMode));
    Bytes ours;
    uint8_t frame[QO_VOICE_MAX_FRAME_BYTES];
    for (size_t at = 0; at < every.size(); at += 256) {
        ASSERT_EQ(QO_VOICE_OK, QO_VOICE_EncodeFrame(state, every.data() + at, frame, 256));
        ours.insert(ours.end(), frame + 4, frame + 4 + 256);
    }
    // Segment and interval of a code, and its sign.
    const uint8_t invert = law.codec == 1 ? 0xFF : 0x55;
    auto segment = [&](uint8_t code) { return ((code ^ invert) >> 4) & 7; };
    auto interval = [&](uint8_t code) { return (code ^ invert) & 0x0F; };
    auto sign = [&](uint8_t code) { return (code ^ invert) & 0x80; };
    std::vector<size_t> widths;
    for (size_t i = 0; i < every.size(); ++i) {
        if (ours[i] == theirs[i]) continue;
        if (i == 0 || ours[i - 1] == theirs[i - 1]) widths.push_back(0);
        ++widths.back();
        ASSERT_EQ(sign(ours[i]), sign(theirs[i])) << "input " << every[i];
        ASSERT_EQ(0, interval(ours[i])) << "input " << every[i];
        ASSERT_EQ(15, interval(theirs[i])) << "input " << every[i];
        ASSERT_EQ(segment(ours[i]), segment(theirs[i]) + 1) << "input " << every[i];
    }
    ASSERT_FALSE(widths.empty());
    EXPECT_EQ(law.bands, widths.size());
    EXPECT_EQ(law.narrowestBand, *std::min_element(widths.begin(), widths.end()));
    EXPECT_EQ(law.widestBand, *std::max_element(widths.begin(), widths.end()));
}

INSTANTIATE_TEST_SUITE_P(Laws, G711Law,
                         testing::Values(Law{"Mulaw", "pcm_mulaw", 1, QO_VOICE_ENCODE_MULAW, 14, 4, 128},
                                         Law{"Alaw", "pcm_alaw", 2, QO_VOICE_ENCODE_ALAW, 12, 4, 128}),
                         [](const testing::TestParamInfo<Law> &info) { return info.param.name; });

// ---- IMA ADPCM ----

// A frame of one adpcm_ima_qt block: its header's sample and index, then its 32 code bytes.
Bytes imaFrameOfBlock(const Bytes &block) {
    const uint16_t header = static_cast<uint16_t>(block[0] << 8 | block[1]);
    const uint16_t first = header & 0xFF80;
    Bytes frame{static_cast<uint8_t>(first), static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(header & 0x7F), 0};
    frame.insert(frame.end(), block.begin() + 2, block.end());
    return frame;
}

TEST(ImaFrame, DecodesEveryQuickTimeBlockOfSpeechAsLibavcodec) {
    const std::vector<Bytes> blocks = avEncode("adpcm_ima_qt", speech(), 4);
    ASSERT_EQ(test::kSpeechSamples / 64, blocks.size());
    AvDecoder reference("adpcm_ima_qt", 4);
    ASSERT_TRUE(reference.ok());
    size_t differing = 0;
    for (const Bytes &block : blocks) {
        ASSERT_EQ(34u, block.size());
        const Samples theirs = reference.decode(block, true);
        ASSERT_EQ(64u, theirs.size());
        const Bytes frame = imaFrameOfBlock(block);
        Samples ours(65);
        int32_t count = 0;
        ASSERT_TRUE(DecodeImaFrame(frame.data(), frame.size(), ours.data(), &count));
        ASSERT_EQ(65, count);
        differing += !std::equal(theirs.begin(), theirs.end(), ours.begin() + 1);
    }
    EXPECT_EQ(0u, differing);
}

TEST(ImaFrame, FirstSampleThenOneSamplePerCode) {
    // Code 7 at step 7 adds 0 + 7 + 3 + 1 and moves the index to 8 (step 16); code 0 then adds 2.
    const uint8_t small[5] = {0, 0, 0, 0, 0x07};
    int16_t pcm[3] = {};
    int32_t count = 0;
    ASSERT_TRUE(DecodeImaFrame(small, sizeof small, pcm, &count));
    EXPECT_EQ(3, count);
    EXPECT_EQ((Samples{0, 11, 13}), Samples(pcm, pcm + 3));

    // Saturation at both ends: code 7 from 32767 at the largest step (then code 8 steps down by
    // an eighth), code 15 from -32768.
    const uint8_t top[5] = {0xFF, 0x7F, 88, 0, 0x87};
    const uint8_t bottom[5] = {0x00, 0x80, 88, 0, 0x0F};
    ASSERT_TRUE(DecodeImaFrame(top, 5, pcm, &count));
    EXPECT_EQ((Samples{32767, 32767, 32767 - (32767 >> 3)}), Samples(pcm, pcm + 3));
    ASSERT_TRUE(DecodeImaFrame(bottom, 5, pcm, &count));
    EXPECT_EQ(-32768, pcm[1]);
}

TEST(ImaFrame, LengthAndIndexLimits) {
    struct Case {
        size_t length;
        uint8_t index;
        bool accepted;
    };
    const Case cases[] = {{3, 0, false},  {4, 0, true},     {260, 0, true},  {2052, 88, true},
                          {2053, 0, false}, {36, 89, false}, {36, 255, false}};
    for (const Case &c : cases) {
        // Exactly sized blocks, so a read past the frame or a write past 1 + 2 x codes faults.
        std::unique_ptr<uint8_t[]> frame(new uint8_t[c.length]());
        frame[2] = c.index;
        const size_t room = c.length >= 4 ? 1 + 2 * (c.length - 4) : 1;
        std::unique_ptr<int16_t[]> pcm(new int16_t[room]);
        int32_t count = -7;
        EXPECT_EQ(c.accepted, DecodeImaFrame(frame.get(), c.length, pcm.get(), &count)) << c.length;
        EXPECT_EQ(c.accepted ? static_cast<int32_t>(room) : -7, count) << c.length;
    }
    int16_t pcm[65];
    int32_t count = 0;
    const Bytes frame(36);
    EXPECT_FALSE(DecodeImaFrame(nullptr, 36, pcm, &count));
    EXPECT_FALSE(DecodeImaFrame(frame.data(), 36, nullptr, &count));
    EXPECT_FALSE(DecodeImaFrame(frame.data(), 36, pcm, nullptr));
}

// ---- The engine's contract ----

struct State {
    alignas(8) uint8_t bytes[QO_VOICE_STATE_BYTES] = {};
};

State encoderState(int32_t mode) {
    State s;
    EXPECT_EQ(QO_VOICE_OK, QO_VOICE_EncReset(s.bytes, mode));
    return s;
}
State decoderState(int32_t mode) {
    State s;
    EXPECT_EQ(QO_VOICE_OK, QO_VOICE_DecReset(s.bytes, mode));
    return s;
}

Samples ramp(size_t n) {
    Samples pcm(n);
    for (size_t i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>((i * 1237) % 20000 - 10000);
    return pcm;
}

TEST(VoiceEngine, ResetsKnowOnlyTheirDirectionsModes) {
    State s;
    for (int32_t mode : {16, 17, 36, 38, 40, 42}) EXPECT_EQ(QO_VOICE_OK, QO_VOICE_EncReset(s.bytes, mode)) << mode;
    for (int32_t mode : {0, 1, 3, 15, 18, 37, 39, 41, 43, -1}) {
        EXPECT_EQ(QO_VOICE_BAD_ARGUMENT, QO_VOICE_EncReset(s.bytes, mode)) << mode;
    }
    for (int32_t mode : {1, 3}) EXPECT_EQ(QO_VOICE_OK, QO_VOICE_DecReset(s.bytes, mode)) << mode;
    for (int32_t mode : {0, 2, 4, 16, 36, 40, -1}) EXPECT_EQ(QO_VOICE_BAD_ARGUMENT, QO_VOICE_DecReset(s.bytes, mode)) << mode;
    EXPECT_EQ(QO_VOICE_BAD_ARGUMENT, QO_VOICE_EncReset(nullptr, 40));
    EXPECT_EQ(QO_VOICE_BAD_ARGUMENT, QO_VOICE_DecReset(nullptr, 1));
}

// A state must have been reset for the direction it is used in; a refused reset leaves none.
TEST(VoiceEngine, StatesRefuseTheOtherDirectionAndNoReset) {
    const Samples pcm = ramp(320);
    uint8_t frame[QO_VOICE_MAX_FRAME_BYTES];
    ASSERT_EQ(QO_VOICE_OK, QO_VOICE_EncodeFrame(encoderState(40).bytes, pcm.data(), frame, 320));
    State refused = decoderState(3);
    EXPECT_EQ(QO_VOICE_BAD_ARGUMENT, QO_VOICE_DecReset(refused.bytes, 2));
    struct Case {
        const char *name;
        State state;
    };
    const Case encoders[] = {{"zeroed", State{}}, {"decoder", decoderState(3)}, {"refused reset", refused}};
    for (Case c : encoders) {
        EXPECT_EQ(QO_VOICE_BAD_ARGUMENT, QO_VOICE_EncodeFrame(c.state.bytes, pcm.data(), frame, 320)) << c.name;
    }
    const Case decoders[] = {{"zeroed", State{}}, {"encoder", encoderState(40)}, {"refused reset", refused}};
    for (Case c : decoders) {
        int16_t out[QO_VOICE_MAX_SAMPLES];
        int32_t count = 99;
        EXPECT_EQ(QO_VOICE_BAD_ARGUMENT, QO_VOICE_DecodeFrame(c.state.bytes, frame, out, &count)) << c.name;
        EXPECT_EQ(0, count) << c.name;
    }
}

TEST(VoiceEngine, NullArguments) {
    const Samples pcm = ramp(320);
    uint8_t frame[QO_VOICE_MAX_FRAME_BYTES];
    State enc = encoderState(40);
    EXPECT_EQ(QO_VOICE_BAD_ARGUMENT, QO_VOICE_EncodeFrame(nullptr, pcm.data(), frame, 320));
    EXPECT_EQ(QO_VOICE_BAD_ARGUMENT, QO_VOICE_EncodeFrame(enc.bytes, nullptr, frame, 320));
    EXPECT_EQ(QO_VOICE_BAD_ARGUMENT, QO_VOICE_EncodeFrame(enc.bytes, pcm.data(), nullptr, 320));
    ASSERT_EQ(QO_VOICE_OK, QO_VOICE_EncodeFrame(enc.bytes, pcm.data(), frame, 320));
    State dec = decoderState(3);
    int16_t out[QO_VOICE_MAX_SAMPLES];
    int32_t count = 99;
    EXPECT_EQ(QO_VOICE_BAD_ARGUMENT, QO_VOICE_DecodeFrame(nullptr, frame, out, &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(QO_VOICE_BAD_ARGUMENT, QO_VOICE_DecodeFrame(dec.bytes, nullptr, out, &count));
    EXPECT_EQ(QO_VOICE_BAD_ARGUMENT, QO_VOICE_DecodeFrame(dec.bytes, frame, nullptr, &count));
    EXPECT_EQ(QO_VOICE_BAD_ARGUMENT, QO_VOICE_DecodeFrame(dec.bytes, frame, out, nullptr));
    EXPECT_EQ(QO_VOICE_OK, QO_VOICE_DecodeFrame(dec.bytes, frame, out, &count));
    EXPECT_EQ(320, count);
}

// Header, sizes and the round trip per encoding mode, and the counts each mode cannot frame.
TEST(VoiceEngine, SampleCountsPerMode) {
    struct Case {
        int32_t mode;
        uint8_t codec, bits;
        int32_t frameBytesFor320;
        int32_t largest;              // the most samples one frame takes
        std::vector<int32_t> refused;  // counts that give -3
    };
    const Case cases[] = {
        {16, 1, 8, 324, 510, {0, -1, 321, 512, 2040, INT32_MAX}},
        {17, 2, 8, 324, 510, {0, 1, 511, 512, INT32_MIN}},
        {36, 3, 2, 84, 2040, {0, 4, 2044, 2048, 4080, INT32_MAX}},
        {38, 3, 3, 124, 1360, {0, 8, 1352, 1376, 2040}},
        {40, 3, 4, 164, 1020, {0, 2, 1022, 1024}},
        {42, 3, 5, 204, 816, {0, 8, 320 + 8, 832, 2040}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        const Samples pcm = ramp(static_cast<size_t>(c.largest));
        for (int32_t samples : {kFrameSamples, c.largest}) {
            State enc = encoderState(c.mode);
            const int32_t frameBytes = 4 + samples * c.bits / 8;
            // Exactly sized blocks: the encoder writes no more than the frame, the decoder reads
            // and writes no more than the frame and its samples.
            std::unique_ptr<uint8_t[]> frame(new uint8_t[static_cast<size_t>(frameBytes)]);
            ASSERT_EQ(QO_VOICE_OK, QO_VOICE_EncodeFrame(enc.bytes, pcm.data(), frame.get(), samples));
            EXPECT_EQ(c.codec, frame[0]);
            EXPECT_EQ(c.bits, frame[1]);
            EXPECT_EQ(frameBytes, 4 + 2 * frame[2]);
            EXPECT_EQ(0, frame[3]);
            if (samples == kFrameSamples) {
                EXPECT_EQ(c.frameBytesFor320, frameBytes);
            }
            State dec = decoderState(c.codec == 3 ? 3 : 1);
            std::unique_ptr<int16_t[]> out(new int16_t[static_cast<size_t>(samples)]);
            int32_t count = 0x7FFF0000;
            ASSERT_EQ(QO_VOICE_OK, QO_VOICE_DecodeFrame(dec.bytes, frame.get(), out.get(), &count));
            EXPECT_EQ(samples, count);
        }
        for (int32_t samples : c.refused) {
            State enc = encoderState(c.mode);
            uint8_t frame[QO_VOICE_MAX_FRAME_BYTES] = {0xAA};
            EXPECT_EQ(QO_VOICE_BAD_COUNT, QO_VOICE_EncodeFrame(enc.bytes, pcm.data(), frame, samples)) << samples;
            EXPECT_EQ(0xAA, frame[0]) << samples;
        }
    }
}

// The G.711 round trip keeps what the laws keep: an encoded frame decodes to the standard levels.
TEST(VoiceEngine, G711RoundTripIsTheLawsLevels) {
    for (const auto &[mode, codec] : {std::pair<int32_t, uint8_t>{16, 1}, {17, 2}}) {
        const Samples pcm = ramp(510);
        uint8_t frame[QO_VOICE_MAX_FRAME_BYTES];
        ASSERT_EQ(QO_VOICE_OK, QO_VOICE_EncodeFrame(encoderState(mode).bytes, pcm.data(), frame, 510));
        int16_t out[QO_VOICE_MAX_SAMPLES];
        int32_t count = 0;
        ASSERT_EQ(QO_VOICE_OK, QO_VOICE_DecodeFrame(decoderState(1).bytes, frame, out, &count));
        ASSERT_EQ(510, count);
        const Samples again = decodeCodes(codec, Bytes(frame + 4, frame + 4 + 510));
        EXPECT_TRUE(Samples(out, out + 510) == again);
        for (int32_t i = 0; i < 510; ++i) {
            // Levels lie within half a step of the input: at most 1/32 of it plus the smallest step.
            EXPECT_LE(std::abs(out[i] - pcm[static_cast<size_t>(i)]), std::abs(pcm[static_cast<size_t>(i)]) / 16 + 16)
                << mode << " sample " << i;
        }
    }
}

TEST(VoiceEngine, DamagedHeaders) {
    struct Case {
        int32_t mode;
        uint8_t header[3];
        int32_t result, samples;
    };
    const Case cases[] = {
        {1, {1, 8, 1}, QO_VOICE_OK, 2},       {1, {2, 8, 255}, QO_VOICE_OK, 510},
        {1, {3, 8, 1}, QO_VOICE_BAD_FRAME, 0}, {1, {0, 8, 1}, QO_VOICE_BAD_FRAME, 0},
        {1, {1, 4, 1}, QO_VOICE_BAD_FRAME, 0}, {1, {1, 8, 0}, QO_VOICE_BAD_FRAME, 0},
        {3, {3, 2, 255}, QO_VOICE_OK, 2040},   {3, {3, 3, 1}, QO_VOICE_OK, 5},
        {3, {3, 5, 1}, QO_VOICE_OK, 3},        {3, {3, 4, 1}, QO_VOICE_OK, 4},
        {3, {1, 4, 1}, QO_VOICE_BAD_FRAME, 0}, {3, {3, 1, 1}, QO_VOICE_BAD_FRAME, 0},
        {3, {3, 6, 1}, QO_VOICE_BAD_FRAME, 0}, {3, {3, 8, 1}, QO_VOICE_BAD_FRAME, 0},
        {3, {3, 0, 1}, QO_VOICE_BAD_FRAME, 0}, {3, {3, 4, 0}, QO_VOICE_BAD_FRAME, 0},
    };
    for (const Case &c : cases) {
        // A refused header is read no further than its 4 bytes; an accepted one exactly to its end.
        const size_t length = c.result == QO_VOICE_OK ? 4 + 2u * c.header[2] : 4;
        std::unique_ptr<uint8_t[]> frame(new uint8_t[length]());
        std::memcpy(frame.get(), c.header, 3);
        frame[3] = 0x5A;  // ignored
        int16_t out[QO_VOICE_MAX_SAMPLES];
        int32_t count = -1;
        EXPECT_EQ(c.result, QO_VOICE_DecodeFrame(decoderState(c.mode).bytes, frame.get(), out, &count))
            << int(c.header[0]) << "/" << int(c.header[1]) << "/" << int(c.header[2]);
        EXPECT_EQ(c.samples, count);
    }
}

// A G.726 decoder keeps its adaptation from frame to frame at one rate and starts afresh when
// the rate changes.
TEST(VoiceEngine, G726RateChangeResetsTheDecoder) {
    const Samples pcm = ramp(640);
    auto encoded = [&](int32_t mode, size_t at) {
        Bytes frame(QO_VOICE_MAX_FRAME_BYTES);
        EXPECT_EQ(QO_VOICE_OK, QO_VOICE_EncodeFrame(encoderState(mode).bytes, pcm.data() + at, frame.data(), 320));
        return frame;
    };
    const Bytes at32 = encoded(40, 0), at16 = encoded(36, 320), other16 = encoded(36, 0);
    auto decodeAfter = [&](const Bytes *first, const Bytes &second) {
        State dec = decoderState(3);
        int16_t out[QO_VOICE_MAX_SAMPLES];
        int32_t count = 0;
        if (first != nullptr) {
            EXPECT_EQ(QO_VOICE_OK, QO_VOICE_DecodeFrame(dec.bytes, first->data(), out, &count));
        }
        EXPECT_EQ(QO_VOICE_OK, QO_VOICE_DecodeFrame(dec.bytes, second.data(), out, &count));
        return Samples(out, out + count);
    };
    const Samples fresh = decodeAfter(nullptr, at16);
    EXPECT_TRUE(decodeAfter(&at32, at16) == fresh);
    EXPECT_FALSE(decodeAfter(&other16, at16) == fresh);
}

// The engine copies its state in and out, so an area at any address serves.
TEST(VoiceEngine, StateAtAnyAlignment) {
    const Samples pcm = ramp(320);
    alignas(8) uint8_t aligned[QO_VOICE_STATE_BYTES];
    alignas(8) uint8_t area[QO_VOICE_STATE_BYTES + 8];
    uint8_t expected[QO_VOICE_MAX_FRAME_BYTES], frame[QO_VOICE_MAX_FRAME_BYTES];
    ASSERT_EQ(QO_VOICE_OK, QO_VOICE_EncReset(aligned, 42));
    ASSERT_EQ(QO_VOICE_OK, QO_VOICE_EncReset(area + 3, 42));
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(QO_VOICE_OK, QO_VOICE_EncodeFrame(aligned, pcm.data(), expected, 320));
        ASSERT_EQ(QO_VOICE_OK, QO_VOICE_EncodeFrame(area + 3, pcm.data(), frame, 320));
        EXPECT_EQ(0, std::memcmp(expected, frame, 204));
    }
}

}  // namespace
}  // namespace kalmo
