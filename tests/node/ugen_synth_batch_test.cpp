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

#include "src/node/ugen_synth.hpp"
#include "src/server/engine.hpp"
#include "src/synthdef/compiler.hpp"

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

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
    // One vector of lanes and two.
    for (std::int32_t count : {6, 11}) {
        SCOPED_TRACE(count);
        std::vector<Voice> voices;
        for (std::int32_t k = 0; k < count; ++k)
            voices.push_back(
                {def, 300 + k, {{0, saw_freqs[k]}, {1, 300.0f + 450.0f * k}, {2, 0.1f + 0.2f * k}}});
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
