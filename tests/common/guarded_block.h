// Memory that ends right at a PROT_NONE page, for kernels that must not read or write past
// their last byte.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace kalmo::test {

// Memory whose usable bytes end right at a PROT_NONE page, so a read or write past the end faults
// in every build. At kAtGuard the block starts where its size puts it (any alignment); at
// kOffset4 it starts 4 bytes past a 64-byte boundary and ends a few bytes before the guard.
enum class Placement { kAtGuard, kOffset4 };

class GuardedBlock {
public:
    GuardedBlock(size_t size, Placement placement) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t slack = placement == Placement::kOffset4 ? 64 + 4 : 0;
        const size_t dataPages = (size + slack + page - 1) / page;
        m_length = (dataPages + 1) * page;
        void *map = mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return;
        m_map = static_cast<uint8_t *>(map);
        uint8_t *guard = m_map + dataPages * page;
        if (mprotect(guard, page, PROT_NONE) != 0) return;
        if (placement == Placement::kAtGuard) {
            m_data = guard - size;
        } else {
            // The latest 64-byte boundary + 4 from which size bytes still fit before the guard.
            const uintptr_t last = reinterpret_cast<uintptr_t>(guard) - size;
            m_data = reinterpret_cast<uint8_t *>(((last - 4) & ~uintptr_t{63}) + 4);
        }
    }
    ~GuardedBlock() {
        if (m_map != nullptr) munmap(m_map, m_length);
    }
    GuardedBlock(const GuardedBlock &) = delete;
    GuardedBlock &operator=(const GuardedBlock &) = delete;

    uint8_t *data() const { return m_data; }

private:
    uint8_t *m_map = nullptr;
    size_t m_length = 0;
    uint8_t *m_data = nullptr;
};

}  // namespace kalmo::test
