// Writes a starting corpus for fuzz_player_input into the directory given: tagged-frame files
// (two channels with audio and garbage, one cut short), WAV files (mono, stereo with an odd extra
// chunk before fmt), --do and --size arguments, and a list of saved file names.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "streamgen/stream_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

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

void le16(Bytes &out, uint32_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void le32(Bytes &out, uint32_t v) {
    le16(out, v);
    le16(out, v >> 16);
}

Bytes wav(uint16_t channels, bool extraChunk) {
    Bytes body = {'W', 'A', 'V', 'E'};
    if (extraChunk) body.insert(body.end(), {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0});
    body.insert(body.end(), {'f', 'm', 't', ' ', 16, 0, 0, 0});
    le16(body, 1);
    le16(body, channels);
    le32(body, 8000);
    le32(body, 8000u * channels * 2);
    le16(body, channels * 2u);
    le16(body, 16);
    body.insert(body.end(), {'d', 'a', 't', 'a'});
    le32(body, 40);
    for (int k = 0; k < 20; ++k) le16(body, static_cast<uint32_t>(k * 1500));
    Bytes file = {'R', 'I', 'F', 'F'};
    le32(file, static_cast<uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

Bytes text(const char *s) { return Bytes(s, s + std::string(s).size()); }

bool write(const std::string &dir, const std::string &name, const Bytes &bytes) {
    if (bytes.empty()) return false;
    std::FILE *f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const bool ok = write(dir, "frames", frameFile(false)) && write(dir, "frames-cut", frameFile(true)) &&
                    write(dir, "mono.wav", wav(1, false)) && write(dir, "stereo.wav", wav(2, true)) &&
                    write(dir, "do-seek", text("2.5:seek=time:12:34:56")) && write(dir, "do-rate", text("10:rate=-3")) &&
                    write(dir, "do-frame", text("0.125:seek=frame:250")) && write(dir, "size", text("1280x720")) &&
                    write(dir, "names", text("ch00_t00001000.png\ndesktop_t00000000.bmp\nsummary.json\n<b>&.wav"));
    return ok ? 0 : 1;
}
