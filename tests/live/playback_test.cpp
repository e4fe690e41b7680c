// A channel in file playback (live mode 0) and in deep live buffering, driven through its engine
// with real H.264: order, pause and step, rate, the audio clock calls, and bounded stops.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "channel/picture_sink.h"
#include "common/eventually.h"
#include "live/av_data_proc.h"
#include "streamgen/streamgen.h"
#include "system/process_values.h"

using namespace kalmo;
using kalmo::test::eventually;
namespace sg = kalmo::streamgen;

namespace {

// Records (sequence, timestamp, repeat) of every picture shown.
struct Recorder {
    struct Entry {
        uint32_t sequence;
        uint64_t timestamp;
        int32_t repeat;
    };
    std::mutex lock;
    std::vector<Entry> entries;

    Recorder() { SetPictureSink(&Recorder::onPicture, this); }
    ~Recorder() { SetPictureSink(nullptr, nullptr); }
    static void onPicture(void *user, const ShownPicture &p) {
        auto *self = static_cast<Recorder *>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->entries.push_back({p.sequence, p.timestamp, p.repeat ? 1 : 0});
    }
    std::vector<Entry> fresh() {  // pictures shown for the first time
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Entry> out;
        for (const Entry &e : entries) {
            if (e.repeat == 0) out.push_back(e);
        }
        return out;
    }
    size_t repeats() {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const Entry &e : entries) n += e.repeat != 0 ? 1 : 0;
        return n;
    }
};

// Records what the channel tells the audio clock; positions stay unknown (no opinion).
class FakeClock : public AudioClock {
public:
    void Clear() override { clears.fetch_add(1); }
    void SetPts(uint64_t current, uint64_t next) override {
        std::lock_guard<std::mutex> guard(lock);
        pairs.emplace_back(current, next);
    }
    int32_t QueuedFrames() override { return 10; }
    std::atomic<int> clears{0};
    std::mutex lock;
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
};

std::vector<uint8_t> stream(int32_t frames, uint32_t intervalUs, sg::FramedSummary *summary) {
    sg::VideoOptions video;
    video.width = 176;
    video.height = 144;
    video.frames = frames;
    std::vector<sg::AccessUnit> units;
    std::string error;
    EXPECT_TRUE(sg::EncodeH264(video, &units, &error)) << error;
    sg::FramingOptions framing;
    framing.frameIntervalUs = intervalUs;
    framing.startTimestampUs = 1000000;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(sg::WriteFramedStream(units, framing, &bytes, summary));
    return bytes;
}

void feed(CAVDataProc &engine, const std::vector<uint8_t> &bytes) {
    for (size_t pos = 0; pos < bytes.size(); pos += 16384) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(16384, bytes.size() - pos));
        ASSERT_EQ(0u, engine.WriteBuffer(bytes.data() + pos, n, 0));
    }
}

void expectInOrder(const std::vector<Recorder::Entry> &shown, const sg::FramedSummary &summary) {
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(i + 1, shown[i].sequence);
        EXPECT_EQ(summary.pictures[i].timestampUs, shown[i].timestamp) << i;
    }
}

TEST(Playback, PacedByTimestampsInOrderWithTheAudioClockTold) {
    sg::FramedSummary summary;
    const std::vector<uint8_t> bytes = stream(30, 20000, &summary);
    Recorder recorder;
    CAVDataProc engine;
    engine.SetStreamType(0x1000207, 0);
    ASSERT_EQ(0u, engine.StartDecoderInSlot(0, reinterpret_cast<void *>(0x100)));
    auto clock = std::make_shared<FakeClock>();
    engine.DecoderInSlot(0)->SetAudioClock(clock);
    feed(engine, bytes);
    ASSERT_TRUE(eventually([&] { return recorder.fresh().size() == 30; }));
    expectInOrder(recorder.fresh(), summary);
    EXPECT_EQ(1, clock->clears.load());  // at the first picture
    std::lock_guard<std::mutex> guard(clock->lock);
    ASSERT_EQ(29u, clock->pairs.size());  // every frame after the first
    for (size_t i = 0; i < clock->pairs.size(); ++i) {
        EXPECT_EQ(summary.pictures[i + 1].timestampUs, clock->pairs[i].first);
        EXPECT_EQ(summary.pictures[i + 1].timestampUs + 20000, clock->pairs[i].second) << i;
    }
}

TEST(Playback, PauseRedrawsAndStepShowsOneFrame) {
    sg::FramedSummary summary;
    const std::vector<uint8_t> bytes = stream(40, 40000, &summary);
    Recorder recorder;
    CAVDataProc engine;
    engine.SetStreamType(0x1000207, 0);
    ASSERT_EQ(0u, engine.StartDecoderInSlot(0, reinterpret_cast<void *>(0x100)));
    auto decoder = engine.DecoderInSlot(0);
    feed(engine, bytes);
    ASSERT_TRUE(eventually([&] { return recorder.fresh().size() >= 3; }));
    engine.PauseAll(1);
    const size_t atPause = recorder.fresh().size();
    ASSERT_TRUE(eventually([&] { return recorder.repeats() >= 3; }));  // the last picture again
    const size_t paused = recorder.fresh().size();
    EXPECT_LE(paused, atPause + 1);  // at most the step in progress when the pause came
    decoder->Step(1);
    ASSERT_TRUE(eventually([&] { return recorder.fresh().size() == paused + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(paused + 1, recorder.fresh().size());  // one step, one picture
    engine.PauseAll(0);
    decoder->SetRateExponent(3);  // eight times as fast: the rest plays out
    ASSERT_TRUE(eventually([&] { return recorder.fresh().size() == 40; }));
    expectInOrder(recorder.fresh(), summary);
}

TEST(Playback, StopDuringALongPacingSleepEndsWithinTheLimit) {
    // Deep buffering paces by the stream's own interval: frames 2 s apart make the worker sleep
    // the longest a pacing sleep may last (1 s).
    sg::FramedSummary summary;
    const std::vector<uint8_t> bytes = stream(4, 2000000, &summary);
    Recorder recorder;
    ProcessValues values;
    values.bufferingMode = 1;
    CAVDataProc engine;
    engine.SetProcessValues(&values);
    engine.SetStreamType(0x1000203, 0);
    ASSERT_EQ(0u, engine.StartDecoder(0, reinterpret_cast<void *>(0x100), 1));
    feed(engine, bytes);
    ASSERT_TRUE(eventually([&] { return recorder.fresh().size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint32_t lateBefore = CChDecoder::LateStops();
    EXPECT_EQ(0u, engine.StopDecoder(0));
    EXPECT_EQ(lateBefore, CChDecoder::LateStops());
}

}  // namespace
