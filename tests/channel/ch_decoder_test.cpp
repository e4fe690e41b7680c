// Channel decoder: thread life, start-up, messages and the relays that exist so far.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/eventually.h"
#include "channel/ch_decoder.h"
#include "system/process_values.h"
#include "system/status.h"

using namespace kalmo;
using kalmo::test::eventually;

namespace {

TEST(ChDecoder, StopWithoutThreadChangesNothing) {
    CChDecoder decoder;
    ASSERT_TRUE(decoder.Valid());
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
    for (int i = 0; i < 50000; ++i) ASSERT_TRUE(decoder.PostMessage(kMsgDecode)) << i;
    EXPECT_TRUE(decoder.PostMessage(kMsgVolume, 0, 7));  // other messages still get through
    EXPECT_TRUE(eventually([&] { return decoder.Volume() == 7; }));
    EXPECT_LT(decoder.MessagesHandled(), 1000u);  // pending requests were folded into one
    const uint32_t late = CChDecoder::LateStops();
    EXPECT_EQ(1u, decoder.Stop());
    EXPECT_EQ(late, CChDecoder::LateStops());
}

TEST(ChDecoder, TargetDepthFollowsBufferingMode) {
    struct Case {
        uint32_t mode, depth;
    } cases[] = {{1, 15}, {0, 5}, {7, 5}};
    for (const Case &c : cases) {
        processValues().bufferingMode = c.mode;
        CChDecoder decoder;
        ASSERT_EQ(kStatusOk, decoder.Start(nullptr, 1));
        EXPECT_EQ(c.depth, decoder.TargetDepth()) << "mode " << c.mode;
    }
    processValues().bufferingMode = 0;
}

TEST(ChDecoder, QueriesBeforeTheFirstPicture) {
    CChDecoder decoder;
    int32_t width = -1, height = -1;
    EXPECT_EQ(0, decoder.GetVideoSize(&width, &height));
    EXPECT_EQ(0, width);
    EXPECT_EQ(0, height);
    uint8_t rgb[16];
    EXPECT_EQ(0, decoder.GetVideoImage(rgb, &width, &height));
}

TEST(ChDecoder, ShowInfoOnlyForInformationStreams) {
    struct Case {
        uint32_t type, status;
    } cases[] = {{0x1000201, kStatusOk}, {0x1000202, kStatusOk}, {0x1000204, kStatusOk},
                 {0x1000203, kStatusNotSupported}, {0x1000101, kStatusNotSupported}};
    for (const Case &c : cases) {
        CChDecoder decoder;
        decoder.SetStreamType(c.type, 0);
        EXPECT_EQ(c.status, decoder.SetShowInfo(1)) << std::hex << c.type;
        EXPECT_EQ(c.status == kStatusOk ? 1 : 0, decoder.ShowInfo());
    }
}

TEST(ChDecoder, ChannelSideNotBuiltYetFails) {
    CChDecoder decoder;
    ASSERT_EQ(kStatusOk, decoder.Start(nullptr, 1));
    EXPECT_EQ(kStatusEngineFailed, decoder.OpenSound());
    EXPECT_EQ(kStatusEngineFailed, decoder.SetMute(1));
    EXPECT_FALSE(decoder.SoundOpen());
}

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
    EXPECT_TRUE(eventually([&] { return decoder.MessagesHandled() == 1; }));
}

}  // namespace

namespace {

TEST(ChDecoderNotice, QueueRanEmptyIsSentOncePerProcessAndNeverForH264Streams) {
    CChDecoder::ResetQueueEmptyNoticeForTests();
    const uint32_t before = CChDecoder::QueueEmptyNoticesSent();
    {
        CChDecoder h264;
        h264.SetStreamType(0x1000203, 0);
        ASSERT_EQ(kStatusOk, h264.Start(nullptr, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several empty passes
        EXPECT_EQ(before, CChDecoder::QueueEmptyNoticesSent());
    }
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
