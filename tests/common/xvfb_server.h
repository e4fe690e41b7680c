// A private X server for one test or benchmark: Xvfb on the display number it picks itself
// (-displayfd), never a fixed one, ended by its pid. It does not reset when its last client
// leaves: connections made during a reset are refused.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace kalmo::test {

class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;
    ~XvfbServer() { stop(SIGTERM); }

    // Xvfb -displayfd -screen 0 WxHxDEPTH, plus extra arguments (e.g. "-extension", "MIT-SHM").
    // False with *error set when it did not start or tell its display within 20 s.
    bool start(int width, int height, int depth, const std::vector<std::string> &extra, std::string *error) {
        int fds[2];
        if (pipe(fds) != 0) return failed(error, "no pipe");
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                         std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth),
                                         "-nolisten", "tcp", "-noreset"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) {
            m_pid = -1;
            close(fds[0]);
            return failed(error, "Xvfb did not start");
        }
        std::string number;
        pollfd readable{fds[0], POLLIN, 0};
        char c = 0;
        while (poll(&readable, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) {
            stop(SIGKILL);
            return failed(error, "Xvfb told no display number");
        }
        m_display = ":" + number;
        return true;
    }

    // Ends the server (SIGTERM, or SIGKILL for a crash) and waits for it.
    void stop(int signal) {
        if (m_pid <= 0) return;
        kill(m_pid, signal);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    const std::string &display() const { return m_display; }

private:
    static bool failed(std::string *error, const char *why) {
        *error = why;
        return false;
    }

    pid_t m_pid = -1;
    std::string m_display;
};

}  // namespace kalmo::test
