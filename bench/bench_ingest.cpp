// Raw-stream ingest through CAVDataProc::WriteBuffer (buffering, tag search, cutting, queueing)
// beside memcpy of the same bytes in the same chunks, in the same run: the copy runs on its own
// after the ingest, as many passes as the ingest made, so ratio_to_reference compares the ingest
// with a copy that has the machine to itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "channel/video_buffer.h"
#include "live/av_data_proc.h"
#include "streamgen/stream_writer.h"

namespace {

constexpr uint32_t kStreamType = 0x1000203;
constexpr size_t kChunkBytes = 64 * 1024;
// The queue is emptied (untimed) after every 16 chunks: about 33 frames and 1 MiB, far from its
// 500 descriptors and 4 MiB ring, so no frame is ever evicted or refused.
constexpr size_t kChunksPerDrain = 16;

using Clock = std::chrono::steady_clock;

const std::vector<uint8_t> &benchStream() {
    static const std::vector<uint8_t> stream = [] {
        kalmo::streamgen::SyntheticOptions options;
        options.frames = 240;  // frames of 2..60 KB, about 7.5 MB
        options.seed = 42;
        options.maxGarbage = 7;
        options.audioEvery = 0;
        std::vector<uint8_t> bytes;
        kalmo::streamgen::makeSyntheticStream(options, bytes);
        return bytes;
    }();
    return stream;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Copies chunks [first, last) of the stream into dest at their own offsets.
void copyChunks(const std::vector<uint8_t> &stream, std::vector<uint8_t> &dest, size_t first, size_t last) {
    for (size_t c = first; c < last; ++c) {
        size_t pos = c * kChunkBytes;
        size_t length = std::min(kChunkBytes, stream.size() - pos);
        std::memcpy(dest.data() + pos, stream.data() + pos, length);
    }
    benchmark::ClobberMemory();
}

void BM_MemcpyReference(benchmark::State &state) {
    const std::vector<uint8_t> &stream = benchStream();
    std::vector<uint8_t> dest(stream.size(), 1);
    size_t chunks = (stream.size() + kChunkBytes - 1) / kChunkBytes;
    for (auto _ : state) {
        copyChunks(stream, dest, 0, chunks);
        benchmark::DoNotOptimize(dest.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

// Times the ingest per block of chunks by hand, so the draining stays outside the measurement;
// then times the stand-alone copy of the whole stream, chunk by chunk, once per ingest pass.
void BM_IngestVsMemcpy(benchmark::State &state) {
    const std::vector<uint8_t> &stream = benchStream();
    kalmo::CAVDataProc engine;
    engine.SetStreamType(kStreamType, 0);
    if (!engine.Valid() || engine.StartDecoder(0, nullptr, 1) != 0 || engine.DecoderInSlot(0) == nullptr) {
        state.SkipWithError("the live engine could not start channel 0");
        return;
    }
    // Held so the queue outlives the channel's removal at the end.
    std::shared_ptr<kalmo::CChDecoder> channel = engine.DecoderInSlot(0);
    kalmo::CVideoBuffer &queue = channel->VideoQueue();
    size_t chunks = (stream.size() + kChunkBytes - 1) / kChunkBytes;
    Clock::duration ingestTime{};
    uint64_t failedWrites = 0;
    uint64_t framesQueued = 0;
    for (auto _ : state) {
        Clock::duration iterationTime{};
        for (size_t first = 0; first < chunks; first += kChunksPerDrain) {
            size_t last = std::min(chunks, first + kChunksPerDrain);
            uint64_t putBefore = queue.GetStats().framesPut;
            Clock::time_point t0 = Clock::now();
            for (size_t c = first; c < last; ++c) {
                size_t pos = c * kChunkBytes;
                uint32_t length = static_cast<uint32_t>(std::min(kChunkBytes, stream.size() - pos));
                failedWrites += engine.WriteBuffer(stream.data() + pos, length, 0) != 0 ? 1 : 0;
            }
            iterationTime += Clock::now() - t0;
            framesQueued += queue.GetStats().framesPut - putBefore;
            queue.Reset();
        }
        ingestTime += iterationTime;
        state.SetIterationTime(seconds(iterationTime));
    }
    engine.StopDecoder(0);
    if (failedWrites != 0) {
        state.SkipWithError("WriteBuffer refused data");
        return;
    }
    if (framesQueued == 0) {
        state.SkipWithError("no frame reached the queue");
        return;
    }

    // The reference: the same bytes in the same chunks, one pass per ingest pass, back to back
    // after one untimed pass.
    std::vector<uint8_t> dest(stream.size(), 1);
    copyChunks(stream, dest, 0, chunks);
    const Clock::time_point copyStart = Clock::now();
    for (benchmark::IterationCount pass = 0; pass < state.iterations(); ++pass) copyChunks(stream, dest, 0, chunks);
    const Clock::duration memcpyTime = Clock::now() - copyStart;
    benchmark::DoNotOptimize(dest.data());

    double bytes = static_cast<double>(state.iterations()) * static_cast<double>(stream.size());
    double ingestRate = bytes / seconds(ingestTime);
    double memcpyRate = bytes / seconds(memcpyTime);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["ingest_bytes_per_second"] = ingestRate;
    state.counters["memcpy_bytes_per_second"] = memcpyRate;
    state.counters["ratio_to_reference"] = ingestRate / memcpyRate;  // goal: 0.4 or more
    state.counters["frames_per_iteration"] =
        static_cast<double>(framesQueued) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_MemcpyReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IngestVsMemcpy)->UseManualTime()->Unit(benchmark::kMillisecond);
