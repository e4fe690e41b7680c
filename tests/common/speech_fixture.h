// Sixty seconds of synthetic speech, 8000 Hz mono 16-bit, peak at -6 dBFS: spoken by espeak-ng,
// resampled by the ffmpeg command into a temporary directory, made once per test process.
// Empty when either program fails (the caller reports it).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

inline std::vector<int16_t> readRaw(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    }
    return samples;
}

inline std::vector<int16_t> make() {
    char pattern[] = "/tmp/kalmo_speech_XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (dir == nullptr) return {};
    const std::string base(dir);
    const std::string text = base + "/text.txt", wav = base + "/speech.wav", raw = base + "/speech.raw";
    std::ofstream(text) << kText;
    std::vector<int16_t> speech;
    if (run("espeak-ng -v en -s 150 -f '" + text + "' -w '" + wav + "' >/dev/null 2>&1") &&
        run("ffmpeg -hide_banner -loglevel error -y -i '" + wav + "' -ac 1 -ar 8000 -f s16le -acodec pcm_s16le '" +
            raw + "' </dev/null")) {
        speech = readRaw(raw);
    }
    run("rm -rf '" + base + "'");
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

}  // namespace speech_detail

inline const std::vector<int16_t> &speechFixture() {
    static const std::vector<int16_t> speech = speech_detail::make();
    return speech;
}

}  // namespace kalmo::test
