// CMpeg4Plugin: where the plug-in is looked for, what a missing file or entry does, one load for
// many references, the unload after the last, and references taken on many threads at once.
#include "channel/mpeg4_plugin.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/shared_library.h"

namespace kalmo {
namespace {

// Full paths as the system's loader takes them (on Windows with the drive).
const std::string kWithEntry = test::systemPath(KALMO_TEST_PLUGIN_WITH_ENTRY_DIR);
const std::string kNoEntry = test::systemPath(KALMO_TEST_PLUGIN_NO_ENTRY_DIR);

std::string PluginFile(const std::string &folder) { return folder + "/" + CMpeg4Plugin::kFileName; }

bool InProcess(const std::string &file) { return test::libraryLoaded(file); }

bool Mapped(const std::string &file) { return test::libraryMapped(file); }

class Mpeg4PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CMpeg4Plugin::References(), 0u);
        ASSERT_FALSE(InProcess(PluginFile(kWithEntry)));
        ASSERT_FALSE(InProcess(PluginFile(kNoEntry)));
    }
    void TearDown() override { CMpeg4Plugin::SetFolderForTests(nullptr); }
};

// Folders where nothing may be loaded. The test program's own folder (the default, as the
// channel code is linked into it) holds no plug-in; "" stands for a folder that cannot be found,
// and the plug-in that a bare name would reach through this program's search path stays out.
TEST_F(Mpeg4PluginTest, NothingLoadedWithoutAPluginInTheFolder) {
    struct Case {
        const char *what;
        const char *folder;  // null: the library's own folder
    };
    for (const Case &c : {Case{"own folder", nullptr}, Case{"absent folder", "/nonexistent/kalmo/plugins"},
                          Case{"unknown folder", ""}}) {
        SCOPED_TRACE(c.what);
        CMpeg4Plugin::SetFolderForTests(c.folder);
        {
            CMpeg4Plugin first;
            CMpeg4Plugin second;
            EXPECT_EQ(CMpeg4Plugin::References(), 2u);
            EXPECT_FALSE(CMpeg4Plugin::Loaded());
            EXPECT_FALSE(CMpeg4Plugin::EntryFound());
            EXPECT_FALSE(InProcess(PluginFile(kWithEntry)));
            EXPECT_EQ(first.Width(), 0);
            EXPECT_EQ(first.Height(), 0);
        }
        EXPECT_EQ(CMpeg4Plugin::References(), 0u);
    }
}

// A plug-in file in the folder is loaded whether or not it has the entry; only the entry differs.
TEST_F(Mpeg4PluginTest, LoadsOnceForManyReferencesAndUnloadsAfterTheLast) {
    struct Case {
        const std::string &folder;
        bool entry;
    };
    for (const Case &c : {Case{kNoEntry, false}, Case{kWithEntry, true}}) {
        SCOPED_TRACE(c.folder);
        const std::string file = PluginFile(c.folder);
        CMpeg4Plugin::SetFolderForTests(c.folder.c_str());
        std::vector<std::unique_ptr<CMpeg4Plugin>> references;
        for (int i = 0; i < 4; ++i) references.push_back(std::make_unique<CMpeg4Plugin>());
        EXPECT_EQ(CMpeg4Plugin::References(), 4u);
        EXPECT_TRUE(CMpeg4Plugin::Loaded());
        EXPECT_EQ(CMpeg4Plugin::EntryFound(), c.entry);
        EXPECT_TRUE(InProcess(file));
        EXPECT_TRUE(Mapped(file));
        // Dropping all but one keeps it: the count, not each reference, owns the load.
        references.resize(1);
        EXPECT_EQ(CMpeg4Plugin::References(), 1u);
        EXPECT_TRUE(CMpeg4Plugin::Loaded());
        EXPECT_TRUE(Mapped(file));
        references.clear();
        EXPECT_EQ(CMpeg4Plugin::References(), 0u);
        EXPECT_FALSE(CMpeg4Plugin::Loaded());
        EXPECT_FALSE(CMpeg4Plugin::EntryFound());
        EXPECT_FALSE(InProcess(file));
        EXPECT_FALSE(Mapped(file));
    }
}

// The folder is read by the first reference; a later change waits for the next first reference.
TEST_F(Mpeg4PluginTest, FolderChangeAppliesToTheNextFirstReference) {
    CMpeg4Plugin::SetFolderForTests(kNoEntry.c_str());
    auto held = std::make_unique<CMpeg4Plugin>();
    CMpeg4Plugin::SetFolderForTests(kWithEntry.c_str());
    {
        CMpeg4Plugin second;
        EXPECT_FALSE(CMpeg4Plugin::EntryFound());
        EXPECT_FALSE(InProcess(PluginFile(kWithEntry)));
    }
    held.reset();
    EXPECT_FALSE(InProcess(PluginFile(kNoEntry)));
    CMpeg4Plugin again;
    EXPECT_TRUE(CMpeg4Plugin::EntryFound());
    EXPECT_TRUE(InProcess(PluginFile(kWithEntry)));
}

// Many threads taking and dropping references at once, while the main thread holds one for the
// first half: the count ends at zero, the plug-in is unloaded, and TSan sees no race.
TEST_F(Mpeg4PluginTest, ReferencesFromManyThreadsStayConsistent) {
    CMpeg4Plugin::SetFolderForTests(kWithEntry.c_str());
    const std::string file = PluginFile(kWithEntry);
    auto churn = [] {
        for (int i = 0; i < 200; ++i) {
            CMpeg4Plugin a;
            CMpeg4Plugin b;
            if (!CMpeg4Plugin::Loaded() || CMpeg4Plugin::References() < 2) ADD_FAILURE() << "reference without load";
        }
    };
    {
        CMpeg4Plugin held;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) threads.emplace_back(churn);
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(CMpeg4Plugin::References(), 1u);
        EXPECT_TRUE(CMpeg4Plugin::EntryFound());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(churn);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(CMpeg4Plugin::References(), 0u);
    EXPECT_FALSE(CMpeg4Plugin::Loaded());
    EXPECT_FALSE(InProcess(file));
}

}  // namespace
}  // namespace kalmo
