// kalmo-play live: 1..32 channels, each on a live decoder of its own, tiled; generated pictures
// (encoded once per channel, looped by group of pictures) or tagged-frame files, paced in time.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "io/frame_file.h"
#include "play_session.h"
#include "streamgen/streamgen.h"

namespace kalmo::player {

namespace {

namespace sg = kalmo::streamgen;

constexpr uint32_t kLiveStreamType = 0x1000207;
constexpr int32_t kFps = 25;
// Equal to kFps, so a generated pass is one second of pictures. encodeChannel uses it for both the
// frame count and the group length, which is what lets a pass be repeated after itself.
constexpr int32_t kGop = 25;
constexpr double kDefaultSeconds = 10;  // headless
constexpr std::chrono::milliseconds kTick(10);

// One channel's frames in time order, each due at a time after the start.
class ChannelFeed {
public:
    // Generated: units looped, time stamps running on from pass to pass.
    ChannelFeed(std::vector<sg::AccessUnit> units, const sg::FramingOptions &framing)
        : m_units(std::move(units)), m_framing(framing) {
        makePass();
    }
    // From a file, once.
    explicit ChannelFeed(const std::vector<InputFrame> *file) : m_file(file) {
        // The first video frame sets the time origin of the channel. With no video frame in the
        // file, m_firstUs stays 0 and the time stamps are used as they are.
        for (const InputFrame &f : *file) {
            if (f.video) {
                m_firstUs = f.timestampUs;
                break;
            }
        }
    }

    // Only a file can run out. A generated channel has no m_file and is never done.
    bool done() const { return m_file != nullptr && m_next >= m_file->size(); }

    // Feeds every frame due by nowUs; a frame the decoder has no room for waits for the next
    // call. False after a refusal other than a full buffer (*status says which).
    bool feed(KALMO_HANDLE h, uint64_t nowUs, uint32_t *status) {
        // A late call catches up: several frames go in, one after another, until one is not due
        // yet, none is left or the decoder is full.
        for (;;) {
            const uint8_t *bytes = nullptr;
            size_t length = 0;
            uint64_t dueUs = 0;
            if (!peek(&bytes, &length, &dueUs) || dueUs > nowUs) return true;
            *status = KALMO_InputDataToDecoder(h, 0, bytes, static_cast<uint32_t>(length));
            // m_next has not moved, so the next call offers the same frame again. By then it is
            // overdue and goes in as soon as there is room.
            if (*status == KALMO_ERR_BUFFER_FULL) return true;
            if (*status != KALMO_OK) return false;
            advance();
        }
    }

private:
    // Shows the next frame without consuming it; advance() does that once the decoder has accepted
    // it. The pointer leads into m_pass or the file's frames, so it must not be used after
    // makePass() has refilled m_pass.
    bool peek(const uint8_t **bytes, size_t *length, uint64_t *dueUs) {
        if (m_file != nullptr) {
            if (m_next >= m_file->size()) return false;
            // Due times count from the first video frame: with that at 40000 us, a frame stamped
            // 100000 is due at 60000. One stamped 30000 is due at 0, since the unsigned
            // subtraction would otherwise wrap to a huge time and hold up the channel.
            const InputFrame &f = (*m_file)[m_next];
            *bytes = f.bytes.data();
            *length = f.bytes.size();
            *dueUs = f.timestampUs > m_firstUs ? f.timestampUs - m_firstUs : 0;
            return true;
        }
        // The old pass is replaced only after its last frame was accepted. If framing failed,
        // m_views is empty and there is nothing to feed; the next call tries again.
        if (m_next >= m_views.size()) makePass();
        if (m_views.empty()) return false;
        const sg::FrameView &v = m_views[m_next];
        // Audio takes the due time of the video frame before it, so it follows that frame at once
        // and the order of the stream is kept whatever its own time stamp says.
        if (v.kind != sg::FrameKind::Audio) m_lastVideoUs = v.timestampUs;
        *bytes = m_pass.data() + v.offset;
        *length = v.length;
        *dueUs = m_lastVideoUs;
        return true;
    }

    void advance() { ++m_next; }

    void makePass() {
        // Each pass starts where the one before ended. With 25 units 40000 us apart, passes start
        // at 0, 1000000 and 2000000 us. m_passes must still be the number of this pass here, so it
        // is raised only after the seed is set.
        m_framing.startTimestampUs = m_passes * m_units.size() * m_framing.frameIntervalUs;
        m_framing.seed = m_passes + 1;
        ++m_passes;
        m_pass.clear();
        m_views.clear();
        m_next = 0;
        // The views hold offsets into m_pass, so both are cleared and refilled together; old views
        // over new bytes would cut frames at the wrong places.
        if (sg::WriteFramedStream(m_units, m_framing, &m_pass)) m_views = sg::splitFrames(m_pass.data(), m_pass.size());
    }

    std::vector<sg::AccessUnit> m_units;
    sg::FramingOptions m_framing;
    // Not owned: the vector must outlive the feed and stay unchanged. In playLive it belongs to
    // the caller's LiveInputs.
    const std::vector<InputFrame> *m_file = nullptr;
    std::vector<uint8_t> m_pass;
    std::vector<sg::FrameView> m_views;
    size_t m_next = 0;
    uint64_t m_passes = 0, m_firstUs = 0, m_lastVideoUs = 0;
};

// None also lands on G711, but the framing then has audioEvery at 0.
uint8_t voiceCodecOf(AudioCodec codec) {
    switch (codec) {
    case AudioCodec::G726: return sg::kCodecG726;
    case AudioCodec::Ima: return sg::kCodecAdpcm;
    default: return sg::kCodecG711;
    }
}

// The generated channel's units: its own moving pictures (a seed of its own), one group long.
bool encodeChannel(const Options &options, int index, std::vector<sg::AccessUnit> *units, std::string *error) {
    sg::VideoOptions video;
    video.width = options.width;
    video.height = options.height;
    video.fps = kFps;
    video.frames = kGop;
    video.gop = kGop;
    // Channel 0 gets seed 1, channel 1 gets 7920 and channel 31 gets 245490, so no two channels
    // share one.
    video.seed = static_cast<uint32_t>(1 + index * 7919);
    return sg::EncodeH264(video, units, error);
}

// One per channel, written by a single worker and read only after all workers have been joined.
struct Encoded {
    bool ok = false;
    std::vector<sg::AccessUnit> units;
    std::string error;
};

// Channels first..count - 1 encoded, a few at a time: a wall of large pictures starts sooner.
std::vector<Encoded> encodeChannels(const Options &options, size_t first, size_t count) {
    // The test comes before the subtraction because size_t would wrap. When files fill every
    // channel, as with first 4 and count 4, the result is empty.
    std::vector<Encoded> out(count > first ? count - first : 0);
    // Each index is handed out once, so no two threads touch the same element and no lock is
    // needed. The vector must not be resized while they run.
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k = next++; k < out.size(); k = next++) {
            out[k].ok = encodeChannel(options, static_cast<int>(first + k), &out[k].units, &out[k].error);
        }
    };
    // hardware_concurrency() may return 0, hence the inner max. Sixteen cores and three channels
    // give three workers, sixteen channels give four, and no channels give none.
    const size_t workers = std::min<size_t>(out.size(), std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
    std::vector<std::thread> threads;
    // Counting starts at 1 because the calling thread is a worker too. The others refer to locals
    // of this function, so they are joined before it returns.
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (std::thread &t : threads) t.join();
    return out;
}

}  // namespace

bool loadLive(Session &session, const Options &options, LiveInputs *inputs) {
    for (const std::string &path : options.inputs) {
        // Read in command-line order, so that file i becomes channel i in playLive.
        inputs->files.emplace_back();
        std::string error;
        if (!readFrameFile(path, &inputs->files.back(), &error)) {
            session.trouble(error);
            return false;
        }
    }
    return true;
}

void playLive(Session &session, const Options &options, const LiveInputs &inputs) {
    // Files take the first channels and generated pictures the rest: --channels=4 with two files
    // gives two of each. With neither given there is one generated channel.
    const int count = std::max<int>(options.channels, static_cast<int>(inputs.files.size()));
    const int channels = std::max(count, 1);
    std::vector<ChannelRecord> records(static_cast<size_t>(channels));
    // feeds[i] belongs to records[i], so the loop below must add exactly one feed per channel.
    std::vector<ChannelFeed> feeds;
    feeds.reserve(records.size());
    session.progress("live: " + std::to_string(channels) + " channel" + (channels > 1 ? "s" : "") + " of " +
                     std::to_string(options.width) + "x" + std::to_string(options.height));
    const size_t first = inputs.files.size();
    // Done before a decoder is opened and before the clock starts, so encoding time does not make
    // the first frames late.
    std::vector<Encoded> encoded = encodeChannels(options, first, static_cast<size_t>(channels));
    for (int i = 0; i < channels; ++i) {
        ChannelRecord &r = records[static_cast<size_t>(i)];
        r.name = "live-ch" + std::to_string(i);
        const bool sound = i == 0 && options.audioCodec != AudioCodec::None;
        if (static_cast<size_t>(i) < first) {
            feeds.emplace_back(&inputs.files[static_cast<size_t>(i)]);
        } else {
            // encoded starts at the first channel without a file: with two files, channel 3 is
            // encoded[1].
            Encoded &e = encoded[static_cast<size_t>(i) - first];
            // Returning here leaves nothing to release, as no decoder or window exists yet.
            if (!e.ok) {
                session.trouble("cannot encode the pictures of " + r.name + ": " + e.error);
                return;
            }
            std::vector<sg::AccessUnit> units = std::move(e.units);
            sg::FramingOptions framing;
            framing.frameIntervalUs = sg::FrameIntervalUs(kFps);
            framing.audioEvery = sound ? 1 : 0;
            framing.voiceAudio = true;
            framing.voiceCodec = voiceCodecOf(options.audioCodec);
            framing.maxGarbage = 0;
            feeds.emplace_back(std::move(units), framing);
        }
    }

    for (int i = 0; i < channels; ++i) {
        ChannelRecord &r = records[static_cast<size_t>(i)];
        r.handle = KALMO_OpenDecoder(kLiveStreamType, 0, 0, 0);
        // The channels opened so far still play and are closed below. The rest keep a null handle,
        // which the later loops skip.
        if (r.handle == nullptr) {
            session.trouble("KALMO_OpenDecoder failed for " + r.name);
            break;
        }
        session.createWindow(&r, i, channels, options.width, options.height);
        const uint32_t started = KALMO_StartPlay(r.handle, &r.window, 1, &r.channel, 1, 0);
        if (started != KALMO_OK) session.trouble("KALMO_StartPlay(" + r.name + ") returned " + hexStatus(started));
        if (i == 0 && options.audioCodec != AudioCodec::None) {
            const uint32_t opened = KALMO_OpenSound(r.handle, 0);
            if (opened == KALMO_OK) {
                // Set only on success, so that KALMO_CloseSound is called only for sound that was
                // opened.
                r.withSound = true;
            } else {
                session.trouble("KALMO_OpenSound(" + r.name + ") returned " + hexStatus(opened));
            }
        }
    }

    // Shown in windows, a wall plays until it is quit.
    const double seconds = options.seconds >= 0 ? options.seconds : session.windowsShown() ? 0 : kDefaultSeconds;
    const auto start = std::chrono::steady_clock::now();
    uint64_t nextProgress = 1000;
    std::vector<bool> failed(records.size(), false);
    while (!session.stopRequested()) {
        const uint64_t ms = msSince(start);
        // A value of 0 means no time limit; the loop then ends on a stop request, when no channel
        // is running or when all files have played out.
        if (seconds > 0 && ms >= static_cast<uint64_t>(seconds * 1000)) break;
        // Starts true only if every channel has a file, since generated channels never run dry.
        bool anyRunning = false, allFed = !inputs.files.empty() && inputs.files.size() >= records.size();
        for (size_t i = 0; i < records.size(); ++i) {
            ChannelRecord &r = records[i];
            if (r.handle == nullptr || r.stopped) continue;
            anyRunning = true;
            uint32_t status = KALMO_OK;
            // A refusal is reported once and ends the feeding of this channel alone; its decoder
            // stays open and the others go on.
            if (!failed[i] && !feeds[i].feed(r.handle, ms * 1000, &status)) {
                session.trouble("KALMO_InputDataToDecoder(" + r.name + ") returned " + hexStatus(status));
                failed[i] = true;
            }
            kalmo_host_channel_stats s{};
            // An empty queue is required so that the last frames fed are not cut off. A failed
            // query counts as not drained.
            const bool drained = kalmo_host_get_channel_stats(r.handle, r.channel, &s) == KALMO_OK && s.queued == 0;
            allFed = allFed && (feeds[i].done() || failed[i]) && drained;
        }
        if (!anyRunning || allFed) break;
        session.pump(records, kTick, [&](const Event &e) {
            if (e.kind == Event::Kind::Key) session.detail("key " + std::to_string(e.key) + " is for recordings");
        });
        session.tick(records);
        // Raised by a fixed second, not set from ms, so lines stay on whole seconds. After a stall
        // up to 3500 ms, the following passes print one line each until it has caught up.
        if (ms >= nextProgress) {
            uint64_t shown = 0;
            for (const ChannelRecord &r : records) shown += session.picturesIn(r.window);
            session.progress("live " + std::to_string(ms / 1000) + " s: " + std::to_string(shown) + " pictures");
            nextProgress += 1000;
        }
    }
    // What the channels show now, before they stop.
    session.saveWindows(records, "end");
    for (ChannelRecord &r : records) {
        if (r.handle == nullptr) continue;
        // Statistics are taken while the decoder is still open. Then sound, play and decoder are
        // closed in that order, and the window goes last because the decoder was given it to draw
        // in.
        session.takeStats(r);
        if (r.withSound) KALMO_CloseSound(r.handle, 0);
        // A channel already marked stopped must not be stopped a second time.
        if (!r.stopped) KALMO_StopPlay(r.handle, r.channel);
        const uint32_t closed = KALMO_CloseDecoder(r.handle);
        if (closed != KALMO_OK) session.trouble("KALMO_CloseDecoder(" + r.name + ") returned " + hexStatus(closed));
        session.finishChannel(r);
        r.handle = nullptr;
        if (r.window != nullptr) kalmo_host_destroy_window(r.window);
        r.window = nullptr;
        session.keep(std::move(r));
    }
}

}  // namespace kalmo::player
