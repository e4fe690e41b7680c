// A client process may end with handles, windows, sound, timers and a picture sink still open
// in the library, by returning from main, by std::exit on another thread or by unloading the
// library first, and still exit cleanly: exit code 0 and nothing on stderr (where a crash, an
// abort or a sanitizer report would show). Each case runs kalmo_exit_child in a process of its own.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/child_process.h"
#include "common/shared_library.h"
#include "common/test_files.h"
#include "streamgen/streamgen.h"

namespace sg = kalmo::streamgen;

namespace {

constexpr const char *kReadyMarker = "ready to exit";
constexpr auto kChildTimeLimit = std::chrono::seconds(60);

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "sound-decoder" -> "SoundDecoder"
std::string camelCase(const std::string &name) {
    std::string out;
    bool upper = true;
    for (char c : name) {
        if (c == '-') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

struct Outcome {
    kalmo::test::ChildEnd end;
    std::string out, err;
};

// Runs the child with stdout and stderr in files of dir (removed once read) and the environment
// inherited, so the sanitizer options of the test run apply to it too.
Outcome runChild(const std::vector<std::string> &args, const std::string &dir, const std::string &name) {
    Outcome result;
    const std::string outPath = dir + "/" + name + ".out", errPath = dir + "/" + name + ".err";
    result.end = kalmo::test::runChild(args, outPath, errPath, kChildTimeLimit);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return result;
}

std::string describe(const Outcome &o) {
    std::ostringstream text;
    text << kalmo::test::describeEnd(o.end);
    text << "\n--- stdout ---\n" << o.out << "--- stderr ---\n" << o.err;
    return text.str();
}

// scenario of kalmo_exit_child, exit mode
using ExitCase = std::tuple<std::string, std::string>;

class ClientExit : public ::testing::TestWithParam<ExitCase> {
public:
    static void SetUpTestSuite() {
        s_dir = kalmo::test::makeTempDir("kalmo_exit_");
        if (s_dir.empty()) {
            s_setupError = "no temporary folder could be made";
            return;
        }
        sg::VideoOptions video;
        video.width = 352;
        video.height = 288;
        video.frames = 100;
        video.gop = 25;
        std::vector<sg::AccessUnit> units;
        if (!sg::EncodeH264(video, &units, &s_setupError)) return;
        sg::FramingOptions framing;
        framing.voiceAudio = true;
        framing.audioEvery = 1;
        std::vector<uint8_t> stream;
        sg::FramedSummary summary;
        if (!sg::WriteFramedStream(units, framing, &stream, &summary) || summary.audioPackets == 0) {
            s_setupError = "WriteFramedStream made no stream with audio";
            return;
        }
        const std::string path = s_dir + "/stream.bin";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(stream.data()), stream.size());
        if (readFile(path).size() != stream.size()) {
            s_setupError = "cannot write " + path;
            return;
        }
        s_streamPath = path;
    }

    static void TearDownTestSuite() {
        if (s_dir.empty()) return;
        kalmo::test::removeTree(s_dir);
        s_dir.clear();
        s_streamPath.clear();
    }

protected:
    static std::string s_dir, s_streamPath, s_setupError;
};

std::string ClientExit::s_dir, ClientExit::s_streamPath, ClientExit::s_setupError;

TEST_P(ClientExit, EndsCleanlyWithEverythingOpen) {
    ASSERT_FALSE(s_streamPath.empty()) << s_setupError;
    const auto [scenario, mode] = GetParam();
    const Outcome o = runChild({kalmo::test::systemPath(KALMO_EXIT_CHILD), kalmo::test::systemPath(KALMO_LIBRARY_PATH),
                                scenario, mode, s_streamPath},
                               s_dir, scenario + "." + mode);
    const std::string what = describe(o);
    ASSERT_NE(std::string::npos, o.out.find(kReadyMarker)) << "the child did not get to its exit: " << what;
    const bool clean = o.end.finished && !o.end.signalled && o.end.code == 0 && o.err.empty();
    EXPECT_TRUE(clean) << "expected exit code 0 and nothing on stderr, got " << what;
}

INSTANTIATE_TEST_SUITE_P(
    ScenarioAndMode, ClientExit,
    ::testing::Combine(::testing::Values("sound-decoder", "window-rate", "sink-running", "several-handles",
                                         "file-playing", "talk-open"),
                       ::testing::Values("return", "exit-thread", "dlclose")),
    [](const ::testing::TestParamInfo<ExitCase> &info) {
        return camelCase(std::get<0>(info.param)) + "_" + camelCase(std::get<1>(info.param));
    });

}  // namespace
