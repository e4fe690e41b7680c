// Host interface of the audio output devices: the codes of every setter and reader.
#include <gtest/gtest.h>

#include "kalmo_host.h"

namespace {

class AudioHost : public testing::Test {
protected:
    void TearDown() override {
        kalmo_host_audio_reset();
        kalmo_host_set_audio_backend(KALMO_HOST_AUDIO_VIRTUAL);
    }
};

TEST_F(AudioHost, SettersAcceptTheirRangesOnly) {
    const struct {
        const char *name;
        int32_t (*set)(int32_t);
        int32_t value;
        int32_t result;
    } cases[] = {
        {"backend virtual", &kalmo_host_set_audio_backend, KALMO_HOST_AUDIO_VIRTUAL, 0},
        {"backend alsa", &kalmo_host_set_audio_backend, KALMO_HOST_AUDIO_ALSA, 0},
        {"backend unknown", &kalmo_host_set_audio_backend, 2, -1},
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

}  // namespace
