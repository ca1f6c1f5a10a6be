// Graph definitions and instances in the translator: every refusal text of a
// definition, the commands and records of an instance and of its voices, the
// control surface, running out of ids or private buses (and what is given
// back), and definitions that go or change while instances run.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/node/ugen_synth.hpp"
#include "tests/osc/translate/helpers.hpp"
#include "tests/support/graph_members.hpp"

namespace {

using namespace tarnweave;
using namespace translate::test_support;
namespace cmd = engine::cmd;

constexpr const char* kTone = tw_test::kToneDef;
constexpr const char* kFx = tw_test::kFxDef;

// Two shared members (a tone into the private pair "mix", an effect from
// "mix" to the output, its gain read from the private control bus "lfo") and
// one per-voice tone into "mix".
constexpr const char* kPad = R"({"name": "pad",
    "buses": [{"name": "mix", "channels": 2}, {"name": "lfo", "rate": "control"}],
    "members": [
        {"def": "tone", "controls": {"out": "mix", "freq": 200}},
        {"def": "fx", "controls": {"in": "mix", "out": "OUT"}, "maps": {"gain": "lfo"}},
        {"def": "tone", "controls": {"out": "mix"}, "voice": true}],
    "surface": {
        "cutoff": [{"member": 0, "control": "freq", "mul": 2, "add": 1}, {"member": 0, "control": "nope"}],
        "level": [{"member": 1, "control": "gain", "mul": 0.5}],
        "note": [{"member": 2, "control": "freq"}],
        "empty": []},
    "defaults": {"cutoff": 3, "note": 440}})";

// 128 audio and 16384 control buses: private buses 96..127 and 16256..16383.
CmdTranslator wide(TranslatorLimits limits = {100, 8, 16, 32}, std::uint64_t control_buses = 16384) {
    return CmdTranslator::with_limits(128, control_buses, limits, 48000.0f);
}

void receive(CmdTranslator& t, std::initializer_list<const char*> synths,
             std::initializer_list<std::string> graphs) {
    for (const char* def : synths) ASSERT_TRUE(t.d_recv(std::vector<osc::Value>{s(def)}).ok());
    for (const std::string& g : graphs) {
        auto r = t.d_graph(std::vector<osc::Value>{s(g)});
        ASSERT_TRUE(r.ok()) << r.error();
    }
}

class Graphs : public ::testing::Test {
  protected:
    Graphs() : t(wide()) { receive(t, {kTone, kFx}, {kPad}); }

    engine::CmdList run(std::string address, std::vector<osc::Value> args) {
        engine::CmdList out;
        auto r = t.translate(msg(address, std::move(args)), out);
        EXPECT_TRUE(r.ok()) << address << ": " << r.error();
        return out;
    }
    std::string refusal(std::string address, std::vector<osc::Value> args) {
        engine::CmdList out;
        auto r = t.translate(msg(address, std::move(args)), out);
        EXPECT_TRUE(out.empty()) << address << " appended commands on failure";
        return r.ok() ? "(accepted)" : r.error();
    }
    const std::vector<float>& controls(std::int32_t synth) {
        return t.mirror().get(synth)->body.synth()->controls;
    }

    CmdTranslator t;
};

// ---- definitions -----------------------------------------------------------

TEST(GraphDefinitions, EveryRefusalText) {
    const std::string ok_tail = R"(, "members": []})";
    struct Case {
        std::vector<osc::Value> args;
        std::string text;
    };
    const Case cases[] = {
        {{}, "expected a JSON blob or string"},
        {{i(3)}, "expected a JSON blob or string"},
        {{s(R"({"name": "g"})")}, "invalid JSON: missing field `members` at line 1 column 13"},
        {{s(R"({"name": "", "members": []})")}, "GraphDef needs a name"},
        {{s(R"({"name": "g", "name": "h", "members": []})")},
         "invalid JSON: duplicate field `name` at line 1 column 20"},
        {{s(R"({"name": "g", "buses": [{"name": "b", "rate": "Audio"}], "members": []})")},
         "invalid JSON: unknown variant `Audio`, expected `audio` or `control` at line 1 column 53"},
        {{s(R"({"name": "g", "members": [{"def": "x", "controls": {"c": true}}]})")},
         "invalid JSON: data did not match any variant of untagged enum ControlValue at line 1 column 62"},
        {{s(R"({"name": "g", "members": [{"def": "x", "controls": {"c": "fx"}}]})")},
         "member 0: unknown internal bus 'fx'"},
        {{s(R"({"name": "g", "members": [{"def": "x"}, {"def": "y", "maps": {"c": "OUT"}}]})")},
         "member 1: unknown internal bus 'OUT'"},
        {{s(R"({"name": "g", "members": [{"def": "x"}], "surface": {"p": [{"member": 1, "control": "c"}]}})")},
         "surface port 'p': member 1 out of range"},
        {{s(R"({"name": "g", "members": [{"def": "x"}], "surface": {"p": [{"member": 0.5, "control": "c"}]}})")},
         "invalid JSON: invalid type: floating point `0.5`, expected u64 at line 1 column 73"},
        {{s(R"({"name": "g", "members": [{"def": "x"}, {"def": "y", "voice": true}],
               "surface": {"p": [{"member": 0, "control": "c"}, {"member": 1, "control": "c"}]}})")},
         "surface port 'p': mixes shared and per-voice members"},
        {{s(R"({"name": "g", "members": [], "defaults": {"p": 1}})")},
         "default for unknown surface port 'p'"},
        {{s(R"([["g"]])")}, "invalid JSON: invalid type: sequence, expected a string at line 1 column 1"},
        {{s(R"(["g"])")},
         "invalid JSON: invalid length 2, expected struct GraphDefSpec with 5 elements at line 1 column 5"},
    };
    CmdTranslator t = wide();
    for (const Case& c : cases) {
        auto r = t.d_graph(c.args);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.text);
    }
    EXPECT_TRUE(t.graph_defs().empty());
}

TEST(GraphDefinitions, AcceptedFormsAndTheVoicePortRule) {
    CmdTranslator t = wide();
    // "OUT" needs no bus; a bus named "OUT" makes a map to it valid; unknown
    // keys are ignored everywhere; the array forms and the tagged rate too.
    const char* accepted[] = {
        R"({"name": "g", "members": []})",
        R"({"name": "g", "members": [{"def": "x", "controls": {"out": "OUT", "f": 3}}]})",
        R"({"name": "g", "buses": [{"name": "OUT"}], "members": [{"def": "x", "maps": {"c": "OUT"}}]})",
        R"({"comment": 1, "name": "g", "members": [{"def": "x", "comment": [1]}], "buses": [{"name": "b", "x": {}}]})",
        R"(["g", [["b", {"control": null}, 0]], [["x", {"c": "b"}, {}, true]], {"p": [[0, "c"]]}, {"p": 2}])",
        R"({"name": "g", "members": [{"def": "x"}], "surface": {"p": []}, "defaults": {"p": 1}})",
    };
    for (const char* json : accepted) {
        auto r = t.d_graph(std::vector<osc::Value>{s(json)});
        EXPECT_TRUE(r.ok()) << json << ": " << (r.ok() ? "" : r.error());
    }
    // The array form above: a control bus of one channel, a voice member, a
    // voice port with a default.
    const graphdef::GraphDefSpec& g = *t.graph_defs().at("g");
    ASSERT_EQ(g.name, "g");

    auto array = graphdef::read_graphdef(accepted[4]);
    ASSERT_TRUE(array.ok()) << array.error();
    EXPECT_EQ(array->buses.at(0).rate, graphdef::BusRate::Control);
    EXPECT_EQ(array->buses.at(0).count(), 1u);
    EXPECT_TRUE(array->is_voice_port("p"));
    EXPECT_EQ(array->defaults.at("p"), 2.0f);
    EXPECT_EQ(array->members.at(0).controls.at("c"), graphdef::ControlValue(std::string("b")));

    auto plain = graphdef::read_graphdef(
        R"({"name": "g", "buses": [{"name": "b"}], "members": [{"def": "x", "controls": {"c": 3, "c": 4}}],
            "surface": {"e": [], "s": [{"member": 0, "control": "c"}]}})");
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain->buses.at(0), (graphdef::GraphBus{"b", graphdef::BusRate::Audio, 1}));
    EXPECT_EQ(plain->members.at(0).controls.at("c"), graphdef::ControlValue(4.0f));  // the later key wins
    EXPECT_FALSE(plain->is_voice_port("e"));
    EXPECT_FALSE(plain->is_voice_port("s"));
    EXPECT_FALSE(plain->is_voice_port("missing"));
}

// ---- instances -------------------------------------------------------------

TEST_F(Graphs, InstanceCommandsMirrorAndRecord) {
    auto out = run("/graph_new", {s("pad"), i(-1), i(0), i(0)});
    // Group 1400, shared members 1401 (tone) and 1402 (fx); the voice member
    // gets no synth. Then the map, then the default of the shared port
    // "cutoff" (3 * 2 + 1); "note" is a voice port.
    ASSERT_EQ(out.size(), 5u);
    const auto& group = as<cmd::AddGroup>(out[0]);
    EXPECT_EQ(group.id, 1400);
    EXPECT_EQ(group.add_action, 0);
    EXPECT_EQ(group.target, 0);
    EXPECT_EQ(group.group.children.capacity(), 16u);
    const auto& tone = as<cmd::AddSynth>(out[1]);
    const auto& fx = as<cmd::AddSynth>(out[2]);
    EXPECT_EQ(tone.id, 1401);
    EXPECT_EQ(fx.id, 1402);
    for (const auto* add : {&tone, &fx}) {
        EXPECT_EQ(add->add_action, 1);
        EXPECT_EQ(add->target, 1400);
    }
    // Member controls travel inside the synth: "mix" is bus 96.
    auto* tone_synth = dynamic_cast<node::UGenSynth*>(tone.node.get());
    auto* fx_synth = dynamic_cast<node::UGenSynth*>(fx.node.get());
    ASSERT_TRUE(tone_synth && fx_synth);
    EXPECT_EQ(tone_synth->control(0), 200.0f);
    EXPECT_EQ(tone_synth->control(1), 96.0f);
    EXPECT_EQ(fx_synth->control(0), 96.0f);
    EXPECT_EQ(fx_synth->control(1), 0.0f);
    EXPECT_EQ(tone.usage.writes, node::BusUsage::bit(96));
    EXPECT_EQ(fx.usage.reads, node::BusUsage::bit(96));
    EXPECT_EQ(fx.usage.writes, node::BusUsage::bit(0));
    const auto& map = as<cmd::MapControl>(out[3]);
    EXPECT_EQ(map.rate, 0);
    EXPECT_EQ(map.id, 1402);
    EXPECT_EQ(map.index, 2u);
    EXPECT_EQ(map.bus, 16256);
    const auto& set = as<cmd::SetControl>(out[4]);
    EXPECT_EQ(set.id, 1401);
    EXPECT_EQ(set.index, 0u);
    EXPECT_EQ(set.value, 7.0f);

    // The mirror: an unnamed group with the two members in order.
    EXPECT_EQ(t.mirror().get(1400)->body.group()->children.to_vector(), (std::vector<std::int32_t>{1401, 1402}));
    EXPECT_EQ(controls(1401), (std::vector<float>{7.0f, 96.0f}));
    EXPECT_EQ(controls(1402), (std::vector<float>{96.0f, 0.0f, 1.0f}));
    EXPECT_EQ(t.mirror().get(1402)->body.synth()->maps.size(), 1u);

    // The record: buses, members, the ports of shared members only.
    const auto& inst = t.graph_instances().at(1400);
    EXPECT_EQ(inst.bus_numbers, (graph::BusMap{{"lfo", 16256}, {"mix", 96}}));
    EXPECT_EQ(inst.audio_ranges, (std::vector<graph::BusRun>{{96, 2}}));
    EXPECT_EQ(inst.control_ranges, (std::vector<graph::BusRun>{{16256, 1}}));
    EXPECT_EQ(inst.member_nodes, (graph::MemberMap{{0, 1401}, {1, 1402}}));
    EXPECT_EQ(inst.resolved_ports.size(), 3u);  // cutoff, empty, level
    EXPECT_EQ(inst.resolved_ports.at("cutoff"), (std::vector<graph::ResolvedTarget>{{1401, 0, 2.0f, 1.0f}}));
    EXPECT_TRUE(inst.resolved_ports.at("empty").empty());
    EXPECT_EQ(t.private_audio_buses().in_use(), 2u);
    EXPECT_EQ(t.private_control_buses().in_use(), 1u);
}

TEST_F(Graphs, ExplicitIdTargetAndMessageValuesAfterDefaults) {
    run("/group_new", {i(5), i(0), i(0)});
    auto out = run("/graph_new", {s("pad"), i(77), i(1), i(5), s("cutoff"), i(10), s("level"), d(4.0),
                                  s("note"), f(1.0f), i(3), f(2.0f), s("lone")});
    // The default first, then the message's value for the same port.
    std::vector<std::pair<std::int32_t, float>> sets;
    for (const auto& c : out)
        if (const auto* sc = std::get_if<cmd::SetControl>(&c.v)) sets.emplace_back(sc->id, sc->value);
    // The explicit group id came from no registry: the members are 1400 and 1401.
    EXPECT_EQ(sets, (std::vector<std::pair<std::int32_t, float>>{{1400, 7.0f}, {1400, 21.0f}, {1401, 2.0f}}));
    EXPECT_EQ(as<cmd::AddGroup>(out[0]).id, 77);
    EXPECT_EQ(t.mirror().get(77)->parent, 5);
    EXPECT_EQ(controls(1400).at(0), 21.0f);
    EXPECT_EQ(t.auto_ids().in_use(), 2u);
}

TEST_F(Graphs, GraphNewRefusals) {
    struct Case {
        std::vector<osc::Value> args;
        std::string text;
    };
    const std::string shape = "expected: name, id, addAction, targetID [, port, value ...]";
    const Case cases[] = {
        {{s("pad"), i(-1), i(0)}, shape},
        {{s("pad"), i(-1), f(0.0f), i(0)}, shape},
        {{i(1), i(-1), i(0), i(0)}, shape},
        {{s("nope"), i(-1), i(5), i(0)}, "GraphDef not found: nope"},
        {{s("pad"), i(-1), i(5), i(0)}, "add action must be 0-4"},
        {{s("pad"), i(-1), i(-1), i(0)}, "add action must be 0-4"},
        {{s("pad"), i(0), i(0), i(0)}, "group ID must be positive or -1"},
        {{s("pad"), i(-2), i(0), i(0)}, "group ID must be positive or -1"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal("/graph_new", c.args), c.text);
    EXPECT_EQ(t.auto_ids().in_use(), 0u);
    EXPECT_EQ(t.private_audio_buses().in_use(), 0u);
    EXPECT_EQ(t.mirror().size(), 1u);
    EXPECT_TRUE(t.graph_instances().empty());
}

TEST_F(Graphs, AllVoiceMembersGiveAnEmptyInstanceGroup) {
    receive(t, {}, {R"({"name": "solo", "members": [{"def": "tone", "voice": true}]})"});
    auto out = run("/graph_new", {s("solo"), i(-1), i(0), i(0)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(t.mirror().get(1400)->body.group()->children.empty());
    out = run("/graph_newVoice", {i(1400), i(-1)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(as<cmd::AddSynth>(out[1]).target, 1401);
}

// ---- voices -----------------------------------------------------------------

TEST_F(Graphs, VoicesAreGroupsAtTheHeadOfTheInstance) {
    run("/graph_new", {s("pad"), i(-1), i(0), i(0)});
    auto out = run("/graph_newVoice", {i(1400), i(-1), s("note"), f(220.0f)});
    ASSERT_EQ(out.size(), 4u);
    const auto& group = as<cmd::AddGroup>(out[0]);
    EXPECT_EQ(group.id, 1403);
    EXPECT_EQ(group.add_action, 0);
    EXPECT_EQ(group.target, 1400);
    const auto& add = as<cmd::AddSynth>(out[1]);
    EXPECT_EQ(add.id, 1404);
    EXPECT_EQ(add.target, 1403);
    // The voice's member plays into the instance's own private pair.
    EXPECT_EQ(dynamic_cast<node::UGenSynth*>(add.node.get())->control(1), 96.0f);
    EXPECT_EQ(as<cmd::SetControl>(out[2]).value, 440.0f);  // the voice port's default
    EXPECT_EQ(as<cmd::SetControl>(out[3]).value, 220.0f);  // then the message's value

    run("/graph_newVoice", {i(1400), i(900)});
    EXPECT_EQ(t.mirror().get(1400)->body.group()->children.to_vector(),
              (std::vector<std::int32_t>{900, 1403, 1401, 1402}));
    EXPECT_EQ(t.graph_instances().at(1400).voice_groups, (std::set<std::int32_t>{900, 1403}));
    EXPECT_EQ(t.graph_voices().at(900).instance, 1400);
    // "note", and "empty", which has no member outside the voice.
    EXPECT_EQ(t.graph_voices().at(900).resolved_ports.size(), 2u);
    EXPECT_EQ(t.private_audio_buses().in_use(), 2u);  // voices take no buses

    run("/node_free", {i(900)});
    EXPECT_EQ(t.graph_instances().at(1400).voice_groups, (std::set<std::int32_t>{1403}));
    EXPECT_EQ(t.graph_voices().count(900), 0u);
}

TEST_F(Graphs, GraphNewVoiceRefusals) {
    run("/graph_new", {s("pad"), i(-1), i(0), i(0)});
    receive(t, {}, {R"({"name": "flat", "members": [{"def": "tone"}]})"});
    run("/graph_new", {s("flat"), i(50), i(0), i(0)});
    const std::string shape = "expected: instanceID, voiceID [, port, value ...]";
    EXPECT_EQ(refusal("/graph_newVoice", {i(1400)}), shape);
    EXPECT_EQ(refusal("/graph_newVoice", {i(1400), f(1.0f)}), shape);
    EXPECT_EQ(refusal("/graph_newVoice", {i(1401), i(-1)}), "GraphDef instance 1401 not found");
    EXPECT_EQ(refusal("/graph_newVoice", {i(50), i(0)}), "GraphDef has no per-voice members");
    EXPECT_EQ(refusal("/graph_newVoice", {i(1400), i(0)}), "voice ID must be positive or -1");
    EXPECT_EQ(refusal("/graph_newVoice", {i(1400), i(-5)}), "voice ID must be positive or -1");
    EXPECT_TRUE(t.graph_voices().empty());
}

// An explicit id that a group, a synth, an instance or a voice holds: the
// engine would refuse the group and put the members into that node.
TEST_F(Graphs, AnIdInUseIsRefusedBeforeAnythingIsMadeOrReserved) {
    run("/graph_new", {s("pad"), i(-1), i(0), i(0)});  // 1400: members 1401, 1402
    run("/graph_newVoice", {i(1400), i(-1)});          // 1403: synth 1404
    run("/group_new", {i(5), i(0), i(0)});
    run("/synth_new", {s("tone"), i(6), i(0), i(5)});
    const std::uint64_t ids = t.auto_ids().in_use();
    const std::size_t mirror = t.mirror().size();
    const std::vector<std::int32_t> in_instance = t.mirror().get(1400)->body.group()->children.to_vector();
    const graph::GraphInstance& inst = t.graph_instances().at(1400);

    struct Case {
        std::string address;
        std::vector<osc::Value> args;
        std::string text;
    };
    // Held by a group, a synth, an instance, a voice, and a member.
    const Case cases[] = {
        {"/graph_new", {s("pad"), i(5), i(0), i(0)}, "node 5 already exists"},
        {"/graph_new", {s("pad"), i(6), i(1), i(5), s("cutoff"), i(1)}, "node 6 already exists"},
        {"/graph_new", {s("pad"), i(1400), i(0), i(0)}, "node 1400 already exists"},
        {"/graph_new", {s("pad"), i(1403), i(0), i(0)}, "node 1403 already exists"},
        {"/graph_newVoice", {i(1400), i(5)}, "node 5 already exists"},
        {"/graph_newVoice", {i(1400), i(6), s("note"), i(1)}, "node 6 already exists"},
        {"/graph_newVoice", {i(1400), i(1400)}, "node 1400 already exists"},
        {"/graph_newVoice", {i(1400), i(1403)}, "node 1403 already exists"},
        {"/graph_newVoice", {i(1400), i(1402)}, "node 1402 already exists"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal(c.address, c.args), c.text) << c.address;
        EXPECT_EQ(t.auto_ids().in_use(), ids) << c.text;
        EXPECT_EQ(t.private_audio_buses().in_use(), 2u) << c.text;
        EXPECT_EQ(t.private_control_buses().in_use(), 1u) << c.text;
    }
    EXPECT_EQ(t.mirror().size(), mirror);
    EXPECT_EQ(t.mirror().get(5)->body.group()->children.to_vector(), (std::vector<std::int32_t>{6}));
    EXPECT_EQ(t.mirror().get(6)->parent, 5);
    EXPECT_EQ(t.mirror().get(1400)->body.group()->children.to_vector(), in_instance);
    EXPECT_EQ(t.node_def(6)->name(), "tone");
    // The records as they were: one instance with its one voice, nothing
    // stored under the ids that were asked for.
    ASSERT_EQ(t.graph_instances().size(), 1u);
    EXPECT_EQ(&t.graph_instances().at(1400), &inst);
    EXPECT_EQ(inst.member_nodes, (graph::MemberMap{{0, 1401}, {1, 1402}}));
    EXPECT_EQ(inst.audio_ranges, (std::vector<graph::BusRun>{{96, 2}}));
    EXPECT_EQ(inst.voice_groups, (std::set<std::int32_t>{1403}));
    ASSERT_EQ(t.graph_voices().size(), 1u);
    EXPECT_EQ(t.graph_voices().at(1403).instance, 1400);

    // An id whose node was freed here is free at once, as for "/synth_new"
    // and "/group_new": the mirror no longer holds it.
    run("/node_free", {i(6), i(5)});
    auto out = run("/graph_newVoice", {i(1400), i(6)});
    EXPECT_EQ(as<cmd::AddGroup>(out[0]).id, 6);
    out = run("/graph_new", {s("pad"), i(5), i(0), i(0)});
    EXPECT_EQ(as<cmd::AddGroup>(out[0]).id, 5);
    EXPECT_EQ(t.graph_instances().at(5).audio_ranges, (std::vector<graph::BusRun>{{98, 2}}));
}

// ---- the control surface -------------------------------------------------------

TEST_F(Graphs, NodeSetGoesThroughTheSurfaceOnly) {
    run("/graph_new", {s("pad"), i(-1), i(0), i(0)});
    run("/graph_newVoice", {i(1400), i(-1)});
    run("/graph_newVoice", {i(1400), i(-1)});  // group 1405, synth 1406

    // Every target of a shared port, each scaled and offset.
    auto out = run("/node_set", {i(1400), s("cutoff"), i(3), s("level"), f(6.0f)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(as<cmd::SetControl>(out[0]).value, 7.0f);
    EXPECT_EQ(as<cmd::SetControl>(out[1]).id, 1402);
    EXPECT_EQ(as<cmd::SetControl>(out[1]).index, 2u);
    EXPECT_EQ(as<cmd::SetControl>(out[1]).value, 3.0f);
    // Setting "level" replaced the map of gain in the mirror.
    EXPECT_TRUE(t.mirror().get(1402)->body.synth()->maps.empty());

    // A voice port on the instance, member control names, a port without
    // targets, malformed pairs: nothing, and no fallback to plain controls.
    EXPECT_TRUE(run("/node_set", {i(1400), s("note"), f(1.0f), s("freq"), f(1.0f), s("empty"), f(1.0f), i(0),
                                  f(5.0f), s("cutoff"), s("x"), s("cutoff")})
                    .empty());
    // A voice port on one voice reaches that voice's synth only.
    out = run("/node_set", {i(1405), s("note"), i(330)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(as<cmd::SetControl>(out[0]).id, 1406);
    EXPECT_EQ(controls(1406).at(0), 330.0f);
    EXPECT_EQ(controls(1404).at(0), 440.0f);
    // An ordinary group still takes control names.
    EXPECT_EQ(refusal("/node_set", {s("x")}), "expected: id, then control/value pairs");
    EXPECT_EQ(refusal("/node_set", {i(4444)}), "node 4444 not found");
}

TEST(GraphSurface, ScaleAndOffsetAreOneFloatMultiplyThenOneFloatAdd) {
    // Values where a fused multiply-add would round differently.
    const float mul = 1.0f / 3.0f;
    const float add = -0.1f;
    const float v = 3.0f;
    graph::ResolvedTarget target{1, 0, mul, add};
    const volatile float product = v * mul;
    const float expected = product + add;
    EXPECT_EQ(target.scaled(v), expected);
}

// ---- running out, and giving back -------------------------------------------------

TEST_F(Graphs, PrivateAudioBusesRunOutAndTheFailureGivesBackEverything) {
    // 32 private audio buses: sixteen pairs.
    for (int k = 0; k < 16; ++k) run("/graph_new", {s("pad"), i(-1), i(0), i(0)});
    const std::uint64_t ids = t.auto_ids().in_use();
    const std::size_t mirror = t.mirror().size();
    EXPECT_EQ(t.graph_instances().at(1400).audio_ranges.at(0).first, 96u);
    EXPECT_EQ(refusal("/graph_new", {s("pad"), i(-1), i(0), i(0)}), "out of private buses for GraphDef");
    EXPECT_EQ(t.private_audio_buses().in_use(), 32u);
    EXPECT_EQ(t.private_control_buses().in_use(), 16u);
    EXPECT_EQ(t.auto_ids().in_use(), ids);
    EXPECT_EQ(t.mirror().size(), mirror);
    EXPECT_EQ(t.graph_instances().size(), 16u);

    // Freeing an instance gives its pair back; the registry goes on from its
    // cursor, so the pair is found again once the search wraps.
    run("/node_free", {i(1400)});
    EXPECT_EQ(t.private_audio_buses().in_use(), 30u);
    EXPECT_EQ(t.private_control_buses().in_use(), 15u);
    run("/graph_new", {s("pad"), i(-1), i(0), i(0)});
    EXPECT_EQ(t.private_audio_buses().in_use(), 32u);
}

TEST(GraphExhaustion, ARunThatDoesNotFitGivesBackTheRunsBeforeIt) {
    // Two private control buses in all; the definition needs three.
    CmdTranslator t = wide({100, 8, 16, 32}, 2);
    receive(t, {kTone}, {R"({"name": "three", "members": [{"def": "tone"}],
        "buses": [{"name": "a", "rate": "control"}, {"name": "b", "rate": "control"}, {"name": "c", "rate": "control"}]})"});
    engine::CmdList out;
    auto r = t.translate(msg("/graph_new", {s("three"), i(-1), i(0), i(0)}), out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "out of private buses for GraphDef");
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(t.private_control_buses().in_use(), 0u);
    EXPECT_EQ(t.auto_ids().in_use(), 0u);
}

TEST(GraphExhaustion, AutomaticIdsRunOutAndTheBusesAndIdsComeBack) {
    // max_nodes 1: automatic ids 1004 and 1005 only; the group and two
    // members need three.
    CmdTranslator t = wide({1, 8, 16, 32});
    receive(t, {kTone}, {R"({"name": "two", "buses": [{"name": "b"}],
        "members": [{"def": "tone", "controls": {"out": "b"}}, {"def": "tone"}]})"});
    engine::CmdList out;
    auto r = t.translate(msg("/graph_new", {s("two"), i(-1), i(0), i(0)}), out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "out of auto node ids (2 in use): ids recycle when their nodes end");
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(t.auto_ids().in_use(), 0u);
    EXPECT_EQ(t.private_audio_buses().in_use(), 0u);
    EXPECT_EQ(t.mirror().size(), 1u);
    EXPECT_TRUE(t.graph_instances().empty());
    // With an explicit group id the two members fit.
    r = t.translate(msg("/graph_new", {s("two"), i(10), i(0), i(0)}), out);
    EXPECT_TRUE(r.ok()) << r.error();
}

TEST_F(Graphs, AMemberThatCannotBeMadeReservesNothing) {
    auto faust = std::make_shared<faust::FaustDef>();
    faust->name = "organ";
    t.faust_defs().emplace("organ", faust);
    receive(t, {},
            {R"({"name": "bad", "buses": [{"name": "b"}], "members": [{"def": "tone"}, {"def": "nope"}]})",
             R"({"name": "organs", "buses": [{"name": "b"}], "members": [{"def": "organ"}]})"});
    EXPECT_EQ(refusal("/graph_new", {s("bad"), i(-1), i(0), i(0)}), "SynthDef not found: nope");
    // A Faust member is made like any Faust synth, and refused with its text.
    auto faust_text = t.make_synth("organ");
    ASSERT_FALSE(faust_text.ok());
    EXPECT_EQ(refusal("/graph_new", {s("organs"), i(-1), i(0), i(0)}), faust_text.error());
    EXPECT_EQ(t.auto_ids().in_use(), 0u);
    EXPECT_EQ(t.private_audio_buses().in_use(), 0u);
    EXPECT_EQ(t.mirror().size(), 1u);
}

// ---- definitions that go or change while instances run --------------------------

TEST_F(Graphs, FreedOrReplacedDefinitionsLeaveRunningInstancesAlone) {
    run("/graph_new", {s("pad"), i(-1), i(0), i(0)});
    ASSERT_TRUE(t.d_free(std::vector<osc::Value>{s("pad")}).ok());
    EXPECT_EQ(refusal("/graph_new", {s("pad"), i(-1), i(0), i(0)}), "GraphDef not found: pad");
    // The instance keeps its definition: voices and ports still work.
    auto out = run("/graph_newVoice", {i(1400), i(-1)});
    EXPECT_EQ(as<cmd::SetControl>(out.back()).value, 440.0f);

    // A new definition of the same name with another voice default: new
    // instances use it, the old instance's voices keep the old one.
    std::string changed = kPad;
    changed.replace(changed.find("\"note\": 440"), 11, "\"note\": 550");
    receive(t, {}, {changed});
    out = run("/graph_newVoice", {i(1400), i(-1)});
    EXPECT_EQ(as<cmd::SetControl>(out.back()).value, 440.0f);
    run("/graph_new", {s("pad"), i(300), i(0), i(0)});
    out = run("/graph_newVoice", {i(300), i(-1)});
    EXPECT_EQ(as<cmd::SetControl>(out.back()).value, 550.0f);
}

TEST_F(Graphs, DefFreeRemovesGraphDefinitionsAlongWithTheOthers) {
    ASSERT_TRUE(t.d_free(std::vector<osc::Value>{s("tone"), s("pad")}).ok());
    EXPECT_TRUE(t.graph_defs().empty());
    EXPECT_EQ(t.synth_defs().count("tone"), 0u);
}

// ---- instances that end some other way ---------------------------------------------

TEST_F(Graphs, AnInstanceGroupTheEngineFreesOrRefusesGivesItsBusesBack) {
    auto first = run("/graph_new", {s("pad"), i(-1), i(0), i(0)});
    auto second = run("/graph_new", {s("pad"), i(-1), i(0), i(0)});
    run("/graph_newVoice", {i(1400), i(-1)});
    ASSERT_EQ(t.private_audio_buses().in_use(), 4u);

    // The first instance ends with an enclosing group; the engine reports
    // its group freed.
    t.note_garbage(engine::Garbage(
        engine::garbage::FreedGroup{1400, std::move(std::get<cmd::AddGroup>(first[0].v).group)}));
    EXPECT_EQ(t.graph_instances().count(1400), 0u);
    EXPECT_TRUE(t.graph_voices().empty());
    EXPECT_EQ(t.private_audio_buses().in_use(), 2u);

    // The second never ran (a full node table).
    const std::int32_t id = as<cmd::AddGroup>(second[0]).id;
    t.note_garbage(engine::Garbage(
        engine::garbage::RefusedGroup{id, std::move(std::get<cmd::AddGroup>(second[0].v).group)}));
    EXPECT_TRUE(t.graph_instances().empty());
    EXPECT_EQ(t.private_audio_buses().in_use(), 0u);
    EXPECT_EQ(t.private_control_buses().in_use(), 0u);
}

TEST_F(Graphs, ALateReportAboutAnEarlierGroupLeavesANewInstanceOfThatIdAlone) {
    auto first = run("/graph_new", {s("pad"), i(40), i(0), i(0)});
    run("/node_free", {i(40)});
    EXPECT_EQ(t.private_audio_buses().in_use(), 0u);
    run("/graph_new", {s("pad"), i(40), i(0), i(0)});
    t.note_garbage(engine::Garbage(
        engine::garbage::FreedGroup{40, std::move(std::get<cmd::AddGroup>(first[0].v).group)}));
    EXPECT_EQ(t.graph_instances().count(40), 1u);
    EXPECT_EQ(t.private_audio_buses().in_use(), 2u);
}

TEST_F(Graphs, DeepFreeForgetsTheInstanceButFreeAllKeepsIt) {
    run("/graph_new", {s("pad"), i(-1), i(0), i(0)});
    run("/graph_new", {s("pad"), i(-1), i(0), i(0)});
    run("/group_freeAll", {i(1400)});
    EXPECT_EQ(t.graph_instances().count(1400), 1u);
    run("/group_deepFree", {i(1403)});
    EXPECT_EQ(t.graph_instances().count(1403), 0u);
    EXPECT_EQ(t.private_audio_buses().in_use(), 2u);
}

}  // namespace
