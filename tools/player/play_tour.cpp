// kalmo-play tour: the live wall, a recording through its controls, a talk.
#include "play_tour.h"

#include <unistd.h>

#include "io/file_io.h"
#include "streamgen/recording.h"

namespace kalmo::player {

namespace {

namespace sg = kalmo::streamgen;

constexpr int32_t kTourChannels = 4;
constexpr uint32_t kTimeSeekModelRow = 19;  // a row of stream type 0x1000201

// A recording of one CIF channel with sound, starting 2026-12-25 10:00:00.
bool makeRecording(int32_t frames, std::vector<uint8_t> *bytes, std::string *error) {
    // One encoded channel is wrapped into a recording held in memory. With a group of 25 pictures,
    // the quick tour's 100 frames hold 4 key frames and the full tour's 250 hold 10.
    sg::VideoOptions video;
    video.frames = frames;
    video.gop = 25;
    std::vector<std::vector<sg::AccessUnit>> channels;
    if (!sg::EncodeChannels(video, 1, &channels, error)) return false;
    // A device header of a model whose recordings are sought by date-time; the times are the
    // key frames'.
    sg::RecordingOptions recording;
    recording.layout = sg::HeaderLayout::Device;
    recording.device.modelRow = kTimeSeekModelRow;
    recording.framing.keyTimes = sg::KeyFrameTime::Short;
    recording.framing.audioEvery = 1;
    recording.framing.voiceAudio = true;
    // The first byte is the year less 2000. The seeks by time in tourActions, such as 10:00:02,
    // only make sense against this start, so change them together.
    recording.framing.startTime = {26, 12, 25, 10, 0, 0};
    if (!sg::WriteRecording(channels, recording, bytes)) {
        *error = "the recording writer refused its options";
        return false;
    }
    return true;
}

// Every control and every kind of seek, in playing order (seconds after the start).
std::vector<Action> tourActions(bool quick) {
    // The times ascend, and each step or back comes after a pause and before the resume. Seeks by
    // frame number have to lie inside the recording: frame 10 of 100 here, frame 25 of 250 in the
    // full list.
    const char *quickList[] = {"0.6:pause", "0.9:step", "1.2:step", "1.5:back", "1.8:snapshot", "2.0:resume",
                               "2.4:rate=1", "2.9:rate=0", "3.1:seek=50%", "3.6:seek=frame:10",
                               "4.0:seek=time:10:00:02", "4.5:dir=back", "5.0:dir=fwd", "5.3:rate=-1",
                               "5.8:rate=0", "6.0:snapshot"};
    const char *fullList[] = {"1.5:pause", "2:step", "2.5:step", "3:back", "3.5:snapshot", "4:resume",
                              "5:rate=2", "6:rate=0", "7:seek=50%", "8.5:seek=frame:25", "10:seek=time:10:00:04",
                              "11.5:dir=back", "13:dir=fwd", "14:rate=-1", "15.5:rate=0", "16:seek=90%",
                              "16.5:snapshot"};
    std::vector<Action> out;
    // The length is passed separately because an array handed over as a pointer no longer knows
    // its size; the callers work it out with sizeof while it is still an array.
    auto add = [&](const char *const *list, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            Action a;
            std::string error;
            if (parseAction(list[i], &a, &error)) out.push_back(a);
        }
    };
    if (quick) {
        add(quickList, sizeof quickList / sizeof *quickList);
    } else {
        add(fullList, sizeof fullList / sizeof *fullList);
    }
    return out;
}

}  // namespace

// Runs the three parts in one session. A stop request ends the tour between parts, and so does a
// recording or folder that cannot be made; a recording that cannot be written is reported, and the
// talk still follows.
void playTour(Session &session, const Options &options) {
    const bool quick = options.quick;
    // Each part works on its own copy of the options, so that the length, file and actions set for
    // one do not reach the next. The tour's lengths replace any the user gave.
    Options live = options;
    live.channels = kTourChannels;
    live.seconds = quick ? 2 : 6;
    session.progress("tour 1/3: four live channels");
    playLive(session, live, LiveInputs{});
    if (session.stopRequested()) return;

    session.progress("tour 2/3: a recording through every control and seek");
    std::vector<uint8_t> bytes;
    std::string error;
    if (!makeRecording(quick ? 100 : 250, &bytes, &error)) {
        session.trouble("cannot make the tour's recording: " + error);
        return;
    }
    const std::string dir = makeTempFolder();
    if (dir.empty()) {
        session.trouble("cannot make a folder for the tour's recording");
        return;
    }
    Options file = options;
    file.file = dir + "/tour.kmr";
    file.actions = tourActions(quick);
    // The player gets both the path and the same bytes, and the file stays in place until playFile
    // returns.
    if (writeFileAtomically(file.file, bytes.data(), bytes.size(), &error)) {
        playFile(session, file, bytes);
    } else {
        session.trouble(error);
    }
    // The file goes first, because rmdir removes only an empty folder. Both calls stand ahead of
    // the stop check, so an interrupted tour cleans up as well, as does one whose write failed.
    unlink(file.file.c_str());
    rmdir(dir.c_str());
    if (session.stopRequested()) return;

    session.progress("tour 3/3: a two-way talk");
    Options talk = options;
    // Without a microphone file this is also the chirp's length: 1.5 s make 12000 samples, and
    // with the tail the talk runs 2300 ms.
    talk.seconds = quick ? 1.5 : 4;
    std::vector<int16_t> microphone;
    // loadTalk has already reported its trouble when it returns false, so nothing is added here.
    if (loadTalk(session, talk, &microphone)) playTalk(session, talk, microphone);
}

}  // namespace kalmo::player
