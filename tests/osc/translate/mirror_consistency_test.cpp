// The server answers tree queries from its mirror while the engine holds the
// real tree. Random node and group commands go through the translator into a
// real engine; after every step both trees must be the same (same ids, same
// parents, same child order). A fixed seed keeps a failure reproducible.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "src/engine/engine.hpp"
#include "src/osc/translate/translator.hpp"

namespace tarnweave::translate {
namespace {

// "id:(children)" for the engine's tree and for the mirror, depth first.
std::string engine_tree(const node::NodeTree& tree, std::int32_t group) {
    std::string out = std::to_string(group) + ":(";
    for (std::int32_t id : tree.child_ids(group)) {
        const std::uint32_t slot = tree.find(id);
        const bool is_group =
            slot < tree.capacity() && std::holds_alternative<node::Group>(tree.slot(slot).kind);
        out += is_group ? engine_tree(tree, id) : std::to_string(id);
        out += " ";
    }
    return out + ")";
}

std::string mirror_tree(const TreeMirror& mirror, std::int32_t group) {
    std::string out = std::to_string(group) + ":(";
    for (std::int32_t id : mirror.get(group)->body.group()->children) {
        const MirrorNode* n = mirror.get(id);
        out += n->body.is_group() ? mirror_tree(mirror, id) : std::to_string(id);
        out += " ";
    }
    return out + ")";
}

osc::Message message(std::string address, std::vector<osc::Value> args) {
    return osc::Message{std::move(address), std::move(args)};
}

// The server's bookkeeping of the engine's feedback. GCC 12, inlining the
// ring's pop here, wrongly takes a member of the moved-out garbage variant
// for uninitialised; the warning is silenced for this function only.
#pragma GCC diagnostic push
#ifndef __clang__  // a warning of GCC's only
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void take_feedback(engine::EngineHandle& handle, CmdTranslator& t) {
    while (auto g = handle.pop_garbage()) t.note_garbage(*g);
    while (auto e = handle.pop_event()) t.note_event(*e);
}
#pragma GCC diagnostic pop

// Runs `steps` random commands; `max_nodes` sizes both tables. With
// `replace` off no command uses add actions 4 and 5 (replacement).
void run_random_commands(std::size_t max_nodes, bool replace, int steps) {
    const TranslatorLimits limits{max_nodes, 4, 16, 32};
    auto [engine, handle] =
        engine::engine_pair_full(2, 0, nullptr, 8, 16, 48000.0f, engine::Limits{max_nodes, 4, 16, 32});
    CmdTranslator t = CmdTranslator::with_limits(8, 16, limits, 48000.0f);
    std::vector<float> out(128);

    std::mt19937_64 gen(1214 + max_nodes);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen); };
    // Ids from a small pool (0 is the root group, 1 to 14 come and go), so
    // commands mostly meet nodes that exist.
    auto id = [&] { return osc::Value(static_cast<std::int32_t>(below(3) == 0 ? 0 : 1 + below(14))); };
    auto action = [&] { return osc::Value(static_cast<std::int32_t>(below(replace ? 6 : 4))); };

    for (int step = 0; step < steps; ++step) {
        osc::Message m;
        switch (below(16)) {
            case 0:
            case 1:
            case 11:
            case 12:
                // "default" holds its note while its gate stays open: no
                // synth ends by itself here.
                m = message("/synth_new", {osc::Value(std::string("default")), id(), action(), id()});
                break;
            case 2:
            case 3:
            case 13:
                m = message("/group_new", {id(), action(), id()});
                break;
            case 14:
                m = message("/node_order", {action(), id(), id(), id()});
                break;
            case 4:
                m = message("/node_free", {id(), id()});
                break;
            case 5:  // rarely the root: that would empty everything
                m = message(below(2) ? "/group_freeAll" : "/group_deepFree",
                            {osc::Value(static_cast<std::int32_t>(below(8) == 0 ? 0 : 1 + below(14)))});
                break;
            case 6:
                m = message(below(2) ? "/group_head" : "/group_tail", {id(), id(), id(), id()});
                break;
            case 7:
                m = message(below(2) ? "/node_before" : "/node_after", {id(), id(), id(), id()});
                break;
            case 8:
                m = message("/node_order", {action(), id(), id(), id(), id()});
                break;
            case 9:
                m = message("/node_run", {id(), osc::Value(static_cast<std::int32_t>(below(2)))});
                break;
            case 10:
                m = message("/group_parallel", {id(), osc::Value(static_cast<std::int32_t>(below(2)))});
                break;
            default:
                m = message("/synth_new", {osc::Value(std::string("default")), id(), action(), id()});
                break;
        }
        engine::CmdList cmds;
        (void)t.translate(m, cmds);  // a refusal leaves both sides as they were
        for (auto& c : cmds) ASSERT_FALSE(handle.send(std::move(c)).has_value()) << "command ring full";
        engine->process_block(out);
        take_feedback(handle, t);
        ASSERT_EQ(mirror_tree(t.mirror(), 0), engine_tree(engine->tree(), 0))
            << "after step " << step << ": " << m.address;
    }
}

TEST(MirrorConsistency, RandomNodeCommandsKeepTheMirrorEqualToTheEngine) {
    run_random_commands(24, true, 4000);
}

// A table that fills up: the engine refuses new nodes, and the server drops
// what it had noted for them; a refused replacement gives the target back
// its place.
TEST(MirrorConsistency, NodesRefusedForAFullTableLeaveTheMirror) {
    run_random_commands(8, true, 4000);
}

}  // namespace
}  // namespace tarnweave::translate
