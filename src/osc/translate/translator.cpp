// Translator state, synth construction, dispatch and the definition commands.
#include "src/osc/translate/translator.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <variant>

#include "core/rng.hpp"
#include "core/utf8.hpp"
#include "src/dsp/ring_budget.hpp"
#include "src/faust/faust_synth.hpp"
#include "src/node/ugen_synth.hpp"
#include "src/synthdef/compiler.hpp"
#include "src/synthdef/synthdef_spec.hpp"

namespace tarnweave::translate {

namespace {

// Sets the Faust synths' seeds apart from the UGen synths' streams drawn
// from the same running seed.
constexpr std::uint64_t kFaustSeedSalt = 0xFA057A11D5EEDull;

// The top `share` numbers of a space of `total`: private buses of graph instances.
Registry top_of(std::uint64_t total, std::uint64_t share) {
    const std::uint64_t n = std::min(total, share);
    return Registry(static_cast<std::int64_t>(total - n), n);
}

TranslatorLimits normalised(TranslatorLimits l) {
    l.max_nodes = std::max<std::uint64_t>(l.max_nodes, 1);
    l.max_graph_children = std::max<std::uint64_t>(l.max_graph_children, 1);
    l.max_ugen_inputs = std::clamp<std::uint64_t>(l.max_ugen_inputs, 1, 32);
    return l;
}

synthdef::SynthDefRef builtin_default() {
    auto compiled = synthdef::compile(synthdef::default_spec());
    if (!compiled.ok()) {
        std::fprintf(stderr, "built-in default def must compile: %s\n", compiled.error().c_str());
        std::abort();
    }
    return std::make_shared<const synthdef::SynthDef>(std::move(compiled).value());
}

}  // namespace

// Dispatch table: the server sends the node addresses here, and every message
// of a timed bundle or "/sched_at" comes through here too.
const CmdTranslator::Route CmdTranslator::kRoutes[] = {
    {"/synth_new", &CmdTranslator::synth_new},
    {"/group_new", &CmdTranslator::group_new},
    {"/node_free", &CmdTranslator::node_free},
    {"/group_freeAll", &CmdTranslator::group_free_all},
    {"/group_deepFree", &CmdTranslator::group_deep_free},
    {"/node_run", &CmdTranslator::node_run},
    {"/node_set", &CmdTranslator::node_set},
    {"/node_setRange", &CmdTranslator::node_set_range},
    {"/node_fill", &CmdTranslator::node_fill},
    {"/node_map", &CmdTranslator::node_map},
    {"/node_mapAudio", &CmdTranslator::node_map_audio},
    {"/node_mapRange", &CmdTranslator::node_map_range},
    {"/node_mapAudioRange", &CmdTranslator::node_map_audio_range},
    {"/node_before", &CmdTranslator::node_before},
    {"/node_after", &CmdTranslator::node_after},
    {"/node_order", &CmdTranslator::node_order},
    {"/group_head", &CmdTranslator::group_head},
    {"/group_tail", &CmdTranslator::group_tail},
    {"/group_name", &CmdTranslator::group_name},
    {"/group_sortMode", &CmdTranslator::group_sort_mode},
    {"/group_parallel", &CmdTranslator::group_parallel},
    {"/node_ugenCmd", &CmdTranslator::node_ugen_cmd},
    {"/graph_new", &CmdTranslator::graph_new},
    {"/graph_newVoice", &CmdTranslator::graph_voice},
    {"/midi_bind", &CmdTranslator::midi_bind},
    {"/midi_map", &CmdTranslator::midi_map},
    {"/midi_unbind", &CmdTranslator::midi_unbind},
    {"/bus_set", &CmdTranslator::bus_set},
    {"/bus_fill", &CmdTranslator::bus_fill},
    {"/bus_setRange", &CmdTranslator::bus_set_range},
};

CmdTranslator CmdTranslator::with_limits(std::uint64_t audio_buses, std::uint64_t control_buses,
                                         TranslatorLimits limits, float sample_rate) {
    return CmdTranslator(audio_buses, control_buses, limits, sample_rate);
}

// Members are initialised in declaration order, which is the construction
// order the server relies on: partition, built-in definition, seed, automatic
// ids, mirror, buffer table, private buses.
CmdTranslator::CmdTranslator(std::uint64_t audio_buses, std::uint64_t control_buses, TranslatorLimits limits,
                             float sample_rate)
    : limits_(normalised(limits)),
      partition_(NodeIdPartition::from_max_nodes(limits_.max_nodes)),
      synth_defs_(),
      seed_(rng::entropy_seed()),
      auto_ids_(static_cast<std::int64_t>(partition_.auto_base), partition_.auto_count),
      mirror_(),
      buffers_(limits_.max_buffers),
      private_audio_(top_of(audio_buses, 32)),
      private_control_(top_of(control_buses, 128)),
      audio_buses_(audio_buses),
      control_buses_(control_buses),
      sample_rate_(sample_rate) {
    auto def = builtin_default();
    std::string name = def->name;
    synth_defs_.emplace(std::move(name), std::move(def));
}

Status CmdTranslator::translate(const osc::Message& msg, engine::CmdList& out) {
    const std::string_view address = msg.address;
    for (const Route& r : kRoutes) {
        if (r.address.size() != address.size() || r.address != address) continue;
        if (r.handler == nullptr) return error(std::string(address) + " is not available yet");
        sort_cut_ = false;
        Status st = (this->*r.handler)(msg.args, out);
        // A sort cut short by the budget leaves an order half done.
        if (st.ok() && sort_cut_) st = mirror_.within_budget();
        sort_cut_ = false;
        return st;
    }
    return error(std::string(address) + " cannot be scheduled in a timed bundle");
}

Result<CmdTranslator::MadeSynth> CmdTranslator::make_synth(std::string_view name) {
    if (auto it = synth_defs_.find(name); it != synth_defs_.end()) {
        const synthdef::SynthDefRef& def = it->second;
        const std::uint64_t seed = seed_;
        // Each UGen draws its own stream from the running state; stepping by
        // one golden gamma per UGen keeps consecutive synths' streams apart.
        seed_ = seed + rng::kGoldenGamma * static_cast<std::uint64_t>(def->ugens.size());
        // A synth whose UGens cannot have their memory (a delay line past the
        // synth's ring budget, or memory the system will not give) is not
        // made, and the running seed stays as it was.
        std::unique_ptr<node::SynthNode> synth;
        try {
            synth = std::make_unique<node::UGenSynth>(def, seed, sample_rate_);
        } catch (const dsp::BuildRefused& e) {
            seed_ = seed;
            return error(e.what());
        } catch (const std::bad_alloc&) {
            seed_ = seed;
            return error("out of memory for the synth");
        }
        return MadeSynth{std::move(synth), NodeDef(def)};
    }
    if (auto it = faust_defs_.find(name); it != faust_defs_.end()) {
        // A Faust synth's random seed comes from a count of its own beside the
        // running seed, which stays as it was: the seeds of the UGen synths
        // made after it do not depend on how many Faust synths came between.
        ++faust_synths_;
        const std::uint64_t seed =
            rng::splitmix_finalise(seed_ ^ (rng::kGoldenGamma * faust_synths_) ^ kFaustSeedSalt);
        auto synth = faust::FaustSynth::make(it->second, buffers_, static_cast<float>(sample_rate_), seed);
        if (!synth) return std::move(synth).take_error();
        return MadeSynth{std::unique_ptr<node::SynthNode>(std::move(*synth)), NodeDef(it->second)};
    }
    return error("SynthDef not found: " + std::string(name));
}

bool CmdTranslator::release_holder(std::int32_t id, const void* node) {
    // False when the id moved on.
    return node != nullptr && id_holders_.erase_if_holds(id, node);
}

void CmdTranslator::forget_node(std::int32_t id, const node::SynthNode* freed) {
    if (freed == nullptr)
        id_holders_.erase(id);
    else if (!release_holder(id, freed))
        return;
    node_defs_.erase(id);
    mirror_.remove(id);
}

void CmdTranslator::note_garbage(const engine::Garbage& g) {
    std::visit(
        [&](const auto& rec) {
            using T = std::decay_t<decltype(rec)>;
            // A kept body goes with the object it belongs to: the next
            // object at that address is another node.
            if constexpr (std::is_same_v<T, engine::garbage::FreedSynth>) {
                forget_kept(rec.node.get());
                forget_node(rec.id, rec.node.get());
            } else if constexpr (std::is_same_v<T, engine::garbage::FreedGroup>) {
                forget_kept(group_token(rec.group));
                forget_group(rec.id, group_token(rec.group));
            } else if constexpr (std::is_same_v<T, engine::garbage::RefusedSynth>) {
                forget_kept(rec.node.get());
                forget_refused(rec.id, rec.node.get());
            } else if constexpr (std::is_same_v<T, engine::garbage::RefusedGroup>) {
                forget_kept(group_token(rec.group));
                forget_refused(rec.id, group_token(rec.group));
            } else if constexpr (std::is_same_v<T, engine::garbage::BundleCmds>) {
                drop_kept(rec.cmds);
                forget_unrun(rec.cmds);
            }
        },
        g.v);
}

void CmdTranslator::forget_unrun(const engine::TimedCmds& cmds) {
    // A bundle that comes back with its commands never ran (a clear of the
    // schedule, a full schedule): the nodes it would have made leave the
    // mirror and give their ids back, as refused ones do. A node that did
    // start under the id since is not its own and stays.
    (void)cmds.all_of([&](const engine::Cmd& c) {
        if (const auto* s = std::get_if<engine::cmd::AddSynth>(&c.v)) {
            if (s->node) forget_refused(s->id, s->node.get());
        } else if (const auto* g = std::get_if<engine::cmd::AddGroup>(&c.v)) {
            forget_refused(g->id, group_token(g->group));
        } else if (const auto* b = std::get_if<engine::cmd::Bundle>(&c.v)) {
            forget_unrun(b->cmds);
        }
        return true;
    });
}

void CmdTranslator::open_undo() {
    saved_.push_back(Saved{seed_, faust_synths_, changes_.size()});
    mirror_.open_log();
    node_defs_.open_log();
    id_holders_.open_log();
}

void CmdTranslator::close_undo() {
    if (saved_.empty()) return;
    mirror_.close_log();
    node_defs_.close_log();
    id_holders_.close_log();
    // The seed and the Faust count of an enclosing level are older; its
    // undo() replays the entries of this level with its own.
    saved_.pop_back();
    if (saved_.empty()) changes_.clear();
}

void CmdTranslator::undo() {
    if (saved_.empty()) return;
    mirror_.roll_back();
    node_defs_.roll_back();
    id_holders_.roll_back();
    const Saved s = saved_.back();
    while (changes_.size() > s.mark) {
        put_back(changes_.back());
        changes_.pop_back();
    }
    seed_ = s.seed;
    faust_synths_ = s.faust_synths;
    saved_.pop_back();
}

void CmdTranslator::log_room() {
    if (!logging()) return;
    // Doubling: reserving one more each time would copy the log each time.
    if (changes_.size() == changes_.capacity())
        changes_.reserve(std::max<std::size_t>(64, 2 * changes_.size()));
}

void CmdTranslator::log(Change::IdRun run) {
    if (logging()) changes_.emplace_back(run);
}

std::optional<std::int64_t> CmdTranslator::take_logged_ids(Ids which, std::uint64_t count) {
    log_room();
    Registry& r = registry(which);
    const std::uint64_t cursor = r.cursor();
    const auto first = r.alloc(count);
    if (first) log(Change::IdRun{which, true, *first, count, cursor});
    return first;
}

bool CmdTranslator::give_logged_ids(Ids which, std::int64_t first, std::uint64_t count) {
    log_room();
    Registry& r = registry(which);
    const std::uint64_t cursor = r.cursor();
    if (r.release(first, count) != ReleaseOutcome::Released) return false;
    log(Change::IdRun{which, false, first, count, cursor});
    return true;
}

namespace {
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The key's entry as it was: the one the change put there goes, the one it
// replaced (its node) comes back.
template <class Map, class Entry>
void put_entry_back(Map& m, Entry& e) {
    m.erase(e.key);
    if (!e.before.empty()) m.insert(std::move(e.before));
}
}  // namespace

void CmdTranslator::put_back(Change& c) {
    std::visit(Overloaded{
                   [&](Change::IdRun& run) {
                       Registry& r = registry(run.registry);
                       if (run.taken) {
                           (void)r.release(run.first, run.count);
                       } else {
                           // The run is free again: a search that starts at
                           // its first id takes exactly it.
                           r.rewind(static_cast<std::uint64_t>(run.first - r.base()));
                           (void)r.alloc(run.count);
                       }
                       r.rewind(run.cursor);
                   },
                   [&](Change::Entry<Bindings>& e) { put_entry_back(midi_.bindings, e); },
                   [&](Change::Entry<Voices>& e) { put_entry_back(midi_.voices, e); },
                   [&](Change::Entry<GraphInstances>& e) { put_entry_back(graph_instances_, e); },
                   [&](Change::Entry<GraphVoices>& e) { put_entry_back(graph_voices_, e); },
                   [&](Change::Name& n) {
                       if (const auto b = midi_.bindings.find(n.channel); b != midi_.bindings.end())
                           (void)b->second.exchange(n.field, n.key, std::move(n.before));
                   },
                   [&](Change::VoiceGroup& g) {
                       const auto inst = graph_instances_.find(g.instance);
                       if (inst == graph_instances_.end()) return;
                       if (g.removed.empty())
                           inst->second.voice_groups.erase(g.voice);
                       else
                           inst->second.voice_groups.insert(std::move(g.removed));
                   },
                   [&](Change::ReplaceAdded& r) {
                       pending_replaces_.pop_back();
                       if (r.dropped) pending_replaces_.push_front(std::move(*r.dropped));
                   },
               },
               c.v);
}

void CmdTranslator::add_voice_group(std::int32_t instance, std::int32_t voice) {
    const auto inst = graph_instances_.find(instance);
    if (inst == graph_instances_.end()) return;
    log_room();
    if (inst->second.voice_groups.insert(voice).second && logging())
        changes_.emplace_back(Change::VoiceGroup{instance, voice, {}});
}

void CmdTranslator::remove_voice_group(std::int32_t instance, std::int32_t voice) {
    const auto inst = graph_instances_.find(instance);
    if (inst == graph_instances_.end()) return;
    log_room();
    VoiceGroups::node_type removed = inst->second.voice_groups.extract(voice);
    if (!removed.empty() && logging())
        changes_.emplace_back(Change::VoiceGroup{instance, voice, std::move(removed)});
}


void CmdTranslator::forget_refused(std::int32_t id, const void* refused) {
    if (!release_holder(id, refused)) return;
    node_defs_.erase(id);
    // A refused instance or voice group never ran: its records and private
    // buses go with it.
    free_graph_node(id);
    const MirrorNode* n = mirror_.get(id);
    const bool named_group = n != nullptr && n->body.group() != nullptr && n->body.group()->name.has_value();
    mirror_.remove(id);
    // A group that never ran gets no end notification to take its name.
    if (named_group) (void)mirror_.take_epitaph(id);
    // A refused replacement leaves its target running: it comes back where
    // the replacement stood.
    for (auto p = pending_replaces_.begin(); p != pending_replaces_.end(); ++p) {
        if (p->token != refused) continue;
        (void)mirror_.restore(std::move(p->replaced), p->parent, p->position);
        pending_replaces_.erase(p);
        break;
    }
}

void CmdTranslator::node_started(std::int32_t id) {
    for (auto p = pending_replaces_.begin(); p != pending_replaces_.end(); ++p) {
        if (p->id != id) continue;
        pending_replaces_.erase(p);
        break;
    }
}

std::optional<CmdTranslator::PendingReplace> CmdTranslator::prepare_replace(std::int32_t target,
                                                                            std::uint8_t add_action) const {
    const MirrorNode* t = mirror_.get(target);
    if (add_action < 4 || target == 0 || t == nullptr) return std::nullopt;
    PendingReplace p;
    p.replaced = mirror_.copy_subtree(target);
    p.parent = t->parent;
    p.position = mirror_.position(t->parent, target);
    return p;
}

void CmdTranslator::push_pending_replace(PendingReplace&& p, std::int32_t id, const void* token) {
    p.id = id;
    p.token = token;
    log_room();
    pending_replaces_.push_back(std::move(p));
    std::optional<PendingReplace> dropped;
    if (pending_replaces_.size() > kMaxPendingReplaces) {
        dropped.emplace(std::move(pending_replaces_.front()));
        pending_replaces_.pop_front();
    }
    if (logging()) changes_.emplace_back(Change::ReplaceAdded{std::move(dropped)});
}

void CmdTranslator::forget_group(std::int32_t id, const void* freed) {
    if (!release_holder(id, freed)) return;
    mirror_.remove(id);
    // An instance or voice that ended some other way than by a free of its
    // own id (an enclosing group freed, a done action): its records go and
    // an instance's private buses come back.
    free_graph_node(id);
}

bool CmdTranslator::node_unknown(std::int32_t id) const {
    return mirror_.get(id) == nullptr && node_defs_.find(id) == nullptr;
}

const NodeDef* CmdTranslator::node_def(std::int32_t id) const {
    return node_defs_.find(id);
}

namespace {
std::string out_of_ids(std::uint64_t in_use) {
    return "out of auto node ids (" + std::to_string(in_use) + " in use): ids recycle when their nodes end";
}
}  // namespace

Result<std::int32_t> CmdTranslator::alloc_auto_id() {
    const auto id = take_ids(Ids::automatic, 1);
    if (!id) return error(out_of_ids(auto_ids_.in_use()));
    return static_cast<std::int32_t>(*id);
}

Result<std::vector<std::int32_t>> CmdTranslator::alloc_auto_ids(std::size_t count) {
    std::vector<std::int32_t> ids;
    ids.reserve(std::min<std::size_t>(count, static_cast<std::size_t>(partition_.auto_count)));
    for (std::size_t i = 0; i < count; ++i) {
        const auto id = take_ids(Ids::automatic, 1);
        if (!id) {
            // The count quoted includes the ids this call took before failing.
            std::string text = out_of_ids(auto_ids_.in_use());
            for (auto taken = ids.rbegin(); taken != ids.rend(); ++taken)
                (void)give_ids(Ids::automatic, *taken, 1);
            return error(std::move(text));
        }
        ids.push_back(static_cast<std::int32_t>(*id));
    }
    return ids;
}

std::optional<std::uint32_t> control_key(const osc::Value& arg, const NodeDef& def) {
    if (const auto* i = std::get_if<std::int32_t>(&arg)) {
        if (*i < 0) return std::nullopt;
        return static_cast<std::uint32_t>(*i);
    }
    if (const auto* s = std::get_if<std::string>(&arg)) return def.control_index(*s);
    return std::nullopt;
}

std::vector<std::pair<std::string, float>> CmdTranslator::port_overrides(std::span<const osc::Value> args) {
    std::vector<std::pair<std::string, float>> out;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const auto* name = std::get_if<std::string>(&args[i]);
        if (!name) continue;
        const osc::Value& v = args[i + 1];
        if (const auto* n = std::get_if<std::int32_t>(&v))
            out.emplace_back(*name, static_cast<float>(*n));
        else if (const auto* f = std::get_if<float>(&v))
            out.emplace_back(*name, *f);
        else if (const auto* d = std::get_if<double>(&v))
            out.emplace_back(*name, static_cast<float>(*d));
    }
    return out;
}

// ---- Definition commands ----

Result<std::string> CmdTranslator::d_recv(std::span<const osc::Value> args, synthdef::SynthDefRef* replaced,
                                          synthdef::Values values) {
    std::string_view json;
    if (!args.empty()) {
        if (const auto* s = std::get_if<std::string>(&args[0])) {
            json = *s;
        } else if (const auto* b = std::get_if<osc::Blob>(&args[0])) {
            json = std::string_view(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size());
        } else {
            return error("expected a JSON blob or string");
        }
    } else {
        return error("expected a JSON blob or string");
    }

    auto spec = synthdef::read_synthdef_spec(json, values);
    if (!spec.ok()) return error("invalid JSON: " + spec.error());
    auto compiled = synthdef::compile(std::move(spec).value(), values);
    if (!compiled.ok()) return std::move(compiled).take_error();

    const synthdef::SynthDef& def = compiled.value();
    for (std::size_t i = 0; i < def.ugens.size(); ++i) {
        const std::size_t inputs = def.ugens[i].inputs.size();
        if (inputs > limits_.max_ugen_inputs) {
            return error("ugens[" + std::to_string(i) + "]: inputs (" + std::to_string(inputs) +
                         ") exceed --max-ugen-inputs (" + std::to_string(limits_.max_ugen_inputs) + ")");
        }
    }
    std::string name = def.name;
    auto made = std::make_shared<const synthdef::SynthDef>(std::move(compiled).value());
    auto [it, added] = synth_defs_.try_emplace(name);
    if (!added && replaced != nullptr) *replaced = std::move(it->second);
    it->second = std::move(made);
    return name;
}

Status CmdTranslator::d_free(std::span<const osc::Value> args) {
    // Every argument is checked before any name leaves.
    for (const osc::Value& v : args)
        if (std::get_if<std::string>(&v) == nullptr) return error("expected synthdef names");
    for (const osc::Value& v : args) {
        const auto* name = std::get_if<std::string>(&v);
        if (auto it = synth_defs_.find(*name); it != synth_defs_.end()) synth_defs_.erase(it);
        if (auto it = faust_defs_.find(*name); it != faust_defs_.end()) faust_defs_.erase(it);
        if (auto it = graph_defs_.find(*name); it != graph_defs_.end()) graph_defs_.erase(it);
    }
    return ok_status();
}

Result<std::pair<std::string, std::string>> parse_def_send_faust(std::span<const osc::Value> args) {
    if (args.size() < 2) return error("expected: name, JSON or Faust source");
    const auto* name = std::get_if<std::string>(&args[0]);
    if (!name) return error("expected: name, JSON or Faust source");
    std::string source;
    if (const auto* s = std::get_if<std::string>(&args[1])) {
        source = *s;
    } else if (const auto* b = std::get_if<osc::Blob>(&args[1])) {
        if (!utf8::valid(std::string_view(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size())))
            return error("def blob is not UTF-8");
        source.assign(b->bytes.begin(), b->bytes.end());
    } else {
        return error("expected: name, JSON or Faust source");
    }
    if (name->empty()) return error("empty def name");
    return std::pair<std::string, std::string>{*name, std::move(source)};
}

}  // namespace tarnweave::translate
