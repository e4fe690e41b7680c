// Writes a starting corpus for fuzz_h264: short H.264 sequences from the stream generator
// (CIF and a small size, key frames, predicted pictures, slices, a mid-GOP start), laid out as
// fuzz_h264_format.h describes, with both length widths and every op bit in use.
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_h264_format.h"
#include "streamgen/streamgen.h"

namespace fh = kalmo::fuzzh264;
namespace sg = kalmo::streamgen;

namespace {

using Bytes = std::vector<uint8_t>;

struct Seed {
    const char *name;
    int32_t width, height, frames, gop, slices, skip;
    bool threeByteLengths;
};

// Small pictures and a low rate, so each seed stays well under the fuzzer's input size limit.
const Seed kSeeds[] = {
    {"cif-gop3", 352, 288, 6, 3, 1, 0, false},
    {"cif-slices-3byte", 352, 288, 5, 5, 4, 0, true},
    {"cif-mid-gop", 352, 288, 8, 4, 1, 2, false},
    {"small-intra-3byte", 96, 64, 6, 1, 1, 0, true},
    {"small-gop4", 96, 64, 12, 4, 2, 0, false},
};

Bytes layout(const std::vector<sg::AccessUnit> &units, bool threeByteLengths) {
    Bytes out;
    const size_t lengthBytes = threeByteLengths ? 3 : 2;
    for (size_t k = 0; k < units.size(); ++k) {
        const Bytes &unit = units[k].bytes;
        out.push_back(static_cast<uint8_t>(k % 8));  // every combination of the op bits
        for (size_t i = 0; i < lengthBytes; ++i) out.push_back(static_cast<uint8_t>(unit.size() >> (8 * i)));
        out.insert(out.end(), unit.begin(), unit.end());
    }
    out.push_back(threeByteLengths ? fh::kThreeByteLengths : 0);
    return out;
}

bool writeSeed(const std::string &dir, const std::string &name, const Bytes &bytes) {
    const std::string path = dir + "/" + name;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_h264_seeds CORPUS_DIR\n");
        return 2;
    }
    for (const Seed &s : kSeeds) {
        sg::VideoOptions options;
        options.width = s.width;
        options.height = s.height;
        options.frames = s.frames;
        options.gop = s.gop;
        options.slices = s.slices;
        options.skipFrames = s.skip;
        options.bitrateKbps = 150;
        std::vector<sg::AccessUnit> units;
        std::string error;
        if (!sg::EncodeH264(options, &units, &error)) {
            std::fprintf(stderr, "fuzz_h264_seeds: %s: %s\n", s.name, error.c_str());
            return 1;
        }
        if (!s.threeByteLengths) {
            for (const sg::AccessUnit &u : units) {
                if (u.bytes.size() > 0xFFFF) {
                    std::fprintf(stderr, "fuzz_h264_seeds: %s: a unit exceeds two-byte lengths\n", s.name);
                    return 1;
                }
            }
        }
        if (!writeSeed(argv[1], s.name, layout(units, s.threeByteLengths))) {
            std::fprintf(stderr, "fuzz_h264_seeds: cannot write into %s\n", argv[1]);
            return 1;
        }
    }
    return 0;
}
