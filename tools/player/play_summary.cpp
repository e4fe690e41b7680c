// The end of a run: the summary on stdout and in summary.json, index.html, the exit code.
#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>

#include "io/file_io.h"
#include "io/html_index.h"
#include "io/json.h"
#include "play_session.h"

namespace kalmo::player {

namespace {

// known tells "no samples" apart from a median of exactly 0. finish() prints figures only when it
// is set, so the zeros beside it are never shown as measurements.
struct Offsets {
    bool known = false;
    double median = 0, max = 0;  // max: the largest deviation either way
};

// The values come in by copy because they are sorted here, which leaves the channel record's own
// order alone. The empty check has to come first, as front(), back() and n / 2 - 1 need at least
// one element.
Offsets offsetsOf(std::vector<double> values) {
    Offsets out;
    if (values.empty()) return out;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    out.known = true;
    // An even count averages the two middle values: -30, 10, 20, 40 gives (10 + 20) / 2 = 15.
    out.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    // After sorting, the extremes sit at the two ends, so no scan is needed. -30, 10, 20 gives
    // max(30, 20) = 30; if every value is negative, as in -9, -5, the negated front still wins
    // with 9.
    out.max = std::max(-values.front(), values.back());
    return out;
}

// Table and JSON both take their "dropped" figure from this sum, so the two cannot disagree.
uint64_t droppedOf(const kalmo_host_channel_stats &s) { return s.frames_dropped + s.frames_discarded; }

const char *signalName(int number) { return number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : "signal"; }

}  // namespace

// Closes the session, then builds the printed table and the JSON side by side from the kept
// records, and returns the process's exit status. The JSON is assembled even without an output
// folder; only the writing at the end depends on one.
int Session::finish() {
    end();
    const int signal = stopSignal();
    for (const ChannelRecord &c : m_kept) {
        // After a signal a channel without a picture is no trouble, since the run may have been
        // stopped before its first one. This loop has to stay ahead of the exit code below, which
        // reads m_troubles.
        if (c.stats.pictures_shown == 0 && signal == 0) trouble(c.name + " showed no picture");
    }
    // A signal outranks troubles and follows the shell's convention: SIGINT (2) gives 130, SIGTERM
    // (15) gives 143.
    const int code = signal != 0 ? 128 + signal : m_troubles != 0 ? 1 : 0;

    // The joined string is a temporary that lives until the end of the full expression, so its
    // c_str() stays valid for the whole printf call.
    std::printf("summary of kalmo-play %s%s\n", commandName(m_options.command),
                signal != 0 ? (std::string(", stopped by ") + signalName(signal)).c_str() : "");
    // The column widths here are repeated in the row format inside the loop; change both together
    // or the table goes out of line.
    if (!m_kept.empty()) {
        std::printf("  %-16s %-10s %8s %8s %8s %10s %8s  %s\n", "channel", "size", "shown", "dropped", "errors",
                    "a/v median", "a/v max", "audio");
    }
    JsonWriter json;
    json.beginObject().key("program").value("kalmo-play").key("version").value(KALMO_GetDecoderSDKVersion());
    json.key("command").value(commandName(m_options.command));
    json.key("windows_shown").value(m_windowsShown).key("audio").value(m_audioName);
    json.key("channels").beginArray();
    for (const ChannelRecord &c : m_kept) {
        const Offsets av = offsetsOf(c.avOffsetsMs);
        // Two ints of at most 11 characters each and the "x" make 23, which with the terminating
        // zero just fills size. The other two keep their "-" when the channel has no offsets.
        char size[24], median[24] = "-", max[24] = "-";
        std::snprintf(size, sizeof size, "%dx%d", c.stats.width, c.stats.height);
        if (av.known) {
            std::snprintf(median, sizeof median, "%.1f ms", av.median);
            std::snprintf(max, sizeof max, "%.1f ms", av.max);
        }
        const char *audio = c.soundDevice != 0 ? m_audioName.c_str() : "-";
        std::printf("  %-16s %-10s %8" PRIu64 " %8" PRIu64 " %8" PRIu64 " %10s %8s  %s\n", c.name.c_str(), size,
                    c.stats.pictures_shown, droppedOf(c.stats), c.stats.decode_errors, median, max, audio);
        json.beginObject().key("name").value(c.name);
        json.key("width").value(c.stats.width).key("height").value(c.stats.height);
        json.key("shown").value(c.stats.pictures_shown).key("dropped").value(droppedOf(c.stats));
        json.key("decode_errors").value(c.stats.decode_errors);
        json.key("av_offset_ms");
        if (av.known) {
            json.beginObject().key("median").value(av.median).key("max").value(av.max).endObject();
        } else {
            json.value("-");
        }
        json.key("audio").value(c.soundDevice != 0 ? m_audioName.c_str() : nullptr);
        json.key("sound_samples").value(static_cast<uint64_t>(c.sound.size()));
        json.key("snapshots").value(c.snapshots).key("closed").value(c.stopped);
        json.endObject();
    }
    json.endArray();
    json.key("notifications").beginObject();
    // The line is printed in pieces, label, pairs, then newline, each under the same condition, so
    // a run without notifications prints nothing. The JSON object is written either way and is
    // then empty.
    if (!m_notes.empty()) std::printf("  notifications:");
    for (const auto &[note, count] : m_notes) {
        std::printf(" %s x %" PRIu64, hexStatus(note).c_str(), count);
        json.key(hexStatus(note)).value(count);
    }
    if (!m_notes.empty()) std::printf("\n");
    json.endObject();
    json.key("presenter");
    if (m_windowsShown) {
        const kalmo_host_presenter_info &p = m_presenter;
        std::printf("  display: %" PRIu64 " changes shown by %" PRIu64 " puts (%" PRIu64 " overtaken), depth %d%s%s\n",
                    p.changes, p.puts, p.coalesced, p.depth, p.shm != 0 ? ", shared memory" : "",
                    p.lost != 0 ? ", connection lost" : "");
        json.beginObject().key("changes").value(p.changes).key("puts").value(p.puts);
        json.key("coalesced").value(p.coalesced).key("depth").value(p.depth);
        json.key("shm").value(p.shm != 0).key("lost").value(p.lost != 0).endObject();
    } else {
        json.null();
    }
    json.key("talk");
    // The printed times divide by the talk's 8000 samples a second, so 32000 samples read 4.0 s,
    // while the JSON keeps the raw counts. Without a talk the key is still there, as null.
    if (m_talk.used) {
        std::printf("  talk: %" PRIu64 " packets up (%" PRIu64 " bytes), %" PRIu64 " returned, %" PRIu64
                    " refused; microphone %.1f s, downlink played %.1f s\n",
                    m_talk.packetsUp, m_talk.bytesUp, m_talk.returned, m_talk.refused,
                    static_cast<double>(m_talk.microphoneSamples) / 8000,
                    static_cast<double>(m_talk.downlinkSamples) / 8000);
        json.beginObject().key("packets_up").value(m_talk.packetsUp).key("bytes_up").value(m_talk.bytesUp);
        json.key("returned").value(m_talk.returned).key("refused").value(m_talk.refused);
        json.key("microphone_samples").value(m_talk.microphoneSamples);
        json.key("downlink_samples").value(m_talk.downlinkSamples).endObject();
    } else {
        json.null();
    }
    json.key("stopped_by").value(signal != 0 ? signalName(signal) : nullptr);
    json.key("troubles").value(static_cast<int64_t>(m_troubles));
    // This endObject() closes the outermost object opened with "program"; complete() is asked only
    // after it.
    json.key("exit").value(static_cast<int32_t>(code)).endObject();
    std::printf("  exit status %d\n", code);
    // Flushed so that the summary comes out ahead of the messages that may follow on stderr.
    std::fflush(stdout);

    if (m_options.outDir.empty()) return code;
    std::string error;
    const std::string &text = json.text();
    if (!json.complete()) {
        std::fprintf(stderr, "kalmo-play: the summary could not be put together\n");
        return code == 0 ? 1 : code;
    }
    // A file that cannot be written turns a 0 into 1, but a code that is already nonzero is kept:
    // 130 stays 130.
    int written = code;
    // The name joins m_files before writeIndex gets the list, and only if the file was really
    // written. A failure here does not stop the index from being tried.
    if (writeFileAtomically(m_options.outDir + "/summary.json", text, &error)) {
        m_files.push_back("summary.json");
    } else {
        std::fprintf(stderr, "kalmo-play: %s\n", error.c_str());
        written = code == 0 ? 1 : code;
    }
    if (!writeIndex(m_options.outDir, std::string("kalmo-play ") + commandName(m_options.command), m_files, &error)) {
        std::fprintf(stderr, "kalmo-play: %s\n", error.c_str());
        written = code == 0 ? 1 : code;
    }
    if (written == code) progress("saved " + std::to_string(m_files.size()) + " files, see " + m_options.outDir +
                                  "/index.html");
    return written;
}

}  // namespace kalmo::player
