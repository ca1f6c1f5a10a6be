// The inspection builders: tree, node, definition and buffer payloads, and
// the text dump of a group.
//
// Everything here reads the translator's state and changes nothing. Deep
// trees are walked with an explicit stack (as the mirror itself does), so a
// long chain of nested groups cannot exhaust the server thread's stack.

#include "src/osc/translate/queries.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/format.hpp"

namespace tarnweave::translate {

namespace queries {

// Lists the set bits in ascending order: bits 0 and 3 give "0,3". An empty mask gives "-", so the
// field is never blank.
std::string bus_list(node::BusMask mask) {
    if (mask == 0) return "-";
    std::string text;
    for (unsigned bit = 0; bit < 128; ++bit) {
        if (((mask >> bit) & 1u) == 0) continue;
        if (!text.empty()) text += ',';
        text += std::to_string(bit);
    }
    return text;
}

std::string_view rate_text(synthdef::ControlType type) noexcept {
    switch (type) {
        case synthdef::ControlType::Trigger:
            return "tr";
        case synthdef::ControlType::Scalar:
            return "ir";
        case synthdef::ControlType::Plain:
            break;
    }
    // Plain controls, and a value outside the three enumerators, end up here.
    return "kr";
}

}  // namespace queries

namespace {

using Payload = CmdTranslator::Payload;

osc::Value int_value(std::int32_t v) {
    return osc::Value{v};
}
osc::Value float_value(float v) {
    return osc::Value{v};
}
osc::Value string_value(std::string v) {
    return osc::Value{std::move(v)};
}

// Counts, indices and frame numbers as OSC ints; anything beyond the int32
// range saturates rather than wrapping to a negative number.
osc::Value count_value(std::size_t n) {
    constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    // The limit is applied before the cast, so 3000000000 is sent as 2147483647.
    return int_value(static_cast<std::int32_t>(std::min(n, kMax)));
}

// The payload has a fixed place for the name, so an unnamed group sends an empty string there and
// cannot be told from a group whose name is empty.
std::string name_or_empty(const MirrorBody::Group& g) {
    return g.name ? *g.name : std::string();
}

// " \"name\"" for a named group, empty otherwise. Names may hold quotes or
// backslashes, so they are escaped to keep the line unambiguous.
std::string name_part(const MirrorBody::Group& g) {
    return g.name ? " " + fmt::quoted(*g.name) : std::string();
}

// The label of control i of a synth: its name when the definition gives a
// non-empty one, else its index.
osc::Value control_label(const NodeDef* def, std::size_t i) {
    // A missing definition, a null reference inside it and an unnamed control all fall through to
    // the index at the end, so a label is returned in each case.
    if (def != nullptr) {
        if (const synthdef::SynthDefRef* sd = def->synth_def(); sd != nullptr && *sd) {
            const auto& names = (*sd)->control_names;
            if (i < names.size() && !names[i].empty()) return string_value(names[i]);
        } else if (const faust::FaustDefRef* fd = def->faust_def(); fd != nullptr && *fd) {
            const auto& params = (*fd)->params;
            if (i < params.size()) {
                if (!params[i].label.empty()) return string_value(params[i].label);
            } else if (i == params.size()) {
                // The pseudo-controls follow the parameters: with three parameters, index 3 is
                // "out" and index 4 is "in".
                return string_value("out");
            } else if (i == params.size() + 1) {
                return string_value("in");
            }
        }
    }
    return count_value(i);
}

// The head of a node query: id, parent, previous and next sibling.
void push_head(const TreeMirror& mirror, std::int32_t id, const MirrorNode& node, Payload& out) {
    // -1 stands for "none", and the root, id 0, keeps it in all three. With children 5, 7, 9, node
    // 7 gets previous 5 and next 9, while node 9 gets previous 7 and next -1.
    std::int32_t parent = -1;
    std::int32_t prev = -1;
    std::int32_t next = -1;
    if (id != 0) {
        parent = node.parent;
        const MirrorNode* p = mirror.get(node.parent);
        const MirrorBody::Group* g = p ? p->body.group() : nullptr;
        if (g != nullptr) {
            const auto& c = g->children;
            const auto it = std::find(c.begin(), c.end(), id);
            if (it != c.end()) {
                if (it != c.begin()) prev = *(it - 1);
                if (it + 1 != c.end()) next = *(it + 1);
            }
        }
    }
    out.push_back(int_value(id));
    out.push_back(int_value(parent));
    out.push_back(int_value(prev));
    out.push_back(int_value(next));
}

// The error of a query on an id that is not a group, or nothing.
std::optional<std::string> group_error(const TreeMirror& mirror, std::int32_t id) {
    // The callers dereference the node and its group without further checks, so they rely on both
    // tests here.
    const MirrorNode* n = mirror.get(id);
    if (n == nullptr) return "group " + std::to_string(id) + " not found";
    if (!n->body.is_group()) return "node " + std::to_string(id) + " is not a group";
    return std::nullopt;
}

}  // namespace

// A known node gives its id, parent, previous and next, then 1 for a group or 0 for a synth, then
// the fields of that kind.
CmdTranslator::Payload CmdTranslator::node_info(std::int32_t id) const {
    Payload out;
    const MirrorNode* node = mirror_.get(id);
    if (node == nullptr) {
        // The fifth value is -1 where a known node has 1 or 0, which marks the id as unknown.
        out = {int_value(id), int_value(-1), int_value(-1), int_value(-1), int_value(-1)};
        return out;
    }
    push_head(mirror_, id, *node, out);
    if (const MirrorBody::Group* g = node->body.group()) {
        out.push_back(int_value(1));
        out.push_back(int_value(g->children.empty() ? -1 : g->children.front()));
        out.push_back(int_value(g->children.empty() ? -1 : g->children.back()));
        out.push_back(string_value(name_or_empty(*g)));
    } else if (const MirrorBody::Synth* s = node->body.synth()) {
        out.push_back(int_value(0));
        out.push_back(string_value(s->def_name));
        synth_payload(id, true, out);
    }
    return out;
}

// Appends to `out` rather than returning a list, since node_info and query_children put these
// values after fields of their own. An id that is not a synth adds nothing.
void CmdTranslator::synth_payload(std::int32_t id, bool details, Payload& out) const {
    const MirrorNode* node = mirror_.get(id);
    const MirrorBody::Synth* s = node ? node->body.synth() : nullptr;
    if (s == nullptr) return;
    const NodeDef* def = node_def(id);

    // One count and two values per control; with details also a map count, three values per map
    // and two bus lists. Four controls and two maps take 18.
    out.reserve(out.size() + 1 + 2 * s->controls.size() + (details ? 3 + 3 * s->maps.size() : 0));
    out.push_back(count_value(s->controls.size()));
    for (std::size_t i = 0; i < s->controls.size(); ++i) {
        out.push_back(control_label(def, i));
        out.push_back(float_value(s->controls[i]));
    }
    if (!details) return;

    out.push_back(count_value(s->maps.size()));
    for (const BusMap& m : s->maps) {
        out.push_back(count_value(m.control));
        out.push_back(int_value(m.bus));
        out.push_back(int_value(m.audio ? 1 : 0));
    }
    const node::BusUsage usage = mirror_.usage_of(id);
    out.push_back(string_value(queries::bus_list(usage.reads)));
    out.push_back(string_value(queries::bus_list(usage.writes)));
}

// The head is the level, the group, its child count and its name, and the children's entries
// follow. The level is echoed because it decides which fields a synth's entry carries.
Result<CmdTranslator::Payload> CmdTranslator::query_tree(std::int32_t group, std::int32_t level) const {
    if (auto err = group_error(mirror_, group)) return error(std::move(*err));
    const MirrorBody::Group& g = *mirror_.get(group)->body.group();
    Payload out;
    out.push_back(int_value(level));
    out.push_back(int_value(group));
    out.push_back(count_value(g.children.size()));
    out.push_back(string_value(name_or_empty(g)));
    query_children(group, level, out);
    // Charged at the end because the size of the answer is known only after the walk.
    mirror_.charge(out.size());
    return out;
}

void CmdTranslator::query_children(std::int32_t group, std::int32_t level, Payload& out) const {
    const MirrorNode* top = mirror_.get(group);
    if (top == nullptr || !top->body.is_group()) return;

    // Depth first: a child group's entry is followed at once by its subtree's.
    // The mirror is not changed during the walk, so the child lists stay put.
    struct Frame {
        // A group in progress: its child list and the index of the next child to visit, from which
        // the walk resumes once a child group's subtree is done.
        const ChildList* children;
        std::size_t next;
    };
    // A group that holds group 2, with synth 3 inside it, and then synth 4 comes out in the order
    // 2, 3, 4.
    std::vector<Frame> stack{{&top->body.group()->children, 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.children->size()) {
            stack.pop_back();
            continue;
        }
        // The index moves on before the child is handled, because pushing a frame below may
        // reallocate the stack and leave f dangling.
        const std::int32_t child = (*f.children)[f.next++];
        const MirrorNode* n = mirror_.get(child);
        if (n == nullptr) continue;  // the mirror's invariants rule this out
        out.push_back(int_value(child));
        if (const MirrorBody::Group* g = n->body.group()) {
            out.push_back(count_value(g->children.size()));
            out.push_back(string_value(name_or_empty(*g)));
            stack.push_back({&g->children, 0});  // invalidates f
        } else if (const MirrorBody::Synth* s = n->body.synth()) {
            // Sits where a group has its child count, which is never negative, so a reader can
            // tell the two kinds apart.
            out.push_back(int_value(-1));
            out.push_back(string_value(s->def_name));
            // At level 0 or below a synth is just its id, -1 and its definition name. Level 1 adds
            // the controls, and higher levels add the bus maps and bus lists too.
            if (level >= 1) synth_payload(child, level != 1, out);
        }
    }
}

// Describes the group and its direct children; a child group gets one line and is not entered. A
// synth's line reads like "1000 beep  reads -  writes 0", indented by two spaces.
Result<std::string> CmdTranslator::dump_graph(std::int32_t group) const {
    if (auto err = group_error(mirror_, group)) return error(std::move(*err));
    const MirrorBody::Group& g = *mirror_.get(group)->body.group();

    std::string text = "group " + std::to_string(group) + name_part(g) + " (" +
                       (g.auto_sort ? "auto" : "manual") + (g.parallel ? ", parallel" : "") + ")\n";
    mirror_.charge(g.children.size());
    for (std::int32_t child : g.children) {
        const MirrorNode* n = mirror_.get(child);
        if (n == nullptr) continue;
        std::string kind;
        if (const MirrorBody::Group* cg = n->body.group()) {
            kind = "group" + name_part(*cg) + (cg->auto_sort ? " (auto)" : "");
        } else if (const MirrorBody::Synth* s = n->body.synth()) {
            kind = s->def_name;
        }
        const node::BusUsage usage = mirror_.usage_of(child);
        text += "  " + std::to_string(child) + " " + kind + "  reads " + queries::bus_list(usage.reads) +
                "  writes " + queries::bus_list(usage.writes) + (usage.opaque ? "  dynamic" : "") + "\n";
    }
    return text;
}

// Gives four values for each occupied slot. Empty slots are skipped, so the slot number is sent
// along, as the position in the list does not reveal it.
CmdTranslator::Payload CmdTranslator::buffer_list() const {
    Payload out;
    for (std::size_t slot = 0; slot < buffers_.size(); ++slot) {
        const dsp::BufferRef& b = buffers_[slot];
        if (!b) continue;
        out.push_back(count_value(slot));
        out.push_back(count_value(b->frames));
        out.push_back(count_value(b->channels));
        out.push_back(float_value(static_cast<float>(b->sample_rate)));
    }
    return out;
}

// An empty request means every definition. Otherwise there is one payload per requested name, in
// the order asked, with repeats and unknown names included.
std::vector<CmdTranslator::Payload> CmdTranslator::def_info(std::span<const std::string> names) const {
    std::vector<Payload> out;
    if (!names.empty()) {
        out.reserve(names.size());
        for (const std::string& name : names) out.push_back(one_def_info(name));
        return out;
    }
    // Every table's names (synth, then Faust, then graph), in byte order.
    // std::string compares as unsigned bytes; the stable sort keeps a name
    // held by two tables listed twice.
    std::vector<std::string_view> all;
    // The views point at the map keys, which stay put because the tables are not changed here.
    all.reserve(synth_defs_.size() + faust_defs_.size() + graph_defs_.size());
    for (const auto& entry : synth_defs_) all.push_back(entry.first);
    for (const auto& entry : faust_defs_) all.push_back(entry.first);
    for (const auto& entry : graph_defs_) all.push_back(entry.first);
    std::stable_sort(all.begin(), all.end());
    out.reserve(all.size());
    for (std::string_view name : all) out.push_back(one_def_info(name));
    return out;
}

// Searches the synth, Faust and graph tables in that order and describes the first match that
// holds a definition. Each answer starts with the name, the kind and a count.
CmdTranslator::Payload CmdTranslator::one_def_info(std::string_view name) const {
    Payload out;
    if (auto it = synth_defs_.find(name); it != synth_defs_.end() && it->second) {
        const synthdef::SynthDef& def = *it->second;
        // Counts the names alone, where NodeDef takes the longer of the two lists, so a default
        // without a name is not listed.
        const std::size_t c = def.control_names.size();
        out.reserve(3 + 3 * c);
        out.push_back(string_value(std::string(name)));
        out.push_back(string_value("synth"));
        out.push_back(count_value(c));
        for (std::size_t i = 0; i < c; ++i) {
            out.push_back(string_value(def.control_names[i]));
            // The default and type lists may be shorter than the names, so both reads are bounded
            // and fall back to 0.0 and "kr".
            out.push_back(float_value(i < def.control_defaults.size() ? def.control_defaults[i] : 0.0f));
            const std::string_view rate =
                i < def.control_types.size() ? queries::rate_text(def.control_types[i]) : "kr";
            out.push_back(string_value(std::string(rate)));
        }
        return out;
    }
    if (auto it = faust_defs_.find(name); it != faust_defs_.end() && it->second) {
        const faust::FaustDef& def = *it->second;
        // Three head values, then six per parameter. The pseudo-controls "out" and "in", which
        // control_label does name, are not part of this list.
        out.reserve(3 + 6 * def.params.size());
        out.push_back(string_value(std::string(name)));
        out.push_back(string_value("faust"));
        out.push_back(count_value(def.params.size()));
        for (const synth::ParamSpec& p : def.params) {
            out.push_back(string_value(p.label));
            out.push_back(float_value(p.init));
            out.push_back(string_value("kr"));
            out.push_back(float_value(p.min));
            out.push_back(float_value(p.max));
            out.push_back(float_value(p.step));
        }
        return out;
    }
    if (auto it = graph_defs_.find(name); it != graph_defs_.end() && it->second) {
        const graphdef::GraphDefSpec& def = *it->second;
        out.push_back(string_value(std::string(name)));
        out.push_back(string_value("graph"));
        out.push_back(count_value(def.surface.size()));
        // The surface map is kept in byte order of the port names.
        for (const auto& [port, targets] : def.surface) {
            auto d = def.defaults.find(port);
            out.push_back(string_value(port));
            out.push_back(float_value(d == def.defaults.end() ? 0.0f : d->second));
            out.push_back(string_value("kr"));
            // The number of targets differs between ports, so it is sent ahead of them: a port
            // with two targets takes 4 + 2 x 4 = 12 values.
            out.push_back(count_value(targets.size()));
            for (const graphdef::SurfaceTarget& t : targets) {
                out.push_back(count_value(t.member));
                out.push_back(string_value(t.control));
                out.push_back(float_value(t.mul));
                out.push_back(float_value(t.add));
            }
        }
        return out;
    }
    // An unknown name still gets a three-value head with a count of 0, so def_info returns one
    // payload for each name.
    out = {string_value(std::string(name)), string_value(std::string()), int_value(0)};
    return out;
}

}  // namespace tarnweave::translate
