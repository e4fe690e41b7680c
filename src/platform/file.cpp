// Read-only binary file on POSIX open/read/lseek/fstat with 64-bit positions.
#include "platform/file.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace kalmo::platform {

static_assert(sizeof(off_t) == 8, "positions past 2 GiB need a 64-bit off_t");

File::~File() { close(); }

bool File::open(const std::string &path) {
    close();
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        m_error = errno;
        return false;
    }
    // A directory opens for reading but holds no bytes: it is no file to read.
    struct stat info {};
    const int statted = ::fstat(fd, &info);
    if (statted != 0 || S_ISDIR(info.st_mode)) {
        m_error = statted != 0 ? errno : EISDIR;
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_error = 0;
    m_position = 0;
    return true;
}

void File::close() {
    if (m_fd < 0) return;
    // No retry on EINTR: the descriptor is released whatever close reports.
    ::close(m_fd);
    m_fd = -1;
    m_position = 0;
}

size_t File::read(void *buffer, size_t length) {
    if (m_fd < 0 || buffer == nullptr) return 0;
    auto *bytes = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < length) {
        size_t chunk = length - done;
        if (chunk > static_cast<size_t>(SSIZE_MAX)) chunk = static_cast<size_t>(SSIZE_MAX);
        const ssize_t got = ::read(m_fd, bytes + done, chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            m_error = errno;
            break;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    m_position += static_cast<int64_t>(done);
    return done;
}

bool File::seek(int64_t offset, Origin origin) {
    if (m_fd < 0) return false;
    int64_t target = 0;
    if (!targetOf(offset, origin, &target)) return false;
    // Already there (a read continuing where the last one ended): no system call.
    if (target == m_position) return true;
    off_t placed = -1;
    do {
        placed = ::lseek(m_fd, static_cast<off_t>(target), SEEK_SET);
    } while (placed < 0 && errno == EINTR);
    if (placed < 0) {
        m_error = errno;
        return false;
    }
    m_position = static_cast<int64_t>(placed);
    return true;
}

int64_t File::tell() const { return m_fd >= 0 ? m_position : -1; }

int64_t File::size() const {
    if (m_fd < 0) return -1;
    struct stat info {};
    if (::fstat(m_fd, &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
}

}  // namespace kalmo::platform
