// An offline render of a graph instance: its members wired through a private
// bus, a port value scaled onto a member control, checked sample by sample.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/render/render.hpp"
#include "src/render/score.hpp"

using namespace tarnweave;
using namespace tarnweave::render;

namespace {

osc::Message msg(std::string address, std::vector<osc::Value> args = {}) {
    return osc::Message{std::move(address), std::move(args)};
}

// Writes its "level" to bus "out" on every frame.
constexpr const char* kSource = R"({"name": "source",
    "controls": [{"name": "level", "default": 0}, {"name": "out", "default": 0}],
    "ugens": [{"kind": "Out", "inputs": [{"control": 1}, {"control": 0}]}]})";
// Reads bus "in", scales it by "gain", writes bus "out".
constexpr const char* kGain = R"({"name": "gain",
    "controls": [{"name": "in", "default": 0}, {"name": "out", "default": 0}, {"name": "gain", "default": 1}],
    "ugens": [{"kind": "In", "inputs": [{"control": 0}]},
              {"kind": "MulAdd", "inputs": [{"ugen": 0}, {"control": 2}, {"const": 0}]},
              {"kind": "Out", "inputs": [{"control": 1}, {"ugen": 1}]}]})";
// The source into the private bus "mix", the gain from "mix" to the output;
// the port "vol" sets the gain to vol * 0.5 + 0.25, 0.75 by default.
constexpr const char* kChain = R"({"name": "chain", "buses": [{"name": "mix"}],
    "members": [{"def": "source", "controls": {"out": "mix", "level": 0.25}},
                {"def": "gain", "controls": {"in": "mix", "out": "OUT"}}],
    "surface": {"vol": [{"member": 1, "control": "gain", "mul": 0.5, "add": 0.25}]},
    "defaults": {"vol": 1}})";

}  // namespace

TEST(RenderGraph, AnInstancePlaysThroughItsPrivateBusAndFollowsItsPort) {
    std::vector<ScoreEvent> events;
    events.push_back({{msg("/def_send", {std::string("synth"), std::string(kSource)}),
                       msg("/def_send", {std::string("synth"), std::string(kGain)}),
                       msg("/def_send", {std::string("graph"), std::string(kChain)}),
                       msg("/graph_new", {std::string("chain"), 500, 0, 0})},
                      0.0});
    events.push_back({{msg("/node_set", {500, std::string("vol"), 3.0f})}, 100.0 / 48000.0});
    events.push_back({{msg("/node_free", {500})}, 150.0 / 48000.0});
    events.push_back({{}, 200.0 / 48000.0});
    RenderOptions o;
    o.seed = 1;
    o.channels = 1;
    o.sample_rate = 48000.0;
    auto r = render_to_vec(Score::sorted(std::move(events)), o);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::vector<float> s(r->samples.begin(), r->samples.end());
    ASSERT_EQ(s.size(), 200u);
    for (std::size_t f = 0; f < s.size(); ++f) {
        const float want = f < 100 ? 0.25f * 0.75f : f < 150 ? 0.25f * 1.75f : 0.0f;
        ASSERT_EQ(s[f], want) << "frame " << f;
    }
}

TEST(RenderGraph, AFailingGraphMessageEndsTheRenderWithItsText) {
    std::vector<ScoreEvent> events;
    events.push_back({{msg("/def_send", {std::string("graph"), std::string(kChain)}),
                       msg("/graph_new", {std::string("chain"), 500, 0, 0})},
                      0.5});
    events.push_back({{}, 1.0});
    RenderOptions o;
    o.channels = 1;
    o.sample_rate = 48000.0;
    auto r = render_to_vec(Score::sorted(std::move(events)), o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "score event at 0.500000s: /graph_new: SynthDef not found: source");
}
