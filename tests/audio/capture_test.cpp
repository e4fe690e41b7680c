// Microphone capture on the virtual input device: packet layout and times, refusals, device
// faults, and the uplink's G.726 codes against libavcodec's encoder.
#include "audio/ai_mm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "common/speech_fixture.h"
#include "common/voice_reference.h"
#include "platform/wave_host.h"

namespace kalmo {
namespace {

namespace wave_host = platform::wave_host;

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

// The virtual input device is driven from the test side, with samples fed to the microphone or
// faults switched on, while CQO_AI_MM captures and hands packets to a callback. Packets collects
// them under a lock, so a test can poll their number while capture goes on. A test starts capture,
// waits for a packet count or for the device's counters, then stops or closes before it compares
// bytes and times. The fixture checks that no input device was left open.
constexpr uint32_t kSamplesPerPacket = CQO_AI_MM::kBufferBytes / 2;
constexpr uint32_t kCodesPerPacket = 80;  // 320 samples at 2 bits
// A full packet is 8 + 4 + 80 = 92 bytes, padded to 96; the codes lie at bytes 12 to 91.
constexpr size_t kCodesAt = 8 + 4;        // packet header, then the voice frame's own header

class Capture : public ::testing::Test {
protected:
    void SetUp() override { wave_host::reset(); }
    void TearDown() override {
        EXPECT_EQ(0u, wave_host::inputStats().openDevices) << "a test left an input device open";
        // An ASSERT can end a test while a fault is still switched on, and it must not reach the
        // next test.
        wave_host::setInputFaults(0);
        wave_host::reset();
    }
};

// What the talk callback received.
struct Packets {
    std::mutex mutex;
    std::vector<Bytes> packets;
    std::vector<uint64_t> times;

    // The user value is the address of a Packets object, so that object has to outlive the
    // capture. The bytes are copied, and packet and time are added under one lock, which keeps the
    // two lists at equal indexes.
    static void collect(uintptr_t user, const uint8_t *packet, uint32_t length, uint64_t time) {
        auto *self = reinterpret_cast<Packets *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->packets.emplace_back(packet, packet + length);
        self->times.push_back(time);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }
    std::vector<Bytes> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets;
    }
    std::vector<uint64_t> allTimes() {
        std::lock_guard<std::mutex> lock(mutex);
        return times;
    }
};

platform::WaveInStats inputStats() { return wave_host::inputStats(); }

TEST(CapturePacket, HeaderLengthsAndPaddingToEightBytes) {
    struct Case {
        uint32_t n;
        uint32_t delivered;
    };
    // The delivered length is 8 + n rounded up to a multiple of 8: 84 gives 92, so 96; 80 gives 88
    // and needs no padding; 300 gives 308, so 312.
    for (const Case c : {Case{84, 96}, Case{80, 88}, Case{1, 16}, Case{300, 312}}) {
        Bytes packet(8 + c.n + 16, 0xAA);
        const uint32_t length = CQO_AI_MM::BuildPacket(packet.data(), c.n);
        EXPECT_EQ(c.delivered, length) << c.n;
        EXPECT_EQ(0, std::memcmp(packet.data(), "53wb", 4));
        // Both length fields hold n, low byte first: 300 is stored as 0x2C, 0x01.
        EXPECT_EQ(c.n, uint32_t{packet[4]} | uint32_t{packet[5]} << 8);
        EXPECT_EQ(c.n, uint32_t{packet[6]} | uint32_t{packet[7]} << 8);
        for (uint32_t i = 8; i < 8 + c.n; ++i) ASSERT_EQ(0xAA, packet[i]) << "the frame is left alone";
        for (uint32_t i = 8 + c.n; i < c.delivered; ++i) ASSERT_EQ(0, packet[i]) << "padding at " << i;
        EXPECT_EQ(0xAA, packet[c.delivered]) << "nothing written past the packet";
    }
}

TEST(CaptureBuffer, OwnsOnlyWhatItAllocatedToOwn) {
    QO_AI_Buffer owned(640, 1);
    EXPECT_NE(nullptr, owned.Data());
    EXPECT_EQ(640u, owned.Length());
    uint8_t area[16];
    QO_AI_Buffer attached;
    attached.Attach(area, sizeof area);
    EXPECT_EQ(area, attached.Data());
    EXPECT_EQ(16u, attached.Length());
    EXPECT_EQ(0u, attached.Owns());
    attached.Attach(nullptr, 99);
    EXPECT_EQ(0u, attached.Length());
    // Made without owning: the area outlives the object (ASan reports a leak if it is lost and
    // a double free if the destructor frees it too).
    uint8_t *kept = nullptr;
    {
        QO_AI_Buffer lent(640, 0);
        kept = lent.Data();
    }
    ASSERT_NE(nullptr, kept);
    // Writing the last of the 640 bytes shows that the area is still there after lent is gone; the
    // caller then has to free it with delete[].
    kept[639] = 1;
    delete[] kept;
}

TEST_F(Capture, PacketsOfNinetySixBytesWithTimesRestartingAtZero) {
    Packets got;
    CQO_AI_MM capture;
    capture.SetAttr(nullptr);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(0, capture.Start(&Packets::collect, reinterpret_cast<uintptr_t>(&got)));
        EXPECT_TRUE(capture.Running());
        // The first round's packets stay in got, so this marks where a round begins: its packets
        // must be stamped 0, 20, 40 and so on again.
        const size_t before = got.count();
        ASSERT_TRUE(test::eventually([&] { return got.count() >= before + 4; }, 10000));
        EXPECT_EQ(0, capture.Stop());
        EXPECT_FALSE(capture.Running());
        EXPECT_EQ(0u, inputStats().openDevices) << "stop closes the device";
        // The two lists are copied under separate locks, so they are read after Stop, when both
        // have the same length.
        const std::vector<Bytes> packets = got.all();
        const std::vector<uint64_t> times = got.allTimes();
        for (size_t i = before; i < packets.size(); ++i) {
            EXPECT_EQ(96u, packets[i].size());
            EXPECT_EQ(20 * (i - before), times[i]) << "round " << round << " packet " << i;
        }
    }
    EXPECT_EQ(0, capture.Close());
}

TEST_F(Capture, RefusalsAndUserZero) {
    Packets got;
    {
        CQO_AI_MM capture;
        capture.SetAttr(nullptr);
        EXPECT_EQ(0, capture.Stop()) << "never started";
        EXPECT_EQ(-1, capture.Start(nullptr, 1));
        EXPECT_EQ(0u, inputStats().openDevices) << "a null callback opens nothing";
    }
    // User 0: the device records (it takes what the microphone holds) but nothing is delivered.
    CQO_AI_MM capture;
    capture.SetAttr(nullptr);
    ASSERT_EQ(0, capture.Start(&Packets::collect, 0));
    EXPECT_EQ(1u, inputStats().recordingDevices);
    const Samples tone(4 * kSamplesPerPacket, 1000);
    ASSERT_TRUE(wave_host::feedMicrophone(tone.data(), tone.size()));
    // A pending count of 0 shows that the device really ran, so an empty packet list means no
    // delivery rather than no capture.
    ASSERT_TRUE(test::eventually([&] { return inputStats().pendingSamples == 0; }, 10000));
    EXPECT_EQ(tone.size(), inputStats().capturedSamples);
    EXPECT_EQ(0u, got.count());
    EXPECT_EQ(0, capture.Close());
}

struct FaultCase {
    const char *name;
    uint32_t kinds;
    uint32_t openDevicesWhileStarted;
};

TEST_F(Capture, DeviceFaultsLeaveNothingOpen) {
    const FaultCase cases[] = {
        {"format", wave_host::kInputFailFormat, 0},
        {"open", wave_host::kInputFailOpen, 0},
        {"start", wave_host::kInputFailStart, 0},  // opened, then closed again
        {"empty buffers", wave_host::kInputEmptyBuffers, 1},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        wave_host::setInputFaults(c.kinds);
        Packets got;
        CQO_AI_MM capture;
        capture.SetAttr(nullptr);
        // Start returns 0 even when the device fails, so the count of open devices is what shows
        // the outcome.
        EXPECT_EQ(0, capture.Start(&Packets::collect, reinterpret_cast<uintptr_t>(&got)));
        EXPECT_EQ(c.openDevicesWhileStarted, inputStats().openDevices);
        if (c.kinds == wave_host::kInputEmptyBuffers) {
            // Every buffer comes back with 0 bytes and leaves the queue: capture runs dry.
            ASSERT_TRUE(test::eventually([&] { return inputStats().recordingDevices == 1; }, 10000));
            // That no packet comes cannot be polled for, so the test allows a fixed time for one
            // to appear.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(0u, got.count());
        }
        // Stop returns (its wait for a buffer is bounded) and closes the device.
        EXPECT_EQ(0, capture.Close());
        EXPECT_EQ(0u, inputStats().openDevices);
        wave_host::setInputFaults(0);
    }
}

TEST_F(Capture, UplinkCodesAreLibavcodecsG726OfTheMicrophone) {
    const Samples &speech = test::speechFixture();
    ASSERT_FALSE(speech.empty()) << "no speech fixture (espeak-ng, ffmpeg)";
    const Samples fed(speech.begin(), speech.begin() + 3 * test::kSpeechRate);
    // Fed before Start, so that the first packet begins with the first speech sample, as the
    // reference does.
    ASSERT_TRUE(wave_host::feedMicrophone(fed.data(), fed.size()));
    Packets got;
    CQO_AI_MM capture;
    capture.SetAttr(nullptr);
    ASSERT_EQ(0, capture.Start(&Packets::collect, reinterpret_cast<uintptr_t>(&got)));
    ASSERT_TRUE(test::eventually([&] { return inputStats().pendingSamples == 0; }, 20000));
    const size_t drained = got.count();
    // Pending 0 says that the device took the last samples, not that their packets were delivered,
    // hence the wait for two more.
    ASSERT_TRUE(test::eventually([&] { return got.count() >= drained + 2; }, 10000));
    EXPECT_EQ(0, capture.Close());
    // A lost sample would shift the codes after it against the reference.
    EXPECT_EQ(0u, inputStats().lostSamples);

    const std::vector<Bytes> packets = got.all();
    const std::vector<uint64_t> times = got.allTimes();
    // The reference: a fresh encoder over the speech, then the silence of a dry microphone.
    Samples heard = fed;
    heard.resize(packets.size() * kSamplesPerPacket, 0);
    const Bytes codes = test::joined(test::avEncode("g726le", heard, 2));
    ASSERT_GE(codes.size(), packets.size() * kCodesPerPacket);
    for (size_t i = 0; i < packets.size(); ++i) {
        ASSERT_EQ(96u, packets[i].size()) << i;
        EXPECT_EQ(20 * i, times[i]) << i;
        // Packet i is compared with the 80 code bytes from i * 80, so packet 3 takes 240 to 319.
        // The reference encoder's state runs on between packets, so a dropped or swapped packet
        // shows up as well.
        ASSERT_EQ(0, std::memcmp(packets[i].data() + kCodesAt, codes.data() + i * kCodesPerPacket, kCodesPerPacket))
            << "packet " << i << " of " << packets.size();
    }
}

}  // namespace
}  // namespace kalmo
