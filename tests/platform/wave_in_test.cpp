// Wave input: results of the calls, buffer order, the microphone's samples, reset, close, two
// devices, long callbacks and lost time, faults, counters, and ALSA capture.
#include "platform/wave_in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if KALMO_WAVE_ALSA
#include "common/alsa_config.h"
#endif
#include "common/wave_buffers.h"
#include "platform/wave_host.h"
#include "platform/wave_out.h"

namespace kalmo::platform {
namespace {

// Upper bound on a wait, not a delay: waitFor returns as soon as its condition holds, so only a
// failing test spends the ten seconds.
constexpr auto kGenerous = std::chrono::seconds(10);

using test::pcm;

// The sizes in these tests follow from this format: 8000 samples a second of 2 bytes each, so 160
// bytes are 80 samples or 10 ms, 640 bytes are 320 samples or 40 ms, and 16000 bytes are one
// second.
const WaveFormat kVoice = pcm(1, 8000, 16);

// first, first + 1, ...: every fed sample is told apart from silence and from the others.
std::vector<int16_t> counting(int16_t first, size_t count) {
    std::vector<int16_t> samples(count);
    // The sum is made in int and then narrowed. Runs fed to the microphone start at 1 and the
    // longest has 30000 samples, so they neither wrap past 32767 nor contain the 0 that stands for
    // silence.
    for (size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(first + static_cast<int>(i));
    return samples;
}

// Puts each sample together from its low byte and then its high byte, whatever the host's byte
// order: 0x30, 0xF8 gives 0xF830, which is -2000. An odd last byte would be dropped, so byte
// counts are checked separately where they matter.
std::vector<int16_t> samplesOf(const uint8_t *bytes, uint32_t length) {
    std::vector<int16_t> samples(length / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    return samples;
}

// The header points into the vector's heap storage. Moving a Buffer keeps that pointer good, but a
// copy's header would still point at the original's bytes. The device and the log also know a
// buffer by its header's address, so it must stay where it is from prepareHeader until it has been
// handed back. The 0xAA fill keeps bytes that were not written from passing for silence.
struct Buffer {
    explicit Buffer(uint32_t bytes, uintptr_t user = 0) : data(bytes, 0xAA) {
        header.data = data.data();
        header.bufferLength = bytes;
        header.user = user;
    }
    std::vector<uint8_t> data;
    WaveHeader header;
};

std::vector<Buffer> buffers(size_t count, uint32_t bytes) {
    std::vector<Buffer> all;
    // Room for all of them up front, so emplace_back does not move earlier elements while the
    // vector grows. Returning the vector keeps the elements where they are, so header addresses
    // taken afterwards hold.
    all.reserve(count);
    for (size_t i = 0; i < count; ++i) all.emplace_back(bytes, i);
    return all;
}

// A Done event as the client saw it inside the callback.
struct Event {
    WaveMessage message;
    WaveHeader *header;
    // These are copies, because a refill from the callback changes the same header again before
    // the test thread gets to look at it.
    uint32_t bytesRecorded;
    uint32_t flags;
    std::vector<int16_t> samples;  // the recorded part, read in the callback
};

// What the device reported, in order; the client's side of the callback.
class Log {
public:
    // The instance pointer must be the Log that was given to WaveIn::open, and that Log has to
    // live until close has returned.
    static void callback(uint32_t device, WaveMessage message, void *instance, WaveHeader *header) {
        static_cast<Log *>(instance)->add(device, message, header);
    }

    // Waits until pred holds for the events so far, and returns false when the time runs out.
    // Events logged before the call count too, since the condition is tested before the first
    // wait. pred runs with m_mutex held, so it must work on the vector it is given; calling
    // events() or done() from it would lock the same mutex twice.
    template <typename Pred>
    bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, kGenerous, [&] { return pred(m_events); });
    }
    // Counts Done events since the log was made, not since this call: after three buffers, waiting
    // for one more means waitForDone(4). It can return while onEvent is still running for the last
    // of them.
    bool waitForDone(size_t count) {
        return waitFor([count](const std::vector<Event> &events) { return doneOf(events).size() >= count; });
    }
    // Hands out a copy, so the caller can walk through it while the device thread goes on
    // appending.
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<Event> done() { return doneOf(events()); }
    static std::vector<Event> doneOf(const std::vector<Event> &events) {
        std::vector<Event> done;
        for (const Event &e : events)
            if (e.message == WaveMessage::Done) done.push_back(e);
        return done;
    }

    // Set by the test right after close has returned; an event that comes later then sets
    // eventAfterClose.
    std::atomic<bool> closeReturned{false};
    std::atomic<bool> eventAfterClose{false};
    std::atomic<bool> wrongDevice{false};
    // While this is 0 the id is not checked, because the Open event may arrive before open has
    // returned the id to the test.
    std::atomic<uint32_t> device{0};  // set once open returned
    // Called on the device thread after the event is logged.
    std::function<void(uint32_t, WaveMessage, WaveHeader *)> onEvent;

private:
    void add(uint32_t device, WaveMessage message, WaveHeader *header) {
        if (closeReturned) eventAfterClose = true;
        if (this->device != 0 && device != this->device) wrongDevice = true;
        {
            // The lock covers the logging only. It is released before onEvent runs, so that
            // handler may call done() or sleep without blocking the test thread's look at the log.
            std::lock_guard<std::mutex> lock(m_mutex);
            Event e{message, header, 0, 0, {}};
            if (header != nullptr) {
                e.bytesRecorded = header->bytesRecorded;
                e.flags = header->flags;
                // The samples have to be read here: once onEvent adds the buffer again, the device
                // may overwrite them.
                e.samples = samplesOf(header->data, header->bytesRecorded);
            }
            m_events.push_back(std::move(e));
            m_cond.notify_all();
        }
        if (onEvent) onEvent(device, message, header);
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Event> m_events;
};

// An open input reporting to a log, closed when it goes out of scope: declare it after the log
// and the buffers it fills, so those outlive its events.
class Opened {
public:
    Opened(const WaveFormat &format, Log &log) : id(WaveIn::open(format, &Log::callback, &log)) { log.device = id; }
    // Closes also when the test has already done so or the open failed. The second close then just
    // gets BadId, and since ids are not handed out again it cannot hit another device.
    ~Opened() { WaveIn::close(id); }
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;

    const uint32_t id;
};

// Queues the buffers in vector order, which the tests later compare with the order of the Done
// events. A failed assertion leaves only this helper; the calling test goes on.
void add(uint32_t id, std::vector<Buffer> &all) {
    for (Buffer &b : all) {
        ASSERT_EQ(WaveIn::prepareHeader(id, &b.header), WaveResult::Ok);
        ASSERT_EQ(WaveIn::addBuffer(id, &b.header), WaveResult::Ok);
    }
}

void feed(const std::vector<int16_t> &samples) {
    ASSERT_TRUE(wave_host::feedMicrophone(samples.data(), samples.size()));
}

// The samples of the Done events one after another.
std::vector<int16_t> joined(const std::vector<Event> &done) {
    std::vector<int16_t> all;
    for (const Event &e : done) all.insert(all.end(), e.samples.begin(), e.samples.end());
    return all;
}

class WaveInTest : public testing::Test {
protected:
    void SetUp() override { restore(); }
    // Inputs held by Opened are locals of the test body, so they are closed by now. The count is
    // read before restore(), whose reset could otherwise hide an input left open.
    void TearDown() override {
        EXPECT_EQ(wave_host::inputStats().openDevices, 0u) << "an input was left open";
        restore();
    }
    // Runs before and after a test, because backend, PCM name, faults and microphone queue belong
    // to the process and would carry over to the next test. It resets the PCM name of the input
    // side only.
    static void restore() {
        wave_host::reset();
        wave_host::setBackend(WaveBackend::Virtual);
        wave_host::setAlsaPcm(true, nullptr);
    }
};

TEST_F(WaveInTest, OnlyVoicePcmIsSupported) {
    WaveFormat badAlign = kVoice;
    // One mono frame of 16 bits has 2 bytes, so 4 contradicts the other fields.
    badAlign.blockAlign = 4;
    WaveFormat badRate = kVoice;
    // 8000 frames of 2 bytes make 16000 bytes a second, so this value contradicts the rest of the
    // format as well.
    badRate.avgBytesPerSec = 8000;
    WaveFormat muLaw = pcm(1, 8000, 8);
    muLaw.formatTag = kWaveFormatMuLaw;
    const struct {
        const char *name;
        WaveFormat format;
        bool supported;
    } cases[] = {
        {"pcm 16 mono 8000", kVoice, true},       {"16000 Hz", pcm(1, 16000, 16), false},
        {"stereo", pcm(2, 8000, 16), false},      {"8 bits", pcm(1, 8000, 8), false},
        {"mu-law", muLaw, false},                 {"block align off", badAlign, false},
        {"bytes per second off", badRate, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(WaveIn::queryFormat(c.format), c.supported) << c.name;
        Log log;
        const Opened device(c.format, log);
        EXPECT_EQ(device.id != 0, c.supported) << c.name;
        if (device.id != 0) {
            // The test waits for the Open event, as it may still be on its way when open returns.
            EXPECT_TRUE(log.waitFor([](const std::vector<Event> &e) { return !e.empty(); })) << c.name;
            EXPECT_EQ(log.events().front().message, WaveMessage::Open);
        }
    }
}

TEST_F(WaveInTest, CallsGetTheirResults) {
    Log log;
    std::vector<Buffer> all = buffers(2, 640);
    WaveHeader &h = all[0].header;
    WaveHeader noData;
    noData.bufferLength = 4;
    // Declared before the device, like the log and the buffers, because the callback writes to it
    // up to the Close event.
    std::vector<WaveResult> insideClose;
    const Opened device(kVoice, log);
    const uint32_t id = device.id;
    ASSERT_NE(id, 0u);

    // The rows depend on their order, as each starts from the state the earlier ones left. The
    // header h goes from unprepared to prepared, then queued, then handed back by the reset, then
    // unprepared again. The device is not started, so nothing fills h and it stays queued for the
    // three StillPlaying rows.
    const struct {
        const char *name;
        std::function<WaveResult()> call;
        WaveResult result;
    } cases[] = {
        {"add unprepared", [&] { return WaveIn::addBuffer(id, &h); }, WaveResult::Unprepared},
        {"add null", [&] { return WaveIn::addBuffer(id, nullptr); }, WaveResult::BadArgument},
        {"prepare null", [&] { return WaveIn::prepareHeader(id, nullptr); }, WaveResult::BadArgument},
        {"prepare without data", [&] { return WaveIn::prepareHeader(id, &noData); }, WaveResult::BadArgument},
        {"unprepare null", [&] { return WaveIn::unprepareHeader(id, nullptr); }, WaveResult::BadArgument},
        {"prepare", [&] { return WaveIn::prepareHeader(id, &h); }, WaveResult::Ok},
        {"add", [&] { return WaveIn::addBuffer(id, &h); }, WaveResult::Ok},
        {"add queued", [&] { return WaveIn::addBuffer(id, &h); }, WaveResult::StillPlaying},
        {"unprepare queued", [&] { return WaveIn::unprepareHeader(id, &h); }, WaveResult::StillPlaying},
        {"prepare queued", [&] { return WaveIn::prepareHeader(id, &h); }, WaveResult::StillPlaying},
        {"reset before start", [&] { return WaveIn::reset(id); }, WaveResult::Ok},
        {"unprepare returned", [&] { return WaveIn::unprepareHeader(id, &h); }, WaveResult::Ok},
    };
    for (const auto &c : cases) EXPECT_EQ(c.call(), c.result) << c.name;
    // Unprepare takes away the prepared bit and leaves the done bit that the reset had set.
    EXPECT_EQ(h.flags, kWaveHeaderDone);
    ASSERT_EQ(log.done().size(), 1u);  // the reset handed it back before it returned
    EXPECT_EQ(log.done()[0].bytesRecorded, 0u);

    // On the device thread: close is refused, a buffer added once close began is too.
    log.onEvent = [&](uint32_t, WaveMessage message, WaveHeader *) {
        if (message != WaveMessage::Close) return;
        // A second buffer, not used so far, shows what still works during close: preparing and
        // unpreparing succeed, while adding gets BadId as if the device were gone already.
        insideClose.push_back(WaveIn::prepareHeader(id, &all[1].header));
        insideClose.push_back(WaveIn::addBuffer(id, &all[1].header));
        insideClose.push_back(WaveIn::close(id));
        insideClose.push_back(WaveIn::unprepareHeader(id, &all[1].header));
    };
    ASSERT_EQ(WaveIn::close(id), WaveResult::Ok);
    log.closeReturned = true;
    // Read without a lock: the vector is written in the Close callback, which is over once close
    // has returned.
    EXPECT_EQ(insideClose,
              (std::vector<WaveResult>{WaveResult::Ok, WaveResult::BadId, WaveResult::WrongThread, WaveResult::Ok}));
    EXPECT_EQ(log.events().back().message, WaveMessage::Close);

    Buffer other(640);
    // Three kinds of bad id: zero, which open returns on failure, the id just closed, and one not
    // handed out yet.
    for (uint32_t stale : {0u, id, id + 1000u}) {
        SCOPED_TRACE(stale);
        EXPECT_EQ(WaveIn::prepareHeader(stale, &other.header), WaveResult::BadId);
        EXPECT_EQ(WaveIn::unprepareHeader(stale, &other.header), WaveResult::BadId);
        EXPECT_EQ(WaveIn::addBuffer(stale, &other.header), WaveResult::BadId);
        EXPECT_EQ(WaveIn::start(stale), WaveResult::BadId);
        EXPECT_EQ(WaveIn::reset(stale), WaveResult::BadId);
        EXPECT_EQ(WaveIn::close(stale), WaveResult::BadId);
    }
    EXPECT_FALSE(log.eventAfterClose);
}

TEST_F(WaveInTest, IdsFollowOpeningOrderApartFromTheOutputs) {
    Log a, b, c;
    const Opened first(kVoice, a);
    ASSERT_NE(first.id, 0u);
    const uint32_t output = WaveOut::open(kVoice, nullptr, nullptr);  // takes no input id
    ASSERT_NE(output, 0u);
    const Opened second(kVoice, b);
    // If the outputs drew on the same counter, the output opened in between would make this
    // first.id + 2.
    EXPECT_EQ(second.id, first.id + 1);
    ASSERT_EQ(WaveIn::close(first.id), WaveResult::Ok);
    const Opened third(kVoice, c);
    EXPECT_EQ(third.id, second.id + 1);  // the closed id is not handed out again
    EXPECT_EQ(WaveOut::close(output), WaveResult::Ok);
}

TEST_F(WaveInTest, BuffersFillInOrderWithTheFedSamplesThenSilence) {
    Log log;
    std::vector<Buffer> all = buffers(4, 640);  // 320 samples each
    const std::vector<int16_t> fed = counting(1, 1000);
    feed(fed);  // before the device starts: its first samples
    const Opened device(kVoice, log);
    ASSERT_NE(device.id, 0u);
    add(device.id, all);
    ASSERT_EQ(WaveIn::start(device.id), WaveResult::Ok);
    ASSERT_TRUE(log.waitForDone(4));

    const std::vector<Event> done = log.done();
    ASSERT_EQ(done.size(), 4u);
    for (size_t i = 0; i < done.size(); ++i) {
        EXPECT_EQ(done[i].header, &all[i].header) << i;
        EXPECT_EQ(done[i].bytesRecorded, 640u) << i;
        EXPECT_EQ(done[i].flags, kWaveHeaderPrepared | kWaveHeaderDone) << i;
    }
    std::vector<int16_t> expected = fed;
    // The four buffers hold 1280 samples but only 1000 were fed. Three buffers take 960 of them,
    // the fourth gets the last 40 and then 280 zeros, and still comes back full.
    expected.resize(4 * 320, 0);  // the queue ran dry
    EXPECT_EQ(joined(done), expected);
    const WaveInStats stats = wave_host::inputStats();
    EXPECT_EQ(stats.pendingSamples, 0u);
    // Counts samples taken from the microphone, so the 280 zeros of silence are not in it.
    EXPECT_EQ(stats.capturedSamples, 1000u);
    // Running out of buffers does not stop a device; it records until reset or close.
    EXPECT_EQ(stats.recordingDevices, 1u);
    EXPECT_FALSE(log.wrongDevice);
}

TEST_F(WaveInTest, RefillsFromTheCallbackRecordEverySampleOnce) {
    // The capture loop: ten 40 ms buffers, each taken back, prepared and added again on Done.
    constexpr size_t kSamples = 8000;
    Log log;
    std::vector<Buffer> all = buffers(10, 640);
    std::vector<WaveResult> refills;
    std::atomic<bool> refilling{true};
    feed(counting(1, kSamples));
    log.onEvent = [&](uint32_t device, WaveMessage message, WaveHeader *header) {
        // During the final reset refilling is false, so the buffers handed back are left alone.
        // Adding them again would leave them queued and make the later unprepare calls fail with
        // StillPlaying.
        if (message != WaveMessage::Done || !refilling || (header->flags & kWaveHeaderDone) == 0) return;
        refills.push_back(WaveIn::unprepareHeader(device, header));
        // Clears the done bit of the last round, which unprepareHeader leaves set.
        header->flags = 0;
        refills.push_back(WaveIn::prepareHeader(device, header));
        refills.push_back(WaveIn::addBuffer(device, header));
    };
    const Opened device(kVoice, log);
    const uint32_t id = device.id;
    ASSERT_NE(id, 0u);
    ASSERT_EQ(WaveIn::reset(id), WaveResult::Ok);
    add(id, all);
    ASSERT_EQ(WaveIn::start(id), WaveResult::Ok);
    // 8000 samples at 320 a buffer make 25 Done events from ten buffers, so at least 15 of them
    // need a refill from the callback.
    ASSERT_TRUE(log.waitForDone(kSamples / 320));
    // A refill already past the flag's test may still add its buffer. That does no harm, as the
    // reset below hands it back.
    refilling = false;

    // Stopping as the capture object does.
    ASSERT_EQ(WaveIn::reset(id), WaveResult::Ok);
    for (Buffer &b : all) EXPECT_EQ(WaveIn::unprepareHeader(id, &b.header), WaveResult::Ok);
    ASSERT_EQ(WaveIn::close(id), WaveResult::Ok);
    // The device thread writes this vector, so it is read only after close has returned.
    for (WaveResult r : refills) EXPECT_EQ(r, WaveResult::Ok);

    const std::vector<int16_t> recorded = joined(log.done());
    // More than 8000 is fine: buffers go on filling with silence between the last wanted Done and
    // the reset. Only the first 8000 samples are compared.
    ASSERT_GE(recorded.size(), kSamples);
    EXPECT_EQ(std::vector<int16_t>(recorded.begin(), recorded.begin() + kSamples), counting(1, kSamples));
    const WaveInStats stats = wave_host::inputStats();
    EXPECT_EQ(stats.capturedSamples, kSamples);
    EXPECT_EQ(stats.lostSamples, 0u);  // a buffer was queued all the time
    EXPECT_EQ(stats.recordingDevices, 0u);
}

// Every Done event of a stop: in order, full ones, at most one partial, then empty ones; the
// bytes are the microphone's next samples.
void expectHandedBack(const std::vector<Event> &done, const std::vector<Buffer> &all, int16_t first) {
    ASSERT_EQ(done.size(), all.size());
    bool ended = false;
    for (size_t i = 0; i < done.size(); ++i) {
        EXPECT_EQ(done[i].header, &all[i].header) << i;
        EXPECT_EQ(done[i].flags & kWaveHeaderDone, kWaveHeaderDone) << i;
        EXPECT_EQ(done[i].bytesRecorded % 2, 0u) << i;
        if (ended) {
            EXPECT_EQ(done[i].bytesRecorded, 0u) << i;
        }
        // Updated after the check above, so the first buffer that is not full may hold some bytes,
        // and those behind it must be empty.
        ended = ended || done[i].bytesRecorded < all[i].header.bufferLength;
    }
    const std::vector<int16_t> recorded = joined(done);
    EXPECT_GT(recorded.size(), 0u);
    EXPECT_EQ(recorded, counting(first, recorded.size()));
}

TEST_F(WaveInTest, ResetAndCloseHandEveryBufferBackWithItsBytesSoFar) {
    Log log;
    std::vector<Buffer> first = buffers(3, 16000);  // a second each
    std::vector<Buffer> second = buffers(3, 16000);
    // 20000 samples last 2.5 seconds, far more than the two pauses of 100 ms need, so the
    // recordings hold no silence and can be compared with the plain count.
    feed(counting(1, 20000));
    const Opened device(kVoice, log);
    const uint32_t id = device.id;
    ASSERT_NE(id, 0u);
    add(id, first);
    ASSERT_EQ(WaveIn::start(id), WaveResult::Ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // some bytes fall due
    ASSERT_EQ(WaveIn::reset(id), WaveResult::Ok);

    // Delivered before reset returned.
    const std::vector<Event> afterReset = log.done();
    expectHandedBack(afterReset, first, 1);
    const size_t taken = joined(afterReset).size();
    WaveInStats stats = wave_host::inputStats();
    EXPECT_EQ(stats.recordingDevices, 0u);
    EXPECT_EQ(stats.capturedSamples, taken);
    // What the reset did not hand over stays queued in the microphone for the next start.
    EXPECT_EQ(stats.pendingSamples, 20000u - taken);

    // Restarted, then closed: the same, from the next sample on.
    add(id, second);
    ASSERT_EQ(WaveIn::start(id), WaveResult::Ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(WaveIn::close(id), WaveResult::Ok);
    log.closeReturned = true;
    const std::vector<Event> events = log.events();
    EXPECT_EQ(events.back().message, WaveMessage::Close);
    const std::vector<Event> all = Log::doneOf(events);
    // Skips the three Done events of the reset, since the log holds both rounds. With 800 samples
    // taken in the first round, the second must begin with the value 801: the time between reset
    // and start uses up no samples.
    expectHandedBack(std::vector<Event>(all.begin() + 3, all.end()), second, static_cast<int16_t>(1 + taken));
    EXPECT_FALSE(log.eventAfterClose);
}

TEST_F(WaveInTest, ResetInTheCallbackDoesNotWait) {
    Log log;
    std::vector<Buffer> all = buffers(3, 160);
    std::vector<WaveResult> inside;
    // Enough for all three buffers of 80 samples, so the empty ones below are due to the reset and
    // not to a lack of samples.
    feed(counting(1, 240));
    log.onEvent = [&](uint32_t device, WaveMessage message, WaveHeader *header) {
        // Acts on the first buffer only. The Done events that the reset itself causes carry the
        // other two headers and are passed over.
        if (message != WaveMessage::Done || header != &all[0].header) return;
        inside.push_back(WaveIn::reset(device));  // would never return if it waited for this thread
        inside.push_back(WaveIn::close(device));
    };
    const Opened device(kVoice, log);
    ASSERT_NE(device.id, 0u);
    add(device.id, all);
    ASSERT_EQ(WaveIn::start(device.id), WaveResult::Ok);
    ASSERT_TRUE(log.waitForDone(3));
    EXPECT_EQ(inside, (std::vector<WaveResult>{WaveResult::Ok, WaveResult::WrongThread}));
    const std::vector<Event> done = log.done();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].samples, counting(1, 80));
    EXPECT_EQ(done[1].bytesRecorded, 0u);  // taken back before it began to fill
    EXPECT_EQ(done[2].bytesRecorded, 0u);
    EXPECT_EQ(wave_host::inputStats().recordingDevices, 0u);
}

TEST_F(WaveInTest, TwoDevicesShareTheMicrophone) {
    // As many samples as the ten buffers hold: neither device records silence, so each takes
    // exactly its share and together they take every sample once.
    constexpr size_t kBuffers = 5;
    constexpr size_t kPerBuffer = 160;
    Log logA, logB;
    std::vector<Buffer> a = buffers(kBuffers, kPerBuffer * 2);
    std::vector<Buffer> b = buffers(kBuffers, kPerBuffer * 2);
    feed(counting(1, 2 * kBuffers * kPerBuffer));
    const Opened deviceA(kVoice, logA);
    const Opened deviceB(kVoice, logB);
    ASSERT_NE(deviceA.id, 0u);
    ASSERT_NE(deviceB.id, 0u);
    add(deviceA.id, a);
    add(deviceB.id, b);
    ASSERT_EQ(WaveIn::start(deviceA.id), WaveResult::Ok);
    ASSERT_EQ(WaveIn::start(deviceB.id), WaveResult::Ok);
    // A device counts as recording from start on, even before its first buffer is full.
    EXPECT_EQ(wave_host::inputStats().recordingDevices, 2u);
    ASSERT_TRUE(logA.waitForDone(kBuffers));
    ASSERT_TRUE(logB.waitForDone(kBuffers));

    std::vector<std::vector<int16_t>> runs;
    for (Log *log : {&logA, &logB}) {
        // The fed values begin at 1, so 0 lets the first buffer pass the order check below.
        int16_t last = 0;
        for (const Event &e : log->done()) {
            ASSERT_EQ(e.samples.size(), kPerBuffer);
            EXPECT_EQ(e.samples, counting(e.samples[0], kPerBuffer));  // the queue's next samples
            EXPECT_GT(e.samples[0], last);                             // each device in time order
            last = e.samples[0];
            runs.push_back(e.samples);
        }
    }
    // Which device gets which run depends on timing, so the runs of both are put in order of their
    // first sample. Joined, they must give 1 to 1600 without a gap; a sample taken twice or by
    // neither device would break the count.
    std::sort(runs.begin(), runs.end());
    std::vector<int16_t> all;
    for (const auto &run : runs) all.insert(all.end(), run.begin(), run.end());
    EXPECT_EQ(all, counting(1, 2 * kBuffers * kPerBuffer));
    EXPECT_EQ(wave_host::inputStats().pendingSamples, 0u);
}

TEST_F(WaveInTest, ALongCallbackGetsTheDueBuffersAndTimeWithoutABufferIsLost) {
    constexpr size_t kFed = 30000;
    Log log;
    std::vector<Buffer> all = buffers(3, 160);  // 10 ms each
    feed(counting(1, kFed));
    // The test on the number of Done events keeps the sleep to the first round, since the same
    // header is added again later and comes back as the fourth event. Calling done() is allowed
    // here because the log has released its lock.
    log.onEvent = [&](uint32_t, WaveMessage message, WaveHeader *header) {
        // Meanwhile the clock goes on and the two buffers behind this one fall due.
        if (message == WaveMessage::Done && header == &all[0].header && log.done().size() == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    const Opened device(kVoice, log);
    const uint32_t id = device.id;
    ASSERT_NE(id, 0u);
    add(id, all);
    // The moment the device takes as its start cannot be read from outside. Clock readings before
    // and after start, and again around addBuffer, enclose it and give the bounds at the end.
    const auto beforeStart = std::chrono::steady_clock::now();
    ASSERT_EQ(WaveIn::start(id), WaveResult::Ok);
    const auto afterStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(log.waitForDone(3));
    EXPECT_EQ(joined(log.done()), counting(1, 240));  // nothing lost while buffers were queued
    EXPECT_EQ(wave_host::inputStats().lostSamples, 0u);

    // None queued from the last one's end on the schedule (30 ms after the start) until the
    // next is added: those samples are skipped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto beforeAdd = std::chrono::steady_clock::now();
    // Added without preparing it again, because a buffer handed back by the device keeps its
    // prepared bit.
    ASSERT_EQ(WaveIn::addBuffer(id, &all[0].header), WaveResult::Ok);
    const auto afterAdd = std::chrono::steady_clock::now();
    ASSERT_TRUE(log.waitForDone(4));
    const WaveInStats stats = wave_host::inputStats();
    const Event again = log.done()[3];
    // The first three buffers took samples 1 to 240, so this one begins with 241 plus the number
    // skipped.
    EXPECT_EQ(again.samples, counting(static_cast<int16_t>(241 + stats.lostSamples), 80));
    EXPECT_EQ(stats.pendingSamples, kFed - 320 - stats.lostSamples);
    EXPECT_EQ(stats.capturedSamples, 320u);
    // The schedule runs from the start, not from the end of the long callback.
    auto samplesIn = [](std::chrono::steady_clock::duration d) {
        // At 8000 Hz a sample lasts 125 microseconds. The division cuts off a fraction, which the
        // one sample of slack on either side below makes up for.
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 125);
    };
    const auto lost = static_cast<int64_t>(stats.lostSamples);
    // The third Done comes at about 210 ms and the add some 50 ms later, so about 260 ms or 2080
    // samples have gone by, of which 240 were recorded and about 1840 lost. If the schedule began
    // anew after the long callback, only the 50 ms pause would count, about 400 samples, and this
    // bound would fail.
    EXPECT_GE(lost, samplesIn(beforeAdd - afterStart) - 240 - 1);
    EXPECT_LE(lost, samplesIn(afterAdd - beforeStart) - 240 + 1);
}

TEST_F(WaveInTest, InjectedFaults) {
    // The columns say what should still work under the fault. Where opens is false, the loop
    // leaves the row early and does not look at starts and bytes.
    const struct {
        const char *name;
        uint32_t kinds;
        bool format, opens, starts, bytes;
    } cases[] = {
        {"none", 0, true, true, true, true},
        {"format", wave_host::kInputFailFormat, false, false, true, true},
        {"open", wave_host::kInputFailOpen, true, false, true, true},
        {"start", wave_host::kInputFailStart, true, true, false, true},
        {"empty buffers", wave_host::kInputEmptyBuffers, true, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the samples and faults of the previous row. It must come before feed and
        // setInputFaults, whose effect it would undo.
        wave_host::reset();
        feed(counting(1, 160));
        wave_host::setInputFaults(c.kinds);
        EXPECT_EQ(WaveIn::queryFormat(kVoice), c.format);
        Log log;
        std::vector<Buffer> all = buffers(2, 160);
        const Opened device(kVoice, log);
        EXPECT_EQ(device.id != 0, c.opens);
        if (device.id == 0) continue;
        add(device.id, all);
        EXPECT_EQ(WaveIn::start(device.id), c.starts ? WaveResult::Ok : WaveResult::DeviceError);
        EXPECT_EQ(wave_host::inputStats().recordingDevices, c.starts ? 1u : 0u);
        // The two buffers are still queued here. The close in Opened's destructor comes before
        // they are destroyed, as the device is declared after them.
        if (!c.starts) continue;
        ASSERT_TRUE(log.waitForDone(2));
        const std::vector<Event> done = log.done();
        // With the last fault the buffers still come back as Done, but with no bytes, so the
        // samples joined from them are an empty list.
        EXPECT_EQ(joined(done), c.bytes ? counting(1, 160) : std::vector<int16_t>{});
        EXPECT_EQ(done[0].bytesRecorded, c.bytes ? 160u : 0u);
        EXPECT_EQ(wave_host::inputStats().pendingSamples, c.bytes ? 0u : 160u);  // untouched when empty
    }
    // The host reset clears the faults.
    wave_host::setInputFaults(wave_host::kInputFailOpen);
    wave_host::reset();
    Log log;
    // The temporary is closed at the end of this statement, before TearDown counts the open
    // inputs.
    EXPECT_NE(Opened(kVoice, log).id, 0u);
}

TEST_F(WaveInTest, MicrophoneTakesWholeFeedsUpToSixtySeconds) {
    // One short of full, so the next feed of two is too long by a single sample and a feed of one
    // fits exactly.
    const std::vector<int16_t> many(wave_host::kMicrophoneCapacity - 1, 7);
    const int16_t one[2] = {1, 2};
    EXPECT_FALSE(wave_host::feedMicrophone(nullptr, 1));
    EXPECT_TRUE(wave_host::feedMicrophone(nullptr, 0));
    EXPECT_TRUE(wave_host::feedMicrophone(many.data(), many.size()));
    EXPECT_FALSE(wave_host::feedMicrophone(one, 2));  // refused whole, not cut
    EXPECT_EQ(wave_host::inputStats().pendingSamples, wave_host::kMicrophoneCapacity - 1);
    EXPECT_TRUE(wave_host::feedMicrophone(one, 1));
    EXPECT_EQ(wave_host::inputStats().pendingSamples, wave_host::kMicrophoneCapacity);
    wave_host::clearMicrophone();
    EXPECT_EQ(wave_host::inputStats().pendingSamples, 0u);
    EXPECT_TRUE(wave_host::feedMicrophone(one, 2));
    wave_host::reset();
    EXPECT_EQ(wave_host::inputStats().pendingSamples, 0u);
}

TEST_F(WaveInTest, CountersFollowTheDevices) {
    Log a, b;
    std::vector<Buffer> all = buffers(1, 160);
    feed(counting(1, 100));
    {
        const Opened first(kVoice, a);
        const Opened second(kVoice, b);
        WaveInStats stats = wave_host::inputStats();
        EXPECT_EQ(stats.openDevices, 2u);
        EXPECT_EQ(stats.recordingDevices, 0u);
        add(first.id, all);
        ASSERT_EQ(WaveIn::start(first.id), WaveResult::Ok);
        // A second start succeeds and changes nothing; the device must not be counted twice.
        ASSERT_EQ(WaveIn::start(first.id), WaveResult::Ok);  // already recording
        EXPECT_EQ(wave_host::inputStats().recordingDevices, 1u);
        ASSERT_TRUE(a.waitForDone(1));
        ASSERT_EQ(WaveIn::close(second.id), WaveResult::Ok);
        stats = wave_host::inputStats();
        EXPECT_EQ(stats.openDevices, 1u);
        EXPECT_EQ(stats.capturedSamples, 80u);
        // 100 fed less the 80 in the one buffer. The device records on without a buffer, yet the
        // 20 left over are still counted as pending here.
        EXPECT_EQ(stats.pendingSamples, 20u);
    }
    wave_host::reset();
    const WaveInStats stats = wave_host::inputStats();
    EXPECT_EQ(stats.openDevices, 0u);
    EXPECT_EQ(stats.capturedSamples, 0u);
    EXPECT_EQ(stats.lostSamples, 0u);
}

#if KALMO_WAVE_ALSA
// ---- ALSA, through a configuration of the test's own ----

TEST_F(WaveInTest, AlsaWithoutTheDeviceFailsQuietly) {
    const test::AlsaConfig config("wave_in_missing_alsa.conf", "pcm.!default { type hw card \"kalmo_no_such_card\" }");
    if (!config.usable()) GTEST_SKIP() << "no ALSA configuration";
    ASSERT_TRUE(wave_host::setBackend(WaveBackend::Alsa));
    Log log;
    // Only the open is captured, so output from other steps cannot fail the comparison.
    testing::internal::CaptureStderr();
    const uint32_t id = WaveIn::open(kVoice, &Log::callback, &log);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(printed, "");  // alsa-lib's complaints go to the library's quiet handler
    // With id 0 this does nothing but return BadId. It matters when the expectation above failed
    // and a device was opened after all.
    WaveIn::close(id);
}

// Opens take the input PCM set for capture, and only that one.
TEST_F(WaveInTest, AlsaOpensTheInputPcmSet) {
    ASSERT_TRUE(wave_host::setBackend(WaveBackend::Alsa));
    // The first argument picks the side, true for input. One side gets a name that cannot be
    // opened and the other a working one, then they are swapped, so an open that used the wrong
    // side would fail one of the two checks.
    ASSERT_TRUE(wave_host::setAlsaPcm(true, "kalmo_no_such_pcm"));
    ASSERT_TRUE(wave_host::setAlsaPcm(false, "null"));
    Log log;
    EXPECT_EQ(WaveIn::open(kVoice, &Log::callback, &log), 0u);
    ASSERT_TRUE(wave_host::setAlsaPcm(true, "null"));
    ASSERT_TRUE(wave_host::setAlsaPcm(false, "kalmo_no_such_pcm"));
    const Opened device(kVoice, log);
    EXPECT_NE(device.id, 0u);
    // restore() resets the input name only, so the output name is put back here for the tests that
    // follow.
    wave_host::setAlsaPcm(false, nullptr);
}

TEST_F(WaveInTest, AlsaRecordsTheCapturePcmExactly) {
    // The file plugin hands the capture its input file's samples; its null slave never waits.
    const std::vector<int16_t> known = counting(-2000, 4000);
    const std::string raw = testing::TempDir() + "wave_in_known.raw";
    std::FILE *file = std::fopen(raw.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    for (int16_t s : known) {
        // Written low byte first, the same order samplesOf reads; -2000 becomes 0x30, 0xF8.
        const auto bits = static_cast<uint16_t>(s);
        std::fputc(bits & 0xFF, file);
        std::fputc(bits >> 8, file);
    }
    std::fclose(file);
    const test::AlsaConfig config("wave_in_file_alsa.conf", "pcm.!default { type file slave.pcm null file \"/dev/null\" "
                                                      "infile \"" + raw + "\" format raw }");
    if (!config.usable()) GTEST_SKIP() << "no ALSA configuration";
    ASSERT_TRUE(wave_host::setBackend(WaveBackend::Alsa));
    Log log;
    std::vector<Buffer> all = buffers(4, 640);
    std::vector<Buffer> more = buffers(3, 640);
    const Opened device(kVoice, log);
    const uint32_t id = device.id;
    ASSERT_NE(id, 0u);
    EXPECT_EQ(wave_host::inputStats().openDevices, 1u);
    add(id, all);
    ASSERT_EQ(WaveIn::start(id), WaveResult::Ok);
    ASSERT_TRUE(log.waitForDone(4));
    const std::vector<Event> done = log.done();
    for (size_t i = 0; i < done.size(); ++i) {
        EXPECT_EQ(done[i].header, &all[i].header) << i;
        EXPECT_EQ(done[i].bytesRecorded, 640u) << i;  // full, however the reads came
    }
    EXPECT_EQ(joined(done), std::vector<int16_t>(known.begin(), known.begin() + 4 * 320));

    // Reset and close hand back what is queued, each buffer once, and Close comes last.
    ASSERT_EQ(WaveIn::reset(id), WaveResult::Ok);
    // For this second round only the events are counted. How much of it is filled when close comes
    // depends on timing, so its samples are not compared.
    add(id, more);
    ASSERT_EQ(WaveIn::start(id), WaveResult::Ok);
    ASSERT_EQ(WaveIn::close(id), WaveResult::Ok);
    const std::vector<Event> events = log.events();
    EXPECT_EQ(Log::doneOf(events).size(), all.size() + more.size());
    EXPECT_EQ(events.back().message, WaveMessage::Close);
    EXPECT_EQ(wave_host::inputStats().capturedSamples, 0u);  // the microphone is the virtual input's
}
#else
// ---- a build without ALSA ----

TEST_F(WaveInTest, AlsaIsRefusedAndTheVirtualInputStays) {
    // The refusal must leave the virtual backend chosen in SetUp in place, which the successful
    // open below shows.
    EXPECT_FALSE(wave_host::setBackend(WaveBackend::Alsa));
    Log log;
    const Opened device(kVoice, log);
    ASSERT_NE(device.id, 0u);
    EXPECT_EQ(wave_host::inputStats().openDevices, 1u);
}
#endif

}  // namespace
}  // namespace kalmo::platform
