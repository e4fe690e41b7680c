// Writes a starting corpus for fuzz_player_input into the directory given: tagged-frame files
// (two channels with audio and garbage, one cut short), WAV files (mono, stereo with an odd extra
// chunk before fmt), --do and --size arguments, and a list of saved file names.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "byte_order.h"
#include "file_io.h"
#include "streamgen/stream_writer.h"
#include "wav_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns an empty vector when the generator fails, which main() takes as an error. The cut needs
// a stream of at least 50 bytes, since the subtraction is unsigned.
Bytes frameFile(bool cut) {
    kalmo::streamgen::SyntheticOptions options;
    options.channels = 2;
    options.frames = 12;
    options.gop = 4;
    options.audioEvery = 2;
    options.minPicture = 8;
    options.maxPicture = 200;
    Bytes out;
    if (!kalmo::streamgen::makeSyntheticStream(options, out)) return {};
    if (cut) out.resize(out.size() - 50);
    return out;
}

Bytes wav(uint16_t channels, bool oddChunk) {
    std::vector<int16_t> samples;
    // Mono climbs from 0 to 28500. Stereo has 40 values and passes the 16-bit limit at k = 22,
    // where 33000 becomes -32536, so it holds both signs.
    for (int k = 0; k < 20 * channels; ++k) samples.push_back(static_cast<int16_t>(k * 1500));
    Bytes file;
    if (!kalmo::player::encodeWav(8000, channels, samples, &file, nullptr)) return {};
    if (oddChunk) {
        // The chunk states a length of 3, and the fourth data byte is the padding RIFF wants after
        // an odd length. Offset 12 is just behind the "WAVE" mark.
        const uint8_t list[] = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
        file.insert(file.begin() + 12, list, list + sizeof list);
        // The RIFF length counts everything after the first 8 bytes, so it must be rewritten once
        // the insertion has made the file 12 bytes longer.
        kalmo::player::putLe32(file.data() + 4, static_cast<uint32_t>(file.size() - 8));
    }
    return file;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::pair<const char *, Bytes> seeds[] = {
        {"frames", frameFile(false)},
        {"frames-cut", frameFile(true)},
        {"mono.wav", wav(1, false)},
        {"stereo.wav", wav(2, true)},
        {"do-seek", text("2.5:seek=time:12:34:56")},
        {"do-rate", text("10:rate=-3")},
        {"do-frame", text("0.125:seek=frame:250")},
        {"size", text("1280x720")},
        {"names", text("ch00_t00001000.png\ndesktop_t00000000.bmp\nsummary.json\n<b>&.wav")},
    };
    for (const auto &[name, bytes] : seeds) {
        std::string error;
        // An empty seed means its builder failed; it is caught before the write, so the message
        // then carries no error text.
        if (bytes.empty() || !kalmo::player::writeFileAtomically(std::string(argv[1]) + "/" + name, bytes.data(),
                                                                 bytes.size(), &error)) {
            std::fprintf(stderr, "%s: %s %s\n", argv[0], name, error.c_str());
            return 1;
        }
    }
    return 0;
}
