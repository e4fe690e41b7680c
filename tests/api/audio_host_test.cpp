// Host interface of the audio devices: the codes of every setter and reader, and the virtual
// microphone's queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kalmo.h"
#include "kalmo_host.h"

namespace {

class AudioHost : public testing::Test {
protected:
    void TearDown() override {
        kalmo_host_audio_reset();
        kalmo_host_set_audio_backend(KALMO_HOST_AUDIO_VIRTUAL);
        kalmo_host_set_alsa_device(0, nullptr);
        kalmo_host_set_alsa_device(1, nullptr);
    }
};

// Each system has its own sound backend beside the virtual one, and refuses the other's.
#ifdef _WIN32
constexpr int32_t kAlsaResult = -1, kSystemResult = 0;
#else
constexpr int32_t kAlsaResult = 0, kSystemResult = -1;
#endif

TEST_F(AudioHost, SettersAcceptTheirRangesOnly) {
    const struct {
        const char *name;
        int32_t (*set)(int32_t);
        int32_t value;
        int32_t result;
    } cases[] = {
        {"backend virtual", &kalmo_host_set_audio_backend, KALMO_HOST_AUDIO_VIRTUAL, 0},
        {"backend alsa", &kalmo_host_set_audio_backend, KALMO_HOST_AUDIO_ALSA, kAlsaResult},
        {"backend system", &kalmo_host_set_audio_backend, KALMO_HOST_AUDIO_SYSTEM, kSystemResult},
        {"backend unknown", &kalmo_host_set_audio_backend, 3, -1},
        {"backend negative", &kalmo_host_set_audio_backend, -1, -1},
        {"failures none", &kalmo_host_set_audio_open_failures, 0, 0},
        {"failures some", &kalmo_host_set_audio_open_failures, 3, 0},
        {"failures all", &kalmo_host_set_audio_open_failures, -1, 0},
        {"failures below -1", &kalmo_host_set_audio_open_failures, -2, -1},
        {"skew lowest", &kalmo_host_set_audio_clock_skew, -100000, 0},
        {"skew highest", &kalmo_host_set_audio_clock_skew, 100000, 0},
        {"skew below", &kalmo_host_set_audio_clock_skew, -100001, -1},
        {"skew above", &kalmo_host_set_audio_clock_skew, 100001, -1},
    };
    for (const auto &c : cases) EXPECT_EQ(c.set(c.value), c.result) << c.name;
}

TEST_F(AudioHost, AlsaDeviceNamesUpTo255Bytes) {
    const std::string longest(255, 'x');
    const std::string tooLong(256, 'x');
    for (int32_t capture : {0, 1}) {
        SCOPED_TRACE(capture);
        EXPECT_EQ(kalmo_host_set_alsa_device(capture, "null"), 0);
        EXPECT_EQ(kalmo_host_set_alsa_device(capture, longest.c_str()), 0);
        EXPECT_EQ(kalmo_host_set_alsa_device(capture, tooLong.c_str()), -1);
        EXPECT_EQ(kalmo_host_set_alsa_device(capture, nullptr), 0);
    }
}

// A probe opens and closes a device of the direction: a missing PCM fails with the system's
// reason and nothing on stderr, the other direction and the virtual device are untouched.
TEST_F(AudioHost, ProbeTellsWhyADeviceDoesNotOpen) {
    char reason[128];
    EXPECT_EQ(kalmo_host_probe_audio(KALMO_HOST_AUDIO_VIRTUAL, 0, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "");
    EXPECT_EQ(kalmo_host_probe_audio(KALMO_HOST_AUDIO_VIRTUAL, 1, nullptr, 0), 0);
    EXPECT_EQ(kalmo_host_probe_audio(7, 0, reason, sizeof reason), -1);
    EXPECT_STRNE(reason, "");
    EXPECT_EQ(kalmo_host_probe_audio(kAlsaResult == 0 ? KALMO_HOST_AUDIO_SYSTEM : KALMO_HOST_AUDIO_ALSA, 0, reason,
                                     sizeof reason),
              -1);  // the other system's backend
    EXPECT_STRNE(reason, "");
#ifndef _WIN32
    for (int32_t capture : {0, 1}) {
        SCOPED_TRACE(capture);
        ASSERT_EQ(kalmo_host_set_alsa_device(capture, "nosuch"), 0);
        ASSERT_EQ(kalmo_host_set_alsa_device(1 - capture, "null"), 0);
        testing::internal::CaptureStderr();
        const int32_t missing = kalmo_host_probe_audio(KALMO_HOST_AUDIO_ALSA, capture, reason, sizeof reason);
        const int32_t other = kalmo_host_probe_audio(KALMO_HOST_AUDIO_ALSA, 1 - capture, nullptr, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(missing, -1);
        EXPECT_STRNE(reason, "");
        EXPECT_EQ(other, 0);
        char tiny[4];
        EXPECT_EQ(kalmo_host_probe_audio(KALMO_HOST_AUDIO_ALSA, capture, tiny, sizeof tiny), -1);
        EXPECT_EQ(std::string(tiny), std::string(reason).substr(0, 3));  // cut, still terminated
    }
    // A device that opens takes no device id.
    ASSERT_EQ(kalmo_host_set_alsa_device(0, "null"), 0);
    const uint32_t before = kalmo_host_audio_last_device();
    EXPECT_EQ(kalmo_host_probe_audio(KALMO_HOST_AUDIO_ALSA, 0, nullptr, 0), 0);
    EXPECT_EQ(kalmo_host_audio_last_device(), before);
#endif
}

TEST_F(AudioHost, ReadersRefuseUnknownDevicesAndBadArguments) {
    // No sound has been opened in this process: there is no device to report.
    kalmo_host_audio_reset();
    EXPECT_EQ(kalmo_host_audio_last_device(), 0u);
    kalmo_host_audio_info info;
    int16_t samples[8];
    for (uint32_t device : {0u, 1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(device);
        EXPECT_EQ(kalmo_host_audio_device_info(device, &info), -1);
        EXPECT_EQ(kalmo_host_audio_device_info(device, nullptr), -1);
        EXPECT_EQ(kalmo_host_read_played_audio(device, samples, 8), -1);
        EXPECT_EQ(kalmo_host_read_played_audio(device, nullptr, 8), -1);
        EXPECT_EQ(kalmo_host_read_played_audio(device, samples, -1), -1);
    }
}

kalmo_host_audio_input_stats inputStats() {
    kalmo_host_audio_input_stats stats{};
    kalmo_host_get_audio_input_stats(&stats);
    return stats;
}

TEST_F(AudioHost, MicrophoneQueueTakesWholeCallsUpToSixtySeconds) {
    kalmo_host_audio_reset();
    const std::vector<int16_t> minute(480000, 7);
    EXPECT_EQ(kalmo_host_feed_microphone(nullptr, 0), 0);
    EXPECT_EQ(kalmo_host_feed_microphone(nullptr, 1), -1);
    EXPECT_EQ(kalmo_host_feed_microphone(minute.data(), minute.size()), 0);
    EXPECT_EQ(inputStats().pending_samples, 480000u);
    // One more sample would pass 60 s: the call is refused whole.
    EXPECT_EQ(kalmo_host_feed_microphone(minute.data(), 1), -1);
    EXPECT_EQ(inputStats().pending_samples, 480000u);
    kalmo_host_clear_microphone();
    EXPECT_EQ(inputStats().pending_samples, 0u);
    EXPECT_EQ(kalmo_host_feed_microphone(minute.data(), 100), 0);
    kalmo_host_fail_audio_input(KALMO_HOST_INPUT_FAIL_OPEN);
    // The reset empties the microphone and clears the faults and counters.
    kalmo_host_audio_reset();
    const kalmo_host_audio_input_stats stats = inputStats();
    EXPECT_EQ(stats.pending_samples, 0u);
    EXPECT_EQ(stats.captured_samples, 0u);
    EXPECT_EQ(stats.lost_samples, 0u);
    EXPECT_EQ(stats.open_devices, 0u);
    kalmo_host_get_audio_input_stats(nullptr);  // ignored
    // With the fault cleared a talk's capture opens its device again.
    const KALMO_TALK_PARAM param{0};
    KALMO_HANDLE talk = KALMO_OpenTalk(&param, [](uintptr_t, const uint8_t *, uint32_t, uint64_t) {}, 0, 1);
    ASSERT_NE(talk, nullptr);
    EXPECT_EQ(inputStats().open_devices, 1u);
    EXPECT_EQ(KALMO_CloseTalk(talk), KALMO_OK);
    EXPECT_EQ(inputStats().open_devices, 0u);
}

}  // namespace
