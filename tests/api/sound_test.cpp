// Sound through the C interface: a raw H.264 stream with audio packets of each codec kind plays
// exactly the decoded samples at the channel's volume, on the wave-output path (0x1000205) and
// on the audio-decoder path (0x1000207); closing the sound closes the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/eventually.h"
#include "common/voice_reference.h"
#include "kalmo.h"
#include "kalmo_host.h"
#include "streamgen/stream_writer.h"
#include "streamgen/streamgen.h"

namespace sg = kalmo::streamgen;
using namespace kalmo::test;

namespace {

constexpr uint32_t kVolume = 20000;
constexpr int32_t kFrameSamples = 160;

std::vector<int16_t> tone(size_t n, double hz) {
    std::vector<int16_t> s(n);
    // Starts at a peak, so the first heard sample is not silence.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(9000 * std::cos(2 * M_PI * hz * double(i) / 8000));
    return s;
}

// One audio packet per codec kind, each of several frames, and what they decode to in order
// (one G.726 state across its frames, as the channel keeps it). libavcodec encodes the tones
// and decodes the codes back.
struct Audio {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int16_t> decoded;
};

Audio makeAudio() {
    Audio a;
    auto voicePacket = [&](uint8_t kind, const char *codec, uint8_t frameCodec, int32_t bits,
                           const std::vector<int16_t> &pcm) {
        const std::vector<uint8_t> codes = joined(avEncode(codec, pcm, bits));
        EXPECT_EQ(pcm.size() * size_t(bits) / 8, codes.size()) << codec;
        const size_t frameBytes = kFrameSamples * size_t(bits) / 8;
        std::vector<uint8_t> payload, sent;
        uint16_t frameLength = 0;
        for (size_t at = 0; at + frameBytes <= codes.size(); at += frameBytes) {
            const std::vector<uint8_t> frame = voiceFrame(frameCodec, bits, codes.data() + at, frameBytes);
            frameLength = static_cast<uint16_t>(frame.size());
            payload.insert(payload.end(), frame.begin(), frame.end());
            sent.insert(sent.end(), codes.begin() + ptrdiff_t(at), codes.begin() + ptrdiff_t(at + frameBytes));
        }
        AvDecoder decoder(codec, bits);
        EXPECT_TRUE(decoder.ok()) << codec;
        const std::vector<int16_t> out = decoder.decode(sent);
        a.decoded.insert(a.decoded.end(), out.begin(), out.end());
        std::vector<uint8_t> packet;
        EXPECT_TRUE(sg::appendAudioPacket(packet, '0', kind, frameLength, payload.data(), payload.size()));
        a.packets.push_back(packet);
    };
    voicePacket(5, "pcm_mulaw", kVoiceMuLaw, 8, tone(800, 300));
    voicePacket(2, "g726le", kVoiceG726, 4, tone(800, 500));
    // ADPCM: frames of 84 bytes (161 samples) with a pattern of codes.
    std::vector<uint8_t> payload;
    for (int f = 0; f < 5; ++f) {
        std::vector<uint8_t> frame(84);
        frame[0] = 0x00;
        frame[1] = static_cast<uint8_t>(0x10 + f);
        frame[2] = static_cast<uint8_t>(20 + f);
        for (size_t i = 4; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 29 + f);
        const std::vector<int16_t> out = decodeImaFrame(frame);
        EXPECT_EQ(161u, out.size());
        a.decoded.insert(a.decoded.end(), out.begin(), out.end());
        payload.insert(payload.end(), frame.begin(), frame.end());
    }
    std::vector<uint8_t> packet;
    EXPECT_TRUE(sg::appendAudioPacket(packet, '0', 3, 84, payload.data(), payload.size()));
    a.packets.push_back(packet);
    return a;
}

// The stream and the offset of its sixth frame, where audio can be put between two frames.
std::vector<uint8_t> makeVideo(size_t *middle) {
    sg::VideoOptions video;
    video.frames = 10;
    video.gop = 10;
    std::vector<sg::AccessUnit> units;
    std::string error;
    EXPECT_TRUE(sg::EncodeSegments({video}, &units, &error)) << error;
    std::vector<uint8_t> stream;
    sg::FramedSummary summary;
    EXPECT_TRUE(sg::WriteFramedStream(units, sg::FramingOptions{}, &stream, &summary));
    *middle = summary.pictures.size() > 5 ? summary.pictures[5].offset : 0;
    return stream;
}

std::vector<int16_t> withoutLeadingSilence(const std::vector<int16_t> &s) {
    auto first = std::find_if(s.begin(), s.end(), [](int16_t v) { return v != 0; });
    return std::vector<int16_t>(first, s.end());
}

class Sound : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Sound, PacketsOfEachKindPlayTheirSamplesAtTheChannelVolume) {
    kalmo_host_audio_reset();
    const uint32_t type = GetParam();
    KALMO_HANDLE h = KALMO_OpenDecoder(type, 0, 0, 0);
    ASSERT_NE(nullptr, h);
    // Before the channel exists the volume is kept for it (and the call says sound is not open).
    EXPECT_EQ(KALMO_ERR_SOUND_NOT_OPEN, KALMO_SetVolume(h, 0, kVolume));
    KALMO_HWND window = nullptr;
    int32_t channel = 0;
    ASSERT_EQ(KALMO_OK, KALMO_StartPlay(h, &window, 1, &channel, 1, 0));
    EXPECT_EQ(type == 0x1000207 ? KALMO_OK : KALMO_ERR_NOT_SUPPORTED, KALMO_OpenSound(h, 0));
    const uint32_t device = kalmo_host_audio_device_of_channel(h, 0);
    ASSERT_NE(0u, device);
    kalmo_host_audio_info info{};
    ASSERT_EQ(0, kalmo_host_audio_device_info(device, &info));
    EXPECT_EQ(8000u, info.samples_per_sec);
    EXPECT_EQ(1, info.channels);
    // The wave-output path scales on the device, the decoder path in the player.
    EXPECT_EQ(type == 0x1000207 ? 0xFFFFFFFFu : (kVolume << 16 | kVolume), info.volume);

    const Audio audio = makeAudio();
    size_t half = 0;
    const std::vector<uint8_t> video = makeVideo(&half);
    ASSERT_NE(0u, half);
    ASSERT_EQ(KALMO_OK, KALMO_InputDataToDecoder(h, 0, video.data(), static_cast<uint32_t>(half)));
    // The first picture of a stream clears the audio decoder's queue: the audio follows it. The
    // second picture is shown by a later step, so the first step's clear is over by then.
    kalmo_host_channel_stats stats{};
    ASSERT_TRUE(eventually([&] {
        kalmo_host_get_channel_stats(h, 0, &stats);
        return stats.pictures_shown >= 2;
    }));
    for (const std::vector<uint8_t> &p : audio.packets) {
        ASSERT_EQ(KALMO_OK, KALMO_InputDataToDecoder(h, 0, p.data(), static_cast<uint32_t>(p.size())));
    }
    ASSERT_EQ(KALMO_OK,
              KALMO_InputDataToDecoder(h, 0, video.data() + half, static_cast<uint32_t>(video.size() - half)));

    std::vector<int16_t> expected;
    for (int16_t s : audio.decoded) expected.push_back(static_cast<int16_t>(s * int32_t{kVolume} / 65535));
    expected = withoutLeadingSilence(expected);
    // The wave output plays whole 800-sample buffers: a last partial one stays in the ring.
    expected.resize(expected.size() / 800 * 800);
    std::vector<int16_t> heard;
    ASSERT_TRUE(eventually([&] {
        std::vector<int16_t> chunk(8000);
        for (int32_t n; (n = kalmo_host_read_played_audio(device, chunk.data(), 8000)) > 0;) {
            heard.insert(heard.end(), chunk.begin(), chunk.begin() + n);
        }
        return withoutLeadingSilence(heard).size() >= expected.size() + 1600;
    }));
    const std::vector<int16_t> played = withoutLeadingSilence(heard);
    ASSERT_GE(played.size(), expected.size());
    size_t mismatches = 0;
    size_t firstMismatch = expected.size();
    for (size_t i = 0; i < expected.size(); ++i) {
        if (played[i] != expected[i] && firstMismatch == expected.size()) firstMismatch = i;
        mismatches += played[i] != expected[i] ? 1 : 0;
    }
    EXPECT_EQ(0u, mismatches) << "of " << expected.size() << " samples, the first at " << firstMismatch;
    if (type != 0x1000207) {
        // The audio stops: the buffer before the last plays once more, then silence.
        ASSERT_GE(expected.size(), 1600u);
        EXPECT_TRUE(std::equal(expected.end() - 1600, expected.end() - 800, played.begin() + expected.size()));
        EXPECT_TRUE(std::all_of(played.begin() + expected.size() + 800, played.begin() + expected.size() + 1600,
                                [](int16_t v) { return v == 0; }));
    }

    // The video goes on without the audio.
    EXPECT_TRUE(eventually([&] {
        kalmo_host_get_channel_stats(h, 0, &stats);
        return stats.pictures_shown == 10;
    }));
    EXPECT_EQ(KALMO_OK, KALMO_CloseSound(h, 0));
    if (type != 0x1000207) {
        ASSERT_EQ(0, kalmo_host_audio_device_info(device, &info));
        EXPECT_EQ(0, info.open);
    }
    EXPECT_EQ(KALMO_OK, KALMO_StopPlay(h, 0));
    EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(h));
    ASSERT_EQ(0, kalmo_host_audio_device_info(device, &info));
    EXPECT_EQ(0, info.open);  // the audio decoder closes with its channel
    kalmo_host_audio_reset();
}

// Reads everything recorded so far onto heard.
void drain(uint32_t device, std::vector<int16_t> &heard) {
    std::vector<int16_t> chunk(8000);
    for (int32_t n; (n = kalmo_host_read_played_audio(device, chunk.data(), 8000)) > 0;) {
        heard.insert(heard.end(), chunk.begin(), chunk.begin() + n);
    }
}

// Mute belongs to the open sound: closed and opened again, either path plays the audio it gets.
TEST_P(Sound, ReopenedAfterMuteIsHeard) {
    kalmo_host_audio_reset();
    KALMO_HANDLE h = KALMO_OpenDecoder(GetParam(), 0, 0, 0);
    ASSERT_NE(nullptr, h);
    KALMO_HWND window = nullptr;
    int32_t channel = 0;
    ASSERT_EQ(KALMO_OK, KALMO_StartPlay(h, &window, 1, &channel, 1, 0));
    KALMO_OpenSound(h, 0);
    ASSERT_EQ(KALMO_OK, KALMO_SetMute(h, 0, 1));
    ASSERT_EQ(KALMO_OK, KALMO_CloseSound(h, 0));
    KALMO_OpenSound(h, 0);
    const uint32_t device = kalmo_host_audio_device_of_channel(h, 0);
    ASSERT_NE(0u, device);

    const Audio audio = makeAudio();
    size_t half = 0;
    const std::vector<uint8_t> video = makeVideo(&half);
    ASSERT_EQ(KALMO_OK, KALMO_InputDataToDecoder(h, 0, video.data(), static_cast<uint32_t>(half)));
    kalmo_host_channel_stats stats{};
    ASSERT_TRUE(eventually([&] {
        kalmo_host_get_channel_stats(h, 0, &stats);
        return stats.pictures_shown >= 2;  // after the first picture's clear of the audio queue
    }));
    for (const std::vector<uint8_t> &p : audio.packets) {
        ASSERT_EQ(KALMO_OK, KALMO_InputDataToDecoder(h, 0, p.data(), static_cast<uint32_t>(p.size())));
    }
    ASSERT_EQ(KALMO_OK,
              KALMO_InputDataToDecoder(h, 0, video.data() + half, static_cast<uint32_t>(video.size() - half)));
    std::vector<int16_t> heard;
    EXPECT_TRUE(eventually([&] {
        drain(device, heard);
        return withoutLeadingSilence(heard).size() >= 1600;
    })) << "only silence after the reopen";
    EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(h));
    kalmo_host_audio_reset();
}

// mu-law codes as heard (libavcodec's G.711 expansion), whole frames of 160 codes.
std::vector<int16_t> expandMuLaw(const std::vector<uint8_t> &codes) {
    AvDecoder decoder("pcm_mulaw", 8);
    EXPECT_TRUE(decoder.ok());
    const size_t whole = codes.size() / 160 * 160;
    return decoder.decode(std::vector<uint8_t>(codes.begin(), codes.begin() + ptrdiff_t(whole)));
}

TEST(TaggedSound, EachTaggedAudioTypePlaysOnItsWaveFormat) {
    constexpr uint32_t kTagAudio = 0x62773100;
    const std::vector<int16_t> pcm = tone(2025 * 4, 250);
    std::vector<uint8_t> pcmBytes(pcm.size() * 2);
    std::memcpy(pcmBytes.data(), pcm.data(), pcmBytes.size());
    std::vector<uint8_t> muLaw(160 * 16);  // whole 160-code frames for the reference
    for (size_t i = 0; i < muLaw.size(); ++i) muLaw[i] = static_cast<uint8_t>(0x80 + (i * 7) % 0x60);
    // G.726 at 16 kbit/s: frames of 320 samples (80 payload bytes), one state across them.
    const std::vector<uint8_t> g726Codes = joined(avEncode("g726le", {pcm.begin(), pcm.begin() + 3200}, 2));
    ASSERT_EQ(800u, g726Codes.size());
    std::vector<std::vector<uint8_t>> g726Frames;
    for (size_t at = 0; at < g726Codes.size(); at += 80) {
        g726Frames.push_back(voiceFrame(kVoiceG726, 2, &g726Codes[at], 80));
    }
    AvDecoder g726("g726le", 2);
    ASSERT_TRUE(g726.ok());
    const std::vector<int16_t> g726Decoded = g726.decode(g726Codes);
    struct Case {
        const char *name;
        uint32_t type, sub;
        uint16_t formatTag;
        size_t bufferSamples;
        std::vector<std::vector<uint8_t>> inputs;
        std::vector<int16_t> decoded;
    } cases[] = {
        {"raw PCM", 0x1000103, 0, 1, 2025, {pcmBytes}, pcm},
        {"mu-law", 0x1000201, 0x2016100, 7, 508, {muLaw}, expandMuLaw(muLaw)},
        {"G.726", 0x1000301, 0, 1, 800, g726Frames, g726Decoded},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kalmo_host_audio_reset();
        KALMO_HANDLE h = KALMO_OpenDecoder(c.type, c.sub, 0, 0);
        ASSERT_NE(nullptr, h);
        KALMO_SetVolume(h, 0, kVolume);
        KALMO_HWND window = nullptr;
        int32_t channel = 0;
        ASSERT_EQ(KALMO_OK, KALMO_StartPlay(h, &window, 1, &channel, 1, 0));
        KALMO_OpenSound(h, 0);
        const uint32_t device = kalmo_host_audio_device_of_channel(h, 0);
        ASSERT_NE(0u, device);
        kalmo_host_audio_info info{};
        ASSERT_EQ(0, kalmo_host_audio_device_info(device, &info));
        EXPECT_EQ(c.formatTag, info.format_tag);
        for (const std::vector<uint8_t> &in : c.inputs) {
            ASSERT_EQ(KALMO_OK, KALMO_InputDataToDecoder(h, kTagAudio, in.data(), static_cast<uint32_t>(in.size())));
        }
        std::vector<int16_t> expected;
        for (int16_t v : c.decoded) expected.push_back(static_cast<int16_t>(v * int32_t{kVolume} / 65535));
        expected = withoutLeadingSilence(expected);
        expected.resize(expected.size() / c.bufferSamples * c.bufferSamples);
        std::vector<int16_t> heard;
        ASSERT_TRUE(eventually([&] {
            drain(device, heard);
            return withoutLeadingSilence(heard).size() >= expected.size();
        }));
        const std::vector<int16_t> played = withoutLeadingSilence(heard);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), played.begin()));
        EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(h));
    }
    kalmo_host_audio_reset();
}

TEST(MutedSound, MutedBuffersAreSilentAndStillTakeTheirAudio) {
    kalmo_host_audio_reset();
    KALMO_HANDLE h = KALMO_OpenDecoder(0x1000205, 0, 0, 0);  // 8000 Hz 16-bit, 800-sample buffers; tagged audio is raw
    ASSERT_NE(nullptr, h);
    KALMO_SetVolume(h, 0, 65535);
    KALMO_HWND window = nullptr;
    int32_t channel = 0;
    ASSERT_EQ(KALMO_OK, KALMO_StartPlay(h, &window, 1, &channel, 1, 0));
    KALMO_OpenSound(h, 0);
    const uint32_t device = kalmo_host_audio_device_of_channel(h, 0);
    ASSERT_NE(0u, device);
    // Buffer k holds the value k + 1 throughout, so every heard buffer says which it was.
    constexpr int kBuffers = 24;
    std::vector<int16_t> pcm;
    for (int k = 0; k < kBuffers; ++k) pcm.insert(pcm.end(), 800, static_cast<int16_t>(k + 1));
    ASSERT_EQ(KALMO_OK, KALMO_InputDataToDecoder(h, 0x62773100, reinterpret_cast<const uint8_t *>(pcm.data()),
                                                 static_cast<uint32_t>(pcm.size() * 2)));
    std::vector<int16_t> heard;
    auto buffersHeard = [&] {
        drain(device, heard);
        return heard.size() / 800;
    };
    ASSERT_TRUE(eventually([&] { return buffersHeard() >= 6; }));
    ASSERT_EQ(KALMO_OK, KALMO_SetMute(h, 0, 1));
    const size_t mutedAt = buffersHeard();
    ASSERT_TRUE(eventually([&] { return buffersHeard() >= mutedAt + 4; }));
    ASSERT_EQ(KALMO_OK, KALMO_SetMute(h, 0, 0));
    ASSERT_TRUE(eventually([&] { return buffersHeard() >= kBuffers + 3; }));
    // Whole buffers of one value; a value never comes back after a later one; the silent run in
    // the middle consumed the buffers it did not play.
    std::vector<int> values;
    for (size_t b = 0; b + 1 <= heard.size() / 800; ++b) {
        const int16_t v = heard[b * 800];
        EXPECT_TRUE(std::all_of(heard.begin() + static_cast<std::ptrdiff_t>(b * 800),
                                heard.begin() + static_cast<std::ptrdiff_t>((b + 1) * 800),
                                [v](int16_t s) { return s == v; }))
            << "buffer " << b;
        values.push_back(v);
    }
    int lastValue = 0;
    size_t silentInMiddle = 0;
    bool resumed = false;
    // Past the last buffer the underrun rule replays one earlier buffer: the check ends there.
    for (size_t b = 0; b < values.size() && lastValue != kBuffers; ++b) {
        if (values[b] == 0) {
            if (lastValue != 0 && !resumed) ++silentInMiddle;
            continue;
        }
        if (silentInMiddle > 0 && !resumed) {
            resumed = true;
            EXPECT_EQ(lastValue + static_cast<int>(silentInMiddle) + 1, values[b]) << "after the muted buffers";
        } else if (lastValue != 0) {
            EXPECT_TRUE(values[b] == lastValue + 1 || values[b] == lastValue) << "buffer " << b;
        }
        lastValue = values[b];
    }
    EXPECT_GE(silentInMiddle, 3u);
    EXPECT_TRUE(resumed);
    EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(h));
    kalmo_host_audio_reset();
}

INSTANTIATE_TEST_SUITE_P(Paths, Sound, ::testing::Values(0x1000205u, 0x1000207u),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             return info.param == 0x1000207u ? std::string("audio_decoder") : std::string("wave_output");
                         });

}  // namespace
