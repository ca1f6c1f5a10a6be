// Faust programs that compile but would crash or exhaust the server while
// their synths run, sent to the real `tarnweave` program (live over UDP on
// 127.0.0.1:57110, and offline with "--nrt"): an integer remainder by 0, a
// control set far outside its widget's range on every path that sets one,
// soundfile widgets reading a large buffer, and a table computed once per
// definition that is larger than an instance may take; array indices that
// the program computes outside the range Faust inferred for them (a product
// that wraps, a remainder of a negative value) into a soundfile's parts
// and frames, a short delay line and tables read and written; shifts by
// their operand's width or more. The server answers another client
// afterwards and lives on; the offline render ends normally with the
// samples the program defines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "src/dsp/ring_budget.hpp"
#include "src/faust/helper.hpp"
#include "src/soundfile/wav.hpp"
#include "tests/main/program_run.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/score_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnweave;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;

// Far above what any compile here takes, whatever the machine's load.
constexpr auto kBound = 180000ms;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Integer remainders whose divisor becomes 0 (or -1 under the most negative
// dividend) only after the helper's trial: by a recursion after 1000
// samples, or by a control.
constexpr const char* kRemRecursion = "t = +(1) ~ _; process = 7 % (1000 - t) : float;";
constexpr const char* kRemControl = R"(process = 7 % int(hslider("d",1,-4,4,1)) : float;)";
constexpr const char* kRemMin = R"(process = (-2147483647-1) % int(hslider("d",1,-4,4,1)) : float;)";

// Generated code sized from a widget's range: a delay line, a table index,
// a soundfile part.
constexpr const char* kDelay = R"(process = _ @ (int(hslider("d",0,0,10,1)));)";
constexpr const char* kTable = R"(process = rdtable(16, (+(1) ~ _) : float, int(hslider("i",0,0,15,1)));)";
constexpr const char* kPart = R"(process = (int(hslider("p",0,0,255,1)), 0) : soundfile("0", 1) : !, !, _;)";

class FaustRuntime : public tw_test::StackTest {
  protected:
    void define(tw_test::ProgramRun& run, const std::string& name, const std::string& code) {
        auto r = run.client.call(msg("/def_send", "faust", name, code), kBound);
        ASSERT_TRUE(r.has_value()) << name << "\n" << run.log();
        ASSERT_EQ(*r, with_args("/done", {S("/def_send"), S("faust"), S(name)}))
            << name << ": " << oscserver::debug_args(r->args);
    }
};

bool alive(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// A second client's "/server_status", answered; the synth count it gives.
std::optional<std::int32_t> synths_from_other_client() {
    UdpClient other;
    tw_test::to_program(other);
    auto r = other.call(msg("/server_status"), 20000ms);
    if (!r || r->args.size() < 3) return std::nullopt;
    const auto* n = std::get_if<std::int32_t>(&r->args[2]);
    if (n == nullptr) return std::nullopt;
    return *n;
}

// The server, watched for a while after the hostile requests: it answers
// another client every tenth of a second and keeps `synths` synths.
void expect_serves_on(tw_test::ProgramRun& run, std::int32_t synths) {
    EXPECT_TRUE(run.client.sync(9, kBound).empty()) << run.log();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(alive(run.pid())) << run.log();
        auto n = synths_from_other_client();
        ASSERT_TRUE(n.has_value()) << "no /server_status.reply\n" << run.log();
        EXPECT_EQ(*n, synths);
    }
}

// A field of /proc/<pid>/status in KiB.
std::uint64_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    return 0;
}

// An offline render of `packets` by the real program: its exit status (-1
// when it ended by a signal) and the interleaved samples of its float WAV.
struct Offline {
    int status = -1;
    std::vector<float> samples;
    std::string log;
};

Offline render(const fs::path& dir, const std::vector<osc::Packet>& packets, unsigned channels) {
    const fs::path score = dir / "run.score";
    const fs::path wav = dir / "out.wav";
    tw_test::write_bytes(score.string(), tw_test::score_bytes(packets));
    const pid_t pid =
        tw_test::spawn_with_stack({TW_TARNWEAVE_BIN, "--nrt", score.string(), wav.string(), "--rate", "48000",
                                   "--channels", std::to_string(channels), "--format", "float"},
                                  dir, dir / "nrt-out.txt", dir / "nrt-err.txt");
    Offline o;
    o.status = tw_test::wait_exit(pid);
    o.log = tw_test::read_all(dir / "nrt-err.txt");
    if (o.status != 0) return o;
    auto reader = nrt::WavReader::open(wav.string());
    if (!reader) {
        ADD_FAILURE() << reader.error();
        return o;
    }
    o.samples.resize(reader->total_samples());
    auto n = reader->read(o.samples);
    if (!n) ADD_FAILURE() << n.error();
    return o;
}

osc::Message synth(const char* def, std::int32_t id, std::vector<osc::Value> controls) {
    std::vector<osc::Value> args{std::string(def), id, std::int32_t{1}, std::int32_t{0}};
    args.insert(args.end(), controls.begin(), controls.end());
    return tw_test::msg("/synth_new", std::move(args));
}

// The remainder C++ (and the guarded code) gives, with 0 for a divisor of 0.
float rem(std::int64_t a, std::int64_t b) {
    return b == 0 ? 0.0f : static_cast<float>(a % b);
}

TEST_F(FaustRuntime, AnIntegerRemainderByZeroGivesZeroAndTheServerGoesOn) {
    tw_test::ProgramRun run(*stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    define(run, "rem_recursion", kRemRecursion);
    define(run, "rem_control", kRemControl);
    define(run, "rem_min", kRemMin);
    // The first traps 1000 samples in, the others at once.
    run.client.send(msg("/synth_new", "rem_recursion", 1000, 0, 0));
    run.client.send(msg("/synth_new", "rem_control", 1001, 0, 0, "d", 0.0f));
    run.client.send(msg("/synth_new", "rem_min", 1002, 0, 0, "d", -1.0f));
    expect_serves_on(run, 3);
    EXPECT_EQ(run.quit(), 0) << run.log();
}

TEST(FaustRuntimeOffline, AnIntegerRemainderByZeroRendersZeroAndTheSynthGoesOn) {
    tw_test::TempDir dir;
    const double kSwitch = 0.025;  // 1200 frames
    const Offline o = render(
        dir.path(),
        {tw_test::at(
             0, {tw_test::faust_def("rem_recursion", kRemRecursion),
                 tw_test::faust_def("rem_control", kRemControl), tw_test::faust_def("rem_min", kRemMin)}),
         tw_test::at(0, {synth("rem_recursion", 1000, {std::string("out"), 0.0f}),
                         synth("rem_control", 1001, {std::string("out"), 1.0f, std::string("d"), 0.0f}),
                         synth("rem_min", 1002, {std::string("out"), 2.0f, std::string("d"), -1.0f})}),
         tw_test::at(kSwitch, {tw_test::msg("/node_set", {1001, std::string("d"), 3.0f}),
                               tw_test::msg("/node_set", {1002, std::string("d"), 3.0f})}),
         tw_test::at(0.05, {})},
        3);
    ASSERT_EQ(o.status, 0) << o.log;
    ASSERT_EQ(o.samples.size(), 2400u * 3);
    const std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    for (std::size_t k = 0; k < 2400; ++k) {
        const bool switched = k >= 1200;
        // The recursion counts 1, 2, ... from the first sample.
        ASSERT_EQ(o.samples[k * 3], rem(7, 1000 - static_cast<std::int64_t>(k + 1))) << k;
        ASSERT_EQ(o.samples[k * 3 + 1], switched ? rem(7, 3) : 0.0f) << k;
        ASSERT_EQ(o.samples[k * 3 + 2], switched ? rem(kMin, 3) : 0.0f) << k;
    }
}

TEST_F(FaustRuntime, ControlsOutsideTheirWidgetsRangeOnEveryPathAreClamped) {
    tw_test::ProgramRun run(*stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    define(run, "delay", kDelay);
    define(run, "table", kTable);
    define(run, "part", kPart);
    define(run, "huge", "process = 1e9;");
    define(run, "ramp", "process = (+(1) ~ _) : float;");
    // Audio bus `a` minus audio bus `b`, stored in control bus `bus` every block.
    ASSERT_EQ(run.client.call(msg("/def_send", "synth", R"({"name": "diff",
        "controls": [{"name": "a", "default": 0}, {"name": "b", "default": 0}, {"name": "bus", "default": 0}],
        "ugens": [{"kind": "In", "inputs": [{"control": 0}]}, {"kind": "In", "inputs": [{"control": 1}]},
                  {"kind": "Sub", "inputs": [{"ugen": 0}, {"ugen": 1}]},
                  {"kind": "OutCtl", "inputs": [{"control": 2}, {"ugen": 2}]}]})"),
                              kBound),
              with_args("/done", {S("/def_send"), S("synth")}));
    ASSERT_EQ(run.client.call(msg("/buffer_alloc", 0, 4096, 1), kBound),
              with_args("/done", {S("/buffer_alloc"), I(0)}));
    // Every sample 0.75: whatever part the clamped index picks, its first frame.
    ASSERT_EQ(run.client.call(msg("/buffer_gen", 0, "env", 0.75f, 0.75f, 1.0f, 1.0f, 0.0f), kBound),
              with_args("/done", {S("/buffer_gen"), I(0)}));
    // Audio buses: 100 a ramp 1, 2, 3, ... that the delays read; 101 to 107
    // the synths' outputs; 120 silent.
    constexpr std::int32_t kRamp = 100, kSilent = 120;
    // Each path that writes a control, with a value far outside the range.
    run.client.send(msg("/synth_new", "delay", 1000, 0, 0, "d", 100000.0f, "in", kRamp, "out", 101));
    run.client.send(msg("/synth_new", "table", 1001, 0, 0, "out", 102));
    run.client.send(msg("/node_set", 1001, "i", 1e9f));
    run.client.send(msg("/synth_new", "part", 1002, 0, 0, "out", 103));
    run.client.send(msg("/node_setRange", 1002, "p", 1, 1e9f));
    run.client.send(msg("/bus_set", 5, 1e9f));
    run.client.send(msg("/synth_new", "table", 1003, 0, 0, "out", 104));
    run.client.send(msg("/node_map", 1003, "i", 5));
    // The reader first, its writer added before it: audio bus 60 carries 1e9.
    run.client.send(msg("/synth_new", "delay", 1004, 0, 0, "in", kRamp, "out", 105));
    run.client.send(msg("/synth_new", "huge", 1005, 0, 0, "out", 60.0f));
    run.client.send(msg("/node_mapAudio", 1004, "d", 60));
    run.client.send(msg("/synth_new", "delay", 1006, 0, 0, "d", kNaN, "in", kRamp, "out", 106));
    run.client.send(msg("/synth_new", "delay", 1007, 0, 0, "d", -1e30f, "in", kRamp, "out", 107));
    // The ramp at the head, before every delay; the probes at the tail, after
    // every writer. A delay's output is the ramp `d` samples back: the
    // difference is the delay the clamped control gave.
    run.client.send(msg("/synth_new", "ramp", 1008, 0, 0, "out", kRamp));
    struct Probe {
        std::int32_t a, b;
        float want;
        const char* what;
    };
    const Probe probes[] = {
        {kRamp, 101, 10.0f, "delay 1e5 clamped to 10"},
        {102, kSilent, 16.0f, "table index 1e9 (\"/node_set\") clamped to 15: the 16th entry"},
        {103, kSilent, 0.75f, "soundfile part 1e9 (\"/node_setRange\") clamped: frame 0"},
        {104, kSilent, 16.0f, "table index mapped to a control bus holding 1e9, clamped to 15"},
        {kRamp, 105, 10.0f, "delay mapped to an audio bus of 1e9, clamped to 10"},
        {kRamp, 106, 0.0f, "delay NaN: the initial value 0"},
        {kRamp, 107, 0.0f, "delay -1e30 clamped to 0"},
    };
    constexpr std::int32_t kFirstProbeBus = 20;
    for (std::int32_t k = 0; k < static_cast<std::int32_t>(std::size(probes)); ++k) {
        run.client.send(msg("/synth_new", "diff", 1100 + k, 1, 0, "a", probes[k].a, "b", probes[k].b, "bus",
                            kFirstProbeBus + k));
    }
    // The ramp needs ten samples before the delays hold it; poll until every
    // probe shows its value, then compare.
    std::vector<float> got(std::size(probes), kNaN);
    for (int attempt = 0; attempt < 2000; ++attempt) {
        bool all = true;
        for (std::size_t k = 0; k < std::size(probes); ++k) {
            auto r = run.client.call(msg("/bus_get", kFirstProbeBus + static_cast<std::int32_t>(k)), 20000ms);
            ASSERT_TRUE(r && r->address == "/bus_get.reply" && r->args.size() == 2) << run.log();
            const auto* v = std::get_if<float>(&r->args[1]);
            ASSERT_NE(v, nullptr);
            got[k] = *v;
            all = all && got[k] == probes[k].want;
        }
        if (all) break;
        std::this_thread::sleep_for(10ms);
    }
    for (std::size_t k = 0; k < std::size(probes); ++k) EXPECT_EQ(got[k], probes[k].want) << probes[k].what;
    expect_serves_on(run, 9 + static_cast<std::int32_t>(std::size(probes)));
    EXPECT_EQ(run.quit(), 0) << run.log();
}

TEST(FaustRuntimeOffline, ControlsAreClampedToTheirWidgetsRangeANaNGivingTheInitialValue) {
    tw_test::TempDir dir;
    const char* level = R"(process = hslider("x",0.5,0,1,0.01);)";
    const Offline o = render(
        dir.path(),
        {tw_test::at(0, {tw_test::faust_def("level", level), tw_test::faust_def("delay", kDelay)}),
         tw_test::at(
             0, {synth("level", 1000, {std::string("x"), 5.0f}),
                 synth("level", 1001, {std::string("out"), 1.0f, std::string("x"), kNaN}),
                 synth("level", 1002, {std::string("out"), 2.0f, std::string("x"), 0.25f}),
                 synth("delay", 1003,
                       {std::string("d"), 100000.0f, std::string("out"), 20.0f, std::string("in"), 21.0f})}),
         tw_test::at(0.025, {tw_test::msg("/node_set", {1002, std::string("x"), -3.0f})}),
         tw_test::at(0.05, {})},
        3);
    ASSERT_EQ(o.status, 0) << o.log;
    ASSERT_EQ(o.samples.size(), 2400u * 3);
    for (std::size_t k = 0; k < 2400; ++k) {
        ASSERT_EQ(o.samples[k * 3], 1.0f) << k;
        ASSERT_EQ(o.samples[k * 3 + 1], 0.5f) << k;
        ASSERT_EQ(o.samples[k * 3 + 2], k < 1200 ? 0.25f : 0.0f) << k;
    }
}

TEST_F(FaustRuntime, SynthsReadingALargeBufferShareItsSamples) {
    tw_test::ProgramRun run(*stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    // 16 MiB each: one channel of 4 Mi frames, two of 2 Mi.
    constexpr std::int32_t kMonoFrames = 4 << 20, kStereoFrames = 2 << 20;
    ASSERT_EQ(run.client.call(msg("/buffer_alloc", 0, kMonoFrames, 1), kBound),
              with_args("/done", {S("/buffer_alloc"), I(0)}));
    ASSERT_EQ(run.client.call(msg("/buffer_alloc", 1, kStereoFrames, 2), kBound),
              with_args("/done", {S("/buffer_alloc"), I(1)}));
    define(run, "mono",
           R"(process = (0, int(hslider("i",0,0,2000000000,1))) : soundfile("0", 1) : !, !, _;)");
    define(run, "stereo",
           R"(process = (0, int(hslider("i",0,0,2000000000,1))) : soundfile("1", 2) : !, !, _, _;)");
    // The first synth of each; then the resident size is the baseline.
    run.client.send(msg("/synth_new", "mono", 1000, 0, 0, "i", 2e9f));
    run.client.send(msg("/synth_new", "stereo", 1001, 0, 0, "i", 2e9f));
    ASSERT_TRUE(run.client.sync(1, kBound).empty()) << run.log();
    const std::uint64_t before = status_kib(run.pid(), "VmRSS");
    ASSERT_GT(before, 0u);
    constexpr int kMore = 8;
    for (int i = 0; i < kMore; ++i) {
        run.client.send(msg("/synth_new", "mono", 2000 + i, 0, 0, "i", 2e9f));
        run.client.send(msg("/synth_new", "stereo", 3000 + i, 0, 0, "i", 2e9f));
    }
    expect_serves_on(run, 2 + 2 * kMore);
    // A copy per synth would add 16 MiB each (256 MiB here); the synths
    // themselves take a few KiB.
    const std::uint64_t after = status_kib(run.pid(), "VmRSS");
    EXPECT_LT(after, before + 48 * 1024) << before << " KiB before, " << after << " KiB after";
    EXPECT_EQ(run.quit(), 0) << run.log();
}

// A float WAV file of `channels` channels whose sample k of channel c is
// value(k, c).
template <class Value>
void write_wav(const fs::path& path, unsigned channels, std::size_t frames, Value value) {
    auto w = nrt::WavWriter::create(
        path.string(), nrt::WavSpec{channels, 48000, nrt::WavFormat{32, nrt::SampleKind::Float}});
    ASSERT_TRUE(w.ok()) << w.error();
    for (std::size_t k = 0; k < frames; ++k)
        for (unsigned c = 0; c < channels; ++c) ASSERT_TRUE(w->write_sample(value(k, c)).ok());
    ASSERT_TRUE(w->finish().ok());
}

TEST(FaustRuntimeOffline, SoundfilesReadTheBuffersSamplesUpToTheLastFrame) {
    tw_test::TempDir dir;
    write_wav(dir.path() / "mono.wav", 1, 100, [](std::size_t k, unsigned) { return static_cast<float>(k); });
    write_wav(dir.path() / "stereo.wav", 2, 50, [](std::size_t k, unsigned c) {
        return c == 0 ? static_cast<float>(k) : -static_cast<float>(k);
    });
    const char* mono = R"(process = (0, int(hslider("i",0,0,2000000000,1))) : soundfile("0", 1) : !, !, _;)";
    const char* stereo =
        R"(process = (0, int(hslider("i",0,0,2000000000,1))) : soundfile("1", 2) : !, !, _, _;)";
    const Offline o =
        render(dir.path(),
               {tw_test::at(0, {tw_test::msg("/buffer_allocRead", {0, (dir.path() / "mono.wav").string()}),
                                tw_test::msg("/buffer_allocRead", {1, (dir.path() / "stereo.wav").string()}),
                                tw_test::faust_def("mono", mono), tw_test::faust_def("stereo", stereo)}),
                tw_test::at(0, {synth("mono", 1000, {std::string("i"), 7.0f}),
                                synth("mono", 1001, {std::string("out"), 1.0f, std::string("i"), 2e9f}),
                                synth("stereo", 1002, {std::string("out"), 2.0f, std::string("i"), 9.0f}),
                                synth("stereo", 1003, {std::string("out"), 4.0f, std::string("i"), 2e9f})}),
                tw_test::at(0.01, {})},
               6);
    ASSERT_EQ(o.status, 0) << o.log;
    ASSERT_EQ(o.samples.size(), 480u * 6);
    for (std::size_t k = 0; k < 480; ++k) {
        const float* f = &o.samples[k * 6];
        ASSERT_EQ(f[0], 7.0f) << k;
        ASSERT_EQ(f[1], 99.0f) << k;  // the index clamped to the last frame
        ASSERT_EQ(f[2], 9.0f) << k;
        ASSERT_EQ(f[3], -9.0f) << k;
        ASSERT_EQ(f[4], 49.0f) << k;
        ASSERT_EQ(f[5], -49.0f) << k;
    }
}

TEST_F(FaustRuntime, ADefinitionWhoseTablesExceedTheBudgetIsRefused) {
    tw_test::ProgramRun run(*stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    // A small table is no trouble. Its compile also brings in what every
    // compiling server holds (the compiler's libraries), so that what
    // follows is measured from there.
    define(run, "small",
           R"(gen = (+(1) ~ _) : float; process = rdtable(65536, gen, int(hslider("i",0,0,1000,1)));)");
    const std::uint64_t before = status_kib(run.pid(), "VmRSS");
    // 256 MiB computed once per definition, a few bytes per instance.
    const std::string big =
        R"(gen = (+(1) ~ _) : float; process = rdtable(67108864, gen, int(hslider("i",0,0,1000,1)));)";
    for (const char* name : {"big0", "big1", "big2"}) {
        auto r = run.client.call(msg("/def_send", "faust", name, big), kBound);
        ASSERT_TRUE(r.has_value()) << name << "\n" << run.log();
        ASSERT_EQ(r->address, "/fail") << name << ": " << oscserver::debug_args(r->args);
        ASSERT_EQ(r->args.size(), 2u);
        const std::string* text = std::get_if<std::string>(&r->args[1]);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->rfind("this program's code and tables take ", 0), 0u) << *text;
        EXPECT_NE(text->find(" bytes (" + std::to_string(faust::helper::kInstanceBudget >> 20) +
                             " MiB) an instance may take"),
                  std::string::npos)
            << *text;
    }
    // Three would hold 768 MiB.
    EXPECT_LT(status_kib(run.pid(), "VmRSS"), before + 128 * 1024);
    run.client.send(msg("/synth_new", "small", 1000, 0, 0, "i", 5.0f));
    expect_serves_on(run, 1);
    EXPECT_EQ(run.quit(), 0) << run.log();
}

// A delay line of up to 16 Mi samples: one instance takes 64 MiB (and a few
// bytes), within what an instance may take.
constexpr const char* kWide = R"(d = int(hslider("d",1,1,16000000,1)); process = _@d;)";
constexpr std::size_t kWideBytes = std::size_t{64} << 20;
constexpr std::int32_t kWideRequests = 160;
// How many fit in the total of synth memory: the instance takes a few bytes
// more than 64 MiB.
constexpr std::int32_t kWideMost = static_cast<std::int32_t>(dsp::kTotalRingBudgetBytes / kWideBytes);
constexpr std::int32_t kWideLeast =
    static_cast<std::int32_t>(dsp::kTotalRingBudgetBytes / (kWideBytes + 4096));
constexpr const char* kTotalRefusal =
    "Faust instances and delay lines of all synths together would pass the ";

// A second client asking "/server_status" every 20 ms while it lives: the
// longest any answer took (kReplyBound when one never came).
class StatusWatch {
  public:
    StatusWatch()
        : thread_([this] {
              UdpClient other;
              tw_test::to_program(other);
              while (!stop_.load()) {
                  const auto asked = std::chrono::steady_clock::now();
                  other.send(msg("/server_status"));
                  const bool answered =
                      other.recv_until("/server_status.reply", tw_test::kReplyBound).has_value();
                  const auto took = answered ? std::chrono::steady_clock::now() - asked
                                             : std::chrono::steady_clock::duration(tw_test::kReplyBound);
                  worst_ =
                      std::max(worst_.load(), std::chrono::duration_cast<std::chrono::milliseconds>(took));
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~StatusWatch() { stop(); }
    StatusWatch(const StatusWatch&) = delete;
    StatusWatch& operator=(const StatusWatch&) = delete;

    // Stops asking; the longest wait.
    std::chrono::milliseconds stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return worst_.load();
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<std::chrono::milliseconds> worst_{0ms};
    std::thread thread_;
};

// The synth count of "/server_status" on `c` once it is `want`, or the last
// one after kBound of asking (-1 without an answer).
std::int32_t await_synths(const UdpClient& c, std::int32_t want) {
    std::int32_t got = -1;
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < end) {
        auto r = c.call(msg("/server_status"), 20000ms);
        const std::int32_t* n = r && r->args.size() > 2 ? std::get_if<std::int32_t>(&r->args[2]) : nullptr;
        if (n == nullptr) return -1;
        got = *n;
        if (got == want) break;
        std::this_thread::sleep_for(20ms);
    }
    return got;
}

// The program may map at most 6 GiB more than it has mapped now: three
// times the total of synth memory, far below what every instance asked for
// would take without the total.
void cap_memory(pid_t pid) {
    const rlim_t now = static_cast<rlim_t>(status_kib(pid, "VmSize")) * 1024;
    ASSERT_GT(now, 0u);
    const rlimit cap{now + (rlim_t{6} << 30), now + (rlim_t{6} << 30)};
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &cap, nullptr), 0);
}

// "/synth_new" of `kWide` `kWideRequests` times at 50 a second from the
// run's client, then synced: the number made, checking that every other was
// refused for the total.
std::int32_t wide_synths(tw_test::ProgramRun& run, std::int32_t first_id) {
    for (std::int32_t i = 0; i < kWideRequests; ++i) {
        run.client.send(msg("/synth_new", "wide", first_id + i, 0, 0));
        std::this_thread::sleep_for(20ms);
    }
    std::int32_t refused = 0;
    for (const osc::Message& m : run.client.sync(first_id, kBound)) {
        EXPECT_TRUE(tw_test::fails_with(m, "/synth_new", kTotalRefusal));
        ++refused;
    }
    const std::int32_t made = await_synths(run.client, kWideRequests - refused);
    EXPECT_EQ(made, kWideRequests - refused);
    return made;
}

TEST_F(FaustRuntime, InstancesCountInTheTotalOfSynthMemoryAndOtherClientsAreServedMeanwhile) {
    tw_test::ProgramRun run(*stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    define(run, "wide", kWide);
    ASSERT_NO_FATAL_FAILURE(cap_memory(run.pid()));
    std::int32_t made = 0;
    {
        StatusWatch watch;
        made = wide_synths(run, 1000);
        const std::chrono::milliseconds worst = watch.stop();
        // Each instance written whole on the server thread held every
        // other client for seconds.
        EXPECT_LT(worst, tw_test::kServedBound) << "another client waited " << worst.count() << " ms";
    }
    EXPECT_GE(made, kWideLeast);
    EXPECT_LE(made, kWideMost);
    // The synths' memory is given back as they go: as many are made again.
    run.client.send(msg("/group_freeAll", 0));
    ASSERT_EQ(await_synths(run.client, 0), 0) << run.log();
    EXPECT_EQ(wide_synths(run, 2000), made);
    EXPECT_EQ(run.quit(), 0) << run.log();
}

TEST_F(FaustRuntime, QuitAndStopSignalEndTheServerWhileInstancesAreAskedFor) {
    // "/server_quit" waits for the requests before it: making the
    // instances that fit in the total (mapped at once, their pages brought
    // in by a background thread, where the server thread filled every page
    // of every one) and refusing the rest. A stop signal waits for one
    // request, where it waited for a turn's share of them.
    //
    // Ending takes a few hundred milliseconds even on a loaded machine (a
    // sanitizer build's exit, which scans what the process holds, over a
    // second beside busy loops); filling the pages on the server thread
    // took many seconds.
#if defined(__SANITIZE_ADDRESS__)
    constexpr auto kEndBound = 10000ms;
#else
    constexpr auto kEndBound = 4000ms;
#endif
    const struct {
        const char* what;
        int signal;  // 0: "/server_quit"
    } ways[] = {{"/server_quit", 0}, {"SIGTERM", SIGTERM}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        tw_test::TempDir run_dir;
        tw_test::ProgramRun run(*stack, {}, run_dir.path() / "data", run_dir.path());
        ASSERT_TRUE(run.started()) << run.log();
        define(run, "wide", kWide);
        ASSERT_NO_FATAL_FAILURE(cap_memory(run.pid()));
        for (std::int32_t i = 0; i < kWideRequests; ++i)
            run.client.send(msg("/synth_new", "wide", 1000 + i, 0, 0));
        const auto asked = std::chrono::steady_clock::now();
        if (way.signal == 0)
            run.client.send(msg("/server_quit"));
        else
            ASSERT_EQ(::kill(run.pid(), way.signal), 0);
        int status = 0;
        while (::waitpid(run.pid(), &status, WNOHANG) == 0 &&
               std::chrono::steady_clock::now() - asked < tw_test::kReplyBound)
            std::this_thread::sleep_for(5ms);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        EXPECT_LT(took, kEndBound) << "ended " << took.count() << " ms after being asked";
        if (way.signal == 0)
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        else
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == way.signal) << status;
    }
}

// Programs whose index escapes the range Faust inferred once "k" is set
// (the product wraps: the remainder is negative), each with two outputs
// that stay within the sound's peak (1) while every access stays inside
// its array: a soundfile's part, its frame, a short delay line, a table
// read, a table written.
struct Escape {
    const char* name;
    const char* source;
};
const Escape kEscapes[] = {
    {"part", R"(p = hslider("p",0,0,255,1); k = hslider("k",1,0,255,1); t = +(1) ~ _;
process = ((int(p)*16777216 + int(k)) % 256, t % 1000) : soundfile("0", 2) : !, !, _, _;)"},
    {"frame", R"(k = hslider("k",1,0,255,1); t = +(1) ~ _;
process = (0, (t*16777216 + int(k)*65536) % 1000) : soundfile("0", 2) : !, !, _, _;)"},
    {"delay", R"(k = hslider("k",1,0,255,1); t = +(1) ~ _;
process = (t : float : /(2147483648.0)) @ ((t*16777216 + int(k)) % 11) <: _, _;)"},
    {"rdtable", R"(k = hslider("k",1,0,255,1); t = +(1) ~ _;
process = rdtable(16, 0.5, (t*16777216 + int(k)) % 16) <: _, _;)"},
    {"rwtable", R"(k = hslider("k",1,0,255,1); t = +(1) ~ _;
process = rwtable(16, 0.0, (t*16777216 + int(k)) % 16, 0.25, int(k) % 16) <: _, _;)"},
};

TEST_F(FaustRuntime, IndicesComputedOutsideTheirInferredRangeStayInsideTheirArrays) {
    tw_test::ProgramRun run(*stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    ASSERT_EQ(run.client.call(msg("/buffer_alloc", 0, 48000, 2), kBound),
              with_args("/done", {S("/buffer_alloc"), I(0)}));
    for (const Escape& e : kEscapes) define(run, e.name, e.source);
    // Eight synths of each, "k" 1 to 8 (part 128 for the soundfile's part).
    std::int32_t id = 1000;
    for (const Escape& e : kEscapes)
        for (int k = 1; k <= 8; ++k)
            run.client.send(
                e.name == std::string("part")
                    ? msg("/synth_new", e.name, id++, 0, 0, "p", 128.0f, "k", static_cast<float>(k))
                    : msg("/synth_new", e.name, id++, 0, 0, "k", static_cast<float>(k)));
    expect_serves_on(run, 40);
    EXPECT_EQ(run.quit(), 0) << run.log();
}

TEST(FaustRuntimeOffline, IndicesComputedOutsideTheirInferredRangeReadWithinTheSound) {
    tw_test::TempDir dir;
    // Two channels of 1000 frames: a unit sine, and half of it.
    write_wav(dir.path() / "sine.wav", 2, 1000, [](std::size_t k, unsigned c) {
        return static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(k) / 1000.0) / (c + 1.0));
    });
    std::vector<osc::Message> defs{
        tw_test::msg("/buffer_allocRead", {0, (dir.path() / "sine.wav").string()})};
    for (const Escape& e : kEscapes) defs.push_back(tw_test::faust_def(e.name, e.source));
    // Each form with "k" 1, 32 (part -224), 224 (part -32) and 255, on
    // channels of its own; then 235 more synths of the soundfile part
    // summed on the last two.
    const float ks[] = {1.0f, 32.0f, 224.0f, 255.0f};
    constexpr std::size_t kOwn = std::size(kEscapes) * std::size(ks);
    constexpr unsigned kChannels = 2 * kOwn + 2;
    std::vector<osc::Message> synths;
    std::int32_t id = 1000;
    for (const Escape& e : kEscapes) {
        for (float k : ks) {
            std::vector<osc::Value> controls{std::string("out"), static_cast<float>(2 * (id - 1000)),
                                             std::string("k"), k};
            if (e.name == std::string("part")) controls.insert(controls.end(), {std::string("p"), 128.0f});
            synths.push_back(synth(e.name, id, std::move(controls)));
            ++id;
        }
    }
    for (int k = 21; k <= 255; ++k)
        synths.push_back(synth("part", id++,
                               {std::string("out"), static_cast<float>(2 * kOwn), std::string("p"), 128.0f,
                                std::string("k"), static_cast<float>(k)}));
    const Offline o =
        render(dir.path(), {tw_test::at(0, defs), tw_test::at(0, synths), tw_test::at(0.05, {})}, kChannels);
    ASSERT_EQ(o.status, 0) << o.log;
    ASSERT_EQ(o.samples.size(), 2400u * kChannels);
    for (std::size_t k = 0; k < 2400; ++k) {
        for (unsigned c = 0; c < kChannels; ++c) {
            const float v = o.samples[k * kChannels + c];
            // The summed synths each read the sound once.
            const float peak = c < 2 * kOwn ? 1.0f : 235.0f;
            ASSERT_TRUE(std::isfinite(v)) << "frame " << k << " channel " << c;
            ASSERT_LE(std::fabs(v), peak) << "frame " << k << " channel " << c;
        }
    }
}

// Shifts by their operand's width or more, which the processor makes by the
// count's low bits (32 is 0, 33 is 1): a table of 0.5 read at any index so
// shifted reads 0.5; a table written with 1 and read at such indices reads
// 1 where it was written.
constexpr const char* kShift32 = R"(process = rdtable(4, 0.5, int(hslider("i",0,0,1e9,1)) >> 32);)";
constexpr const char* kShift33 = R"(process = rdtable(4, 0.5, int(hslider("i",0,0,1e9,1)) >> 33);)";
constexpr const char* kShiftRw =
    R"(process = rwtable(4, 0.0, int(hslider("w",0,0,1e9,1)) >> 32, 1.0, int(hslider("i",0,0,1e9,1)) >> 32);)";

struct ShiftSynth {
    const char* def;
    float w, i;
    float want;
};
const ShiftSynth kShiftSynths[] = {
    {"shift32", 0, 0, 0.5f},    {"shift32", 0, 3, 0.5f},    {"shift32", 0, 5, 0.5f},   {"shift32", 0, 1e9f, 0.5f},
    {"shift33", 0, 0, 0.5f},    {"shift33", 0, 3, 0.5f},    {"shift33", 0, 5, 0.5f},   {"shift33", 0, 1e9f, 0.5f},
    {"shift_rw", 2, 2, 1.0f},   {"shift_rw", 1, 2, 0.0f},   {"shift_rw", 1e9f, 1e9f, 1.0f},
};

std::vector<osc::Value> shift_controls(const ShiftSynth& s, float out) {
    std::vector<osc::Value> c{std::string("out"), out, std::string("i"), s.i};
    if (s.def == std::string("shift_rw")) c.insert(c.end(), {std::string("w"), s.w});
    return c;
}

TEST_F(FaustRuntime, ShiftsByTheWidthOrMoreShiftByTheCountsLowBits) {
    tw_test::ProgramRun run(*stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    define(run, "shift32", kShift32);
    define(run, "shift33", kShift33);
    define(run, "shift_rw", kShiftRw);
    ASSERT_EQ(run.client.call(msg("/def_send", "synth", R"({"name": "probe",
        "controls": [{"name": "a", "default": 0}, {"name": "bus", "default": 0}],
        "ugens": [{"kind": "In", "inputs": [{"control": 0}]},
                  {"kind": "OutCtl", "inputs": [{"control": 1}, {"ugen": 0}]}]})"),
                              kBound),
              with_args("/done", {S("/def_send"), S("synth")}));
    // Synth k writes audio bus 100 + k; its probe, after it, copies that to
    // control bus 20 + k, which starts at -1.
    constexpr std::int32_t kN = static_cast<std::int32_t>(std::size(kShiftSynths));
    for (std::int32_t k = 0; k < kN; ++k) {
        run.client.send(msg("/bus_set", 20 + k, -1.0f));
        run.client.send(synth(kShiftSynths[k].def, 1000 + k, shift_controls(kShiftSynths[k], 100.0f + k)));
        run.client.send(msg("/synth_new", "probe", 1100 + k, 1, 0, "a", 100 + k, "bus", 20 + k));
    }
    std::vector<float> got(kN, kNaN);
    for (int attempt = 0; attempt < 2000; ++attempt) {
        bool all = true;
        for (std::int32_t k = 0; k < kN; ++k) {
            auto r = run.client.call(msg("/bus_get", 20 + k), 20000ms);
            ASSERT_TRUE(r && r->address == "/bus_get.reply" && r->args.size() == 2) << run.log();
            const auto* v = std::get_if<float>(&r->args[1]);
            ASSERT_NE(v, nullptr);
            got[static_cast<std::size_t>(k)] = *v;
            all = all && *v == kShiftSynths[k].want;
        }
        if (all) break;
        std::this_thread::sleep_for(10ms);
    }
    for (std::int32_t k = 0; k < kN; ++k)
        EXPECT_EQ(got[static_cast<std::size_t>(k)], kShiftSynths[k].want)
            << kShiftSynths[k].def << " w " << kShiftSynths[k].w << " i " << kShiftSynths[k].i;
    expect_serves_on(run, 2 * kN);
    EXPECT_EQ(run.quit(), 0) << run.log();
}

TEST(FaustRuntimeOffline, ShiftsByTheWidthOrMoreRenderTheTablesEntries) {
    tw_test::TempDir dir;
    std::vector<osc::Message> synths;
    constexpr unsigned kChannels = std::size(kShiftSynths);
    for (unsigned k = 0; k < kChannels; ++k)
        synths.push_back(
            synth(kShiftSynths[k].def, static_cast<std::int32_t>(1000 + k),
                  shift_controls(kShiftSynths[k], static_cast<float>(k))));
    const Offline o = render(dir.path(),
                             {tw_test::at(0, {tw_test::faust_def("shift32", kShift32),
                                              tw_test::faust_def("shift33", kShift33),
                                              tw_test::faust_def("shift_rw", kShiftRw)}),
                              tw_test::at(0, synths), tw_test::at(0.05, {})},
                             kChannels);
    ASSERT_EQ(o.status, 0) << o.log;
    ASSERT_EQ(o.samples.size(), 2400u * kChannels) << o.log;
    for (std::size_t f = 0; f < 2400; ++f)
        for (unsigned c = 0; c < kChannels; ++c)
            ASSERT_EQ(o.samples[f * kChannels + c], kShiftSynths[c].want)
                << "frame " << f << ": " << kShiftSynths[c].def << " w " << kShiftSynths[c].w << " i "
                << kShiftSynths[c].i << "\n"
                << o.log;
}

}  // namespace
