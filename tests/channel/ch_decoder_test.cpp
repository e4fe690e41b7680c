// Channel decoder: thread life, start-up, messages and the relays that exist so far.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <thread>

#include "common/eventually.h"
#include "channel/ch_decoder.h"
#include "platform/wave_host.h"
#include "system/process_values.h"
#include "system/status.h"

using namespace kalmo;
using kalmo::test::eventually;

namespace {

TEST(ChDecoder, StopWithoutThreadChangesNothing) {
    CChDecoder decoder;
    ASSERT_TRUE(decoder.Valid());
    // Stop returns 0 when there was no thread to end and 1 when it ended one, as the next test
    // shows.
    EXPECT_EQ(0u, decoder.Stop());
    EXPECT_FALSE(decoder.IsRunning());
    EXPECT_FALSE(decoder.PostMessage(kMsgDecode));
}

TEST(ChDecoder, RunsFromStartUntilStop) {
    CChDecoder decoder;
    ASSERT_EQ(kStatusOk, decoder.Start(nullptr, 1));
    EXPECT_TRUE(decoder.IsRunning());  // no wait: the creator returns once the loop is ready
    EXPECT_EQ(kStatusAlready, decoder.Start(nullptr, 1));
    EXPECT_TRUE(decoder.PostMessage(kMsgDecode));
    EXPECT_EQ(1u, decoder.Stop());
    EXPECT_FALSE(decoder.IsRunning());
    EXPECT_FALSE(decoder.PostMessage(kMsgDecode));
}

TEST(ChDecoder, VolumeMessageAndWakeUps) {
    CChDecoder decoder;
    ASSERT_EQ(kStatusOk, decoder.Start(nullptr, 1));
    EXPECT_TRUE(decoder.PostMessage(kMsgVolume, 0, 20000));
    // These four are different messages, so none is folded into another; with the volume message
    // the count reaches exactly 5.
    for (uint32_t message : {kMsgDecode, kMsgTickPaused, kMsgPosition, kMsgPauseState}) {
        EXPECT_TRUE(decoder.PostMessage(message));
    }
    EXPECT_TRUE(eventually([&] { return decoder.MessagesHandled() == 5; }));
    EXPECT_EQ(20000u, decoder.Volume());
    EXPECT_TRUE(decoder.IsRunning());
}

TEST(ChDecoder, AFloodOfDecodeRequestsNeitherFillsTheQueueNorDelaysTheStop) {
    CChDecoder decoder;
    ASSERT_EQ(kStatusOk, decoder.Start(nullptr, 1));
    // A post that is folded into a pending request still returns true, so the caller cannot tell
    // the two apart.
    for (int i = 0; i < 50000; ++i) ASSERT_TRUE(decoder.PostMessage(kMsgDecode)) << i;
    EXPECT_TRUE(decoder.PostMessage(kMsgVolume, 0, 7));  // other messages still get through
    EXPECT_TRUE(eventually([&] { return decoder.Volume() == 7; }));
    EXPECT_LT(decoder.MessagesHandled(), 1000u);  // pending requests were folded into one
    // The late-stop count is shared by all decoders in the process, so the test compares it with
    // its value just before the stop instead of with zero.
    const uint32_t late = CChDecoder::LateStops();
    EXPECT_EQ(1u, decoder.Stop());
    EXPECT_EQ(late, CChDecoder::LateStops());
}

TEST(ChDecoder, TargetDepthFollowsBufferingMode) {
    // Mode 1 selects the deep queue of 15; 0 and the unlisted value 7 both fall back to 5.
    struct Case {
        uint32_t mode, depth;
    } cases[] = {{1, 15}, {0, 5}, {7, 5}};
    for (const Case &c : cases) {
        // Declared before the decoder, and so destroyed after it: the decoder holds a started
        // thread when the scope ends and was given the address of these values.
        ProcessValues values;
        values.bufferingMode = c.mode;
        CChDecoder decoder;
        decoder.SetProcessValues(&values);
        ASSERT_EQ(kStatusOk, decoder.Start(nullptr, 1));
        EXPECT_EQ(c.depth, decoder.TargetDepth()) << "mode " << c.mode;
    }
}

TEST(ChDecoder, QueriesBeforeTheFirstPicture) {
    CChDecoder decoder;
    // Starting at -1 proves that the query writes zeros even though it reports that there is no
    // size.
    int32_t width = -1, height = -1;
    EXPECT_EQ(0, decoder.GetVideoSize(&width, &height));
    EXPECT_EQ(0, width);
    EXPECT_EQ(0, height);
    // Far too small for a picture, which is enough because the call must return 0 before any
    // pixels are written.
    uint8_t rgb[16];
    EXPECT_EQ(0, decoder.GetVideoImage(rgb, &width, &height));
}

TEST(ChDecoder, ShowInfoOnlyForInformationStreams) {
    struct Case {
        uint32_t type, status;
    } cases[] = {{0x1000201, kStatusOk}, {0x1000202, kStatusOk}, {0x1000204, kStatusOk},
                 {0x1000203, kStatusNotSupported}, {0x1000101, kStatusNotSupported}};
    // A refused request must also leave the setting at 0, so both the status and the stored value
    // are checked.
    for (const Case &c : cases) {
        CChDecoder decoder;
        decoder.SetStreamType(c.type, 0);
        EXPECT_EQ(c.status, decoder.SetShowInfo(1)) << std::hex << c.type;
        EXPECT_EQ(c.status == kStatusOk ? 1 : 0, decoder.ShowInfo());
    }
}

// The wave host is shared by the whole process, so it is reset on both sides of each test to keep
// devices from leaking into the next one.
class ChDecoderSound : public ::testing::Test {
protected:
    void SetUp() override { platform::wave_host::reset(); }
    void TearDown() override { platform::wave_host::reset(); }
    static platform::WaveOutInfo info(uint32_t device) {
        platform::WaveOutInfo i;
        EXPECT_TRUE(platform::wave_host::deviceInfo(device, &i));
        return i;
    }
};

TEST_F(ChDecoderSound, OpensTheWaveOutputOfItsStreamTypeOnce) {
    // The stream type alone does not fix the format: 0x1000201 plays mu-law with the sub type
    // 0x2016100 and PCM with 0. The third row shows that the sample rate depends on the type too.
    struct Case {
        uint32_t type, sub;
        uint16_t formatTag;
        uint32_t rate;
    } cases[] = {{0x1000201, 0x2016100, platform::kWaveFormatMuLaw, 8000},
                 {0x1000201, 0, platform::kWaveFormatPcm, 8000},
                 {0x1000203, 0, platform::kWaveFormatPcm, 6000}};
    for (const Case &c : cases) {
        CChDecoder decoder;
        decoder.SetStreamType(c.type, c.sub);
        decoder.SetVolume(0x4000);
        EXPECT_EQ(0u, decoder.CloseSound());  // not open: nothing touched
        EXPECT_EQ(0u, decoder.AudioDevice());
        ASSERT_EQ(0u, decoder.OpenSound());
        // The number is kept in a local so that the device can still be asked about after
        // CloseSound.
        const uint32_t device = decoder.AudioDevice();
        ASSERT_NE(0u, device);
        EXPECT_EQ(c.formatTag, info(device).format.formatTag);
        EXPECT_EQ(c.rate, info(device).format.samplesPerSec);
        EXPECT_EQ(0x40004000u, info(device).volume);  // the channel's volume from the start
        ASSERT_EQ(0u, decoder.OpenSound());
        EXPECT_EQ(device, decoder.AudioDevice());  // not reopened
        EXPECT_EQ(0u, decoder.CloseSound());
        EXPECT_FALSE(info(device).open);
        EXPECT_FALSE(decoder.SoundOpen());
    }
    // OpenSound returns 0 for a type without sound as well, so its result does not tell whether a
    // device exists; SoundOpen does. Comparing the newest device number also catches a device that
    // was opened and closed again.
    const uint32_t newest = platform::wave_host::lastDevice();
    CChDecoder none;
    none.SetStreamType(0x1000208, 0);
    EXPECT_EQ(0u, none.OpenSound());
    EXPECT_FALSE(none.SoundOpen());
    EXPECT_EQ(newest, platform::wave_host::lastDevice());  // nothing opened
}

TEST_F(ChDecoderSound, VolumeMessageReachesTheDecoderAndTheWaveOutput) {
    // The first type plays through an audio decoder and the second directly through the wave
    // output, so only the second is checked for the volume word at the device: 20000 in both
    // halves.
    for (uint32_t type : {0x1000207u, 0x1000205u}) {
        CChDecoder decoder;
        decoder.SetStreamType(type, 0);
        ASSERT_EQ(kStatusOk, decoder.Start(nullptr, 1));
        ASSERT_EQ(0u, decoder.OpenSound());
        const uint32_t device = decoder.AudioDevice();
        ASSERT_NE(0u, device) << std::hex << type;
        EXPECT_EQ(type == 0x1000207u, decoder.AudioDecoder() != 0);
        ASSERT_TRUE(decoder.PostMessage(kMsgVolume, 0, 20000));
        if (type == 0x1000205u) {
            EXPECT_TRUE(eventually([&] { return info(device).volume == (20000u << 16 | 20000u); }));
        }
        // The message is handled on the decoder's thread, so the new volume has to be waited for.
        EXPECT_TRUE(eventually([&] { return decoder.Volume() == 20000u; }));
        EXPECT_EQ(0u, decoder.SetMute(1));
        EXPECT_EQ(1u, decoder.Stop());
    }
}

TEST_F(ChDecoderSound, TaggedAndCutAudioReachTheWaveOutput) {
    // Start is never called here: sound can be opened and fed without the decoding thread.
    CChDecoder decoder;
    decoder.SetStreamType(0x1000103, 0);  // raw 8000 Hz 16-bit PCM, 4050-byte buffers
    decoder.SetVolume(65535);
    ASSERT_EQ(0u, decoder.OpenSound());
    std::vector<int16_t> pcm(2025 * 4);
    // Values run from 1000 to 1499, so no sample looks like silence. The pattern repeats every 500
    // samples and a buffer holds 2025, so the four buffers start at 1000, 1025, 1050 and 1075, and
    // a swapped or repeated buffer would show.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(1000 + i % 500);
    // All 16200 bytes go in with one call, and the decoder has to cut them into four buffers of
    // 4050.
    decoder.AppendAudioBytes(reinterpret_cast<const uint8_t *>(pcm.data()), static_cast<uint32_t>(pcm.size() * 2));
    const uint32_t device = decoder.AudioDevice();
    std::vector<int16_t> heard;
    ASSERT_TRUE(eventually([&] {
        // One poll takes at most 4096 samples, while six buffers hold 12150, so the pieces are
        // gathered over several polls.
        std::vector<int16_t> chunk(4096);
        const int32_t n = platform::wave_host::readPlayed(device, chunk.data(), 4096);
        if (n > 0) heard.insert(heard.end(), chunk.begin(), chunk.begin() + n);
        return heard.size() >= 2025 * 6;
    }));
    // Two silent start buffers, then the four written.
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), heard.begin() + 2025 * 2));
}

// No thread is started: these settings take effect, or are refused, in the calling thread.
TEST(ChDecoder, DisplaySettingsReachTheMainRenderer) {
    CChDecoder decoder;
    EXPECT_EQ(kStatusOk, decoder.SetOsd(1, "x", 0, 0));
    EXPECT_EQ(kStatusBadArgument, decoder.SetOsd(1, "x", 4, 0));
    EXPECT_EQ(kStatusOk, decoder.SetBrightness(10));
}

TEST(ChDecoder, StepPostsADecodeRequest) {
    CChDecoder decoder;
    ASSERT_EQ(kStatusOk, decoder.Start(nullptr, 0));
    decoder.Step(1);
    // The count must be exactly 1, so the step may cause one message and no more.
    EXPECT_TRUE(eventually([&] { return decoder.MessagesHandled() == 1; }));
}

}  // namespace

namespace {

TEST(ChDecoderNotice, QueueRanEmptyIsSentOncePerProcessAndNeverForH264Streams) {
    // The notice goes out once per process, so an earlier test may have used it up; the reset
    // makes it available again. Counts are then compared with a starting value, not with zero.
    CChDecoder::ResetQueueEmptyNoticeForTests();
    const uint32_t before = CChDecoder::QueueEmptyNoticesSent();
    {
        // The inner scope destroys this decoder before the others start, so it cannot add to their
        // count.
        CChDecoder h264;
        h264.SetStreamType(0x1000203, 0);
        ASSERT_EQ(kStatusOk, h264.Start(nullptr, 1));
        // Something that must not happen gives no event to wait for, so a fixed time has to pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several empty passes
        EXPECT_EQ(before, CChDecoder::QueueEmptyNoticesSent());
    }
    // The first channel sends the notice. For the second the awaited count is already reached and
    // the wait ends at once, so it is the sleep that gives a second notice time to appear before
    // the final check.
    for (int channel = 0; channel < 2; ++channel) {
        CChDecoder other;
        other.SetStreamType(0x1000201, 0);
        ASSERT_EQ(kStatusOk, other.Start(nullptr, 1));
        EXPECT_TRUE(eventually([&] { return CChDecoder::QueueEmptyNoticesSent() == before + 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(before + 1, CChDecoder::QueueEmptyNoticesSent());
}

}  // namespace
