// kalmo-play file: a recording file played with every control, from --do actions and keys,
// optionally while it is still being copied (a download in progress).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "io/file_io.h"
#include "play_session.h"
#include "streamgen/stream_writer.h"

namespace kalmo::player {

namespace {

// Plays one recording in a window and runs the timed actions and keys on it. loadFile reads and
// checks the file; playFile then opens the decoder and loops: save pictures that are due, apply
// due actions, test for the end, handle events. The library's notes arrive on its own thread,
// where onNote just queues them; Playback takes them in from the loop's pump, so its fields need
// no lock. When growth is asked for, Grower's thread writes a copy of the loaded bytes while the
// library plays that copy.
constexpr size_t kRecordingHeaderBytes = 512;
constexpr int32_t kDirectionForward = 2, kDirectionBackward = 3;
constexpr int32_t kSeekOffset = 0, kSeekFrameIndex = 1, kSeekDateTime = 2;
constexpr uint32_t kNoteStarted = 0x20000001, kNotePosition = 0x20000002, kNoteEnd = 0x20000003;
constexpr uint32_t kNoteStartTime = 0x20000012, kNoteEndTime = 0x20000013, kNoteOpenFailed = 0x20000015;
constexpr uint64_t kAfterActionMs = 400;   // the pictures after an action are saved this much later
constexpr uint64_t kSettledMs = 1500;      // headless: paused after the last action this long ends it
constexpr uint64_t kDrainedMs = 300;       // after the end note, no new picture this long: all shown
constexpr uint64_t kStalledMs = 10000;     // headless: no new picture this long before the end note
constexpr std::chrono::milliseconds kTick(10);

// On the library's delivery thread: the note goes to the main thread, a date-time copied here
// (its bytes are valid during the call only).
void onNote(uintptr_t user, const uintptr_t *pair) {
    Event event;
    event.kind = Event::Kind::Note;
    event.code = static_cast<uint32_t>(pair[0]);
    event.value = pair[1];
    // For the two time notes pair[1] is an address, not a number. It also stays in event.value but
    // must not be followed after this call; Playback::note reads dateTime instead.
    if ((event.code == kNoteStartTime || event.code == kNoteEndTime) && pair[1] != 0) {
        std::memcpy(event.dateTime.data(), reinterpret_cast<const uint8_t *>(pair[1]), event.dateTime.size());
    }
    // user is the address of the session's queue, given at registration, so the queue must outlive
    // the decoder.
    reinterpret_cast<EventQueue *>(user)->push(std::move(event));
}

// Copies bytes to path at a given rate while the library plays path.
class Grower {
public:
    // The bytes are held by reference and read on the thread, so they must outlive this object;
    // the path is its own copy.
    Grower(const std::vector<uint8_t> &bytes, std::string path, uint64_t bytesPerSecond)
        : m_bytes(bytes), m_path(std::move(path)), m_rate(bytesPerSecond) {}
    // Destroying a std::thread that is still joinable ends the program, so the destructor joins it
    // on whatever way out is taken.
    ~Grower() { stop(); }
    void start() { m_thread = std::thread([this] { run(); }); }
    // May be called twice or without start(), since joinable() is then false. The flag is set
    // before the join, and the thread looks at it once a step, about every 50 ms.
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    bool failed() const { return m_failed; }
    bool finished() const { return m_finished; }

private:
    void run() {
        constexpr int kStepsPerSecond = 20;
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        // At 1000000 bytes a second a piece is 50000 bytes. Rates below 20 would divide to 0 and
        // the loop would never advance, hence at least 1.
        const size_t piece = std::max<uint64_t>(1, m_rate / kStepsPerSecond);
        for (size_t pos = 0; out && pos < m_bytes.size() && !m_stop; pos += piece) {
            out.write(reinterpret_cast<const char *>(m_bytes.data() + pos),
                      static_cast<std::streamsize>(std::min(piece, m_bytes.size() - pos)));
            // Without the flush a piece could sit in the stream's buffer, unseen by the library
            // reading the file.
            out.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kStepsPerSecond));
        }
        // failed is set before finished, so whoever sees finished can trust failed. finished also
        // turns true after a stop or a write error: it means that no more bytes will come, not
        // that the copy is whole.
        if (!out) m_failed = true;
        m_finished = true;
    }

    const std::vector<uint8_t> &m_bytes;
    std::string m_path;
    uint64_t m_rate;
    std::atomic<bool> m_stop{false}, m_failed{false}, m_finished{false};
    std::thread m_thread;
};

// Whether a channel showed all it was given: nothing queued, no new picture for a while.
struct Drain {
    Session &session;
    // Both start at 0, so a channel that never shows a picture counts as quiet from the start of
    // the loop's clock.
    uint64_t lastCount = 0, sinceMs = 0;

    // How long the channel has shown nothing new with nothing queued.
    uint64_t quietMs(ChannelRecord &r, uint64_t nowMs) {
        kalmo_host_channel_stats s{};
        const uint64_t count = session.picturesIn(r.window);
        // A failed statistics call counts as an empty queue, so it cannot hold up the end of the
        // run.
        const bool empty = kalmo_host_get_channel_stats(r.handle, r.channel, &s) != KALMO_OK || s.queued == 0;
        // A new picture or a waiting one restarts the count: last activity seen at 5000 ms gives
        // 300 at 5300. Changes are noticed just when this is called, so the loop calls it each
        // round.
        if (count != lastCount || !empty) {
            lastCount = count;
            sinceMs = nowMs;
        }
        return nowMs - sinceMs;
    }
};

// These names become part of the picture tags, such as after-02-step, as well as of the --do
// messages.
const char *actionName(ActionKind kind) {
    switch (kind) {
    case ActionKind::Pause: return "pause";
    case ActionKind::Resume: return "resume";
    case ActionKind::Step: return "step";
    case ActionKind::Back: return "back";
    case ActionKind::Rate: return "rate";
    case ActionKind::Direction: return "dir";
    case ActionKind::SeekPercent: return "seek";
    case ActionKind::SeekFrame: return "seek-frame";
    case ActionKind::SeekTime: return "seek-time";
    case ActionKind::Snapshot: return "snapshot";
    }
    return "action";
}

// The playing recording and what its notes told.
struct Playback {
    Session &session;
    ChannelRecord &record;
    // The size of the whole recording even while a copy is still growing, so percentages and
    // tenths refer to the finished file.
    uint64_t fileBytes = 0;
    // paused is what was last asked for, whether or not the library accepted it. ended is set by
    // the end note and cleared by seeks and a change of direction, after which playing can go on.
    bool paused = false, ended = false;
    int32_t rate = 0;
    bool backward = false;
    // Taken from the latest position note; the page keys jump relative to it.
    uint64_t position = 0;
    std::array<uint8_t, 6> start{};

    // A failure is reported and playing goes on. oneIsOk lets status 1 pass as well, which the
    // rate and direction calls use.
    bool expect(const char *what, uint32_t status, bool oneIsOk = false) {
        if (status == KALMO_OK || (oneIsOk && status == 1)) return true;
        session.trouble(std::string(what) + " returned " + hexStatus(status));
        return false;
    }

    void seekOffset(uint64_t offset) {
        // Held to the file size first; the second limit, INT32_MAX, keeps the cast to the call's
        // signed 32-bit parameter in range.
        offset = std::min<uint64_t>(offset, fileBytes);
        ended = false;
        expect("KALMO_PCSetPos(offset)",
               KALMO_PCSetPos(record.handle, static_cast<int32_t>(std::min<uint64_t>(offset, INT32_MAX)), nullptr,
                              kSeekOffset, 0));
    }

    void apply(ActionKind kind, int32_t value) {
        KALMO_HANDLE h = record.handle;
        switch (kind) {
        case ActionKind::Pause:
        case ActionKind::Resume:
            paused = kind == ActionKind::Pause;
            expect("KALMO_PCPause", KALMO_PCPause(h, paused ? 1 : 0));
            break;
        case ActionKind::Step:
            // Stepping leaves the recording paused, so the next space key resumes it and a
            // headless run can end on the pause rule.
            paused = true;
            expect("KALMO_PCNextFrame", KALMO_PCNextFrame(h));
            break;
        case ActionKind::Back:
            paused = true;
            expect("KALMO_PCPrevFrame", KALMO_PCPrevFrame(h));
            break;
        case ActionKind::Rate:
            // The clamped value is stored, so repeated up keys do not pile up beyond kMaxRate and
            // the next down key takes effect at once.
            rate = std::clamp(value, kMinRate, kMaxRate);
            expect("KALMO_PCSetRate", KALMO_PCSetRate(h, rate), true);
            break;
        case ActionKind::Direction:
            backward = value != 0;
            ended = false;
            expect("KALMO_PCSetDirection",
                   KALMO_PCSetDirection(h, backward ? kDirectionBackward : kDirectionForward), true);
            break;
        // Multiplying before dividing keeps precision: 50 percent of 1000005 is 500002, while
        // dividing first would give 500000.
        case ActionKind::SeekPercent: seekOffset(fileBytes * static_cast<uint64_t>(value) / 100); break;
        case ActionKind::SeekFrame:
            ended = false;
            expect("KALMO_PCSetPos(frame index)", KALMO_PCSetPos(h, value, nullptr, kSeekFrameIndex, 0));
            break;
        case ActionKind::SeekTime: seekTime(value); break;
        case ActionKind::Snapshot: session.snapshot(record); break;
        }
    }

    // Takes the date from the start-time note, so until that note has been handled the date sent
    // is zeros. Second 45296 becomes 12:34:56.
    void seekTime(int32_t secondOfDay) {
        // The recording's first day at the given time of day (a device header's times carry no
        // date: its start note gives zeros there).
        const uint8_t dateTime[6] = {start[0],
                                     start[1],
                                     start[2],
                                     static_cast<uint8_t>(secondOfDay / 3600),
                                     static_cast<uint8_t>(secondOfDay / 60 % 60),
                                     static_cast<uint8_t>(secondOfDay % 60)};
        ended = false;
        expect("KALMO_PCSetPos(date-time)", KALMO_PCSetPos(record.handle, 0, dateTime, kSeekDateTime, 0));
    }

    // The keys of a recording; false for a key that is not one of them.
    bool key(int32_t k) {
        const uint64_t tenth = fileBytes / 10;
        switch (k) {
        case ' ': apply(paused ? ActionKind::Resume : ActionKind::Pause, 0); return true;
        case KALMO_HOST_KEY_RIGHT: apply(ActionKind::Step, 0); return true;
        case KALMO_HOST_KEY_LEFT: apply(ActionKind::Back, 0); return true;
        case KALMO_HOST_KEY_UP: apply(ActionKind::Rate, rate + 1); return true;
        case KALMO_HOST_KEY_DOWN: apply(ActionKind::Rate, rate - 1); return true;
        case 'd': apply(ActionKind::Direction, backward ? 0 : 1); return true;
        case KALMO_HOST_KEY_PAGE_UP: seekOffset(position + tenth); return true;
        // position is unsigned, so a jump back from within the first tenth goes to 0 instead of
        // wrapping. A jump past the end is limited in seekOffset.
        case KALMO_HOST_KEY_PAGE_DOWN: seekOffset(position > tenth ? position - tenth : 0); return true;
        default: break;
        }
        if (k >= '0' && k <= '9') {
            // Key '7' seeks to 70 percent, '0' to the beginning.
            apply(ActionKind::SeekPercent, (k - '0') * 10);
            return true;
        }
        return false;
    }

    void note(const Event &e) {
        // Counted before the early return, so position notes are in the totals although they leave
        // no detail line.
        session.countNote(e.code);
        if (e.code == kNotePosition) {
            position = e.value;
            return;
        }
        if (e.code == kNoteEnd) ended = true;
        if (e.code == kNoteOpenFailed) session.trouble("the recording could not be opened for playing");
        if (e.code == kNoteStartTime || e.code == kNoteEndTime) {
            if (e.code == kNoteStartTime) start = e.dateTime;
            char text[64];
            // The first byte is the year within the century: 24 prints as 2024.
            std::snprintf(text, sizeof text, "note 0x%08X: 20%02u-%02u-%02u %02u:%02u:%02u", e.code, e.dateTime[0],
                          e.dateTime[1], e.dateTime[2], e.dateTime[3], e.dateTime[4], e.dateTime[5]);
            session.detail(text);
            return;
        }
        session.detail("note " + hexStatus(e.code) + ": " + std::to_string(e.value));
    }
};

}  // namespace

bool loadFile(Session &session, const Options &options, std::vector<uint8_t> *bytes) {
    std::string error;
    if (!readWholeFile(options.file, kMaxInputFileBytes, bytes, &error)) {
        session.trouble(error);
        return false;
    }
    // A recording is its header, then the recorder's frames: without a video frame after the
    // header there is nothing to play.
    const std::vector<streamgen::FrameView> frames =
        bytes->size() > kRecordingHeaderBytes
            ? streamgen::splitFrames(bytes->data() + kRecordingHeaderBytes, bytes->size() - kRecordingHeaderBytes)
            : std::vector<streamgen::FrameView>{};
    // Whatever is not audio counts as video. A file of 512 bytes or less has an empty frame list
    // and fails here too; the size test above also keeps the subtraction from wrapping.
    const bool video = std::any_of(frames.begin(), frames.end(),
                                   [](const streamgen::FrameView &f) { return f.kind != streamgen::FrameKind::Audio; });
    if (!video) {
        session.trouble("'" + options.file + "' is not a playable recording");
        return false;
    }
    return true;
}

// bytes must be what loadFile read from options.file: its size is the base for seeking, and the
// growing copy is written from it.
void playFile(Session &session, const Options &options, const std::vector<uint8_t> &bytes) {
    // The session's calls take a list of channels, so this one sits in a vector of one. r refers
    // into it, so the vector must not be resized.
    std::vector<ChannelRecord> records(1);
    ChannelRecord &r = records[0];
    r.name = "file-ch0";
    const bool grow = options.growBytesPerSecond != 0;
    const std::string folder = grow ? makeTempFolder() : std::string();
    // If the temporary folder could not be made, path stays empty, and the test below reports that
    // with errno.
    const std::string path = grow ? (folder.empty() ? folder : folder + "/growing.kmr") : options.file;
    if (path.empty()) {
        session.trouble(std::string("cannot make a folder for the growing copy: ") + std::strerror(errno));
        return;
    }
    // When growing, path names a file that is not there yet: Grower creates it further down.
    r.handle = KALMO_OpenFileDecoderRP3(path.c_str(), grow ? 1 : 0);
    if (r.handle == nullptr) {
        session.trouble("'" + options.file + "' is not a playable recording");
        return;
    }
    Playback play{session, r};
    play.fileBytes = bytes.size();
    // Registered before playing starts, so the first notes are not missed.
    play.expect("KALMO_RegistFilePlayInfoCallBack",
                KALMO_RegistFilePlayInfoCallBack(r.handle, reinterpret_cast<uintptr_t>(&session.events()), &onNote));
    int32_t width = 0, height = 0;
    const uint32_t sized = KALMO_GetVideoSize(r.handle, &width, &height, 1);
    // The size may be unknown at this point, for one because a growing copy has no bytes yet; the
    // window then gets 704x576.
    if ((sized != KALMO_OK && sized != KALMO_ERR_NOT_SUPPORTED) || width <= 0 || height <= 0) {
        width = 704;
        height = 576;
    }
    session.progress("file '" + options.file + "': " + std::to_string(bytes.size()) + " bytes, " +
                     std::to_string(width) + "x" + std::to_string(height) + (grow ? ", growing" : ""));
    session.createWindow(&r, 0, 1, width, height);
    play.expect("KALMO_StartPlay", KALMO_StartPlay(r.handle, &r.window, 1, &r.channel, 1, 0));
    // Built in both cases but started just for a growing copy. Without a start, the later stop()
    // has no thread to join.
    Grower grower(bytes, path, options.growBytesPerSecond);
    if (grow) {
        // The library is told the final length, cut to 32 bits, before the first byte is written.
        const auto length = static_cast<uint32_t>(std::min<size_t>(bytes.size(), UINT32_MAX));
        play.expect("KALMO_SetFileLengthRP3", KALMO_SetFileLengthRP3(r.handle, length, 0));
        grower.start();
    }
    // A growing file opens once enough of it is there: its sound then.
    auto openSound = [&] {
        // withSound is set on success alone. It decides whether the sound is closed at the end and
        // keeps a later start note from opening it twice.
        if (play.expect("KALMO_OpenSound", KALMO_OpenSound(r.handle, 0))) r.withSound = true;
    };
    if (!grow) openSound();

    const auto start = std::chrono::steady_clock::now();
    size_t nextAction = 0;
    // saveAt has a meaning just while saveTag is not empty; a tag there means that pictures are
    // still owed.
    uint64_t saveAt = 0, lastActionMs = 0, nextProgress = 1000;
    std::string saveTag;
    int actionCount = 0;
    const bool headless = !session.windowsShown();
    Drain drained{session};
    while (!session.stopRequested() && !r.stopped) {
        const uint64_t ms = msSince(start);
        // The pictures after the last action, before the next one changes them.
        if (!saveTag.empty() && ms >= saveAt) {
            session.saveWindows(records, saveTag);
            saveTag.clear();
        }
        // Stops at the first action not yet due, so the actions must be in order of time. Several
        // due ones run in the same round.
        while (nextAction < options.actions.size() && options.actions[nextAction].atMs <= ms) {
            const Action &a = options.actions[nextAction++];
            if (!saveTag.empty()) {  // two actions due at once: each has its pictures
                session.saveWindows(records, saveTag);
                saveTag.clear();
            }
            session.detail(std::string("--do ") + actionName(a.kind) + " at " + std::to_string(ms) + " ms");
            play.apply(a.kind, a.value);
            lastActionMs = ms;
            saveAt = ms + kAfterActionMs;
            // With actions at 1000 and 1200 ms, the save planned for 1400 moves up to 1200, and
            // the loop saves before it applies the second action.
            if (nextAction < options.actions.size()) {
                saveAt = std::min<uint64_t>(saveAt, options.actions[nextAction].atMs);
            }
            char number[16];  // two digits at least, so the page lists the actions in order
            std::snprintf(number, sizeof number, "%02d", ++actionCount);
            saveTag = std::string("after-") + number + "-" + actionName(a.kind);
        }
        // Pictures still owed count as unfinished work, so a headless run does not end before they
        // are saved.
        const bool actionsDone = nextAction >= options.actions.size() && saveTag.empty();
        // The end note comes when the reader is through; what it read is shown before the end.
        const uint64_t quiet = drained.quietMs(r, ms);
        // Two ways to finish without windows: the end note followed by 300 ms of quiet, or a pause
        // that outlasts the last action by 1500 ms, so a pause at 5000 ends the run at 6500. With
        // windows shown neither applies, and the loop runs until a stop is requested or the
        // channel is stopped.
        if (headless && actionsDone &&
            ((play.ended && quiet >= kDrainedMs) ||
             (play.paused && !options.actions.empty() && ms >= lastActionMs + kSettledMs))) {
            break;
        }
        // Headless, nobody can help a playback that stopped moving without its end.
        if (headless && actionsDone && !play.paused && quiet >= kStalledMs && (!grow || grower.finished())) {
            // A growing copy gets here once its writer is done, since until then the library may
            // just be waiting for bytes. A pause is no stall either.
            session.trouble("the recording stopped playing before its end");
            break;
        }
        session.pump(records, kTick, [&](const Event &e) {
            if (e.kind == Event::Kind::Note) play.note(e);
            // If the sound did not open, withSound is still false and another start note tries
            // again.
            if (e.kind == Event::Kind::Note && e.code == kNoteStarted && grow && !r.withSound) openSound();
            if (e.kind == Event::Kind::Key && !play.key(e.key)) session.detail("key " + std::to_string(e.key));
        });
        session.tick(records);
        if (ms >= nextProgress) {
            session.progress("file " + std::to_string(ms / 1000) + " s: " +
                             std::to_string(session.picturesIn(r.window)) + " pictures, at byte " +
                             std::to_string(play.position));
            // Advancing by a fixed second, not from the current time, keeps the lines on whole
            // seconds after a slow round.
            nextProgress += 1000;
        }
    }
    // The last pictures and the statistics are taken while the window and the decoder still exist.
    session.saveWindows(records, "end");
    session.takeStats(r);
    // Joined before failed() is read, so the answer is final, and before the copy is deleted
    // below.
    grower.stop();
    if (grower.failed()) session.trouble("cannot write the growing copy '" + path + "'");
    if (r.withSound) KALMO_CloseSound(r.handle, 0);
    // A channel already marked as stopped is not stopped a second time.
    if (!r.stopped) KALMO_StopPlay(r.handle, 0);
    play.expect("KALMO_CloseDecoder", KALMO_CloseDecoder(r.handle));
    // Notes that came before the close still count.
    session.pump(records, std::chrono::milliseconds(0), [&](const Event &e) {
        // With no waiting time, this takes in what is already queued, so a late end or time note
        // is still counted and reported.
        if (e.kind == Event::Kind::Note) play.note(e);
    });
    session.finishChannel(r);
    // The record outlives this function inside the session, so it must not carry a closed handle
    // or a destroyed window.
    r.handle = nullptr;
    // The window goes after the decoder that played into it has been closed.
    kalmo_host_destroy_window(r.window);
    r.window = nullptr;
    if (grow) {
        // rmdir removes empty folders only, so the file goes first.
        unlink(path.c_str());
        rmdir(folder.c_str());
    }
    // The record is moved out here, so r must not be used afterwards.
    session.keep(std::move(r));
}

}  // namespace kalmo::player
