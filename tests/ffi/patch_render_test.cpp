// A patch compiled by the client library and played by the offline renderer:
// the plan's buses mapped to private audio buses, one synth per member with
// its wired controls set to those buses, the output checked sample by sample.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "ffi/tarnweave_ffi.h"
#include "src/render/render.hpp"
#include "src/render/score.hpp"

using namespace tarnweave;

namespace {

osc::Message msg(std::string address, std::vector<osc::Value> args = {}) {
    return osc::Message{std::move(address), std::move(args)};
}

// Writes its "level" to bus "out".
constexpr const char* kSource = R"({"name": "source",
    "controls": [{"name": "level", "default": 0}, {"name": "out", "default": 0}],
    "ugens": [{"kind": "Out", "inputs": [{"control": 1}, {"control": 0}]}]})";
// Reads bus "in", scales it by "gain", writes bus "out" (0, the output, when
// no cord leaves it).
constexpr const char* kGain = R"({"name": "gain",
    "controls": [{"name": "in", "default": 0}, {"name": "out", "default": 0}, {"name": "gain", "default": 0.5}],
    "ugens": [{"kind": "In", "inputs": [{"control": 0}]},
              {"kind": "MulAdd", "inputs": [{"ugen": 0}, {"control": 2}, {"const": 0}]},
              {"kind": "Out", "inputs": [{"control": 1}, {"ugen": 1}]}]})";

// Two sources corded into one gain (fan-in, so they share one bus), a gain
// chained behind it, and a source left unconnected (its "out" stays 0 and
// it plays straight to the output).
constexpr const char* kPatch = R"({"boxes": [
    {"def": "gain", "ports": [{"name": "out", "dir": "out", "rate": "audio"}, {"name": "in", "dir": "in", "rate": "audio"}]},
    {"def": "source", "ports": [{"name": "out", "dir": "out", "rate": "audio"}]},
    {"def": "source", "ports": [{"name": "out", "dir": "out", "rate": "audio"}]},
    {"def": "gain", "ports": [{"name": "in", "dir": "in", "rate": "audio"}]},
    {"def": "source", "ports": [{"name": "out", "dir": "out", "rate": "audio"}]}],
  "cords": [[1, 0, 0, 1], [2, 0, 0, 1], [0, 0, 3, 0]]})";

std::string compile_with_library(const std::string& patch) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(patch.data());
    const std::size_t n = tarnweave_core_patch_compile(bytes, patch.size(), nullptr, 0);
    std::string out(n, '\0');
    EXPECT_EQ(
        tarnweave_core_patch_compile(bytes, patch.size(), reinterpret_cast<std::uint8_t*>(out.data()), n), n);
    return out;
}

}  // namespace

TEST(PatchRender, ACompiledPatchPlaysThroughItsPrivateBuses) {
    const std::string plan_text = compile_with_library(kPatch);
    ASSERT_EQ(
        plan_text,
        R"({"buses":[{"name":"b0","rate":"audio"},{"name":"b1","rate":"audio"}],"members":[)"
        R"({"box_index":0,"def":"gain","controls":[{"control":"in","bus":"b1"},{"control":"out","bus":"b0"}]},)"
        R"({"box_index":1,"def":"source","controls":[{"control":"out","bus":"b1"}]},)"
        R"({"box_index":2,"def":"source","controls":[{"control":"out","bus":"b1"}]},)"
        R"({"box_index":3,"def":"gain","controls":[{"control":"in","bus":"b0"}]},)"
        R"({"box_index":4,"def":"source","controls":[]}]})");
    auto plan = json::parse(plan_text);
    ASSERT_TRUE(plan) << plan.error();

    // The client's side: real private buses for the plan's symbolic ones.
    std::map<std::string, float> real_bus;
    float next = 64.0f;
    for (const json::Value& bus : plan->find("buses")->as_array())
        real_bus[bus.find("name")->as_string()] = next++;

    // Synths run in node order, so the members go in an order where every
    // writer comes before its readers: the sources, then the gains.
    const float levels[] = {0.0f, 0.25f, 0.125f, 0.0f, 0.0625f};
    const std::int32_t order[] = {1, 2, 4, 0, 3};
    std::vector<osc::Message> start = {msg("/def_send", {std::string("synth"), std::string(kSource)}),
                                       msg("/def_send", {std::string("synth"), std::string(kGain)})};
    const auto& members = plan->find("members")->as_array();
    for (std::int32_t b : order) {
        const json::Value& m = members[static_cast<std::size_t>(b)];
        std::vector<osc::Value> args = {m.find("def")->as_string(), 1000 + b, 1, 0};
        for (const json::Value& w : m.find("controls")->as_array()) {
            args.emplace_back(w.find("control")->as_string());
            args.emplace_back(real_bus.at(w.find("bus")->as_string()));
        }
        if (m.find("def")->as_string() == "source") {
            args.emplace_back(std::string("level"));
            args.emplace_back(levels[b]);
        }
        start.push_back(msg("/synth_new", std::move(args)));
    }
    std::vector<render::ScoreEvent> events;
    events.push_back({std::move(start), 0.0});
    events.push_back({{}, 256.0 / 48000.0});
    render::RenderOptions o;
    o.seed = 1;
    o.channels = 1;
    o.sample_rate = 48000.0;
    auto r = render::render_to_vec(render::Score::sorted(std::move(events)), o);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->samples.size(), 256u);
    // (0.25 + 0.125) through two gains of 0.5, plus the unconnected source.
    const float want = (0.25f + 0.125f) * 0.5f * 0.5f + 0.0625f;
    for (std::size_t f = 0; f < r->samples.size(); ++f) ASSERT_EQ(r->samples[f], want) << "frame " << f;
}
