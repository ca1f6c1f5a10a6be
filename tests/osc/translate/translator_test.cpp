// Translator state, synth construction, control keys, dispatch and the
// definition commands.
#include "src/osc/translate/translator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/rng.hpp"
#include "src/node/ugen_synth.hpp"
#include "src/synthdef/compiler.hpp"
#include "tests/osc/translate/helpers.hpp"

namespace {

using namespace tarnweave;
using namespace translate::test_support;

// Copies the bytes of the text without a closing NUL. A literal passed here ends at its first NUL
// byte, since the view takes its length from there.
Value blob(std::string_view text) {
    return Value{osc::Blob{std::vector<std::uint8_t>(text.begin(), text.end())}};
}

// Three Sine UGens, so one synth made from it moves the seed by three steps. Only the first reads
// a control; the other two have constant inputs.
constexpr const char* kThree = R"({"name": "three", "controls": [{"name": "freq", "default": 100}],
    "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}, {"kind": "Sine", "inputs": [{"const": 3}]},
              {"kind": "Sine", "inputs": [{"const": 5}]}]})";
// The MulAdd at index 1 has three inputs, one more than a limit of 2 allows, while the Sine at
// index 0 has one and passes. A limit error must therefore name ugens[1].
constexpr const char* kMulAdd = R"({"name": "muladd", "controls": [],
    "ugens": [{"kind": "Sine", "inputs": [{"const": 3}]},
              {"kind": "MulAdd", "inputs": [{"ugen": 0}, {"const": 2}, {"const": 1}]}]})";

// Builds a Faust definition by hand, without compiling any source and without setting a factory,
// so it can be looked up but not instantiated. Defaults count up from 1 in label order: {"freq",
// "gain"} gets 1.0 and 2.0, which lets a test tell the parameters apart by value.
faust::FaustDefRef faust_def(std::string name, std::vector<std::string> labels, std::size_t ins = 0,
                             std::size_t outs = 2) {
    auto def = std::make_shared<faust::FaustDef>();
    def->name = std::move(name);
    float init = 1.0f;
    for (auto& l : labels) def->params.push_back(synth::ParamSpec{std::move(l), init++, 0.0f, 10.0f, 0.0f});
    def->inputs = ins;
    def->outputs = outs;
    return def;
}

// ---- State and construction ----

TEST(TranslatorState, ZeroLimitsAreRaised) {
    // The four limits are, in order, nodes, buffers, graph children and UGen inputs. Zero is a
    // valid count for buffers only; the other three become 1.
    CmdTranslator t = fresh({0, 0, 0, 0});
    EXPECT_EQ(t.limits().max_nodes, 1u);
    EXPECT_EQ(t.limits().max_buffers, 0u);
    EXPECT_EQ(t.limits().max_graph_children, 1u);
    EXPECT_EQ(t.limits().max_ugen_inputs, 1u);
    EXPECT_TRUE(t.buffers().empty());
    auto a = t.alloc_auto_id();
    auto b = t.alloc_auto_id();
    ASSERT_TRUE(a.ok() && b.ok());
    // The automatic range starts at 1000 + 4 * max_nodes and holds 2 * max_nodes ids. With
    // max_nodes raised to 1 that gives 1004 and 1005, so the third request fails.
    EXPECT_EQ(*a, 1004);
    EXPECT_EQ(*b, 1005);
    auto c = t.alloc_auto_id();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), "out of auto node ids (2 in use): ids recycle when their nodes end");
}

TEST(TranslatorState, LimitsAsGiven) {
    // Limits are also bounded from above: 100 UGen inputs come back as 32. The zero for graph
    // children is raised to 1 even when the other limits are ordinary.
    CmdTranslator t = CmdTranslator::with_limits(16, 1024, {8192, 5, 0, 100}, 44100.0f);
    EXPECT_EQ(t.limits().max_nodes, 8192u);
    EXPECT_EQ(t.buffers().size(), 5u);
    EXPECT_EQ(t.limits().max_graph_children, 1u);
    EXPECT_EQ(t.limits().max_ugen_inputs, 32u);
    // 1000 + 4 * 8192 = 33768, which is also the first id handed out below.
    EXPECT_EQ(t.partition().auto_base, 33768u);
    EXPECT_EQ(t.sample_rate(), 44100.0f);
    auto id = t.alloc_auto_id();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, 33768);
}

TEST(TranslatorState, PrivateBusRegistriesTakeTheTopOfEachSpace) {
    struct Case {
        std::uint64_t audio, control;
        std::int64_t audio_base;
        std::uint64_t audio_cap;
        std::int64_t control_base;
        std::uint64_t control_cap;
    };
    // The expected capacity is the smaller of the space and a fixed share, 32 audio or 128 control
    // buses, and the base is what remains below it. For 128 audio buses that is 128 - 32 = 96, for
    // 16384 control buses 16384 - 128 = 16256. A space of 10 or 100 is smaller than the share, so
    // it is taken whole from base 0.
    const Case cases[] = {
        {128, 16384, 96, 32, 16256, 128},
        {10, 100, 0, 10, 0, 100},
        {0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        CmdTranslator t = CmdTranslator::with_limits(c.audio, c.control, {}, 48000.0f);
        EXPECT_EQ(t.private_audio_buses().base(), c.audio_base) << c.audio;
        EXPECT_EQ(t.private_audio_buses().capacity(), c.audio_cap) << c.audio;
        EXPECT_EQ(t.private_control_buses().base(), c.control_base) << c.control;
        EXPECT_EQ(t.private_control_buses().capacity(), c.control_cap) << c.control;
    }
}

TEST(TranslatorState, FreshTranslatorHoldsDefaultAndRootOnly) {
    CmdTranslator t = fresh();
    ASSERT_EQ(t.synth_defs().size(), 1u);
    EXPECT_EQ(t.synth_defs().begin()->first, "default");
    EXPECT_TRUE(t.faust_defs().empty());
    EXPECT_TRUE(t.node_defs().empty());
    EXPECT_EQ(t.mirror().size(), 1u);
    // Node 0 is the root group. It is in the mirror from the start, so messages can target it
    // before any node has been made.
    EXPECT_TRUE(t.mirror().get(0) != nullptr && t.mirror().get(0)->body.is_group());
}

// ---- the undo log ----

// Everything the messages translated since open_undo() did goes back with
// undo(): control values written alone, values of a node freed and made
// again under its id, maps, nodes made and freed, automatic ids, the seed.
// The queries then show what they showed before.
TEST(UndoLog, PutsBackEveryMessageSinceItOpened) {
    CmdTranslator t = fresh();
    // Drops the engine commands, because only the translator's own state is compared here. A
    // failed message is reported with its address but doesn't stop the case.
    const auto run = [&t](const osc::Message& m) {
        engine::CmdList out;
        const Status st = t.translate(m, out);
        EXPECT_TRUE(st.ok()) << m.address << ": " << (st.ok() ? "" : st.error());
    };
    // The starting tree has a synth and a group under the root, a synth inside the group with a
    // control that differs from its default, and a synth with an automatic id. Undo then has
    // values, structure and the id allocator's position to restore, not just an empty tree.
    run(msg("/synth_new", {s("default"), i(1001), i(0), i(0)}));
    run(msg("/group_new", {i(1500), i(1), i(0)}));
    run(msg("/synth_new", {s("default"), i(1002), i(0), i(1500), s("amp"), f(0.5f)}));
    run(msg("/synth_new", {s("default"), i(-1), i(1), i(0)}));
    ASSERT_TRUE(t.d_graph(std::vector<Value>{s(R"({"name": "duo", "members": [{"def": "default"}, {"def": "default"}]})")}).ok());
    // Takes the whole observable state by value, so a snapshot stays as it was while the
    // translator moves on. The id count and the cursor are both included: giving an id back
    // without moving the cursor back would make later automatic ids differ.
    const auto state = [&t] {
        return std::tuple(t.query_tree(0, 2).value(), t.node_info(1001), t.node_info(1002), t.node_info(2001),
                          t.seed(), t.auto_ids().in_use(), t.auto_ids().cursor());
    };
    const auto before = state();

    const osc::Message set = msg("/node_set", {i(1001), s("freq"), f(5.0f), s("amp"), f(0.1f)});
    const osc::Message free = msg("/node_free", {i(1001)});
    // Uses the id that the free gave up, with another freq and at the tail instead of the head.
    // Undo must bring back the first node's values and position, not those of its successor.
    const osc::Message again = msg("/synth_new", {s("default"), i(1001), i(1), i(0), s("freq"), f(7.0f)});
    const osc::Message map = msg("/node_map", {i(1001), s("gate"), i(3)});
    // The cases vary the order as well as the kind of change. With {set, set} the value to restore
    // is the one from before the first write; set and map are tried in both orders. The
    // replacement with action 4 removes 1001 without a free message, and the last two cases mix
    // graphs with automatic ids.
    const std::vector<osc::Message> cases[] = {
        {set},
        {set, set},
        {set, free},
        {set, free, again},
        {set, free, again, set},
        {set, map},
        {map, set},
        {msg("/node_set", {i(0), s("freq"), f(3.0f)}), msg("/node_fill", {i(1500), i(0), i(3), f(0.25f)})},
        {msg("/node_free", {i(1500)}), set, msg("/synth_new", {s("default"), i(-1), i(0), i(0)})},
        {msg("/synth_new", {s("default"), i(2001), i(4), i(1001)}), msg("/node_set", {i(2001), s("freq"), f(1.0f)})},
        {msg("/synth_new", {s("default"), i(-1), i(0), i(0)}), msg("/graph_new", {s("duo"), i(-1), i(0), i(0)}),
         msg("/synth_new", {s("default"), i(-1), i(0), i(0)})},
        {msg("/graph_new", {s("duo"), i(2001), i(0), i(0)}), msg("/synth_new", {s("default"), i(-1), i(0), i(0)})},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE("case " + std::to_string(k));
        t.open_undo();
        for (const osc::Message& m : cases[k]) run(m);
        // Guards the check after it: if the messages had changed nothing, undo() would pass
        // without doing any work.
        EXPECT_NE(state(), before);
        t.undo();
        EXPECT_EQ(state(), before);
    }

    // Nested levels, the messages split between an enclosing level and one
    // inside it at every point: the inner undo() puts back only what came
    // after its level opened; an inner level closed hands its changes to the
    // enclosing one, whose undo() then puts everything back. Each message
    // also runs in a level of its own inside the inner one, closed or undone.
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        // Both ends are included. A case of three messages is split at 0, 1, 2 and 3, so the outer
        // level is empty at 0 and the inner one has nothing to run at 3.
        for (std::size_t split = 0; split <= cases[k].size(); ++split) {
            for (const bool own_levels : {false, true}) {
                SCOPED_TRACE("nested case " + std::to_string(k) + " split " + std::to_string(split) +
                             (own_levels ? " own levels" : ""));
                t.open_undo();
                for (std::size_t m = 0; m < split; ++m) run(cases[k][m]);
                const auto middle = state();
                // Runs the messages after the split. It is called twice from the same middle
                // state, first to be undone and then to be kept, so the second run also needs the
                // first to have released its node ids.
                const auto run_rest = [&] {
                    for (std::size_t m = split; m < cases[k].size(); ++m) {
                        if (own_levels) t.open_undo();
                        run(cases[k][m]);
                        if (own_levels) t.close_undo();
                    }
                };
                t.open_undo();
                run_rest();
                t.undo();
                EXPECT_EQ(state(), middle);
                t.open_undo();
                run_rest();
                // A level inside that is undone changes nothing around it.
                t.open_undo();
                run(msg("/node_set", {i(0), s("freq"), f(9.0f)}));
                run(msg("/synth_new", {s("default"), i(-1), i(0), i(0)}));
                t.undo();
                // Taken before the inner level closes, because closing must only pass the record
                // outward and leave the visible state alone.
                const auto full = state();
                t.close_undo();
                EXPECT_EQ(state(), full);
                // Undoes the outer level, which by now also holds what the closed inner level
                // recorded. This also returns the translator to the starting state that the next
                // split relies on.
                t.undo();
                EXPECT_EQ(state(), before);
            }
        }
    }
}

// A packet as the server runs it: one level around a bundle and one for
// each message inside it. Hundreds of nodes go to the head of one large
// group, then move in every way one packet can move them; when the last
// message fails half-way, the whole tree, queried in full, is as it was before the
// bundle, whether or not an earlier message of it had renamed that group
// (a change that keeps a whole copy of the group at the bundle's level).
// Without the failing message the nodes stand in the order the commands
// give, followed step by step on a plain list.
TEST(UndoLog, ABundleOfManyHeadInsertionsAndMovesIntoALargeGroup) {
    constexpr std::int32_t kOld = 300;
    constexpr std::int32_t kNew = 700;
    // Each open_undo() is matched by exactly one undo() or close_undo(). On failure the first
    // undo() removes what the failing message did before its error, and the second removes the
    // messages that had already succeeded. Leaving out the second would keep half a bundle and
    // leave a level open.
    const auto run_bundle = [](CmdTranslator& t, const std::vector<osc::Message>& msgs) {
        t.open_undo();
        for (const osc::Message& m : msgs) {
            engine::CmdList out;
            t.open_undo();
            if (!t.translate(m, out).ok()) {
                t.undo();
                t.undo();
                return false;
            }
            t.close_undo();
        }
        t.close_undo();
        return true;
    };
    for (const bool rename : {false, true}) {
        SCOPED_TRACE(rename ? "renamed first" : "not renamed");
        CmdTranslator t = fresh({4096, 8, 16, 32});
        // Group 1500 is the large group under test; 1600 is a second group that one node later
        // moves to. The synths are added at the tail, so 2000 + k stands at position k.
        std::vector<osc::Message> setup{msg("/group_new", {i(1500), i(0), i(0)}),
                                        msg("/group_new", {i(1600), i(1), i(0)})};
        for (std::int32_t k = 0; k < kOld; ++k)
            setup.push_back(msg("/synth_new", {s("default"), i(2000 + k), i(1), i(1500)}));
        ASSERT_TRUE(run_bundle(t, setup));
        const auto state = [&t] {
            return std::tuple(t.query_tree(0, 2).value(), t.node_info(1500), t.node_info(2150));
        };
        const auto before = state();

        // The model: group 1500's children, head first.
        std::vector<std::int32_t> model;
        for (std::int32_t k = 0; k < kOld; ++k) model.push_back(2000 + k);
        // Searches afresh on each call, because every insert or erase can invalidate iterators
        // into the vector. The id must be in the model: for a missing one this gives the end,
        // which must not be erased or written through.
        const auto at = [&model](std::int32_t id) {
            return model.begin() + (std::find(model.begin(), model.end(), id) - model.begin());
        };
        const auto take = [&](std::int32_t id) { model.erase(at(id)); };

        std::vector<osc::Message> bundle;
        if (rename) bundle.push_back(msg("/group_name", {i(1500), s("big")}));
        // Each synth goes in front of the one before, so the new ids end up in descending order:
        // 3699 down to 3000, followed by the old 2000 up to 2299.
        for (std::int32_t k = 0; k < kNew; ++k) {
            bundle.push_back(msg("/synth_new", {s("default"), i(3000 + k), i(0), i(1500)}));
            model.insert(model.begin(), 3000 + k);
        }
        // One message with three (id, action, target) triples: 4000 at the head of 1500, 4001
        // before node 2100 and 4002 after node 3100. The model follows them in the same order.
        bundle.push_back(
            msg("/group_new", {i(4000), i(0), i(1500), i(4001), i(2), i(2100), i(4002), i(3), i(3100)}));
        model.insert(model.begin(), 4000);
        model.insert(at(2100), 4001);
        model.insert(at(3100) + 1, 4002);
        // The arguments are (node, target) pairs, applied left to right. After the second pair the
        // group begins 4000, 2299, 3699.
        bundle.push_back(msg("/node_before", {i(3010), i(2050), i(2299), i(3699)}));
        take(3010);
        model.insert(at(2050), 3010);
        take(2299);
        model.insert(at(3699), 2299);
        // The second pair targets 2299, which the previous message moved to the front. So 3001
        // lands there too, giving 4000, 2299, 3001, 3699, and not at the old end of the list.
        bundle.push_back(msg("/node_after", {i(2000), i(3500), i(3001), i(2299)}));
        take(2000);
        model.insert(at(3500) + 1, 2000);
        take(3001);
        model.insert(at(2299) + 1, 3001);
        // Here the group comes first in each pair. Since every pair inserts at the head, the later
        // node ends in front: 3300, 2200, 4000.
        bundle.push_back(msg("/group_head", {i(1500), i(2200), i(1500), i(3300)}));
        take(2200);
        model.insert(model.begin(), 2200);
        take(3300);
        model.insert(model.begin(), 3300);
        // Node 3002 goes to the other group, so the model removes it and doesn't put it back. The
        // checks on group 1600 at the end account for it.
        bundle.push_back(msg("/group_tail", {i(1500), i(3699), i(1600), i(3002)}));
        take(3699);
        model.push_back(3699);
        take(3002);
        // Action 2 and target 2150 place the listed nodes directly before 2150, in the order
        // given: 3400, 3401, 2001, 2150. All three are taken out first, so the target's position
        // is looked up only once they are gone.
        bundle.push_back(msg("/node_order", {i(2), i(2150), i(3400), i(3401), i(2001)}));
        for (std::int32_t id : {3400, 3401, 2001}) take(id);
        model.insert(at(2150), {3400, 3401, 2001});
        bundle.push_back(msg("/node_free", {i(2250), i(3600)}));
        take(2250);
        take(3600);
        // Reuses the id freed by the message before, so the order of these two messages matters.
        // Action 4 puts the new node in the place of 3200, which leaves the number of children
        // unchanged.
        bundle.push_back(msg("/synth_new", {s("default"), i(2250), i(4), i(3200)}));
        *at(3200) = 2250;

        std::vector<osc::Message> failing = bundle;
        // Frees two nodes, then fails at its third argument.
        failing.push_back(msg("/node_free", {i(2100), i(3100), f(1.0f)}));
        // The last message has already freed 2100 and 3100 when it reaches the float, so the undo
        // covers a half-done message as well as the finished ones before it.
        EXPECT_FALSE(run_bundle(t, failing));
        EXPECT_EQ(state(), before);

        // Runs on the same translator after the rollback. The ids made by the failed bundle have
        // to be free again, or the first /synth_new would collide.
        ASSERT_TRUE(run_bundle(t, bundle));
        const translate::MirrorNode* g = t.mirror().get(1500);
        ASSERT_TRUE(g != nullptr && g->body.group() != nullptr);
        EXPECT_EQ(g->body.group()->children.to_vector(), model);
        // The mirror stores the tree in both directions, in a group's child list and in each
        // node's parent. The moves must keep the two in step, so both are checked.
        for (std::int32_t id : model) EXPECT_EQ(t.mirror().get(id)->parent, 1500) << id;
        EXPECT_EQ(t.mirror().get(1600)->body.group()->children.to_vector(), std::vector<std::int32_t>{3002});
        EXPECT_EQ(t.mirror().get(3002)->parent, 1600);
    }
}

// ---- make_synth ----

TEST(MakeSynth, SeedAdvancesByGoldenGammaPerUGen) {
    CmdTranslator t = fresh();
    ASSERT_TRUE(t.d_recv(std::vector<Value>{s(kThree)}).ok());
    // Starts 16 below 2^64 so that the additions overflow. Seeds are unsigned 64-bit values, so
    // the sum wraps the same way in the expectation as in the translator.
    t.set_seed(0xFFFF'FFFF'FFFF'FFF0ull);  // the sum wraps
    const std::uint64_t s0 = t.seed();
    auto a = t.make_synth("three");
    ASSERT_TRUE(a.ok());
    // Every UGen counts for one step whatever its kind: three Sines move the seed by 3 gammas, and
    // the second synth brings the total to 6.
    EXPECT_EQ(t.seed(), s0 + 3 * rng::kGoldenGamma);
    auto b = t.make_synth("three");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(t.seed(), s0 + 6 * rng::kGoldenGamma);
    EXPECT_TRUE(dynamic_cast<node::UGenSynth*>(a->first.get()) != nullptr);
    ASSERT_TRUE(a->second.is_ugen());
    EXPECT_EQ((*a->second.synth_def())->name, "three");
}

TEST(MakeSynth, UnknownAndFaustNames) {
    CmdTranslator t = fresh();
    const std::uint64_t s0 = t.seed();
    auto r = t.make_synth("nope");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "SynthDef not found: nope");

    // Put straight into the table, so the name is found and the failure comes from creating the
    // instance and not from the lookup.
    t.faust_defs().emplace("organ", faust_def("organ", {"freq"}));
    auto fs = t.make_synth("organ");
    ASSERT_FALSE(fs.ok());
    EXPECT_EQ(fs.error(), "Faust instance creation failed");  // a definition without a factory
    // Neither failure may use up a seed step, or a rejected synth would change the random streams
    // of the synths made after it.
    EXPECT_EQ(t.seed(), s0);

    // A name in both tables is the synth definition.
    t.faust_defs().emplace("default", faust_def("default", {"x"}));
    auto both = t.make_synth("default");
    ASSERT_TRUE(both.ok());
    EXPECT_TRUE(both->second.is_ugen());
}

// ---- forget_node, node_unknown, automatic ids ----

TEST(TranslatorState, ForgetNodeAndNodeUnknown) {
    // A node counts as unknown only when it is in neither the mirror nor the definition table. The
    // two can disagree for a while, so each is checked on its own below.
    CmdTranslator t = fresh();
    engine::CmdList out;
    ASSERT_TRUE(t.translate(msg("/synth_new", {s("default"), i(1001), i(0), i(0)}), out).ok());
    ASSERT_TRUE(t.translate(msg("/group_new", {i(5), i(0), i(0)}), out).ok());
    EXPECT_FALSE(t.node_unknown(1001));
    EXPECT_FALSE(t.node_unknown(5));  // a group is known through the mirror
    EXPECT_FALSE(t.node_unknown(0));
    EXPECT_TRUE(t.node_unknown(77));

    // "/node_free" takes the mirror entry at once; the definition stays until
    // the engine reports the synth freed.
    ASSERT_TRUE(t.translate(msg("/node_free", {i(1001)}), out).ok());
    EXPECT_EQ(t.mirror().get(1001), nullptr);
    EXPECT_NE(t.node_def(1001), nullptr);
    EXPECT_FALSE(t.node_unknown(1001));

    t.forget_node(1001);
    EXPECT_TRUE(t.node_unknown(1001));
    EXPECT_EQ(t.node_def(1001), nullptr);

    // forget_node also removes a node that is still in the mirror.
    ASSERT_TRUE(t.translate(msg("/synth_new", {s("default"), i(1002), i(0), i(5)}), out).ok());
    t.forget_node(1002);
    EXPECT_EQ(t.mirror().get(1002), nullptr);
    EXPECT_TRUE(t.mirror().get(5)->body.group()->children.empty());
    t.forget_node(4242);  // unknown ids are ignored
}

TEST(TranslatorState, AllocAutoIdsReleasesOnFailure) {
    CmdTranslator t = fresh({2, 0, 0, 0});  // four automatic ids: 1008..1011
    auto none = t.alloc_auto_ids(0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    auto one = t.alloc_auto_id();
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(*one, 1008);

    // Three ids are left, 1009 to 1011. The call takes them, fails on the fourth and gives all
    // three back, so only 1008 is still in use afterwards.
    auto many = t.alloc_auto_ids(4);
    ASSERT_FALSE(many.ok());
    // Counted with the three ids this call had taken before it failed.
    EXPECT_EQ(many.error(), "out of auto node ids (4 in use): ids recycle when their nodes end");
    EXPECT_EQ(t.auto_ids().in_use(), 1u);

    // Succeeds only if the failed call returned every id it had taken.
    auto three = t.alloc_auto_ids(3);
    ASSERT_TRUE(three.ok());
    EXPECT_EQ(three->size(), 3u);
    EXPECT_EQ(t.auto_ids().in_use(), 4u);
}

TEST(TranslatorState, SynthNewFailsWhenAutoRangeIsUsedUp) {
    // The node limit is raised to 1, which gives two automatic ids. Both synths are accepted here,
    // so it is the id range that stops the third one.
    CmdTranslator t = fresh({0, 0, 0, 0});
    engine::CmdList out;
    ASSERT_TRUE(t.translate(msg("/synth_new", {s("default"), i(-1), i(0), i(0)}), out).ok());
    ASSERT_TRUE(t.translate(msg("/synth_new", {s("default"), i(-1), i(0), i(0)}), out).ok());
    // A separate list, so that its being empty speaks for the failing message alone. The first
    // list already holds the commands of the two synths.
    engine::CmdList more;
    auto r = t.translate(msg("/synth_new", {s("default"), i(-1), i(0), i(0)}), more);
    ASSERT_FALSE(r.ok());
    // The count equals the size of the automatic range.
    EXPECT_EQ(r.error(), "out of auto node ids (2 in use): ids recycle when their nodes end");
    EXPECT_TRUE(more.empty());
}

// ---- control_key and port_overrides ----

TEST(ControlKey, UGenDefinition) {
    CmdTranslator t = fresh();
    const translate::NodeDef def(t.synth_defs().find("default")->second);
    struct Case {
        Value arg;
        std::optional<std::uint32_t> want;
    };
    // The argument's type decides, not its value: a float, a double or a 64-bit integer holding 1
    // gives no key, though a plain integer index does. An empty result means that no control was
    // found.
    const Case cases[] = {
        {i(0), 0u},
        {i(2), 2u},
        {i(500), 500u},  // no upper bound
        {i(-1), {}},
        {s("freq"), 0u},
        {s("gate"), 2u},
        {s("nope"), {}},
        {f(1.0f), {}},
        {d(1.0), {}},
        {Value{std::int64_t{1}}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(translate::control_key(c.arg, def), c.want) << osc::describe(c.arg);
}

TEST(ControlKey, FaustPseudoControls) {
    const translate::NodeDef def(faust_def("f", {"freq", "gain"}));
    // The pseudo-controls follow the declared parameters. With two parameters "out" is 2 and "in"
    // is 3, and each adds a default of 0 after the parameters' own defaults.
    EXPECT_EQ(translate::control_key(s("freq"), def), 0u);
    EXPECT_EQ(translate::control_key(s("gain"), def), 1u);
    EXPECT_EQ(translate::control_key(s("out"), def), 2u);
    EXPECT_EQ(translate::control_key(s("in"), def), 3u);
    EXPECT_EQ(def.control_defaults(), (std::vector<float>{1.0f, 2.0f, 0.0f, 0.0f}));
    // A parameter named "out" wins over the pseudo-control.
    const translate::NodeDef named(faust_def("g", {"a", "out"}));
    // The pseudo "out" keeps its slot at index 2 even though a parameter has taken its name, so
    // "in" stays at 3.
    EXPECT_EQ(translate::control_key(s("out"), named), 1u);
    EXPECT_EQ(translate::control_key(s("in"), named), 3u);
}

TEST(PortOverrides, KeepsOnlyNameNumberPairs) {
    // Read two at a time, this holds a float, an integer and a double value that are kept, a pair
    // whose name is a number, a pair whose value is a string, and a last name with no value.
    // Rejected pairs are skipped without an error.
    const std::vector<Value> args = {s("cutoff"), f(0.5f), s("gain"), i(2),    i(3),     f(1.0f),
                                     s("q"),      s("x"),  s("wet"),  d(0.25), s("lone")};
    const auto got = CmdTranslator::port_overrides(args);
    const std::vector<std::pair<std::string, float>> want = {
        {"cutoff", 0.5f}, {"gain", 2.0f}, {"wet", 0.25f}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(CmdTranslator::port_overrides({}).empty());
}

// ---- Dispatch ----

TEST(Dispatch, OtherAddressesCannotBeScheduled) {
    // Besides commands of other kinds, the list has near misses of real addresses: one cut short,
    // one with an extra letter, one with a trailing slash and an empty one. An address must match
    // in full, not by prefix.
    CmdTranslator t = fresh();
    engine::CmdList out;
    for (const char* address :
         {"/buffer_alloc", "/def_send", "/server_status", "/node_se", "/node_setx", "", "/synth_new/"}) {
        auto r = t.translate(msg(address, {i(1)}), out);
        ASSERT_FALSE(r.ok()) << address;
        EXPECT_EQ(r.error(), std::string(address) + " cannot be scheduled in a timed bundle");
    }
    EXPECT_TRUE(out.empty());
}

TEST(Dispatch, MidiAndBusAddressesReachTheirHandlers) {
    CmdTranslator t = fresh();
    engine::CmdList out;
    // A single integer is too short for five of these handlers, so the error text shows which
    // handler the message reached. A null text marks /midi_unbind, which accepts the one argument.
    const std::pair<const char*, const char*> cases[] = {
        {"/midi_bind", "expected: channel, instrument [, target, addAction, gate]"},
        {"/midi_map", "expected: channel, selector, name"},
        {"/midi_unbind", nullptr},
        {"/bus_set", "expected (busIndex, value) pairs"},
        {"/bus_fill", "expected (busIndex, numBuses, value) triples"},
        {"/bus_setRange", "expected (busIndex, numBuses, values...) groups"},
    };
    for (const auto& [address, text] : cases) {
        auto r = t.translate(msg(address, {i(1)}), out);
        if (text == nullptr) {
            EXPECT_TRUE(r.ok()) << address;
        } else {
            ASSERT_FALSE(r.ok()) << address;
            EXPECT_EQ(r.error(), text);
        }
    }
    EXPECT_TRUE(out.empty());
}

// ---- d_recv ----

TEST(DRecv, InstallsFromStringOrBlob) {
    CmdTranslator t = fresh();
    auto name = t.d_recv(std::vector<Value>{s(kThree), i(7)});  // only the first argument counts
    ASSERT_TRUE(name.ok()) << name.error();
    EXPECT_EQ(*name, "three");
    ASSERT_TRUE(t.synth_defs().count("three"));

    // Uses a second translator, so that the definition installed from the string can't hide a
    // failure to install from the blob.
    CmdTranslator u = fresh();
    auto from_blob = u.d_recv(std::vector<Value>{blob(kThree)});
    ASSERT_TRUE(from_blob.ok()) << from_blob.error();
    EXPECT_EQ(*from_blob, "three");
    engine::CmdList out;
    EXPECT_TRUE(u.translate(msg("/synth_new", {s("three"), i(1001), i(0), i(0)}), out).ok());
}

TEST(DRecv, Errors) {
    CmdTranslator t = fresh();
    struct Case {
        std::vector<Value> args;
        std::string want;
    };
    const Case cases[] = {
        {{}, "expected a JSON blob or string"},
        {{i(3)}, "expected a JSON blob or string"},
        {{f(1.0f), s(kThree)}, "expected a JSON blob or string"},
    };
    for (const Case& c : cases) {
        auto r = t.d_recv(c.args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.want);
    }
    // The reader's own message follows the prefix.
    auto bad = t.d_recv(std::vector<Value>{blob("not json")});
    ASSERT_FALSE(bad.ok());
    // The expected text comes from calling the reader directly, so this checks that the message is
    // passed on and doesn't fix its wording.
    const auto reader = synthdef::read_synthdef_spec("not json");
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(bad.error(), "invalid JSON: " + reader.error());

    // A compile error is passed through unchanged.
    const std::string unknown_kind =
        R"({"name": "u", "controls": [], "ugens": [{"kind": "NoSuchUGen", "inputs": []}]})";
    auto compiled = synthdef::compile_json(unknown_kind);
    ASSERT_FALSE(compiled.ok());
    auto r = t.d_recv(std::vector<Value>{s(unknown_kind)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), compiled.error());
    // Only "default" is left: no failed attempt above added an entry.
    EXPECT_EQ(t.synth_defs().size(), 1u);
}

TEST(DRecv, UGenInputLimit) {
    CmdTranslator t = fresh({100, 8, 16, 2});
    auto r = t.d_recv(std::vector<Value>{s(kMulAdd)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ugens[1]: inputs (3) exceed --max-ugen-inputs (2)");
    EXPECT_EQ(t.synth_defs().count("muladd"), 0u);

    // The limit is inclusive: three inputs pass with a limit of 3.
    CmdTranslator u = fresh({100, 8, 16, 3});
    EXPECT_TRUE(u.d_recv(std::vector<Value>{s(kMulAdd)}).ok());
}

TEST(DRecv, ReplacingKeepsRunningSynthsOnTheOldDefinition) {
    CmdTranslator t = fresh();
    // Control "b" is at index 1 in this version and at index 0 in the next one. The index in a
    // SetControl command thus shows which definition a node uses.
    const std::string v1 =
        R"({"name": "x", "controls": [{"name": "a", "default": 1}, {"name": "b", "default": 2}],
        "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}]})";
    const std::string v2 = R"({"name": "x", "controls": [{"name": "b", "default": 5}],
        "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}]})";
    ASSERT_TRUE(t.d_recv(std::vector<Value>{s(v1)}).ok());
    engine::CmdList out;
    ASSERT_TRUE(t.translate(msg("/synth_new", {s("x"), i(1001), i(0), i(0)}), out).ok());
    ASSERT_TRUE(t.d_recv(std::vector<Value>{s(v2)}).ok());
    EXPECT_EQ(t.synth_defs().find("x")->second->control_names.size(), 1u);
    ASSERT_TRUE(t.translate(msg("/synth_new", {s("x"), i(1002), i(0), i(0)}), out).ok());

    // Node 1001 still resolves "b" to index 1, node 1002 to index 0.
    for (auto [node, index] : {std::pair{1001, 1u}, std::pair{1002, 0u}}) {
        // The list is added to and never cleared by translate(), so it is emptied here for out[0]
        // to be the command of this message.
        out.clear();
        ASSERT_TRUE(t.translate(msg("/node_set", {i(node), s("b"), f(9.0f)}), out).ok());
        ASSERT_EQ(out.size(), 1u);
        const auto& sc = std::get<engine::cmd::SetControl>(out[0].v);
        EXPECT_EQ(sc.id, node);
        EXPECT_EQ(sc.index, index);
    }
}

// ---- d_free ----

TEST(DFree, RemovesNamesFromEveryTable) {
    CmdTranslator t = fresh();
    ASSERT_TRUE(t.d_recv(std::vector<Value>{s(kThree)}).ok());
    t.faust_defs().emplace("organ", faust_def("organ", {}));
    // One call may mix names from both tables, and a name found in neither is not an error. An
    // empty list, further down, succeeds as well.
    EXPECT_TRUE(t.d_free(std::vector<Value>{s("three"), s("organ"), s("unknown")}).ok());
    EXPECT_EQ(t.synth_defs().count("three"), 0u);
    EXPECT_EQ(t.faust_defs().count("organ"), 0u);
    EXPECT_TRUE(t.d_free({}).ok());
    EXPECT_EQ(t.synth_defs().size(), 1u);
}

TEST(DFree, NonStringAnywhereFreesNothing) {
    CmdTranslator t = fresh();
    ASSERT_TRUE(t.d_recv(std::vector<Value>{s(kThree)}).ok());
    auto r = t.d_free(std::vector<Value>{s("three"), i(4), s("default")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "expected synthdef names");
    // The names before the bad argument stay too: a failing free changes nothing.
    EXPECT_EQ(t.synth_defs().count("three"), 1u);
    EXPECT_EQ(t.synth_defs().count("default"), 1u);
}

TEST(DFree, DefaultCanBeRemovedAndRunningSynthsKeepIt) {
    CmdTranslator t = fresh();
    engine::CmdList out;
    // The synth has to exist before the definition is freed. It keeps its own hold on the
    // definition, which is how "amp" still resolves after the name has gone from the table.
    ASSERT_TRUE(t.translate(msg("/synth_new", {s("default"), i(1001), i(0), i(0)}), out).ok());
    ASSERT_TRUE(t.d_free(std::vector<Value>{s("default")}).ok());
    auto r = t.translate(msg("/synth_new", {s("default"), i(1002), i(0), i(0)}), out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "SynthDef not found: default");
    out.clear();
    ASSERT_TRUE(t.translate(msg("/node_set", {i(1001), s("amp"), f(0.1f)}), out).ok());
    EXPECT_EQ(out.size(), 1u);
}

// ---- parse_def_send_faust ----

TEST(ParseDefSendFaust, Errors) {
    // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
    const std::string bad_utf8 = std::string("\xC3\x28", 2);
    struct Case {
        std::vector<Value> args;
        std::string want;
    };
    // The cases also fix the order of the checks: argument count and types first, then the blob's
    // encoding, then the name. An empty name with a malformed blob therefore reports the blob.
    const Case cases[] = {
        {{}, "expected: name, JSON or Faust source"},
        {{s("name")}, "expected: name, JSON or Faust source"},
        {{i(1), s("process = _;")}, "expected: name, JSON or Faust source"},
        {{s("name"), i(1)}, "expected: name, JSON or Faust source"},
        {{s(""), s("process = _;")}, "empty def name"},
        {{s(""), blob(bad_utf8)}, "def blob is not UTF-8"},
        {{s("x"), blob("\xED\xA0\x80")}, "def blob is not UTF-8"},  // a surrogate
        {{s("x"), blob("\xC0\xAF")}, "def blob is not UTF-8"},      // overlong
        {{s("x"), blob("ab\xE2\x82")}, "def blob is not UTF-8"},    // cut short
    };
    for (const Case& c : cases) {
        auto r = translate::parse_def_send_faust(c.args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.want);
    }
}

TEST(ParseDefSendFaust, NameAndSource) {
    auto a = translate::parse_def_send_faust(std::vector<Value>{s("organ"), s("process = _;"), i(3)});
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->first, "organ");
    EXPECT_EQ(a->second, "process = _;");
    // Holds sequences of two, three and four bytes, all valid, and must come back byte for byte.
    const std::string utf8 = "// caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5\nprocess = _;";
    auto b = translate::parse_def_send_faust(std::vector<Value>{s("organ"), blob(utf8)});
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->second, utf8);
}

// ---- Faust nodes through the translator's paths ----

TEST(FaustNodes, UGenCommandRefusedAndPseudoControlsResolve) {
    CmdTranslator t = fresh();
    // The node is registered directly because this definition has no factory, so /synth_new could
    // not create an instance from it.
    translate::TranslatorTestAccess::add_faust_node(t, 1500, faust_def("organ", {"freq", "gain"}, 0, 2));
    engine::CmdList out;
    auto r = t.translate(msg("/node_ugenCmd", {i(1500), i(0), s("window"), f(1.0f)}), out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "node 1500 is not a UGen synth");

    // Setting "out" moves the writes: SetControl, then SetUsage.
    ASSERT_TRUE(t.translate(msg("/node_set", {i(1500), s("out"), f(6.0f)}), out).ok());
    // Exactly two commands also shows that the refused /node_ugenCmd above added none to the same
    // list.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::get<engine::cmd::SetControl>(out[0].v).index, 2u);
    const auto& su = std::get<engine::cmd::SetUsage>(out[1].v);
    // The definition has two outputs, so with "out" at 6 it writes buses 6 and 7. The usage must
    // be sent along with the control value, or the engine would go on working with the old buses.
    EXPECT_EQ(su.usage.writes, node::BusUsage::bit(6) | node::BusUsage::bit(7));
}

}  // namespace
