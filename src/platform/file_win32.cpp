// Read-only binary file on CreateFileW/ReadFile/SetFilePointerEx/GetFileSizeEx.
#include "platform/file.h"

#include <windows.h>

#include <string>

#include "platform/utf8_win32.h"

namespace kalmo::platform {
namespace {

HANDLE handleOf(void *handle) { return static_cast<HANDLE>(handle); }

// ReadFile takes a DWORD count; 1 GiB per call keeps well inside it.
constexpr size_t kMaxChunk = size_t{1} << 30;

}  // namespace

File::~File() { close(); }

bool File::open(const std::string &path) {
    close();
    std::wstring wide;
    if (path.empty()) {
        m_error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    if (!wideFromUtf8(path, &wide)) {
        m_error = ERROR_NO_UNICODE_TRANSLATION;
        return false;
    }
    // Others may keep writing, renaming or deleting the file while it is read: a recording still
    // being written grows under the reader, and a deleted one stays readable until closed.
    // A directory fails here (it needs backup semantics to open), as it should.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        m_error = static_cast<int>(GetLastError());
        return false;
    }
    m_handle = handle;
    m_error = 0;
    m_position = 0;
    return true;
}

void File::close() {
    if (m_handle == nullptr) return;
    CloseHandle(handleOf(m_handle));
    m_handle = nullptr;
    m_position = 0;
}

size_t File::read(void *buffer, size_t length) {
    if (m_handle == nullptr || buffer == nullptr) return 0;
    auto *bytes = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < length) {
        const size_t chunk = length - done < kMaxChunk ? length - done : kMaxChunk;
        DWORD got = 0;
        if (!ReadFile(handleOf(m_handle), bytes + done, static_cast<DWORD>(chunk), &got, nullptr)) {
            m_error = static_cast<int>(GetLastError());
            break;
        }
        if (got == 0) break;
        done += got;
    }
    m_position += static_cast<int64_t>(done);
    return done;
}

bool File::seek(int64_t offset, Origin origin) {
    if (m_handle == nullptr) return false;
    int64_t target = 0;
    if (!targetOf(offset, origin, &target)) return false;
    // Already there (a read continuing where the last one ended): no system call.
    if (target == m_position) return true;
    LARGE_INTEGER wanted{};
    wanted.QuadPart = target;
    LARGE_INTEGER placed{};
    if (!SetFilePointerEx(handleOf(m_handle), wanted, &placed, FILE_BEGIN)) {
        m_error = static_cast<int>(GetLastError());
        return false;
    }
    m_position = static_cast<int64_t>(placed.QuadPart);
    return true;
}

int64_t File::tell() const { return m_handle != nullptr ? m_position : -1; }

int64_t File::size() const {
    if (m_handle == nullptr) return -1;
    LARGE_INTEGER bytes{};
    if (!GetFileSizeEx(handleOf(m_handle), &bytes)) return -1;
    return static_cast<int64_t>(bytes.QuadPart);
}

}  // namespace kalmo::platform
