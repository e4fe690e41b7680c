// Read-write pages followed by one page that faults on any access (PROT_NONE on POSIX,
// PAGE_NOACCESS on Windows); for tests of kernels that must not touch bytes past their end.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>

namespace kalmo::test {

inline size_t pageSize() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<size_t>(info.dwPageSize);
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// dataPages usable pages, then the guard page at base + dataPages * pageSize(). Frees itself.
class GuardPages {
public:
    explicit GuardPages(size_t dataPages) : m_page(pageSize()), m_length((dataPages + 1) * m_page) {
#ifdef _WIN32
        void *map = VirtualAlloc(nullptr, m_length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (map == nullptr) return;
        m_base = static_cast<uint8_t *>(map);
        DWORD old = 0;
        if (!VirtualProtect(m_base + dataPages * m_page, m_page, PAGE_NOACCESS, &old)) release();
#else
        void *map = mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return;
        m_base = static_cast<uint8_t *>(map);
        if (mprotect(m_base + dataPages * m_page, m_page, PROT_NONE) != 0) release();
#endif
    }
    ~GuardPages() { release(); }
    GuardPages(const GuardPages &) = delete;
    GuardPages &operator=(const GuardPages &) = delete;

    // Null when the pages could not be had.
    uint8_t *base() const { return m_base; }
    uint8_t *guard() const { return m_base == nullptr ? nullptr : m_base + m_length - m_page; }
    size_t page() const { return m_page; }

private:
    void release() {
        if (m_base == nullptr) return;
#ifdef _WIN32
        VirtualFree(m_base, 0, MEM_RELEASE);
#else
        munmap(m_base, m_length);
#endif
        m_base = nullptr;
    }

    size_t m_page;
    size_t m_length;
    uint8_t *m_base = nullptr;
};

}  // namespace kalmo::test
