// Own module path and loading DLLs by absolute path, on the Win32 loader.
#include "platform/module.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

namespace kalmo::platform {
namespace {

std::string utf8(const std::wstring &wide) {
    if (wide.empty()) return std::string();
    const int count = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                          nullptr, nullptr);
    std::string text(static_cast<size_t>(count), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), count, nullptr,
                        nullptr);
    return text;
}

// The system folder, e.g. C:\Windows\system32, without a trailing separator.
std::string systemFolder() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::string();
    return utf8(std::wstring(folder, length));
}

// This test program holds the platform code, so its own path is the answer.
TEST(ModulePath, IsThisProgramAndItsFolder) {
    wchar_t expected[32768];
    const DWORD length = GetModuleFileNameW(nullptr, expected, 32768);
    ASSERT_GT(length, 0u);
    const std::string path = ownModulePath();
    EXPECT_EQ(path, utf8(std::wstring(expected, length)));
    const std::string folder = ownModuleFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), '\\');
    EXPECT_EQ(folder + kPathSeparator, path.substr(0, folder.size() + 1));
    EXPECT_EQ(path.find_first_of("\\/", folder.size() + 1), std::string::npos);
}

// Relative to the search path, the current folder or the current drive: all refused.
TEST(ModuleLoad, RefusesEveryPathThatIsNotAbsolute) {
    for (const char *path : {"", "kernel32.dll", ".\\kernel32.dll", "lib\\kernel32.dll", "lib/kernel32.dll",
                             "C:kernel32.dll", "\\Windows\\kernel32.dll", "/Windows/kernel32.dll"}) {
        std::string error;
        EXPECT_EQ(Module::load(path, &error), nullptr) << path;
        EXPECT_NE(error.find("absolute"), std::string::npos) << error;
    }
}

TEST(ModuleLoad, ReportsTheLoaderTextForAMissingFile) {
    std::string error;
    EXPECT_EQ(Module::load("C:\\nonexistent\\nothing.dll", &error), nullptr);
    EXPECT_NE(error.find("C:\\nonexistent\\nothing.dll"), std::string::npos) << error;
    EXPECT_EQ(Module::load("C:\\nonexistent\\nothing.dll"), nullptr);  // no error text wanted
}

// kernel32 is in every process, so the loaded module is the one this program already uses.
TEST(ModuleLoad, LoadsByAbsolutePathAndFindsEntries) {
    const std::string folder = systemFolder();
    ASSERT_FALSE(folder.empty());
    const FARPROC expected = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount");
    ASSERT_NE(expected, nullptr);
    std::string forward = folder + "\\kernel32.dll";
    for (char &c : forward)
        if (c == '\\') c = '/';
    // Backslashes, forward slashes and the \\?\ form all name the same file.
    for (const std::string &path : {folder + "\\kernel32.dll", forward, "\\\\?\\" + folder + "\\kernel32.dll"}) {
        std::string error;
        const std::unique_ptr<Module> module = Module::load(path, &error);
        ASSERT_NE(module, nullptr) << path << ": " << error;
        EXPECT_EQ(module->find("GetTickCount", &error), reinterpret_cast<void *>(expected)) << path;
        EXPECT_EQ(module->find("kalmo_no_such_entry", &error), nullptr);
        EXPECT_NE(error.find("kalmo_no_such_entry"), std::string::npos) << error;
        EXPECT_EQ(module->find(nullptr, &error), nullptr);
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace kalmo::platform
