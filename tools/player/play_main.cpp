// kalmo-play: live channels, recording files and two-way talk through libkalmo's C interface,
// shown in X windows or headless with what was shown and heard saved in a folder.
#include <cstdio>
#include <string>

#include "play_options.h"
#include "play_session.h"
#include "play_tour.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// In ThreadSanitizer builds: libX11 1.8 lets a display's lock go before it calls the I/O-error
// handlers and, when they return (as the presenter's does, so a lost display does not end the
// process), the call that met the broken connection unlocks it once more. Only that misuse inside
// libX11 goes unreported.
extern "C" const char *__tsan_default_suppressions() { return "mutex:libX11.so\n"; }
#endif
#endif

namespace {

using namespace kalmo::player;

constexpr int kExitTrouble = 1;
constexpr int kExitUsage = 2;

// Reads the inputs, then sets up and plays; the exit code.
int run(const Options &options) {
    Session session(options);
    LiveInputs live;
    std::vector<uint8_t> recording;
    std::vector<int16_t> microphone;
    switch (options.command) {
    case Command::Live:
        if (!loadLive(session, options, &live)) return kExitTrouble;
        break;
    case Command::File:
        if (!loadFile(session, options, &recording)) return kExitTrouble;
        break;
    case Command::Talk:
        if (!loadTalk(session, options, &microphone)) return kExitTrouble;
        break;
    default: break;
    }
    const bool capture = options.command == Command::Talk || options.command == Command::Tour;
    if (!session.begin(capture)) return kExitTrouble;
    switch (options.command) {
    case Command::Live: playLive(session, options, live); break;
    case Command::File: playFile(session, options, recording); break;
    case Command::Talk: playTalk(session, options, microphone); break;
    case Command::Tour: playTour(session, options); break;
    default: break;
    }
    return session.finish();
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    std::string error;
    switch (parseCommandLine(argc, argv, &options, &error)) {
    case ParseResult::Help: printHelp(); return 0;
    case ParseResult::Version: printVersion(); return 0;
    case ParseResult::Usage:
        std::fprintf(stderr, "kalmo-play: %s\nTry 'kalmo-play --help' for more information.\n", error.c_str());
        return kExitUsage;
    case ParseResult::Run: break;
    }
    installSignalHandlers();
    return run(options);
}
