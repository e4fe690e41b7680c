// File-playback pacing against the audio player's clock: with the audio device's clock running
// 5 % slow, exact or 5 % fast, the video stays within 200 ms of the audio (unsynced it would
// drift 400 ms in 8 s); when the audio ends early the video still shows every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "channel/ch_decoder.h"
#include "codecs/audio_player/player_host.h"
#include "codecs/voice/qo_voice.h"
#include "common/eventually.h"
#include "platform/wave_host.h"
#include "streamgen/streamgen.h"

namespace kalmo {
namespace {

namespace sg = streamgen;
namespace wave_host = platform::wave_host;

constexpr uint64_t kVideoUs = 40000;  // 25 fps
constexpr uint64_t kAudioUs = 20000;  // 160 samples a frame
constexpr size_t kMaxQueued = 10;

struct Clip {
    std::vector<uint8_t> stream;
    sg::FramedSummary summary;
};

const Clip &clip() {
    static const Clip c = [] {
        Clip made;
        sg::VideoOptions video;
        video.width = 176;
        video.height = 144;
        video.frames = 200;
        video.gop = 25;
        std::vector<sg::AccessUnit> units;
        std::string error;
        EXPECT_TRUE(sg::EncodeSegments({video}, &units, &error)) << error;
        EXPECT_TRUE(sg::WriteFramedStream(units, sg::FramingOptions{}, &made.stream, &made.summary));
        return made;
    }();
    return c;
}

// One 32 kbit/s G.726 frame of a tone per 20 ms.
std::vector<uint8_t> audioFrame(void *state, uint64_t index) {
    int16_t pcm[160];
    for (int i = 0; i < 160; ++i) pcm[i] = static_cast<int16_t>(6000 * std::sin(0.2 * double(index * 160 + i)));
    std::vector<uint8_t> frame(QO_VOICE_MAX_FRAME_BYTES);
    EXPECT_EQ(0, QO_VOICE_EncodeFrame(state, pcm, frame.data(), 160));
    frame.resize(4 + 2u * frame[2]);
    return frame;
}

struct Playback {
    uint64_t shown = 0;
    std::vector<audio_player::AvPair> pairs;
};

// Plays the clip as the file reader feeds a channel: frames in timestamp order, at most ten
// video frames queued, audio frames up to audioEndUs.
Playback play(int32_t skewPpm, uint64_t audioEndUs) {
    wave_host::reset();
    EXPECT_TRUE(wave_host::setClockSkew(skewPpm));
    CChDecoder decoder;
    decoder.SetStreamType(0x1000207, 0);
    EXPECT_EQ(0u, decoder.Start(nullptr, 0));
    EXPECT_EQ(0u, decoder.OpenSound());
    decoder.Step(1);  // forward: the pacing consults the audio clock
    alignas(8) uint8_t state[QO_VOICE_STATE_BYTES];
    QO_VOICE_EncReset(state, QO_VOICE_ENCODE_G726_32K);
    uint64_t audioIndex = 0;
    for (const sg::FramedPicture &p : clip().summary.pictures) {
        while (decoder.VideoQueue().Count() >= kMaxQueued) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (; audioIndex * kAudioUs < std::min(p.timestampUs + kVideoUs, audioEndUs); ++audioIndex) {
            const std::vector<uint8_t> frame = audioFrame(state, audioIndex);
            decoder.InputAudioFrame(frame.data(), static_cast<uint32_t>(frame.size()), 2, audioIndex * kAudioUs);
        }
        const uint8_t *bytes = clip().stream.data() + p.offset;
        const uint32_t tag = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
        decoder.VideoQueue().Put(bytes, static_cast<uint32_t>(p.length), tag, p.timestampUs);
        decoder.PostMessage(kMsgDecode);
    }
    EXPECT_TRUE(test::eventually([&] { return decoder.GetStats().picturesShown >= clip().summary.pictures.size(); }));
    Playback run;
    run.shown = decoder.GetStats().picturesShown;
    const uint32_t device = decoder.AudioDevice();
    std::vector<audio_player::AvPair> chunk(1024);
    for (int32_t n; (n = audio_player::TakeAvPairs(device, chunk.data(), 1024)) > 0;) {
        run.pairs.insert(run.pairs.end(), chunk.begin(), chunk.begin() + n);
    }
    decoder.Stop();
    wave_host::reset();
    return run;
}

TEST(AvSync, VideoFollowsTheAudioClock) {
    for (int32_t skew : {-50000, 0, 50000}) {
        SCOPED_TRACE(skew);
        const Playback run = play(skew, UINT64_MAX);
        EXPECT_EQ(200u, run.shown);
        int64_t worst = 0;
        size_t checked = 0;
        for (const audio_player::AvPair &pair : run.pairs) {
            if (pair.videoUs < 1000000 || pair.audioUs == 0) continue;
            worst = std::max<int64_t>(worst, std::llabs(static_cast<int64_t>(pair.videoUs - pair.audioUs)));
            ++checked;
        }
        EXPECT_GT(checked, 100u);
        EXPECT_LE(worst, 200000) << "after " << checked << " pairs";
    }
}

TEST(AvSync, VideoGoesOnWhenTheAudioEnds) {
    const Playback run = play(0, 3000000);
    EXPECT_EQ(200u, run.shown);
    ASSERT_FALSE(run.pairs.empty());
    size_t late = 0;
    for (const audio_player::AvPair &pair : run.pairs) {
        if (pair.videoUs < 3500000) continue;
        ++late;
        EXPECT_EQ(0u, pair.audioUs) << "video at " << pair.videoUs;
    }
    EXPECT_GT(late, 50u);
}

}  // namespace
}  // namespace kalmo
