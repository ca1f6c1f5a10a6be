// Control mapping and the upkeep of bus usage and automatic ordering.
//
// A mapped control can change which buses a synth touches (an audio map reads
// its bus; a mapped bus-selecting control makes the synth's buses unknown
// here), so every change is followed by a re-analysis of that synth, a
// SetUsage for the engine and a re-sort of every automatically sorted group
// from its parent up to the root.
#include <algorithm>
#include <limits>
#include <string>

#include "src/osc/translate/translator.hpp"

namespace tarnweave::translate {

using detail::int_arg;

namespace {

// Bus of the k-th control of a range map: consecutive buses, or unmapped
// throughout when the first bus is negative. Saturates instead of wrapping.
std::int32_t range_bus(std::int32_t bus, std::uint32_t k) {
    if (bus < 0) return -1;
    const std::int64_t b = static_cast<std::int64_t>(bus) + k;
    return static_cast<std::int32_t>(std::min<std::int64_t>(b, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

Status CmdTranslator::map_controls(std::span<const osc::Value> args, bool audio, engine::CmdList& out) {
    auto id = control_command_node(args, "expected: id, then control/bus pairs");
    if (!id) return std::move(id).take_error();
    const Args pairs = args.subspan(1);
    return for_each_control_target(*id, out, [&](std::int32_t synth, const NodeDef& def) -> Result<bool> {
        bool changed = false;
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            const auto index = control_key(pairs[i], def);
            const std::int32_t* bus = int_arg(pairs[i + 1]);
            if (!index || !bus) continue;
            out.push_back(engine::cmd::MapControl{static_cast<std::uint8_t>(audio), synth, *index, *bus});
            changed = mirror_.set_map(synth, *index, *bus, audio) || changed;
        }
        return changed;
    });
}

Status CmdTranslator::map_controls_n(std::span<const osc::Value> args, bool audio, engine::CmdList& out) {
    static constexpr const char* kShape = "expected (control, busIndex, numControls) groups";
    auto id = control_command_node(args, "expected: id, then (control, busIndex, numControls) groups");
    if (!id) return std::move(id).take_error();
    const Args triples = args.subspan(1);
    if (triples.size() % 3 != 0) return error(kShape);
    return for_each_control_target(*id, out, [&](std::int32_t synth, const NodeDef& def) -> Result<bool> {
        bool changed = false;
        for (std::size_t i = 0; i < triples.size(); i += 3) {
            const std::int32_t* bus = int_arg(triples[i + 1]);
            const std::int32_t* count = int_arg(triples[i + 2]);
            if (!bus || !count) return error("expected int busIndex and numControls");
            if (*count < 0) return error("numControls must be >= 0");
            const auto first = control_key(triples[i], def);
            if (!first) return error("unknown control");
            const std::uint32_t n = existing_controls(def, *first, *count);
            for (std::uint32_t k = 0; k < n; ++k) {
                const std::int32_t b = range_bus(*bus, k);
                out.push_back(
                    engine::cmd::MapControl{static_cast<std::uint8_t>(audio), synth, *first + k, b});
                changed = mirror_.set_map(synth, *first + k, b, audio) || changed;
            }
        }
        return changed;
    });
}

Status CmdTranslator::node_map(Args args, engine::CmdList& out) {
    return map_controls(args, false, out);
}
Status CmdTranslator::node_map_audio(Args args, engine::CmdList& out) {
    return map_controls(args, true, out);
}
Status CmdTranslator::node_map_range(Args args, engine::CmdList& out) {
    return map_controls_n(args, false, out);
}
Status CmdTranslator::node_map_audio_range(Args args, engine::CmdList& out) {
    return map_controls_n(args, true, out);
}

void CmdTranslator::reanalyze_and_resort(std::int32_t id, engine::CmdList& out) {
    const NodeDef* def = node_def(id);
    const MirrorNode* n = mirror_.get(id);
    if (def && n && n->body.is_synth()) {
        const UsageAnalysis analysis =
            def->usage(n->body.synth()->controls, static_cast<std::size_t>(audio_buses_));
        mirror_.set_usage(id, mirror_.fold_maps_into_usage(id, analysis.usage));
    }
    if (!n) return;
    if (!n->body.is_group()) out.push_back(engine::cmd::SetUsage{id, mirror_.usage_of(id)});
    if (id != 0) resort_from(n->parent, out);
}

void CmdTranslator::resort_from(std::optional<std::int32_t> group, engine::CmdList& out) {
    if (!group) return;
    std::int32_t g = *group;
    // The parent chain ends at the root; the bound only guards a broken chain.
    for (std::size_t steps = 0; steps <= mirror_.size(); ++steps) {
        mirror_.charge(1);
        const MirrorNode* n = mirror_.get(g);
        if (!n) return;
        const MirrorBody::Group* body = n->body.group();
        if (body && body->auto_sort) {
            // Each sorted level reads its whole subtree: a change at the
            // foot of a deep chain of sorted groups costs the square of the
            // depth. Past the budget the sorting stops and the message is
            // refused whole (translate).
            if (!mirror_.within_budget().ok()) {
                sort_cut_ = true;
                return;
            }
            if (auto order = mirror_.sorted_children(g); order && order->size() >= 2) {
                // Each child goes right after the one before it; the first stays.
                for (std::size_t j = 0; j + 1 < order->size(); ++j)
                    out.push_back(engine::cmd::Move{1, (*order)[j + 1], (*order)[j]});
                mirror_.set_children_order(g, std::move(*order));
            }
        }
        if (g == 0) return;
        g = n->parent;
    }
}

}  // namespace tarnweave::translate
