// Strict JSON: a streaming typed reader, a value tree and a writer.
//
// Every JSON document the system reads (synth and graph definitions, the boot
// list, "midi.json", Faust box and signal graphs, client requests) goes through
// `Reader`, which walks the bytes once, front to back, and stops at the first
// fault. Records are read by describing their shape (`Shape`: the record's
// name and its fields in declared order) and reading each field's value in a
// callback, so faults are met in document order whatever the record looks like.
//
// Error texts are a message followed by " at line {} column {}". Lines count
// from 1; the column is a byte count within the line and depends on where the
// fault was noticed:
//   - a fault noticed at a byte that was looked at but not taken ("expected
//     value", "trailing characters", an unexpected byte after a value, a wrong
//     bracket) reports that byte's own 1-based column;
//   - a fault noticed after taking bytes (a bad escape, an identifier that is
//     not null, true or false, a number out of range, a value of the wrong
//     type or out of range) reports the column of the last byte taken;
//   - a wrong type met at "[" or "{" reports the byte before the bracket;
//   - a fault found by a record's own rules ("missing field", "duplicate
//     field", "invalid length", "unknown variant", an untagged value that fits
//     no form) reports where the reader stood when the innermost enclosing
//     array, object or scalar read ended: after the closing bracket of the
//     record for a missing field, after the key (and any whitespace before
//     its colon) for a duplicate field.
// At the end of the text the column is the length of the last line ("EOF
// while parsing a value at line 1 column 0" for an empty text).
//
// Arrays and objects that the reader takes apart or keeps count against a
// depth of 128: the container that would be the 128th level is refused with
// "recursion limit exceeded". Values skipped as unknown are not counted.
//
// Numbers: an integer written without fraction or exponent is kept as an
// unsigned 64-bit value, or as a signed 64-bit value when negative (minus zero
// and integers beyond both ranges become floats); everything else is a 64-bit
// float, correctly rounded. A 32-bit float is the nearest float to that
// integer or 64-bit float; magnitudes beyond the 32-bit range become
// infinities.
//
// The reader allocates; it is for the control side, never the audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tarnweave::json {

// Containers nest at most kDepthLimit - 1 levels deep.
inline constexpr int kDepthLimit = 128;

struct Position {
    std::size_t line = 0;    // 1-based; 0 for values that were built, not read
    std::size_t column = 0;  // 1-based byte column of the value's first byte
};

// ---------------------------------------------------------------------------
// Value tree

struct Member;

class Value {
  public:
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
    // How a number was written: an integer that fits u64, a negative integer
    // that fits i64, or anything else (fraction, exponent, -0, too large).
    enum class NumberKind : std::uint8_t { Unsigned, Signed, Float };

    Value() = default;  // null
    static Value boolean(bool b);
    static Value unsigned_integer(std::uint64_t u);
    static Value signed_integer(std::int64_t i);  // non-negative values are kept as Unsigned
    static Value floating(double f);
    static Value string(std::string s);
    // The empty forms are overloads, not default arguments: a default
    // argument would need Member complete here.
    static Value array();
    static Value array(std::vector<Value> items);
    static Value object();
    static Value object(std::vector<Member> members);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] bool is_null() const noexcept { return kind_ == Kind::Null; }
    [[nodiscard]] bool is_bool() const noexcept { return kind_ == Kind::Bool; }
    [[nodiscard]] bool is_number() const noexcept { return kind_ == Kind::Number; }
    [[nodiscard]] bool is_string() const noexcept { return kind_ == Kind::String; }
    [[nodiscard]] bool is_array() const noexcept { return kind_ == Kind::Array; }
    [[nodiscard]] bool is_object() const noexcept { return kind_ == Kind::Object; }

    // Accessors for the matching kind (asserted).
    [[nodiscard]] bool as_bool() const;
    [[nodiscard]] NumberKind number_kind() const;
    [[nodiscard]] std::uint64_t as_unsigned() const;  // NumberKind::Unsigned
    [[nodiscard]] std::int64_t as_signed() const;     // NumberKind::Signed
    [[nodiscard]] double as_double() const;           // any number, converted
    [[nodiscard]] float as_f32() const;               // any number, as read_f32 converts it
    [[nodiscard]] const std::string& as_string() const;
    [[nodiscard]] const std::vector<Value>& as_array() const;
    [[nodiscard]] std::vector<Value>& as_array();
    [[nodiscard]] const std::vector<Member>& as_object() const;
    [[nodiscard]] std::vector<Member>& as_object();

    // An integer written without fraction or exponent that fits the range.
    [[nodiscard]] bool fits_i64() const noexcept;
    [[nodiscard]] bool fits_u64() const noexcept;
    [[nodiscard]] std::int64_t to_i64() const;  // requires fits_i64()

    // Object lookup: the last member with that key (a later key wins, as in a
    // map), or null when there is none or this is not an object.
    [[nodiscard]] const Value* find(std::string_view key) const;

    // Where the value started in the text it was read from.
    [[nodiscard]] Position position() const noexcept { return pos_; }
    [[nodiscard]] std::size_t offset() const noexcept { return offset_; }
    void set_position(Position pos, std::size_t offset) noexcept {
        pos_ = pos;
        offset_ = offset;
    }

    // Same content; positions are not compared, object members are compared in
    // order, integers and floats of equal value differ.
    friend bool operator==(const Value& a, const Value& b);

  private:
    Kind kind_ = Kind::Null;
    NumberKind num_kind_ = NumberKind::Unsigned;
    bool b_ = false;
    union {
        std::uint64_t u_;
        std::int64_t i_;
        double f_ = 0.0;
    };
    std::string s_;
    std::vector<Value> items_;
    std::vector<Member> members_;
    Position pos_;
    std::size_t offset_ = 0;
};

struct Member {
    std::string key;
    Value value;
    Position key_position;  // of the key's opening quote
};

inline Value Value::array() {
    return array(std::vector<Value>{});
}
inline Value Value::object() {
    return object(std::vector<Member>{});
}

// The way a found value is named in "invalid type" texts: "null", "boolean
// `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence",
// "map".
std::string unexpected(const Value& v);

// Reads one document: optional whitespace, one value, optional whitespace.
Result<Value> parse(std::string_view text);

// Compact text (no whitespace) and pretty text (two-space indentation, ": "
// after keys, "[]" and "{}" for empty containers, no final line feed).
std::string write(const Value& v);
std::string write_pretty(const Value& v);

// ---------------------------------------------------------------------------
// Typed reading

// A non-owning reference to a callable, for the record callbacks below.
template <class Sig>
class FnRef;

template <class R, class... A>
class FnRef<R(A...)> {
  public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, FnRef>>>
    FnRef(F&& f) noexcept  // NOLINT: implicit by design
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* obj, A... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<A>(args)...);
          }) {}
    R operator()(A... args) const { return call_(obj_, std::forward<A>(args)...); }

  private:
    void* obj_;
    R (*call_)(void*, A...);
};

// One field of a record. Optional fields keep whatever the caller put in the
// record before reading (its default) when they are absent.
struct Field {
    std::string_view name;
    bool required = false;
};

// A record: its name (used in "struct {name}" and "struct {name} with {n}
// elements") and its fields in declared order, which is also the order of
// the record's array form.
struct Shape {
    std::string_view name;
    std::span<const Field> fields;
};

// How an enumeration value was written: a bare string naming the variant, or
// an object with the variant name as its only key.
enum class VariantForm : std::uint8_t { Bare, Tagged };

class Reader {
  public:
    explicit Reader(std::string_view text);

    // Callbacks. A callback reads exactly one value (or key) with the reader's
    // functions and returns their error, or one made with the error helpers.
    using ValueFn = FnRef<Status(Reader&)>;
    using FieldFn = FnRef<Status(Reader&, std::size_t field)>;
    using VariantFn = FnRef<Status(Reader&, std::size_t variant, VariantForm form)>;

    // Reads `body` as the whole text: afterwards only whitespace may follow.
    static Status read_whole(std::string_view text, ValueFn body);

    // What error texts show of a value that was found where another was
    // expected: the value and its kind ("string \"x\"", "integer `5`"), or
    // the kind only ("string", "integer"), for text from a source the
    // reader of the error may not see (a file named by path). The position
    // and the expected kind are given either way.
    enum class Found : std::uint8_t { Values, KindsOnly };
    static Status read_whole(std::string_view text, ValueFn body, Found found);

    // Only whitespace may be left: else "trailing characters".
    Status finish();

    // Scalars. Each skips whitespace first.
    Result<std::string> read_string();  // expected "a string"
    Result<bool> read_bool();           // expected "a boolean"
    Status read_unit();                 // null; expected "unit"
    Result<float> read_f32();           // any number
    Result<double> read_f64();          // any number
    Result<std::uint8_t> read_u8();
    Result<std::uint16_t> read_u16();
    Result<std::uint32_t> read_u32();
    Result<std::uint64_t> read_u64();
    Result<std::size_t> read_usize();
    Result<std::int32_t> read_i32();
    Result<std::int64_t> read_i64();
    // Integers with explicit bounds and type name ("u8", "i32", ...).
    Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view type_name);
    Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view type_name);

    // Optional values: true when the next value is null (it is then taken);
    // false leaves the value for the caller to read.
    Result<bool> take_null();

    // Skips one well-formed value of any kind (keys a record does not know).
    Status skip();

    // Reads one value of any kind into a tree (counted against the depth).
    Result<Value> read_value();

    // Containers.
    Status read_seq(ValueFn element);                       // expected "a sequence"
    Status read_struct(const Shape& shape, FieldFn field);  // object or array form
    // An object used as a map: `key` reads the key with read_key() or
    // read_key_unsigned(), then `value` reads the value. Repeated keys are
    // the caller's business.
    Status read_map(ValueFn key, ValueFn value);
    Result<std::string> read_key();
    Result<std::uint64_t> read_key_unsigned(std::uint64_t max, std::string_view type_name);
    // An externally tagged enumeration: "name" or {"name": value}. Unknown
    // names are refused with the list of `variants`.
    Status read_enum(std::span<const std::string_view> variants, VariantFn variant);
    // In a read_enum callback: the variant carries no value (the tagged form
    // needs null) / the variant carries a value, read next (the bare form is
    // refused).
    Status unit_variant(VariantForm form);
    Status newtype_variant(VariantForm form);

    // Errors found by the caller's own rules. They take their position from
    // the innermost container or scalar read that is ending.
    Error custom(std::string message);
    Error invalid_type(std::string_view found, std::string_view expected);
    Error invalid_value(std::string_view found, std::string_view expected);
    Error invalid_length(std::size_t length, std::string_view expected);
    Error missing_field(std::string_view field);
    Error duplicate_field(std::string_view field);
    Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
    Error no_variant_matched(std::string_view enum_name);  // untagged enumeration

    // Where the reader stands: the line, and the column of the last byte
    // taken (0 at the start of a line); offset() is the next byte's index.
    [[nodiscard]] Position position() const noexcept;
    [[nodiscard]] std::size_t offset() const noexcept { return index_; }

  private:
    struct Number {
        Value::NumberKind kind;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0.0;
    };
    enum class Code : std::uint8_t;

    // Byte access; -1 stands for the end of the text.
    int peek() const noexcept;
    int peek_or_null() const noexcept;
    void eat() noexcept;
    int next() noexcept;
    void advance_to(std::size_t index) noexcept;
    int skip_whitespace() noexcept;

    Position position_of(std::size_t index) const noexcept;
    Position peek_position() const noexcept;
    Error error(Code code);
    Error peek_error(Code code);
    Error placed(std::string message, Position pos);
    Error place(Error e);
    Status place(Status s);

    Error peek_invalid_type(std::string_view expected);
    // `found` as error texts show it under found_.
    std::string shown(std::string found) const;
    Status parse_ident(std::string_view rest);
    Result<Number> parse_number(bool positive);
    Result<Number> read_number(std::string_view expected);
    Result<std::string_view> parse_str_ref();
    Result<std::string> parse_str();
    Status parse_escape(std::string& out);
    Status parse_unicode_escape(std::string& out);
    Result<std::uint16_t> decode_hex_escape();
    Status ignore_str();
    Status ignore_escape();
    Status ignore_integer();
    Status ignore_decimal();
    Status ignore_exponent();

    Status enter();  // depth check at "[" or "{", then takes it
    void leave() noexcept { ++remaining_depth_; }
    Result<bool> next_element(bool& first);
    Result<bool> next_key(bool& first);
    Status object_colon();
    Status end_seq(Status ret);
    Status end_map(Status ret);
    Result<std::size_t> read_variant_name(std::span<const std::string_view> variants);
    Result<Value> read_any();

    std::string_view text_;
    std::size_t index_ = 0;
    std::size_t line_ = 1;        // line of index_
    std::size_t line_start_ = 0;  // offset of the first byte of that line
    int remaining_depth_ = kDepthLimit;
    bool unplaced_ = false;  // the error made by custom() still needs its position
    std::string pending_;    // that error's text
    std::string scratch_;    // unescaped text of the last string that held escapes
    Found found_ = Found::Values;
};

// Stores what `read()` (a reader call such as `[&] { return r.read_u64(); }`)
// returns into `out`, or hands on its error with `out` left as it was.
template <class T, class ReadFn>
Status read_into(T& out, ReadFn read) {
    auto v = read();
    if (!v) return std::move(v).take_error();
    out = std::move(*v);
    return ok_status();
}

// ---------------------------------------------------------------------------
// Writing

class Writer {
  public:
    enum class Style : std::uint8_t { Compact, Pretty };

    explicit Writer(Style style = Style::Compact);

    Writer& begin_array();
    Writer& end_array();
    Writer& begin_object();
    Writer& end_object();
    Writer& key(std::string_view name);

    Writer& null();
    Writer& boolean(bool b);
    Writer& integer(std::int64_t i);
    Writer& unsigned_integer(std::uint64_t u);
    // Shortest text that reads back to the same value, "1.0" for whole
    // values, exponent form outside the plain range ("1e20"); not finite: null.
    Writer& number(double f);
    Writer& number(float f);
    Writer& string(std::string_view s);
    Writer& value(const Value& v);

    [[nodiscard]] const std::string& text() const noexcept { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void before_value();
    void newline_indent();

    Style style_;
    std::string out_;
    // One entry per open container: true while it has no element yet.
    std::vector<bool> empty_;
    bool after_key_ = false;
};

// Appends `s` as a JSON string literal: quotes, \" \\ \b \f \n \r \t, other
// control characters as \u00XX; everything else as it is.
void append_quoted(std::string& out, std::string_view s);

}  // namespace tarnweave::json
