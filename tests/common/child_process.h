// Running a program in a child process with stdin empty, stdout and stderr into files and a time
// limit: posix_spawn and waitpid on POSIX, CreateProcess on Windows; for tests.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
// POSIX leaves it to the program to declare this. Passing it to posix_spawn gives the child the
// parent's environment, as the null environment pointer does for CreateProcessA.
extern char **environ;
#endif

namespace kalmo::test {

// Read the fields in order: error is set only when started is false, and code and signalled mean
// something only when finished is true. After a kill at the time limit they keep their defaults,
// so a code of 0 alone does not show success.
struct ChildEnd {
    bool started = false;
    bool finished = false;  // false: killed at the time limit (or never started)
    bool signalled = false; // POSIX: ended by a signal (code then holds its number)
    int code = 0;           // exit code (on Windows also the exception code of a crash)
    std::string error;      // why it did not start
};

// What the end says, for failure messages.
inline std::string describeEnd(const ChildEnd &end) {
    if (!end.started) return "not started: " + end.error;
    if (!end.finished) return "not ended by itself within the time limit, killed";
#ifndef _WIN32
    if (end.signalled) return "killed by signal " + std::to_string(end.code) + " (" + strsignal(end.code) + ")";
#endif
    char text[32];
    // Hex is there for Windows exception codes, which turn negative as an int: 0xC0000005 would
    // read only as -1073741819.
    std::snprintf(text, sizeof text, "exit code %d (0x%X)", end.code, static_cast<unsigned>(end.code));
    return text;
}

#ifdef _WIN32
namespace child_detail {

// One argument as the C runtime's parser splits them: quoted, backslashes doubled before quotes.
inline std::string quoted(const std::string &arg) {
    std::string out = "\"";
    // Backslashes are held back as a count, because how many to write depends on the character
    // that follows the run.
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Before a quote, n backslashes become 2n + 1, the last one escaping the quote, so \"
        // comes out as \\\". Before other characters the run stays as it is.
        out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(2 * slashes, '\\');
    return out + "\"";
}

inline HANDLE openForChild(const std::string &path, bool write) {
    // TRUE marks the handle inheritable. The child gets it only because CreateProcessA is also
    // told to inherit handles.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace child_detail
#endif

// args[0] is the program's path; the environment is inherited.
inline ChildEnd runChild(const std::vector<std::string> &args, const std::string &outPath, const std::string &errPath,
                         std::chrono::milliseconds limit) {
    ChildEnd end;
#ifdef _WIN32
    std::string commandLine;
    for (const std::string &a : args) commandLine += (commandLine.empty() ? "" : " ") + child_detail::quoted(a);
    HANDLE in = child_detail::openForChild("NUL", false);
    HANDLE out = child_detail::openForChild(outPath, true);
    HANDLE err = child_detail::openForChild(errPath, true);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const bool created = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                         CreateProcessA(args[0].c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    // Read before the CloseHandle calls below, which could replace the last error.
    if (!created) end.error = "CreateProcess failed, error " + std::to_string(GetLastError());
    // The child has its own inherited copies, so the parent's are closed whether or not the start
    // worked.
    for (HANDLE h : {in, out, err}) {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    if (!created) return end;
    end.started = true;
    CloseHandle(process.hThread);
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        end.finished = true;
        end.code = static_cast<int>(code);
    } else {
        TerminateProcess(process.hProcess, 1);
        // TerminateProcess only requests the end. Waiting makes sure that the process is gone
        // before the caller reads its output files.
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    CloseHandle(process.hProcess);
#else
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    // The pointers borrow from args, which outlives the spawn call. The array must end with a null
    // pointer.
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The path is taken as given, without a PATH search. Errors come back as the return value, not
    // in errno.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        end.error = std::string("posix_spawn: ") + std::strerror(spawned);
        return end;
    }
    end.started = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // WNOHANG gives 0 while the child runs. Asking before the deadline check means that a
        // child which ended during the last sleep still counts as finished.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            end.finished = true;
            break;
        }
        if ((done < 0 && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child so that no zombie stays behind; its status is not reported.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (end.finished) {
        end.signalled = WIFSIGNALED(status);
        end.code = end.signalled ? WTERMSIG(status) : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
#endif
    return end;
}

}  // namespace kalmo::test
