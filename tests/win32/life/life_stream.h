// The streams of the life suite: CIF H.264 in key-frame groups of 25 from EncodeH264, replayed on
// Windows from what the Linux release run recorded (the options of tests/api's exit and
// growing-file cases).
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "streamgen/recording.h"
#include "streamgen/streamgen.h"

namespace kalmo::life {

namespace sg = kalmo::streamgen;

// Empty with units filled, else what went wrong.
inline std::string encodeUnits(std::vector<sg::AccessUnit> *units, int32_t frames, int32_t bitrateKbps = 0) {
    sg::VideoOptions video;
    video.width = 352;
    video.height = 288;
    video.frames = frames;
    video.gop = 25;
    video.bitrateKbps = bitrateKbps;
    std::string error;
    return sg::EncodeH264(video, units, &error) ? std::string() : "EncodeH264: " + error;
}

// A live recorder stream of 100 frames with a mu-law tone packet after each; empty when made.
inline std::string makeLiveStream(std::vector<uint8_t> *stream) {
    std::vector<sg::AccessUnit> units;
    std::string error = encodeUnits(&units, 100);
    if (!error.empty()) return error;
    sg::FramingOptions framing;
    framing.voiceAudio = true;
    framing.audioEvery = 1;
    sg::FramedSummary summary;
    if (!sg::WriteFramedStream(units, framing, stream, &summary) || summary.audioPackets == 0) {
        return "WriteFramedStream made no stream with audio";
    }
    return std::string();
}

// The live stream in a file; empty when written.
inline std::string writeLiveStream(const std::string &path) {
    std::vector<uint8_t> stream;
    const std::string error = makeLiveStream(&stream);
    if (!error.empty()) return error;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
    return out.good() ? std::string() : "cannot write " + path;
}

// A recording file's bytes (description header, then 250 frames at 3000 kbit/s, over 1 MB);
// empty when made.
inline std::string makeRecording(std::vector<uint8_t> *bytes, sg::RecordingSummary *summary) {
    std::vector<sg::AccessUnit> units;
    const std::string error = encodeUnits(&units, 250, 3000);
    if (!error.empty()) return error;
    return sg::WriteRecording({units}, sg::RecordingOptions{}, bytes, summary) ? std::string()
                                                                               : "WriteRecording refused the options";
}

}  // namespace kalmo::life
