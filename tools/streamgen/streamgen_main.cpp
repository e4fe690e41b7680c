// kalmo-streamgen: writes a recorder stream file (or plain H.264) of encoded moving pictures,
// of pseudo-random frames, or framed from an Annex-B H.264 file; or a recording file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "streamgen/recording.h"
#include "streamgen/streamgen.h"

namespace sg = kalmo::streamgen;

namespace {

// The whole text is passed as the fprintf format string, so a percent sign added to it must be
// doubled. The defaults it quotes are typed by hand; those that depend on the mode come from
// finishArguments and finishRecording and have to be changed in both places.
void usage() {
    std::fprintf(stderr,
                 "usage: kalmo-streamgen [--synthetic FRAMES | --h264 FILE] -o OUT [options]\n"
                 "       kalmo-streamgen --recording OUT [options]\n"
                 "Without a mode: moving pictures encoded to H.264, one video frame per access unit.\n"
                 "  --size WxH          any even size, or cif (352x288), d1 (704x576), 1080p (default cif)\n"
                 "  --fps N             frame rate, also sets the timestamp step (default 25)\n"
                 "  --frames N          frames to encode (default 50)\n"
                 "  --gop N             key frame every N frames, 1 = all intra (default 25)\n"
                 "  --profile P         baseline, main or high (default baseline)\n"
                 "  --bitrate KBPS      average bit rate; 0 = constant quality (default 0)\n"
                 "  --slices N          slices per picture (default 1)\n"
                 "  --skip N            drop the first N encoded frames (default 0)\n"
                 "  --segments LIST     WxH:FRAMES,... encoded one after another (size changes)\n"
                 "  --channel C         channel character '0'..'P' (default 0)\n"
                 "  --ext N             extension block bytes per video frame (default 0)\n"
                 "  --damage RATE       share of pictures with flipped bytes, 0..1 (default 0)\n"
                 "  --truncate RATE     share of pictures cut to half, 0..1 (default 0)\n"
                 "  --raw               write the plain Annex-B access units instead of frames\n"
                 "All modes:\n"
                 "  --seed N            picture content and pseudo-random choices (default 1)\n"
                 "  --start-ts US       timestamp of the first frame (default 0)\n"
                 "  --interval-us N     timestamp step (default 1000000 / fps, or 40000)\n"
                 "  --audio N           a G.711 packet after every N-th video frame, 0 = none\n"
                 "                      (default 0; --synthetic and --h264: 3)\n"
                 "  --voice             encoding modes: the packets hold mu-law voice frames of a tone\n"
                 "  --voice-codec N     the same in codec kind N: 5 mu-law, 2 G.726 32 kbit/s, 3 IMA ADPCM\n"
                 "  --garbage N         up to N garbage bytes after each frame (default 0; else 7)\n"
                 "--synthetic FRAMES: pseudo-random pictures of 2..60 KB; --h264 FILE: an Annex-B file.\n"
                 "  --channels N        interleave N channels, characters '0' upward (1..17, default 1)\n"
                 "  --gop N             synthetic: key frame every N frames of a channel (default 25)\n"
                 "  --audio-every N     the same as --audio\n"
                 "--recording OUT: a recording file, 512-byte header then the encoded channels' frames;\n"
                 "  the encoding options above apply (not --raw, --segments); --channel is the first channel.\n"
                 "  --channels N        channels 1..4, each its own pictures (seed + channel) (default 1)\n"
                 "  --layout a|b        header: a device model header, b a recording description (default b)\n"
                 "  --model ROW         a: row of the device model table, 0..54 (default 0)\n"
                 "  --interval-index N  a: frame-interval index, byte 132 (default 0)\n"
                 "  --ntsc              a: standard byte '1' instead of '0'; b: PAL flag 0\n"
                 "  --standard-code N   b: video standard code, byte 36 (default 1)\n"
                 "  --start DATE        YYYY-MM-DDThh:mm:ss, 2000..2099: first frame's date-time, and b's\n"
                 "                      start time (default 2026-01-01T00:00:00)\n"
                 "  --end DATE          b: end time (default start + the last frame's offset)\n"
                 "  --rate-code N       b: frame-rate byte of every stream entry (default 0)\n"
                 "  --resolution N      b: resolution index of every stream entry (default 0)\n"
                 "  --key-times F       key-frame time in the head: none, short (extension length and byte\n"
                 "                      14) or full (over the length fields; such files are for reader\n"
                 "                      tests only) (default short with --layout a, else none)\n"
                 "  --region C:X1,Y1,X2,Y2  region record of channel C (0..3; b: not 1); repeatable\n"
                 "  --lead N            N bytes 0x80..0xFF between header and first frame (default 0)\n"
                 "  --broken LIST       pictures N,M,... (stream order) whose tag is broken\n"
                 "  --broken-rate RATE  share of pictures whose tag is broken, 0..1 (default 0)\n"
                 "  --oversized LIST    pictures N,M,... padded to a payload of 512001 bytes\n"
                 "  --cut-last N        the file ends N bytes into the last video frame (0: half of it)\n");
}

// Base 0 lets strtoull choose the base from the prefix, so "0x10" is 16 and "010" is octal 8. The
// value is stored only on success, so a caller's number survives a bad text. A null text, which
// stands for an option at the end of the command line, fails here, so callers need no check of
// their own.
bool parseNumber(const char *text, uint64_t max, uint64_t *value) {
    if (text == nullptr || *text == '\0' || *text == '-') return false;
    // strtoull reports overflow only through errno and does not clear it on success, so an older
    // error would otherwise reject a good number.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    // The end pointer must reach the terminator, which rejects trailing text such as "25fps" as
    // well as text with no digits, where end stays at the start.
    if (errno != 0 || *end != '\0' || v > max) return false;
    *value = v;
    return true;
}

bool parseRate(const char *text, double *value) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    double v = std::strtod(text, &end);
    // The range test is written as a negated "inside" test so that NaN, which strtod accepts as
    // text, fails too: both comparisons are false for it. "v < 0 || v > 1" would let it through.
    if (*end != '\0' || !(v >= 0 && v <= 1)) return false;
    *value = v;
    return true;
}

// "WxH" or a name; both sides even and positive.
bool parseSize(const std::string &text, int32_t *width, int32_t *height) {
    struct Named {
        const char *name;
        int32_t width, height;
    } const names[] = {{"cif", 352, 288}, {"d1", 704, 576}, {"1080p", 1920, 1080}};
    // Names are tried first because the general form splits at an 'x', which "cif", "d1" and
    // "1080p" do not contain.
    for (const Named &n : names) {
        if (text == n.name) {
            *width = n.width;
            *height = n.height;
            return true;
        }
    }
    // The split is at the first 'x', so "640x480" gives "640" and "480". A hexadecimal width
    // cannot be written: "0x160x288" splits into "0" and "160x288", and the second part fails as a
    // number. Each side may be at most 8192, which keeps the casts to int32_t below exact.
    size_t x = text.find('x');
    uint64_t w = 0, h = 0;
    if (x == std::string::npos || !parseNumber(text.substr(0, x).c_str(), 8192, &w) ||
        !parseNumber(text.substr(x + 1).c_str(), 8192, &h)) {
        return false;
    }
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    return true;
}

// "WxH:FRAMES,..." into copies of base with size and frame count replaced.
bool parseSegments(const std::string &text, const sg::VideoOptions &base, std::vector<sg::VideoOptions> *out) {
    // The output is emptied before base is read, so base must not be an element of it. After a
    // failure the vector may hold the segments parsed before the bad one, and the caller must not
    // use it.
    out->clear();
    size_t pos = 0;
    // The condition is "<=" so that a trailing comma is an error: in "cif:50," the next position
    // equals the length, the item is empty, has no colon and fails. With "<" the loop would end
    // and accept the list.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        // For "cif:50,d1:25" the comma is at 6, so the first item is the 6 characters "cif:50" and
        // the next search starts at 7. The last item has no comma and runs to the end of the text.
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t colon = item.find(':');
        // Each segment starts from a fresh copy of base, so options such as bit rate and profile
        // are shared while nothing carries over from the segment before.
        sg::VideoOptions segment = base;
        uint64_t frames = 0;
        if (colon == std::string::npos || !parseSize(item.substr(0, colon), &segment.width, &segment.height) ||
            !parseNumber(item.substr(colon + 1).c_str(), INT32_MAX, &frames)) {
            return false;
        }
        segment.frames = static_cast<int32_t>(frames);
        out->push_back(segment);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return !out->empty();
}

bool readFile(const std::string &path, std::vector<uint8_t> &bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Stream buffer iterators read raw bytes; formatted reading with istream_iterator would skip
    // bytes that look like white space and corrupt the data.
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered data, so a late failure such as a full disk reaches the stream
    // state before it is tested. If the file could not be opened, the state is already failed, the
    // write does nothing and the result is false.
    out.close();
    return static_cast<bool>(out);
}

// Encode is the mode when no mode option is given. The other three are set by --synthetic, --h264
// and --recording while the options are parsed.
enum class Mode { Encode, Synthetic, H264File, Recording };

// Options are collected here in whatever order they are given, and finishArguments then completes
// them. The optional fields keep "not given" apart from an explicit value, which matters where
// zero is a real choice: --audio 0 turns audio off in --synthetic mode, while leaving it out gives
// 3.
struct Arguments {
    Mode mode = Mode::Encode;
    std::string h264Path;
    std::string outPath;
    std::string segments;
    bool raw = false;
    sg::VideoOptions video;
    sg::FramingOptions framing;
    sg::SyntheticOptions synthetic;  // also the options of --h264
    sg::RecordingOptions recording;  // its framing is taken from framing when done
    std::optional<sg::KeyFrameTime> keyTimes;
    // Held here rather than in the recording options because the stream entries they go into
    // depend on --channels and --channel, which may come later on the command line.
    std::optional<uint8_t> rateCode, resolution;
    bool ntsc = false;
    // Options whose default depends on the mode.
    std::optional<uint32_t> audioEvery, maxGarbage, intervalUs;
    std::optional<uint64_t> seed;
};

// "YYYY-MM-DDThh:mm:ss" (or a space or comma for the T), year 2000..2099; the date is checked
// where it is used.
bool parseDateTime(const char *text, sg::DateTimeBytes *out) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char separator = 0;
    int used = 0;
    // %n stores how many characters were consumed and does not count as a conversion, so a full
    // match returns 7: six numbers and the separator. "2026-01-01T00:00:00" leaves used at 19,
    // where the terminator must be. The count is tested first, because used is set only when
    // everything before it matched.
    if (text == nullptr || std::sscanf(text, "%4u-%2u-%2u%c%2u:%2u:%2u%n", &year, &month, &day, &separator, &hour,
                                       &minute, &second, &used) != 7 ||
        text[used] != '\0' || (separator != 'T' && separator != ' ' && separator != ',') || year < 2000 ||
        year > 2099) {
        return false;
    }
    *out = {uint8_t(year - 2000), uint8_t(month), uint8_t(day), uint8_t(hour), uint8_t(minute), uint8_t(second)};
    return true;
}

// "N,M,..." of numbers up to UINT32_MAX.
bool parseList(const char *text, std::vector<uint32_t> *out) {
    if (text == nullptr) return false;
    // Clearing first means that a repeated --broken or --oversized replaces the earlier list,
    // unlike --region, which adds a record each time.
    out->clear();
    std::string list = text;
    size_t pos = 0;
    // The loop ends only by returning: true after the item without a following comma, false at the
    // first bad number. "3,7" yields 3, then 7 from position 2. An empty item is a bad number, so
    // "", "3," and "3,,7" all fail, possibly with some numbers already in the output.
    for (;;) {
        size_t comma = list.find(',', pos);
        uint64_t n = 0;
        if (!parseNumber(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos).c_str(),
                         UINT32_MAX, &n)) {
            return false;
        }
        out->push_back(static_cast<uint32_t>(n));
        if (comma == std::string::npos) return true;
        pos = comma + 1;
    }
}

// "C:X1,Y1,X2,Y2": channel, first column and row, second column and row.
bool parseRegion(const char *text, sg::RegionRecord *out) {
    unsigned v[5] = {};
    int used = 0;
    // As in parseDateTime, used is valid only once all five conversions have succeeded, so that
    // test has to stay first. The four corner values are stored as bytes; without the limit of
    // 255, a 256 would turn into 0.
    if (text == nullptr || std::sscanf(text, "%u:%u,%u,%u,%u%n", &v[0], &v[1], &v[2], &v[3], &v[4], &used) != 5 ||
        text[used] != '\0' || v[1] > 255 || v[2] > 255 || v[3] > 255 || v[4] > 255) {
        return false;
    }
    *out = {v[0], uint8_t(v[1]), uint8_t(v[2]), uint8_t(v[3]), uint8_t(v[4])};
    return true;
}

// The result has two parts. known tells whether the name belongs to this group, and the return
// value tells whether its value was good. A recognised name with a bad value thus returns false
// with known still true, which stops parseOption from trying other groups. known is reset only at
// the end, so each branch must return.
bool parseRecordingOption(const std::string &name, const char *value, Arguments &args, bool *known) {
    *known = true;
    sg::RecordingOptions &r = args.recording;
    uint64_t n = 0;
    if (name == "--recording") {
        if (value == nullptr) return false;
        args.mode = Mode::Recording;
        args.outPath = value;
        return true;
    }
    if (name == "--layout") {
        if (value == nullptr || (std::strcmp(value, "a") != 0 && std::strcmp(value, "b") != 0)) return false;
        r.layout = value[0] == 'a' ? sg::HeaderLayout::Device : sg::HeaderLayout::Description;
        return true;
    }
    if (name == "--key-times") {
        if (value == nullptr) return false;
        const std::string form = value;
        if (form != "none" && form != "short" && form != "full") return false;
        // Stored as an optional in args, not in the framing, because the default depends on
        // --layout, which may follow; finishRecording settles it.
        args.keyTimes = form == "none" ? sg::KeyFrameTime::None
                        : form == "short" ? sg::KeyFrameTime::Short
                                          : sg::KeyFrameTime::Full;
        return true;
    }
    // The start time goes into the framing options. finishRecording later copies these whole into
    // the recording options, so a value written straight to r.framing here would be lost. The same
    // holds for --broken, --oversized and --broken-rate.
    if (name == "--start") return parseDateTime(value, &args.framing.startTime);
    if (name == "--end") {
        sg::DateTimeBytes end{};
        if (!parseDateTime(value, &end)) return false;
        r.description.end = end;
        return true;
    }
    if (name == "--region") {
        sg::RegionRecord region;
        if (!parseRegion(value, &region)) return false;
        r.regions.push_back(region);
        return true;
    }
    if (name == "--broken") return parseList(value, &args.framing.brokenHeads);
    if (name == "--oversized") return parseList(value, &args.framing.oversized);
    if (name == "--broken-rate") return parseRate(value, &args.framing.brokenHeadRate);
    if (name == "--model" || name == "--lead" || name == "--cut-last") {
        if (!parseNumber(value, UINT32_MAX, &n)) return false;
        if (name == "--model") r.device.modelRow = static_cast<uint32_t>(n);
        if (name == "--lead") r.leadBytes = static_cast<uint32_t>(n);
        if (name == "--cut-last") {
            // A separate flag is needed because 0 is a meaningful length for --cut-last, so the
            // number alone could not tell "--cut-last 0" from the option being absent.
            r.cutLastFrame = true;
            r.lastFrameKeep = static_cast<uint32_t>(n);
        }
        return true;
    }
    if (name == "--interval-index" || name == "--standard-code" || name == "--rate-code" || name == "--resolution") {
        // All four values end up in single bytes, so 256 is refused here instead of being narrowed
        // to 0.
        if (!parseNumber(value, UINT8_MAX, &n)) return false;
        const uint8_t byte = static_cast<uint8_t>(n);
        if (name == "--interval-index") r.device.intervalIndex = byte;
        if (name == "--standard-code") r.description.standardCode = byte;
        if (name == "--rate-code") args.rateCode = byte;
        if (name == "--resolution") args.resolution = byte;
        return true;
    }
    *known = false;
    return false;
}

// Follows the same convention for known as parseRecordingOption: it stays true on every path that
// recognises the name, even when the value is bad.
bool parseVideoOption(const std::string &name, const char *value, Arguments &args, bool *known) {
    *known = true;
    uint64_t n = 0;
    if (name == "--size") return value != nullptr && parseSize(value, &args.video.width, &args.video.height);
    // The segment list is only stored as text. writeEncoded parses it later, when the base options
    // copied into each segment are complete, so "--segments cif:50 --bitrate 500" applies the bit
    // rate as well.
    if (name == "--profile" || name == "--segments") {
        if (value == nullptr) return false;
        (name == "--profile" ? args.video.profile : args.segments) = value;
        return true;
    }
    if (name == "--voice-codec") {
        uint64_t codec = 0;
        if (!parseNumber(value, 5, &codec)) return false;
        // Naming a codec also switches voice audio on, so --voice is not needed beside
        // --voice-codec.
        args.framing.voiceAudio = true;
        args.framing.voiceCodec = static_cast<uint8_t>(codec);
        return true;
    }
    if (name == "--damage") return parseRate(value, &args.framing.damageRate);
    if (name == "--truncate") return parseRate(value, &args.framing.truncateRate);
    if (name == "--channel") {
        if (value == nullptr || std::strlen(value) != 1) return false;
        args.framing.channel = value[0];
        return true;
    }
    // Maps the plain int32_t options to their fields so that they share one range check and one
    // cast. A null pointer means the name is none of these and the search goes on below.
    int32_t *field = name == "--fps"       ? &args.video.fps
                     : name == "--frames"  ? &args.video.frames
                     : name == "--bitrate" ? &args.video.bitrateKbps
                     : name == "--slices"  ? &args.video.slices
                     : name == "--skip"    ? &args.video.skipFrames
                                           : nullptr;
    if (field != nullptr) {
        if (!parseNumber(value, INT32_MAX, &n)) return false;
        *field = static_cast<int32_t>(n);
        return true;
    }
    if (name == "--ext") {
        if (!parseNumber(value, UINT16_MAX, &n)) return false;
        args.framing.extensionBytes = static_cast<uint16_t>(n);
        return true;
    }
    *known = false;
    return false;
}

// Parses one "--name value" pair into args; false for an unknown name or a bad value.
bool parseOption(const std::string &name, const char *value, Arguments &args) {
    bool known = false;
    // The groups are asked in turn, and the first that knows the name decides the result. Without
    // the known flag, a bad value for "--size" would be offered to the later groups as if the name
    // were unknown.
    bool ok = parseVideoOption(name, value, args, &known);
    if (known) return ok;
    ok = parseRecordingOption(name, value, args, &known);
    if (known) return ok;
    if (name == "-o" || name == "--h264") {
        if (value == nullptr) return false;
        if (name == "-o") args.outPath = value;
        else args.h264Path = value;
        if (name == "--h264") args.mode = Mode::H264File;
        return true;
    }
    uint64_t n = 0;
    // The options that remain all take a number, so it is parsed before the name is checked. Only
    // --start-ts and --seed use 64 bits; the others are limited to 32.
    if (!parseNumber(value, name == "--start-ts" || name == "--seed" ? UINT64_MAX : UINT32_MAX, &n)) return false;
    // Exact for the options limited to 32 bits. The seed and start timestamp may be larger, so
    // their branches must use n and not v.
    uint32_t v = static_cast<uint32_t>(n);
    if (name == "--synthetic") {
        args.mode = Mode::Synthetic;
        args.synthetic.frames = v;
    } else if (name == "--gop") {
        args.synthetic.gop = v;
        // The video field is signed, so larger values are capped: 4294967295 becomes 2147483647
        // instead of a negative number, while the synthetic options keep the full value.
        args.video.gop = static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX));
    } else if (name == "--channels") {
        // This one field also holds the channel count of a recording: finishRecording checks it
        // and writeRecording passes it to the encoder. writeEncoded does not read it.
        args.synthetic.channels = v;
    } else if (name == "--seed") {
        args.seed = n;
    } else if (name == "--start-ts") {
        // Both option sets receive the timestamp because the mode option may come later on the
        // command line, so it is not yet known which set will be used.
        args.framing.startTimestampUs = n;
        args.synthetic.startTimestampUs = n;
    } else if (name == "--interval-us") {
        args.intervalUs = v;
    } else if (name == "--audio" || name == "--audio-every") {
        args.audioEvery = v;
    } else if (name == "--garbage") {
        args.maxGarbage = v;
    } else {
        return false;
    }
    return true;
}

// The recording's options from the framing, channel count and the header settings.
bool finishRecording(Arguments &args) {
    if (args.synthetic.channels < 1 || args.synthetic.channels > sg::kRecordingChannels) {
        std::fprintf(stderr, "kalmo-streamgen: a recording holds 1..4 channels\n");
        return false;
    }
    sg::RecordingOptions &r = args.recording;
    const bool device = r.layout == sg::HeaderLayout::Device;
    // Must be set before the framing is copied on the next line, or the recording would miss it.
    // The default depends on the layout: the short form for the device header, none for the
    // description header.
    args.framing.keyTimes = args.keyTimes.value_or(device ? sg::KeyFrameTime::Short : sg::KeyFrameTime::None);
    r.framing = args.framing;
    // Both headers get the video standard whichever layout is chosen. For --ntsc the device header
    // holds the character '1' and the description header a PAL flag of 0.
    r.device.standard = args.ntsc ? '1' : '0';
    r.description.palFlag = args.ntsc ? 0 : 1;
    // Entries are built only if at least one of the two codes was given; the other then counts as
    // 0. With neither, description.entries is left as it was.
    if (args.rateCode || args.resolution) {
        std::vector<sg::StreamEntry> entries;
        for (uint32_t c = 0; c < args.synthetic.channels; ++c) {
            // Turns the first channel character into a number and counts upward from it. With
            // --channel 2 and two channels, this gives 2 and 3, and the entries below carry 3 and
            // 4 because they count from one.
            const int channel = args.framing.channel - '0' + static_cast<int>(c);
            entries.push_back({static_cast<uint8_t>(channel + 1), args.rateCode.value_or(0), args.resolution.value_or(0)});
        }
        r.description.entries = entries;
    }
    return true;
}

// Fills the mode-dependent defaults and checks what belongs together.
bool finishArguments(Arguments &args) {
    args.synthetic.audioEvery = args.audioEvery.value_or(3);
    args.synthetic.maxGarbage = args.maxGarbage.value_or(7);
    args.synthetic.frameIntervalUs = args.intervalUs.value_or(40000);
    args.synthetic.seed = args.seed.value_or(1);
    args.framing.audioEvery = args.audioEvery.value_or(0);
    args.framing.maxGarbage = args.maxGarbage.value_or(0);
    // The fallback is derived from the frame rate, so it has to be computed after parsing, when
    // --fps is final. An explicit --interval-us takes precedence over it.
    args.framing.frameIntervalUs = args.intervalUs.value_or(sg::FrameIntervalUs(args.video.fps));
    args.framing.seed = args.seed.value_or(1);
    // The picture seed has only 32 bits, so the upper half of a larger seed is dropped: 4294967297
    // gives the pictures seed 1, while the framing options keep the full number.
    args.video.seed = static_cast<uint32_t>(args.seed.value_or(1));
    if (args.outPath.empty()) {
        std::fprintf(stderr, "kalmo-streamgen: -o OUT (or --recording OUT) is missing\n");
        return false;
    }
    // Only writeEncoded reads these two settings, so in other modes they are refused rather than
    // silently ignored.
    if (args.mode != Mode::Encode && (args.raw || !args.segments.empty())) {
        std::fprintf(stderr, "kalmo-streamgen: --raw and --segments need the encoding mode\n");
        return false;
    }
    return args.mode != Mode::Recording || finishRecording(args);
}

bool parseArguments(int argc, char **argv, Arguments &args) {
    int modes = 0, outputs = 0;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        // The three switches without a value are handled before the next argument is fetched.
        // Further down they would swallow the option that follows them. Any new switch of this
        // kind belongs here too.
        if (name == "--raw") {
            args.raw = true;
            continue;
        }
        if (name == "--voice") {
            args.framing.voiceAudio = true;
            continue;
        }
        if (name == "--ntsc") {
            args.ntsc = true;
            continue;
        }
        // Takes the next argument whatever it looks like and moves past it, so "-o --raw" names an
        // output called "--raw". At the end of the command line the value is null, and the parsers
        // turn that into an error.
        const char *value = i + 1 < argc ? argv[++i] : nullptr;
        // Counts occurrences, not different modes, so giving --synthetic twice is also refused.
        // --recording counts here and as an output below, because its value is the output path;
        // combined with -o it makes two outputs and is rejected.
        modes += name == "--synthetic" || name == "--h264" || name == "--recording" ? 1 : 0;
        outputs += name == "-o" || name == "--recording" ? 1 : 0;
        if (!parseOption(name, value, args)) {
            std::fprintf(stderr, "kalmo-streamgen: bad option or value: %s %s\n", name.c_str(), value ? value : "");
            return false;
        }
    }
    if (modes > 1) {
        std::fprintf(stderr, "kalmo-streamgen: give at most one of --synthetic, --h264 and --recording\n");
        return false;
    }
    if (outputs > 1) {
        std::fprintf(stderr, "kalmo-streamgen: give the output once (-o OUT or --recording OUT)\n");
        return false;
    }
    return finishArguments(args);
}

// The counters are cast to unsigned long long so that they match %llu whatever integer type the
// summary uses. The warning goes to stderr, apart from the normal report on stdout.
void printSummary(const std::string &path, const sg::StreamSummary &s) {
    std::printf("wrote %s: %llu bytes, %llu video frames (%llu key), %llu audio packets (%llu frames), "
                "%llu garbage bytes\n",
                path.c_str(), static_cast<unsigned long long>(s.bytes), static_cast<unsigned long long>(s.videoFrames),
                static_cast<unsigned long long>(s.keyFrames), static_cast<unsigned long long>(s.audioPackets),
                static_cast<unsigned long long>(s.audioFrames), static_cast<unsigned long long>(s.garbageBytes));
    if (s.oversizedFrames != 0) {
        std::fprintf(stderr, "kalmo-streamgen: warning: %llu frames exceed 512000 bytes; readers drop them\n",
                     static_cast<unsigned long long>(s.oversizedFrames));
    }
}

// The older modes: pseudo-random frames, or the units of an Annex-B file.
int writeClassic(const Arguments &args) {
    std::vector<uint8_t> stream;
    sg::StreamSummary summary;
    if (args.mode == Mode::Synthetic) {
        if (!sg::makeSyntheticStream(args.synthetic, stream, &summary)) {
            std::fprintf(stderr, "kalmo-streamgen: options out of range\n");
            return 2;
        }
    } else {
        std::vector<uint8_t> annexB;
        if (!readFile(args.h264Path, annexB)) {
            std::fprintf(stderr, "kalmo-streamgen: cannot read %s: %s\n", args.h264Path.c_str(), std::strerror(errno));
            return 1;
        }
        if (!sg::makeH264Stream(annexB.data(), annexB.size(), args.synthetic, stream, &summary)) {
            std::fprintf(stderr, "kalmo-streamgen: %s holds no H.264 access unit (or options out of range)\n",
                         args.h264Path.c_str());
            return 1;
        }
    }
    if (!writeFile(args.outPath, stream)) {
        std::fprintf(stderr, "kalmo-streamgen: cannot write %s\n", args.outPath.c_str());
        return 1;
    }
    printSummary(args.outPath, summary);
    return 0;
}

int writeEncoded(const Arguments &args) {
    // Starts with one entry that parseSegments replaces when a list was given. Without a list, the
    // encoder below is called with args.video directly and this vector is not used.
    std::vector<sg::VideoOptions> segments{args.video};
    if (!args.segments.empty() && !parseSegments(args.segments, args.video, &segments)) {
        std::fprintf(stderr, "kalmo-streamgen: bad --segments list: %s\n", args.segments.c_str());
        return 2;
    }
    std::vector<sg::AccessUnit> units;
    std::string error;
    bool encoded = args.segments.empty() ? sg::EncodeH264(args.video, &units, &error)
                                         : sg::EncodeSegments(segments, &units, &error);
    if (!encoded) {
        std::fprintf(stderr, "kalmo-streamgen: %s\n", error.c_str());
        return 2;
    }
    std::vector<uint8_t> bytes;
    // With --raw this is not filled in, so its picture list stays empty and the damaged and
    // truncated counts below are 0.
    sg::FramedSummary framed;
    if (args.raw) {
        // The access units are simply joined in order; no framing option, such as --ext, --audio
        // or --damage, has an effect on this path.
        for (const sg::AccessUnit &unit : units) bytes.insert(bytes.end(), unit.bytes.begin(), unit.bytes.end());
    } else if (!sg::WriteFramedStream(units, args.framing, &bytes, &framed)) {
        std::fprintf(stderr, "kalmo-streamgen: framing options out of range\n");
        return 2;
    }
    if (!writeFile(args.outPath, bytes)) {
        std::fprintf(stderr, "kalmo-streamgen: cannot write %s\n", args.outPath.c_str());
        return 1;
    }
    unsigned long long keys = 0, damaged = 0, truncated = 0;
    // Key frames are counted from the encoded units, not from the framed pictures, so the number
    // is right with --raw as well.
    for (const sg::AccessUnit &unit : units) keys += unit.key ? 1 : 0;
    for (const sg::FramedPicture &p : framed.pictures) {
        damaged += p.damaged ? 1 : 0;
        truncated += p.truncated ? 1 : 0;
    }
    std::printf("wrote %s: %zu bytes, %zu %s (%llu key), %llu audio packets, %llu garbage bytes, "
                "%llu damaged, %llu truncated\n",
                args.outPath.c_str(), bytes.size(), units.size(), args.raw ? "access units" : "video frames", keys,
                static_cast<unsigned long long>(framed.audioPackets),
                static_cast<unsigned long long>(framed.garbageBytes), damaged, truncated);
    return 0;
}

// Each inner vector holds the access units of one channel. The encoder uses args.video and the
// channel count, while WriteRecording uses args.recording, whose framing was copied by
// finishRecording; a later change to args.framing would have no effect here.
int writeRecording(const Arguments &args) {
    std::vector<std::vector<sg::AccessUnit>> channels;
    std::string error;
    if (!sg::EncodeChannels(args.video, args.synthetic.channels, &channels, &error)) {
        std::fprintf(stderr, "kalmo-streamgen: %s\n", error.c_str());
        return 2;
    }
    std::vector<uint8_t> bytes;
    sg::RecordingSummary s;
    if (!sg::WriteRecording(channels, args.recording, &bytes, &s)) {
        std::fprintf(stderr, "kalmo-streamgen: recording options out of range (channels 1..4, model row, "
                             "regions, dates, channel characters)\n");
        return 2;
    }
    if (!writeFile(args.outPath, bytes)) {
        std::fprintf(stderr, "kalmo-streamgen: cannot write %s\n", args.outPath.c_str());
        return 1;
    }
    // The totals come from the per-picture records of all channels together, since s.pictures is
    // one list for the whole file.
    unsigned long long keys = 0, broken = 0, oversized = 0;
    for (const sg::FramedPicture &p : s.pictures) {
        keys += p.key ? 1 : 0;
        broken += p.brokenHead ? 1 : 0;
        oversized += p.oversized ? 1 : 0;
    }
    std::printf("wrote %s: %zu bytes, layout %c, channel mask 0x%x, %zu video frames (%llu key), first frame at "
                "%zu, first key frame at %lld, %llu audio packets, %llu broken tags, %llu oversized%s\n",
                args.outPath.c_str(), s.totalBytes, args.recording.layout == sg::HeaderLayout::Device ? 'a' : 'b',
                s.channelMask, s.pictures.size(), keys, s.firstFrameOffset, static_cast<long long>(s.firstKeyFrameOffset),
                static_cast<unsigned long long>(s.audioPackets), broken, oversized, s.cut ? ", cut in the last frame" : "");
    return 0;
}

}  // namespace

// The usage text is printed only when parsing fails. Errors found later, in the writers, print one
// message and return their own code: in general 2 for options or encoding, 1 for files.
int main(int argc, char **argv) {
    Arguments args;
    if (!parseArguments(argc, argv, args)) {
        usage();
        return 2;
    }
    if (args.mode == Mode::Recording) return writeRecording(args);
    return args.mode == Mode::Encode ? writeEncoded(args) : writeClassic(args);
}
