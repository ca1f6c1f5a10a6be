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

constexpr auto kBound = tw_test::kCompileBound;

// A box graph of `n` wires in sequence, folded into a tree `n` deep.
std::string deep_seq(int n) {
    std::string s = R"({"op":"seq","in":[)";
    for (int i = 0; i < n; ++i) s += i == 0 ? R"("_")" : R"(,"_")";
    return s + "]}";
}

constexpr const char* kGood = R"(process = 0.5 * hslider("gain", 1, 0, 4, 0.01);)";

class FaustContainment : public tw_test::StackTest {};

// The box- and signal-graph forms of the delays past 32 bits, and the deep
// box graph, are refused by the graph builders before any compile, with
// the texts faust_limits_test.cpp checks.
TEST_F(FaustContainment, ProgramsThatCrashHangOrExhaustAreRefusedWhileOthersAreServed) {
    tw_test::ProgramRun run(*stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();

    const std::string crashed = "the program crashed the Faust compiler (signal ";
    const struct {
        const char* what;
        std::string payload;
        std::string starts;  // the text's start; empty: any text
    } cases[] = {
        // Sizes past 32 bits: the instance's size wraps and its initialisation
        // writes far past it.
        {"delay past 32 bits", "process = _ @ 1073741800;", crashed},
        {"table past 32 bits", "process = rwtable(1073741840,0.0,0,_,0);", crashed},
        // A GiB for every instance.
        {"delay of 2^28", "process = _ @ 268435456;", "one instance of this program takes "},
        // A deep composition in source: libfaust recurses once per level.
        {"deep source", "process = seq(i,20000,+(1));", ""},
        // libfaust's own fault: it folds the constant with the machine's
        // division, which traps.
        {"libfaust trap", "process = (-2147483647-1) / (-1);", crashed + std::to_string(SIGFPE)},
    };
    std::int32_t id = 100;
    for (const auto& c : cases) {
        run.client.send(msg("/def_send", "faust", "hostile", c.payload));
        ASSERT_TRUE(tw_test::another_client_synced(++id, kBound)) << c.what << "\n" << run.log();
        EXPECT_TRUE(tw_test::fails_with(run.client.recv(kBound), "/def_send", c.starts)) << c.what;
    }

    // The server lives on: a program compiles and plays.
    auto r = run.client.call(msg("/def_send", "faust", "halver", kGood), kBound);
    ASSERT_TRUE(r.has_value()) << run.log();
    EXPECT_EQ(*r, with_args("/done", {S("/def_send"), S("faust"), S("halver")}));
    run.client.send(msg("/synth_new", "halver", 2000, 0, 0));
    EXPECT_TRUE(run.client.sync(1, kBound).empty()) << run.log();
    EXPECT_EQ(run.quit(), 0) << run.log();
}

bool alive(int pid) {
    return ::kill(pid, 0) == 0;
}

TEST_F(FaustContainment, TwoCompilesInARowPassAndTheHelpersWaitingAheadEndWithTheServer) {
    tw_test::ProgramRun run(*stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    // Nothing compiled yet: no helper runs.
    EXPECT_TRUE(tw_test::helper_children(run.pid()).empty());

    std::vector<std::vector<int>> waited;
    for (const char* name : {"first", "second"}) {
        run.client.send(msg("/def_send", "faust", name, kGood));
        auto r = run.client.recv_until("/done", kBound);
        ASSERT_TRUE(r.has_value()) << name << "\n" << run.log();
        EXPECT_EQ(*r, with_args("/done", {S("/def_send"), S("faust"), S(name)}));
        // Once answered, helpers wait for the next programs.
        waited.push_back(tw_test::helper_children(run.pid()));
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
    const std::vector<int> before = tw_test::helper_children(run.pid());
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
        EXPECT_TRUE(tw_test::fails_with(r, "/def_send", p.fails)) << p.name;
    }
    // Every helper that waited took one program and has ended; as many new
    // ones wait.
    for (int pid : before) EXPECT_FALSE(alive(pid)) << pid;
    const std::vector<int> after = tw_test::helper_children(run.pid());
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
    // Compiles for minutes unstopped.
    run.client.send(msg("/def_send", "faust", "endless", "process = seq(i,16000,+(1));"));
    constexpr int kMore = 20;
    for (int i = 0; i < kMore; ++i)
        run.client.send(msg("/def_send", "faust", "q" + std::to_string(i), "process = " + std::to_string(i) + ";"));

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
    EXPECT_TRUE(tw_test::another_client_synced(9, kBound)) << run.log();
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
