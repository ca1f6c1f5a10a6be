/*
 * Turns a JSON document into a GraphDefSpec and checks the rules between its parts. Each record
 * type has a table of fields and a reader that switches on a field's position in that table;
 * read_spec starts the nested readers, which fill elements already placed in the spec. Reading
 * settles shape and types only. Whether the buses, members and ports referred to exist is decided
 * by validate, a separate call on the finished spec.
 */
#include "src/osc/graphdef/graphdef.hpp"

#include <array>
#include <set>
#include <utility>

#include "core/json.hpp"

namespace tarnweave::graphdef {

namespace {

using json::Field;
using json::read_into;
using json::Reader;
using json::Shape;

// The position of an entry is the case number in read_spec, and also its place when the record is
// written as an array, so reordering changes both. The flag marks a field that must be present.
constexpr std::array<Field, 5> kGraphDefFields{{
    {"name", true},
    {"buses", false},
    {"members", true},
    {"surface", false},
    {"defaults", false},
}};
constexpr Shape kGraphDefShape{"GraphDefSpec", kGraphDefFields};

constexpr std::array<Field, 3> kBusFields{{{"name", true}, {"rate", false}, {"channels", false}}};
constexpr Shape kBusShape{"GraphBus", kBusFields};

constexpr std::array<Field, 4> kMemberFields{{
    {"def", true},
    {"controls", false},
    {"maps", false},
    {"voice", false},
}};
constexpr Shape kMemberShape{"GraphMember", kMemberFields};

// Without "mul" and "add" the struct's 1 and 0 stay, so a port value of 0.5 reaches the control as
// 0.5.
constexpr std::array<Field, 4> kTargetFields{{
    {"member", true},
    {"control", true},
    {"mul", false},
    {"add", false},
}};
constexpr Shape kTargetShape{"SurfaceTarget", kTargetFields};

// The order is what read_rate relies on: variant 0 is audio, the other one control.
constexpr std::array<std::string_view, 2> kRates{"audio", "control"};

// An object used as a map: a repeated key keeps its later value.
template <class Map, class ReadValue>
Status read_object_map(Reader& r, Map& out, ReadValue read_value) {
    // Shared by both callbacks: the key reader fills it, the value reader moves it into the map,
    // and the next entry fills it again.
    std::string key;
    return r.read_map([&](Reader& kr) -> Status { return read_into(key, [&] { return kr.read_key(); }); },
                      [&](Reader& vr) -> Status {
                          // Fresh for each entry, so a repeated key replaces and does not append:
                          // a port given first with targets A and then with B ends with B alone.
                          typename Map::mapped_type value{};
                          if (Status st = read_value(vr, value); !st) return st;
                          out.insert_or_assign(std::move(key), std::move(value));
                          return ok_status();
                      });
}

Status read_rate(Reader& r, BusRate& out) {
    return r.read_enum(kRates, [&](Reader& vr, std::size_t variant, json::VariantForm form) -> Status {
        out = variant == 0 ? BusRate::Audio : BusRate::Control;
        return vr.unit_variant(form);
    });
}

Status read_bus(Reader& r, GraphBus& b) {
    return r.read_struct(kBusShape, [&](Reader& fr, std::size_t field) -> Status {
        switch (field) {
            case 0:
                return read_into(b.name, [&] { return fr.read_string(); });
            case 1:
                return read_rate(fr, b.rate);
            // The last field, index 2. A field added to the table needs its own case, or it would
            // be read as channels.
            default:
                return read_into(b.channels, [&] { return fr.read_u64(); });
        }
    });
}

// The number form is tried first; anything but a number or a text fits no form.
Status read_control_value(Reader& r, ControlValue& out) {
    auto v = r.read_value();
    if (!v) return std::move(v).take_error();
    if (v->is_number()) {
        out = v->as_f32();
        return ok_status();
    }
    if (v->is_string()) {
        // Any text is accepted here; validate decides whether it is "OUT" or a declared bus.
        out = v->as_string();
        return ok_status();
    }
    return r.no_variant_matched("ControlValue");
}

Status read_member(Reader& r, GraphMember& m) {
    return r.read_struct(kMemberShape, [&](Reader& fr, std::size_t field) -> Status {
        switch (field) {
            case 0:
                return read_into(m.def, [&] { return fr.read_string(); });
            case 1:
                // read_object_map only adds or overwrites entries, so the map is emptied first to
                // hold just what the document gives.
                m.controls.clear();
                return read_object_map(fr, m.controls, read_control_value);
            case 2:
                m.maps.clear();
                return read_object_map(fr, m.maps, [](Reader& vr, std::string& bus) -> Status {
                    return read_into(bus, [&] { return vr.read_string(); });
                });
            default:
                return read_into(m.voice, [&] { return fr.read_bool(); });
        }
    });
}

Status read_target(Reader& r, SurfaceTarget& t) {
    return r.read_struct(kTargetShape, [&](Reader& fr, std::size_t field) -> Status {
        switch (field) {
            case 0:
                return read_into(t.member, [&] { return fr.read_u64(); });
            case 1:
                return read_into(t.control, [&] { return fr.read_string(); });
            case 2:
                return read_into(t.mul, [&] { return fr.read_f32(); });
            default:
                return read_into(t.add, [&] { return fr.read_f32(); });
        }
    });
}

Status read_spec(Reader& r, GraphDefSpec& g) {
    return r.read_struct(kGraphDefShape, [&](Reader& fr, std::size_t field) -> Status {
        switch (field) {
            case 0:
                return read_into(g.name, [&] { return fr.read_string(); });
            case 1:
                g.buses.clear();
                // The bus is appended before it is read, so a failure leaves a partly filled one
                // behind; read_graphdef then drops the whole spec.
                return fr.read_seq([&](Reader& er) { return read_bus(er, g.buses.emplace_back()); });
            case 2:
                g.members.clear();
                return fr.read_seq([&](Reader& er) { return read_member(er, g.members.emplace_back()); });
            case 3:
                g.surface.clear();
                return read_object_map(fr, g.surface, [](Reader& vr, std::vector<SurfaceTarget>& targets) {
                    return vr.read_seq([&](Reader& er) { return read_target(er, targets.emplace_back()); });
                });
            default:
                g.defaults.clear();
                return read_object_map(fr, g.defaults, [](Reader& vr, float& value) -> Status {
                    return read_into(value, [&] { return vr.read_f32(); });
                });
        }
    });
}

// The member is named by its position counted from 0, so the second one is reported as "member 1".
std::string unknown_bus(std::size_t member, std::string_view bus) {
    return "member " + std::to_string(member) + ": unknown internal bus '" + std::string(bus) + "'";
}

}  // namespace

// Success means a well-formed document only: the spec may still name unknown buses or members
// until validate has passed it.
Result<GraphDefSpec> read_graphdef(std::string_view json) {
    GraphDefSpec spec;
    Status st = Reader::read_whole(json, [&](Reader& r) { return read_spec(r, spec); });
    if (!st) return std::move(st).take_error();
    return spec;
}

// Stops at the first broken rule: the name, then members by position (controls before maps), then
// surface ports, then defaults.
Status GraphDefSpec::validate() const {
    if (name.empty()) return error("GraphDef needs a name");
    // Views into the names held by buses, which this const method leaves alone. Buses sharing a
    // name count once and are no error.
    std::set<std::string_view> bus_names;
    for (const GraphBus& b : buses) bus_names.insert(b.name);
    for (std::size_t i = 0; i < members.size(); ++i) {
        for (const auto& [control, value] : members[i].controls) {
            // Null for a number, which needs no check. The match is exact, so "out" passes only if
            // a bus has that name.
            const auto* text = std::get_if<std::string>(&value);
            if (text && *text != kOutBus && bus_names.count(*text) == 0) return error(unknown_bus(i, *text));
        }
        // A map reads a declared bus; "OUT" is no exception here.
        for (const auto& [control, bus] : members[i].maps) {
            if (bus_names.count(bus) == 0) return error(unknown_bus(i, bus));
        }
    }
    for (const auto& [port, targets] : surface) {
        // A port with no targets leaves both flags false and passes.
        bool shared = false;
        bool voice = false;
        for (const SurfaceTarget& t : targets) {
            // Must come before the member is indexed below: with two members, 0 and 1 pass and 2
            // is refused.
            if (t.member >= members.size()) {
                return error("surface port '" + port + "': member " + std::to_string(t.member) +
                             " out of range");
            }
            (members[t.member].voice ? voice : shared) = true;
        }
        // is_voice_port looks at the first target alone, which speaks for the whole port only
        // because mixtures are refused here.
        if (shared && voice) return error("surface port '" + port + "': mixes shared and per-voice members");
    }
    for (const auto& [port, value] : defaults) {
        if (surface.find(port) == surface.end())
            return error("default for unknown surface port '" + port + "'");
    }
    return ok_status();
}

bool GraphDefSpec::is_voice_port(std::string_view port) const {
    auto it = surface.find(port);
    // The test for an empty list has to precede front(), which needs at least one element.
    if (it == surface.end() || it->second.empty()) return false;
    const std::uint64_t m = it->second.front().member;
    // The range test keeps a member position that validate would refuse from being used as an
    // index; the answer is then false.
    return m < members.size() && members[m].voice;
}

bool GraphDefSpec::has_voice_members() const noexcept {
    for (const GraphMember& m : members)
        if (m.voice) return true;
    return false;
}

}  // namespace tarnweave::graphdef
