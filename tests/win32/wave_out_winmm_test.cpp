// The winmm wave output: real-time playing on the system device, the record of what was handed
// (volume and conversion applied), refills from the Done event, reset and close.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/wave_out.h"
#include "win32/wave_system.h"

namespace kalmo::platform::test {
namespace {

std::vector<int16_t> takeRecord(uint32_t device) {
    std::vector<int16_t> all;
    int16_t chunk[4096];
    for (int32_t n; (n = wave_host::readPlayed(device, chunk, 4096)) > 0;) all.insert(all.end(), chunk, chunk + n);
    return all;
}

uint32_t buffersPlayed(uint32_t device) {
    WaveOutInfo info;
    return wave_host::deviceInfo(device, &info) ? info.buffersPlayed : 0;
}

void writeAll(uint32_t device, std::vector<Buffer> &buffers) {
    for (Buffer &b : buffers) {
        ASSERT_EQ(WaveOut::prepareHeader(device, &b.header), WaveResult::Ok);
        ASSERT_EQ(WaveOut::write(device, &b.header), WaveResult::Ok);
    }
}

using WaveSystemOut = WaveSystemTest;

// Two 100 ms buffers go round, refilled from their Done events on the device thread, as the
// players do: the wave calls made there must not meet the system's callback.
TEST_F(WaveSystemOut, PlaysInRealTimeWithRefillsFromTheDoneEvent) {
    constexpr int kBuffers = 10;
    constexpr int kSamples = 800;  // 100 ms at 8000 Hz
    std::vector<Buffer> buffers;
    buffers.emplace_back(std::vector<uint8_t>(kSamples * 2));
    buffers.emplace_back(std::vector<uint8_t>(kSamples * 2));
    int written = 0;
    auto fill = [&](Buffer &b) {
        // Buffer n holds n * 100 + i: every sample tells where it came from.
        std::vector<int16_t> samples(kSamples);
        for (int i = 0; i < kSamples; ++i) samples[i] = static_cast<int16_t>(written * 100 + i % 100);
        b.bytes = bytesOf(samples);
        b.header.data = b.bytes.data();
        ++written;
    };
    fill(buffers[0]);
    fill(buffers[1]);
    std::vector<WaveResult> refills;
    EventLog log;
    uint32_t id = 0;
    log.onEvent = [&](WaveMessage message, WaveHeader *header) {
        if (message != WaveMessage::Done || written == kBuffers) return;
        Buffer &b = header == &buffers[0].header ? buffers[0] : buffers[1];
        refills.push_back(WaveOut::unprepareHeader(id, header));
        fill(b);
        refills.push_back(WaveOut::prepareHeader(id, header));
        refills.push_back(WaveOut::write(id, header));
    };
    id = WaveOut::open(pcm(1, 8000, 16), &EventLog::callback, &log);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(WaveOut::setVolume(id, 0xFFFF8000u), WaveResult::Ok);  // mono: the low word, half
    const Clock::time_point start = Clock::now();
    writeAll(id, buffers);
    std::set<uint32_t> counts;
    while (buffersPlayed(id) < kBuffers && secondsSince(start) < 20) {
        counts.insert(buffersPlayed(id));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(log.waitForDone(kBuffers));
    const double took = secondsSince(start);

    EXPECT_EQ(buffersPlayed(id), uint32_t{kBuffers});
    EXPECT_GE(counts.size(), 4u) << "the played count grows buffer by buffer";
    // A second of sound cannot come back Done much sooner: the device plays it.
    EXPECT_GT(took, 0.5);
    EXPECT_EQ(refills.size(), size_t{3 * (kBuffers - 2)});
    for (WaveResult r : refills) EXPECT_EQ(r, WaveResult::Ok);
    const std::vector<int16_t> heard = takeRecord(id);
    ASSERT_EQ(heard.size(), size_t{kBuffers * kSamples});
    for (size_t i = 0; i < heard.size(); ++i) {
        const int32_t sample = static_cast<int32_t>(i / kSamples * 100 + i % 100);
        ASSERT_EQ(heard[i], sample * 0x8000 / 0xFFFF) << i;
    }
    ASSERT_EQ(WaveOut::close(id), WaveResult::Ok);
    EXPECT_EQ(log.events().back().message, WaveMessage::Close);
}

// What the system is handed is 16-bit PCM: 8-bit widened, mu-law expanded, each channel scaled.
TEST_F(WaveSystemOut, HandsSixteenBitSamplesWithTheVolumeApplied) {
    WaveFormat muLaw = pcm(1, 8000, 8);
    muLaw.formatTag = kWaveFormatMuLaw;
    const struct {
        const char *name;
        WaveFormat format;
        uint32_t volume;
        std::vector<uint8_t> bytes;
        std::vector<int16_t> heard;
    } cases[] = {
        {"pcm 16 stereo, left half, right quarter", pcm(2, 44100, 16), 0x40008000u,
         bytesOf({32767, 32767, -32768, -32768, 1000, 1000}), {16383, 8191, -16384, -8192, 500, 250}},
        {"pcm 8 stereo widened, right silent", pcm(2, 22050, 8), 0x0000FFFFu, {0x00, 0xFF, 0xFF, 0x00, 0x81, 0x7F},
         {-32768, 0, 32512, 0, 256, 0}},
        {"mu-law expanded, full", muLaw, 0xFFFFFFFFu, {0x00, 0x80, 0xFF, 0x7F, 0x70, 0xF0},
         {-32124, 32124, 0, 0, -120, 120}},
        {"pcm 16 mono silent", pcm(1, 48000, 16), 0xFFFF0000u, bytesOf({32767, -32768}), {0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Buffer> buffers;
        buffers.emplace_back(c.bytes);
        buffers.emplace_back(c.bytes);
        EventLog log;
        const uint32_t id = WaveOut::open(c.format, &EventLog::callback, &log);
        ASSERT_NE(id, 0u);
        ASSERT_EQ(WaveOut::setVolume(id, c.volume), WaveResult::Ok);
        writeAll(id, buffers);
        ASSERT_TRUE(log.waitForDone(2));
        EXPECT_EQ(log.doneHeaders(), headersOf(buffers));
        std::vector<int16_t> twice = c.heard;
        twice.insert(twice.end(), c.heard.begin(), c.heard.end());
        EXPECT_EQ(takeRecord(id), twice);
        WaveOutInfo info;
        ASSERT_TRUE(wave_host::deviceInfo(id, &info));
        EXPECT_EQ(info.backend, WaveBackend::System);
        EXPECT_EQ(info.buffersPlayed, 2u);
        EXPECT_EQ(info.recordCapacity, size_t{wave_host::kRecordSeconds} * c.format.samplesPerSec * c.format.channels);
        ASSERT_EQ(WaveOut::close(id), WaveResult::Ok);
    }
}

// Three 2 s buffers: none can finish before the reset or close that follows.
std::vector<Buffer> longBuffers() {
    std::vector<Buffer> buffers;
    for (int i = 0; i < 3; ++i) buffers.emplace_back(std::vector<uint8_t>(32000, static_cast<uint8_t>(i + 1)));
    return buffers;
}

TEST_F(WaveSystemOut, ResetHandsBackEveryQueuedBufferAndPlayingGoesOn) {
    std::vector<Buffer> buffers = longBuffers();
    std::vector<Buffer> next;
    next.emplace_back(bytesOf({7, 8, 9}));
    EventLog log;
    const uint32_t id = WaveOut::open(pcm(1, 8000, 16), &EventLog::callback, &log);
    ASSERT_NE(id, 0u);
    writeAll(id, buffers);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first is with the system
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(WaveOut::reset(id), WaveResult::Ok);
    EXPECT_LT(secondsSince(start), 1.5) << "reset waited for the sound";

    EXPECT_EQ(log.doneHeaders(), headersOf(buffers));  // delivered before reset returned
    for (Buffer &b : buffers) EXPECT_EQ(b.header.flags, kWaveHeaderPrepared | kWaveHeaderDone);
    EXPECT_EQ(buffersPlayed(id), 0u);
    takeRecord(id);  // what was handed before the reset

    writeAll(id, next);
    ASSERT_TRUE(log.waitForDone(4));
    EXPECT_EQ(buffersPlayed(id), 1u);
    EXPECT_EQ(takeRecord(id), (std::vector<int16_t>{7, 8, 9}));
    ASSERT_EQ(WaveOut::close(id), WaveResult::Ok);
}

// The buffer queued behind the playing one is with the system already: a reset from the Done
// event, between buffers, must take it back too, or it would still sound and delay what follows.
TEST_F(WaveSystemOut, ResetBetweenBuffersTakesBackWhatWasHandedAhead) {
    std::vector<Buffer> buffers;
    buffers.emplace_back(std::vector<uint8_t>(1600));   // 100 ms
    buffers.emplace_back(std::vector<uint8_t>(32000));  // 2 s, handed ahead
    std::vector<Buffer> next;
    next.emplace_back(std::vector<uint8_t>(1600));
    EventLog log;
    uint32_t id = 0;
    WaveResult insideDone = WaveResult::BadId;
    log.onEvent = [&](WaveMessage message, WaveHeader *header) {
        if (message == WaveMessage::Done && header == &buffers[0].header) insideDone = WaveOut::reset(id);
    };
    id = WaveOut::open(pcm(1, 8000, 16), &EventLog::callback, &log);
    ASSERT_NE(id, 0u);
    writeAll(id, buffers);
    ASSERT_TRUE(log.waitForDone(2));
    EXPECT_EQ(insideDone, WaveResult::Ok);
    EXPECT_EQ(buffersPlayed(id), 1u);

    const Clock::time_point start = Clock::now();
    writeAll(id, next);
    ASSERT_TRUE(log.waitForDone(3));
    EXPECT_LT(secondsSince(start), 1.5) << "the reset buffer still played first";
    ASSERT_EQ(WaveOut::close(id), WaveResult::Ok);
}

TEST_F(WaveSystemOut, CloseHandsBackTheQueueAndNothingIsPlayedAfter) {
    std::vector<Buffer> buffers = longBuffers();
    EventLog log;
    const uint32_t id = WaveOut::open(pcm(1, 8000, 16), &EventLog::callback, &log);
    ASSERT_NE(id, 0u);
    writeAll(id, buffers);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(WaveOut::close(id), WaveResult::Ok);
    EXPECT_LT(secondsSince(start), 1.5) << "close waited for the sound";
    const size_t handed = takeRecord(id).size();
    EXPECT_EQ(handed, 32000u) << "the buffer playing and the next, handed whole before the close";

    const std::vector<EventLog::Event> events = log.events();
    ASSERT_EQ(events.size(), 5u);  // open, three handed back, close
    EXPECT_EQ(events.front().message, WaveMessage::Open);
    EXPECT_EQ(log.doneHeaders(), headersOf(buffers));
    EXPECT_EQ(events.back().message, WaveMessage::Close);
    for (Buffer &b : buffers) EXPECT_EQ(b.header.flags, kWaveHeaderPrepared | kWaveHeaderDone);

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(log.events().size(), events.size()) << "an event after close";
    EXPECT_TRUE(takeRecord(id).empty()) << "played after close";
    WaveOutInfo info;
    ASSERT_TRUE(wave_host::deviceInfo(id, &info));
    EXPECT_FALSE(info.open);
    EXPECT_EQ(info.buffersPlayed, 0u);
    EXPECT_EQ(WaveOut::write(id, &buffers[0].header), WaveResult::BadId);
    EXPECT_EQ(WaveOut::close(id), WaveResult::BadId);
}

}  // namespace
}  // namespace kalmo::platform::test
