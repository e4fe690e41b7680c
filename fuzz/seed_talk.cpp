// Writes a starting corpus for fuzz_talk into the directory given: downlink streams of G.726
// voice frames in audio packets, with payload 0, garbage and a damaged length among them, under
// piece plans that cut them in tags, headers and payloads.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "streamgen/stream_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A voice frame of 2-bit G.726 codes: codec 3, 2 bits, payload in 16-bit words, 0, the codes.
Bytes voiceFrame(size_t codeBytes, uint8_t seed) {
    Bytes f{3, 2, static_cast<uint8_t>(codeBytes / 2), 0};
    for (size_t i = 0; i < codeBytes; ++i) f.push_back(static_cast<uint8_t>(seed + i * 37));
    return f;
}

Bytes downlink(int packets, bool damaged) {
    Bytes s;
    for (int k = 0; k < packets; ++k) {
        Bytes payload;
        const int frames = 1 + k % 3;
        for (int f = 0; f < frames; ++f) {
            const Bytes frame = voiceFrame(40, static_cast<uint8_t>(k * 3 + f));
            payload.insert(payload.end(), frame.begin(), frame.end());
        }
        kalmo::streamgen::appendAudioPacket(s, '0', k == 2 ? 5 : 2, 44, payload.data(), payload.size(),
                                            frames == 1 && k % 2 == 0);
        if (k % 4 == 3) s.insert(s.end(), 7, 0xA5);
    }
    if (damaged) {
        const uint8_t bad[8] = {'0', '2', 'w', 'b', 0, 0, 0xFF, 0xFF};
        s.insert(s.end(), bad, bad + 8);
    }
    return s;
}

// The plan header: piece count byte, then size (16-bit) and stamp byte per piece.
Bytes plan(const std::vector<uint16_t> &sizes) {
    Bytes h{static_cast<uint8_t>(sizes.size() - 1)};
    for (size_t i = 0; i < sizes.size(); ++i) {
        h.push_back(static_cast<uint8_t>(sizes[i]));
        h.push_back(static_cast<uint8_t>(sizes[i] >> 8));
        h.push_back(static_cast<uint8_t>(i * 17));
    }
    return h;
}

bool write(const std::string &dir, const std::string &name, const Bytes &header, const Bytes &body) {
    Bytes all = header;
    all.insert(all.end(), body.begin(), body.end());
    std::FILE *f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(all.data(), 1, all.size(), f) == all.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const bool ok = write(dir, "whole", plan({4096}), downlink(12, false)) &&
                    write(dir, "pieces", plan({3, 50, 7, 130}), downlink(12, false)) &&
                    write(dir, "bytes", plan({1}), downlink(4, false)) &&
                    write(dir, "damaged", plan({100, 9}), downlink(6, true));
    return ok ? 0 : 1;
}
