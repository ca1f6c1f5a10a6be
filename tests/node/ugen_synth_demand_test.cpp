// The synth's demand path rendered through the engine: how Pull serves a
// demand UGen's inputs (constants, controls, kr and ir wires, ar wires at the
// driver's frame, nested streams, resets, inputs past the end) and how the
// drivers' done actions free their synth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "src/engine/engine.hpp"
#include "src/node/ugen_synth.hpp"
#include "src/synthdef/compiler.hpp"

#ifndef __clang__  // a warning of GCC's only
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace tarnweave;
using namespace tarnweave::engine;

namespace {

constexpr std::int32_t kNode = 100;

// One synth on a one-channel engine; each block is read back as 64 frames.
struct Rig {
    std::unique_ptr<Engine> engine;
    EngineHandle handle;
    std::vector<float> out = std::vector<float>(64);

    explicit Rig(std::string_view json) : Rig(compiled(json)) {}
    explicit Rig(synthdef::SynthDefRef def) {
        auto pair = engine_pair_full(1, 0, nullptr, 8, 16, 48000.0f, Limits{16, 4, 8, 32});
        engine = std::move(pair.first);
        handle = std::move(pair.second);
        EXPECT_FALSE(
            handle.send(cmd::AddSynth{1, kNode, 0, std::make_unique<node::UGenSynth>(def, 1, 48000.0f), {}}));
    }
    static synthdef::SynthDefRef compiled(std::string_view json) {
        auto def = synthdef::compile_json(json);
        EXPECT_TRUE(def.ok()) << def.error();
        return def.ok() ? def.value() : nullptr;
    }
    std::vector<float> block() {
        engine->process_block(out);
        return out;
    }
    void set(std::uint32_t control, float v) {
        EXPECT_FALSE(handle.send(cmd::SetControl{kNode, control, v}));
    }
    // Whether the engine reported the synth's end.
    bool ended() {
        bool seen = false;
        while (auto e = handle.pop_event())
            if (e->id == kNode && e->ended) seen = true;
        return seen;
    }
};

// A definition: controls and UGen entries as JSON texts.
std::string def(const std::string& controls, const std::string& ugens) {
    return R"({"name": "d", "controls": [)" + controls + R"(], "ugens": [)" + ugens + "]}";
}

// Frame f of a 64-frame block held the value at the last multiple of 16 at or before f.
std::vector<float> every16(std::vector<float> at0_16_32_48) {
    std::vector<float> v(64);
    for (std::size_t f = 0; f < 64; ++f) v[f] = at0_16_32_48[f / 16];
    return v;
}

// An Impulse that fires at frames 0, 16, 32 and 48 of every block.
constexpr const char* kTrig16 = R"({"kind": "Impulse", "inputs": [{"const": 3000}]})";

}  // namespace

TEST(DemandPull, AnArSourceIsReadAtTheDriversFrameThroughNestedStreams) {
    // A frame counter, read by a Dseq nested in a Dstutter, pulled by Demand at frames 0, 16, 32, 48.
    Rig r(def("", std::string(kTrig16) + R"(,
        {"kind": "Phasor", "inputs": [{"const": 0}, {"const": 1}, {"const": 0}, {"const": 1e9}, {"const": 0}]},
        {"kind": "Dseq", "inputs": [{"const": 0}, {"ugen": 1}]},
        {"kind": "Dstutter", "inputs": [{"const": 1}, {"ugen": 2}]},
        {"kind": "Demand", "inputs": [{"ugen": 0}, {"const": 0}, {"ugen": 3}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 4}]})"));
    EXPECT_EQ(r.block(), every16({0, 16, 32, 48}));
    EXPECT_EQ(r.block(), every16({64, 80, 96, 112}));
}

TEST(DemandPull, ControlsAndKrWiresGiveTheirCurrentValue) {
    Rig r(def(R"({"name": "x", "default": 3})", std::string(kTrig16) + R"(,
        {"kind": "Add", "inputs": [{"control": 0}, {"const": 100}], "rate": "kr"},
        {"kind": "Dseq", "inputs": [{"const": 0}, {"control": 0}, {"ugen": 1}]},
        {"kind": "Demand", "inputs": [{"ugen": 0}, {"const": 0}, {"ugen": 2}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 3}]})"));
    EXPECT_EQ(r.block(), every16({3, 103, 3, 103}));
    r.set(0, 5);
    EXPECT_EQ(r.block(), every16({5, 105, 5, 105}));
}

TEST(DemandPull, ResetAtTheFrameOfAnArTriggerAndAtNeverRunsAStream) {
    // Duty with duration 0 has an event on every frame; a reset at frames 0 and 32
    // restarts its level stream there.
    Rig r(def("", R"({"kind": "Impulse", "inputs": [{"const": 1500}]},
        {"kind": "Dseries", "inputs": [{"const": 0}, {"const": 0}, {"const": 1}]},
        {"kind": "Duty", "inputs": [{"const": 0}, {"ugen": 0}, {"ugen": 1}, {"const": 0}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 2}]})"));
    std::vector<float> want(64);
    for (std::size_t f = 0; f < 64; ++f) want[f] = static_cast<float>(f % 32);
    EXPECT_EQ(r.block(), want);
    EXPECT_EQ(r.block(), want);

    // A stream at a plain input reads 0 through `at` and is never advanced:
    // were it pulled, the alternating 1, 0 would reset the level every other frame.
    Rig s(def("", R"({"kind": "Dseq", "inputs": [{"const": 0}, {"const": 1}, {"const": 0}]},
        {"kind": "Dseries", "inputs": [{"const": 0}, {"const": 0}, {"const": 1}]},
        {"kind": "Duty", "inputs": [{"const": 0}, {"ugen": 0}, {"ugen": 1}, {"const": 0}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 2}]})"));
    for (std::size_t f = 0; f < 64; ++f) want[f] = static_cast<float>(f);
    EXPECT_EQ(s.block(), want);
}

TEST(DemandPull, InputsPastTheEndPullNaNAndReadZero) {
    // Compiled with all inputs, then cut: a Dbufrd with only bufnum and phase
    // pulls NaN for loop (so it wraps) and for channel (so channel 0).
    auto full = Rig::compiled(
        def("", R"({"kind": "Dbufrd", "inputs": [{"const": 0}, {"const": 6}, {"const": 0}, {"const": 1}]},
        {"kind": "Duty", "inputs": [{"const": 0}, {"const": 0}, {"ugen": 0}, {"const": 0}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 1}]})"));
    ASSERT_NE(full, nullptr);
    auto cut = std::make_shared<synthdef::SynthDef>(*full);
    cut->ugens[0].inputs.resize(2);
    // And a Duty with only its duration: no reset (at gives 0), no level (NaN: ended at once),
    // no done action (0).
    cut->ugens[1].inputs.resize(1);
    Rig r{synthdef::SynthDefRef(cut)};
    dsp::BufferRef buf = dsp::Buffer::make({0, 1, 10, 11, 20, 21, 30, 31}, 2, 4, 48000.0);
    ASSERT_FALSE(r.handle.send(cmd::SetBuffer{0, buf}));
    const std::vector<float> out = r.block();
    EXPECT_EQ(out, std::vector<float>(64, 0.0f)) << "a Duty without level holds its initial 0";
    EXPECT_FALSE(r.ended()) << "and requests nothing";

    // The Dbufrd alone, driven by a full Duty: phase 6 wraps to frame 2, channel 0.
    auto cut2 = std::make_shared<synthdef::SynthDef>(*full);
    cut2->ugens[0].inputs.resize(2);
    Rig s{synthdef::SynthDefRef(cut2)};
    ASSERT_FALSE(s.handle.send(cmd::SetBuffer{0, buf}));
    EXPECT_EQ(s.block(), std::vector<float>(64, 20.0f));
}

TEST(DemandPull, IrInputsAreReadyInTheFirstCallAndStreamsReadStartValuesOnce) {
    // An ir UGen runs in the synth's first call before the driver pulls it.
    const std::string ir = def(R"({"name": "s", "default": 7, "rate": "ir"})",
                               R"({"kind": "Rand", "inputs": [{"control": 0}, {"control": 0}]},
        {"kind": "Dseq", "inputs": [{"const": 0}, {"ugen": 0}]},
        {"kind": "Duty", "inputs": [{"const": 0}, {"const": 0}, {"ugen": 1}, {"const": 0}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 2}]})");
    Rig a(ir);
    EXPECT_EQ(a.block(), std::vector<float>(64, 7.0f));
    a.set(0, 9);
    EXPECT_EQ(a.block(), std::vector<float>(64, 7.0f)) << "ir stays";
    Rig b(ir);
    b.set(0, 9);
    EXPECT_EQ(b.block(), std::vector<float>(64, 9.0f)) << "set before the first call";

    // kr inputs: start is read at the stream's first pull only, step on every pull;
    // a reset (trigger control) makes the next pull read start again.
    Rig r(def(
        R"({"name": "start", "default": 10}, {"name": "step", "default": 1}, {"name": "rs", "default": 0, "rate": "tr"})",
        std::string(kTrig16) + R"(,
        {"kind": "Dseries", "inputs": [{"const": 0}, {"control": 0}, {"control": 1}]},
        {"kind": "Demand", "inputs": [{"ugen": 0}, {"control": 2}, {"ugen": 1}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 2}]})"));
    EXPECT_EQ(r.block(), every16({10, 11, 12, 13}));
    r.set(0, 50);
    r.set(1, 5);
    EXPECT_EQ(r.block(), every16({14, 19, 24, 29})) << "new step at once, start not read";
    r.set(2, 1);
    EXPECT_EQ(r.block(), every16({50, 55, 60, 65})) << "after a reset the new start";
}

TEST(DemandPull, DutyDoneActionFreesTheSynthAfterItsStreamsEnd) {
    // Durations of 16 and 32 frames, then the end at frame 48: done action 2.
    Rig r(def(
        "", R"({"kind": "Dseq", "inputs": [{"const": 1}, {"const": 0.00033333333}, {"const": 0.00066666666}]},
        {"kind": "Dseq", "inputs": [{"const": 1}, {"const": 1}, {"const": 2}, {"const": 3}]},
        {"kind": "Duty", "inputs": [{"ugen": 0}, {"const": 0}, {"ugen": 1}, {"const": 2}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 2}]})"));
    const std::vector<float> first = r.block();
    EXPECT_EQ(first[0], 1.0f);
    EXPECT_EQ(first[30], 2.0f);
    EXPECT_EQ(first[63], 3.0f) << "the level pulled at the ending event is held";
    EXPECT_TRUE(r.ended()) << "freed after the block in which it ended";
    EXPECT_EQ(r.block(), std::vector<float>(64, 0.0f));

    // Without a done action the synth keeps playing its last level.
    Rig k(def("", R"({"kind": "Dseq", "inputs": [{"const": 1}, {"const": 0.001}]},
        {"kind": "TDuty", "inputs": [{"ugen": 0}, {"const": 0}, {"const": 4}, {"const": 0}, {"const": 0}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 1}]})"));
    const std::vector<float> t = k.block();
    EXPECT_EQ(t[0], 4.0f);
    EXPECT_EQ(std::count(t.begin(), t.end(), 4.0f), 1);
    k.block();
    EXPECT_FALSE(k.ended());
}

TEST(DemandPull, StreamsSharingInputsCannotStallTheBlock) {
    // Six levels of lists naming the level below 31 times, over a stream that
    // has always ended: unbounded, one pull would make 32^6 stream calls, and a
    // reset of the Dswitch1 chain 31^6. Each driver call makes at most a fixed
    // number, after which streams read as ended.
    std::string ugens = R"({"kind": "Dseq", "inputs": [{"const": 1}]})";  // ends at once
    std::string sw = R"({"kind": "Dseries", "inputs": [{"const": 0}, {"const": 0}, {"const": 1}]})";
    const auto level = [](const char* kind, std::size_t below) {
        std::string s = R"(, {"kind": ")" + std::string(kind) + R"(", "inputs": [{"const": 0})";
        for (int k = 0; k < 31; ++k) s += R"(, {"ugen": )" + std::to_string(below) + "}";
        return s + "]}";
    };
    for (std::size_t l = 0; l < 6; ++l) ugens += level("Dseq", l);          // UGens 1 .. 6
    ugens += ", " + sw;                                                     // 7
    for (std::size_t l = 0; l < 6; ++l) ugens += level("Dswitch1", 7 + l);  // 8 .. 13
    ugens += "," + std::string(kTrig16) + R"(,
        {"kind": "Demand", "inputs": [{"ugen": 14}, {"const": 0}, {"ugen": 6}]},
        {"kind": "Demand", "inputs": [{"ugen": 14}, {"ugen": 14}, {"ugen": 13}]},
        {"kind": "Add", "inputs": [{"ugen": 15}, {"ugen": 16}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 17}]})";
    Rig r(def("", ugens));
    // The first Demand never gets a finite value; the second's reset of its
    // chain at each trigger uses up the call's budget, so its pull right after
    // reads as ended too.
    EXPECT_EQ(r.block(), std::vector<float>(64, 0.0f));
    EXPECT_EQ(r.block(), std::vector<float>(64, 0.0f));
}
