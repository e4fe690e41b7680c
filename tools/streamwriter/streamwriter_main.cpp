// kalmo-streamwriter: writes a recorder stream file, synthetic or from an Annex-B H.264 file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "streamwriter/stream_writer.h"

namespace sw = kalmo::streamwriter;

namespace {

// Printed only after parseArguments fails. There is no separate help option: "--help" is rejected
// like an unknown name, so it also ends here, with exit status 2.
void usage() {
    std::fprintf(stderr,
                 "usage: kalmo-streamwriter (--synthetic FRAMES | --h264 FILE) -o OUT [options]\n"
                 "  --synthetic FRAMES  FRAMES video frames of pseudo-random bytes (2..60 KB each)\n"
                 "  --h264 FILE         one video frame per access unit of an Annex-B H.264 file\n"
                 "  -o OUT              stream file to write\n"
                 "  --channels N        interleave N channels, characters '0' upward (1..17, default 1)\n"
                 "  --seed N            pseudo-random seed (default 1)\n"
                 "  --gop N             synthetic: key frame every N frames of a channel (default 25)\n"
                 "  --garbage N         up to N garbage bytes after each frame (default 7)\n"
                 "  --audio-every N     a G.711 packet after every N-th frame of a channel, 0 = none (default 3)\n"
                 "  --interval-us N     timestamp step between frames of a channel (default 40000)\n");
}

// Base 0 lets strtoull choose the radix from the prefix, so "25" gives 25, "0x10" gives 16 and
// "010" gives 8. A leading minus is refused up front because strtoull would accept it and wrap the
// result to a large unsigned value. On failure *value is left untouched.
bool parseNumber(const char *text, uint64_t max, uint64_t *value) {
    if (text == nullptr || *text == '\0' || *text == '-') return false;
    // strtoull sets errno on overflow but never clears it, so a stale value from an earlier call
    // would look like a range error.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    // The end check rejects trailing text such as "25x", and also text with no digits, where end
    // still points at the start.
    if (errno != 0 || *end != '\0' || v > max) return false;
    *value = v;
    return true;
}

// Replaces the contents of bytes. An empty file counts as a successful read and yields an empty
// vector.
bool readFile(const std::string &path, std::vector<uint8_t> &bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing before the test flushes buffered data, so a late write error still shows in the
    // stream state. A failed open also sets that state and turns the write into a no-op, so the
    // single check below covers open, write and close.
    out.close();
    return static_cast<bool>(out);
}

struct Arguments {
    // Records that --synthetic was given, separately from the frame count, so "--synthetic 0"
    // still selects this mode.
    bool synthetic = false;
    std::string h264Path;
    std::string outPath;
    sw::SyntheticOptions options;
};

// Parses one "--name value" pair into args; false for an unknown name or a bad value.
bool parseOption(const std::string &name, const char *value, Arguments &args) {
    uint64_t n = 0;
    if (name == "-o") {
        if (value == nullptr) return false;
        args.outPath = value;
        return true;
    }
    if (name == "--h264") {
        if (value == nullptr) return false;
        args.h264Path = value;
        return true;
    }
    // The path options must be handled before this point, since every remaining value has to be a
    // number. A missing value arrives as null and is refused by parseNumber. The UINT32_MAX bound
    // makes the narrowing cast below lossless.
    if (!parseNumber(value, UINT32_MAX, &n)) return false;
    uint32_t v = static_cast<uint32_t>(n);
    if (name == "--synthetic") {
        args.synthetic = true;
        args.options.frames = v;
    } else if (name == "--channels") {
        // Only the 32-bit limit is enforced during parsing. A value such as 40 is stored here, and
        // main relies on the stream builders returning false for options out of range.
        args.options.channels = v;
    } else if (name == "--seed") {
        args.options.seed = v;
    } else if (name == "--gop") {
        args.options.gop = v;
    } else if (name == "--garbage") {
        args.options.maxGarbage = v;
    } else if (name == "--audio-every") {
        args.options.audioEvery = v;
    } else if (name == "--interval-us") {
        args.options.frameIntervalUs = v;
    } else {
        return false;
    }
    return true;
}

bool parseArguments(int argc, char **argv, Arguments &args) {
    // Every option takes exactly one value, so arguments are consumed in pairs; adding a flag
    // without a value would shift all later pairs. A repeated option overwrites the earlier one:
    // "--seed 1 --seed 2" leaves 2.
    for (int i = 1; i < argc; i += 2) {
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!parseOption(argv[i], value, args)) {
            std::fprintf(stderr, "kalmo-streamwriter: bad option or value: %s %s\n", argv[i], value ? value : "");
            return false;
        }
    }
    // The two sides are equal when both modes or neither were given, so one comparison rejects
    // both cases. An empty --h264 path counts as not given.
    if (args.synthetic == !args.h264Path.empty() || args.outPath.empty()) {
        std::fprintf(stderr, "kalmo-streamwriter: give exactly one of --synthetic and --h264, and -o\n");
        return false;
    }
    return true;
}

}  // namespace

// Exit status 2 means rejected arguments or synthetic options; 1 means a failure to read, convert
// or write. Out-of-range options in --h264 mode also return 1, because makeH264Stream reports them
// the same way as input without an access unit.
int main(int argc, char **argv) {
    Arguments args;
    if (!parseArguments(argc, argv, args)) {
        usage();
        return 2;
    }
    // The whole stream is built in memory before the output is opened, so a failed build leaves an
    // existing output file unchanged.
    std::vector<uint8_t> stream;
    sw::StreamSummary summary;
    if (args.synthetic) {
        if (!sw::makeSyntheticStream(args.options, stream, &summary)) {
            std::fprintf(stderr, "kalmo-streamwriter: options out of range\n");
            return 2;
        }
    } else {
        std::vector<uint8_t> annexB;
        if (!readFile(args.h264Path, annexB)) {
            std::fprintf(stderr, "kalmo-streamwriter: cannot read %s: %s\n", args.h264Path.c_str(), std::strerror(errno));
            return 1;
        }
        if (!sw::makeH264Stream(annexB.data(), annexB.size(), args.options, stream, &summary)) {
            std::fprintf(stderr, "kalmo-streamwriter: %s holds no H.264 access unit (or options out of range)\n",
                         args.h264Path.c_str());
            return 1;
        }
    }
    if (!writeFile(args.outPath, stream)) {
        std::fprintf(stderr, "kalmo-streamwriter: cannot write %s\n", args.outPath.c_str());
        return 1;
    }
    std::printf("wrote %s: %llu bytes, %llu video frames (%llu key), %llu audio packets (%llu frames), "
                "%llu garbage bytes\n",
                args.outPath.c_str(), static_cast<unsigned long long>(summary.bytes),
                static_cast<unsigned long long>(summary.videoFrames),
                static_cast<unsigned long long>(summary.keyFrames),
                static_cast<unsigned long long>(summary.audioPackets),
                static_cast<unsigned long long>(summary.audioFrames),
                static_cast<unsigned long long>(summary.garbageBytes));
    // Oversized frames are already in the written file at this point; the warning does not change
    // the exit status, which stays 0.
    if (summary.oversizedFrames != 0) {
        std::fprintf(stderr, "kalmo-streamwriter: warning: %llu frames exceed 512000 bytes; readers drop them\n",
                     static_cast<unsigned long long>(summary.oversizedFrames));
    }
    return 0;
}
