// The server thread's own copy of the engine's node tree.
//
// Every node, group and synth command updates the mirror when it is
// translated, before the audio thread has applied it, so that structural
// questions (parents, targets, names, paths, bus usage, the order of
// automatically sorted groups, inspection) never need a round trip to the
// audio thread. It also keeps the names of freed named groups until their
// node-ended notification has taken them (the epitaph store).
//
// Invariants: every id in a group's `children` is a key of the node map whose
// `parent` is that group; no id is listed in two groups; the root group 0 is
// always present and always a group (its `parent` is 0, itself).
//
// Nodes live in a table of slots that freed nodes leave to later ones (a
// node's address holds until it leaves), found by id through an id map;
// group membership is an ordered list searched linearly, with room at both
// ends (ChildList) so that adding at the head moves no other child. Deep trees are
// walked with explicit stacks, never by recursion. Used only on the thread
// that owns the translator: no locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "src/node/bus_usage.hpp"
#include "src/osc/translate/child_list.hpp"
#include "src/osc/translate/id_map.hpp"

namespace tarnweave::translate {

// One mapped control of a synth.
struct BusMap {
    std::uint32_t control = 0;
    std::int32_t bus = 0;  // never negative once stored
    bool audio = false;    // an audio bus rather than a control bus
    friend bool operator==(const BusMap&, const BusMap&) = default;
};

class MirrorBody {
  public:
    struct Group {
        ChildList children;               // execution order, head first
        std::optional<std::string> name;  // never an empty text
        bool auto_sort = false;
        bool parallel = false;
    };
    struct Synth {
        node::BusUsage usage;
        std::string def_name;
        std::vector<float> controls;              // one per control index, last value set
        std::vector<std::uint32_t> bus_controls;  // controls whose values select a bus
        std::vector<BusMap> maps;                 // at most one entry per control
    };

    MirrorBody(Group g) : v_(std::move(g)) {}
    MirrorBody(Synth s) : v_(std::move(s)) {}

    [[nodiscard]] bool is_group() const noexcept { return v_.index() == 0; }
    [[nodiscard]] bool is_synth() const noexcept { return v_.index() == 1; }
    [[nodiscard]] Group* group() noexcept { return std::get_if<Group>(&v_); }
    [[nodiscard]] const Group* group() const noexcept { return std::get_if<Group>(&v_); }
    [[nodiscard]] Synth* synth() noexcept { return std::get_if<Synth>(&v_); }
    [[nodiscard]] const Synth* synth() const noexcept { return std::get_if<Synth>(&v_); }
    [[nodiscard]] const std::variant<Group, Synth>& variant() const noexcept { return v_; }

  private:
    std::variant<Group, Synth> v_;
};

struct MirrorNode {
    // Takes the body over, so that a node is built where it is stored.
    MirrorNode(MirrorBody&& b, std::int32_t p) : body(std::move(b)), parent(p) {}
    MirrorBody body;
    std::int32_t parent = 0;  // the root's parent is itself
};

// A copy of a node and its subtree, each group before its children.
struct MirrorSubtree {
    std::vector<std::pair<std::int32_t, MirrorNode>> nodes;
};

// The engine's tree as its node events tell it: which nodes it holds, under
// which group, in what order, and which object each one is (the token the
// engine reports with a start). It lags the mirror, which takes a command's
// effects when it is translated; once the engine has carried out every
// command sent to it, the two must agree.
class ReportedTree {
  public:
    struct Node {
        std::int32_t parent = 0;
        bool group = false;
        std::uintptr_t token = 0;
        std::vector<std::int32_t> children;  // groups only, in order
    };

    // The root group 0 alone.
    ReportedTree();

    // A node that entered the tree (`token` set) or moved in it: under
    // `parent`, right after `prev`, or at the head without one. A report
    // this tree cannot follow (an unknown parent or sibling, a move of an
    // unknown node) marks it as lost.
    void place(std::int32_t id, std::int32_t parent, std::optional<std::int32_t> prev, bool group,
               std::optional<std::uintptr_t> token);
    // A node that left, with its subtree; the tokens of the nodes that left
    // are appended to `gone`. An unknown id is passed over (the engine
    // reports every node of a freed subtree, after its top).
    void remove(std::int32_t id, std::vector<std::uintptr_t>& gone);
    [[nodiscard]] const Node* get(std::int32_t id) const;
    [[nodiscard]] std::size_t size() const noexcept { return nodes_.size(); }
    // Set once a report could not be followed, or some were lost: the tree
    // no longer says what the engine holds.
    [[nodiscard]] bool lost() const noexcept { return lost_; }
    void mark_lost() noexcept { lost_ = true; }
    template <typename Fn>
    void for_each(Fn&& fn) const {
        for (const auto& [id, node] : nodes_) fn(id, node);
    }

  private:
    void unlink(std::int32_t id, std::int32_t parent);
    std::unordered_map<std::int32_t, Node> nodes_;
    bool lost_ = false;
};

class TreeMirror {
  public:
    static constexpr std::size_t kMaxEpitaphs = 256;

    // Only the root group 0: unnamed, empty, both flags off.
    TreeMirror();

    [[nodiscard]] const MirrorNode* get(std::int32_t id) const;
    // Write access for the translator, which replaces a synth's usage after
    // re-analysis.
    [[nodiscard]] MirrorNode* get_mut(std::int32_t id);
    [[nodiscard]] bool contains(std::int32_t id) const { return index_.count(id) != 0; }
    [[nodiscard]] std::size_t size() const noexcept { return index_.size(); }

    // Stores the node under the target with the add action (0 head, 1 tail,
    // 2 before, 3 after, 4 or above replace); returns its parent group.
    Result<std::int32_t> insert(std::int32_t id, MirrorBody body, std::int32_t target,
                                std::uint8_t add_action);
    // The node and its subtree leave; named groups among them go to the
    // epitaph store, each group before its descendants. Unknown ids and 0
    // are ignored.
    void remove(std::int32_t id);
    // Internal step of removal: takes the subtree out of the map without
    // touching the parent's child list.
    void remove_subtree(std::int32_t id);
    // A copy of the node's subtree (empty for an unknown id or the root).
    [[nodiscard]] MirrorSubtree copy_subtree(std::int32_t id) const;
    // Puts a copied subtree back into `parent` at child position `pos`
    // (clamped to the end), taking back the epitaphs its removal left for
    // its named groups. Refused (false, nothing changed) when the parent is
    // not a group or an id of the subtree is in use again.
    bool restore(MirrorSubtree subtree, std::int32_t parent, std::size_t pos);
    // Removes every child of the group with its subtree; the group stays.
    void free_all(std::int32_t group);
    // Removes every synth of the group's subtree; every group stays.
    void deep_free(std::int32_t group);
    // The group a move of the node (kind as for move_node) would put it in,
    // when that group is the node itself or lies inside it; nothing for any
    // other move, and for one move_node refuses anyway (an unknown node or
    // target, a target that is no group for kinds 2 and 3).
    [[nodiscard]] std::optional<std::int32_t> move_into_itself(std::int32_t node, std::int32_t target,
                                                               std::uint8_t kind) const;
    // Moves the node (kind 0 before, 1 after, 2 head, 3 tail of the target);
    // (old parent, new parent), or nothing when refused.
    std::optional<std::pair<std::int32_t, std::int32_t>> move_node(std::int32_t node, std::int32_t target,
                                                                   std::uint8_t kind);
    // Index of the child's first occurrence in the parent's children, else 0.
    [[nodiscard]] std::size_t position(std::int32_t parent, std::int32_t child) const;

    // Name rules for a new group inserted at (target, add action).
    [[nodiscard]] Status check_new_name(std::int32_t target, std::uint8_t add_action,
                                        std::string_view name) const;
    [[nodiscard]] Status check_name(std::int32_t parent, std::optional<std::int32_t> skip,
                                    std::string_view name) const;
    // An empty name removes the group's name without any check.
    Status set_name(std::int32_t group, std::string_view name);
    Status set_auto(std::int32_t group, bool on);
    Status set_parallel(std::int32_t group, bool on);

    // Both return whether the synth's bus usage may have changed.
    bool set_control(std::int32_t id, std::uint32_t index, float value);
    bool set_map(std::int32_t id, std::uint32_t control, std::int32_t bus, bool audio);

    // Resolves a path of ids and group names from the root; empty pieces are
    // skipped.
    [[nodiscard]] std::optional<std::int32_t> resolve_path(std::string_view path) const;
    [[nodiscard]] bool segment_matches(std::int32_t id, std::string_view segment) const;
    // The newest epitaph of that id, removed from the store.
    std::optional<std::string> take_epitaph(std::int32_t id);
    [[nodiscard]] std::size_t epitaph_count() const noexcept { return epitaphs_.size(); }

    // Bus usage: a synth's stored usage (opaque while a bus-selecting control
    // is mapped), a group's the union over its subtree, an unknown id empty.
    [[nodiscard]] node::BusUsage usage_of(std::int32_t id) const;
    // The usage with the synth's bus maps added: an audio map reads its bus,
    // a mapped bus-selecting control makes the usage opaque.
    [[nodiscard]] node::BusUsage fold_maps_into_usage(std::int32_t id, node::BusUsage usage) const;
    // Stores a synth's usage; false for unknown ids and groups.
    bool set_usage(std::int32_t id, node::BusUsage usage);
    // The group's children in stable dependency order, or nothing when the id
    // is not a group, has fewer than 2 children, or the order would not change.
    [[nodiscard]] std::optional<std::vector<std::int32_t>> sorted_children(std::int32_t group) const;
    // Replaces the group's children with a reordering of them; a list that is
    // not a permutation of the current children, or a non-group id, discards it.
    void set_children_order(std::int32_t group, std::vector<std::int32_t> order);

    // Whether the mirror holds exactly the reported tree: the same ids, each
    // of the same kind, under the same group at the same place. `same(id)`
    // tells whether the mirror's node of an id both hold is the reported
    // object.
    [[nodiscard]] bool matches(const ReportedTree& report, const std::function<bool(std::int32_t)>& same) const;
    // Makes the mirror the reported tree: a node the report lacks, or whose
    // reported object is another (`same` false), leaves without an epitaph;
    // a node only the report holds enters with the body `body_of` gives (an
    // empty group or synth without one); every group takes the reported
    // order of children. Kept nodes keep their bodies. Not while the undo
    // log is open. The ids that left and the ids that entered.
    struct Adopted {
        std::vector<std::int32_t> left;
        std::vector<std::int32_t> entered;
    };
    Adopted adopt(const ReportedTree& report, const std::function<bool(std::int32_t)>& same,
                  const std::function<std::optional<MirrorBody>(std::int32_t)>& body_of);

    // The undo log, for work refused after its commands were translated:
    // while it is open, the first change of each node notes what the node
    // was (or that there was none) and the epitaph store is copied before its
    // first change; a control value set on a node not noted yet notes only
    // that value, and a child added to or taken from a group not noted yet
    // notes only that edit. roll_back() puts all of it back and closes the
    // log; close_log() keeps the changes. Costs a copy of each node changed
    // once, or of each control value written, or one record per child edit:
    // adding n nodes to one group logs O(n), never a copy of its child list
    // per node.
    //
    // Logs nest: open_log() while one is open starts a level inside it, whose
    // roll_back() puts back only what changed since that level opened and
    // whose close_log() hands its changes to the enclosing level (a node
    // noted by both keeps the enclosing level's older copy). A node changed
    // in a level after an enclosing level noted it is copied once more.
    void open_log();
    void close_log() noexcept;
    void roll_back();

    // Work done over the tree so far, in node visits: every node a walk
    // takes, every child a name or path is matched against, and the pairs
    // of children a dependency sort compares (32 pairs to a visit). Only
    // ever grows; a caller bounds the work of a stretch of requests by
    // the difference. Queries that read the tree outside this class charge
    // it themselves.
    [[nodiscard]] std::uint64_t visits() const noexcept { return visits_; }
    void charge(std::uint64_t visits) const noexcept { visits_ += visits; }
    // A budget of visits from now on (a client packet's), and its end.
    // While one is set, within_budget() fails once the visits since it was
    // set pass it: "too much work in one packet: {n} node visits (at most
    // {budget} per packet)". Work that loops over many items checks it
    // between items, so that what one message does past the budget is one
    // item's walk.
    void set_budget(std::uint64_t budget) noexcept { budget_ = Budget{visits_, budget}; }
    // Work that is done again afterwards (a trial that is put back) counts
    // once: the visits since `from` are not held against the budget.
    void forgive_since(std::uint64_t from) noexcept {
        if (budget_ && visits_ > from) budget_->start = std::min(visits_, budget_->start + (visits_ - from));
    }
    void end_budget() noexcept { budget_.reset(); }
    [[nodiscard]] Status within_budget() const;

  private:
    MirrorBody::Group* group_mut(std::int32_t id);
    [[nodiscard]] const MirrorBody::Group* group_of(std::int32_t id) const;
    Status group_check(std::int32_t id) const;
    void add_epitaph(std::int32_t id, std::string name);
    [[nodiscard]] bool is_ancestor_or_self(std::int32_t node, std::int32_t of) const;

    // Enters a node under an id that has none; the node keeps its address
    // until it leaves.
    void put(std::int32_t id, MirrorBody&& body, std::int32_t parent);
    // Takes a node out; the slot goes to a later node.
    MirrorNode take(std::int32_t id, std::uint32_t slot);
    // Notes the node's state before its first change while the log is open.
    void note(std::int32_t id);
    void note_epitaphs();
    // A node's entry without noting it: for changes the log records itself.
    MirrorNode* at(std::int32_t id);
    // Child list edits of a group, each logged alone unless the group is
    // noted at the innermost level already.
    void add_child(std::int32_t group, std::size_t pos, std::int32_t child);
    void erase_child(std::int32_t group, std::int32_t child);
    void log_edit(std::int32_t group, std::size_t pos, std::int32_t child, bool added);

    std::deque<std::optional<MirrorNode>> slots_;                // empty: a free slot
    std::vector<std::uint32_t> free_slots_;                      // the most recently freed last
    IdMap<std::uint32_t> index_;                                 // id -> slot
    std::deque<std::pair<std::int32_t, std::string>> epitaphs_;  // oldest first

    struct Log {
        struct Noted {
            std::int32_t id = 0;
            std::optional<MirrorNode> before;           // state before, once per id and level
            std::optional<std::uint32_t> level_before;  // the level that had noted the id before, if any
        };
        struct Value {
            std::int32_t id = 0;
            std::uint32_t index = 0;
            float before = 0.0f;
        };
        // A child added to a group at `pos` (undone by taking it out), or
        // taken from it there (undone by putting it back).
        struct Edit {
            std::int32_t group = 0;
            std::int32_t child = 0;
            std::size_t pos = 0;
            bool added = false;
            // The innermost level that had noted the group when the edit was
            // logged, 0 for none: when the edit's level closes into that
            // level, the level's older copy of the group makes it needless.
            std::uint32_t enclosing = 0;
        };
        // An open level: where its records start, and the epitaph store as
        // it was before the level first changed it.
        struct Level {
            std::size_t nodes = 0;
            std::size_t values = 0;
            std::size_t edits = 0;
            std::optional<std::deque<std::pair<std::int32_t, std::string>>> epitaphs;
        };
        std::vector<Level> levels;   // innermost last; none: the log is closed
        std::vector<Noted> nodes;    // oldest first
        std::vector<Value> values;   // control values written while their node was not noted, oldest first
        std::vector<Edit> edits;     // child edits of groups not noted at the edit's level, oldest first
        IdMap<std::uint32_t> noted;  // id -> the innermost level (1 the outermost) that noted it
    };
    Log log_;
    mutable std::uint64_t visits_ = 0;
    struct Budget {
        std::uint64_t start = 0;
        std::uint64_t visits = 0;
    };
    std::optional<Budget> budget_;
};

}  // namespace tarnweave::translate
