// The winmm wave input: buffers filled in real time from the system's default input, reset with
// the bytes so far, recording again after a reset, close.
#include <gtest/gtest.h>

#include <thread>

#include "platform/wave_in.h"
#include "win32/wave_system.h"

namespace kalmo::platform::test {
namespace {

const WaveFormat kTalkFormat = pcm(1, 8000, 16);

void addAll(uint32_t device, std::vector<Buffer> &buffers) {
    for (Buffer &b : buffers) {
        ASSERT_EQ(WaveIn::prepareHeader(device, &b.header), WaveResult::Ok);
        ASSERT_EQ(WaveIn::addBuffer(device, &b.header), WaveResult::Ok);
    }
}

std::vector<Buffer> buffersOf(size_t count, uint32_t bytes) {
    std::vector<Buffer> buffers;
    // Filled with a pattern the device overwrites: silence from the null sink's monitor is zeros.
    for (size_t i = 0; i < count; ++i) buffers.emplace_back(std::vector<uint8_t>(bytes, 0xA5));
    return buffers;
}

using WaveSystemIn = WaveSystemTest;

TEST_F(WaveSystemIn, BuffersComeBackFilledInTime) {
    std::vector<Buffer> buffers = buffersOf(10, 3200);  // 200 ms each
    EventLog log;
    const uint32_t id = WaveIn::open(kTalkFormat, &EventLog::callback, &log);
    ASSERT_NE(id, 0u);
    addAll(id, buffers);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(WaveIn::start(id), WaveResult::Ok);
    ASSERT_TRUE(log.waitForDone(buffers.size()));
    const double took = secondsSince(start);

    EXPECT_EQ(log.doneHeaders(), headersOf(buffers));
    for (size_t i = 0; i < buffers.size(); ++i) {
        EXPECT_EQ(buffers[i].header.bytesRecorded, 3200u) << i;
        EXPECT_EQ(buffers[i].header.flags, kWaveHeaderPrepared | kWaveHeaderDone) << i;
    }
    EXPECT_NE(buffers.back().bytes, std::vector<uint8_t>(3200, 0xA5)) << "the device wrote nothing";
    // Two seconds of sound cannot be recorded much sooner; Wine took 2.44 s.
    EXPECT_GT(took, 1.0);
    const std::vector<EventLog::Event> events = log.events();
    ASSERT_GE(events.size(), 3u);
    // Buffers come back one by one as they fill, not all at the end.
    EXPECT_GT(std::chrono::duration<double>(events.back().at - events[2].at).count(), 0.8);

    ASSERT_EQ(WaveIn::close(id), WaveResult::Ok);
    EXPECT_EQ(log.events().back().message, WaveMessage::Close);
    EXPECT_EQ(wave_host::inputStats().openDevices, 0u);
}

TEST_F(WaveSystemIn, ResetHandsBackWithTheBytesSoFarAndRecordingStartsAgain) {
    std::vector<Buffer> buffers = buffersOf(3, 32000);  // 2 s each
    std::vector<Buffer> next = buffersOf(1, 1600);
    EventLog log;
    const uint32_t id = WaveIn::open(kTalkFormat, &EventLog::callback, &log);
    ASSERT_NE(id, 0u);
    addAll(id, buffers);
    ASSERT_EQ(WaveIn::start(id), WaveResult::Ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(WaveIn::reset(id), WaveResult::Ok);
    EXPECT_LT(secondsSince(start), 1.5) << "reset waited for the buffer to fill";

    EXPECT_EQ(log.doneHeaders(), headersOf(buffers));  // delivered before reset returned
    EXPECT_LT(buffers[0].header.bytesRecorded, 32000u);
    EXPECT_EQ(buffers[0].header.bytesRecorded % 2, 0u);
    EXPECT_EQ(buffers[1].header.bytesRecorded, 0u);
    EXPECT_EQ(buffers[2].header.bytesRecorded, 0u);
    EXPECT_EQ(wave_host::inputStats().recordingDevices, 0u);

    addAll(id, next);
    ASSERT_EQ(WaveIn::start(id), WaveResult::Ok);
    ASSERT_TRUE(log.waitForDone(4));
    EXPECT_EQ(next[0].header.bytesRecorded, 1600u);

    // Close hands back a buffer being filled and stays bounded.
    std::vector<Buffer> last = buffersOf(1, 32000);
    addAll(id, last);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Clock::time_point closing = Clock::now();
    ASSERT_EQ(WaveIn::close(id), WaveResult::Ok);
    EXPECT_LT(secondsSince(closing), 1.5) << "close waited for the buffer to fill";
    EXPECT_EQ(log.doneHeaders().size(), 5u);
    EXPECT_EQ(log.events().back().message, WaveMessage::Close);
    EXPECT_EQ(WaveIn::addBuffer(id, &next[0].header), WaveResult::BadId);
}

// The buffer queued behind the one filling is with the system already. A reset from the Done
// event, between fills, must take it back before it comes back Done: the client owns it then, and
// the system must not write into it while the client keeps the device thread busy.
TEST_F(WaveSystemIn, ResetBetweenFillsTakesBackWhatWasHandedAhead) {
    std::vector<Buffer> buffers = buffersOf(1, 1600);  // 100 ms
    buffers.emplace_back(std::vector<uint8_t>(32000, 0));
    const std::vector<uint8_t> mark(32000, 0x5A);
    EventLog log;
    uint32_t id = 0;
    WaveResult insideDone = WaveResult::BadId;
    log.onEvent = [&](WaveMessage message, WaveHeader *header) {
        if (message != WaveMessage::Done) return;
        if (header == &buffers[0].header) insideDone = WaveIn::reset(id);
        if (header != &buffers[1].header) return;
        buffers[1].bytes = mark;  // the client's again: reused at once
        buffers[1].header.data = buffers[1].bytes.data();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    };
    id = WaveIn::open(kTalkFormat, &EventLog::callback, &log);
    ASSERT_NE(id, 0u);
    addAll(id, buffers);
    ASSERT_EQ(WaveIn::start(id), WaveResult::Ok);
    ASSERT_TRUE(log.waitForDone(2));
    EXPECT_EQ(insideDone, WaveResult::Ok);
    EXPECT_EQ(buffers[0].header.bytesRecorded, 1600u);
    EXPECT_EQ(buffers[1].header.bytesRecorded, 0u);
    EXPECT_TRUE(buffers[1].bytes == mark) << "the system wrote into a buffer handed back";
    ASSERT_EQ(WaveIn::close(id), WaveResult::Ok);
}

}  // namespace
}  // namespace kalmo::platform::test
