// Recording-file writer: both header layouts byte for byte, region records, lead bytes, key-frame
// times, oversized and cut frames, summary offsets and determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "live/device_models.h"
#include "streamgen/recording.h"
#include "streamgen/stream_writer.h"

using namespace kalmo::streamgen;

namespace {

// Builds the value from single bytes, lowest first, so neither alignment nor the host's byte order
// matters: 78 56 34 12 gives 0x12345678.
uint32_t le32At(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64At(const uint8_t *p) { return le32At(p) | uint64_t(le32At(p + 4)) << 32; }
// Each half byte is a decimal digit: 0x59 gives 5 * 10 + 9 = 59.
int fromBcd(uint8_t b) { return (b >> 4) * 10 + (b & 15); }

// Six frames with a key frame every three give key frames 0 and 3 in each channel. The picture
// counts and times expected below rest on these numbers.
VideoOptions smallVideo() {
    VideoOptions v;
    v.width = 64;
    v.height = 48;
    v.frames = 6;
    v.gop = 3;
    return v;
}

class Recording : public ::testing::Test {
protected:
    // Encodes once for a whole suite, since the tests just read the units. HeaderLayouts derives
    // from this fixture and so runs it for its own suite too.
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(EncodeChannels(smallVideo(), 4, &s_channels, &error)) << error;
    }
    // The first n channels' lists.
    static std::vector<std::vector<AccessUnit>> channels(size_t n) {
        // n must not exceed the four encoded channels, or the end iterator passes the end of the
        // list. The result is a copy that a test may change.
        return {s_channels.begin(), s_channels.begin() + static_cast<std::ptrdiff_t>(n)};
    }
    static std::vector<std::vector<AccessUnit>> s_channels;
};
std::vector<std::vector<AccessUnit>> Recording::s_channels;

// Every picture of the summary is a video head at its file offset: tag (unless broken on
// purpose), timestamp, lengths that cover what was written, and the unit's bytes. Of a head
// that a cut left short, the bytes that remain begin the tag.
void expectHeadsAtOffsets(const std::vector<uint8_t> &file, const RecordingSummary &s,
                          const std::vector<std::vector<AccessUnit>> &lists) {
    for (size_t i = 0; i < s.pictures.size(); ++i) {
        const FramedPicture &p = s.pictures[i];
        SCOPED_TRACE("picture " + std::to_string(i));
        // Stops here if nothing of the head is in the file, as the reads below need at least one
        // byte.
        ASSERT_LT(p.offset, file.size());
        const uint8_t *head = file.data() + p.offset;
        // The channel character, then 0 for a key frame or 1 for another, then the fixed text: a
        // key frame of channel 2 has the tag 20dcH264.
        const std::string tag = std::string(1, p.channel) + (p.key ? '0' : '1') + "dcH264";
        const size_t present = std::min<size_t>(8, file.size() - p.offset);
        if (!p.brokenHead) {
            EXPECT_TRUE(std::equal(head, head + present, tag.begin()));
        }
        // Timestamp and lengths need the whole 24-byte head; of a shorter one just the tag bytes
        // present were compared.
        if (p.offset + 24 > file.size()) continue;
        EXPECT_EQ(p.timestampUs, le64At(head + 16));
        const std::vector<uint8_t> &unit = lists[size_t(p.channel - '0')][p.unit].bytes;
        // Bytes 12 and 13 hold the size of the extension between head and payload, low byte first.
        // With 2 and 0 the unit begins 26 bytes after the frame's offset.
        const size_t extension = size_t(head[12] | head[13] << 8);
        EXPECT_EQ(24 + extension + le32At(head + 8), p.length);
        // A cut frame keeps its full length in the summary, so its payload is compared only if all
        // of it is in the file. The comparison covers the unit's own size, not what fills an
        // oversized payload behind it.
        if (p.offset + p.length <= file.size()) {
            EXPECT_TRUE(std::equal(unit.begin(), unit.end(), head + 24 + extension));
        }
    }
}

// Positions where the bytes "dcH264" of a video tag begin two bytes later.
std::vector<size_t> videoTagsIn(const std::vector<uint8_t> &s) {
    std::vector<size_t> at;
    // Adding to i rather than subtracting from the size keeps the test right for inputs under 8
    // bytes, where an unsigned difference would wrap.
    for (size_t i = 0; i + 8 <= s.size(); ++i) {
        if (std::equal(s.begin() + i + 2, s.begin() + i + 8, "dcH264")) at.push_back(i);
    }
    return at;
}

// ---- Header layouts ----

struct HeaderCase {
    const char *name;
    size_t channels;
    std::function<void(RecordingOptions &)> set;
    // Gets a block of zeros, so a byte that a case does not set is expected to be zero in the
    // file.
    std::function<void(std::vector<uint8_t> &)> expect;  // fills the expected 512 bytes
    int recognised;                                      // LookupDeviceModel's answer
};
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

// The model number lies low byte first at 140, the identifier at 144. At most 12 characters are
// copied, without a terminator; after a shorter one the zeros of the block remain.
void putModel(std::vector<uint8_t> &h, const kalmo::DeviceModel &row) {
    h[140] = uint8_t(row.modelNumber);
    h[141] = uint8_t(row.modelNumber >> 8);
    std::memcpy(&h[144], row.modelId, std::min<size_t>(12, std::strlen(row.modelId)));
}

const HeaderCase kHeaderCases[] = {
    {"device_first_row", 1,
     [](RecordingOptions &o) {
         o.layout = HeaderLayout::Device;
         o.device.intervalIndex = 3;
     },
     [](std::vector<uint8_t> &h) {
         h[132] = 3;
         h[136] = '0';
         // The case leaves modelRow at its default, which must therefore select row 0.
         putModel(h, kalmo::kDeviceModels[0]);
     },
     1},
    {"device_last_row_ntsc_odd_index", 4,
     [](RecordingOptions &o) {
         o.layout = HeaderLayout::Device;
         // Row, interval index and standard character in one go; they show up at offsets 140
         // onwards, 132 and 136.
         o.device = {uint32_t(kalmo::kDeviceModelCount - 1), 7, 'N'};
     },
     [](std::vector<uint8_t> &h) {
         h[132] = 7;
         h[136] = 'N';
         putModel(h, kalmo::kDeviceModels[kalmo::kDeviceModelCount - 1]);
     },
     1},
    // The end defaults to the start plus the last frame's offset: 5 frames of 25 s.
    {"description_defaults_three_channels", 3,
     [](RecordingOptions &o) {
         o.framing.startTime = {26, 3, 1, 12, 0, 0};
         o.framing.frameIntervalUs = 25000000;
     },
     [](std::vector<uint8_t> &h) {
         // Start and end take six bytes each, from year down to second. The last frame lies 5 * 25
         // = 125 seconds after 12:00:00, so the end is 12:02:05.
         const uint8_t dates[] = {26, 3, 1, 12, 0, 0, 26, 3, 1, 12, 2, 5};
         h[36] = 1;
         std::copy(std::begin(dates), std::end(dates), h.begin() + 37);
         // The flag byte is 1 by default; the next case sets palFlag to 0 and expects a zero here.
         h[53] = 1;
         // Stream entries lie 40 bytes apart from offset 100. Three channels fill the first three,
         // and the fourth at 220 stays zero.
         h[100] = 1;
         h[140] = 2;
         h[180] = 3;
     },
     0},
    {"description_explicit_fields", 2,
     [](RecordingOptions &o) {
         o.framing.channel = '2';  // channels 2 and 3
         DescriptionHeader &d = o.description;
         d.standardCode = 4;
         // Month 0, minute 75 and the like are no real dates: explicit times must reach the file
         // unchanged, neither corrected nor refused.
         d.start = DateTimeBytes{26, 0, 5, 10, 75, 0};
         d.end = DateTimeBytes{27, 13, 40, 24, 61, 61};
         d.palFlag = 0;
         // Four entries for two channels: an explicit list is written as given and does not follow
         // the channel count.
         d.entries = std::vector<StreamEntry>{{3, 0xE2, 3}, {0, 0, 0}, {4, 5, 1}, {1, 31, 2}};
     },
     [](std::vector<uint8_t> &h) {
         const uint8_t dates[] = {26, 0, 5, 10, 75, 0, 27, 13, 40, 24, 61, 61};
         h[36] = 4;
         std::copy(std::begin(dates), std::end(dates), h.begin() + 37);
         const uint8_t entries[4][3] = {{3, 0xE2, 3}, {0, 0, 0}, {4, 5, 1}, {1, 31, 2}};
         for (size_t i = 0; i < 4; ++i) std::copy(entries[i], entries[i] + 3, h.begin() + 100 + 40 * i);
     },
     0},
};

// Takes the encoded channels from one base and the header case from the other.
class HeaderLayouts : public Recording, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderLayouts, ReadBackByteExactAndRecognisedByTheModelTable) {
    const HeaderCase &c = GetParam();
    RecordingOptions o;
    c.set(o);
    std::vector<uint8_t> file;
    RecordingSummary s;
    ASSERT_TRUE(WriteRecording(channels(c.channels), o, &file, &s));
    ASSERT_GE(file.size(), kRecordingHeaderBytes);
    std::vector<uint8_t> want(kRecordingHeaderBytes, 0);
    c.expect(want);
    const std::vector<uint8_t> header(file.begin(), file.begin() + kRecordingHeaderBytes);
    // Compares byte by byte, as int, so that a failure names its offset and prints numbers instead
    // of characters.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(int(want[i]), int(header[i])) << "offset " << i;

    uint32_t type = 0, subType = 0;
    // Feeds the written header to the lookup itself, so writer and reader are held to the same
    // layout.
    ASSERT_EQ(c.recognised, kalmo::LookupDeviceModel(header.data(), header.size(), &type, &subType));
    if (c.recognised == 1) {
        const kalmo::DeviceModel &row = kalmo::kDeviceModels[o.device.modelRow];
        EXPECT_EQ(row.streamType, type);
        EXPECT_EQ(row.subType, subType);
        EXPECT_EQ(row.streamType, s.streamType);
        EXPECT_EQ(row.subType, s.subType);
    } else {
        // The summary must repeat the times in the header, the start at 37 to 42 and the end at 43
        // to 48.
        EXPECT_TRUE(std::equal(s.start.begin(), s.start.end(), header.begin() + 37));
        EXPECT_TRUE(std::equal(s.end.begin(), s.end.end(), header.begin() + 43));
    }
    const uint32_t first = uint32_t(o.framing.channel - '0');
    // One bit per channel, moved up by the first channel's number: two channels from 2 give (4 -
    // 1) << 2 = 12.
    EXPECT_EQ(((1u << c.channels) - 1) << first, s.channelMask);
}

INSTANTIATE_TEST_SUITE_P(Layouts, HeaderLayouts, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase> &info) { return std::string(info.param.name); });

TEST_F(Recording, RegionRecordsInBothLayouts) {
    struct Case {
        HeaderLayout layout;
        std::vector<RegionRecord> regions;  // in any order
    } cases[] = {
        {HeaderLayout::Device, {{3, 9, 8, 7, 6}, {0, 1, 2, 3, 4}, {1, 0, 0, 21, 17}, {2, 255, 254, 0, 1}}},
        {HeaderLayout::Description, {{2, 5, 6, 1, 2}, {0, 0, 0, 0, 0}}},
        {HeaderLayout::Description, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.regions.size()) + " regions");
        RecordingOptions o;
        o.layout = c.layout;
        o.regions = c.regions;
        std::vector<uint8_t> file;
        RecordingSummary s;
        ASSERT_TRUE(WriteRecording(channels(4), o, &file, &s));
        ASSERT_EQ(c.regions.size(), s.regions.size());
        // Strictly rising channels show that the summary is sorted, whatever order the options
        // had, and has no channel twice.
        for (size_t i = 1; i < s.regions.size(); ++i) EXPECT_LT(s.regions[i - 1].channel, s.regions[i].channel);
        for (uint32_t channel = 0; channel < 4; ++channel) {
            // Each channel has a 32-byte slot from offset 16, so channel 3 has its record at 112.
            const uint8_t *record = file.data() + 16 + 32 * channel;
            auto given = std::find_if(c.regions.begin(), c.regions.end(),
                                      [&](const RegionRecord &r) { return r.channel == channel; });
            if (given == c.regions.end()) {
                // Just the marker is checked for a channel without a region, because in the
                // description layout other fields share these slots: the last byte of the end time
                // is at 48, where the slot of channel 1 begins.
                EXPECT_NE(kRegionMarker, record[0]) << "channel " << channel;
                continue;
            }
            const uint8_t want[5] = {0xAB, given->firstColumn, given->firstRow, given->secondColumn,
                                     given->secondRow};
            EXPECT_TRUE(std::equal(want, want + 5, record)) << "channel " << channel;
        }
    }
}

// ---- Frames in the file ----

TEST_F(Recording, LeadBytesChannelsAndOffsetsOfRealHeads) {
    RecordingOptions o;
    o.leadBytes = 37;
    o.framing.audioEvery = 2;
    o.framing.maxGarbage = 4;
    o.framing.extensionBytes = 2;
    // The numbers count pictures over the whole file, where channels alternate, so 0 and 1 are the
    // first pictures of two different channels.
    o.framing.brokenHeads = {0, 1};  // the key frames of channels 0 and 1
    std::vector<uint8_t> file;
    RecordingSummary s;
    ASSERT_TRUE(WriteRecording(s_channels, o, &file, &s));
    EXPECT_EQ(512u + 37, s.firstFrameOffset);
    // Bytes from 0x80 up cannot match a character of a tag, so the search for tags finds none
    // among the lead bytes.
    EXPECT_TRUE(std::all_of(file.begin() + 512, file.begin() + 549, [](uint8_t b) { return b >= 0x80; }));
    // Four channels of six frames.
    ASSERT_EQ(24u, s.pictures.size());
    EXPECT_EQ(549u, s.pictures[0].offset);
    // Pictures 0 and 1 are key frames with broken heads, so the first usable one is picture 2, of
    // channel 2.
    EXPECT_EQ(s.pictures[2].offset, size_t(s.firstKeyFrameOffset));
    EXPECT_EQ(0xFu, s.channelMask);
    EXPECT_EQ(file.size(), s.totalBytes);
    EXPECT_FALSE(s.cut);
    expectHeadsAtOffsets(file, s, s_channels);

    // Tags where the summary says, none in the header, the lead bytes or the broken frames.
    std::vector<size_t> whole;
    for (const FramedPicture &p : s.pictures) {
        if (!p.brokenHead) whole.push_back(p.offset);
    }
    EXPECT_EQ(22u, whole.size());
    // Equality of the whole lists also rules out a stray tag inside a payload, an audio packet or
    // the garbage between frames.
    EXPECT_EQ(whole, videoTagsIn(file));

    // Equal options must give equal bytes; after that a new seed has to change both the file and
    // its lead bytes.
    std::vector<uint8_t> again;
    ASSERT_TRUE(WriteRecording(s_channels, o, &again));
    EXPECT_EQ(file, again);
    o.framing.seed = 2;
    ASSERT_TRUE(WriteRecording(s_channels, o, &again));
    EXPECT_NE(file, again);
    EXPECT_FALSE(std::equal(file.begin() + 512, file.begin() + 549, again.begin() + 512)) << "lead bytes follow the seed";
}

// Layout A takes its times from the key frames' short form: the first key frame gives the start,
// the last the end.
TEST_F(Recording, DeviceLayoutWithShortFormTimes) {
    RecordingOptions o;
    o.layout = HeaderLayout::Device;
    o.leadBytes = 5;
    o.framing.keyTimes = KeyFrameTime::Short;
    o.framing.startTime = {26, 7, 14, 9, 59, 30};
    // Frame 3 comes 30 seconds after 09:59:30, at 10:00:00, so seconds, minutes and hours all roll
    // over.
    o.framing.frameIntervalUs = 10000000;  // key frames at 0, 30 s
    std::vector<uint8_t> file;
    RecordingSummary s;
    ASSERT_TRUE(WriteRecording(channels(2), o, &file, &s));
    expectHeadsAtOffsets(file, s, channels(2));
    std::vector<int> keyClock;
    for (const FramedPicture &p : s.pictures) {
        if (!p.key) continue;
        const uint8_t *head = file.data() + p.offset;
        // Seconds, minutes and hours are at 12, 13 and 14 in BCD. expectHeadsAtOffsets reads 12
        // and 13 as the extension size, so the key frame of 59 minutes 30 seconds must also have
        // 0x5930 = 22832 extension bytes for its lengths to agree.
        keyClock.push_back(fromBcd(head[14]) * 3600 + fromBcd(head[13]) * 60 + fromBcd(head[12]));
    }
    const int start = 9 * 3600 + 59 * 60 + 30;
    // Each time appears twice because both channels have a key frame at that moment.
    EXPECT_EQ((std::vector<int>{start, start, start + 30, start + 30}), keyClock);
    EXPECT_EQ(int64_t(s.firstFrameOffset), s.firstKeyFrameOffset);
    // Starts at 1 so that the zero checked below must come from splitFrames.
    size_t trailing = 1;
    // The walk starts behind the header and the five lead bytes, 512 + 5 = 517. There is no audio
    // here, so frames and pictures are equal in number.
    EXPECT_EQ(s.pictures.size(), splitFrames(file.data() + 517, file.size() - 517, &trailing).size());
    EXPECT_EQ(0u, trailing);
}

TEST_F(Recording, OversizedFrameAndCutLastFrame) {
    // Bytes of the last frame kept: 0 is half of it; 10 leaves a short head; too many are capped.
    for (uint32_t keepOption : {0u, 10u, 30u, UINT32_MAX}) {
        SCOPED_TRACE(keepOption);
        RecordingOptions o;
        o.framing.oversized = {5};
        o.framing.audioEvery = 1;  // a packet after the last frame, which the cut drops
        o.cutLastFrame = true;
        o.lastFrameKeep = keepOption;
        std::vector<uint8_t> file;
        RecordingSummary s;
        ASSERT_TRUE(WriteRecording(channels(2), o, &file, &s));
        ASSERT_EQ(12u, s.pictures.size());
        const FramedPicture &big = s.pictures[5];
        EXPECT_TRUE(big.oversized);
        EXPECT_EQ(kOversizedPayloadBytes, le32At(file.data() + big.offset + 8));
        EXPECT_GT(big.length, 512000u);

        const FramedPicture &last = s.pictures.back();
        // However large the option, at least one byte of the frame is dropped: UINT32_MAX keeps
        // length - 1. Zero means half, not nothing.
        const size_t keep = keepOption == 0 ? last.length / 2 : std::min<size_t>(keepOption, last.length - 1);
        EXPECT_TRUE(s.cut);
        EXPECT_EQ(last.offset + keep, s.cutAt);
        EXPECT_EQ(s.cutAt, file.size());
        EXPECT_EQ(file.size(), s.totalBytes);
        // The first frames are whole and the last is cut: a walk ends at the cut frame's head.
        size_t trailing = 0;
        std::vector<FrameView> frames = splitFrames(file.data() + 512, file.size() - 512, &trailing);
        // The walk cannot take the cut frame, so exactly its kept bytes are left over, even when
        // 30 of them include a whole head.
        EXPECT_EQ(keep, trailing);
        expectHeadsAtOffsets(file, s, channels(2));
    }
}

TEST_F(Recording, RefusedOptionsLeaveTheOutputAlone) {
    using Lists = std::vector<std::vector<AccessUnit>>;
    // One list more than the header has stream entries and region slots.
    Lists five = s_channels;
    five.push_back(s_channels[0]);
    const auto nothing = [](RecordingOptions &) {};
    const struct Case {
        const char *name;
        Lists lists;
        std::function<void(RecordingOptions &)> set;
    } cases[] = {
        {"no channel", {}, nothing},
        {"five channels", five, nothing},
        {"model row past the table", channels(2),
         [](RecordingOptions &o) {
             o.layout = HeaderLayout::Device;
             // The first row index past the end of the table.
             o.device.modelRow = uint32_t(kalmo::kDeviceModelCount);
         }},
        {"five stream entries", channels(2), [](RecordingOptions &o) { o.description.entries = std::vector<StreamEntry>(5); }},
        {"region of channel 4", channels(2), [](RecordingOptions &o) { o.regions = {{4, 1, 1, 2, 2}}; }},
        {"region given twice", channels(2),
         [](RecordingOptions &o) { o.regions = {{2, 1, 1, 2, 2}, {2, 0, 0, 1, 1}}; }},
        {"channel 1 region over the end time", channels(2), [](RecordingOptions &o) { o.regions = {{1, 1, 1, 2, 2}}; }},
        {"default end after no real start", channels(2),
         [](RecordingOptions &o) { o.description.start = DateTimeBytes{26, 0, 1, 0, 0, 0}; }},
        {"framing refused: past channel P", channels(2), [](RecordingOptions &o) { o.framing.channel = 'P'; }},
        {"cut without frames", Lists(1), [](RecordingOptions &o) { o.cutLastFrame = true; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOptions o;
        c.set(o);
        // Known content beforehand shows that a refused call neither clears nor partly fills the
        // output.
        std::vector<uint8_t> file{1, 2, 3};
        EXPECT_FALSE(WriteRecording(c.lists, o, &file));
        EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), file);
    }
    RecordingOptions fine;
    // The options are valid here, so the null output alone makes the call fail.
    EXPECT_FALSE(WriteRecording(channels(1), fine, nullptr));
    // The channel-1 region is fine in layout A, and an explicit end needs no real start.
    fine.layout = HeaderLayout::Device;
    // The same region was refused above in the description layout, where its slot at offset 48
    // meets the end time; the device layout has no time there.
    fine.regions = {{1, 1, 1, 2, 2}};
    std::vector<uint8_t> file;
    EXPECT_TRUE(WriteRecording(channels(1), fine, &file));
    fine.layout = HeaderLayout::Description;
    fine.regions.clear();
    // Month 0 cannot serve to work out an end, which is why this start was refused above. With the
    // end given nothing is worked out, and the start is written as it is.
    fine.description.start = DateTimeBytes{26, 0, 1, 0, 0, 0};
    fine.description.end = DateTimeBytes{26, 1, 1, 0, 0, 0};
    EXPECT_TRUE(WriteRecording(channels(1), fine, &file));
}

TEST(EncodeChannels, EachChannelHasItsOwnPictures) {
    VideoOptions v = smallVideo();
    v.frames = 2;
    std::vector<std::vector<AccessUnit>> lists;
    std::string error;
    ASSERT_TRUE(EncodeChannels(v, 3, &lists, &error)) << error;
    ASSERT_EQ(3u, lists.size());
    for (size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(2u, lists[c].size());
        EXPECT_TRUE(lists[c][0].key);
        std::vector<AccessUnit> alone;
        VideoOptions own = v;
        // Channel c is encoded with the base seed plus c, so encoding it alone with that seed must
        // give the same bytes.
        own.seed = v.seed + uint32_t(c);
        ASSERT_TRUE(EncodeH264(own, &alone, &error)) << error;
        EXPECT_EQ(alone[1].bytes, lists[c][1].bytes) << "channel " << c;
    }
    // Different seeds must show in the bits, or a mix-up of channels would go unnoticed in the
    // other tests.
    EXPECT_NE(lists[0][1].bytes, lists[1][1].bytes);
    // An odd width is refused. The error names the channel that failed, and the lists left from
    // the successful call above must be emptied.
    v.width = 63;
    EXPECT_FALSE(EncodeChannels(v, 2, &lists, &error));
    EXPECT_TRUE(lists.empty());
    EXPECT_NE(std::string::npos, error.find("channel 0")) << error;
    // Zero channels is an error, not an empty success.
    EXPECT_FALSE(EncodeChannels(smallVideo(), 0, &lists, &error));
}

}  // namespace
