// A compiled Faust definition: its parameters (the interface widgets that
// carry a value, in interface order), its bus counts and the libfaust factory
// that makes its instances. Never changed once probed; shared by reference
// count between the translator's table and every synth made from it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/faust/lib.hpp"

namespace tarnweave::synth {

// One parameter of a Faust program; buttons and checkboxes have min 0, max 1, step 1.
struct ParamSpec {
    std::string label;
    float init = 0.0f;
    float min = 0.0f;
    float max = 1.0f;
    float step = 0.0f;
};

}  // namespace tarnweave::synth

namespace tarnweave::faust {

// The most audio inputs, and outputs, a definition may have.
inline constexpr std::size_t kMaxBuses = 128;

// The sample rate a definition's class tables (the tables generated code
// computes once for all instances) were last computed at, 0 for none; kept
// beside the definition, which is otherwise never changed. Copied as a value.
class ClassRate {
  public:
    ClassRate() = default;
    ClassRate(const ClassRate& o) noexcept : rate_(o.get()) {}
    ClassRate& operator=(const ClassRate& o) noexcept {
        set(o.get());
        return *this;
    }
    [[nodiscard]] int get() const noexcept { return rate_.load(std::memory_order_acquire); }
    void set(int rate) const noexcept { rate_.store(rate, std::memory_order_release); }

  private:
    mutable std::atomic<int> rate_{0};
};

struct FaustDef {
    std::string name;
    std::vector<synth::ParamSpec> params;
    std::size_t inputs = 0;   // at most 128
    std::size_t outputs = 0;  // at most 128
    FaustFactory factory;     // empty only in definitions built by hand
    // The bytes one instance takes, counted with the delay lines of all
    // synths while the instance lives (instance_bytes_declared).
    std::size_t instance_bytes = 0;
    // Whether computing the class tables draws random numbers: then every
    // synth computes them again from its own generator, as it always has.
    bool class_draws = true;
    // The rate the class tables hold now when computing them draws nothing:
    // a synth at that rate need not compute them again.
    ClassRate class_rate;

    // Instantiates the factory once at 48000 Hz, walks its interface and
    // reads its bus counts; learns whether the class tables draw random
    // numbers, and when not, holds them at 48000 Hz (class_rate). Consumes
    // the factory; on failure it is deleted.
    // What the code calls from the host is checked before (foreign.hpp), in
    // the compile helper, on the code the factory is made from.
    static Result<FaustDef> probe(FaustFactory factory);

    // A parameter label first, else "out" = n and "in" = n + 1 (n parameters).
    [[nodiscard]] std::optional<std::uint32_t> control_index(std::string_view name) const {
        for (std::size_t i = 0; i < params.size(); ++i)
            if (params[i].label == name) return static_cast<std::uint32_t>(i);
        if (name == "out") return static_cast<std::uint32_t>(params.size());
        if (name == "in") return static_cast<std::uint32_t>(params.size() + 1);
        return std::nullopt;
    }
};

using FaustDefRef = std::shared_ptr<const FaustDef>;

}  // namespace tarnweave::faust
