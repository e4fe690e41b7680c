// Wave output: formats, playing order, what a listener hears, reset, close, refills, faults, skew.
#include "platform/wave_out.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_env.h"
#include "common/wave_buffers.h"
#include "platform/wave_backend.h"
#include "platform/wave_host.h"

namespace kalmo::platform {
namespace {

// A wait ends as soon as its condition holds, so the full ten seconds pass only when an expected
// event stays away.
constexpr auto kGenerous = std::chrono::seconds(10);

using test::pcm;

// Mu-law takes one byte a sample like 8-bit mono PCM, so the block align and byte rate of that
// format still agree after the tag is changed.
WaveFormat muLaw(uint32_t rate) {
    WaveFormat f = pcm(1, rate, 8);
    f.formatTag = kWaveFormatMuLaw;
    return f;
}

using test::bytesOf;
using Buffer = test::WaveBuffer;

// The header is kept as a bare pointer. Comparing it with the address of a buffer's header tells
// which buffer came back, and its flags show the state at the time of reading, not at the time of
// the event.
struct Event {
    WaveMessage message;
    WaveHeader *header;
};

// What the device reported, in order; the client's side of the callback.
class Log {
public:
    // Static, so that it fits the plain function pointer open takes. The instance is the Log
    // passed to open beside it, so that log has to stay at its address until the device is closed.
    static void callback(uint32_t device, WaveMessage message, void *instance, WaveHeader *header) {
        static_cast<Log *>(instance)->add(device, message, header);
    }

    template <typename Pred>
    bool waitFor(Pred pred) {
        // The predicate runs with m_mutex held. It gets the event list as its argument and must
        // not call events() or doneHeaders() on the same log, which would lock the mutex a second
        // time.
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested before the first sleep, so events logged before the call count
        // too. On a timeout the result is the predicate's last value, normally false.
        return m_cond.wait_for(lock, kGenerous, [&] { return pred(m_events); });
    }
    // Counts from the start of the log, not from this call: after three buffers returned by a
    // reset, waiting for one more means passing 4. More events than asked for also satisfy it, so
    // tests that need an exact number check the size afterwards.
    bool waitForDone(size_t count) {
        return waitFor([count](const std::vector<Event> &events) { return doneCount(events) >= count; });
    }
    std::vector<Event> events() {
        // Returns a copy, because the device thread may append, and so reallocate the vector,
        // while the test reads.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // Takes the list instead of locking, which lets waitForDone call it from inside a predicate.
    static size_t doneCount(const std::vector<Event> &events) {
        size_t count = 0;
        for (const Event &e : events) count += e.message == WaveMessage::Done ? 1 : 0;
        return count;
    }
    std::vector<WaveHeader *> doneHeaders() {
        std::vector<WaveHeader *> headers;
        // The copy returned by events() lives for the whole loop, and the mutex is already free
        // while the headers are gathered.
        for (const Event &e : events())
            if (e.message == WaveMessage::Done) headers.push_back(e.header);
        return headers;
    }

    // Set by the test thread right after close returned and read in add on the device thread,
    // hence atomic. An event that arrives later turns eventAfterClose on.
    std::atomic<bool> closeReturned{false};
    std::atomic<bool> eventAfterClose{false};
    std::atomic<bool> wrongDevice{false};
    // Stays 0 while open is still running, and the Open event can arrive in that time. The device
    // check in add is therefore skipped for 0.
    std::atomic<uint32_t> device{0};  // set once open returned
    // Called on the device thread before the event is logged (refill loops, calls from inside).
    std::function<void(uint32_t, WaveMessage, WaveHeader *)> onEvent;

private:
    void add(uint32_t device, WaveMessage message, WaveHeader *header) {
        // A mismatch is only remembered here, and the test thread checks the flags later.
        if (closeReturned) eventAfterClose = true;
        if (this->device != 0 && device != this->device) wrongDevice = true;
        // The hook runs before the event is logged, so once waitForDone(n) returns, the hook of
        // the nth Done event has finished and what it wrote can be read. The hook itself has no
        // lock: assign it before open or while no event is due.
        if (onEvent) onEvent(device, message, header);
        // Locked only after the hook, which may take a long time or look at this log itself; with
        // the mutex held, that second lock would hang.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(Event{message, header});
        m_cond.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Event> m_events;
};

std::vector<int16_t> readAll(uint32_t device) {
    std::vector<int16_t> all;
    int16_t chunk[4096];
    // The count is in samples, over both channels. The loop ends on 0 for an empty record and on
    // -1 for an error alike, so an empty result does not tell them apart; tests that care call
    // readPlayed directly. Reading also removes, so a second call returns nothing new.
    for (int32_t n; (n = wave_host::readPlayed(device, chunk, 4096)) > 0;) all.insert(all.end(), chunk, chunk + n);
    return all;
}

// An open device reporting to a log, closed when it goes out of scope: declare it after the
// log and the buffers it plays, so those outlive its events.
class Opened {
public:
    // A refused open leaves id at 0 and constructs the object all the same; the test has to check
    // the id before it plays.
    Opened(const WaveFormat &format, Log &log) : id(WaveOut::open(format, &Log::callback, &log)) {
        log.device = id;
    }
    // The result is ignored on purpose of the tests that close by themselves or had their open
    // refused: close then answers BadId and changes nothing for them.
    ~Opened() { WaveOut::close(id); }
    // A copy would close the device at the end of its own scope while the first object still uses
    // it.
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;

    const uint32_t id;
};

// Prepares and writes every buffer; all must be accepted.
void play(uint32_t id, std::vector<Buffer> &buffers) {
    // A failing ASSERT leaves only this function, not the test that called it. Headers that are
    // still prepared from an earlier round may be passed again, as the null output test does.
    for (Buffer &b : buffers) {
        ASSERT_EQ(WaveOut::prepareHeader(id, &b.header), WaveResult::Ok);
        ASSERT_EQ(WaveOut::write(id, &b.header), WaveResult::Ok);
    }
}

class WaveOutTest : public testing::Test {
protected:
    // The backend, the PCM name, the skew and the open failures are shared by the whole process,
    // so they are put back before a test as well as after it.
    void SetUp() override { restore(); }
    void TearDown() override { restore(); }
    static void restore() {
        // Runs in TearDown after the locals of the test body are gone, so devices held by Opened
        // are closed by then and reset can forget them.
        wave_host::reset();
        wave_host::setBackend(WaveBackend::Virtual);
        wave_host::setAlsaPcm(false, nullptr);
    }
};

TEST_F(WaveOutTest, FormatsAreSupportedOrRefused) {
    // A 16-bit stereo frame takes 4 bytes; 2 would be right for mono.
    WaveFormat badAlign = pcm(2, 8000, 16);
    badAlign.blockAlign = 2;
    // The true rate is 8000 frames of 2 bytes, or 16000 bytes a second.
    WaveFormat badRate = pcm(1, 8000, 16);
    badRate.avgBytesPerSec = 8000;
    WaveFormat otherTag = pcm(1, 8000, 16);
    otherTag.formatTag = 2;
    // Made from consistent PCM fields, so align and byte rate agree and the refusal has to come
    // from the channel count. The 16-bit mu-law format below isolates the sample size in the same
    // way.
    WaveFormat muLawStereo = pcm(2, 8000, 8);
    muLawStereo.formatTag = kWaveFormatMuLaw;
    WaveFormat muLaw16 = pcm(1, 8000, 16);
    muLaw16.formatTag = kWaveFormatMuLaw;
    const struct {
        const char *name;
        WaveFormat format;
        bool supported;
    } cases[] = {
        {"pcm 16 mono 8000", pcm(1, 8000, 16), true},
        {"pcm 16 stereo 48000", pcm(2, 48000, 16), true},
        {"pcm 8 mono 6000", pcm(1, 6000, 8), true},
        {"pcm 8 stereo 22050", pcm(2, 22050, 8), true},
        {"mu-law mono 8000", muLaw(8000), true},
        {"rate 5999", pcm(1, 5999, 16), false},
        {"rate 48001", pcm(1, 48001, 16), false},
        {"3 channels", pcm(3, 8000, 16), false},
        {"0 channels", pcm(0, 8000, 16), false},
        {"24 bits", pcm(1, 8000, 24), false},
        {"block align off", badAlign, false},
        {"bytes per second off", badRate, false},
        {"unknown tag", otherTag, false},
        {"mu-law stereo", muLawStereo, false},
        {"mu-law 16 bits", muLaw16, false},
    };
    // queryFormat and open have to give the same answer for a format: a client that asks first
    // must not be surprised by the open.
    for (const auto &c : cases) {
        EXPECT_EQ(WaveOut::queryFormat(c.format), c.supported) << c.name;
        Log log;
        const Opened device(c.format, log);
        EXPECT_EQ(device.id != 0, c.supported) << c.name;
        if (device.id != 0) {
            // The Open event may come after open has returned, so it is waited for before the
            // device goes out of scope.
            EXPECT_TRUE(log.waitFor([](const std::vector<Event> &e) { return !e.empty(); })) << c.name;
        }
    }
}

TEST_F(WaveOutTest, BuffersComeBackDoneInOrderAndTheRecordHoldsWhatWasHeard) {
    const struct {
        const char *name;
        WaveFormat format;
        std::vector<std::vector<uint8_t>> buffers;
        // Samples are recorded as 16 bits whatever the format. For 8-bit PCM the value is (byte -
        // 0x80) * 256, so 0xFF gives 127 * 256 = 32512 and 0x7F gives -256. In mu-law the top bit
        // set means positive: 0x80 gives 32124, 0x00 gives -32124, and both 0xFF and 0x7F are
        // zero.
        std::vector<int16_t> heard;
    } cases[] = {
        {"pcm 16 mono",
         pcm(1, 8000, 16),
         {bytesOf({0, 1, -1, 32767}), bytesOf({-32768, 1234}), bytesOf({-4321})},
         {0, 1, -1, 32767, -32768, 1234, -4321}},
        {"pcm 8 widened", pcm(1, 8000, 8), {{0x00, 0x80, 0xFF}, {0x7F, 0x81}}, {-32768, 0, 32512, -256, 256}},
        {"mu-law expanded",
         muLaw(8000),
         {{0x00, 0x80, 0xFF, 0x7F}, {0x70, 0xF0, 0xEF}},
         {-32124, 32124, 0, 0, -120, 120, 132}},
        {"pcm 16 stereo interleaved",
         pcm(2, 48000, 16),
         {bytesOf({100, -100, 200, -200}), bytesOf({32767, -32768})},
         {100, -100, 200, -200, 32767, -32768}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        std::vector<Buffer> buffers;
        // The device gets the addresses of the headers inside this vector. It has to be complete
        // before play, since growing it later would move them.
        for (const auto &bytes : c.buffers) buffers.emplace_back(bytes);
        const Opened device(c.format, log);
        const uint32_t id = device.id;
        ASSERT_NE(id, 0u);
        play(id, buffers);
        ASSERT_TRUE(log.waitForDone(buffers.size()));

        const std::vector<WaveHeader *> done = log.doneHeaders();
        // The wait accepts more events than asked for; this exact size catches a buffer handed
        // back twice.
        ASSERT_EQ(done.size(), buffers.size());
        for (size_t i = 0; i < buffers.size(); ++i) {
            EXPECT_EQ(done[i], &buffers[i].header) << i;
            // Compared as a whole, so a leftover InQueue bit fails as well. The flags must be
            // final before the Done event is sent, because they are read as soon as the last event
            // is in the log.
            EXPECT_EQ(buffers[i].header.flags, kWaveHeaderPrepared | kWaveHeaderDone) << i;
        }
        EXPECT_EQ(log.events().front().message, WaveMessage::Open);
        EXPECT_FALSE(log.wrongDevice);

        WaveOutInfo info;
        ASSERT_TRUE(wave_host::deviceInfo(id, &info));
        EXPECT_TRUE(info.open);
        // Read straight after the last Done event, so the device has to update its counters before
        // it reports the buffer.
        EXPECT_EQ(info.buffersPlayed, buffers.size());
        EXPECT_EQ(info.lastBufferBytes, buffers.back().bytes.size());
        EXPECT_EQ(readAll(id), c.heard);
        int16_t more[4];
        EXPECT_EQ(wave_host::readPlayed(id, more, 4), 0);  // taken means removed
    }
}

TEST_F(WaveOutTest, VolumeScalesEachChannel) {
    // The low word of the volume scales the left channel and the high word the right one. With
    // 0x40008000 the left gets a half and the right a quarter: 32767 becomes 16383 and 8191.
    // Results are cut towards zero, so -1 at a quarter gives 0, where a plain arithmetic shift
    // would give -1.
    const struct {
        const char *name;
        uint16_t channels;
        uint32_t volume;
        std::vector<int16_t> samples;
        std::vector<int16_t> heard;
    } cases[] = {
        {"full", 2, 0xFFFFFFFFu, {32767, -32768}, {32767, -32768}},
        {"left half, right quarter", 2, 0x40008000u, {32767, 32767, -32768, -32768, 1000, 1000},
         {16383, 8191, -16384, -8192, 500, 250}},
        {"right silent", 2, 0x0000FFFFu, {1234, 1234}, {1234, 0}},
        {"mono uses the low word", 1, 0xFFFF4000u, {1000, -1000, -1}, {250, -250, 0}},
        {"mono silent", 1, 0xFFFF0000u, {32767}, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        std::vector<Buffer> buffers;
        buffers.emplace_back(bytesOf(c.samples));
        const Opened device(pcm(c.channels, 8000, 16), log);
        const uint32_t id = device.id;
        ASSERT_NE(id, 0u);
        uint32_t volume = 0;
        ASSERT_EQ(WaveOut::getVolume(id, &volume), WaveResult::Ok);
        // A new device starts at full volume, whatever the device of the case before was set to.
        EXPECT_EQ(volume, 0xFFFFFFFFu);
        // Set before anything is written, so the whole buffer is played at this volume.
        ASSERT_EQ(WaveOut::setVolume(id, c.volume), WaveResult::Ok);
        ASSERT_EQ(WaveOut::getVolume(id, &volume), WaveResult::Ok);
        // Both words come back as they were set, even on a mono device, which uses only the low
        // one.
        EXPECT_EQ(volume, c.volume);
        play(id, buffers);
        ASSERT_TRUE(log.waitForDone(1));
        EXPECT_EQ(readAll(id), c.heard);
        WaveOutInfo info;
        ASSERT_TRUE(wave_host::deviceInfo(id, &info));
        EXPECT_EQ(info.volume, c.volume);
    }
}

// Three one-second buffers: none can finish before the reset or close that follows at once.
std::vector<Buffer> longBuffers() {
    std::vector<Buffer> buffers;
    // 16000 bytes are 8000 samples, one second at 8000 Hz in 16-bit mono. The fill bytes 1, 2 and
    // 3 are not zero, so a buffer played by mistake would show up in the record.
    for (int i = 0; i < 3; ++i) buffers.emplace_back(std::vector<uint8_t>(16000, static_cast<uint8_t>(i + 1)));
    return buffers;
}

TEST_F(WaveOutTest, ResetReturnsQueuedBuffersDoneInOrderAndTheDeviceGoesOn) {
    Log log;
    std::vector<Buffer> buffers = longBuffers();
    std::vector<Buffer> next;
    // Filled before the device is opened and declared before it, so the buffer outlives the device
    // that plays it.
    next.emplace_back(bytesOf({7, 8}));
    const Opened device(pcm(1, 8000, 16), log);
    const uint32_t id = device.id;
    ASSERT_NE(id, 0u);
    play(id, buffers);
    ASSERT_EQ(WaveOut::reset(id), WaveResult::Ok);

    // Delivered before reset returned.
    const std::vector<WaveHeader *> done = log.doneHeaders();
    // Read without a wait: a reset that delivered its events later would fail here.
    ASSERT_EQ(done.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(done[i], &buffers[i].header);
        // Prepared stays set, so a buffer handed back by reset has the same flags as one that was
        // played to its end.
        EXPECT_EQ(buffers[i].header.flags, kWaveHeaderPrepared | kWaveHeaderDone);
    }
    WaveOutInfo info;
    ASSERT_TRUE(wave_host::deviceInfo(id, &info));
    // Buffers handed back by reset do not count as played, and their samples stay out of the
    // record, even for the one that was at the head of the queue.
    EXPECT_EQ(info.buffersPlayed, 0u);
    EXPECT_TRUE(readAll(id).empty());

    play(id, next);
    // Three buffers came back from the reset, so the fourth Done event belongs to the new one.
    ASSERT_TRUE(log.waitForDone(4));
    EXPECT_EQ(readAll(id), (std::vector<int16_t>{7, 8}));
    EXPECT_EQ(WaveOut::reset(id), WaveResult::Ok);  // nothing queued
}

TEST_F(WaveOutTest, CloseReturnsQueuedBuffersThenDeliversClosedAndNothingAfter) {
    Log log;
    std::vector<Buffer> first;
    first.emplace_back(bytesOf({5, 6, 7}));
    std::vector<WaveResult> insideClose;
    std::vector<Buffer> buffers = longBuffers();
    const Opened device(pcm(1, 8000, 16), log);
    const uint32_t id = device.id;
    ASSERT_NE(id, 0u);
    play(id, first);
    // Once the short buffer is back nothing is queued and no event is due, which makes it possible
    // to set the hook below without a lock.
    ASSERT_TRUE(log.waitForDone(1));

    log.onEvent = [&](uint32_t, WaveMessage message, WaveHeader *) {
        if (message != WaveMessage::Close) return;
        // As the player does on the closed event; and close is refused on this thread.
        for (Buffer &b : buffers) insideClose.push_back(WaveOut::unprepareHeader(id, &b.header));
        // Close waits for the device thread to end. Called from that very thread it would wait for
        // itself, so it has to answer WrongThread instead.
        insideClose.push_back(WaveOut::close(id));
    };
    play(id, buffers);
    ASSERT_EQ(WaveOut::close(id), WaveResult::Ok);
    // Set after close has returned; from here on a late event is recorded as an error.
    log.closeReturned = true;

    std::vector<Event> events = log.events();
    // An exact count, taken without a wait, since close delivers what is left before it returns.
    ASSERT_EQ(events.size(), 6u);  // open, the short buffer, three returned, closed
    EXPECT_EQ(events[0].message, WaveMessage::Open);
    for (size_t i = 0; i < 3; ++i) {
        // Entries 0 and 1 are the Open event and the short buffer, so the returned buffers start
        // at 2.
        EXPECT_EQ(events[2 + i].message, WaveMessage::Done);
        EXPECT_EQ(events[2 + i].header, &buffers[i].header);
        // Prepared is gone because the hook unprepared the headers during the Close event. That
        // this worked also shows that the buffers were out of the queue before Close was
        // delivered.
        EXPECT_EQ(buffers[i].header.flags, kWaveHeaderDone);
    }
    EXPECT_EQ(events[5].message, WaveMessage::Close);
    EXPECT_EQ(insideClose, (std::vector<WaveResult>{WaveResult::Ok, WaveResult::Ok, WaveResult::Ok,
                                                     WaveResult::WrongThread}));

    // The device's thread has ended: a second close and every call on the id are stale.
    EXPECT_EQ(WaveOut::close(id), WaveResult::BadId);
    EXPECT_FALSE(log.eventAfterClose);
    WaveOutInfo info;
    ASSERT_TRUE(wave_host::deviceInfo(id, &info));
    EXPECT_FALSE(info.open);
    // Only the short buffer was played; the three handed back by close are not counted.
    EXPECT_EQ(info.buffersPlayed, 1u);
    EXPECT_EQ(readAll(id), (std::vector<int16_t>{5, 6, 7}));  // kept after close
}

TEST_F(WaveOutTest, RefillsFromTheCallbackKeepTwoBuffersPlaying) {
    // 40 buffers of 40 samples make 1600 samples, or 200 ms of sound.
    constexpr int kBuffers = 40;
    constexpr int kSamples = 40;  // 5 ms at 8000 Hz
    Log log;
    std::vector<Buffer> buffers;
    buffers.emplace_back(std::vector<uint8_t>(kSamples * 2));
    buffers.emplace_back(std::vector<uint8_t>(kSamples * 2));
    // Runs on across buffers, so the whole stream is one ramp from 0 to 1599. The test thread uses
    // it before open, the device thread afterwards.
    int16_t next = 0;
    auto fill = [&](Buffer &b) {
        std::vector<int16_t> samples(kSamples);
        for (int16_t &s : samples) s = next++;
        // Copies into the existing bytes instead of replacing the vector, so their address stays
        // the same while the buffer is reused.
        std::memcpy(b.bytes.data(), bytesOf(samples).data(), b.bytes.size());
    };
    fill(buffers[0]);
    fill(buffers[1]);
    // Counts the two buffers that go out from the Open event.
    int written = 2;
    std::vector<WaveResult> refills;
    // Both buffers go out from the Open event, so the device never finds its queue empty.
    log.onEvent = [&](uint32_t device, WaveMessage message, WaveHeader *header) {
        if (message == WaveMessage::Open) {
            for (Buffer &b : buffers) {
                refills.push_back(WaveOut::prepareHeader(device, &b.header));
                refills.push_back(WaveOut::write(device, &b.header));
            }
        }
        // Once 40 buffers have been written, the last Done events pass without a refill and the
        // queue runs empty.
        if (message != WaveMessage::Done || written == kBuffers) return;
        Buffer &b = header == &buffers[0].header ? buffers[0] : buffers[1];
        // The order matters: the header is released first, then filled, prepared and written
        // again. A header still in the queue would be refused with StillPlaying.
        refills.push_back(WaveOut::unprepareHeader(device, header));
        fill(b);
        refills.push_back(WaveOut::prepareHeader(device, header));
        refills.push_back(WaveOut::write(device, header));
        ++written;
    };
    // The hook is set before this, because the Open event may arrive before open returns.
    const Opened device(pcm(1, 8000, 16), log);
    const uint32_t id = device.id;
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(log.waitForDone(kBuffers));

    // Two calls for each of the 2 first buffers and three for each of the 38 refills: 4 + 3 * 38 =
    // 118.
    EXPECT_EQ(refills.size(), size_t{4 + 3 * (kBuffers - 2)});
    for (WaveResult r : refills) EXPECT_EQ(r, WaveResult::Ok);
    const std::vector<int16_t> heard = readAll(id);
    ASSERT_EQ(heard.size(), size_t{kBuffers * kSamples});
    // Sample i has to hold the value i, so a lost, repeated or swapped buffer shows at its first
    // wrong sample.
    for (size_t i = 0; i < heard.size(); ++i) ASSERT_EQ(heard[i], static_cast<int16_t>(i)) << i;
    WaveOutInfo info;
    ASSERT_TRUE(wave_host::deviceInfo(id, &info));
    EXPECT_EQ(info.buffersPlayed, uint32_t{kBuffers});
    // 40 buffers of 5 ms: 200000000 ns in all.
    EXPECT_EQ(info.playedNs, uint64_t{kBuffers} * 5000000u);
    EXPECT_EQ(info.streamStarts, 1u);  // each deadline follows the last: no gap, no drift
}

TEST_F(WaveOutTest, BadHeadersAndStaleIdsGetErrors) {
    Log log;
    std::vector<Buffer> buffers = longBuffers();
    const Opened device(pcm(1, 8000, 16), log);
    const uint32_t id = device.id;
    ASSERT_NE(id, 0u);
    WaveHeader &h = buffers[0].header;
    // Only the length is filled in, so the header claims 4 bytes without naming any.
    WaveHeader noData;
    noData.bufferLength = 4;
    EXPECT_EQ(WaveOut::write(id, &h), WaveResult::Unprepared);
    EXPECT_EQ(WaveOut::write(id, nullptr), WaveResult::BadArgument);
    EXPECT_EQ(WaveOut::prepareHeader(id, nullptr), WaveResult::BadArgument);
    EXPECT_EQ(WaveOut::prepareHeader(id, &noData), WaveResult::BadArgument);
    EXPECT_EQ(WaveOut::getVolume(id, nullptr), WaveResult::BadArgument);
    ASSERT_EQ(WaveOut::prepareHeader(id, &h), WaveResult::Ok);
    ASSERT_EQ(WaveOut::write(id, &h), WaveResult::Ok);
    // The buffer lasts a second, so it is still queued for this check and the three refusals after
    // it.
    EXPECT_EQ(h.flags, kWaveHeaderPrepared | kWaveHeaderInQueue);
    EXPECT_EQ(WaveOut::write(id, &h), WaveResult::StillPlaying);
    EXPECT_EQ(WaveOut::unprepareHeader(id, &h), WaveResult::StillPlaying);
    EXPECT_EQ(WaveOut::prepareHeader(id, &h), WaveResult::StillPlaying);
    ASSERT_EQ(WaveOut::close(id), WaveResult::Ok);

    // A valid buffer, so that the BadId answers below can only come from the id.
    Buffer other(bytesOf({1}));
    uint32_t volume = 0;
    // The three kinds of bad id: 0, which open returns on failure, one that was closed, and one
    // not yet handed out.
    for (uint32_t stale : {0u, id, id + 1000u}) {
        SCOPED_TRACE(stale);
        EXPECT_EQ(WaveOut::prepareHeader(stale, &other.header), WaveResult::BadId);
        EXPECT_EQ(WaveOut::unprepareHeader(stale, &other.header), WaveResult::BadId);
        EXPECT_EQ(WaveOut::write(stale, &other.header), WaveResult::BadId);
        EXPECT_EQ(WaveOut::reset(stale), WaveResult::BadId);
        EXPECT_EQ(WaveOut::close(stale), WaveResult::BadId);
        EXPECT_EQ(WaveOut::setVolume(stale, 1), WaveResult::BadId);
        EXPECT_EQ(WaveOut::getVolume(stale, &volume), WaveResult::BadId);
    }
    WaveOutInfo info;
    EXPECT_FALSE(wave_host::deviceInfo(id + 1000u, &info));
    EXPECT_FALSE(wave_host::deviceInfo(id, nullptr));
    int16_t samples[2];
    // -1 marks an error, while 0 stands for a known device with nothing left to read.
    EXPECT_EQ(wave_host::readPlayed(id + 1000u, samples, 2), -1);
    // The id is closed but still known, so here the -1 comes from the argument.
    EXPECT_EQ(wave_host::readPlayed(id, nullptr, 2), -1);
    EXPECT_EQ(wave_host::readPlayed(id, samples, -1), -1);
}

TEST_F(WaveOutTest, IdsFollowOpeningOrderAndResetForgetsOnlyClosedDevices) {
    Log a, b, c;
    const Opened deviceA(pcm(1, 8000, 16), a);
    const uint32_t first = deviceA.id;
    ASSERT_NE(first, 0u);
    EXPECT_EQ(wave_host::lastDevice(), first);
    const Opened deviceB(muLaw(8000), b);
    const uint32_t second = deviceB.id;
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(wave_host::lastDevice(), second);
    ASSERT_EQ(WaveOut::close(first), WaveResult::Ok);
    const Opened deviceC(pcm(2, 44100, 16), c);
    const uint32_t third = deviceC.id;
    EXPECT_EQ(third, second + 1);  // the closed id is not handed out again

    WaveOutInfo info;
    ASSERT_TRUE(wave_host::deviceInfo(second, &info));
    EXPECT_EQ(info.format.formatTag, kWaveFormatMuLaw);
    // The capacity counts samples, not bytes: mono needs one a frame, while the 44100 Hz stereo
    // device below needs two.
    EXPECT_EQ(info.recordCapacity, size_t{wave_host::kRecordSeconds} * 8000);
    ASSERT_TRUE(wave_host::deviceInfo(third, &info));
    EXPECT_EQ(info.recordCapacity, size_t{wave_host::kRecordSeconds} * 44100 * 2);

    ASSERT_EQ(WaveOut::close(third), WaveResult::Ok);
    wave_host::reset();
    EXPECT_FALSE(wave_host::deviceInfo(first, &info));
    EXPECT_FALSE(wave_host::deviceInfo(third, &info));
    int16_t samples[2];
    EXPECT_EQ(wave_host::readPlayed(third, samples, 2), -1);
    // The device still open survives the reset. lastDevice does not fall back to it, though, but
    // answers 0.
    EXPECT_TRUE(wave_host::deviceInfo(second, &info));
    EXPECT_EQ(wave_host::lastDevice(), 0u);  // the newest was forgotten
}

TEST_F(WaveOutTest, OnlyTheNewestClosedDevicesStayKnown) {
    std::vector<uint32_t> ids;
    // Four more than are kept, so the first four have to be forgotten.
    for (size_t i = 0; i < wave_host::kKeptClosedDevices + 4; ++i) {
        // Opened with no callback and no instance: a device has to work without anyone listening.
        const uint32_t id = WaveOut::open(pcm(1, 8000, 16), nullptr, nullptr);
        ASSERT_NE(id, 0u);
        ASSERT_EQ(WaveOut::close(id), WaveResult::Ok);
        ids.push_back(id);
    }
    WaveOutInfo info;
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(i >= 4, wave_host::deviceInfo(ids[i], &info)) << "device " << i;
    }
    EXPECT_EQ(wave_host::lastDevice(), ids.back());
}

TEST_F(WaveOutTest, InjectedOpenFailures) {
    // -1 makes opens fail until the setting is changed; anything lower is refused.
    EXPECT_FALSE(wave_host::setOpenFailures(-2));
    const struct {
        int32_t failures;
        std::vector<bool> opens;  // success of each open in a row
    } cases[] = {
        {0, {true, true}},
        {2, {false, false, true}},
        {-1, {false, false, false}},
    };
    // Carried over from case to case, since ids go on rising through the whole test.
    uint32_t lastId = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failures);
        ASSERT_TRUE(wave_host::setOpenFailures(c.failures));
        // A count of 2 fails two opens and lets the third through; each failed open uses up one.
        for (bool expected : c.opens) {
            Log log;
            const Opened device(pcm(1, 8000, 16), log);
            EXPECT_EQ(device.id != 0, expected);
            if (device.id == 0) continue;
            if (lastId != 0) {
                EXPECT_EQ(device.id, lastId + 1);  // failed opens take no id
            }
            lastId = device.id;
        }
    }
    ASSERT_TRUE(wave_host::setOpenFailures(0));
    Log log;
    // The temporary closes its device at the end of the statement, after the id has been read.
    EXPECT_NE(Opened(pcm(1, 8000, 16), log).id, 0u);
    // An unsupported format is refused before a failure is spent.
    ASSERT_TRUE(wave_host::setOpenFailures(1));
    // The unsupported format leaves the one failure unspent, so the next open fails and the one
    // after it succeeds.
    EXPECT_EQ(Opened(pcm(3, 8000, 16), log).id, 0u);
    EXPECT_EQ(Opened(pcm(1, 8000, 16), log).id, 0u);
    EXPECT_NE(Opened(pcm(1, 8000, 16), log).id, 0u);
}

TEST_F(WaveOutTest, ClockSkewScalesThePlayingTime) {
    // 100000 ppm either way is the limit and still accepted; one step beyond is refused.
    EXPECT_FALSE(wave_host::setClockSkew(100001));
    EXPECT_FALSE(wave_host::setClockSkew(-100001));
    // The time is multiplied by 1 + ppm / 1000000. For 20000000 ns, -1 ppm takes off 20 ns and
    // 50000 ppm adds 1000000 ns, so a positive skew plays slower.
    const struct {
        int32_t ppm;
        uint64_t ns;  // of two 10 ms buffers, 160 bytes each at 16000 bytes/s
    } cases[] = {{-100000, 18000000}, {-1, 19999980}, {0, 20000000}, {50000, 21000000}, {100000, 22000000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ppm);
        ASSERT_TRUE(wave_host::setClockSkew(c.ppm));
        Log log;
        std::vector<Buffer> buffers;
        buffers.emplace_back(std::vector<uint8_t>(160));
        buffers.emplace_back(std::vector<uint8_t>(160));
        const Opened device(pcm(1, 8000, 16), log);
        const uint32_t id = device.id;
        ASSERT_NE(id, 0u);
        wave_host::setClockSkew(0);  // fixed at open
        play(id, buffers);
        ASSERT_TRUE(log.waitForDone(2));
        WaveOutInfo info;
        ASSERT_TRUE(wave_host::deviceInfo(id, &info));
        EXPECT_EQ(info.skewPpm, c.ppm);
        // Compared exactly: the time follows from the bytes played and the skew, not from a clock
        // reading.
        EXPECT_EQ(info.playedNs, c.ns);
    }
    // A skew left set has to be cleared by reset, so the next device opens with 0.
    ASSERT_TRUE(wave_host::setClockSkew(20000));
    wave_host::reset();
    Log log;
    const Opened device(pcm(1, 8000, 16), log);
    WaveOutInfo info;
    ASSERT_TRUE(wave_host::deviceInfo(device.id, &info));
    EXPECT_EQ(info.skewPpm, 0);
}

TEST(WavePlayedRecord, KeepsTheNewestWholeFrames) {
    // Capacity 7 with two channels keeps three frames.
    detail::PlayedRecord record(7, 2);
    // 7 / 2 leaves three whole frames, which is 6 samples; the odd place is not used.
    EXPECT_EQ(record.capacity(), 6u);
    const int16_t a[] = {1, 2, 3, 4};
    const int16_t b[] = {5, 6, 7, 8};
    record.append(a, 4);
    // Eight samples for six places: the oldest frame, 1 and 2, is dropped and 3 to 8 stay.
    record.append(b, 4);
    int16_t out[8] = {};
    EXPECT_EQ(record.take(out, 5), 4u);  // whole frames only
    EXPECT_EQ(std::vector<int16_t>(out, out + 4), (std::vector<int16_t>{3, 4, 5, 6}));
    EXPECT_EQ(record.take(out, 8), 2u);
    EXPECT_EQ(std::vector<int16_t>(out, out + 2), (std::vector<int16_t>{7, 8}));
    EXPECT_EQ(record.take(out, 8), 0u);

    const int16_t many[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    record.append(many, 10);  // more than it holds at once
    EXPECT_EQ(record.take(out, 8), 6u);
    EXPECT_EQ(std::vector<int16_t>(out, out + 6), (std::vector<int16_t>{5, 6, 7, 8, 9, 10}));
}

#if KALMO_WAVE_ALSA
TEST_F(WaveOutTest, AlsaPlaysWhenADeviceOpens) {
    ASSERT_TRUE(wave_host::setBackend(WaveBackend::Alsa));
    Log log;
    std::vector<Buffer> buffers;
    // 320 bytes of silence are 160 samples, or 20 ms; the second buffer is just as long.
    buffers.emplace_back(std::vector<uint8_t>(320));
    buffers.emplace_back(bytesOf(std::vector<int16_t>(160, 1000)));
    const Opened device(pcm(1, 8000, 16), log);
    const uint32_t id = device.id;
    // Without a usable sound card there is nothing to test, so the case is skipped instead of
    // failing.
    if (id == 0) GTEST_SKIP() << "no ALSA output device";
    play(id, buffers);
    ASSERT_TRUE(log.waitForDone(2));
    EXPECT_EQ(log.doneHeaders(), (std::vector<WaveHeader *>{&buffers[0].header, &buffers[1].header}));
    ASSERT_EQ(WaveOut::close(id), WaveResult::Ok);
    EXPECT_EQ(log.events().back().message, WaveMessage::Close);
    WaveOutInfo info;
    ASSERT_TRUE(wave_host::deviceInfo(id, &info));
    EXPECT_EQ(info.backend, WaveBackend::Alsa);
    EXPECT_EQ(info.buffersPlayed, 2u);
    // A device on ALSA keeps no record of what it played. readPlayed still knows the id and
    // therefore answers 0, not -1.
    EXPECT_EQ(info.recordCapacity, 0u);
    int16_t samples[4];
    EXPECT_EQ(wave_host::readPlayed(id, samples, 4), 0);
}

// The file PCM set as the output keeps what was played, unpaced: the buffers' samples in their
// order, any silence only between whole buffers.
TEST_F(WaveOutTest, AlsaFilePcmGetsTheBuffersInOrder) {
    // The process id in the name keeps test programs running side by side apart.
    const std::string raw = testing::TempDir() + "wave_out_file_" + std::to_string(::getpid()) + ".raw";
    std::remove(raw.c_str());
    ASSERT_TRUE(wave_host::setAlsaPcm(false, ("file:'" + raw + "',raw").c_str()));
    ASSERT_TRUE(wave_host::setBackend(WaveBackend::Alsa));
    std::vector<std::vector<int16_t>> reference;
    std::vector<Buffer> buffers;
    for (int i = 0; i < 8; ++i) {
        std::vector<int16_t> samples(800);
        // Buffer i holds i * 1000 + 1 to i * 1000 + 800. No value is 0, so a zero in the file is
        // silence, and no two buffers share a value. The largest is 7800, well within 16 bits.
        for (size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<int16_t>(1 + i * 1000 + int(k));
        buffers.emplace_back(bytesOf(samples));
        reference.push_back(std::move(samples));
    }
    {
        Log log;
        const Opened device(pcm(1, 8000, 16), log);
        ASSERT_NE(device.id, 0u);
        play(device.id, buffers);
        ASSERT_TRUE(log.waitForDone(buffers.size()));
        // Closed before the file is read, so that the output has been ended first.
        ASSERT_EQ(WaveOut::close(device.id), WaveResult::Ok);
    }
    std::vector<int16_t> kept;
    // If the file is missing, kept stays empty and the check of buffer 0 fails below.
    if (std::FILE *file = std::fopen(raw.c_str(), "rb")) {
        for (int lo; (lo = std::fgetc(file)) != EOF;) {
            const int hi = std::fgetc(file);
            if (hi == EOF) break;
            // The low byte comes first, whatever the byte order of the machine.
            kept.push_back(static_cast<int16_t>(static_cast<uint16_t>(lo | hi << 8)));
        }
        std::fclose(file);
    }
    // Removed before the checks, because a failing ASSERT would leave the test and the file
    // behind.
    std::remove(raw.c_str());
    size_t at = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        while (at < kept.size() && kept[at] == 0) ++at;
        // Makes sure that enough samples are left, since the comparison below reads the full
        // length of the buffer.
        ASSERT_LE(at + reference[i].size(), kept.size()) << "buffer " << i << " missing";
        EXPECT_TRUE(std::equal(reference[i].begin(), reference[i].end(), kept.begin() + static_cast<ptrdiff_t>(at)))
            << "buffer " << i;
        at += reference[i].size();
    }
    // What follows the last buffer may only be silence.
    for (; at < kept.size(); ++at) ASSERT_EQ(kept[at], 0) << "after the last buffer";
}

// ALSA's null output takes samples at once and never fails: the backend's write, reset and
// close paths run everywhere, sound card or not. Runs after the real-device test, since the
// configuration stays in force for the rest of the process.
TEST_F(WaveOutTest, AlsaNullOutputKeepsTheCallbackContract) {
    const char *systemConfig = "/usr/share/alsa/alsa.conf";
    if (std::FILE *probe = std::fopen(systemConfig, "r")) {
        std::fclose(probe);
    } else {
        GTEST_SKIP() << "no ALSA configuration";
    }
    const std::string config = testing::TempDir() + "wave_out_null_alsa.conf";
    std::FILE *file = std::fopen(config.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // Takes in the system configuration first, then replaces its default PCM; the exclamation mark
    // overrides the earlier definition instead of merging with it.
    std::fprintf(file, "<%s>\npcm.!default { type null }\n", systemConfig);
    std::fclose(file);
    ASSERT_TRUE(test::setEnv("ALSA_CONFIG_PATH", config.c_str()));

    ASSERT_TRUE(wave_host::setBackend(WaveBackend::Alsa));
    Log log;
    std::vector<Buffer> buffers;
    for (int i = 0; i < 6; ++i) buffers.emplace_back(bytesOf(std::vector<int16_t>(3000, static_cast<int16_t>(i))));
    std::vector<Buffer> stereo;
    stereo.emplace_back(std::vector<uint8_t>(4000, 0x11));
    const Opened device(pcm(1, 8000, 16), log);
    const uint32_t id = device.id;
    ASSERT_NE(id, 0u);
    // Half volume on both channels, so the scaling runs on this backend too.
    ASSERT_EQ(WaveOut::setVolume(id, 0x80008000u), WaveResult::Ok);
    play(id, buffers);
    // The null output takes samples at once, so some buffers may have been played by now and
    // others not. The checks below hold for either mix.
    ASSERT_EQ(WaveOut::reset(id), WaveResult::Ok);
    ASSERT_TRUE(log.waitForDone(buffers.size()));  // played or handed back, each once, in order
    std::vector<WaveHeader *> expected;
    for (Buffer &b : buffers) expected.push_back(&b.header);
    EXPECT_EQ(log.doneHeaders(), expected);
    WaveOutInfo info;
    ASSERT_TRUE(wave_host::deviceInfo(id, &info));
    EXPECT_EQ(info.backend, WaveBackend::Alsa);

    play(id, buffers);
    ASSERT_EQ(WaveOut::close(id), WaveResult::Ok);
    const std::vector<Event> events = log.events();
    // Six from the first round and six from the second. The exact count shows that close returned
    // what was left without repeating a buffer.
    EXPECT_EQ(Log::doneCount(events), 2 * buffers.size());
    EXPECT_EQ(events.back().message, WaveMessage::Close);
    int16_t samples[4];
    EXPECT_EQ(wave_host::readPlayed(id, samples, 4), 0);

    Log stereoLog;
    const Opened second(pcm(2, 44100, 16), stereoLog);
    ASSERT_NE(second.id, 0u);
    play(second.id, stereo);
    ASSERT_TRUE(stereoLog.waitForDone(1));
}
#else
// A build without ALSA: choosing it is refused and devices stay virtual.
TEST_F(WaveOutTest, AlsaIsRefusedAndDevicesStayVirtual) {
    // The refused choice must leave the virtual backend in force, which the device opened next
    // confirms.
    EXPECT_FALSE(wave_host::setBackend(WaveBackend::Alsa));
    Log log;
    const Opened device(pcm(1, 8000, 16), log);
    ASSERT_NE(device.id, 0u);
    WaveOutInfo info;
    ASSERT_TRUE(wave_host::deviceInfo(device.id, &info));
    EXPECT_EQ(info.backend, WaveBackend::Virtual);
}
#endif

}  // namespace
}  // namespace kalmo::platform
