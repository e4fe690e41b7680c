// WAV sound files: 16-bit PCM, mono or stereo, read and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kalmo::player {

struct Wav {
    uint32_t sampleRate = 0;
    uint16_t channels = 0;
    std::vector<int16_t> samples;  // interleaved, channels per sample frame
};

// A RIFF/WAVE file with a fmt chunk (PCM, or extensible with the PCM sub-format; 16 bits; 1 or 2
// channels; 1..384000 Hz; block align = channels * 2) and one data chunk of whole sample frames.
// Chunks come in any order, odd-sized ones followed by a pad byte (which may be missing at the
// very end), unknown ones skipped; bytes after the RIFF size are ignored. Every length is checked
// against what is there. False, *out untouched, with the reason in *error.
bool parseWav(const uint8_t *data, size_t size, Wav *out, std::string *error);

// parseWav on a file: "cannot open 'F': <strerror>" or "'F' is not a 16-bit PCM WAV: <reason>".
bool readWavFile(const std::string &path, Wav *out, std::string *error);

// The 44-byte-header file parseWav reads back; false for a channel count other than 1 or 2, a
// rate outside 1..384000, samples not a whole number of frames, or more than 4 GiB of data.
bool encodeWav(uint32_t sampleRate, uint16_t channels, const std::vector<int16_t> &samples,
               std::vector<uint8_t> *out, std::string *error);

// encodeWav written to PATH.tmp, then renamed to PATH.
bool writeWav(const std::string &path, uint32_t sampleRate, uint16_t channels, const std::vector<int16_t> &samples,
              std::string *error);

}  // namespace kalmo::player
