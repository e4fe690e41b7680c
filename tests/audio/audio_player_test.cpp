// Audio decoder and player: handles, the three codec kinds as heard on the wave output, volume,
// mute, stop, clear, queue limits and the presentation clock.
#include "codecs/audio_player/qo_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "codecs/audio_player/player_host.h"
#include "codecs/voice/ima_adpcm.h"
#include "codecs/voice/qo_voice.h"
#include "common/eventually.h"
#include "platform/wave_host.h"

namespace kalmo {
namespace {

using audio_player::DeviceOfPlayer;
using test::eventually;
namespace wave_host = platform::wave_host;

// Encoded test signals go into the player through its C-style entry points, and the checks read
// back what the virtual wave output played, the queue length and the clock positions. encode()
// runs a signal through the voice codec and keeps both the bytes to feed and the samples to
// expect. The fixture resets the wave host around a test and closes the handles that open()
// recorded. Playback runs on while a test waits, so results that depend on it are polled with
// eventually().
std::vector<int16_t> tone(size_t n, int32_t period = 40, int32_t amplitude = 9000) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i) {
        // A rising sawtooth: with the defaults, i = 0 gives (0 - 40) * 9000 / 40 = -9000, i = 20
        // gives 0 and i = 39 gives 8550, then it drops back to -9000.
        s[i] = static_cast<int16_t>(((static_cast<int32_t>(i % period) * 2 - period) * amplitude) / period);
    }
    return s;
}

// Voice frames of 160 samples each, back to back, and what the engine decodes of them.
struct Encoded {
    std::vector<uint8_t> bytes;
    std::vector<int16_t> decoded;
};
// One encoder and one decoder state serve the whole signal, so what an adaptive codec carries from
// frame to frame is kept. Samples past the last full 160 are left out: 1600 samples give ten
// frames, 170 would give one.
Encoded encode(const std::vector<int16_t> &pcm, int32_t encodeMode, int32_t decodeMode) {
    alignas(8) uint8_t enc[QO_VOICE_STATE_BYTES], dec[QO_VOICE_STATE_BYTES];
    QO_VOICE_EncReset(enc, encodeMode);
    QO_VOICE_DecReset(dec, decodeMode);
    Encoded e;
    for (size_t at = 0; at + 160 <= pcm.size(); at += 160) {
        uint8_t frame[QO_VOICE_MAX_FRAME_BYTES];
        EXPECT_EQ(0, QO_VOICE_EncodeFrame(enc, pcm.data() + at, frame, 160));
        // Byte 2 of the frame counts 16-bit words after the 4 header bytes, so a value of 80 means
        // 4 + 160 = 164 bytes.
        const size_t length = 4 + 2u * frame[2];
        e.bytes.insert(e.bytes.end(), frame, frame + length);
        int16_t out[QO_VOICE_MAX_SAMPLES];
        int32_t count = 0;
        EXPECT_EQ(0, QO_VOICE_DecodeFrame(dec, frame, out, &count));
        e.decoded.insert(e.decoded.end(), out, out + count);
    }
    return e;
}

class AudioPlayerTest : public ::testing::Test {
protected:
    void SetUp() override { wave_host::reset(); }
    void TearDown() override {
        for (QO_AUDIO_HANDLE h : m_open) QO_AUDIO_CloseAudioDecoder(h);
        wave_host::reset();
    }
    QO_AUDIO_HANDLE open(uintptr_t param, int32_t mode) {
        const QO_AUDIO_HANDLE h = QO_AUDIO_OpenAudioDecoder(param, mode);
        if (h != 0) m_open.push_back(h);
        return h;
    }
    // Everything heard so far, with the leading silence cut off.
    static std::vector<int16_t> heard(uint32_t device) {
        std::vector<int16_t> all;
        std::vector<int16_t> chunk(8000);
        for (int32_t n; (n = wave_host::readPlayed(device, chunk.data(), 8000)) > 0;) {
            all.insert(all.end(), chunk.begin(), chunk.begin() + n);
        }
        // If nothing but zeros was played, first is the end and the result is empty, which the
        // mute test relies on.
        auto first = std::find_if(all.begin(), all.end(), [](int16_t s) { return s != 0; });
        return std::vector<int16_t>(first, all.end());
    }
    std::vector<QO_AUDIO_HANDLE> m_open;
};

TEST_F(AudioPlayerTest, UnknownZeroAndClosedHandlesDoNothing) {
    const QO_AUDIO_HANDLE closed = QO_AUDIO_OpenAudioDecoder(0, 0);
    ASSERT_NE(0u, closed);
    ASSERT_EQ(0, QO_AUDIO_CloseAudioDecoder(closed));
    const uint8_t frame[8] = {};
    for (QO_AUDIO_HANDLE h : {QO_AUDIO_HANDLE{0}, closed, closed + 1000}) {
        EXPECT_EQ(-1, QO_AUDIO_CloseAudioDecoder(h));
        EXPECT_EQ(-1, QO_AUDIO_InputAudioBuffer(h, frame, 8, 3, 0, 0));
        EXPECT_EQ(-1, QO_AUDIO_AudioDecSetVolume(h, 100));
        EXPECT_EQ(-1, QO_AUDIO_SetMuteAudio(h, 1));
        EXPECT_EQ(-1, QO_AUDIO_StopFileAudio(h, 1));
        EXPECT_EQ(-1, QO_AUDIO_AudioDecClear(h));
        EXPECT_EQ(-1, QO_AUDIO_ClearAudioFrames(h, 0, 1, 10, 0, 0));
        EXPECT_EQ(-1, QO_AUDIO_AudioDecGetFrames(h));
        EXPECT_EQ(-1, QO_AUDIO_SetPts(h, 1, 0, 2, 0));
        // Starting at 7 shows that GetPts writes zeros even when it returns -1.
        uint64_t first = 7, second = 7;
        EXPECT_EQ(-1, QO_AUDIO_GetPts(h, &first, &second));
        EXPECT_EQ(0u, first);
        EXPECT_EQ(0u, second);
    }
    const QO_AUDIO_HANDLE next = open(0, 0);
    EXPECT_GT(next, closed);  // never reused
    ASSERT_TRUE(wave_host::setOpenFailures(1));
    EXPECT_EQ(0u, QO_AUDIO_OpenAudioDecoder(0, 0));
}

TEST_F(AudioPlayerTest, EachKindPlaysItsDecodedSamplesAtTheVolume) {
    const std::vector<int16_t> pcm = tone(1600);
    std::vector<uint8_t> ima(4 + 400);
    ima[0] = 0x10;
    ima[2] = 40;
    // The bytes need not be real audio, as the samples to expect come from DecodeImaFrame on the
    // same bytes. The product wraps at 256: i = 7 gives 259, stored as 3.
    for (size_t i = 4; i < ima.size(); ++i) ima[i] = static_cast<uint8_t>(i * 37);
    std::vector<int16_t> imaDecoded(kImaMaxFrameSamples);
    int32_t imaCount = 0;
    ASSERT_TRUE(DecodeImaFrame(ima.data(), ima.size(), imaDecoded.data(), &imaCount));
    imaDecoded.resize(static_cast<size_t>(imaCount));
    const Encoded g726 = encode(pcm, QO_VOICE_ENCODE_G726_32K, QO_VOICE_DECODE_G726);
    const Encoded g711 = encode(pcm, QO_VOICE_ENCODE_ALAW, QO_VOICE_DECODE_G711);
    struct Case {
        const char *name;
        int32_t kind;
        const std::vector<uint8_t> *bytes;
        const std::vector<int16_t> *decoded;
    } cases[] = {{"G.726", QO_AUDIO_KIND_G726, &g726.bytes, &g726.decoded},
                 {"G.711", QO_AUDIO_KIND_G711, &g711.bytes, &g711.decoded},
                 {"ADPCM", QO_AUDIO_KIND_ADPCM, &ima, &imaDecoded}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QO_AUDIO_HANDLE h = open(0, 0);
        ASSERT_NE(0u, h);
        ASSERT_EQ(0, QO_AUDIO_AudioDecSetVolume(h, 20000));
        ASSERT_EQ(0, QO_AUDIO_InputAudioBuffer(h, c.bytes->data(), static_cast<uint32_t>(c.bytes->size()), c.kind,
                                               0, 0));
        std::vector<int16_t> expected;
        // The expected scaling is s * volume / 65535, cut towards zero: 9000 becomes 2746, and
        // samples from -3 to 3 become 0. Leading zeros are therefore removed after scaling, to
        // line up with what heard() returns.
        for (int16_t s : *c.decoded) expected.push_back(static_cast<int16_t>(s * 20000 / 65535));
        while (!expected.empty() && expected.front() == 0) expected.erase(expected.begin());
        std::vector<int16_t> got;
        // Samples come in parts, which are joined across polls. The queue must be empty as well,
        // because the check after the damaged buffer takes a count of 0 to mean that nothing of it
        // was queued.
        ASSERT_TRUE(eventually([&] {
            const std::vector<int16_t> more = heard(DeviceOfPlayer(h));
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= expected.size() && QO_AUDIO_AudioDecGetFrames(h) == 0;
        }));
        ASSERT_GE(got.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
        // A damaged buffer is refused whole.
        std::vector<uint8_t> cut(c.bytes->begin(), c.bytes->end() - 1);
        if (c.kind != QO_AUDIO_KIND_ADPCM) {
            EXPECT_EQ(-1, QO_AUDIO_InputAudioBuffer(h, cut.data(), static_cast<uint32_t>(cut.size()), c.kind, 0, 0));
        }
        EXPECT_EQ(0, QO_AUDIO_AudioDecGetFrames(h));
    }
    const QO_AUDIO_HANDLE h = open(0, 0);
    EXPECT_EQ(-1, QO_AUDIO_InputAudioBuffer(h, g711.bytes.data(), 8, 4, 0, 0));  // no such kind
}

TEST_F(AudioPlayerTest, ClockFollowsTheTimeStampsAndStopsAtUnderruns) {
    const QO_AUDIO_HANDLE h = open(0, 0);
    const Encoded g711 = encode(tone(160), QO_VOICE_ENCODE_MULAW, QO_VOICE_DECODE_G711);
    uint64_t first = 1, second = 1;
    ASSERT_EQ(0, QO_AUDIO_GetPts(h, &first, &second));
    EXPECT_EQ(0u, first);  // nothing played yet
    constexpr uint64_t kStart = 5000000;
    for (int k = 0; k < 40; ++k) {
        // Time stamps a little off the running clock are replaced by it.
        const uint64_t ts = kStart + k * 20000 + (k % 3) * 1000;
        ASSERT_EQ(0, QO_AUDIO_InputAudioBuffer(h, g711.bytes.data(), static_cast<uint32_t>(g711.bytes.size()),
                                               QO_AUDIO_KIND_G711, static_cast<uint32_t>(ts),
                                               static_cast<uint32_t>(ts >> 32)));
    }
    ASSERT_TRUE(eventually([&] {
        QO_AUDIO_GetPts(h, &first, &second);
        return first > kStart;
    }));
    // Had the stamps been taken as given, the second buffer would end at 5041000 and leave a
    // remainder of 1000.
    EXPECT_EQ(0u, (first - kStart) % 20000);  // the end of a whole 20 ms buffer
    EXPECT_GE(second, first);
    EXPECT_LE(second, kStart + 40 * 20000);
    ASSERT_EQ(0, QO_AUDIO_SetPts(h, 123, 0, 456, 0));
    audio_player::AvPair pairs[4];
    ASSERT_EQ(1, audio_player::TakeAvPairs(DeviceOfPlayer(h), pairs, 4));
    EXPECT_EQ(123u, pairs[0].videoUs);
    // The audio half of the pair is not the 456 passed in, since first is already above 5000000;
    // it may have moved on since first was read.
    EXPECT_GE(pairs[0].audioUs, first);
    // Once the queue runs dry the positions are 0, so they never hold the video back.
    ASSERT_TRUE(eventually([&] {
        QO_AUDIO_GetPts(h, &first, &second);
        return QO_AUDIO_AudioDecGetFrames(h) == 0 && first == 0 && second == 0;
    }));
    // A time stamp 300 ms off restarts the clock there.
    const uint64_t jump = kStart + 10000000;
    for (int k = 0; k < 10; ++k) {
        const uint64_t ts = jump + k * 20000;
        QO_AUDIO_InputAudioBuffer(h, g711.bytes.data(), static_cast<uint32_t>(g711.bytes.size()), QO_AUDIO_KIND_G711,
                                  static_cast<uint32_t>(ts), static_cast<uint32_t>(ts >> 32));
    }
    ASSERT_TRUE(eventually([&] {
        QO_AUDIO_GetPts(h, &first, &second);
        // Running on from the old clock would give positions near 5800000, so one above jump,
        // which is 15000000, means that the new stamps were adopted.
        return first > jump;
    }));
    EXPECT_LE(first, jump + 10 * 20000);
}

TEST_F(AudioPlayerTest, MuteStopClearAndQueueLimits) {
    const Encoded g711 = encode(tone(160), QO_VOICE_ENCODE_MULAW, QO_VOICE_DECODE_G711);
    auto feed = [&](QO_AUDIO_HANDLE h, int frames) {
        for (int k = 0; k < frames; ++k) {
            const uint64_t ts = 1000000 + k * 20000;
            QO_AUDIO_InputAudioBuffer(h, g711.bytes.data(), static_cast<uint32_t>(g711.bytes.size()),
                                      QO_AUDIO_KIND_G711, static_cast<uint32_t>(ts), 0);
        }
    };
    const QO_AUDIO_HANDLE file = open(0, 0);
    const QO_AUDIO_HANDLE live = open(1, 1);
    feed(file, 300);
    feed(live, 300);
    // 300 frames exceed both limits. The file queue holds at most 256, and the lower bound of 250
    // leaves room for a few frames already taken for playing.
    EXPECT_LE(QO_AUDIO_AudioDecGetFrames(file), 256);
    EXPECT_GE(QO_AUDIO_AudioDecGetFrames(file), 250);
    EXPECT_LE(QO_AUDIO_AudioDecGetFrames(live), 25);  // 500 ms of 20 ms frames

    ASSERT_EQ(0, QO_AUDIO_SetMuteAudio(live, 1));
    uint64_t first = 0, second = 0;
    ASSERT_TRUE(eventually([&] {
        QO_AUDIO_GetPts(live, &first, &second);
        return first != 0;
    }));  // the clock runs while muted
    // heard() cuts leading zeros, so full silence gives an empty list and the loop does nothing; a
    // non-zero sample would come first in it and fail at once.
    for (int16_t s : heard(DeviceOfPlayer(live))) ASSERT_EQ(0, s);

    // Stopping with 1 drops the queue and refuses input until the call with 0 below.
    ASSERT_EQ(0, QO_AUDIO_StopFileAudio(file, 1));
    EXPECT_EQ(0, QO_AUDIO_AudioDecGetFrames(file));
    EXPECT_EQ(-1, QO_AUDIO_InputAudioBuffer(file, g711.bytes.data(), static_cast<uint32_t>(g711.bytes.size()),
                                            QO_AUDIO_KIND_G711, 0, 0));
    ASSERT_EQ(0, QO_AUDIO_StopFileAudio(file, 0));
    feed(file, 3);
    EXPECT_EQ(3, QO_AUDIO_AudioDecGetFrames(file));  // under the start threshold: all still queued
    // The three frames were counted just before and are too few to start playing, so the 0 that
    // follows comes from the clear.
    ASSERT_EQ(0, QO_AUDIO_AudioDecClear(file));
    EXPECT_EQ(0, QO_AUDIO_AudioDecGetFrames(file));
}

}  // namespace
}  // namespace kalmo
