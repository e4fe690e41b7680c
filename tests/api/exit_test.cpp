// A client process may end with handles, windows, sound, timers and a picture sink still open
// in the library, by returning from main, by std::exit on another thread or by unloading the
// library first, and still exit cleanly: exit code 0 and nothing on stderr (where a crash, an
// abort or a sanitizer report would show). Each case runs kalmo_exit_child in a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "streamgen/streamgen.h"

extern char **environ;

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
    bool finished = false;  // false: killed at the time limit
    int status = 0;         // of waitpid
    std::string out, err;
};

// Runs the child with stdout and stderr in files of dir (removed once read) and the environment
// inherited, so the sanitizer options of the test run apply to it too.
Outcome runChild(const std::vector<std::string> &args, const std::string &dir, const std::string &name) {
    Outcome result;
    const std::string outPath = dir + "/" + name + ".out", errPath = dir + "/" + name + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.err = std::string("posix_spawn: ") + std::strerror(spawned);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + kChildTimeLimit;
    while (!result.finished) {
        const pid_t done = waitpid(pid, &result.status, WNOHANG);
        if (done == pid) {
            result.finished = true;
        } else if ((done < 0 && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &result.status, 0);
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    result.out = readFile(outPath);
    result.err += readFile(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return result;
}

std::string describe(const Outcome &o) {
    std::ostringstream text;
    if (!o.finished) {
        text << "not ended by itself within the time limit, killed";
    } else if (WIFSIGNALED(o.status)) {
        text << "killed by signal " << WTERMSIG(o.status) << " (" << strsignal(WTERMSIG(o.status)) << ")";
    } else if (WIFEXITED(o.status)) {
        text << "exit code " << WEXITSTATUS(o.status);
    }
    text << "\n--- stdout ---\n" << o.out << "--- stderr ---\n" << o.err;
    return text.str();
}

// scenario of kalmo_exit_child, exit mode
using ExitCase = std::tuple<std::string, std::string>;

class ClientExit : public ::testing::TestWithParam<ExitCase> {
public:
    static void SetUpTestSuite() {
        std::string tmpl = ::testing::TempDir() + "kalmo_exit_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            s_setupError = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        s_dir = tmpl;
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
        std::remove((s_dir + "/stream.bin").c_str());
        rmdir(s_dir.c_str());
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
    const Outcome o = runChild({KALMO_EXIT_CHILD, KALMO_LIBRARY_PATH, scenario, mode, s_streamPath}, s_dir,
                               scenario + "." + mode);
    const std::string what = describe(o);
    ASSERT_NE(std::string::npos, o.out.find(kReadyMarker)) << "the child did not get to its exit: " << what;
    const bool clean = o.finished && WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0 && o.err.empty();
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
