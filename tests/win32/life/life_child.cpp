// A client program that loads kalmo.dll itself (LoadLibraryW) and unloads it or ends with the
// library's threads running; dll_life_test.cpp runs it once per case with a time limit.
//
//   life_child.exe LIBRARY CASE STREAM
//
// CASE: cycles, free-with-handle, close-in-callback, exit-live, exit-file, exit-talk (see
// kCases). STREAM: a recorder stream of H.264 frames with audio packets.
//
// Exit code 0 and "life done" on stdout when the case ran through; otherwise a message on stderr
// and the code of the step that failed (kSetupFailed, kFreeFailed, kStillMapped).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kalmo.h"
#include "kalmo_host.h"

namespace {

constexpr int kSetupFailed = 1, kFreeFailed = 3, kStillMapped = 4;
constexpr uint32_t kH264Stream = 0x1000203;
constexpr size_t kChunkBytes = 4096;
constexpr int kCycles = 4;

struct Api {
    decltype(&KALMO_OpenDecoder) openDecoder = nullptr;
    decltype(&KALMO_StartPlay) startPlay = nullptr;
    decltype(&KALMO_CloseDecoder) closeDecoder = nullptr;
    decltype(&KALMO_InputDataToDecoder) inputData = nullptr;
    decltype(&KALMO_OpenSound) openSound = nullptr;
    decltype(&KALMO_OpenFileDecoderRP3) openFile = nullptr;
    decltype(&KALMO_OpenTalk) openTalk = nullptr;
    decltype(&KALMO_CloseTalk) closeTalk = nullptr;
    decltype(&kalmo_host_get_channel_stats) channelStats = nullptr;
    decltype(&kalmo_host_set_display_backend) setDisplayBackend = nullptr;
    decltype(&kalmo_host_create_window) createWindow = nullptr;
};

Api api;
HMODULE g_library = nullptr;
std::wstring g_libraryPath;
std::vector<uint8_t> g_stream;
std::string g_streamPath;

int fail(const std::string &what, int code = kSetupFailed) {
    std::fprintf(stderr, "life_child: %s\n", what.c_str());
    return code;
}

template <typename F>
bool resolve(const char *name, F *out) {
    *out = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(g_library, name)));
    if (*out == nullptr) fail(std::string("no export ") + name);
    return *out != nullptr;
}

bool load() {
    g_library = LoadLibraryW(g_libraryPath.c_str());
    if (g_library == nullptr) {
        fail("LoadLibraryW failed, error " + std::to_string(GetLastError()));
        return false;
    }
    return resolve("KALMO_OpenDecoder", &api.openDecoder) && resolve("KALMO_StartPlay", &api.startPlay) &&
           resolve("KALMO_CloseDecoder", &api.closeDecoder) && resolve("KALMO_InputDataToDecoder", &api.inputData) &&
           resolve("KALMO_OpenSound", &api.openSound) && resolve("KALMO_OpenFileDecoderRP3", &api.openFile) &&
           resolve("KALMO_OpenTalk", &api.openTalk) && resolve("KALMO_CloseTalk", &api.closeTalk) &&
           resolve("kalmo_host_get_channel_stats", &api.channelStats) &&
           resolve("kalmo_host_set_display_backend", &api.setDisplayBackend) &&
           resolve("kalmo_host_create_window", &api.createWindow);
}

// Polls every millisecond for up to 20 s.
template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 20000; ++i) {
        if (pred()) return true;
        Sleep(1);
    }
    return pred();
}

bool mapped() { return GetModuleHandleW(g_libraryPath.c_str()) != nullptr; }

// FreeLibrary returns (the parent's time limit catches a hang) and succeeds.
bool unload() {
    const BOOL freed = FreeLibrary(g_library);
    g_library = nullptr;
    if (!freed) fail("FreeLibrary failed, error " + std::to_string(GetLastError()));
    return freed != 0;
}

bool waitForPictures(KALMO_HANDLE h) {
    kalmo_host_channel_stats stats{};
    const bool shown =
        eventually([&] { return api.channelStats(h, 0, &stats) == KALMO_OK && stats.pictures_shown > 0; });
    if (!shown) fail("no picture shown");
    return shown;
}

// A live handle on channel 0 without a window, its sound open, fed the first half of the stream
// until it shows pictures; null on failure.
KALMO_HANDLE playLive() {
    KALMO_HANDLE h = api.openDecoder(kH264Stream, 0, 0, 0);
    const int32_t channel = 0;
    KALMO_HWND window = nullptr;
    if (h == nullptr || api.startPlay(h, &window, 0, &channel, 1, 0) != KALMO_OK) {
        fail("cannot open and start the live handle");
        return nullptr;
    }
    api.openSound(h, 0);  // this stream type answers KALMO_ERR_NOT_SUPPORTED yet opens the output
    for (size_t at = 0; at < g_stream.size() / 2; at += kChunkBytes) {
        const uint32_t length = static_cast<uint32_t>(std::min(kChunkBytes, g_stream.size() / 2 - at));
        uint32_t status = KALMO_ERR_BUFFER_FULL;
        eventually([&] { return (status = api.inputData(h, 0, g_stream.data() + at, length)) != KALMO_ERR_BUFFER_FULL; });
        if (status != KALMO_OK) {
            fail("KALMO_InputDataToDecoder failed");
            return nullptr;
        }
    }
    return waitForPictures(h) ? h : nullptr;
}

// A recording file playing with sound; the file is deleted while open. Its window is one of the
// virtual desktop's, which needs no thread of this program to answer the library's messages.
KALMO_HANDLE playFile() {
    if (api.setDisplayBackend(KALMO_HOST_DISPLAY_VIRTUAL) != 0) {
        fail("kalmo_host_set_display_backend refused the virtual desktop");
        return nullptr;
    }
    const std::string path = g_streamPath + ".recording";
    {
        std::vector<uint8_t> bytes(512, 0);
        bytes.insert(bytes.end(), g_stream.begin(), g_stream.end());
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.good()) {
            fail("cannot write " + path);
            return nullptr;
        }
    }
    KALMO_HANDLE h = api.openFile(path.c_str(), 0);
    DeleteFileA(path.c_str());  // goes once the player closes it
    const int32_t channel = 0;
    KALMO_HWND window = api.createWindow(0, 0, 352, 288, 1);
    if (h == nullptr || window == nullptr || api.startPlay(h, &window, 1, &channel, 1, 0) != KALMO_OK) {
        fail("cannot open and start the file player");
        return nullptr;
    }
    api.openSound(h, 0);
    return waitForPictures(h) ? h : nullptr;
}

std::atomic<int> g_talkPackets{0};
std::atomic<KALMO_HANDLE> g_closeInCallback{nullptr};
std::atomic<uint32_t> g_closedInCallback{0xFFFFFFFFu};

// On its first packet closes the decoder handle left for it.
void talkCallback(uintptr_t, const uint8_t *, uint32_t, uint64_t) {
    g_talkPackets.fetch_add(1);
    KALMO_HANDLE h = g_closeInCallback.exchange(nullptr);
    if (h != nullptr) g_closedInCallback.store(api.closeDecoder(h));
}

KALMO_HANDLE openTalk() {
    const KALMO_TALK_PARAM params{3};
    KALMO_HANDLE talk = api.openTalk(&params, &talkCallback, 0, 1);
    if (talk == nullptr) fail("KALMO_OpenTalk");
    return talk;
}

// Loads, plays, closes and unloads a few times; each time the module goes once its threads end.
int cycles() {
    for (int i = 0; i < kCycles; ++i) {
        if (!load()) return kSetupFailed;
        KALMO_HANDLE h = playLive();
        if (h == nullptr) return kSetupFailed;
        if (api.closeDecoder(h) != KALMO_OK) return fail("KALMO_CloseDecoder failed");
        if (!unload()) return kFreeFailed;
        if (!eventually([] { return !mapped(); })) return fail("kalmo.dll still mapped after its last use", kStillMapped);
    }
    return 0;
}

// FreeLibrary with a live handle playing: returns; the library stays as long as its threads run.
int freeWithHandle() {
    if (!load() || playLive() == nullptr) return kSetupFailed;
    return unload() ? 0 : kFreeFailed;
}

// The last decoder handle closed inside the talk's callback (that close returns at once, the
// handle's threads end later), then the talk closed and the library unloaded: the module goes.
int closeInCallback() {
    if (!load()) return kSetupFailed;
    KALMO_HANDLE h = playLive();
    if (h == nullptr) return kSetupFailed;
    g_closeInCallback.store(h);
    KALMO_HANDLE talk = openTalk();
    if (talk == nullptr) return kSetupFailed;
    if (!eventually([] { return g_closedInCallback.load() != 0xFFFFFFFFu; })) {
        return fail("the talk callback never ran");
    }
    if (g_closedInCallback.load() != KALMO_OK) return fail("KALMO_CloseDecoder in the talk callback failed");
    if (api.closeTalk(talk) != KALMO_OK) return fail("KALMO_CloseTalk failed");
    if (!unload()) return kFreeFailed;
    if (!eventually([] { return !mapped(); })) return fail("kalmo.dll still mapped after its last use", kStillMapped);
    return 0;
}

// The process ends with the library loaded and its threads running.
int exitLive() { return load() && playLive() != nullptr ? 0 : kSetupFailed; }
int exitFile() { return load() && playFile() != nullptr ? 0 : kSetupFailed; }
int exitTalk() {
    if (!load() || openTalk() == nullptr) return kSetupFailed;
    return eventually([] { return g_talkPackets.load() > 0; }) ? 0 : fail("the talk callback was never called");
}

struct Case {
    const char *name;
    int (*run)();
};

constexpr Case kCases[] = {
    {"cycles", cycles},       {"free-with-handle", freeWithHandle}, {"close-in-callback", closeInCallback},
    {"exit-live", exitLive},  {"exit-file", exitFile},              {"exit-talk", exitTalk},
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) return fail("usage: life_child LIBRARY CASE STREAM", 2);
    const Case *chosen = nullptr;
    for (const Case &c : kCases) {
        if (std::string(argv[2]) == c.name) chosen = &c;
    }
    if (chosen == nullptr) return fail(std::string("unknown case ") + argv[2], 2);
    const std::string library = argv[1];
    g_libraryPath.assign(library.begin(), library.end());
    g_streamPath = argv[3];
    std::ifstream file(g_streamPath, std::ios::binary);
    g_stream.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (g_stream.empty()) return fail("cannot read the stream " + g_streamPath);
    const int code = chosen->run();
    if (code == 0) {
        std::printf("life done\n");
        std::fflush(stdout);
    }
    return code;
}
