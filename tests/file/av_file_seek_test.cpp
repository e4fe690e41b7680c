// CAVFile reading and seeking: usable length, Seek codes, Read/Tell/SkipBytes, readiness, the
// platform file beneath, and the date-time helpers.
#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_env.h"
#include "file/av_file.h"
#include "file/recording_fixture.h"
#include "platform/file.h"
#include "system/status.h"

namespace kalmo {
namespace {

// The system's codes (lastError()) for a missing file and for a directory opened as a file.
#ifdef _WIN32
constexpr int kMissingError = ERROR_FILE_NOT_FOUND;
constexpr int kDirectoryError = ERROR_ACCESS_DENIED;
#else
constexpr int kMissingError = ENOENT;
// The platform file must refuse a directory at open on both systems, but each reports its own
// code, so PlatformFile compares with these constants instead of one literal.
constexpr int kDirectoryError = EISDIR;
#endif

using test::Bytes;
using test::DateBytes;

const DateBytes kStart{26, 5, 1, 10, 0, 0};
const DateBytes kEnd{26, 5, 1, 11, 0, 0};

// Gives each test its own temporary directory, so tests can reuse short file names without meeting
// each other's files.
class AvFileSeek : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test goes on without a
    // directory to write to.
    void SetUp() override { ASSERT_TRUE(m_dir.ok()); }

    // A layout-B file of size bytes whose byte i (from 512 on) is i mod 89: below 'b', so no
    // tag and no probe code.
    std::string file(const std::string &name, size_t size) {
        Bytes bytes = test::Recording(test::HeaderB({1, 0, 0, 0}, kStart, kEnd), size);
        // Only the bytes after the header are replaced, so the file still opens as layout B. The
        // pattern makes a byte tell its offset modulo 89: a read at 512 must begin with 67.
        for (size_t i = kFileHeaderBytes; i < size; ++i) bytes[i] = static_cast<uint8_t>(i % 89);
        const std::string path = m_dir.file(name);
        // ASSERT_TRUE returns without a value and cannot stand in a function that returns a
        // string. A failed write is therefore recorded here and the test carries on with the path.
        EXPECT_TRUE(test::WriteBytes(path, bytes));
        return path;
    }

    test::TempDir m_dir;
};

// Shared by two tests: the UsableBound table uses all three fields, while
// GetLengthFollowsTheExpectedLength leaves present at 0 and takes the size from a real file.
struct BoundCase {
    uint32_t expected;
    int64_t present;
    int64_t bound;
};

TEST(UsableBound, Table) {
    // Expected lengths 0 and 3 stand for no expectation and give the present size, with a negative
    // size raised to 0. Other values below 51200 are taken as they are; from 51200 on, 51200 is
    // subtracted, so 51199 gives 51199, 51200 gives 0 and 1000000 gives 948800.
    const BoundCase cases[] = {
        {0, 0, 0},
        {0, 12345, 12345},
        {3, 12345, 12345},
        {3, 0, 0},
        {1, 12345, 1},
        {2, 12345, 2},
        {4, 12345, 4},
        {1000, 12345, 1000},
        {51199, 12345, 51199},
        {51200, 12345, 0},
        {51201, 12345, 1},
        {1000000, 12345, 948800},
        {1000000, 5000000, 948800},
        {0xFFFFFFFFu, 10, int64_t{0xFFFFFFFFu} - 51200},
        {0, int64_t{5} << 32, int64_t{5} << 32},
        {0, -1, 0},
    };
    for (const BoundCase &c : cases) EXPECT_EQ(UsableBound(c.expected, c.present), c.bound) << c.expected;
}

TEST_F(AvFileSeek, GetLengthFollowsTheExpectedLength) {
    const std::string path = file("l.rec", 30000);
    const BoundCase cases[] = {
        {0, 0, 30000}, {3, 0, 30000}, {1000, 0, 1000}, {51199, 0, 51199}, {51200, 0, 0}, {1000000, 0, 948800},
    };
    CAVFile file;
    EXPECT_EQ(file.GetLength(), 0) << "closed";
    uint32_t mask = 0;
    ASSERT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
    EXPECT_EQ(file.GetRealLength(), 30000);
    for (const BoundCase &c : cases) {
        // The expected length is changed on the open reader and takes effect at once, without
        // reopening. The real length must stay 30000 throughout.
        file.SetExpectedLength(c.expected);
        EXPECT_EQ(file.ExpectedLength(), c.expected);
        EXPECT_EQ(file.GetLength(), c.bound) << c.expected;  // also while the file is smaller
        EXPECT_EQ(file.GetRealLength(), 30000);
    }
    file.Close();
    // The last expected length, 1000000, would still give 948800, so the 0 shows that being closed
    // takes precedence over it.
    EXPECT_EQ(file.GetLength(), 0);
    EXPECT_EQ(file.GetRealLength(), 0);
}

// Two limits apply to a seek from the start, with different codes: the usable length is checked
// first and gives kStatusEngineFailed, then the present file size gives kStatusFileSeekRange.
TEST_F(AvFileSeek, ExpectedLengthBoundsSeeks) {
    // 1 000 000 expected: usable 948 800 while the file is 1 000 000 bytes long.
    const std::string path = file("e.rec", 1000000);
    CAVFile file;
    uint32_t mask = 0;
    ASSERT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
    file.SetExpectedLength(1000000);
    // Offset 948801 lies inside the file of 1000000 bytes, so only the usable length can refuse
    // it.
    EXPECT_EQ(file.Seek(948801, 0), kStatusEngineFailed);
    EXPECT_EQ(file.Seek(948800, 0), kStatusOk);
    EXPECT_EQ(file.Tell(), 948800);
    // The usable length above the present size: offsets between them are outside the file.
    const std::string small = this->file("s.rec", 30000);
    CAVFile growing;
    growing.SetExpectedLength(1000000);
    ASSERT_EQ(growing.Open(small.c_str(), &mask), kStatusOk);
    // 30001 passes the usable length of 948800 and is stopped by the file size instead, hence the
    // other code. The end itself, 30000, is a valid position.
    EXPECT_EQ(growing.Seek(30001, 0), kStatusFileSeekRange);
    EXPECT_EQ(growing.Seek(30000, 0), kStatusOk);
    // Without an expected length the usable length is the size at open.
    CAVFile complete;
    ASSERT_EQ(complete.Open(small.c_str(), &mask), kStatusOk);
    // The same offset and file as above, but here the usable length is also 30000 and is checked
    // first, so the code changes.
    EXPECT_EQ(complete.Seek(30001, 0), kStatusEngineFailed);
}

struct SeekCase {
    int64_t from;    // position before the call
    int64_t offset;
    int32_t origin;
    uint32_t status;
    int64_t after;   // position after the call
};

TEST_F(AvFileSeek, SeekCodes) {
    const std::string path = file("k.rec", 10000);
    // Origins 0, 1 and 2 count from the start, the current position and the end. From 100 in 10000
    // bytes, a relative move must stay below 9900, so it reaches 9999 at most, while origins 0 and
    // 2 can reach 10000. INT64_MIN has no positive counterpart, so a range check that negated the
    // offset would overflow.
    const SeekCase cases[] = {
        {100, 0, 0, kStatusOk, 0},
        {100, 10000, 0, kStatusOk, 10000},
        {100, 5000, 0, kStatusOk, 5000},
        {100, -1, 0, kStatusFileSeekSign, 100},
        {100, 10001, 0, kStatusEngineFailed, 100},  // above the usable length (the size)
        {100, INT64_MAX, 0, kStatusEngineFailed, 100},
        {100, 0, 1, kStatusSeekByZero, 100},
        {100, -100, 1, kStatusOk, 0},
        {100, -101, 1, kStatusFileSeekRange, 100},
        {100, INT64_MIN, 1, kStatusFileSeekRange, 100},
        {100, 9899, 1, kStatusOk, 9999},
        {100, 9900, 1, kStatusFileSeekRange, 100},  // not smaller than size - position
        {100, 50, 1, kStatusOk, 150},
        {100, 0, 2, kStatusOk, 10000},
        {100, 5, 2, kStatusFileSeekSign, 100},
        {100, -10000, 2, kStatusOk, 0},
        {100, -10001, 2, kStatusFileSeekRange, 100},
        {100, -1, 2, kStatusOk, 9999},
        {100, 0, 3, kStatusNotSupported, 100},
        {100, 0, -1, kStatusNotSupported, 100},
        {100, 20000, 7, kStatusEngineFailed, 100},  // the bound is checked before the origin
    };
    CAVFile file;
    EXPECT_EQ(file.Seek(0, 0), kStatusEngineFailed) << "closed";
    uint32_t mask = 0;
    ASSERT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
    for (const SeekCase &c : cases) {
        // Puts the stream back to the starting position for every row, so a refused seek can be
        // seen to leave it there.
        ASSERT_EQ(file.Seek(c.from, 0), kStatusOk);
        EXPECT_EQ(file.Seek(c.offset, c.origin), c.status) << c.offset << " origin " << c.origin;
        EXPECT_EQ(file.Tell(), c.after) << c.offset << " origin " << c.origin;
    }
}

TEST_F(AvFileSeek, ReadTellAndSkipBytes) {
    const std::string path = file("r.rec", 300000);
    CAVFile file;
    uint8_t buffer[1000];
    uint32_t length = 1000;
    // A closed reader returns 0 and also clears the length, so a caller cannot take the requested
    // 1000 for bytes received.
    EXPECT_EQ(file.Read(buffer, &length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(file.Tell(), 0);
    uint32_t mask = 0;
    ASSERT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
    // Open leaves the stream just behind the 512-byte header, not at 0.
    EXPECT_EQ(file.Tell(), 512);
    length = 1000;
    ASSERT_EQ(file.Read(buffer, &length), 1);
    EXPECT_EQ(length, 1000u);
    EXPECT_EQ(buffer[0], 512 % 89);
    EXPECT_EQ(file.Tell(), 1512);
    file.SkipBytes(100, false);
    EXPECT_EQ(file.Tell(), 1612);
    file.SkipBytes(0, true);  // backward always takes 102400 more: before the start, no move
    EXPECT_EQ(file.Tell(), 1612);
    ASSERT_EQ(file.Seek(200000, 0), kStatusOk);
    file.SkipBytes(1000, true);
    EXPECT_EQ(file.Tell(), 200000 - 102400 - 1000);
    // Adding the extra 102400 to INT64_MAX would overflow 64 bits; the move must be refused with
    // the position kept at 96600.
    file.SkipBytes(INT64_MAX, true);
    EXPECT_EQ(file.Tell(), 200000 - 102400 - 1000);
    ASSERT_EQ(file.Seek(-10, 2), kStatusOk);
    // The length is both request and result, so it has to be set again before each read; otherwise
    // the next call would ask only for what the last one delivered.
    length = 1000;
    ASSERT_EQ(file.Read(buffer, &length), 1);
    EXPECT_EQ(length, 10u);
    length = 1000;
    // Reading at the end still succeeds with 0 bytes. The return value separates this from a
    // closed reader, which returns 0.
    ASSERT_EQ(file.Read(buffer, &length), 1);
    EXPECT_EQ(length, 0u) << "at the end";
    file.Close();
    EXPECT_EQ(file.Tell(), 0);
}

TEST_F(AvFileSeek, IsReadyFrom20480Bytes) {
    struct ReadyCase {
        size_t size;
        bool ready;
    };
    for (const ReadyCase &c : {ReadyCase{0, false}, ReadyCase{20479, false}, ReadyCase{20480, true},
                               ReadyCase{20481, true}, ReadyCase{100000, true}}) {
        const std::string path = m_dir.file("ready-" + std::to_string(c.size));
        ASSERT_TRUE(test::WriteBytes(path, Bytes(c.size, 0)));
        CAVFile file;
        // Set before Open, the deferred value lets Open succeed on files too short to hold a
        // header, even an empty one, and leaves IsReady to judge the size.
        file.SetExpectedLength(kExpectedDeferred);
        uint32_t mask = 0;
        ASSERT_EQ(file.Open(path.c_str(), &mask), kStatusOk);
        EXPECT_EQ(file.IsReady(), c.ready) << c.size;
    }
    CAVFile none;
    EXPECT_FALSE(none.IsReady()) << "no path";
    none.SetExpectedLength(kExpectedDeferred);
    const std::string missing = m_dir.path() + "/missing.rec";
    // A deferred open succeeds even when the file does not exist, and accepts a null mask. IsReady
    // then reports false.
    ASSERT_EQ(none.Open(missing.c_str(), nullptr), kStatusOk);
    EXPECT_FALSE(none.IsReady());
}

TEST_F(AvFileSeek, PlatformFile) {
    const std::string path = file("p.rec", 5000);
    platform::File f;
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(f.tell(), -1);
    EXPECT_EQ(f.size(), -1);
    EXPECT_FALSE(f.seek(0, platform::File::Origin::Begin));
    uint8_t buffer[100];
    EXPECT_EQ(f.read(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(f.open(m_dir.path() + "/missing"));
    EXPECT_EQ(f.lastError(), kMissingError);
    EXPECT_FALSE(f.open(m_dir.path()));
    EXPECT_EQ(f.lastError(), kDirectoryError);
    // The same object is opened again after two failures; success must also clear the error they
    // left.
    ASSERT_TRUE(f.open(path));
    EXPECT_EQ(f.lastError(), 0);
    EXPECT_EQ(f.size(), 5000);
    EXPECT_EQ(f.tell(), 0);
    EXPECT_EQ(f.read(buffer, sizeof buffer), sizeof buffer);
    EXPECT_EQ(f.tell(), 100);
    EXPECT_TRUE(f.seek(-50, platform::File::Origin::Current));
    EXPECT_EQ(f.tell(), 50);
    // From 50, a step of -51 would land before the start. The seek fails and the position stays at
    // 50.
    EXPECT_FALSE(f.seek(-51, platform::File::Origin::Current));
    EXPECT_EQ(f.tell(), 50);
    EXPECT_FALSE(f.seek(INT64_MAX, platform::File::Origin::End));
    EXPECT_FALSE(f.seek(INT64_MIN, platform::File::Origin::Begin));
    EXPECT_TRUE(f.seek(-10, platform::File::Origin::End));
    // Only 10 bytes remain after the seek to 4990, so the read is short; the next one returns 0.
    EXPECT_EQ(f.read(buffer, sizeof buffer), 10u);
    EXPECT_EQ(f.read(buffer, sizeof buffer), 0u);
    EXPECT_TRUE(f.seek(10000, platform::File::Origin::Begin)) << "past the end is a position";
    EXPECT_EQ(f.tell(), 10000);
    EXPECT_EQ(f.read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(f.size(), 5000);
    f.close();
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(f.tell(), -1);
}

TEST(DateTime, ValidityAndDifferences) {
    // Date bytes are converted as local time, so the zone is fixed to make the absolute seconds
    // below hold on any machine.
    test::TimeZoneScope zone("UTC0");
    struct ValidCase {
        uint8_t dt[6];
        bool valid;
    };
    // The year byte has no invalid value here, from 0 to 255. Each invalid row puts just one other
    // field outside its range.
    const ValidCase cases[] = {
        {{26, 5, 1, 10, 0, 0}, true},   {{0, 1, 1, 0, 0, 0}, true},     {{255, 12, 31, 23, 59, 59}, true},
        {{26, 0, 1, 10, 0, 0}, false},  {{26, 13, 1, 10, 0, 0}, false}, {{26, 5, 0, 10, 0, 0}, false},
        {{26, 5, 32, 10, 0, 0}, false}, {{26, 5, 1, 24, 0, 0}, false},  {{26, 5, 1, 10, 60, 0}, false},
        {{26, 5, 1, 10, 0, 60}, false},
    };
    for (const ValidCase &c : cases) EXPECT_EQ(DateTimeValid(c.dt), c.valid);
    const uint8_t a[6] = {26, 5, 1, 10, 0, 5};
    const uint8_t b[6] = {26, 5, 1, 10, 0, 0};
    EXPECT_EQ(DateTimeDifference(a, b), 5);
    EXPECT_EQ(DateTimeDifference(b, a), -5);
    int64_t seconds = 0;
    ASSERT_TRUE(DateTimeSeconds(b, &seconds));
    // This is 2026-05-01 10:00:00 UTC, which shows that the year byte counts from 2000.
    EXPECT_EQ(seconds, 1777629600);
    // The difference is that of the low 32 bits: 2000 to 2100 is more than 2^31 seconds.
    const uint8_t late[6] = {100, 1, 1, 0, 0, 0};
    const uint8_t early[6] = {0, 1, 1, 0, 0, 0};
    int64_t lateSeconds = 0, earlySeconds = 0;
    ASSERT_TRUE(DateTimeSeconds(late, &lateSeconds));
    ASSERT_TRUE(DateTimeSeconds(early, &earlySeconds));
    EXPECT_EQ(DateTimeDifference(late, early),
              static_cast<int32_t>(static_cast<uint32_t>(lateSeconds) - static_cast<uint32_t>(earlySeconds)));
    // The true distance is 3155760000 seconds; read as a signed 32-bit number it becomes
    // -1139207296, so the later date compares as earlier.
    EXPECT_LT(DateTimeDifference(late, early), 0);
}

TEST(DateTime, DaylightSavingIsTakenOutOnce) {
    // Central Europe: 12:00 in July is 10:00 UTC, 12:00 in January is 11:00 UTC.
    // The Windows runtime's TZ takes no change rules: it changes on its own (US) dates, and these two
    // days lie on the same sides of both.
#ifdef _WIN32
    test::TimeZoneScope zone("CET-1CEST");
#else
    // In this notation the sign is reversed: -1 means one hour ahead of UTC. Summer time runs from
    // the last Sunday of March to the last Sunday of October.
    test::TimeZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
#endif
    const uint8_t winter[6] = {24, 1, 15, 12, 0, 0};
    const uint8_t summer[6] = {24, 7, 1, 12, 0, 0};
    int64_t w = 0, s = 0;
    ASSERT_TRUE(DateTimeSeconds(winter, &w));
    ASSERT_TRUE(DateTimeSeconds(summer, &s));
    EXPECT_EQ(w, 1705316400);
    EXPECT_EQ(s, 1719828000);
    // Both clocks show 12:00 and lie 168 days apart, but the summer one is an hour closer in UTC.
    // Ignoring daylight saving would give 14515200 instead of 14511600, and taking it out twice
    // 14508000.
    EXPECT_EQ(DateTimeDifference(summer, winter), 168 * 86400 - 3600);
}

}  // namespace
}  // namespace kalmo
