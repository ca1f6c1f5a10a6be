// The real `tarnweave` program on a private headless PipeWire stack: start
// and stop the stack, spawn the program with its environment and output
// files, wait for its banner, and the lock that keeps runs (which all take
// UDP port 57110) from overlapping across test processes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tw_test {

// The whole file, or what could be read of it: a file under /proc of a
// thread or process that ended meanwhile fails its read (the stream throws
// then, whatever its exception mask), and reads as empty.
inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    try {
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return std::string();
    }
}

// Starts and stops the headless audio stack in a directory of its own;
// `settings` are environment assignments for the script ("TW_HEADLESS_RATE=44100").
struct HeadlessStack {
    std::filesystem::path dir;
    bool up = false;
    HeadlessStack(std::filesystem::path d, const std::string& source_dir, const std::string& settings = "")
        : dir(std::move(d)), script_(source_dir + "/scripts/headless-audio") {
        const std::string cmd =
            settings + " TW_HEADLESS_DIR='" + dir.string() + "' '" + script_ + "' up >/dev/null 2>&1";
        up = std::system(cmd.c_str()) == 0;
    }
    ~HeadlessStack() {
        const std::string cmd =
            "TW_HEADLESS_DIR='" + dir.string() + "' '" + script_ + "' down >/dev/null 2>&1";
        (void)std::system(cmd.c_str());
    }
    HeadlessStack(const HeadlessStack&) = delete;
    HeadlessStack& operator=(const HeadlessStack&) = delete;
    [[nodiscard]] std::filesystem::path runtime_dir() const { return dir / "run"; }

  private:
    std::string script_;
};

// The program always binds UDP 127.0.0.1:57110: every test that runs it
// takes this lock (across test processes) so that runs never overlap.
struct PortLock {
    int fd = -1;
    PortLock() {
        // Close-on-exec: the audio daemons and programs a test starts must not
        // hold the lock on after the test, as they would when it dies early.
        fd = ::open("/tmp/tarnweave-test-udp-57110.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) (void)::flock(fd, LOCK_EX);
    }
    ~PortLock() {
        if (fd >= 0) ::close(fd);  // closing releases the lock
    }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
};

// Spawns a program with XDG_RUNTIME_DIR pointing at the headless stack,
// standard output and error into files.
inline pid_t spawn_with_stack(std::vector<std::string> argv_text, const std::filesystem::path& runtime_dir,
                              const std::filesystem::path& out, const std::filesystem::path& err,
                              const std::vector<std::string>& extra_env = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        if (kv.rfind("XDG_RUNTIME_DIR=", 0) == 0 || kv.rfind("PIPEWIRE_", 0) == 0 ||
            kv.rfind("TARNWEAVE_AUDIO_HOST=", 0) == 0)
            continue;
        env_text.push_back(kv);
    }
    env_text.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
    for (const auto& e : extra_env) env_text.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Standard output once the banner is there (or after thirty seconds: a
// sanitizer build on a busy machine can take several to start).
inline std::string wait_for_banner(const std::filesystem::path& out) {
    std::string banner;
    for (int i = 0; i < 300 && banner.find("OSC on") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        banner = read_all(out);
    }
    return banner;
}

// The exit status of `pid` once it ends (-1 when it did not exit normally).
inline int wait_exit(pid_t pid) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

}  // namespace tw_test
