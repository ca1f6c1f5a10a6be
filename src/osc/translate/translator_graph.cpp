// Graph definitions and graph instances in the translator: "/def_send"
// "graph", "/graph_new", "/graph_newVoice", ports through "/node_set", and
// forgetting instances and voices when their groups go.
//
// An instance is built in two halves. Everything that can fail comes first
// (the member synths, the private buses, the node ids), and each step gives
// back what the steps before it took when it fails, so a refused command
// leaves no id, bus, record or mirror entry behind. The second half only
// appends commands and records and cannot fail.
#include <string>
#include <utility>

#include "src/logging/logging.hpp"
#include "src/osc/translate/translator.hpp"

namespace tarnweave::translate {

using detail::int_arg;

namespace {

constexpr std::string_view kGraphTarget = "tarnweave::osc::translate";

constexpr const char* kGraphNewShape = "expected: name, id, addAction, targetID [, port, value ...]";
constexpr const char* kGraphVoiceShape = "expected: instanceID, voiceID [, port, value ...]";

// The bytes of a definition argument: a string's text or a blob's contents.
std::optional<std::string_view> json_bytes(std::span<const osc::Value> args) {
    if (args.empty()) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&args[0])) return std::string_view(*s);
    if (const auto* b = std::get_if<osc::Blob>(&args[0]))
        return std::string_view(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size());
    return std::nullopt;
}

// A member control's starting value, or nothing when it names a bus the
// instance lacks (validation rules that out).
std::optional<float> member_control_value(const graphdef::ControlValue& v, const graph::BusMap& buses) {
    if (const auto* number = std::get_if<float>(&v)) return *number;
    const std::string& text = std::get<std::string>(v);
    if (text == graphdef::kOutBus) return 0.0f;
    auto it = buses.find(text);
    if (it == buses.end()) return std::nullopt;
    return static_cast<float>(it->second);
}

// The refusal of an explicit id that a node in the mirror holds, in the
// mirror's own words.
std::string id_taken(std::int32_t id) {
    return "node " + std::to_string(id) + " already exists";
}

}  // namespace

// ---- Definitions ----

Result<std::string> CmdTranslator::d_graph(std::span<const osc::Value> args,
                                           graphdef::GraphDefRef* replaced) {
    const auto bytes = json_bytes(args);
    if (!bytes) return error("expected a JSON blob or string");
    auto spec = graphdef::read_graphdef(*bytes);
    if (!spec) return error("invalid JSON: " + spec.error());
    if (Status st = spec->validate(); !st) return std::move(st).take_error();
    std::string name = spec->name;
    // Instances made from a replaced definition keep theirs.
    auto made = std::make_shared<const graphdef::GraphDefSpec>(std::move(spec).value());
    auto [it, added] = graph_defs_.try_emplace(name);
    if (!added && replaced != nullptr) *replaced = std::move(it->second);
    it->second = std::move(made);
    return name;
}

// ---- Reservations ----

Result<CmdTranslator::GraphBuses> CmdTranslator::alloc_graph_buses(
    std::span<const graphdef::GraphBus> buses) {
    GraphBuses out;
    for (const graphdef::GraphBus& bus : buses) {
        const bool audio = bus.rate == graphdef::BusRate::Audio;
        const std::uint64_t n = bus.count();
        auto first = take_ids(audio ? Ids::private_audio : Ids::private_control, n);
        if (!first) {
            free_graph_buses(out.audio, out.control);
            return error("out of private buses for GraphDef");
        }
        const auto start = static_cast<std::uint64_t>(*first);
        (audio ? out.audio : out.control).push_back(graph::BusRun{start, n});
        out.numbers.insert_or_assign(bus.name, start);
    }
    return out;
}

void CmdTranslator::free_graph_buses(std::span<const graph::BusRun> audio,
                                     std::span<const graph::BusRun> control) {
    for (const graph::BusRun& run : audio)
        (void)give_ids(Ids::private_audio, static_cast<std::int64_t>(run.first), run.count);
    for (const graph::BusRun& run : control)
        (void)give_ids(Ids::private_control, static_cast<std::int64_t>(run.first), run.count);
}

Result<std::pair<std::int32_t, std::vector<std::int32_t>>> CmdTranslator::alloc_graph_ids(
    std::int32_t requested, std::size_t n) {
    std::int32_t group = requested;
    if (requested == -1) {
        auto id = alloc_auto_id();
        if (!id) return std::move(id).take_error();
        group = *id;
    }
    auto members = alloc_auto_ids(n);
    if (!members) {
        if (requested == -1) (void)give_ids(Ids::automatic, group, 1);
        return std::move(members).take_error();
    }
    return std::pair{group, std::move(members).value()};
}

// ---- Building ----

bool CmdTranslator::insert_group(std::int32_t id, std::uint8_t add_action, std::int32_t target,
                                 const void* token) {
    auto replace = prepare_replace(target, add_action);
    auto parent = mirror_.insert(id, MirrorBody(MirrorBody::Group{}), target, add_action);
    if (!parent.ok()) return false;  // the id is taken: the engine refuses the group too
    add_pending_replace(std::move(replace), id, token);
    // The id names this group now: a synth that held it before and whose
    // free is still on its way leaves the group's entries alone.
    node_defs_.erase(id);
    id_holders_.insert_or_assign(id, token);
    return true;
}

graph::MemberMap CmdTranslator::build_members(const graphdef::GraphDefSpec& def,
                                              std::span<const std::size_t> positions,
                                              std::vector<MadeSynth> synths,
                                              std::span<const std::int32_t> ids, std::int32_t group,
                                              const graph::BusMap& buses, engine::CmdList& out) {
    graph::MemberMap members;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const graphdef::GraphMember& member = def.members[positions[i]];
        auto& [synth, node_def_of] = synths[i];
        const std::int32_t k = ids[i];

        std::vector<float> controls = node_def_of.control_defaults();
        for (const auto& [name, value] : member.controls) {
            const auto index = node_def_of.control_index(name);
            const auto v = member_control_value(value, buses);
            if (!index || !v) continue;
            synth->set_control(*index, *v);
            if (*index < controls.size()) controls[*index] = *v;
        }
        UsageAnalysis analysis = node_def_of.usage(controls, static_cast<std::size_t>(audio_buses_));
        node_defs_.insert_or_assign(k, node_def_of);

        const void* token = synth.get();
        std::string def_name = node_def_of.name();
        out.push_back(engine::cmd::AddSynth{1, k, group, std::move(synth), analysis.usage});
        MirrorBody::Synth body{
            analysis.usage, std::move(def_name), std::move(controls), std::move(analysis.bus_controls), {}};
        if (mirror_.insert(k, MirrorBody(std::move(body)), group, 1).ok())
            id_holders_.insert_or_assign(k, token);
        members.emplace(positions[i], k);
    }
    // Maps always read a control bus, whatever the rate of the named bus.
    for (const std::size_t p : positions) {
        const std::int32_t k = members.at(p);
        const NodeDef* nd = node_def(k);
        for (const auto& [control, bus_name] : def.members[p].maps) {
            const auto index = nd ? nd->control_index(control) : std::nullopt;
            auto bus = buses.find(bus_name);
            if (!index || bus == buses.end()) continue;
            const auto number = static_cast<std::int32_t>(bus->second);
            out.push_back(engine::cmd::MapControl{0, k, *index, number});
            (void)mirror_.set_map(k, *index, number, false);
        }
    }
    return members;
}

graph::ResolvedPorts CmdTranslator::resolve_ports(const graphdef::GraphDefSpec& def,
                                                  const graph::MemberMap& members) const {
    graph::ResolvedPorts ports;
    for (const auto& [port, targets] : def.surface) {
        bool all_here = true;
        for (const graphdef::SurfaceTarget& t : targets) all_here = all_here && members.count(t.member) != 0;
        if (!all_here) continue;  // another half's port (shared or per-voice)
        std::vector<graph::ResolvedTarget>& resolved = ports[port];
        for (const graphdef::SurfaceTarget& t : targets) {
            const std::int32_t node = members.at(t.member);
            const NodeDef* nd = node_def(node);
            const auto index = nd ? nd->control_index(t.control) : std::nullopt;
            if (!index) continue;  // a control the member's definition lacks
            resolved.push_back(graph::ResolvedTarget{node, *index, t.mul, t.add});
        }
    }
    return ports;
}

// ---- Commands ----

Status CmdTranslator::graph_new(std::span<const osc::Value> args, engine::CmdList& out) {
    const std::string* name = args.size() >= 4 ? std::get_if<std::string>(&args[0]) : nullptr;
    const std::int32_t* id_arg = args.size() >= 4 ? int_arg(args[1]) : nullptr;
    const std::int32_t* action = args.size() >= 4 ? int_arg(args[2]) : nullptr;
    const std::int32_t* target = args.size() >= 4 ? int_arg(args[3]) : nullptr;
    if (!name || !id_arg || !action || !target) return error(kGraphNewShape);

    auto found = graph_defs_.find(*name);
    if (found == graph_defs_.end()) return error("GraphDef not found: " + *name);
    const graphdef::GraphDefRef def = found->second;
    if (static_cast<std::uint32_t>(*action) > 4) return error("add action must be 0-4");
    if (*id_arg != -1 && *id_arg < 1) return error("group ID must be positive or -1");
    // The engine would refuse the group and then add the members to the node
    // that holds the id. A node freed here has left the mirror already, so
    // its id is free again, as for "/synth_new" and "/group_new".
    if (*id_arg != -1 && mirror_.contains(*id_arg)) return error(id_taken(*id_arg));

    // Everything that can fail, each step undoing the ones before it.
    const std::vector<std::size_t> positions = graph::member_positions(*def, false);
    auto synths = make_member_synths(*def, positions);
    if (!synths) return std::move(synths).take_error();
    auto buses = alloc_graph_buses(def->buses);
    if (!buses) return std::move(buses).take_error();
    auto ids = alloc_graph_ids(*id_arg, positions.size());
    if (!ids) {
        free_graph_buses(buses->audio, buses->control);
        return std::move(ids).take_error();
    }
    const std::int32_t group_id = ids->first;

    // From here on nothing fails.
    const auto add_action = static_cast<std::uint8_t>(*action);
    node::Group group = node::Group::with_capacity(limits_.max_graph_children);
    const void* token = group_token(group);
    out.push_back(engine::cmd::AddGroup{add_action, group_id, *target, std::move(group)});
    (void)insert_group(group_id, add_action, *target, token);
    graph::MemberMap members =
        build_members(*def, positions, std::move(synths).value(), ids->second, group_id, buses->numbers, out);
    resort_from(group_id, out);

    graph::GraphInstance instance;
    instance.definition = def;
    instance.resolved_ports = resolve_ports(*def, members);
    instance.member_nodes = std::move(members);
    instance.bus_numbers = std::move(buses->numbers);
    instance.audio_ranges = std::move(buses->audio);
    instance.control_ranges = std::move(buses->control);
    replace_entry(graph_instances_, group_id, std::move(instance));

    // The definition's defaults first, so that a value in the message wins.
    for (const auto& [port, value] : graph::default_values(*def, false))
        apply_surface(group_id, port, value, out);
    for (const auto& [port, value] : port_overrides(args.subspan(4)))
        apply_surface(group_id, port, value, out);
    return ok_status();
}

Result<std::vector<CmdTranslator::MadeSynth>> CmdTranslator::make_member_synths(
    const graphdef::GraphDefSpec& def, const std::vector<std::size_t>& positions) {
    std::vector<MadeSynth> synths;
    synths.reserve(positions.size());
    for (const std::size_t p : positions) {
        auto made = make_synth(def.members[p].def);
        if (!made) return std::move(made).take_error();
        synths.push_back(std::move(made).value());
    }
    return synths;
}

Status CmdTranslator::graph_voice(std::span<const osc::Value> args, engine::CmdList& out) {
    const std::int32_t* instance_id = args.size() >= 2 ? int_arg(args[0]) : nullptr;
    const std::int32_t* voice_arg = args.size() >= 2 ? int_arg(args[1]) : nullptr;
    if (!instance_id || !voice_arg) return error(kGraphVoiceShape);

    auto inst = graph_instances_.find(*instance_id);
    if (inst == graph_instances_.end())
        return error("GraphDef instance " + std::to_string(*instance_id) + " not found");
    // The definition the instance was made from, also after a replacement.
    const graphdef::GraphDefRef def = inst->second.definition;
    const graph::BusMap buses = inst->second.bus_numbers;
    if (!def->has_voice_members()) return error("GraphDef has no per-voice members");
    if (*voice_arg != -1 && *voice_arg < 1) return error("voice ID must be positive or -1");
    if (*voice_arg != -1 && mirror_.contains(*voice_arg)) return error(id_taken(*voice_arg));

    const std::vector<std::size_t> positions = graph::member_positions(*def, true);
    auto synths = make_member_synths(*def, positions);
    if (!synths) return std::move(synths).take_error();
    auto ids = alloc_graph_ids(*voice_arg, positions.size());
    if (!ids) return std::move(ids).take_error();
    const std::int32_t voice_id = ids->first;

    // The newest voice goes to the head: it runs before older voices and
    // before the shared members.
    node::Group group = node::Group::with_capacity(limits_.max_graph_children);
    const void* token = group_token(group);
    out.push_back(engine::cmd::AddGroup{0, voice_id, *instance_id, std::move(group)});
    (void)insert_group(voice_id, 0, *instance_id, token);
    const graph::MemberMap members =
        build_members(*def, positions, std::move(synths).value(), ids->second, voice_id, buses, out);
    resort_from(voice_id, out);

    replace_entry(graph_voices_, voice_id, graph::GraphVoice{resolve_ports(*def, members), *instance_id});
    add_voice_group(*instance_id, voice_id);

    for (const auto& [port, value] : graph::default_values(*def, true))
        apply_surface(voice_id, port, value, out);
    for (const auto& [port, value] : port_overrides(args.subspan(2)))
        apply_surface(voice_id, port, value, out);
    return ok_status();
}

void CmdTranslator::apply_surface(std::int32_t id, std::string_view port, float value, engine::CmdList& out) {
    const graph::ResolvedPorts* ports = nullptr;
    if (auto inst = graph_instances_.find(id); inst != graph_instances_.end())
        ports = &inst->second.resolved_ports;
    else if (auto voice = graph_voices_.find(id); voice != graph_voices_.end())
        ports = &voice->second.resolved_ports;
    if (ports == nullptr) return;
    auto it = ports->find(port);
    if (it == ports->end()) return;  // a voice port sent to an instance reaches no voice
    for (const graph::ResolvedTarget& t : it->second) {
        if (set_one_control(t.node, t.index, t.scaled(value), out)) reanalyze_and_resort(t.node, out);
    }
}

std::optional<Status> CmdTranslator::graph_set(std::int32_t id, std::span<const osc::Value> args,
                                               engine::CmdList& out) {
    if (graph_instances_.count(id) == 0 && graph_voices_.count(id) == 0) return std::nullopt;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (Status left = mirror_.within_budget(); !left.ok()) return left;
        const auto* port = std::get_if<std::string>(&args[i]);
        const auto value = detail::number_arg(args[i + 1]);
        if (port && value) apply_surface(id, *port, *value, out);
    }
    return ok_status();
}

void CmdTranslator::free_graph_node(std::int32_t id) {
    if (auto voice = graph_voices_.find(id); voice != graph_voices_.end()) {
        const std::int32_t instance = voice->second.instance;
        erase_entry(graph_voices_, id);
        remove_voice_group(instance, id);
        return;
    }
    auto inst = graph_instances_.find(id);
    if (inst == graph_instances_.end()) return;
    const graph::GraphInstance& record = inst->second;
    const std::vector<graph::BusRun> audio = record.audio_ranges;
    const std::vector<graph::BusRun> control = record.control_ranges;
    const std::vector<std::int32_t> voices(record.voice_groups.begin(), record.voice_groups.end());
    erase_entry(graph_instances_, id);
    for (const std::int32_t voice : voices) erase_entry(graph_voices_, voice);
    const auto release = [&](Ids registry, const graph::BusRun& run, const char* kind) {
        if (give_ids(registry, static_cast<std::int64_t>(run.first), run.count)) return;
        TW_LOG_WARN(kGraphTarget, "graph instance " + std::to_string(id) + " released untracked " + kind +
                                      " bus " + std::to_string(run.first));
    };
    for (const graph::BusRun& run : audio) release(Ids::private_audio, run, "audio");
    for (const graph::BusRun& run : control) release(Ids::private_control, run, "control");
}

}  // namespace tarnweave::translate
