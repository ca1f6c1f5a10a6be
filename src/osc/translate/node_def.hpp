// The definition behind one running synth: a synth definition or a Faust
// definition, held by shared reference so that it outlives its removal from
// the definition tables for as long as synths made from it run.
//
// Control numbering:
// - UGen: the definition's controls in declared order.
// - Faust: the parameters in order, then the pseudo-controls "out" (index n,
//   the first output bus) and "in" (n + 1, the first input bus), n being the
//   parameter count; a parameter named "out" or "in" wins over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/faust/faust_def.hpp"
#include "src/osc/translate/usage.hpp"
#include "src/synthdef/synthdef.hpp"

namespace tarnweave::translate {

class NodeDef {
  public:
    struct UGen {
        synthdef::SynthDefRef def;
    };
    struct Faust {
        faust::FaustDefRef def;
    };
    using Variant = std::variant<UGen, Faust>;

    NodeDef(UGen u) : v_(std::move(u)) {}
    NodeDef(Faust f) : v_(std::move(f)) {}
    NodeDef(synthdef::SynthDefRef def) : v_(UGen{std::move(def)}) {}
    NodeDef(faust::FaustDefRef def) : v_(Faust{std::move(def)}) {}

    [[nodiscard]] const Variant& variant() const noexcept { return v_; }
    [[nodiscard]] bool is_ugen() const noexcept { return v_.index() == 0; }
    [[nodiscard]] bool is_faust() const noexcept { return v_.index() == 1; }
    // The shared definition of the matching variant, null for the other one.
    [[nodiscard]] const synthdef::SynthDefRef* synth_def() const noexcept {
        const UGen* u = std::get_if<UGen>(&v_);
        return u ? &u->def : nullptr;
    }
    [[nodiscard]] const faust::FaustDefRef* faust_def() const noexcept {
        const Faust* f = std::get_if<Faust>(&v_);
        return f ? &f->def : nullptr;
    }

    // The definition's name.
    [[nodiscard]] const std::string& name() const noexcept;
    // Number of control indices: the declared controls, or parameters + 2.
    [[nodiscard]] std::size_t control_count() const noexcept;

    [[nodiscard]] std::optional<std::uint32_t> control_index(std::string_view name) const;
    // A fresh list of the initial control values: the declared defaults, or
    // each parameter's init followed by 0.0 for "out" and 0.0 for "in".
    [[nodiscard]] std::vector<float> control_defaults() const;
    // Bus usage of a synth of this definition with these control values, and
    // the controls whose values select buses. `audio_buses` is the engine's
    // audio-bus count, to which the bus UGens clamp their index.
    [[nodiscard]] UsageAnalysis usage(std::span<const float> controls, std::size_t audio_buses) const;

  private:
    Variant v_;
};

}  // namespace tarnweave::translate
