// The 15 family tables of the UGen registry, and the helpers their rows are
// written with.
//
// Each table is defined in its family's file (src/dsp/<family>.cpp) beside
// the classes its constructors build. The sizes below are part of the
// declaration, so a table that gains or loses a row no longer compiles, and
// registry::families() can take the tables' addresses and sizes as constants
// (no dynamic initialisation, no order-of-initialisation question).
//
// Naming: inside a table's namespace (registry::<family>), the registry's own
// family namespaces hide UGen namespaces of the same name (dsp::osc,
// dsp::noise, dsp::delay, ...), so a row names its constructor with the full
// path, e.g. `&dsp::noise::WhiteNoise::build`, not `&noise::WhiteNoise::build`.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "src/dsp/registry.hpp"

namespace tarnweave::dsp::registry {

namespace osc {
extern const std::array<UGenDescriptor, 10> UGENS;
}
namespace filter {
extern const std::array<UGenDescriptor, 12> UGENS;
}
namespace delay {
extern const std::array<UGenDescriptor, 9> UGENS;
}
namespace arith {
extern const std::array<UGenDescriptor, 9> UGENS;
}
namespace io {
extern const std::array<UGenDescriptor, 5> UGENS;
}
namespace buf {
extern const std::array<UGenDescriptor, 11> UGENS;
}
namespace disk {
extern const std::array<UGenDescriptor, 4> UGENS;
}
namespace lag {
extern const std::array<UGenDescriptor, 2> UGENS;
}
namespace env {
extern const std::array<UGenDescriptor, 3> UGENS;
}
namespace noise {
extern const std::array<UGenDescriptor, 11> UGENS;
}
namespace pan {
extern const std::array<UGenDescriptor, 11> UGENS;
}
namespace trig {
extern const std::array<UGenDescriptor, 23> UGENS;
}
namespace demand {
extern const std::array<UGenDescriptor, 16> UGENS;
}
namespace reply {
extern const std::array<UGenDescriptor, 3> UGENS;
}
namespace spectral {
extern const std::array<UGenDescriptor, 18> UGENS;
}

// ---- row helpers --------------------------------------------------------------

namespace rows {

// An entry that needs exactly n inputs: its listed inputs, no more, no fewer.
constexpr Arity exact(std::uint8_t n) {
    return Arity{false, n};
}
// An entry that takes any number of inputs; the listed ones lead. Always n = 0.
constexpr Arity variadic() {
    return Arity{true, 0};
}

inline constexpr RateSet kAr = rates({UGenRate::Ar});
inline constexpr RateSet kKr = rates({UGenRate::Kr});
inline constexpr RateSet kIr = rates({UGenRate::Ir});
inline constexpr RateSet kDr = rates({UGenRate::Dr});
inline constexpr RateSet kKrAr = rates({UGenRate::Kr, UGenRate::Ar});
inline constexpr RateSet kIrKr = rates({UGenRate::Ir, UGenRate::Kr});
inline constexpr RateSet kIrKrAr = rates({UGenRate::Ir, UGenRate::Kr, UGenRate::Ar});

// Checked at compile time on every table: an exact arity counts the listed
// inputs, a variadic one carries 0, every entry has a name and at least one
// rate, and its default rate is one of them.
constexpr bool well_formed(std::span<const UGenDescriptor> table) {
    for (const UGenDescriptor& d : table) {
        if (d.name.empty() || d.rates == 0 || !allows(d.rates, d.default_rate)) return false;
        if (d.arity.variadic ? d.arity.n != 0 : d.arity.n != d.inputs.size()) return false;
        for (const InputDescriptor& in : d.inputs)
            if (in.name.empty()) return false;
    }
    return true;
}

}  // namespace rows

}  // namespace tarnweave::dsp::registry
