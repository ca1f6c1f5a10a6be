// The static registry of UGen kinds: 15 family tables of descriptors.
//
// Each family's table sits beside the classes it constructs, in
// src/dsp/<family>.cpp. Lookup scans the families in registry order and each
// table in entry order; nothing is registered at run time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "src/dsp/ugen.hpp"

namespace tarnweave::dsp {

struct Arity {
    bool variadic = false;
    std::uint8_t n = 0;  // exact input count (variadic entries carry 0)
};

struct InputDescriptor {
    std::string_view name;
    float default_value = 0.0f;
};

enum class OpFamily : std::uint8_t { Unary = 0, Binary = 1, None = 2 };
enum class BusAccess : std::uint8_t { None = 0, Read = 1, Write = 2, ReadWrite = 3 };
enum class SpectralRole : std::uint8_t { None = 0, Source = 1, Filter = 2, Filter2 = 3, Sink = 4 };
enum class UGenKind : std::uint8_t {
    Normal = 0,
    LocalIn = 1,
    LocalOut = 2,
    DemandDriver = 3,
    DoneQuery = 4,
    Spectral = 5
};

// Bit r set: rate r (UGenRate value) allowed.
using RateSet = std::uint8_t;
constexpr RateSet rates(std::initializer_list<UGenRate> list) {
    RateSet s = 0;
    for (UGenRate r : list) s = static_cast<RateSet>(s | (1u << static_cast<unsigned>(r)));
    return s;
}
constexpr bool allows(RateSet set, UGenRate r) {
    return (set >> static_cast<unsigned>(r)) & 1u;
}

using BuildFn = std::unique_ptr<UGen> (*)(const UGenConfig&, BuildCtx&);

// Renders one call of n UGens of one kind, each of its own synth, as n
// separate process calls would, bit for bit (interleaving their recurrences
// is what makes it worth it). ugens[k] was built by the entry's build
// function; inputs[k] and outs[k] are what its own call would get. Returns
// false, having touched nothing, when it does not take the call as given;
// the caller then makes the n calls itself.
using BatchFn = bool (*)(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                         const ProcessCtx& ctx) noexcept;

struct UGenDescriptor {
    Arity arity;
    std::string_view name;
    std::span<const InputDescriptor> inputs;
    RateSet rates = 0;
    // Every entry of the tables has one (a registry test holds them to it).
    BuildFn build = nullptr;
    bool needs_path = false;
    bool has_done_flag = false;
    OpFamily op_family = OpFamily::None;
    UGenRate default_rate = UGenRate::Ar;
    BusAccess bus_access = BusAccess::None;
    SpectralRole spectral_role = SpectralRole::None;
    UGenKind kind = UGenKind::Normal;
    BatchFn batch = nullptr;
};

namespace registry {

struct Family {
    std::string_view name;
    std::span<const UGenDescriptor> ugens;
};

// The 15 families in registry order.
std::span<const Family> families() noexcept;

// The first entry whose name equals `name` byte for byte, or null.
const UGenDescriptor* lookup(std::string_view name) noexcept;

// True when an entry's UGens read nothing but their inputs and their own
// state and write nothing but their output and their own state: no bus, no
// buffer, no file, nothing another synth sees. Such a UGen of one synth may
// run before or after any UGen of another synth with the same result.
bool is_private(const UGenDescriptor& d) noexcept;

// For entries whose "ar" UGens render the same floats and end in the same
// state whether frames [a, c) come in one call or in calls over [a, b) and
// [b, c), provided the inputs outside `frame_inputs` hold still within a call
// (constants and controls): bit i stands for input i, bit 31 for input 31
// and every later one, and an input in the set may change frame by frame.
// A UGen that can ask for a done action names the input that gives it: a
// pause takes effect from the synth's next call, so that input must be a
// constant other than a pause. Such a UGen needs no call boundary where
// nothing about its synth changes. Empty for every other entry.
struct SplitFree {
    std::uint32_t frame_inputs = 0;
    int done_input = -1;  // none
};
std::optional<SplitFree> split_free(const UGenDescriptor& d) noexcept;

}  // namespace registry

}  // namespace tarnweave::dsp
