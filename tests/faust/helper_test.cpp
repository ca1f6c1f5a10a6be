// The compile helper: where the server finds it, and what a program that
// crashes libfaust or its own code, or that asks too much memory of each
// instance, is answered. Each program runs in the real helper with the real
// libfaust.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "src/faust/compiler.hpp"
#include "src/faust/helper.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnweave;
using namespace tarnweave::faust;

Result<FaustDef> compile(std::string_view payload) {
    return compiler::compile(CompilePayload::classify(std::string(payload)), "t");
}

void make_program(const fs::path& p, bool executable = true) {
    tw_test::write_text(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), executable ? 0755 : 0644);
}

TEST(FaustHelper, IsFoundBesideTheObjectThenInItsLibexecThenInTheBuildTreeOfABuildOnly) {
    tw_test::TempDir dir;
    const fs::path lib = dir.path() / "prefix" / "lib" / "libx.so";
    const fs::path libexec = dir.path() / "prefix" / "libexec" / "tarnweave" / helper::kProgramName;
    const fs::path beside = lib.parent_path() / helper::kProgramName;
    const fs::path root = dir.path() / "build";
    const fs::path build = root / "helper" / helper::kProgramName;
    const fs::path built = root / "src" / "libx.so";  // a library of the build itself
    const std::string rel = "../libexec/tarnweave";
    const auto find = [&](const fs::path& object) {
        return helper::locate(object, rel, build.string(), root.string());
    };

    EXPECT_EQ(find(built), std::nullopt);
    make_program(build);
    EXPECT_EQ(find(built), build);
    // An installed object never looks in the build tree, nor does one that
    // only names it through "..".
    EXPECT_EQ(find(lib), std::nullopt);
    EXPECT_EQ(find(root / ".." / "prefix" / "lib" / "libx.so"), std::nullopt);
    make_program(libexec);
    EXPECT_EQ(find(lib), libexec);
    make_program(beside, false);  // not a program: passed over
    EXPECT_EQ(find(lib), libexec);
    make_program(beside);
    EXPECT_EQ(find(lib), beside);
    // An object known by no absolute path is not trusted, wherever it seems
    // to lie: a name without a path would be looked up in the working
    // directory.
    EXPECT_EQ(find(fs::path()), std::nullopt);
    EXPECT_EQ(find(fs::path("libx.so")), std::nullopt);
    EXPECT_EQ(find(fs::path("prefix") / "lib" / "libx.so"), std::nullopt);
}

TEST(FaustHelper, ThisBuildFindsItsHelper) {
    auto p = helper::program();
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->filename(), helper::kProgramName);
}

TEST(FaustHelper, ProgramsThatCrashTheCompilerOrTheirOwnCodeAreRefusedWithAText) {
    const struct {
        const char* payload;
        const char* text;
    } cases[] = {
        // libfaust folds the constant division with the machine's own.
        {"process = (-2147483647-1) / (-1);", "the program crashed the Faust compiler (signal "},
        // The instance's size wraps in 32 bits; its initialisation writes past it.
        {"process = _ @ 1073741800;", "the program crashed the Faust compiler (signal "},
        {"process = rwtable(1073741840,0.0,0,_,0);", "the program crashed the Faust compiler (signal "},
    };
    for (const auto& c : cases) {
        auto def = compile(c.payload);
        ASSERT_FALSE(def.ok()) << c.payload;
        EXPECT_EQ(def.error().rfind(c.text, 0), 0u) << c.payload << ": " << def.error();
    }
    // The same program with a harmless constant compiles.
    auto def = compile("process = (-2147483647-1) / 2;");
    EXPECT_TRUE(def.ok()) << def.error();
}

TEST(FaustHelper, ShiftsByTheWidthOrMoreCompileAndTheirTrialRuns) {
    // Shifted indices the trial reads and writes at once.
    for (const char* payload : {
             R"(process = rdtable(4, 0.5, int(hslider("i",0,0,1e9,1)) >> 32);)",
             R"(process = rdtable(4, 0.5, int(hslider("i",0,0,1e9,1)) >> 33);)",
             R"(process = rwtable(4, 0.0, int(hslider("w",0,0,1e9,1)) >> 32, 1.0, int(hslider("i",0,0,1e9,1)) >> 32);)",
             R"(process = rdtable(4, 0.5, int(hslider("i",0,0,1e9,1)) << int(hslider("c",40,0,1e9,1)));)",
         }) {
        auto def = compile(payload);
        EXPECT_TRUE(def.ok()) << payload << ": " << def.error();
    }
}

TEST(FaustHelper, AProgramOfManyLibraryVoicesCompilesWithinTheLimit) {
    // The bounds guard reads the program's unoptimised module first, with a
    // processor-time limit of its own: the program's compilation and trial
    // keep the whole of the job's limit. Guard and program take about as
    // long each; on a busy machine together they took most of the limit
    // when it counted both.
    constexpr int kVoices = 48;
    const std::string source =
        "import(\"stdfaust.lib\");\n"
        "voice(i) = os.osc(hslider(\"f%i\", 440, 20, 2000, 1)) * en.adsr(0.01, 0.1, 0.8, 0.2, button(\"g%i\"))"
        " : fi.lowpass(2, 2000);\n"
        "process = par(i, " +
        std::to_string(kVoices) + ", voice(i)) :> _;";
    auto def = compile(source);
    ASSERT_TRUE(def.ok()) << def.error();
    EXPECT_EQ(def->params.size(), 2u * kVoices);
}

TEST(FaustHelper, AnInstanceLargerThanTheBudgetIsRefusedAndOneWithinItPasses) {
    const std::string budget =
        "more than the " + std::to_string(helper::kInstanceBudget) + " bytes (128 MiB) an instance may take";
    // 2^28 delay entries: a line of 2^29 floats, 2 GiB, whose size libfaust
    // cannot even compute; and 2^27 entries: measured, a GiB.
    auto big = compile("process = _ @ 268435456;");
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), "one instance of this program takes " + budget);
    auto measured = compile("process = _ @ 134217728;");
    ASSERT_FALSE(measured.ok());
    EXPECT_EQ(measured.error().rfind("one instance of this program takes 1073", 0), 0u) << measured.error();
    EXPECT_NE(measured.error().find(" bytes, " + budget), std::string::npos) << measured.error();
    // 2^24 entries (64 MiB) fit.
    auto fits = compile("process = _ @ 16777000;");
    ASSERT_TRUE(fits.ok()) << fits.error();
    EXPECT_EQ(fits->inputs, 1u);
    EXPECT_EQ(fits->outputs, 1u);
    // A box graph and a signal graph go the same way.
    auto graph = compile(R"({"op": "delay", "in": ["_", 268435456]})");
    ASSERT_FALSE(graph.ok());
    auto signal = compile(R"({"signals": [{"op": "delay", "in": [{"op": "input", "index": 0}, 268435456]}]})");
    ASSERT_FALSE(signal.ok());
}

// Whether `pid` is a child of this process that has not been reaped.
bool is_our_child(int pid) {
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == 0;
}

TEST(FaustHelper, WhileKeptWarmEachJobTakesTheOldestWaitingChildWhichIsReplacedAndAllEndWithTheLastKeeper) {
    std::vector<int> last;
    {
        helper::KeepWarm warm;
        helper::KeepWarm other;  // the children are kept while either lives
        // Passed, refused and crashed programs each take the oldest child
        // that waited (started by a job before), which then ends and is
        // reaped; each job leaves kSpares waiting, a new one behind the
        // others, judged the same way.
        const struct {
            const char* payload;
            const char* text;  // empty: passes
        } jobs[] = {
            {"process = 0.5 * hslider(\"gain\", 1, 0, 4, 0.01);", ""},
            {"process = _ @ 16777000;", ""},
            {"process = (-2147483647-1) / (-1);", "the program crashed the Faust compiler (signal "},
            {"process = _ @ 134217728;", "one instance of this program takes 1073"},
            {"process = +;", ""},
        };
        std::vector<int> waiting;
        for (const auto& j : jobs) {
            auto def = compile(j.payload);
            if (j.text[0] == '\0') {
                EXPECT_TRUE(def.ok()) << j.payload << ": " << def.error();
            } else {
                ASSERT_FALSE(def.ok()) << j.payload;
                EXPECT_EQ(def.error().rfind(j.text, 0), 0u) << j.payload << ": " << def.error();
            }
            const std::vector<int> now = helper::waiting_children();
            ASSERT_EQ(now.size(), helper::kSpares) << j.payload;
            for (int pid : now) EXPECT_TRUE(is_our_child(pid)) << j.payload << ": " << pid;
            if (!waiting.empty()) {
                EXPECT_FALSE(is_our_child(waiting.front())) << j.payload;
                EXPECT_EQ(errno, ECHILD) << j.payload;
                EXPECT_EQ(std::vector<int>(waiting.begin() + 1, waiting.end()),
                          std::vector<int>(now.begin(), now.end() - 1))
                    << j.payload;
                EXPECT_EQ(std::count(waiting.begin(), waiting.end(), now.back()), 0) << j.payload;
            }
            waiting = now;
        }
        last = waiting;
    }
    // No keeper is left: every waiting child was ended and reaped at once,
    // and the next job starts its own and leaves none.
    EXPECT_TRUE(helper::waiting_children().empty());
    ASSERT_EQ(last.size(), helper::kSpares);
    for (int pid : last) {
        EXPECT_FALSE(is_our_child(pid)) << pid;
        EXPECT_EQ(errno, ECHILD) << pid;
    }
    auto def = compile("process = 1;");
    EXPECT_TRUE(def.ok()) << def.error();
    EXPECT_TRUE(helper::waiting_children().empty());
}

}  // namespace
