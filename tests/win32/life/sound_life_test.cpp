// Sound and talk through kalmo.dll on winmm's devices (the system audio backend): a live channel's
// mu-law audio is handed to the device expanded and at the channel's volume, the played count
// grows, and nothing is handed after close; a talk sends uplink packets and plays its downlink.
// NoWaveDeviceLife: without a wave device (the ctest entry win32_life_tests.no_wave_device) the
// channels play silent while their video goes on, a talk keeps its handle and sends nothing, and
// the closes stay bounded. Bounds are generous: Wine's devices play late and in bursts.
#include <gtest/gtest.h>

#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "common/voice_reference.h"
#include "kalmo.h"
#include "kalmo_host.h"
#include "life_stream.h"

using kalmo::test::eventually;

namespace {

constexpr int kLongPolls = 20000;  // 20 s
// The test scales by this over 65535 with integer division: a sample of 1000 becomes 305 and -1000
// becomes -305.
constexpr uint32_t kVolume = 20000;
constexpr uint32_t kTaggedStream = 0x1000201, kMuLawSub = 0x2016100, kTagAudio = 0x62773100;
// The expected samples are cut to whole multiples of this, so a last, partly filled buffer is not
// demanded of the device.
constexpr size_t kMuLawBufferSamples = 508;
constexpr uint32_t kH264Stream = 0x1000203;

// The variable's presence decides, not its value: setting it to 0 still selects the run without a
// device.
bool noDeviceRun() { return std::getenv("KALMO_NO_WAVE_DEVICE") != nullptr; }

// Everything recorded so far onto heard.
void drain(uint32_t device, std::vector<int16_t> &heard) {
    // Reads up to 8000 samples at a time until the host returns zero or less. Samples are
    // appended, so a caller can poll with the same vector and build up one continuous recording.
    // What one call has taken does not turn up in a later vector, which the check after the close
    // relies on.
    std::vector<int16_t> chunk(8000);
    for (int32_t n; (n = kalmo_host_read_played_audio(device, chunk.data(), 8000)) > 0;) {
        heard.insert(heard.end(), chunk.begin(), chunk.begin() + n);
    }
}

uint32_t buffersPlayed(uint32_t device) {
    kalmo_host_audio_info info{};
    // A failed lookup counts as 0 buffers, so a poll waiting for the count to rise goes on
    // waiting.
    return kalmo_host_audio_device_info(device, &info) == 0 ? info.buffers_played : 0;
}

// A downlink packet of the talk: one frame of 44 bytes.
std::vector<uint8_t> downlinkPacket() {
    // The list holds 12 bytes and the resize brings the packet to 52. The last four listed bytes
    // therefore belong to the 44 that follow the first eight, and 40 bytes of 0x55 fill the rest.
    std::vector<uint8_t> packet{'0', '2', 'w', 'b', 44, 0, 44, 0, 3, 2, 20, 0};
    packet.resize(8 + 44, 0x55);
    return packet;
}

// The talk gets this object's address as its user value, and the static callback casts it back.
// The object must outlive the talk. The counters are atomic because the test reads them while
// callbacks may be arriving on another thread.
struct TalkCount {
    static void callback(uintptr_t user, const uint8_t *, uint32_t length, uint64_t) {
        auto *self = reinterpret_cast<TalkCount *>(user);
        // The packet is counted before its bytes, so a reader can see a packet whose length is not
        // yet added. The test asks for three packets and then just for more than zero bytes, so it
        // does not depend on the last one.
        self->packets.fetch_add(1);
        self->bytes.fetch_add(length);
    }
    std::atomic<int> packets{0};
    std::atomic<uint64_t> bytes{0};
};

class SystemSound : public testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs, so the reset
        // there must work without a backend having been chosen.
        if (noDeviceRun()) GTEST_SKIP() << "this run has no wave device";
        // A missing device fails the test instead of skipping it, so a machine without sound
        // cannot pass unnoticed.
        ASSERT_GT(waveOutGetNumDevs(), 0u) << "no wave device outside the no_wave_device entry";
        ASSERT_EQ(0, kalmo_host_set_audio_backend(KALMO_HOST_AUDIO_SYSTEM));
        kalmo_host_audio_reset();
    }
    void TearDown() override { kalmo_host_audio_reset(); }
};

TEST_F(SystemSound, MuLawChannelIsHandedAtItsVolumeAndNothingAfterClose) {
    std::vector<uint8_t> codes(160 * 32);  // about ten device buffers, none of them silent
    // The codes run from 0x80 to 0xDF and repeat every 96 samples. The quietest, 0xDF, expands to
    // 396 and is still 120 at the test's volume, so no expected sample is zero and the search for
    // the first sound lands on the first code.
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(0x80 + (i * 7) % 0x60);
    kalmo::test::AvDecoder muLaw("pcm_mulaw", 8);
    ASSERT_TRUE(muLaw.ok());
    std::vector<int16_t> expected;
    // The product is taken in 32 bits: the loudest code, 0x80, expands to 32124, and 32124 * 20000
    // is far beyond 16 bits but fits here. The result, 9803, fits a sample again.
    for (int16_t v : muLaw.decode(codes)) expected.push_back(static_cast<int16_t>(v * int32_t{kVolume} / 65535));
    ASSERT_EQ(codes.size(), expected.size());
    // 5120 samples make ten whole buffers, so 5080 are compared and the last 40 are left out.
    expected.resize(expected.size() / kMuLawBufferSamples * kMuLawBufferSamples);

    KALMO_HANDLE h = KALMO_OpenDecoder(kTaggedStream, kMuLawSub, 0, 0);
    ASSERT_NE(nullptr, h);
    KALMO_HWND window = nullptr;
    const int32_t channel = 0;
    ASSERT_EQ(KALMO_OK, KALMO_StartPlay(h, &window, 1, &channel, 1, 0));
    KALMO_OpenSound(h, 0);
    // The volume is set before any audio goes in, because the comparison expects it from the very
    // first sample.
    ASSERT_EQ(KALMO_OK, KALMO_SetVolume(h, 0, kVolume));
    // The number is kept because the device is still queried by it after the channel's handle is
    // closed. Zero means no device.
    const uint32_t device = kalmo_host_audio_device_of_channel(h, 0);
    ASSERT_NE(0u, device);
    kalmo_host_audio_info info{};
    ASSERT_EQ(0, kalmo_host_audio_device_info(device, &info));
    EXPECT_EQ(1, info.open);
    EXPECT_EQ(7, info.format_tag);
    EXPECT_EQ(8000u, info.samples_per_sec);
    ASSERT_EQ(KALMO_OK, KALMO_InputDataToDecoder(h, kTagAudio, codes.data(), static_cast<uint32_t>(codes.size())));

    std::vector<int16_t> heard;
    // Skips silence handed before the audio. It searches anew on each call, since draining can
    // reallocate the vector and invalidate an earlier iterator.
    auto firstSound = [&] {
        return std::find_if(heard.begin(), heard.end(), [](int16_t s) { return s != 0; });
    };
    ASSERT_TRUE(eventually(
        [&] {
            drain(device, heard);
            return heard.end() - firstSound() >= static_cast<std::ptrdiff_t>(expected.size());
        },
        kLongPolls))
        << "handed " << heard.size() << " samples, " << buffersPlayed(device) << " buffers played";
    // The wait above has ensured enough samples after the first sound for this comparison to stay
    // in range. The run must be unbroken: silence slipped in between buffers would fail it.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), firstSound())) << "not the expanded codes at the volume";
    const uint32_t playedEarly = buffersPlayed(device);
    EXPECT_GT(playedEarly, 0u);
    // No input is given between the two readings, so the count can rise only if the device goes on
    // playing what it already holds.
    ASSERT_TRUE(eventually([&] { return buffersPlayed(device) > playedEarly; }, kLongPolls)) << "the count stood still";

    ASSERT_EQ(KALMO_OK, KALMO_CloseDecoder(h));
    ASSERT_EQ(0, kalmo_host_audio_device_info(device, &info));
    EXPECT_EQ(0, info.open);
    drain(device, heard);  // handed before the close
    const uint32_t playedAtClose = buffersPlayed(device);
    // At 8000 samples per second a buffer of 508 lasts about 64 ms, so some nine more could have
    // been played in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::vector<int16_t> after;
    drain(device, after);
    EXPECT_TRUE(after.empty()) << after.size() << " samples handed after the close";
    EXPECT_EQ(playedAtClose, buffersPlayed(device));
}

TEST_F(SystemSound, TalkSendsItsUplinkAndPlaysItsDownlink) {
    TalkCount count;
    const KALMO_TALK_PARAM params{3};
    KALMO_HANDLE talk = KALMO_OpenTalk(&params, &TalkCount::callback, 0, reinterpret_cast<uintptr_t>(&count));
    ASSERT_NE(nullptr, talk);
    const uint32_t device = kalmo_host_audio_device_of_talk(talk);
    ASSERT_NE(0u, device);
    const std::vector<uint8_t> packet = downlinkPacket();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(KALMO_OK, KALMO_InputTalkData(talk, packet.data(), static_cast<uint32_t>(packet.size()), i * 20, 0));
    }
    // A failure here does not end the test, so the downlink and the close are still exercised.
    EXPECT_TRUE(eventually([&] { return count.packets.load() >= 3; }, kLongPolls)) << "uplink packets did not come";
    EXPECT_GT(count.bytes.load(), 0u);
    std::vector<int16_t> heard;
    EXPECT_TRUE(eventually(
        [&] {
            drain(device, heard);
            return buffersPlayed(device) > 0 && !heard.empty();
        },
        kLongPolls))
        << "the downlink was not played";

    ASSERT_EQ(KALMO_OK, KALMO_CloseTalk(talk));
    // Read after the close has returned: packets sent during the close are allowed, later ones are
    // not.
    const int packetsAtClose = count.packets.load();
    kalmo_host_audio_info info{};
    ASSERT_EQ(0, kalmo_host_audio_device_info(device, &info));
    EXPECT_EQ(0, info.open);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(packetsAtClose, count.packets.load()) << "uplink packets after the close";
}

// Seconds a call took; the closes must end in a generous bound.
template <typename F>
double secondsOf(F call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr double kCloseBoundSeconds = 10;

// Not a SystemSound case, because that fixture skips whenever this run's variable is set.
TEST(NoWaveDeviceLife, ChannelsPlaySilentTalksSendNothingClosesBounded) {
    if (!noDeviceRun()) GTEST_SKIP() << "the ctest entry win32_life_tests.no_wave_device runs this without a device";
    ASSERT_EQ(0u, waveOutGetNumDevs()) << "the sound drivers were not taken away";
    ASSERT_EQ(0u, waveInGetNumDevs());
    ASSERT_EQ(0, kalmo_host_set_audio_backend(KALMO_HOST_AUDIO_SYSTEM));
    kalmo_host_audio_reset();
    std::vector<uint8_t> stream;
    ASSERT_EQ("", kalmo::life::makeLiveStream(&stream));

    // A live H.264 channel with sound asked for: no device, the pictures still come.
    KALMO_HANDLE live = KALMO_OpenDecoder(kH264Stream, 0, 0, 0);
    ASSERT_NE(nullptr, live);
    KALMO_HWND window = nullptr;
    const int32_t channel = 0;
    ASSERT_EQ(KALMO_OK, KALMO_StartPlay(live, &window, 1, &channel, 1, 0));
    KALMO_OpenSound(live, 0);
    EXPECT_EQ(0u, kalmo_host_audio_device_of_channel(live, 0));
    for (size_t at = 0; at < stream.size(); at += 4096) {
        const uint32_t length = static_cast<uint32_t>(std::min<size_t>(4096, stream.size() - at));
        uint32_t status = KALMO_ERR_BUFFER_FULL;
        // The same chunk is offered again while the buffer is full, which relies on a refused call
        // having taken none of it. Any other status ends the wait and is judged below.
        ASSERT_TRUE(eventually([&] {
            return (status = KALMO_InputDataToDecoder(live, 0, stream.data() + at, length)) != KALMO_ERR_BUFFER_FULL;
        }, kLongPolls));
        ASSERT_EQ(KALMO_OK, status);
    }
    kalmo_host_channel_stats stats{};
    // Half of the stream's 100 frames are enough to show that video goes on without sound.
    EXPECT_TRUE(eventually([&] { return kalmo_host_get_channel_stats(live, 0, &stats) == KALMO_OK && stats.pictures_shown >= 50; },
                           kLongPolls))
        << stats.pictures_shown << " pictures shown";
    EXPECT_EQ(0u, kalmo_host_audio_last_device()) << "an output device was counted";

    // The mu-law channel: sound opens to no device, its audio is taken and dropped.
    KALMO_HANDLE tagged = KALMO_OpenDecoder(kTaggedStream, kMuLawSub, 0, 0);
    ASSERT_NE(nullptr, tagged);
    // The live decoder is still open, so both play side by side, each with its own channel 0.
    ASSERT_EQ(KALMO_OK, KALMO_StartPlay(tagged, &window, 1, &channel, 1, 0));
    KALMO_OpenSound(tagged, 0);
    EXPECT_EQ(0u, kalmo_host_audio_device_of_channel(tagged, 0));
    const std::vector<uint8_t> codes(1600, 0x90);
    EXPECT_EQ(KALMO_OK, KALMO_InputDataToDecoder(tagged, kTagAudio, codes.data(), static_cast<uint32_t>(codes.size())));

    // The talk keeps its handle; nothing is sent, its downlink is dropped.
    TalkCount count;
    const KALMO_TALK_PARAM params{3};
    KALMO_HANDLE talk = KALMO_OpenTalk(&params, &TalkCount::callback, 0, reinterpret_cast<uintptr_t>(&count));
    ASSERT_NE(nullptr, talk);
    EXPECT_EQ(0u, kalmo_host_audio_device_of_talk(talk));
    const std::vector<uint8_t> packet = downlinkPacket();
    EXPECT_EQ(KALMO_OK, KALMO_InputTalkData(talk, packet.data(), static_cast<uint32_t>(packet.size()), 0, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(0, count.packets.load());

    // The statuses are collected first and checked after all three closes, so a slow or failed
    // close does not keep the others from being tried.
    uint32_t closed[3] = {};
    EXPECT_LT(secondsOf([&] { closed[0] = KALMO_CloseTalk(talk); }), kCloseBoundSeconds);
    EXPECT_LT(secondsOf([&] { closed[1] = KALMO_CloseDecoder(tagged); }), kCloseBoundSeconds);
    EXPECT_LT(secondsOf([&] { closed[2] = KALMO_CloseDecoder(live); }), kCloseBoundSeconds);
    for (uint32_t c : closed) EXPECT_EQ(KALMO_OK, c);
}

}  // namespace
