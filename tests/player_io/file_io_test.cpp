// Whole-file reads with a limit, and the output folder check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_io.h"
#include "player_io/io_fixture.h"

using namespace kalmo::player;
using namespace kalmo::test;

namespace {

// Checks reading a whole file under a byte limit and preparing an output folder, using real files
// in the temporary folder that the fixture's base class supplies. Both tests cover success and
// failure, including the wording of the errors.
class FileIo : public TempFolder {};

TEST_F(FileIo, ReadStopsAtTheLimit) {
    // Sizes around the 64 KiB read piece.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> bytes(size);
        // The values wrap at 256 and run through every byte value before repeating, so bytes that
        // are shifted or lost show up in the comparison.
        for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(k * 7);
        put(path("f"), bytes);
        std::vector<uint8_t> read;
        std::string error;
        ASSERT_TRUE(readWholeFile(path("f"), size, &read, &error)) << error;
        EXPECT_EQ(bytes, read);
        // With size 0 the limit below, size - 1, would wrap round to the largest size_t and refuse
        // nothing.
        if (size == 0) continue;
        // The vector still holds the bytes of the successful read, so finding it empty afterwards
        // proves that a refusal clears it.
        EXPECT_FALSE(readWholeFile(path("f"), size - 1, &read, &error));
        EXPECT_TRUE(read.empty());
        EXPECT_EQ("'" + path("f") + "' is larger than " + std::to_string(size - 1) + " bytes", error);
    }
}

TEST_F(FileIo, OutputFolderIsMadeAndChecked) {
    // A plain file stands where two of the cases below want a folder, once as the folder itself
    // and once as its parent.
    put(path("file"), {1});
    struct Case {
        std::string dir;
        bool ok;
    };
    const Case cases[] = {{m_dir, true},
                          {path("new/nested/out"), true},
                          {path("file"), false},
                          {path("file/below"), false},
                          {"", false}};
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(c.ok, prepareOutputDir(c.dir, &error)) << c.dir << ": " << error;
        if (c.ok) {
            std::string probeError;
            EXPECT_TRUE(writeFileAtomically(c.dir + "/x", nullptr, 0, &probeError)) << probeError;
            EXPECT_FALSE(exists(c.dir + "/.kalmo-play-probe")) << "probe left behind";
        } else {
            // A position of 0 means the error starts with this text; whatever follows the colon is
            // left open.
            EXPECT_EQ(0u, error.find("cannot write to '" + c.dir + "': ")) << error;
        }
    }
}

}  // namespace
