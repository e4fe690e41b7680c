// Two-way talk through the C interface: the downlink plays libavcodec's G.726 codes sample for
// sample on the talk's output whatever pieces they come in, and damaged input is harmless.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/eventually.h"
#include "common/guarded_block.h"
#include "common/speech_fixture.h"
#include "common/voice_reference.h"
#include "kalmo.h"
#include "kalmo_host.h"

using namespace kalmo::test;

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

// Feeds hand-built packets to talks that have no callback and reads back what their output device
// played. For the comparison with libavcodec, makeDownlink builds both the pieces to feed and the
// samples to expect; the test feeds them at the pace of the device's played buffers while drain
// collects the sound. The damaged-input tests need less: each chunk is accepted, a good packet is
// heard afterwards where one can be, and the close still works. Host audio is reset around the
// talks, so device numbers and counts start afresh.
constexpr int32_t kFrameSamples = 160;
constexpr uintptr_t kLiveThresholdParam = 1;  // the player starts once 200 ms are queued
constexpr int kWatchdogPolls = 10000;         // 10 s

// Builds the 8-byte header and the payload behind it, both lengths low byte first: 324 becomes 68,
// 1. The lengths are taken as given and not checked against the payload, which lets the damaged
// cases state false ones.
Bytes audioPacket(char digit, uint16_t frameLength, uint16_t payloadLength, const Bytes &payload) {
    Bytes p{'0', static_cast<uint8_t>(digit), 'w', 'b', static_cast<uint8_t>(frameLength),
            static_cast<uint8_t>(frameLength >> 8), static_cast<uint8_t>(payloadLength),
            static_cast<uint8_t>(payloadLength >> 8)};
    p.resize(8 + payload.size());
    // An empty vector's data() may be null, which memcpy must not be given even for 0 bytes.
    if (!payload.empty()) std::memcpy(p.data() + 8, payload.data(), payload.size());
    return p;
}

// Bytes that never hold "wb".
Bytes garbage(size_t n, uint8_t seed) {
    Bytes b(n);
    // Setting the top bit makes each byte 128 or more, while 'w' and 'b' are both below that. Seed
    // 1 starts with 129.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((seed + i * 13) | 0x80);
    return b;
}

// The device may play silence before the first packet's sound, so both the heard and the expected
// samples are cut at their first nonzero one before they are compared. Pure silence gives an empty
// result.
Samples withoutLeadingSilence(const Samples &s) {
    auto first = std::find_if(s.begin(), s.end(), [](int16_t v) { return v != 0; });
    return Samples(first, s.end());
}

// Appends what the device has played since the last read, up to 8000 samples at a time, until a
// read gives 0 or an error.
void drain(uint32_t device, Samples &heard) {
    Samples chunk(8000);
    for (int32_t n; (n = kalmo_host_read_played_audio(device, chunk.data(), 8000)) > 0;) {
        heard.insert(heard.end(), chunk.begin(), chunk.begin() + n);
    }
}

// A device that cannot be looked up counts as 0 buffers.
uint32_t buffersPlayed(uint32_t device) {
    kalmo_host_audio_info info{};
    return kalmo_host_audio_device_info(device, &info) == 0 ? info.buffers_played : 0;
}

bool deviceOpen(uint32_t device) {
    kalmo_host_audio_info info{};
    return kalmo_host_audio_device_info(device, &info) == 0 && info.open != 0;
}

KALMO_HANDLE openTalk(uintptr_t audioParam = kLiveThresholdParam) {
    const KALMO_TALK_PARAM params{0};
    return KALMO_OpenTalk(&params, nullptr, audioParam, 0);
}

// ---- Downlink ----

// The downlink stream cut into the pieces it is fed in, each with the samples that the packets
// completed by it carry.
struct Piece {
    Bytes bytes;
    // Counted from the start of the stream, not per piece: a piece that ends inside a packet still
    // has the count from before that packet.
    size_t samplesDone;
};

struct Downlink {
    std::vector<Piece> pieces;
    Samples expected;  // libavcodec's decode of every code sent
};

// Packets of 1-3 voice frames of 160 samples each, garbage before some, one "05wb"; pieces
// cut in tags, headers and payloads, one packet byte by byte.
Downlink makeDownlink(int32_t bits, const Samples &pcm) {
    Downlink d;
    const Bytes codes = joined(avEncode("g726le", pcm, bits));
    EXPECT_EQ(pcm.size() * size_t(bits) / 8, codes.size());
    // 160 samples take 40 bytes at 2 bits and 80 bytes at 4 bits.
    const size_t frameBytes = kFrameSamples * size_t(bits) / 8;
    Bytes sent;
    size_t at = 0, samples = 0;
    for (int k = 0; at + frameBytes <= codes.size(); ++k) {
        // Goes 1, 2, 3, 1 and so on, limited to the whole frames that are left; the loop's
        // condition makes sure there is at least one.
        const size_t frames = std::min<size_t>(1 + k % 3, (codes.size() - at) / frameBytes);
        Bytes payload;
        uint16_t frameLength = 0;
        for (size_t f = 0; f < frames; ++f, at += frameBytes) {
            const Bytes frame = voiceFrame(kVoiceG726, bits, codes.data() + at, frameBytes);
            // The frames of one packet are equally long, so the last one's size serves as the
            // header's frame length.
            frameLength = static_cast<uint16_t>(frame.size());
            payload.insert(payload.end(), frame.begin(), frame.end());
            // Bare codes without any headers, in the order they are sent, for the reference
            // decoder.
            sent.insert(sent.end(), codes.begin() + ptrdiff_t(at), codes.begin() + ptrdiff_t(at + frameBytes));
        }
        Bytes packet = audioPacket(k == 7 ? '5' : '2', frameLength, static_cast<uint16_t>(payload.size()), payload);
        if (k % 5 == 2) packet.insert(packet.begin(), 11, 0x90);  // garbage before it
        // Already includes this packet, so the pieces below that do not complete it subtract its
        // frames again.
        samples += frames * kFrameSamples;
        // By k % 4 the cut falls after 2 bytes, inside the tag; after 5, inside the header; in the
        // middle; or nowhere. It is counted from the front of the garbage where there is some, as
        // for k = 12, whose 2 bytes are both garbage.
        const size_t cut = k % 4 == 0 ? 2 : k % 4 == 1 ? 5 : k % 4 == 2 ? packet.size() / 2 : 0;
        // Takes precedence over the cut that k = 9 would otherwise get. Only the last byte
        // completes the packet and brings the new count.
        if (k == 9) {
            for (size_t i = 0; i + 1 < packet.size(); ++i) d.pieces.push_back({Bytes{packet[i]}, samples - frames * kFrameSamples});
            d.pieces.push_back({Bytes{packet.back()}, samples});
        } else if (cut != 0) {
            d.pieces.push_back({Bytes(packet.begin(), packet.begin() + ptrdiff_t(cut)), samples - frames * kFrameSamples});
            d.pieces.push_back({Bytes(packet.begin() + ptrdiff_t(cut), packet.end()), samples});
        } else {
            d.pieces.push_back({packet, samples});
        }
    }
    AvDecoder decoder("g726le", bits);
    EXPECT_TRUE(decoder.ok());
    // One decoder runs through the whole stream, because G.726 carries its state from frame to
    // frame; the talk has to do the same across packets and pieces.
    d.expected = decoder.decode(sent);
    EXPECT_EQ(samples, d.expected.size());
    return d;
}

// The parameter is the number of bits per G.726 code.
class TalkDownlink : public ::testing::TestWithParam<int32_t> {};

TEST_P(TalkDownlink, PlaysLibavcodecsDecodeSampleForSample) {
    const Samples &speech = speechFixture();
    ASSERT_EQ(kSpeechSamples, speech.size()) << "espeak-ng or ffmpeg could not make the speech fixture";
    const Downlink d = makeDownlink(GetParam(), Samples(speech.begin(), speech.begin() + 3 * kSpeechRate));
    kalmo_host_audio_reset();
    KALMO_HANDLE talk = openTalk();
    ASSERT_NE(nullptr, talk);
    const uint32_t device = kalmo_host_audio_device_of_talk(talk);
    ASSERT_NE(0u, device);

    // Fed at most 300 ms ahead of what the device has played since the first piece: the player
    // keeps 500 ms in live mode, and never runs dry.
    const uint32_t start = buffersPlayed(device);
    Samples heard;
    uint32_t stamp = 0;
    for (const Piece &p : d.pieces) {
        // 2400 samples are 15 buffers of 160. With nothing played, pieces up to a count of 2400 go
        // in at once, and one that ends at 2720 waits for two buffers. The allowance is above the
        // 1600 samples, 200 ms, that the player waits for, so playing can begin.
        ASSERT_TRUE(eventually(
            [&] { return p.samplesDone <= size_t(buffersPlayed(device) - start) * kFrameSamples + 2400; },
            kWatchdogPolls));
        ASSERT_EQ(KALMO_OK, KALMO_InputTalkData(talk, p.bytes.data(), static_cast<uint32_t>(p.bytes.size()),
                                                stamp, 0));
        // Each sample counts 125 microseconds, so the next piece is stamped with the end of what
        // is complete so far: 160 samples give 20000.
        stamp = static_cast<uint32_t>(p.samplesDone * 125);
        drain(device, heard);
    }
    const Samples expected = withoutLeadingSilence(d.expected);
    ASSERT_TRUE(eventually(
        [&] {
            drain(device, heard);
            // The length without leading silence is what counts, since silence played before the
            // speech would otherwise end the wait too early.
            return withoutLeadingSilence(heard).size() >= expected.size();
        },
        kWatchdogPolls));
    const Samples played = withoutLeadingSilence(heard);
    // Starts one past the last index, so that the first mismatch found always lowers it.
    size_t mismatches = 0, first = expected.size();
    // Only the expected length is compared; the device may have played silence beyond it.
    for (size_t i = 0; i < expected.size(); ++i) {
        if (played[i] != expected[i]) {
            first = std::min(first, i);
            ++mismatches;
        }
    }
    EXPECT_EQ(0u, mismatches) << "of " << expected.size() << " samples, the first at " << first;
    EXPECT_EQ(KALMO_OK, KALMO_CloseTalk(talk));
    EXPECT_FALSE(deviceOpen(device));
    // The closed talk no longer leads to a device, and so answers 0.
    EXPECT_EQ(0u, kalmo_host_audio_device_of_talk(talk));
    kalmo_host_audio_reset();
}

INSTANTIATE_TEST_SUITE_P(Rates, TalkDownlink, testing::Values(2, 4),
                         [](const testing::TestParamInfo<int32_t> &info) {
                             // 8000 samples a second make 2 bits 16kbit and 4 bits 32kbit.
                             return std::to_string(info.param * 8) + "kbit";
                         });

// ---- Damaged input ----

// Frames of a 1 kHz tone at 32 kbit/s in one packet: 1920 samples, enough to start playing.
Bytes tonePacket() {
    Samples tone(3 * 640);
    // Eight samples make one period: sample 2 is the peak at 8000, sample 6 the trough at -8000.
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * double(i) / 8));
    const Bytes codes = joined(avEncode("g726le", tone, 4));
    Bytes payload;
    // 320 bytes hold 640 samples at 4 bits, so the 960 bytes of codes make three frames, each four
    // times as long as those of the downlink test.
    for (size_t at = 0; at + 320 <= codes.size(); at += 320) {
        const Bytes frame = voiceFrame(kVoiceG726, 4, codes.data() + at, 320);
        payload.insert(payload.end(), frame.begin(), frame.end());
    }
    // 324 is the 320 bytes of codes with the voice frame's 4-byte header; the payload is three of
    // these, 972 bytes.
    return audioPacket('2', 324, static_cast<uint16_t>(payload.size()), payload);
}

TEST(TalkInput, DamagedChunksAreHarmlessAndAGoodPacketPlaysAfter) {
    const Bytes tone = tonePacket();
    // In a pending case the good packet would be swallowed as the rest of the unfinished one:
    // after 600 of 65535 payload bytes, its 980 bytes would still count as payload. Such a case
    // therefore tests only the input and the close.
    struct Case {
        const char *name;
        std::vector<Bytes> chunks;
        bool pending;  // ends inside a packet still arriving: the talk is closed with it
    } cases[] = {
        {"tag cut at the end", {garbage(20, 1), Bytes{'0', '2', 'w'}}, false},
        {"header cut at the end", {Bytes{'0', '2', 'w', 'b', 4, 0}}, true},
        {"garbage", {garbage(4000, 7), garbage(3, 2), garbage(9, 4)}, false},
        {"frame length 0", {audioPacket('2', 0, 16, garbage(16, 3))}, false},
        {"frame longer than the payload", {audioPacket('2', 200, 16, garbage(16, 5))}, false},
        {"frame length 0, payload 0", {audioPacket('2', 0, 0, {})}, false},
        {"damaged voice frames", {audioPacket('2', 8, 16, garbage(16, 9))}, false},
        {"payload 65535", {audioPacket('2', 324, 65535, garbage(600, 5))}, true},
        {"payload 0, frame 65535", {audioPacket('2', 65535, 0, garbage(30, 5))}, true},
    };
    for (const Case &c : cases) {
        kalmo_host_audio_reset();
        KALMO_HANDLE talk = openTalk();
        ASSERT_NE(nullptr, talk) << c.name;
        const uint32_t device = kalmo_host_audio_device_of_talk(talk);
        for (const Bytes &chunk : c.chunks) {
            // Ending at a guard page: a read past the chunk faults.
            GuardedBlock exact(chunk.size(), Placement::kAtGuard);
            ASSERT_NE(nullptr, exact.data());
            // The block lasts for this one call, so the talk has to copy whatever it still needs
            // of an unfinished packet.
            std::memcpy(exact.data(), chunk.data(), chunk.size());
            // Damage is not reported to the caller: the answer is KALMO_OK for each chunk.
            EXPECT_EQ(KALMO_OK, KALMO_InputTalkData(talk, exact.data(), static_cast<uint32_t>(chunk.size()), 0, 0))
                << c.name;
        }
        if (!c.pending) {
            ASSERT_EQ(KALMO_OK, KALMO_InputTalkData(talk, tone.data(), static_cast<uint32_t>(tone.size()), 0, 0));
            Samples heard;
            EXPECT_TRUE(eventually(
                [&] {
                    drain(device, heard);
                    // Asks only for some sound, not for exact samples, because the damaged chunks
                    // may have left sound or decoder state of their own.
                    return std::any_of(heard.begin(), heard.end(), [](int16_t v) { return v != 0; });
                },
                kWatchdogPolls))
                << c.name;
        }
        EXPECT_EQ(KALMO_OK, KALMO_CloseTalk(talk)) << c.name;
        EXPECT_FALSE(deviceOpen(device)) << c.name;
    }
    kalmo_host_audio_reset();
}

// Without an output device the talk still comes back and drops what it is given.
TEST(TalkInput, NoOutputDeviceStillGivesATalk) {
    kalmo_host_audio_reset();
    // Set after the reset and for a single open, the one that the next line makes.
    ASSERT_EQ(0, kalmo_host_set_audio_open_failures(1));
    KALMO_HANDLE talk = openTalk();
    ASSERT_NE(nullptr, talk);
    EXPECT_EQ(0u, kalmo_host_audio_device_of_talk(talk));
    const Bytes tone = tonePacket();
    EXPECT_EQ(KALMO_OK, KALMO_InputTalkData(talk, tone.data(), static_cast<uint32_t>(tone.size()), 0, 0));
    // Still 0 after the input: the talk did not try again and open a device later on.
    EXPECT_EQ(0u, kalmo_host_audio_last_device());
    EXPECT_EQ(KALMO_OK, KALMO_CloseTalk(talk));
    kalmo_host_audio_reset();
}

}  // namespace
