// Wave output player: the six presets, the two-buffer refill with its underrun rule, mute,
// mu-law silence, volume words, refused opens, and a close that leaves nothing running.
#include "audio/wave_out_player.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/audio_frame_buffer.h"
#include "common/eventually.h"
#include "platform/wave_host.h"

namespace kalmo {
namespace {

using test::eventually;
namespace wave_host = platform::wave_host;

class WaveOutPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        wave_host::reset();
        ASSERT_EQ(1, ring.Init(2048, 64));
        player.SetSource(&ring);
    }
    void TearDown() override {
        // Closing first means the player is done with its device before the host's state is reset.
        player.Close();
        wave_host::reset();
    }
    uint32_t played() {
        platform::WaveOutInfo info;
        // An unknown device counts as nothing played, so a polling test just keeps waiting.
        return wave_host::deviceInfo(player.Device(), &info) ? info.buffersPlayed : 0;
    }
    std::vector<int16_t> heard(size_t samples) {
        std::vector<int16_t> out(samples);
        const int32_t n = wave_host::readPlayed(player.Device(), out.data(), static_cast<int32_t>(samples));
        // A negative result from the read becomes an empty vector, which the size and value checks
        // then expose.
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return out;
    }
    // 1600-byte buffers (index 3) of one value each.
    void queue(std::initializer_list<int16_t> values) {
        for (int16_t v : values) {
            const std::vector<int16_t> samples(800, v);
            // A failed ASSERT leaves only this helper; the calling test runs on with fewer buffers
            // queued.
            ASSERT_EQ(1, ring.Write(reinterpret_cast<const uint8_t *>(samples.data()), 1600));
        }
    }

    // The player is given the ring's address, so the ring is declared first: members are destroyed
    // in reverse order and the player goes before it.
    AudioFrameBuffer ring;
    CWaveOutPlayer player;
};

// What was heard, buffer by buffer, as the value of each 800-sample buffer (-1 if mixed).
std::vector<int32_t> perBuffer(const std::vector<int16_t> &samples) {
    std::vector<int32_t> values;
    // A trailing part shorter than 800 samples is dropped, not reported as a buffer.
    for (size_t at = 0; at + 800 <= samples.size(); at += 800) {
        bool same = true;
        for (size_t i = 1; i < 800; ++i) same = same && samples[at + i] == samples[at];
        values.push_back(same ? samples[at] : -1);
    }
    return values;
}

TEST_F(WaveOutPlayerTest, RefillsFromTheRingAndReplaysOnceOnUnderrun) {
    // Queued before the open, so the refills find all three buffers in order and the expected
    // sequence does not depend on timing.
    queue({100, 200, 300});
    ASSERT_EQ(1, player.Open(3, 65535));
    ASSERT_TRUE(eventually([&] { return played() >= 8; }));
    // With two buffers taking turns, the one due after 300 still holds 200 and is replayed as it
    // is. The next one due holds 300, but is silenced instead.
    const std::vector<int32_t> values = perBuffer(heard(8 * 800));
    // Two silent start buffers, the three queued, then the buffer before the last once more,
    // then silence.
    EXPECT_EQ((std::vector<int32_t>{0, 0, 100, 200, 300, 200, 0, 0}), values);
    queue({400});  // one good refill ends the underrun
    ASSERT_TRUE(eventually([&] {
        for (int32_t v : perBuffer(heard(800))) {
            if (v == 400) return true;
        }
        return false;
    }));
    EXPECT_EQ(0u, ring.Held());
}

TEST_F(WaveOutPlayerTest, MutedRefillsDrainTheRingAndPlaySilence) {
    queue({100, 200, 300, 400});
    player.SetMute(true);
    ASSERT_EQ(1, player.Open(3, 65535));
    // Two start buffers and four muted refills make six, so by then the ring has been emptied.
    ASSERT_TRUE(eventually([&] { return played() >= 6; }));
    for (int32_t v : perBuffer(heard(6 * 800))) EXPECT_EQ(0, v);
    EXPECT_EQ(0u, ring.Held());
}

TEST_F(WaveOutPlayerTest, MuLawSilenceIsHeardAsZero) {
    // Nothing is queued, so this hears only the silence the player makes itself. In mu-law a zero
    // byte decodes to nearly full negative amplitude, so silence must use another byte value than
    // in PCM.
    ASSERT_EQ(1, player.Open(0, 65535));
    ASSERT_TRUE(eventually([&] { return played() >= 3; }));
    const std::vector<int16_t> samples = heard(3 * 508);
    ASSERT_EQ(3u * 508, samples.size());
    for (int16_t s : samples) ASSERT_EQ(0, s);
}

TEST_F(WaveOutPlayerTest, PresetsOpensAndVolume) {
    for (int32_t index = 0; index < CWaveOutPlayer::kFormatCount; ++index) {
        ASSERT_EQ(1, player.Open(index, 0x1234)) << index;
        EXPECT_EQ(0, player.Open(index, 0x1234)) << "already open";
        platform::WaveOutInfo info;
        ASSERT_TRUE(wave_host::deviceInfo(player.Device(), &info));
        const CWaveOutPlayer::Preset &p = CWaveOutPlayer::PresetOf(index);
        EXPECT_EQ(p.format.formatTag, info.format.formatTag);
        EXPECT_EQ(p.format.samplesPerSec, info.format.samplesPerSec);
        EXPECT_EQ(p.format.channels, info.format.channels);
        // The 16-bit volume is repeated in both halves of the word, one half for each stereo side.
        EXPECT_EQ(0x12341234u, info.volume) << "the channel's volume at open";
        player.SetVolume(0x8000);
        ASSERT_TRUE(wave_host::deviceInfo(player.Device(), &info));
        EXPECT_EQ(0x80008000u, info.volume);
        player.Close();
        EXPECT_EQ(CWaveOutPlayer::kStateClosed, player.State());
        // The host still answers for a closed device, and the player keeps its number after Close,
        // so the closed flag can be read.
        ASSERT_TRUE(wave_host::deviceInfo(player.Device(), &info));
        EXPECT_FALSE(info.open);
    }
    // Valid indexes run from 0 to 5; these two lie just outside each end.
    EXPECT_EQ(0, player.Open(6, 65535));
    EXPECT_EQ(0, player.Open(-1, 65535));
    // Only the next open fails. The player must stay closed and reusable, so the same call
    // succeeds the second time.
    ASSERT_TRUE(wave_host::setOpenFailures(1));
    EXPECT_EQ(0, player.Open(3, 65535));
    EXPECT_EQ(CWaveOutPlayer::kStateClosed, player.State());
    EXPECT_EQ(1, player.Open(3, 65535));
}

// A plain TEST, since no ring is attached: the player must cope with having neither source nor
// device.
TEST(WaveOutPlayer, SetVolumeBeforeAnyDeviceIsIgnoredAndCloseWhenClosedIsHarmless) {
    CWaveOutPlayer player;
    player.SetVolume(0x8000);
    player.Close();
    EXPECT_EQ(0u, player.Device());
    EXPECT_EQ(CWaveOutPlayer::kStateClosed, player.State());
}

}  // namespace
}  // namespace kalmo
