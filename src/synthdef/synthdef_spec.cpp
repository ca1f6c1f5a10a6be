/*
 * Reads a definition document from JSON into a SynthDefSpec, and defines when two inputs or two
 * expression tokens are equal. Reading goes top down: read_synthdef hands each list element to
 * read_control or read_ugen, which go on to inputs and expression tokens, all drawing on one
 * Reader. Each level appends an empty element and fills it in place, and the first error ends the
 * reading. Only the form of the document is checked here; index ranges, rates and names of kinds
 * are left to the compiler.
 */
#include "src/synthdef/synthdef_spec.hpp"

#include <array>
#include <cstring>

#include "core/json.hpp"

namespace tarnweave::synthdef {

// Constants are equal when their bits are: a NaN equals the same NaN, while 0.0 and -0.0 differ.
// The field the kind does not use is ignored, so a stale index on a constant makes no difference.
bool operator==(const InputSpec& a, const InputSpec& b) noexcept {
    if (a.kind != b.kind) return false;
    if (a.kind == InputSpec::Kind::Const) {
        std::uint32_t x, y;
        std::memcpy(&x, &a.value, sizeof x);
        std::memcpy(&y, &b.value, sizeof y);
        return x == y;
    }
    return a.index == b.index;
}

// Unlike constant inputs, numbers here compare by value: 0.0 equals -0.0, and a NaN token does not
// equal even itself.
bool operator==(const PvTokenSpec& a, const PvTokenSpec& b) noexcept {
    if (a.kind != b.kind) return false;
    return a.kind == PvTokenSpec::Kind::Word ? a.word == b.word : a.number == b.number;
}

namespace {

using json::Field;
using json::read_into;
using json::Reader;
using json::Shape;

// The order matters: read_synthdef picks the member by position in this table, 0 for name, 1 for
// controls and otherwise ugens.
constexpr std::array<Field, 3> kSynthDefFields{{{"name", true}, {"controls", false}, {"ugens", true}}};
constexpr Shape kSynthDefShape{"SynthDefSpec", kSynthDefFields};

// read_control switches on these positions, with lag_down as its default case, so a new field
// needs a case of its own there.
constexpr std::array<Field, 5> kControlFields{{
    {"name", true},
    {"default", true},
    {"rate", false},
    {"lag", false},
    {"lag_down", false},
}};
constexpr Shape kControlShape{"ControlSpec", kControlFields};

// Names the positions in kUGenFields, so both lists must keep the same order; a field inserted in
// one alone would send values to the wrong members.
enum UGenField : std::size_t {
    kKind,
    kInputs,
    kRate,
    kPath,
    kLoop,
    kFormat,
    kOp,
    kLabel,
    kFftSize,
    kHop,
    kWintype,
    kPartitions,
    kMaxDelay,
    kMagExpr,
    kPhaseExpr,
};
constexpr std::array<Field, 15> kUGenFields{{
    {"kind", true},
    {"inputs", false},
    {"rate", false},
    {"path", false},
    {"loop", false},
    {"format", false},
    {"op", false},
    {"label", false},
    {"fft_size", false},
    {"hop", false},
    {"wintype", false},
    {"partitions", false},
    {"max_delay", false},
    {"mag_expr", false},
    {"phase_expr", false},
}};
constexpr Shape kUGenShape{"UGenSpec", kUGenFields};

// read_input tells the forms apart by position: 0 is a constant, 1 a control and 2 a UGen.
constexpr std::array<std::string_view, 3> kInputForms{"const", "control", "ugen"};

// Stores `value` into an optional field: null leaves it absent.
template <class T, class ReadFn>
Status read_optional(Reader& r, std::optional<T>& out, ReadFn read) {
    // Null has to be tried first, since the value readers passed as `read` expect a real value.
    auto null = r.take_null();
    if (!null) return std::move(null).take_error();
    if (*null) {
        out.reset();
        return ok_status();
    }
    auto v = read(r);
    if (!v) return std::move(v).take_error();
    out = std::move(*v);
    return ok_status();
}

Result<std::string> string_of(Reader& r) {
    return r.read_string();
}
Result<float> f32_of(Reader& r) {
    return r.read_f32();
}
Result<std::size_t> usize_of(Reader& r) {
    return r.read_usize();
}
Result<std::int32_t> i32_of(Reader& r) {
    return r.read_i32();
}

Status read_input(Reader& r, InputSpec& out) {
    return r.read_enum(kInputForms, [&](Reader& r, std::size_t form, json::VariantForm how) -> Status {
        // Must succeed before the payload is read.
        if (auto st = r.newtype_variant(how); !st) return st;
        if (form == 0) {
            auto v = r.read_f32();
            if (!v) return std::move(v).take_error();
            out = InputSpec::constant(*v);
            return ok_status();
        }
        // The index is taken as it stands; whether such a control or earlier UGen exists is
        // decided in add_ugen.
        auto i = r.read_u32();
        if (!i) return std::move(i).take_error();
        out = form == 1 ? InputSpec::control(*i) : InputSpec::ugen(*i);
        return ok_status();
    });
}

// A token is a number or a string; anything else fits neither form.
Status read_pv_token(Reader& r, PvTokenSpec& out) {
    // Reads the whole value before looking at its type, because a token carries no tag that says
    // which form it has.
    auto v = r.read_value();
    if (!v) return std::move(v).take_error();
    if (v->is_number()) {
        out = PvTokenSpec::of_number(v->as_f32());
        return ok_status();
    }
    if (v->is_string()) {
        out = PvTokenSpec::of_word(v->as_string());
        return ok_status();
    }
    return r.no_variant_matched("PvTokenSpec");
}

Result<std::vector<PvTokenSpec>> read_pv_expr(Reader& r) {
    std::vector<PvTokenSpec> tokens;
    // A failed token leaves a half-filled element behind, but the list is local and is dropped
    // with the error.
    Status st = r.read_seq([&](Reader& r) { return read_pv_token(r, tokens.emplace_back()); });
    if (!st) return std::move(st).take_error();
    return tokens;
}

Status read_control(Reader& r, ControlSpec& c) {
    return r.read_struct(kControlShape, [&](Reader& r, std::size_t field) -> Status {
        switch (field) {
            case 0:
                return read_into(c.name, [&] { return r.read_string(); });
            case 1:
                return read_into(c.default_value, [&] { return r.read_f32(); });
            case 2:
                return read_optional(r, c.rate, string_of);
            case 3:
                return read_optional(r, c.lag, f32_of);
            default:
                return read_optional(r, c.lag_down, f32_of);
        }
    });
}

Status read_ugen(Reader& r, UGenSpec& u) {
    return r.read_struct(kUGenShape, [&](Reader& r, std::size_t field) -> Status {
        switch (static_cast<UGenField>(field)) {
            case kKind:
                return read_into(u.kind, [&] { return r.read_string(); });
            case kInputs:
                // Clearing first means the list holds just the elements of this field, whatever u
                // contained before.
                u.inputs.clear();
                return r.read_seq([&](Reader& r) { return read_input(r, u.inputs.emplace_back()); });
            case kRate:
                return read_optional(r, u.rate, string_of);
            case kPath:
                return read_optional(r, u.path, string_of);
            case kLoop:
                return read_into(u.loop, [&] { return r.read_bool(); });
            case kFormat:
                return read_optional(r, u.format, string_of);
            case kOp:
                return read_optional(r, u.op, string_of);
            case kLabel:
                return read_optional(r, u.label, string_of);
            case kFftSize:
                return read_optional(r, u.fft_size, usize_of);
            case kHop:
                return read_optional(r, u.hop, f32_of);
            case kWintype:
                return read_optional(r, u.wintype, i32_of);
            case kPartitions:
                return read_optional(r, u.partitions, usize_of);
            case kMaxDelay:
                return read_optional(r, u.max_delay, f32_of);
            case kMagExpr:
                return read_optional(r, u.mag_expr, read_pv_expr);
            case kPhaseExpr:
                return read_optional(r, u.phase_expr, read_pv_expr);
        }
        // Reached only for a number that is no UGenField; each enumerator returns from the switch.
        return ok_status();
    });
}

Status read_synthdef(Reader& r, SynthDefSpec& spec) {
    return r.read_struct(kSynthDefShape, [&](Reader& r, std::size_t field) -> Status {
        switch (field) {
            case 0:
                return read_into(spec.name, [&] { return r.read_string(); });
            case 1:
                spec.controls.clear();
                return r.read_seq([&](Reader& r) { return read_control(r, spec.controls.emplace_back()); });
            default:
                spec.ugens.clear();
                return r.read_seq([&](Reader& r) { return read_ugen(r, spec.ugens.emplace_back()); });
        }
    });
}

}  // namespace

// Hidden values select the reader's KindsOnly mode, so the choice covers reading errors as well as
// those of compile. On failure the partly filled spec is discarded.
Result<SynthDefSpec> read_synthdef_spec(std::string_view json, Values values) {
    SynthDefSpec spec;
    Status st = Reader::read_whole(
        json, [&](Reader& r) { return read_synthdef(r, spec); },
        values == Values::hidden ? Reader::Found::KindsOnly : Reader::Found::Values);
    if (!st) return std::move(st).take_error();
    return spec;
}

}  // namespace tarnweave::synthdef
