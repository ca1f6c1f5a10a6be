#include "src/dsp/env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "core/aligned_blocks.hpp"
#include "core/envshape.hpp"
#include "src/dsp/buses.hpp"
#include "src/dsp/registry.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;
namespace registry = tarnweave::dsp::registry;
using tarnweave::envshape::shape_value;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using tw_test::same;

using Values = tw_test::Rig::Values;

// One UGen built through its registry row, driven call by call.
class Rig : public tw_test::Rig {
  public:
    Rig(std::string_view name, float sample_rate) : tw_test::Rig(name, sample_rate, 5) {}
};

void expect_values(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_GE(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_PRED2(same, got[i], want[i]) << what << " frame " << i;
}

// ---- Line, XLine ----------------------------------------------------------------------

TEST(LineRows, RegistryRows) {
    for (std::string_view name : {"EnvGen", "Line", "XLine"}) {
        const UGenDescriptor* d = registry::lookup(name);
        ASSERT_NE(d, nullptr);
        EXPECT_NE(d->build, nullptr) << name;
        EXPECT_TRUE(d->has_done_flag) << name;
        EXPECT_EQ(d->default_rate, UGenRate::Ar);
    }
}

// Rate 1024 makes every duration below an exact frame count.
constexpr float kRate = 1024.0f;
float frames_s(float n) {
    return n / kRate;
}

struct LineCase {
    const char* what;
    std::string_view kind;
    float start, end, frames;
    std::vector<float> expected;  // one call per frame; the last value repeats after
    std::size_t finished_at;      // first frame index at which is_done holds
};

TEST(Line, RampsTable) {
    const std::vector<LineCase> cases = {
        {"line 0..1 over 4", "Line", 0.0f, 1.0f, 4.0f, {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f}, 4},
        {"line dur 0", "Line", 3.0f, 7.0f, 0.0f, {3.0f, 7.0f, 7.0f}, 1},
        {"line below one frame", "Line", 3.0f, 7.0f, 0.5f, {3.0f, 7.0f, 7.0f}, 1},
        {"line negative dur", "Line", 3.0f, 7.0f, -10.0f, {3.0f, 7.0f, 7.0f}, 1},
        {"line falling", "Line", 2.0f, -2.0f, 2.0f, {2.0f, 0.0f, -2.0f}, 2},
        {"xline 1..8 over 3", "XLine", 1.0f, 8.0f, 3.0f, {1.0f, 2.0f, 4.0f, 8.0f, 8.0f}, 3},
        {"xline falling 16..1", "XLine", 16.0f, 1.0f, 4.0f, {16.0f, 8.0f, 4.0f, 2.0f, 1.0f}, 4},
        {"xline negative -1..-4", "XLine", -1.0f, -4.0f, 2.0f, {-1.0f, -2.0f, -4.0f}, 2},
        {"xline across zero is straight", "XLine", -1.0f, 1.0f, 4.0f, {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f}, 4},
        {"xline from 0 starts at 1e-5", "XLine", 0.0f, 1.0f, 2.0f, {0.00001f}, 2},
    };
    for (const LineCase& c : cases) {
        Rig rig(c.kind, kRate);
        const Values in = {{c.start}, {c.end}, {frames_s(c.frames)}, {0.0f}};
        for (std::size_t i = 0; i < c.expected.size() + 3; ++i) {
            const float want = c.expected[std::min(i, c.expected.size() - 1)];
            const float got = rig.ar(in, 1)[0];
            if (i < c.expected.size() || c.expected.size() > 1) {
                EXPECT_PRED2(same, got, want) << c.what << " frame " << i;
            }
            EXPECT_EQ(rig.is_done(), i >= c.finished_at) << c.what << " frame " << i;
        }
    }
}

TEST(Line, XLineIsGeometric) {
    Rig rig("XLine", 48000.0f);
    const auto out = rig.ar({{0.01f}, {1.0f}, {64.0f / 48000.0f}, {0.0f}}, 64);
    // 100-fold over n frames: each frame multiplies by 100^(1/n).
    const double n = std::trunc(static_cast<double>(48000.0f * (64.0f / 48000.0f)));
    const double factor = std::pow(1.0 / static_cast<double>(0.01f), 1.0 / n);
    double v = 0.01f;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) && i < 64; ++i) {
        EXPECT_PRED2(same, out[i], static_cast<float>(v)) << i;
        v *= factor;
    }
}

TEST(Line, InputsTakenOnFirstCallOnly) {
    Rig rig("Line", kRate);
    EXPECT_EQ(rig.ar({{0.0f}, {1.0f}, {frames_s(4)}, {0.0f}}, 1)[0], 0.0f);
    // Later changes of start, end and dur are ignored.
    const auto out = rig.ar({{5.0f}, {9.0f}, {frames_s(100)}, {0.0f}}, 5);
    expect_values(out, {0.25f, 0.5f, 0.75f, 1.0f, 1.0f}, "line");
}

TEST(Line, DoneActionOnTheRightCall) {
    // 64-frame calls: the first frame that outputs `end` is frame n, so n = 127
    // finishes in the second call and n = 128 in the third.
    for (const auto& [n, finishing_call] :
         {std::pair{127.0f, 1}, std::pair{128.0f, 2}, std::pair{64.0f, 1}, std::pair{63.0f, 0}}) {
        for (std::string_view kind : {"Line", "XLine"}) {
            Rig rig(kind, kRate);
            const Values in = {{1.0f}, {2.0f}, {frames_s(n)}, {2.0f}};
            for (int call = 0; call < 4; ++call) {
                const auto out = rig.ar(in, 64);
                const bool finished = call >= finishing_call;
                EXPECT_EQ(rig.is_done(), finished) << kind << " n " << n << " call " << call;
                EXPECT_EQ(rig.done(), finished ? 2 : 0) << kind << " n " << n << " call " << call;
                if (call == finishing_call) {
                    const auto first_end = static_cast<std::size_t>(n) - static_cast<std::size_t>(call) * 64;
                    EXPECT_EQ(out[first_end], 2.0f) << kind;
                    if (first_end > 0) {
                        EXPECT_LT(out[first_end - 1], 2.0f) << kind;
                    }
                }
            }
        }
    }
}

TEST(Line, DoneCodeConversion) {
    struct Code {
        float input;
        std::uint8_t code;
    };
    for (const Code c : {Code{2.0f, 2}, Code{2.9f, 2}, Code{15.0f, 15}, Code{16.0f, 0}, Code{0.0f, 0},
                         Code{-2.0f, 0}, Code{kNaN, 0}, Code{1e20f, 0}, Code{-1e20f, 0}, Code{14.99f, 14}}) {
        Rig rig("Line", kRate);
        rig.ar({{0.0f}, {1.0f}, {0.0f}, {c.input}}, 2);
        EXPECT_TRUE(rig.is_done());
        EXPECT_EQ(rig.done(), c.code) << c.input;
    }
    // The code follows its input on every call, also after finishing.
    Rig rig("Line", kRate);
    rig.ar({{0.0f}, {1.0f}, {0.0f}, {2.0f}}, 2);
    EXPECT_EQ(rig.done(), 2);
    rig.ar({{0.0f}, {1.0f}, {0.0f}, {14.0f}}, 1);
    EXPECT_EQ(rig.done(), 14);
}

TEST(Line, KrOneValuePerCall) {
    // 64-frame calls at 48000 Hz: 750 values per second; dur 4/750 s is 4 values.
    Rig rig("Line", 48000.0f);
    const Values in = {{0.0f}, {1.0f}, {4.0f / 750.0f}, {0.0f}};
    std::vector<float> got;
    for (int k = 0; k < 6; ++k) got.push_back(rig.kr(in));
    // 750 · (4/750) in single precision may fall just short of 4: then 3 steps.
    const float product = 750.0f * (4.0f / 750.0f);
    const auto n = static_cast<std::size_t>(std::max(1.0f, std::trunc(product)));
    for (std::size_t k = 0; k < n; ++k)
        EXPECT_NEAR(got[k], static_cast<float>(k) / static_cast<float>(n), 1e-6f) << k;
    for (std::size_t k = n; k < got.size(); ++k) EXPECT_EQ(got[k], 1.0f);
}

TEST(Line, FewerThanFourInputsIsSilent) {
    for (std::string_view kind : {"Line", "XLine"}) {
        Rig rig(kind, kRate);
        for (float v : rig.ar({{1.0f}, {2.0f}, {0.0f}}, 8)) EXPECT_EQ(v, 0.0f);
        EXPECT_FALSE(rig.is_done());
        EXPECT_EQ(rig.done(), 0);
    }
}

TEST(Line, NoNaNFromDegenerateInputs) {
    for (std::string_view kind : {"Line", "XLine"}) {
        for (float dur : {kNaN, 1e30f, -1.0f, 0.0f}) {
            Rig rig(kind, 48000.0f);
            for (int k = 0; k < 3; ++k)
                for (float v : rig.ar({{0.0f}, {1.0f}, {dur}, {0.0f}}, 64))
                    ASSERT_TRUE(std::isfinite(v)) << kind;
        }
    }
}

// ---- EnvGen ---------------------------------------------------------------------------

struct Segment {
    float target, dur_s;
    float shape = 1.0f;
    float curve = 0.0f;
};

// The inputs of an EnvGen: the five fixed ones, then the flattened envelope.
Values envelope(float gate, float init, float release, float loop, const std::vector<Segment>& segments,
                float done_action = 0.0f, float count = -1.0f) {
    Values in = {{gate},
                 {1.0f},
                 {0.0f},
                 {1.0f},
                 {done_action},
                 {init},
                 {count < 0.0f ? static_cast<float>(segments.size()) : count},
                 {release},
                 {loop}};
    for (const Segment& s : segments) {
        in.push_back({s.target});
        in.push_back({s.dur_s});
        in.push_back({s.shape});
        in.push_back({s.curve});
    }
    return in;
}

Values with_gate(Values in, float gate) {
    in[0] = {gate};
    return in;
}

// The built-in "default" envelope: 0 → 1 in 0.01 s, sine; release node 1; → 0 in 0.3 s, sine.
Values default_envelope(float gate) {
    return envelope(gate, 0.0f, 1.0f, -1.0f, {{1.0f, 0.01f, 3.0f, 0.0f}, {0.0f, 0.3f, 3.0f, 0.0f}}, 2.0f);
}

TEST(EnvGen, NoSegmentsFinishesAtOnce) {
    Rig rig("EnvGen", kRate);
    Values in = envelope(1.0f, 0.75f, -1.0f, -1.0f, {}, 2.0f);
    in[1] = {2.0f};   // level_scale
    in[2] = {-0.5f};  // level_bias
    const auto out = rig.ar(in, 4);
    for (float v : out) EXPECT_EQ(v, -0.5f + 2.0f * 0.75f);
    EXPECT_TRUE(rig.is_done());
    EXPECT_EQ(rig.done(), 2);
}

TEST(EnvGen, TwoSegmentsNoRelease) {
    Rig rig("EnvGen", kRate);
    const Values in = envelope(1.0f, 0.0f, -1.0f, -1.0f, {{1.0f, frames_s(2)}, {0.0f, frames_s(2)}});
    std::vector<float> out;
    for (int i = 0; i < 7; ++i) {
        out.push_back(rig.ar(in, 1)[0]);
        EXPECT_EQ(rig.is_done(), i >= 4) << i;
    }
    expect_values(out, {0.0f, 0.5f, 1.0f, 0.5f, 0.0f, 0.0f, 0.0f}, "two segments");
}

TEST(EnvGen, ShapesTable) {
    struct ShapeCase {
        const char* what;
        float shape, curve;
        std::vector<float> expected;  // 0 → 1 in 2 frames, then the finishing frame
    };
    const std::vector<ShapeCase> cases = {
        {"step jumps at the start", 0.0f, 0.0f, {1.0f, 1.0f, 1.0f}},
        {"hold jumps at the end", 8.0f, 0.0f, {0.0f, 0.0f, 1.0f}},
        {"curve 0 is linear", 5.0f, 0.0f, {0.0f, 0.5f, 1.0f}},
        {"sine", 3.0f, 0.0f, {0.0f, 0.5f, 1.0f}},
        {"unknown is linear", 42.0f, 0.0f, {0.0f, 0.5f, 1.0f}},
        {"shape code truncates", 8.9f, 0.0f, {0.0f, 0.0f, 1.0f}},
    };
    for (const ShapeCase& c : cases) {
        Rig rig("EnvGen", kRate);
        const auto out =
            rig.ar(envelope(1.0f, 0.0f, -1.0f, -1.0f, {{1.0f, frames_s(2), c.shape, c.curve}}), 3);
        expect_values(out, c.expected, c.what);
        EXPECT_TRUE(rig.is_done()) << c.what;
    }
    // Exponential between 1 and -1 is a straight line.
    Rig rig("EnvGen", kRate);
    expect_values(rig.ar(envelope(1.0f, 1.0f, -1.0f, -1.0f, {{-1.0f, frames_s(4), 2.0f}}), 5),
                  {1.0f, 0.5f, 0.0f, -0.5f, -1.0f}, "exponential across zero");
}

// The built-in "default" note at 48000 Hz: attack 480 frames, sustain at 1,
// release 14400 frames from the gate's closing, then done action 2.
TEST(EnvGen, DefaultEnvelopeExact) {
    constexpr float kSr = 48000.0f;
    const std::size_t attack = static_cast<std::size_t>(0.01f * 1.0f * kSr);
    const std::size_t release = static_cast<std::size_t>(0.3f * 1.0f * kSr);
    ASSERT_EQ(attack, 480u);
    ASSERT_EQ(release, 14400u);

    Rig rig("EnvGen", kSr);
    constexpr std::size_t kOpenBlocks = 70;  // the gate closes at frame 4480
    std::vector<float> all;
    for (std::size_t b = 0; b < kOpenBlocks; ++b) {
        const auto out = rig.ar(default_envelope(1.0f), 64);
        all.insert(all.end(), out.begin(), out.end());
        ASSERT_FALSE(rig.is_done()) << "block " << b;
        ASSERT_EQ(rig.done(), 0) << "block " << b;
    }
    for (std::size_t k : {0u, 1u, 2u, 100u, 240u, 333u, 479u}) {
        const float t = static_cast<float>(k) / static_cast<float>(attack);
        EXPECT_PRED2(same, all[k], shape_value(3, 0.0f, 0.0f, 1.0f, t)) << "attack frame " << k;
    }
    EXPECT_EQ(all[1], 0.5f * (1.0f - std::cos(1.0f / 480.0f * 3.1415927f)));
    // Sustain at the release node, level 1, for as long as the gate stays open.
    for (std::size_t k = attack; k < all.size(); ++k) ASSERT_EQ(all[k], 1.0f) << "sustain frame " << k;

    const std::size_t gate_off = kOpenBlocks * 64;
    const std::size_t end_frame = gate_off + release;  // 18880: first frame of call 295
    ASSERT_EQ(end_frame % 64, 0u);
    const std::size_t last_call = end_frame / 64;
    for (std::size_t b = kOpenBlocks; b <= last_call + 2; ++b) {
        const auto out = rig.ar(default_envelope(0.0f), 64);
        all.insert(all.end(), out.begin(), out.end());
        EXPECT_EQ(rig.is_done(), b >= last_call) << "block " << b;
        EXPECT_EQ(rig.done(), b >= last_call ? 2 : 0) << "block " << b;
    }
    for (std::size_t k : {0u, 1u, 7u, 1000u, 7200u, 14000u, 14399u}) {
        const float t = static_cast<float>(k) / static_cast<float>(release);
        EXPECT_PRED2(same, all[gate_off + k], shape_value(3, 0.0f, 1.0f, 0.0f, t)) << "release frame " << k;
    }
    EXPECT_EQ(all[gate_off], 1.0f);
    EXPECT_EQ(all[gate_off + 7200], 0.5f);
    for (std::size_t k = end_frame; k < all.size(); ++k) ASSERT_EQ(all[k], 0.0f) << k;
}

TEST(EnvGen, ReleaseDuringAttackStartsFromCurrentLevel) {
    constexpr float kSr = 48000.0f;
    Rig rig("EnvGen", kSr);
    std::vector<float> gate(64, 1.0f);
    for (std::size_t i = 40; i < 64; ++i) gate[i] = 0.0f;
    Values in = default_envelope(1.0f);
    in[0] = gate;
    const auto out = rig.ar(in, 64);
    const float reached = shape_value(3, 0.0f, 0.0f, 1.0f, 39.0f / 480.0f);
    EXPECT_PRED2(same, out[39], reached);
    EXPECT_PRED2(same, out[40], reached);  // sine at t = 0 is its start
    for (std::size_t k = 1; k < 24; ++k)
        EXPECT_PRED2(same, out[40 + k], shape_value(3, 0.0f, reached, 0.0f, static_cast<float>(k) / 14400.0f))
            << k;
}

TEST(EnvGen, GateClosedFromTheStart) {
    // Without a release node the envelope runs from its initial level.
    Rig plain("EnvGen", kRate);
    expect_values(plain.ar(envelope(0.0f, 0.0f, -1.0f, -1.0f, {{1.0f, frames_s(2)}, {0.0f, frames_s(2)}}), 6),
                  {0.0f, 0.5f, 1.0f, 0.5f, 0.0f, 0.0f}, "no release node");
    // With one it runs the release node's segment, starting at the initial level.
    Rig released("EnvGen", kRate);
    expect_values(
        released.ar(envelope(0.0f, 0.5f, 1.0f, -1.0f, {{1.0f, frames_s(2)}, {0.0f, frames_s(2)}}), 4),
        {0.5f, 0.25f, 0.0f, 0.0f}, "release node");
    EXPECT_TRUE(released.is_done());
}

TEST(EnvGen, LoopRepeatsWhileGateOpen) {
    // Loop node 0, release node 2: segments 0 and 1 repeat from the level reached (0.2).
    const std::vector<Segment> segs = {{1.0f, frames_s(2)}, {0.2f, frames_s(2)}, {0.0f, frames_s(2)}};
    Rig rig("EnvGen", kRate);
    const auto open = rig.ar(envelope(1.0f, 0.0f, 2.0f, 0.0f, segs), 12);
    expect_values(open, {0.0f, 0.5f, 1.0f, 0.6f, 0.2f, 0.6f, 1.0f, 0.6f, 0.2f, 0.6f, 1.0f, 0.6f}, "loop");
    EXPECT_FALSE(rig.is_done());
    // Closing the gate leaves the loop for the release segment.
    const auto closed = rig.ar(envelope(0.0f, 0.0f, 2.0f, 0.0f, segs), 4);
    expect_values(closed, {0.6f, 0.3f, 0.0f, 0.0f}, "release from loop");
    EXPECT_TRUE(rig.is_done());
}

TEST(EnvGen, LoopCatchesUpAfterTimeScaleShrinks) {
    // A long-held segment position meets a much smaller time scale inside a
    // loop: the excess frames carry through the loop as often as they cover it.
    // Durations at time scale 1/1024: segment 0 one frame, segment 1 two.
    const std::vector<Segment> segs = {{1.0f, 1.0f}, {0.0f, 2.0f}, {0.5f, 1.0f}};
    Values in = envelope(1.0f, 0.0f, 2.0f, 0.0f, segs);
    Rig rig("EnvGen", kRate);
    rig.ar(in, 64);
    rig.ar(in, 64);
    rig.ar(in, 2);  // position 130 of segment 0's 1024 frames
    in[3] = {1.0f / 1024.0f};
    // 130 frames: segment 0 (1) and segment 1 (2) leave 127 at the loop node,
    // 42 whole 3-frame cycles leave 1: segment 0 passes, segment 1 is at 0 of 2.
    expect_values(rig.ar(in, 6), {1.0f, 0.5f, 0.0f, 1.0f, 0.5f, 0.0f}, "wrap");
    EXPECT_FALSE(rig.is_done());
}

TEST(EnvGen, SustainHoldsAndReopeningRestarts) {
    Rig rig("EnvGen", kRate);
    const std::vector<Segment> segs = {{1.0f, frames_s(2)}, {0.25f, frames_s(2)}, {0.0f, frames_s(2)}};
    const Values in = envelope(1.0f, 0.0f, 2.0f, -1.0f, segs, 2.0f);
    expect_values(rig.ar(in, 8), {0.0f, 0.5f, 1.0f, 0.625f, 0.25f, 0.25f, 0.25f, 0.25f}, "sustain");
    expect_values(rig.ar(with_gate(in, 0.0f), 4), {0.25f, 0.125f, 0.0f, 0.0f}, "release");
    EXPECT_TRUE(rig.is_done());
    EXPECT_EQ(rig.done(), 2);
    // Gate off while finished: nothing changes.
    expect_values(rig.ar(with_gate(in, 0.0f), 2), {0.0f, 0.0f}, "finished");
    // An opening edge restarts from the initial level.
    expect_values(rig.ar(in, 3), {0.0f, 0.5f, 1.0f}, "restart");
    EXPECT_FALSE(rig.is_done());
    EXPECT_EQ(rig.done(), 0);
}

// Inputs held for a whole call (one value) and the same values given frame
// by frame must render the same samples: a held level is filled in one go
// only in the first case.
TEST(EnvGen, HeldInputsRenderLikePerFrameInputs) {
    const std::vector<std::pair<const char*, Values>> envelopes = {
        {"default", default_envelope(1.0f)},
        {"sustain", envelope(1.0f, 0.0f, 2.0f, -1.0f,
                             {{1.0f, frames_s(70)}, {0.25f, frames_s(30)}, {0.0f, frames_s(90)}}, 2.0f)},
        {"loop", envelope(1.0f, 0.0f, 2.0f, 0.0f,
                          {{1.0f, frames_s(50)}, {0.5f, frames_s(40)}, {0.0f, frames_s(20)}})},
        {"no release", envelope(1.0f, 0.2f, -1.0f, -1.0f, {{1.0f, frames_s(100)}, {0.0f, frames_s(10)}})},
    };
    // Gate per call of 64 frames: open, held, closed, closed, reopened, ...
    const std::vector<float> gates = {1, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1};
    for (const auto& [name, base] : envelopes) {
        Values held = base;
        held[1] = {0.5f};   // level_scale
        held[2] = {0.25f};  // level_bias
        Rig whole("EnvGen", kRate);
        Rig framed("EnvGen", kRate);
        for (std::size_t call = 0; call < gates.size(); ++call) {
            Values a = with_gate(held, gates[call]);
            Values b = a;
            for (std::size_t k : {0u, 1u, 2u}) b[k] = std::vector<float>(64, a[k][0]);
            const auto x = whole.ar(a, 64);
            const auto y = framed.ar(b, 64);
            ASSERT_EQ(x.size(), y.size());
            for (std::size_t i = 0; i < x.size(); ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(x[i]), std::bit_cast<std::uint32_t>(y[i]))
                    << name << " call " << call << " frame " << i;
            EXPECT_EQ(whole.done(), framed.done()) << name << " call " << call;
        }
    }
}

TEST(EnvGen, RetriggerMidEnvelope) {
    Rig rig("EnvGen", kRate);
    const std::vector<float> gate = {1, 1, 1, 0, 1, 1};
    Values in = envelope(1.0f, 0.0f, -1.0f, -1.0f, {{1.0f, frames_s(4)}, {0.0f, frames_s(4)}});
    in[0] = gate;
    // No release node: closing only marks it released; the reopening restarts at 0.
    expect_values(rig.ar(in, 6), {0.0f, 0.25f, 0.5f, 0.75f, 0.0f, 0.25f}, "retrigger");
}

TEST(EnvGen, TimeScaleAndLevelMapping) {
    Rig rig("EnvGen", kRate);
    Values in = envelope(1.0f, 0.0f, -1.0f, -1.0f, {{1.0f, frames_s(2)}});
    in[1] = {10.0f};  // level_scale
    in[2] = {1.0f};   // level_bias
    in[3] = {2.0f};   // time_scale doubles the segment
    expect_values(rig.ar(in, 6), {1.0f, 3.5f, 6.0f, 8.5f, 11.0f, 11.0f}, "mapped");
}

TEST(EnvGen, MissingSegmentsFinishEarly) {
    Rig rig("EnvGen", kRate);
    // Five segments announced, one present.
    const auto out = rig.ar(envelope(1.0f, 0.0f, -1.0f, -1.0f, {{1.0f, frames_s(2)}}, 3.0f, 5.0f), 4);
    expect_values(out, {0.0f, 0.5f, 1.0f, 1.0f}, "missing");
    EXPECT_TRUE(rig.is_done());
    EXPECT_EQ(rig.done(), 3);
}

TEST(EnvGen, NodesOutsideRangeAreIgnored) {
    const std::vector<Segment> segs = {{1.0f, frames_s(2)}, {0.0f, frames_s(2)}};
    // Release node 2 of 2 segments: no release node, the envelope runs through.
    Rig no_release("EnvGen", kRate);
    expect_values(no_release.ar(envelope(1.0f, 0.0f, 2.0f, -1.0f, segs), 5), {0.0f, 0.5f, 1.0f, 0.5f, 0.0f},
                  "release out of range");
    // Loop node equal to the release node: no loop, a plain sustain.
    Rig no_loop("EnvGen", kRate);
    expect_values(no_loop.ar(envelope(1.0f, 0.0f, 1.0f, 1.0f, segs), 5), {0.0f, 0.5f, 1.0f, 1.0f, 1.0f},
                  "loop out of range");
    // A NaN segment count counts as 0.
    Rig nan_count("EnvGen", kRate);
    expect_values(nan_count.ar(envelope(1.0f, 0.3f, -1.0f, -1.0f, segs, 0.0f, kNaN), 2), {0.3f, 0.3f}, "nan");
    EXPECT_TRUE(nan_count.is_done());
}

TEST(EnvGen, FewerThanNineInputsIsSilent) {
    Rig rig("EnvGen", kRate);
    Values in = envelope(1.0f, 0.5f, -1.0f, -1.0f, {});
    in.pop_back();
    for (float v : rig.ar(in, 8)) EXPECT_EQ(v, 0.0f);
    EXPECT_FALSE(rig.is_done());
    // The state was untouched: the first real call still opens the gate.
    in.push_back({-1.0f});
    EXPECT_EQ(rig.ar(in, 1)[0], 0.5f);
    EXPECT_TRUE(rig.is_done());
}

TEST(EnvGen, NaNDurationsTakeOneFrame) {
    Rig rig("EnvGen", kRate);
    const auto out =
        rig.ar(envelope(1.0f, 0.0f, -1.0f, -1.0f, {{1.0f, kNaN}, {2.0f, frames_s(2)}, {3.0f, -5.0f}}), 5);
    expect_values(out, {0.0f, 1.0f, 1.5f, 2.0f, 3.0f}, "nan durations");
    for (float v : out) EXPECT_FALSE(std::isnan(v));
}

// A straight segment from 0 to 1 outputs its fraction t = position / dur
// itself. Whole segments just below 2^24 frames (every position) and just
// above it, in 64-frame calls, against the float quotient of the counts;
// then the target once the segment is over.
TEST(EnvGen, LongStraightSegmentsDrawTheFloatQuotient) {
    constexpr std::uint64_t kTop = std::uint64_t{1} << 24;
    for (const std::uint64_t dur : {kTop - 1, kTop + 2}) {
        Rig rig("EnvGen", kRate);
        const Values in =
            envelope(1.0f, 0.0f, -1.0f, -1.0f, {{1.0f, frames_s(static_cast<float>(dur)), 1.0f, 0.0f}});
        for (std::uint64_t p = 0; p < dur + 64; p += 64) {
            const auto out = rig.ar(in, 64);
            for (std::size_t k = 0; k < 64; ++k) {
                const std::uint64_t frame = p + k;
                const float want = frame < dur ? static_cast<float>(frame) / static_cast<float>(dur) : 1.0f;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out[k]), std::bit_cast<std::uint32_t>(want))
                    << "dur " << dur << " frame " << frame;
            }
        }
        EXPECT_TRUE(rig.is_done());
    }
}

TEST(EnvGen, SameOutputFromFreshInstances) {
    const Values in = default_envelope(1.0f);
    Rig a("EnvGen", 44100.0f), b("EnvGen", 44100.0f);
    for (int k = 0; k < 10; ++k) {
        const auto x = a.ar(in, 64);
        const auto y = b.ar(in, 64);
        for (std::size_t i = 0; i < 64; ++i) ASSERT_PRED2(same, x[i], y[i]);
    }
}

// ---- EnvGen against a frame-by-frame reference ------------------------------------------

// The envelope walk written the plain way: every frame reads its inputs and
// draws one shape_value. The UGen computes runs of frames together; both
// must give the same bits.
class ReferenceEnvGen {
  public:
    void process(float rate, const std::vector<InputSlice>& in, std::span<float> out) {
        const std::size_t n = out.size();
        std::size_t count = 0;
        while (count < in.size() && (in[count].size() == 1 || in[count].size() >= n)) ++count;
        if (count < 9) {
            std::fill(out.begin(), out.end(), 0.0f);
            return;
        }
        const std::int32_t code = to_i32(in[4][0]);
        done_action_ = code >= 1 && code <= 15 ? static_cast<std::uint8_t>(code) : 0;
        count_ = count;
        segments_ = to_u64(in[6][0]);
        const std::int32_t release = to_i32(in[7][0]);
        const std::int32_t loop = to_i32(in[8][0]);
        has_release_ = release >= 0 && static_cast<std::uint64_t>(release) < segments_;
        has_loop_ = has_release_ && loop >= 0 && loop < release;
        release_ = has_release_ ? static_cast<std::uint64_t>(release) : 0;
        loop_ = has_loop_ ? static_cast<std::uint64_t>(loop) : 0;
        for (std::size_t i = 0; i < n; ++i) {
            const float g = at(in[0], i);
            float v;
            if (!started_ || (g > 0.0f && prev_gate_ <= 0.0f)) {
                const bool opening = g > 0.0f;
                started_ = true;
                released_ = !opening;
                finished_ = false;
                segment_start_ = level_ = at(in[5], i);
                if (opening) {
                    stage_ = 0;
                    position_ = 0;
                } else if (has_release_) {
                    stage_ = release_;
                    position_ = 0;
                }
                v = stage_ >= segments_ ? finish() : advance(in, i, rate);
            } else if (g <= 0.0f && prev_gate_ > 0.0f) {
                if (finished_) {
                    v = level_;
                } else {
                    released_ = true;
                    if (has_release_) {
                        segment_start_ = level_;
                        stage_ = release_;
                        position_ = 0;
                    }
                    v = stage_ >= segments_ ? finish() : advance(in, i, rate);
                }
            } else if (finished_) {
                v = level_;
            } else {
                v = stage_ >= segments_ ? finish() : advance(in, i, rate);
            }
            out[i] = at(in[2], i) + at(in[1], i) * v;
            prev_gate_ = g;
        }
    }
    [[nodiscard]] std::uint8_t done() const { return finished_ ? done_action_ : 0; }
    [[nodiscard]] bool is_done() const { return finished_; }

  private:
    static std::int32_t to_i32(float x) {
        if (std::isnan(x)) return 0;
        if (x >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
        if (x <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
        return static_cast<std::int32_t>(x);
    }
    static std::uint64_t to_u64(float x) {
        if (!(x > 0.0f)) return 0;
        if (x >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(x);
    }
    float finish() {
        finished_ = true;
        return level_;
    }
    float segment(const std::vector<InputSlice>& in, std::size_t field, std::size_t i) const {
        return at(in[9 + 4 * static_cast<std::size_t>(stage_) + field], i);
    }
    // Walks the segments as written, loop-backs one by one (the cases here
    // keep positions small, so no cycle is walked often).
    float advance(const std::vector<InputSlice>& in, std::size_t i, float rate) {
        for (;;) {
            if (has_release_ && stage_ == release_ && !released_) {
                if (!has_loop_) return level_;
                stage_ = loop_;
                if (stage_ >= segments_) return finish();
                continue;
            }
            if (count_ < 13 || stage_ > (count_ - 13) / 4) return finish();
            float frames = segment(in, 1, i) * at(in[3], i) * rate;
            if (!(frames >= 1.0f)) frames = 1.0f;
            const std::uint64_t dur = to_u64(frames);
            if (position_ < dur) {
                const float t = static_cast<float>(position_) / static_cast<float>(dur);
                level_ = shape_value(to_i32(segment(in, 2, i)), segment(in, 3, i), segment_start_,
                                     segment(in, 0, i), t);
                ++position_;
                return level_;
            }
            position_ -= dur;
            segment_start_ = level_ = segment(in, 0, i);
            ++stage_;
            if (stage_ >= segments_) return finish();
        }
    }

    std::size_t count_ = 0;
    std::uint64_t segments_ = 0, release_ = 0, loop_ = 0;
    bool has_release_ = false, has_loop_ = false;
    std::uint64_t stage_ = 0, position_ = 0;
    float prev_gate_ = 0.0f, segment_start_ = 0.0f, level_ = 0.0f;
    std::uint8_t done_action_ = 0;
    bool started_ = false, released_ = false, finished_ = false;
};

// Random envelopes and calls from a fixed seed: every shape and curvature,
// segments of 0, 1 and a few frames up to several calls (and, through a
// large time scale, segments of millions of frames on both sides of 2^24),
// release and loop
// nodes in and out of range, gates opening and closing at any frame, level
// and time inputs held or per frame, segment inputs now and then per frame,
// calls of 1 to 64 frames at audio and control rate.
class RandomEnvelope {
  public:
    explicit RandomEnvelope(std::uint32_t seed) : gen_(seed) {}

    struct Case {
        float rate;
        bool kr;
        std::vector<std::vector<float>> base;  // held values; slot 0..3 and segment slots may go per frame
        std::vector<bool> per_frame;           // which inputs vary per frame
    };

    Case make() {
        Case c;
        c.kr = coin(0.2);
        c.rate = c.kr ? 750.0f : pick<float>({1024.0f, 48000.0f, 44100.0f});
        const std::size_t segs = std::uniform_int_distribution<std::size_t>(0, 5)(gen_);
        const float count = coin(0.1) ? static_cast<float>(segs + 2) : static_cast<float>(segs);
        const float release =
            coin(0.5) ? static_cast<float>(std::uniform_int_distribution<int>(-1, 5)(gen_)) : -1.0f;
        const float loop =
            coin(0.5) ? static_cast<float>(std::uniform_int_distribution<int>(-1, 4)(gen_)) : -1.0f;
        c.base = {{1.0f},
                  {pick<float>({1.0f, 0.5f, -2.0f})},
                  {pick<float>({0.0f, 0.25f})},
                  {pick<float>({1.0f, 0.5f, 2.0f, 0.01f, 70000.0f})},
                  {pick<float>({0.0f, 2.0f, 3.0f, 16.0f})},
                  {level()},
                  {count},
                  {release},
                  {loop}};
        for (std::size_t k = 0; k < segs; ++k) {
            const float frames =
                pick<float>({0.0f, 1.0f, 1.0f, 2.0f, 3.0f, 5.0f, 17.0f, 40.0f, 64.0f, 100.0f, 300.0f});
            float dur_s = frames / c.rate;
            if (coin(0.03)) dur_s = pick<float>({kNaN, -1.0f, 0.0f});
            c.base.push_back({level()});
            c.base.push_back({dur_s});
            c.base.push_back({pick<float>({0, 1, 2, 3, 4, 5, 5, 5, 6, 7, 8, 9, -1, 2.5f})});
            c.base.push_back(
                {pick<float>({-8.0f, -4.0f, -1.0f, -0.0005f, 0.0f, 0.5f, 2.0f, 4.0f, 12.0f, kNaN})});
        }
        c.per_frame.assign(c.base.size(), false);
        for (std::size_t k = 1; k <= 3; ++k) c.per_frame[k] = coin(0.3);
        for (std::size_t k = 9; k < c.base.size(); ++k) c.per_frame[k] = coin(0.04);
        return c;
    }

    // The inputs of one call of n frames: per-frame inputs wobble around
    // their held value; the gate is held or switches at random frames.
    std::vector<std::vector<float>> call(const Case& c, std::size_t n) {
        std::vector<std::vector<float>> in = c.base;
        if (coin(0.5)) {
            in[0] = {pick<float>({1.0f, 1.0f, 0.0f, 0.5f, -1.0f})};
        } else {
            std::vector<float> gate(n);
            float g = pick<float>({1.0f, 0.0f});
            for (float& v : gate) {
                if (coin(0.08)) g = pick<float>({1.0f, 0.0f, 0.7f, -0.5f, kNaN});
                v = g;
            }
            in[0] = gate;
        }
        for (std::size_t k = 1; k < in.size(); ++k) {
            if (!c.per_frame[k] || k == 4 || (k >= 5 && k <= 8)) continue;
            std::vector<float> v(n);
            const float base = c.base[k][0];
            for (std::size_t i = 0; i < n; ++i)
                v[i] = (k - 9) % 4 == 2 && k >= 9 ? base : base * (1.0f + 0.01f * static_cast<float>(i % 5));
            in[k] = v;
        }
        return in;
    }

    std::size_t frames() { return pick<std::size_t>({1, 1, 2, 3, 7, 13, 31, 63, 64, 64, 64}); }

  private:
    bool coin(double p) { return std::bernoulli_distribution(p)(gen_); }
    template <class T>
    T pick(std::initializer_list<T> options) {
        const auto k = std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(gen_);
        return options.begin()[k];
    }
    float level() {
        return pick<float>({0.0f, 1.0f, -1.0f, 0.5f, 0.001f, 1e-7f, 3.0f,
                            std::uniform_real_distribution<float>(-2.0f, 2.0f)(gen_)});
    }
    std::mt19937 gen_;
};

// An EnvGen built as a synth at 48 kHz builds it.
std::unique_ptr<UGen> envgen() {
    BuildCtx bctx;
    bctx.sample_rate = 48000.0f;
    return tw_test::build_ugen("EnvGen", bctx);
}

TEST(EnvGen, RunsMatchTheFrameByFrameReference) {
    RandomEnvelope random(20240611u);
    for (int round = 0; round < 3000; ++round) {
        const RandomEnvelope::Case c = random.make();
        auto ugen = envgen();
        ASSERT_NE(ugen, nullptr);
        ReferenceEnvGen reference;
        for (int call = 0; call < 40; ++call) {
            const std::size_t n = c.kr ? 1 : random.frames();
            const auto storage = random.call(c, n);
            const std::vector<InputSlice> slices(storage.begin(), storage.end());
            std::vector<float> got(n, -1.0f), want(n, -2.0f);
            ugen->process(tw_test::process_ctx(c.rate, n, 48000.0f), slices, got);
            reference.process(c.rate, slices, want);
            ASSERT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(float)), 0)
                << "round " << round << " call " << call << " frames " << n;
            ASSERT_EQ(ugen->is_done(), reference.is_done()) << "round " << round << " call " << call;
            ASSERT_EQ(ugen->done(), reference.done()) << "round " << round << " call " << call;
        }
    }
}

// EnvGen's batch function against each instance's own calls: batches of
// one to sixteen random envelopes, block after block, with calls of every
// length; outputs, done flags and done actions must agree.
TEST(EnvGen, BatchMatchesEachInstancesOwnCalls) {
    const BatchFn batch = registry::lookup("EnvGen")->batch;
    ASSERT_NE(batch, nullptr);
    RandomEnvelope random(20261215u);
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>(round) % 16;
        std::vector<RandomEnvelope::Case> cases;
        std::vector<std::unique_ptr<UGen>> batched, single;
        std::vector<UGen*> raw;
        for (std::size_t k = 0; k < n; ++k) {
            RandomEnvelope::Case c = random.make();
            c.kr = false;
            c.rate = 48000.0f;
            cases.push_back(c);
            batched.push_back(envgen());
            single.push_back(envgen());
            ASSERT_NE(batched.back(), nullptr);
            raw.push_back(batched.back().get());
        }
        for (int call = 0; call < 30; ++call) {
            const std::size_t frames = random.frames();
            std::vector<std::vector<std::vector<float>>> storage;
            std::vector<std::vector<InputSlice>> slices;
            for (std::size_t k = 0; k < n; ++k) {
                storage.push_back(random.call(cases[k], frames));
                slices.emplace_back(storage.back().begin(), storage.back().end());
            }
            std::vector<Inputs> inputs(slices.begin(), slices.end());
            std::vector<std::vector<float>> got(n, std::vector<float>(frames, -1.0f));
            std::vector<Output> outs(got.begin(), got.end());
            const ProcessCtx ctx = tw_test::process_ctx(48000.0f, frames, 48000.0f);
            ASSERT_TRUE(batch(raw.data(), inputs.data(), outs.data(), n, ctx));
            for (std::size_t k = 0; k < n; ++k) {
                std::vector<float> want(frames, -2.0f);
                single[k]->process(ctx, inputs[k], want);
                ASSERT_EQ(std::memcmp(got[k].data(), want.data(), frames * sizeof(float)), 0)
                    << "round " << round << " call " << call << " instance " << k;
                ASSERT_EQ(batched[k]->is_done(), single[k]->is_done())
                    << "round " << round << " call " << call;
                ASSERT_EQ(batched[k]->done(), single[k]->done()) << "round " << round << " call " << call;
            }
        }
    }
}

// The done action, N, R and L may change from call to call (controls set
// between calls), also to values that read the same (2 and 2.5, -1 and NaN),
// while the rest of the envelope goes on: every call follows its own values.
TEST(EnvGen, NodeInputsChangingBetweenCallsMatchTheReference) {
    std::mt19937 gen(77u);
    const auto pick = [&](std::initializer_list<float> options) {
        return options.begin()[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(gen)];
    };
    for (int round = 0; round < 300; ++round) {
        auto ugen = envgen();
        ASSERT_NE(ugen, nullptr);
        ReferenceEnvGen reference;
        std::vector<std::vector<float>> in = {{1.0f}, {0.5f}, {0.25f}, {1.0f}, {2.0f},
                                              {0.0f}, {4.0f}, {2.0f},  {0.0f}};
        for (int k = 0; k < 4; ++k) {
            in.push_back({static_cast<float>(k % 2)});
            in.push_back({pick({1.0f, 10.0f, 40.0f, 90.0f}) / 48000.0f});
            in.push_back({pick({1.0f, 1.0f, 2.0f, 5.0f})});
            in.push_back({pick({0.0f, 2.0f})});
        }
        for (int call = 0; call < 30; ++call) {
            if (call > 0) {
                in[0] = {pick({1.0f, 1.0f, 1.0f, 0.0f})};
                in[4] = {pick({0.0f, 2.0f, 2.5f, 3.0f, kNaN, 16.0f})};
                in[6] = {pick({0.0f, 1.0f, 3.0f, 4.0f, 4.0f, 6.0f, kNaN})};
                in[7] = {pick({-1.0f, kNaN, 0.0f, 1.0f, 2.0f, 2.0f, 3.0f, 7.0f})};
                in[8] = {pick({-1.0f, kNaN, 0.0f, 0.0f, 1.0f, 2.0f})};
            }
            const auto n = static_cast<std::size_t>(pick({1.0f, 7.0f, 64.0f, 64.0f}));
            const std::vector<InputSlice> slices(in.begin(), in.end());
            std::vector<float> got(n, -1.0f), want(n, -2.0f);
            ugen->process(tw_test::process_ctx(48000.0f, n, 48000.0f), slices, got);
            reference.process(48000.0f, slices, want);
            ASSERT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(float)), 0)
                << "round " << round << " call " << call << " frames " << n;
            ASSERT_EQ(ugen->is_done(), reference.is_done()) << "round " << round << " call " << call;
            ASSERT_EQ(ugen->done(), reference.done()) << "round " << round << " call " << call;
        }
    }
}

// A straight segment that runs through call after call with the same
// inputs is drawn from what the first call worked out; each case changes
// one thing between calls in the middle of such a run, and every call must
// still follow the reference. Segment 0 runs 10 frames, segment 1 is
// straight over 1000 frames, then segment 2 over 500; no release node.
TEST(EnvGen, StraightRunsFollowEveryChangeBetweenCalls) {
    struct Step {
        std::size_t input;  // kNone: none
        std::vector<float> value;
        float rate;
    };
    constexpr std::size_t kNone = 99;
    const auto hold = [](float rate = 48000.0f) { return Step{kNone, {}, rate}; };
    const auto set = [](std::size_t input, float value) { return Step{input, {value}, 48000.0f}; };
    // The gate per frame: closed on the first frame, open from the second.
    std::vector<float> reopen(64, 0.7f);
    reopen[0] = 0.0f;
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"release at the running segment; the gate closes, goes NaN, reopens within a call and goes NaN: "
         "a sustain the gate reaches without an edge",
         {set(7, 1.0f), set(0, 0.0f), hold(), set(0, kNaN), hold(), Step{0, reopen, 48000.0f}, set(0, kNaN),
          hold()}},
        {"level scale and bias", {hold(), hold(), set(1, 0.25f), hold(), set(2, 0.5f), hold()}},
        {"time scale: shorter, past the position, back",
         {hold(), set(3, 0.5f), hold(), set(3, 0.01f), set(3, 1.0f)}},
        {"the running segment's target, duration, shape and curve",
         {hold(), set(13, 3.0f), hold(), set(14, 2.0f / 48000.0f), set(14, 1000.0f / 48000.0f), set(15, 5.0f),
          set(16, 2.0f), set(16, 0.0f), hold()}},
        {"done action changed and back, nodes moved onto the running segment",
         {hold(), set(4, 0.0f), hold(), set(4, 2.0f), hold(), set(7, 1.0f), hold(), set(7, 0.0f), hold()}},
        {"the rate of the calls", {hold(), hold(750.0f), hold(), hold(44100.0f), hold()}},
    };
    // One lead-in call changes the inputs right after the envelope's first
    // call, in its first segment; three go on into a later one.
    for (const int lead : {1, 3}) {
        for (const auto& [name, steps] : cases) {
            SCOPED_TRACE(std::string(name) + ", lead-in calls " + std::to_string(lead));
            std::vector<std::vector<float>> in = {{1.0f},
                                                  {0.5f},
                                                  {0.0f},
                                                  {1.0f},
                                                  {2.0f},
                                                  {0.0f},
                                                  {3.0f},
                                                  {-1.0f},
                                                  {-1.0f},
                                                  {1.0f},
                                                  {10.0f / 48000.0f},
                                                  {1.0f},
                                                  {0.0f},
                                                  {-1.0f},
                                                  {1000.0f / 48000.0f},
                                                  {1.0f},
                                                  {0.0f},
                                                  {0.0f},
                                                  {500.0f / 48000.0f},
                                                  {1.0f},
                                                  {0.0f}};
            auto ugen = envgen();
            ASSERT_NE(ugen, nullptr);
            ReferenceEnvGen reference;
            const auto call = [&](float rate, std::size_t n, const std::string& what) {
                const std::vector<InputSlice> slices(in.begin(), in.end());
                std::vector<float> got(n, -1.0f), want(n, -2.0f);
                ugen->process(tw_test::process_ctx(rate, n, 48000.0f), slices, got);
                reference.process(rate, slices, want);
                EXPECT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(float)), 0) << what;
                EXPECT_EQ(ugen->is_done(), reference.is_done()) << what;
                EXPECT_EQ(ugen->done(), reference.done()) << what;
            };
            // Into the straight segment, then on through whole calls.
            for (int k = 0; k < lead; ++k) call(48000.0f, 64, "lead-in " + std::to_string(k));
            for (std::size_t k = 0; k < steps.size(); ++k) {
                if (steps[k].input != kNone) in[steps[k].input] = steps[k].value;
                for (int again = 0; again < 2; ++again)
                    call(steps[k].rate, 64, "step " + std::to_string(k) + " call " + std::to_string(again));
            }
        }
    }
}

// While the level holds (sustaining at the release node, or finished), a
// call reads only the gate, the level mapping and the node inputs; the other
// slices still decide whether the call is readable at all. Each case reaches
// the held level, then alters the inputs of later calls as listed.
TEST(EnvGen, HeldLevelWithOddInputSlicesMatchesTheReference) {
    enum Change { PerFrameSegments, EmptySegmentInput, ShortSegmentInput, EmptyTimeScale, PerFrameInitLevel };
    const std::vector<std::pair<const char*, Change>> cases = {
        {"per-frame segment inputs", PerFrameSegments}, {"empty segment input", EmptySegmentInput},
        {"short segment input", ShortSegmentInput},     {"empty time scale", EmptyTimeScale},
        {"per-frame initial level", PerFrameInitLevel},
    };
    for (const float release : {1.0f, -1.0f}) {  // sustaining, then finished
        for (const auto& [name, change] : cases) {
            SCOPED_TRACE(testing::Message() << name << ", release node " << release);
            std::vector<std::vector<float>> in = {{1.0f},
                                                  {0.5f},
                                                  {0.25f},
                                                  {1.0f},
                                                  {2.0f},
                                                  {0.125f},
                                                  {2.0f},
                                                  {release},
                                                  {-1.0f},
                                                  {1.0f},
                                                  {10.0f / 48000.0f},
                                                  {1.0f},
                                                  {0.0f},
                                                  {0.0f},
                                                  {20.0f / 48000.0f},
                                                  {1.0f},
                                                  {0.0f}};
            auto ugen = envgen();
            ASSERT_NE(ugen, nullptr);
            ReferenceEnvGen reference;
            for (int call = 0; call < 6; ++call) {
                constexpr std::size_t n = 64;
                if (call == 3) {
                    switch (change) {
                        case PerFrameSegments:
                            for (std::size_t k = 9; k < in.size(); ++k) in[k].assign(n, in[k][0]);
                            break;
                        case EmptySegmentInput:
                            in[14].clear();
                            break;
                        case ShortSegmentInput:
                            in[10].assign(2, in[10][0]);
                            break;
                        case EmptyTimeScale:
                            in[3].clear();
                            break;
                        case PerFrameInitLevel:
                            in[5].assign(n, 0.75f);
                            break;
                    }
                }
                if (call == 5) in[1] = {2.0f};  // the mapping still applies
                const std::vector<InputSlice> slices(in.begin(), in.end());
                std::vector<float> got(n, -1.0f), want(n, -2.0f);
                ugen->process(tw_test::process_ctx(48000.0f, n, 48000.0f), slices, got);
                reference.process(48000.0f, slices, want);
                ASSERT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(float)), 0) << "call " << call;
                ASSERT_EQ(ugen->is_done(), reference.is_done()) << "call " << call;
                ASSERT_EQ(ugen->done(), reference.done()) << "call " << call;
            }
        }
    }
}

TEST(EnvGen, ProcessDoesNotAllocate) {
    Rig env("EnvGen", 48000.0f), line("Line", 48000.0f), xline("XLine", 48000.0f);
    const Values env_in = default_envelope(1.0f);
    const Values line_in = {{0.1f}, {1.0f}, {0.5f}, {2.0f}};
    const std::vector<InputSlice> env_slices(env_in.begin(), env_in.end());
    const std::vector<InputSlice> line_slices(line_in.begin(), line_in.end());
    std::vector<float> out(64);
    const ProcessCtx ctx = tw_test::process_ctx(48000.0f, 64, 48000.0f);
    const auto used = tw_test::usage_during([&] {
        for (int k = 0; k < 20; ++k) {
            env.ugen().process(ctx, env_slices, out);
            line.ugen().process(ctx, line_slices, out);
            xline.ugen().process(ctx, line_slices, out);
        }
    });
    EXPECT_EQ(used.allocs, 0);
}

}  // namespace
