// Temporary folders, folders, and files written at chosen offsets, on POSIX and on Windows; for
// tests.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kalmo::test {

// A new folder named prefix plus a unique suffix under the system's temporary folder (TMPDIR or
// /tmp on POSIX, GetTempPath on Windows); empty when none could be made.
inline std::string makeTempDir(const std::string &prefix) {
#ifdef _WIN32
    char base[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathA(sizeof base, base);
    if (length == 0 || length > MAX_PATH) return std::string();
    const std::string root(base, length);  // ends with a separator
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        const std::string path = root + prefix + std::to_string(GetCurrentProcessId()) + "_" +
                                 std::to_string(GetTickCount64() % 100000) + "_" + std::to_string(attempt);
        if (CreateDirectoryA(path.c_str(), nullptr)) return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return std::string();
    }
    return std::string();
#else
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
#endif
}

#ifdef _WIN32
// The "\\?\" form of the full path, which the wide file functions take past MAX_PATH; the tests'
// paths are ASCII.
inline std::wstring longPath(const std::string &path) {
    const std::wstring wide(path.begin(), path.end());
    const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (length == 0) return wide;
    std::wstring full(length, L'\0');
    full.resize(GetFullPathNameW(wide.c_str(), length, full.data(), nullptr));
    return L"\\\\?\\" + full;
}
#endif

// One folder, its parent already there (on Windows also past MAX_PATH).
inline bool makeDir(const std::string &path) {
#ifdef _WIN32
    return CreateDirectoryW(longPath(path).c_str(), nullptr) != 0;
#else
    return ::mkdir(path.c_str(), 0755) == 0;
#endif
}

// Removes the path and all it holds; true when nothing is left.
#ifdef _WIN32
// The "\\?\" form, which std::filesystem does not take for every call, past MAX_PATH too.
inline bool removeLongTree(const std::wstring &path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return DeleteFileW(path.c_str()) != 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    bool removed = true;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") removed = removeLongTree(path + L"\\" + name) && removed;
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    return RemoveDirectoryW(path.c_str()) != 0 && removed;
}
#endif

inline bool removeTree(const std::string &path) {
#ifdef _WIN32
    return removeLongTree(longPath(path));
#else
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::u8path(path), error);
    return !error;
#endif
}

// A file opened for writing at chosen offsets: a POSIX descriptor or a Win32 handle (paths past
// MAX_PATH too). Closed on destruction.
class RawFile {
public:
    enum class Mode { Existing, Create };

    RawFile(const std::string &path, Mode mode) {
#ifdef _WIN32
        m_handle = CreateFileW(longPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               mode == Mode::Create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
#else
        m_fd = ::open(path.c_str(), mode == Mode::Create ? O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC : O_RDWR | O_CLOEXEC,
                      0644);
#endif
    }
    ~RawFile() { close(); }
    RawFile(const RawFile &) = delete;
    RawFile &operator=(const RawFile &) = delete;

    bool ok() const {
#ifdef _WIN32
        return m_handle != INVALID_HANDLE_VALUE;
#else
        return m_fd >= 0;
#endif
    }

    // All length bytes at offset, the file's position left alone where the system allows.
    bool writeAt(int64_t offset, const void *data, size_t length) {
        if (!ok()) return false;
#ifdef _WIN32
        const auto *bytes = static_cast<const uint8_t *>(data);
        while (length > 0) {
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
            at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
            const DWORD chunk = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
            DWORD written = 0;
            if (!WriteFile(m_handle, bytes, chunk, &written, &at) || written == 0) return false;
            bytes += written;
            offset += written;
            length -= written;
        }
        return true;
#else
        const auto *bytes = static_cast<const uint8_t *>(data);
        while (length > 0) {
            const ssize_t n = ::pwrite(m_fd, bytes, length, static_cast<off_t>(offset));
            if (n <= 0) return false;
            bytes += n;
            offset += n;
            length -= static_cast<size_t>(n);
        }
        return true;
#endif
    }

    // Sets the length; new bytes read as zeros.
    bool resize(int64_t size) {
        if (!ok()) return false;
#ifdef _WIN32
        LARGE_INTEGER end;
        end.QuadPart = size;
        return SetFilePointerEx(m_handle, end, nullptr, FILE_BEGIN) && SetEndOfFile(m_handle);
#else
        return ::ftruncate(m_fd, static_cast<off_t>(size)) == 0;
#endif
    }

    // Bytes the file system holds for the file (less than its length when it is sparse); -1 when
    // unknown.
    int64_t allocatedBytes() const {
        if (!ok()) return -1;
#ifdef _WIN32
        FILE_STANDARD_INFO info{};
        if (!GetFileInformationByHandleEx(m_handle, FileStandardInfo, &info, sizeof info)) return -1;
        return info.AllocationSize.QuadPart;
#else
        struct stat info {};
        if (::fstat(m_fd, &info) != 0) return -1;
        return static_cast<int64_t>(info.st_blocks) * 512;
#endif
    }

    bool close() {
        if (!ok()) return true;
#ifdef _WIN32
        const bool closed = CloseHandle(m_handle) != 0;
        m_handle = INVALID_HANDLE_VALUE;
#else
        const bool closed = ::close(m_fd) == 0;
        m_fd = -1;
#endif
        return closed;
    }

private:
#ifdef _WIN32
    HANDLE m_handle = INVALID_HANDLE_VALUE;
#else
    int m_fd = -1;
#endif
};

}  // namespace kalmo::test
