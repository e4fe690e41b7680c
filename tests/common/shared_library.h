// Loading shared libraries and asking the loader about them, through dlfcn on POSIX and the Win32
// loader on Windows; for tests that load the library or a plug-in themselves.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#endif

#include <fstream>
#include <string>

namespace kalmo::test {

#ifdef _WIN32
namespace library_detail {

inline std::wstring wide(const std::string &text) {
    const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out.data(), length);
    out.resize(static_cast<size_t>(length - 1));
    return out;
}

// The full path with backslashes, so that two spellings of one file compare equal.
inline std::wstring canonical(const std::wstring &path) {
    const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) return path;
    std::wstring out(length, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), length, out.data(), nullptr);
    out.resize(written < length ? written : 0);
    return out;
}

}  // namespace library_detail
#endif

// A path as this system's loader and process functions take it: on Windows the full path of a
// rooted one ("/build/x.dll" is on the current drive), elsewhere the path itself.
inline std::string systemPath(const std::string &path) {
#ifdef _WIN32
    char full[4096];
    const DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    return length == 0 || length >= sizeof full ? path : std::string(full, length);
#else
    return path;
#endif
}

// One loaded library, unloaded by close() or on destruction.
class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary() { close(); }
    SharedLibrary(const SharedLibrary &) = delete;
    SharedLibrary &operator=(const SharedLibrary &) = delete;

    // False with error() set when the loader refuses the file.
    bool open(const std::string &path) {
        close();
#ifdef _WIN32
        m_handle = LoadLibraryA(systemPath(path).c_str());
        if (m_handle == nullptr) m_error = "LoadLibrary failed, error " + std::to_string(GetLastError());
#else
        m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr) m_error = std::string("dlopen: ") + dlerror();
#endif
        return m_handle != nullptr;
    }

    void *symbol(const char *name) const {
        if (m_handle == nullptr) return nullptr;
#ifdef _WIN32
        return reinterpret_cast<void *>(GetProcAddress(m_handle, name));
#else
        return dlsym(m_handle, name);
#endif
    }

    // True when nothing is loaded afterwards by this object's doing.
    bool close() {
        if (m_handle == nullptr) return true;
#ifdef _WIN32
        const bool closed = FreeLibrary(m_handle) != 0;
        if (!closed) m_error = "FreeLibrary failed, error " + std::to_string(GetLastError());
#else
        const bool closed = dlclose(m_handle) == 0;
        if (!closed) m_error = std::string("dlclose: ") + dlerror();
#endif
        m_handle = nullptr;
        return closed;
    }

    const std::string &error() const { return m_error; }

private:
#ifdef _WIN32
    HMODULE m_handle = nullptr;
#else
    void *m_handle = nullptr;
#endif
    std::string m_error;
};

// Whether the loader holds this file now; never loads it (RTLD_NOLOAD, GetModuleHandle), and
// gives back at once any reference the question takes.
inline bool libraryLoaded(const std::string &file) {
#ifdef _WIN32
    return GetModuleHandleA(systemPath(file).c_str()) != nullptr;
#else
    void *handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
#endif
}

// Whether the file is mapped into the process, asked apart from the loader's own bookkeeping:
// a file mapping of its real path in /proc/self/maps, or the module list of a Toolhelp snapshot.
inline bool libraryMapped(const std::string &file) {
#ifdef _WIN32
    const std::wstring wanted = library_detail::canonical(library_detail::wide(systemPath(file)));
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Module32FirstW(snapshot, &entry); more && !found; more = Module32NextW(snapshot, &entry)) {
        found = CompareStringOrdinal(library_detail::canonical(entry.szExePath).c_str(), -1, wanted.c_str(), -1,
                                     TRUE) == CSTR_EQUAL;
    }
    CloseHandle(snapshot);
    return found;
#else
    char real[PATH_MAX];
    if (realpath(file.c_str(), real) == nullptr) return false;
    const std::string wanted(real);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() >= wanted.size() && line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0) {
            return true;
        }
    }
    return false;
#endif
}

}  // namespace kalmo::test
