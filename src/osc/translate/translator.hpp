// The command translator: the control-side half of the server.
//
// `CmdTranslator::translate` turns one decoded OSC message into engine
// commands appended to the caller's list, and updates the translator's own
// bookkeeping (definition tables, node definitions, id registries, the tree
// mirror) at the same moment, so that later messages and queries see every
// command translated so far, before the audio thread has applied anything.
//
// Everything that allocates happens here, on the thread that owns the
// translator: synth objects, group child lists, command lists. The engine only
// links prepared objects into its tree. The translator takes no lock; one
// thread (the server thread, or an offline render) uses it.
//
// Error rule of every handler: the items of a message are handled in order and
// the first failing check ends the message with its text. Commands appended by
// the earlier items stay in the caller's list (the caller drops them), and
// the bookkeeping those items did is kept unless the caller opened the undo
// log (open_undo) and rolls it back, as the server does for every message.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/osc.hpp"
#include "core/registry.hpp"
#include "core/result.hpp"
#include "src/dsp/buffer.hpp"
#include "src/engine/records.hpp"
#include "src/faust/faust_def.hpp"
#include "src/midi/bindings.hpp"
#include "src/midi/message.hpp"
#include "src/node/synth_node.hpp"
#include "src/osc/graph/graph.hpp"
#include "src/osc/graphdef/graphdef.hpp"
#include "src/osc/translate/id_map.hpp"
#include "src/osc/translate/node_def.hpp"
#include "src/osc/translate/tree_mirror.hpp"
#include "src/synthdef/synthdef.hpp"
#include "src/synthdef/synthdef_spec.hpp"

namespace tarnweave::translate {

// Limits handed from start-up to the engine and the translator, in this order.
struct TranslatorLimits {
    std::uint64_t max_nodes = 8192;
    std::uint64_t max_buffers = 4096;
    std::uint64_t max_graph_children = 512;
    std::uint64_t max_ugen_inputs = 32;
};

namespace detail {
// Argument kinds of the command handlers: "int" is a 32-bit integer only;
// "number" is a 32-bit integer, float or double, read as a 32-bit float.
inline const std::int32_t* int_arg(const osc::Value& v) noexcept {
    return std::get_if<std::int32_t>(&v);
}
inline std::optional<float> number_arg(const osc::Value& v) noexcept {
    if (const auto* i = std::get_if<std::int32_t>(&v)) return static_cast<float>(*i);
    if (const auto* f = std::get_if<float>(&v)) return *f;
    if (const auto* d = std::get_if<double>(&v)) return static_cast<float>(*d);
    return std::nullopt;
}
}  // namespace detail

// The control index an argument names in a definition: an int of 0 or more
// is the index itself (no upper bound checked), a string is looked up by name
// (Faust definitions include "out" and "in"); anything else gives nothing.
std::optional<std::uint32_t> control_key(const osc::Value& arg, const NodeDef& def);

// The arguments of a Faust "/def_send": (name, source text). Reads the first
// two arguments and ignores the rest.
Result<std::pair<std::string, std::string>> parse_def_send_faust(std::span<const osc::Value> args);

class CmdTranslator {
  public:
    using SynthDefTable = std::map<std::string, synthdef::SynthDefRef, std::less<>>;
    using FaustDefTable = std::map<std::string, faust::FaustDefRef, std::less<>>;
    using NodeDefTable = IdMap<NodeDef>;
    using GraphDefTable = std::map<std::string, graphdef::GraphDefRef, std::less<>>;
    using GraphInstances = std::unordered_map<std::int32_t, graph::GraphInstance>;
    using GraphVoices = std::unordered_map<std::int32_t, graph::GraphVoice>;
    using MadeSynth = std::pair<std::unique_ptr<node::SynthNode>, NodeDef>;

    // A fresh translator: the built-in "default" definition, an empty mirror
    // (root group only), empty buffer slots, and the automatic-id and
    // private-bus registries over their ranges.
    static CmdTranslator with_limits(std::uint64_t audio_buses, std::uint64_t control_buses,
                                     TranslatorLimits limits, float sample_rate);

    // One decoded message of the node, group, synth and control commands.
    Status translate(const osc::Message& msg, engine::CmdList& out);

    // Builds a synth of the named definition (synth definitions first, then
    // Faust definitions) with its definition's default controls.
    Result<MadeSynth> make_synth(std::string_view name);

    // Drops the node's definition entry and its mirror entry; called for every
    // synth the engine reports freed, with the freed synth object. An id that
    // a newer node has taken since (freed and reused before the engine
    // reported the free) keeps the newer node's entries.
    void forget_node(std::int32_t id, const node::SynthNode* freed = nullptr);
    // The bookkeeping part of the engine's feedback, for every garbage record
    // and node event as it is taken off the rings: freed and refused nodes
    // (forget_node, forget_group, forget_refused) and started ones
    // (node_started). Other records are left to the caller.
    void note_garbage(const engine::Garbage& g);
    void note_event(const engine::NodeEvent& e) {
        if (engine_account_) {
            note_reported_event(e);
            return;
        }
        // Only a start matters then, and only to a pending replacement.
        if (!e.ended && !e.moved && !pending_replaces_.empty()) node_started(e.id);
    }
    // Called for every node the engine refused, with the refused object (the
    // synth, or the group's child list storage): when the mirror and the
    // definition table hold that very node (a full table or a target the
    // engine no longer had), its entries go, since it never ran. A refusal of
    // a duplicate id leaves the running node's entries alone.
    void forget_refused(std::int32_t id, const void* refused);
    // Forgets the nodes a timed bundle that never ran would have made.
    void forget_unrun(const engine::TimedCmds& cmds);
    // Translation that may still be refused as a whole after its commands
    // are made (a scheduled packet outside the transport's group, a full
    // command ring, a failing item after earlier ones): between open_undo()
    // and close_undo() or undo(), undo() puts the mirror, the id tables, the
    // node definitions, the graph records, the id and bus registries, the
    // MIDI tables, the seed and the count of Faust synths back exactly as
    // they were at open_undo(). Every table logs only what changes, each
    // change with what it replaced, so that a level costs what its message
    // changes, never the size of the tables it touches, and putting back
    // allocates nothing.
    // Undo logs nest: open_undo() while one is open starts a level inside
    // it (one message of a packet that may still be refused whole); undo()
    // puts back what changed since the innermost level opened and ends it,
    // close_undo() ends it keeping its changes, which the enclosing level's
    // undo() then puts back with its own.
    void open_undo();
    void close_undo();
    void undo();
    [[nodiscard]] bool undo_open() const noexcept { return !saved_.empty(); }
    // Levels open now: work that fails half-way rolls back those it opened.
    [[nodiscard]] std::size_t undo_depth() const noexcept { return saved_.size(); }
    // Called for every group the engine reports freed, with its child list
    // storage: a group the engine freed on its own (a done action) leaves
    // the mirror here, its name kept for the end notification; one that a
    // command freed has left already, and an id a newer node has taken since
    // stays with that node.
    void forget_group(std::int32_t id, const void* freed);
    // Called for every node the engine reports started: a replacement that
    // ran needs no copy of what it replaced any more.
    void node_started(std::int32_t id);

    // The engine's own account of its tree (translator_report.cpp). The
    // mirror runs ahead of the engine and assumes how each command turns
    // out; where the engine's reports say otherwise (a timed bundle due
    // before commands translated ahead of it, a node refused, a move that
    // found no target), reconcile() makes the mirror what the engine holds.
    //
    // Every node command is noted as it goes to the engine: note_sending()
    // before the push, then note_sent() once the ring took it or
    // note_unsent(). A new node's body and definition are kept from then
    // until the engine refuses it, discards it unrun or reports it ended, so
    // that a node the mirror gave up early can come back as the engine has it.
    // Whatever the keeping allocates is taken by note_sending(): memory
    // running out there fails the command before it is pushed, and
    // note_sent() only moves what is ready, so that a command the engine
    // has is always recorded as sent.
    void note_sending(std::span<const engine::Cmd> cmds);
    void note_sent();
    void note_unsent() noexcept {
        sending_.clear();
        staged_.clear();
    }
    // A new node (id and object) a command carries.
    struct SentNode {
        std::int32_t id = 0;
        const void* token = nullptr;
        bool group = false;
    };
    // The new nodes of the command being sent (between note_sending() and
    // note_sent()).
    [[nodiscard]] const std::vector<SentNode>& sending() const noexcept { return sending_; }
    // Leaves the mirror and the tables a node made by a timed bundle that a
    // clear of the schedule discarded, when it still holds its id; its
    // graph records and private buses go with it. False when the id has
    // moved on.
    bool forget_cleared(std::int32_t id, const void* token);
    // Makes the mirror the reported tree when it differs; true when it
    // changed anything. Only once the engine has carried out every command
    // sent and reported all it did.
    bool reconcile();
    // Whether the engine's account is kept at all (on by default). A user
    // that hands the engine each command at its due time, in time order, as
    // the offline renderer does, never sees the mirror run ahead of the
    // engine and turns it off: no body is kept and no reported tree is
    // built for it.
    void keep_engine_account(bool on) noexcept { engine_account_ = on; }
    [[nodiscard]] const ReportedTree& reported() const noexcept { return reported_; }
    [[nodiscard]] ReportedTree& reported() noexcept { return reported_; }
    // The body of every synth made, kept until it is sent (the view may
    // have let go of it by then, or never held it when its id was taken);
    // what was not sent is dropped before the engine's reports are taken.
    void keep_bypassed(const void* token, MirrorBody body, NodeDef def);
    void drop_unsent_bypassed() noexcept { bypassed_.clear(); }
    // A kept body goes with the object it belongs to (nothing is kept
    // without the engine's account).
    void forget_kept(const void* token) {
        if (!kept_.empty()) kept_.erase(token);
    }
    // Identity of a group for forget_refused and forget_group.
    [[nodiscard]] static const void* group_token(const node::Group& group) noexcept {
        return group.children.data();
    }
    // The object that holds the id now (nullptr when the mirror took none
    // for it): a report about a node of that id is about this one only when
    // its object is this.
    [[nodiscard]] const void* holder_of(std::int32_t id) const noexcept {
        const void* const* h = id_holders_.find(id);
        return h != nullptr ? *h : nullptr;
    }
    // True when the id is neither in the mirror nor in the node-definition table.
    [[nodiscard]] bool node_unknown(std::int32_t id) const;
    // The text "/node_set" fails with when its first argument is an int id
    // that names no node (nor graph instance or voice), read before any of
    // its pairs; nothing otherwise.
    [[nodiscard]] std::optional<std::string> node_set_refusal(std::span<const osc::Value> head) const;

    Result<std::int32_t> alloc_auto_id();
    // count single-id allocations; on failure the ids already taken are given back.
    Result<std::vector<std::int32_t>> alloc_auto_ids(std::size_t count);

    // The synths a control change of `id` reaches: a group's whole subtree in
    // mirror order, a synth alone, or nothing.
    [[nodiscard]] std::vector<std::int32_t> control_targets(std::int32_t id) const;
    [[nodiscard]] std::vector<std::int32_t> collect_subtree_synths(std::int32_t group) const;

    // "/group_head", "/group_tail" and "/node_order" moves: refused into an
    // automatically sorted group.
    Status move_one(std::int32_t node, std::int32_t target, std::uint8_t position, engine::CmdList& out);

    // How many of `count` consecutive controls from `first` exist in the
    // definition. A count read from a message never reaches past the
    // controls, so a short packet cannot make the translator build billions
    // of commands.
    static std::uint32_t existing_controls(const NodeDef& def, std::uint32_t first, std::int32_t count) {
        const std::size_t n = def.control_count();
        if (first >= n || count <= 0) return 0;
        return static_cast<std::uint32_t>(std::min<std::size_t>(static_cast<std::size_t>(count), n - first));
    }
    // The node id that opens a control command ("/node_set", "/node_fill",
    // "/node_setRange", the map commands): `shape` when it is missing, "node
    // {} not found" when no node has it.
    Result<std::int32_t> control_command_node(std::span<const osc::Value> args, const char* shape) const;
    // Runs `apply(synth, definition)` for every synth the command on `id`
    // reaches (control_targets) that has a definition. `apply` returns
    // whether the synth's bus usage may have changed (the synth is then
    // re-analysed) or an error, which ends the command at once.
    template <class Apply>
    Status for_each_control_target(std::int32_t id, engine::CmdList& out, Apply&& apply) {
        for (std::int32_t synth : control_targets(id)) {
            if (Status left = mirror_.within_budget(); !left.ok()) return left;
            const NodeDef* def = node_def(synth);
            if (!def) continue;
            Result<bool> changed = apply(synth, *def);
            if (!changed) return std::move(changed).take_error();
            if (*changed) reanalyze_and_resort(synth, out);
        }
        return ok_status();
    }

    // "/node_map" and "/node_mapAudio"; "/node_mapRange" and "/node_mapAudioRange".
    Status map_controls(std::span<const osc::Value> args, bool audio, engine::CmdList& out);
    Status map_controls_n(std::span<const osc::Value> args, bool audio, engine::CmdList& out);

    // Recomputes a synth's bus usage from its definition, the mirror's control
    // values and its bus maps, tells the engine, and re-sorts upwards.
    void reanalyze_and_resort(std::int32_t id, engine::CmdList& out);
    // Re-sorts every automatically sorted group from `group` up to the root.
    void resort_from(std::optional<std::int32_t> group, engine::CmdList& out);

    // Definition commands: install a synth definition sent as JSON (returns
    // its name; the definition it replaced, if any, goes to `replaced` when
    // given, so that the caller can put it back); remove definitions by name
    // (all or none: a name that is not a string removes nothing).
    // `values` says whether failure texts may show what the definition holds
    // (not for one read from a file a client named).
    Result<std::string> d_recv(std::span<const osc::Value> args, synthdef::SynthDefRef* replaced = nullptr,
                               synthdef::Values values = synthdef::Values::shown);
    Status d_free(std::span<const osc::Value> args);

    // The trailing (port name, number) pairs of the graph commands.
    static std::vector<std::pair<std::string, float>> port_overrides(std::span<const osc::Value> args);

    // Graph definitions and instances (translator_graph.cpp).
    // Reads, checks and stores a graph definition sent as JSON (the first
    // argument, a string or a blob); returns its name. The definition it
    // replaced, if any, goes to `replaced` when given.
    Result<std::string> d_graph(std::span<const osc::Value> args, graphdef::GraphDefRef* replaced = nullptr);
    // "/graph_new" and "/graph_newVoice". A failure appends nothing and
    // leaves no id, bus or record behind.
    Status graph_new(std::span<const osc::Value> args, engine::CmdList& out);
    Status graph_voice(std::span<const osc::Value> args, engine::CmdList& out);
    // "/node_set" on an instance or voice: (port, number) pairs through the
    // surface, or the packet's work budget spent; nothing when the id is
    // neither (nothing was done then).
    std::optional<Status> graph_set(std::int32_t id, std::span<const osc::Value> args, engine::CmdList& out);
    // One port value on the instance or voice with that group id; unknown
    // ids and ports change nothing.
    void apply_surface(std::int32_t id, std::string_view port, float value, engine::CmdList& out);
    // Forgets the instance or voice of that group id, giving an instance's
    // private buses back; other ids are left alone. Appends nothing.
    void free_graph_node(std::int32_t id);
    // Building blocks of the two commands.
    graph::MemberMap build_members(const graphdef::GraphDefSpec& def, std::span<const std::size_t> positions,
                                   std::vector<MadeSynth> synths, std::span<const std::int32_t> ids,
                                   std::int32_t group, const graph::BusMap& buses, engine::CmdList& out);
    [[nodiscard]] graph::ResolvedPorts resolve_ports(const graphdef::GraphDefSpec& def,
                                                     const graph::MemberMap& members) const;
    struct GraphBuses {
        graph::BusMap numbers;
        std::vector<graph::BusRun> audio;
        std::vector<graph::BusRun> control;
    };
    Result<GraphBuses> alloc_graph_buses(std::span<const graphdef::GraphBus> buses);
    void free_graph_buses(std::span<const graph::BusRun> audio, std::span<const graph::BusRun> control);
    // One synth for each member at `positions` of a graph definition.
    Result<std::vector<MadeSynth>> make_member_synths(const graphdef::GraphDefSpec& def,
                                                      const std::vector<std::size_t>& positions);
    // The group id (the requested one, or an automatic one for -1) and n
    // automatic member ids; on failure every id taken here is given back.
    Result<std::pair<std::int32_t, std::vector<std::int32_t>>> alloc_graph_ids(std::int32_t requested,
                                                                               std::size_t n);

    // MIDI bindings (midi/translator_midi.cpp, midi/graph_binding.cpp).
    // "/midi_bind" channel instrument [target [addAction [gate]]].
    Status midi_bind(std::span<const osc::Value> args, engine::CmdList& out);
    // One channel-voice message: the voices and control changes it makes.
    Status translate_midi(::tarnweave::midi::ChannelVoiceMessage msg, engine::CmdList& out);
    // Releases the voice of (channel, note), if any; never fails.
    void midi_note_off(std::uint8_t channel, std::uint8_t note, engine::CmdList& out);
    // One "/node_set" of a voice; errors are dropped.
    void midi_set(std::int32_t node, const std::string& control, float value, engine::CmdList& out);
    // An id of the MIDI range that no node holds, or none when the range
    // is used up. The range is open to explicit ids as well, and a client's
    // node on one would otherwise turn away every instance or voice given
    // its id.
    std::optional<std::int32_t> take_midi_id();
    // The instance a binding to a graph definition with per-voice members
    // plays; nothing when the name is no graph definition.
    Result<std::optional<std::int32_t>> bind_graph_instance(const std::string& name, std::int32_t target,
                                                            std::int32_t action, engine::CmdList& out);
    // Installs one binding read from "midi.json".
    Status restore_binding(const server::PersistedBinding& stored, engine::CmdList& out);
    // The records of the last `translate_midi` call: kept once its commands
    // all reached the engine (commit), undone when they could not (rollback).
    void midi_commit() noexcept { midi_undo_.clear(); }
    void midi_rollback();
    // An ended node: an id of the voice range goes back, and any voice entry
    // still holding it (a voice that ended by itself) goes first.
    void midi_node_ended(std::int32_t id);
    // Read only: every change goes through the translator, which logs it.
    [[nodiscard]] const ::tarnweave::midi::MidiBindings& midi() const noexcept { return midi_; }

    // Inspection queries (queries.cpp): reply payloads built from the mirror,
    // the definition tables and the buffer table. All read only.
    using Payload = std::vector<osc::Value>;
    [[nodiscard]] Payload node_info(std::int32_t id) const;
    void synth_payload(std::int32_t id, bool details, Payload& out) const;
    [[nodiscard]] Result<Payload> query_tree(std::int32_t group, std::int32_t level) const;
    void query_children(std::int32_t group, std::int32_t level, Payload& out) const;
    [[nodiscard]] Result<std::string> dump_graph(std::int32_t group) const;
    [[nodiscard]] Payload buffer_list() const;
    // An empty list asks for every definition.
    [[nodiscard]] std::vector<Payload> def_info(std::span<const std::string> names) const;
    [[nodiscard]] Payload one_def_info(std::string_view name) const;

    // State read by the server, the queries and the offline renderer.
    [[nodiscard]] TreeMirror& mirror() noexcept { return mirror_; }
    [[nodiscard]] const TreeMirror& mirror() const noexcept { return mirror_; }
    [[nodiscard]] SynthDefTable& synth_defs() noexcept { return synth_defs_; }
    [[nodiscard]] const SynthDefTable& synth_defs() const noexcept { return synth_defs_; }
    [[nodiscard]] FaustDefTable& faust_defs() noexcept { return faust_defs_; }
    [[nodiscard]] const FaustDefTable& faust_defs() const noexcept { return faust_defs_; }
    [[nodiscard]] const NodeDefTable& node_defs() const noexcept { return node_defs_; }
    [[nodiscard]] GraphDefTable& graph_defs() noexcept { return graph_defs_; }
    [[nodiscard]] const GraphDefTable& graph_defs() const noexcept { return graph_defs_; }
    [[nodiscard]] const GraphInstances& graph_instances() const noexcept { return graph_instances_; }
    [[nodiscard]] const GraphVoices& graph_voices() const noexcept { return graph_voices_; }
    [[nodiscard]] const NodeDef* node_def(std::int32_t id) const;
    // One slot per buffer number; a null reference is an empty slot.
    [[nodiscard]] std::vector<dsp::BufferRef>& buffers() noexcept { return buffers_; }
    [[nodiscard]] const std::vector<dsp::BufferRef>& buffers() const noexcept { return buffers_; }
    [[nodiscard]] Registry& auto_ids() noexcept { return auto_ids_; }
    [[nodiscard]] Registry& private_audio_buses() noexcept { return private_audio_; }
    [[nodiscard]] Registry& private_control_buses() noexcept { return private_control_; }
    [[nodiscard]] const NodeIdPartition& partition() const noexcept { return partition_; }
    // The limits after normalisation (max_nodes and max_graph_children at
    // least 1, max_ugen_inputs 1..32).
    [[nodiscard]] const TranslatorLimits& limits() const noexcept { return limits_; }
    [[nodiscard]] std::uint64_t seed() const noexcept { return seed_; }
    void set_seed(std::uint64_t seed) noexcept {
        seed_ = seed;
        faust_synths_ = 0;
    }
    [[nodiscard]] float sample_rate() const noexcept { return sample_rate_; }
    [[nodiscard]] std::uint64_t audio_buses() const noexcept { return audio_buses_; }
    [[nodiscard]] std::uint64_t control_buses() const noexcept { return control_buses_; }

  private:
    friend struct TranslatorTestAccess;
    using Args = std::span<const osc::Value>;
    using Handler = Status (CmdTranslator::*)(Args, engine::CmdList&);
    struct Route {
        std::string_view address;
        Handler handler;
    };
    static const Route kRoutes[];

    CmdTranslator(std::uint64_t audio_buses, std::uint64_t control_buses, TranslatorLimits limits,
                  float sample_rate);

    // Handlers, one per address (translator_nodes.cpp, translator_controls.cpp).
    Status synth_new(Args args, engine::CmdList& out);
    Status group_new(Args args, engine::CmdList& out);
    Status node_free(Args args, engine::CmdList& out);
    Status group_free_all(Args args, engine::CmdList& out);
    Status group_deep_free(Args args, engine::CmdList& out);
    Status node_run(Args args, engine::CmdList& out);
    Status node_before(Args args, engine::CmdList& out);
    Status node_after(Args args, engine::CmdList& out);
    Status node_order(Args args, engine::CmdList& out);
    Status group_head(Args args, engine::CmdList& out);
    Status group_tail(Args args, engine::CmdList& out);
    Status group_name(Args args, engine::CmdList& out);
    Status group_sort_mode(Args args, engine::CmdList& out);
    Status group_parallel(Args args, engine::CmdList& out);
    Status node_set(Args args, engine::CmdList& out);
    Status node_fill(Args args, engine::CmdList& out);
    Status node_set_range(Args args, engine::CmdList& out);
    Status node_map(Args args, engine::CmdList& out);
    Status node_map_audio(Args args, engine::CmdList& out);
    Status node_map_range(Args args, engine::CmdList& out);
    Status node_map_audio_range(Args args, engine::CmdList& out);
    Status node_ugen_cmd(Args args, engine::CmdList& out);
    Status midi_map(Args args, engine::CmdList& out);
    Status midi_unbind(Args args, engine::CmdList& out);
    // Control-bus writes of timed bundles (translator_bus.cpp).
    Status bus_set(Args args, engine::CmdList& out);
    Status bus_fill(Args args, engine::CmdList& out);
    Status bus_set_range(Args args, engine::CmdList& out);
    // MIDI helpers.
    Status midi_note_on(std::uint8_t channel, std::uint8_t note, std::uint16_t velocity,
                        engine::CmdList& out);
    void set_channel(std::uint8_t channel, const std::string& control, float value, engine::CmdList& out);
    void install_binding(std::uint8_t channel, ::tarnweave::midi::MidiBinding binding, engine::CmdList& out);
    // Frees a binding's graph instance as "/midi_unbind" does.
    void free_midi_instance(std::int32_t instance, engine::CmdList& out);
    // Drops every record of a graph voice whose commands never left.
    void forget_midi_graph_voice(std::int32_t id);
    // Puts back the record of a graph voice whose release never left.
    void restore_midi_graph_voice(std::int32_t id, graph::GraphVoice voice);
    // Enters a new group into the mirror and the holder table; false when the
    // mirror refused it (the id is taken).
    bool insert_group(std::int32_t id, std::uint8_t add_action, std::int32_t target, const void* token);

    Status before_after(Args args, std::uint8_t position, engine::CmdList& out);
    Status head_tail(Args args, std::uint8_t position, engine::CmdList& out);
    Status group_flag(Args args, bool parallel, engine::CmdList& out);
    // Appends a move and re-sorts the old and the new parent when the mirror
    // took it; a move that would put a group inside itself is refused.
    Status apply_move(std::int32_t node, std::int32_t target, std::uint8_t position, engine::CmdList& out);
    // SetControl plus the two mirror calls; true when the bus usage may have changed.
    bool set_one_control(std::int32_t synth, std::uint32_t index, float value, engine::CmdList& out);
    // True when the node's parent in the mirror is an automatically sorted group.
    [[nodiscard]] bool in_auto_sorted_group(std::int32_t node) const;
    [[nodiscard]] bool is_auto_sorted_group(std::int32_t group) const;

    TranslatorLimits limits_;
    NodeIdPartition partition_;
    SynthDefTable synth_defs_;
    std::uint64_t seed_ = 0;
    std::uint64_t faust_synths_ = 0;  // Faust synths made: their seeds' count
    Registry auto_ids_;
    TreeMirror mirror_;
    // Set when a sort upwards stopped at the tree view's budget: the message
    // being translated is refused (translate).
    bool sort_cut_ = false;
    std::vector<dsp::BufferRef> buffers_;
    Registry private_audio_;
    Registry private_control_;
    NodeDefTable node_defs_;
    // The node object that holds each id the mirror took for a new node (a
    // synth, or a group's child list storage), so that a late free or
    // refusal report about an earlier holder is told apart from the node that
    // holds the id now.
    IdMap<const void*> id_holders_;
    // Nodes that replaced another (add action 4) and that the engine has not
    // yet started or refused, oldest first, with a copy of the replaced
    // subtree and its place: a refusal (full table) puts the subtree back,
    // since the engine keeps the target running then.
    struct PendingReplace {
        const void* token = nullptr;
        std::int32_t id = 0;
        MirrorSubtree replaced;
        std::int32_t parent = 0;
        std::size_t position = 0;
    };
    static constexpr std::size_t kMaxPendingReplaces = 256;
    std::deque<PendingReplace> pending_replaces_;
    // Drops the id's holder entry when `node` is its holder; false when the
    // id has moved on to another node (or was never noted).
    bool release_holder(std::int32_t id, const void* node);
    // Notes a replacement about to be inserted: the copy of the target.
    std::optional<PendingReplace> prepare_replace(std::int32_t target, std::uint8_t add_action) const;
    void add_pending_replace(std::optional<PendingReplace>&& p, std::int32_t id, const void* token) {
        if (p) push_pending_replace(std::move(*p), id, token);
    }
    void push_pending_replace(PendingReplace&& p, std::int32_t id, const void* token);
    // What the engine reports, and the bodies of the nodes it was sent.
    ReportedTree reported_;
    struct Kept {
        std::optional<MirrorBody> body;
        std::optional<NodeDef> def;
    };
    std::unordered_map<const void*, Kept> kept_;
    std::unordered_map<const void*, Kept> bypassed_;
    bool engine_account_ = true;
    // What note_sent() moves into kept_ (kept_ has room reserved for it).
    std::unordered_map<const void*, Kept> staged_;
    std::vector<SentNode> sending_;
    void drop_kept(const engine::TimedCmds& cmds);
    // note_event() with the engine's account kept.
    void note_reported_event(const engine::NodeEvent& e);
    FaustDefTable faust_defs_;
    GraphDefTable graph_defs_;
    GraphInstances graph_instances_;
    GraphVoices graph_voices_;
    std::uint64_t audio_buses_ = 0;
    std::uint64_t control_buses_ = 0;
    float sample_rate_ = 48000.0f;
    ::tarnweave::midi::MidiBindings midi_{static_cast<std::int64_t>(partition_.midi_base),
                                          partition_.midi_count};
    // What the MIDI message being translated did to the tables, newest last.
    struct MidiUndo {
        struct Started {
            std::uint32_t key = 0;
            std::int32_t id = 0;
            bool graph_voice = false;
        };
        struct Released {
            std::uint32_t key = 0;
            std::int32_t id = 0;
            std::optional<MirrorSubtree> subtree;  // a freed voice's mirror entries
            std::int32_t parent = 0;
            std::size_t position = 0;
            std::optional<graph::GraphVoice> graph_voice;  // a freed graph voice's record
        };
        std::vector<Started> started;
        std::vector<Released> released;
        void clear() noexcept {
            started.clear();
            released.clear();
        }
    };
    MidiUndo midi_undo_;

    // The undo levels and the log of the tables that are not logged on
    // their own (the mirror and the id maps are): the registries, the graph
    // records, the pending replacements and the MIDI tables. Each entry
    // holds what one change replaced; undo() replays a level's entries
    // newest first. Values that leave a table go into the log as they are
    // (the map's node, the moved name), so that logging and putting back
    // copy and allocate nothing but the entry itself.
    // No default member initialisers: clang finds a nested class that has
    // them not default-constructible while this class is incomplete, and
    // saved_.emplace_back() then does not compile there.
    struct Saved {
        std::uint64_t seed;
        std::uint64_t faust_synths;
        std::size_t mark;  // the level's first entry in changes_
    };
    enum class Ids : std::uint8_t { automatic, private_audio, private_control, midi };
    using Bindings = decltype(::tarnweave::midi::MidiBindings::bindings);
    using Voices = ::tarnweave::midi::MidiBindings::Voices;
    using VoiceGroups = decltype(graph::GraphInstance::voice_groups);
    struct Change {
        // A run of ids taken (or given back), with the search start before.
        struct IdRun {
            Ids registry;
            bool taken;
            std::int64_t first;
            std::uint64_t count;
            std::uint64_t cursor;
        };
        // A keyed entry and what it held before: the old entry's node, or
        // an empty node when the key was free.
        template <class Map>
        struct Entry {
            typename Map::key_type key;
            typename Map::node_type before;
        };
        struct Name {
            std::uint8_t channel;
            ::tarnweave::midi::MidiField field;
            std::uint8_t key;
            std::optional<std::string> before;
        };
        // A voice group entered into (no node) or taken out of an instance.
        struct VoiceGroup {
            std::int32_t instance;
            std::int32_t voice;
            VoiceGroups::node_type removed;
        };
        struct ReplaceAdded {
            std::optional<PendingReplace> dropped;  // the oldest, pushed out
        };
        template <class T>
        explicit Change(T&& change) : v(std::forward<T>(change)) {}
        std::variant<IdRun, Entry<Bindings>, Name, Entry<Voices>, Entry<GraphInstances>, Entry<GraphVoices>,
                     VoiceGroup, ReplaceAdded>
            v;
    };
    std::vector<Saved> saved_;     // one per open level, innermost last
    std::vector<Change> changes_;  // oldest first; empty while no level is open

    [[nodiscard]] bool logging() const noexcept { return !saved_.empty(); }
    // Room for one more entry, made before the change it records: a change
    // is logged or not made.
    void log_room();
    void log(Change::IdRun run);
    Registry& registry(Ids which) noexcept {
        switch (which) {
            case Ids::automatic:
                return auto_ids_;
            case Ids::private_audio:
                return private_audio_;
            case Ids::private_control:
                return private_control_;
            case Ids::midi:
                break;
        }
        return midi_.ids;
    }
    void put_back(Change& c);
    // The registries through the log: a run of count ids, or nothing;
    // whether the run was handed out and is free now.
    // Outside an undo level (the offline renderer, always) nothing is logged.
    std::optional<std::int64_t> take_ids(Ids which, std::uint64_t count) {
        if (!logging()) return registry(which).alloc(count);
        return take_logged_ids(which, count);
    }
    bool give_ids(Ids which, std::int64_t first, std::uint64_t count) {
        if (!logging()) return registry(which).release(first, count) == ReleaseOutcome::Released;
        return give_logged_ids(which, first, count);
    }
    std::optional<std::int64_t> take_logged_ids(Ids which, std::uint64_t count);
    bool give_logged_ids(Ids which, std::int64_t first, std::uint64_t count);
    // Keyed tables through the log: the key's entry gives way to `value`,
    // or goes. A failure to make the new entry leaves the old one logged,
    // which is where undo() finds it.
    template <class Map, class V>
    void replace_entry(Map& m, const typename Map::key_type& key, V&& value) {
        if (!logging()) {
            m.insert_or_assign(key, std::forward<V>(value));
            return;
        }
        log_room();
        changes_.emplace_back(Change::Entry<Map>{key, m.extract(key)});
        m.emplace(key, std::forward<V>(value));
    }
    template <class Map>
    void erase_entry(Map& m, const typename Map::key_type& key) {
        log_room();
        typename Map::node_type before = m.extract(key);
        if (!before.empty() && logging()) changes_.emplace_back(Change::Entry<Map>{key, std::move(before)});
    }
    // The MIDI tables through the log.
    void set_binding(std::uint8_t channel, ::tarnweave::midi::MidiBinding binding);
    void set_name(std::uint8_t channel, ::tarnweave::midi::MidiField field, std::uint8_t key,
                  std::string name);
    // Removes the channel's voice entries and returns their node ids.
    std::vector<std::int32_t> drain_voices(std::uint8_t channel);
    // Gives back an id of the voice range; others are left alone.
    void release_midi_id(std::int32_t id);
    // The graph records through the log.
    void add_voice_group(std::int32_t instance, std::int32_t voice);
    void remove_voice_group(std::int32_t instance, std::int32_t voice);
};

}  // namespace tarnweave::translate
