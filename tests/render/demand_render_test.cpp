// An offline render of a definition whose sound comes from demand-rate
// streams, checked sample by sample.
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

// An Impulse every 16 frames triggers a Demand that steps through a Dseq of
// 0.1, 0.2, 0.3 played twice, written to bus 0.
constexpr const char* kSteps = R"({"name": "steps", "controls": [], "ugens": [
    {"kind": "Impulse", "inputs": [{"const": 3000}]},
    {"kind": "Dseq", "inputs": [{"const": 2}, {"const": 0.1}, {"const": 0.2}, {"const": 0.3}]},
    {"kind": "Demand", "inputs": [{"ugen": 0}, {"const": 0}, {"ugen": 1}]},
    {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 2}]}]})";

}  // namespace

TEST(RenderDemand, DemandStepsThroughADseqAndHoldsItsLastValue) {
    std::vector<ScoreEvent> events;
    events.push_back({{msg("/def_send", {std::string("synth"), std::string(kSteps)}),
                       msg("/synth_new", {std::string("steps"), 1000, 0, 0})},
                      0.0});
    events.push_back({{}, 200.0 / 48000.0});  // the end: 200 frames
    RenderOptions o;
    o.seed = 1;
    o.channels = 1;
    o.sample_rate = 48000.0;
    auto r = render_to_vec(Score::sorted(std::move(events)), o);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::vector<float> s(r->samples.begin(), r->samples.end());
    ASSERT_EQ(s.size(), 200u);
    // One value per trigger at frames 0, 16, 32, ...; after the sixth value the
    // stream has ended and Demand keeps 0.3.
    const float steps[] = {0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.3f};
    for (std::size_t f = 0; f < s.size(); ++f) {
        const float want = f < 96 ? steps[f / 16] : 0.3f;
        ASSERT_EQ(s[f], want) << "frame " << f;
    }
}
