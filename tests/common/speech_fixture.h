// Sixty seconds of synthetic speech, 8000 Hz mono 16-bit, peak at -6 dBFS: spoken by espeak-ng,
// resampled by the ffmpeg command into a temporary directory, made once per test process.
// Empty when either program fails (the caller reports it).
// Stored and replayed like the stream generator's units (streamgen/replay_store.h): with
// KALMO_H264_RECORD_DIR set the minute made is also written there as <key>.speech; with
// KALMO_H264_REPLAY_DIR set, or where espeak-ng cannot run (Windows), it is read from there and
// never made. A replay that finds nothing writes the key to stderr and gives an empty fixture.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/test_files.h"
#include "streamgen/replay_store.h"

namespace kalmo::test {

constexpr int32_t kSpeechRate = 8000;
constexpr size_t kSpeechSamples = 60 * kSpeechRate;
constexpr int32_t kSpeechPeak = 16423;  // -6 dBFS of 32767

namespace speech_detail {

constexpr const char *kText =
    "The recorder keeps every camera on its own channel, and the viewer asks for one picture at a time. "
    "When the network is slow, the pictures wait in a queue, and the sound waits beside them, so that "
    "lips and voices stay together. An operator at the front desk can speak to the yard through the "
    "small speaker above the gate, and the visitor answers into the microphone below it. Each word "
    "travels as a short frame of numbers, a few hundred bytes, and the other side turns those numbers "
    "back into a voice. Morning deliveries arrive at seven, the cleaners come at nine, and the night "
    "guard walks the fence twice an hour. Rain on the lens, a moth in the light, a cat on the wall: "
    "the camera sees them all and the disk remembers them for thirty days. Twelve channels, four "
    "monitors, two speakers and one tired person watching the screens until the shift ends at six. "
    "Please close the door behind you, check the badge reader, and call the office if the alarm sounds.";

inline bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

// 16-bit little-endian samples; an odd last byte is dropped.
inline std::vector<int16_t> samplesOf(const uint8_t *bytes, size_t length) {
    std::vector<int16_t> samples(length / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
    return samples;
}

inline std::vector<int16_t> readRaw(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return samplesOf(bytes.data(), bytes.size());
}

inline std::vector<int16_t> make() {
    const std::string base = makeTempDir("kalmo_speech_");
    if (base.empty()) return {};
    const std::string text = base + "/text.txt", wav = base + "/speech.wav", raw = base + "/speech.raw";
    std::ofstream(text) << kText;
    std::vector<int16_t> speech;
    if (run("espeak-ng -v en -s 150 -f '" + text + "' -w '" + wav + "' >/dev/null 2>&1") &&
        run("ffmpeg -hide_banner -loglevel error -y -i '" + wav + "' -ac 1 -ar 8000 -f s16le -acodec pcm_s16le '" +
            raw + "' </dev/null")) {
        speech = readRaw(raw);
    }
    removeTree(base);
    if (speech.empty()) return {};
    // Repeated should a voice speak it in under a minute, cut to the minute, scaled to the peak.
    std::vector<int16_t> minute;
    while (minute.size() < kSpeechSamples) minute.insert(minute.end(), speech.begin(), speech.end());
    minute.resize(kSpeechSamples);
    int32_t peak = 1;
    for (int16_t s : minute) peak = std::max(peak, std::abs(static_cast<int32_t>(s)));
    const double gain = static_cast<double>(kSpeechPeak) / peak;
    for (int16_t &s : minute) s = static_cast<int16_t>(std::lround(s * gain));
    return minute;
}

// Every input of make(), so that a changed text, voice or level is a new key.
inline std::string key() {
    return streamgen::KeyHash()
        .text("speech-1")
        .text(kText)
        .text("espeak-ng -v en -s 150; ffmpeg -ac 1 -ar 8000 s16le")
        .number(kSpeechSamples)
        .number(kSpeechPeak)
        .hex();
}

// "speech" files: the magic, the sample count (32-bit little-endian), the samples (16-bit
// little-endian).
constexpr char kMagic[8] = {'k', 's', 'p', 'e', 'e', 'c', 'h', '1'};

inline std::vector<uint8_t> pack(const std::vector<int16_t> &samples) {
    std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
    streamgen::PutU32(out, static_cast<uint32_t>(samples.size()));
    for (int16_t s : samples) {
        out.push_back(static_cast<uint8_t>(s));
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return out;
}

inline std::vector<int16_t> unpack(const std::vector<uint8_t> &in) {
    size_t at = sizeof kMagic;
    uint32_t count = 0;
    if (in.size() < at || !std::equal(kMagic, kMagic + sizeof kMagic, in.begin()) ||
        !streamgen::GetU32(in, &at, &count) || in.size() - at != size_t{count} * 2) {
        return {};
    }
    return samplesOf(in.data() + at, in.size() - at);
}

inline std::vector<int16_t> replay(const std::string &dir) {
    const std::string name = key() + ".speech";
    std::vector<uint8_t> bytes;
    std::vector<int16_t> speech;
    if (dir.empty()) {
        std::fprintf(stderr, "speech fixture: espeak-ng cannot run here and %s is not set (key %s)\n",
                     streamgen::kReplayDirVariable, key().c_str());
    } else if (!streamgen::LoadFile(dir, name, &bytes)) {
        std::fprintf(stderr, "speech fixture: no recorded %s in %s (recorded by a run with %s)\n", name.c_str(),
                     dir.c_str(), streamgen::kRecordDirVariable);
    } else if ((speech = unpack(bytes)).empty()) {
        std::fprintf(stderr, "speech fixture: damaged %s in %s\n", name.c_str(), dir.c_str());
    }
    return speech;
}

inline std::vector<int16_t> makeOrReplay() {
    const std::string replayDir = streamgen::DirFromEnvironment(streamgen::kReplayDirVariable);
#ifdef _WIN32
    const bool canMake = false;
#else
    const bool canMake = true;
#endif
    if (!replayDir.empty() || !canMake) return replay(replayDir);
    std::vector<int16_t> speech = make();
    const std::string recordDir = streamgen::DirFromEnvironment(streamgen::kRecordDirVariable);
    std::string error;
    if (!speech.empty() && !recordDir.empty() && !streamgen::StoreFile(recordDir, key() + ".speech", pack(speech), &error)) {
        std::fprintf(stderr, "speech fixture: %s\n", error.c_str());
        return {};
    }
    return speech;
}

}  // namespace speech_detail

inline const std::vector<int16_t> &speechFixture() {
    static const std::vector<int16_t> speech = speech_detail::makeOrReplay();
    return speech;
}

}  // namespace kalmo::test
