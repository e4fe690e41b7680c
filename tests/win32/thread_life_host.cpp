// Loads thread_life_dll.dll, lets it run a thread, and unloads it or exits, as the mode given asks.
// The exit code says what went wrong (0: nothing); ThreadLife cases run it with a time limit.
#include <windows.h>

#include <cstring>
#include <string>

namespace {

enum Outcome { kDone = 0, kNoLibrary = 2, kStillLoaded = 3, kUnloadedTooSoon = 4, kNotStarted = 5, kBadMode = 6 };

constexpr ULONGLONG kGenerousMs = 10000;
const wchar_t kLibraryName[] = L"thread_life_dll.dll";

std::wstring libraryPath() {
    wchar_t own[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
    std::wstring path(own, length);
    path.resize(path.find_last_of(L"\\/") + 1);
    return path + kLibraryName;
}

struct Library {
    HMODULE module = nullptr;
    int (*start)() = nullptr;
    void (*release)() = nullptr;

    bool load() {
        module = LoadLibraryW(libraryPath().c_str());
        if (module == nullptr) return false;
        start = reinterpret_cast<int (*)()>(reinterpret_cast<void *>(GetProcAddress(module, "startOwnedThread")));
        release = reinterpret_cast<void (*)()>(reinterpret_cast<void *>(GetProcAddress(module, "releaseOwnedThread")));
        return start != nullptr && release != nullptr;
    }
};

bool loaded() { return GetModuleHandleW(kLibraryName) != nullptr; }

// The module goes once its last thread has let go of it.
bool unloadsInTime() {
    const ULONGLONG until = GetTickCount64() + kGenerousMs;
    while (loaded()) {
        if (GetTickCount64() > until) return false;
        Sleep(1);
    }
    return true;
}

// Load, start, release, unload, many times over; each FreeLibrary returns while the thread may
// still be ending, and the module goes in the end.
int cycles() {
    for (int cycle = 0; cycle < 20; ++cycle) {
        Library library;
        if (!library.load()) return kNoLibrary;
        if (library.start() != 1) return kNotStarted;
        library.release();
        FreeLibrary(library.module);
        if (!unloadsInTime()) return kStillLoaded;
    }
    return kDone;
}

// FreeLibrary with the thread running returns and leaves the module in place for the thread;
// the module goes once a later load lets the thread end.
int freedWhileRunning() {
    Library library;
    if (!library.load()) return kNoLibrary;
    if (library.start() != 1) return kNotStarted;
    FreeLibrary(library.module);
    Sleep(50);
    if (!loaded()) return kUnloadedTooSoon;
    Library again;
    if (!again.load()) return kNoLibrary;
    again.release();
    FreeLibrary(again.module);
    return unloadsInTime() ? kDone : kStillLoaded;
}

// The process exits with the thread running, the module loaded (or only held by the thread).
int exitRunning(bool freeFirst) {
    Library library;
    if (!library.load()) return kNoLibrary;
    if (library.start() != 1) return kNotStarted;
    if (freeFirst) FreeLibrary(library.module);
    return kDone;  // returning from main exits the process
}

}  // namespace

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "cycles") == 0) return cycles();
    if (std::strcmp(mode, "freed-while-running") == 0) return freedWhileRunning();
    if (std::strcmp(mode, "exit-running") == 0) return exitRunning(false);
    if (std::strcmp(mode, "exit-after-free") == 0) return exitRunning(true);
    return kBadMode;
}
