// One run of the real `tarnweave` program on a headless stack with a data
// directory, driven over UDP on 127.0.0.1:57110 until "/server_quit". The
// caller holds tw_test::PortLock for the whole test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/osc/server/fixture.hpp"
#include "tests/support/live_server.hpp"

namespace tw_test {

class ProgramRun {
  public:
    // The program with "--no-tcp", `args` and "--data-dir" `data`; its
    // standard output and error in dir/stdout.txt and dir/stderr.txt.
    ProgramRun(const HeadlessStack& stack, const std::vector<std::string>& args,
               const std::filesystem::path& data, const std::filesystem::path& dir)
        : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
        std::vector<std::string> argv{TW_TARNWEAVE_BIN, "--no-tcp"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--data-dir", data.string()});
        pid_ = spawn_with_stack(argv, stack.runtime_dir(), out_, err_);
        started_ = pid_ > 0 && wait_for_banner(out_).find("OSC on") != std::string::npos;
        client.connect_to(tarnweave::oscserver::SockAddr::loopback_v4(57110));
    }
    ~ProgramRun() {
        if (pid_ > 0 && !quit_) (void)quit();
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // Reached the banner.
    [[nodiscard]] bool started() const { return started_; }
    // Sends "/server_quit" and returns the exit status (-1: no normal exit).
    int quit() {
        quit_ = true;
        client.send(tarnweave::oscserver::testing::msg("/server_quit"));
        return wait_exit(pid_);
    }
    [[nodiscard]] std::string log() const { return read_all(err_); }
    [[nodiscard]] pid_t pid() const { return pid_; }

    tarnweave::oscserver::testing::UdpClient client;

  private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    bool started_ = false;
    bool quit_ = false;
};

}  // namespace tw_test
