// Bindings whose instrument is a graph definition with per-voice members:
// the binding owns one instance, and every note starts a voice inside it.
#include <optional>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "src/osc/translate/midi/midi.hpp"
#include "src/osc/translate/translator.hpp"

namespace tarnweave::translate {

Result<std::optional<std::int32_t>> CmdTranslator::bind_graph_instance(const std::string& name,
                                                                       std::int32_t target,
                                                                       std::int32_t action,
                                                                       engine::CmdList& out) {
    const auto def = graph_defs_.find(name);
    if (def == graph_defs_.end()) return std::optional<std::int32_t>();  // plays synths
    if (!def->second->has_voice_members())
        return error("GraphDef " + fmt::quoted(name) + " has no per-voice members to bind to MIDI");
    const auto taken = take_midi_id();
    if (!taken) return error("out of MIDI voice ids: ids recycle when their nodes end");
    const std::int32_t id = *taken;
    const std::vector<osc::Value> args{osc::Value(name), osc::Value(id), osc::Value(action),
                                       osc::Value(target)};
    if (Status st = graph_new(args, out); !st) {
        release_midi_id(id);
        return std::move(st).take_error();
    }
    return std::optional<std::int32_t>(id);
}

std::optional<std::int32_t> CmdTranslator::take_midi_id() {
    // The search moves on past each id it takes, so holding the ones that
    // nodes hold until the end visits every id of the range at most once.
    std::vector<std::int32_t> held;
    std::optional<std::int32_t> got;
    while (const auto id64 = take_ids(Ids::midi, 1)) {
        const auto id = static_cast<std::int32_t>(*id64);
        if (!mirror_.contains(id)) {
            got = id;
            break;
        }
        held.push_back(id);
    }
    for (const std::int32_t id : held) release_midi_id(id);
    return got;
}

void CmdTranslator::free_midi_instance(std::int32_t instance, engine::CmdList& out) {
    out.push_back(engine::cmd::Free{instance});
    mirror_.remove(instance);
    free_graph_node(instance);
}

void CmdTranslator::forget_midi_graph_voice(std::int32_t id) {
    for (std::int32_t synth : collect_subtree_synths(id)) {
        forget_node(synth);
        (void)give_ids(Ids::automatic, synth, 1);
    }
    free_graph_node(id);
    mirror_.remove(id);
    id_holders_.erase(id);
}

void CmdTranslator::restore_midi_graph_voice(std::int32_t id, graph::GraphVoice voice) {
    const std::int32_t instance = voice.instance;
    if (graph_instances_.count(instance) == 0) return;
    add_voice_group(instance, id);
    replace_entry(graph_voices_, id, std::move(voice));
}

}  // namespace tarnweave::translate
