// Around the Faust compile helper, against the real `tarnweave` program, live
// (over UDP on 127.0.0.1:57110) and offline ("--nrt"): imports that are not
// regular files, the library files of the working directory, the way out
// while compiles wait, where the helper is found when the program is started
// through PATH, and a private temporary directory someone else holds. Each
// hostile request is answered at once while another client is served, and
// the server goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/faust/helper.hpp"
#include "tests/main/program_run.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/score_builder.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tarnweave;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;

using tw_test::kCompileBound;

constexpr const char* kGood = R"(process = 0.5 * hslider("gain", 1, 0, 4, 0.01);)";
// Compiles for far longer than the helper's processor-time limit.
constexpr const char* kSlow = "process = seq(i,16000,+(1));";

// Waits until `ready` holds (true) or `bound` has passed (false).
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Starts `file` (a path, or a bare name looked up in this process's PATH)
// with `args` in the working directory `cwd`; its environment is this
// process's with `env` ("NAME=value") put over it. Standard output and
// error go to `out` and `err`.
pid_t spawn_in(const std::string& file, const std::vector<std::string>& args, const fs::path& cwd,
               const std::vector<std::string>& env, const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argv_text{file};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv(*e);
        const std::string name = kv.substr(0, kv.find('='));
        bool replaced = name.starts_with("PIPEWIRE_") || name == "TARNWEAVE_AUDIO_HOST";
        for (const std::string& o : env) replaced = replaced || o.substr(0, o.find('=')) == name;
        if (!replaced) env_text.push_back(kv);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, file.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The live program on the test's headless stack, started in `cwd` with
// `env` over the test's environment.
class LiveRun {
  public:
    LiveRun(const tw_test::HeadlessStack& stack, const fs::path& dir, const fs::path& cwd,
            std::vector<std::string> env = {}, const std::string& file = TW_TARNWEAVE_BIN)
        : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
        env.push_back("XDG_RUNTIME_DIR=" + stack.runtime_dir().string());
        pid_ = spawn_in(file, {"--no-tcp", "--data-dir", (dir / "data").string()}, cwd, env, out_, err_);
        started_ = pid_ > 0 && tw_test::wait_for_banner(out_).find("OSC on") != std::string::npos;
        client.connect_to(oscserver::SockAddr::loopback_v4(57110));
    }
    ~LiveRun() {
        if (pid_ <= 0) return;
        if (alive()) client.send(msg("/server_quit"));
        if (!wait_until([&] { return !alive(); }, 20000ms)) ::kill(pid_, SIGKILL);
        (void)status();
    }
    LiveRun(const LiveRun&) = delete;
    LiveRun& operator=(const LiveRun&) = delete;

    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] std::string log() const { return tw_test::read_all(err_); }
    // Not ended (an ended one is reaped, its status kept).
    bool alive() {
        if (pid_ <= 0 || ended_) return false;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
        return !ended_;
    }
    // The raw wait status once it ended.
    int status() {
        if (!ended_ && pid_ > 0 && ::waitpid(pid_, &status_, 0) == pid_) ended_ = true;
        return status_;
    }
    // "/def_send" of `payload` as `name`, answered.
    std::optional<osc::Message> def(const std::string& name, const std::string& payload) {
        return client.call(msg("/def_send", "faust", name, payload), kCompileBound);
    }

    UdpClient client;

  private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    bool started_ = false;
    bool ended_ = false;
    int status_ = 0;
};

// An offline render of `def` (Faust source) played for a tenth of a second,
// by the program started as `file` in `cwd` with `env`; killed (and the
// test failed) when it runs past `limit`.
struct Offline {
    int status = -1;  // the raw wait status
    std::string err;
    fs::path wav;
};

Offline render_offline(const tw_test::TempDir& dir, const std::string& def, const fs::path& cwd,
                       const std::vector<std::string>& env = {}, const std::string& file = TW_TARNWEAVE_BIN,
                       std::chrono::milliseconds limit = kCompileBound) {
    const fs::path score = dir.path() / "score.osc";
    const auto bytes = tw_test::score_bytes(
        {tw_test::at(0, {tw_test::faust_def("f", def),
                         tw_test::msg("/synth_new", {std::string("f"), std::int32_t{1000}, std::int32_t{0},
                                                     std::int32_t{0}})}),
         tw_test::at(0.1, {})});
    tw_test::write_bytes(score.string(), bytes);
    Offline o;
    o.wav = dir.path() / "out.wav";
    const fs::path err = dir.path() / "nrt-stderr.txt";
    const pid_t pid =
        spawn_in(file, {"--nrt", score.string(), o.wav.string()}, cwd, env, dir.path() / "nrt-stdout.txt", err);
    if (pid <= 0) {
        ADD_FAILURE() << "cannot start " << file;
        return o;
    }
    if (!wait_until([&] { return ::waitpid(pid, &o.status, WNOHANG) == pid; }, limit)) {
        ADD_FAILURE() << "the offline render still runs after " << limit.count() << " ms: killed";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &o.status, 0);
    }
    o.err = tw_test::read_all(err);
    return o;
}

bool exited_ok(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether any sample of the float WAV at `path` after its header is not 0.
bool sounds(const fs::path& path) {
    const std::string bytes = tw_test::read_all(path);
    const std::size_t data = bytes.find("data");
    if (data == std::string::npos) return false;
    for (std::size_t i = data + 8; i < bytes.size(); ++i)
        if (bytes[i] != 0) return true;
    return false;
}

class FaustHelperLife : public tw_test::StackTest {};

TEST_F(FaustHelperLife, AnImportOfAFifoDeviceOrDirectoryIsRefusedAtOnceLiveAndOffline) {
    const fs::path fifo = dir.path() / "pipe.lib";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = dir.path() / "folder.lib";
    fs::create_directory(folder);
    const fs::path outer = dir.path() / "outer.lib";
    tw_test::write_text(outer, "import(\"" + fifo.string() + "\");\nf = 1;\n");
    const std::string not_regular = " is not a regular file";
    const struct {
        std::string payload;
        std::string text;
    } cases[] = {
        {"import(\"" + fifo.string() + "\"); process = 0;", "the imported file " + fifo.string() + not_regular},
        {"import(\"/dev/zero\"); process = 0;", "the imported file /dev/zero" + not_regular},
        {"process = component(\"" + folder.string() + "\");", "the imported file " + folder.string() + not_regular},
        {"import(\"" + outer.string() + "\"); process = f;",
         "the imported file " + fifo.string() + not_regular + " (named in " + outer.string() + ")"},
    };

    LiveRun run(*stack, dir.path(), dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    // Sent together: none waits for the one before.
    for (const auto& c : cases) run.client.send(msg("/def_send", "faust", "imp", c.payload));
    EXPECT_TRUE(tw_test::another_client_served()) << run.log();
    for (const auto& c : cases) {
        auto r = run.client.recv(kCompileBound);
        ASSERT_TRUE(r.has_value()) << c.payload << "\n" << run.log();
        EXPECT_EQ(*r, with_args("/fail", fail_args("/def_send", c.text))) << c.payload;
    }
    EXPECT_TRUE(tw_test::another_client_served()) << run.log();
    auto good = run.def("good", kGood);
    ASSERT_TRUE(good.has_value()) << run.log();
    EXPECT_EQ(*good, with_args("/done", {S("/def_send"), S("faust"), S("good")}));
    ASSERT_TRUE(run.alive()) << run.log();

    tw_test::TempDir nrt;
    const Offline o = render_offline(nrt, cases[0].payload, nrt.path());
    EXPECT_NE(o.err.find(cases[0].text), std::string::npos) << o.err;
}

TEST_F(FaustHelperLife, AStandardLibraryPlantedInTheWorkingDirectoryIsNotImportedLiveOrOffline) {
    // Not Faust at all: a program that reads it fails to compile.
    const fs::path cwd = dir.path() / "cwd";
    fs::create_directory(cwd);
    tw_test::write_text(cwd / "stdfaust.lib", "planted = ( ;\n");
    const std::string osc = R"(import("stdfaust.lib"); process = os.osc(440);)";

    LiveRun run(*stack, dir.path(), cwd);
    ASSERT_TRUE(run.started()) << run.log();
    auto r = run.def("osc", osc);
    ASSERT_TRUE(r.has_value()) << run.log();
    EXPECT_EQ(*r, with_args("/done", {S("/def_send"), S("faust"), S("osc")})) << oscserver::debug_args(r->args);
    EXPECT_TRUE(tw_test::another_client_served()) << run.log();
    run.client.send(msg("/synth_new", "osc", 2000, 0, 0));
    EXPECT_TRUE(run.client.sync(1, kCompileBound).empty()) << run.log();

    tw_test::TempDir nrt;
    const Offline o = render_offline(nrt, osc, cwd);
    EXPECT_TRUE(exited_ok(o.status)) << o.err;
    EXPECT_EQ(o.err.find("/def_send"), std::string::npos) << o.err;
    EXPECT_TRUE(sounds(o.wav)) << o.err;
}

// The faustc-* scratch files in the private directory under `tmp`.
std::vector<fs::path> scratch_files(const fs::path& tmp) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(tmp, ec)) {
        if (!d.path().filename().string().starts_with("tarnweave-tmpdefs-")) continue;
        for (const auto& f : fs::directory_iterator(d.path(), ec))
            if (f.path().filename().string().starts_with("faustc-")) found.push_back(f.path());
    }
    return found;
}

TEST_F(FaustHelperLife, QuitAndStopSignalsAnswerQueuedCompilesEndTheHelperAndLeaveNoScratch) {
    // Far above the moments the way out takes; far below what waiting for
    // the queued compiles takes (each runs to the helper's processor-time
    // limit).
    constexpr auto kEndBound = 20000ms;
    constexpr int kQueued = 4;
    const struct {
        const char* what;
        int signal;  // 0: "/server_quit"
    } ways[] = {{"/server_quit", 0}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        tw_test::TempDir run_dir;
        const fs::path tmp = run_dir.path() / "tmp";
        fs::create_directory(tmp);
        LiveRun run(*stack, run_dir.path(), run_dir.path(), {"TMPDIR=" + tmp.string()});
        ASSERT_TRUE(run.started()) << run.log();
        for (int i = 0; i < kQueued; ++i)
            run.client.send(msg("/def_send", "faust", "slow" + std::to_string(i), kSlow));
        // The first compile runs: its scratch files are there and a helper
        // works on it.
        std::vector<int> helpers;
        ASSERT_TRUE(wait_until(
            [&] {
                helpers = tw_test::helper_children(run.pid());
                return !scratch_files(tmp).empty() && !helpers.empty();
            },
            kCompileBound))
            << run.log();
        EXPECT_TRUE(tw_test::another_client_served()) << run.log();

        const auto asked = std::chrono::steady_clock::now();
        if (way.signal == 0)
            run.client.send(msg("/server_quit"));
        else
            ASSERT_EQ(::kill(run.pid(), way.signal), 0);
        const bool ended = wait_until([&] { return !run.alive(); }, kEndBound);
        const auto took = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(ended) << "still running " << kEndBound.count() << " ms after being asked to stop\n"
                           << run.log();
        EXPECT_LT(took, kEndBound);
        if (way.signal == 0) {
            EXPECT_TRUE(exited_ok(run.status())) << run.status();
        } else {
            EXPECT_TRUE(WIFSIGNALED(run.status()) && WTERMSIG(run.status()) == way.signal) << run.status();
        }
        // Every compile sent was answered, with the text that says why.
        int stopped = 0;
        while (auto m = run.client.recv(2000ms)) {
            if (m->address != "/fail") continue;
            EXPECT_EQ(*m, with_args("/fail", fail_args("/def_send", std::string(faust::helper::kStoppedText))));
            ++stopped;
        }
        EXPECT_EQ(stopped, kQueued);
        // The helpers are gone (reaped, or ended and reaped by whoever took
        // them over), and so are the scratch files.
        for (int pid : helpers)
            EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, tw_test::kServedBound)) << pid;
        EXPECT_TRUE(scratch_files(tmp).empty());
    }
}

TEST_F(FaustHelperLife, StartedThroughPathFromADirectoryOfDecoysTheProgramRunsItsOwnHelper) {
    const fs::path decoys = dir.path() / "decoys";
    fs::create_directory(decoys);
    const fs::path marker = dir.path() / "decoy-ran";
    for (const char* name : {"tarnweave", faust::helper::kProgramName.data()}) {
        tw_test::write_text(decoys / name, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
        ASSERT_EQ(::chmod((decoys / name).c_str(), 0755), 0);
    }
    const fs::path bin = fs::path(TW_TARNWEAVE_BIN).parent_path();
    tw_test::EnvGuard path_guard({"PATH"}, tw_test::EnvGuard::Start::AsIs);
    const char* old_path = std::getenv("PATH");
    const std::string path = bin.string() + ":" + (old_path != nullptr ? old_path : "/usr/bin:/bin");
    tw_test::EnvGuard::set("PATH", path);

    {
        LiveRun run(*stack, dir.path(), decoys, {"PATH=" + path}, "tarnweave");
        ASSERT_TRUE(run.started()) << run.log();
        auto r = run.def("good", kGood);
        ASSERT_TRUE(r.has_value()) << run.log();
        EXPECT_EQ(*r, with_args("/done", {S("/def_send"), S("faust"), S("good")})) << oscserver::debug_args(r->args);
        EXPECT_TRUE(tw_test::another_client_served()) << run.log();
    }
    tw_test::TempDir nrt;
    const Offline o = render_offline(nrt, kGood, decoys, {"PATH=" + path}, "tarnweave");
    EXPECT_TRUE(exited_ok(o.status)) << o.err;
    EXPECT_FALSE(fs::exists(marker)) << "a decoy ran";
}

TEST_F(FaustHelperLife, APrivateTemporaryDirectoryNameHeldByAnotherUserIsLeftAloneAndCompilesGoOn) {
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directory(tmp);
    const fs::path theirs = tmp / ("tarnweave-tmpdefs-" + std::to_string(::geteuid()));
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    constexpr uid_t kOther = 65534;
    if (::chown(theirs.c_str(), kOther, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "cannot give " << theirs << " to uid " << kOther << " (not run as root)";
    // Open to its owner: a program that used it would leave files there.
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);

    {
        LiveRun run(*stack, dir.path(), dir.path(), {"TMPDIR=" + tmp.string()});
        ASSERT_TRUE(run.started()) << run.log();
        for (const char* name : {"good", "tmp_good"}) {
            auto r = run.def(name, kGood);
            ASSERT_TRUE(r.has_value()) << name << "\n" << run.log();
            EXPECT_EQ(*r, with_args("/done", {S("/def_send"), S("faust"), S(name)})) << oscserver::debug_args(r->args);
        }
        EXPECT_TRUE(tw_test::another_client_served()) << run.log();
        run.client.send(msg("/synth_new", "tmp_good", 2000, 0, 0));
        EXPECT_TRUE(run.client.sync(1, kCompileBound).empty()) << run.log();
    }
    tw_test::TempDir nrt;
    const Offline o = render_offline(nrt, kGood, nrt.path(), {"TMPDIR=" + tmp.string()});
    EXPECT_TRUE(exited_ok(o.status)) << o.err;
    EXPECT_EQ(o.err.find("/def_send"), std::string::npos) << o.err;

    // Theirs is untouched; the program made directories of its own beside it.
    EXPECT_TRUE(fs::is_empty(theirs));
    struct stat st {};
    ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    int own = 0;
    for (const auto& d : fs::directory_iterator(tmp)) {
        if (d.path() == theirs) continue;
        ASSERT_EQ(::stat(d.path().c_str(), &st), 0);
        EXPECT_TRUE(d.path().filename().string().starts_with(theirs.filename().string() + "-")) << d.path();
        EXPECT_EQ(st.st_uid, ::geteuid()) << d.path();
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d.path();
        ++own;
    }
    EXPECT_GE(own, 1);
}

}  // namespace
