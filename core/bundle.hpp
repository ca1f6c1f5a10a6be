// Instrument bundles: the manifest a client program declares for an
// instrument, the three questions it asks about one (is it well formed, what
// must be reserved for an instance, what does an instance become), and the
// answers as compact JSON.
//
// Nothing here talks to the server. Requests are JSON documents read by the
// strict reader of core/json: keys a record does not know are skipped, a
// record's key given twice fails, a record may also be written as an array
// of its fields in declared order, null stands for "no value" only where a
// field says so. A request that fails to read gives no answer at all; an
// error found in a request that did read is an `Error`, whose text the
// client sees.
//
// Resolution replaces placeholders in a template's widget tree and boot list:
// a whole string "@name" is the real id reserved for the symbol, "$name" the
// settled value of a parameter, and "@@..." or "$$..." the string without its
// first character. Widget ids of the template (counted from 1 inside the
// bundle's widget block) move to the instance's block at widget_base. Ids are
// OSC int32 values: a widget id outside the signed 32-bit range is refused,
// so two ids can never meet in their low 32 bits.
//
// Everything is a pure function of its arguments, safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarnweave::bundle {

// ---------------------------------------------------------------------------
// Manifest records

namespace format {

enum class BusRate : std::uint8_t { Audio, Control };
enum class ParamType : std::uint8_t { Float, Int, String, Bool };

std::string_view to_text(BusRate rate) noexcept;    // "audio", "control"
std::string_view to_text(ParamType type) noexcept;  // "float", "int", "string", "bool"

struct BusSpec {
    std::string name;
    BusRate rate = BusRate::Control;
    std::uint32_t channels = 1;

    friend bool operator==(const BusSpec&, const BusSpec&) = default;
};

struct ParamSpec {
    ParamType type = ParamType::Float;
    std::optional<json::Value> default_value;  // any JSON kind; compared with `type` only on resolution
    std::optional<double> min;
    std::optional<double> max;
};

}  // namespace format

using format::BusSpec;
using format::ParamType;

// Which list of a symbol table declares a name.
enum class Namespace : std::uint8_t { Nodes, Buses, Buffers };

struct SymbolTable {
    std::vector<std::string> nodes;
    std::vector<BusSpec> buses;
    std::vector<std::string> buffers;

    // The first list, in the order nodes, buses, buffers, that declares `name`.
    [[nodiscard]] std::optional<Namespace> namespace_of(std::string_view name) const;
};

struct Manifest {
    std::string name;
    std::string gui;
    std::vector<std::string> synthdefs;
    std::vector<std::string> graphdefs;
    std::uint64_t widgets = 0;  // width of the widget id block; 0 declares none
    SymbolTable symbols;
    std::map<std::string, format::ParamSpec> params;
    std::vector<std::string> presets;
    std::map<std::string, std::string> buffers;
    bool boot = false;
};

// The GUI widget tree and its root widget's id inside the widget block.
struct Template {
    std::int32_t id = 0;
    json::Value gui;
};

// Real ids reserved for one instance.
struct Allocation {
    std::int32_t widget_base = 0;
    std::map<std::string, std::int32_t> nodes;
    std::map<std::string, std::int32_t> buses;
    std::map<std::string, std::int32_t> buffers;
};

// ---------------------------------------------------------------------------
// Requests and answers

struct ParamInput {
    std::map<std::string, json::Value> attributes;  // values set for this instance (win)
    std::map<std::string, json::Value> preset;      // values of a chosen preset
};

struct ValidateRequest {
    Manifest manifest;
    Template templ;
    std::vector<json::Value> defs;  // definition documents, scanned for placeholders
};

struct ResolveRequest {
    Manifest manifest;
    Template templ;
    Allocation allocation;
    ParamInput params;
};

struct RequirementsRequest {
    Manifest manifest;
    std::optional<Template> templ;
};

struct Requirements {
    std::uint64_t widgets = 0;
    std::vector<std::string> nodes;
    std::vector<BusSpec> buses;
    std::vector<std::string> buffers;

    // {"widgets":N,"nodes":[...],"buses":[...],"buffers":[...]}
    [[nodiscard]] std::string to_json() const;
};

struct Resolved {
    std::int32_t def_id = 0;
    json::Value tree;  // an object
    std::vector<std::vector<json::Value>> boot;
    std::map<std::string, json::Value> params;

    // As one JSON value whose objects all list their members by key:
    // {"boot":[...],"def_id":N,"params":{...},"tree":{...}}.
    [[nodiscard]] json::Value to_value() const;
    [[nodiscard]] std::string to_json() const;
};

// Readers of whole request documents. The error text is the reader's
// diagnostic, which the C entry points drop.
Result<ValidateRequest> read_validate_request(std::string_view text);
Result<ResolveRequest> read_resolve_request(std::string_view text);
Result<RequirementsRequest> read_requirements_request(std::string_view text);

// Records on their own (for tests and callers that hold one document per record).
Result<Manifest> read_manifest(std::string_view text);
Result<Template> read_template(std::string_view text);
Result<Allocation> read_allocation(std::string_view text);
Result<BusSpec> read_bus_spec(std::string_view text);

// Compact JSON of bus specs: {"name":..,"rate":..,"channels":..}, all three
// members always; a list as [..,..].
void write_bus_spec(std::string& out, const BusSpec& bus);
void write_bus_specs(std::string& out, const std::vector<BusSpec>& buses);

// ---------------------------------------------------------------------------
// Errors

struct Error {
    enum class Kind : std::uint8_t {
        UnknownSymbol,        // name
        UnallocatedSymbol,    // name
        UnknownParam,         // name
        MissingValue,         // name
        WrongType,            // name, wanted, found
        OutOfRange,           // name, value, min, max
        WidgetBlockTooSmall,  // declared, needed
        DuplicateWidgetId,    // id
        AmbiguousSymbol,      // name
        DefPlaceholder,       // name: the whole offending string
        MalformedTemplate,    // name: the detail text
    };

    Kind kind = Kind::UnknownSymbol;
    std::string name;
    ParamType wanted = ParamType::Float;
    std::string found;  // description of the value found
    double value = 0.0;
    std::optional<double> min;
    std::optional<double> max;
    std::uint64_t declared = 0;
    std::uint64_t needed = 0;
    std::int64_t id = 0;

    static Error unknown_symbol(std::string name);
    static Error unallocated_symbol(std::string name);
    static Error unknown_param(std::string name);
    static Error missing_value(std::string name);
    static Error wrong_type(std::string name, ParamType wanted, const json::Value& found);
    static Error out_of_range(std::string name, double value, std::optional<double> min,
                              std::optional<double> max);
    static Error widget_block_too_small(std::uint64_t declared, std::uint64_t needed);
    static Error duplicate_widget_id(std::int64_t id);
    static Error ambiguous_symbol(std::string name);
    static Error def_placeholder(std::string text);
    static Error malformed_template(std::string detail);
    // An error of a kind that carries only a name (or text).
    static Error named(Kind kind, std::string name);

    // The text the client sees.
    [[nodiscard]] std::string fmt() const;
};

// A value or the first bundle error met.
template <class T>
class [[nodiscard]] Outcome {
  public:
    Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Outcome(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT: implicit by design

    [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    [[nodiscard]] const Error& error() const { return std::get<1>(v_); }
    Error take_error() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, Error> v_;
};

using Check = Outcome<std::monostate>;

// "the string \"...\"", "a number", "null", ...: how the wrong-type text
// names the value it found.
std::string describe(const json::Value& v);

// True for characters that text written with `describe` escapes as \u{hex}:
// neither printable nor a plain space, or extending the grapheme before them.
bool needs_unicode_escape(char32_t c) noexcept;

// ---------------------------------------------------------------------------
// Operations

Check validate_request(const ValidateRequest& request);
Check validate(const Manifest& manifest, const Template& templ);
Check check_def_payload(const json::Value& value);

Requirements requirements_request(const RequirementsRequest& request);
Requirements requirements_for(const Manifest& manifest, const Template* templ);

// Number of widget ids, counted from 1, that the template numbers: the root's
// id and every integer "id" of an object reached through "children" arrays,
// at least 1.
std::int64_t widget_span(const Template& templ);

Check check_symbol_namespaces(const SymbolTable& symbols);
Check check_widget_ids(const Template& templ);

Outcome<Resolved> resolve_request(const ResolveRequest& request);
Outcome<Resolved> resolve(const Manifest& manifest, const Template& templ, const Allocation& allocation,
                          const ParamInput& input);

// Placeholder classification of one whole string.
struct Hole {
    enum class Kind : std::uint8_t { Symbol, Param, Literal };
    Kind kind;
    std::string text;  // the name, or for a literal the string without its first character
};
std::optional<Hole> placeholder(std::string_view text);

// What substitution has at hand.
struct Context {
    const SymbolTable& symbols;
    const Allocation& allocation;
    const std::map<std::string, json::Value>& params;
};

Outcome<json::Value> coerce(const std::string& name, const format::ParamSpec& spec, const json::Value& raw);
Outcome<json::Value> substitute(const json::Value& value, const Context& ctx);
Outcome<std::vector<std::vector<json::Value>>> resolve_boot(const std::vector<json::Value>& entries,
                                                            const Context& ctx);
Outcome<json::Value> resolve_node(const json::Value& widget, std::int32_t id_offset, const Context& ctx);

// A JSON value as the bundle documents hold it: the members of every object
// ordered by key (bytes), a repeated key keeping its last value.
json::Value canonical(json::Value v);

}  // namespace tarnweave::bundle
