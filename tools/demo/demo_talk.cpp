// kalmo-demo --talk: a two-way talk whose uplink packets come straight back as its downlink, as
// a recorder that echoes what it hears. The microphone is fed from a file (virtual input) or is
// the sound card's (--alsa); what the talk's output played is saved as a WAV file.
#include "demo_talk.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "kalmo.h"
#include "kalmo_host.h"

namespace {

// Runs one echo session from start to finish and turns its outcome into an exit code. runTalk
// loads the input before it opens anything, then gives the talk the address of its local Echo, so
// the callback and the main thread share that object and its atomic counters. The main thread
// polls until the input has drained, waits a little longer, switches the echo off, closes the
// talk, and then reports the counters and saves the played audio. Samples are copied between
// memory and files byte for byte, which counts on a little-endian host.
constexpr int32_t kRate = 8000;
constexpr uint32_t kTailMs = 800;  // after the last sample: the last packets come back and play

struct Echo {
    KALMO_HANDLE talk = nullptr;
    // The first two count packets as they arrive, echoed or not; refused counts those that
    // KALMO_InputTalkData did not accept.
    std::atomic<uint64_t> packets{0}, bytes{0}, refused{0};
    std::atomic<uint64_t> lastTime{0};

    // On the capture thread: the packet goes back down the same talk.
    static void uplink(uintptr_t user, const uint8_t *packet, uint32_t length, uint64_t time) {
        // user is the integer form of the pointer that runTalk passed to KALMO_OpenTalk.
        auto *self = reinterpret_cast<Echo *>(user);
        self->packets.fetch_add(1);
        self->bytes.fetch_add(length);
        self->lastTime.store(time);
        KALMO_HANDLE talk = self->talk;
        // Null until runTalk has stored the handle and again once it shuts down; such packets are
        // counted but not sent back.
        if (talk == nullptr) return;
        // The 64-bit time goes in as low and high halves: 0x100000002 becomes 2 and 1.
        if (KALMO_InputTalkData(talk, packet, length, static_cast<uint32_t>(time), static_cast<uint32_t>(time >> 32)) !=
            KALMO_OK) {
            self->refused.fetch_add(1);
        }
    }
};

// False when the file cannot be opened. An empty file gives true and no samples, so the caller
// tests for that itself.
bool readSamples(const char *path, std::vector<int16_t> *samples) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An odd last byte is dropped: 5 bytes make 2 samples, and 4 bytes are copied.
    samples->resize(bytes.size() / 2);
    std::memcpy(samples->data(), bytes.data(), samples->size() * 2);
    return true;
}

// Appends the lowest bytes of value, low byte first: 8000 (0x1F40) in 2 bytes becomes 40 1F.
void putLe(std::vector<uint8_t> &out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool writeWav(const std::string &path, const std::vector<int16_t> &samples) {
    std::vector<uint8_t> file;
    // runTalk passes at most 960000 samples, so this is at most 1920000 and fits the 32-bit size
    // fields.
    const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    file.insert(file.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own 8 leading bytes: the header is 44 bytes, so 36 of them
    // count, plus the samples.
    putLe(file, 36 + data, 4);
    file.insert(file.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    putLe(file, 16, 4);
    putLe(file, 1, 2);  // PCM
    putLe(file, 1, 2);  // mono
    putLe(file, kRate, 4);
    // Bytes per second, 8000 * 2 = 16000; the next two fields are the bytes per sample frame and
    // the bits per sample.
    putLe(file, kRate * 2, 4);
    putLe(file, 2, 2);
    putLe(file, 16, 2);
    file.insert(file.end(), {'d', 'a', 't', 'a'});
    putLe(file, data, 4);
    const auto *raw = reinterpret_cast<const uint8_t *>(samples.data());
    file.insert(file.end(), raw, raw + data);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(out);
}

}  // namespace

int runTalk(const char *path, bool alsa, const std::string &wavPath) {
    std::vector<int16_t> speech;
    // With alsa the path is not looked at, so it need not name a readable file.
    if (!alsa && (!readSamples(path, &speech) || speech.empty())) {
        std::fprintf(stderr, "kalmo-demo: cannot read %s (8000 Hz mono s16le)\n", path);
        return 1;
    }
    std::printf("libkalmo %s; two-way talk echoing its uplink into its downlink\n", KALMO_GetDecoderSDKVersion());
    if (!alsa) {
        std::printf("  microphone: %s, %.1f s\n", path, static_cast<double>(speech.size()) / kRate);
        // The samples must be queued before the wait loop below, which takes zero pending samples
        // as the end of the input.
        if (kalmo_host_feed_microphone(speech.data(), speech.size()) != 0) {
            std::fprintf(stderr, "kalmo-demo: the microphone refused the samples\n");
            return 1;
        }
    }
    Echo echo;
    const KALMO_TALK_PARAM param{0};
    // The talk holds echo's address from here on, so echo has to stay alive until KALMO_CloseTalk
    // has returned.
    KALMO_HANDLE talk = KALMO_OpenTalk(&param, &Echo::uplink, 0, reinterpret_cast<uintptr_t>(&echo));
    if (talk == nullptr) {
        std::fprintf(stderr, "kalmo-demo: KALMO_OpenTalk failed\n");
        return 1;
    }
    echo.talk = talk;
    const uint32_t device = kalmo_host_audio_device_of_talk(talk);
    std::printf("  talk open, its output is device %u\n", device);

    // The microphone runs in real time: wait until it ran dry (or, with a sound card, 10 s).
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        kalmo_host_audio_input_stats in{};
        kalmo_host_get_audio_input_stats(&in);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The 600 s limit ends the wait even if the pending count never reaches zero, so a longer
        // input is cut off there.
        if ((alsa && seconds >= 10) || (!alsa && in.pending_samples == 0) || seconds > 600) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kTailMs));
    echo.talk = nullptr;
    const uint32_t closed = KALMO_CloseTalk(talk);

    kalmo_host_audio_input_stats in{};
    kalmo_host_get_audio_input_stats(&in);
    std::printf("  uplink: %" PRIu64 " packets, %" PRIu64 " bytes, last time value %" PRIu64 "; captured %" PRIu64
                " samples, lost %" PRIu64 "\n",
                echo.packets.load(), echo.bytes.load(), echo.lastTime.load(), in.captured_samples, in.lost_samples);
    // Each kind of trouble adds one, however often it happened: 50 refused packets still count as
    // 1. A talk that sent no packet at all is a failure too.
    int failures = closed == KALMO_OK ? 0 : 1;
    failures += echo.refused.load() != 0 ? 1 : 0;
    failures += echo.packets.load() == 0 ? 1 : 0;
    if (!alsa && device != 0) {
        std::vector<int16_t> played(static_cast<size_t>(kRate) * 120);
        const int32_t n = kalmo_host_read_played_audio(device, played.data(), static_cast<int32_t>(played.size()));
        // A zero or negative count leaves played empty, which ends in "nothing saved" and one more
        // failure.
        played.resize(n > 0 ? static_cast<size_t>(n) : 0);
        std::printf("  downlink played %zu samples (%.1f s)", played.size(),
                    static_cast<double>(played.size()) / kRate);
        if (!played.empty() && writeWav(wavPath, played)) {
            std::printf(", saved as %s\n", wavPath.c_str());
        } else {
            std::printf(", nothing saved\n");
            ++failures;
        }
    }
    std::printf("summary: KALMO_CloseTalk %s, %" PRIu64 " refused inputs, %d unexpected results\n",
                closed == KALMO_OK ? "0" : "failed", echo.refused.load(), failures);
    return failures == 0 ? 0 : 1;
}
