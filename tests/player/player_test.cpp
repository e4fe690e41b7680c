// kalmo-play run as a program: its command line, its bad inputs, its headless outputs, signals,
// the X display and the ALSA fallback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/child_process.h"
#include "common/test_env.h"
#include "common/test_files.h"
#include "common/xvfb_server.h"
#include "io/html_index.h"
#include "io/wav_file.h"
#include "streamgen/recording.h"

// Last: Xlib's macros (None, True, Bool) would change the names above.
#ifdef KALMO_PLAY_TEST_X11
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "common/x_events.h"
#endif

namespace {

namespace fs = std::filesystem;
namespace sg = kalmo::streamgen;
using kalmo::test::runChild;

// Used as argv[0] and handed to posix_spawn, which does not search PATH, so it has to be a path to
// the program.
const char *const kPlayer = KALMO_PLAY_PATH;
// The time limit of a run. Tests check end.finished before they rely on the exit code.
constexpr std::chrono::seconds kLimit(120);

// A file that is missing or cannot be opened gives an empty string, so the searches in it fail
// with the test's own message. Binary mode keeps the bytes of pictures as they are.
std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Ran {
    kalmo::test::ChildEnd end;
    std::string out, err;
};

// Each case in a folder of its own, removed afterwards.
class Player : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = kalmo::test::makeTempDir("kalmo_play_");
        // A failure here skips the test body, but TearDown still runs.
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        std::error_code ignored;
        // The overload with an error code does not throw, so a leftover that cannot be removed
        // does not fail the case.
        fs::remove_all(m_dir, ignored);
    }

    std::string path(const std::string &name) const { return m_dir + "/" + name; }

    Ran run(const std::vector<std::string> &args) {
        std::vector<std::string> all{kPlayer};
        all.insert(all.end(), args.begin(), args.end());
        return runShell(all);
    }
    // Runs the arguments as they are, with no player put in front. The same two output files serve
    // all runs of a case, so their text is read into the result at once, before a further run can
    // replace it.
    Ran runShell(const std::vector<std::string> &args) {
        Ran r;
        r.end = runChild(args, path("stdout"), path("stderr"), kLimit);
        r.out = readText(path("stdout"));
        r.err = readText(path("stderr"));
        return r;
    }

    // The files saved in dir of the group with the label ("" none), by name.
    std::vector<std::string> outputs(const std::string &dir, const std::string &group,
                                     const std::string &label = "") const {
        std::vector<std::string> found;
        std::error_code ignored;
        // With the error code, a folder that does not exist gives an empty list instead of an
        // exception.
        for (const auto &entry : fs::directory_iterator(dir, ignored)) {
            const std::string name = entry.path().filename().string();
            kalmo::player::OutputName parsed;
            // The label has to match exactly: asking for a group without a label leaves out its
            // labelled files, such as a sound or an end picture.
            if (kalmo::player::parseOutputName(name, &parsed) && parsed.group == group && parsed.label == label) {
                found.push_back(name);
            }
        }
        // The order in which a folder is listed is unspecified; sorting makes the first entry the
        // same in each run.
        std::sort(found.begin(), found.end());
        return found;
    }

    // A recording of CIF pictures with sound, as the writer makes them.
    std::string recording(int32_t frames) {
        sg::VideoOptions video;
        video.frames = frames;
        std::vector<std::vector<sg::AccessUnit>> channels;
        std::string error;
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a string.
        EXPECT_TRUE(sg::EncodeChannels(video, 1, &channels, &error)) << error;
        sg::RecordingOptions options;
        options.framing.audioEvery = 1;
        options.framing.voiceAudio = true;
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(sg::WriteRecording(channels, options, &bytes));
        // The name is fixed, so a second call within one case replaces the first recording.
        writeBytes(path("rec.kmr"), bytes);
        return path("rec.kmr");
    }

    std::string m_dir;
};

// The summary's row of a channel: "name WxH shown dropped errors ...".
struct Row {
    // Stays false, with shown at 0, when the summary has no such row; a check for shown above 0
    // then fails as well.
    bool found = false;
    std::string size;
    uint64_t shown = 0;
};

Row rowOf(const std::string &summary, const std::string &name) {
    Row row;
    // The line break and the two spaces tie the match to the start of a row. A row that starts
    // with live-ch0, 352x288 and 48 gives that size and shown 48. The name goes into the pattern
    // as it is, so it must not hold characters with a meaning in a regular expression.
    const std::regex pattern("\\n  " + name + " +([0-9]+x[0-9]+) +([0-9]+) ");
    std::smatch m;
    if (std::regex_search(summary, m, pattern)) {
        row.found = true;
        row.size = m[1];
        row.shown = std::stoull(m[2]);
    }
    return row;
}

// Counts line breaks, so a last line without one is not counted.
size_t lines(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(Player, CommandLineAnswersAndUsageErrors) {
    // The texts are searched for anywhere in the output; the stricter checks on the number of
    // lines and on the other stream follow in the loop.
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *out;  // in stdout
        const char *err;  // in stderr
    };
    const std::string usage = "Try 'kalmo-play --help' for more information.\n";
    const Case cases[] = {
        {{"--help"}, 0, "Usage: kalmo-play live", ""},
        {{"-h"}, 0, "Exit status:", ""},
        {{"--version"}, 0, "kalmo-play (libkalmo) 3.0.0.5\n", ""},
        {{"--bogus"}, 2, "", "kalmo-play: unrecognized option '--bogus'\n"},
        {{"-x"}, 2, "", "invalid option -- 'x'"},
        {{}, 2, "", "no subcommand"},
        {{"jump"}, 2, "", "unknown subcommand 'jump'"},
        {{"file"}, 2, "", "needs a recording file"},
        {{"live", "--channels=33"}, 2, "", "'--channels'"},
        {{"live", "--size=17x17"}, 2, "", ""},
        {{"live", "--grow=100"}, 2, "", "'--grow' does not apply to 'live'"},
        {{"file", "r.kmr", "--do=3:jump"}, 2, "", ""},
        {{"talk", "--every=-1"}, 2, "", "'--every'"},
        {{"live", "--display"}, 2, "", "requires an argument"},
        {{"live", "--display=:0", "--headless"}, 2, "", "exclude each other"},
    };
    for (const Case &c : cases) {
        const Ran r = run(c.args);
        // Names the case in failure messages by its first two arguments.
        const std::string what = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        ASSERT_TRUE(r.end.finished) << what;
        EXPECT_EQ(c.code, r.end.code) << what << ": " << r.err;
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << what << ": " << r.out;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << what << ": " << r.err;
        // A usage error writes two lines to stderr, the message and the hint, and leaves stdout
        // empty. Help and version do the opposite: they exit 0 and keep stderr empty.
        if (c.code == 2) {
            EXPECT_TRUE(r.out.empty()) << what;
            EXPECT_EQ(2u, lines(r.err)) << what << ": " << r.err;
            // Compares the end of stderr with the hint. The min keeps the start within the string:
            // for 10 characters of output it is 10 - 10 = 0, where a plain subtraction would wrap
            // around and make substr throw.
            EXPECT_EQ(usage, r.err.substr(r.err.size() - std::min(r.err.size(), usage.size()))) << what;
        } else {
            EXPECT_TRUE(r.err.empty()) << what << ": " << r.err;
        }
    }
    // The help names every key.
    const Ran help = run({"--help"});
    for (const char *key : {"Space", "Right, Left", "Up, Down", "PageUp", "0 .. 9", "q, Esc"}) {
        EXPECT_NE(std::string::npos, help.out.find(key)) << key;
    }
}

TEST_F(Player, BadInputsExitOneWithTheirLineAndWriteNothing) {
    std::vector<uint8_t> garbage(3000);
    // The bytes run through values from 0x80 to 0xFF, for example 0xA5 at index 1, so there is no
    // zero byte in the whole file.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(0x80 + (i * 37) % 0x80);
    writeBytes(path("garbage.bin"), garbage);
    // A RIFF header of type WAVE with no chunks after it: the start looks right, but format and
    // samples are missing.
    const std::vector<uint8_t> notWav = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'};
    writeBytes(path("bad.wav"), notWav);
    std::string error;
    // A well-formed WAV with the wrong rate and channel count, so the refusal has to come from the
    // check for 8000 Hz mono and not from the parser.
    ASSERT_TRUE(kalmo::player::writeWav(path("stereo.wav"), 44100, 2, std::vector<int16_t>(200), &error)) << error;
    // An ordinary file that later stands where a folder is needed.
    writeBytes(path("plain"), {1});

    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::string out = path("out");
    const Case cases[] = {
        {{"file", path("missing.kmr")}, "cannot open '" + path("missing.kmr") + "': No such file or directory"},
        {{"file", path("garbage.bin")}, "'" + path("garbage.bin") + "' is not a playable recording"},
        {{"live", "--input=" + path("garbage.bin")}, "no frame in '" + path("garbage.bin") + "'"},
        {{"live", "--input=" + path("missing.kst")}, "cannot open '" + path("missing.kst") + "'"},
        {{"talk", "--microphone=" + path("bad.wav")}, "'" + path("bad.wav") + "' is not a 16-bit PCM WAV"},
        {{"talk", "--microphone=" + path("stereo.wav")}, "'" + path("stereo.wav") + "' is not an 8000 Hz mono WAV"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--headless");
        // All cases share one output folder. None of them may create it, so finding it after a run
        // points to the case that just ran.
        args.push_back("--out=" + out);
        const Ran r = run(args);
        ASSERT_TRUE(r.end.finished) << c.line;
        EXPECT_EQ(1, r.end.code) << c.line << ": " << r.err;
        // Position 0 means that stderr has to begin with this line. Where the expected text stops
        // early, as for the missing input of live, the reason after it is left open.
        EXPECT_EQ(0u, r.err.find("kalmo-play: " + c.line)) << r.err;
        EXPECT_EQ(1u, lines(r.err)) << r.err;
        EXPECT_FALSE(fs::exists(out)) << c.line;  // nothing written
    }
    // An --out that cannot be a folder: a file lies in the way.
    const Ran r = run({"live", "--headless", "--seconds=1", "--out=" + path("plain") + "/sub"});
    EXPECT_EQ(1, r.end.code);
    // A path below an ordinary file cannot be created, which the system reports as Not a
    // directory. The whole of stderr is compared, so nothing else may be printed.
    EXPECT_EQ("kalmo-play: cannot write to '" + path("plain") + "/sub': Not a directory\n", r.err);
}

TEST_F(Player, LiveHeadlessShowsEveryChannelAndSavesItsFiles) {
    const std::string out = path("out");
    // Two seconds with a picture every half second would give about four for each channel; the
    // check below asks for only two, which leaves room for a slow start.
    const Ran r = run({"live", "--headless", "--channels=4", "--seconds=2", "--every=0.5", "--out=" + out, "-q"});
    ASSERT_TRUE(r.end.finished);
    EXPECT_EQ(0, r.end.code) << r.err << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;  // -q
    const std::string index = readText(out + "/index.html");
    const std::string summary = readText(out + "/summary.json");
    for (int ch = 0; ch < 4; ++ch) {
        const std::string name = "live-ch" + std::to_string(ch);
        const Row row = rowOf(r.out, name);
        ASSERT_TRUE(row.found) << name << " in\n" << r.out;
        EXPECT_EQ("352x288", row.size);
        EXPECT_GT(row.shown, 0u) << name;
        const std::vector<std::string> pictures = outputs(out, name);
        EXPECT_GE(pictures.size(), 2u) << name;
        for (const std::string &p : pictures) {
            // The first four bytes of the PNG signature. The hex escape ends before the P, which
            // is not a hex digit.
            EXPECT_EQ("\x89PNG", readText(out + "/" + p).substr(0, 4)) << p;
            // Each saved picture also has to be named in the index page.
            EXPECT_NE(std::string::npos, index.find(p)) << p;
        }
        EXPECT_NE(std::string::npos, summary.find("\"name\": \"" + name + "\"")) << summary;
    }
    EXPECT_FALSE(outputs(out, "live-desktop").empty());
    // The label sets the closing picture of the desktop apart from the timed ones, of which there
    // may be several.
    EXPECT_EQ(1u, outputs(out, "live-desktop", "end").size());
    EXPECT_EQ(1u, outputs(out, "live-ch0", "sound").size());  // the first channel's sound only
    EXPECT_TRUE(outputs(out, "live-ch1", "sound").empty());
    EXPECT_NE(std::string::npos, summary.find("\"exit\": 0"));
    // The sound the first channel played: a tone, not silence.
    kalmo::player::Wav wav;
    std::string error;
    ASSERT_TRUE(kalmo::player::readWavFile(out + "/" + outputs(out, "live-ch0", "sound")[0], &wav, &error)) << error;
    // Counting samples that are not zero tells a tone from silence without depending on its exact
    // shape or phase.
    EXPECT_GT(std::count_if(wav.samples.begin(), wav.samples.end(), [](int16_t s) { return s != 0; }), 4000);
}

TEST_F(Player, TourQuickPlaysLiveFileAndTalk) {
    const std::string out = path("tour");
    const Ran r = run({"tour", "--quick", "--headless", "--format=bmp", "--out=" + out, "-q"});
    ASSERT_TRUE(r.end.finished);
    EXPECT_EQ(0, r.end.code) << r.err << r.out;
    for (const char *name : {"live-ch0", "live-ch3", "file-ch0"}) EXPECT_GT(rowOf(r.out, name).shown, 0u) << name;
    // Pairs of group and label, at least one file each. Together they touch the live, file and
    // talk parts of the tour.
    const std::pair<const char *, const char *> saved[] = {
        {"live-desktop", ""},      {"file-ch0", "after-01-pause"}, {"file-ch0", "after-09-seek"},
        {"file-ch0", "snapshot"}, {"talk", "microphone"},          {"talk", "downlink"}};
    for (const auto &[group, label] : saved) EXPECT_FALSE(outputs(out, group, label).empty()) << group << label;
    for (const std::string &p : outputs(out, "file-ch0", "snapshot")) {
        // BMP files begin with the letters BM, so this shows that the format option also reaches
        // the snapshots.
        EXPECT_EQ("BM", readText(out + "/" + p).substr(0, 2)) << p;
    }
    // The sound buffers have to come back without a single refusal in the report.
    EXPECT_NE(std::string::npos, r.out.find("returned, 0 refused")) << r.out;
    kalmo::player::Wav downlink;
    std::string error;
    ASSERT_TRUE(kalmo::player::readWavFile(out + "/" + outputs(out, "talk", "downlink")[0], &downlink, &error));
    // The downlink is saved at the 8000 Hz that the microphone input needs as well.
    EXPECT_EQ(8000u, downlink.sampleRate);
    EXPECT_GT(std::count_if(downlink.samples.begin(), downlink.samples.end(), [](int16_t s) { return s != 0; }),
              2000);
}

TEST_F(Player, FileGrowingWithActionsEndsAtItsEnd) {
    const std::string rec = recording(50);
    const std::string out = path("out");
    // Pauses at 0.5 s, takes a snapshot at 0.8 s while paused and resumes at 1 s. The file grows
    // while it plays, so the player must not take the end of what is there so far for the end of
    // the recording.
    const Ran r = run({"file", rec, "--grow=100000", "--do=0.5:pause", "--do=0.8:snapshot", "--do=1:resume",
                       "--headless", "--out=" + out, "-q"});
    ASSERT_TRUE(r.end.finished) << r.err;
    EXPECT_EQ(0, r.end.code) << r.err << r.out;
    EXPECT_GT(rowOf(r.out, "file-ch0").shown, 0u) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("0x20000003 x")) << r.out;  // its end came
    EXPECT_EQ(1u, outputs(out, "file-ch0", "snapshot").size());
    // The number in the label is the place of the action in the command line: the resume is the
    // third.
    EXPECT_EQ(1u, outputs(out, "file-ch0", "after-03-resume").size());
}

TEST_F(Player, SignalsStopCleanlyWithASummary) {
    struct Case {
        const char *signal;
        int code;
        const char *name;
    };
    // The exit code is 128 plus the signal number, as shells report it: 128 + 2 = 130 for SIGINT
    // and 128 + 15 = 143 for SIGTERM.
    for (const Case &c : {Case{"INT", 130, "SIGINT"}, Case{"TERM", 143, "SIGTERM"}}) {
        const std::string out = path(std::string("out-") + c.signal);
        // The player runs until stopped; the signal comes once it has shown pictures for a second.
        const std::string script = std::string("\"$0\" live --headless --seconds=0 --out=") + out + " 2>" +
                                   path("progress") + " & pid=$!; until grep -q 'live 1 s' " + path("progress") +
                                   "; do sleep 0.05; done; kill -" + c.signal + " $pid; wait $pid";
        // After the script, sh -c takes the next argument as $0, which is how the path of the
        // player gets in without quoting.
        const Ran r = runShell({"/bin/sh", "-c", script, kPlayer});
        ASSERT_TRUE(r.end.finished) << c.name;
        // The player's stderr went into the progress file, so a failure prints that file; r.err
        // holds only what the shell itself wrote.
        EXPECT_EQ(c.code, r.end.code) << c.name << readText(path("progress"));
        EXPECT_NE(std::string::npos, r.out.find(std::string("stopped by ") + c.name)) << r.out;
        EXPECT_GT(rowOf(r.out, "live-ch0").shown, 0u) << r.out;
        // Being stopped by a signal must not cost the output: the summary names the signal and the
        // index page is there.
        const std::string summary = readText(out + "/summary.json");
        EXPECT_NE(std::string::npos, summary.find(std::string("\"stopped_by\": \"") + c.name + "\"")) << summary;
        EXPECT_TRUE(fs::exists(out + "/index.html"));
    }
}

TEST_F(Player, WithoutDisplayItRunsHeadlessWithANote) {
    // With neither a display nor headless on the command line, the choice rests on this variable
    // alone.
    kalmo::test::ScopedEnv noDisplay("DISPLAY", nullptr);
    const Ran r = run({"live", "--seconds=1"});
    ASSERT_TRUE(r.end.finished);
    EXPECT_EQ(0, r.end.code) << r.err;
    // Searched for and not compared, since without -q progress lines may stand in stderr too.
    EXPECT_NE(std::string::npos, r.err.find("kalmo-play: no DISPLAY: running headless\n")) << r.err;
    EXPECT_GT(rowOf(r.out, "live-ch0").shown, 0u) << r.out;
}

TEST_F(Player, MissingAlsaDeviceFallsBackToTheVirtualOneInOneLine) {
    const Ran r = run({"live", "--headless", "--seconds=1", "--audio=alsa", "--alsa-device=nosuch", "-q"});
    ASSERT_TRUE(r.end.finished);
    EXPECT_EQ(0, r.end.code) << r.err;
    // The ALSA library prints messages of its own to stderr unless told otherwise; they would
    // break this count.
    EXPECT_EQ(1u, lines(r.err)) << r.err;
    // The start and the end of the line are checked, while the reason between them is left open
    // because it depends on the system.
    EXPECT_EQ(0u, r.err.find("kalmo-play: ALSA device 'nosuch': ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("; using the virtual device\n")) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(" virtual\n")) << r.out;  // the first channel's audio column
}

// An Xvfb server of the case's own, on a display number it picks itself; skips without one.
#define START_XVFB(server)                                                   \
    kalmo::test::XvfbServer server;                                          \
    if (std::string why; !server.start(1920, 1080, 24, {}, &why)) GTEST_SKIP() << why

TEST_F(Player, LiveOnAnXServerShowsItsWindows) {
    // Declares the server in this scope, where it lives until the test ends. The macro may also
    // return from the function to skip, so it belongs directly in a test body.
    START_XVFB(server);
    const std::string out = path("out");
    const Ran r = run({"live", "--display=" + server.display(), "--channels=2", "--seconds=1", "--audio=virtual",
                       "--out=" + out});
    ASSERT_TRUE(r.end.finished);
    if (r.err.find("this build has no X presenter") != std::string::npos) {
        // The documented answer of a build without the presenter: exit 1, and DISPLAY alone
        // falls back to running headless.
        EXPECT_EQ(1, r.end.code);
        // Once the display comes from the variable and not from the command line, the same lack of
        // a presenter is no longer an error but a reason to run headless.
        kalmo::test::ScopedEnv display("DISPLAY", server.display().c_str());
        const Ran fallback = run({"live", "--seconds=1"});
        EXPECT_EQ(0, fallback.end.code) << fallback.err;
        EXPECT_NE(std::string::npos, fallback.err.find("cannot open display '" + server.display() +
                                                       "' (this build has no X presenter): running headless"))
            << fallback.err;
        GTEST_SKIP() << "this build has no X presenter";
    }
    EXPECT_EQ(0, r.end.code) << r.err;
    for (const char *name : {"live-ch0", "live-ch1"}) EXPECT_GT(rowOf(r.out, name).shown, 0u) << r.out;
    // Shows that the pictures went to windows, which the exit code alone would not prove.
    EXPECT_NE(std::string::npos, readText(out + "/summary.json").find("\"windows_shown\": true"));
    // Audio auto with windows shown is ALSA: here there is no sound card, so one line and the
    // virtual device.
    kalmo::test::ScopedEnv display("DISPLAY", server.display().c_str());
    // Neither a display nor an audio output is named, so the player has to take the one from the
    // variable and choose the other itself.
    const Ran viaVariable = run({"live", "--seconds=1", "--alsa-device=nosuch"});
    EXPECT_EQ(0, viaVariable.end.code) << viaVariable.err;
    EXPECT_NE(std::string::npos, viaVariable.err.find("; using the virtual device\n")) << viaVariable.err;
    // Only the sound may fall back here; the windows have to stay.
    EXPECT_EQ(std::string::npos, viaVariable.err.find("running headless")) << viaVariable.err;
}

#ifdef KALMO_PLAY_TEST_X11
// The top-level windows of the display that are mapped.
std::vector<Window> mappedWindows(Display *display) {
    std::vector<Window> found;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    // Returns 0 on failure, and then there is no list of children to go through or free.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes a{};
        // IsViewable means that the window and its ancestors are mapped; windows created but not
        // yet shown are left out.
        if (XGetWindowAttributes(display, children[i], &a) != 0 && a.map_state == IsViewable) {
            found.push_back(children[i]);
        }
    }
    // Xlib allocates the list and leaves it to the caller to free; it is null when the root has no
    // children.
    if (children != nullptr) XFree(children);
    return found;
}

// The player started in the background, killed at the end of the case if it still runs.
class Background {
public:
    // The arguments are taken by value, because argv needs pointers to writable strings that stay
    // alive until posix_spawn has returned.
    Background(std::vector<std::string> args, const std::string &outPath, const std::string &errPath) {
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        // posix_spawn finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn returns its error directly. The pid is unspecified after a failure, so it is
        // set back to -1 for started() and the destructor.
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() {
        // Once the process has been waited for, its pid may belong to another one, so it must not
        // be signalled again.
        if (m_pid <= 0 || m_ended) return;
        kill(m_pid, SIGKILL);
        // Collects the killed process, which would otherwise stay behind as a zombie.
        waitpid(m_pid, nullptr, 0);
    }
    bool started() const { return m_pid > 0; }
    // True once it has ended (within limitMs more); its exit code then in code().
    bool ended(int limitMs = 0) {
        // Polls every 10 ms and at least once, so a limit of 0 asks without waiting. A limit of 25
        // polls at 0, 10, 20 and 30 ms and then gives up.
        for (int waited = 0; !m_ended; waited += 10) {
            // With WNOHANG the call returns 0 while the process runs. After the first success the
            // loop is not entered again, since a second wait for the same pid would fail.
            m_ended = waitpid(m_pid, &m_status, WNOHANG) == m_pid;
            if (m_ended || waited >= limitMs) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_ended;
    }
    // Valid only after ended() has returned true: before that the status is still 0 and would read
    // as a clean exit. A process killed by a signal gives -1.
    int code() const { return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1; }

private:
    pid_t m_pid = -1;
    bool m_ended = false;
    int m_status = 0;
};

// A wall in windows plays until it is quit: by q, by Esc, or by closing its only window. A lost
// display ends it too, as trouble.
TEST_F(Player, KeysClosedWindowsAndALostDisplayEndAWallInWindows) {
    enum class Way { Key, Close, Lose };
    struct Case {
        const char *what;
        Way way;
        // Used with Way::Key only; the other ways carry 0.
        KeySym key;
        int code;
    };
    const Case cases[] = {{"q", Way::Key, XK_q, 0}, {"Esc", Way::Key, XK_Escape, 0}, {"close", Way::Close, 0, 0},
                          {"lost", Way::Lose, 0, 1}};
    for (const Case &c : cases) {
        // Inside the loop, so each case gets a fresh server, and the one that is stopped on
        // purpose does not affect the others.
        START_XVFB(server);
        const std::string out = path(std::string("out-") + c.what);
        // No duration is given, so the player ends only through what the case does to it.
        Background player({kPlayer, "live", "--display=" + server.display(), "--audio=virtual", "--out=" + out, "-q"},
                          path("stdout"), path("stderr"));
        ASSERT_TRUE(player.started());
        // A connection of the test's own, separate from the player's, for finding the window and
        // sending events to it.
        Display *display = XOpenDisplay(server.display().c_str());
        ASSERT_NE(nullptr, display);
        // The window appears once the player runs (or never, in a build without the presenter).
        std::vector<Window> windows;
        // Waits up to 2000 times 10 ms, about 20 seconds, but stops early when the player has
        // already ended.
        for (int i = 0; i < 2000 && windows.empty() && !player.ended(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            windows = mappedWindows(display);
        }
        if (player.ended() && readText(path("stderr")).find("this build has no X presenter") != std::string::npos) {
            XCloseDisplay(display);
            GTEST_SKIP() << "this build has no X presenter";
        }
        ASSERT_EQ(1u, windows.size()) << c.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a few pictures first
        if (c.way == Way::Key) kalmo::test::sendKey(display, windows[0], c.key);
        if (c.way == Way::Close) kalmo::test::sendClose(display, windows[0]);
        // Closing sends what is still buffered, so the key or close event reaches the server. It
        // also has to come before the server is stopped, because by default Xlib ends the process
        // when its connection breaks.
        XCloseDisplay(display);
        if (c.way == Way::Lose) server.stop(SIGTERM);
        ASSERT_TRUE(player.ended(30000)) << c.what << ": still running";
        const std::string err = readText(path("stderr"));
        EXPECT_EQ(c.code, player.code()) << c.what << err;
        // Both sides are truth values: the message has to be there when the display was lost and
        // must be absent in the other cases.
        EXPECT_EQ(c.way == Way::Lose, err.find("kalmo-play: the connection to the display was lost\n") !=
                                           std::string::npos)
            << c.what << err;
        const std::string summary = readText(out + "/summary.json");
        // Expected even after the display is gone, so the summary has to be written without it.
        EXPECT_NE(std::string::npos, summary.find("\"windows_shown\": true")) << c.what;
        // Only closing the window itself counts as closed; quitting by key or losing the display
        // leaves the value false.
        EXPECT_NE(std::string::npos, summary.find(c.way == Way::Close ? "\"closed\": true" : "\"closed\": false"))
            << c.what;
        EXPECT_GT(rowOf(readText(path("stdout")), "live-ch0").shown, 0u) << c.what;
    }
}
#endif

}  // namespace
