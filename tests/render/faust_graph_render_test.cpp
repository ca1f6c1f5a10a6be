// Faust box graphs and signal graphs in offline renders: each small graph
// compiled on the render's thread and played sample by sample against its
// formula, including the operations made from Faust source fragments (cos,
// fmod, round) and widgets grouped by "hgroup".
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "src/render/render.hpp"
#include "tests/support/score_builder.hpp"

using namespace tarnweave;
using osc::Value;
using tw_test::faust_def;
using tw_test::msg;
using tw_test::render_256;

namespace {

// One graph with its controls and its expected output. The payload in json becomes a definition
// named "g"; expect is asked for each sample of the render, so it must answer for every channel
// below channels and for any frame, without relying on earlier calls.
struct Case {
    const char* name;
    // Two root forms occur in this file: a single box node with an "op", or an object whose
    // "signals" array holds one expression per output.
    std::string json;
    std::uint32_t channels;
    // Appended flat to the message, so each label must be followed directly by its value; an empty
    // list leaves every widget at its "init".
    std::vector<Value> controls;  // label, value pairs for /synth_new
    // The expected sample of frame n (counted from 0) on channel c.
    std::function<float(int n, int c)> expect;
};

// Renders one case with its own definition and synth, then compares the whole result. A failed
// ASSERT returns from this function only, so the calling test goes on with its next case and the
// message needs the case's name.
void play(const Case& k) {
    // Node 1000 goes to the head of group 0; the control pairs have to come after these four fixed
    // arguments.
    std::vector<Value> args{std::string("g"), 1000, 0, 0};
    args.insert(args.end(), k.controls.begin(), k.controls.end());
    auto w = render_256({faust_def("g", k.json), msg("/synth_new", args)}, k.channels);
    // Without a minimum of 200 frames, an empty or cut-off render would pass the loop below
    // unchecked.
    ASSERT_GE(w.size(), 200u * k.channels) << k.name;
    for (std::size_t i = 0; i < w.size(); ++i) {
        // Samples are interleaved: with 3 channels, sample 7 is frame 2 on channel 1.
        const int n = static_cast<int>(i / k.channels);
        const int c = static_cast<int>(i % k.channels);
        // The comparison is exact, with no tolerance, so each formula has to work in float and
        // round as the graph does; a double intermediate could differ in the last bit.
        ASSERT_EQ(w[i], k.expect(n, c)) << k.name << ": frame " << n << " channel " << c;
    }
}

// The counter 1, 2, 3, … as a box: 1 : + ~ _.
const std::string kCounter =
    R"({"op": "seq", "in": [1, {"op": "rec", "in": [{"op": "add", "in": ["_", "_"]}, "_"]}]})";

// Boxes leave inputs open as "_" and are wired by "seq", "par" and "split", which is how one
// kCounter feeds several outputs. The counter plays 1 on frame 0, so the rdtable case subtracts 1
// first to make frame 0 read entry 0, the value 10. Controls are set away from their initial
// value: gain 3 gives 1.5, where the initial 1 would give 0.5.
TEST(FaustGraphRender, BoxGraphsPlayTheirFormulas) {
    const Case cases[] = {
        {"constants in parallel",
         R"({"op": "par", "in": [0.25, -0.5, {"op": "int", "value": 2}]})",
         3,
         {},
         [](int, int c) { return c == 0   ? 0.25f
                                 : c == 1 ? -0.5f
                                          : 2.0f; }},
        {"a gain set by label",
         R"({"op": "mul", "in": [0.5, {"op": "hslider", "label": "gain", "init": 1,
            "min": 0, "max": 4, "step": 0.01}]})",
         1,
         {std::string("gain"), 3.0f},
         [](int, int) { return 1.5f; }},
        {"a one-pole filter by + ~ *(0.5)",
         R"({"op": "seq", "in": [1.0, {"op": "rec", "in": [{"op": "add", "in": ["_", "_"]},
            {"op": "mul", "in": ["_", 0.5]}]}]})",
         1,
         {},
         [](int n, int) {
             // Replays the recursion from silence for each frame asked, which keeps the lambda
             // stateless: 1 at frame 0, then 1.5, then 1.75.
             float y = 0.0f;
             for (int i = 0; i <= n; ++i) y = 1.0f + 0.5f * y;
             return y;
         }},
        {"a counter, its sine and a delay by 2",
         R"({"op": "split", "in": [)" + kCounter + R"(, {"op": "par", "in": ["_",
            {"op": "sin", "in": [{"op": "mul", "in": ["_", 0.25]}]}, {"op": "delay", "in": ["_", 2]}]}]})",
         3,
         {},
         [](int n, int c) {
             const float k = static_cast<float>(n + 1);
             // The delayed copy is silent for frames 0 and 1, then starts the count over: frame 2
             // plays 1, frame 3 plays 2.
             return c == 0 ? k : c == 1 ? std::sin(k * 0.25f) : (n < 2 ? 0.0f : static_cast<float>(n - 1));
         }},
        {"cos, fmod and round from fragments, cos twice",
         R"({"op": "split", "in": [)" + kCounter + R"(, {"op": "par", "in": [
            {"op": "cos", "in": [{"op": "mul", "in": ["_", 0.25]}]},
            {"op": "fmod", "in": ["_", 3]},
            {"op": "round", "in": [{"op": "mul", "in": ["_", 0.5]}]},
            {"op": "cos", "in": [{"op": "mul", "in": ["_", 0.5]}]}]}]})",
         4,
         {},
         [](int n, int c) {
             const float k = static_cast<float>(n + 1);
             switch (c) {
                 case 0:
                     return std::cos(k * 0.25f);
                 case 1:
                     return std::fmod(k, 3.0f);
                 case 2:
                     // Halves go away from zero: frame 0 rounds 0.5 to 1 and frame 4 rounds 2.5 to
                     // 3, where rounding to even would give 0 and 2.
                     return std::round(k * 0.5f);
                 default:
                     // A second cosine at another rate shows that two uses of the fragment keep
                     // their own arguments: frame 0 expects cos(0.25) on channel 0 and cos(0.5)
                     // here.
                     return std::cos(k * 0.5f);
             }
         }},
        {"a waveform read through rdtable with its index open",
         R"({"op": "seq", "in": [)" + kCounter + R"(, {"op": "sub", "in": ["_", 1]},
            {"op": "intcast", "in": [{"op": "fmod", "in": ["_", 3]}]},
            {"op": "rdtable", "in": [{"op": "waveform", "values": [10, 20.5, 30]}, "_"]}]})",
         1,
         {},
         [](int n, int) { return n % 3 == 0   ? 10.0f
                                 : n % 3 == 1 ? 20.5f
                                              : 30.0f; }},
        {"select2 and a comparison",
         R"({"op": "split", "in": [)" + kCounter + R"(, {"op": "select2", "in": [
            {"op": "gt", "in": ["_", 4]}, -1, 1]}]})",
         1,
         {},
         [](int n, int) { return n + 1 > 4 ? 1.0f : -1.0f; }},
        {"a faust node and a cut",
         R"({"op": "par", "in": [{"op": "faust", "src": "process = 0.125 + 0.25;"},
            {"op": "seq", "in": [7, "!", 0.75]}]})",
         2,
         {},
         [](int, int c) { return c == 0 ? 0.375f : 0.75f; }},
        {"the sample rate as a foreign constant",
         R"({"op": "fconst", "ctype": "int", "name": "fSamplingFreq", "file": "<math.h>"})",
         1,
         {},
         [](int, int) { return 48000.0f; }},
        // Grouped, equal sliders are two widgets: the first found by label
        // takes the value, the other keeps its initial one.
        {"equal sliders in two groups stay apart",
         R"({"op": "par", "in": [
            {"op": "hgroup", "label": "a", "in": [{"op": "hslider", "label": "gain", "init": 1, "min": 0, "max": 4, "step": 0.01}]},
            {"op": "vgroup", "label": "b", "in": [{"op": "hgroup", "label": "c", "in": [
              {"op": "hslider", "label": "gain", "init": 1, "min": 0, "max": 4, "step": 0.01}]}]}]})",
         2,
         {std::string("gain"), 3.0f},
         [](int, int c) { return c == 0 ? 3.0f : 1.0f; }},
    };
    for (const Case& k : cases) play(k);
}

// Signal expressions have no open inputs to wire, so each one spells out its sources in full and
// the counter's text is pasted in wherever it is needed.
TEST(FaustGraphRender, SignalGraphsPlayTheirFormulas) {
    // "self" is the recursion's own value one frame earlier, zero before the first, so this plays
    // 1, 2, 3 from frame 0.
    const std::string counter = R"({"op": "recursion", "in": [{"op": "add", "in": [{"op": "self"}, 1]}]})";
    const Case cases[] = {
        {"constants per output",
         R"({"signals": [0.5, 1, {"op": "float", "value": -2}]})",
         3,
         {},
         [](int, int c) { return c == 0   ? 0.5f
                                 : c == 1 ? 1.0f
                                          : -2.0f; }},
        {"a gain set by label, through a bargraph",
         R"({"signals": [{"op": "hbargraph", "label": "meter", "min": 0, "max": 4, "in": [{"op": "mul",
            "in": [0.5, {"op": "nentry", "label": "gain", "init": 1, "min": 0, "max": 4, "step": 0.01}]}]}]})",
         1,
         {std::string("gain"), 3.0f},
         [](int, int) { return 1.5f; }},
        {"a counter by recursion, delayed by delay1 and by delay 3",
         R"({"signals": [)" + counter + ", {\"op\": \"delay1\", \"in\": [" + counter +
             R"(]}, {"op": "delay", "in": [)" + counter + R"(, 3]}]})",
         3,
         {},
         [](int n, int c) {
             // The delay in frames of each output: none, one by "delay1", three by "delay".
             const int d = c == 0 ? 0 : c == 1 ? 1 : 3;
             // Silent until the delay has passed, then the count from 1: on channel 2, frame 3
             // gives 3 + 1 - 3 = 1.
             return n < d ? 0.0f : static_cast<float>(n + 1 - d);
         }},
        {"a one-pole filter by recursion",
         R"({"signals": [{"op": "recursion", "in": [{"op": "add", "in": [1.0, {"op": "mul", "in": [{"op": "self"}, 0.5]}]}]}]})",
         1,
         {},
         [](int n, int) {
             // No delay is written in the graph, since "self" already lags by one frame; the
             // values therefore equal those of the box form.
             float y = 0.0f;
             for (int i = 0; i <= n; ++i) y = 1.0f + 0.5f * y;
             return y;
         }},
        {"cos, fmod, rem and select2",
         R"({"signals": [{"op": "cos", "in": [{"op": "mul", "in": [)" + counter + R"(, 0.25]}]},
            {"op": "fmod", "in": [{"op": "floatcast", "in": [)" +
             counter + R"(]}, 3.0]},
            {"op": "rem", "in": [)" +
             counter + R"(, 4]},
            {"op": "select2", "in": [{"op": "gt", "in": [)" +
             counter + R"(, 4]}, -1, 1]}]})",
         4,
         {},
         [](int n, int c) {
             const float k = static_cast<float>(n + 1);
             switch (c) {
                 case 0:
                     return std::cos(k * 0.25f);
                 case 1:
                     return std::fmod(k, 3.0f);
                 case 2:
                     // The remainder is taken on integers and only then converted, giving 1, 2, 3,
                     // 0 from frame 0.
                     return static_cast<float>((n + 1) % 4);
                 default:
                     // The comparison is strict and a false one selects the first value: frame 3
                     // counts 4 and plays -1, frame 4 counts 5 and plays 1.
                     return n + 1 > 4 ? 1.0f : -1.0f;
             }
         }},
        {"a waveform read through rdtable",
         R"({"signals": [{"op": "rdtable", "in": [3, {"op": "waveform", "values": [10, 20.5, 30]},
            {"op": "rem", "in": [{"op": "sub", "in": [)" +
             counter + R"(, 1]}, 3]}]}]})",
         1,
         {},
         [](int n, int) { return n % 3 == 0   ? 10.0f
                                 : n % 3 == 1 ? 20.5f
                                              : 30.0f; }},
    };
    for (const Case& k : cases) play(k);
}

// The order of the nodes matters: the reader is added with action 3 and target 1000, which puts it
// after the writer, so the bus is filled before it is read. Only the reader is heard, because the
// one rendered channel does not include bus 16.
TEST(FaustGraphRender, SignalInputsReadTheInBus) {
    // One synth writes 0.25 to private bus 16; a signal graph after it reads
    // that bus as input 0 and doubles it.
    auto w = render_256(
        {faust_def("src", R"({"signals": [0.25]})"),
         faust_def("dbl", R"({"signals": [{"op": "mul", "in": [{"op": "input", "index": 0}, 2]}]})"),
         msg("/synth_new", {std::string("src"), 1000, 0, 0, std::string("out"), 16.0f}),
         msg("/synth_new", {std::string("dbl"), 1001, 3, 1000, std::string("in"), 16.0f})},
        1);
    ASSERT_GE(w.size(), 200u);
    // Checked from frame 0, so a reader running behind its source would show at the start. The
    // source heard directly would give 0.25, and both together 0.75.
    for (std::size_t i = 0; i < w.size(); ++i) ASSERT_EQ(w[i], 0.5f) << "frame " << i;
}

}  // namespace
