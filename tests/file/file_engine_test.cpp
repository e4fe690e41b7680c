// The file engine inside: what a start hands each channel from the file header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file/av_file_proce.h"
#include "file/recording_fixture.h"
#include "streamgen/recording.h"

namespace sg = kalmo::streamgen;

namespace {

// A channel's region record reaches its renderer as the rectangle of a region message: corners
// in ascending order, whichever way the record gives them.
TEST(FileEngine, RegionRecordsOfStartedChannelsReachTheirChannels) {
    kalmo::test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    sg::VideoOptions video;
    video.frames = 2;
    video.gop = 2;
    std::vector<std::vector<sg::AccessUnit>> units;
    std::string error;
    ASSERT_TRUE(sg::EncodeChannels(video, 4, &units, &error)) << error;
    sg::RecordingOptions options;
    options.layout = sg::HeaderLayout::Device;  // region records of every channel fit this layout
    options.device.modelRow = 19;
    options.regions = {{0, 2, 3, 9, 7}, {2, 11, 8, 4, 1}};
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(sg::WriteRecording(units, options, &bytes, nullptr));
    const std::string path = dir.file("regions.kmr");
    ASSERT_TRUE(kalmo::test::WriteBytes(path, bytes));

    kalmo::CAVFileProce engine;
    ASSERT_TRUE(engine.Valid());
    uint32_t mask = 0;
    ASSERT_EQ(0u, engine.OpenVideoFileEx(path.c_str(), &mask));
    int window = 0;
    void *windows[kalmo::kFileChannels] = {&window, &window, &window, nullptr};  // channel 3 not started
    ASSERT_EQ(0u, engine.StartPlay(windows));

    struct Case {
        int32_t channel;
        int32_t region[4];  // left, right, top, bottom
    };
    for (const Case &c : {Case{0, {2, 9, 3, 7}}, Case{1, {0, 0, 0, 0}}, Case{2, {4, 11, 1, 8}}}) {
        std::shared_ptr<kalmo::CChDecoder> decoder = engine.LiveEngine().DecoderInSlot(c.channel);
        ASSERT_TRUE(decoder) << "channel " << c.channel;
        int32_t region[4] = {-1, -1, -1, -1};
        decoder->GetRegion(region);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(c.region[i], region[i]) << "channel " << c.channel << " value " << i;
    }
    EXPECT_FALSE(engine.LiveEngine().DecoderInSlot(3));
    engine.CloseFile();
}

}  // namespace
