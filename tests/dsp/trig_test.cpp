/*
 * Checks the trigger, hold, counter, timer, decay, silence and node-control UGens by rendering
 * short signals through them and comparing the result with hand-worked tables, closed formulas or
 * small reference models. A UGen is built by name, driven at the audio rate in calls of a chosen
 * block size or at the control rate with one value per call, and its output, done code and done
 * flag are then read. A UGen keeps its state between calls, so a test that reuses one instance
 * depends on the order of its renders. The later tests compare the fast paths (rise scanning, held
 * inputs, batched decays) bit for bit with plain frame-by-frame results.
 */
#include "src/dsp/trig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "src/dsp/registry.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;
namespace registry = tarnweave::dsp::registry;

constexpr float kSr = 48000.0f;
// 48000 / 64 = 750 calls per second, so a duration of 0.1 s is 75 control-rate steps.
constexpr float kKrRate = kSr / 64.0f;  // one value per 64-frame call
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

using Signal = std::vector<float>;

// The UGens of this family built here (SampleRate and Rand live elsewhere).
const std::string_view kBuilt[] = {
    "Trig",       "Trig1",      "TDelay",        "Latch",    "Gate",      "Schmidt", "ToggleFF",
    "SetResetFF", "PulseCount", "PulseDivider",  "Stepper",  "Timer",     "Sweep",   "Changed",
    "Decay",      "Decay2",     "DetectSilence", "FreeSelf", "PauseSelf", "Done",    "FreeSelfWhenDone"};

// Builds a UGen the way a synth does: through its registry entry.
std::unique_ptr<UGen> make(std::string_view name) {
    auto ugen = tw_test::build_pure(name, BuildCtx{777});
    // ADD_FAILURE rather than ASSERT, because a fatal gtest assertion can only be used in a
    // function returning void. The caller still receives the null pointer and has to cope with it.
    if (!ugen) ADD_FAILURE() << "no constructor for " << name;
    return ugen;
}

// Renders a whole signal through `ugen` in calls of `block` frames at the
// audio rate. Each input is either one value (held for every call) or a
// signal as long as the output.
Signal render(UGen& ugen, const std::vector<Signal>& inputs, std::size_t total, std::size_t block = 64,
              float rate = kSr) {
    return tw_test::render_blocks(ugen, inputs, total, block, rate, kSr, -12345.0f);
}

Signal render(std::string_view name, const std::vector<Signal>& inputs, std::size_t total,
              std::size_t block = 64, float rate = kSr) {
    auto ugen = make(name);
    // An unknown name gives an empty signal. The comparison helpers check sizes before they index,
    // so such a result is reported there as a size failure.
    if (!ugen) return {};
    return render(*ugen, inputs, total, block, rate);
}

// Control rate: one output value per call; `inputs` give one value per call.
Signal render_kr(UGen& ugen, const std::vector<Signal>& inputs, std::size_t calls) {
    // The fill is a value the tests don't expect, so an output that process leaves unwritten shows
    // up as a mismatch instead of passing as a zero.
    Signal out(calls, -12345.0f);
    for (std::size_t c = 0; c < calls; ++c) {
        std::vector<InputSlice> slices;
        // A one-element input stays at index 0 for every call, while a longer one moves on by one
        // element per call and so needs at least `calls` values. Each slice is one value wide and
        // only points into `inputs`.
        for (const Signal& in : inputs) slices.push_back(InputSlice(in.data() + (in.size() == 1 ? 0 : c), 1));
        ProcessCtx ctx;
        // The context still says 64 frames although the output has room for one value. The step
        // length comes from `rate`, which is 750 here, while `sample_rate` stays at 48000.
        ctx.frames = 64;
        ctx.rate = kKrRate;
        ctx.sample_rate = kSr;
        ugen.process(ctx, slices, Output(out.data() + c, 1));
    }
    return out;
}

using tw_test::same;

std::string show(const Signal& s) {
    std::string t;
    for (float v : s) t += std::to_string(v) + " ";
    return t;
}

// Compares only the first expected.size() frames, so the actual signal may be longer but not
// shorter. The fatal size check leaves this helper alone, and the calling test goes on. Frame
// mismatches are not fatal, so a single run lists each wrong frame along with both signals.
void expect_signal(const Signal& actual, const Signal& expected, std::string_view what) {
    ASSERT_GE(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(same(actual[i], expected[i]))
            << what << " frame " << i << ": got " << actual[i] << " want " << expected[i] << "\n  got  "
            << show(Signal(actual.begin(), actual.begin() + expected.size())) << "\n  want "
            << show(expected);
}

// A signal of `n` zeros with `value` at the given frames.
Signal pulses(std::size_t n, std::initializer_list<std::size_t> at, float value = 1.0f) {
    Signal s(n, 0.0f);
    // Positions are not range-checked: each must be below `n`.
    for (std::size_t i : at) s[i] = value;
    return s;
}

// The duration in seconds that gives exactly `frames` at the audio rate.
float dur_frames(int frames) {
    // The quotient is rounded to float, so multiplying it by the rate again may miss the whole
    // number slightly. The pulse length is rounded to the nearest frame, which absorbs that error.
    return static_cast<float>(frames) / kSr;
}

// ---- construction -----------------------------------------------------------------

TEST(TrigBuild, EveryRowOfThisFamilyBuildsAndDrawsNoSeed) {
    // Each name has to resolve in the registry, add no latency and not be a reply UGen. The null
    // check is fatal because the lines after it dereference the pointer.
    for (std::string_view name : kBuilt) {
        auto ugen = make(name);
        ASSERT_NE(ugen, nullptr) << name;
        EXPECT_EQ(ugen->latency(), 0u) << name;
        EXPECT_FALSE(ugen->is_reply()) << name;
    }
}

// Several names share one class: Gate is a Hold, Sweep an Elapsed and Decay2 a Decay. Each
// temporary lives until its comparison is finished. A failed build gives a null pointer, and
// dynamic_cast of null is null, so the expectation fails instead of crashing.
TEST(TrigBuild, RowsBuildTheirTypes) {
    EXPECT_NE(dynamic_cast<trig::TrigPulse*>(make("TDelay").get()), nullptr);
    EXPECT_NE(dynamic_cast<trig::Hold*>(make("Gate").get()), nullptr);
    EXPECT_NE(dynamic_cast<trig::Stepper*>(make("Stepper").get()), nullptr);
    EXPECT_NE(dynamic_cast<trig::Elapsed*>(make("Sweep").get()), nullptr);
    EXPECT_NE(dynamic_cast<trig::Decay*>(make("Decay2").get()), nullptr);
    EXPECT_NE(dynamic_cast<trig::DetectSilence*>(make("DetectSilence").get()), nullptr);
    EXPECT_NE(dynamic_cast<nodectl::SelfControl*>(make("PauseSelf").get()), nullptr);
    EXPECT_NE(dynamic_cast<nodectl::WhenDone*>(make("FreeSelfWhenDone").get()), nullptr);
}

// ---- the family's rendering, one table ----------------------------------------------

struct Case {
    std::string_view what;
    std::string_view name;
    std::vector<Signal> inputs;  // one value, or one per frame
    Signal expected;             // the first frames of the output
    std::size_t block = 64;      // frames per call
};

Signal seq(std::initializer_list<float> v) {
    return Signal(v);
}

// Each row lists its inputs in the UGen's own order and the output worked out by hand. The rows
// rest on one trigger rule: a rise needs the previous value <= 0 and the current one > 0, with the
// previous value starting at 0. A positive first frame therefore fires. A NaN fails both
// comparisons, so it neither fires nor lets the frame after it fire.
TEST(TrigRender, TableOfCases) {
    // Three frames include the trigger frame for Trig, so a rise at frame 1 is high on frames 1, 2
    // and 3. For TDelay they are the distance to the pulse, so a trigger at frame 1 gives its
    // single 1 at frame 4.
    const float d3 = dur_frames(3);
    // Worked rows: a Stepper with step 3 in 0..7 goes 0, 3, 6, then 9 - 8 = 1. PulseDivider with
    // div 4 and start 2.5 begins at 3, so the first trigger reaches 4 and pulses. Changed halves
    // the difference and needs it strictly above the threshold: 0.4 to 1.0 gives 0.3 > 0.25, while
    // 1.0 to 0.5 gives exactly 0.25 and stays 0. After a reset the two counters differ: a trigger
    // still held high counts on the next frame in Stepper, but not in PulseCount.
    const std::vector<Case> cases = {
        // Pulse shapers.
        {"Trig holds the trigger value for N frames",
         "Trig",
         {seq({0, 0.5f, 0.5f, 0, 0, 0, 0}), {d3}},
         seq({0, 0.5f, 0.5f, 0.5f, 0, 0, 0})},
        {"Trig1 holds 1", "Trig1", {seq({0, 0.5f, 0.5f, 0, 0, 0, 0}), {d3}}, seq({0, 1, 1, 1, 0, 0, 0})},
        {"Trig restarts with the new level",
         "Trig",
         {seq({1, 1, 0, 2, 0, 0, 0, 0}), {d3}},
         seq({1, 1, 1, 2, 2, 2, 0, 0})},
        {"Trig with dur 0 gives one frame", "Trig", {seq({0, 0.7f, 0.7f, 0}), {0.0f}}, seq({0, 0.7f, 0, 0})},
        {"Trig with negative dur gives one frame", "Trig1", {seq({0.2f, 0, 0}), {-1.0f}}, seq({1, 0, 0})},
        {"Trig with NaN dur gives one frame", "Trig1", {seq({0.2f, 0, 0}), {kNaN}}, seq({1, 0, 0})},
        {"Trig: a NaN neither fires nor lets the next frame fire",
         "Trig1",
         {seq({kNaN, 1, 0, 1, 0}), {0.0f}},
         seq({0, 0, 0, 1, 0})},
        {"Trig: a rise from a negative value fires",
         "Trig",
         {seq({0, -1, 0.25f, 0.25f, 0}), {d3}},
         seq({0, 0, 0.25f, 0.25f, 0.25f})},
        {"TDelay gives one 1 N frames after the trigger",
         "TDelay",
         {pulses(8, {1}), {d3}},
         seq({0, 0, 0, 0, 1, 0, 0, 0})},
        {"TDelay with dur 0 fires the next frame", "TDelay", {pulses(4, {0}), {0.0f}}, seq({0, 1, 0, 0})},
        {"TDelay ignores triggers while pending",
         "TDelay",
         {pulses(9, {0, 2}), {d3}},
         seq({0, 0, 0, 1, 0, 0, 0, 0, 0})},
        {"TDelay: a trigger on the expiry frame starts the next delay",
         "TDelay",
         {pulses(8, {0, 3}), {d3}},
         seq({0, 0, 0, 1, 0, 0, 1, 0})},

        // Sample and hold.
        {"Latch captures on the rising edge",
         "Latch",
         {seq({1, 2, 3, 4, 5, 6, 7}), seq({0, 1, 1, 0, 0, 1, 0})},
         seq({0, 2, 2, 2, 2, 6, 6})},
        {"Gate follows while trig is positive",
         "Gate",
         {seq({1, 2, 3, 4, 5, 6, 7}), seq({0, 1, 1, 0, 0, 1, 0})},
         seq({0, 2, 3, 3, 3, 6, 6})},
        {"Latch fires on the first frame", "Latch", {seq({9, 8, 7}), {1.0f}}, seq({9, 9, 9})},
        {"Gate with a constant open trig passes the signal",
         "Gate",
         {seq({9, 8, 7}), {1.0f}},
         seq({9, 8, 7})},

        // Schmidt.
        {"Schmidt switches at hi and lo",
         "Schmidt",
         {seq({0, 0.5f, 0.9f, 0.5f, 0.1f, 0.5f, 0.8f, 0.81f, 0.2f, 0.19f}), {0.2f}, {0.8f}},
         seq({0, 0, 1, 1, 0, 0, 0, 1, 1, 0})},

        // Flip-flops.
        {"ToggleFF flips on rising edges",
         "ToggleFF",
         {seq({1, 0, 1, 1, 0, 1, 0})},
         seq({1, 1, 0, 0, 0, 1, 1})},
        {"SetResetFF sets and resets",
         "SetResetFF",
         {seq({1, 0, 0, 0, 1, 1, 0}), seq({0, 0, 1, 0, 0, 0, 0})},
         seq({1, 1, 0, 0, 1, 1, 1})},
        {"SetResetFF: reset wins on a shared frame",
         "SetResetFF",
         {seq({0, 1, 0, 1}), seq({0, 1, 0, 0})},
         seq({0, 0, 0, 1})},

        // Counters.
        {"PulseCount counts and resets",
         "PulseCount",
         {seq({1, 0, 1, 0, 1, 0}), seq({0, 0, 0, 1, 0, 0})},
         seq({1, 1, 2, 0, 1, 1})},
        {"PulseCount: trig and reset on one frame give 0",
         "PulseCount",
         {seq({1, 0, 1, 0, 1}), seq({0, 0, 1, 0, 0})},
         seq({1, 1, 0, 0, 1})},
        {"PulseCount: a trig held through a reset is not counted again",
         "PulseCount",
         {seq({1, 1, 1, 0}), seq({1, 0, 0, 0})},
         seq({0, 0, 0, 0})},
        {"PulseDivider div 2 start 0",
         "PulseDivider",
         {seq({1, 0, 1, 0, 1, 0, 1, 0}), {2.0f}, {0.0f}},
         seq({0, 0, 1, 0, 0, 0, 1, 0})},
        {"PulseDivider div 2 start 1",
         "PulseDivider",
         {seq({1, 0, 1, 0, 1, 0, 1, 0}), {2.0f}, {1.0f}},
         seq({1, 0, 0, 0, 1, 0, 0, 0})},
        {"PulseDivider div 0 pulses on every trigger",
         "PulseDivider",
         {seq({1, 0, 1, 0}), {0.0f}, {0.0f}},
         seq({1, 0, 1, 0})},
        {"PulseDivider div -3 pulses on every trigger",
         "PulseDivider",
         {seq({1, 0, 1, 0}), {-3.0f}, {0.0f}},
         seq({1, 0, 1, 0})},
        {"PulseDivider div 3.9 truncates to 3",
         "PulseDivider",
         {seq({1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}), {3.9f}, {0.0f}},
         seq({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1})},
        {"PulseDivider start rounds half up",
         "PulseDivider",
         {seq({1, 0, 1, 0}), {4.0f}, {2.5f}},
         seq({1, 0, 0, 0})},
        {"PulseDivider start NaN counts from 0",
         "PulseDivider",
         {seq({1, 0, 1, 0}), {2.0f}, {kNaN}},
         seq({0, 0, 1, 0})},
        {"Stepper with step 3 wraps in 0..7",
         "Stepper",
         {seq({0, 1, 0, 1, 0, 1, 0, 1}), {0.0f}, {0.0f}, {7.0f}, {3.0f}, {0.0f}},
         seq({0, 3, 3, 6, 6, 1, 1, 4})},
        {"Stepper defaults count 0..7 and wrap",
         "Stepper",
         {seq({0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}),
          {0.0f},
          {0.0f},
          {7.0f},
          {1.0f},
          {0.0f}},
         seq({0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 0, 0, 1})},
        {"Stepper with step -1 from 0 goes to 7",
         "Stepper",
         {seq({0, 1, 0, 1}), {0.0f}, {0.0f}, {7.0f}, {-1.0f}, {0.0f}},
         seq({0, 7, 7, 6})},
        {"Stepper with max below min stays at min",
         "Stepper",
         {seq({0, 1, 0, 1}), {0.0f}, {5.0f}, {2.0f}, {1.0f}, {0.0f}},
         seq({5, 5, 5, 5})},
        {"Stepper starts at resetval wrapped",
         "Stepper",
         {{0.0f}, {0.0f}, {0.0f}, {7.0f}, {1.0f}, {10.0f}},
         seq({2, 2})},
        {"Stepper: reset wins and a still-high trig counts next frame",
         "Stepper",
         {seq({1, 0, 1, 1, 0}), seq({0, 0, 1, 0, 0}), {0.0f}, {7.0f}, {1.0f}, {0.0f}},
         seq({1, 1, 0, 1, 1})},
        {"Stepper: a negative range counts too",
         "Stepper",
         {seq({1, 0, 1, 0, 1}), {0.0f}, {-3.0f}, {-1.0f}, {1.0f}, {0.0f}},
         seq({-2, -2, -1, -1, -3})},

        // Change detection.
        {"Changed with threshold 0.25",
         "Changed",
         {seq({0, 0.4f, 0.4f, 1.0f, 1.0f, 0.5f, 0.5f, -0.1f}), {0.25f}},
         seq({0, 0, 0, 1, 0, 0, 0, 1})},
        {"Changed by default reports any change",
         "Changed",
         {seq({0, 0, 1e-6f, 1e-6f, -1})},
         seq({0, 0, 1, 0, 1})},
        {"Changed against the initial 0", "Changed", {seq({3, 3})}, seq({1, 0})},

        // Node control.
        {"FreeSelf passes its input", "FreeSelf", {seq({0, -1, 0.5f, 2})}, seq({0, -1, 0.5f, 2})},
        {"PauseSelf broadcasts a single value", "PauseSelf", {{0.25f}}, seq({0.25f, 0.25f, 0.25f})},
        {"FreeSelfWhenDone passes its input", "FreeSelfWhenDone", {seq({1, 2, -3})}, seq({1, 2, -3})},
        {"Done without a finished source outputs 0", "Done", {seq({1, 2, 3})}, seq({0, 0, 0})},
    };
    for (const Case& c : cases) {
        // No row is longer than 18 frames, so 64 runs it in a single call, 1 puts a call boundary
        // between every two frames, and 3 places boundaries inside pulses. Each render builds a
        // new UGen, so nothing leaks from one row or block size to the next.
        for (std::size_t block : {std::size_t{64}, std::size_t{1}, std::size_t{3}}) {
            // The same output whatever the call boundaries: state carries over.
            const Signal out = render(c.name, c.inputs, c.expected.size(), block);
            expect_signal(out, c.expected, std::string(c.what) + " (calls of " + std::to_string(block) + ")");
        }
    }
}

// ---- pulse shapers at length ----------------------------------------------------------

TEST(TrigPulse, LongPulseSpansCalls) {
    // The pulse covers frames 10 to 109 and so crosses the call boundary at frame 64. The
    // remaining length has to survive from one call to the next.
    const Signal out = render("Trig1", {pulses(300, {10}), {dur_frames(100)}}, 300);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], (i >= 10 && i < 110) ? 1.0f : 0.0f) << i;
}

// The length is the product plus 0.5, truncated, then raised to at least one frame. So 2.4 becomes
// 2.9 and gives 2, 2.6 becomes 3.1 and gives 3, and 0.49 becomes 0.99, which truncates to 0 and is
// lifted to 1.
TEST(TrigPulse, DurationRoundsToNearestFrame) {
    // 2.4 frames -> 2, 2.6 frames -> 3.
    for (const auto& [frames, want] : {std::pair{2.4f, 2}, std::pair{2.6f, 3}, std::pair{0.49f, 1}}) {
        const Signal out = render("Trig1", {pulses(8, {0}), {frames / kSr}}, 8);
        const auto count = std::count(out.begin(), out.end(), 1.0f);
        EXPECT_EQ(count, want) << frames;
    }
}

TEST(TrigPulse, TDelayAtLength) {
    // The trigger at frame 5 and a delay of 400 frames put the only pulse at frame 405, several
    // calls of 64 frames later.
    const Signal out = render("TDelay", {pulses(500, {5}), {dur_frames(400)}}, 500);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i == 405 ? 1.0f : 0.0f) << i;
}

TEST(TrigPulse, HugeDurationSaturatesAndStaysHigh) {
    // 1e30 s times 48000 is far beyond a 64-bit integer, and converting such a float directly is
    // undefined. The count has to saturate, which leaves the pulse high for all 200 frames.
    const Signal out = render("Trig1", {pulses(200, {0}), {1e30f}}, 200);
    for (float v : out) EXPECT_EQ(v, 1.0f);
}

TEST(TrigPulse, ControlRateTriggersOnceAndCountsBlocks) {
    // At kr one frame is one block: dur of 2 blocks gives two values of 1.
    auto trig = make("Trig1");
    // The duration is 2 / 750 s, which at 750 steps per second is two calls. The trigger stays at
    // 1, so the previous value is positive from the second call on and the pulse is not started
    // again.
    const Signal out = render_kr(*trig, {{1.0f}, {2.0f / kKrRate}}, 6);
    expect_signal(out, seq({1, 1, 0, 0, 0, 0}), "kr Trig1 with a constant positive signal");
}

// ---- Timer and Sweep ----------------------------------------------------------------

TEST(Elapsed, TimerReportsThePeriodBetweenCrossings) {
    // Rises from -1 to 1 at frames 100 and 200 (falling in between).
    Signal trig(300, -1.0f);
    // A step from -1 to 1 passes zero halfway, so a crossing at frame 100 is counted as 100.5 and
    // the one at frame 200 as 200.5. The first period, measured from 0, is 100.5 frames. In the
    // second the two halves cancel, leaving 100.
    for (std::size_t i = 100; i < 150; ++i) trig[i] = 1.0f;
    for (std::size_t i = 200; i < 250; ++i) trig[i] = 1.0f;
    const Signal out = render("Timer", {trig}, 300);
    for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    // The first period counts from construction, at sub-frame precision.
    EXPECT_FLOAT_EQ(out[100], static_cast<float>(100.5 / 48000.0));
    // The output changes only at a crossing and holds the last period in between, even when the
    // trigger falls.
    EXPECT_EQ(out[199], out[100]);
    EXPECT_FLOAT_EQ(out[200], static_cast<float>(100.0 / 48000.0));
    EXPECT_EQ(out[299], out[200]);
}

TEST(Elapsed, TimerInterpolatesTheCrossing) {
    // -1 -> 3 crosses a quarter into the frame; 0 -> 1 exactly at the frame.
    Signal trig(200, 0.0f);
    trig[50] = -1.0f;
    trig[51] = 3.0f;   // fraction 0.25
    trig[151] = 1.0f;  // from 0: fraction 0
    const Signal out = render("Timer", {trig}, 200);
    EXPECT_FLOAT_EQ(out[151], static_cast<float>((100.0 - 0.25) / 48000.0));
}

// Each frame outputs the sum before adding its own increment of 2 / 48000, which is why frame 0
// reads 0 and frame 99 holds 99 increments. The restart at frame 100 makes frame 199 equal to
// frame 99.
TEST(Elapsed, SweepRampsAndRestarts) {
    const Signal out = render("Sweep", {pulses(200, {100}), {2.0f}}, 200);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[99], static_cast<float>(99.0 * 2.0 / 48000.0));
    EXPECT_EQ(out[100], 0.0f);  // a 0 -> 1 crossing lands on the frame
    EXPECT_FLOAT_EQ(out[199], static_cast<float>(99.0 * 2.0 / 48000.0));
}

// The value after a restart is the crossing fraction times one increment, not zero: -1 to 1 gives
// half an increment at frame 10, and frame 11 adds a whole one.
TEST(Elapsed, SweepStartsAtTheInterpolatedFraction) {
    Signal trig(20, -1.0f);
    trig[10] = 1.0f;  // fraction 0.5
    const Signal out = render("Sweep", {trig, {1.0f}}, 20);
    EXPECT_FLOAT_EQ(out[10], static_cast<float>(0.5 / 48000.0));
    EXPECT_FLOAT_EQ(out[11], static_cast<float>(1.5 / 48000.0));
}

TEST(Elapsed, SweepFollowsAnAudioRateRate) {
    Signal rate(10);
    // Frame i adds i * 4800 / 48000 = 0.1 * i, so the outputs begin 0, 0, 0.1, 0.3, 0.6. In the
    // expected formula k - 1 wraps round for k = 0, but the product with 0 is still 0.
    for (std::size_t i = 0; i < rate.size(); ++i) rate[i] = static_cast<float>(i) * 4800.0f;
    const Signal out = render("Sweep", {{0.0f}, rate}, 10);
    // out[k] = sum of rate[j] / 48000 for j < k = 0.1 * k(k-1)/2.
    for (std::size_t k = 0; k < 10; ++k)
        EXPECT_FLOAT_EQ(out[k], static_cast<float>(0.1 * static_cast<double>(k * (k - 1) / 2))) << k;
}

TEST(Elapsed, NaNTriggerCountsAsACrossing) {
    // Unlike the shared rule, a NaN restarts the sweep and the next frame may cross again.
    const Signal out = render("Sweep", {seq({0, 0, 0, kNaN, 1, 0}), {48000.0f}}, 6);
    expect_signal(out, seq({0, 1, 2, 0, 0, 1}), "Sweep with a NaN trigger");
}

TEST(Elapsed, ControlRateCountsCallsAtTheControlRate) {
    auto sweep = make("Sweep");
    // With a rate of 1 the output is elapsed seconds. Each call adds 1 / 750, the same as 64 /
    // 48000.
    const Signal out = render_kr(*sweep, {{0.0f}, {1.0f}}, 4);
    for (std::size_t c = 0; c < 4; ++c)
        EXPECT_FLOAT_EQ(out[c], static_cast<float>(static_cast<double>(c) * 64.0 / 48000.0));
}

// ---- Decay --------------------------------------------------------------------------

TEST(Decay, ImpulseFallsSixtyDecibelsInDecayTime) {
    // One sample more than a second, so that index 48000 lies exactly one decay time after the
    // impulse. By then the level is 0.001, which is -60 dB. Each step shrinks the value by about
    // 0.014 percent, well above float resolution, so the strict decrease checked below holds at
    // each frame.
    const Signal out = render("Decay", {pulses(48001, {0}), {1.0f}}, 48001);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_NEAR(out[48000], 0.001f, 1e-7f);
    for (std::size_t i = 1; i < out.size(); ++i) ASSERT_LT(out[i], out[i - 1]) << i;
}

// The filter state is kept in double and narrowed to float only for the output. The loop has to
// use the same operations in the same order as the UGen, because a regrouped expression could
// round differently and break the exact comparison.
TEST(Decay, MatchesTheDoublePrecisionRecurrenceBitForBit) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Signal x(500), t(500);
    for (auto& v : x) v = dist(gen);
    // Times run from 0.001 to about 1 s and are always positive, so the pass-through case for zero
    // or negative times does not come up here.
    for (auto& v : t) v = 0.001f + std::fabs(dist(gen));
    const Signal constant = render("Decay", {x, {0.05f}}, 500);
    const Signal varying = render("Decay", {x, t}, 500);
    const Signal two = render("Decay2", {x, {0.003f}, t}, 500);
    // `y` models Decay with a held time and `w` with a time per frame. `z1` and `z2` are the decay
    // and attack filters of Decay2, whose output is their difference.
    double y = 0.0, z1 = 0.0, z2 = 0.0, w = 0.0;
    // The time is widened from the float 0.003f, not written as the double 0.003. Inputs arrive as
    // floats, and the two constants differ in their low bits, which would change the coefficient.
    const double ca = std::exp(-6.907755278982137 / (48000.0 * static_cast<double>(0.003f)));
    for (std::size_t i = 0; i < 500; ++i) {
        y = y * std::exp(-6.907755278982137 / (48000.0 * static_cast<double>(0.05f))) + x[i];
        w = w * std::exp(-6.907755278982137 / (48000.0 * static_cast<double>(t[i]))) + x[i];
        z1 = z1 * std::exp(-6.907755278982137 / (48000.0 * static_cast<double>(t[i]))) + x[i];
        z2 = z2 * ca + x[i];
        ASSERT_TRUE(same(constant[i], static_cast<float>(y))) << i;
        ASSERT_TRUE(same(varying[i], static_cast<float>(w))) << i;
        ASSERT_TRUE(same(two[i], static_cast<float>(z1 - z2))) << i;
    }
}

// A time that is zero, negative or NaN gives the coefficient 0, so the state keeps nothing and the
// output is the input frame. Without that case a time of 0 would divide by zero in the exponent.
TEST(Decay, NonPositiveOrNaNTimePassesTheSignal) {
    for (float t : {0.0f, -1.0f, kNaN}) {
        const Signal out = render("Decay", {seq({1, 0, 2, 0}), {t}}, 4);
        expect_signal(out, seq({1, 0, 2, 0}), "Decay with time " + std::to_string(t));
    }
    // Takes the rate first and the time second; a zero in either place gives the coefficient 0.
    EXPECT_EQ(trig::Decay::coefficient(0.0, 1.0), 0.0);
    EXPECT_EQ(trig::Decay::coefficient(48000.0, 0.0), 0.0);
}

TEST(Decay, Decay2RisesThenFalls) {
    // The output is a slow decay minus a fast one, both fed with the same impulse, so it starts at
    // 1 - 1 = 0. For 0.01 s and 1 s the formula puts the peak near ln(100) / (0.01439 - 0.00014),
    // about frame 323, well inside the bounds checked below.
    const Signal out = render("Decay2", {pulses(48000, {0}), {0.01f}, {1.0f}}, 48000);
    EXPECT_EQ(out[0], 0.0f);  // both filters start at the impulse
    const auto peak = std::max_element(out.begin(), out.end()) - out.begin();
    EXPECT_GT(peak, 100);
    EXPECT_LT(peak, 1000);
    for (std::ptrdiff_t i = 1; i <= peak; ++i) ASSERT_GE(out[i], out[i - 1]) << i;
    for (std::size_t i = static_cast<std::size_t>(peak) + 1; i < out.size(); ++i)
        ASSERT_LE(out[i], out[i - 1]);
}

// With an attack time of 0 the attack filter is the input itself, so Decay2 gives the decayed
// signal minus the input. Decay2 subtracts in double while this test subtracts rounded floats, so
// the comparison allows a small tolerance instead of asking for equal bits.
TEST(Decay, Decay2WithZeroAttackIsDecayWithoutTheInput) {
    const Signal x = pulses(100, {0, 40});
    const Signal d = render("Decay", {x, {0.001f}}, 100);
    const Signal d2 = render("Decay2", {x, {0.0f}, {0.001f}}, 100);
    for (std::size_t i = 0; i < 100; ++i) EXPECT_NEAR(d2[i], d[i] - x[i], 1e-7f) << i;
}

TEST(Decay, ControlRateUsesTheControlRate) {
    auto decay = make("Decay");
    const Signal out = render_kr(*decay, {seq({1, 0, 0}), {1.0f}}, 3);
    // The coefficient uses 750 steps per second. After the impulse the state is 1, then c, then c
    // * c, the same products as the UGen makes, so exact equality can be asked. With 48000 here
    // the decay would be 64 times too slow.
    const double c = std::exp(-6.907755278982137 / (750.0 * 1.0));
    EXPECT_TRUE(same(out[1], static_cast<float>(c)));
    EXPECT_TRUE(same(out[2], static_cast<float>(c * c)));
}

// ---- Stepper wrap -------------------------------------------------------------------

TEST(Stepper, WrapTable) {
    // Both bounds are inclusive, so min..max holds max - min + 1 values.
    struct W {
        std::int64_t v, min, max, want;
    };
    // Worked rows: -9 in 0..7 is -9 + 16 = 7, and 23 is 23 - 16 = 7. A max below min always gives
    // min. For kI64Min in -1..1 the range has 3 values and -2^63 leaves 1 modulo 3. The last rows
    // matter because max - min + 1 no longer fits a signed 64-bit integer there, so the size of
    // the range can't be computed the plain way. Over the full range a value has to come back
    // unchanged.
    for (const W& w :
         {W{8, 0, 7, 0}, W{-1, 0, 7, 7}, W{-9, 0, 7, 7}, W{23, 0, 7, 7}, W{5, 5, 5, 5}, W{100, 5, 5, 5},
          W{3, 5, 2, 5}, W{kI64Max, 0, 9, kI64Max % 10}, W{kI64Min, -1, 1, 1},
          // The largest range the signed remainder handles: 2^63 - 1 values.
          W{-1, 0, kI64Max - 1, kI64Max - 1}, W{kI64Max, 0, kI64Max - 1, 0},
          // Ranges of 2^63 values or more.
          W{kI64Max, kI64Min, kI64Max, kI64Max}, W{-5, kI64Min, kI64Max, -5}, W{-1, 0, kI64Max, kI64Max}}) {
        EXPECT_EQ(trig::Stepper::wrap(w.v, w.min, w.max), w.want) << w.v << " in " << w.min << ".." << w.max;
    }
}

TEST(Stepper, SaturatesHugeAndNaNInputs) {
    // NaN bounds are 0; a huge step wraps in i64 and still lands in range.
    const Signal a = render("Stepper", {seq({0, 1}), {0.0f}, {kNaN}, {kNaN}, {1.0f}, {0.0f}}, 2);
    expect_signal(a, seq({0, 0}), "NaN bounds");
    const Signal b = render("Stepper", {seq({0, 1, 0, 1}), {0.0f}, {0.0f}, {7.0f}, {1e30f}, {0.0f}}, 4);
    // Only the range is checked, because the exact value depends on how the saturated step wraps
    // round.
    for (float v : b) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 7.0f);
    }
    // Infinite bounds saturate to the ends of the 64-bit range and the NaN resetval counts as 0,
    // so the steps run 0, 1 with no wrap.
    const Signal c = render("Stepper", {seq({0, 1}), {0.0f}, {-kInf}, {kInf}, {1.0f}, {kNaN}}, 2);
    expect_signal(c, seq({0, 1}), "infinite bounds");
}

// ---- DetectSilence ------------------------------------------------------------------

TEST(DetectSilence, DefaultsNeed4800SilentFramesAtTheAudioRate) {
    auto ds = make("DetectSilence");
    Signal out(64);
    const Signal sig(64, 0.0001f);  // equal to amp: silent
    // 0.1 s at 48000 Hz is 4800 frames, exactly 75 calls of 64. The same UGen is used throughout
    // so that its silence count adds up. The checks before the last call prove that neither flag,
    // code nor output comes early.
    for (int call = 1; call <= 75; ++call) {
        out = render(*ds, {sig, {0.0001f}, {0.1f}, {2.0f}}, 64);
        if (call < 75) {
            ASSERT_FALSE(ds->is_done()) << call;
            ASSERT_EQ(ds->done(), 0) << call;
            ASSERT_EQ(std::count(out.begin(), out.end(), 1.0f), 0) << call;
        }
    }
    EXPECT_TRUE(ds->is_done());
    EXPECT_EQ(ds->done(), 2);
    // The output turns to 1 on the frame that completes the count, not the one after it, so only
    // the very last frame is 1.
    expect_signal(Signal(out.end() - 2, out.end()), seq({0, 1}), "the 4800th silent frame");
}

TEST(DetectSilence, TimeZeroReportsAtTheFirstSilentFrame) {
    auto ds = make("DetectSilence");
    // The silent frame 2 reports at once, but the loud frame 3 takes the output back to 0. The
    // done flag follows the end of the call, so it is false even though silence was found within
    // it.
    const Signal out = render(*ds, {seq({1, 1, 0, 0.5f}), {0.0001f}, {0.0f}, {0.0f}}, 4);
    expect_signal(out, seq({0, 0, 1, 0}), "time 0");
    EXPECT_FALSE(ds->is_done());  // the last frame was loud
}

TEST(DetectSilence, SoundClearsTheCountAcrossCalls) {
    auto ds = make("DetectSilence");
    // Five frames of silence mean the output rises on the fifth: frames 0 to 4 give the first 1 at
    // frame 4. The sound at frame 7 restarts the count, and frames 8 to 12 raise it again at frame
    // 12. With calls of 3 frames, both counts run across call boundaries.
    const Signal time = {dur_frames(5)};
    Signal sig(20, 0.0f);
    sig[7] = -0.5f;  // a loud negative frame resets the count
    const Signal out = render(*ds, {sig, {0.01f}, time, {0.0f}}, 20, 3);
    Signal want(20, 0.0f);
    for (std::size_t i = 4; i < 7; ++i) want[i] = 1.0f;
    for (std::size_t i = 12; i < 20; ++i) want[i] = 1.0f;
    expect_signal(out, want, "silence across calls of 3 frames");
    EXPECT_TRUE(ds->is_done());
    EXPECT_EQ(ds->done(), 0);  // done_action 0 requests nothing but still reports done
}

TEST(DetectSilence, DoneActionCodes) {
    struct C {
        float action;
        std::uint8_t want;
    };
    for (const C& c : {C{0, 0}, C{1, 1}, C{2, 2}, C{2.9f, 2}, C{14.99f, 14}, C{15, 15}, C{16, 0}, C{-1, 0},
                       C{-0.5f, 0}, C{kNaN, 0}, C{kInf, 0}, C{-kInf, 0}, C{1e20f, 0}}) {
        auto ds = make("DetectSilence");
        // Silent input with a time of 0 finishes on the first frame, which leaves the action as
        // the only thing that varies between the cases.
        render(*ds, {{0.0f}, {0.0001f}, {0.0f}, {c.action}}, 64);
        EXPECT_TRUE(ds->is_done()) << c.action;
        EXPECT_EQ(ds->done(), c.want) << c.action;
    }
}

TEST(DetectSilence, CodeFollowsTheInputEveryCall) {
    auto ds = make("DetectSilence");
    // The instance stays silent and finished through the three renders, so a changed code can only
    // come from reading the action again on each call.
    render(*ds, {{0.0f}, {0.0001f}, {0.0f}, {2.0f}}, 8);
    EXPECT_EQ(ds->done(), 2);
    render(*ds, {{0.0f}, {0.0001f}, {0.0f}, {5.0f}}, 8);
    EXPECT_EQ(ds->done(), 5);
    // Only the first value of an audio-rate done_action counts.
    render(*ds, {{0.0f}, {0.0001f}, {0.0f}, seq({3, 9, 9, 9})}, 4);
    EXPECT_EQ(ds->done(), 3);
}

TEST(DetectSilence, ControlRateCountsBlocks) {
    // time 0.1 s at 750 Hz control rate: 75 calls.
    auto ds = make("DetectSilence");
    // At 750 calls per second 0.1 s takes 75 calls, so the 75th output, index 74, is the first 1.
    // Counting 64 frames per call would raise it after the wrong number of calls.
    const Signal out = render_kr(*ds, {{0.0f}, {0.0001f}, {0.1f}, {2.0f}}, 76);
    EXPECT_EQ(out[73], 0.0f);
    EXPECT_EQ(out[74], 1.0f);
    EXPECT_EQ(ds->done(), 2);
}

// ---- node control -------------------------------------------------------------------

TEST(NodeControl, SelfControlActsOnLevel) {
    struct C {
        std::string_view name;
        std::uint8_t code;
    };
    for (const C& c : {C{"FreeSelf", 2}, C{"PauseSelf", 1}}) {
        // One instance runs the five renders in order. The second has its only positive value on
        // the last frame, so the whole block has to be scanned. The third starts after a positive
        // value and has no rise, yet it still sets the code. The fourth shows that the code is
        // worked out anew on each call and not latched.
        auto u = make(c.name);
        render(*u, {Signal(64, 0.0f)}, 64);
        EXPECT_EQ(u->done(), 0) << c.name << ": zeros";
        render(*u, {pulses(64, {63}, 0.01f)}, 64);
        EXPECT_EQ(u->done(), c.code) << c.name << ": one positive frame";
        render(*u, {{1.0f}}, 64);
        EXPECT_EQ(u->done(), c.code) << c.name << ": level, not edge";
        render(*u, {Signal(64, -1.0f)}, 64);
        EXPECT_EQ(u->done(), 0) << c.name << ": cleared at the next call";
        render(*u, {{kNaN}}, 64);
        EXPECT_EQ(u->done(), 0) << c.name << ": NaN is not positive";
        EXPECT_FALSE(u->is_done());
    }
}

TEST(NodeControl, DoneReportsTheWatchedFlag) {
    auto d = make("Done");
    // The flag is set from outside before the render, because Done has no access to the watched
    // UGen itself. It turns the flag into an output of 1 or 0 and requests no action, so its own
    // code stays 0.
    d->set_done_flag(true);
    expect_signal(render(*d, {{0.0f}}, 5), Signal(5, 1.0f), "Done with a finished source");
    EXPECT_EQ(d->done(), 0);
    d->set_done_flag(false);
    expect_signal(render(*d, {{0.0f}}, 5), Signal(5, 0.0f), "Done with a running source");
}

TEST(NodeControl, FreeSelfWhenDoneWatchingDetectSilence) {
    // The synth's protocol: run the watched UGen, hand its is_done to the
    // watcher, run the watcher, then collect done codes.
    auto ds = make("DetectSilence");
    auto free = make("FreeSelfWhenDone");
    const Signal time = {dur_frames(100)};
    Signal sig(64 * 4, 0.0f);
    // The 100th silent frame is 20 + 99 = 119, which falls in the second call, frames 64 to 127.
    for (std::size_t i = 0; i < 20; ++i) sig[i] = 0.5f;  // silent from frame 20: flag at frame 119
    std::uint8_t codes[4];
    for (std::size_t call = 0; call < 4; ++call) {
        const Signal block(sig.begin() + static_cast<std::ptrdiff_t>(call * 64),
                           sig.begin() + static_cast<std::ptrdiff_t>(call * 64 + 64));
        render(*ds, {block, {0.0001f}, time, {0.0f}}, 64);
        // The hand-over has to come after the watched UGen has run and before the watcher runs.
        // Passed on any earlier, the flag would reach the watcher one block late and codes[1]
        // would be 0.
        free->set_done_flag(ds->is_done());
        const Signal out = render(*free, {block}, 64);
        expect_signal(out, block, "passes its input");
        // DetectSilence has action 0 in this test, so a code of 2 can only come from the watcher.
        codes[call] = std::max(ds->done(), free->done());
    }
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 2);  // the flag became set in the block of frames 64..127
    EXPECT_EQ(codes[2], 2);
}

// ---- robustness ---------------------------------------------------------------------

TEST(TrigRobustness, MissingInputsFallBackToDefaults) {
    for (std::string_view name : kBuilt) {
        auto u = make(name);
        Signal out(64, -1.0f);
        ProcessCtx ctx;
        ctx.frames = 64;
        ctx.rate = kSr;
        ctx.sample_rate = kSr;
        // With an empty input list, each parameter has to take its default without reading a slice
        // that isn't there.
        u->process(ctx, Inputs(), out);
        for (float v : out) EXPECT_FALSE(std::isnan(v)) << name;
    }
    // Stepper with no inputs sits at its default resetval 0; Decay2 of silence is 0.
    EXPECT_EQ(render("Stepper", {}, 3), Signal(3, 0.0f));
}

TEST(TrigRobustness, RandomInputsNeverGiveNaNAndNeverAllocate) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    for (std::string_view name : kBuilt) {
        auto u = make(name);
        const UGenDescriptor* d = registry::lookup(name);
        // One 64-frame signal per declared input. The first ranges over -2..2 and so crosses zero
        // often, while the others stay between 0.001 and about 0.021.
        std::vector<Signal> inputs(d->arity.n, Signal(64));
        // Durations small and positive so triggers, timers and decays all move.
        for (std::size_t k = 0; k < inputs.size(); ++k)
            for (float& v : inputs[k]) v = k == 0 ? dist(gen) : 0.001f + std::fabs(dist(gen)) * 0.01f;
        // The slices, output buffer and context are set up before the measured section, so that
        // only the work of the UGen itself is counted.
        std::vector<InputSlice> slices(inputs.begin(), inputs.end());
        Signal out(64);
        ProcessCtx ctx;
        ctx.frames = 64;
        ctx.rate = kSr;
        ctx.sample_rate = kSr;
        const auto used = tw_test::usage_during([&] {
            for (int call = 0; call < 200; ++call) {
                // Switching the flag on every other call takes the UGens that watch another one
                // through both of their states.
                u->set_done_flag(call % 2 == 0);
                u->process(ctx, slices, out);
                (void)u->done();
                (void)u->is_done();
            }
        });
        EXPECT_EQ(used.allocs, 0) << name;
        // The buffer holds the last of the 200 calls. A NaN that got into a decay's state would
        // still be there, since the state feeds back into itself.
        for (float v : out) EXPECT_FALSE(std::isnan(v)) << name;
    }
}

TEST(TrigRobustness, AKrUGenReadsFrameZeroOfAnAudioRateInput) {
    // At kr a wire from an ar UGen still holds ctx.frames values; only the
    // first belongs to this call's single output.
    auto latch = make("Latch");
    const Signal sig(64, 3.0f);
    // Only frame 0 is positive. A read of any other frame would see 0, find no rise, and leave the
    // held value at its initial 0 instead of 3.
    const Signal trig = pulses(64, {0});
    const std::vector<InputSlice> slices = {InputSlice(sig), InputSlice(trig)};
    float out = -1.0f;
    ProcessCtx ctx;
    ctx.frames = 64;
    ctx.rate = kKrRate;
    ctx.sample_rate = kSr;
    // The output has room for a single value although the context says 64 frames, so the number of
    // values written must follow the output's size.
    latch->process(ctx, slices, Output(&out, 1));
    EXPECT_EQ(out, 3.0f);
}

}  // namespace

// ---- kernels against the frame-by-frame rules --------------------------------------------

namespace {

// A trigger wire: mostly flat, with rises, plateaus, negative stretches and
// special values (NaN blocks the next rise; -0 and subnormals count as <= 0
// and > 0 as their signs say).
Signal trigger_wire(std::size_t total, std::uint32_t seed) {
    // Uses only the raw engine output and remainders, with no library distribution, so a seed
    // gives the same wire with every standard library.
    std::mt19937 gen(seed);
    const float shapes[] = {0.0f, -0.0f, 1.0f, 0.5f, -1.0f, kNaN, 1e-40f, -1e-40f, 3.0f, kInf};
    Signal v(total);
    // About one frame in six draws a new shape and the others repeat the previous value, which
    // makes the plateaus. Until the first draw the wire stays at 0.
    for (std::size_t i = 0; i < total; ++i)
        v[i] = gen() % 6 == 0 ? shapes[gen() % std::size(shapes)] : (i > 0 ? v[i - 1] : 0.0f);
    return v;
}

// Trig, Trig1 and Latch frame by frame, as the trigger rule states them.
struct RefPulse {
    bool unit;
    float prev = 0.0f, level = 0.0f;
    std::int64_t remaining = 0;
    // `dur` is read only on a rise, so a change during a pulse has no effect until the next one.
    // The rise is tested before the running count, so a new rise restarts a pulse that is still
    // high.
    float step(float x, float dur, float rate) {
        float y = 0.0f;
        if (prev <= 0.0f && x > 0.0f) {
            level = unit ? 1.0f : x;
            const float r = dur * rate + 0.5f;
            // The NaN test and both limits come before the cast, because converting a float
            // outside the 64-bit range is undefined. 9.2e18 lies just below 2^63.
            std::int64_t f = std::isnan(r) ? 0 : r >= 9.2e18f ? kI64Max : r < -9.2e18f ? kI64Min : static_cast<std::int64_t>(r);
            // The trigger frame is part of the pulse, hence the minus one. A duration of 0.0005 s
            // at 48000 Hz gives 24.5, truncated to 24 frames: this one and 23 more.
            remaining = std::max<std::int64_t>(f, 1) - 1;
            y = level;
        } else if (remaining > 0) {
            --remaining;
            y = level;
        }
        // Updated on every frame, also inside a pulse. A NaN is stored as it is and blocks a rise
        // on the next frame.
        prev = x;
        return y;
    }
};

struct RefLatch {
    float prev = 0.0f, held = 0.0f;
    float step(float x, float t) {
        if (prev <= 0.0f && t > 0.0f) held = x;
        prev = t;
        return held;
    }
};

// Unlike expect_signal, this needs equal lengths and stops at the first wrong frame, which keeps
// the output short for long signals. The assertion leaves only this helper, so the calling test
// continues with its next combination.
void expect_bits(const Signal& got, const Signal& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(same(got[i], want[i])) << what << " frame " << i << ": " << got[i] << " vs " << want[i];
}

}  // namespace

// The rise scan against the frame-by-frame rule, from every start frame and
// every previous value, over every length up to a few groups of frames.
TEST(TrigKernels, NextRiseFindsTheFirstRise) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        const Signal t = trigger_wire(41, seed);
        for (const float prev : {0.0f, 1.0f, kNaN, -1.0f}) {
            for (std::size_t n = 0; n <= t.size(); ++n) {
                // A start equal to `n` is an empty range and has to return `n`, the same value
                // that means no rise was found.
                for (std::size_t i = 0; i <= n; ++i) {
                    std::size_t want = n;
                    for (std::size_t j = i; j < n; ++j) {
                        // `prev` takes the place of the frame before the start only on the first
                        // step. It may differ from t[i - 1], since a caller can resume a scan with
                        // its own stored value.
                        const float p = j == i ? prev : t[j - 1];
                        if (p <= 0.0f && t[j] > 0.0f) {
                            want = j;
                            break;
                        }
                    }
                    ASSERT_EQ(trig::next_rise(t.data(), i, n, prev), want)
                        << "seed " << seed << " n " << n << " from " << i << " prev " << prev;
                }
            }
        }
    }
}

// Trig, Trig1 and Latch jump from rise to rise; Sweep and Timer take one
// increment per call when their rate is held. Each gives the bits of the
// frame-by-frame rule with held and audio-rate inputs, in calls of 64, 1 and
// odd counts, with state carried across calls.
TEST(TrigKernels, RiseToRiseRunsGiveTheFrameByFrameBits) {
    // 701 is a multiple of neither 64 nor 37, so the last call is a short one: 61 frames in the
    // first case and 35 in the second.
    constexpr std::size_t kTotal = 701;
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        const Signal trig = trigger_wire(kTotal, seed);
        const Signal x = tw_test::uniform_noise(kTotal, seed + 100, -2.0f, 2.0f);
        Signal durs(kTotal);
        std::mt19937 gen(seed);
        // At 48000 Hz these give 5, 48 and 14 frames for the small positive values and one frame
        // for 0, -1 and NaN. 1e30 saturates and stays high until a later rise restarts the pulse.
        const float dur_values[] = {0.0001f, 0.001f, 0.0f, -1.0f, kNaN, 1e30f, 0.0003f};
        for (float& d : durs) d = dur_values[gen() % std::size(dur_values)];
        for (const std::size_t block : {std::size_t{64}, std::size_t{1}, std::size_t{37}}) {
            const std::string where = "seed " + std::to_string(seed) + " block " + std::to_string(block);
            for (const bool unit : {false, true}) {
                for (const bool held_dur : {false, true}) {
                    RefPulse ref{unit};
                    Signal want(kTotal);
                    // The reference steps through the signal without regard to blocks, so a
                    // difference that shows up for only one block size points at state lost
                    // between calls.
                    for (std::size_t i = 0; i < kTotal; ++i) want[i] = ref.step(trig[i], held_dur ? 0.0005f : durs[i], kSr);
                    const Signal got = render(unit ? "Trig1" : "Trig", {trig, held_dur ? Signal{0.0005f} : durs}, kTotal, block);
                    expect_bits(got, want, where + (unit ? " Trig1" : " Trig") + (held_dur ? " held dur" : ""));
                }
            }
            // A held trigger can rise on the first frame of a call only.
            for (const bool held_trig : {false, true}) {
                RefLatch ref;
                Signal want(kTotal);
                Signal got;
                if (held_trig) {
                    // render would hold one trigger value for the whole signal. Here the trigger
                    // is held within a call but changes between calls, so the loop feeds the
                    // blocks itself.
                    auto u = make("Latch");
                    got.assign(kTotal, 0.0f);
                    for (std::size_t at = 0, c = 0; at < kTotal; at += block, ++c) {
                        const std::size_t n = std::min(block, kTotal - at);
                        const float t = trig[c % kTotal];
                        // The reference sees the same `t` on each frame of the call. After the
                        // first frame the previous value equals `t`, so no further rise is
                        // possible.
                        for (std::size_t i = 0; i < n; ++i) want[at + i] = ref.step(x[at + i], t);
                        const InputSlice slices[2] = {InputSlice(x.data() + at, n), InputSlice(&t, 1)};
                        u->process(tw_test::process_ctx(kSr, n, kSr), slices, std::span<float>(got).subspan(at, n));
                    }
                } else {
                    for (std::size_t i = 0; i < kTotal; ++i) want[i] = ref.step(x[i], trig[i]);
                    got = render("Latch", {x, trig}, kTotal, block);
                }
                expect_bits(got, want, where + " Latch" + (held_trig ? " held trig" : ""));
            }
            // Changed: frames four at a time against the frame-by-frame rule.
            for (const float threshold : {0.0f, 0.3f, -1.0f, kNaN}) {
                Signal want(kTotal);
                float prev = 0.0f;
                for (std::size_t i = 0; i < kTotal; ++i) {
                    // The threshold is compared strictly. At 0 any change fires, at -1 each frame
                    // fires whose difference is a number, and a NaN threshold never does. Two
                    // infinities in a row differ by NaN and give 0.
                    want[i] = threshold < std::fabs((trig[i] - prev) * 0.5f) ? 1.0f : 0.0f;
                    prev = trig[i];
                }
                expect_bits(render("Changed", {trig, Signal{threshold}}, kTotal, block), want,
                            where + " Changed threshold " + std::to_string(threshold));
            }
            // Sweep and Timer: a held rate against the same rate on every frame.
            for (std::string_view name : {"Sweep", "Timer"}) {
                for (const float rate : {1.0f, 100.0f, -3.5f, 0.0f, kNaN}) {
                    // The UGen is compared with itself here: the same rate spelled out on each
                    // frame is the reference for the held rate.
                    const Signal per_frame = render(name, {trig, Signal(kTotal, rate)}, kTotal, block);
                    const Signal held = render(name, {trig, Signal{rate}}, kTotal, block);
                    expect_bits(held, per_frame, where + " " + std::string(name) + " rate " + std::to_string(rate));
                }
            }
        }
    }
}

// The batch kernel against single calls of the same decays, bit for bit:
// a part batch and a full one, held times that differ per lane and change
// between calls (zero, negative, NaN, huge, tiny), signals with NaNs,
// infinities, huge values and subnormals, held signals, and calls of 64, 1
// and odd counts carrying the state.
TEST(Decay, BatchMatchesSingleCallsBitForBit) {
    const float times[] = {0.3f, 0.01f, 0.0f, -1.0f, kNaN, 1e30f, 1e-30f, 2.0f, 0.0001f};
    const float specials[] = {kNaN, kInf, -kInf, 3.4e38f, -3.4e38f, 1e-40f, -0.0f, 1.0f};
    const std::size_t calls[] = {64, 13, 1, 64, 37, 64, 64, 2, 64};
    for (std::string_view name : {"Decay", "Decay2"}) {
        const bool two = name == "Decay2";
        for (const std::size_t count : {std::size_t{1}, std::size_t{5}, std::size_t{16}}) {
            SCOPED_TRACE(testing::Message() << name << " x" << count);
            // Each lane has a twin with the same start state. One set only ever runs through
            // process_batch and the other only through process, so their states stay comparable
            // over all nine calls.
            std::vector<std::unique_ptr<UGen>> batched, single;
            std::vector<UGen*> ptrs;
            for (std::size_t k = 0; k < count; ++k) {
                batched.push_back(make(name));
                single.push_back(make(name));
                // Plain pointers without ownership. They stay valid while `batched` grows, because
                // that moves the unique_ptrs and not the UGens they own.
                ptrs.push_back(batched.back().get());
            }
            std::mt19937 gen(static_cast<unsigned>(count));
            std::uniform_real_distribution<float> amp(-1.0f, 1.0f);
            for (std::size_t c = 0; c < std::size(calls); ++c) {
                const std::size_t n = calls[c];
                std::vector<Signal> store;  // per lane: signal, attack (Decay2), decay
                for (std::size_t k = 0; k < count; ++k) {
                    Signal x(k % 4 == 3 ? 1 : n);  // every fourth lane's signal held
                    for (float& v : x) v = gen() % 8 == 0 ? amp(gen) : 0.0f;
                    // Special values go to every third lane, on even calls only. The index size /
                    // 2 is 0 for a held signal, so this also works for a single value, as in lane
                    // 11.
                    if (k % 3 == 2 && c % 2 == 0) x[x.size() / 2] = specials[(k + c) % std::size(specials)];
                    store.push_back(std::move(x));
                    // The attack time changes on each call, while the decay time below uses c / 2
                    // and so lasts for two calls. Lane 0 decays with 0.3 on calls 0 and 1, then
                    // 0.01 on calls 2 and 3. This covers both changed and repeated times.
                    if (two) store.push_back({times[(k + c) % std::size(times)]});
                    store.push_back({times[(k + c / 2) % std::size(times)]});
                }
                const std::size_t per = two ? 3 : 2;
                std::vector<std::vector<InputSlice>> slices(count);
                std::vector<Inputs> inputs;
                std::vector<Signal> got(count, Signal(n)), want = got;
                std::vector<Output> outs;
                for (std::size_t k = 0; k < count; ++k) {
                    // Each lane owns `per` consecutive entries of `store`, starting at per * k.
                    // The slices only view those buffers, so they are made once the store is
                    // complete and used before it goes out of scope.
                    for (std::size_t p = 0; p < per; ++p) slices[k].push_back(store[per * k + p]);
                    inputs.push_back(slices[k]);
                    outs.push_back(got[k]);
                }
                const ProcessCtx ctx = tw_test::process_ctx(kSr, n, kSr);
                // True means the batch has rendered all lanes. This holds for one lane and for
                // five as well as for sixteen.
                ASSERT_TRUE(trig::Decay::process_batch(ptrs.data(), inputs.data(), outs.data(), count, ctx));
                for (std::size_t k = 0; k < count; ++k) single[k]->process(ctx, inputs[k], want[k]);
                for (std::size_t k = 0; k < count; ++k)
                    expect_bits(got[k], want[k], "call " + std::to_string(c) + " lane " + std::to_string(k));
            }
            // A per-frame time is left to the single calls.
            Signal x(64, 0.0f), t(64, 0.5f);
            std::vector<InputSlice> s = {x, t};
            if (two) s.push_back(t);
            std::vector<Inputs> inputs(count, Inputs(s));
            Signal o(64);
            // The lanes share one input list and one output buffer, which is enough because only
            // the return value is checked.
            std::vector<Output> outs(count, Output(o));
            EXPECT_FALSE(trig::Decay::process_batch(ptrs.data(), inputs.data(), outs.data(), count,
                                              tw_test::process_ctx(kSr, 64, kSr)));
        }
    }
}
