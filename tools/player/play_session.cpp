// The session every kalmo-play subcommand runs in: display and audio set-up, event hand-over,
// saved pictures and sound.
#include "play_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/file_io.h"
#include "io/html_index.h"
#include "io/image_file.h"
#include "io/wav_file.h"

namespace kalmo::player {

namespace {

// Written by the signal handler and read by stopRequested and stopSignal. Its type is one that a
// handler may write while the interrupted code is in the middle of something else.
volatile std::sig_atomic_t g_signal = 0;

// Only stores the number, because locking, allocating or printing is not allowed in a signal
// handler. The main thread has to poll stopRequested to notice it; nothing here wakes a wait on
// the event queue.
extern "C" void onSignal(int number) { g_signal = number; }

constexpr int32_t kDesktopWidth = 1920, kDesktopHeight = 1080;
constexpr uint32_t kAvSkipUs = 1000000;  // the first second of A/V pairs settles the clocks
constexpr int32_t kSoundChunk = 8000 * 2 * 10;

}  // namespace

// The text is two characters of prefix, eight digits and the terminator, 11 bytes in all, so it
// fits the buffer for every 32-bit value. For example, 0x1F becomes "0x0000001F".
std::string hexStatus(uint32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, status);
    return text;
}

std::string makeTempFolder() {
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts the same as an unset one. The six X characters must stay at the end,
    // since mkdtemp replaces them in place; that is why dir itself holds the finished name on
    // return.
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kalmo-play-XXXXXX";
    return mkdtemp(dir.data()) != nullptr ? dir : std::string();
}

void installSignalHandlers() {
    // Value-initialised, so no flags are set. In particular SA_RESTART is off, and a blocking
    // system call that a signal interrupts may fail with EINTR instead of being resumed.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Takes the event by value so that its byte vector can be moved into the queue rather than copied
// under the lock.
void EventQueue::push(Event event) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(std::move(event));
    }
    // Notified after the lock is released, so the woken thread does not immediately block on it
    // again.
    m_wake.notify_one();
}

bool EventQueue::wait(Event *out, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(m_lock);
    // The predicate is tested before sleeping and after each wake-up, so an event pushed earlier
    // is found at once and a spurious wake-up is ignored. With a limit of 0 this is a plain check
    // of the queue, which pump relies on.
    if (!m_wake.wait_for(guard, limit, [this] { return !m_events.empty(); })) return false;
    *out = std::move(m_events.front());
    m_events.pop_front();
    return true;
}

Session::Session(const Options &options) : m_options(options) {
    m_start = m_lastSave = std::chrono::steady_clock::now();
}

// Joins the two ways of stopping: requestQuit from the main thread and a signal. Once either is
// set, no code here clears it.
bool Session::stopRequested() const { return m_quit || g_signal != 0; }

int Session::stopSignal() const { return g_signal; }

// Printed at every verbosity, unlike progress and detail, and counted in m_troubles. It does not
// stop anything by itself; the caller decides whether to go on.
void Session::trouble(const std::string &line) {
    std::fprintf(stderr, "kalmo-play: %s\n", line.c_str());
    ++m_troubles;
}

void Session::progress(const std::string &line) const {
    if (m_options.verbosity >= 1) std::fprintf(stderr, "kalmo-play: %s\n", line.c_str());
}

void Session::detail(const std::string &line) const {
    if (m_options.verbosity >= 2) std::fprintf(stderr, "kalmo-play: %s\n", line.c_str());
}

bool Session::checkOutDir() {
    std::string error;
    // With no output folder there is nothing to prepare, and that counts as success.
    if (m_options.outDir.empty() || prepareOutputDir(m_options.outDir, &error)) return true;
    trouble(error);
    return false;
}

// A display named in the options is a demand: failing to open it returns false. One taken from the
// DISPLAY variable is only a default: failing to open it leaves the run headless and returns true.
// The named display also wins over the headless option, which is looked at only when no name was
// given.
bool Session::openDisplay() {
    const bool given = !m_options.display.empty();
    const char *variable = std::getenv("DISPLAY");
    if (!given && m_options.headless) return true;
    if (!given && (variable == nullptr || *variable == '\0')) {
        progress("no DISPLAY: running headless");
        return true;
    }
    const std::string name = given ? m_options.display : variable;
    const uint32_t status = kalmo_host_set_presenter(KALMO_HOST_PRESENTER_X11, name.c_str(), 0);
    if (status == KALMO_OK) {
        m_windowsShown = true;
        // Set only once the presenter is up, together with m_windowsShown, which is what end later
        // uses to decide whether there is a presenter to take down.
        kalmo_host_set_window_event_sink(&Session::windowEventSink, this);
        detail("showing the windows on display '" + name + "'");
        return true;
    }
    std::string reason;
    if (status == KALMO_ERR_NOT_SUPPORTED) {
        reason = "this build has no X presenter";
    } else {
        // The presenter's own reason is preferred; the bare status is used only when that text is
        // empty.
        kalmo_host_presenter_info info{};
        kalmo_host_get_presenter_info(&info);
        reason = info.reason[0] != '\0' ? info.reason : "status " + hexStatus(status);
    }
    if (given) {
        trouble("cannot open display '" + name + "': " + reason);
        return false;
    }
    progress("cannot open display '" + name + "' (" + reason + "): running headless");
    return true;
}

// Never fails: when ALSA is not wanted, or a probe or the switch to it does not succeed, the
// virtual device is chosen. Must run after openDisplay, because the automatic choice picks ALSA
// only if windows are shown.
void Session::pickAudio(bool capture) {
    const bool alsa = m_options.audio == AudioChoice::Alsa || (m_options.audio == AudioChoice::Auto && m_windowsShown);
    // The name is set for both directions before the probes below, so it is already in place when
    // they run.
    if (!m_options.alsaDevice.empty()) {
        kalmo_host_set_alsa_device(0, m_options.alsaDevice.c_str());
        kalmo_host_set_alsa_device(1, m_options.alsaDevice.c_str());
    }
    if (alsa) {
        const std::string device = m_options.alsaDevice.empty() ? "default" : m_options.alsaDevice;
        char reason[256] = {};
        bool usable = kalmo_host_probe_audio(KALMO_HOST_AUDIO_ALSA, 0, reason, sizeof reason) == 0;
        // Direction 1 is the capture side. It is probed only for runs that need a microphone, so a
        // device that can only play still serves the others.
        if (usable && capture) usable = kalmo_host_probe_audio(KALMO_HOST_AUDIO_ALSA, 1, reason, sizeof reason) == 0;
        if (usable && kalmo_host_set_audio_backend(KALMO_HOST_AUDIO_ALSA) == 0) {
            m_alsa = true;
            m_audioName = "alsa:" + device;
            return;
        }
        // One line, and the run goes on with the virtual device.
        std::fprintf(stderr, "kalmo-play: ALSA device '%s': %s; using the virtual device\n", device.c_str(),
                     reason[0] != '\0' ? reason : "not available");
    }
    kalmo_host_set_audio_backend(KALMO_HOST_AUDIO_VIRTUAL);
    m_audioName = "virtual";
}

bool Session::begin(bool capture) {
    // The folder is checked first, so an unusable one ends the run before a display is opened.
    // When either check fails m_begun stays false and end does nothing.
    if (!checkOutDir() || !openDisplay()) return false;
    pickAudio(capture);
    kalmo_host_set_picture_sink(&Session::pictureSink, this);
    m_begun = true;
    // The clock starts again here, so the times in file names and the first periodic save count
    // from the start of the run and not from the set-up before it.
    m_start = m_lastSave = std::chrono::steady_clock::now();
    return true;
}

void Session::end() {
    if (!m_begun || m_ended) return;
    m_ended = true;
    // The sinks were given this object as their user pointer, so they have to be cleared before
    // the session is destroyed.
    kalmo_host_set_picture_sink(nullptr, nullptr);
    if (m_windowsShown) {
        // Read before the presenter is switched off below, so that m_presenter describes the
        // windows as they were while shown.
        kalmo_host_get_presenter_info(&m_presenter);
        kalmo_host_set_window_event_sink(nullptr, nullptr);
        kalmo_host_set_presenter(KALMO_HOST_PRESENTER_NONE, nullptr, 0);
    }
}

// Counts each new picture and, when every picture is to be saved, queues one Picture event per
// window. While that event waits, further pictures in the same window add to the count but not to
// the queue, so a slow disk cannot make the queue grow with every picture. savePictureOf clears
// the mark and allows the next event.
void Session::pictureSink(void *user, const kalmo_host_picture *picture) {
    auto *self = static_cast<Session *>(user);
    // A repeated picture is neither counted nor saved.
    if (picture->repeat != 0) return;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(self->m_pictureLock);
        ++self->m_pictures[picture->window];
        if (self->m_options.everySeconds == 0 && !self->m_picturePending[picture->window]) {
            self->m_picturePending[picture->window] = true;
            wake = true;
        }
    }
    // Pushed after m_pictureLock is released, so the picture lock and the queue's own lock are
    // never held together here.
    if (wake) {
        Event event;
        event.kind = Event::Kind::Picture;
        event.window = picture->window;
        self->m_events.push(std::move(event));
    }
}

void Session::windowEventSink(void *user, const kalmo_host_window_event *e) {
    Event event;
    switch (e->kind) {
    case KALMO_HOST_EVENT_KEY: event.kind = Event::Kind::Key; break;
    case KALMO_HOST_EVENT_CLOSE: event.kind = Event::Kind::Close; break;
    case KALMO_HOST_EVENT_RESIZED: event.kind = Event::Kind::Resized; break;
    case KALMO_HOST_EVENT_LOST: event.kind = Event::Kind::Lost; break;
    // Other kinds of window event are dropped without queuing anything.
    default: return;
    }
    event.window = e->window;
    event.key = e->key;
    event.width = e->width;
    event.height = e->height;
    static_cast<Session *>(user)->m_events.push(std::move(event));
}

// Uses find rather than the index operator, so asking about a window that has shown nothing gives
// 0 without adding an entry.
uint64_t Session::picturesIn(KALMO_HWND window) {
    std::lock_guard<std::mutex> guard(m_pictureLock);
    auto found = m_pictures.find(window);
    return found == m_pictures.end() ? 0 : found->second;
}

// Lays the windows out in the smallest square-like grid that holds count of them, filled row by
// row. Five windows give 3 columns and (5 + 2) / 3 = 2 rows. With four of 1280x720 the grid is 2
// by 2, a cell is 960x540, the scale is 0.75, and index 3 lands at 960,540. Count must be at least
// 1.
KALMO_HWND Session::createWindow(ChannelRecord *record, int index, int count, int32_t w, int32_t h) {
    int columns = 1;
    while (columns * columns < count) ++columns;
    const int rows = (count + columns - 1) / columns;
    const int32_t cellW = kDesktopWidth / columns, cellH = kDesktopHeight / rows;
    // The picture's own size where it fits, else scaled down to the cell, keeping its shape.
    int32_t winW = w, winH = h;
    if (winW > cellW || winH > cellH) {
        const double scale = std::min(static_cast<double>(cellW) / w, static_cast<double>(cellH) / h);
        // Clearing the lowest bit keeps the size even, and 16 is the least that a very narrow or
        // flat picture can shrink to.
        winW = std::max<int32_t>(16, static_cast<int32_t>(w * scale) & ~1);
        winH = std::max<int32_t>(16, static_cast<int32_t>(h * scale) & ~1);
    }
    // The step between windows is the smaller of cell and window, so small windows sit edge to
    // edge: at 352x288 the second one starts at x = 352 and not at the next cell.
    record->x = (index % columns) * std::min(cellW, winW);
    record->y = (index / columns) * std::min(cellH, winH);
    record->window = kalmo_host_create_window(record->x, record->y, winW, winH, 1);
    if (record->window == nullptr) trouble("cannot make a window for " + record->name);
    return record->window;
}

std::string Session::outPath(const std::string &name) const { return m_options.outDir + "/" + name; }

bool Session::savePicture(const std::string &group, const std::string &label, const uint8_t *bgra, int32_t w,
                          int32_t h, size_t pitch) {
    const bool png = m_options.format == ImageFormat::Png;
    const std::string file = outputName(group, msSince(m_start), png ? "png" : "bmp", label);
    std::string error;
    const bool written = png ? writePng(outPath(file), bgra, w, h, pitch, &error)
                             : writeBmp(outPath(file), bgra, w, h, pitch, &error);
    if (!written) {
        trouble(error);
        return false;
    }
    // Only files that were written completely are listed. snapshot also relies on the newest name
    // being the last entry.
    m_files.push_back(file);
    return true;
}

// Works in two passes: the first reads and saves each window and finds the extent of them all, the
// second copies the kept pixels into one large picture. Channels without a window, or whose window
// could not be read, are left out of both.
void Session::saveWindows(std::vector<ChannelRecord> &channels, const std::string &label) {
    if (m_options.outDir.empty()) return;
    // The desktop grid: every window at its place, black around them.
    int32_t right = 0, bottom = 0;
    std::vector<std::vector<uint8_t>> pictures(channels.size());
    std::vector<std::array<int32_t, 2>> sizes(channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
        ChannelRecord &c = channels[i];
        if (c.window == nullptr) continue;
        int32_t w = 0, h = 0;
        // Called without a buffer to learn the size; the second call fetches the pixels.
        kalmo_host_read_window(c.window, nullptr, 0, &w, &h);
        pictures[i].resize(static_cast<size_t>(w) * h * 4);
        if (w <= 0 || h <= 0 ||
            kalmo_host_read_window(c.window, pictures[i].data(), pictures[i].size(), &w, &h) != KALMO_OK) {
            pictures[i].clear();
            continue;
        }
        sizes[i] = {w, h};
        savePicture(c.name, label, pictures[i].data(), w, h, static_cast<size_t>(w) * 4);
        // The desktop picture reaches only as far as the windows do: two of 352x288 side by side
        // give 704x288, not the full desktop size.
        right = std::max(right, c.x + w);
        bottom = std::max(bottom, c.y + h);
    }
    // A single channel would only repeat its own picture, and right is still 0 when no window
    // could be read.
    if (channels.size() < 2 || right == 0) return;
    std::vector<uint8_t> desktop(static_cast<size_t>(right) * bottom * 4, 0);
    // Every fourth byte is alpha, so the zero-filled background becomes opaque black instead of
    // transparent.
    for (size_t i = 3; i < desktop.size(); i += 4) desktop[i] = 255;
    for (size_t i = 0; i < channels.size(); ++i) {
        if (pictures[i].empty()) continue;
        const auto [w, h] = sizes[i];
        for (int32_t row = 0; row < h; ++row) {
            // Rows are copied one by one because the desktop is wider than a window. With a
            // desktop 704 wide, row 2 of a window at 352,0 starts at pixel 2 * 704 + 352 = 1760,
            // which is byte 7040.
            std::memcpy(&desktop[(static_cast<size_t>(channels[i].y + row) * right + channels[i].x) * 4],
                        &pictures[i][static_cast<size_t>(row) * w * 4], static_cast<size_t>(w) * 4);
        }
    }
    // Takes the part before the first hyphen, so "live-ch0" gives "live-desktop". A name without a
    // hyphen is used whole.
    const std::string prefix = channels[0].name.substr(0, channels[0].name.find('-'));
    savePicture(prefix + "-desktop", label, desktop.data(), right, bottom, static_cast<size_t>(right) * 4);
}

void Session::snapshot(ChannelRecord &record) {
    // Bitmap files hold their bottom row first: the library flips the rows for them.
    const bool bmp = m_options.format == ImageFormat::Bmp;
    std::vector<uint8_t> bgr(kSnapshotCapacity);
    int32_t w = 0, h = 0;
    const uint32_t status = KALMO_CaptureVideoImage(record.handle, record.channel, bgr.data(), &w, &h, bmp ? 1 : 0);
    if (status != KALMO_OK) {
        trouble("snapshot of " + record.name + ": KALMO_CaptureVideoImage returned " + hexStatus(status));
        return;
    }
    // Counted as soon as the capture succeeds, whether or not a file is written afterwards.
    ++record.snapshots;
    if (m_options.outDir.empty()) {
        progress("snapshot of " + record.name + " taken (" + std::to_string(w) + "x" + std::to_string(h) +
                 "); no --out to save it in");
        return;
    }
    bool saved = false;
    // A BMP row is padded to a multiple of 4 bytes, and at 3 bytes a pixel only widths divisible
    // by 4 need none: 352 * 3 = 1056 fits, while 354 * 3 = 1062 would need two more bytes. Other
    // widths, and PNG, go through a BGRA copy and savePicture.
    if (bmp && w % 4 == 0) {
        // The library's own export writes rows without padding: right for widths of whole words.
        saved = saveLibraryBmp(record.name, "snapshot", bgr.data(), w, h);
    } else {
        std::vector<uint8_t> bgra;
        std::string error;
        if (!bgraFromSnapshot(bgr.data(), w, h, bmp, &bgra, &error)) {
            trouble("snapshot of " + record.name + ": " + error);
            return;
        }
        saved = savePicture(record.name, "snapshot", bgra.data(), w, h, static_cast<size_t>(w) * 4);
    }
    if (saved) progress("snapshot " + m_files.back());
}

bool Session::saveLibraryBmp(const std::string &group, const std::string &label, const uint8_t *bottomUpBgr, int32_t w,
                             int32_t h) {
    const std::string file = outputName(group, msSince(m_start), "bmp", label);
    // Written under a temporary name in the same folder and then renamed, so the final name
    // appears only once the library has reported success. On failure the temporary file is
    // removed.
    const std::string temporary = outPath(file) + ".tmp";
    const uint32_t status = KALMO_Save2BMPFile(temporary.c_str(), bottomUpBgr, w, h);
    if (status != KALMO_OK || std::rename(temporary.c_str(), outPath(file).c_str()) != 0) {
        trouble("cannot write '" + outPath(file) + "': " +
                (status != KALMO_OK ? "KALMO_Save2BMPFile returned " + hexStatus(status) : std::strerror(errno)));
        std::remove(temporary.c_str());
        return false;
    }
    m_files.push_back(file);
    return true;
}

bool Session::saveWav(const std::string &group, const std::string &label, uint32_t rate, uint16_t channels,
                      const std::vector<int16_t> &samples) {
    // Nothing to save is not a failure, so this returns true without a file.
    if (m_options.outDir.empty() || samples.empty()) return true;
    const std::string name = outputName(group, msSince(m_start), "wav", label);
    std::string error;
    if (!writeWav(outPath(name), rate, channels, samples, &error)) {
        trouble(error);
        return false;
    }
    m_files.push_back(name);
    return true;
}

// Moves what the device has recorded since the last call into the record. It can be called
// repeatedly, and the device number is kept in the record once found, so finishChannel can still
// read the remainder later.
void Session::gatherAudio(ChannelRecord &record) {
    // Looked up again on each call until a device is found, since it may not exist yet at the
    // first one.
    if (record.withSound && record.soundDevice == 0 && record.handle != nullptr) {
        record.soundDevice = kalmo_host_audio_device_of_channel(record.handle, record.channel);
    }
    if (record.soundDevice == 0) return;
    kalmo_host_av_pair pairs[256];
    int32_t n = 0;
    while ((n = kalmo_host_read_av_sync(record.soundDevice, pairs, 256)) > 0) {
        for (int32_t i = 0; i < n; ++i) {
            const kalmo_host_av_pair &p = pairs[i];
            // A pair without an audio time has nothing to compare against, and must not start the
            // settling period either.
            if (p.audio_us == 0) continue;
            if (!record.avStarted) {
                record.avStarted = true;
                record.avFirstVideoUs = p.video_us;
            }
            // Pairs from the first second of video time are dropped. If the first pair had video
            // at 5,000,000 us, counting begins at 6,000,000.
            if (p.video_us < record.avFirstVideoUs + kAvSkipUs) continue;
            // Converted to double before subtracting, because the difference may be negative.
            // Video at 6,040,000 us and audio at 6,000,000 give +40 ms.
            record.avOffsetsMs.push_back((static_cast<double>(p.video_us) - static_cast<double>(p.audio_us)) / 1000);
        }
        // A batch that is not full means the record is drained, which saves one more call.
        if (n < 256) break;
    }
    // What was played can be read back only from the virtual device; the clock pairs above are
    // gathered for both.
    if (m_alsa) return;
    kalmo_host_audio_info info{};
    if (kalmo_host_audio_device_info(record.soundDevice, &info) == 0) {
        record.soundRate = info.samples_per_sec;
        record.soundChannels = info.channels;
    }
    std::vector<int16_t> chunk(kSoundChunk);
    while ((n = kalmo_host_read_played_audio(record.soundDevice, chunk.data(), kSoundChunk)) > 0) {
        record.sound.insert(record.sound.end(), chunk.begin(), chunk.begin() + n);
        if (n < kSoundChunk) break;
    }
}

void Session::takeStats(ChannelRecord &record) {
    // A stopped channel keeps the counters taken just before its stop, so a later call cannot
    // overwrite them.
    if (record.stopped || record.handle == nullptr) return;
    kalmo_host_get_channel_stats(record.handle, record.channel, &record.stats);
}

void Session::finishChannel(ChannelRecord &record) {
    gatherAudio(record);
    // Without a known sample rate the WAV header could not be written, so such sound is not saved.
    // A channel count of 0 is raised to 1.
    if (!record.sound.empty() && record.soundRate != 0) {
        saveWav(record.name, "sound", record.soundRate, std::max<uint16_t>(1, record.soundChannels),
                record.sound);
    }
}

void Session::saveDue(std::vector<ChannelRecord> &channels) {
    if (m_options.everySeconds > 0) {
        const auto period = std::chrono::duration<double>(m_options.everySeconds);
        if (std::chrono::steady_clock::now() - m_lastSave < period) return;
        // Advances by one period instead of jumping to the present, so small delays do not add up.
        // With a period of 1 s and a save due at 11.0 but made at 11.2, the next is due at 12.0.
        m_lastSave += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        // After a delay of more than a whole further period the schedule restarts from now, which
        // avoids a burst of saves to catch up.
        if (std::chrono::steady_clock::now() - m_lastSave > period) m_lastSave = std::chrono::steady_clock::now();
        saveWindows(channels, "");
    }
}

void Session::tick(std::vector<ChannelRecord> &channels) {
    // The record keeps 120 s of sound: reading it a few times a second loses nothing.
    constexpr auto kGatherPeriod = std::chrono::milliseconds(250);
    if (!m_options.outDir.empty()) saveDue(channels);
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastGather < kGatherPeriod) return;
    m_lastGather = now;
    for (ChannelRecord &c : channels) gatherAudio(c);
}

void Session::savePictureOf(std::vector<ChannelRecord> &channels, KALMO_HWND window) {
    {
        std::lock_guard<std::mutex> guard(m_pictureLock);
        // Cleared before the window is read. A picture arriving during the read then queues a new
        // event; cleared afterwards, that picture could go unsaved.
        m_picturePending[window] = false;
    }
    if (m_options.outDir.empty()) return;
    for (ChannelRecord &c : channels) {
        if (c.window != window) continue;
        int32_t w = 0, h = 0;
        kalmo_host_read_window(window, nullptr, 0, &w, &h);
        // Negative sizes are taken as 0, which leaves the buffer empty and skips the save.
        std::vector<uint8_t> bgra(static_cast<size_t>(std::max(w, 0)) * std::max(h, 0) * 4);
        if (!bgra.empty() && kalmo_host_read_window(window, bgra.data(), bgra.size(), &w, &h) == KALMO_OK) {
            savePicture(c.name, "", bgra.data(), w, h, static_cast<size_t>(w) * 4);
        }
    }
}

// Keys act on all channels at once, whichever window they were pressed in. Stopped channels are
// passed over, and mute and volume also need an opened sound.
void Session::commonKey(std::vector<ChannelRecord> &channels, int32_t key) {
    constexpr uint32_t kVolumeStep = 6554;  // a tenth of the range
    switch (key) {
    case 's':
        for (ChannelRecord &c : channels) {
            if (!c.stopped) snapshot(c);
        }
        return;
    case 'q':
    case 27: requestQuit(); return;
    default: break;
    }
    for (ChannelRecord &c : channels) {
        if (!c.withSound || c.stopped) continue;
        if (key == 'm') {
            c.muted = !c.muted;
            const uint32_t status = KALMO_SetMute(c.handle, c.channel, c.muted ? 1 : 0);
            if (status != KALMO_OK) trouble("KALMO_SetMute returned " + hexStatus(status));
            progress(c.name + (c.muted ? " muted" : " unmuted"));
        } else if (key == '+' || key == '-') {
            // Both ends are clamped, and the test before subtracting keeps the unsigned value from
            // wrapping. From 65535 one step down gives 58981, shown as 89 % because the division
            // truncates; nine steps leave 6549, and the tenth gives 0.
            c.volume = key == '+' ? std::min<uint32_t>(0xFFFF, c.volume + kVolumeStep)
                                  : (c.volume > kVolumeStep ? c.volume - kVolumeStep : 0);
            const uint32_t status = KALMO_SetVolume(c.handle, c.channel, c.volume);
            if (status != KALMO_OK) trouble("KALMO_SetVolume returned " + hexStatus(status));
            progress(c.name + " volume " + std::to_string(c.volume * 100 / 0xFFFF) + " %");
        } else {
            detail("key " + std::to_string(key) + " does nothing here");
            return;
        }
    }
}

void Session::pump(std::vector<ChannelRecord> &channels, std::chrono::milliseconds limit,
                   const std::function<void(const Event &)> &other) {
    Event event;
    auto waitFor = limit;
    while (m_events.wait(&event, waitFor)) {
        // Only the first wait may block. After that the loop takes what is already queued and
        // returns as soon as the queue is empty.
        waitFor = std::chrono::milliseconds(0);
        switch (event.kind) {
        case Event::Kind::Picture: savePictureOf(channels, event.window); break;
        case Event::Kind::Lost:
            // Nobody can press a key in a window any more: the run ends with its summary.
            trouble("the connection to the display was lost");
            requestQuit();
            break;
        case Event::Kind::Resized:
            detail("window resized to " + std::to_string(event.width) + "x" + std::to_string(event.height));
            break;
        case Event::Kind::Close:
            for (ChannelRecord &c : channels) {
                if (c.window != event.window || c.stopped) continue;
                // The counters must be read before the channel stops, and before stopped is set,
                // since takeStats ignores a stopped channel.
                takeStats(c);
                const uint32_t status = KALMO_StopPlay(c.handle, c.channel);
                if (status != KALMO_OK) trouble("KALMO_StopPlay(" + c.name + ") returned " + hexStatus(status));
                c.stopped = true;
                progress(c.name + " stopped: its window was closed");
            }
            break;
        case Event::Kind::Key:
            // The lower bound matters: strchr also finds the terminating zero, so key 0 would
            // otherwise pass as a common key. The upper bound keeps codes beyond ASCII from being
            // cut down to a matching character.
            if (event.key > 0 && event.key < 128 && std::strchr("sqm+-\x1b", event.key) != nullptr) {
                commonKey(channels, event.key);
                break;
            }
            other(event);
            break;
        default: other(event); break;
        }
    }
}

}  // namespace kalmo::player
