// Node, group and synth commands: creation, removal, running, moving,
// ordering, group names and flags, control values and UGen commands.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/dsp/process_ctx.hpp"
#include "src/osc/translate/translator.hpp"

namespace tarnweave::translate {

using detail::int_arg;
using detail::number_arg;

namespace {

// Shared by node_run, control_command_node and node_set_refusal, so an unknown id is refused in
// the same words on each of these paths.
std::string not_found(std::int32_t id) {
    return "node " + std::to_string(id) + " not found";
}

}  // namespace

// ---- Creation and removal ----

Status CmdTranslator::synth_new(Args args, engine::CmdList& out) {
    // With fewer than four arguments all four pointers stay null, so the one test below refuses a
    // short message and a wrong argument type alike. The order of && and ?: also keeps args[0] to
    // args[3] from being read when they do not exist.
    const std::string* name = args.size() >= 4 ? std::get_if<std::string>(&args[0]) : nullptr;
    const std::int32_t* id_arg = args.size() >= 4 ? int_arg(args[1]) : nullptr;
    const std::int32_t* action = args.size() >= 4 ? int_arg(args[2]) : nullptr;
    const std::int32_t* target = args.size() >= 4 ? int_arg(args[3]) : nullptr;
    if (!name || !id_arg || !action || !target) return error("expected: name, id, addAction, targetID");

    // The synth is made before an id is taken: if the definition cannot be used, no automatic id
    // has been spent.
    auto made = make_synth(*name);
    if (!made.ok()) return std::move(made).take_error();
    auto& [synth, def] = made.value();

    // The cast folds two range checks into one: -1 becomes 4294967295 and fails the same test as
    // 5.
    if (static_cast<std::uint32_t>(*action) > 4) return error("add action must be 0-4");
    std::int32_t id = *id_arg;
    // Taking the automatic id is the last step here that can refuse the message, so no error
    // return has to give it back. Keep new checks above it, or return the id with give_ids as
    // alloc_graph_ids does.
    if (id == -1) {
        auto auto_id = alloc_auto_id();
        if (!auto_id.ok()) return std::move(auto_id).take_error();
        id = *auto_id;
    } else if (id < 1) {
        return error("node ID must be positive or -1");
    }

    // Initial controls travel inside the synth object, not as SetControl.
    std::vector<float> controls = def.control_defaults();
    const Args pairs = args.subspan(4);
    // The bound i + 1 drops a trailing control that has no value. A pair with an unknown control
    // or a non-number is skipped; it does not refuse the synth.
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        const auto index = control_key(pairs[i], def);
        const auto value = number_arg(pairs[i + 1]);
        if (!index || !value) continue;
        synth->set_control(*index, *value);
        // The synth object and this list must agree, since the list feeds both the usage analysis
        // and the mirror's body. An index past the defaults still goes to the synth but has no
        // place in the list.
        if (*index < controls.size()) controls[*index] = *value;
    }
    // Runs after the pairs are applied, so a bus chosen by a control in this very message counts
    // from the start and not the default bus.
    UsageAnalysis analysis = def.usage(controls, static_cast<std::size_t>(audio_buses_));

    // An id the mirror still holds belongs to a node that runs as far as this
    // side knows; the engine will refuse the new synth, so that node keeps
    // its definition. Otherwise the entry is stale and the new one replaces it.
    std::string def_name = def.name();
    // The address identifies this particular synth as holder of the id, even if the id is used
    // again later. It has to be read here, because the push below moves the pointer out of
    // `synth`.
    const void* token = synth.get();
    // Has to be asked before the insert further down, after which the mirror holds the id in
    // either case.
    const bool bypassed = mirror_.contains(id);
    if (!bypassed) {
        node_defs_.insert_or_assign(id, def);
        id_holders_.insert_or_assign(id, token);
    } else {
        // try_emplace leaves an existing definition alone and only fills a gap; insert_or_assign
        // here would put the wrong definition on the running node.
        node_defs_.try_emplace(id, def);
    }

    const auto add_action = static_cast<std::uint8_t>(*action);
    // Sent even when the mirror already holds the id. It also has to precede the Move commands
    // that resort_from may append, as those can name this new node.
    out.push_back(engine::cmd::AddSynth{add_action, id, *target, std::move(synth), analysis.usage});

    MirrorBody::Synth body{
        analysis.usage, std::move(def_name), std::move(controls), std::move(analysis.bus_controls), {}};
    // The engine may make the synth whatever the view does with it before
    // it is sent (a later message of its bundle frees it, or the id's holder
    // is a node the engine has not made yet): its body waits for the send.
    if (engine_account_) keep_bypassed(token, MirrorBody(body), def);
    // prepare_replace looks at the target before the insert changes the tree, and its result is
    // registered only if the insert succeeded. insert_group keeps the same order.
    auto replace = prepare_replace(*target, add_action);
    auto parent = mirror_.insert(id, MirrorBody(std::move(body)), *target, add_action);
    if (parent.ok()) add_pending_replace(std::move(replace), id, token);
    // Sorting starts at the parent the insert reports, which for a placement relative to a sibling
    // is not the target itself.
    if (parent.ok()) resort_from(*parent, out);
    return ok_status();
}

// Takes any number of (id, addAction, targetID) triples, each with an optional name after it. With
// [10, 0, 0, "a", 11, 1, 10] the first triple starts at 0, its name is at 3 and the second triple
// starts at 4. Triples are applied as they are read, so a refusal at a later one comes after the
// earlier ones have reached `out` and the mirror.
Status CmdTranslator::group_new(Args args, engine::CmdList& out) {
    std::size_t i = 0;
    while (i < args.size()) {
        // One or two arguments left at the end make all three pointers null, so an incomplete
        // triple is refused. An empty message never enters the loop and succeeds.
        const std::int32_t* id = i + 3 <= args.size() ? int_arg(args[i]) : nullptr;
        const std::int32_t* action = i + 3 <= args.size() ? int_arg(args[i + 1]) : nullptr;
        const std::int32_t* target = i + 3 <= args.size() ? int_arg(args[i + 2]) : nullptr;
        if (!id || !action || !target) return error("expected int (id, addAction, targetID) triples");
        if (Status left = mirror_.within_budget(); !left.ok()) return left;
        i += 3;
        // Only the type tells a name from the next triple: a string here is the name, an int
        // starts another group.
        const std::string* name = i < args.size() ? std::get_if<std::string>(&args[i]) : nullptr;
        if (name) ++i;

        if (static_cast<std::uint32_t>(*action) > 4) return error("add action must be 0-4");
        if (*id < 1) return error("group ID must be positive");
        const auto add_action = static_cast<std::uint8_t>(*action);
        // The name is checked against the target's place before anything is pushed, so a name
        // refused here leaves no AddGroup behind for this triple.
        if (name) {
            Status st = mirror_.check_new_name(*target, add_action, *name);
            if (!st.ok()) return st;
        }
        node::Group group = node::Group::with_capacity(limits_.max_graph_children);
        // Read before the group is moved into the command, for the same reason as the synth's
        // token in synth_new.
        const void* token = group_token(group);
        out.push_back(engine::cmd::AddGroup{add_action, *id, *target, std::move(group)});
        const bool inserted = insert_group(*id, add_action, *target, token);
        // A refused insert means the id is taken (the engine refuses the new
        // group too): naming would rename the node that holds the id.
        if (name && inserted) {
            Status st = mirror_.set_name(*id, *name);
            if (!st.ok()) return st;
        }
    }
    return ok_status();
}

// No check for an unknown id is made here, in contrast to node_run: the Free goes out whatever the
// mirror knows.
Status CmdTranslator::node_free(Args args, engine::CmdList& out) {
    for (const osc::Value& v : args) {
        const std::int32_t* id = int_arg(v);
        if (!id) return error("expected int node IDs");
        if (Status left = mirror_.within_budget(); !left.ok()) return left;
        out.push_back(engine::cmd::Free{*id});
        mirror_.remove(*id);
        // Does nothing for an id without a graph record. For a voice it drops the record and the
        // instance's note of it; for an instance it forgets the voices too and gives the private
        // buses back.
        free_graph_node(*id);
    }
    return ok_status();
}

Status CmdTranslator::group_free_all(Args args, engine::CmdList& out) {
    for (const osc::Value& v : args) {
        const std::int32_t* id = int_arg(v);
        if (!id) return error("expected int group IDs");
        if (Status left = mirror_.within_budget(); !left.ok()) return left;
        out.push_back(engine::cmd::FreeAll{*id});
        // No free_graph_node call follows for the id, as it does in node_free and group_deep_free,
        // so a graph record under this id is not dropped by this method.
        mirror_.free_all(*id);
    }
    return ok_status();
}

Status CmdTranslator::group_deep_free(Args args, engine::CmdList& out) {
    for (const osc::Value& v : args) {
        const std::int32_t* id = int_arg(v);
        if (!id) return error("expected int group IDs");
        if (Status left = mirror_.within_budget(); !left.ok()) return left;
        out.push_back(engine::cmd::DeepFree{*id});
        mirror_.deep_free(*id);
        // Ends the graph record of the id as node_free does: an instance loses its ports and voice
        // records, and its private buses return to the pool.
        free_graph_node(*id);
    }
    return ok_status();
}

// ---- Running, moving and ordering ----

Status CmdTranslator::node_run(Args args, engine::CmdList& out) {
    static constexpr const char* kShape = "expected int (nodeID, flag) pairs";
    // An empty message passes this test and succeeds without a command, whereas head_tail and
    // group_flag refuse one.
    if (args.size() % 2 != 0) return error(kShape);
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::int32_t* id = int_arg(args[i]);
        const std::int32_t* flag = int_arg(args[i + 1]);
        if (!id || !flag) return error(kShape);
        if (node_unknown(*id)) return error(not_found(*id));
        // Any non-zero flag means run, so 7 and -1 both become 1. Only the engine is told; nothing
        // is written to the mirror.
        out.push_back(engine::cmd::Run{static_cast<std::uint8_t>(*flag != 0), *id});
    }
    return ok_status();
}

// False also for an id the mirror lacks and for a synth, so callers need not check the id first.
bool CmdTranslator::is_auto_sorted_group(std::int32_t group) const {
    const MirrorNode* n = mirror_.get(group);
    const MirrorBody::Group* g = n ? n->body.group() : nullptr;
    return g && g->auto_sort;
}

bool CmdTranslator::in_auto_sorted_group(std::int32_t node) const {
    // The root lies in no group, so its parent field must not be consulted.
    if (node == 0) return false;
    const MirrorNode* n = mirror_.get(node);
    return n && is_auto_sorted_group(n->parent);
}

// The common end of every manual move. Both refusals come before the push, so a refused move adds
// no command and leaves the mirror's tree as it was.
Status CmdTranslator::apply_move(std::int32_t node, std::int32_t target, std::uint8_t position,
                                 engine::CmdList& out) {
    if (Status left = mirror_.within_budget(); !left.ok()) return left;
    if (auto group = mirror_.move_into_itself(node, target, position)) {
        return error("moving node " + std::to_string(node) + " into group " + std::to_string(*group) +
                     " would make a cycle");
    }
    // The manual move goes ahead of the Moves from resort_from, which are worked out from the
    // mirror after the move and are only right for an engine that has already made it.
    out.push_back(engine::cmd::Move{position, node, target});
    // When the mirror cannot make the move there are no parents to sort from, but the command has
    // still been sent.
    if (auto parents = mirror_.move_node(node, target, position)) {
        resort_from(parents->first, out);
        // A move within one group reports the same parent twice; one pass is enough then.
        if (parents->second != parents->first) resort_from(parents->second, out);
    }
    return ok_status();
}

Status CmdTranslator::before_after(Args args, std::uint8_t position, engine::CmdList& out) {
    static constexpr const char* kShape = "expected int (nodeID, targetID) pairs";
    if (args.size() % 2 != 0) return error(kShape);
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::int32_t* node = int_arg(args[i]);
        const std::int32_t* target = int_arg(args[i + 1]);
        if (!node || !target) return error(kShape);
        // Both ends are checked: the node may not leave a sorted group this way, nor may it be
        // placed beside a member of one.
        for (std::int32_t id : {*node, *target}) {
            if (in_auto_sorted_group(id)) {
                return error(
                    "node " + std::to_string(id) +
                    " is in an auto-sorted group (/group_sortMode): manual moves are disabled there");
            }
        }
        if (Status st = apply_move(*node, *target, position, out); !st.ok()) return st;
    }
    return ok_status();
}

// The engine's position numbers are 0 for before, 1 for after, 2 for head and 3 for tail;
// node_order translates its own numbering to these.
Status CmdTranslator::node_before(Args args, engine::CmdList& out) {
    return before_after(args, 0, out);
}
Status CmdTranslator::node_after(Args args, engine::CmdList& out) {
    return before_after(args, 1, out);
}

Status CmdTranslator::move_one(std::int32_t node, std::int32_t target, std::uint8_t position,
                               engine::CmdList& out) {
    // The group that will receive the node: the target itself for head and tail (2 and 3), the
    // target's parent for before and after (0 and 1). The root has no parent, so it stands for
    // itself.
    std::int32_t dest = target;
    if (position < 2 && target != 0) {
        if (const MirrorNode* t = mirror_.get(target)) dest = t->parent;
    }
    // Only the destination counts here, in contrast to before_after. A node can leave a sorted
    // group this way, and apply_move then sorts again from both parents.
    if (is_auto_sorted_group(dest)) {
        return error("group " + std::to_string(dest) +
                     " is auto-sorted (/group_sortMode): manual moves are disabled there");
    }
    return apply_move(node, target, position, out);
}

// Pairs come as (group, node), the reverse of before_after, so the two are swapped in the call to
// move_one.
Status CmdTranslator::head_tail(Args args, std::uint8_t position, engine::CmdList& out) {
    if (args.empty() || args.size() % 2 != 0) return error("expected (groupID, nodeID) pairs");
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::int32_t* group = int_arg(args[i]);
        const std::int32_t* node = int_arg(args[i + 1]);
        if (!group || !node) return error("expected int (groupID, nodeID) pairs");
        Status st = move_one(*node, *group, position, out);
        if (!st.ok()) return st;
    }
    return ok_status();
}

Status CmdTranslator::group_head(Args args, engine::CmdList& out) {
    return head_tail(args, 2, out);
}
Status CmdTranslator::group_tail(Args args, engine::CmdList& out) {
    return head_tail(args, 3, out);
}

Status CmdTranslator::node_order(Args args, engine::CmdList& out) {
    const std::int32_t* action = args.size() >= 2 ? int_arg(args[0]) : nullptr;
    const std::int32_t* target = args.size() >= 2 ? int_arg(args[1]) : nullptr;
    if (!action || !target) return error("expected: addAction, targetID, then node IDs");
    if (static_cast<std::uint32_t>(*action) > 3)
        return error("addAction must be 0 (head), 1 (tail), 2 (before) or 3 (after)");
    // Indexed by the command's own action: head 0 becomes position 2, tail 1 becomes 3, before 2
    // becomes 0 and after 3 becomes 1. The range check above keeps the index within the four
    // entries.
    static constexpr std::uint8_t kPosition[4] = {2, 3, 0, 1};
    std::int32_t previous = 0;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::int32_t* node = int_arg(args[i]);
        if (!node) return error("expected int node IDs");
        // Only the first node is placed by the action; each later one goes right after its
        // predecessor, which keeps the order of the message. Action 0 with target 5 and nodes 10,
        // 11, 12 moves 10 to the head of 5, 11 after 10 and 12 after 11. Sending every node to the
        // head would leave them reversed.
        Status st =
            i == 2 ? move_one(*node, *target, kPosition[*action], out) : move_one(*node, previous, 1, out);
        if (!st.ok()) return st;
        previous = *node;
    }
    return ok_status();
}

// Names exist only on this side: the command list is not used, and the mirror alone accepts or
// refuses the name.
Status CmdTranslator::group_name(Args args, engine::CmdList&) {
    if (args.empty() || args.size() % 2 != 0) return error("expected (groupID, name) pairs");
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::int32_t* group = int_arg(args[i]);
        const std::string* name = std::get_if<std::string>(&args[i + 1]);
        if (!group || !name) return error("expected (int groupID, string name) pairs");
        if (Status left = mirror_.within_budget(); !left.ok()) return left;
        Status st = mirror_.set_name(*group, *name);
        if (!st.ok()) return st;
    }
    return ok_status();
}

Status CmdTranslator::group_flag(Args args, bool parallel, engine::CmdList& out) {
    if (args.empty() || args.size() % 2 != 0) return error("expected (groupID, mode) pairs");
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::int32_t* group = int_arg(args[i]);
        const std::int32_t* mode = int_arg(args[i + 1]);
        if (!group || !mode) return error("expected int (groupID, mode) pairs");
        if (Status left = mirror_.within_budget(); !left.ok()) return left;
        const bool on = *mode != 0;
        // The mirror goes first in both branches, so a group it refuses causes no command. The
        // parallel flag is passed to the engine.
        if (parallel) {
            Status st = mirror_.set_parallel(*group, on);
            if (!st.ok()) return st;
            out.push_back(engine::cmd::SetParallel{static_cast<std::uint8_t>(on), *group});
        } else {
            Status st = mirror_.set_auto(*group, on);
            if (!st.ok()) return st;
            // The sort mode itself is not sent; the engine only sees the Moves that sorting
            // produces. Switching it off moves nothing, so the children stay in their last sorted
            // order.
            if (on) resort_from(*group, out);
        }
    }
    return ok_status();
}

Status CmdTranslator::group_sort_mode(Args args, engine::CmdList& out) {
    return group_flag(args, false, out);
}
Status CmdTranslator::group_parallel(Args args, engine::CmdList& out) {
    return group_flag(args, true, out);
}

// ---- Controls ----

std::vector<std::int32_t> CmdTranslator::collect_subtree_synths(std::int32_t group) const {
    std::vector<std::int32_t> synths;
    const MirrorNode* root = mirror_.get(group);
    // An unknown id and a synth both give an empty list; control_targets handles a single synth
    // itself.
    if (!root || !root->body.is_group()) return synths;
    // Depth first with an explicit stack of (group, next child index), so a
    // deep tree cannot exhaust the thread's stack.
    std::vector<std::pair<const MirrorBody::Group*, std::size_t>> stack;
    stack.emplace_back(root->body.group(), 0);
    while (!stack.empty()) {
        // `g` and `next` refer into the stack's last entry, and emplace_back below may move the
        // storage. That is why `next` is advanced before the push and neither is used after it.
        auto& [g, next] = stack.back();
        if (next >= g->children.size()) {
            stack.pop_back();
            continue;
        }
        const std::int32_t child = g->children[next++];
        // Each child visited counts towards the mirror's budget, so a command that walks large
        // subtrees uses it up in proportion to their size.
        mirror_.charge(1);
        const MirrorNode* n = mirror_.get(child);
        if (!n) continue;
        // A nested group is walked to its end before its parent goes on, so the result follows
        // tree order: a group holding synth 1, a group of 2 and 3, then synth 4 gives 1, 2, 3, 4.
        if (const MirrorBody::Group* cg = n->body.group())
            stack.emplace_back(cg, 0);
        else
            synths.push_back(child);
    }
    return synths;
}

std::vector<std::int32_t> CmdTranslator::control_targets(std::int32_t id) const {
    if (const MirrorNode* n = mirror_.get(id)) {
        if (n->body.is_group()) return collect_subtree_synths(id);
        return {id};
    }
    // A synth missing from the mirror whose definition is still recorded remains a target, so
    // control commands can reach it.
    if (node_defs_.count(id) != 0) return {id};
    return {};
}

// Returns true when the synth's buses may have changed, either because the control selects a bus
// or because a map was removed. The caller then has to re-analyse the synth, as apply_surface does
// with reanalyze_and_resort.
bool CmdTranslator::set_one_control(std::int32_t synth, std::uint32_t index, float value,
                                    engine::CmdList& out) {
    out.push_back(engine::cmd::SetControl{synth, index, value});
    // A set value replaces a bus map of that control; both calls must run.
    const bool selects_bus = mirror_.set_control(synth, index, value);
    // Bus -1 stands for no map. The result is kept in a variable of its own because `selects_bus
    // || set_map(...)` would skip the call whenever the first part is true.
    const bool unmapped = mirror_.set_map(synth, index, -1, false);
    return selects_bus || unmapped;
}

// `shape` is the text for a missing or non-int id; an id that is well formed but unknown gets the
// not_found text instead. The map commands use this check as well.
Result<std::int32_t> CmdTranslator::control_command_node(Args args, const char* shape) const {
    const std::int32_t* id = args.empty() ? nullptr : int_arg(args[0]);
    if (!id) return error(shape);
    if (node_unknown(*id)) return error(not_found(*id));
    return *id;
}

namespace {

// The (control index, value) pairs of `pairs` that name a control of `def`
// and carry a number, each index once with its last value, in the order of
// the first pair of each index.
void last_values(std::span<const osc::Value> pairs, const NodeDef& def,
                 std::vector<std::pair<std::uint32_t, float>>& out) {
    // The caller passes the same vector for one definition after another, so old pairs have to go
    // first.
    out.clear();
    // Where each index stands in `out`: a table for the definition's own
    // controls (and the two past them), a map for the rest.
    constexpr std::uint32_t kNone = UINT32_MAX;
    // With three controls the table covers indices 0 to 4, and index 900 would go to the map. A
    // very large index thus costs one map entry and not a table of that length.
    std::vector<std::uint32_t> near(def.control_count() + 2, kNone);
    std::unordered_map<std::uint32_t, std::uint32_t> far;
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        const auto index = control_key(pairs[i], def);
        const auto value = number_arg(pairs[i + 1]);
        if (!index || !value) continue;
        std::uint32_t* at = nullptr;
        if (*index < near.size()) {
            at = &near[*index];
        } else {
            // try_emplace returns the existing slot for an index seen before and a new one marked
            // kNone otherwise, so both kinds of index continue alike below.
            at = &far.try_emplace(*index, kNone).first->second;
        }
        // The first pair fixes the place and later ones only replace the value: (1, 0.2), (0,
        // 0.5), (1, 0.9) gives (1, 0.9), (0, 0.5).
        if (*at == kNone) {
            *at = static_cast<std::uint32_t>(out.size());
            out.emplace_back(*index, *value);
        } else {
            out[*at].second = *value;
        }
    }
}

}  // namespace

// Gives the refusal text only when the first argument is an int that names neither a graph
// instance, a voice nor a known node. A missing or non-int id returns nothing here, since node_set
// answers that with its own shape error.
std::optional<std::string> CmdTranslator::node_set_refusal(std::span<const osc::Value> head) const {
    const std::int32_t* node = head.empty() ? nullptr : int_arg(head[0]);
    if (!node || graph_instances_.count(*node) != 0 || graph_voices_.count(*node) != 0 || !node_unknown(*node))
        return std::nullopt;
    return not_found(*node);
}

Status CmdTranslator::node_set(Args args, engine::CmdList& out) {
    static constexpr const char* kShape = "expected: id, then control/value pairs";
    const std::int32_t* node = args.empty() ? nullptr : int_arg(args[0]);
    if (!node) return error(kShape);
    const Args pairs = args.subspan(1);
    // An instance or voice takes ports only, never member control names.
    if (std::optional<Status> st = graph_set(*node, pairs, out)) return std::move(*st);
    // The id is known to be an int by now, so this call can only refuse an unknown node. It has to
    // follow graph_set, which answers for instances and voices by itself.
    auto id = control_command_node(args, kShape);
    if (!id) return std::move(id).take_error();
    // A control set twice in one message takes its last value: the engine
    // applies a message's commands together, so only that value is ever
    // seen. Each control is written once, in the order of its first pair,
    // so that a message's commands and undo notes follow its controls, not
    // its pairs. Synths of one definition in a row share the resolved pairs.
    const void* resolved_for = nullptr;
    std::vector<std::pair<std::uint32_t, float>> last;
    return for_each_control_target(*id, out, [&](std::int32_t synth, const NodeDef& def) -> Result<bool> {
        // The address of the shared definition is the key, so two synths made from the same one
        // compare equal. A NodeDef without a synth_def is taken to hold a faust_def, which is
        // dereferenced unchecked.
        const void* shared = def.synth_def() != nullptr ? static_cast<const void*>(def.synth_def()->get())
                                                        : static_cast<const void*>(def.faust_def()->get());
        // Only the last definition is remembered: synths of definitions A, A, B resolve the pairs
        // twice, A, B, A three times.
        if (resolved_for == nullptr || resolved_for != shared) {
            last_values(pairs, def, last);
            resolved_for = shared;
        }
        bool changed = false;
        // set_one_control stands left of || so that it runs for each pair; with `changed` first,
        // the writes would stop after the first one that returns true.
        for (const auto& [index, value] : last) changed = set_one_control(synth, index, value, out) || changed;
        return changed;
    });
}

Status CmdTranslator::node_fill(Args args, engine::CmdList& out) {
    static constexpr const char* kShape = "expected (control, numControls, value) triples";
    auto id = control_command_node(args, "expected: id, then (control, numControls, value) triples");
    if (!id) return std::move(id).take_error();
    const Args triples = args.subspan(1);
    if (triples.size() % 3 != 0) return error(kShape);
    return for_each_control_target(*id, out, [&](std::int32_t synth, const NodeDef& def) -> Result<bool> {
        bool changed = false;
        // Triples are checked and applied one by one, so an error in a later triple is found after
        // the earlier ones have been written for this synth.
        for (std::size_t i = 0; i < triples.size(); i += 3) {
            const std::int32_t* count = int_arg(triples[i + 1]);
            if (!count) return error(kShape);
            if (*count < 0) return error("numControls must be >= 0");
            const auto value = number_arg(triples[i + 2]);
            if (!value) return error("expected number value");
            const auto first = control_key(triples[i], def);
            if (!first) return error("unknown control");
            // The loop ends at the number existing_controls returns, not at the message's count,
            // which has no upper bound of its own here. When it returns 3 for first control 2,
            // controls 2, 3 and 4 get the value.
            const std::uint32_t n = existing_controls(def, *first, *count);
            for (std::uint32_t k = 0; k < n; ++k)
                changed = set_one_control(synth, *first + k, *value, out) || changed;
        }
        return changed;
    });
}

Status CmdTranslator::node_set_range(Args args, engine::CmdList& out) {
    static constexpr const char* kShape = "expected (control, numControls, values...) groups";
    auto id = control_command_node(args, "expected: id, then (control, numControls, values...) groups");
    if (!id) return std::move(id).take_error();
    const Args groups = args.subspan(1);
    // Declared outside the callback so that its storage serves every group and synth; it is
    // cleared before each use.
    std::vector<float> values;
    return for_each_control_target(*id, out, [&](std::int32_t synth, const NodeDef& def) -> Result<bool> {
        bool changed = false;
        std::size_t p = 0;
        // `p` stands on a control, p + 1 on its count and p + 2 on its first value. In [0, 2, 0.1,
        // 0.2, 5, 1, 0.9] it goes from 0 to 4 and then to 7, the end.
        while (p < groups.size()) {
            if (p + 1 >= groups.size()) return error(kShape);
            const std::int32_t* count = int_arg(groups[p + 1]);
            if (!count) return error(kShape);
            if (*count < 0) return error("numControls must be >= 0");
            const std::size_t n = static_cast<std::size_t>(*count);
            // The test above ensures p + 2 is at most the size, so the subtraction cannot wrap.
            // This also limits the count to the values really present in the message, which is the
            // bound on the writes below.
            if (groups.size() - (p + 2) < n) return error("fewer values than numControls");
            const auto first = control_key(groups[p], def);
            if (!first) return error("unknown control");
            // The whole group is checked before any of it is applied.
            values.clear();
            for (std::size_t k = 0; k < n; ++k) {
                const auto v = number_arg(groups[p + 2 + k]);
                if (!v) return error("expected number values");
                values.push_back(*v);
            }
            for (std::size_t k = 0; k < n; ++k)
                changed =
                    set_one_control(synth, *first + static_cast<std::uint32_t>(k), values[k], out) || changed;
            // A count of 0 still advances by two, so the loop always comes to an end.
            p += 2 + n;
        }
        return changed;
    });
}

Status CmdTranslator::node_ugen_cmd(Args args, engine::CmdList& out) {
    const std::int32_t* id = args.size() >= 3 ? int_arg(args[0]) : nullptr;
    const std::int32_t* ugen = args.size() >= 3 ? int_arg(args[1]) : nullptr;
    const std::string* word = args.size() >= 3 ? std::get_if<std::string>(&args[2]) : nullptr;
    if (!id || !ugen || !word) return error("expected: nodeID, ugenIndex, commandName, args...");

    const NodeDef* def = node_def(*id);
    if (!def) return error("synth " + std::to_string(*id) + " not found");
    // Commands go to a UGen by its index in the definition, so a synth whose definition has no
    // UGen list is refused.
    const synthdef::SynthDefRef* sdef = def->synth_def();
    if (!sdef) return error("node " + std::to_string(*id) + " is not a UGen synth");
    // Must come before the cast to size_t below, which would turn a negative index into a huge one
    // and report it as out of range.
    if (*ugen < 0) return error("ugenIndex must be >= 0");
    const std::size_t ugens = (*sdef)->ugens.size();
    if (static_cast<std::size_t>(*ugen) >= ugens) {
        return error("ugenIndex " + std::to_string(*ugen) + " out of range (synth has " +
                     std::to_string(ugens) + ")");
    }

    // Taken from the command's own array, so the limit follows if the array changes size. The
    // check on it is what keeps the copy loop within `values`.
    constexpr std::size_t kMaxArgs = std::size(dsp::UGenCommand{}.values);
    const Args numbers = args.subspan(3);
    if (numbers.size() > kMaxArgs) return error("at most " + std::to_string(kMaxArgs) + " command args");
    engine::cmd::UGenCmd cmd{*id, static_cast<std::uint32_t>(*ugen), {}};
    for (std::size_t k = 0; k < numbers.size(); ++k) {
        const auto v = number_arg(numbers[k]);
        if (!v) return error("expected number command args");
        cmd.args.values[k] = *v;
    }
    // The command word travels as a hash, so the command carries no string.
    cmd.args.key = dsp::UGenCommand::hash(word->data(), word->size());
    // The count is stored in eight bits, so `values` must not grow past 255 entries without a
    // wider count.
    cmd.args.count = static_cast<std::uint8_t>(numbers.size());
    // Pushed only after every argument has been checked, so a refused message leaves `out` as it
    // was.
    out.push_back(cmd);
    return ok_status();
}

}  // namespace tarnweave::translate
