// Memory that ends right at a page that faults on access, for kernels that must not read or
// write past their last byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/guard_pages.h"

namespace kalmo::test {

// Memory whose usable bytes end right at a guard page, so a read or write past the end faults
// in every build. At kAtGuard the block starts where its size puts it (any alignment); at
// kOffset4 it starts 4 bytes past a 64-byte boundary and ends a few bytes before the guard.
enum class Placement { kAtGuard, kOffset4 };

class GuardedBlock {
public:
    GuardedBlock(size_t size, Placement placement) {
        const size_t page = pageSize();
        const size_t slack = placement == Placement::kOffset4 ? 64 + 4 : 0;
        const size_t dataPages = (size + slack + page - 1) / page;
        m_pages = std::make_unique<GuardPages>(dataPages);
        uint8_t *guard = m_pages->guard();
        if (guard == nullptr) return;
        if (placement == Placement::kAtGuard) {
            m_data = guard - size;
        } else {
            // The latest 64-byte boundary + 4 from which size bytes still fit before the guard.
            const uintptr_t last = reinterpret_cast<uintptr_t>(guard) - size;
            m_data = reinterpret_cast<uint8_t *>(((last - 4) & ~uintptr_t{63}) + 4);
        }
    }
    GuardedBlock(const GuardedBlock &) = delete;
    GuardedBlock &operator=(const GuardedBlock &) = delete;

    uint8_t *data() const { return m_data; }

private:
    std::unique_ptr<GuardPages> m_pages;
    uint8_t *m_data = nullptr;
};

}  // namespace kalmo::test
