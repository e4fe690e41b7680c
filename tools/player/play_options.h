// kalmo-play's command line: the subcommand, its options and the options every subcommand takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/actions.h"

namespace kalmo::player {

enum class Command { None, Live, File, Talk, Tour };
enum class AudioChoice { Auto, Alsa, Virtual };
enum class ImageFormat { Png, Bmp };
enum class AudioCodec { G711, G726, Ima, None };

struct Options {
    Command command = Command::None;
    // Every subcommand.
    bool headless = false;
    std::string display;          // --display; empty: the DISPLAY variable decides
    AudioChoice audio = AudioChoice::Auto;
    std::string alsaDevice;       // empty: "default"
    std::string outDir;           // empty: nothing saved
    double everySeconds = 1;      // 0: every picture
    ImageFormat format = ImageFormat::Png;
    int verbosity = 1;            // 0 -q, 1, 2 -v
    // live
    int32_t channels = 0;         // 0: one, or one per --input
    int32_t width = 352, height = 288;
    double seconds = -1;          // -1: the subcommand's default; 0: until quit
    AudioCodec audioCodec = AudioCodec::G711;
    std::vector<std::string> inputs;
    // file
    std::string file;
    uint64_t growBytesPerSecond = 0;
    std::vector<Action> actions;  // sorted by time
    // talk
    std::string microphone;
    // tour
    bool quick = false;
};

enum class ParseResult { Run, Help, Version, Usage };

// Fills *options from argv; Usage with *error set (one line, no program name) for a bad command
// line. Never exits.
ParseResult parseCommandLine(int argc, char **argv, Options *options, std::string *error);

// "live", "file", "talk", "tour"; "" for None.
const char *commandName(Command command);

void printHelp();
void printVersion();

}  // namespace kalmo::player
