// What a client's picture sink saw: every picture a channel showed, copied as packed 4:2:0,
// with the window, timestamp, sequence and repeat flag it came with.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "common/reference_decode.h"
#include "kalmo.h"
#include "kalmo_host.h"

namespace kalmo::test {

struct Shown {
    KALMO_HWND window = nullptr;
    int32_t slot = 0, format = 0;
    uint64_t timestamp = 0;
    uint32_t sequence = 0;
    int32_t repeat = 0;
    bool consistent = true;  // packed: both rows of a pair carry the same chroma
    Picture picture;
};

// Turns a shown picture of either format into a tightly packed 4:2:0 copy.
inline Shown capture(const kalmo_host_picture &p) {
    Shown s;
    s.window = p.window;
    s.slot = p.slot;
    s.format = p.format;
    s.timestamp = p.timestamp;
    s.sequence = p.sequence;
    s.repeat = p.repeat;
    if (p.format == 2) {
        s.picture = kalmo::test::copyPlanes(p.plane[0], p.plane[1], p.plane[2], p.width, p.height, p.pitch[0],
                                            p.pitch[1]);
        return s;
    }
    Picture &out = s.picture;
    out.width = p.width;
    out.height = p.height;
    const size_t lumaBytes = size_t(p.width) * p.height, chromaBytes = lumaBytes / 4;
    out.i420.assign(lumaBytes + 2 * chromaBytes, 0);
    for (int32_t row = 0; row < p.height; ++row) {
        const uint8_t *packed = p.plane[0] + ptrdiff_t{p.pitch[0]} * row;
        for (int32_t x = 0; x < p.width; ++x) out.i420[size_t(row) * p.width + x] = packed[2 * x];
        for (int32_t x = 0; x < p.width / 2; ++x) {
            uint8_t *u = &out.i420[lumaBytes + size_t(row / 2) * (p.width / 2) + x];
            uint8_t *v = u + chromaBytes;
            if (row % 2 == 0) {
                *u = packed[4 * x + 1];
                *v = packed[4 * x + 3];
            } else if (*u != packed[4 * x + 1] || *v != packed[4 * x + 3]) {
                s.consistent = false;
            }
        }
    }
    return s;
}

// Records every picture; can hold the worker inside the sink to make its queue overflow.
class Sink {
public:
    Sink() { kalmo_host_set_picture_sink(&Sink::onPicture, this); }
    ~Sink() {
        release();
        kalmo_host_set_picture_sink(nullptr, nullptr);
    }
    void block() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_blocked = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_blocked = false;
        }
        m_cond.notify_all();
    }
    // Pictures shown in window so far (not repeats).
    std::vector<Shown> shown(KALMO_HWND window) {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Shown> out;
        for (const Shown &s : m_shown) {
            if (s.window == window && s.repeat == 0) out.push_back(s);
        }
        return out;
    }
    size_t count(KALMO_HWND window) {
        std::lock_guard<std::mutex> lock(m_lock);
        size_t n = 0;
        for (const Shown &s : m_shown) n += s.window == window && s.repeat == 0 ? 1 : 0;
        return n;
    }
    // Repeats shown in window so far.
    size_t repeats(KALMO_HWND window) {
        std::lock_guard<std::mutex> lock(m_lock);
        size_t n = 0;
        for (const Shown &s : m_shown) n += s.window == window && s.repeat != 0 ? 1 : 0;
        return n;
    }
    bool entered() {
        std::lock_guard<std::mutex> lock(m_lock);
        return !m_shown.empty();
    }

private:
    static void onPicture(void *user, const kalmo_host_picture *picture) {
        auto *self = static_cast<Sink *>(user);
        Shown s = capture(*picture);
        std::unique_lock<std::mutex> lock(self->m_lock);
        self->m_shown.push_back(std::move(s));
        self->m_cond.wait(lock, [self] { return !self->m_blocked; });
    }
    std::mutex m_lock;
    std::condition_variable m_cond;
    bool m_blocked = false;
    std::vector<Shown> m_shown;
};

// Every picture equals the reference picture of its frame (by timestamp), and timestamps rise.
inline void expectShownInOrder(const std::vector<Shown> &shown, const std::map<uint64_t, Picture> &expected) {
    uint64_t last = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
        const Shown &s = shown[i];
        EXPECT_TRUE(i == 0 || s.timestamp > last) << "picture " << i;
        last = s.timestamp;
        EXPECT_TRUE(s.consistent) << "picture " << i;
        auto it = expected.find(s.timestamp);
        ASSERT_NE(expected.end(), it) << "picture " << i << " at " << s.timestamp;
        EXPECT_TRUE(s.picture == it->second) << "picture " << i << " at " << s.timestamp;
    }
}

}  // namespace kalmo::test
