// What every kalmo-play subcommand shares: the display and audio set-up, the events that reach
// the main thread (keys, closed windows, pictures, notifications, talk packets), the saved
// files and the summary.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kalmo.h"
#include "kalmo_host.h"
#include "io/frame_file.h"
#include "play_options.h"

namespace kalmo::player {

// Something that happened on one of the library's threads, handed to the main thread.
struct Event {
    enum class Kind { Key, Close, Resized, Lost, Picture, Note, TalkPacket };
    Kind kind = Kind::Key;
    KALMO_HWND window = nullptr;
    int32_t key = 0;
    int32_t width = 0, height = 0;      // Resized
    uint32_t code = 0;                  // Note: the play-status code
    uint64_t value = 0;                 // Note: its value; TalkPacket: the time value
    std::array<uint8_t, 6> dateTime{};  // Note 0x20000012/13: the date-time, copied in the call
    std::vector<uint8_t> bytes;         // TalkPacket: the packet
};

// Thread-safe; any thread pushes, the main thread pops.
class EventQueue {
public:
    void push(Event event);
    // Pops the oldest event, waiting up to limit for one; false when none came.
    bool wait(Event *out, std::chrono::milliseconds limit);

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Event> m_events;
};

// One channel the player shows (live: a decoder each; file: the recording's channel 0).
struct ChannelRecord {
    std::string name;                  // "live-ch0", also the start of its file names
    KALMO_HANDLE handle = nullptr;
    int32_t channel = 0;
    KALMO_HWND window = nullptr;
    int32_t x = 0, y = 0;              // the window's place on the desktop
    bool stopped = false;              // its window was closed
    bool withSound = false;            // its sound was opened
    bool muted = false;
    uint32_t volume = 0xFFFF;
    uint32_t soundDevice = 0;          // 0: no sound
    std::vector<int16_t> sound;        // what its output played (virtual backend)
    uint32_t soundRate = 0;
    uint16_t soundChannels = 0;
    std::vector<double> avOffsetsMs;   // video minus audio clock, from the second second on
    uint64_t avFirstVideoUs = 0;
    bool avStarted = false;
    kalmo_host_channel_stats stats{};  // at the end
    int snapshots = 0;
};

struct TalkRecord {
    bool used = false;
    uint64_t packetsUp = 0, bytesUp = 0, returned = 0, refused = 0;
    uint64_t microphoneSamples = 0, downlinkSamples = 0;
};

// Owned by main; every member is called on the main thread unless it says otherwise.
class Session {
public:
    explicit Session(const Options &options);
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Checks that --out can be written (making it), opens the display and picks the audio
    // backend (capture too: the talk's microphone). False after a trouble line: exit 1.
    bool begin(bool capture);
    // Presenter off, sinks cleared; idempotent.
    void end();

    bool windowsShown() const { return m_windowsShown; }
    bool alsa() const { return m_alsa; }
    EventQueue &events() { return m_events; }

    // Windows tiled on the desktop: cell index of count, at most w x h pixels.
    KALMO_HWND createWindow(ChannelRecord *record, int index, int count, int32_t w, int32_t h);

    // Keys, signals and closes.
    void requestQuit() { m_quit = true; }
    bool stopRequested() const;
    // 0, or the signal that stopped the run.
    int stopSignal() const;

    // "kalmo-play: LINE" on stderr; the run then exits 1.
    void trouble(const std::string &line);
    // A progress line on stderr unless -q.
    void progress(const std::string &line) const;
    // With -v only.
    void detail(const std::string &line) const;

    // Saving: each window (and the desktop grid) when --every says so or a picture came
    // (--every=0), the A/V pairs and played sound of every channel. Call often.
    void tick(std::vector<ChannelRecord> &channels);
    // Each window and the desktop grid now, labelled ("", "end", "after-03-step").
    void saveWindows(std::vector<ChannelRecord> &channels, const std::string &label);
    // After a Picture event: the window saved with --every=0.
    void savePictureOf(std::vector<ChannelRecord> &channels, KALMO_HWND window);
    // The channel's decoded picture, by KALMO_CaptureVideoImage.
    void snapshot(ChannelRecord &record);
    // Reads what is left of the sound and the A/V pairs and saves the sound (after its close).
    void finishChannel(ChannelRecord &record);
    // Waits up to limit for events, then handles all that came: pictures to save, closed windows
    // (their channel stops), a lost display, and the keys every subcommand knows (s, m, + and -,
    // q and Esc). Other keys, notifications and talk packets go to other. Main thread only.
    void pump(std::vector<ChannelRecord> &channels, std::chrono::milliseconds limit,
              const std::function<void(const Event &)> &other);
    // Counters of the channel, taken before it stops.
    void takeStats(ChannelRecord &record);
    // Keeps the channel for the summary.
    void keep(ChannelRecord record) { m_kept.push_back(std::move(record)); }
    // The channel's sound so far, read from the virtual output.
    void gatherAudio(ChannelRecord &record);
    bool saveWav(const std::string &group, const std::string &label, uint32_t rate, uint16_t channels,
                 const std::vector<int16_t> &samples);

    void countNote(uint32_t code) { ++m_notes[code]; }
    TalkRecord &talk() { return m_talk; }

    // Prints the summary, writes summary.json and index.html; returns the exit code. Every
    // channel kept must have shown a picture for 0.
    int finish();

    // The picture sink's count of pictures shown in the window (any thread).
    uint64_t picturesIn(KALMO_HWND window);

private:
    static void pictureSink(void *user, const kalmo_host_picture *picture);
    static void windowEventSink(void *user, const kalmo_host_window_event *event);
    bool checkOutDir();
    bool openDisplay();
    void pickAudio(bool capture);
    std::string outPath(const std::string &name) const;
    bool saveLibraryBmp(const std::string &group, const std::string &label, const uint8_t *bottomUpBgr, int32_t w,
                        int32_t h);
    bool savePicture(const std::string &group, const std::string &label, const uint8_t *bgra, int32_t w, int32_t h,
                     size_t pitch);
    void saveDue(std::vector<ChannelRecord> &channels);
    void commonKey(std::vector<ChannelRecord> &channels, int32_t key);

    Options m_options;
    EventQueue m_events;
    bool m_windowsShown = false, m_alsa = false, m_begun = false, m_ended = false;
    bool m_quit = false;
    std::string m_audioName = "virtual";
    int m_troubles = 0;
    std::chrono::steady_clock::time_point m_start, m_lastSave, m_lastGather;
    std::map<uint32_t, uint64_t> m_notes;
    TalkRecord m_talk;
    kalmo_host_presenter_info m_presenter{};  // as the windows were last shown
    std::vector<ChannelRecord> m_kept;
    std::vector<std::string> m_files;  // written into --out, by name

    std::mutex m_pictureLock;          // guards the two maps (picture sink's thread)
    std::map<KALMO_HWND, uint64_t> m_pictures;
    std::map<KALMO_HWND, bool> m_picturePending;
};

// Time since start in milliseconds.
inline uint64_t msSince(std::chrono::steady_clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A status as "0x80F00002".
std::string hexStatus(uint32_t status);

// A new private folder under $TMPDIR (or /tmp); empty when none could be made.
std::string makeTempFolder();

// Installs the SIGINT and SIGTERM handlers.
void installSignalHandlers();

// The subcommands. load* reads and checks the inputs before anything is written (false after a
// trouble line: exit 1); play* runs between Session::begin and Session::end.
struct LiveInputs {
    std::vector<std::vector<InputFrame>> files;  // one per --input
};
bool loadLive(Session &session, const Options &options, LiveInputs *inputs);
void playLive(Session &session, const Options &options, const LiveInputs &inputs);
bool loadFile(Session &session, const Options &options, std::vector<uint8_t> *bytes);
void playFile(Session &session, const Options &options, const std::vector<uint8_t> &bytes);
bool loadTalk(Session &session, const Options &options, std::vector<int16_t> *microphone);
void playTalk(Session &session, const Options &options, const std::vector<int16_t> &microphone);

}  // namespace kalmo::player
