// kalmo-play's command line, parsed with getopt_long, and its --help and --version texts.
#include "play_options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/file_io.h"

#ifndef KALMO_PLAY_VERSION
// Used when the build does not define a version.
#define KALMO_PLAY_VERSION "unknown"
#endif

namespace kalmo::player {

namespace {

// Codes start at 256, above every character code, so they cannot clash with the letters of the
// short options that share the switch in takeOption.
enum LongOnly {
    kOptHeadless = 256,
    kOptDisplay,
    kOptAudio,
    kOptAlsaDevice,
    kOptOut,
    kOptEvery,
    kOptFormat,
    kOptChannels,
    kOptSize,
    kOptSeconds,
    kOptAudioCodec,
    kOptInput,
    kOptGrow,
    kOptDo,
    kOptMicrophone,
    kOptQuick,
};

// The flag member is null throughout, so getopt_long returns the last member as the code. The long
// forms of -q, -v, -h and -V return those letters and need no case of their own. The all-null row
// ends the table and must stay last.
const option kLongOptions[] = {
    {"headless", no_argument, nullptr, kOptHeadless},
    {"display", required_argument, nullptr, kOptDisplay},
    {"audio", required_argument, nullptr, kOptAudio},
    {"alsa-device", required_argument, nullptr, kOptAlsaDevice},
    {"out", required_argument, nullptr, kOptOut},
    {"every", required_argument, nullptr, kOptEvery},
    {"format", required_argument, nullptr, kOptFormat},
    {"channels", required_argument, nullptr, kOptChannels},
    {"size", required_argument, nullptr, kOptSize},
    {"seconds", required_argument, nullptr, kOptSeconds},
    {"audio-codec", required_argument, nullptr, kOptAudioCodec},
    {"input", required_argument, nullptr, kOptInput},
    {"grow", required_argument, nullptr, kOptGrow},
    {"do", required_argument, nullptr, kOptDo},
    {"microphone", required_argument, nullptr, kOptMicrophone},
    {"quick", no_argument, nullptr, kOptQuick},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Seconds with an optional fraction, 0..max.
bool parseSeconds(const char *text, double max, double *out) {
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    // Refuses text without a number, trailing characters as in "5s", and numbers out of range.
    // strtod also reads "inf" and "nan"; NaN would pass both comparisons, hence the isfinite test.
    // *out is left alone on failure, so callers can pass a field of Options directly.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || value < 0 || value > max) return false;
    *out = value;
    return true;
}

// Decimal digits only, low..high inclusive; *out is written only on success.
bool parseUnsigned(const char *text, uint64_t low, uint64_t high, uint64_t *out) {
    // strtoull skips leading spaces and takes a sign, turning "-1" into a huge number. Asking for
    // a digit first rules that out, and the empty string too, so there is no need to check that
    // something was read.
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    *out = value;
    return true;
}

// Gives the position of the match, which callers cast to an enum: "bmp" in {"png", "bmp"} gives 1.
// The names must therefore stand in the order of the enum's values. Case matters and abbreviations
// are not taken.
bool parseChoice(const char *text, const std::vector<const char *> &names, int *out) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (std::strcmp(text, names[i]) == 0) {
            *out = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

ParseResult usage(std::string *error, const std::string &message) {
    *error = message;
    return ParseResult::Usage;
}

// For "channels" and "40": invalid argument '40' for '--channels'.
std::string invalid(const char *name, const char *value) {
    return std::string("invalid argument '") + value + "' for '--" + name + "'";
}

// The option's value into *options; false with *error set.
bool takeOption(int code, const char *value, Options *options, std::string *error) {
    int choice = 0;
    uint64_t number = 0;
    switch (code) {
    case kOptHeadless: options->headless = true; return true;
    case kOptQuick: options->quick = true; return true;
    // Quiet and verbose set the same field, so the last one on the command line wins.
    case 'q': options->verbosity = 0; return true;
    case 'v': options->verbosity = 2; return true;
    case kOptDisplay:
        // "--display=" arrives as an empty value. It is refused because an empty display means
        // "not given" in the check against --headless.
        if (*value == '\0') return fail(error, "'--display' needs a display name");
        options->display = value;
        return true;
    case kOptAudio:
        if (!parseChoice(value, {"auto", "alsa", "virtual"}, &choice)) return fail(error, invalid("audio", value));
        options->audio = static_cast<AudioChoice>(choice);
        return true;
    case kOptAlsaDevice:
        if (*value == '\0' || std::strlen(value) > 255) {
            return fail(error, "'--alsa-device' needs a PCM name of 1 to 255 bytes");
        }
        options->alsaDevice = value;
        return true;
    case kOptOut:
        if (*value == '\0') return fail(error, "'--out' needs a folder");
        options->outDir = value;
        return true;
    case kOptEvery:
        // 0 is a valid value here: it asks for every picture.
        if (!parseSeconds(value, 3600, &options->everySeconds)) return fail(error, invalid("every", value));
        return true;
    case kOptFormat:
        if (!parseChoice(value, {"png", "bmp"}, &choice)) return fail(error, invalid("format", value));
        options->format = static_cast<ImageFormat>(choice);
        return true;
    case kOptChannels:
        // The range keeps 0 out, which leaves it free to mean "not given" in parseCommandLine and
        // playLive.
        if (!parseUnsigned(value, 1, 32, &number)) return fail(error, invalid("channels", value) + " (1..32)");
        options->channels = static_cast<int32_t>(number);
        return true;
    case kOptSize:
        return parseSize(value, &options->width, &options->height, error);
    case kOptSeconds:
        // At most a day. A negative value cannot come from the command line, so it marks the
        // option as not given; 0 is a real choice, playing without a time limit in live.
        if (!parseSeconds(value, 86400, &options->seconds)) return fail(error, invalid("seconds", value));
        return true;
    case kOptAudioCodec:
        if (!parseChoice(value, {"g711", "g726", "ima", "none"}, &choice)) {
            return fail(error, invalid("audio-codec", value));
        }
        options->audioCodec = static_cast<AudioCodec>(choice);
        return true;
    // May be repeated; the order given is the order of the channels.
    case kOptInput: options->inputs.emplace_back(value); return true;
    case kOptGrow:
        if (!parseUnsigned(value, 1, UINT32_MAX, &options->growBytesPerSecond)) {
            return fail(error, invalid("grow", value));
        }
        return true;
    case kOptDo: {
        // Parsed into a local, so a bad action adds nothing to the list. The list is put in time
        // order at the end of parseCommandLine.
        Action action;
        if (!parseAction(value, &action, error)) return false;
        options->actions.push_back(action);
        return true;
    }
    case kOptMicrophone: options->microphone = value; return true;
    default: return fail(error, "unknown option");
    }
}

// Which subcommand an option belongs to; None: every one.
Command ownerOf(int code) {
    // --seconds is not listed, because live and talk share it; parseCommandLine refuses it for
    // tour and file by itself. A new option that belongs to one subcommand needs a case here, or
    // it is accepted by all of them.
    switch (code) {
    case kOptChannels:
    case kOptSize:
    case kOptAudioCodec:
    case kOptInput: return Command::Live;
    case kOptGrow:
    case kOptDo: return Command::File;
    case kOptMicrophone: return Command::Talk;
    case kOptQuick: return Command::Tour;
    default: return Command::None;
    }
}

// Compares with commandName, so each subcommand is spelled in one place. Command::None is not
// tried: its name is empty and would match an empty argument.
bool parseCommand(const char *text, Command *out) {
    for (Command c : {Command::Live, Command::File, Command::Talk, Command::Tour}) {
        if (std::strcmp(text, commandName(c)) == 0) {
            *out = c;
            return true;
        }
    }
    return false;
}

}  // namespace

const char *commandName(Command command) {
    switch (command) {
    case Command::Live: return "live";
    case Command::File: return "file";
    case Command::Talk: return "talk";
    case Command::Tour: return "tour";
    default: return "";
    }
}

// Works in three steps: the options are read one by one, then the subcommand and its file, then
// the rules that tie them together. On Usage *error holds the message, and *options may be partly
// filled.
ParseResult parseCommandLine(int argc, char **argv, Options *options, std::string *error) {
    *options = Options{};
    // Codes of the accepted options. Whether they fit the subcommand can be checked only after the
    // loop, since options may stand before it, as in "--grow=5000 file x".
    std::vector<int> given;
    bool help = false, version = false;
    // Keeps getopt_long from printing messages of its own; the caller prints *error.
    opterr = 0;
    optind = 1;
    for (;;) {
        const int before = optind;
        // The leading colon in the short options makes a missing argument come back as ':' instead
        // of '?', so that the two get different messages.
        const int code = getopt_long(argc, argv, ":qvhV", kLongOptions, nullptr);
        if (code == -1) break;
        if (code == '?' || code == ':') {
            const char *arg = before < argc ? argv[before] : "";
            if (code == ':') {
                *error = std::string("option '") + arg + "' requires an argument";
            } else if (optopt != 0) {
                *error = std::string("invalid option -- '") + static_cast<char>(optopt) + "'";
            } else {
                *error = std::string("unrecognized option '") + arg + "'";
            }
            return ParseResult::Usage;
        }
        // Only noted here, so a bad option later on the line is still reported as an error in
        // place of the help text.
        if (code == 'h') {
            help = true;
            continue;
        }
        if (code == 'V') {
            version = true;
            continue;
        }
        if (!takeOption(code, optarg, options, error)) return ParseResult::Usage;
        given.push_back(code);
    }
    // Checked before the subcommand, so that --help and --version work without one. Help wins when
    // both are given.
    if (help) return ParseResult::Help;
    if (version) return ParseResult::Version;

    // GNU getopt_long moves operands behind the options as it goes, so at the end of the loop they
    // run from optind to argc, and "live --size=d1" works as well as "--size=d1 live".
    std::vector<const char *> words(argv + optind, argv + argc);
    if (words.empty()) return usage(error, "no subcommand given (live, file, talk or tour)");
    if (!parseCommand(words[0], &options->command)) {
        *error = std::string("unknown subcommand '") + words[0] + "'";
        return ParseResult::Usage;
    }
    // The subcommand itself counts. For "file a b" there are three words and two are wanted, so
    // words[2], "b", is named as the extra one.
    const size_t wanted = options->command == Command::File ? 2 : 1;
    if (words.size() < wanted) return usage(error, "'file' needs a recording file");
    if (words.size() > wanted) {
        *error = std::string("extra operand '") + words[wanted] + "'";
        return ParseResult::Usage;
    }
    if (options->command == Command::File) options->file = words[1];
    for (int code : given) {
        const Command owner = ownerOf(code);
        // tour alone is handled here; the same option with file is refused further down with a
        // message of its own.
        const bool tourSeconds = code == kOptSeconds && options->command == Command::Tour;
        if ((owner != Command::None && owner != options->command) || tourSeconds) {
            const char *name = "";
            // Finds the option's long name for the message, so -q and --quiet would read alike.
            // Each code stands in the table once, and the loop keeps that match to the end; the
            // null test skips the closing row.
            for (const option &o : kLongOptions) name = o.val == code && o.name != nullptr ? o.name : name;
            *error = std::string("option '--") + name + "' does not apply to '" + commandName(options->command) + "'";
            return ParseResult::Usage;
        }
    }
    // Only the options exclude each other. DISPLAY in the environment is not looked at here, so
    // --headless can be used with it set.
    if (options->headless && !options->display.empty()) {
        return usage(error, "'--headless' and '--display' exclude each other");
    }
    if (options->command == Command::File && options->seconds >= 0) {
        return usage(error, "option '--seconds' does not apply to 'file'");
    }
    // 0 channels means not given, and playLive then takes one per file. More channels than files
    // is allowed, but --channels=2 with three files would leave a file without a channel.
    if (!options->inputs.empty() && options->channels != 0 &&
        options->channels < static_cast<int32_t>(options->inputs.size())) {
        return usage(error, "'--channels' is smaller than the number of '--input' files");
    }
    // Needed when --channels is absent, since then nothing else limits the number of files to the
    // 32 that --channels allows.
    if (options->inputs.size() > 32) return usage(error, "more than 32 '--input' files");
    // Stable, so actions for the same time keep their command-line order: pause at 2 s, rate=2 at
    // 1 s and step at 2 s become rate=2, pause, step.
    std::stable_sort(options->actions.begin(), options->actions.end(),
                     [](const Action &a, const Action &b) { return a.atMs < b.atMs; });
    return ParseResult::Run;
}

// Written with fputs, not printf, so the percent signs in the text stand for themselves. The
// defaults and ranges named here are plain text and must be changed along with the code, such as
// kDefaultSeconds and the limit of 32 channels.
void printHelp() {
    std::fputs(
        "Usage: kalmo-play live [--channels=N] [--size=SIZE] [--seconds=S] [--audio-codec=CODEC] [--input=FILE]...\n"
        "  or:  kalmo-play file FILE [--grow=BPS] [--do=TIME:ACTION]...\n"
        "  or:  kalmo-play talk [--seconds=S] [--microphone=WAV]\n"
        "  or:  kalmo-play tour [--quick]\n"
        "Play live channels, recording files and two-way talk through libkalmo, in X windows or\n"
        "headless with pictures, sound and a summary saved in a folder.\n"
        "\n"
        "Subcommands:\n"
        "  live    1 to 32 generated or recorded live channels, tiled, each on its own decoder\n"
        "  file    a recording file with every play control\n"
        "  talk    two-way talk: the microphone goes up, the answer plays\n"
        "  tour    four live channels, a recording through all controls and seeks, and a talk\n"
        "\n"
        "Options for every subcommand:\n"
        "      --headless          show no windows, even with DISPLAY set\n"
        "      --display=D         show the windows on X display D (failing: exit 1)\n"
        "      --audio=MODE        auto (ALSA when windows are shown, else virtual), alsa or virtual\n"
        "      --alsa-device=PCM   the ALSA PCM for sound and microphone (default: \"default\")\n"
        "      --out=DIR           save pictures, sound, summary.json and index.html in DIR\n"
        "      --every=S           save each window and the desktop every S seconds (default 1;\n"
        "                          0: every picture)\n"
        "      --format=FMT        pictures as png (default) or bmp\n"
        "  -q, --quiet             no progress lines\n"
        "  -v, --verbose           also every play-status notification\n"
        "  -h, --help              display this help and exit\n"
        "  -V, --version           output version information and exit\n"
        "\n"
        "Options of live:\n"
        "      --channels=N        channels, 1..32 (default 1, or one per --input)\n"
        "      --size=SIZE         cif, d1, 720p, 1080p or WxH of the generated channels (default cif)\n"
        "      --seconds=S         play S seconds (0: until quit; default 10 headless, 0 in windows)\n"
        "      --audio-codec=C     sound of the first channel: g711 (default), g726, ima or none\n"
        "      --input=FILE        a channel fed from a tagged-frame file, paced by its time stamps\n"
        "Options of file:\n"
        "      --grow=BPS          play the file while it is copied at BPS bytes per second\n"
        "      --do=TIME:ACTION    at TIME seconds: pause, resume, step, back, rate=R, dir=fwd,\n"
        "                          dir=back, seek=P%, seek=frame:N, seek=time:HH:MM:SS or snapshot\n"
        "Options of talk:\n"
        "      --seconds=S         talk S seconds (default: the microphone's length and a tail)\n"
        "      --microphone=WAV    what the microphone hears: 8000 Hz mono 16-bit (default a chirp)\n"
        "Options of tour:\n"
        "      --quick             a short tour\n"
        "\n"
        "Keys:\n"
        "  Space             pause or resume (file)\n"
        "  Right, Left       one picture forward, back (file)\n"
        "  Up, Down          rate up, down by one (file)\n"
        "  d                 change direction (file)\n"
        "  PageUp, PageDown  seek 10 % forward, back (file)\n"
        "  0 .. 9            seek to 0 .. 90 % (file)\n"
        "  s                 snapshot of every channel\n"
        "  m                 mute or unmute\n"
        "  + -               volume up, down\n"
        "  q, Esc            quit\n"
        "  Closing a window stops its channel.\n"
        "\n"
        "Exit status:\n"
        "  0    done, and every channel showed a picture\n"
        "  1    trouble (a file that cannot be read, a channel without a picture, a failed call)\n"
        "  2    bad command line\n"
        "  130  stopped by SIGINT; 143 stopped by SIGTERM\n",
        stdout);
}

// The version goes in as an argument and not as part of the format, so the macro must expand to a
// string.
void printVersion() { std::printf("kalmo-play (libkalmo) %s\n", KALMO_PLAY_VERSION); }

}  // namespace kalmo::player
