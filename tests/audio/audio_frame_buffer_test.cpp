// Audio frame buffer: ring limits and wrapping, all-or-nothing reads, ADPCM decoding and its
// refusals, the voice-frame kinds, and one writer with one reader on two threads.
#include "audio/audio_frame_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "codecs/voice/qo_voice.h"

namespace kalmo {
namespace {

// Exercises the ring from both sides: bytes go in through Write, or through InputAudio, which
// decodes a frame first, and come out through Read. Patterned bytes show that order and position
// survive wrapping, and small tables hold the frame lengths and kinds that are taken or refused.
// Decoded sound is compared with hand-worked values or with the voice engine's own decode. The
// last test runs one writer against one reader with no lock around the buffer.
std::vector<uint8_t> bytes(uint32_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

// Empties the ring, so each case that uses it starts with nothing held. An empty ring gives an
// empty result without a read.
std::vector<int16_t> readSamples(AudioFrameBuffer &buffer) {
    std::vector<int16_t> out(buffer.Held() / 2);
    if (!out.empty()) {
        EXPECT_EQ(out.size() * 2, buffer.Read(reinterpret_cast<uint8_t *>(out.data()), out.size() * 2));
    }
    return out;
}

TEST(AudioFrameBuffer, FillsToCapacityAndRefusesWholeWrites) {
    AudioFrameBuffer buffer;
    ASSERT_EQ(1, buffer.Init(2048, 1024));
    const std::vector<uint8_t> chunk = bytes(2048, 1);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(1, buffer.Write(chunk.data(), 2048)) << i;
    // 1024 writes of 2048 bytes: the whole size given to Init can be filled, with no byte kept
    // back to tell full from empty.
    EXPECT_EQ(2097152u, buffer.Held());
    EXPECT_EQ(0, buffer.Write(chunk.data(), 1));
    std::vector<uint8_t> out(4050);
    EXPECT_EQ(4050u, buffer.Read(out.data(), 4050));
    EXPECT_EQ(0, std::memcmp(out.data(), chunk.data(), 2048));
    // 2002 bytes here and 2048 in the next write make exactly the 4050 that were read, so the ring
    // is full again and refuses one more byte. Both writes go to the front of the ring, where the
    // read made room.
    EXPECT_EQ(1, buffer.Write(chunk.data(), 4050 - 2048));
    EXPECT_EQ(1, buffer.Write(chunk.data(), 2048));
    EXPECT_EQ(0, buffer.Write(chunk.data(), 1));
}

TEST(AudioFrameBuffer, WrapsAtTheEndAndReadsAllOrNothing) {
    AudioFrameBuffer buffer;
    ASSERT_EQ(1, buffer.Init(100, 1));
    const std::vector<uint8_t> a = bytes(100, 3), b = bytes(60, 9);
    ASSERT_EQ(1, buffer.Write(a.data(), 100));  // reaches exactly the end
    std::vector<uint8_t> out(100);
    ASSERT_EQ(70u, buffer.Read(out.data(), 70));
    ASSERT_EQ(1, buffer.Write(b.data(), 60));  // starts again at the ring's beginning
    // A read that asks for more than is held takes nothing, not even the part that is there, as
    // the count below confirms.
    EXPECT_EQ(0u, buffer.Read(out.data(), 91));  // 90 held
    EXPECT_EQ(90u, buffer.Held());
    // Crosses the end of the ring: 30 bytes left of the first write, then the 60 written at the
    // beginning.
    ASSERT_EQ(90u, buffer.Read(out.data(), 90));
    EXPECT_EQ(0, std::memcmp(out.data(), a.data() + 70, 30));
    EXPECT_EQ(0, std::memcmp(out.data() + 30, b.data(), 60));
    buffer.Reset();
    EXPECT_EQ(0u, buffer.Held());
    EXPECT_EQ(0u, buffer.Read(out.data(), 1));
}

TEST(AudioFrameBuffer, AdpcmFramesWhileActive) {
    AudioFrameBuffer buffer;
    ASSERT_EQ(1, buffer.Init(2048, 16));
    const uint8_t vector[5] = {0, 0, 0, 0, 0x07};  // codes 7 then 0 from step 7
    buffer.InputAudio(vector, sizeof vector, AudioFrameBuffer::kKindAdpcm, 0);
    EXPECT_EQ(0u, buffer.Held());  // inactive: ignored
    buffer.SetActive(true);
    buffer.InputAudio(vector, sizeof vector, AudioFrameBuffer::kKindAdpcm, 0);
    // The header's sample, 0, comes out first. Code 7 at step 7 adds 7 + 3 + 1 + 0 = 11 and raises
    // the step index by 8, to a step of 16; code 0 then adds 16 / 8 = 2, giving 13.
    EXPECT_EQ((std::vector<int16_t>{0, 11, 13}), readSamples(buffer));

    struct Case {
        uint32_t length;
        uint8_t index;
        // Bytes of sound: 2 for the header's sample and 4 for each byte after the 4-byte header,
        // so 260 gives 2 + 4 * 256 = 1026. Refused with nothing written are 3, shorter than the
        // header; 2053, one over the longest; and a step index of 89, one over the highest.
        uint32_t written;
    } cases[] = {{4, 0, 2}, {260, 10, 1026}, {2052, 88, 2 + 4 * 2048}, {3, 0, 0}, {2053, 0, 0}, {200, 89, 0}};
    for (const Case &c : cases) {
        std::vector<uint8_t> frame = bytes(c.length, 5);
        if (c.length >= 3) {
            // The first sample goes in low byte first and must come out unchanged as 0x1234.
            frame[0] = 0x34;
            frame[1] = 0x12;
            frame[2] = c.index;
        }
        buffer.InputAudio(frame.data(), c.length, AudioFrameBuffer::kKindAdpcm, 0);
        const std::vector<int16_t> samples = readSamples(buffer);
        EXPECT_EQ(c.written, samples.size() * 2) << "length " << c.length << " index " << int(c.index);
        if (!samples.empty()) {
            EXPECT_EQ(0x1234, samples[0]);
        }
    }
}

TEST(AudioFrameBuffer, VoiceFrameKindsDecodeIntoTheRing) {
    // Used by the encoder and then by the decoder, each of which resets it first.
    alignas(8) uint8_t state[QO_VOICE_STATE_BYTES];
    std::vector<int16_t> pcm(320);
    // A sawtooth from -8000 to 7600 that repeats every 40 samples.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i % 40) * 400 - 8000);
    struct Case {
        int32_t encodeMode, decodeMode;
        uint32_t kind;
    } cases[] = {{16, 1, AudioFrameBuffer::kKindG711}, {17, 1, AudioFrameBuffer::kKindG711},
                 {36, 3, AudioFrameBuffer::kKindG726}, {40, 3, AudioFrameBuffer::kKindG726}};
    for (const Case &c : cases) {
        uint8_t frame[514];
        ASSERT_EQ(0, QO_VOICE_EncReset(state, c.encodeMode));
        ASSERT_EQ(0, QO_VOICE_EncodeFrame(state, pcm.data(), frame, 320));
        // The third byte counts the payload in units of 2 bytes, after a 4-byte header: 40 there
        // means a frame of 84 bytes.
        const uint32_t length = 4 + 2u * frame[2];
        // The reference: the engine's own decode of the same frame.
        std::vector<int16_t> expected(2040);
        int32_t count = 0;
        ASSERT_EQ(0, QO_VOICE_DecReset(state, c.decodeMode));
        ASSERT_EQ(0, QO_VOICE_DecodeFrame(state, frame, expected.data(), &count));
        expected.resize(static_cast<size_t>(count));

        // A new buffer for each case, so its decoder starts as fresh as the reference did.
        // SetActive is not called: unlike ADPCM, these kinds are decoded while the buffer is
        // inactive.
        AudioFrameBuffer buffer;
        ASSERT_EQ(1, buffer.Init(2048, 16));
        buffer.InputAudio(frame, length, c.kind, 0);
        EXPECT_EQ(expected, readSamples(buffer)) << "mode " << c.encodeMode;
        buffer.InputAudio(frame, length - 1, c.kind, 0);  // cut short: nothing
        EXPECT_EQ(0u, buffer.Held()) << "mode " << c.encodeMode;
        buffer.InputAudio(frame, length, 4, 0);  // unknown kind
        EXPECT_EQ(0u, buffer.Held());
    }
}

TEST(AudioFrameBuffer, OneWriterOneReaderKeepTheSequence) {
    AudioFrameBuffer buffer;
    ASSERT_EQ(1, buffer.Init(512, 4));
    constexpr uint32_t kValues = 200000;
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        uint32_t next = 0;
        while (next < kValues) {
            // 148 bytes do not divide the ring's 2048, so writes keep crossing its end at
            // different places.
            uint32_t chunk[37];
            uint32_t n = 0;
            for (; n < 37 && next + n < kValues; ++n) chunk[n] = next + n;
            // A refused write has stored nothing, so next stays put and the same values are tried
            // again; a partial write would repeat values in the sequence.
            if (buffer.Write(reinterpret_cast<const uint8_t *>(chunk), n * 4) == 1) next += n;
            else std::this_thread::yield();
        }
    });
    uint32_t expected = 0;
    while (expected < kValues) {  // drains to the end even after a mismatch, so the writer finishes
        uint32_t got[16];
        // Never more than is still to come: a read gives all or nothing, so asking for too much at
        // the end would wait forever.
        const uint32_t n = std::min<uint32_t>(16, kValues - expected);
        if (buffer.Read(reinterpret_cast<uint8_t *>(got), n * 4) == 0) {
            std::this_thread::yield();
            continue;
        }
        for (uint32_t i = 0; i < n; ++i) {
            if (got[i] != expected + i) failed.store(true);
        }
        expected += n;
    }
    writer.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(0u, buffer.Held());
}

}  // namespace
}  // namespace kalmo
