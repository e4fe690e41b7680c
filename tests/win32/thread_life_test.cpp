// A DLL built from the platform layer with a thread in a static owner: FreeLibrary returns, the
// module goes once its thread ended, and the process exits with the thread running. Each case runs
// thread_life_host.exe as a child process with a time limit, so a hang fails the case.
#include <gtest/gtest.h>

#include <windows.h>

#include <ostream>
#include <string>

namespace {

constexpr DWORD kGenerousMs = 30000;

struct LifeCase {
    const char *mode;
};

void PrintTo(const LifeCase &c, std::ostream *out) { *out << c.mode; }

std::wstring hostPath() {
    wchar_t own[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
    std::wstring path(own, length);
    path.resize(path.find_last_of(L"\\/") + 1);
    return path + L"thread_life_host.exe";
}

class ThreadLife : public testing::TestWithParam<LifeCase> {};

TEST_P(ThreadLife, EndsInTimeWithNothingWrong) {
    const std::string mode = GetParam().mode;
    std::wstring command = L"\"" + hostPath() + L"\" " + std::wstring(mode.begin(), mode.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process))
        << GetLastError();
    CloseHandle(process.hThread);
    const DWORD waited = WaitForSingleObject(process.hProcess, kGenerousMs);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    ASSERT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0)) << "the child hung";
    EXPECT_EQ(code, 0u) << "see thread_life_host.cpp for the code";
}

INSTANTIATE_TEST_SUITE_P(Modes, ThreadLife,
                         testing::Values(LifeCase{"cycles"}, LifeCase{"freed-while-running"},
                                         LifeCase{"exit-running"}, LifeCase{"exit-after-free"}),
                         [](const testing::TestParamInfo<LifeCase> &info) {
                             std::string name = info.param.mode;
                             for (char &c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
