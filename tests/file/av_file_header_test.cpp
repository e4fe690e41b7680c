// CAVFile headers: both layouts, channel masks, clamps, frame intervals, short and garbage
// headers, the reader's own description, region records and the open codes.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/av_file.h"
#include "file/file_faults.h"
#include "file/recording_fixture.h"
#include "live/device_models.h"
#include "streamgen/stream_writer.h"
#include "system/status.h"

namespace kalmo {
namespace {

using test::Bytes;
using test::DateBytes;
using test::Put;

// Gives each test a temporary directory and helpers that write synthetic recordings into it. The
// tests build a header in one of two layouts, pad it to a file size, open it with CAVFile and
// compare what the reader reports with the bytes they put in. Files are often rewritten under one
// name inside a loop, which works because the reader of the round before is closed or gone by
// then.
class AvFileHeader : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.ok()); }

    std::string write(const std::string &name, const Bytes &bytes) {
        const std::string path = m_dir.file(name);
        // This has to be EXPECT, since the ASSERT macros return without a value and cannot be used
        // in a function that returns a string.
        EXPECT_TRUE(test::WriteBytes(path, bytes));
        return path;
    }

    // A layout-A file of the row's type: short-form key frames at 1000 and 250000, another
    // at 290000, 300000 bytes in all.
    std::string layoutA(const std::string &name, const DeviceModel &row, uint8_t index = 0, uint8_t standard = '0') {
        Bytes bytes = test::Recording(test::HeaderA(row, index, standard), 300000);
        Put(bytes, 1000, test::ShortFormHead(12, 34, 56));
        Put(bytes, 250000, test::ShortFormHead(13, 45, 7));
        // This last key frame is a decoy: it lies in the same final block as the one at 250000,
        // and the end time must come from the earlier of the two.
        Put(bytes, 290000, test::ShortFormHead(14, 0, 0));
        return write(name, bytes);
    }

    test::TempDir m_dir;
};

const DateBytes kStart{26, 5, 1, 10, 0, 0};
const DateBytes kEnd{26, 5, 1, 11, 0, 0};

// Covers a layout-A file, whose header names a device type from the table but carries no times, so
// the start and end have to be found in the key frames of the stream.
TEST_F(AvFileHeader, LayoutAReadsTableTypesAndShortFormTimes) {
    const DeviceModel *row = test::RowOfType(0x1000206);
    ASSERT_NE(row, nullptr);
    const std::string path = layoutA("a.rec", *row, 2, '0');
    CAVFile file;
    uint32_t mask = 0;
    ASSERT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(mask, kUnknownChannelMask);  // 0x1000206 has no rule
    EXPECT_EQ(file.HeaderStreamType(), 0x1000206u);
    EXPECT_EQ(file.GetSubType(), row->subType);
    EXPECT_EQ(file.GetStreamType(), kFileStreamType);
    EXPECT_EQ(file.GetFrameInterval(), 160u);
    // Left at the first key frame from offset 512.
    EXPECT_EQ(file.Tell(), 1000);
    uint8_t start[8] = {}, end[8] = {};
    uint32_t fps = 0;
    ASSERT_EQ(file.GetTimes(start, end, &fps), 1);
    // The short form supplies only hour, minute and second, so the three date bytes in front stay
    // zero.
    const uint8_t wantStart[8] = {0, 0, 0, 12, 34, 56, 0, 0};
    // The backward search from the end takes the first key frame of the last block.
    const uint8_t wantEnd[8] = {0, 0, 0, 13, 45, 7, 0, 0};
    EXPECT_EQ(std::memcmp(start, wantStart, 8), 0);
    EXPECT_EQ(std::memcmp(end, wantEnd, 8), 0);
    // Integer division: index 2 with standard '0' gives 160 ms, and 1000 / 160 is 6 frames a
    // second.
    EXPECT_EQ(fps, 1000u / 160u);
    uint8_t description[kFileHeaderBytes];
    std::memset(description, 0x5A, sizeof description);
    file.GetDescription(description);
    EXPECT_EQ(description[0], 0);
    // With the first byte zero, comparing the block with itself shifted by one proves that it is
    // zero throughout. The 0x5A filling before the call makes sure the zeros were really written.
    EXPECT_EQ(std::memcmp(description, description + 1, sizeof description - 1), 0);
}

struct TypeMaskCase {
    uint32_t streamType;
    uint32_t mask;
};

// For the types named below the mask comes from probing the stream, and channel 0 alone gives 1.
// Type 0x1000103 gets 15, channels 1 to 4, and the types without a rule get 255.
TEST_F(AvFileHeader, LayoutAChannelMaskFollowsTheStreamType) {
    // The probe (0x1000104, 0x1000201..0x1000205, 0x1000301) starts at the key frame at 1000
    // on channel 0; its code's next word ("H264") jumps past the end.
    const TypeMaskCase cases[] = {
        {0x1000101, 1},   {0x1000102, 1},   {0x1000103, 15},  {0x1000104, 1},   {0x1000201, 1},
        {0x1000202, 1},   {0x1000203, 1},   {0x1000204, 1},   {0x1000205, 1},   {0x1000301, 1},
        {0x1000206, 255}, {0x1000207, 255}, {0x1000208, 255}, {0x1000209, 255},
    };
    for (const TypeMaskCase &c : cases) {
        const DeviceModel *row = test::RowOfType(c.streamType);
        ASSERT_NE(row, nullptr) << std::hex << c.streamType;
        const std::string path = layoutA("type-" + std::to_string(c.streamType) + ".rec", *row);
        CAVFile file;
        // The odd starting value shows up in the comparison if Open leaves the mask unset.
        uint32_t mask = 12345;
        ASSERT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
        EXPECT_EQ(mask, c.mask) << std::hex << c.streamType;
        EXPECT_EQ(file.Tell(), 1000) << "the probe restores the position";
    }
}

struct IntervalCase {
    uint8_t index;
    uint8_t standard;
    uint32_t interval;
};

// Standard '0' doubles 40 ms for each index step, up to 1280 at index 5. Any other standard tried
// here doubles a thirtieth of a second and rounds the result: 33.3, 66.7, 133.3 and 266.7 become
// 33, 67, 133 and 267.
TEST_F(AvFileHeader, LayoutAFrameIntervalTable) {
    const IntervalCase cases[] = {
        {0, '0', 40},  {1, '0', 80},   {2, '0', 160},  {3, '0', 320},  {4, '0', 640},  {5, '0', 1280},
        {0, '1', 33},  {1, '1', 67},   {2, '1', 133},  {3, '1', 267},  {4, '1', 533},  {5, '1', 1067},
        {0, 0, 33},    {5, 'N', 1067}, {6, '0', 40},   {6, '1', 40},   {200, '1', 40}, {255, '0', 40},
    };
    const DeviceModel *row = test::RowOfType(0x1000206);
    ASSERT_NE(row, nullptr);
    for (const IntervalCase &c : cases) {
        const std::string path = layoutA("i.rec", *row, c.index, c.standard);
        CAVFile file;  // a fresh reader: an index above 5 leaves its initial 40 ms
        uint32_t mask = 0;
        ASSERT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
        EXPECT_EQ(file.GetFrameInterval(), c.interval) << int{c.index} << " " << int{c.standard};
    }
    // An index above 5 keeps what the reader had: here 1280 from the file before.
    CAVFile reused;
    uint32_t mask = 0;
    ASSERT_EQ(reused.Open(layoutA("j.rec", *row, 5, '0').c_str(), &mask), kStatusOk);
    // The reader must be closed first, because an open one refuses another Open. Closing does not
    // reset the frame interval, and that is what the next step relies on.
    ASSERT_EQ(reused.Close(), 1);
    ASSERT_EQ(reused.Open(layoutA("k.rec", *row, 9, '0').c_str(), &mask), kStatusOk);
    EXPECT_EQ(reused.GetFrameInterval(), 1280u);
}

struct EntryMaskCase {
    std::array<uint8_t, 4> entries;
    uint32_t mask;
};

// Channel n from 1 to 32 contributes 2^(n-1), and 0 means no channel, so entries 1 and 3 give 1 +
// 4 = 5. The contributions are added and not ORed: channel 2 named twice gives 2 + 2 = 4, the bit
// of channel 3.
TEST_F(AvFileHeader, LayoutBChannelMaskFromTheStreamEntries) {
    const EntryMaskCase cases[] = {
        {{1, 3, 0, 0}, 5},
        {{0, 0, 0, 0}, 0},
        {{4, 3, 2, 1}, 15},
        {{2, 2, 0, 0}, 4},             // a channel named twice adds twice
        {{1, 1, 1, 1}, 4},
        {{32, 0, 0, 0}, 0x80000000u},  // the last bit of 32
        {{33, 1, 0, 0}, 1},            // beyond 32: left out
        {{255, 200, 33, 0}, 0},
        {{32, 32, 1, 0}, 1},           // twice 2^31 wraps in 32 bits
        {{0, 0, 0, 8}, 0x80},
    };
    for (const EntryMaskCase &c : cases) {
        const std::string path = write("b.rec", test::Recording(test::HeaderB(c.entries, kStart, kEnd), 4096));
        CAVFile file;
        uint32_t mask = 12345;
        ASSERT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
        EXPECT_EQ(mask, c.mask) << int{c.entries[0]} << "," << int{c.entries[1]} << "," << int{c.entries[2]} << ","
                                << int{c.entries[3]};
        // Layout B names no device type, so the type and subtype read as 0.
        EXPECT_EQ(file.HeaderStreamType(), 0u);
        EXPECT_EQ(file.GetSubType(), 0u);
        EXPECT_EQ(file.Tell(), 512);
    }
}

struct ClampCase {
    DateBytes given;
    DateBytes clamped;
};

// Month is held to 1..12, hour to 23, and minute and second to 60, so a 60 passes unchanged while
// 61 and 75 become 60. Year and day are handed on as they are, even a day of 0 or 40.
TEST_F(AvFileHeader, LayoutBTimesAreClampedTo60NotTo59) {
    const ClampCase cases[] = {
        {{26, 0, 1, 10, 75, 30}, {26, 1, 1, 10, 60, 30}},
        {{26, 13, 40, 24, 60, 60}, {26, 12, 40, 23, 60, 60}},
        {{26, 12, 31, 23, 59, 59}, {26, 12, 31, 23, 59, 59}},
        {{26, 200, 0, 255, 255, 61}, {26, 12, 0, 23, 60, 60}},
        {{0, 1, 1, 0, 61, 255}, {0, 1, 1, 0, 60, 60}},
    };
    for (const ClampCase &c : cases) {
        const std::string path = write("c.rec", test::Recording(test::HeaderB({1, 0, 0, 0}, c.given, c.given), 4096));
        CAVFile file;
        uint32_t mask = 0;
        ASSERT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
        uint8_t start[8] = {}, end[8] = {};
        // The frame rate pointer may be null when only the times are wanted.
        ASSERT_EQ(file.GetTimes(start, end, nullptr), 1);
        const uint8_t want[8] = {c.clamped.year, c.clamped.month,  c.clamped.day, c.clamped.hour,
                                 c.clamped.minute, c.clamped.second, 0,            0};
        EXPECT_EQ(std::memcmp(start, want, 8), 0) << int{c.given.month} << " " << int{c.given.minute};
        EXPECT_EQ(std::memcmp(end, want, 8), 0);
    }
}

TEST_F(AvFileHeader, LayoutBFrameIntervalFromThePalFlag) {
    // The rate is 1000 divided by the interval without remainder: 40 ms gives 25, and 33 ms gives
    // 30.
    for (bool pal : {true, false}) {
        const std::string path =
            write("p.rec", test::Recording(test::HeaderB({1, 0, 0, 0}, kStart, kEnd, pal), 4096));
        CAVFile file;
        uint32_t mask = 0;
        ASSERT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
        EXPECT_EQ(file.GetFrameInterval(), pal ? 40u : 33u);
        uint32_t fps = 0;
        uint8_t start[8], end[8];
        ASSERT_EQ(file.GetTimes(start, end, &fps), 1);
        EXPECT_EQ(fps, pal ? 25u : 30u);
    }
}

// Keeps two readers open at once on different headers and reads the first one's description only
// after the second has opened. A description shared between readers would return the second header
// for both.
TEST_F(AvFileHeader, DescriptionBelongsToEachReader) {
    const Bytes headerX = test::HeaderB({1, 0, 0, 0}, kStart, kEnd, true, 7);
    const Bytes headerY = test::HeaderB({2, 3, 0, 0}, kEnd, kEnd, false, 9);
    const std::string x = write("x.rec", test::Recording(headerX, 4096));
    const std::string y = write("y.rec", test::Recording(headerY, 4096));
    CAVFile first, second;
    uint8_t before[kFileHeaderBytes];
    std::memset(before, 0x77, sizeof before);
    first.GetDescription(before);
    EXPECT_EQ(before[36], 0) << "zero before any open";
    uint32_t mask = 0;
    ASSERT_EQ(first.Open(x.c_str(), &mask), kStatusOk);
    ASSERT_EQ(second.Open(y.c_str(), &mask), kStatusOk);
    uint8_t out[kFileHeaderBytes];
    first.GetDescription(out);
    EXPECT_EQ(std::memcmp(out, headerX.data(), kFileHeaderBytes), 0);
    second.GetDescription(out);
    EXPECT_EQ(std::memcmp(out, headerY.data(), kFileHeaderBytes), 0);
    // A layout-A open leaves the reader's description zero.
    const DeviceModel *row = test::RowOfType(0x1000101);
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(first.Close(), 1);
    // The same reader held a layout-B description a moment ago, so the zeros expected below show
    // that Open clears the old copy.
    ASSERT_EQ(first.Open(layoutA("a.rec", *row).c_str(), &mask), kStatusOk);
    first.GetDescription(out);
    const Bytes zero(kFileHeaderBytes, 0);
    EXPECT_EQ(std::memcmp(out, zero.data(), kFileHeaderBytes), 0);
}

TEST_F(AvFileHeader, ShortHeadersLeaveTheFileOpenWithMaskUnknown) {
    const DeviceModel *row = test::RowOfType(0x1000101);
    ASSERT_NE(row, nullptr);
    // The sizes run from an empty file to one byte short of the 512 byte header. Each is too short
    // to be interpreted, even though the beginning would match a known device.
    for (size_t size : {size_t{0}, size_t{4}, size_t{100}, size_t{511}}) {
        Bytes header = test::HeaderA(*row);  // a recognisable header, cut short
        header.resize(size);
        const std::string path = write("short.rec", header);
        CAVFile file;
        // A reader that knew a layout-A file forgets its table types.
        uint32_t mask = 0;
        ASSERT_EQ(file.Open(layoutA("full.rec", *row).c_str(), &mask), kStatusOk);
        ASSERT_EQ(file.HeaderStreamType(), 0x1000101u);
        ASSERT_EQ(file.Close(), 1);
        mask = 0;
        // A short header is not an error: Open succeeds and the file stays open. The caller can
        // tell only by the unknown mask and the zero types.
        ASSERT_EQ(file.Open(path.c_str(), &mask), kStatusOk) << size;
        EXPECT_TRUE(file.IsOpen());
        EXPECT_EQ(mask, kUnknownChannelMask) << size;
        EXPECT_EQ(file.HeaderStreamType(), 0u);
        EXPECT_EQ(file.GetSubType(), 0u);
        uint8_t out[kFileHeaderBytes];
        file.GetDescription(out);
        EXPECT_EQ(out[0], 0);
    }
}

TEST_F(AvFileHeader, GarbageHeadersReadAsRecordingDescriptions) {
    // The fixed seed makes the forty headers the same in each run, so a failing round can be
    // repeated.
    streamgen::Prng rng(20260501);
    for (int round = 0; round < 40; ++round) {
        Bytes header(kFileHeaderBytes);
        for (uint8_t &b : header) b = static_cast<uint8_t>(rng.next());
        if (round % 4 == 0) {
            // A table row's number with another id is no device header.
            const DeviceModel &row = kDeviceModels[round % kDeviceModelCount];
            header[140] = static_cast<uint8_t>(row.modelNumber);
            header[141] = static_cast<uint8_t>(row.modelNumber >> 8);
            std::memcpy(&header[144], "NOT-A-MODEL!", 12);
        }
        // Guards the premise of the test: a header that happened to match a device row would be
        // read as layout A, and the expectations below would not apply.
        ASSERT_EQ(LookupDeviceModel(header.data(), header.size(), nullptr, nullptr), 0);
        uint32_t want = 0;
        // Works out the mask again from the four entries at offsets 100, 140, 180 and 220. This
        // has to come after the block above, since writing the model number at 140 also replaces
        // the second entry.
        for (int i = 0; i < 4; ++i) {
            const uint32_t n = header[100 + 40 * i];
            if (n >= 1 && n <= 32) want += uint32_t{1} << (n - 1);
        }
        const std::string path = write("g.rec", test::Recording(header, 1000 + 97 * round));
        CAVFile file;
        uint32_t mask = 0;
        ASSERT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
        EXPECT_EQ(mask, want) << round;
        EXPECT_EQ(file.GetFrameInterval(), header[53] != 0 ? 40u : 33u);
        uint8_t start[8];
        // Both times go into one buffer, so it holds one of the two. The limits below apply to
        // either, so it does not matter which was written last.
        ASSERT_EQ(file.GetTimes(start, start, nullptr), 1);
        EXPECT_GE(start[1], 1);
        EXPECT_LE(start[1], 12);
        EXPECT_LE(start[3], 23);
        EXPECT_LE(start[4], 60);
        EXPECT_LE(start[5], 60);
    }
}

// Region records sit in 32 byte slots from offset 16; a slot counts only if its first byte is
// 0xAB, and the four bytes after it are the payload. Both layouts store them in the same place.
TEST_F(AvFileHeader, RegionRecordsInEitherLayout) {
    const DeviceModel *row = test::RowOfType(0x1000103);
    ASSERT_NE(row, nullptr);
    Bytes headerA = test::HeaderA(*row);
    Bytes headerB = test::HeaderB({1, 2, 0, 0}, kStart, kEnd);
    for (Bytes *header : {&headerA, &headerB}) {
        const uint8_t record0[5] = {0xAB, 1, 2, 3, 4};
        const uint8_t record2[5] = {0xAB, 9, 8, 7, 6};
        const uint8_t notRecord[5] = {0xAA, 5, 5, 5, 5};
        std::memcpy(header->data() + 16, record0, 5);
        // Slot 1 covers bytes 48 to 52 here, stopping just short of byte 53, which decides the
        // frame interval in layout B. Its first byte differs from the mark, so the slot must read
        // as empty.
        std::memcpy(header->data() + 16 + 32, notRecord, 5);
        std::memcpy(header->data() + 16 + 64, record2, 5);
        const std::string path = write("r.rec", test::Recording(*header, 4096));
        CAVFile file;
        uint8_t out[4] = {};
        EXPECT_FALSE(file.RegionRecord(0, out)) << "nothing before an open";
        uint32_t mask = 0;
        ASSERT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
        ASSERT_TRUE(file.RegionRecord(0, out));
        EXPECT_EQ(std::memcmp(out, record0 + 1, 4), 0);
        EXPECT_FALSE(file.RegionRecord(1, out));
        ASSERT_TRUE(file.RegionRecord(2, out));
        EXPECT_EQ(std::memcmp(out, record2 + 1, 4), 0);
        EXPECT_FALSE(file.RegionRecord(3, out));
        // Indexes 4 and -1 lie just outside the four slots and must be refused, not read from
        // neighbouring header bytes.
        EXPECT_FALSE(file.RegionRecord(4, out));
        EXPECT_FALSE(file.RegionRecord(-1, out));
        ASSERT_EQ(file.Close(), 1);
        EXPECT_TRUE(file.RegionRecord(2, out)) << "the header copy stays after close";
    }
}

TEST_F(AvFileHeader, OpenCodes) {
    const std::string path = write("o.rec", test::Recording(test::HeaderB({1, 0, 0, 0}, kStart, kEnd), 4096));
    const std::string missing = m_dir.path() + "/missing.rec";
    CAVFile file;
    uint32_t mask = 0;
    EXPECT_EQ(file.Open(nullptr, &mask), kStatusFileBadPath);
    EXPECT_EQ(file.Open("", &mask), kStatusFileBadPath);
    // A path of three characters is refused as a bad path, like a null or empty one. The longer
    // missing path below gets as far as the open and reports that status instead.
    EXPECT_EQ(file.Open("a.b", &mask), kStatusFileBadPath);
    EXPECT_EQ(file.Open(missing.c_str(), &mask), kStatusFileOpen);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Path(), missing) << "the path is kept also when the open fails";
    EXPECT_EQ(file.Open(m_dir.path().c_str(), &mask), kStatusFileOpen) << "a directory is no file";
    // Close returns 1 only when it really closed a file; after failed opens there is nothing to
    // close, so it returns 0.
    EXPECT_EQ(file.Close(), 0);
    ASSERT_EQ(file.Open(path.c_str(), nullptr), kStatusOk);
    // A second Open on an open reader is refused even for the same path, and the file already open
    // is left alone.
    EXPECT_EQ(file.Open(path.c_str(), &mask), kStatusFileAlreadyOpen);
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Close(), 1);
    EXPECT_EQ(file.Close(), 0);
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(AvFileHeader, LongPathsAreKeptWhole) {
    const std::string outer = m_dir.path() + "/" + std::string(200, 'd');
    const std::string dir = outer + "/" + std::string(200, 'e');
    // The outer directory must exist before the inner one can be created in it. Three names of 200
    // characters with separators and extension already make over 600, while each single name stays
    // below the usual limit of 255.
    ASSERT_TRUE(test::makeDir(outer));
    ASSERT_TRUE(test::makeDir(dir));
    const std::string path = dir + "/" + std::string(200, 'n') + ".rec";  // over 512 characters
    ASSERT_GT(path.size(), 512u);
    ASSERT_TRUE(test::WriteBytes(path, test::Recording(test::HeaderB({2, 0, 0, 0}, kStart, kEnd), 30000)));
    CAVFile file;
    uint32_t mask = 0;
    EXPECT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
    EXPECT_EQ(mask, 2u);
    EXPECT_EQ(file.Path(), path);
    EXPECT_TRUE(file.IsReady());
    // Closed before the tree is removed, because some systems do not delete a file that is still
    // open.
    file.Close();
    EXPECT_TRUE(test::removeTree(outer));
}

TEST_F(AvFileHeader, DeferredOpenKeepsOnlyThePath) {
    const std::string path = write("d.rec", test::Recording(test::HeaderB({1, 2, 0, 0}, kStart, kEnd), 30000));
    CAVFile file;
    file.SetExpectedLength(kExpectedDeferred);
    // A deferred Open must not touch the mask, and the value 777 makes a write visible.
    uint32_t mask = 777;
    EXPECT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(mask, 777u) << "no mask is given out";
    EXPECT_EQ(file.Path(), path);
    EXPECT_TRUE(file.IsReady());
    file.SetExpectedLength(1000000);
    // The deferred call left nothing open, so this one is not refused as already open. Channels 1
    // and 2 now give 1 + 2 = 3.
    EXPECT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(mask, 3u);
}

struct FaultCase {
    const char *faultPath;  // null: the file's own path
    uint32_t kinds;
    uint32_t status;
};

TEST_F(AvFileHeader, OpenFaultInjection) {
    const std::string path = write("f.rec", test::Recording(test::HeaderB({1, 0, 0, 0}, kStart, kEnd), 30000));
    const std::string other = m_dir.path() + "/other.rec";
    const FaultCase cases[] = {
        {nullptr, kFileFaultReader, kStatusFileOpen},
        {nullptr, kFileFaultReader | kFileFaultScan, kStatusFileOpen},
        {nullptr, kFileFaultScan, kStatusOk},  // the engine's scan stream only
        {other.c_str(), kFileFaultReader, kStatusOk},
        {nullptr, 0, kStatusOk},  // 0 clears
    };
    for (const FaultCase &c : cases) {
        // A new setting replaces the one before and does not add to it: after two cases that fail
        // the reader, setting only the scan kind for the same path lets Open succeed again.
        SetFileOpenFaults(c.faultPath != nullptr ? c.faultPath : path.c_str(), c.kinds);
        CAVFile file;
        uint32_t mask = 0;
        EXPECT_EQ(file.Open(path.c_str(), &mask), c.status) << c.kinds;
        EXPECT_EQ(file.IsOpen(), c.status == kStatusOk);
        EXPECT_TRUE(file.IsReady()) << "readiness never consults the faults";
    }
    SetFileOpenFaults(path.c_str(), kFileFaultReader);
    SetFileOpenFaults(nullptr, kFileFaultReader);  // a null path clears
    CAVFile file;
    uint32_t mask = 0;
    EXPECT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
}

// The path must match as a whole, so a name one character longer or shorter does not fail. A fault
// set for one kind leaves the other kind working.
TEST(FileFaults, KindsAndPathsMatchExactly) {
    EXPECT_FALSE(FileOpenFails("/no/such", kFileFaultReader));
    SetFileOpenFaults("/x/y.rec", kFileFaultScan);
    EXPECT_TRUE(FileOpenFails("/x/y.rec", kFileFaultScan));
    EXPECT_FALSE(FileOpenFails("/x/y.rec", kFileFaultReader));
    EXPECT_FALSE(FileOpenFails("/x/y.rec2", kFileFaultScan));
    EXPECT_FALSE(FileOpenFails("/x/y.re", kFileFaultScan));
    SetFileOpenFaults("/x/y.rec", 0);
    EXPECT_FALSE(FileOpenFails("/x/y.rec", kFileFaultScan));
}

// Ends the process-wide setting: a death test, so the rest of this process keeps it.
TEST(FileFaultsDeathTest, ShutdownEndsTheSetting) {
    // The block runs in a child process, where a failed expectation would not reach the parent.
    // The three observations are therefore folded into the exit code: 0 only if the fault worked
    // before the shutdown and neither afterwards nor after being set again.
    EXPECT_EXIT(
        {
            SetFileOpenFaults("/x/z.rec", kFileFaultReader);
            const bool before = FileOpenFails("/x/z.rec", kFileFaultReader);
            ShutdownFileFaults();
            const bool after = FileOpenFails("/x/z.rec", kFileFaultReader);
            SetFileOpenFaults("/x/z.rec", kFileFaultReader);  // ignored after the unload step
            const bool later = FileOpenFails("/x/z.rec", kFileFaultReader);
            std::exit(before && !after && !later ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kalmo
