// Writes a starting corpus for fuzz_input: small synthetic streams made by the stream generator,
// fed raw, as separated frames and mixed with control calls, for every stream type.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_input_format.h"
#include "streamgen/stream_writer.h"

namespace fi = kalmo::fuzzinput;
namespace sg = kalmo::streamgen;

namespace {

using Bytes = std::vector<uint8_t>;

// Collects one corpus file in m_bytes as chunks, each an action byte followed by its data.
// finish() works on a copy, so the collected chunks stay as they are.
class Input {
public:
    void chunk(uint8_t actionByte, const uint8_t *data, size_t size) {
        // The separator goes in front of each chunk but the first, so none stands between the last
        // chunk and the bytes finish() adds. A first chunk of size 0 still leaves its action byte,
        // so the next one is separated too.
        if (!m_bytes.empty()) m_bytes.insert(m_bytes.end(), fi::kSeparator, fi::kSeparator + sizeof fi::kSeparator);
        m_bytes.push_back(actionByte);
        m_bytes.insert(m_bytes.end(), data, data + size);
    }
    // Passing the address of a parameter works because chunk() copies the byte before it returns.
    void control(fi::Control op, uint8_t arg) { chunk(fi::actionByte(fi::kControl, op), &arg, 1); }
    Bytes finish(uint8_t subTypeIndex, uint8_t channels, uint8_t streamTypeIndex) const {
        Bytes out = m_bytes;
        out.insert(out.end(), {subTypeIndex, channels, streamTypeIndex});
        return out;
    }

private:
    Bytes m_bytes;
};

Bytes smallStream(uint64_t seed, uint32_t channels) {
    sg::SyntheticOptions options;
    options.frames = 12;
    options.channels = channels;
    options.seed = seed;
    options.gop = 5;
    options.minPicture = 16;
    options.maxPicture = 600;
    options.maxExtension = 8;
    options.maxGarbage = 5;
    options.audioEvery = 2;
    Bytes stream;
    sg::makeSyntheticStream(options, stream);
    return stream;
}

// The stream in raw chunks of up to chunkBytes, with a control call between some of them.
Input rawInput(const Bytes &stream, size_t chunkBytes, bool withControls) {
    Input input;
    size_t n = 0;
    // n counts chunks while pos counts bytes. A 1500-byte stream with chunkBytes 700 gives chunks
    // of 700, 700 and 100, and an empty stream gives none. chunkBytes must not be 0, or pos would
    // never advance.
    for (size_t pos = 0; pos < stream.size(); pos += chunkBytes, ++n) {
        size_t size = std::min(chunkBytes, stream.size() - pos);
        input.chunk(fi::actionByte(fi::kRaw, 0), stream.data() + pos, size);
        // Controls follow chunks 2, 5, 8 and so on. As 3 and 8 share no factor, n % 8 runs through
        // 2, 5, 0, 3, 6, 1, 4, 7, so 24 chunks reach all eight values.
        if (withControls && n % 3 == 2) input.control(static_cast<fi::Control>(n % 8), static_cast<uint8_t>(n));
    }
    return input;
}

Input taggedInput(const Bytes &stream) {
    Input input;
    for (const sg::FrameView &frame : sg::splitFrames(stream.data(), stream.size())) {
        uint8_t kind = frame.kind == sg::FrameKind::Key ? 0 : frame.kind == sg::FrameKind::Other ? 1 : 2;
        // The tag byte keeps two bits of the digit: '3' gives 3, '4' wraps to 0. It has to lead
        // the body, ahead of the frame's own bytes.
        Bytes body{static_cast<uint8_t>((frame.firstByte - '0') & 3)};
        body.insert(body.end(), stream.begin() + static_cast<std::ptrdiff_t>(frame.offset),
                    stream.begin() + static_cast<std::ptrdiff_t>(frame.offset + frame.length));
        input.chunk(fi::actionByte(fi::kTagged, kind), body.data(), body.size());
    }
    // A region message as tag low byte 1, then mask (channel 1), columns 4..7, rows 8..11.
    Bytes region{1, 0x02, 0, 0, 0, 4, 7, 0, 7, 8, 0, 11, 11};
    input.chunk(fi::actionByte(fi::kTagged, 3), region.data(), region.size());
    return input;
}

bool writeSeed(const std::string &dir, const std::string &name, const Bytes &bytes) {
    std::string path = dir + "/" + name;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The close comes first in the test so that it runs even after a short write; its result
    // counts because buffered bytes may fail to reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_input_seeds DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    int written = 0;
    for (uint8_t type = 0; type < fi::kStreamTypeCount; ++type) {
        Bytes one = smallStream(type + 1u, 1);
        Bytes four = smallStream(type + 11u, 4);
        uint8_t sub = type % fi::kSubTypeCount;
        std::string t = std::to_string(type);
        // The chain stops at the first failed write, and files written before it stay in the
        // directory.
        bool ok = writeSeed(dir, "raw-" + t, rawInput(one, 700, false).finish(sub, 0x01, type)) &&
                  writeSeed(dir, "raw-controls-" + t,
                            rawInput(one, 301, true).finish(sub, 0x01 | fi::kOpenSound, type)) &&
                  writeSeed(dir, "tagged-" + t, taggedInput(four).finish(0, 0x0F, type)) &&
                  writeSeed(dir, "edge-" + t,
                            rawInput(four, 197, true).finish(sub, 0x03 | fi::kStartChannel32 | fi::kBufferingDeep,
                                                            type));
        if (!ok) {
            std::fprintf(stderr, "fuzz_input_seeds: cannot write into %s\n", dir.c_str());
            return 1;
        }
        written += 4;
    }
    std::printf("fuzz_input_seeds: %d seeds in %s\n", written, dir.c_str());
    return 0;
}
