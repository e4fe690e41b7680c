// Times our routine and the reference routine on the same data in the same iterations, in
// alternating order so neither always finds the data warmed by the other, and reports both
// rates and their ratio. The benchmark's manual time is ours.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <type_traits>

namespace kalmo::bench {

// Seconds one run takes. A routine that returns nothing is timed here around the call; one that
// returns a double times itself and gives the seconds of the part that counts (a playback timed
// from its first pictures on, a seek timed without the untimed move that precedes it).
template <typename Run>
double timedRun(Run &run) {
    using Clock = std::chrono::steady_clock;
    if constexpr (std::is_void_v<std::invoke_result_t<Run &>>) {
        const auto start = Clock::now();
        run();
        benchmark::ClobberMemory();
        return std::chrono::duration<double>(Clock::now() - start).count();
    } else {
        const double seconds = static_cast<double>(run());
        benchmark::ClobberMemory();
        return seconds;
    }
}

template <typename Ours, typename Theirs>
void timeSideBySide(benchmark::State &state, double pixelsPerRun, Ours &&ours, Theirs &&theirs) {
    double oursSeconds = 0;
    double theirsSeconds = 0;
    bool oursFirst = false;
    for (auto _ : state) {
        double iteration = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool runOurs = (turn == 0) == oursFirst;
            const double seconds = runOurs ? timedRun(ours) : timedRun(theirs);
            (runOurs ? iteration : theirsSeconds) += seconds;
        }
        oursFirst = !oursFirst;
        oursSeconds += iteration;
        state.SetIterationTime(iteration);
    }
    const double pixels = static_cast<double>(state.iterations()) * pixelsPerRun;
    state.SetItemsProcessed(static_cast<int64_t>(pixels));
    state.counters["ours_pixels_per_second"] = benchmark::Counter(pixels / oursSeconds);
    state.counters["libyuv_pixels_per_second"] = benchmark::Counter(pixels / theirsSeconds);
    state.counters["ratio_to_libyuv"] = theirsSeconds / oursSeconds;
}

}  // namespace kalmo::bench
