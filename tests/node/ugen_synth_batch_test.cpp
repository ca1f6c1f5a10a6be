// Synths of one definition that follow each other in a group render side by
// side; the result must be the one of rendering each synth on its own, bit
// for bit. Each case renders the same synths and commands twice: once as
// siblings in the root group (they batch) and once each inside a group of its
// own (nothing batches), and compares the two outputs sample by sample.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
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

// Sine -> Mul -> Out to both channels.
constexpr const char* kSines =
    R"({"name":"sines","controls":[{"name":"freq","default":440},{"name":"amp","default":0.1}],
  "ugens":[{"kind":"Sine","inputs":[{"control":0}]},
           {"kind":"Mul","inputs":[{"ugen":0},{"control":1}]},
           {"kind":"Out","inputs":[{"const":0},{"ugen":1}]},
           {"kind":"Out","inputs":[{"const":1},{"ugen":1}]}]})";

// A saw through every filter mode that batches, plus one whose cutoff moves
// every frame (which does not) and one whose input is a control (one value
// per call), all before the outputs.
constexpr const char* kFilters = R"({"name":"filters","controls":[{"name":"freq","default":110},
  {"name":"cut","default":1200},{"name":"rq","default":0.4}],
  "ugens":[{"kind":"Saw","inputs":[{"control":0}]},
           {"kind":"LPF","inputs":[{"ugen":0},{"control":1}]},
           {"kind":"HPF","inputs":[{"ugen":0},{"control":1}]},
           {"kind":"RLPF","inputs":[{"ugen":0},{"control":1},{"control":2}]},
           {"kind":"RHPF","inputs":[{"ugen":0},{"control":1},{"control":2}]},
           {"kind":"BPF","inputs":[{"ugen":0},{"control":1},{"control":2}]},
           {"kind":"BRF","inputs":[{"ugen":0},{"control":1},{"control":2}]},
           {"kind":"Sine","inputs":[{"const":3}]},
           {"kind":"MulAdd","inputs":[{"ugen":7},{"const":400},{"const":900}]},
           {"kind":"LPF","inputs":[{"ugen":0},{"ugen":8}]},
           {"kind":"HPF","inputs":[{"control":2},{"control":1}]},
           {"kind":"Sum4","inputs":[{"ugen":1},{"ugen":2},{"ugen":3},{"ugen":4}]},
           {"kind":"Sum4","inputs":[{"ugen":5},{"ugen":6},{"ugen":9},{"ugen":10}]},
           {"kind":"Out","inputs":[{"const":0},{"ugen":11}]},
           {"kind":"Out","inputs":[{"const":1},{"ugen":12}]}]})";

// Demand streams and their drivers at the start: step durations that end
// inside blocks, a Sine whose frequency the Duty moves, and a Demand whose
// random levels each synth draws from its own generator.
constexpr const char* kDemand = R"({"name":"demand","controls":[{"name":"base","default":200},
  {"name":"amp","default":0.1}],
  "ugens":[{"kind":"Dseq","inputs":[{"const":0},{"const":0.001},{"const":0.0007},{"const":0.002}]},
           {"kind":"Dseq","inputs":[{"const":0},{"const":1.0},{"const":1.5},{"const":0.75},{"const":2.0}]},
           {"kind":"Duty","inputs":[{"ugen":0},{"const":0},{"ugen":1},{"const":0}]},
           {"kind":"Mul","inputs":[{"ugen":2},{"control":0}]},
           {"kind":"Sine","inputs":[{"ugen":3}]},
           {"kind":"Impulse","inputs":[{"const":300}]},
           {"kind":"Drand","inputs":[{"const":0},{"const":0.6},{"const":0.8},{"const":1.0}]},
           {"kind":"Demand","inputs":[{"ugen":5},{"const":0},{"ugen":6}]},
           {"kind":"Mul","inputs":[{"ugen":4},{"ugen":7}]},
           {"kind":"Mul","inputs":[{"ugen":8},{"control":1}]},
           {"kind":"Out","inputs":[{"const":0},{"ugen":9}]},
           {"kind":"Out","inputs":[{"const":1},{"ugen":9}]}]})";

// A sine written to bus 10, which the same synth then reads back: each
// synth hears the sum of its own and every earlier synth's sine.
constexpr const char* kChain = R"({"name":"chain","controls":[{"name":"freq","default":300}],
  "ugens":[{"kind":"Sine","inputs":[{"control":0}]},
           {"kind":"Out","inputs":[{"const":10},{"ugen":0}]},
           {"kind":"In","inputs":[{"const":10}]},
           {"kind":"Mul","inputs":[{"ugen":2},{"const":0.25}]},
           {"kind":"Out","inputs":[{"const":0},{"ugen":3}]}]})";

// A sine whose frequency moves every frame.
constexpr const char* kFm = R"({"name":"fm","controls":[{"name":"freq","default":500}],
  "ugens":[{"kind":"Sine","inputs":[{"const":7}]},
           {"kind":"MulAdd","inputs":[{"ugen":0},{"const":200},{"control":0}]},
           {"kind":"Sine","inputs":[{"ugen":1}]},
           {"kind":"Mul","inputs":[{"ugen":2},{"const":0.2}]},
           {"kind":"Out","inputs":[{"const":1},{"ugen":3}]}]})";

// Two sines, each to a bus of its own control.
constexpr const char* kTwoBuses = R"({"name":"two_buses","controls":[{"name":"freq","default":300},
  {"name":"amp","default":0.1},{"name":"bus_a","default":0},{"name":"bus_b","default":1},
  {"name":"freq2","default":470}],
  "ugens":[{"kind":"Sine","inputs":[{"control":0}]},
           {"kind":"Mul","inputs":[{"ugen":0},{"control":1}]},
           {"kind":"Sine","inputs":[{"control":4}]},
           {"kind":"Mul","inputs":[{"ugen":2},{"control":1}]},
           {"kind":"Out","inputs":[{"control":2},{"ugen":1}]},
           {"kind":"Out","inputs":[{"control":3},{"ugen":3}]}]})";

// Outs that read what an earlier Out outputs (its signal copy), an Out of a
// held value, and one to a bus of its own control.
constexpr const char* kOutWires = R"({"name":"out_wires","controls":[{"name":"freq","default":300},
  {"name":"amp","default":0.1},{"name":"bus","default":2}],
  "ugens":[{"kind":"Sine","inputs":[{"control":0}]},
           {"kind":"Mul","inputs":[{"ugen":0},{"control":1}]},
           {"kind":"Out","inputs":[{"const":0},{"ugen":1}]},
           {"kind":"Out","inputs":[{"const":1},{"ugen":2}]},
           {"kind":"Out","inputs":[{"const":3},{"control":1}]},
           {"kind":"Out","inputs":[{"control":2},{"ugen":3}]}]})";

// An Out whose bus number is what an earlier Out outputs: known only once
// that Out has run.
constexpr const char* kBusFromOut = R"({"name":"bus_from_out","controls":[{"name":"freq","default":300},
  {"name":"bus","default":0}],
  "ugens":[{"kind":"Sine","inputs":[{"control":0}]},
           {"kind":"Mul","inputs":[{"ugen":0},{"const":0.05}]},
           {"kind":"Out","inputs":[{"const":4},{"control":1}]},
           {"kind":"Out","inputs":[{"ugen":2},{"ugen":1}]},
           {"kind":"Out","inputs":[{"const":1},{"ugen":1}]}]})";

// A sine grain that frees itself (done action 2) after its attack and decay,
// scaled by the control `len`.
constexpr const char* kGrain = R"({"name":"grain","controls":[{"name":"freq","default":440},
  {"name":"len","default":1}],
  "ugens":[{"kind":"Sine","inputs":[{"control":0}]},
           {"kind":"EnvGen","inputs":[{"const":1},{"const":0.05},{"const":0},{"control":1},{"const":2},
             {"const":0},{"const":2},{"const":-1},{"const":-1},{"const":1},{"const":0.002},{"const":1},
             {"const":0},{"const":0},{"const":0.004},{"const":1},{"const":0}]},
           {"kind":"Mul","inputs":[{"ugen":0},{"ugen":1}]},
           {"kind":"Out","inputs":[{"const":0},{"ugen":2}]},
           {"kind":"Out","inputs":[{"const":1},{"ugen":2}]}]})";

// A grain whose envelope takes constants only, so a batch tells it that its
// inputs never change; and a gated envelope with a release node whose gate
// and level scale are controls.
constexpr const char* kConstantGrain = R"({"name":"constant_grain","controls":[{"name":"freq","default":440}],
  "ugens":[{"kind":"Sine","inputs":[{"control":0}]},
           {"kind":"EnvGen","inputs":[{"const":1},{"const":0.05},{"const":0},{"const":1},{"const":2},
             {"const":0},{"const":2},{"const":-1},{"const":-1},{"const":1},{"const":0.003},{"const":1},
             {"const":0},{"const":0},{"const":0.02},{"const":1},{"const":0}]},
           {"kind":"Mul","inputs":[{"ugen":0},{"ugen":1}]},
           {"kind":"Out","inputs":[{"const":0},{"ugen":2}]},
           {"kind":"Out","inputs":[{"const":1},{"ugen":2}]}]})";
constexpr const char* kGatedEnvelope = R"({"name":"gated","controls":[{"name":"freq","default":440},
  {"name":"gate","default":1},{"name":"amp","default":0.05}],
  "ugens":[{"kind":"Sine","inputs":[{"control":0}]},
           {"kind":"EnvGen","inputs":[{"control":1},{"control":2},{"const":0},{"const":1},{"const":0},
             {"const":0},{"const":2},{"const":1},{"const":-1},{"const":1},{"const":0.01},{"const":1},
             {"const":0},{"const":0},{"const":0.03},{"const":1},{"const":0}]},
           {"kind":"Mul","inputs":[{"ugen":0},{"ugen":1}]},
           {"kind":"Out","inputs":[{"const":0},{"ugen":2}]},
           {"kind":"Out","inputs":[{"const":1},{"ugen":2}]}]})";

// A triangle (no side-by-side kernel: only the Outs batch) to a bus of its own control.
constexpr const char* kTriangles = R"({"name":"triangles","controls":[{"name":"freq","default":200},
  {"name":"bus","default":0}],
  "ugens":[{"kind":"LFTri","inputs":[{"control":0},{"const":0}]},
           {"kind":"Mul","inputs":[{"ugen":0},{"const":0.07}]},
           {"kind":"Out","inputs":[{"control":1},{"ugen":1}]},
           {"kind":"Out","inputs":[{"const":1},{"ugen":1}]}]})";

// Gains in front of a signal, and a product of two held values, as the last
// UGen before the Outs.
constexpr const char* kHeldTimesSignal =
    R"({"name":"held_times_signal","controls":[{"name":"freq","default":440},{"name":"amp","default":0.1}],
  "ugens":[{"kind":"Sine","inputs":[{"control":0}]},
           {"kind":"Mul","inputs":[{"control":1},{"ugen":0}]},
           {"kind":"Out","inputs":[{"const":0},{"ugen":1}]},
           {"kind":"Out","inputs":[{"const":1},{"ugen":1}]}]})";
constexpr const char* kHeldTimesHeld =
    R"({"name":"held_times_held","controls":[{"name":"a","default":0.25},{"name":"b","default":0.1}],
  "ugens":[{"kind":"Mul","inputs":[{"control":0},{"control":1}]},
           {"kind":"Out","inputs":[{"const":1},{"ugen":0}]},
           {"kind":"Out","inputs":[{"const":0},{"ugen":0}]}]})";

// One product added to one bus twice.
constexpr const char* kProductTwiceOnOneBus =
    R"({"name":"product_twice","controls":[{"name":"freq","default":440},{"name":"amp","default":0.1}],
  "ugens":[{"kind":"Sine","inputs":[{"control":0}]},
           {"kind":"Mul","inputs":[{"ugen":0},{"control":1}]},
           {"kind":"Out","inputs":[{"const":1},{"ugen":1}]},
           {"kind":"Out","inputs":[{"const":1},{"ugen":1}]}]})";

// Adds audio bus `from` into bus `to`, so a bus past the two outputs can be heard.
constexpr const char* kTap =
    R"({"name":"tap","controls":[{"name":"from","default":2},{"name":"to","default":0}],
  "ugens":[{"kind":"In","inputs":[{"control":0}]},
           {"kind":"Out","inputs":[{"control":1},{"ugen":0}]}]})";

synthdef::SynthDefRef compile(const char* json) {
    auto def = synthdef::compile_json(json);
    EXPECT_TRUE(def.ok()) << def.error();
    return def.ok() ? def.value() : nullptr;
}

struct Voice {
    synthdef::SynthDefRef def;
    std::int32_t id;
    std::vector<std::pair<std::uint32_t, float>> controls;
};

// One engine with the voices added in order, as siblings or each in a group.
class Render {
  public:
    Render(const std::vector<Voice>& voices, bool own_groups) {
        auto pair = engine_pair_full(2, 0, nullptr, 16, 16, 48000.0f, Limits{256, 4, 64, 32});
        engine_ = std::move(pair.first);
        handle_ = std::move(pair.second);
        for (const Voice& v : voices) {
            std::int32_t parent = 0;
            if (own_groups) {
                parent = 10000 + v.id;
                send(cmd::AddGroup{1, parent, 0, node::Group::with_capacity(2)});
            }
            send(cmd::AddSynth{1, v.id, parent, std::make_unique<node::UGenSynth>(v.def, 7, 48000.0f), {}});
            for (auto [index, value] : v.controls) send(cmd::SetControl{v.id, index, value});
        }
    }
    void send(Cmd c) { EXPECT_FALSE(handle_.send(std::move(c))); }
    // The next block's interleaved output.
    std::vector<float> block() {
        std::vector<float> out(128);
        engine_->process_block(out);
        return out;
    }

  private:
    std::unique_ptr<Engine> engine_;
    EngineHandle handle_;
};

// Renders `blocks` blocks both ways, calling `at(block, render)` before each
// block on both, and expects equal bits throughout and some sound.
void expect_same(const std::vector<Voice>& voices, std::size_t blocks,
                 const std::function<void(std::size_t, Render&)>& at = {}) {
    Render together(voices, false);
    Render alone(voices, true);
    bool sound = false;
    for (std::size_t b = 0; b < blocks; ++b) {
        if (at) {
            at(b, together);
            at(b, alone);
        }
        const std::vector<float> x = together.block();
        const std::vector<float> y = alone.block();
        for (std::size_t i = 0; i < x.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(x[i]), std::bit_cast<std::uint32_t>(y[i]))
                << "block " << b << " frame " << i / 2 << " channel " << i % 2 << ": " << x[i] << " vs "
                << y[i];
            sound = sound || x[i] != 0.0f;
        }
    }
    EXPECT_TRUE(sound);
}

}  // namespace

// Sines at held frequencies across the range a phase can take: ordinary
// ones, zero, negative (the phase falls without bound), above a cycle per
// frame (it grows), tiny, NaN and infinite (no advance), in batches of eight
// and a remainder; one synth paused in the middle of a run.
TEST(BatchRender, SinesMatchTheirOwnRenders) {
    const auto def = compile(kSines);
    ASSERT_TRUE(def);
    const float freqs[] = {100.0f,
                           101.7f,
                           440.0f,
                           0.0f,
                           -330.0f,
                           60000.0f,
                           1e-3f,
                           2000.5f,
                           23999.0f,
                           7.0f,
                           std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           950.3f};
    std::vector<Voice> voices;
    std::int32_t id = 100;
    for (float f : freqs) voices.push_back({def, id++, {{0, f}, {1, 0.05f}}});
    expect_same(voices, 60, [](std::size_t b, Render& r) {
        if (b == 5) r.send(cmd::Run{0, 104});
        if (b == 9) r.send(cmd::Run{1, 104});
    });
}

// Frequencies set by timed bundles split blocks into calls of odd lengths;
// the calls of a batch must each see their own frame count.
TEST(BatchRender, SinesAcrossBlocksSplitByTimedBundles) {
    const auto def = compile(kSines);
    ASSERT_TRUE(def);
    std::vector<Voice> voices;
    for (std::int32_t k = 0; k < 10; ++k) voices.push_back({def, 200 + k, {{0, 150.0f + 37.0f * k}}});
    expect_same(voices, 12, [](std::size_t b, Render& r) {
        if (b != 2) return;
        for (std::uint64_t at : {64u * 3 + 1, 64u * 3 + 20, 64u * 4 + 63, 64u * 6}) {
            CmdList set;
            for (std::int32_t k = 0; k < 10; k += 3)
                set.push_back(cmd::SetControl{200 + k, 0, static_cast<float>(at % 997) + 30.0f * k});
            r.send(cmd::Bundle{at, std::move(set)});
        }
    });
}

// Saws at held frequencies (negative ones and ones above a cycle per frame
// among them) through every batching filter mode, a filter with a moving
// cutoff beside them, and cutoff and damping changes between blocks
// (including a damping of 0 and cutoffs past the clamps).
TEST(BatchRender, SawsAndFiltersMatchTheirOwnRenders) {
    const auto def = compile(kFilters);
    ASSERT_TRUE(def);
    const float saw_freqs[] = {55.0f,    86.0f, -220.0f, 117.0f, 70000.0f, 2000.0f,
                               23990.0f, -0.5f, 1.0f,    333.0f, 0.0f};
    // One vector of lanes, two, and more synths than one batch takes.
    for (std::int32_t count : {6, 11, 27}) {
        SCOPED_TRACE(count);
        std::vector<Voice> voices;
        for (std::int32_t k = 0; k < count; ++k)
            voices.push_back({def,
                              300 + k,
                              {{0, saw_freqs[k % 11] + static_cast<float>(k / 11)},
                               {1, 300.0f + 450.0f * k},
                               {2, 0.1f + 0.2f * k}}});
        expect_same(voices, 40, [](std::size_t b, Render& r) {
            if (b == 10) r.send(cmd::SetControl{302, 1, 5.0f});
            if (b == 12) r.send(cmd::SetControl{303, 1, 40000.0f});
            if (b == 15) r.send(cmd::SetControl{304, 2, 0.0f});
            if (b == 20) r.send(cmd::SetControl{300, 1, 2500.0f});
            if (b == 25) {
                // Calls of 13, 38 and 13 frames, then 5 and 59.
                for (std::uint64_t at : {64u * 26 + 13, 64u * 26 + 51, 64u * 27 + 5}) {
                    CmdList set;
                    set.push_back(cmd::SetControl{305, 2, static_cast<float>(at % 7) * 0.1f + 0.05f});
                    r.send(cmd::Bundle{at, std::move(set)});
                }
            }
        });
    }
}

// What a batch may not reorder: a synth reading a bus the earlier synths of
// its batch write, synths of other definitions between runs, a per-frame
// frequency (the batch hands the call back), and a control that reads a bus
// (that batch renders synth by synth).
TEST(BatchRender, BusOrderMixedDefinitionsAndMappedControls) {
    const auto sines = compile(kSines);
    const auto chain = compile(kChain);
    const auto fm = compile(kFm);
    ASSERT_TRUE(sines && chain && fm);
    std::vector<Voice> voices;
    for (std::int32_t k = 0; k < 4; ++k) voices.push_back({chain, 400 + k, {{0, 200.0f + 50.0f * k}}});
    for (std::int32_t k = 0; k < 3; ++k) voices.push_back({fm, 410 + k, {{0, 300.0f + 90.0f * k}}});
    for (std::int32_t k = 0; k < 5; ++k) voices.push_back({sines, 420 + k, {{0, 500.0f + 10.0f * k}}});
    voices.push_back({chain, 430, {{0, 800.0f}}});
    expect_same(voices, 30, [](std::size_t b, Render& r) {
        if (b == 3) {
            r.send(cmd::SetBus{0.3f, 5});
            r.send(cmd::MapControl{0, 422, 1, 5});
        }
        if (b == 8) r.send(cmd::SetBus{0.7f, 5});
        if (b == 14) r.send(cmd::SetControl{422, 1, 0.2f});
    });
}

// The Outs at the end of a definition run Out by Out across a batch when
// every bus still takes its adds synth by synth; otherwise synth by synth.
// Each case gives the buses of its synths in turn (the engine has 16 audio
// buses; bus numbers past the last one, negative ones and NaN are clamped);
// taps after the writers make buses 2, 3 and 15 heard. Three or more adds
// on one bus make a change of order show in the bits.
TEST(BatchRender, OutTailsKeepEveryBusInOrder) {
    const auto two = compile(kTwoBuses);
    const auto tap = compile(kTap);
    ASSERT_TRUE(two && tap);
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<std::pair<float, float>> buses;  // (bus_a, bus_b) of synth k, cycled
    };
    const Case cases[] = {
        {"the outputs", {{0, 1}}},
        {"swapped outputs", {{1, 0}}},
        {"pairs of buses by turns", {{0, 1}, {2, 3}, {0, 1}, {3, 2}}},
        {"crossing buses", {{0, 1}, {1, 0}, {0, 1}, {0, 1}, {1, 0}}},
        {"one bus twice", {{0, 0}}},
        {"one bus twice in one synth", {{0, 1}, {0, 1}, {1, 1}, {0, 1}, {0, 1}}},
        {"a bus each", {{0, 2}, {1, 3}, {15, 0}}},
        {"past the last bus", {{200, 1}, {15, 0}, {1e30f, 1}}},
        {"past the last bus twice", {{200, 500}}},
        {"negative and NaN", {{-3, kNaN}, {kNaN, 1}, {0, -0.5f}}},
        {"fractions", {{0.9f, 1.2f}, {1.7f, 0.2f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Voice> voices;
        for (std::int32_t k = 0; k < 13; ++k) {
            const auto [a, b] = c.buses[static_cast<std::size_t>(k) % c.buses.size()];
            voices.push_back({two,
                              500 + k,
                              {{0, 110.0f + 97.3f * k},
                               {1, 0.01f + 0.013f * k},
                               {2, a},
                               {3, b},
                               {4, 230.0f + 61.0f * k}}});
        }
        voices.push_back({tap, 520, {{0, 2}, {1, 0}}});
        voices.push_back({tap, 521, {{0, 3}, {1, 1}}});
        voices.push_back({tap, 522, {{0, 15}, {1, 0}}});
        expect_same(voices, 6);
    }
}

// Bus controls that change between blocks and inside one (a timed bundle
// splits the call), turning an ordered batch into a crossing one and back.
TEST(BatchRender, OutTailsFollowBusChanges) {
    const auto two = compile(kTwoBuses);
    const auto tap = compile(kTap);
    ASSERT_TRUE(two && tap);
    std::vector<Voice> voices;
    for (std::int32_t k = 0; k < 21; ++k)
        voices.push_back(
            {two, 600 + k, {{0, 140.0f + 53.0f * k}, {1, 0.02f + 0.005f * k}, {4, 90.0f + 31.0f * k}}});
    voices.push_back({tap, 640, {{0, 2}, {1, 1}}});
    expect_same(voices, 20, [](std::size_t b, Render& r) {
        if (b == 4) r.send(cmd::SetControl{605, 2, 1.0f});
        if (b == 6) r.send(cmd::SetControl{605, 3, 0.0f});
        if (b == 8) {
            CmdList set;
            set.push_back(cmd::SetControl{611, 3, 2.0f});
            set.push_back(cmd::SetControl{612, 2, 2.0f});
            r.send(cmd::Bundle{64u * 9 + 23, std::move(set)});
        }
        if (b == 12) r.send(cmd::SetControl{600, 3, 0.0f});
    });
}

// Outs reading other Outs' outputs and held values, grains of several
// lengths that free themselves in the middle of a batch's block, so the
// batches shrink and regroup from block to block, and synths that batch
// for their Outs alone (one of them crossing the others' buses).
TEST(BatchRender, OutTailsWithOutWiresAndSelfFreeingSynths) {
    const auto wires = compile(kOutWires);
    const auto bus_from_out = compile(kBusFromOut);
    const auto grain = compile(kGrain);
    const auto triangles = compile(kTriangles);
    const auto tap = compile(kTap);
    ASSERT_TRUE(wires && bus_from_out && grain && triangles && tap);
    std::vector<Voice> voices;
    for (std::int32_t k = 0; k < 9; ++k)
        voices.push_back({wires,
                          700 + k,
                          {{0, 170.0f + 41.0f * k}, {1, 0.03f + 0.01f * k}, {2, k % 3 == 0 ? 2.0f : 5.0f}}});
    for (std::int32_t k = 0; k < 7; ++k)
        voices.push_back({bus_from_out, 710 + k, {{0, 210.0f + 63.0f * k}, {1, static_cast<float>(k % 3)}}});
    for (std::int32_t k = 0; k < 20; ++k)
        voices.push_back(
            {grain, 720 + k, {{0, 300.0f + 77.0f * k}, {1, 0.5f + 0.37f * static_cast<float>(k % 7)}}});
    for (std::int32_t k = 0; k < 6; ++k)
        voices.push_back({triangles, 740 + k, {{0, 95.0f + 71.0f * k}, {1, k == 3 ? 1.0f : 0.0f}}});
    voices.push_back({tap, 750, {{0, 3}, {1, 0}}});
    voices.push_back({tap, 751, {{0, 2}, {1, 1}}});
    voices.push_back({tap, 752, {{0, 5}, {1, 0}}});
    expect_same(voices, 40, [](std::size_t b, Render& r) {
        if (b == 5) r.send(cmd::SetControl{703, 2, 5.0f});
        if (b == 7) r.send(cmd::SetControl{704, 2, 2.0f});
        if (b == 9) r.send(cmd::SetControl{711, 1, 0.0f});
        if (b == 11) r.send(cmd::SetControl{712, 1, 1.0f});
        if (b == 13) r.send(cmd::SetControl{743, 1, 0.0f});
    });
}

// Envelopes running straight segments through whole blocks, side by side:
// those of constants only (which a batch tells so) until they free their
// synths, and gated ones whose level scale changes and whose gate closes
// in the middle of a segment or during the sustain.
TEST(BatchRender, EnvelopesOfConstantsAndOfControls) {
    const auto constant = compile(kConstantGrain);
    const auto gated = compile(kGatedEnvelope);
    ASSERT_TRUE(constant && gated);
    std::vector<Voice> voices;
    for (std::int32_t k = 0; k < 20; ++k) voices.push_back({constant, 800 + k, {{0, 250.0f + 53.0f * k}}});
    for (std::int32_t k = 0; k < 12; ++k) voices.push_back({gated, 830 + k, {{0, 180.0f + 61.0f * k}}});
    expect_same(voices, 40, [](std::size_t b, Render& r) {
        if (b == 3)
            for (std::int32_t k = 0; k < 12; k += 2) r.send(cmd::SetControl{830 + k, 2, 0.2f});
        // The gates close during the first segment for some, during the sustain for others.
        if (b == 5 || b == 20)
            for (std::int32_t k = b == 5 ? 1 : 0; k < 12; k += 3) r.send(cmd::SetControl{830 + k, 1, 0.0f});
    });
}

// The last Mul before a tail of Outs that alone read it goes into their mix
// in whole blocks: a gain on either side of a signal, two held values, two
// signals (the grains), and one product that two Outs add to the same bus,
// next to one another, with values that make every product's rounding show;
// then blocks split by a timed bundle, where the Muls run as written.
TEST(BatchRender, OutTailsMixTheProductsOfTheirMul) {
    const auto sines = compile(kSines);
    const auto held_signal = compile(kHeldTimesSignal);
    const auto held_held = compile(kHeldTimesHeld);
    const auto grain = compile(kGrain);
    const auto twice = compile(kProductTwiceOnOneBus);
    ASSERT_TRUE(sines && held_signal && held_held && grain && twice);
    std::vector<Voice> voices;
    for (std::int32_t k = 0; k < 6; ++k)
        voices.push_back({twice, 870 + k, {{0, 270.0f + 71.3f * k}, {1, 0.0213f + 0.0177f * k}}});
    for (std::int32_t k = 0; k < 11; ++k)
        voices.push_back({sines, 800 + k, {{0, 130.0f + 91.7f * k}, {1, 0.0123f + 0.0171f * k}}});
    for (std::int32_t k = 0; k < 11; ++k)
        voices.push_back({held_signal, 820 + k, {{0, 150.0f + 83.1f * k}, {1, 0.0311f + 0.0234f * k}}});
    for (std::int32_t k = 0; k < 7; ++k)
        voices.push_back(
            {held_held, 840 + k, {{0, 0.0311f * static_cast<float>(k + 1)}, {1, 0.7f - 0.093f * k}}});
    for (std::int32_t k = 0; k < 9; ++k)
        voices.push_back(
            {grain, 850 + k, {{0, 310.0f + 57.0f * k}, {1, 0.9f + 0.3f * static_cast<float>(k)}}});
    expect_same(voices, 24, [](std::size_t b, Render& r) {
        if (b == 6) r.send(cmd::SetControl{843, 1, -0.37f});
        if (b == 10) {
            CmdList set;
            set.push_back(cmd::SetControl{805, 1, 0.2f});
            set.push_back(cmd::SetControl{844, 0, 0.19f});
            r.send(cmd::Bundle{64u * 11 + 29, std::move(set)});
        }
    });
}

// A definition that starts with demand streams and drivers batches; each
// synth still steps through its own sequences and draws its own levels.
TEST(BatchRender, DemandSequencesMatchTheirOwnRenders) {
    const auto def = compile(kDemand);
    ASSERT_TRUE(def);
    EXPECT_NE(node::UGenSynth(def, 7, 48000.0f).batch_key(), nullptr) << "the definition batches";
    std::vector<Voice> voices;
    for (std::int32_t k = 0; k < 19; ++k) voices.push_back({def, 300 + k, {{0, 100.0f + 37.0f * k}}});
    expect_same(voices, 120, [](std::size_t b, Render& r) {
        if (b == 30) r.send(cmd::SetControl{305, 0, 1234.5f});
        if (b == 50) r.send(cmd::Run{0, 307});
        if (b == 70) r.send(cmd::Run{1, 307});
    });
}
