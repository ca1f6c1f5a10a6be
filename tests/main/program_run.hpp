// Runs of the real `tarnweave` program on a headless stack, driven over UDP
// on 127.0.0.1:57110 until "/server_quit": one with a data directory on a
// stack the test brings up, and one on a stack of its own with its stream
// listeners. The caller holds tw_test::PortLock for the whole test (a
// StackTest does).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/faust/helper.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/helper_children.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/temp_dir.hpp"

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

// Whether this machine has PipeWire to bring a headless stack up with.
inline bool have_pipewire() {
    return std::filesystem::exists("/usr/bin/pipewire");
}

// A test of the program on a headless stack brought up for it: the port
// lock for the whole test, a temporary directory with the stack in "audio",
// and the stack asserted up before the test's body runs.
class StackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stack.emplace(dir.path() / "audio", TW_SOURCE_DIR);
        ASSERT_TRUE(stack->up) << "the headless audio stack did not come up";
    }

    PortLock lock;
    TempDir dir;
    std::optional<HeadlessStack> stack;
};

// Peak resident memory one hostile request may add to what the program held
// before it: a few times the largest frame a client may send (16 MiB), far
// below what an unbounded reply, read, queue or decoded frame reaches. A
// sanitizer build keeps freed memory aside for a while (up to 256 MiB), and
// its allocations are larger.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::uint64_t kPeakAllowanceKib = 768 * 1024;
#else
inline constexpr std::uint64_t kPeakAllowanceKib = 256 * 1024;
#endif

// The program on a headless audio stack of its own in a temporary directory,
// verbose ("-v" before `args`) with its log in plain text; the ports its TCP
// and WebSocket listeners took, from its INFO lines. Asked to quit over UDP in
// the destructor, and killed when it does not.
struct ListenerRun {
    TempDir dir;
    std::optional<HeadlessStack> stack;
    pid_t pid = -1;
    std::uint16_t tcp_port = 0;
    std::uint16_t ws_port = 0;
    bool started = false;  // the banner came

    // `launcher` comes before the program's path in the command line: a
    // program that sets the process up and executes the rest.
    explicit ListenerRun(const std::vector<std::string>& args, const std::vector<std::string>& launcher = {}) {
        stack.emplace(dir.path() / "audio", TW_SOURCE_DIR);
        if (!stack->up) return;
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(), {TW_TARNWEAVE_BIN, "-v"});
        argv.insert(argv.end(), args.begin(), args.end());
        pid = spawn_with_stack(argv, stack->runtime_dir(), dir.path() / "stdout.txt",
                               dir.path() / "stderr.txt", {"NO_COLOR=1", "TARNWEAVE_AUDIO_HOST=pipewire"});
        if (pid <= 0) return;
        started = wait_for_banner(dir.path() / "stdout.txt").find("OSC on") != std::string::npos;
        const std::string log = err();
        std::smatch m;
        if (std::regex_search(log, m, std::regex("OSC on TCP [0-9.]+:([0-9]+)")))
            tcp_port = static_cast<std::uint16_t>(std::stoi(m[1]));
        if (std::regex_search(log, m, std::regex("OSC on WebSocket [0-9.]+:([0-9]+)")))
            ws_port = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    ~ListenerRun() {
        using namespace std::chrono_literals;
        if (pid <= 0) return;
        if (alive()) {
            // A server still working off a flood (and a sanitizer build at
            // that) answers late, but a live one answers.
            tarnweave::oscserver::testing::UdpClient c;
            c.connect_to(tarnweave::oscserver::SockAddr::loopback_v4(57110));
            c.send(tarnweave::oscserver::testing::msg("/server_quit"));
            (void)c.recv_until("/done", 20s);
            for (int i = 0; i < 100 && alive(); ++i) std::this_thread::sleep_for(100ms);
        }
        if (alive()) ::kill(pid, SIGKILL);
        (void)wait_status();
    }
    ListenerRun(const ListenerRun&) = delete;
    ListenerRun& operator=(const ListenerRun&) = delete;

    [[nodiscard]] bool alive() const {
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
    }
    // The raw wait status once the program has ended; the run is over then.
    int wait_status() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    [[nodiscard]] std::string err() const { return read_all(dir.path() / "stderr.txt"); }
    // A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when gone.
    [[nodiscard]] std::uint64_t status_kib(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
        return 0;
    }
    // Starts the peak (VmHWM) again from the current resident size.
    void reset_peak() const {
        std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
        out << "5";
    }
};

// How long a reply may take: a loaded machine running a sanitizer build
// answers within a second; a starved or wedged server never answers at all.
inline constexpr std::chrono::seconds kReplyBound{20};

// Whether "/server_sync" `id` sent on `c` is answered before the stream
// ends or a read waits kReplyBound in vain (the wait `c` keeps from then on);
// other replies before it are passed over.
inline bool synced(const TcpClient& c, std::int32_t id) {
    using namespace tarnweave::oscserver::testing;
    c.set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    c.send(msg("/server_sync", id));
    for (;;) {
        auto m = c.recv();
        if (!m) return false;
        if (m->address == "/server_sync.reply" && m->args == Values{I(id)}) return true;
    }
}

// A test of the program on a stack of its own: the port lock for the whole
// test, and the program started with the listeners its arguments ask for.
class ListenerTest : public ::testing::Test {
  protected:
    // Starts the program with `args` (a run before it ends first). Fatal
    // failures when it does not come up or a listener it asks for ("--tcp",
    // on by default, and "--ws") reports no port; call through
    // ASSERT_NO_FATAL_FAILURE.
    void start(const std::vector<std::string>& args, const std::vector<std::string>& launcher = {}) {
        program.reset();
        program.emplace(args, launcher);
        ASSERT_TRUE(program->stack->up) << "the headless audio stack did not come up";
        ASSERT_TRUE(program->started) << program->err();
        const auto has = [&args](const char* flag) {
            return std::find(args.begin(), args.end(), flag) != args.end();
        };
        if (!has("--no-tcp")) {
            ASSERT_NE(program->tcp_port, 0) << program->err();
        }
        if (has("--ws")) {
            ASSERT_NE(program->ws_port, 0) << program->err();
        }
    }

    PortLock lock;
    std::optional<ListenerRun> program;
};

// A ListenerTest against clients that try to make the program hold memory
// or hold others back: skipped where there is no PipeWire, and the checks
// every such test ends on.
class ProgramLimitsTest : public ListenerTest {
  protected:
    void SetUp() override {
        if (!have_pipewire()) GTEST_SKIP() << "no PipeWire";
    }

    // As ListenerTest::start, and takes the program's resident memory as the
    // base of `expect_peak_within`; call through ASSERT_NO_FATAL_FAILURE.
    void start(const std::vector<std::string>& args, const std::vector<std::string>& launcher = {}) {
        ASSERT_NO_FATAL_FAILURE(ListenerTest::start(args, launcher));
        mark_memory();
    }
    // What the program holds now becomes the base, and its peak starts
    // again from it.
    void mark_memory() {
        base_kib = program->status_kib("VmRSS");
        program->reset_peak();
    }
    // The peak resident memory since the base stays below it plus
    // `allowance_kib`.
    void expect_peak_within(const std::string& what, std::uint64_t allowance_kib = kPeakAllowanceKib) const {
        const std::uint64_t peak = program->status_kib("VmHWM");
        EXPECT_LT(peak, base_kib + allowance_kib)
            << what << ": peak " << peak << " KiB from " << base_kib << " KiB";
    }
    // The program is running and answers a "/server_sync" from a UDP client
    // of the test's within `bound`.
    void expect_answering(const std::string& what, std::chrono::seconds bound = kReplyBound) {
        tarnweave::oscserver::testing::UdpClient c;
        c.connect_to(tarnweave::oscserver::SockAddr::loopback_v4(57110));
        const std::int32_t id = ++sync_id_;
        c.send(tarnweave::oscserver::testing::msg("/server_sync", id));
        const auto r = c.recv_until("/server_sync.reply", bound);
        ASSERT_TRUE(r.has_value()) << "no answer to a sync after: " << what;
        EXPECT_EQ(r->args, (std::vector<tarnweave::osc::Value>{tarnweave::osc::Value(id)})) << what;
        ASSERT_TRUE(program->alive()) << what << "\n" << program->err();
    }

    std::uint64_t base_kib = 0;

  private:
    std::int32_t sync_id_ = 0;
};

// The longest a Faust compile may take to be answered: far above the
// helper's limits (a compilation is stopped after its processor-time
// limit, and the wall-clock limit ends one that waits), whatever the
// machine's load.
inline constexpr std::chrono::milliseconds kCompileBound{180000};

// Far above the time a well server takes to answer a query that waits for
// nothing, on a slow, loaded machine and a sanitizer build.
inline constexpr std::chrono::milliseconds kServedBound{5000};

// Whether a client of its own gets "/server_sync" `id` answered within
// `wait`. A sync waits for the compiles sent before it: with one running,
// `wait` is kCompileBound.
inline bool another_client_synced(std::int32_t id, std::chrono::milliseconds wait) {
    using namespace tarnweave::oscserver::testing;
    UdpClient other;
    other.connect_to(tarnweave::oscserver::SockAddr::loopback_v4(57110));
    other.send(msg("/server_sync", id));
    auto r = other.recv_until("/server_sync.reply", wait);
    return r.has_value() && *r == with_args("/server_sync.reply", {I(id)});
}

// Whether a client of its own gets "/server_status" answered within
// kServedBound: a query that waits for no compile.
inline bool another_client_served() {
    using namespace tarnweave::oscserver::testing;
    UdpClient other;
    other.connect_to(tarnweave::oscserver::SockAddr::loopback_v4(57110));
    other.send(msg("/server_status"));
    return other.recv_until("/server_status.reply", kServedBound).has_value();
}

// Whether `r` is "/fail" `address` with one text that starts with `start`
// (an empty `start` asks for any text but an empty one).
inline ::testing::AssertionResult fails_with(const std::optional<tarnweave::osc::Message>& r,
                                             std::string_view address, std::string_view start) {
    using namespace tarnweave::oscserver::testing;
    if (!r) return ::testing::AssertionFailure() << "no answer";
    if (r->address != "/fail" || r->args.size() != 2 || r->args[0] != S(std::string(address)))
        return ::testing::AssertionFailure()
               << "answered " << r->address << " " << tarnweave::oscserver::debug_args(r->args);
    const std::string* text = std::get_if<std::string>(&r->args[1]);
    if (text == nullptr || text->empty()) return ::testing::AssertionFailure() << "no failure text";
    if (!text->starts_with(start))
        return ::testing::AssertionFailure() << "\"" << *text << "\" does not start with \"" << start << "\"";
    return ::testing::AssertionSuccess() << *text;
}

// A client of its own aimed at the program.
inline tarnweave::oscserver::testing::UdpClient& to_program(tarnweave::oscserver::testing::UdpClient& c) {
    c.connect_to(tarnweave::oscserver::SockAddr::loopback_v4(57110));
    return c;
}

// The times `needle` stands in `text`.
inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace tw_test
