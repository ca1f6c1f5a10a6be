// The registry: the family tables in registry order, and lookup by name.
//
// Lookup is a linear scan over 147 entries, run only on the server thread
// when a definition is compiled; it keeps no index, so the tables stay the one
// source of truth and the first entry in registry order always wins.
#include "src/dsp/registry.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "src/dsp/registry_tables.hpp"

namespace tarnweave::dsp::registry {

namespace {

// Spans over the tables' storage: addresses and sizes are constants, so this
// list is ready before any dynamic initialisation runs.
constinit const std::array<Family, 15> kFamilies = {{
    {"osc", osc::UGENS},
    {"filter", filter::UGENS},
    {"delay", delay::UGENS},
    {"arith", arith::UGENS},
    {"io", io::UGENS},
    {"buf", buf::UGENS},
    {"disk", disk::UGENS},
    {"lag", lag::UGENS},
    {"env", env::UGENS},
    {"noise", noise::UGENS},
    {"pan", pan::UGENS},
    {"trig", trig::UGENS},
    {"demand", demand::UGENS},
    {"reply", reply::UGENS},
    {"spectral", spectral::UGENS},
}};

}  // namespace

std::span<const Family> families() noexcept {
    return kFamilies;
}

const UGenDescriptor* lookup(std::string_view name) noexcept {
    for (const Family& family : kFamilies)
        for (const UGenDescriptor& d : family.ugens)
            if (d.name == name) return &d;  // same length and same bytes
    return nullptr;
}

bool is_private(const UGenDescriptor& d) noexcept {
    const bool own_kind = d.kind == UGenKind::Normal || d.kind == UGenKind::DemandDriver;
    if (!own_kind || d.bus_access != BusAccess::None || d.needs_path) return false;
    // Families whose UGens keep to their own state (buffers, buses, files,
    // replies and spectral chains are all elsewhere). Demand streams and
    // their drivers pull only their own synth's streams; Dbufrd alone of
    // them reads a buffer.
    if (d.name == "Dbufrd") return false;
    constexpr std::string_view kPrivate[] = {"osc", "filter", "arith", "lag", "env", "noise", "pan", "trig", "demand"};
    for (const Family& family : kFamilies) {
        const std::span<const UGenDescriptor> rows = family.ugens;
        if (&d >= rows.data() && &d < rows.data() + rows.size())
            return std::find(std::begin(kPrivate), std::end(kPrivate), family.name) != std::end(kPrivate);
    }
    return false;
}

std::optional<SplitFree> split_free(const UGenDescriptor& d) noexcept {
    // Each of these steps its state frame by frame from inputs it reads
    // frame by frame or once per call, and nothing else: an oscillator's
    // phase, an envelope's stage and position, plain arithmetic, and an add
    // into the bus its first input names.
    struct Entry {
        std::string_view name;
        SplitFree rule;
    };
    constexpr Entry kSplitFree[] = {
        {"Sine", {~0u}}, {"Add", {~0u}},      {"Sub", {~0u}}, {"Mul", {~0u}},
        {"Div", {~0u}},  {"EnvGen", {0u, 4}}, {"Out", {~1u}},
    };
    // Names are unique across the tables (a registry test holds them to it).
    if (d.kind != UGenKind::Normal) return std::nullopt;
    for (const Entry& e : kSplitFree)
        if (d.name == e.name) return e.rule;
    return std::nullopt;
}

}  // namespace tarnweave::dsp::registry
