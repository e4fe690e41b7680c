// Live engine: slots, raw and tagged input, relays, pacing, and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "common/frames.h"
#include "live/av_data_proc.h"
#include "platform/mm_timer.h"
#include "system/status.h"

using namespace kalmo;
using kalmo::test::eventually;
using kalmo::test::append;
using kalmo::test::audioPacket;
using kalmo::test::videoFrame;

namespace {

// Drives CAVDataProc with synthetic frames and judges it by status codes, held bytes and the
// counters of the decoder in each slot. Tests set a stream type, start channels, feed WriteBuffer
// or InputFrame, then look at the slots. The stream type decides whether written bytes are cut
// into frames and how a tag picks a slot. Decoders work on threads of their own, so checks count
// frames ever queued or poll for progress. The closing stress test runs these calls against each
// other.
constexpr uint32_t kH264Stream = 0x1000203;
constexpr uint32_t kPlainStream = 0x1000101;
constexpr uint32_t kTaggedStream = 0x1000201;

// GoogleTest builds a new fixture for each test, so slots, volume and held bytes never carry over.
// The stream type stays unset until the test calls open().
class Engine : public ::testing::Test {
protected:
    void open(uint32_t type, uint32_t sub = 0) { engine.SetStreamType(type, sub); }
    // Frames put into the slot's queue (its worker may already have taken some out).
    uint64_t queued(int32_t slot) {
        // The shared pointer keeps the decoder alive while its counters are read. An empty slot
        // also gives 0, so a zero alone does not show that a channel is running.
        auto decoder = engine.DecoderInSlot(slot);
        return decoder ? decoder->VideoQueue().GetStats().framesPut : 0;
    }
    CAVDataProc engine;
};

TEST_F(Engine, StartDecoderChecksAndSelectsSlots) {
    open(kH264Stream);
    EXPECT_EQ(kStatusBadArgument, engine.StartDecoder(33, nullptr, 1));
    EXPECT_EQ(kStatusBadArgument, engine.StartDecoder(-1, nullptr, 1));
    ASSERT_EQ(kStatusOk, engine.StartDecoder(32, nullptr, 1));  // 32 lands in slot 0
    EXPECT_NE(nullptr, engine.DecoderInSlot(0));
    // The current channel is the slot number after mapping, so a start with 32 reports 0.
    EXPECT_EQ(0u, engine.CurrentChannel());
    ASSERT_EQ(kStatusOk, engine.StartDecoder(5, nullptr, 1));
    EXPECT_EQ(5u, engine.CurrentChannel());

    CAVDataProc plain;
    plain.SetStreamType(kPlainStream, 0);
    EXPECT_EQ(kStatusBadArgument, plain.StartDecoder(32, nullptr, 1));  // no slot 32
    EXPECT_EQ(kStatusOk, plain.StartDecoder(31, nullptr, 1));
}

TEST_F(Engine, StartReplacesAndStopEmptiesTheSlot) {
    open(kH264Stream);
    ASSERT_EQ(kStatusOk, engine.StartDecoder(2, nullptr, 1));
    // A weak pointer, because a shared one would itself keep the old decoder alive and expired()
    // could never become true. It also shows that the replaced decoder is gone by the time
    // StartDecoder returns.
    std::weak_ptr<CChDecoder> first = engine.DecoderInSlot(2);
    ASSERT_EQ(kStatusOk, engine.StartDecoder(2, nullptr, 1));
    EXPECT_TRUE(first.expired());  // stopped and deleted
    EXPECT_TRUE(engine.DecoderInSlot(2)->IsRunning());

    // StopDecoder has a tighter range than StartDecoder: 16 is refused here, while a start with 32
    // is accepted for this stream type.
    EXPECT_EQ(kStatusBadArgument, engine.StopDecoder(16));
    EXPECT_EQ(kStatusBadArgument, engine.StopDecoder(-1));
    EXPECT_EQ(kStatusOk, engine.StopDecoder(2));
    EXPECT_EQ(nullptr, engine.DecoderInSlot(2));
    EXPECT_EQ(kStatusOk, engine.StopDecoder(2));  // empty slot
}

TEST_F(Engine, CutsOnlyFromAHundredBytesOn) {
    open(kH264Stream);
    ASSERT_EQ(kStatusOk, engine.StartDecoder(0, nullptr, 1));
    const std::vector<uint8_t> frame = videoFrame(true, 76, 1234);  // exactly 100 bytes
    ASSERT_EQ(100u, frame.size());
    // The frame is split 99 + 1. The first write stays below the threshold and is only held; the
    // last byte brings the total to 100, the joined frame is cut out and nothing remains.
    ASSERT_EQ(kStatusOk, engine.WriteBuffer(frame.data(), 99, 0));
    EXPECT_EQ(99u, engine.HeldBytes());
    EXPECT_EQ(0u, queued(0));
    ASSERT_EQ(kStatusOk, engine.WriteBuffer(frame.data() + 99, 1, 0));
    EXPECT_EQ(1u, queued(0));
    EXPECT_EQ(0u, engine.HeldBytes());
    EXPECT_EQ(1234u, engine.LastVideoTimestamp());
}

TEST_F(Engine, FullInputBufferRejectsTheWholeWrite) {
    open(kH264Stream);
    std::vector<uint8_t> big(kInputCapacity + 1, 0);
    // One byte too many refuses everything, with no partial copy. The next write of exactly
    // kInputCapacity bytes fits only because this one left the buffer empty.
    EXPECT_EQ(kStatusBufferFull, engine.WriteBuffer(big.data(), kInputCapacity + 1, 0));
    EXPECT_EQ(0u, engine.HeldBytes());
    // Without a tag nothing is cut out, but the tail past the last nine bytes is consumed.
    EXPECT_EQ(kStatusOk, engine.WriteBuffer(big.data(), kInputCapacity, 0));
    EXPECT_EQ(9u, engine.HeldBytes());
    EXPECT_EQ(kStatusBadArgument, engine.WriteBuffer(nullptr, 5, 0));
}

TEST_F(Engine, StreamTypesWithoutCuttingKeepTheBytes) {
    open(kTaggedStream);
    ASSERT_EQ(kStatusOk, engine.StartDecoder(0, nullptr, 1));
    const std::vector<uint8_t> frame = videoFrame(true, 200, 1);
    // The frame is 224 bytes, well past the hundred needed for cutting, so the refusal comes from
    // the stream type. The error does not mean the bytes were turned away: all of them stay held.
    EXPECT_EQ(kStatusNotSupported, engine.WriteBuffer(frame.data(), static_cast<uint32_t>(frame.size()), 0));
    EXPECT_EQ(frame.size(), engine.HeldBytes());
    EXPECT_EQ(0u, queued(0));
    // Starting a channel discards what the buffer holds.
    ASSERT_EQ(kStatusOk, engine.StartDecoder(1, nullptr, 1));
    EXPECT_EQ(0u, engine.HeldBytes());
}

TEST_F(Engine, RawFramesGoToTheChannelStartedLast) {
    open(kH264Stream);
    ASSERT_EQ(kStatusOk, engine.StartDecoder(0, nullptr, 1));
    ASSERT_EQ(kStatusOk, engine.StartDecoder(3, nullptr, 1));
    std::vector<uint8_t> stream;
    for (int i = 0; i < 5; ++i) append(stream, videoFrame(i == 0, 300, 40000u * i));
    append(stream, audioPacket(5, 160, 320, 320));  // sound closed: skipped
    // One write carries all six packets, so the five video frames have to be cut out one after
    // another, and the audio packet is reached only behind them.
    ASSERT_EQ(kStatusOk, engine.WriteBuffer(stream.data(), static_cast<uint32_t>(stream.size()), 0));
    EXPECT_EQ(0u, queued(0));
    EXPECT_EQ(5u, queued(3));
    EXPECT_EQ(0u, engine.DecoderInSlot(3)->AudioFramesReceived());
}

TEST_F(Engine, TaggedInputIsRoutedByStreamTypeAndTag) {
    struct Case {
        uint32_t type;
        uint32_t tag;
        int32_t slot;  // slot expected to receive a video frame
    } cases[] = {
        {kTaggedStream, 0x63643002, 2}, {0x1000103, 0x63643103, 3}, {0x1000204, 0x63643001, 1},
        {0x1000202, 0x63643000, 0},     {kH264Stream, 0x63643003, 0}, {0x1000102, 0x63643102, 0},
        {kPlainStream, 0x63643001, 3},  // the current channel
    };
    // In the first three rows the tag's low digit names the slot, as 0x63643002 gives 2. The
    // kH264Stream and 0x1000102 rows land in slot 0 although their tags end in 3 and 2. The last
    // row ignores its 1 and goes to slot 3.
    for (const Case &c : cases) {
        CAVDataProc e;
        e.SetStreamType(c.type, 0);
        // The order matters: channel 3 is started last and so becomes the current channel, which
        // the kPlainStream row relies on.
        for (int32_t ch : {0, 1, 2, 3}) ASSERT_EQ(kStatusOk, e.StartDecoder(ch, nullptr, 1));
        const std::vector<uint8_t> frame = videoFrame(true, 64, 0);
        ASSERT_EQ(kStatusOk, e.InputFrame(c.tag, frame.data(), static_cast<uint32_t>(frame.size())));
        for (int32_t slot = 0; slot < 4; ++slot) {
            // Checking all four slots also catches a frame that reaches the right channel and a
            // second one as well.
            EXPECT_EQ(slot == c.slot ? 1u : 0u, e.DecoderInSlot(slot)->VideoQueue().GetStats().framesPut)
                << std::hex << c.type << " tag " << c.tag << " slot " << slot;
        }
    }
}

TEST_F(Engine, TaggedKindsAudioRegionAndUnknown) {
    open(kTaggedStream);
    ASSERT_EQ(kStatusOk, engine.StartDecoder(2, nullptr, 1));
    const uint8_t audio[160] = {};
    EXPECT_EQ(kStatusOk, engine.InputFrame(0x62773102, audio, sizeof audio));
    // Tagged audio is counted although sound was never opened, unlike the audio packet in raw
    // input, which is skipped while sound is closed.
    EXPECT_EQ(1u, engine.DecoderInSlot(2)->AudioFramesReceived());
    EXPECT_EQ(kStatusNotSupported, engine.InputFrame(0x12345602, audio, sizeof audio));
    EXPECT_EQ(kStatusOk, engine.InputFrame(0x63643001, audio, sizeof audio));  // empty slot 1: dropped
    EXPECT_EQ(kStatusBadArgument, engine.InputFrame(0x63643002, nullptr, 10));

    // Region for slot 2: bit 2 set; columns 9, 3 and rows 8, 1 come back ordered.
    const uint8_t region[12] = {0x04, 0, 0, 0, 9, 0, 0, 3, 8, 0, 0, 1};
    // Bytes 0 to 3 hold the channel mask, bytes 4 and 7 the two columns, bytes 8 and 11 the two
    // rows. GetRegion returns left, right, top, bottom.
    ASSERT_EQ(kStatusOk, engine.InputFrame(0x63643902, region, sizeof region));
    int32_t rect[4];
    engine.DecoderInSlot(2)->GetRegion(rect);
    EXPECT_EQ(3, rect[0]);
    EXPECT_EQ(9, rect[1]);
    EXPECT_EQ(1, rect[2]);
    EXPECT_EQ(8, rect[3]);
    // One byte short of the twelve a region needs. The call still answers kStatusOk, so only the
    // rectangle shows the drop: columns 1 and 2 would have made the left edge 1.
    const uint8_t shortRegion[11] = {0x04, 0, 0, 0, 1, 0, 0, 2, 3, 0, 0};
    ASSERT_EQ(kStatusOk, engine.InputFrame(0x63643902, shortRegion, sizeof shortRegion));
    engine.DecoderInSlot(2)->GetRegion(rect);
    EXPECT_EQ(3, rect[0]);  // dropped: unchanged
}

TEST_F(Engine, SoundRelays) {
    open(0x1000207);
    EXPECT_EQ(kStatusEngineFailed, engine.OpenSound(0));  // empty slot
    EXPECT_EQ(kStatusSoundNotOpen, engine.CloseSound(0));
    // The status reports closed sound, yet the value is stored, as the channel started below
    // shows.
    EXPECT_EQ(kStatusSoundNotOpen, engine.SetVolume(0, 12345));
    EXPECT_EQ(kStatusEngineFailed, engine.SetMute(0, 1));
    ASSERT_EQ(kStatusOk, engine.StartDecoder(0, nullptr, 1));
    EXPECT_EQ(12345u, engine.DecoderInSlot(0)->Volume());  // the volume was kept for new channels
    EXPECT_EQ(kStatusOk, engine.OpenSound(0));
    EXPECT_TRUE(engine.SoundIsOpen());
    EXPECT_NE(0u, engine.DecoderInSlot(0)->AudioDecoder());
    EXPECT_EQ(kStatusAlready, engine.OpenSound(0));
    EXPECT_EQ(kStatusOk, engine.SetMute(0, 1));
    EXPECT_EQ(kStatusOk, engine.CloseSound(0));
    EXPECT_FALSE(engine.SoundIsOpen());
}

TEST_F(Engine, DisplayRelays) {
    open(kTaggedStream);
    // With no channel started the answer is kStatusNoChannelAnswered; the h264 engine below has a
    // channel that refuses, which gives kStatusEngineFailed instead.
    EXPECT_EQ(kStatusNoChannelAnswered, engine.SetShowInfo(1));
    EXPECT_EQ(kStatusEngineFailed, engine.SetOsd(0, 1, "cam", 0, 0));
    EXPECT_EQ(kStatusEngineFailed, engine.SetChBrightness(0, 10));
    ASSERT_EQ(kStatusOk, engine.StartDecoder(0, nullptr, 1));
    ASSERT_EQ(kStatusOk, engine.StartDecoder(1, nullptr, 1));
    EXPECT_EQ(kStatusOk, engine.SetOsd(0, 1, "cam", 0, 0));
    EXPECT_EQ(kStatusBadArgument, engine.SetOsd(0, 1, "cam", 0, 256));
    EXPECT_EQ(kStatusOk, engine.SetChBrightness(0, 10));
    EXPECT_EQ(kStatusOk, engine.SetShowInfo(1));
    EXPECT_EQ(1, engine.DecoderInSlot(1)->ShowInfo());

    CAVDataProc h264;
    h264.SetStreamType(kH264Stream, 0);
    ASSERT_EQ(kStatusOk, h264.StartDecoder(0, nullptr, 1));
    EXPECT_EQ(kStatusEngineFailed, h264.SetShowInfo(1));  // its channels answer "not supported"

    // Starting from -1 shows that the sizes are written even when the answer is 0: w has become 0
    // by the end.
    int32_t w = -1, h = -1;
    EXPECT_EQ(0, engine.GetVideoSize(&w, &h, 7));  // empty slot
    EXPECT_EQ(0, engine.GetVideoSize(&w, &h, 0));  // no picture yet
    EXPECT_EQ(0, w);
}

TEST_F(Engine, PacingTimerPostsDecodeRequests) {
    open(kH264Stream);
    ASSERT_EQ(kStatusOk, engine.StartDecoder(1, nullptr, 1));
    ASSERT_EQ(kStatusOk, engine.SetRate(10));
    EXPECT_TRUE(engine.FrameTimer().Running());
    EXPECT_EQ(10u, engine.PacingInterval());
    auto decoder = engine.DecoderInSlot(1);
    // The timer and the decoder's worker run beside the test, so the count is polled until it
    // reaches three instead of being read once.
    EXPECT_TRUE(eventually([&] { return decoder->MessagesHandled() >= 3; }));
    // A negative rate is answered with an error and also stops the timer that was running.
    EXPECT_EQ(kStatusTimer, engine.SetRate(-5));
    EXPECT_FALSE(engine.FrameTimer().Running());
    // The timer is started again so that stopping the only channel can be seen to end it.
    ASSERT_EQ(kStatusOk, engine.SetRate(10));
    EXPECT_EQ(kStatusOk, engine.StopDecoder(1));
    EXPECT_FALSE(engine.FrameTimer().Running());
}

TEST_F(Engine, FileEngineOperations) {
    open(0x1000207);
    const uint8_t settings[6] = {26, 12, 22, 18, 50, 7};
    engine.SetChannelSettings(settings);
    engine.SetChannelLabel("a label longer than fifteen");
    EXPECT_EQ(kStatusBadArgument, engine.StartDecoderInSlot(32, nullptr));
    ASSERT_EQ(kStatusOk, engine.StartDecoderInSlot(3, nullptr));
    EXPECT_EQ(3u, engine.CurrentChannel());
    // The preset values make a stray write visible: without a picture the call returns false and
    // leaves the first byte at 1.
    uint8_t time[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(engine.NewestPictureTime(time));
    EXPECT_EQ(1, time[0]);
    EXPECT_EQ(1u, engine.InUseSlotCount());
    std::vector<uint8_t> bytes(50, 1);
    engine.WriteBuffer(bytes.data(), 50, 0);
    engine.ClearInput();
    EXPECT_EQ(0u, engine.HeldBytes());
}

// Client threads write, input tagged frames, start and stop channels and use the relays all
// at once. Under the sanitizers this shows any use of a channel that is being replaced.
TEST(EngineStress, ConcurrentClientsAndChannelReplacement) {
    CAVDataProc engine;
    engine.SetStreamType(kH264Stream, 0);
    std::vector<uint8_t> stream;
    // Every fifth frame is a key frame, and sizes grow by 37 bytes, from 524 to 1227 with the
    // 24-byte head.
    for (int i = 0; i < 20; ++i) append(stream, videoFrame(i % 5 == 0, 500 + 37 * i, 40000u * i));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop) engine.WriteBuffer(stream.data(), static_cast<uint32_t>(stream.size()), 0);
    });
    threads.emplace_back([&] {
        const std::vector<uint8_t> frame = videoFrame(true, 300, 0);
        while (!stop) {
            // 324 is the 24-byte head plus the 300 bytes asked of videoFrame.
            for (uint32_t ch = 0; ch < 4; ++ch) engine.InputFrame(0x63643000 | ch, frame.data(), 324);
            // Mask 0x0F addresses channels 0 to 3 at once. The same twelve bytes then serve as
            // audio data, whose content does not matter here.
            const uint8_t region[12] = {0x0F, 0, 0, 0, 1, 0, 0, 2, 3, 0, 0, 4};
            engine.InputFrame(0x63643900, region, 12);
            engine.InputFrame(0x62773100, region, 12);
        }
    });
    threads.emplace_back([&] {
        int32_t w, h;
        while (!stop) {
            engine.SetShowInfo(1);
            engine.SetVolume(1, 100);
            engine.OpenSound(1);
            engine.CloseSound(1);
            engine.SetOsd(2, 1, "x", 0, 0);
            engine.GetVideoSize(&w, &h, 3);
            engine.SetMute(0, 1);
        }
    });
    threads.emplace_back([&] {
        // Each slot is started ten times, and every third round stops the next slot, which may be
        // empty, as slot 1 is in round 0. Statuses go unchecked because they depend on timing.
        for (int i = 0; i < 40; ++i) {
            engine.StartDecoder(i % 4, nullptr, 1);
            if (i % 3 == 0) engine.StopDecoder((i + 1) % 4);
            if (i % 10 == 0) engine.SetRate(5);
        }
        // The other three threads loop until this is set; without it the joins below would never
        // return.
        stop = true;
    });
    for (auto &t : threads) t.join();
    for (int32_t slot = 0; slot < 4; ++slot) {
        auto decoder = engine.DecoderInSlot(slot);
        // Slot 0 ends empty: its last start is round 36, and round 39 stops it after starting slot
        // 3. Slots 1 to 3 are started after their last stop.
        if (decoder) {
            EXPECT_TRUE(decoder->IsRunning());
        }
    }
}

}  // namespace
