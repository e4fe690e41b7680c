// Own module path and loading libraries by absolute path.
#include "platform/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kalmo::platform {
namespace {

// This test program holds the platform code, so its own path is the answer.
TEST(ModulePath, IsThisProgramAndItsFolder) {
    char expected[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", expected, sizeof(expected) - 1);
    ASSERT_GT(length, 0);
    expected[length] = '\0';
    const std::string path = ownModulePath();
    EXPECT_EQ(path, expected);
    const std::string folder = ownModuleFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), '/');
    EXPECT_EQ(folder + "/", path.substr(0, folder.size() + 1));
    EXPECT_EQ(path.find('/', folder.size() + 1), std::string::npos);
}

TEST(ModuleLoad, RefusesEveryPathThatIsNotAbsolute) {
    for (const char *path : {"", "libc.so.6", "./libc.so.6", "lib/libc.so.6"}) {
        std::string error;
        EXPECT_EQ(Module::load(path, &error), nullptr) << path;
        EXPECT_NE(error.find("absolute"), std::string::npos) << error;
    }
}

TEST(ModuleLoad, ReportsTheLoaderTextForAMissingFile) {
    std::string error;
    EXPECT_EQ(Module::load("/nonexistent/libnothing.so", &error), nullptr);
    EXPECT_NE(error.find("/nonexistent/libnothing.so"), std::string::npos) << error;
    EXPECT_EQ(Module::load("/nonexistent/libnothing.so"), nullptr);  // no error text wanted
}

// An entry of the C library that no sanitizer runtime replaces.
constexpr const char *kLibcEntry = "gnu_get_libc_version";

// The C library's file as the loader found it for this process.
std::string cLibraryPath() {
    Dl_info info{};
    void *entry = dlsym(RTLD_DEFAULT, kLibcEntry);
    if (entry == nullptr || dladdr(entry, &info) == 0 || info.dli_fname == nullptr) return std::string();
    return info.dli_fname;
}

TEST(ModuleLoad, LoadsByAbsolutePathAndFindsEntries) {
    const std::string path = cLibraryPath();
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(path[0], '/') << path;
    std::string error;
    const std::unique_ptr<Module> module = Module::load(path, &error);
    ASSERT_NE(module, nullptr) << error;
    EXPECT_EQ(module->find(kLibcEntry, &error), dlsym(RTLD_DEFAULT, kLibcEntry));
    EXPECT_EQ(module->find("kalmo_no_such_entry", &error), nullptr);
    EXPECT_NE(error.find("kalmo_no_such_entry"), std::string::npos) << error;
    EXPECT_EQ(module->find(nullptr, &error), nullptr);
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace kalmo::platform
