// Graph definitions: a small patch of member synths wired through private
// buses, with a control surface of named ports.
//
// A definition arrives as a JSON document (through "/def_send" "graph", the
// data directory at start, or a score) and is read here with the shared JSON
// reader, then checked by `GraphDefSpec::validate`. It names its member
// definitions but does not look them up: that happens when an instance or a
// voice is made, so a definition may arrive before the synth definitions it
// uses. The translator keeps each accepted definition by shared reference;
// running instances hold the one they were made from.
//
// Document shape (every record may also be written as an array of its values
// in key order; unknown keys are ignored at every level; a record key given
// twice is an error, a map key given twice keeps the later value):
//   {"name": text, "buses": [GraphBus], "members": [GraphMember],
//    "surface": {port: [SurfaceTarget]}, "defaults": {port: number}}
//   GraphBus      {"name": text, "rate": "audio" | "control", "channels": n}
//   GraphMember   {"def": text, "controls": {control: number | text},
//                  "maps": {control: bus name}, "voice": bool}
//   SurfaceTarget {"member": n, "control": text, "mul": number, "add": number}
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace tarnweave::graphdef {

// The pool a private bus comes from.
enum class BusRate : std::uint8_t { Audio, Control };

struct GraphBus {
    std::string name;
    BusRate rate = BusRate::Audio;
    std::uint64_t channels = 1;  // 0 reserves one bus, like 1

    // The number of consecutive bus numbers the bus takes.
    [[nodiscard]] std::uint64_t count() const noexcept { return channels == 0 ? 1 : channels; }
    friend bool operator==(const GraphBus&, const GraphBus&) = default;
};

// A member control's starting value: a number, or a text that is either the
// exact word "OUT" (bus 0) or the name of one of the definition's buses (its
// first bus number in the instance).
using ControlValue = std::variant<float, std::string>;

inline constexpr std::string_view kOutBus = "OUT";

struct GraphMember {
    std::string def;  // a synth or Faust definition, looked up per instance
    std::map<std::string, ControlValue, std::less<>> controls;
    std::map<std::string, std::string, std::less<>> maps;  // control -> bus name (a control bus read)
    bool voice = false;                                    // made once per voice, not per instance

    friend bool operator==(const GraphMember&, const GraphMember&) = default;
};

// One control a port reaches: value x sets it to x * mul + add, one float
// multiplication followed by one float addition.
struct SurfaceTarget {
    std::uint64_t member = 0;
    std::string control;
    float mul = 1.0f;
    float add = 0.0f;

    friend bool operator==(const SurfaceTarget&, const SurfaceTarget&) = default;
};

struct GraphDefSpec {
    std::string name;
    std::vector<GraphBus> buses;
    std::vector<GraphMember> members;
    // Maps are kept sorted by key: every walk over them (validation, default
    // values, port resolution, queries) goes in byte order of the keys.
    std::map<std::string, std::vector<SurfaceTarget>, std::less<>> surface;
    std::map<std::string, float, std::less<>> defaults;

    // The first rule the definition breaks, as the text a client gets.
    [[nodiscard]] Status validate() const;
    // A port whose first target is a per-voice member; false for an unknown
    // port or one without targets. Asked of validated definitions only, where
    // a port's targets are all shared or all per-voice.
    [[nodiscard]] bool is_voice_port(std::string_view port) const;
    [[nodiscard]] bool has_voice_members() const noexcept;

    friend bool operator==(const GraphDefSpec&, const GraphDefSpec&) = default;
};

using GraphDefRef = std::shared_ptr<const GraphDefSpec>;

// Reads one document holding a graph definition. Errors are the JSON
// reader's texts ("missing field `members` at line 1 column 14"), without
// the "invalid JSON: " the translator puts in front of them.
Result<GraphDefSpec> read_graphdef(std::string_view json);

}  // namespace tarnweave::graphdef
