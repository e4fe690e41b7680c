// Read-only binary file with 64-bit positions (file.cpp on POSIX, file_win32.cpp on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kalmo::platform {

// One open file and its position. Not thread-safe: one owner at a time.
class File {
public:
    enum class Origin { Begin = 0, Current = 1, End = 2 };

    File() = default;
    ~File();
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // Opens path for reading (closing what was open). False with lastError() the system's code.
    bool open(const std::string &path);
    void close();
#ifdef _WIN32
    bool isOpen() const { return m_handle != nullptr; }
#else
    bool isOpen() const { return m_fd >= 0; }
#endif
    int lastError() const { return m_error; }

    // Reads up to length bytes from the position and moves it on; the count read, 0 at the end
    // or on an error.
    size_t read(void *buffer, size_t length);
    // False, position unchanged, when the new position would be negative or the system refuses.
    bool seek(int64_t offset, Origin origin);
    // The position; -1 when nothing is open.
    int64_t tell() const;
    // The present size, position unchanged; -1 when nothing is open or the size is unknown.
    int64_t size() const;

private:
    // The absolute position a seek asks for: false for an unknown origin, a size that cannot be
    // had, an overflow or a position before the start. The same on every system.
    bool targetOf(int64_t offset, Origin origin, int64_t *target) const {
        int64_t base = 0;
        switch (origin) {
            case Origin::Begin:
                break;
            case Origin::Current:
                base = m_position;
                break;
            case Origin::End:
                base = size();
                if (base < 0) return false;
                break;
            default:
                return false;
        }
        return !__builtin_add_overflow(base, offset, target) && *target >= 0;
    }

#ifdef _WIN32
    void *m_handle = nullptr;  // the Win32 file handle; null when closed
#else
    int m_fd = -1;
#endif
    int m_error = 0;
    int64_t m_position = 0;
};

}  // namespace kalmo::platform
