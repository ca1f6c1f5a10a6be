// A program run to its end as a child process, for tests that drive the real
// binaries (the offline renderer above all).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace tw_test {

// Runs `args` (the program's path first) with standard input from /dev/null
// and its output in "stdout.txt" and "stderr.txt" of `dir`; the exit status,
// or -1 when it did not exit normally or could not start.
// With `limit`, a child still running after that many seconds is killed
// (the test fails) rather than waited for without end.
inline int run_to_end(const std::vector<std::string>& args, const TempDir& dir, int limit = 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, dir.file("stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, dir.file("stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> text = args;
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
        return -1;
    }
    int status = 0;
    if (limit > 0) {
        for (int tick = 0;; ++tick) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (done < 0 && errno != EINTR) return -1;
            if (tick >= limit * 10) {
                ADD_FAILURE() << args[0] << " still running after " << limit << " s: killed";
                ::kill(pid, SIGKILL);
                while (waitpid(pid, &status, 0) < 0) {
                }
                return -1;
            }
            ::usleep(100000);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the last run_to_end in `dir` wrote on standard error.
inline std::string run_stderr(const TempDir& dir) {
    const Bytes bytes = file_bytes(dir.file("stderr.txt"));
    return {bytes.begin(), bytes.end()};
}

}  // namespace tw_test
