// Exports called from many threads at once, and picture sinks that call exports back: the
// answers stay exact, nothing hangs, and every thread the library started ends again.
// Each scenario runs under a time limit; a hang ends the process with what it waited for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "common/thread_count.h"
#include "kalmo.h"
#include "kalmo_host.h"
#include "streamgen/streamgen.h"

namespace sg = kalmo::streamgen;
using kalmo::test::eventually;

namespace {

constexpr uint32_t kH264Stream = 0x1000203;
constexpr auto kHangLimit = std::chrono::seconds(20);
constexpr auto kQuietTime = std::chrono::milliseconds(300);

KALMO_HWND fakeWindow(uintptr_t n) { return reinterpret_cast<KALMO_HWND>(0x9000 + n * 16); }

size_t threadCount() { return kalmo::test::processThreadCount(); }

// Threads of stopped channels may be joined by a later export on a client thread, so this
// thread keeps making a cheap one while it waits for the count to come down.
bool threadsBackTo(size_t baseline) {
    for (int i = 0; i < 6000; ++i) {
        KALMO_SetShowInfo(nullptr, 0);
        if (threadCount() <= baseline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return threadCount() <= baseline;
}

std::string hex(const std::vector<uint32_t> &statuses) {
    std::ostringstream out;
    out << std::hex;
    for (uint32_t s : statuses) out << " 0x" << s;
    return out.str();
}

::testing::AssertionResult statusIs(uint32_t expected, uint32_t actual) {
    if (actual == expected) return ::testing::AssertionSuccess();
    std::ostringstream text;
    text << std::hex << "0x" << actual << " instead of 0x" << expected;
    return ::testing::AssertionFailure() << text.str();
}

size_t countOf(const std::vector<uint32_t> &statuses, uint32_t status) {
    return static_cast<size_t>(std::count(statuses.begin(), statuses.end(), status));
}

// What a scenario is doing, for the message when it hangs.
class Progress {
public:
    void at(const char *step) { m_step.store(step); }
    const char *step() const { return m_step.load(); }

private:
    std::atomic<const char *> m_step{"starting"};
};

// Runs body on its own thread. One still running after the limit is hung on a library lock or
// join that nothing will release: the process ends, saying where.
void runGuarded(const std::function<void(Progress &)> &body) {
    Progress progress;
    std::packaged_task<void()> task([&] {
        // GoogleTest on Windows starts a watcher thread the first time a thread keeps a trace,
        // and it lasts as long as that thread; started here, it belongs to every baseline the
        // body counts instead of looking like a thread the library left.
        { SCOPED_TRACE("scenario thread"); }
        body(progress);
    });
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(kHangLimit) != std::future_status::ready) {
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::fprintf(stderr, "%s.%s hung for %lld s: %s\n", test->test_suite_name(), test->name(),
                     static_cast<long long>(kHangLimit.count()), progress.step());
        std::fflush(stderr);
        std::abort();
    }
    runner.join();
    done.get();
}

// Runs call(i) for i in 0..n-1 on n threads released together; returns when all are done.
template <typename Call>
void atOnce(int n, Call call) {
    std::atomic<int> waiting{n};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            call(i);
        });
    }
    for (std::thread &t : threads) t.join();
}

// A small clip as single recorder frames, encoded once for every test.
struct Clip {
    std::vector<uint8_t> stream;
    std::vector<sg::FramedPicture> frames;
};

const Clip &smallClip() {
    static const Clip clip = [] {
        sg::VideoOptions video;
        video.width = 176;
        video.height = 144;
        video.frames = 50;
        video.gop = 25;
        std::vector<sg::AccessUnit> units;
        std::string error;
        Clip c;
        sg::FramedSummary summary;
        if (sg::EncodeH264(video, &units, &error) && sg::WriteFramedStream(units, {}, &c.stream, &summary)) {
            c.frames = summary.pictures;
        }
        return c;
    }();
    return clip;
}

// Feeds the clip over and over, a frame each few milliseconds to every handle, until stopped,
// so channels keep showing pictures for as long as a test needs. A handle closed meanwhile
// refuses the data; that is all it does here.
class Feeder {
public:
    explicit Feeder(std::vector<KALMO_HANDLE> handles) : m_handles(std::move(handles)) {
        m_thread = std::thread([this] { run(); });
    }
    ~Feeder() { stop(); }
    void stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void run() {
        const Clip &clip = smallClip();
        while (!m_stop.load()) {
            for (size_t f = 0; f < clip.frames.size() && !m_stop.load(); ++f) {
                const uint8_t *frame = clip.stream.data() + clip.frames[f].offset;
                const uint32_t length = static_cast<uint32_t>(clip.frames[f].length);
                for (KALMO_HANDLE h : m_handles) {
                    while (KALMO_InputDataToDecoder(h, 0, frame, length) == KALMO_ERR_BUFFER_FULL && !m_stop.load()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(8));
            }
        }
    }
    std::vector<KALMO_HANDLE> m_handles;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

KALMO_HANDLE openAndStart(KALMO_HWND window, uint32_t type = kH264Stream) {
    KALMO_HANDLE h = KALMO_OpenDecoder(type, 0, 0, 0);
    EXPECT_NE(nullptr, h);
    const int32_t channel = 0;
    EXPECT_EQ(KALMO_OK, KALMO_StartPlay(h, &window, 1, &channel, 1, 0));
    return h;
}

// Pictures per window, for sinks that do more than count.
class PictureCount {
public:
    void add(KALMO_HWND window) {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_counts[window];
    }
    size_t of(KALMO_HWND window) {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_counts[window];
    }

private:
    std::mutex m_lock;
    std::map<KALMO_HWND, size_t> m_counts;
};

// ---- Exports from many client threads ----

TEST(ConcurrentExports, SetRateFromManyThreadsLeavesNoTimerRunningAfterClose) {
    runGuarded([](Progress &progress) {
        kalmo_host_set_timer_caps(1, 1000000);
        const size_t baseline = threadCount();
        KALMO_HANDLE h = KALMO_OpenDecoder(kH264Stream, 0, 0, 0);
        ASSERT_NE(nullptr, h);
        const size_t opened = threadCount();
        // Periods of a quarter of an hour: no tick falls inside a test run, so a timer left
        // behind shows as a thread and never ticks on a destroyed engine.
        constexpr int kThreads = 8, kRounds = 20;
        std::vector<uint32_t> statuses(kThreads * kRounds, 0xFFFFFFFFu);
        progress.at("setting the rate from many threads");
        for (int round = 0; round < kRounds; ++round) {
            atOnce(kThreads, [&](int i) { statuses[round * kThreads + i] = KALMO_PCSetRate(h, 900000 + i); });
        }
        EXPECT_EQ(statuses.size(), countOf(statuses, KALMO_OK)) << hex(statuses);
        // Each start replaced the running timer: one at most runs now, whichever call came last.
        // A replaced timer's thread has ended its work when the start returns, but the system
        // may list it a moment longer while it exits (Windows); a timer left running would stay.
        EXPECT_TRUE(eventually([&] { return threadCount() <= opened + 1; }, 2000))
            << threadCount() << " threads, " << opened << " after the open: more than one timer runs";
        progress.at("closing the handle");
        EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(h));
        progress.at("waiting for the thread count");
        EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before the open";
    });
}

TEST(ConcurrentExports, StartAndStopFromManyThreadsAllSucceedAndLeaveNoThread) {
    runGuarded([](Progress &progress) {
        const size_t baseline = threadCount();
        KALMO_HANDLE h = KALMO_OpenDecoder(kH264Stream, 0, 0, 0);
        ASSERT_NE(nullptr, h);
        Feeder feeder({h});
        constexpr int kThreads = 8, kCalls = 6;
        std::vector<uint32_t> starts(kThreads * kCalls, 0xFFFFFFFFu), stops(kThreads * kCalls, 0xFFFFFFFFu);
        progress.at("starting and stopping channels 0..3 from many threads");
        atOnce(kThreads, [&](int i) {
            for (int k = 0; k < kCalls; ++k) {
                const int32_t channel = (i + k) % 4;
                KALMO_HWND window = fakeWindow(static_cast<uintptr_t>(channel));
                starts[i * kCalls + k] = KALMO_StartPlay(h, &window, 1, &channel, 1, 0);
                stops[i * kCalls + k] = KALMO_StopPlay(h, (i + k + i % 2) % 4);
            }
        });
        EXPECT_EQ(starts.size(), countOf(starts, KALMO_OK)) << hex(starts);
        EXPECT_EQ(stops.size(), countOf(stops, KALMO_OK)) << hex(stops);
        feeder.stop();
        progress.at("closing the handle");
        EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(h));
        progress.at("waiting for the thread count");
        EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before the open";
    });
}

struct SoundCase {
    const char *name;
    uint32_t streamType;
    uint32_t opened;  // the answer of the call that opens: the wave-output path opens the
                      // sound and still reports it as not supported
};
void PrintTo(const SoundCase &c, std::ostream *os) { *os << c.name; }

class SoundFromManyThreads : public ::testing::TestWithParam<SoundCase> {};

TEST_P(SoundFromManyThreads, ExactlyOneOpensAndExactlyOneCloses) {
    const SoundCase c = GetParam();
    runGuarded([&](Progress &progress) {
        kalmo_host_audio_reset();
        KALMO_HANDLE h = openAndStart(nullptr, c.streamType);
        ASSERT_NE(nullptr, h);
        constexpr int kThreads = 8;
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::vector<uint32_t> opens(kThreads), closes(kThreads);
            progress.at("opening the sound from many threads");
            atOnce(kThreads, [&](int i) { opens[i] = KALMO_OpenSound(h, 0); });
            EXPECT_EQ(1u, countOf(opens, c.opened)) << hex(opens);
            EXPECT_EQ(kThreads - 1u, countOf(opens, KALMO_ERR_ALREADY)) << hex(opens);
            EXPECT_NE(0u, kalmo_host_audio_device_of_channel(h, 0));
            progress.at("closing the sound from many threads");
            atOnce(kThreads, [&](int i) { closes[i] = KALMO_CloseSound(h, 0); });
            EXPECT_EQ(1u, countOf(closes, KALMO_OK)) << hex(closes);
            EXPECT_EQ(kThreads - 1u, countOf(closes, KALMO_ERR_SOUND_NOT_OPEN)) << hex(closes);
        }
        progress.at("closing the handle");
        EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(h));
        kalmo_host_audio_reset();
    });
}

INSTANTIATE_TEST_SUITE_P(ConcurrentExports, SoundFromManyThreads,
                         ::testing::Values(SoundCase{"audio_decoder", 0x1000207, KALMO_OK},
                                           SoundCase{"wave_output", 0x1000205, KALMO_ERR_NOT_SUPPORTED}),
                         [](const ::testing::TestParamInfo<SoundCase> &info) { return std::string(info.param.name); });

// ---- Sinks that call exports ----

// However a scenario ends, the feeder stops, the sink goes and the handles are closed (again:
// the answer is not looked at) before the scenario's objects go.
struct SceneGuard {
    Feeder *feeder;
    std::vector<KALMO_HANDLE> handles;
    ~SceneGuard() {
        feeder->stop();
        kalmo_host_set_picture_sink(nullptr, nullptr);
        for (KALMO_HANDLE h : handles) KALMO_CloseDecoder(h);
    }
};

enum class ClientCall { Stop, Restart };

struct OwnCloseCase {
    const char *name;
    ClientCall call;
};
void PrintTo(const OwnCloseCase &c, std::ostream *os) { *os << c.name; }

// Once armed, the next picture of the window holds its worker until the client thread says
// it is about to stop or restart that channel, then closes the handle from inside the sink.
struct ClosingSink {
    KALMO_HANDLE handle = nullptr;
    KALMO_HWND window = nullptr;
    PictureCount pictures;
    std::atomic<bool> armed{false};
    std::mutex lock;
    std::condition_variable cond;
    bool inside = false, clientCalling = false, closed = false;
    uint32_t closeStatus = 0, statsAfterClose = 0;
    size_t shownAtClose = 0;

    bool stillInSlot(uint32_t sequence) {
        kalmo_host_channel_stats stats{};
        return kalmo_host_get_channel_stats(handle, 0, &stats) == KALMO_OK && stats.pictures_shown == sequence;
    }

    static void onPicture(void *user, const kalmo_host_picture *picture) {
        auto *self = static_cast<ClosingSink *>(user);
        self->pictures.add(picture->window);
        if (picture->window != self->window || !self->armed.exchange(false)) return;
        {
            std::unique_lock<std::mutex> guard(self->lock);
            self->inside = true;
            self->cond.notify_all();
            self->cond.wait_for(guard, std::chrono::seconds(10), [self] { return self->clientCalling; });
        }
        // Time for the client thread to get into its call and wait for this worker; then, to be
        // sure, until the call has taken this channel out of its slot (the slot is empty, or
        // holds a channel whose count is not this one's, which stands still while held here).
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int i = 0; i < 5000 && self->stillInSlot(picture->sequence); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const uint32_t status = KALMO_CloseDecoder(self->handle);
        kalmo_host_channel_stats stats{};
        const uint32_t after = kalmo_host_get_channel_stats(self->handle, 0, &stats);
        const size_t shown = self->pictures.of(self->window);
        std::lock_guard<std::mutex> guard(self->lock);
        self->shownAtClose = shown;
        self->closeStatus = status;
        self->statsAfterClose = after;
        self->closed = true;
        self->cond.notify_all();
    }
};

class SinkClosesItsHandle : public ::testing::TestWithParam<OwnCloseCase> {};

TEST_P(SinkClosesItsHandle, WhileAClientThreadWaitsForItsChannel) {
    const OwnCloseCase c = GetParam();
    ASSERT_FALSE(smallClip().frames.empty());
    runGuarded([&](Progress &progress) {
        const size_t baseline = threadCount();
        ClosingSink sink;
        sink.window = fakeWindow(20);
        KALMO_HWND restartWindow = fakeWindow(21);
        sink.handle = openAndStart(sink.window);
        ASSERT_NE(nullptr, sink.handle);
        kalmo_host_set_picture_sink(&ClosingSink::onPicture, &sink);
        Feeder feeder({sink.handle});
        SceneGuard scene{&feeder, {sink.handle}};
        ASSERT_TRUE(eventually([&] { return sink.pictures.of(sink.window) >= 10; }));

        progress.at("waiting for the armed sink to be called");
        sink.armed.store(true);
        {
            std::unique_lock<std::mutex> guard(sink.lock);
            sink.cond.wait(guard, [&] { return sink.inside; });
        }
        uint32_t clientStatus = 0xFFFFFFFFu;
        std::thread client([&] {
            {
                std::lock_guard<std::mutex> guard(sink.lock);
                sink.clientCalling = true;
                sink.cond.notify_all();
            }
            const int32_t channel = 0;
            clientStatus = c.call == ClientCall::Stop ? KALMO_StopPlay(sink.handle, 0)
                                                      : KALMO_StartPlay(sink.handle, &restartWindow, 1, &channel, 1, 0);
        });
        progress.at(c.call == ClientCall::Stop ? "waiting for the client's KALMO_StopPlay to return"
                                               : "waiting for the client's KALMO_StartPlay to return");
        client.join();
        progress.at("waiting for KALMO_CloseDecoder inside the sink to return");
        {
            std::unique_lock<std::mutex> guard(sink.lock);
            sink.cond.wait(guard, [&] { return sink.closed; });
        }
        EXPECT_TRUE(statusIs(KALMO_OK, clientStatus));
        EXPECT_TRUE(statusIs(KALMO_OK, sink.closeStatus));
        // Unregistered before the close returned, while the client was still in its call.
        EXPECT_TRUE(statusIs(KALMO_ERR_BAD_ARGUMENT, sink.statsAfterClose));
        const int32_t channel = 0;
        const struct {
            const char *call;
            uint32_t status;
        } later[] = {
            {"KALMO_StopPlay", KALMO_StopPlay(sink.handle, 0)},
            {"KALMO_StartPlay", KALMO_StartPlay(sink.handle, &sink.window, 1, &channel, 1, 0)},
            {"KALMO_SetShowInfo", KALMO_SetShowInfo(sink.handle, 0)},
            {"KALMO_CloseDecoder", KALMO_CloseDecoder(sink.handle)},
        };
        for (const auto &l : later) EXPECT_TRUE(statusIs(KALMO_ERR_BAD_ARGUMENT, l.status)) << l.call;

        std::this_thread::sleep_for(kQuietTime);
        EXPECT_EQ(sink.shownAtClose, sink.pictures.of(sink.window)) << "pictures after the close";

        progress.at("removing the sink from a client thread");
        feeder.stop();
        kalmo_host_set_picture_sink(nullptr, nullptr);
        progress.at("waiting for the thread count");
        EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before the open";
    });
}

INSTANTIATE_TEST_SUITE_P(CallbacksCallingBack, SinkClosesItsHandle,
                         ::testing::Values(OwnCloseCase{"stop_play", ClientCall::Stop},
                                           OwnCloseCase{"restart", ClientCall::Restart}),
                         [](const ::testing::TestParamInfo<OwnCloseCase> &info) {
                             return std::string(info.param.name);
                         });

enum class CrossCall { Stop, Close };

struct CrossCase {
    const char *name;
    CrossCall call;
    uint32_t statsAfter;  // channel stats of either handle once the other's sink returned
    uint32_t closeAfter;  // the test thread's close of either handle afterwards
};
void PrintTo(const CrossCase &c, std::ostream *os) { *os << c.name; }

// Two handles, one channel each; once armed, both sinks meet and each stops or closes the other.
struct CrossingSink {
    CrossCall call = CrossCall::Stop;
    KALMO_HANDLE handles[2] = {};
    KALMO_HWND windows[2] = {};
    PictureCount pictures;
    std::atomic<bool> armed[2] = {{false}, {false}};
    std::mutex lock;
    std::condition_variable cond;
    int arrived = 0;
    bool missed = false;  // one side came alone to the meeting
    bool done[2] = {false, false};
    uint32_t status[2] = {0, 0};

    static void onPicture(void *user, const kalmo_host_picture *picture) {
        auto *self = static_cast<CrossingSink *>(user);
        self->pictures.add(picture->window);
        const int side = picture->window == self->windows[0] ? 0 : picture->window == self->windows[1] ? 1 : -1;
        if (side < 0 || !self->armed[side].exchange(false)) return;
        {
            std::unique_lock<std::mutex> guard(self->lock);
            ++self->arrived;
            self->cond.notify_all();
            if (!self->cond.wait_for(guard, std::chrono::seconds(10), [self] { return self->arrived == 2; })) {
                self->missed = true;
            }
        }
        KALMO_HANDLE other = self->handles[1 - side];
        const uint32_t result = self->call == CrossCall::Stop ? KALMO_StopPlay(other, 0) : KALMO_CloseDecoder(other);
        std::lock_guard<std::mutex> guard(self->lock);
        self->status[side] = result;
        self->done[side] = true;
        self->cond.notify_all();
    }
};

class SinksOfTwoHandles : public ::testing::TestWithParam<CrossCase> {};

TEST_P(SinksOfTwoHandles, CallEachOtherAtTheSameMoment) {
    const CrossCase c = GetParam();
    ASSERT_FALSE(smallClip().frames.empty());
    runGuarded([&](Progress &progress) {
        const size_t baseline = threadCount();
        CrossingSink sink;
        sink.call = c.call;
        for (int side = 0; side < 2; ++side) {
            sink.windows[side] = fakeWindow(30 + static_cast<uintptr_t>(side));
            sink.handles[side] = openAndStart(sink.windows[side]);
            ASSERT_NE(nullptr, sink.handles[side]);
        }
        kalmo_host_set_picture_sink(&CrossingSink::onPicture, &sink);
        Feeder feeder({sink.handles[0], sink.handles[1]});
        SceneGuard scene{&feeder, {sink.handles[0], sink.handles[1]}};
        ASSERT_TRUE(eventually([&] {
            return sink.pictures.of(sink.windows[0]) >= 3 && sink.pictures.of(sink.windows[1]) >= 3;
        }));

        progress.at("waiting for both sinks' calls on the other handle to return");
        sink.armed[0].store(true);
        sink.armed[1].store(true);
        {
            std::unique_lock<std::mutex> guard(sink.lock);
            sink.cond.wait(guard, [&] { return sink.done[0] && sink.done[1]; });
        }
        EXPECT_FALSE(sink.missed);
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE("sink of handle " + std::to_string(side));
            EXPECT_TRUE(statusIs(KALMO_OK, sink.status[side]));
            kalmo_host_channel_stats stats{};
            EXPECT_TRUE(statusIs(c.statsAfter, kalmo_host_get_channel_stats(sink.handles[side], 0, &stats)));
        }
        const size_t shown[2] = {sink.pictures.of(sink.windows[0]), sink.pictures.of(sink.windows[1])};
        std::this_thread::sleep_for(kQuietTime);
        for (int side = 0; side < 2; ++side) {
            EXPECT_EQ(shown[side], sink.pictures.of(sink.windows[side])) << "pictures of handle " << side;
        }

        progress.at("removing the sink from a client thread");
        feeder.stop();
        kalmo_host_set_picture_sink(nullptr, nullptr);
        progress.at("closing the handles from the test thread");
        for (int side = 0; side < 2; ++side) {
            EXPECT_TRUE(statusIs(c.closeAfter, KALMO_CloseDecoder(sink.handles[side]))) << "handle " << side;
        }
        progress.at("waiting for the thread count");
        EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before the opens";
    });
}

INSTANTIATE_TEST_SUITE_P(
    CallbacksCallingBack, SinksOfTwoHandles,
    ::testing::Values(CrossCase{"stop_play", CrossCall::Stop, KALMO_ERR_ENGINE_FAILED, KALMO_OK},
                      CrossCase{"close_decoder", CrossCall::Close, KALMO_ERR_BAD_ARGUMENT, KALMO_ERR_BAD_ARGUMENT}),
    [](const ::testing::TestParamInfo<CrossCase> &info) { return std::string(info.param.name); });

}  // namespace
