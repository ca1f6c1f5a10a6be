// A compiled synth definition: immutable, shared by reference count between
// the definition table and every synth made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/dsp/registry.hpp"

namespace tarnweave::synthdef {

enum class ControlType : std::uint8_t { Plain = 0, Trigger = 1, Scalar = 2 };

struct InputRef {
    enum class Tag : std::uint8_t { Constant = 0, Control = 1, UGen = 2 };
    Tag tag = Tag::Constant;
    std::size_t index = 0;
    friend bool operator==(const InputRef&, const InputRef&) = default;
};

struct UGenDef {
    dsp::UGenConfig config;
    std::optional<std::size_t> chain;
    std::optional<std::size_t> chain2;
    std::vector<InputRef> inputs;
    const dsp::UGenDescriptor* descriptor = nullptr;
    dsp::UGenRate rate = dsp::UGenRate::Ar;
};

// What a layer above works out once per definition instead of once per
// synth, made on first use. A copy of a definition starts without it: the
// copy may be changed before use.
class DerivedCache {
  public:
    DerivedCache() = default;
    DerivedCache(const DerivedCache&) noexcept {}
    DerivedCache& operator=(const DerivedCache&) noexcept {
        const std::lock_guard lock(mutex_);
        value_.reset();
        return *this;
    }

    // The T made from `args` by the first call; every call for one
    // definition must ask for the same type T.
    template <class T, class... Args>
    const T& get(const Args&... args) const {
        const std::lock_guard lock(mutex_);
        if (!value_) value_ = std::make_shared<const T>(args...);
        return *static_cast<const T*>(value_.get());
    }

  private:
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const void> value_;
};

struct SynthDef {
    std::string name;
    std::vector<std::string> control_names;
    std::vector<float> control_defaults;
    std::vector<ControlType> control_types;
    std::vector<float> constants;
    std::vector<UGenDef> ugens;
    std::vector<std::size_t> chain_sizes;
    std::size_t local_channels = 0;
    // The synth layer's plan of a synth of this definition.
    DerivedCache synth_plan;

    // Index of the first control with exactly this name.
    [[nodiscard]] std::optional<std::uint32_t> control_index(std::string_view name) const {
        for (std::size_t i = 0; i < control_names.size(); ++i)
            if (control_names[i] == name) return static_cast<std::uint32_t>(i);
        return std::nullopt;
    }
};

using SynthDefRef = std::shared_ptr<const SynthDef>;

}  // namespace tarnweave::synthdef
