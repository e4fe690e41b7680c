// kalmo-play talk: a two-way talk whose uplink packets come back down it, as a recorder echoing
// what it hears. The virtual microphone plays a WAV file or a chirp; with ALSA the sound card's
// microphone is heard on its speakers.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "io/wav_file.h"
#include "play_session.h"

namespace kalmo::player {

namespace {

// The one rate of the talk: the chirp, the check of the WAV file, the run time and the saved files
// all count on it.
constexpr uint32_t kRate = 8000;
constexpr double kDefaultChirpSeconds = 4;
constexpr uint64_t kTailMs = 800;                 // the last packets come back and play
// 480000 samples at 8000 Hz are 60 s, the same limit loadTalk sets for the chirp's length; the two
// belong together.
constexpr size_t kMaxMicrophoneSamples = 480000;  // what the virtual microphone queues at most
constexpr std::chrono::milliseconds kTick(10);

// A tone rising from 300 to 3000 Hz, at half scale.
std::vector<int16_t> chirp(double seconds) {
    const size_t n = static_cast<size_t>(seconds * kRate);
    std::vector<int16_t> out(n);
    constexpr double kPi = 3.14159265358979323846;
    const double f0 = 300, f1 = 3000;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The phase is the integral of a frequency that climbs linearly from f0 to f1, hence the 2
        // in the divisor. Without it the tone would end at 300 + 2 * 2700 = 5700 Hz. Halfway
        // through a 4 s chirp, at t = 2, the frequency is 1650 Hz.
        const double phase = 2 * kPi * (f0 * t + (f1 - f0) * t * t / (2 * seconds));
        out[i] = static_cast<int16_t>(16000 * std::sin(phase));
    }
    return out;
}

// On the capture thread: the packet is copied and handed to the main thread.
void onUplink(uintptr_t user, const uint8_t *packet, uint32_t length, uint64_t time) {
    // user must be the address of the session's EventQueue, as playTalk passes it to
    // KALMO_OpenTalk; the cast below cannot check that. The time travels in value and is split
    // into two halves again when the packet goes back.
    Event event;
    event.kind = Event::Kind::TalkPacket;
    event.value = time;
    event.bytes.assign(packet, packet + length);
    reinterpret_cast<EventQueue *>(user)->push(std::move(event));
}

}  // namespace

// Fills *microphone and returns true, or reports a trouble, leaves *microphone as it was and
// returns false. Without a file name a chirp is made: 0 or negative seconds give 4 s, and 90 gives
// 60.
bool loadTalk(Session &session, const Options &options, std::vector<int16_t> *microphone) {
    if (options.microphone.empty()) {
        *microphone = chirp(options.seconds > 0 ? std::min(options.seconds, 60.0) : kDefaultChirpSeconds);
        return true;
    }
    Wav wav;
    std::string error;
    if (!readWavFile(options.microphone, &wav, &error)) {
        session.trouble(error);
        return false;
    }
    // The samples are used as they are, with no resampling or mixing down, so another rate would
    // play at the wrong speed and a second channel would be taken for more time.
    if (wav.sampleRate != kRate || wav.channels != 1) {
        session.trouble("'" + options.microphone + "' is not an 8000 Hz mono WAV (" + std::to_string(wav.sampleRate) +
                        " Hz, " + std::to_string(wav.channels) + " channels)");
        return false;
    }
    // An empty microphone would also make the default run time in playTalk 0 s.
    if (wav.samples.empty()) {
        session.trouble("'" + options.microphone + "' holds no sound");
        return false;
    }
    // Too long a file is cut with a progress note and is no failure: 70 s, or 560000 samples,
    // become 480000.
    if (wav.samples.size() > kMaxMicrophoneSamples) {
        session.progress("the microphone plays the first 60 s of '" + options.microphone + "'");
        wav.samples.resize(kMaxMicrophoneSamples);
    }
    *microphone = std::move(wav.samples);
    return true;
}

// Feeds the microphone, opens the talk, sends each uplink packet back down until the time is up,
// then closes and judges the counts. With ALSA the microphone argument is not used.
void playTalk(Session &session, const Options &options, const std::vector<int16_t> &microphone) {
    TalkRecord &talk = session.talk();
    // Set before anything can fail, so that the summary has its talk section even when the talk
    // does not open.
    talk.used = true;
    const bool alsa = session.alsa();
    if (!alsa) {
        if (kalmo_host_feed_microphone(microphone.data(), microphone.size()) != 0) {
            session.trouble("the virtual microphone refused the samples");
            return;
        }
        talk.microphoneSamples = microphone.size();
    }
    const KALMO_TALK_PARAM param{0};
    KALMO_HANDLE handle =
        KALMO_OpenTalk(&param, &onUplink, 0, reinterpret_cast<uintptr_t>(&session.events()));
    if (handle == nullptr) {
        session.trouble("KALMO_OpenTalk failed");
        return;
    }
    const uint32_t device = kalmo_host_audio_device_of_talk(handle);
    // Without a wanted length the talk lasts as long as the microphone has sound: 16000 samples
    // are 2 s, and endMs becomes 2000 + 800 = 2800.
    const double seconds = options.seconds > 0 ? options.seconds
                                               : (alsa ? kDefaultChirpSeconds
                                                       : static_cast<double>(microphone.size()) / kRate);
    const uint64_t endMs = static_cast<uint64_t>(seconds * 1000) + kTailMs;
    char line[96];
    std::snprintf(line, sizeof line, "talk: %.1f s, %s", seconds,
                  alsa ? "the sound card's microphone to its speakers" : "the virtual microphone echoed back");
    session.progress(line);
    // pump takes channel records, and a talk has none to give it.
    std::vector<ChannelRecord> none;
    std::vector<int16_t> downlink;
    // Drains what the device has played, up to one second of samples a call, until a call gives 0
    // or less. Only the first n samples of the chunk are valid, so only those are appended.
    auto readDownlink = [&] {
        if (alsa || device == 0) return;
        std::vector<int16_t> chunk(kRate);
        int32_t n = 0;
        while ((n = kalmo_host_read_played_audio(device, chunk.data(), static_cast<int32_t>(chunk.size()))) > 0) {
            downlink.insert(downlink.end(), chunk.begin(), chunk.begin() + n);
        }
    };
    auto returnPacket = [&](const Event &e) {
        if (e.kind != Event::Kind::TalkPacket) return;
        // Counted before the outcome is known, so packetsUp is returned plus refused plus the
        // packets that are still queued when the loop ends.
        ++talk.packetsUp;
        talk.bytesUp += e.bytes.size();
        const uint32_t status =
            KALMO_InputTalkData(handle, e.bytes.data(), static_cast<uint32_t>(e.bytes.size()),
                                static_cast<uint32_t>(e.value), static_cast<uint32_t>(e.value >> 32));
        if (status == KALMO_OK) {
            ++talk.returned;
        } else {
            ++talk.refused;
        }
    };
    const auto start = std::chrono::steady_clock::now();
    while (!session.stopRequested() && msSince(start) < endMs) {
        session.pump(none, kTick, returnPacket);
        readDownlink();
    }
    // The handle is finished with here, which is why the last pump below counts packets without
    // calling KALMO_InputTalkData.
    const uint32_t closed = KALMO_CloseTalk(handle);
    if (closed != KALMO_OK) session.trouble("KALMO_CloseTalk returned " + hexStatus(closed));
    // Packets delivered before the close are counted, not returned.
    session.pump(none, std::chrono::milliseconds(0), [&](const Event &e) {
        if (e.kind != Event::Kind::TalkPacket) return;
        ++talk.packetsUp;
        talk.bytesUp += e.bytes.size();
    });
    // Picks up what was played since the last turn of the loop; the count below is taken only
    // after it.
    readDownlink();
    talk.downlinkSamples = downlink.size();
    if (talk.refused != 0) session.trouble(std::to_string(talk.refused) + " talk packets were refused");
    // A talk stopped early may rightly have sent or played nothing, so neither is a trouble after
    // a stop request.
    if (talk.packetsUp == 0 && !session.stopRequested()) session.trouble("the talk sent no packet");
    if (!alsa && talk.downlinkSamples == 0 && !session.stopRequested()) session.trouble("the talk played nothing");
    // With ALSA the sound goes between the card's own microphone and speakers, and there are no
    // samples here to save.
    if (!alsa) {
        session.saveWav("talk", "microphone", kRate, 1, microphone);
        session.saveWav("talk", "downlink", kRate, 1, downlink);
    }
}

}  // namespace kalmo::player
