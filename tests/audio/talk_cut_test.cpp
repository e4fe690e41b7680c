// The talk's downlink through CTalkHanlde::InputData with a recording player: packets whole or
// in pieces, garbage, damaged lengths, the chunk limit and carried bytes near the buffer's end.
#include "audio/talk_handle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kalmo {
namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
    Bytes bytes;
    int32_t kind;
    uint32_t low, high;
    bool operator==(const Frame &o) const {
        return bytes == o.bytes && kind == o.kind && low == o.low && high == o.high;
    }
};

// Keeps every frame; its open result is set by the test.
class RecordingPlayer final : public TalkPlayer {
public:
    RecordingPlayer(std::vector<Frame> *frames, bool opens) : m_frames(frames), m_opens(opens) {}
    bool Open(uintptr_t) override { return m_opens; }
    void Input(const uint8_t *frame, uint32_t length, int32_t kind, uint32_t low, uint32_t high) override {
        m_frames->push_back({Bytes(frame, frame + length), kind, low, high});
    }
    void Close() override {}

private:
    std::vector<Frame> *m_frames;
    bool m_opens;
};

// A packet: tag digit, "wb", the two length fields as given, then the payload bytes.
Bytes packet(char digit, uint16_t frameLength, uint16_t payloadField, const Bytes &payload) {
    Bytes p{'0', static_cast<uint8_t>(digit), 'w', 'b', static_cast<uint8_t>(frameLength),
            static_cast<uint8_t>(frameLength >> 8), static_cast<uint8_t>(payloadField),
            static_cast<uint8_t>(payloadField >> 8)};
    p.resize(8 + payload.size());
    if (!payload.empty()) std::memcpy(p.data() + 8, payload.data(), payload.size());
    return p;
}

// n bytes counting from seed, never forming "wb".
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7) | 0x80;
    return b;
}

Bytes slice(const Bytes &b, size_t from, size_t n) {
    return Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(from + n));
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}


class TalkCut : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, m_talk.Open(&m_channel, nullptr, 0, 0)); }
    void TearDown() override { EXPECT_EQ(0u, m_talk.Close()); }

    void feed(const Bytes &b, uint32_t low = 0, uint32_t high = 0) {
        EXPECT_EQ(0u, m_talk.InputData(b.data(), static_cast<uint32_t>(b.size()), low, high));
    }
    // The frames a payload of equal frames is cut into, as delivered with a stamp.
    static std::vector<Frame> framesOf(const Bytes &payload, size_t frameLength, uint32_t low, uint32_t high) {
        std::vector<Frame> out;
        for (size_t at = 0; at + frameLength <= payload.size(); at += frameLength) {
            out.push_back({slice(payload, at, frameLength), 2, low, high});
        }
        return out;
    }

    std::vector<Frame> m_frames;
    int32_t m_channel = 0;
    CTalkHanlde m_talk{std::make_unique<RecordingPlayer>(&m_frames, true)};
};

TEST_F(TalkCut, ThreeFramesGoAsKindTwoWithTheCallsStamp) {
    const Bytes payload = pattern(480, 1);
    feed(packet('5', 160, 480, payload), 0x80000000u, 1);
    EXPECT_EQ(framesOf(payload, 160, 0x80000000u, 1), m_frames);
    EXPECT_EQ(0u, m_talk.Carried());
}

// A packet split anywhere goes whole with the second call's stamp; fed byte by byte, with the
// stamp of the call that brought its last byte.
TEST_F(TalkCut, SplitPacketsGoWhenTheirLastByteArrives) {
    const Bytes payload = pattern(320, 3);
    const Bytes p = packet('2', 160, 320, payload);
    for (size_t split : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{100}, p.size() - 1}) {
        m_frames.clear();
        feed(slice(p, 0, split), 10, 0);
        EXPECT_TRUE(m_frames.empty()) << "split at " << split;
        feed(slice(p, split, p.size() - split), 20, 0);
        EXPECT_EQ(framesOf(payload, 160, 20, 0), m_frames) << "split at " << split;
        EXPECT_EQ(0u, m_talk.Carried());
    }
    m_frames.clear();
    for (size_t i = 0; i < p.size(); ++i) feed(slice(p, i, 1), static_cast<uint32_t>(i), 0);
    EXPECT_EQ(framesOf(payload, 160, static_cast<uint32_t>(p.size() - 1), 0), m_frames);
}

TEST_F(TalkCut, GarbageBeforeBetweenAndAfterPackets) {
    const Bytes a = pattern(80, 5), b = pattern(60, 9);
    feed(pattern(13, 2) + packet('2', 40, 80, a) + pattern(5, 4) + packet('2', 20, 60, b) + pattern(30, 6));
    std::vector<Frame> expected = framesOf(a, 40, 0, 0);
    const std::vector<Frame> second = framesOf(b, 20, 0, 0);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected, m_frames);
    EXPECT_EQ(9u, m_talk.Carried());  // a tag may begin in the last nine bytes
}

// With no tag, the last nine bytes stay, and eight or fewer all stay: a tag that begins in
// them is found once the rest of it arrives.
TEST_F(TalkCut, BytesWithoutTagStayForATagThatMayBeginInThem) {
    struct Case {
        size_t garbage;
        size_t carried;
    };
    for (const Case c : {Case{3, 3}, Case{8, 8}, Case{9, 9}, Case{10, 9}, Case{20, 9}}) {
        CTalkHanlde talk(std::make_unique<RecordingPlayer>(&m_frames, true));
        ASSERT_EQ(0, talk.Open(&m_channel, nullptr, 0, 0));
        const Bytes g = pattern(c.garbage, 11);
        talk.InputData(g.data(), static_cast<uint32_t>(g.size()), 0, 0);
        EXPECT_EQ(c.carried, talk.Carried()) << c.garbage << " bytes";
        talk.Close();
    }
    // Eight bytes ending in the first two bytes of a tag, then the rest of the packet.
    const Bytes payload = pattern(40, 1);
    const Bytes p = packet('2', 40, 40, payload);
    feed(pattern(6, 3) + slice(p, 0, 2));
    feed(slice(p, 2, p.size() - 2));
    EXPECT_EQ(framesOf(payload, 40, 0, 0), m_frames);
}

// Payload length 0 is one frame; the packet goes only once that frame has arrived.
TEST_F(TalkCut, PayloadZeroIsOneWholeFrame) {
    const Bytes frame = pattern(50, 7);
    const Bytes p = packet('2', 50, 0, frame);
    feed(slice(p, 0, p.size() - 1));
    EXPECT_TRUE(m_frames.empty());
    feed(slice(p, p.size() - 1, 1) + packet('2', 50, 100, pattern(100, 2)));
    ASSERT_EQ(3u, m_frames.size());
    EXPECT_EQ(frame, m_frames[0].bytes);
}

// Frame length 0 skips the whole packet: a tag inside its payload is not looked at.
TEST_F(TalkCut, FrameLengthZeroSkipsThePacket) {
    const Bytes hidden = packet('2', 4, 4, pattern(4, 1));
    const Bytes good = pattern(30, 3);
    feed(packet('2', 0, static_cast<uint16_t>(hidden.size()), hidden) + packet('2', 0, 0, {}) +
         packet('2', 30, 30, good));
    EXPECT_EQ(framesOf(good, 30, 0, 0), m_frames);
}

// The payload need not be a whole number of frames: the rest is skipped with the packet.
TEST_F(TalkCut, PartialLastFrameIsSkipped) {
    const Bytes payload = pattern(500, 2), next = pattern(16, 5);
    feed(packet('2', 160, 500, payload) + packet('2', 16, 16, next));
    std::vector<Frame> expected = framesOf(payload, 160, 0, 0);
    expected.push_back({next, 2, 0, 0});
    EXPECT_EQ(expected, m_frames);
}

// Packets of 8 + 16376 bytes filling a chunk of n bytes (padding after the last packet).
Bytes chunkOfPackets(size_t n, size_t *packets) {
    Bytes chunk;
    *packets = 0;
    while (chunk.size() + 16384 <= n) {
        chunk = chunk + packet('2', 4094, 16376, pattern(16376, static_cast<uint8_t>(*packets)));
        ++*packets;
    }
    return chunk + pattern(n - chunk.size(), 0);
}

TEST_F(TalkCut, ChunkOfTheBufferSizeOrMoreIsDropped) {
    size_t packets = 0;
    const Bytes taken = chunkOfPackets(CTalkHanlde::kBufferBytes - 1, &packets);
    feed(taken);
    EXPECT_EQ(packets * 4, m_frames.size());
    m_frames.clear();
    const Bytes head = slice(taken, 0, 100);
    feed(head);
    const Bytes dropped = chunkOfPackets(CTalkHanlde::kBufferBytes, &packets);
    feed(dropped);
    EXPECT_TRUE(m_frames.empty());
    EXPECT_EQ(100u, m_talk.Carried());  // kept as it was
}

// A packet of 65543 bytes short of its last byte is carried; a chunk of 131071 bytes then does
// not fit beside it and goes in pieces: every frame arrives once, in order.
TEST_F(TalkCut, CarryNearTheBufferEndTakesTheChunkInPieces) {
    const Bytes big = pattern(65535, 9);
    const Bytes p = packet('2', 65535, 65535, big);
    feed(slice(p, 0, p.size() - 1));
    EXPECT_EQ(p.size() - 1, m_talk.Carried());
    size_t packets = 0;
    const Bytes rest = chunkOfPackets(CTalkHanlde::kBufferBytes - 2, &packets);
    feed(slice(p, p.size() - 1, 1) + rest, 7, 8);
    ASSERT_EQ(1 + packets * 4, m_frames.size());
    EXPECT_EQ((Frame{big, 2, 7, 8}), m_frames[0]);
    for (size_t k = 0; k < packets; ++k) {
        const Bytes payload = pattern(16376, static_cast<uint8_t>(k));
        for (size_t f = 0; f < 4; ++f) {
            EXPECT_EQ(slice(payload, f * 4094, 4094), m_frames[1 + k * 4 + f].bytes) << k << "/" << f;
        }
    }
}

TEST(TalkDownlink, WithoutPlayerInputIsDropped) {
    std::vector<Frame> frames;
    CTalkHanlde talk(std::make_unique<RecordingPlayer>(&frames, false));
    int32_t channel = 3;
    ASSERT_EQ(0, talk.Open(&channel, nullptr, 0, 0));
    const Bytes p = packet('2', 8, 8, pattern(8, 1)) + pattern(20, 2);
    EXPECT_EQ(0u, talk.InputData(p.data(), static_cast<uint32_t>(p.size()), 0, 0));
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(0u, talk.Carried());
    EXPECT_EQ(0u, talk.Close());
}

}  // namespace
}  // namespace kalmo
