// Faust programs that reach for the host, sent to the real `tarnweave`
// program over UDP on 127.0.0.1:57110: each answered with "/fail" and its
// text, and the server still running afterwards, compiling and quitting
// normally.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/main/program_run.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;

class FaustForeignProgram : public tw_test::StackTest {};

TEST_F(FaustForeignProgram, HostCodeIsRefusedAndTheServerLivesOn) {
    tw_test::ProgramRun run(*stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();

    const struct {
        const char* payload;
        const char* text;
    } refused[] = {
        // Ended the server with status 42.
        {R"(process = ffunction(int _exit(int), <stdlib.h>, "")(42);)",
         "foreign function `_exit` is not allowed (only pure C math functions are)"},
        {R"({"op": "faust", "src": "process = ffunction(int system(int), <math.h>, \"\")(0);"})",
         "foreign function `system` is not allowed (only pure C math functions are)"},
        {R"({"signals": [{"op": "fvar", "ctype": "int", "name": "puts", "file": "<stdio.h>"}]})",
         "at $.signals[0]: foreign variable `int puts` is not allowed (only `int count` is)"},
        // Crashed the server.
        {R"({"signals": [{"op": "input", "index": 2147483647}]})",
         R"(at $.signals[0]: `input` needs an "index" below 128 (a def has at most 128 inputs))"},
    };
    for (const auto& c : refused) {
        auto r = run.client.call(msg("/def_send", "faust", "host", c.payload), 15000ms);
        ASSERT_TRUE(r.has_value()) << c.payload << "\n" << run.log();
        EXPECT_EQ(*r, with_args("/fail", fail_args("/def_send", c.text))) << c.payload;
    }
    auto r = run.client.call(msg("/def_send", "faust", "osc",
                                 R"(import("stdfaust.lib"); process = os.osc(440) : fi.lowpass(2, 1000);)"),
                             15000ms);
    ASSERT_TRUE(r.has_value()) << run.log();
    EXPECT_EQ(*r, with_args("/done", {S("/def_send"), S("faust"), S("osc")}));
    EXPECT_EQ(run.quit(), 0) << run.log();
}

}  // namespace
