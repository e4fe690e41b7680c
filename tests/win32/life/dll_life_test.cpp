// kalmo.dll's life in a client that loads it with LoadLibraryW: FreeLibrary cycles, FreeLibrary
// with a handle open, FreeLibrary after the last decoder close made inside a talk callback, and
// process exit with the library's threads running (live, file, talk). Each case runs
// life_child.exe in a process of its own with a time limit, so a hang fails the case.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/shared_library.h"
#include "common/test_files.h"
#include "life_stream.h"

namespace {

constexpr auto kChildTimeLimit = std::chrono::seconds(60);

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DllLife : public testing::TestWithParam<const char *> {
public:
    static void SetUpTestSuite() {
        s_dir = kalmo::test::makeTempDir("kalmo_life_");
        if (s_dir.empty()) return;
        s_stream = s_dir + "\\stream.bin";
        s_error = kalmo::life::writeLiveStream(s_stream);
    }
    static void TearDownTestSuite() {
        if (!s_dir.empty()) kalmo::test::removeTree(s_dir);
    }

protected:
    static std::string s_dir, s_stream, s_error;
};

std::string DllLife::s_dir, DllLife::s_stream, DllLife::s_error;

TEST_P(DllLife, EndsInTimeWithExitCodeZero) {
    ASSERT_FALSE(s_dir.empty()) << "no temporary folder";
    ASSERT_EQ("", s_error);
    const std::string name = GetParam();
    const std::string out = s_dir + "\\" + name + ".out", err = s_dir + "\\" + name + ".err";
    const kalmo::test::ChildEnd end =
        kalmo::test::runChild({kalmo::test::systemPath(KALMO_LIFE_CHILD), kalmo::test::systemPath(KALMO_LIBRARY_PATH),
                               name, s_stream},
                              out, err, kChildTimeLimit);
    const std::string said = readFile(out), complained = readFile(err);
    std::ostringstream what;
    what << kalmo::test::describeEnd(end) << "\n--- stdout ---\n" << said << "--- stderr ---\n" << complained;
    ASSERT_TRUE(end.finished) << what.str();
    EXPECT_EQ(0, end.code) << what.str();
    EXPECT_NE(std::string::npos, said.find("life done")) << what.str();
    EXPECT_EQ("", complained);
}

INSTANTIATE_TEST_SUITE_P(Cases, DllLife,
                         testing::Values("cycles", "free-with-handle", "close-in-callback", "exit-live", "exit-file",
                                         "exit-talk"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
