// WAV files: write and read back, chunk layouts the reader takes, damaged files it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "player_io/io_fixture.h"
#include "wav_file.h"

using namespace kalmo::player;
using namespace kalmo::test;

namespace {

// Builds WAV files byte by byte, so that the reader is tested against layouts and damage that the
// writer does not produce. fmt and pcm make chunks, riff joins them into a file, and parseWav
// takes the result straight from memory. Tests that need real files use a temporary folder, where
// writeWav and readWavFile are checked against each other and for the wording of their errors. The
// two helpers for little-endian numbers underlie all the hand-made files.
void le16(std::vector<uint8_t> &out, uint32_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)}); }
// The low half goes first, and le16 drops the bits above 16: 0x00010002 is stored as 02 00 01 00.
void le32(std::vector<uint8_t> &out, uint32_t v) {
    le16(out, v);
    le16(out, v >> 16);
}

// A chunk before it is laid out; declared lets a test claim a length that its body does not have.
struct Chunk {
    std::string id;
    std::vector<uint8_t> body;
    uint32_t declared = 0xFFFFFFFF;  // the length field; this value means body.size()
};

// A RIFF/WAVE file of these chunks, each odd one padded.
std::vector<uint8_t> riff(const std::vector<Chunk> &chunks) {
    // WAVE is part of the body because the RIFF size counts everything after the size field.
    std::vector<uint8_t> body = {'W', 'A', 'V', 'E'};
    for (const Chunk &c : chunks) {
        body.insert(body.end(), c.id.begin(), c.id.end());
        le32(body, c.declared == 0xFFFFFFFF ? uint32_t(c.body.size()) : c.declared);
        body.insert(body.end(), c.body.begin(), c.body.end());
        // The pad byte is left out of the chunk's own length but counted in the RIFF size: a
        // 3-byte chunk declares 3 and takes 12 bytes with its header.
        if (c.body.size() % 2 != 0) body.push_back(0);
    }
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    le32(file, uint32_t(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// align is passed in rather than worked out from channels and bits, so a test can make them
// disagree. The body is 16 bytes long.
Chunk fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t align) {
    Chunk c{"fmt ", {}};
    le16(c.body, tag);
    le16(c.body, channels);
    le32(c.body, rate);
    le32(c.body, rate * align);
    le16(c.body, align);
    le16(c.body, bits);
    return c;
}

Chunk pcm(std::vector<int16_t> samples) {
    Chunk c{"data", {}};
    // The cast keeps the two's complement bits, so -2 is stored as FE FF.
    for (int16_t s : samples) le16(c.body, uint16_t(s));
    return c;
}

class WavFiles : public TempFolder {};

TEST_F(WavFiles, WrittenSoundReadsBack) {
    struct Case {
        uint32_t rate;
        uint16_t channels;
        std::vector<int16_t> samples;
    };
    // The samples include both ends of the 16-bit range, and the last case has none, which must
    // still give a valid file.
    const Case cases[] = {{8000, 1, {0, 1, -1, 32767, -32768, 1234}},
                          {44100, 2, {-5, 5, 300, -300}},
                          {16000, 1, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        std::string error;
        ASSERT_TRUE(writeWav(path("s.wav"), c.rate, c.channels, c.samples, &error)) << error;
        EXPECT_FALSE(exists(path("s.wav.tmp")));
        // The headers take 12 bytes for RIFF and WAVE, 24 for the fmt chunk and 8 for the data
        // chunk's header, so a file without samples is 44 bytes long.
        EXPECT_EQ(44 + c.samples.size() * 2, bytesOf(path("s.wav")).size());
        Wav wav;
        ASSERT_TRUE(readWavFile(path("s.wav"), &wav, &error)) << error;
        EXPECT_EQ(c.rate, wav.sampleRate);
        EXPECT_EQ(c.channels, wav.channels);
        EXPECT_EQ(c.samples, wav.samples);
    }
    std::string error;
    // Three channels, a rate of 0, and three samples that do not fill whole stereo frames are each
    // refused, and no file may appear under the name.
    EXPECT_FALSE(writeWav(path("bad.wav"), 8000, 3, {1, 2, 3}, &error));
    EXPECT_FALSE(writeWav(path("bad.wav"), 0, 1, {1}, &error));
    EXPECT_FALSE(writeWav(path("bad.wav"), 8000, 2, {1, 2, 3}, &error));
    EXPECT_FALSE(exists(path("bad.wav")));
}

// Chunk order, unknown and odd-sized chunks, the extensible header, bytes past the RIFF size.
TEST(WavParse, TakesAnyChunkLayout) {
    Chunk extensible = fmt(0xFFFE, 2, 8000, 16, 4);
    // The extension declares 22 bytes and has 2 + 4 + 16 of them, so the fmt body grows from 16
    // bytes to 40.
    le16(extensible.body, 22);
    le16(extensible.body, 16);
    le32(extensible.body, 3);
    extensible.body.insert(extensible.body.end(), {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71});
    const Chunk odd{"LIST", {1, 2, 3}};
    std::vector<uint8_t> trailing = riff({fmt(1, 1, 8000, 16, 2), pcm({9})});
    // Added after riff() has set the size, so the RIFF size does not count these bytes. Five of
    // them are too few for a chunk header, so a reader that went on past the size would stumble
    // here.
    trailing.insert(trailing.end(), {'j', 'u', 'n', 'k', 0xFF});
    struct Case {
        const char *what;
        std::vector<uint8_t> file;
        uint16_t channels;
        std::vector<int16_t> samples;
    };
    const std::vector<Case> cases = {
        {"data before fmt", riff({pcm({1, -2}), fmt(1, 1, 8000, 16, 2)}), 1, {1, -2}},
        {"odd chunk padded", riff({odd, fmt(1, 1, 8000, 16, 2), odd, pcm({7, 8})}), 1, {7, 8}},
        {"extensible", riff({extensible, pcm({1, 2, 3, 4})}), 2, {1, 2, 3, 4}},
        {"bytes after the RIFF size", trailing, 1, {9}},
    };
    for (const Case &c : cases) {
        Wav wav;
        std::string error;
        ASSERT_TRUE(parseWav(c.file.data(), c.file.size(), &wav, &error)) << c.what << ": " << error;
        EXPECT_EQ(8000u, wav.sampleRate) << c.what;
        EXPECT_EQ(c.channels, wav.channels) << c.what;
        EXPECT_EQ(c.samples, wav.samples) << c.what;
    }
}

TEST(WavParse, RefusesDamagedFiles) {
    // 12 + 24 + 16 = 52 bytes, with a RIFF size of 44.
    const std::vector<uint8_t> good = riff({fmt(1, 1, 8000, 16, 2), pcm({1, 2, 3, 4})});
    std::vector<uint8_t> riffPastEnd = good;
    // Byte 4 is the low byte of the RIFF size: 44 becomes 46, two more than the file holds.
    riffPastEnd[4] += 2;
    struct Case {
        const char *what;
        std::vector<uint8_t> file;
        const char *reason;
    };
    // Each file has one fault and must be refused for that reason, not just refused. For block
    // align, two 16-bit channels need 4 bytes per frame but the chunk says 2; for the half frame,
    // three samples make 6 bytes, which is not a multiple of 4.
    const std::vector<Case> cases = {
        {"empty", {}, "no RIFF/WAVE header"},
        {"not RIFF", std::vector<uint8_t>(64, 'x'), "no RIFF/WAVE header"},
        {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 2), "runs past the end"},
        {"RIFF size past the end", riffPastEnd, "runs past the end"},
        {"huge chunk length", riff({fmt(1, 1, 8000, 16, 2), Chunk{"data", {1, 2}, 0xFFFFFFF0}}), "runs past the end"},
        {"float samples", riff({fmt(3, 1, 8000, 32, 4), pcm({1, 2})}), "is not PCM"},
        {"8-bit", riff({fmt(1, 1, 8000, 8, 1), pcm({1})}), "8-bit"},
        {"three channels", riff({fmt(1, 3, 8000, 16, 6), pcm({1, 2, 3})}), "3 channels"},
        {"rate 0", riff({fmt(1, 1, 0, 16, 2), pcm({1})}), "sample rate 0"},
        {"block align", riff({fmt(1, 2, 8000, 16, 2), pcm({1, 2})}), "block align"},
        {"short fmt", riff({Chunk{"fmt ", {1, 0, 1, 0}}, pcm({1})}), "fmt chunk of 4 bytes"},
        {"no fmt", riff({pcm({1})}), "no fmt chunk"},
        {"no data", riff({fmt(1, 1, 8000, 16, 2)}), "no data chunk"},
        {"two data chunks", riff({fmt(1, 1, 8000, 16, 2), pcm({1}), pcm({2})}), "two data chunks"},
        {"half a stereo frame", riff({fmt(1, 2, 8000, 16, 4), pcm({1, 2, 3})}), "whole sample frames"},
    };
    for (const Case &c : cases) {
        Wav wav;
        // A marker that a refused parse must leave alone; it is checked again after the call.
        wav.sampleRate = 1;
        std::string error;
        EXPECT_FALSE(parseWav(c.file.data(), c.file.size(), &wav, &error)) << c.what;
        EXPECT_NE(std::string::npos, error.find(c.reason)) << c.what << ": " << error;
        EXPECT_EQ(1u, wav.sampleRate) << c.what << ": output touched";
    }
    // Every cut of a good file short of its end is refused.
    for (size_t size = 0; size < good.size(); ++size) {
        // The cuts leave 0 to 51 bytes, so they fall inside each header and field in turn. The
        // error pointer may be null.
        Wav wav;
        EXPECT_FALSE(parseWav(good.data(), size, &wav, nullptr)) << "cut at " << size;
    }
}

TEST_F(WavFiles, FileErrorsNameTheFile) {
    Wav wav;
    std::string error;
    EXPECT_FALSE(readWavFile(path("missing.wav"), &wav, &error));
    // Position 0 means that the message begins with this text; the system's reason follows the
    // colon.
    EXPECT_EQ(0u, error.find("cannot open '" + path("missing.wav") + "': ")) << error;
    put(path("text.wav"), {'h', 'e', 'l', 'l', 'o'});
    EXPECT_FALSE(readWavFile(path("text.wav"), &wav, &error));
    EXPECT_EQ(0u, error.find("'" + path("text.wav") + "' is not a 16-bit PCM WAV")) << error;
}

}  // namespace
