// A client process that ends while things are still open in the library: live handles with
// their channel workers mid-stream, windows, sound, pacing timers and a picture sink that is
// inside a call. It loads the library itself (dlopen, LoadLibrary), so that it can also unload it
// with all that open, and uses the C interface only.
//
//   kalmo_exit_child LIBRARY SCENARIO MODE STREAM
//
// SCENARIO: sound-decoder, window-rate, sink-running, several-handles, file-playing (see
// kScenarios).
// MODE: return (main returns 0), exit-thread (another thread calls std::exit(0) while main
// sleeps outside the library), dlclose (main unloads the library: dlclose, FreeLibrary; then
// returns 0).
// STREAM: a recorder stream of H.264 frames with audio packets, fed from its start.
//
// Writes "ready to exit" to stdout once everything is set up, just before it ends; writes to
// stderr and exits 1 only when setting up failed.
#ifndef _WIN32
#include <dlfcn.h>
#include <link.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/shared_library.h"
#include "kalmo.h"
#include "kalmo_host.h"

namespace {

constexpr uint32_t kSoundDecoderStream = 0x1000207;  // sound through the audio decoder
constexpr uint32_t kWaveOutStream = 0x1000205;       // sound through a wave-output player
constexpr uint32_t kH264Stream = 0x1000203;
constexpr uint32_t kTaggedStream = 0x1000201;        // frames arrive tagged with their channel
constexpr uint32_t kTagKeyFrame = 0x63643000;
constexpr int32_t kPacingPeriodMs = 40;
constexpr size_t kChunkBytes = 4096;

// The library's functions, resolved by name from the loaded library.
struct Api {
    decltype(&KALMO_OpenDecoder) openDecoder = nullptr;
    decltype(&KALMO_StartPlay) startPlay = nullptr;
    decltype(&KALMO_OpenSound) openSound = nullptr;
    decltype(&KALMO_PCSetRate) setRate = nullptr;
    decltype(&KALMO_InputDataToDecoder) inputData = nullptr;
    decltype(&kalmo_host_create_window) createWindow = nullptr;
    decltype(&kalmo_host_set_picture_sink) setPictureSink = nullptr;
    decltype(&kalmo_host_get_channel_stats) channelStats = nullptr;
    decltype(&kalmo_host_audio_device_of_channel) audioDeviceOfChannel = nullptr;
    decltype(&KALMO_OpenFileDecoderRP3) openFile = nullptr;
    decltype(&KALMO_SetFileLengthRP3) setFileLength = nullptr;
    decltype(&KALMO_PCSetFrameInterval) setFrameInterval = nullptr;
    decltype(&KALMO_OpenTalk) openTalk = nullptr;
    decltype(&KALMO_InputTalkData) inputTalk = nullptr;
    decltype(&kalmo_host_audio_device_of_talk) audioDeviceOfTalk = nullptr;
};

Api api;

bool fail(const std::string &what) {
    std::fprintf(stderr, "kalmo_exit_child: %s\n", what.c_str());
    return false;
}

template <typename F>
bool resolve(const kalmo::test::SharedLibrary &library, const char *name, F *out) {
    *out = reinterpret_cast<F>(library.symbol(name));
    return *out != nullptr || fail(std::string("no symbol ") + name);
}

bool resolveAll(const kalmo::test::SharedLibrary &library) {
    return resolve(library, "KALMO_OpenDecoder", &api.openDecoder) &&
           resolve(library, "KALMO_StartPlay", &api.startPlay) &&
           resolve(library, "KALMO_OpenSound", &api.openSound) &&
           resolve(library, "KALMO_PCSetRate", &api.setRate) &&
           resolve(library, "KALMO_InputDataToDecoder", &api.inputData) &&
           resolve(library, "kalmo_host_create_window", &api.createWindow) &&
           resolve(library, "kalmo_host_set_picture_sink", &api.setPictureSink) &&
           resolve(library, "kalmo_host_get_channel_stats", &api.channelStats) &&
           resolve(library, "kalmo_host_audio_device_of_channel", &api.audioDeviceOfChannel) &&
           resolve(library, "KALMO_OpenFileDecoderRP3", &api.openFile) &&
           resolve(library, "KALMO_SetFileLengthRP3", &api.setFileLength) &&
           resolve(library, "KALMO_PCSetFrameInterval", &api.setFrameInterval) &&
           resolve(library, "KALMO_OpenTalk", &api.openTalk) && resolve(library, "KALMO_InputTalkData", &api.inputTalk) &&
           resolve(library, "kalmo_host_audio_device_of_talk", &api.audioDeviceOfTalk);
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Polls every millisecond for up to 20 s (the sanitizer builds decode slowly).
template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 20000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// One call of InputDataToDecoder, retried while the input buffer is full.
bool input(KALMO_HANDLE h, uint32_t dataType, const uint8_t *data, size_t length) {
    uint32_t status = KALMO_ERR_BUFFER_FULL;
    const bool taken = eventually([&] {
        status = api.inputData(h, dataType, data, static_cast<uint32_t>(length));
        return status != KALMO_ERR_BUFFER_FULL;
    });
    if (!taken) return fail("input buffer stayed full");
    return status == KALMO_OK || fail("KALMO_InputDataToDecoder: " + hex(status));
}

// The first half of the stream, in chunks.
bool feedHalf(KALMO_HANDLE h, const std::vector<uint8_t> &stream) {
    const size_t half = stream.size() / 2;
    for (size_t at = 0; at < half; at += kChunkBytes) {
        if (!input(h, 0, stream.data() + at, std::min(kChunkBytes, half - at))) return false;
    }
    return true;
}

bool waitForPictures(KALMO_HANDLE h) {
    kalmo_host_channel_stats stats{};
    const bool shown = eventually([&] {
        return api.channelStats(h, 0, &stats) == KALMO_OK && stats.pictures_shown > 0;
    });
    return shown || fail("no picture shown");
}

struct Live {
    uint32_t type;
    bool window = false;     // a visible window from the host's desktop, else none
    bool sound = false;
    bool pacing = false;     // KALMO_PCSetRate: the periodic timer runs
};

KALMO_HANDLE none(const std::string &what) {
    fail(what);
    return nullptr;
}

// Opens the handle and starts channel 0 as asked; null on failure.
KALMO_HANDLE openLive(const Live &live) {
    KALMO_HANDLE h = api.openDecoder(live.type, 0, 0, 0);
    if (h == nullptr) return none("KALMO_OpenDecoder " + hex(live.type));
    KALMO_HWND window = nullptr;
    if (live.window && (window = api.createWindow(0, 0, 320, 240, 1)) == nullptr) {
        return none("kalmo_host_create_window");
    }
    const int32_t channel = 0;
    const uint32_t started = api.startPlay(h, &window, live.window ? 1 : 0, &channel, 1, 0);
    if (started != KALMO_OK) return none("KALMO_StartPlay: " + hex(started));
    if (live.sound) {
        // Only the audio-decoder type answers success, but the wave-output one opens too.
        const uint32_t opened = api.openSound(h, 0);
        if (opened != KALMO_OK && opened != KALMO_ERR_NOT_SUPPORTED) return none("KALMO_OpenSound: " + hex(opened));
        if (api.audioDeviceOfChannel(h, 0) == 0) return none("no output device after KALMO_OpenSound");
    }
    if (live.pacing) {
        const uint32_t paced = api.setRate(h, kPacingPeriodMs);
        if (paced != KALMO_OK) return none("KALMO_PCSetRate: " + hex(paced));
    }
    return h;
}

// Opens, feeds half the stream and waits until the channel shows pictures.
bool playHalf(const Live &live, const std::vector<uint8_t> &stream) {
    KALMO_HANDLE h = openLive(live);
    return h != nullptr && feedHalf(h, stream) && waitForPictures(h);
}

// Trivially destructible, so that the sink may still run while the process ends.
std::atomic<bool> sinkInside{false};

void slowSink(void *, const kalmo_host_picture *) {
    sinkInside.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sinkInside.store(false);
}

bool soundDecoder(const std::vector<uint8_t> &stream) {
    return playHalf({kSoundDecoderStream, false, true, false}, stream);
}

bool windowRate(const std::vector<uint8_t> &stream) {
    return playHalf({kWaveOutStream, true, true, true}, stream);
}

bool sinkRunning(const std::vector<uint8_t> &stream) {
    api.setPictureSink(&slowSink, nullptr);
    KALMO_HANDLE h = openLive({kH264Stream, true, false, false});
    if (h == nullptr || !feedHalf(h, stream)) return false;
    return eventually([] { return sinkInside.load(); }) || fail("the picture sink was never called");
}

bool severalHandles(const std::vector<uint8_t> &stream) {
    if (!playHalf({kH264Stream, true, false, false}, stream) ||
        !playHalf({kSoundDecoderStream, false, true, false}, stream) ||
        !playHalf({kWaveOutStream, false, true, true}, stream)) {
        return false;
    }
    KALMO_HANDLE tagged = api.openDecoder(kTaggedStream, 0, 0, 0);
    if (tagged == nullptr) return fail("KALMO_OpenDecoder " + hex(kTaggedStream));
    for (int32_t channel = 0; channel < 4; ++channel) {
        const uint32_t started = api.startPlay(tagged, nullptr, 0, &channel, 1, 0);
        if (started != KALMO_OK) {
            return fail("KALMO_StartPlay tagged channel " + std::to_string(channel) + ": " + hex(started));
        }
    }
    const std::vector<uint8_t> frame(256, 0x5A);
    for (int repeat = 0; repeat < 3; ++repeat) {
        for (uint32_t channel = 0; channel < 4; ++channel) {
            if (!input(tagged, kTagKeyFrame | channel, frame.data(), frame.size())) return false;
        }
    }
    return true;
}

std::string g_streamPath;

// A recording file (a zero header, then the stream) playing with sound and a frame interval,
// and a growing file whose open still waits for its first bytes.
bool filePlaying(const std::vector<uint8_t> &stream) {
    const std::string path = g_streamPath + ".recording";
    {
        std::vector<uint8_t> bytes(512, 0);
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.good()) return fail("cannot write " + path);
    }
    KALMO_HANDLE h = api.openFile(path.c_str(), 0);
    std::remove(path.c_str());  // the open file stays readable
    if (h == nullptr) return fail("KALMO_OpenFileDecoderRP3");
    KALMO_HWND window = api.createWindow(0, 0, 320, 240, 1);
    const int32_t channel = 0;
    const uint32_t started = api.startPlay(h, &window, 1, &channel, 1, 0);
    if (started != KALMO_OK) return fail("KALMO_StartPlay(file): " + hex(started));
    const uint32_t opened = api.openSound(h, 0);
    if (opened != KALMO_OK) return fail("KALMO_OpenSound(file): " + hex(opened));
    if (!waitForPictures(h)) return false;
    const uint32_t interval = api.setFrameInterval(h, kPacingPeriodMs);
    if (interval != KALMO_OK) return fail("KALMO_PCSetFrameInterval: " + hex(interval));

    KALMO_HANDLE growing = api.openFile((g_streamPath + ".never").c_str(), 1);
    if (growing == nullptr) return fail("KALMO_OpenFileDecoderRP3(growing)");
    const uint32_t length = api.setFileLength(growing, 1000000, 0);
    return length == KALMO_OK || fail("KALMO_SetFileLengthRP3: " + hex(length));
}

// Keeps every other loaded object (the library's own dependencies among them) loaded for good,
// so that dlclose unloads the library alone. Some of those dependencies allocate once when they
// are loaded and never free it (a bare dlopen and dlclose of the library, without any call,
// leaves 12 KiB in 7 blocks to the leak checker); that is theirs, not the library's.
// Windows has no such checker here, and nothing to keep.
void keepOtherObjectsLoaded([[maybe_unused]] const char *library) {
#ifndef _WIN32
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *unloaded) -> int {
            const char *name = info->dlpi_name;
            if (name != nullptr && name[0] != '\0' && std::strcmp(name, static_cast<const char *>(unloaded)) != 0) {
                dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            }
            return 0;
        },
        const_cast<char *>(library));
#endif
}

std::atomic<int> talkPackets{0};

void countTalkPacket(uintptr_t, const uint8_t *, uint32_t, uint64_t) { talkPackets.fetch_add(1); }

// A talk left open with its uplink delivering and its downlink playing: the decoder's stream is
// not used.
bool talkOpen(const std::vector<uint8_t> &) {
    const KALMO_TALK_PARAM params{3};
    KALMO_HANDLE talk = api.openTalk(&params, &countTalkPacket, 0, 1);
    if (talk == nullptr) return fail("KALMO_OpenTalk");
    if (api.audioDeviceOfTalk(talk) == 0) return fail("no output device for the talk");
    std::vector<uint8_t> packet{'0', '2', 'w', 'b', 44, 0, 44, 0, 3, 2, 20, 0};
    packet.resize(8 + 44, 0x55);
    for (int i = 0; i < 20; ++i) {
        const uint32_t fed = api.inputTalk(talk, packet.data(), static_cast<uint32_t>(packet.size()), 0, 0);
        if (fed != KALMO_OK) return fail("KALMO_InputTalkData: " + hex(fed));
    }
    return eventually([] { return talkPackets.load() > 0; }) || fail("the talk callback was never called");
}

struct Scenario {
    const char *name;
    bool (*run)(const std::vector<uint8_t> &stream);
};

constexpr Scenario kScenarios[] = {
    {"sound-decoder", soundDecoder},
    {"window-rate", windowRate},
    {"sink-running", sinkRunning},
    {"several-handles", severalHandles},
    {"file-playing", filePlaying},
    {"talk-open", talkOpen},
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s LIBRARY SCENARIO MODE STREAM\n", argv[0]);
        return 2;
    }
    const std::string scenarioName = argv[2], mode = argv[3];
    const Scenario *scenario = nullptr;
    for (const Scenario &s : kScenarios) {
        if (scenarioName == s.name) scenario = &s;
    }
    if (scenario == nullptr || (mode != "return" && mode != "exit-thread" && mode != "dlclose")) {
        fail("unknown scenario or mode: " + scenarioName + " " + mode);
        return 2;
    }
    g_streamPath = argv[4];
    std::ifstream file(argv[4], std::ios::binary);
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (stream.empty()) {
        fail(std::string("cannot read the stream ") + argv[4]);
        return 1;
    }

    // Never destroyed, so that only the dlclose mode unloads the library; reachable from a static
    // for the leak checker.
    static kalmo::test::SharedLibrary *const library = new kalmo::test::SharedLibrary;
    if (!library->open(argv[1])) {
        fail(library->error());
        return 1;
    }
    if (!resolveAll(*library) || !scenario->run(stream)) return 1;

    std::printf("ready to exit\n");
    std::fflush(stdout);
    if (mode == "exit-thread") {
        std::thread([] { std::exit(0); }).detach();
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (mode == "dlclose") keepOtherObjectsLoaded(argv[1]);
    if (mode == "dlclose" && !library->close()) {
        fail(library->error());
        return 1;
    }
    return 0;
}
