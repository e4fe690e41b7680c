// Read-only file: reading, seeking and sizes, failed opens, and sharing with a writer that is
// still writing or a process that deletes the file.
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kalmo::platform {
namespace {

// Checks File against bytes written through C stdio. Each test that needs content generates it
// from a fixed seed, writes it to a temporary file, opens that file with File and compares what
// comes back with the matching slice of the generated bytes. Two tests go further and change the
// file while the reader has it open, by appending to it or removing it. Written files are removed
// by the end of their test.
std::vector<uint8_t> pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    uint32_t state = seed;
    for (uint8_t &b : bytes) {
        // Unsigned arithmetic wraps, so a seed gives the same bytes on every run. The top byte is
        // used because the low bits of such a generator repeat after few steps.
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

std::string tempPath(const char *name) { return testing::TempDir() + name; }

// The flush is what makes the bytes visible to a separately opened reader; without it they could
// sit in the stdio buffer. The range from + count must lie within bytes.
bool writeAll(std::FILE *file, const std::vector<uint8_t> &bytes, size_t from, size_t count) {
    return std::fwrite(bytes.data() + from, 1, count, file) == count && std::fflush(file) == 0;
}

// Returns fewer than count bytes when the file ends first, and an empty vector when the seek
// fails. It moves the file position, which later tell() checks depend on.
std::vector<uint8_t> readAt(File &f, int64_t at, size_t count) {
    std::vector<uint8_t> bytes(count);
    if (!f.seek(at, File::Origin::Begin)) return {};
    bytes.resize(f.read(bytes.data(), count));
    return bytes;
}

TEST(PlatformFile, ReadsSeeksAndSizes) {
    const std::string path = tempPath("kalmo_file_read.bin");
    const std::vector<uint8_t> bytes = pattern(5000, 1);
    std::FILE *out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(writeAll(out, bytes, 0, bytes.size()));
    std::fclose(out);

    File f;
    ASSERT_TRUE(f.open(path));
    EXPECT_EQ(f.lastError(), 0);
    EXPECT_EQ(f.size(), 5000);
    std::vector<uint8_t> head(100);
    ASSERT_EQ(f.read(head.data(), head.size()), 100u);
    EXPECT_EQ(head, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100));
    EXPECT_EQ(f.tell(), 100);
    ASSERT_TRUE(f.seek(-10, File::Origin::End));
    std::vector<uint8_t> tail(100);
    // Only 10 bytes remain from position 4990, so a request for 100 comes back short and leaves
    // the position at 5000.
    ASSERT_EQ(f.read(tail.data(), tail.size()), 10u);
    tail.resize(10);
    EXPECT_EQ(tail, std::vector<uint8_t>(bytes.end() - 10, bytes.end()));
    // Relative to the 5000 reached by the last read, this lands on 1000.
    ASSERT_TRUE(f.seek(-4000, File::Origin::Current));
    EXPECT_EQ(f.tell(), 1000);
    EXPECT_EQ(readAt(f, 2500, 3), std::vector<uint8_t>(bytes.begin() + 2500, bytes.begin() + 2503));
    EXPECT_FALSE(f.seek(-1, File::Origin::Begin));
    // The refused seek leaves the position where readAt ended, 2500 + 3.
    EXPECT_EQ(f.tell(), 2503);
    // The int64_t operand matters: shifting a plain int by 32 bits would be undefined.
    EXPECT_TRUE(f.seek(int64_t{5} << 32, File::Origin::Begin)) << "past the end, past 4 GiB, is a position";
    EXPECT_EQ(f.tell(), int64_t{5} << 32);
    EXPECT_EQ(f.read(head.data(), head.size()), 0u);
    f.close();
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(f.size(), -1);
    std::remove(path.c_str());
}

TEST(PlatformFile, MissingFilesAndFoldersDoNotOpen) {
    File f;
    EXPECT_FALSE(f.open(tempPath("kalmo_file_no_such_file.bin")));
    EXPECT_NE(f.lastError(), 0);
    EXPECT_FALSE(f.isOpen());
    EXPECT_FALSE(f.open(""));
    EXPECT_NE(f.lastError(), 0);
    // The same File object is reused after each failed open, so a failure must leave it closed and
    // ready for another try.
    EXPECT_FALSE(f.open(testing::TempDir()));  // a folder holds no bytes to read
    EXPECT_NE(f.lastError(), 0);
    EXPECT_FALSE(f.isOpen());
}

// A recording still being written: the reader opens it beside the writer and sees it grow.
TEST(PlatformFile, AFileBeingWrittenGrowsUnderTheReader) {
    const std::string path = tempPath("kalmo_file_growing.bin");
    const std::vector<uint8_t> bytes = pattern(3000, 2);
    std::FILE *out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(writeAll(out, bytes, 0, 1000));
    File f;
    ASSERT_TRUE(f.open(path));
    EXPECT_EQ(f.size(), 1000);
    EXPECT_EQ(readAt(f, 0, 3000), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1000));
    ASSERT_TRUE(writeAll(out, bytes, 1000, 2000));
    // The reader was opened at 1000 bytes and is not reopened, so size() has to reflect the
    // current file rather than a value kept from open().
    EXPECT_EQ(f.size(), 3000);
    EXPECT_EQ(readAt(f, 1000, 3000), std::vector<uint8_t>(bytes.begin() + 1000, bytes.end()));
    std::fclose(out);
    f.close();
    std::remove(path.c_str());
}

// A file deleted while it is open stays readable through the open file until it is closed.
TEST(PlatformFile, ADeletedFileStaysReadableUntilClosed) {
    const std::string path = tempPath("kalmo_file_deleted.bin");
    const std::vector<uint8_t> bytes = pattern(2000, 3);
    std::FILE *out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(writeAll(out, bytes, 0, bytes.size()));
    std::fclose(out);
    File f;
    ASSERT_TRUE(f.open(path));
    // On Windows this succeeds only if the reader opened the file with delete sharing.
    ASSERT_EQ(std::remove(path.c_str()), 0) << "the open file lets others delete it";
    EXPECT_EQ(f.size(), 2000);
    EXPECT_EQ(readAt(f, 0, 2000), bytes);
    f.close();
    File again;
    // Once the last handle is closed the name is gone, so a fresh open must fail.
    EXPECT_FALSE(again.open(path));
}

}  // namespace
}  // namespace kalmo::platform
