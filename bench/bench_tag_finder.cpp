// Frame-tag finder over 8 MiB that hold no tag, beside memchr scanning the same bytes.
#include <chrono>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/cpu_features.h"
#include "system/frame_tag.h"
#include "system/systems.h"

namespace {

constexpr size_t kBytes = 8u << 20;
constexpr uint8_t kAbsentByte = 0;  // the byte memchr looks for; removed from the data
// Benchmark argument: an index into platform::kCpuLevels, or CSystems::FindFrameTag itself.
constexpr int kPublicEntry = -1;

// Random bytes without kAbsentByte and without any "dc" or "wb" pair, hence without a tag.
const std::vector<uint8_t> &TagFreeBytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(kBytes);
        std::mt19937_64 rng(0x6B616C6D6Full);
        for (size_t i = 0; i < kBytes; i += 8) {
            const uint64_t v = rng();
            std::memcpy(&b[i], &v, 8);
        }
        for (size_t i = 0; i < kBytes; ++i) {
            if (b[i] == kAbsentByte) b[i] = 1;
            // A byte that completes a pair is drawn again; 'e' starts and ends no pair.
            if (i > 0 && ((b[i - 1] == 'd' && b[i] == 'c') || (b[i - 1] == 'w' && b[i] == 'b'))) b[i] = 'e';
        }
        return b;
    }();
    return bytes;
}

int64_t Find(int level, const std::vector<uint8_t> &bytes) {
    if (level == kPublicEntry) return kalmo::CSystems::FindFrameTag(bytes.data(), 0, bytes.size(), nullptr);
    kalmo::FrameTagKernels kernels;
    kalmo::FrameTagKernelsInit(&kernels, kalmo::platform::kCpuLevels[level].flags);
    return kalmo::FindFrameTagWith(kernels, bytes.data(), 0, bytes.size(), nullptr);
}

bool CheckData(benchmark::State &state, const std::vector<uint8_t> &bytes) {
    if (Find(0, bytes) != -1 || std::memchr(bytes.data(), kAbsentByte, bytes.size()) != nullptr) {
        state.SkipWithError("test data holds a tag or the memchr byte");
        return false;
    }
    return true;
}

void BM_Memchr(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = TagFreeBytes();
    if (!CheckData(state, bytes)) return;
    for (auto _ : state) benchmark::DoNotOptimize(std::memchr(bytes.data(), kAbsentByte, bytes.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_FindFrameTag(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = TagFreeBytes();
    if (!CheckData(state, bytes)) return;
    const int level = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(Find(level, bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Both scans in every iteration over the same bytes, so they share cache state and clock
// speed; the time reported is the finder's, the ratio is finder speed / memchr speed.
void BM_FinderAgainstMemchr(benchmark::State &state) {
    using Clock = std::chrono::steady_clock;
    const std::vector<uint8_t> &bytes = TagFreeBytes();
    if (!CheckData(state, bytes)) return;
    const int level = static_cast<int>(state.range(0));
    double memchrSeconds = 0;
    double finderSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(std::memchr(bytes.data(), kAbsentByte, bytes.size()));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(Find(level, bytes));
        const auto t2 = Clock::now();
        const double finder = std::chrono::duration<double>(t2 - t1).count();
        memchrSeconds += std::chrono::duration<double>(t1 - t0).count();
        finderSeconds += finder;
        state.SetIterationTime(finder);
    }
    const double scanned = static_cast<double>(state.iterations()) * static_cast<double>(bytes.size());
    state.SetBytesProcessed(static_cast<int64_t>(scanned));
    const auto binary = benchmark::Counter::OneK::kIs1024;  // same units as bytes_per_second
    state.counters["finder_bytes_per_second"] = benchmark::Counter(scanned / finderSeconds, {}, binary);
    state.counters["memchr_bytes_per_second"] = benchmark::Counter(scanned / memchrSeconds, {}, binary);
    state.counters["ratio_to_memchr"] = memchrSeconds / finderSeconds;
}

void Levels(benchmark::internal::Benchmark *b) {
    b->Arg(kPublicEntry);
    for (int level = 0; level < static_cast<int>(std::size(kalmo::platform::kCpuLevels)); ++level) {
        if (kalmo::platform::CpuHas(kalmo::platform::kCpuLevels[level].flags)) b->Arg(level);
    }
}

BENCHMARK(BM_Memchr);
BENCHMARK(BM_FindFrameTag)->Apply(Levels);
BENCHMARK(BM_FinderAgainstMemchr)->Apply(Levels)->UseManualTime();

}  // namespace
