// The voice-frame codec classes: frame walking and its length checks, the decoder's refusals,
// the capture encoder's argument checks and frame length.
#include "audio/voice_wrappers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalmo {
namespace {

// A frame of the engine: encoded from a ramp in the given mode.
std::vector<uint8_t> encodedFrame(int32_t mode, int32_t samples) {
    // The engine keeps its encoder state in this caller-supplied block, which must be reset for
    // the mode before the first frame is encoded.
    alignas(8) uint8_t state[QO_VOICE_STATE_BYTES];
    std::vector<int16_t> pcm(static_cast<size_t>(samples));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 97 - 6000);
    // 514 is the longest frame the header can announce: 4 + 2 * 255 bytes.
    std::vector<uint8_t> frame(514);
    EXPECT_EQ(0, QO_VOICE_EncReset(state, mode));
    EXPECT_EQ(0, QO_VOICE_EncodeFrame(state, pcm.data(), frame.data(), samples));
    // Byte 2 counts the payload in 16-bit words after a 4-byte header, so a count of 80 leaves 4 +
    // 160 = 164 bytes.
    frame.resize(4 + 2u * frame[2]);
    return frame;
}

TEST(G711Decoder, WalksFramesAndStopsAtLengthErrors) {
    // The constructor itself prints, so the capture has to begin before the decoder is declared.
    testing::internal::CaptureStdout();
    CAudioDecode_G711 decoder;
    EXPECT_EQ("new CAudioDecord_G711\n", testing::internal::GetCapturedStdout());

    const std::vector<uint8_t> one = encodedFrame(16, 160);  // byte 2 = 80
    ASSERT_EQ(164u, one.size());
    std::vector<uint8_t> two = one;
    two.insert(two.end(), one.begin(), one.end());  // 328 bytes
    std::vector<uint8_t> out(4096);
    // Each 164-byte frame gives 160 samples of 16 bits, 320 bytes, so two frames make 640.
    EXPECT_EQ(640, decoder.Decode(two.data(), 328, out.data(), 4096));

    // A length error ends the walk but keeps what was already decoded. The second frame starts at
    // 164: its header needs 168 bytes and the whole frame 328, the two sums printed below. A full
    // output also ends the walk, but silently: 400 - 320 leaves 80 bytes, too few for another
    // frame.
    struct Case {
        const char *name;
        std::vector<uint8_t> input;
        uint32_t capacity;
        int32_t result;
        std::string printed;
    } cases[] = {
        {"announces more than the input", [] {
             std::vector<uint8_t> b(100, 0);
             b[2] = 60;
             return b;
         }(), 4096, 0, "CAudioDecode_G711::Decode Length Error 120 > 100\n"},
        {"second frame runs past the end", {two.begin(), two.begin() + 300}, 4096, 320,
         "CAudioDecode_G711::Decode Length Error 328 > 300\n"},
        {"three bytes left", {two.begin(), two.begin() + 167}, 4096, 320,
         "CAudioDecode_G711::Decode Length Error 168 > 167\n"},
        {"output full after one frame", two, 400, 320, ""},
        {"empty", {}, 4096, 0, ""},
    };
    for (const Case &c : cases) {
        // One capture per case ties the printed text to that call alone.
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.result, decoder.Decode(c.input.data(), static_cast<uint32_t>(c.input.size()), out.data(),
                                           c.capacity))
            << c.name;
        EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout()) << c.name;
    }
}

TEST(G726Decoder, DecodesOneWholeFrame) {
    CG726ADecoder decoder;
    const std::vector<uint8_t> frame = encodedFrame(36, 160);  // 16 kbit/s: 4 + 80 bytes
    std::vector<uint8_t> out(4080);
    uint32_t bytes = 1;
    EXPECT_EQ(1, decoder.Decode(frame.data(), static_cast<uint32_t>(frame.size()), out.data(), &bytes));
    EXPECT_EQ(320u, bytes);
    // Unlike the G.711 walk, one missing byte refuses the whole frame and sets the byte count to
    // 0.
    EXPECT_EQ(0, decoder.Decode(frame.data(), static_cast<uint32_t>(frame.size()) - 1, out.data(), &bytes));
    EXPECT_EQ(0u, bytes);
    EXPECT_EQ(0, decoder.Decode(frame.data(), 3, out.data(), &bytes));
    std::vector<uint8_t> damaged = frame;
    damaged[0] = 9;  // no such codec
    EXPECT_EQ(0, decoder.Decode(damaged.data(), static_cast<uint32_t>(damaged.size()), out.data(), &bytes));
    EXPECT_EQ(0u, bytes);
}

TEST(G726Encoder, ChecksArgumentsAndFramesTheCapture) {
    CQO_AENC_G726 encoder;
    // The extra byte gives the oversized length below real memory behind it.
    std::vector<uint8_t> pcm(CQO_AENC_G726::kMaxInputBytes + 1, 0);
    uint8_t out[514];
    uint32_t length = 7;
    EXPECT_EQ(-1, encoder.Encode(pcm.data(), 640, out, &length));  // before Init
    ASSERT_EQ(0, encoder.Init());
    EXPECT_EQ(0, encoder.Encode(pcm.data(), 640, out, &length));
    // 640 bytes are 320 samples; at 2 bits each they fill 80 bytes, or 40 words, and the header
    // makes 84.
    EXPECT_EQ(40, out[2]);
    EXPECT_EQ(84u, length);
    EXPECT_EQ(-1, encoder.Encode(pcm.data(), 0, out, &length));
    EXPECT_EQ(-1, encoder.Encode(pcm.data(), 20481, out, &length));
    EXPECT_EQ(-1, encoder.Encode(nullptr, 640, out, &length));
    // 10240 samples at 2 bits would need 1280 words, more than the one-byte count can hold.
    EXPECT_EQ(-2, encoder.Encode(pcm.data(), 20480, out, &length));  // passes the checks, too long to frame
    EXPECT_EQ(0u, length);
    EXPECT_EQ(0, encoder.Deinit());
    // Deinit puts the encoder back to refusing input as before Init, and a second Deinit still
    // succeeds.
    EXPECT_EQ(-1, encoder.Encode(pcm.data(), 640, out, &length));
    EXPECT_EQ(0, encoder.Deinit());
}

}  // namespace
}  // namespace kalmo
