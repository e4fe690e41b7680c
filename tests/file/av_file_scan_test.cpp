// CAVFile scans: the block scan and its edges, frame-index and date-time seeks, the key-frame
// time lookup, the channel probe, the first-key-frame scan, and files past 2 GiB.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "file/av_file.h"
#include "file/recording_fixture.h"
#include "platform/file.h"
#include "streamgen/stream_writer.h"
#include "system/status.h"
#include "system/systems.h"

namespace kalmo {
namespace {

using test::Bytes;
using test::DateBytes;
using test::Put;

constexpr int64_t kBlock = kScanBlockBytes;
const DateBytes kStart{26, 5, 1, 10, 0, 0};
const DateBytes kEnd{26, 5, 1, 11, 0, 0};

class AvFileScan : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.ok()); }

    std::string write(const std::string &name, const Bytes &bytes) {
        const std::string path = m_dir.file(name);
        EXPECT_TRUE(test::WriteBytes(path, bytes));
        return path;
    }
    // A layout-B file (no scan at open) of size zero bytes with the heads placed.
    std::string layoutB(const std::string &name, size_t size,
                        const std::vector<std::pair<size_t, Bytes>> &parts = {}) {
        Bytes bytes = test::Recording(test::HeaderB({1, 0, 0, 0}, kStart, kEnd), size);
        for (const auto &part : parts) Put(bytes, part.first, part.second);
        bytes.resize(size);
        return write(name, bytes);
    }
    void open(CAVFile &file, const std::string &path) {
        uint32_t mask = 0;
        ASSERT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
    }

    test::TempDir m_dir;
};

template <size_t N>
Bytes B(const std::array<uint8_t, N> &a) {
    return Bytes(a.begin(), a.end());
}

Bytes Key(uint32_t picture = 500, uint16_t extension = 10) { return B(test::Head('0', true, picture, extension)); }
Bytes Other(uint32_t picture = 500, uint16_t extension = 10) { return B(test::Head('1', false, picture, extension)); }

struct ScanCase {
    const char *name;
    size_t size;
    std::vector<std::pair<size_t, Bytes>> parts;
    int64_t start;
    uint32_t kinds;
    bool backward;
    int found;
    int64_t position;  // after the scan
    uint64_t length;   // when found
};

TEST_F(AvFileScan, BlockScanEdges) {
    const ScanCase cases[] = {
        {"near", 400000, {{600, Key()}}, 512, 1, false, 1, 600, 534},
        // A key frame exactly at the block boundary is not found in its block, and the rest of
        // that block is not searched: the scan goes on with the next block.
        {"boundary", 400000, {{512 + kBlock, Key()}, {512 + kBlock + 1000, Key()}, {170000, Key(7, 3)}}, 512, 1, false,
         1, 170000, 34},
        {"at start", 400000, {{512, Key()}, {1000, Key()}, {90000, Key(1, 1)}}, 512, 1, false, 1, 90000, 26},
        // The narrowed kinds word (2, from the frame at offset 0) carries on: the key frame of
        // the next block is passed over.
        {"narrowed", 400000, {{512 + kBlock, Other()}, {165000, Key()}, {166000, Other(9, 0)}}, 512, 3, false, 1,
         166000, 33},
        {"other kinds", 400000, {{1000, Other()}, {2000, Key(1, 0)}}, 512, 1, false, 1, 2000, 25},
        {"audio", 400000, {{1000, Key()}, {3000, B(streamgen::audioHeader('2', 5, 160, 320))}}, 512, 4, false, 1,
         3000, 24},  // the video head's length fields read over an audio packet
        // Starting less than a block before the end: the only read is short, nothing found,
        // the stream left at the end of what was read.
        {"short forward", 100000, {{60000, Key()}}, 30000, 1, false, 0, 100000, 0},
        {"none forward", 400000, {}, 512, 1, false, 0, 400000, 0},
        // Backward from less than a block into the file: the seek fails, position restored.
        {"short backward", 100000, {{20000, Key()}}, 50000, 1, true, 0, 50000, 0},
        // Backward takes the first key frame of the block before, not the nearest.
        {"backward first", 400000, {{120000, Key()}, {150000, Key()}}, 200000, 1, true, 1, 120000, 534},
        {"backward boundary", 400000, {{200000 - kBlock, Key()}, {130000, Key()}, {50000, Key(2, 2)}}, 200000, 1, true,
         1, 50000, 28},
        // Heads cut by the block end are completed from the file before their lengths are read.
        {"cut head 10", 400000, {{512 + kBlock - 10, Key(70000, 300)}}, 512, 1, false, 1, 512 + kBlock - 10, 70324},
        {"cut head 8", 400000, {{512 + kBlock - 8, Key(0x01020304, 0xFFFF)}}, 512, 1, false, 1, 512 + kBlock - 8,
         24 + 0x01020304u + 0xFFFFu},
        {"cut head 23", 400000, {{512 + kBlock - 23, Key(0xFFFFFFFF, 0xFFFF)}}, 512, 1, false, 1, 512 + kBlock - 23,
         24 + 0xFFFFFFFFull + 0xFFFFu},
        // The file ends inside the head: the bytes past the end count as zero.
        {"cut by the end", 512 + kBlock, {{512 + kBlock - 8, Key(900, 9)}}, 512, 1, false, 1, 512 + kBlock - 8, 24},
        // A tag in the last seven bytes of a block is seen by neither block.
        {"tag split", 400000, {{512 + kBlock - 7, Key()}, {200000, Key(5, 5)}}, 512, 1, false, 1, 200000, 34},
    };
    for (const ScanCase &c : cases) {
        const std::string path = layoutB("scan.rec", c.size, c.parts);
        CAVFile file;
        open(file, path);
        ASSERT_EQ(file.Seek(c.start, 0), kStatusOk) << c.name;
        uint64_t length = 0;
        const int found = c.kinds == 1 ? file.FindKeyFrame(&length, c.backward)
                                       : file.BlockScan(c.kinds, c.backward, &length);
        EXPECT_EQ(found, c.found) << c.name;
        EXPECT_EQ(file.Tell(), c.position) << c.name;
        if (c.found == 1) {
            EXPECT_EQ(length, c.length) << c.name;
        }
    }
}

TEST_F(AvFileScan, BlockScanBeyondTheEndOrClosed) {
    const std::string path = layoutB("e.rec", 200000, {{100000, Key()}});
    CAVFile file;
    uint64_t length = 0;
    EXPECT_EQ(file.FindKeyFrame(&length, false), 0);
    open(file, path);
    file.SkipBytes(300000, false);
    ASSERT_EQ(file.Tell(), 300512);
    EXPECT_EQ(file.FindKeyFrame(&length, false), 0);
    EXPECT_EQ(file.FindKeyFrame(&length, true), 0);
    EXPECT_EQ(file.Tell(), 300512);
}

// The scans keep the bytes they read; a file that changes under the reader must still be
// scanned as it is now: as a reader opened afresh on the changed file scans it.
struct ChangeCase {
    const char *name;
    size_t sizeBefore;
    size_t keyBefore;  // the only key frame before the change
    size_t sizeAfter;
    size_t keyAfter;   // ... and after it
    bool reopen;       // closed and opened again around the change, else changed while open
    bool frameIndex;   // SeekToFrameIndex(0) from 512, else a forward key-frame search
    int64_t position;  // where both land after the change
};

TEST_F(AvFileScan, ScansSeeTheFileAsItIsNow) {
    const ChangeCase cases[] = {
        {"rewritten shorter", 400000, 100000, 300000, 150000, false, false, 150000},
        {"rewritten longer", 300000, 100000, 400000, 60000, false, true, 60000},
        // A growing file: the first scan's only block was short, the second finds the frame.
        {"grown", 80000, 60000, 200000, 60000, false, false, 60000},
        // Cut inside the block that would find the new frame: no frame 0, the stream back.
        {"cut", 400000, 200000, 150000, 140000, false, true, 512},
        // Same size: only the reopening tells the reader that the bytes may differ.
        {"reopened, same size", 400000, 100000, 400000, 250000, true, false, 250000},
        {"reopened, same size, frame index", 400000, 100000, 400000, 90000, true, true, 90000},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = layoutB("change.rec", c.sizeBefore, {{c.keyBefore, Key()}});
        auto scan = [&](CAVFile &file) {
            EXPECT_EQ(file.Seek(512, 0), kStatusOk);
            uint64_t length = 0;
            if (c.frameIndex) {
                file.SeekToFrameIndex(0, true);
            } else {
                file.FindKeyFrame(&length, false);
            }
            return file.Tell();
        };
        CAVFile file;
        open(file, path);
        const int64_t before = scan(file);
        if (c.sizeBefore >= 512 + kBlock + c.keyBefore) {
            EXPECT_EQ(before, static_cast<int64_t>(c.keyBefore));
        }
        if (c.reopen) file.Close();
        // Rewritten in place: the open stream reads the new bytes.
        Bytes after = test::Recording(test::HeaderB({1, 0, 0, 0}, kStart, kEnd), c.sizeAfter);
        Put(after, c.keyAfter, Key());
        after.resize(c.sizeAfter);
        ASSERT_TRUE(test::WriteBytes(path, after));
        if (c.reopen) open(file, path);
        CAVFile fresh;
        open(fresh, path);
        EXPECT_EQ(scan(file), scan(fresh));
        EXPECT_EQ(scan(file), c.position);
    }
}

struct IndexCase {
    int32_t n;
    bool fromCurrent;
    int64_t start;
    uint32_t status;
    int64_t position;
    bool key;  // the frame landed on is a key frame
};

TEST_F(AvFileScan, SeekToFrameIndex) {
    // Frames every 3000 bytes from 1000 to 397000: a key frame, then two other frames. Each
    // step moves 4096 bytes on and takes the next frame: 1000 + 6000 n.
    std::vector<std::pair<size_t, Bytes>> parts;
    for (size_t k = 0; 1000 + 3000 * k <= 397000; ++k) parts.push_back({1000 + 3000 * k, k % 3 == 0 ? Key() : Other()});
    const std::string path = layoutB("index.rec", 600000, parts);
    const IndexCase cases[] = {
        {0, false, 200000, kStatusOk, 1000, true},
        {1, false, 200000, kStatusOk, 7000, false},  // may land on a non-key frame
        {2, false, 200000, kStatusOk, 13000, false},
        {5, false, 200000, kStatusOk, 31000, false},
        {3, false, 200000, kStatusOk, 19000, true},
        {66, false, 200000, kStatusOk, 397000, true},
        // The 67th move is made, its scan finds nothing: still 0, the stream where it stopped.
        {67, false, 200000, kStatusOk, 600000, false},
        {68, false, 200000, kStatusEngineFailed, 200000, false},
        {1000, false, 200000, kStatusEngineFailed, 200000, false},
        {-1, false, 200000, kStatusEngineFailed, 200000, false},
        {INT32_MIN, false, 200000, kStatusEngineFailed, 200000, false},
        {0, true, 100001, kStatusOk, 103000, false},
        {1, true, 100001, kStatusOk, 109000, true},
        {0, true, 590000, kStatusEngineFailed, 590000, false},
    };
    CAVFile file;
    EXPECT_EQ(file.SeekToFrameIndex(0, false), kStatusFileNoStream);
    open(file, path);
    for (const IndexCase &c : cases) {
        ASSERT_EQ(file.Seek(c.start, 0), kStatusOk);
        EXPECT_EQ(file.SeekToFrameIndex(c.n, c.fromCurrent), c.status) << c.n;
        EXPECT_EQ(file.Tell(), c.position) << c.n;
        if (c.status == kStatusOk && c.position < 600000) {
            uint8_t head[2] = {};
            uint32_t length = 2;
            ASSERT_EQ(file.Read(head, &length), 1);
            EXPECT_EQ(head[1], c.key ? '0' : '1') << c.n;
        }
    }
    // A file without frames has no frame 0.
    CAVFile empty;
    open(empty, layoutB("noframes.rec", 300000));
    EXPECT_EQ(empty.SeekToFrameIndex(0, false), kStatusEngineFailed);
    EXPECT_EQ(empty.Tell(), 512);
}

// A layout-A file of the given table type, 1 000 000 bytes: key frames every 5000 bytes at
// 5000 k (k = 1..199) whose full-form time is 10:00:00 + seconds(k) on 2026-05-01. The start
// frame (k = 1) and the end frame (k = 184, the first of the last block) carry only a short
// form (their full form is invalid): 10:00:01 and 10:00:00 + seconds(184).
template <typename Seconds>
Bytes TimedFile(uint32_t streamType, Seconds seconds) {
    const DeviceModel *row = test::RowOfType(streamType);
    Bytes bytes = test::Recording(test::HeaderA(*row), 1000000);
    for (uint32_t k = 1; k <= 199; ++k) {
        const uint32_t t = seconds(k);
        if (k == 1 || k == 184) {
            Put(bytes, 5000 * k, test::ShortFormHead(10 + t / 3600, t / 60 % 60, t % 60));
        } else {
            Put(bytes, 5000 * k, test::FullFormHead(26, 5, 1, 10 + t / 3600, t / 60 % 60, t % 60));
        }
    }
    return bytes;
}

uint32_t Linear(uint32_t k) { return k; }
// Sixty seconds over the first 60 frames, then a second per four frames.
uint32_t Bent(uint32_t k) { return k <= 60 ? k : 60 + (k - 60) / 4; }

struct TimeCase {
    const char *name;
    uint32_t (*seconds)(uint32_t);
    uint32_t expected;  // expected length (usable = expected - 51200), 0 for the size
    DateBytes target;
    int result;
    int64_t position;  // -1: not checked
    bool nearTarget = true;  // the frame landed on lies within 2 s of the target
};

TEST_F(AvFileScan, SeekToTime) {
    const TimeCase cases[] = {
        // Usable 915000: the target's share lands on the frame one second before it; the
        // backward lookup takes a frame 16 s early, one forward pass (past the frame's own block)
        // finds the target's frame.
        {"forward refinement", Linear, 915000 + 51200, {26, 5, 1, 10, 2, 0}, 1, 600000},
        // The share lands 30 s early; each forward pass moves 10000 bytes on and then past
        // that frame's block, 95000 bytes: 535000, 630000 (6 s late, still forward), ...
        // 915000, after which the block is short; left at the last frame found.
        {"forward overshoot", Linear, 815000 + 51200, {26, 5, 1, 10, 2, 0}, 1, 915000, false},
        // The share lands 16 s late: the backward passes come back to within 2 s.
        {"backward refinement", Bent, 915000 + 51200, {26, 5, 1, 10, 0, 50}, 1, 260000},
        // Found within 2 s at once.
        {"at once", Linear, 1072121 + 51200, {26, 5, 1, 10, 1, 40}, 1, 500000},
        {"at the start", Linear, 0, {26, 5, 1, 10, 0, 1}, 1, 0},
        {"before the start", Linear, 0, {26, 5, 1, 10, 0, 0}, 0, -1},
        {"after the end", Linear, 0, {26, 5, 1, 10, 3, 5}, 0, -1},
        {"at the end", Linear, 0, {26, 5, 1, 10, 3, 4}, 1, -1},
        {"other day", Linear, 0, {26, 5, 2, 10, 1, 0}, 0, -1},
        // Usable length 0 and offset 0: 1 at once.
        {"nothing usable", Linear, 51200, {26, 5, 1, 10, 0, 1}, 1, 0},
    };
    // Layout A fills in hour, minute and second only: the date comes from what the reader had,
    // here a layout-B file of 2026-05-01 opened before.
    const std::string dated = layoutB("dated.rec", 4096);
    for (const TimeCase &c : cases) {
        const std::string path = write("timed.rec", TimedFile(0x1000201, c.seconds));
        CAVFile file;
        open(file, dated);
        ASSERT_EQ(file.Close(), 1);
        open(file, path);
        uint8_t start[8], end[8];
        ASSERT_EQ(file.GetTimes(start, end, nullptr), 1);
        const uint8_t target[6] = {c.target.year, c.target.month, c.target.day,
                                   c.target.hour, c.target.minute, c.target.second};
        ASSERT_EQ(file.Seek(4000, 0), kStatusOk);
        file.SetExpectedLength(c.expected);
        EXPECT_EQ(file.SeekToTime(target), c.result) << c.name;
        if (c.position >= 0) {
            EXPECT_EQ(file.Tell(), c.position) << c.name;
        }
        if (c.result == 0) {
            EXPECT_EQ(file.Tell(), 4000) << c.name;
        }
        if (c.position > 0 && c.nearTarget) {
            // Within two seconds of the target.
            uint8_t head[16];
            uint32_t length = sizeof head;
            ASSERT_EQ(file.Read(head, &length), 1);
            const uint32_t second = (head[10] >> 4) * 10 + (head[10] & 15);
            const uint32_t minute = (head[11] >> 4) * 10 + (head[11] & 15);
            const int32_t at = static_cast<int32_t>(minute * 60 + second);
            const int32_t wanted = c.target.minute * 60 + c.target.second;
            EXPECT_LE(std::abs(at - wanted), 2) << c.name;
        }
    }
}

TEST_F(AvFileScan, SeekToTimeServesOnlyTheTableTypes) {
    const uint8_t target[6] = {0, 0, 0, 10, 0, 50};
    struct TypeCase {
        uint32_t type;
        int result;
    };
    for (const TypeCase &c : {TypeCase{0x1000201, 1}, TypeCase{0x1000202, 1}, TypeCase{0x1000204, 1},
                              TypeCase{0x1000203, 0}, TypeCase{0x1000205, 0}, TypeCase{0x1000101, 0},
                              TypeCase{0x1000209, 0}}) {
        // A fresh reader: start and end have year, month and day 0.
        const std::string path = write("t.rec", TimedFile(c.type, Linear));
        CAVFile file;
        open(file, path);
        EXPECT_EQ(file.SeekToTime(target), c.result) << std::hex << c.type;
        if (c.result == 1) {
            // Every full-form time lies years after the zero date: the passes only go
            // backward, 80000 bytes each, from 190000 to 30000, where the next block would
            // start before the file.
            EXPECT_EQ(file.Tell(), 30000) << std::hex << c.type;
        }
    }
    // Layout B and closed readers: 0.
    CAVFile file;
    EXPECT_EQ(file.SeekToTime(target), 0);
    open(file, layoutB("b.rec", 300000));
    EXPECT_EQ(file.SeekToTime(target), 0);
}

TEST_F(AvFileScan, SeekToTimeWithEndEqualToStart) {
    // Start and end frames with the same short form.
    Bytes bytes = TimedFile(0x1000202, [](uint32_t k) { return k == 184 ? 1u : k; });
    const std::string path = write("same.rec", bytes);
    CAVFile file;
    open(file, path);
    uint8_t start[8], end[8];
    ASSERT_EQ(file.GetTimes(start, end, nullptr), 1);
    ASSERT_EQ(std::memcmp(start, end, 6), 0);
    const uint8_t target[6] = {start[0], start[1], start[2], start[3], start[4], start[5]};
    ASSERT_EQ(file.Seek(7000, 0), kStatusOk);
    EXPECT_EQ(file.SeekToTime(target), 0);
    EXPECT_EQ(file.Tell(), 7000);
}

struct LookupCase {
    const char *name;
    Bytes head;
    bool fullForm;
    int result;
    uint8_t want[6];
};

TEST_F(AvFileScan, KeyFrameTimeForms) {
    const uint8_t keep = 0xEE;  // what the caller had; the short form leaves it
    const LookupCase cases[] = {
        {"full", B(test::FullFormHead(26, 12, 31, 23, 59, 58, 7)), true, 1, {26, 12, 31, 23, 59, 58}},
        {"full month high bit", [] {
             Bytes h = B(test::FullFormHead(26, 5, 1, 10, 0, 0));
             h[8] |= 0x80;
             return h;
         }(), true, 1, {26, 5, 1, 10, 0, 0}},
        {"full invalid", B(test::FullFormHead(26, 13, 1, 10, 0, 0)), true, 0, {26, 13, 1, 10, 0, 0}},
        {"short", B(test::ShortFormHead(13, 45, 7)), false, 0, {keep, keep, keep, 13, 45, 7}},
        {"short of a full head", B(test::FullFormHead(26, 5, 9, 11, 0, 0, 22)), false, 0,
         {keep, keep, keep, 22, 9, 11}},
    };
    for (const LookupCase &c : cases) {
        const std::string path = layoutB("lookup.rec", 300000, {{20000, c.head}});
        CAVFile file;
        open(file, path);
        uint8_t dateTime[6];
        std::memset(dateTime, keep, sizeof dateTime);
        int64_t offset = -1;
        EXPECT_EQ(file.KeyFrameTime(false, c.fullForm, dateTime, &offset), c.result) << c.name;
        EXPECT_EQ(offset, 20000) << c.name;
        EXPECT_EQ(file.Tell(), 20000) << c.name;
        EXPECT_EQ(std::memcmp(dateTime, c.want, 6), 0) << c.name;
    }
    // A valid short form needs valid bytes where it leaves them.
    const std::string path = layoutB("short.rec", 300000, {{20000, B(test::ShortFormHead(1, 2, 3))}});
    CAVFile file;
    open(file, path);
    uint8_t dateTime[6] = {26, 1, 1, 0, 0, 0};
    int64_t offset = 0;
    EXPECT_EQ(file.KeyFrameTime(false, false, dateTime, &offset), 1);
    // The frame's 256 bytes run past the end of the file: zeros there.
    const std::string tail = layoutB("tail.rec", 512 + kBlock + 100, {{512 + kBlock - 20, Key()}});
    CAVFile cut;
    open(cut, tail);
    uint8_t none[6] = {};
    EXPECT_EQ(cut.KeyFrameTime(false, true, none, &offset), 0);
    EXPECT_EQ(offset, 512 + kBlock - 20);
    EXPECT_EQ(cut.KeyFrameTime(true, true, none, &offset), 0) << "nothing found backward";
}

Bytes AudioCode(char first, uint16_t frameLength, uint16_t payload = 0) {
    return B(streamgen::audioHeader(static_cast<uint8_t>(first), 1, frameLength, payload));
}

struct ProbeCase {
    const char *name;
    size_t size;
    std::vector<std::pair<size_t, Bytes>> parts;
    uint32_t maxFrames;
    uint32_t mask;
};

TEST_F(AvFileScan, ChannelProbe) {
    const size_t block = kProbeBlockBytes;
    const ProbeCase cases[] = {
        {"four audio", 300000,
         {{1000, AudioCode('2', 100)}, {1100, AudioCode('3', 200)}, {1300, AudioCode('0', 50)},
          {1350, AudioCode('1', 10)}, {1360, AudioCode('1', 10)}},
         50, 15},
        // The word after a video code is "H264": a jump of 0x363248 bytes.
        {"video jump", 3600000, {{1000, Key()}, {1000 + 0x363248, B(test::Head('2', false))}}, 50, 5},
        // The payload byte joins the jump: 100 + (1 << 16).
        {"audio payload", 300000, {{1000, AudioCode('1', 100, 0x0201)}, {1100 + 65536, AudioCode('2', 4)}}, 50, 6},
        // The length word lies past the 40960-byte block: read from the file.
        // (Two frames: a wrong jump would count the first code twice.)
        {"word past the block", 300000, {{512 + block - 4, AudioCode('1', 100)}, {512 + block + 96, AudioCode('2', 8)}},
         2, 6},
        {"word half past", 300000, {{512 + block - 6, AudioCode('1', 100)}, {512 + block + 94, AudioCode('3', 8)}}, 2,
         10},
        {"low first bytes", 300000, {{1000, AudioCode('\x10', 8)}}, 50, 1},
        {"high first bytes", 300000, {{1000, AudioCode('5', 8)}, {1008, AudioCode('P', 8)}}, 50, 3},
        {"limit", 300000, {{1000, AudioCode('1', 100)}, {1100, AudioCode('2', 8)}}, 1, 2},
        {"no frames asked", 300000, {{1000, AudioCode('1', 100)}}, 0, 0},
        {"nothing", 300000, {}, 50, 0},
        // A hundred misses are allowed, the 101st ends the probe.
        {"100 misses", 512 + 103 * block, {{512 + 100 * block + 10, AudioCode('3', 8)}}, 50, 8},
        {"101 misses", 512 + 103 * block, {{512 + 101 * block + 10, AudioCode('3', 8)}}, 50, 0},
    };
    for (const ProbeCase &c : cases) {
        const std::string path = layoutB("probe.rec", c.size, c.parts);
        CAVFile file;
        EXPECT_EQ(file.ProbeChannels(50), 0u);
        open(file, path);
        ASSERT_EQ(file.Tell(), 512);
        EXPECT_EQ(file.ProbeChannels(c.maxFrames), c.mask) << c.name;
        EXPECT_EQ(file.Tell(), 512) << c.name;
    }
}

struct FirstKeyCase {
    int64_t start;
    int64_t at;        // the key frame head
    int result;
    int64_t offset;
};

TEST_F(AvFileScan, FirstKeyFrameAcrossTheReadBoundary) {
    const FirstKeyCase cases[] = {
        {0, 100, 1, 100},     {0, 4072, 1, 4072},   {0, 4073, 1, 4073},   {0, 4080, 1, 4080},
        {0, 4088, 1, 4088},   {0, 4089, 1, 4089},   {0, 4095, 1, 4095},   {0, 4096, 1, 4096},
        {0, 8145, 1, 8145},   {0, 8146, 1, 8146},   {0, 8168, 1, 8168},   {1000, 5073, 1, 5073},
        {1000, 5080, 1, 5080}, {500, 500, 1, 500},  {30000, 40000, 1, 40000},
        {0, 9999999, 0, 0},  // none: 0, position kept
    };
    for (const FirstKeyCase &c : cases) {
        std::vector<std::pair<size_t, Bytes>> parts{{100 < c.at ? 50 : 10, Other()}};
        if (c.at < 100000) {
            parts.push_back({static_cast<size_t>(c.at), B(test::Head('0', true, 9, 9, 0x1122334455667788))});
        }
        const std::string path = layoutB("first.rec", 100000, parts);
        platform::File stream;
        ASSERT_TRUE(stream.open(path));
        ASSERT_TRUE(stream.seek(c.start, platform::File::Origin::Begin));
        uint8_t dateTime[8] = {};
        int64_t offset = -1;
        EXPECT_EQ(FindFirstKeyFrame(stream, dateTime, &offset), c.result) << c.at;
        if (c.result == 1) {
            EXPECT_EQ(offset, c.offset) << c.at;
            EXPECT_EQ(stream.tell(), c.offset) << c.at;
            const uint8_t want[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
            EXPECT_EQ(std::memcmp(dateTime, want, 8), 0) << c.at;
        } else {
            EXPECT_EQ(stream.tell(), c.start);
        }
    }
}

TEST_F(AvFileScan, FirstKeyFrameStopsAtShortReadsAndAfter2000Passes) {
    // Under 4096 bytes after the position: the first read is short, nothing is searched.
    const std::string small = layoutB("small.rec", 3000, {{1000, Key()}});
    platform::File stream;
    ASSERT_TRUE(stream.open(small));
    uint8_t dateTime[8];
    int64_t offset = -1;
    EXPECT_EQ(FindFirstKeyFrame(stream, dateTime, &offset), 0);
    EXPECT_EQ(stream.tell(), 0);
    // A head whose 24 bytes reach past the last whole read is not taken.
    const std::string end = layoutB("end.rec", 4096 + 4073, {{4096 + 4073 - 20, Key()}});
    ASSERT_TRUE(stream.open(end));
    EXPECT_EQ(FindFirstKeyFrame(stream, dateTime, &offset), 0);
    // 2000 passes read 4096 + 1999 * 4073 bytes: a key frame behind them is not reached.
    const int64_t reach = 4096 + 1999 * int64_t{4073};
    const std::string farFile = m_dir.file("far.rec");
    ASSERT_TRUE(test::WriteBytes(farFile, Bytes(static_cast<size_t>(reach + 100000), 0)));
    for (const int64_t at : {reach - 24, reach + 10}) {
        test::RawFile raw(farFile, test::RawFile::Mode::Existing);
        ASSERT_TRUE(raw.ok());
        Bytes zero(200000, 0);
        ASSERT_TRUE(raw.writeAt(reach - 100000, zero.data(), zero.size()));
        const Bytes key = Key();
        ASSERT_TRUE(raw.writeAt(at, key.data(), key.size()));
        ASSERT_TRUE(raw.close());
        ASSERT_TRUE(stream.open(farFile));
        EXPECT_EQ(FindFirstKeyFrame(stream, dateTime, &offset), at < reach ? 1 : 0) << at;
        if (at < reach) {
            EXPECT_EQ(offset, at);
        }
    }
}

// A sparse file past 2 GiB with a key frame beyond it: seeks, scans and lengths in 64 bits.
TEST_F(AvFileScan, SparseFilePastTwoGiB) {
    constexpr int64_t kTwoGiB = int64_t{1} << 31;
    constexpr int64_t kSize = kTwoGiB + (int64_t{4} << 20);
    constexpr int64_t kKey = kTwoGiB + (int64_t{1} << 20) + 123;
    const std::string path = m_dir.file("sparse.rec");
    test::RawFile raw(path, test::RawFile::Mode::Create);
    ASSERT_TRUE(raw.ok());
    if (!raw.resize(kSize)) {
        raw.close();
        std::remove(path.c_str());
        GTEST_SKIP() << "the filesystem refuses a file of " << kSize << " bytes";
    }
    const int64_t allocated = raw.allocatedBytes();
    ASSERT_GE(allocated, 0);
    if (allocated > (int64_t{64} << 20)) {
        raw.close();
        std::remove(path.c_str());
        GTEST_SKIP() << "the filesystem does not keep files sparse";
    }
    const Bytes header = test::HeaderB({1, 2, 0, 0}, kStart, kEnd);
    const Bytes key = B(test::FullFormHead(26, 5, 1, 10, 30, 0));
    const Bytes audio = AudioCode('3', 8);
    ASSERT_TRUE(raw.writeAt(0, header.data(), header.size()));
    ASSERT_TRUE(raw.writeAt(kKey, key.data(), key.size()));
    ASSERT_TRUE(raw.writeAt(kKey + 5000, audio.data(), audio.size()));
    ASSERT_TRUE(raw.close());

    CAVFile file;
    uint32_t mask = 0;
    ASSERT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
    EXPECT_EQ(mask, 3u);
    EXPECT_EQ(file.GetRealLength(), kSize);
    EXPECT_EQ(file.GetLength(), kSize);
    ASSERT_EQ(file.Seek(kTwoGiB, 0), kStatusOk);
    EXPECT_EQ(file.Tell(), kTwoGiB);
    uint64_t length = 0;
    ASSERT_EQ(file.FindKeyFrame(&length, false), 1);
    EXPECT_EQ(file.Tell(), kKey);
    ASSERT_EQ(file.Seek(60000, 1), kStatusOk);
    ASSERT_EQ(file.FindKeyFrame(&length, true), 1);
    EXPECT_EQ(file.Tell(), kKey);
    uint8_t dateTime[6] = {};
    int64_t offset = 0;
    ASSERT_EQ(file.Seek(kKey - 3000, 0), kStatusOk);
    EXPECT_EQ(file.KeyFrameTime(false, true, dateTime, &offset), 1);
    EXPECT_EQ(offset, kKey);
    const uint8_t want[6] = {26, 5, 1, 10, 30, 0};
    EXPECT_EQ(std::memcmp(dateTime, want, 6), 0);
    ASSERT_EQ(file.Seek(kTwoGiB + 100, 0), kStatusOk);
    EXPECT_EQ(file.SeekToFrameIndex(0, true), kStatusOk);
    EXPECT_EQ(file.Tell(), kKey);
    ASSERT_EQ(file.Seek(kKey + 1, 0), kStatusOk);
    EXPECT_EQ(file.ProbeChannels(50), 8u) << "the audio code on channel 3";
    EXPECT_EQ(file.Tell(), kKey + 1);
    file.SkipBytes(kTwoGiB, true);
    EXPECT_EQ(file.Tell(), kKey + 1 - kTwoGiB - kBackStepBytes);
    ASSERT_EQ(file.Seek(-(kSize - kKey), 2), kStatusOk);
    EXPECT_EQ(file.Tell(), kKey);
    file.SetExpectedLength(0xFFFFFFFFu);
    EXPECT_EQ(file.GetLength(), int64_t{0xFFFFFFFFu} - 51200);
    EXPECT_EQ(file.Seek(kSize + 1, 0), kStatusFileSeekRange);
    platform::File second;
    ASSERT_TRUE(second.open(path));
    ASSERT_TRUE(second.seek(kKey - 5000, platform::File::Origin::Begin));
    uint8_t stamp[8];
    EXPECT_EQ(FindFirstKeyFrame(second, stamp, &offset), 1);
    EXPECT_EQ(offset, kKey);
    file.Close();
    std::remove(path.c_str());
}

}  // namespace
}  // namespace kalmo
