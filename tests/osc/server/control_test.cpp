// Server control and queries over a real UDP socket: the notify list, the
// status, configuration and clock reports, the logging switches,
// "/server_cmd" and "/ugen_query".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/dsp/registry.hpp"
#include "src/logging/logging.hpp"
#include "src/logging/test_hooks.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/stderr_capture.hpp"

namespace tarnweave::oscserver {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using osc::Value;

// Checks how the server answers control and query messages by sending real OSC packets to a
// harnessed server and comparing reply addresses and arguments. A request goes out followed by a
// sync, and what arrives before the sync's answer is taken as the complete reply, so extra
// messages are caught as well as missing ones. Each test gets its own harness, built in the
// fixture's constructor, so derived fixtures choose server options there. Node counters, node
// events and the frame clock follow the engine rather than the request, so tests on them wait or
// poll. The logging tests change process-wide state and reset it before and after.
class ServerControl : public ::testing::Test {
  protected:
    // The server is built from these options before a test body runs, so a test that needs other
    // settings uses a derived fixture instead of changing them later.
    explicit ServerControl(HarnessOptions opts = {}) : h(std::move(opts)) {}

    // The sync is sent after the message and from the same client, so its answer marks the end of
    // the replies. Sending from one client and syncing on another would lose that ordering.
    std::vector<osc::Message> exchange(const osc::Message& m, const UdpClient& from) {
        from.send(m);
        return from.sync();
    }
    std::vector<osc::Message> exchange(const osc::Message& m) { return exchange(m, client); }
    // The one reply a message gets.
    osc::Message one(const osc::Message& m, const UdpClient& from) {
        auto r = exchange(m, from);
        // A non-fatal check is required here, because the fatal ASSERT macros cannot be used in a
        // function that returns a value.
        EXPECT_EQ(r.size(), 1u) << m.address;
        // With no reply the caller gets an empty message, so its comparisons fail normally instead
        // of indexing an empty vector. With several replies the first is returned after the
        // failure has been recorded.
        return r.empty() ? osc::Message{} : r[0];
    }
    osc::Message one(const osc::Message& m) { return one(m, client); }

    ServerHarness h;
    // Bound to a member of the harness, so it must stay declared after it: members are initialized
    // in declaration order.
    UdpClient& client = h.client;
};

// ---- "/server_notify" ----------------------------------------------------------------

TEST_F(ServerControl, NotifyRefusesAnythingButAnInt0Or1) {
    // Value and type both matter. The 1 sent as a string, float, 64-bit integer or boolean is
    // refused just like the out-of-range 2 and -1.
    const std::vector<Values> bad = {
        {}, {I(2)}, {I(-1)}, {S("1")}, {F(1.0f)}, {Value(std::int64_t{1})}, {Value(true)}};
    for (const Values& args : bad) {
        auto r = one(with_args("/server_notify", args));
        EXPECT_EQ(r.address, "/fail") << debug_args(args);
        EXPECT_EQ(r.args, fail_args("/server_notify", "expected int argument 0 or 1")) << debug_args(args);
    }
}

TEST_F(ServerControl, NotifyKeepsAnOrderedListWithoutDuplicates) {
    auto other = h.new_client();
    auto third = h.new_client();
    struct Step {
        // Points at a client owned by the test body, which outlives the table.
        const UdpClient* from;
        std::int32_t flag;
        Values reply;
    };
    // The number in a reply is the client's 1-based place in the list. After three registrations
    // the list is client, other, third. Removing the first leaves other, third, so the third
    // client's repeat is answered 2, and the first client then rejoins at the end as 3.
    const std::vector<Step> steps = {
        // Removing a client that was never registered is answered the same.
        {&client, 0, {S("/server_notify")}},
        {&client, 1, {S("/server_notify"), I(1)}},
        {&client, 1, {S("/server_notify"), I(1)}},
        {other.get(), 1, {S("/server_notify"), I(2)}},
        {third.get(), 1, {S("/server_notify"), I(3)}},
        {&client, 0, {S("/server_notify")}},
        // The others keep their order: the third client is now second.
        {third.get(), 1, {S("/server_notify"), I(2)}},
        {&client, 1, {S("/server_notify"), I(3)}},
        {other.get(), 1, {S("/server_notify"), I(1)}},
    };
    // Each step depends on the list left by the ones before it, so the rows cannot be reordered or
    // run alone.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto r = one(msg("/server_notify", steps[i].flag), *steps[i].from);
        EXPECT_EQ(r.address, "/done") << "step " << i;
        EXPECT_EQ(r.args, steps[i].reply) << "step " << i;
    }
}

TEST_F(ServerControl, AClientRegisteredTwiceIsNotifiedOncePerEvent) {
    auto watcher = h.new_client();
    EXPECT_EQ(one(msg("/server_notify", 1), *watcher).args, (Values{S("/server_notify"), I(1)}));
    EXPECT_EQ(one(msg("/server_notify", 1), *watcher).args, (Values{S("/server_notify"), I(1)}));
    client.send(msg("/synth_new", "default", 1000, 0, 0));
    // The event comes from the engine and not as a reply to the watcher, so the test waits for it
    // instead of expecting it at once.
    auto start = watcher->recv_until("/node_start");
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->args.at(0), I(1000));
    // Nothing else: no second copy of the event.
    EXPECT_TRUE(watcher->sync().empty());
    // After "/server_notify" 0 the client hears nothing more.
    EXPECT_EQ(one(msg("/server_notify", 0), *watcher).args, (Values{S("/server_notify")}));
    client.send(msg("/node_free", 1000));
    // Makes sure the server has handled the free before the quiet period starts. The 200 ms then
    // leave time for a late node event, which a sync alone might not wait for.
    client.sync();
    EXPECT_TRUE(watcher->silent(200ms));
}

// ---- "/server_status" ----------------------------------------------------------------------

TEST_F(ServerControl, StatusReportsCountsLoadsRatesAndOverruns) {
    client.send(msg("/synth_new", "default", 1000, 0, 0));
    client.send(msg("/group_new", 2000, 1, 0));
    // The counters follow the engine: wait until it has applied both nodes.
    osc::Message r;
    // Polls for up to 10 s. The size is tested before the indexing, and the last reply is kept, so
    // on a timeout the checks below fail and show the counts actually reported.
    for (const auto give_up = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < give_up;) {
        r = one(msg("/server_status"));
        if (r.args.size() == 10 && r.args[2] == I(1) && r.args[3] == I(2)) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(r.address, "/server_status.reply");
    // Fatal on purpose, since the indexed reads below need all ten arguments.
    ASSERT_EQ(r.args.size(), 10u);
    EXPECT_EQ(r.args[0], I(1));
    EXPECT_EQ(r.args[1], I(6));  // the UGens of "default"
    EXPECT_EQ(r.args[2], I(1));  // synths
    EXPECT_EQ(r.args[3], I(2));  // groups, the root included
    EXPECT_EQ(r.args[4], I(1));  // definitions: "default"
    // The type is checked before the value is read, because std::get throws on a variant that
    // holds another type.
    ASSERT_TRUE(std::holds_alternative<float>(r.args[5]));
    ASSERT_TRUE(std::holds_alternative<float>(r.args[6]));
    EXPECT_GE(std::get<float>(r.args[5]), 0.0f);
    EXPECT_GE(std::get<float>(r.args[6]), 0.0f);
    EXPECT_EQ(r.args[7], D(48000.0));
    EXPECT_EQ(r.args[8], D(48000.0));
    // Overruns: a block that took longer than its own duration. None is
    // expected on an idle machine, but a loaded one (sanitizers, parallel
    // tests) may count a few, so only the type is checked here.
    ASSERT_TRUE(std::holds_alternative<std::int32_t>(r.args[9]));
    EXPECT_GE(std::get<std::int32_t>(r.args[9]), 0);

    // A synth definition sent as JSON counts.
    auto d = exchange(msg("/def_send", "synth",
                          R"({"name": "beep", "ugens": [{"kind": "Sine", "inputs": [{"const": 440}]},)"
                          R"( {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 0}]}]})"));
    // The reply is checked before the count is read, so a rejected definition shows its error text
    // here instead of only a wrong count. Accepted, it takes the definition count from 1 to 2.
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].address, "/done") << debug_args(d[0].args);
    r = one(msg("/server_status"));
    ASSERT_EQ(r.args.size(), 10u);
    EXPECT_EQ(r.args[4], I(2));
}

TEST_F(ServerControl, ReadingTheStatusResetsThePeakLoad) {
    client.send(msg("/synth_new", "default", 1000, 0, 0));
    client.sync();
    // Gives the engine time to run blocks with the synth in place, so that there is load for the
    // first report to take.
    std::this_thread::sleep_for(20ms);
    // With the clock stopped, no block can raise the peak between the two reports. Left running,
    // the second report could show a new, nonzero peak.
    h.pause_clock();
    // Sent only for its side effect of taking the peak, so its contents are ignored.
    one(msg("/server_status"));
    // No block ran since: the peak taken by the first report is gone.
    auto r = one(msg("/server_status"));
    // Resumed before the checks, since a failing ASSERT leaves the test at once and would skip
    // this call.
    h.resume_clock();
    ASSERT_EQ(r.args.size(), 10u);
    // An exact comparison is fine here, because a cleared peak is exactly zero and not a measured
    // value.
    EXPECT_EQ(r.args[6], F(0.0f));
}

// ---- "/server_query" -----------------------------------------------------------------------

TEST_F(ServerControl, QueryReportsTheEngineConfiguration) {
    auto r = one(msg("/server_query"));
    EXPECT_EQ(r.address, "/server_query.reply");
    // The harness: 2 outputs, 16 audio and 64 control buses, 48 kHz, limits
    // 256 nodes, 16 buffers, 64 children, 32 inputs; no shared memory, so no
    // taps; the default frame limit of 16 MiB.
    EXPECT_EQ(r.args, (Values{I(16), I(64), I(2), I(64), D(48000.0), D(48000.0), I(0), I(256), I(16), I(64),
                              I(32), I(0), I(0), I(16777216)}));
}

// The buses, outputs and sample rate differ from the harness defaults, so a reply that merely
// repeated the defaults would not pass.
HarnessOptions with_max_frame(std::uint64_t n) {
    HarnessOptions o;
    o.outputs = 4;
    o.audio_buses = 8;
    o.control_buses = 12;
    o.sample_rate = 44100.0f;
    // The limit is captured by value, because the callback is run after this function has returned
    // and its parameter is gone.
    o.configure = [n](OscServer& s) { s.set_max_frame(n); };
    return o;
}

class HugeFrames : public ServerControl {
  protected:
    // The cast comes before the shift: shifting a plain 32-bit int by 40 bits would be undefined.
    // The result, 2^40 bytes, is 1024 times the 1 GiB cap.
    HugeFrames() : ServerControl(with_max_frame(std::uint64_t{1} << 40)) {}
};
class TinyFrames : public ServerControl {
  protected:
    // 1000 bytes is below the smallest limit the server accepts, so this fixture exercises the
    // lower bound.
    TinyFrames() : ServerControl(with_max_frame(1000)) {}
};

// A ceiling past the largest settable one (1 GiB) is cut to it.
TEST_F(HugeFrames, QueryReportsTheCappedFrameLimit) {
    auto r = one(msg("/server_query"));
    ASSERT_EQ(r.args.size(), 14u);
    EXPECT_EQ(r.args[0], I(8));
    EXPECT_EQ(r.args[1], I(12));
    EXPECT_EQ(r.args[2], I(4));
    EXPECT_EQ(r.args[4], D(44100.0));
    // 2^30 still fits the signed 32-bit integer of the reply, whereas the requested 2^40 would
    // not.
    EXPECT_EQ(r.args[13], I(1073741824));
}

TEST_F(TinyFrames, QueryReportsTheRaisedFrameLimit) {
    auto r = one(msg("/server_query"));
    ASSERT_EQ(r.args.size(), 14u);
    // The requested 1000 is raised to 64 × 1024.
    EXPECT_EQ(r.args[13], I(65536));
}

// ---- "/clock_query" ------------------------------------------------------------------------

TEST_F(ServerControl, ClockQueryAnswersFramesRateAndTheTimeNow) {
    // Before the first block the frame count could still be zero, which would fail the check that
    // it is positive.
    ASSERT_TRUE(h.wait_blocks(1)) << "the engine clock never ran";
    // Wall-clock seconds taken before and after the request bracket the server's own reading, so
    // the test holds even when a second boundary falls in between.
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    auto a = one(msg("/clock_query"));
    const auto after = static_cast<std::uint64_t>(std::time(nullptr));
    EXPECT_EQ(a.address, "/clock_query.reply");
    ASSERT_EQ(a.args.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(a.args[0]));
    EXPECT_EQ(a.args[1], D(48000.0));
    ASSERT_TRUE(std::holds_alternative<osc::TimeTag>(a.args[2]));
    const std::int64_t frames = std::get<std::int64_t>(a.args[0]);
    EXPECT_GT(frames, 0);
    // Frames are counted in whole blocks of 64, so a remainder would mean a count taken partway
    // through a block.
    EXPECT_EQ(frames % 64, 0);
    const osc::TimeTag tag = std::get<osc::TimeTag>(a.args[2]);
    // OSC time tags count seconds from 1900 and std::time counts from 1970; the constant is the
    // difference, 25567 days of 86400 seconds. The sums are made in 64 bits so that they cannot
    // wrap.
    EXPECT_GE(std::uint64_t{tag.seconds}, before + 2208988800u);
    EXPECT_LE(std::uint64_t{tag.seconds}, after + 2208988800u);

    // The engine clock moves on.
    ASSERT_TRUE(h.wait_blocks(h.blocks() + 2));
    auto b = one(msg("/clock_query"));
    ASSERT_EQ(b.args.size(), 3u);
    EXPECT_GT(std::get<std::int64_t>(b.args[0]), frames);
    // Compares seconds and fraction together. Equality is allowed for the time tag, while the
    // frame count must strictly grow.
    EXPECT_GE(std::get<osc::TimeTag>(b.args[2]).bits(), tag.bits());
}

// ---- "/server_cmd" ---------------------------------------------------------------------------

TEST_F(ServerControl, ServerCmdAnswersPingAndRefusesOtherWords) {
    struct Case {
        Values args;
        const char* reply;
        Values payload;
    };
    // Arguments after "ping" are ignored and not echoed. An empty word counts as an unknown
    // command, not as a missing argument. In the quoting case the word has five characters, a"b\c,
    // and the reply puts a backslash before both the quote and the backslash.
    const std::vector<Case> cases = {
        {{S("ping")}, "/done", {S("/server_cmd"), S("ping")}},
        {{S("ping"), I(5)}, "/done", {S("/server_cmd"), S("ping")}},
        {{S("pong")}, "/fail", fail_args("/server_cmd", "unknown server command \"pong\"")},
        {{S("")}, "/fail", fail_args("/server_cmd", "unknown server command \"\"")},
        {{S("a\"b\\c")}, "/fail", fail_args("/server_cmd", "unknown server command \"a\\\"b\\\\c\"")},
        {{}, "/fail", fail_args("/server_cmd", "expected a string as argument 1, message ended")},
        {{I(1)}, "/fail", fail_args("/server_cmd", "expected a string as argument 1, got an integer")},
    };
    for (const Case& c : cases) {
        auto r = one(with_args("/server_cmd", c.args));
        EXPECT_EQ(r.address, c.reply) << debug_args(c.args);
        EXPECT_EQ(r.args, c.payload) << debug_args(c.args);
    }
}

// ---- logging switches -------------------------------------------------------------------------

using tw_test::StderrCapture;

TEST_F(ServerControl, VerbosityAndDumpOscAnswerWithoutAnInstalledLogger) {
    struct Case {
        const char* address;
        Values args;
        const char* reply;
        Values payload;
    };
    // The two commands differ in strictness: the dump switch accepts a missing argument or a
    // float, while verbosity takes only a 32-bit integer or a string. An integer far out of range,
    // such as -100, is still accepted. The expected text for the bad directive is taken from the
    // parser itself, so rewording it there does not break this row.
    const std::vector<Case> cases = {
        {"/server_dumpOsc", {}, "/done", {S("/server_dumpOsc")}},
        {"/server_dumpOsc", {I(1)}, "/done", {S("/server_dumpOsc")}},
        {"/server_dumpOsc", {I(0)}, "/done", {S("/server_dumpOsc")}},
        {"/server_dumpOsc", {F(1.0f)}, "/done", {S("/server_dumpOsc")}},
        {"/server_verbosity", {I(2)}, "/done", {S("/server_verbosity")}},
        {"/server_verbosity", {I(-100)}, "/done", {S("/server_verbosity")}},
        {"/server_verbosity", {S("warn,tarnweave=debug")}, "/done", {S("/server_verbosity")}},
        {"/server_verbosity",
         {},
         "/fail",
         fail_args("/server_verbosity", "expected an int level or a string filter directive")},
        {"/server_verbosity",
         {F(1.0f)},
         "/fail",
         fail_args("/server_verbosity", "expected an int level or a string filter directive")},
        {"/server_verbosity",
         {Value(std::int64_t{1})},
         "/fail",
         fail_args("/server_verbosity", "expected an int level or a string filter directive")},
        // A directive that does not parse: the parser's own text.
        {"/server_verbosity",
         {S("tarnweave=loud")},
         "/fail",
         fail_args("/server_verbosity", logging::parse_directive("tarnweave=loud").error())},
    };
    for (const Case& c : cases) {
        auto r = one(with_args(c.address, c.args));
        EXPECT_EQ(r.address, c.reply) << c.address << " " << debug_args(c.args);
        EXPECT_EQ(r.args, c.payload) << c.address << " " << debug_args(c.args);
    }
}

TEST_F(ServerControl, DumpOscShowsIncomingMessagesWhileOn) {
    // The logger is shared by the whole process, so anything left by an earlier test is cleared
    // before this one installs its own.
    logging::reset_for_tests();
    // Started before the logger is installed, so that everything it writes is captured.
    StderrCapture capture;
    logging::init(0);

    // The three probes carry different numbers, 11, 22 and 33, so the log shows which of them was
    // sent before, during and after the dump.
    client.send(msg("/bus_get", 11));
    // Each probe is synced before the switch changes, so it is handled under the setting it is
    // meant to test.
    client.sync(1);
    EXPECT_EQ(one(msg("/server_dumpOsc", 1)).args, (Values{S("/server_dumpOsc")}));
    client.send(msg("/bus_get", 22));
    client.sync(2);
    // Only saved here and checked at the end, because a fatal check at this point would skip
    // finishing the capture and resetting the logger.
    const auto live_on = logging::live_directive();
    EXPECT_EQ(one(msg("/server_dumpOsc", 0)).args, (Values{S("/server_dumpOsc")}));
    client.send(msg("/bus_get", 33));
    client.sync(3);
    const auto live_off = logging::live_directive();
    const std::string text = capture.finish();
    // Reset before the checks, so a failing one cannot leave this logger installed for later
    // tests.
    logging::reset_for_tests();

    EXPECT_EQ(text.find("/bus_get [11]"), std::string::npos) << text;
    EXPECT_NE(text.find("/bus_get [22]"), std::string::npos) << text;
    EXPECT_EQ(text.find("/bus_get [33]"), std::string::npos) << text;
    ASSERT_TRUE(live_on.has_value());
    ASSERT_TRUE(live_off.has_value());
    // The dump adds a trace rule for the OSC module on top of the base directive. Turning it off
    // removes that rule and leaves the base as it was.
    EXPECT_EQ(*live_on, "warn,tarnweave=warn,tarnweave::osc=trace");
    EXPECT_EQ(*live_off, "warn,tarnweave=warn");
}

TEST_F(ServerControl, VerbosityReplacesTheBaseDirective) {
    logging::reset_for_tests();
    StderrCapture capture;  // the levels set here let the traffic through
    logging::init(0);
    struct Case {
        Values args;
        std::string directive;
    };
    // An integer sets only the level of the tarnweave part and keeps the general "warn", while a
    // string replaces the whole directive. The order of the rows matters: the log checks at the
    // end rely on -1 arriving while trace is in force and on 0 arriving just after the string
    // directive.
    const std::vector<Case> cases = {
        {{I(1)}, "warn,tarnweave=info"},   {{I(3)}, "warn,tarnweave=trace"},
        {{I(-1)}, "warn,tarnweave=error"}, {{S("error,tarnweave::osc=debug")}, "error,tarnweave::osc=debug"},
        {{I(0)}, "warn,tarnweave=warn"},
    };
    for (const Case& c : cases) {
        auto r = one(with_args("/server_verbosity", c.args));
        EXPECT_EQ(r.address, "/done") << debug_args(c.args);
        // If no directive is live this compares an empty string, so the case fails with a readable
        // difference.
        EXPECT_EQ(logging::live_directive().value_or(""), c.directive) << debug_args(c.args);
    }
    // A refused directive changes nothing.
    auto r = one(msg("/server_verbosity", "tarnweave=loud"));
    EXPECT_EQ(r.address, "/fail");
    // Still the directive from the last accepted case, level 0.
    EXPECT_EQ(logging::live_directive().value_or(""), "warn,tarnweave=warn");
    const std::string text = capture.finish();
    logging::reset_for_tests();
    // While "-vvv" was in force the traffic was traced.
    EXPECT_NE(text.find("/server_verbosity [-1]"), std::string::npos) << text;
    // Not under "error,tarnweave::osc=debug", which came next.
    EXPECT_EQ(text.find("/server_verbosity [0]"), std::string::npos) << text;
}

// ---- "/ugen_query" ---------------------------------------------------------------------------

TEST_F(ServerControl, UgenQueryDescribesNamedKindsInTheOrderGiven) {
    // An unknown name still gets a reply with all ten fixed fields: the name as asked, zeros and
    // empty strings. A client can thus read either kind of reply the same way.
    const Values unknown = {S("Nope"), I(0), S(""), S(""), S(""), S(""), I(0), S(""), S(""), I(0)};
    // Ten fixed fields come first, the tenth being the number of listed inputs, followed by a name
    // and default for each. Sine lists one input, freq at 440, which makes 12 values.
    const Values sine = {S("Sine"), I(1),  S("ar"), S("kr,ar"), S("normal"), S(""),
                         I(0),      S(""), S(""),   I(1),       S("freq"),   F(440.0f)};
    // Serves as both request and answer: the first value of each row is the name sent, and the
    // whole row is the reply expected for it. A new row therefore needs no other change.
    const std::vector<Values> expected = {
        sine,
        {S("DiskIn"), I(1), S("ar"), S("ar"), S("normal"), S(""), I(1), S(""), S(""), I(1), S("chan"),
         F(0.0f)},
        {S("LocalOut"), I(2), S("ar"), S("ar"), S("local_out"), S(""), I(0), S(""), S(""), I(2), S("channel"),
         F(0.0f), S("signal"), F(0.0f)},
        // Variadic: -1, and only the named inputs.
        {S("Dseq"), I(-1), S("dr"), S("dr"), S("normal"), S(""), I(0), S(""), S(""), I(1), S("repeats"),
         F(0.0f)},
        {S("In"), I(1), S("ar"), S("ar"), S("normal"), S("read"), I(0), S(""), S(""), I(1), S("bus"),
         F(0.0f)},
        {S("Out"), I(2), S("ar"), S("ar"), S("normal"), S("write"), I(0), S(""), S(""), I(2), S("bus"),
         F(0.0f), S("signal"), F(0.0f)},
        {S("ReplaceOut"), I(2), S("ar"), S("ar"), S("normal"), S("read_write"), I(0), S(""), S(""), I(2),
         S("bus"), F(0.0f), S("signal"), F(0.0f)},
        {S("BinaryOpUGen"), I(2), S("ar"), S("kr,ar"), S("normal"), S(""), I(0), S("binary"), S(""), I(2),
         S("a"), F(0.0f), S("b"), F(0.0f)},
        {S("UnaryOpUGen"), I(1), S("ar"), S("kr,ar"), S("normal"), S(""), I(0), S("unary"), S(""), I(1),
         S("a"), F(0.0f)},
        {S("FFT"), I(2), S("kr"), S("kr"), S("spectral"), S(""), I(0), S(""), S("source"), I(2), S("source"),
         F(0.0f), S("active"), F(1.0f)},
        {S("IFFT"), I(1), S("ar"), S("ar"), S("spectral"), S(""), I(0), S(""), S("sink"), I(1), S("chain"),
         F(0.0f)},
        {S("PV_MagMul"), I(2), S("kr"), S("kr"), S("spectral"), S(""), I(0), S(""), S("filter2"), I(2),
         S("chain_a"), F(0.0f), S("chain_b"), F(0.0f)},
        {S("Duty"), I(4), S("ar"), S("kr,ar"), S("demand_driver"), S(""), I(0), S(""), S(""), I(4), S("dur"),
         F(1.0f), S("reset"), F(0.0f), S("level"), F(1.0f), S("done_action"), F(0.0f)},
        {S("BufFrames"), I(1), S("ar"), S("ir,kr,ar"), S("normal"), S(""), I(0), S(""), S(""), I(1),
         S("bufnum"), F(0.0f)},
        unknown,
        // Exact match only, and repeats are answered again.
        {S("sine"), I(0), S(""), S(""), S(""), S(""), I(0), S(""), S(""), I(0)},
        sine,
    };
    osc::Message m;
    m.address = "/ugen_query";
    for (const Values& e : expected) m.args.push_back(e[0]);
    auto r = exchange(m);
    // One reply for each name asked, plus the closing "/done".
    ASSERT_EQ(r.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r[i].address, "/ugen_query.reply");
        EXPECT_EQ(r[i].args, expected[i]) << "got " << debug_args(r[i].args);
    }
    EXPECT_EQ(r.back().address, "/done");
    EXPECT_EQ(r.back().args, (Values{S("/ugen_query")}));
}

TEST_F(ServerControl, UgenQueryWithoutNamesDescribesTheWholeRegistryInOrder) {
    // Built from the registry itself, family by family, which is the order the replies must
    // follow.
    std::vector<std::string> names;
    for (const auto& family : dsp::registry::families())
        for (const auto& d : family.ugens) names.emplace_back(d.name);
    // The fixed total guards against kinds vanishing from both the registry and the replies, which
    // the comparison alone would not notice. It has to be updated whenever a kind is added or
    // removed.
    ASSERT_EQ(names.size(), 147u);

    client.send(msg("/ugen_query"));
    std::vector<osc::Message> r;
    // Runs one past the last name to take the "/done" as well: 147 descriptions and 1 closing
    // message, 148 in all.
    for (std::size_t i = 0; i <= names.size(); ++i) {
        auto m = client.recv();
        // Fatal, so the test stops at the first missing reply instead of waiting for each of the
        // rest.
        ASSERT_TRUE(m.has_value()) << "reply " << i;
        r.push_back(std::move(*m));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(r[i].address, "/ugen_query.reply") << i;
        ASSERT_GE(r[i].args.size(), 10u) << names[i];
        EXPECT_EQ(r[i].args[0], S(names[i]));
        // The input count matches the listed (name, default) pairs.
        const auto n = std::get<std::int32_t>(r[i].args[9]);
        // For example, Duty lists 4 inputs, so its reply has 10 + 2 × 4 = 18 values.
        EXPECT_EQ(r[i].args.size(), 10u + 2u * static_cast<std::size_t>(n)) << names[i];
    }
    EXPECT_EQ(r.back().address, "/done");
    EXPECT_EQ(r.back().args, (Values{S("/ugen_query")}));
    // Nothing may follow the "/done", such as a kind described twice.
    EXPECT_TRUE(client.sync().empty());
}

// The valid "Sine" before the bad argument gets no description either, so the arguments must all
// be checked before the first reply goes out. The position in the error text counts from 1.
TEST_F(ServerControl, UgenQueryWithANonStringSendsOnlyTheFail) {
    auto r = exchange(msg("/ugen_query", "Sine", 3, "Out"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].address, "/fail");
    EXPECT_EQ(r[0].args, fail_args("/ugen_query", "expected a string as argument 2, got an integer"));
}

}  // namespace
}  // namespace tarnweave::oscserver
