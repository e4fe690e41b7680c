// --input files: a generated tagged-frame stream cut back into its frames; files with none.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "frame_file.h"
#include "player_io/io_fixture.h"
#include "streamgen/stream_writer.h"

using namespace kalmo::player;
using namespace kalmo::test;
namespace sg = kalmo::streamgen;

namespace {

// Cuts a generated stream back into frames and compares them with what the generator reported and
// with the stream's own bytes. The fixture builds the stream from fixed options, which the first
// test relies on for its gap, channel and time checks. The other tests cover a stream that ends
// inside a frame and files that yield no frame at all. Files go through readFrameFile, while the
// cut stream is parsed straight from memory so its length can be chosen freely.
class FrameFiles : public TempFolder {
protected:
    // Two channels, audio after every second frame, garbage between frames.
    std::vector<uint8_t> stream(sg::StreamSummary *summary) {
        sg::SyntheticOptions options;
        options.channels = 2;
        options.frames = 40;
        options.gop = 5;
        options.audioEvery = 2;
        // The search in the next test allows gaps of up to 5 bytes because of this value; change
        // both together.
        options.maxGarbage = 5;
        options.minPicture = 16;
        options.maxPicture = 900;
        options.startTimestampUs = 1000000;
        std::vector<uint8_t> out;
        // An ASSERT macro returns without a value, so it cannot be used in a function that returns
        // the vector.
        EXPECT_TRUE(sg::makeSyntheticStream(options, out, summary));
        return out;
    }
};

TEST_F(FrameFiles, GeneratedStreamCutsIntoItsFrames) {
    sg::StreamSummary summary;
    const std::vector<uint8_t> bytes = stream(&summary);
    put(path("in.frames"), bytes);
    std::vector<InputFrame> frames;
    std::string error;
    ASSERT_TRUE(readFrameFile(path("in.frames"), &frames, &error)) << error;
    ASSERT_EQ(summary.videoFrames + summary.audioPackets, frames.size());

    uint64_t keys = 0, video = 0, lastVideoUs = 0;
    std::map<uint8_t, uint64_t> lastByChannel;
    // End of the previous frame within the stream. Starting each search here enforces file order
    // and keeps a frame from matching bytes already used.
    size_t searchFrom = 0;
    for (const InputFrame &f : frames) {
        // Each frame is a run of the file's bytes, in file order, only garbage between them.
        ASSERT_FALSE(f.bytes.empty());
        auto at = std::search(bytes.begin() + searchFrom, bytes.end(), f.bytes.begin(), f.bytes.end());
        ASSERT_NE(bytes.end(), at);
        ASSERT_LE(size_t(at - bytes.begin()) - searchFrom, size_t{5}) << "more than the garbage skipped";
        searchFrom = size_t(at - bytes.begin()) + f.bytes.size();
        if (f.video) {
            ++video;
            keys += f.key ? 1 : 0;
            // The upper 24 bits of the tag tell the kind of frame and the low byte is the channel,
            // so the two are masked apart and checked separately.
            EXPECT_EQ(f.key ? sg::kTagKeyFrame : sg::kTagOtherFrame, f.tag & 0xFFFFFF00u);
            EXPECT_LT(f.channel, 2);
            EXPECT_EQ(f.channel, f.tag & 0xFF);
            // Each channel's frames are 40 ms apart from the start time on.
            const uint64_t expected = lastByChannel.count(f.channel) ? lastByChannel[f.channel] + 40000 : 1000000;
            // Either channel must run 1000000, 1040000, 1080000 and so on. Times are kept per
            // channel because the other channel's frames come in between.
            EXPECT_EQ(expected, f.timestampUs);
            lastByChannel[f.channel] = f.timestampUs;
            // Kept across both channels, since an audio packet is compared with the latest video
            // frame of either one.
            lastVideoUs = f.timestampUs;
        } else {
            EXPECT_FALSE(f.key);
            EXPECT_EQ(sg::kTagAudio, f.tag & 0xFFFFFF00u);
            EXPECT_EQ(lastVideoUs, f.timestampUs) << "audio takes the time of the video frame before it";
        }
    }
    EXPECT_EQ(summary.videoFrames, video);
    EXPECT_EQ(summary.keyFrames, keys);
}

TEST_F(FrameFiles, CutFrameAtTheEndIsDropped) {
    const std::vector<uint8_t> bytes = stream(nullptr);
    std::vector<InputFrame> whole, cut;
    ASSERT_TRUE(parseFrameFile(bytes.data(), bytes.size(), &whole, nullptr));
    const std::vector<uint8_t> &last = whole.back().bytes;
    // The last match is taken, as the same bytes could also occur earlier in the stream.
    const size_t lastStart =
        size_t(std::find_end(bytes.begin(), bytes.end(), last.begin(), last.end()) - bytes.begin());
    // For a last frame of 100 bytes this keeps 50, so its start is present but its end is not.
    const size_t size = lastStart + last.size() / 2;  // inside the last frame
    size_t trailing = 0;
    ASSERT_TRUE(parseFrameFile(bytes.data(), size, &cut, nullptr, &trailing));
    EXPECT_EQ(whole.size() - 1, cut.size());
    // The half frame has to be reported as left-over bytes, not just vanish from the result.
    EXPECT_GT(trailing, size_t{0});
}

TEST_F(FrameFiles, FilesWithoutFramesAreRefused) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    // Sized before the copy because std::copy does not grow its target; the bytes not overwritten
    // stay zero.
    std::vector<uint8_t> header(sg::kVideoHeaderBytes + 4, 0);
    const auto video = sg::videoHeader('0', true, 1000, 0, 0);  // a header whose picture is missing
    std::copy(video.begin(), video.end(), header.begin());
    const std::vector<Case> cases = {
        {"empty", {}}, {"garbage", std::vector<uint8_t>(4096, 0x5A)}, {"cut header", header}};
    for (const Case &c : cases) {
        put(path(c.name), c.bytes);
        // Starts with one element, so the check for an empty vector shows that a refusal clears
        // old content.
        std::vector<InputFrame> frames(1);
        std::string error;
        EXPECT_FALSE(readFrameFile(path(c.name), &frames, &error)) << c.name;
        EXPECT_EQ("no frame in '" + path(c.name) + "'", error);
        EXPECT_TRUE(frames.empty()) << c.name;
    }
    std::vector<InputFrame> frames;
    std::string error;
    EXPECT_FALSE(readFrameFile(path("missing"), &frames, &error));
    // A file that cannot be opened gets a different error from one that opens but has no frame;
    // only the start of the text is compared.
    EXPECT_EQ(0u, error.find("cannot open '" + path("missing") + "': ")) << error;
}

}  // namespace
