// A talk's uplink and its close: the callback gets libavcodec's G.726 of the microphone with the
// client's user value; a close waits for a callback in progress and none comes after it, a
// throwing callback loses only its packet, a close from the callback is refused, an echo back
// into the talk's input works, and a user value of 0 delivers nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/alsa_config.h"
#include "common/eventually.h"
#include "common/speech_fixture.h"
#include "common/voice_reference.h"
#include "kalmo.h"
#include "kalmo_host.h"

using kalmo::test::eventually;

namespace {

// Opens talks with callbacks that find their test's object through the user value, a pointer cast
// to an integer, so that object has to outlive the talk. Callbacks run beside the test's thread:
// they report through atomics or a locked list, and the test polls with eventually until enough
// packets have come. The fixture resets the host's audio around each test and checks that no input
// device stays open. Tests whose close or callback could block forever run inside runGuarded,
// which turns a hang into an abort that names the test.
constexpr int kWatchdogPolls = 10000;  // 10 s
constexpr std::chrono::seconds kHangLimit{10};

// What a callback sees and does; the test's user value points at it.
struct Client {
    // open() stores it on the test's thread while echo and closingItself load it in the callback,
    // hence the atomic.
    std::atomic<KALMO_HANDLE> talk{nullptr};
    // untilClosing and blocking raise it only after their wait, so a count read once the close has
    // returned includes the callback that was in progress.
    std::atomic<int> packets{0};
    std::atomic<bool> inside{false};
    // Has two readers: untilClosing waits for it before it returns, and echo stops counting
    // refused inputs once it is set.
    std::atomic<bool> closing{false};
    // Keeps this starting value until closingItself has stored the answer to its close.
    std::atomic<uint32_t> closeResult{0xFFFFFFFFu};
    std::atomic<int> badInputs{0};
    std::atomic<uint32_t> lastLength{0};
    // Needs no atomic: it is set before the talk opens and only read afterwards.
    int blockMs = 0;
};

// The value is dereferenced unchecked, so it must be the address of a live Client; a user value of
// 0 would crash here.
Client &clientOf(uintptr_t user) { return *reinterpret_cast<Client *>(user); }

// The length is stored before the count goes up, so a test that has seen a packet counted also
// reads a length that a packet brought.
void counting(uintptr_t user, const uint8_t *, uint32_t length, uint64_t) {
    Client &c = clientOf(user);
    c.lastLength.store(length);
    c.packets.fetch_add(1);
}

// Stays in the callback until the close has begun, then a little longer.
void untilClosing(uintptr_t user, const uint8_t *, uint32_t, uint64_t) {
    Client &c = clientOf(user);
    // Raised before the wait, so the test can tell that a callback is in progress and only then
    // starts its close.
    c.inside.store(true);
    while (!c.closing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The flag is set just before KALMO_CloseTalk is called; these 50 ms give the close time to
    // get under way, and one that did not wait would return with inside still true.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Counted before inside is cleared, so whoever sees inside false also sees this packet in the
    // count.
    c.packets.fetch_add(1);
    c.inside.store(false);
}

// Unlike untilClosing it takes no notice of the close: it sleeps its fixed time, and the close has
// to sit out whatever is left of it.
void blocking(uintptr_t user, const uint8_t *, uint32_t, uint64_t) {
    Client &c = clientOf(user);
    c.inside.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.blockMs));
    c.packets.fetch_add(1);
    c.inside.store(false);
}

// Counts before it throws, so a count of 3 proves that calls went on after two exceptions.
void throwing(uintptr_t user, const uint8_t *, uint32_t, uint64_t) {
    clientOf(user).packets.fetch_add(1);
    throw std::runtime_error("client fault");
}

void closingItself(uintptr_t user, const uint8_t *, uint32_t, uint64_t) {
    Client &c = clientOf(user);
    // fetch_add returns the count before the addition, 0 for the first packet alone, so the close
    // is tried once and later packets merely count.
    if (c.packets.fetch_add(1) == 0) c.closeResult.store(KALMO_CloseTalk(c.talk.load()));
}

void echo(uintptr_t user, const uint8_t *packet, uint32_t length, uint64_t time) {
    Client &c = clientOf(user);
    // Sends the packet back where it came from, with the 64-bit time split into its low and high
    // 32 bits: a time of 20 goes in as 20 and 0.
    const uint32_t r = KALMO_InputTalkData(c.talk.load(), packet, length, static_cast<uint32_t>(time),
                                           static_cast<uint32_t>(time >> 32));
    // An input may be refused once the close has begun, so a failure counts only while closing is
    // still false.
    if (r != KALMO_OK && !c.closing.load()) c.badInputs.fetch_add(1);
    c.packets.fetch_add(1);
}

// Passes the client's address as the user value. A null client gives a user value of 0 and is not
// written to.
KALMO_HANDLE open(KALMO_TALK_CALLBACK cb, Client *client) {
    const KALMO_TALK_PARAM params{0};
    KALMO_HANDLE talk = KALMO_OpenTalk(&params, cb, 0, reinterpret_cast<uintptr_t>(client));
    if (client != nullptr) client->talk.store(talk);
    return talk;
}

// Runs body on its own thread and waits for it at most kHangLimit. An ASSERT inside body returns
// from body alone, not from the test that called runGuarded.
void runGuarded(const std::function<void()> &body) {
    std::packaged_task<void()> task(body);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(kHangLimit) != std::future_status::ready) {
        std::fprintf(stderr, "%s hung\n", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::fflush(stderr);
        // A stuck thread cannot be stopped from outside, and destroying it unjoined would
        // terminate the process without saying which test it was.
        std::abort();
    }
    // Joined before get(), which rethrows what body threw; thrown past a joinable thread, that
    // exception would end the process.
    runner.join();
    done.get();
}

kalmo_host_audio_input_stats inputStats() {
    kalmo_host_audio_input_stats stats{};
    kalmo_host_get_audio_input_stats(&stats);
    return stats;
}

class TalkCallback : public ::testing::Test {
protected:
    void SetUp() override { kalmo_host_audio_reset(); }
    void TearDown() override {
        // Read before the reset below, so the count is what the test itself left behind.
        EXPECT_EQ(0u, inputStats().open_devices) << "a talk left its input device open";
        // Takes away the fault that MicrophoneFaultsStillGiveATalk still has set after its last
        // round.
        kalmo_host_fail_audio_input(0);
        kalmo_host_audio_reset();
    }
};

// Every packet with its time, behind a lock.
struct Uplink {
    // Guards both lists while the talk is open. After KALMO_CloseTalk has returned no callback can
    // follow, so the tests then read them without it.
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint64_t> times;

    static void collect(uintptr_t user, const uint8_t *packet, uint32_t length, uint64_t time) {
        auto *self = reinterpret_cast<Uplink *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        // Copies the bytes, since the comparison comes long after this call; both lists grow under
        // one lock, so packets[i] and times[i] belong together.
        self->packets.emplace_back(packet, packet + length);
        self->times.push_back(time);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }
};

TEST_F(TalkCallback, UplinkIsLibavcodecsG726OfTheMicrophone) {
    const std::vector<int16_t> &speech = kalmo::test::speechFixture();
    ASSERT_EQ(kalmo::test::kSpeechSamples, speech.size()) << "espeak-ng or ffmpeg could not make the speech fixture";
    std::vector<int16_t> fed(speech.begin(), speech.begin() + 3 * kalmo::test::kSpeechRate);
    ASSERT_EQ(0, kalmo_host_feed_microphone(fed.data(), fed.size()));
    Uplink got;
    const KALMO_TALK_PARAM params{15};
    KALMO_HANDLE talk = KALMO_OpenTalk(&params, &Uplink::collect, 0, reinterpret_cast<uintptr_t>(&got));
    ASSERT_NE(nullptr, talk);
    // Waits until the talk has taken in the whole recording; only then does the count below mark a
    // point past the speech.
    ASSERT_TRUE(eventually([&] { return inputStats().pending_samples == 0; }, 20000));
    const size_t drained = got.count();
    // Two further packets make sure that the last speech samples have been delivered and that
    // silence follows them.
    ASSERT_TRUE(eventually([&] { return got.count() >= drained + 2; }, kWatchdogPolls));
    EXPECT_EQ(KALMO_OK, KALMO_CloseTalk(talk));
    // One lost sample would shift everything after it against the reference, so this tells a
    // capture loss from an encoding fault.
    EXPECT_EQ(0u, inputStats().lost_samples);

    // A fresh encoder over the speech, then the silence of a dry microphone; 80 bytes of codes
    // per packet after its header and the voice frame's.
    fed.resize(got.packets.size() * 320, 0);
    // G.726 adapts to what it has coded so far, so the reference is one encode from the first
    // sample on. It covers as many samples as the packets do: 320 samples at 2 bits each make the
    // 80 bytes of one packet.
    const std::vector<uint8_t> codes = kalmo::test::joined(kalmo::test::avEncode("g726le", fed, 2));
    ASSERT_GE(codes.size(), got.packets.size() * 80);
    for (size_t i = 0; i < got.packets.size(); ++i) {
        ASSERT_EQ(96u, got.packets[i].size()) << i;
        // Times start at 0 and go up by 20 with each packet: 0, 20, 40.
        EXPECT_EQ(20 * i, got.times[i]) << i;
        // Packet 2, for example, has its bytes 12 to 91 compared with codes 160 to 239. The last 4
        // of its 96 bytes are not looked at.
        ASSERT_EQ(0, std::memcmp(got.packets[i].data() + 12, codes.data() + i * 80, 80)) << "packet " << i;
    }
}

// ALSA's "default" as a file PCM whose null slave never waits: the input reads the file's speech
// at once, and the first packets are its reference encode.
TEST_F(TalkCallback, AlsaRecordsTheCapturePcm) {
    const std::vector<int16_t> &speech = kalmo::test::speechFixture();
    ASSERT_EQ(kalmo::test::kSpeechSamples, speech.size()) << "espeak-ng or ffmpeg could not make the speech fixture";
    const std::vector<int16_t> known(speech.begin(), speech.begin() + kalmo::test::kSpeechRate);
    const std::string raw = testing::TempDir() + "talk_speech.raw";
    std::FILE *file = std::fopen(raw.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    for (int16_t s : known) {
        // Unsigned, so that the shift gives the plain high byte; the low byte goes first whatever
        // the host's byte order. The sample -2 is 0xFFFE and is written as FE, FF.
        const auto bits = static_cast<uint16_t>(s);
        std::fputc(bits & 0xFF, file);
        std::fputc(bits >> 8, file);
    }
    // Closed before the talk opens, so that no speech is still in stdio's buffer when ALSA reads
    // the file.
    std::fclose(file);
    const kalmo::test::AlsaConfig config(
        "talk_file_alsa.conf",
        "pcm.!default { type file slave.pcm null file \"/dev/null\" infile \"" + raw + "\" format raw }");
    if (!config.usable()) GTEST_SKIP() << "no ALSA configuration";
    ASSERT_EQ(0, kalmo_host_set_audio_backend(KALMO_HOST_AUDIO_ALSA));
    Uplink got;
    const KALMO_TALK_PARAM params{0};
    KALMO_HANDLE talk = KALMO_OpenTalk(&params, &Uplink::collect, 0, reinterpret_cast<uintptr_t>(&got));
    ASSERT_NE(nullptr, talk);
    const size_t wanted = 10;
    // EXPECT rather than ASSERT: the talk must be closed even when packets are missing, because it
    // holds the address of got, which lives on this stack.
    EXPECT_TRUE(eventually([&] { return got.count() >= wanted; }, kWatchdogPolls));
    EXPECT_EQ(KALMO_OK, KALMO_CloseTalk(talk));
    // Set back before the asserts below can leave the test.
    kalmo_host_set_audio_backend(KALMO_HOST_AUDIO_VIRTUAL);
    ASSERT_GE(got.packets.size(), wanted);
    const std::vector<uint8_t> codes = kalmo::test::joined(kalmo::test::avEncode("g726le", known, 2));
    // More packets may have come before the close; only the first ten are compared, and the
    // reference is not padded with silence as in the test above.
    for (size_t i = 0; i < wanted; ++i) {
        ASSERT_EQ(96u, got.packets[i].size()) << i;
        ASSERT_EQ(0, std::memcmp(got.packets[i].data() + 12, codes.data() + i * 80, 80)) << "packet " << i;
    }
}

// No such card: a talk all the same, nothing recorded, nothing printed.
TEST_F(TalkCallback, AlsaWithoutTheDeviceIsQuiet) {
    const kalmo::test::AlsaConfig config("talk_missing_alsa.conf",
                                         "pcm.!default { type hw card \"kalmo_no_such_card\" }");
    if (!config.usable()) GTEST_SKIP() << "no ALSA configuration";
    ASSERT_EQ(0, kalmo_host_set_audio_backend(KALMO_HOST_AUDIO_ALSA));
    Client c;
    // Covers the open and the close. The answers are kept in locals and checked only once the
    // capture has ended and the backend is back, so a failed check cannot leave either in place.
    testing::internal::CaptureStderr();
    KALMO_HANDLE talk = open(&counting, &c);
    const uint32_t openInputs = inputStats().open_devices;
    const uint32_t closed = KALMO_CloseTalk(talk);
    const std::string printed = testing::internal::GetCapturedStderr();
    kalmo_host_set_audio_backend(KALMO_HOST_AUDIO_VIRTUAL);
    EXPECT_NE(nullptr, talk);
    EXPECT_EQ(0u, openInputs);
    EXPECT_EQ(KALMO_OK, closed);
    EXPECT_EQ(0, c.packets.load());
    EXPECT_EQ("", printed);
}

// Input that cannot open or start: the talk still comes back and plays its downlink.
TEST_F(TalkCallback, MicrophoneFaultsStillGiveATalk) {
    for (uint32_t fault : {uint32_t{KALMO_HOST_INPUT_FAIL_FORMAT}, uint32_t{KALMO_HOST_INPUT_FAIL_OPEN},
                           uint32_t{KALMO_HOST_INPUT_FAIL_START}}) {
        kalmo_host_fail_audio_input(fault);
        Client c;
        KALMO_HANDLE talk = open(&counting, &c);
        ASSERT_NE(nullptr, talk) << fault;
        // Holds for the start fault too: an input that opened but would not start has to be closed
        // again, not merely left unused.
        EXPECT_EQ(0u, inputStats().open_devices) << fault;
        // A device number other than 0 means that the output was opened in spite of the
        // microphone.
        EXPECT_NE(0u, kalmo_host_audio_device_of_talk(talk)) << fault;
        EXPECT_EQ(KALMO_OK, KALMO_CloseTalk(talk)) << fault;
        EXPECT_EQ(0, c.packets.load()) << fault;
    }
}

// The close returns only once the callback in progress has, and no packet comes after it:
// another talk's packets show the capture went on long enough for one to have come.
TEST_F(TalkCallback, CloseWaitsForTheCallbackInProgressAndNoneFollows) {
    struct Case {
        const char *name;
        KALMO_TALK_CALLBACK cb;
        int blockMs;
    } cases[] = {{"until the close begins", &untilClosing, 0}, {"300 ms", &blocking, 300}};
    for (const Case &k : cases) {
        runGuarded([&] {
            Client c, other;
            c.blockMs = k.blockMs;
            KALMO_HANDLE talk = open(k.cb, &c);
            ASSERT_NE(nullptr, talk) << k.name;
            ASSERT_TRUE(eventually([&] { return c.inside.load(); }, kWatchdogPolls)) << k.name;
            // Must come before the close: the close waits for the callback, and untilClosing
            // returns only once this is set, so the other order would lock both up.
            c.closing.store(true);
            EXPECT_EQ(KALMO_OK, KALMO_CloseTalk(talk)) << k.name;
            EXPECT_FALSE(c.inside.load()) << k.name;
            // Taken after the close, so it includes the callback that the close waited for; the
            // count must still be the same when the witness has had its packets.
            const int closedAt = c.packets.load();
            KALMO_HANDLE witness = open(&counting, &other);
            ASSERT_TRUE(eventually([&] { return other.packets.load() >= 3; }, kWatchdogPolls)) << k.name;
            EXPECT_EQ(closedAt, c.packets.load()) << k.name;
            EXPECT_EQ(KALMO_OK, KALMO_CloseTalk(witness));
        });
    }
}

TEST_F(TalkCallback, ThrowingCallbackLosesOnlyItsPacket) {
    runGuarded([&] {
        Client c;
        KALMO_HANDLE talk = open(&throwing, &c);
        ASSERT_NE(nullptr, talk);
        EXPECT_TRUE(eventually([&] { return c.packets.load() >= 3; }, kWatchdogPolls));
        EXPECT_EQ(KALMO_OK, KALMO_CloseTalk(talk));
    });
}

TEST_F(TalkCallback, CloseFromItsOwnCallbackIsRefused) {
    runGuarded([&] {
        Client c;
        KALMO_HANDLE talk = open(&closingItself, &c);
        ASSERT_NE(nullptr, talk);
        // The second packet shows that the refused close did not stop the delivery.
        ASSERT_TRUE(eventually([&] { return c.packets.load() >= 2; }, kWatchdogPolls));
        EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, c.closeResult.load());  // and the talk went on
        EXPECT_EQ(KALMO_OK, KALMO_CloseTalk(talk));
        // The handle is spent after the successful close, so a second close is a bad argument
        // rather than another refusal by the engine.
        EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, KALMO_CloseTalk(talk));
    });
}

TEST_F(TalkCallback, EchoIntoTheTalksOwnInput) {
    runGuarded([&] {
        kalmo_host_audio_reset();
        Client c;
        KALMO_HANDLE talk = open(&echo, &c);
        ASSERT_NE(nullptr, talk);
        EXPECT_TRUE(eventually([&] { return c.packets.load() >= 10; }, kWatchdogPolls));
        // Set first, so that inputs refused while the close runs do not count as bad.
        c.closing.store(true);
        EXPECT_EQ(KALMO_OK, KALMO_CloseTalk(talk));
        EXPECT_EQ(0, c.badInputs.load());
    });
}

TEST_F(TalkCallback, CloseRightAfterOpenAndUserZero) {
    runGuarded([&] {
        Client quick, witness;
        KALMO_HANDLE talk = open(&counting, &quick);
        ASSERT_NE(nullptr, talk);
        // May come before any packet has, so nothing is asked of quick's count; only the close's
        // answer matters.
        EXPECT_EQ(KALMO_OK, KALMO_CloseTalk(talk));
        const KALMO_TALK_PARAM params{0};
        // User 0: the device runs, nothing is delivered (the callback would crash on it).
        KALMO_HANDLE mute = KALMO_OpenTalk(&params, &counting, 0, 0);
        ASSERT_NE(nullptr, mute);
        KALMO_HANDLE other = open(&counting, &witness);
        // The witness's three packets stand for the time in which the mute talk would have called
        // its callback, had it been going to.
        ASSERT_TRUE(eventually([&] { return witness.packets.load() >= 3; }, kWatchdogPolls));
        EXPECT_EQ(96u, witness.lastLength.load());
        EXPECT_EQ(KALMO_OK, KALMO_CloseTalk(mute));
        EXPECT_EQ(KALMO_OK, KALMO_CloseTalk(other));
    });
}

}  // namespace
