// CVideoBuffer: order, eviction, refusals, timestamp estimates, wrap-around and two threads.
#include "channel/video_buffer.h"

#include <atomic>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kalmo {
namespace {

using Bytes = std::vector<uint8_t>;

// The default ring of the fixture and the size of the scratch buffer in Take, so a frame from such
// a ring fits the destination unless a test passes a smaller capacity.
constexpr uint32_t kFourMiB = 0x400000;

// A frame whose bytes all derive from its sequence number, so any mix-up or tear shows.
Bytes SequenceFrame(uint32_t sequence, uint32_t length) {
    Bytes frame(length);
    // i * 7 alone repeats every 256 bytes, since 7 * 256 is 0 in a byte. Adding i >> 8 shifts each
    // following block by one, so a copy displaced by 256 bytes also shows.
    for (uint32_t i = 0; i < length; ++i) frame[i] = static_cast<uint8_t>(sequence * 131u + i * 7u + (i >> 8));
    // The pattern depends only on the low byte of the sequence, so 1 and 257 would look alike.
    // Storing the number itself, low byte first, tells them apart; frames under 4 bytes carry only
    // its low part.
    for (uint32_t i = 0; i < 4 && i < length; ++i) frame[i] = static_cast<uint8_t>(sequence >> (8 * i));
    return frame;
}

struct Taken {
    int result = 0;
    Bytes bytes;
    uint32_t tag = 0;
    uint64_t timestamp = 0;
    uint64_t next = 0;
};

// Capacity must not exceed kFourMiB, the real size of scratch. Length and tag start as junk
// values, so a Get that gives nothing must clear both itself: otherwise the empty-queue test would
// see 57005 bytes and tag 0xBEEF.
Taken Take(CVideoBuffer &queue, uint32_t capacity = kFourMiB) {
    static thread_local Bytes scratch(kFourMiB);
    Taken t;
    uint32_t length = 0xDEAD;
    t.tag = 0xBEEF;
    t.result = queue.Get(scratch.data(), capacity, &length, &t.tag, &t.timestamp, &t.next);
    t.bytes.assign(scratch.begin(), scratch.begin() + length);
    return t;
}

// The sequence doubles as the tag. The frame dies on return, so the later byte comparisons hold
// only if Put has copied it.
bool PutSequence(CVideoBuffer &queue, uint32_t sequence, uint32_t length, uint64_t timestamp = 0) {
    const Bytes frame = SequenceFrame(sequence, length);
    return queue.Put(frame.data(), length, sequence, timestamp);
}

class VideoBufferTest : public ::testing::Test {
protected:
    // Without a capacity the queue has no ring and refuses every frame.
    void SetUp() override { ASSERT_TRUE(queue.SetCapacity(kFourMiB)); }
    CVideoBuffer queue;
};

// 500 queued frames make the read and write descriptors meet; that is a full queue, not damage.
TEST_F(VideoBufferTest, FullDescriptorCircleKeepsTheFirst500) {
    for (uint32_t i = 0; i < CVideoBuffer::kDescriptorCount; ++i) ASSERT_TRUE(PutSequence(queue, i, 100, i * 10));
    // Only 50000 bytes of the 4 MiB are in use here, so it is the descriptors that run out. In
    // that case the new frame is refused and no old one is evicted.
    EXPECT_FALSE(PutSequence(queue, 500, 100));
    EXPECT_EQ(queue.Count(), 500u);
    for (uint32_t i = 0; i < CVideoBuffer::kDescriptorCount; ++i) {
        const Taken t = Take(queue);
        ASSERT_EQ(t.result, 1) << i;
        EXPECT_EQ(t.tag, i);
        EXPECT_EQ(t.timestamp, i * 10u);
        EXPECT_EQ(t.bytes, SequenceFrame(i, 100));
    }
    EXPECT_EQ(Take(queue).result, 0);
    EXPECT_FALSE(queue.ResetMark());
    const CVideoBuffer::Stats stats = queue.GetStats();
    EXPECT_EQ(stats.framesRefused, 1u);
    EXPECT_EQ(stats.framesTaken, 500u);
    EXPECT_EQ(stats.queuedBytes, 0u);
}

TEST_F(VideoBufferTest, LargeFramePushesOutOnlyWhatItNeeds) {
    for (uint32_t i = 0; i < 400; ++i) ASSERT_TRUE(PutSequence(queue, i, 10000));
    ASSERT_TRUE(PutSequence(queue, 400, 200000));
    EXPECT_EQ(queue.Count(), 400u);
    CVideoBuffer::Stats stats = queue.GetStats();
    EXPECT_EQ(stats.framesEvicted, 1u);  // 194304 bytes were free, one frame more makes room
    EXPECT_EQ(stats.queuedBytes, 399u * 10000u + 200000u);
    // Starts at 1 because the oldest frame, 0, was the one evicted.
    for (uint32_t i = 1; i <= 400; ++i) {
        const Taken t = Take(queue);
        ASSERT_EQ(t.tag, i);
        ASSERT_EQ(t.bytes, SequenceFrame(i, i == 400 ? 200000 : 10000));
    }
}

TEST_F(VideoBufferTest, EmptyQueueGivesNothing) {
    const Taken t = Take(queue);
    EXPECT_EQ(t.result, 0);
    EXPECT_TRUE(t.bytes.empty());
    EXPECT_EQ(t.tag, 0u);
}

TEST(VideoBufferRefusalTest, RefusesFramesItCannotHold) {
    CVideoBuffer queue;
    const Bytes frame = SequenceFrame(1, 64);
    EXPECT_FALSE(queue.Put(frame.data(), 64, 1, 0)) << "no ring yet";
    ASSERT_TRUE(queue.SetCapacity(1000));
    EXPECT_FALSE(queue.Put(frame.data(), 0, 1, 0));
    EXPECT_FALSE(queue.Put(nullptr, 64, 1, 0));
    const Bytes tooLong = SequenceFrame(2, 1001);
    EXPECT_FALSE(queue.Put(tooLong.data(), 1001, 2, 0));
    EXPECT_EQ(queue.Count(), 0u);
    // One refusal each for the missing ring, the zero length, the null data and the 1001 bytes.
    // The first came before SetCapacity, so the counter has to survive that call.
    EXPECT_EQ(queue.GetStats().framesRefused, 4u);

    // A frame as long as the ring fits, also when it has to wrap.
    ASSERT_TRUE(PutSequence(queue, 3, 10));
    // Leaves the ring empty but 10 bytes along. Carrying on from there, the 1000-byte frame has
    // 990 bytes before the end and 10 after it.
    ASSERT_EQ(Take(queue).tag, 3u);
    ASSERT_TRUE(PutSequence(queue, 4, 1000));
    EXPECT_EQ(Take(queue).bytes, SequenceFrame(4, 1000));
}

TEST_F(VideoBufferTest, FrameLongerThanTheDestinationIsDiscarded) {
    ASSERT_TRUE(PutSequence(queue, 1, 100));
    ASSERT_TRUE(PutSequence(queue, 2, 10));
    const Taken tooLong = Take(queue, 50);
    // The same result as for an empty queue; only framesTooLong tells the two apart. The 100-byte
    // frame is gone, leaving the 10 bytes of the second.
    EXPECT_EQ(tooLong.result, 0);
    EXPECT_TRUE(tooLong.bytes.empty());
    const CVideoBuffer::Stats stats = queue.GetStats();
    EXPECT_EQ(stats.framesTooLong, 1u);
    EXPECT_EQ(stats.queuedBytes, 10u);
    const Taken next = Take(queue, 50);
    EXPECT_EQ(next.result, 1);
    EXPECT_EQ(next.bytes, SequenceFrame(2, 10));
}

// Timestamps put, in order; the next-timestamp answer when the last one is taken.
TEST(VideoBufferTimestampTest, EstimatesTheNextTimestamp) {
    struct Case {
        const char *name;
        std::vector<uint64_t> timestamps;
        uint64_t next;
    };
    // The estimate adds the last interval to the last timestamp: 1040000 + 40000 = 1080000. An
    // interval above 1000000, or a clock that ran backwards, is replaced by 150000: 4000000 +
    // 150000 = 4150000. Exactly 1000000 still counts as an interval, and the first frame measures
    // its own from 0.
    const Case cases[] = {
        {"PreviousInterval", {1000000, 1040000}, 1080000},
        {"ThreeSecondGap", {1000000, 4000000}, 4150000},
        {"IntervalAtTheLimit", {1000000, 2000000}, 3000000},
        {"BackwardsClock", {5000000, 1000}, 151000},
        {"FirstFrameCountsFromZero", {40000}, 80000},
        {"FirstFrameLate", {9000000}, 9150000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CVideoBuffer queue;
        ASSERT_TRUE(queue.SetCapacity(4096));
        for (size_t i = 0; i < c.timestamps.size(); ++i) {
            ASSERT_TRUE(PutSequence(queue, static_cast<uint32_t>(i), 16, c.timestamps[i]));
        }
        for (size_t i = 0; i + 1 < c.timestamps.size(); ++i) {
            const Taken t = Take(queue);
            EXPECT_EQ(t.next, c.timestamps[i + 1]) << "a queued frame gives its own timestamp";
        }
        const Taken last = Take(queue);
        ASSERT_EQ(last.result, 1);
        EXPECT_EQ(last.timestamp, c.timestamps.back());
        EXPECT_EQ(last.next, c.next);
    }
}

TEST_F(VideoBufferTest, ResetAndNewCapacityEmptyTheQueue) {
    for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(PutSequence(queue, i, 777));
    queue.Reset();
    EXPECT_EQ(queue.Count(), 0u);
    EXPECT_EQ(Take(queue).result, 0);
    EXPECT_EQ(queue.GetStats().queuedBytes, 0u);
    ASSERT_TRUE(PutSequence(queue, 20, 300));
    EXPECT_EQ(Take(queue).bytes, SequenceFrame(20, 300));

    ASSERT_TRUE(PutSequence(queue, 21, 300));
    ASSERT_TRUE(queue.SetCapacity(2048));
    EXPECT_EQ(queue.Capacity(), 2048u);
    EXPECT_EQ(queue.Count(), 0u);
    EXPECT_EQ(Take(queue).result, 0);
    EXPECT_FALSE(queue.ResetMark());
}

// Random puts and gets against a plain model of the queue, in a ring small enough that frames
// wrap and push each other out all the time.
TEST(VideoBufferModelTest, MatchesAModelQueueThroughWrapsAndEvictions) {
    constexpr uint32_t kRing = 1000;
    const uint32_t seed = 20240611;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    CVideoBuffer queue;
    ASSERT_TRUE(queue.SetCapacity(kRing));
    std::deque<std::pair<uint32_t, uint32_t>> model;  // sequence, length
    uint32_t modelBytes = 0;
    uint32_t sequence = 0;
    for (int step = 0; step < 20000; ++step) {
        // Two steps in three put a frame, so the ring stays crowded and evictions keep happening.
        if (rng() % 3 != 0) {
            const uint32_t length = 1 + rng() % (rng() % 8 == 0 ? kRing : 120);
            ASSERT_TRUE(PutSequence(queue, sequence, length, sequence));
            // Drops the oldest until the new frame fits: with 950 bytes held, a 120-byte frame
            // needs at least 70 freed. It ends at the latest with an empty model, as length never
            // exceeds kRing.
            while (modelBytes + length > kRing) {
                modelBytes -= model.front().second;
                model.pop_front();
            }
            model.emplace_back(sequence, length);
            modelBytes += length;
            // The model evicts by bytes alone and knows no descriptor limit, so its answers would
            // stop being valid beyond that count.
            if (model.size() > CVideoBuffer::kDescriptorCount) FAIL() << "model exceeded the circle";
            ++sequence;
        } else {
            const Taken t = Take(queue);
            if (model.empty()) {
                ASSERT_EQ(t.result, 0);
                continue;
            }
            ASSERT_EQ(t.result, 1) << "step " << step;
            ASSERT_EQ(t.tag, model.front().first);
            ASSERT_EQ(t.bytes, SequenceFrame(model.front().first, model.front().second));
            modelBytes -= model.front().second;
            model.pop_front();
        }
        ASSERT_EQ(queue.Count(), model.size());
    }
    EXPECT_FALSE(queue.ResetMark());
}

// One producer, one consumer, a counting sequence in the frames.
struct ThreadRun {
    uint32_t ring;
    uint32_t frames;
    bool throttle;  // producer waits for room, so nothing may be lost
};

// Returns a description of the first fault the consumer saw, empty when none.
std::string CheckTaken(const Taken &t, int64_t lastSeq, bool consecutive) {
    // Signed and 64 bits wide, so that -1 can stand for "nothing taken yet" and sequence 0 passes
    // as its successor.
    const int64_t seq = t.tag;
    if (seq <= lastSeq) return "sequence " + std::to_string(seq) + " after " + std::to_string(lastSeq);
    if (consecutive && seq != lastSeq + 1) return "sequence " + std::to_string(seq) + " lost frames after " + std::to_string(lastSeq);
    if (t.timestamp != t.tag) return "timestamp of " + std::to_string(seq);
    if (t.bytes != SequenceFrame(t.tag, static_cast<uint32_t>(t.bytes.size()))) return "bytes of " + std::to_string(seq);
    return {};
}

void RunProducerConsumer(const ThreadRun &run) {
    CVideoBuffer queue;
    ASSERT_TRUE(queue.SetCapacity(run.ring));
    std::atomic<bool> producerDone{false};
    std::atomic<bool> abandon{false};
    // Not atomic: the producer alone writes it, and it is read here only after the join.
    uint32_t refused = 0;
    std::thread producer([&] {
        std::mt19937 rng(run.frames);
        for (uint32_t seq = 0; seq < run.frames && !abandon.load(); ++seq) {
            while (run.throttle && queue.Count() >= 400 && !abandon.load()) std::this_thread::yield();
            // Lengths run from 4 to 1503, so each frame has room for its whole sequence number.
            if (!PutSequence(queue, seq, 4 + rng() % 1500, seq)) ++refused;
        }
        producerDone.store(true);
    });

    uint32_t taken = 0;
    int64_t lastSeq = -1;
    std::string fault;
    while (fault.empty()) {
        // Must be read before Take. Read afterwards, the producer could put its last frame and
        // finish between an empty Take and the check, and that frame would be left behind.
        const bool done = producerDone.load();
        const Taken t = Take(queue);
        if (t.result == 0) {
            if (done) break;
            std::this_thread::yield();
            continue;
        }
        fault = CheckTaken(t, lastSeq, run.throttle);
        lastSeq = t.tag;
        ++taken;
    }
    // After a fault nobody drains the queue, so a throttled producer would wait forever and the
    // join with it.
    abandon.store(true);
    // Has to come before the assertion, which returns on failure: destroying a thread that is
    // still joinable ends the process.
    producer.join();
    ASSERT_EQ(fault, "");

    const CVideoBuffer::Stats stats = queue.GetStats();
    EXPECT_EQ(stats.framesPut + refused, run.frames);
    EXPECT_EQ(stats.framesTaken, taken);
    // Holds because the loop ran until the queue was empty, so each accepted frame was either
    // taken or evicted.
    EXPECT_EQ(stats.framesTaken + stats.framesEvicted, stats.framesPut);
    if (run.throttle) {
        EXPECT_EQ(taken, run.frames);
    }
    EXPECT_FALSE(queue.ResetMark());
}

TEST(VideoBufferThreadTest, CountingSequenceArrivesWholeAndInOrder) {
    // The throttle holds the queue to 400 frames of at most 1503 bytes, 601200 in all. That is
    // below both the 1048576-byte ring and the 500 descriptors, so nothing is evicted or refused.
    RunProducerConsumer({1u << 20, 20000, true});
}

TEST(VideoBufferThreadTest, CountingSequenceSurvivesEvictionInOrder) {
    // This ring can be full with as few as 10 of the longest frames and the producer never waits.
    // Gaps in the sequence are allowed, but not repeats, reordering or torn bytes.
    RunProducerConsumer({16384, 20000, false});
}

}  // namespace
}  // namespace kalmo
