// Talks opened, fed and closed from many threads at once: every answer exact, nothing hangs,
// every output device closed again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "kalmo.h"
#include "kalmo_host.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::chrono::seconds kHangLimit{10};

// Runs body on its own thread; still running after the limit, the process ends, naming the test.
void runGuarded(const std::function<void()> &body) {
    std::packaged_task<void()> task(body);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(kHangLimit) != std::future_status::ready) {
        std::fprintf(stderr, "%s hung\n", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::fflush(stderr);
        std::abort();
    }
    runner.join();
    done.get();
}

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

// Packets of 40-byte frames whose codes are a counting pattern, with garbage between them.
Bytes stream(size_t packets, uint8_t seed) {
    Bytes s;
    for (size_t k = 0; k < packets; ++k) {
        const uint8_t header[8] = {'0', '2', 'w', 'b', 44, 0, 88, 0};
        s.insert(s.end(), header, header + 8);
        for (int f = 0; f < 2; ++f) {
            const uint8_t frame[4] = {3, 2, 20, 0};
            s.insert(s.end(), frame, frame + 4);
            for (int i = 0; i < 40; ++i) s.push_back(static_cast<uint8_t>(seed + k * 40 + static_cast<size_t>(i)));
        }
        if (k % 3 == 1) s.insert(s.end(), 5, 0x91);
    }
    return s;
}

bool everyDeviceClosed(uint32_t last) {
    for (uint32_t d = 1; d <= last; ++d) {
        kalmo_host_audio_info info{};
        if (kalmo_host_audio_device_info(d, &info) == 0 && info.open != 0) return false;
    }
    return true;
}

TEST(TalkLife, FourThreadsOpenFeedAndClose) {
    kalmo_host_audio_reset();
    const Bytes s = stream(30, 1);
    std::atomic<int> failures{0};
    runGuarded([&] {
        atOnce(4, [&](int t) {
            for (int i = 0; i < 20; ++i) {
                const KALMO_TALK_PARAM params{(t * 20 + i) % 16};
                KALMO_HANDLE talk = KALMO_OpenTalk(&params, nullptr, static_cast<uintptr_t>(i & 1), 0);
                if (talk == nullptr) {
                    failures.fetch_add(1);
                    continue;
                }
                // Pieces of every size from 1 to 97 bytes.
                for (size_t at = 0, n = 1 + (i % 7); at < s.size(); at += n, n = n % 97 + 1) {
                    const size_t take = std::min(n, s.size() - at);
                    if (KALMO_InputTalkData(talk, s.data() + at, static_cast<uint32_t>(take), 0, 0) != KALMO_OK) {
                        failures.fetch_add(1);
                    }
                }
                if (KALMO_CloseTalk(talk) != KALMO_OK) failures.fetch_add(1);
                if (KALMO_CloseTalk(talk) != KALMO_ERR_BAD_ARGUMENT) failures.fetch_add(1);
            }
        });
    });
    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(everyDeviceClosed(kalmo_host_audio_last_device()));
    kalmo_host_audio_reset();
}

// Inputs on one talk from four threads, and a close while they go on: each input before the
// close answers 0, each after it 0x80060000; nothing else.
TEST(TalkLife, CloseWhileOtherThreadsInput) {
    kalmo_host_audio_reset();
    const Bytes s = stream(10, 7);
    for (int round = 0; round < 10; ++round) {
        const KALMO_TALK_PARAM params{0};
        KALMO_HANDLE talk = KALMO_OpenTalk(&params, nullptr, 0, 0);
        ASSERT_NE(nullptr, talk);
        std::atomic<int> wrong{0};
        runGuarded([&] {
            atOnce(5, [&](int t) {
                if (t == 4) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(round));
                    if (KALMO_CloseTalk(talk) != KALMO_OK) wrong.fetch_add(1);
                    return;
                }
                for (int i = 0; i < 200; ++i) {
                    const uint32_t r = KALMO_InputTalkData(talk, s.data(), static_cast<uint32_t>(s.size()), 0, 0);
                    if (r == KALMO_ERR_BAD_ARGUMENT) break;  // closed: stays closed
                    if (r != KALMO_OK) wrong.fetch_add(1);
                }
            });
        });
        EXPECT_EQ(0, wrong.load());
        EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, KALMO_InputTalkData(talk, s.data(), 8, 0, 0));
    }
    EXPECT_TRUE(everyDeviceClosed(kalmo_host_audio_last_device()));
    kalmo_host_audio_reset();
}

}  // namespace
