// Faust programs that crash libfaust or the code it generates, never end
// compiling or ask for more memory than an instance may take, sent to the
// real `tarnweave` program over UDP on 127.0.0.1:57110 (and stored in its
// data directory): each is answered with "/fail" and a text, another
// client's "/server_sync" is answered meanwhile, and the server goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "src/faust/cache.hpp"
#include "src/faust/compiler.hpp"
#include "src/faust/helper.hpp"
#include "src/store/defstore.hpp"
#include "tests/main/program_run.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnweave;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;

// Far above what any answer here takes: a compilation is stopped after the
// helper's processor-time limit, whatever the machine's load.
constexpr auto kBound = 180000ms;

// A box graph of `n` wires in sequence, folded into a tree `n` deep.
std::string deep_seq(int n) {
    std::string s = R"({"op":"seq","in":[)";
    for (int i = 0; i < n; ++i) s += i == 0 ? R"("_")" : R"(,"_")";
    return s + "]}";
}

constexpr const char* kGood = R"(process = 0.5 * hslider("gain", 1, 0, 4, 0.01);)";

class FaustContainment : public tw_test::StackTest {};

struct Case {
    const char* what;
    std::string payload;
    std::string starts;     // the text's start; empty: any text
    bool may_pass = false;  // "/done" is as good: the program is harmless
};

TEST_F(FaustContainment, ProgramsThatCrashHangOrExhaustAreRefusedWhileOthersAreServed) {
    tw_test::ProgramRun run(*stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    UdpClient other;
    other.connect_to(oscserver::SockAddr::loopback_v4(57110));

    const std::string crashed = "the program crashed the Faust compiler (signal ";
    const Case cases[] = {
        // Sizes past 32 bits: the instance's size wraps and its initialisation
        // writes far past it. Other checks may refuse the graph forms first.
        {"delay past 32 bits", "process = _ @ 1073741800;", crashed},
        {"table past 32 bits", "process = rwtable(1073741840,0.0,0,_,0);", crashed},
        {"signal-graph delay",
         R"({"signals":[{"op":"delay","in":[{"op":"input","index":0},1073741800]}]})", ""},
        {"box-graph delay", R"({"op":"delay","in":["_",1073741800]})", ""},
        // A GiB for every instance.
        {"delay of 2^28", "process = _ @ 268435456;", "one instance of this program takes "},
        // Deep compositions: libfaust recurses once per level. The helper's
        // stack holds this one (other checks may refuse it first).
        {"deep box graph", deep_seq(15000), "", true},
        {"deep source", "process = seq(i,20000,+(1));", ""},
        // libfaust's own fault: it folds the constant with the machine's
        // division, which traps.
        {"libfaust trap", "process = (-2147483647-1) / (-1);", crashed + std::to_string(SIGFPE)},
    };
    std::int32_t id = 100;
    for (const Case& c : cases) {
        run.client.send(msg("/def_send", "faust", "hostile", c.payload));
        other.send(msg("/server_sync", ++id));
        auto synced = other.recv_until("/server_sync.reply", kBound);
        ASSERT_TRUE(synced.has_value()) << c.what << "\n" << run.log();
        EXPECT_EQ(synced->args, Values{I(id)}) << c.what;
        auto r = run.client.recv(kBound);
        ASSERT_TRUE(r.has_value()) << c.what << "\n" << run.log();
        if (c.may_pass && *r == with_args("/done", {S("/def_send"), S("faust"), S("hostile")})) continue;
        ASSERT_EQ(r->address, "/fail") << c.what << ": " << oscserver::debug_args(r->args);
        ASSERT_EQ(r->args.size(), 2u) << c.what;
        EXPECT_EQ(r->args[0], S("/def_send")) << c.what;
        const std::string* text = std::get_if<std::string>(&r->args[1]);
        ASSERT_NE(text, nullptr) << c.what;
        EXPECT_FALSE(text->empty()) << c.what;
        EXPECT_EQ(text->rfind(c.starts, 0), 0u) << c.what << ": " << *text;
    }

    // The server lives on: a program compiles and plays.
    auto r = run.client.call(msg("/def_send", "faust", "halver", kGood), kBound);
    ASSERT_TRUE(r.has_value()) << run.log();
    EXPECT_EQ(*r, with_args("/done", {S("/def_send"), S("faust"), S("halver")}));
    run.client.send(msg("/synth_new", "halver", 2000, 0, 0));
    EXPECT_TRUE(run.client.sync(1, kBound).empty()) << run.log();
    EXPECT_EQ(run.quit(), 0) << run.log();
}

// The server's children that run the compile helper, read from /proc.
std::vector<int> helper_children(pid_t server) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(server) + "/task", ec)) {
        std::istringstream children(tw_test::read_all(task.path() / "children"));
        for (int pid = 0; children >> pid;) {
            std::string comm = tw_test::read_all("/proc/" + std::to_string(pid) + "/comm");
            comm = comm.substr(0, comm.find('\n'));  // the name's first 15 bytes
            if (!comm.empty() && std::string(faust::helper::kProgramName).rfind(comm, 0) == 0)
                found.push_back(pid);
        }
    }
    return found;
}

bool alive(int pid) {
    return ::kill(pid, 0) == 0;
}

TEST_F(FaustContainment, TwoCompilesInARowPassAndTheHelpersWaitingAheadEndWithTheServer) {
    tw_test::ProgramRun run(*stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    // Nothing compiled yet: no helper runs.
    EXPECT_TRUE(helper_children(run.pid()).empty());

    std::vector<std::vector<int>> waited;
    for (const char* name : {"first", "second"}) {
        run.client.send(msg("/def_send", "faust", name, kGood));
        auto r = run.client.recv_until("/done", kBound);
        ASSERT_TRUE(r.has_value()) << name << "\n" << run.log();
        EXPECT_EQ(*r, with_args("/done", {S("/def_send"), S("faust"), S(name)}));
        // Once answered, helpers wait for the next programs.
        waited.push_back(helper_children(run.pid()));
        ASSERT_EQ(waited.back().size(), faust::helper::kSpares) << name;
    }
    // The second program took one of the helpers the first left waiting,
    // which has ended; the others still wait, beside one new one.
    int taken = 0;
    for (int pid : waited[0]) {
        const bool still = std::count(waited[1].begin(), waited[1].end(), pid) != 0;
        EXPECT_EQ(still, alive(pid)) << pid;
        if (!still) ++taken;
    }
    EXPECT_EQ(taken, 1);
    run.client.send(msg("/synth_new", "second", 2000, 0, 0));
    EXPECT_TRUE(run.client.sync(1, kBound).empty()) << run.log();

    // Quitting ends and reaps the waiting helpers before the server exits.
    EXPECT_EQ(run.quit(), 0) << run.log();
    for (int pid : waited[1]) {
        EXPECT_FALSE(alive(pid)) << pid;
        EXPECT_EQ(errno, ESRCH) << pid;
    }
}

TEST_F(FaustContainment, ProgramsSentTogetherEachTakeAWaitingHelperAndACrashFailsOnlyItsOwn) {
    tw_test::ProgramRun run(*stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    auto first = run.client.call(msg("/def_send", "faust", "first", kGood), kBound);
    ASSERT_TRUE(first.has_value()) << run.log();
    EXPECT_EQ(*first, with_args("/done", {S("/def_send"), S("faust"), S("first")}));
    const std::vector<int> before = helper_children(run.pid());
    ASSERT_EQ(before.size(), faust::helper::kSpares);

    // Source, box graph and signal graph, with a program that crashes
    // libfaust among them, sent without waiting for any answer.
    const struct {
        const char* name;
        std::string payload;
        std::string fails;  // the failure text's start; empty: "/done"
    } sent[] = {
        {"one", kGood, ""},
        {"boom", "process = (-2147483647-1) / (-1);",
         "the program crashed the Faust compiler (signal " + std::to_string(SIGFPE)},
        {"two", deep_seq(2), ""},
        {"three", R"({"signals": [{"op": "add", "in": [0.75, {"op": "float", "value": -2}]}, 0.125]})", ""},
        {"four", "process = +;", ""},
    };
    for (const auto& p : sent) run.client.send(msg("/def_send", "faust", p.name, p.payload));
    // Answered one by one in the order sent.
    for (const auto& p : sent) {
        auto r = run.client.recv(kBound);
        ASSERT_TRUE(r.has_value()) << p.name << "\n" << run.log();
        if (p.fails.empty()) {
            EXPECT_EQ(*r, with_args("/done", {S("/def_send"), S("faust"), S(p.name)})) << p.name;
            continue;
        }
        ASSERT_EQ(r->address, "/fail") << p.name << ": " << oscserver::debug_args(r->args);
        ASSERT_EQ(r->args.size(), 2u) << p.name;
        EXPECT_EQ(r->args[0], S("/def_send"));
        const std::string* text = std::get_if<std::string>(&r->args[1]);
        ASSERT_NE(text, nullptr) << p.name;
        EXPECT_EQ(text->rfind(p.fails, 0), 0u) << p.name << ": " << *text;
    }
    // Every helper that waited took one program and has ended; as many new
    // ones wait.
    for (int pid : before) EXPECT_FALSE(alive(pid)) << pid;
    const std::vector<int> after = helper_children(run.pid());
    EXPECT_EQ(after.size(), faust::helper::kSpares);
    for (int pid : after) EXPECT_EQ(std::count(before.begin(), before.end(), pid), 0) << pid;

    // The programs that passed play.
    std::int32_t id = 2000;
    for (const char* name : {"one", "two", "three", "four"}) run.client.send(msg("/synth_new", name, id++, 0, 0));
    EXPECT_TRUE(run.client.sync(1, kBound).empty()) << run.log();
    EXPECT_EQ(run.quit(), 0) << run.log();
}

TEST_F(FaustContainment, AnEndlessCompileIsStoppedAndAFullQueueRefusesAtOnce) {
    tw_test::ProgramRun run(*stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    UdpClient other;
    other.connect_to(oscserver::SockAddr::loopback_v4(57110));

    // Compiles for minutes unstopped.
    run.client.send(msg("/def_send", "faust", "endless", "process = seq(i,16000,+(1));"));
    constexpr int kMore = 20;
    for (int i = 0; i < kMore; ++i)
        run.client.send(msg("/def_send", "faust", "q" + std::to_string(i), "process = " + std::to_string(i) + ";"));
    other.send(msg("/server_sync", 9));

    const std::string full = "too many Faust compilations waiting (" +
                             std::to_string(faust::CompilerThread::kMaxWaiting) + "): try again later";
    int refused = 0, done = 0;
    std::optional<std::string> endless;
    for (int answers = 0; answers < kMore + 1; ++answers) {
        auto m = run.client.recv(kBound);
        ASSERT_TRUE(m.has_value()) << answers << " answers\n" << run.log();
        if (m->address == "/done") {
            ++done;
            continue;
        }
        ASSERT_EQ(m->address, "/fail") << oscserver::debug_args(m->args);
        ASSERT_EQ(m->args.size(), 2u);
        const std::string* text = std::get_if<std::string>(&m->args[1]);
        ASSERT_NE(text, nullptr);
        if (*text == full) {
            // Refusals come before any compilation has ended.
            EXPECT_EQ(done, 0);
            EXPECT_FALSE(endless.has_value());
            ++refused;
        } else {
            ASSERT_FALSE(endless.has_value()) << *text;
            endless = *text;
        }
    }
    // The endless one runs, at most kMaxWaiting wait, the rest are refused.
    EXPECT_GE(refused, kMore - static_cast<int>(faust::CompilerThread::kMaxWaiting));
    EXPECT_EQ(done + refused, kMore);
    ASSERT_TRUE(endless.has_value());
    EXPECT_EQ(*endless, "compiling or trying the program took more than the Faust compiler's " +
                            std::to_string(faust::helper::kCpuSeconds) +
                            " s of processor time: the program was stopped");
    auto synced = other.recv_until("/server_sync.reply", kBound);
    ASSERT_TRUE(synced.has_value()) << run.log();
    EXPECT_EQ(synced->args, Values{I(9)});
    EXPECT_EQ(run.quit(), 0) << run.log();
}

TEST_F(FaustContainment, AStoredProgramThatCrashesIsSkippedWithOneWarningAndTheRestLoad) {
    const fs::path data = dir.path() / "data";
    const fs::path faustdefs = data / "defs" / "faustdefs";
    fs::create_directories(faustdefs);
    const struct {
        const char* name;
        const char* payload;
    } stored[] = {
        {"boom", "process = (-2147483647-1) / (-1);"},
        {"halver", kGood},
        {"wrap", "process = _ @ 1073741800;"},
    };
    for (const auto& s : stored) {
        auto record = faust::FaustRecord::make(s.name, faust::FaustKind::Source, s.payload);
        ASSERT_TRUE(record.ok()) << record.error();
        tw_test::write_text(faust::cache::record_path(faustdefs, s.name), faust::cache::serialize(*record));
    }

    tw_test::ProgramRun run(*stack, {}, data, dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    (void)run.client.sync(1, kBound);  // waits for the reloaded definitions
    run.client.send(msg("/synth_new", "halver", 2000, 0, 0));
    EXPECT_TRUE(run.client.sync(2, kBound).empty()) << run.log();
    const std::string log = run.log();
    for (const char* bad : {"boom", "wrap"}) {
        const std::string warning = std::string("persisted Faust def '") + bad +
                                    "' failed: " + faust::cache::record_path(faustdefs, bad).string() +
                                    ": the program crashed";
        const std::size_t at = log.find(warning);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("persisted Faust def 'halver'"), std::string::npos) << log;
    EXPECT_EQ(run.quit(), 0) << run.log();
}

}  // namespace
