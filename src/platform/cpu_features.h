// The CPU's instruction-set levels: detected once, and the one way each SIMD family picks its kernels.
#pragma once

#include <cstdint>
#include <type_traits>

// x86 builds carry SSE2 and AVX2 kernels; a 32-bit build only when SSE2 is its baseline.
#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#define KALMO_X86 1
// Marks each function of a level's file (name_sse2.cpp, name_avx2.cpp) for that level; only the
// file's init hands them out, and only for flags that hold the level. Per function rather than a
// -m flag per file, so inline code the file shares with the C files (header inlines, templates)
// is never built for a higher level, where the linker could keep that copy for a C caller.
#define KALMO_SSE2 __attribute__((target("sse2")))
#define KALMO_AVX2 __attribute__((target("avx2")))
#else
#define KALMO_X86 0
#endif

namespace kalmo::platform {

// One bit per level. A family's init takes any subset; the bits of levels a build lacks are ignored.
enum CpuFlag : uint32_t {
    kCpuSse2 = 1u << 0,
    kCpuAvx2 = 1u << 1,
};

// The levels this CPU and its operating system run, detected on the first call and cached.
// Thread-safe; no environment variable changes the answer.
uint32_t CpuFlags();

// True when this CPU runs every level in flags.
inline bool CpuHas(uint32_t flags) { return (CpuFlags() & flags) == flags; }

// The levels, upward, each with those below it, as the library's own pick sees them: what
// tests, fuzzers and benchmarks walk when they compare each level with C.
struct CpuLevel {
    const char *name;
    uint32_t flags;
};
inline constexpr CpuLevel kCpuLevels[] = {{"C", 0}, {"Sse2", kCpuSse2}, {"Avx2", kCpuSse2 | kCpuAvx2}};

// The table a family's init fills for this CPU's flags, built on the first call (thread-safe)
// and shared by every later one, so the library's own calls never detect or pick again.
template <typename Table, void (*kInit)(Table *, uint32_t)>
const Table &CpuBestTable() {
    // Nothing to destroy, so no exit handler: threads still converting at exit keep their table.
    static_assert(std::is_trivially_destructible_v<Table>, "a kernel table holds plain pointers");
    static const Table table = [] {
        Table filled{};
        kInit(&filled, CpuFlags());
        return filled;
    }();
    return table;
}

}  // namespace kalmo::platform
