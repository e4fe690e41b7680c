// The C interface end to end: argument checks, routing, codes, BMP files, debug lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "common/frames.h"
#include "kalmo.h"
#include "kalmo_host.h"

namespace {

// Calls the C interface as a client would and checks what it answers. Tables of named calls put
// one bad handle after another through the functions that take a handle, and a fixture with an
// open decoder then separates refused arguments from valid calls that a live handle cannot serve.
// Later tests feed frames and watch the channel statistics, read saved BMP files back byte by
// byte, compare the debug lines in order, and close a handle while other threads are using it.
constexpr uint32_t kH264Stream = 0x1000203;

using Call = std::function<uint32_t(KALMO_HANDLE)>;

// Pairs a call with a name for the failure message, since the loops that run these tables would
// otherwise not tell which function gave the wrong status.
struct NamedCall {
    const char *name;
    Call call;
};

// Every export that takes a decoder handle, with otherwise valid arguments.
std::vector<NamedCall> handleCalls() {
    // Static, so that the lambdas below can use these without capturing them and the arguments
    // outlive this function: the calls run after it has returned. Arguments must stay valid ones,
    // or a BAD_ARGUMENT answer would no longer prove that the handle was the reason.
    static uint8_t rgb[64];
    static int32_t w, h;
    static const int32_t channels[1] = {0};
    static const KALMO_HWND windows[1] = {nullptr};
    static const uint8_t datetime[6] = {26, 1, 1, 0, 0, 0};
    static const uint8_t data[4] = {1, 2, 3, 4};
    return {
        {"RegistFilePlayInfoCallBack", [](KALMO_HANDLE x) { return KALMO_RegistFilePlayInfoCallBack(x, 0, nullptr); }},
        {"OpenSound", [](KALMO_HANDLE x) { return KALMO_OpenSound(x, 0); }},
        {"SetMute", [](KALMO_HANDLE x) { return KALMO_SetMute(x, 0, 1); }},
        {"CloseSound", [](KALMO_HANDLE x) { return KALMO_CloseSound(x, 0); }},
        {"SetVolume", [](KALMO_HANDLE x) { return KALMO_SetVolume(x, 0, 100); }},
        {"SetFileLengthRP3", [](KALMO_HANDLE x) { return KALMO_SetFileLengthRP3(x, 100, 0); }},
        {"CaptureVideoImage", [](KALMO_HANDLE x) { return KALMO_CaptureVideoImage(x, 0, rgb, &w, &h, 0); }},
        {"StartPlay", [](KALMO_HANDLE x) { return KALMO_StartPlay(x, windows, 1, channels, 1, 0); }},
        {"GetVideoSize", [](KALMO_HANDLE x) { return KALMO_GetVideoSize(x, &w, &h, 1); }},
        {"StopPlay", [](KALMO_HANDLE x) { return KALMO_StopPlay(x, 0); }},
        {"CloseDecoder", [](KALMO_HANDLE x) { return KALMO_CloseDecoder(x); }},
        {"PCPause", [](KALMO_HANDLE x) { return KALMO_PCPause(x, 1); }},
        {"PCSetDirection", [](KALMO_HANDLE x) { return KALMO_PCSetDirection(x, 2); }},
        {"PCSetRate", [](KALMO_HANDLE x) { return KALMO_PCSetRate(x, 40); }},
        {"PCSetFrameInterval", [](KALMO_HANDLE x) { return KALMO_PCSetFrameInterval(x, 40); }},
        {"PCSetPos", [](KALMO_HANDLE x) { return KALMO_PCSetPos(x, 0, datetime, 2, 0); }},
        {"PCNextFrame", [](KALMO_HANDLE x) { return KALMO_PCNextFrame(x); }},
        {"PCPrevFrame", [](KALMO_HANDLE x) { return KALMO_PCPrevFrame(x); }},
        {"SetOsd", [](KALMO_HANDLE x) { return KALMO_SetOsd(x, 0, 1, "cam", 0, 0); }},
        {"SetChBrightness", [](KALMO_HANDLE x) { return KALMO_SetChBrightness(x, 0, 10); }},
        {"SetBrightness", [](KALMO_HANDLE x) { return KALMO_SetBrightness(x, 0, 1, 2, 3); }},
        {"InputDataToDecoder", [](KALMO_HANDLE x) { return KALMO_InputDataToDecoder(x, 0, data, 4); }},
    };
}

// Every export that takes a talk handle.
std::vector<NamedCall> talkCalls() {
    static const uint8_t data[4] = {1, 2, 3, 4};
    return {
        {"CloseTalk", [](KALMO_HANDLE x) { return KALMO_CloseTalk(x); }},
        {"InputTalkData", [](KALMO_HANDLE x) { return KALMO_InputTalkData(x, data, 4, 0, 0); }},
    };
}

// Opens a talk without a callback. The tests expect a handle for channels 0 to 15 and null outside
// that range, as with -1 and 16.
KALMO_HANDLE openTalk(int32_t channel) {
    const KALMO_TALK_PARAM params{channel};
    return KALMO_OpenTalk(&params, nullptr, 0, 0);
}

TEST(Exports, NullAndUnknownHandlesAreBadArguments) {
    KALMO_HANDLE closed = KALMO_OpenDecoder(kH264Stream, 0, 0, 0);
    ASSERT_NE(nullptr, closed);
    ASSERT_EQ(KALMO_OK, KALMO_CloseDecoder(closed));
    KALMO_HANDLE closedTalk = openTalk(0);
    ASSERT_NE(nullptr, closedTalk);
    ASSERT_EQ(KALMO_OK, KALMO_CloseTalk(closedTalk));
    // Each kind's handle is unknown to the other kind's calls.
    KALMO_HANDLE live = KALMO_OpenDecoder(kH264Stream, 0, 0, 0);
    KALMO_HANDLE talk = openTalk(1);
    ASSERT_NE(nullptr, live);
    ASSERT_NE(nullptr, talk);
    int local = 0;
    // The foreign handle is a readable address that no open call returned, so being non-null and
    // pointing at real memory must not be enough to pass as a handle.
    const KALMO_HANDLE null = nullptr, foreign = &local;
    // The live decoder handle is left out here and the talk handle is left out of the second loop,
    // because each table contains the close call of its own kind and would really close it.
    for (KALMO_HANDLE bad : {null, foreign, closed, closedTalk, talk}) {
        for (const NamedCall &c : handleCalls()) EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, c.call(bad)) << c.name;
    }
    for (KALMO_HANDLE bad : {null, foreign, closed, closedTalk, live}) {
        for (const NamedCall &c : talkCalls()) EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, c.call(bad)) << c.name;
    }
    // Both tables above included the other kind's close call. That these two closes still succeed
    // shows that the refused ones left the handles open.
    EXPECT_EQ(KALMO_OK, KALMO_CloseTalk(talk));
    EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(live));
    EXPECT_EQ(KALMO_OK, KALMO_SetShowInfo(nullptr, 1));  // sets the process-wide default
    // Null has a meaning for this function, but a non-null handle that is unknown is refused as
    // elsewhere.
    EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, KALMO_SetShowInfo(&local, 1));
}

// Gives each test its own open decoder with no channel started. TearDown expects its close to
// succeed, so a test must not close the handle itself.
class LiveHandle : public ::testing::Test {
protected:
    void SetUp() override {
        h = KALMO_OpenDecoder(kH264Stream, 0, 0, 0);
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the handle
        // without checking it for null.
        ASSERT_NE(nullptr, h);
    }
    void TearDown() override { EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(h)); }
    // Starts one channel without a window: a null window array is accepted because its count is 0,
    // whereas ArgumentChecks has it refused with a count of 1.
    uint32_t start(int32_t channel) {
        const int32_t channels[1] = {channel};
        return KALMO_StartPlay(h, nullptr, 0, channels, 1, 0);
    }
    KALMO_HANDLE h = nullptr;
};

// Tries values just outside the accepted ranges; RoutingOfALiveHandle uses several of the last
// values inside them. Sound and OSD channels end at 15, while capture and StartPlay take up to 32.
// A frame interval of 1 is a bad argument although this handle supports no interval at all, so
// arguments must be checked before the kind of handle is.
TEST_F(LiveHandle, ArgumentChecks) {
    uint8_t rgb[16];
    int32_t w = 0, ht = 0;
    // As long as the largest count passed, so that the 33-channel case is refused for its count
    // and not for reading past the array.
    const int32_t channels[33] = {};
    const int32_t channel33[1] = {33};
    const int32_t channelMinus1[1] = {-1};
    const KALMO_HWND windows[1] = {nullptr};
    // The calls run while the array is being filled, in the order written, and the loop below only
    // compares the stored results. A wrong status therefore doesn't keep the later calls from
    // being made.
    struct Case {
        const char *name;
        uint32_t status;
    } cases[] = {
        {"OpenSound 16", KALMO_OpenSound(h, 16)},
        {"OpenSound -1", KALMO_OpenSound(h, -1)},
        {"SetMute 16", KALMO_SetMute(h, 16, 0)},
        {"CloseSound 16", KALMO_CloseSound(h, 16)},
        {"SetVolume 65536", KALMO_SetVolume(h, 0, 65536)},
        {"SetVolume channel 16", KALMO_SetVolume(h, 16, 0)},
        {"Capture channel 33", KALMO_CaptureVideoImage(h, 33, rgb, &w, &ht, 0)},
        {"Capture channel -1", KALMO_CaptureVideoImage(h, -1, rgb, &w, &ht, 0)},
        {"Capture null buffer", KALMO_CaptureVideoImage(h, 0, nullptr, &w, &ht, 0)},
        {"Capture null width", KALMO_CaptureVideoImage(h, 0, rgb, nullptr, &ht, 0)},
        {"Capture null height", KALMO_CaptureVideoImage(h, 0, rgb, &w, nullptr, 0)},
        {"StartPlay 0 channels", KALMO_StartPlay(h, windows, 1, channels, 0, 0)},
        {"StartPlay 33 channels", KALMO_StartPlay(h, windows, 1, channels, 33, 0)},
        {"StartPlay null channels", KALMO_StartPlay(h, windows, 1, nullptr, 1, 0)},
        {"StartPlay null windows", KALMO_StartPlay(h, nullptr, 1, channels, 1, 0)},
        {"StartPlay channel 33", KALMO_StartPlay(h, windows, 1, channel33, 1, 0)},
        {"StartPlay channel -1", KALMO_StartPlay(h, windows, 1, channelMinus1, 1, 0)},
        {"GetVideoSize channel 0", KALMO_GetVideoSize(h, &w, &ht, 0)},
        {"GetVideoSize channel 33", KALMO_GetVideoSize(h, &w, &ht, 33)},
        {"GetVideoSize null width", KALMO_GetVideoSize(h, nullptr, &ht, 1)},
        {"StopPlay 16", KALMO_StopPlay(h, 16)},
        {"StopPlay -1", KALMO_StopPlay(h, -1)},
        {"PCSetDirection 1", KALMO_PCSetDirection(h, 1)},
        {"PCSetDirection 4", KALMO_PCSetDirection(h, 4)},
        {"PCSetFrameInterval 1", KALMO_PCSetFrameInterval(h, 1)},
        {"PCSetFrameInterval 20001", KALMO_PCSetFrameInterval(h, 20001)},
        {"PCSetPos null date-time", KALMO_PCSetPos(h, 0, nullptr, 2, 0)},
        {"SetOsd 16", KALMO_SetOsd(h, 16, 1, "x", 0, 0)},
        {"SetChBrightness 256", KALMO_SetChBrightness(h, 0, 256)},
        {"SetChBrightness -256", KALMO_SetChBrightness(h, 0, -256)},
        {"SetChBrightness channel 16", KALMO_SetChBrightness(h, 16, 0)},
        {"SetBrightness 16", KALMO_SetBrightness(h, 16, 0, 0, 0)},
        {"Input null data", KALMO_InputDataToDecoder(h, 0, nullptr, 5)},
    };
    for (const Case &c : cases) EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, c.status) << c.name;
}

// With valid arguments the status tells why a live handle can't serve a call: file functions
// answer NOT_SUPPORTED or ENGINE_FAILED, and sound functions may answer SOUND_NOT_OPEN. Some calls
// succeed with nothing to do, such as stopping a channel that was not started or feeding null data
// of length 0.
TEST_F(LiveHandle, RoutingOfALiveHandle) {
    const uint8_t datetime[6] = {26, 1, 1, 0, 0, 0};
    // Starts at -1 so that the zeros checked at the end must have been written by the size query
    // or the failed capture.
    int32_t w = -1, ht = -1;
    uint8_t rgb[16];
    // Both columns are needed because the expected code differs per call. GetVideoSize is the odd
    // one: it answers 0 when it has no size, not an error code. PCSetPos accepts a null date-time
    // in mode 0, while ArgumentChecks has it refused in mode 2.
    struct Case {
        const char *name;
        uint32_t status, expected;
    } cases[] = {
        // file only: the handle has no file engine
        {"RegistFilePlayInfoCallBack", KALMO_RegistFilePlayInfoCallBack(h, 1, nullptr), KALMO_ERR_ENGINE_FAILED},
        {"SetFileLengthRP3", KALMO_SetFileLengthRP3(h, 1000, 0), KALMO_ERR_ENGINE_FAILED},
        {"PCPause", KALMO_PCPause(h, 1), KALMO_ERR_NOT_SUPPORTED},
        {"PCSetDirection", KALMO_PCSetDirection(h, 3), KALMO_ERR_NOT_SUPPORTED},
        {"PCSetFrameInterval 2", KALMO_PCSetFrameInterval(h, 2), KALMO_ERR_NOT_SUPPORTED},
        {"PCSetFrameInterval 20000", KALMO_PCSetFrameInterval(h, 20000), KALMO_ERR_NOT_SUPPORTED},
        {"PCSetPos mode 0", KALMO_PCSetPos(h, 10, nullptr, 0, 0), KALMO_ERR_NOT_SUPPORTED},
        {"PCSetPos mode 2", KALMO_PCSetPos(h, 0, datetime, 2, 0), KALMO_ERR_NOT_SUPPORTED},
        {"PCSetPos mode 3", KALMO_PCSetPos(h, 0, datetime, 3, 0), KALMO_ERR_NOT_SUPPORTED},
        {"PCNextFrame", KALMO_PCNextFrame(h), KALMO_ERR_NOT_SUPPORTED},
        {"PCPrevFrame", KALMO_PCPrevFrame(h), KALMO_ERR_NOT_SUPPORTED},
        {"SetBrightness", KALMO_SetBrightness(h, 0, 1, 2, 3), KALMO_ERR_NOT_SUPPORTED},
        // live engine, no channel started
        {"OpenSound 15", KALMO_OpenSound(h, 15), KALMO_ERR_ENGINE_FAILED},
        {"CloseSound", KALMO_CloseSound(h, 0), KALMO_ERR_SOUND_NOT_OPEN},
        {"SetVolume 65535", KALMO_SetVolume(h, 0, 65535), KALMO_ERR_SOUND_NOT_OPEN},
        {"SetMute", KALMO_SetMute(h, 0, 1), KALMO_ERR_ENGINE_FAILED},
        {"SetOsd", KALMO_SetOsd(h, 0, 1, "x", 0, 0), KALMO_ERR_ENGINE_FAILED},
        {"SetChBrightness 255", KALMO_SetChBrightness(h, 0, 255), KALMO_ERR_ENGINE_FAILED},
        {"SetShowInfo", KALMO_SetShowInfo(h, 1), KALMO_ERR_NO_CHANNEL_ANSWERED},
        {"GetVideoSize 32", KALMO_GetVideoSize(h, &w, &ht, 32), 0u},
        {"Capture 32", KALMO_CaptureVideoImage(h, 32, rgb, &w, &ht, 1), KALMO_ERR_ENGINE_FAILED},
        {"StopPlay 15", KALMO_StopPlay(h, 15), KALMO_OK},
        {"Input empty", KALMO_InputDataToDecoder(h, 0, nullptr, 0), KALMO_OK},
        {"Input unknown tag", KALMO_InputDataToDecoder(h, 0x11111100, datetime, 6), KALMO_ERR_NOT_SUPPORTED},
    };
    for (const Case &c : cases) EXPECT_EQ(c.expected, c.status) << c.name;
    EXPECT_EQ(0, w);
    EXPECT_EQ(0, ht);
}

TEST_F(LiveHandle, StartedChannelTakesRawAndTaggedFrames) {
    ASSERT_EQ(KALMO_OK, start(32));  // slot 0
    std::vector<uint8_t> stream = {0xAA, 0xBB, 0xCC};  // garbage before the first tag
    // Six frames, the first a key frame, stamped 40000 to 240000 in steps of 40000. Together with
    // the garbage they go in as one block, so the library has to find the frame borders itself.
    for (int i = 0; i < 6; ++i) kalmo::test::append(stream, kalmo::test::videoFrame(i == 0, 1000, 40000u * (i + 1)));
    ASSERT_EQ(KALMO_OK, KALMO_InputDataToDecoder(h, 0, stream.data(), static_cast<uint32_t>(stream.size())));
    const std::vector<uint8_t> tagged = kalmo::test::videoFrame(true, 50, 0);
    ASSERT_EQ(KALMO_OK, KALMO_InputDataToDecoder(h, 0x63643000, tagged.data(), static_cast<uint32_t>(tagged.size())));

    kalmo_host_channel_stats stats;
    ASSERT_EQ(KALMO_OK, kalmo_host_get_channel_stats(h, 0, &stats));
    EXPECT_EQ(1, stats.running);
    // Six frames cut from the raw block plus one tagged frame. The count is read straight after
    // the input calls, so frames must be queued before those calls return and not later by the
    // worker.
    EXPECT_EQ(7u, stats.frames_queued);
    EXPECT_EQ(0u, stats.frames_dropped);
    // The worker takes every frame; their bytes hold no picture, so nothing is shown.
    EXPECT_TRUE(kalmo::test::eventually([&] {
        // Each poll refills stats, so the two checks after the wait read the same snapshot that
        // showed seven frames taken.
        return kalmo_host_get_channel_stats(h, 0, &stats) == KALMO_OK && stats.frames_taken == 7;
    }));
    EXPECT_EQ(0u, stats.queued);
    EXPECT_EQ(0u, stats.pictures_shown);
    // Channel 1 is a valid number that was not started, hence ENGINE_FAILED; 33 is out of range
    // and a null result pointer is unusable, hence BAD_ARGUMENT.
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, kalmo_host_get_channel_stats(h, 1, &stats));
    EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, kalmo_host_get_channel_stats(h, 33, &stats));
    EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, kalmo_host_get_channel_stats(h, 0, nullptr));

    int32_t w = -1, ht = -1;
    EXPECT_EQ(0u, KALMO_GetVideoSize(h, &w, &ht, 32));  // no picture decoded yet
    // This stream type's sound opens, but the call answers "not supported".
    EXPECT_EQ(KALMO_ERR_NOT_SUPPORTED, KALMO_OpenSound(h, 0));
    // The status above can't tell an opened sound from a refused one, so the device number does:
    // nonzero while the sound is open, 0 once it is closed.
    EXPECT_NE(0u, kalmo_host_audio_device_of_channel(h, 0));
    EXPECT_EQ(KALMO_OK, KALMO_CloseSound(h, 0));
    EXPECT_EQ(0u, kalmo_host_audio_device_of_channel(h, 0));
    ASSERT_EQ(KALMO_OK, KALMO_StopPlay(h, 0));
    // Stopping removes the channel from the statistics: the query that worked before now fails as
    // for a channel that was not started.
    EXPECT_EQ(KALMO_ERR_ENGINE_FAILED, kalmo_host_get_channel_stats(h, 0, &stats));
}

TEST(Exports, VersionTalkAndFileOpens) {
    EXPECT_STREQ("3.0.0.5", KALMO_GetDecoderSDKVersion());
    EXPECT_EQ(nullptr, KALMO_OpenTalk(nullptr, nullptr, 0, 0));
    EXPECT_EQ(nullptr, openTalk(-1));
    EXPECT_EQ(nullptr, openTalk(16));
    // Only the first word is read, from a block at any alignment.
    alignas(4) uint8_t block[12] = {};
    // The block is 4-aligned, so block + 1 is sure to be misaligned. Bytes 1 to 4 form the
    // little-endian word 15, the highest valid channel. Byte 5 is the first one after that word,
    // and its 0xFF must have no effect. Read from the aligned start instead, the word would be 15
    // << 8 = 3840, and the open would fail.
    block[1] = 15;
    block[5] = 0xFF;
    KALMO_HANDLE talk = KALMO_OpenTalk(block + 1, nullptr, 0, 0);
    ASSERT_NE(nullptr, talk);
    // A null pointer is refused with a length of 1 but accepted with a length of 0, the same rule
    // as for decoder input.
    EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, KALMO_InputTalkData(talk, nullptr, 1, 0, 0));
    EXPECT_EQ(KALMO_OK, KALMO_InputTalkData(talk, nullptr, 0, 0, 0));
    EXPECT_EQ(KALMO_OK, KALMO_CloseTalk(talk));
    EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, KALMO_CloseTalk(talk));
    EXPECT_EQ(nullptr, KALMO_OpenFileDecoderRP3("/nonexistent/file.rec", 0));
}

// Returns an empty vector when the file can't be opened, which the callers notice through their
// size checks.
std::vector<uint8_t> readFile(const std::string &path) {
    std::vector<uint8_t> bytes;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        // An int, because fgetc returns EOF outside the range of a byte; in a narrower type a 0xFF
        // byte could be taken for the end of the file.
        int c;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
    }
    return bytes;
}

// Reads a little-endian word, so the bytes 66, 0, 0, 0 give 66. The top byte is cast before the
// shift because a value of 128 or more would otherwise move into the sign bit of int. The caller
// must make sure that four bytes exist at the offset.
uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(Save2BMPFile, WritesHeaderAndPixels) {
    const std::string path = ::testing::TempDir() + "kalmo_2x2.bmp";
    const uint8_t rgb[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_EQ(KALMO_OK, KALMO_Save2BMPFile(path.c_str(), rgb, 2, 2));
    // A second save truncates rather than appends.
    ASSERT_EQ(KALMO_OK, KALMO_Save2BMPFile(path.c_str(), rgb, 2, 2));
    const std::vector<uint8_t> file = readFile(path);
    // 54 header bytes plus 2 * 2 * 3 = 12 pixel bytes. ASSERT, because the checks below index into
    // the file and would read past the end of a shorter one.
    ASSERT_EQ(66u, file.size());
    EXPECT_EQ('B', file[0]);
    EXPECT_EQ('M', file[1]);
    // Offsets of the 32-bit header fields, among them the file size at 2, the start of the pixels
    // at 10, the width and height at 18 and 22, and the pixel byte count at 34. The 16-bit fields
    // at 26 and 28 are checked separately, as le32 would mix them into one value.
    struct Field {
        size_t at;
        uint32_t value;
    } fields[] = {{2, 66}, {6, 0}, {10, 54}, {14, 40}, {18, 2}, {22, 2}, {34, 12}, {38, 0}, {42, 0}, {46, 0}, {50, 0}};
    for (const Field &f : fields) EXPECT_EQ(f.value, le32(file, f.at)) << "offset " << f.at;
    EXPECT_EQ(1, file[26] | file[27] << 8);
    EXPECT_EQ(24, file[28] | file[29] << 8);
    EXPECT_EQ(0u, le32(file, 30));
    EXPECT_EQ(0, std::memcmp(rgb, file.data() + 54, 12));
    std::remove(path.c_str());
}

TEST(Save2BMPFile, Failures) {
    // Room for a single pixel, so the oversized case below must be refused before any pixels are
    // read.
    const uint8_t rgb[3] = {};
    EXPECT_EQ(KALMO_ERR_FILE_OPEN, KALMO_Save2BMPFile("/nonexistent-folder/x.bmp", rgb, 1, 1));
    EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, KALMO_Save2BMPFile(nullptr, rgb, 1, 1));
    const std::string path = ::testing::TempDir() + "kalmo_bad.bmp";
    EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, KALMO_Save2BMPFile(path.c_str(), nullptr, 1, 1));
    EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, KALMO_Save2BMPFile(path.c_str(), rgb, -1, 1));
    EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, KALMO_Save2BMPFile(path.c_str(), rgb, 65536, 65536));  // size field overflows
    // Null pixels are accepted when the picture is empty; the file then holds just the 54 header
    // bytes.
    EXPECT_EQ(KALMO_OK, KALMO_Save2BMPFile(path.c_str(), nullptr, 0, 0));
    EXPECT_EQ(54u, readFile(path).size());
    std::remove(path.c_str());
}

// Guards g_lines, which the sink fills and the test clears and reads; each of these accesses takes
// the lock.
std::mutex g_linesLock;
std::vector<std::string> g_lines;
void collectLine(void *, const char *line) {
    std::lock_guard<std::mutex> lock(g_linesLock);
    // Stores a copy of the text, so the line doesn't have to outlive the call.
    g_lines.emplace_back(line);
}

TEST(DebugLines, OpenStartWriteStopClose) {
    {
        // Held for the clearing alone. If it were still held during the calls below, a sink call
        // on this thread would lock the same mutex twice.
        std::lock_guard<std::mutex> lock(g_linesLock);
        g_lines.clear();
    }
    // Set before the open, because the first expected line is already printed while the handle is
    // being opened.
    kalmo_host_set_debug_sink(&collectLine, nullptr);
    KALMO_HANDLE h = KALMO_OpenDecoder(kH264Stream, 0, 0, 0);
    const int32_t channels[1] = {0};
    ASSERT_EQ(KALMO_OK, KALMO_StartPlay(h, nullptr, 0, channels, 1, 0));
    const uint8_t byte = 0;
    // A single byte is enough to produce the WriteBuffer line. The statuses here and below are
    // ignored, as this test is about which lines appear and in which order.
    KALMO_InputDataToDecoder(h, 0, &byte, 1);
    KALMO_StopPlay(h, 0);
    KALMO_CloseDecoder(h);
    kalmo_host_set_debug_sink(nullptr, nullptr);
    // The channel prints its own address in hex; the test sees it as "this=X".
    const std::vector<std::string> expected = {
        "++++++++++++++++CAVDataProc::CAVDataProc++++++++++++++++\n",
        "++++++++++++++++CAVDataProc::StartDecoder++++++++++++++++\n",
        "+++++++++++++++++++CAVDataProc::WriteBuffer+++++++++++++++++++++\n",
        "++++++++++++++++CAVDataProc::StopDecoder++++++++++++++++\n",
        "++++++++++++CChDecoder::CloseAudioDecoder start this=X++++++++++++++++++++\n",
        "++++++++++++CChDecoder::CloseAudioDecoder end this=X++++++++++++++++++++\n",
        "++++++++++++++++KALMO_CloseDecoder start m_pFilePlayProce=0++++++++++++++++++++\n",
        "++++++++++++++++CAVDataProc::~CAVDataProc++++++++++++++++\n",
        "++++++++++++++++KALMO_CloseDecoder end++++++++++++++++++++\n",
    };
    std::lock_guard<std::mutex> lock(g_linesLock);
    std::vector<std::string> seen;
    // Replaces the address, which differs from run to run, so that whole lines can be compared.
    // The pattern matches lowercase hex digits without a prefix.
    for (const std::string &line : g_lines) seen.push_back(std::regex_replace(line, std::regex("this=[0-9a-f]+"), "this=X"));
    EXPECT_EQ(expected, seen);
}

// Client threads feed, start, stop and query one handle while another thread closes it.
TEST(ExportsStress, CloseWhileOtherThreadsUseTheHandle) {
    std::vector<uint8_t> stream;
    for (int i = 0; i < 8; ++i) kalmo::test::append(stream, kalmo::test::videoFrame(i == 0, 700, 40000u * i));
    for (int round = 0; round < 5; ++round) {
        KALMO_HANDLE h = KALMO_OpenDecoder(kH264Stream, 0, 0, 1);
        ASSERT_NE(nullptr, h);
        std::atomic<bool> closed{false};
        std::vector<std::thread> clients;
        for (int t = 0; t < 3; ++t) {
            // Captures t by value, because the loop changes it while the threads run. Each client
            // works on channel t, which is also the low part of the frame tag, while GetVideoSize
            // counts from 1 and so gets t + 1. The statuses go unchecked, since a call may land
            // before or after the close.
            clients.emplace_back([&, t] {
                const int32_t channels[1] = {t};
                int32_t w, ht;
                while (!closed) {
                    KALMO_StartPlay(h, nullptr, 0, channels, 1, 0);
                    KALMO_InputDataToDecoder(h, 0, stream.data(), static_cast<uint32_t>(stream.size()));
                    KALMO_InputDataToDecoder(h, 0x63643000u | t, stream.data(), 724);
                    KALMO_GetVideoSize(h, &w, &ht, t + 1);
                    KALMO_StopPlay(h, t);
                }
            });
        }
        // Gives the clients time to be in the middle of their calls when the close arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(h));
        // Set only after the close has returned, so the clients keep calling with the handle
        // during the close and for a moment after it.
        closed = true;
        // The clients hold references to this round's handle and flag, so they must end before the
        // round does.
        for (auto &c : clients) c.join();
        EXPECT_EQ(KALMO_ERR_BAD_ARGUMENT, KALMO_CloseDecoder(h));
    }
}

}  // namespace
