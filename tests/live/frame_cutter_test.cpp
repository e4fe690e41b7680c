// Frame cutter: whole frames out of a byte stream that arrives in pieces, with damage and garbage.
#include "live/frame_cutter.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kalmo {
namespace {

using Bytes = std::vector<uint8_t>;

// Stores the low width bytes of value, least significant first: 0x0102 in two bytes becomes 02 01.
// There is no bounds check, so the caller must have sized the buffer.
void PutLe(Bytes &bytes, size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Filler that holds no tag: no byte is 'b', 'c', 'd' or 'w'.
void Fill(Bytes &bytes, size_t from, size_t count, uint8_t seed) {
    // Setting the top bit keeps each byte in 0x80 to 0xFF, above the ASCII letters a tag is made
    // of. The low seven bits count up from the seed and repeat after 128 bytes, so a frame cut at
    // a slightly wrong offset compares unequal.
    for (size_t i = 0; i < count; ++i) bytes[from + i] = static_cast<uint8_t>(0x80 | ((seed + i) & 0x7F));
}

Bytes Garbage(size_t count) {
    Bytes bytes(count);
    Fill(bytes, 0, count, 0x11);
    return bytes;
}

// A video frame header with the given lengths; the extension and picture follow when whole.
Bytes VideoFrame(char channel, char kind, uint32_t picture, uint16_t extension, uint64_t timestamp, bool whole = true) {
    // With whole set to false only the header is built, so a test can announce a picture of nearly
    // 4 GB without allocating it.
    Bytes frame(kVideoHeaderBytes + (whole ? size_t{extension} + picture : 0));
    frame[0] = static_cast<uint8_t>(channel);
    frame[1] = static_cast<uint8_t>(kind);
    // The six characters go to bytes 2 to 7 without a terminator. Bytes 0 to 3 then read as text
    // such as "00dc", the word the sink receives as the tag.
    std::memcpy(&frame[2], "dcH264", 6);
    PutLe(frame, 8, picture, 4);
    PutLe(frame, 12, extension, 2);
    PutLe(frame, 16, timestamp, 8);
    // Seeding with the low byte of the timestamp gives frames with different timestamps different
    // contents, so a mix-up shows in the byte comparison. For a header alone the count is 0 and
    // nothing is written.
    Fill(frame, kVideoHeaderBytes, frame.size() - kVideoHeaderBytes, static_cast<uint8_t>(timestamp));
    return frame;
}

// An audio packet: header fields as given, payloadBytes bytes of frames after it.
Bytes AudioPacket(char codecDigit, uint16_t frameLength, uint16_t payloadField, size_t payloadBytes) {
    // The buffer size follows payloadBytes and not payloadField, so a header can announce more
    // than is there, or 0 for the short form.
    Bytes packet(kAudioHeaderBytes + payloadBytes);
    packet[0] = '0';
    packet[1] = static_cast<uint8_t>(codecDigit);
    packet[2] = 'w';
    packet[3] = 'b';
    PutLe(packet, 4, frameLength, 2);
    PutLe(packet, 6, payloadField, 2);
    Fill(packet, kAudioHeaderBytes, payloadBytes, 0x42);
    return packet;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct Cut {
    bool video;
    Bytes bytes;
    // For video this is the first four bytes as a little-endian word; for audio it is the codec
    // digit minus '0'.
    uint32_t tagOrCodec;
    uint64_t timestamp;
};

// The frame pointers lead into the fixture's block, which the next cut replaces, so each frame is
// copied while the callback runs.
class RecordingSink : public FrameSink {
public:
    void OnVideoFrame(const uint8_t *frame, uint32_t length, uint32_t tag, uint64_t timestamp) override {
        cuts.push_back({true, Bytes(frame, frame + length), tag, timestamp});
    }
    void OnAudioFrame(const uint8_t *frame, uint32_t length, uint32_t codec, uint64_t timestamp) override {
        cuts.push_back({false, Bytes(frame, frame + length), codec, timestamp});
    }
    std::vector<Cut> cuts;
};

// Holds the input the way the live engine does: bytes arrive, the cutter runs over all of
// them from 0, the consumed bytes are dropped. The cutter sees an exactly sized heap block,
// so any read past what has arrived shows under AddressSanitizer.
class FrameCutterTest : public ::testing::Test {
protected:
    size_t cut(size_t start = 0) {
        m_block.reset(new uint8_t[m_input.size()]);
        std::memcpy(m_block.get(), m_input.data(), m_input.size());
        // The result is a position counted from the beginning of the block, not from start. That
        // is why it may not be below start even when nothing was cut.
        const size_t consumed = CutFrames(m_block.get(), start, m_input.size(), state, sink);
        EXPECT_GE(consumed, start);
        EXPECT_LE(consumed, m_input.size());
        // The cutter may change its input: it writes a payload length into short-form audio
        // headers. Copying the block back lets tests see that, and lets the next feed continue
        // with the changed bytes.
        m_input.assign(m_block.get(), m_block.get() + m_input.size());
        return consumed;
    }
    // Appends bytes, cuts, keeps what was not consumed.
    void feed(const Bytes &bytes) {
        m_input.insert(m_input.end(), bytes.begin(), bytes.end());
        const size_t consumed = cut();
        // What remains moves to the front, so the next cut again searches from 0 and finds an
        // incomplete frame at its tag.
        m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
    void setInput(const Bytes &bytes) { m_input = bytes; }
    const Bytes &input() const { return m_input; }

    // The state carries over between cuts of one test, as it would in a running stream. A test
    // that loops over cases must itself reset whatever its checks depend on.
    CutterState state;
    RecordingSink sink;

private:
    Bytes m_input;
    std::unique_ptr<uint8_t[]> m_block;
};

TEST_F(FrameCutterTest, QueuesWholeVideoFramesWithTagWordAndTimestamp) {
    struct Case {
        char channel, kind;
        uint32_t picture;
        uint16_t extension;
        uint64_t timestamp;
        // The tag is the first four bytes read low byte first: 'P', '1', 'd', 'c' are 50 31 64 63
        // and give 0x63643150.
        uint32_t tag;
    };
    const Case cases[] = {
        {'0', '0', 10, 0, 123456, 0x63643030},
        {'P', '1', 0, 0, 1, 0x63643150},
        {'3', '1', 300, 40, 0x1122334455667788ull, 0x63643133},
        {'0', '0', kMaxVideoFrameBytes - 24 - 100, 100, 7, 0x63643030},  // exactly the largest frame
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, c.channel) + c.kind + " picture " + std::to_string(c.picture));
        sink.cuts.clear();
        const Bytes frame = VideoFrame(c.channel, c.kind, c.picture, c.extension, c.timestamp);
        setInput(frame);
        // Header, extension and picture are consumed together: 24 + 40 + 300 = 364 bytes in the
        // third case.
        EXPECT_EQ(cut(), frame.size());
        ASSERT_EQ(sink.cuts.size(), 1u);
        EXPECT_TRUE(sink.cuts[0].video);
        EXPECT_EQ(sink.cuts[0].bytes, frame);
        EXPECT_EQ(sink.cuts[0].tagOrCodec, c.tag);
        EXPECT_EQ(sink.cuts[0].timestamp, c.timestamp);
        EXPECT_EQ(state.lastVideoTimestamp, c.timestamp);
    }
}

// Every split point of garbage + video frame + audio packet, delivered in two writes.
TEST_F(FrameCutterTest, FrameSplitOverTwoWritesIsQueuedOnceWhole) {
    state.soundOpen = true;
    const Bytes frame = VideoFrame('1', '0', 40, 5, 900);
    const Bytes packet = AudioPacket('2', 16, 32, 32);
    const Bytes stream = Join({Garbage(13), frame, packet});
    // The video frame is 24 + 5 + 40 = 69 bytes long and ends at 13 + 69 = 82, so with splits from
    // 82 on it is cut in the first write. The packet still lacks at least its last byte then, and
    // neither of its two frames may come out early.
    for (size_t split = 1; split < stream.size(); ++split) {
        SCOPED_TRACE("split " + std::to_string(split));
        sink.cuts.clear();
        state.lastVideoTimestamp = 0;
        setInput({});
        feed(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split)));
        const size_t early = sink.cuts.size();
        feed(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end()));
        ASSERT_EQ(sink.cuts.size(), 3u);
        EXPECT_EQ(early, split >= 13 + frame.size() + packet.size() ? 3u : split >= 13 + frame.size() ? 1u : 0u);
        EXPECT_EQ(sink.cuts[0].bytes, frame);
        EXPECT_FALSE(sink.cuts[1].video);
        // The second audio frame begins at 24: 8 header bytes plus the first frame of 16.
        EXPECT_EQ(sink.cuts[2].bytes, Bytes(packet.begin() + 24, packet.end()));
        EXPECT_TRUE(input().empty());
    }
}

TEST_F(FrameCutterTest, WriteModeOneStartsAtAKeyFrame) {
    const Bytes other1 = VideoFrame('0', '1', 20, 0, 100);
    const Bytes key = VideoFrame('0', '0', 30, 0, 200);
    const Bytes other2 = VideoFrame('0', '1', 20, 0, 300);
    const Bytes stream = Join({other1, key, other2});

    // In this mode the search passes over frames of kind '1' until one of kind '0' turns up, so
    // other1 is consumed without reaching the sink.
    state.mode = 1;
    setInput(stream);
    EXPECT_EQ(cut(), stream.size());
    ASSERT_EQ(sink.cuts.size(), 2u);
    EXPECT_EQ(sink.cuts[0].bytes, key);
    EXPECT_EQ(sink.cuts[1].bytes, other2);  // only the first search of a call waits for a key

    sink.cuts.clear();
    state.mode = 0;
    setInput(stream);
    cut();
    EXPECT_EQ(sink.cuts.size(), 3u);

    sink.cuts.clear();
    state.mode = 1;
    const Bytes noKey = Join({other1, other2});
    setInput(noKey);
    // With no key frame to find, both frames are treated like garbage. They are 44 bytes each, so
    // 88 - 9 = 79 bytes are consumed and the last nine stay.
    EXPECT_EQ(cut(), noKey.size() - 9);
    EXPECT_TRUE(sink.cuts.empty());
}

TEST_F(FrameCutterTest, AudioPacketsDeliverWholeFramesOnly) {
    struct Case {
        const char *name;
        uint16_t frameLength, payloadField;
        size_t payloadBytes;
        size_t frames;
    };
    // The number of frames is the payload divided by the frame length, rounded down: 400 / 160
    // gives 2 and leaves 80 bytes over. A frame length of 0 has to yield no frames instead of a
    // division by zero or an endless loop.
    const Case cases[] = {
        {"TwoFrames", 160, 320, 320, 2},
        {"PayloadZeroIsOneFrame", 160, 0, 160, 1},
        {"RemainderIsSkipped", 160, 400, 400, 2},
        {"PayloadShorterThanAFrame", 160, 100, 100, 0},
        {"FrameLengthZero", 0, 50, 50, 0},
        {"FrameAndPayloadZero", 0, 0, 0, 0},
    };
    state.soundOpen = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sink.cuts.clear();
        const Bytes packet = AudioPacket('2', c.frameLength, c.payloadField, c.payloadBytes);
        setInput(packet);
        // The whole packet is consumed even when no frame comes out of it, so its payload is not
        // searched for tags.
        EXPECT_EQ(cut(), packet.size());
        ASSERT_EQ(sink.cuts.size(), c.frames);
        for (size_t i = 0; i < c.frames; ++i) {
            // Frames lie back to back behind the 8 header bytes; with a length of 160 the second
            // one begins at 168.
            const auto first = packet.begin() + static_cast<std::ptrdiff_t>(8 + i * c.frameLength);
            EXPECT_EQ(sink.cuts[i].bytes, Bytes(first, first + c.frameLength));
            EXPECT_EQ(sink.cuts[i].tagOrCodec, 2u);
        }
        // A payload field of 0 stands for one frame, and the cutter writes that frame's length
        // into the header: 160 appears as A0 00. The field keeps its value when it was already set
        // or when the frame length is 0 too.
        const uint16_t payloadNow = static_cast<uint16_t>(input()[6] | (input()[7] << 8));
        EXPECT_EQ(payloadNow, c.payloadField != 0 || c.frameLength == 0 ? c.payloadField : c.frameLength);
    }
}

TEST_F(FrameCutterTest, AShortFormAudioPacketWaitsForItsWholeFrame) {
    state.soundOpen = true;
    const Bytes packet = AudioPacket('5', 164, 0, 164);
    // Only 108 of the 172 bytes arrive. The payload field says 0, so the cutter has to take the
    // 164 from the frame length to know that bytes are missing.
    feed(Bytes(packet.begin(), packet.begin() + 8 + 100));
    EXPECT_TRUE(sink.cuts.empty());
    EXPECT_EQ(input().size(), 108u);  // kept until the frame is complete
    feed(Bytes(packet.begin() + 108, packet.end()));
    ASSERT_EQ(sink.cuts.size(), 1u);
    EXPECT_EQ(sink.cuts[0].bytes, Bytes(packet.begin() + 8, packet.end()));
    EXPECT_TRUE(input().empty());
}

TEST_F(FrameCutterTest, AudioFollowsTheVideoClock) {
    state.soundOpen = true;
    // A packet advances a running clock by 6600 before its frames are delivered: 50000 becomes
    // 56600 for both frames of the second packet and 63200 for the last one. The first packet
    // comes before any video and does not start the clock.
    const Bytes stream = Join({AudioPacket('1', 8, 0, 8), VideoFrame('0', '0', 4, 0, 50000),
                               AudioPacket('1', 8, 16, 16), AudioPacket('/', 8, 8, 8)});
    setInput(stream);
    EXPECT_EQ(cut(), stream.size());
    ASSERT_EQ(sink.cuts.size(), 5u);
    EXPECT_EQ(sink.cuts[0].timestamp, 0u);  // no video yet: the clock stays at 0
    EXPECT_EQ(sink.cuts[0].tagOrCodec, 1u);
    EXPECT_TRUE(sink.cuts[1].video);
    EXPECT_EQ(sink.cuts[2].timestamp, 56600u);  // one step per packet, not per frame
    EXPECT_EQ(sink.cuts[3].timestamp, 56600u);
    EXPECT_EQ(sink.cuts[4].timestamp, 63200u);
    EXPECT_EQ(sink.cuts[4].tagOrCodec, 0xFFFFFFFFu);  // '/' - '0'
    EXPECT_EQ(state.lastVideoTimestamp, 63200u);
}

TEST_F(FrameCutterTest, SoundClosedSkipsPacketsUntouched) {
    const Bytes stream = Join({AudioPacket('2', 160, 0, 160), VideoFrame('0', '0', 4, 0, 1000), AudioPacket('2', 8, 8, 8)});
    setInput(stream);
    // Packets are still recognised and consumed as a whole while sound is closed; they just reach
    // neither the sink nor the clock, which stays at the video frame's 1000.
    EXPECT_EQ(cut(), stream.size());
    ASSERT_EQ(sink.cuts.size(), 1u);
    EXPECT_TRUE(sink.cuts[0].video);
    EXPECT_EQ(state.lastVideoTimestamp, 1000u);
    EXPECT_EQ(input(), stream);  // no payload length written back
}

TEST_F(FrameCutterTest, IncompleteFramesWaitAtTheirTag) {
    struct Case {
        const char *name;
        Bytes bytes;
    };
    Bytes headerPart = VideoFrame('0', '0', 10, 0, 5);
    // Twenty of the 24 header bytes hold the tag and both lengths but only half of the timestamp,
    // so the frame cannot be delivered yet.
    headerPart.resize(20);
    // The largest header announces exactly the permitted total, so it has to wait for its body and
    // not be dismissed as a false tag.
    const Case cases[] = {
        {"VideoHeaderPart", headerPart},
        {"VideoBodyPart", VideoFrame('0', '0', 100, 8, 5, false)},
        {"LargestVideoFrameHeader", VideoFrame('0', '0', kMaxVideoFrameBytes - 24, 0, 5, false)},
        {"AudioPayloadZeroWithoutItsFrame", AudioPacket('2', 160, 0, 100)},
        {"AudioPayloadPart", AudioPacket('2', 160, 320, 319)},
    };
    state.soundOpen = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sink.cuts.clear();
        const Bytes stream = Join({Garbage(30), c.bytes});
        setInput(stream);
        // The garbage is consumed up to the tag and no further; consuming any of the frame would
        // lose it when the rest arrives.
        EXPECT_EQ(cut(), 30u);
        EXPECT_TRUE(sink.cuts.empty());
        // The short-form packet among the cases must not have its payload field filled in before
        // its frame is complete.
        EXPECT_EQ(input(), stream);
    }
}

// Lengths over 512000 in total (also where 32-bit sums would wrap) make the tag a false one.
TEST_F(FrameCutterTest, ImplausibleVideoLengthsResynchroniseTwelveBytesOn) {
    struct Case {
        uint32_t picture;
        uint16_t extension;
    };
    // The first two cases exceed the limit by a single byte, once through the picture and once
    // together with the largest extension. In the fourth, 0xFFFFFFE8 + 24 is exactly 2 to the
    // power of 32, so the sum needs more than 32 bits to be seen as too large.
    const Case cases[] = {
        {kMaxVideoFrameBytes - 24 + 1, 0},
        {kMaxVideoFrameBytes - 24 - 0xFFFF + 1, 0xFFFF},
        {0xFFFFFFFFu, 0xFFFF},
        {0xFFFFFFE8u, 0},  // the 32-bit sum would be 0
        {0x00086277u, 0},  // "wb" at bytes 8-9: an audio tag inside the skipped 12 bytes stays unseen
    };
    state.soundOpen = true;
    for (const Case &c : cases) {
        SCOPED_TRACE("picture " + std::to_string(c.picture) + " extension " + std::to_string(c.extension));
        sink.cuts.clear();
        const Bytes good = VideoFrame('0', '0', 6, 0, 77);
        // Skipping twelve bytes leaves the second half of the false header, which holds no tag,
        // and the search runs on into the good frame.
        const Bytes stream = Join({VideoFrame('0', '0', c.picture, c.extension, 1, false), good});
        setInput(stream);
        EXPECT_EQ(cut(), stream.size());
        ASSERT_EQ(sink.cuts.size(), 1u);
        EXPECT_EQ(sink.cuts[0].bytes, good);
    }

    // A false tag 12 bytes before a real one: the real one is still found.
    sink.cuts.clear();
    Bytes overlapped = VideoFrame('0', '0', kMaxVideoFrameBytes, 0, 1, false);
    const Bytes good = VideoFrame('5', '1', 3, 0, 9);
    // The false header is cut to twelve bytes, so the good frame begins exactly where the search
    // resumes. A longer skip would miss it.
    overlapped.resize(12);
    const Bytes stream = Join({overlapped, good});
    setInput(stream);
    EXPECT_EQ(cut(), stream.size());
    ASSERT_EQ(sink.cuts.size(), 1u);
    EXPECT_EQ(sink.cuts[0].bytes, good);
}

TEST_F(FrameCutterTest, GarbageKeepsOnlyTheTailWhereATagMayBegin) {
    struct Case {
        const char *name;
        Bytes bytes;
        size_t start;
        size_t consumed;
    };
    const Bytes frame = VideoFrame('0', '0', 6, 0, 3);
    // Without a tag, all but the last nine bytes are consumed, but the result does not go below
    // the point where the last search began. 100 bytes give 91; 55 bytes searched from 50 give 50
    // and not 46. Behind the 30-byte frame, 20 more bytes give 50 - 9 = 41, while 8 more give 30
    // and not 29. The partial tag at 40 survives because 47 - 9 = 38 lies before it.
    const Case cases[] = {
        {"LongGarbage", Garbage(100), 0, 91},
        {"NineBytes", Garbage(9), 0, 0},
        {"EightBytes", Garbage(8), 0, 0},
        {"FewerThanEight", Garbage(5), 0, 0},
        {"StartNearTheEnd", Garbage(55), 50, 50},
        {"StartInside", Garbage(100), 20, 91},
        {"TagPrefixAtTheEnd", Join({Garbage(40), Bytes{'0', '0', 'd', 'c', 'H', '2', '6'}}), 0, 38},
        {"FrameThenEightBytes", Join({frame, Garbage(8)}), 0, 30},  // never before the search began
        {"FrameThenTwentyBytes", Join({frame, Garbage(20)}), 0, 41},
        {"FrameThenFewerThanEight", Join({frame, Garbage(7)}), 0, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setInput(c.bytes);
        EXPECT_EQ(cut(c.start), c.consumed);
    }
}

TEST_F(FrameCutterTest, FramesBeforeStartAreLeftAlone) {
    const Bytes first = VideoFrame('0', '0', 6, 0, 1);
    const Bytes second = VideoFrame('1', '0', 6, 0, 2);
    setInput(Join({first, second}));
    // Both frames are 30 bytes long. The search starts at 30 and the result is 60, because the
    // skipped first frame counts as consumed.
    EXPECT_EQ(cut(first.size()), first.size() + second.size());
    ASSERT_EQ(sink.cuts.size(), 1u);
    EXPECT_EQ(sink.cuts[0].bytes, second);
}

TEST(FrameCutterArgumentsTest, NullOrReversedRangeConsumesNothing) {
    RecordingSink sink;
    CutterState state;
    uint8_t bytes[32] = {};
    EXPECT_EQ(CutFrames(nullptr, 0, 100, state, sink), 0u);
    // A reversed range returns the start value itself, 20 here, and not the smaller end.
    EXPECT_EQ(CutFrames(bytes, 20, 10, state, sink), 20u);
    EXPECT_TRUE(sink.cuts.empty());
}

}  // namespace
}  // namespace kalmo
