// The synth definition document, as read from JSON, before compilation.
//
// A definition names itself, lists its controls and its UGen entries with
// their inputs and options. The reader checks only JSON types; what the values
// mean and which combinations are valid is the compiler's business. The
// records are plain values owning their strings and lists; the compiler takes
// a SynthDefSpec by value.
//
// Every record may be written as an object (keys in any order, unknown keys
// skipped, a known key twice refused, keys typed "or null" below taking null as
// absent) or as an array of its values in declared order with trailing
// optional values left off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarnweave::synthdef {

// One input of a UGen entry: {"const": number}, {"control": index} or
// {"ugen": index}. In memory a 32-bit tag and a 32-bit value.
struct InputSpec {
    enum class Kind : std::uint32_t { Const = 0, Control = 1, UGen = 2 };

    Kind kind = Kind::Const;
    union {
        float value = 0.0f;   // Kind::Const
        std::uint32_t index;  // Kind::Control, Kind::UGen
    };

    static InputSpec constant(float v) {
        InputSpec in;
        in.kind = Kind::Const;
        in.value = v;
        return in;
    }
    static InputSpec control(std::uint32_t i) {
        InputSpec in;
        in.kind = Kind::Control;
        in.index = i;
        return in;
    }
    static InputSpec ugen(std::uint32_t i) {
        InputSpec in;
        in.kind = Kind::UGen;
        in.index = i;
        return in;
    }

    // Constants compare by bits, so NaN equals itself and 0 differs from -0.
    friend bool operator==(const InputSpec& a, const InputSpec& b) noexcept;
};

// One token of a spectral expression: a JSON number or a JSON string (word).
struct PvTokenSpec {
    enum class Kind : std::uint8_t { Number, Word };

    Kind kind = Kind::Number;
    float number = 0.0f;  // Kind::Number
    std::string word;     // Kind::Word

    static PvTokenSpec of_number(float v) { return {Kind::Number, v, {}}; }
    static PvTokenSpec of_word(std::string w) { return {Kind::Word, 0.0f, std::move(w)}; }

    friend bool operator==(const PvTokenSpec& a, const PvTokenSpec& b) noexcept;
};

// One control. Array form: [name, default, rate, lag, lag_down].
struct ControlSpec {
    std::string name;                 // "name", required
    float default_value = 0.0f;       // "default", required (a C++ keyword, hence the suffix)
    std::optional<std::string> rate;  // "rate": "kr"/"control", "tr"/"trigger", "ir"/"scalar"
    std::optional<float> lag;         // "lag": seconds (the rise time when lag_down is given)
    std::optional<float> lag_down;    // "lag_down": fall time in seconds

    friend bool operator==(const ControlSpec&, const ControlSpec&) = default;
};

// One UGen entry. Array form: the 15 values in the order of the fields below.
struct UGenSpec {
    std::string kind;                                    // 0 "kind", required: registry name
    std::vector<InputSpec> inputs;                       // 1 "inputs" (null refused)
    std::optional<std::string> rate;                     // 2 "rate": "ir", "kr", "ar" or "dr"
    std::optional<std::string> path;                     // 3 "path": DiskIn, DiskOut
    bool loop = false;                                   // 4 "loop" (null refused): DiskIn
    std::optional<std::string> format;                   // 5 "format": DiskOut sample format
    std::optional<std::string> op;                       // 6 "op": operator name
    std::optional<std::string> label;                    // 7 "label": SendReply address, Poll label
    std::optional<std::size_t> fft_size;                 // 8 "fft_size": integer >= 0
    std::optional<float> hop;                            // 9 "hop"
    std::optional<std::int32_t> wintype;                 // 10 "wintype": 32-bit signed integer
    std::optional<std::size_t> partitions;               // 11 "partitions": integer >= 0
    std::optional<float> max_delay;                      // 12 "max_delay": seconds
    std::optional<std::vector<PvTokenSpec>> mag_expr;    // 13 "mag_expr"
    std::optional<std::vector<PvTokenSpec>> phase_expr;  // 14 "phase_expr"

    friend bool operator==(const UGenSpec&, const UGenSpec&) = default;
};

// The whole document. Array form: [name, controls, ugens].
struct SynthDefSpec {
    std::string name;                   // "name", required
    std::vector<ControlSpec> controls;  // "controls" (null refused): control i is element i
    std::vector<UGenSpec> ugens;        // "ugens", required: UGen i is element i

    friend bool operator==(const SynthDefSpec&, const SynthDefSpec&) = default;
};

// What failure texts show of the names and values a definition holds: all
// of them, or none, for a definition read from a file a client named by
// path (the client may not be allowed to read that file, and a failure text
// must not hand its contents out). The position of the fault (line and
// column, "ugens[3]") and its kind ("expected a string", "unknown kind") are
// given either way.
enum class Values : std::uint8_t { shown, hidden };

// Reads the bytes of one UTF-8 JSON text. Only whitespace may follow the
// document. Errors are the JSON reader's texts with " at line {} column {}".
Result<SynthDefSpec> read_synthdef_spec(std::string_view json, Values values = Values::shown);

}  // namespace tarnweave::synthdef
