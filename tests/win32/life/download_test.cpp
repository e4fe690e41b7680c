// A download played while it is written: the test writes a recording file in pieces through a
// handle of its own (as a downloading client does, sharing read, write and delete), the growing
// player shows the pictures as they arrive, runs dry and goes on once more comes. Then the file
// is deleted while the player still has it open, or after it closed it: the delete succeeds
// either way and the file goes once the player let it go. The player draws on a window of the
// virtual desktop (the sound stays on the system's device): the file is what is looked at here.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/eventually.h"
#include "common/test_files.h"
#include "kalmo.h"
#include "kalmo_host.h"
#include "life_stream.h"

using kalmo::test::eventually;

namespace {

constexpr int kLongPolls = 30000;  // 30 s
constexpr uint32_t kStarted = 0x20000001, kEnd = 0x20000003, kBuffering = 0x20000018;

// The play-status notes, in order.
class Notes {
public:
    static void callback(uintptr_t user, const uintptr_t *pair) {
        auto *self = reinterpret_cast<Notes *>(user);
        std::lock_guard<std::mutex> lock(self->m_lock);
        self->m_notes.push_back({static_cast<uint32_t>(pair[0]), pair[1]});
    }
    // Values of the notes with this code.
    std::vector<uintptr_t> of(uint32_t code) {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<uintptr_t> values;
        for (const auto &n : m_notes) {
            if (n.first == code) values.push_back(n.second);
        }
        return values;
    }
    // Every note so far, for failure messages.
    std::string text() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::string out;
        for (const auto &n : m_notes) out += std::to_string(n.first) + "=" + std::to_string(n.second) + " ";
        return out;
    }
    bool waitFor(uint32_t code, size_t n = 1) {
        return eventually([&] { return of(code).size() >= n; }, kLongPolls);
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<uint32_t, uintptr_t>> m_notes;
};

uint64_t picturesShown(KALMO_HANDLE h) {
    kalmo_host_channel_stats stats{};
    return KALMO_OK == kalmo_host_get_channel_stats(h, 0, &stats) ? stats.pictures_shown : 0;
}

bool exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The writer's own handle: writes go to the end at once (no buffering of ours).
bool append(HANDLE file, const uint8_t *data, size_t length) {
    DWORD written = 0;
    return WriteFile(file, data, static_cast<DWORD>(length), &written, nullptr) && written == length;
}

struct DeleteCase {
    const char *name;
    bool whileOpen;  // else after the player closed it
};

class Download : public testing::TestWithParam<DeleteCase> {};

TEST_P(Download, PlaysWhileWrittenThenIsDeleted) {
    std::vector<uint8_t> bytes;
    kalmo::streamgen::RecordingSummary summary;
    ASSERT_EQ("", kalmo::life::makeRecording(&bytes, &summary));
    const std::string dir = kalmo::test::makeTempDir("kalmo_download_");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "\\download.rec";
    const std::wstring widePath(path.begin(), path.end());

    ASSERT_EQ(0, kalmo_host_set_display_backend(KALMO_HOST_DISPLAY_VIRTUAL)) << "a handle is still open";
    // Opened before the first byte came, as a download's player is.
    Notes notes;
    KALMO_HANDLE h = KALMO_OpenFileDecoderRP3(path.c_str(), 1);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(KALMO_OK, KALMO_RegistFilePlayInfoCallBack(h, reinterpret_cast<uintptr_t>(&notes), &Notes::callback));
    KALMO_HWND window = kalmo_host_create_window(0, 0, 352, 288, 1);
    ASSERT_NE(nullptr, window);
    const int32_t channel = 0;
    ASSERT_EQ(KALMO_OK, KALMO_StartPlay(h, &window, 1, &channel, 1, 0));
    ASSERT_EQ(KALMO_OK, KALMO_SetFileLengthRP3(h, static_cast<uint32_t>(bytes.size()), 0));

    HANDLE writer = CreateFileW(widePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, writer) << GetLastError();
    const size_t firstBytes = 400000;
    ASSERT_GT(bytes.size(), 2 * firstBytes);
    ASSERT_TRUE(append(writer, bytes.data(), firstBytes));
    ASSERT_TRUE(notes.waitFor(kStarted)) << "the first bytes did not open; notes: " << notes.text();
    ASSERT_TRUE(notes.waitFor(kBuffering)) << "never ran dry at the written end";
    EXPECT_EQ(0u, notes.of(kBuffering)[0]);
    const uint64_t dry = picturesShown(h);
    EXPECT_GT(dry, 0u);
    EXPECT_LT(dry, static_cast<uint64_t>(summary.pictures.size()));

    ASSERT_TRUE(append(writer, bytes.data() + firstBytes, bytes.size() - firstBytes));
    ASSERT_TRUE(notes.waitFor(kBuffering, 2)) << "did not see the growth";
    EXPECT_EQ(1u, notes.of(kBuffering)[1]);
    ASSERT_TRUE(notes.waitFor(kEnd)) << "the whole download did not end";
    EXPECT_GT(picturesShown(h), dry);
    ASSERT_TRUE(CloseHandle(writer));

    if (GetParam().whileOpen) {
        EXPECT_TRUE(DeleteFileW(widePath.c_str())) << "delete refused while playing, error " << GetLastError();
        EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(h));
    } else {
        EXPECT_EQ(KALMO_OK, KALMO_CloseDecoder(h));
        EXPECT_TRUE(DeleteFileW(widePath.c_str())) << "delete refused after the close, error " << GetLastError();
    }
    // A delete while open takes effect at the player's last handle, which its threads may hold
    // a little past the close.
    EXPECT_TRUE(eventually([&] { return !exists(widePath); }, kLongPolls)) << "the file stayed";
    EXPECT_TRUE(kalmo::test::removeTree(dir));
    kalmo_host_destroy_window(window);
    EXPECT_EQ(0, kalmo_host_set_display_backend(KALMO_HOST_DISPLAY_SYSTEM));
}

INSTANTIATE_TEST_SUITE_P(Deletes, Download,
                         testing::Values(DeleteCase{"while_open", true}, DeleteCase{"after_close", false}),
                         [](const testing::TestParamInfo<DeleteCase> &info) { return info.param.name; });

}  // namespace
