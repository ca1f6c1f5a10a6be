/*
 * Reads JSON text, either straight into typed values or into a Value tree, and writes values back
 * as compact or indented text. A Reader walks the text forward by a byte index: its read functions
 * look at the next byte, then take a value or return an error with line and column. Containers go
 * through enter, next_element or next_key, leave, and then end_seq or end_map; this last step
 * gives waiting errors their position, so the order matters. The Writer keeps one flag per open
 * container, from which before_value derives commas and indentation.
 */
#include "core/json.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/format.hpp"
#include "core/utf8.hpp"

namespace tarnweave::json {

namespace {

// Nearest 32-bit float, with magnitudes past the largest finite float (by at
// least half a unit in the last place) going to infinity.
float to_f32(double d) noexcept {
    constexpr double kRoundsToInf = 0x1.ffffffp127;  // FLT_MAX + half an ulp
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    // The bound lies halfway between the largest finite float and 2^128. The tie itself goes to
    // infinity, as rounding to even would have it; a double just below the bound still becomes the
    // largest finite float in the cast.
    if (d >= kRoundsToInf) return std::numeric_limits<float>::infinity();
    if (d <= -kRoundsToInf) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

}  // namespace

// ---------------------------------------------------------------------------
// Value

Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.b_ = b;
    return v;
}

Value Value::unsigned_integer(std::uint64_t u) {
    Value v;
    v.kind_ = Kind::Number;
    v.num_kind_ = NumberKind::Unsigned;
    v.u_ = u;
    return v;
}

Value Value::signed_integer(std::int64_t i) {
    // Values from zero up are stored as Unsigned, so that an integer has one representation
    // whichever factory made it. Without this, signed_integer(5) and unsigned_integer(5) would
    // compare unequal, and fits_u64 would refuse the first.
    if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
    Value v;
    v.kind_ = Kind::Number;
    v.num_kind_ = NumberKind::Signed;
    v.i_ = i;
    return v;
}

Value Value::floating(double f) {
    Value v;
    v.kind_ = Kind::Number;
    v.num_kind_ = NumberKind::Float;
    v.f_ = f;
    return v;
}

Value Value::string(std::string s) {
    Value v;
    v.kind_ = Kind::String;
    v.s_ = std::move(s);
    return v;
}

Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}

Value Value::object(std::vector<Member> members) {
    Value v;
    v.kind_ = Kind::Object;
    v.members_ = std::move(members);
    return v;
}

// The accessors check the kind by assert alone, so with NDEBUG a wrong call returns a field that
// was not set for this kind. Callers have to look at kind() first, and at number_kind() before
// as_unsigned or as_signed.
bool Value::as_bool() const {
    assert(kind_ == Kind::Bool);
    return b_;
}

Value::NumberKind Value::number_kind() const {
    assert(kind_ == Kind::Number);
    return num_kind_;
}

std::uint64_t Value::as_unsigned() const {
    assert(kind_ == Kind::Number && num_kind_ == NumberKind::Unsigned);
    return u_;
}

std::int64_t Value::as_signed() const {
    assert(kind_ == Kind::Number && num_kind_ == NumberKind::Signed);
    return i_;
}

// Accepts the three number kinds. Integers beyond 2^53 in magnitude may be rounded to the nearest
// double.
double Value::as_double() const {
    assert(kind_ == Kind::Number);
    switch (num_kind_) {
        case NumberKind::Unsigned:
            return static_cast<double>(u_);
        case NumberKind::Signed:
            return static_cast<double>(i_);
        case NumberKind::Float:
            break;
    }
    return f_;
}

// Integers go straight to float, so they are rounded once. Through double, 2^60 + 2^36 + 1 would
// first lose its 1, become an exact tie and round down to 2^60, while the direct conversion rounds
// up to 2^60 + 2^37.
float Value::as_f32() const {
    assert(kind_ == Kind::Number);
    switch (num_kind_) {
        case NumberKind::Unsigned:
            return static_cast<float>(u_);
        case NumberKind::Signed:
            return static_cast<float>(i_);
        case NumberKind::Float:
            break;
    }
    return to_f32(f_);
}

const std::string& Value::as_string() const {
    assert(kind_ == Kind::String);
    return s_;
}

const std::vector<Value>& Value::as_array() const {
    assert(kind_ == Kind::Array);
    return items_;
}

std::vector<Value>& Value::as_array() {
    assert(kind_ == Kind::Array);
    return items_;
}

const std::vector<Member>& Value::as_object() const {
    assert(kind_ == Kind::Object);
    return members_;
}

std::vector<Member>& Value::as_object() {
    assert(kind_ == Kind::Object);
    return members_;
}

// A Float does not fit even when it is whole: 1.0 gives false. An Unsigned fits up to 2^63 - 1.
bool Value::fits_i64() const noexcept {
    if (kind_ != Kind::Number) return false;
    if (num_kind_ == NumberKind::Signed) return true;
    return num_kind_ == NumberKind::Unsigned &&
           u_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// A Signed number is refused without looking at its value, because signed_integer and the parser
// use that kind for negative numbers alone.
bool Value::fits_u64() const noexcept {
    return kind_ == Kind::Number && num_kind_ == NumberKind::Unsigned;
}

// After the fits_i64 check the unsigned value is at most 2^63 - 1, so the cast keeps it.
std::int64_t Value::to_i64() const {
    assert(fits_i64());
    return num_kind_ == NumberKind::Signed ? i_ : static_cast<std::int64_t>(u_);
}

// Searches from the back, so the last of several equal keys wins: in {"a":1,"a":2} the key a gives
// 2. A value that is not an object has no keys and gives null. The pointer leads into this value
// and goes stale when its members are changed.
const Value* Value::find(std::string_view key) const {
    if (kind_ != Kind::Object) return nullptr;
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

// Structural equality. Numbers of different kinds differ, so 1 and 1.0 are unequal, and a NaN is
// unequal to itself. The positions that the parser records are not compared, so equal text at
// different places gives equal values.
bool operator==(const Value& a, const Value& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Value::Kind::Null:
            return true;
        case Value::Kind::Bool:
            return a.b_ == b.b_;
        case Value::Kind::Number:
            if (a.num_kind_ != b.num_kind_) return false;
            switch (a.num_kind_) {
                case Value::NumberKind::Unsigned:
                    return a.u_ == b.u_;
                case Value::NumberKind::Signed:
                    return a.i_ == b.i_;
                case Value::NumberKind::Float:
                    return a.f_ == b.f_;
            }
            return false;
        case Value::Kind::String:
            return a.s_ == b.s_;
        case Value::Kind::Array:
            return a.items_ == b.items_;
        case Value::Kind::Object:
            if (a.members_.size() != b.members_.size()) return false;
            // Members are compared pair by pair in stored order: {"a":1,"b":2} and {"b":2,"a":1}
            // are unequal.
            for (std::size_t i = 0; i < a.members_.size(); ++i)
                if (a.members_[i].key != b.members_[i].key || !(a.members_[i].value == b.members_[i].value))
                    return false;
            return true;
    }
    return false;
}

namespace {

// The kind comes first and the value follows in backticks. Reader::shown cuts the text at the
// first space and backtick, so that form has to stay.
std::string integer_text(std::uint64_t u) {
    return "integer `" + std::to_string(u) + "`";
}
std::string integer_text(std::int64_t i) {
    return "integer `" + std::to_string(i) + "`";
}
std::string float_text(double f) {
    return "floating point `" + fmt::shortest(f) + "`";
}

}  // namespace

// Describes a parsed value in the words that peek_invalid_type uses for one still in the text, so
// both ways of reading give the same messages. Arrays and objects are named by kind, without their
// contents.
std::string unexpected(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::Number:
            switch (v.number_kind()) {
                case Value::NumberKind::Unsigned:
                    return integer_text(v.as_unsigned());
                case Value::NumberKind::Signed:
                    return integer_text(v.as_signed());
                case Value::NumberKind::Float:
                    return float_text(v.as_double());
            }
            break;
        case Value::Kind::String:
            return "string " + fmt::quoted(v.as_string());
        case Value::Kind::Array:
            return "sequence";
        case Value::Kind::Object:
            return "map";
    }
    return "null";
}

// The lambda fills out, but out is returned only when read_whole succeeds as a whole. Text after
// the first value therefore makes the parse fail: "1 2" is an error, not 1.
Result<Value> parse(std::string_view text) {
    Value out;
    Status st = Reader::read_whole(text, [&](Reader& r) -> Status {
        auto v = r.read_value();
        if (!v) return std::move(v).take_error();
        out = std::move(*v);
        return ok_status();
    });
    if (!st) return std::move(st).take_error();
    return out;
}

std::string write(const Value& v) {
    Writer w(Writer::Style::Compact);
    w.value(v);
    return w.take();
}

std::string write_pretty(const Value& v) {
    Writer w(Writer::Style::Pretty);
    w.value(v);
    return w.take();
}

// ---------------------------------------------------------------------------
// Reader: bytes and positions

enum class Reader::Code : std::uint8_t {
    // The order is tied to the texts in message(), which are looked up by the enumerator's numeric
    // value. A new code needs its text at the same place in that table, or later codes report the
    // wrong message.
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    ExpectedDoubleQuote,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    ExpectedNumericKey,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};

namespace {

// There is no bounds check: code has to be the numeric value of a Reader::Code.
const char* message(int code) {
    static const char* const texts[] = {
        "EOF while parsing a list",
        "EOF while parsing an object",
        "EOF while parsing a string",
        "EOF while parsing a value",
        "expected `:`",
        "expected `,` or `]`",
        "expected `,` or `}`",
        "expected ident",
        "expected value",
        "expected `\"`",
        "invalid escape",
        "invalid number",
        "number out of range",
        "invalid unicode code point",
        "control character (\\u0000-\\u001F) found while parsing a string",
        "key must be a string",
        "invalid value: expected key to be a number in quotes",
        "lone leading surrogate in hex escape",
        "trailing comma",
        "trailing characters",
        "unexpected end of hex escape",
        "recursion limit exceeded",
    };
    return texts[code];
}

// Takes an int so that the results of peek and peek_or_null can be passed as they are: the end
// marks -1 and 0 are simply not digits.
constexpr bool is_digit(int c) noexcept {
    return c >= '0' && c <= '9';
}

// Bytes that end the fast scan of a string: the quote, the backslash and the
// control characters (which include the line feed, so a scan never crosses a
// line).
constexpr bool ends_scan(unsigned char c) noexcept {
    return c < 0x20 || c == '"' || c == '\\';
}

int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string with_position(std::string message, Position pos) {
    message += " at line ";
    message += std::to_string(pos.line);
    message += " column ";
    message += std::to_string(pos.column);
    return message;
}

}  // namespace

Reader::Reader(std::string_view text) : text_(text) {}

// The cast to unsigned char keeps bytes from 0x80 up positive, so none of them can be mistaken for
// the -1 that marks the end of the text.
int Reader::peek() const noexcept {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
}

// Gives 0 at the end of the text. The number code compares the result with digits, the point and
// the exponent letter, so the end simply stops a number there.
int Reader::peek_or_null() const noexcept {
    int c = peek();
    return c < 0 ? 0 : c;
}

// The one place where the line count and the line start move. Any byte that may be a line feed has
// to be taken through here; the string scans advance index_ directly because they stop at control
// characters.
void Reader::eat() noexcept {
    assert(index_ < text_.size());
    if (text_[index_] == '\n') {
        ++line_;
        line_start_ = index_ + 1;
    }
    ++index_;
}

// At the end of the text it returns -1 and leaves the reader where it is, so an error made next
// points at the end.
int Reader::next() noexcept {
    int c = peek();
    if (c >= 0) eat();
    return c;
}

void Reader::advance_to(std::size_t index) noexcept {
    while (index_ < index) eat();
}

// Returns the first byte that is not whitespace without taking it, or -1 at the end.
int Reader::skip_whitespace() noexcept {
    for (;;) {
        int c = peek();
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
            eat();
        else
            return c;
    }
}

// The column is the number of bytes, not characters, from the start of the line up to index. In
// "[1,\n x]" with the reader standing on x, index_ is 5 and the line starts at 4, so peek_position
// asks for index 6 and gets column 2. Directly after a line feed the column is 0.
Position Reader::position_of(std::size_t index) const noexcept {
    // line_/line_start_ describe index_; the positions asked for are index_
    // or the byte after it, so at most one more byte can start a line.
    std::size_t line = line_;
    std::size_t start = line_start_;
    for (std::size_t k = index_; k < index; ++k) {
        if (text_[k] == '\n') {
            ++line;
            start = k + 1;
        }
    }
    return {line, index - start};
}

// The position of the byte ahead, counted as if it had been taken. At the end of the text there is
// no such byte, and the cap makes this equal to position().
Position Reader::peek_position() const noexcept {
    return position_of(std::min(text_.size(), index_ + 1));
}

Position Reader::position() const noexcept {
    return position_of(index_);
}

Error Reader::placed(std::string message, Position pos) {
    return Error{with_position(std::move(message), pos)};
}

// Blames the byte taken last, where peek_error blames the byte ahead that has not been taken.
// Which one fits depends on whether the caller used next() or peek(); with the wrong one the
// column is off by one.
Error Reader::error(Code code) {
    return placed(message(static_cast<int>(code)), position_of(index_));
}

Error Reader::peek_error(Code code) {
    return placed(message(static_cast<int>(code)), peek_position());
}

// Gives a position to the error that custom() left waiting. The text comparison tells that error
// from another one returned in its stead, which is passed on as it is. Clearing the mark keeps an
// enclosing container from adding a second position to the same error.
Error Reader::place(Error e) {
    if (unplaced_ && e.text == pending_) e.text = with_position(std::move(e.text), position_of(index_));
    unplaced_ = false;
    pending_.clear();
    return e;
}

Status Reader::place(Status s) {
    if (s) return s;
    return place(std::move(s).take_error());
}

// Makes an error without a position and remembers its text. The position is added by place(),
// usually in end_seq or end_map, after the closing step has moved the reader.
Error Reader::custom(std::string message) {
    unplaced_ = true;
    pending_ = message;
    return Error{std::move(message)};
}

// With Found::KindsOnly the message keeps the kind and drops what the document held: "integer `5`"
// becomes "integer", and a quoted string becomes "string". "sequence" and "map" carry no value and
// stay whole. When one of the two marks is missing its search gives npos, the largest value, so
// min picks the other.
std::string Reader::shown(std::string found) const {
    if (found_ == Found::KindsOnly) {
        // The kind comes first; the value follows it in backticks or quotes.
        const auto cut = std::min(found.find(" `"), found.find(" \""));
        if (cut != std::string::npos) found.erase(cut);
    }
    return found;
}

// found is expected in the form that unexpected() returns, the kind first and then the value, so
// that shown() can cut it.
Error Reader::invalid_type(std::string_view found, std::string_view expected) {
    return custom("invalid type: " + shown(std::string(found)) + ", expected " + std::string(expected));
}

Error Reader::invalid_value(std::string_view found, std::string_view expected) {
    return custom("invalid value: " + shown(std::string(found)) + ", expected " + std::string(expected));
}

Error Reader::invalid_length(std::size_t length, std::string_view expected) {
    return custom("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Error Reader::missing_field(std::string_view field) {
    return custom("missing field `" + std::string(field) + "`");
}

Error Reader::duplicate_field(std::string_view field) {
    return custom("duplicate field `" + std::string(field) + "`");
}

// shown() could not cut this text in the right place, so the name is left out here when only kinds
// may be shown. The list reads "expected `a`" for one variant, "expected `a` or `b`" for two and
// "expected one of `a`, `b`, `c`" for more.
Error Reader::unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
    std::string text = found_ == Found::KindsOnly ? std::string("unknown variant, ")
                                                  : "unknown variant `" + std::string(variant) + "`, ";
    if (expected.empty()) {
        text += "there are no variants";
    } else {
        text += "expected ";
        if (expected.size() == 1) {
            text += "`" + std::string(expected[0]) + "`";
        } else if (expected.size() == 2) {
            text += "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
        } else {
            text += "one of ";
            for (std::size_t i = 0; i < expected.size(); ++i) {
                if (i > 0) text += ", ";
                text += "`" + std::string(expected[i]) + "`";
            }
        }
    }
    return custom(std::move(text));
}

Error Reader::no_variant_matched(std::string_view enum_name) {
    return custom("data did not match any variant of untagged enum " + std::string(enum_name));
}

// ---------------------------------------------------------------------------
// Reader: scalars

Error Reader::peek_invalid_type(std::string_view expected) {
    // A scalar of the wrong type is read to its end, so that the message can show it. If it turns
    // out to be malformed, its own syntax error is returned instead of the type error.
    std::string found;
    switch (peek()) {
        case 'n':
            eat();
            if (auto st = parse_ident("ull"); !st) return std::move(st).take_error();
            found = "null";
            break;
        case 't':
            eat();
            if (auto st = parse_ident("rue"); !st) return std::move(st).take_error();
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            if (auto st = parse_ident("alse"); !st) return std::move(st).take_error();
            found = "boolean `false`";
            break;
        case '"': {
            eat();
            auto s = parse_str();
            if (!s) return std::move(s).take_error();
            found = "string " + fmt::quoted(*s);
            break;
        }
        case '[':
            // Arrays and objects are named from their bracket alone. It is not taken, so the error
            // stands just before it.
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default: {
            const int c = peek();
            // Nothing that starts a JSON value stands here, so this is a syntax error and the
            // expected type plays no part.
            if (c != '-' && !is_digit(c)) return peek_error(Code::ExpectedSomeValue);
            if (c == '-') eat();
            auto n = parse_number(c != '-');
            if (!n) return std::move(n).take_error();
            switch (n->kind) {
                case Value::NumberKind::Unsigned:
                    found = integer_text(n->u);
                    break;
                case Value::NumberKind::Signed:
                    found = integer_text(n->i);
                    break;
                case Value::NumberKind::Float:
                    found = float_text(n->f);
                    break;
            }
        }
    }
    // The position is final here, just after the value that was read: for "abc" in quotes at the
    // start of the text it is column 5. Since nothing is left waiting, place() passes this error
    // on unchanged.
    return placed("invalid type: " + shown(std::move(found)) + ", expected " + std::string(expected),
                  position_of(index_));
}

// The caller has taken the first letter, so rest is "ull", "rue" or "alse". next() takes the byte
// that does not match, which puts the error on it: "nul1" fails at column 4. What follows the word
// is not looked at; in "nullx" the x is left for the next read to refuse.
Status Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        int c = next();
        if (c < 0) return error(Code::EofWhileParsingValue);
        if (c != static_cast<unsigned char>(expected)) return error(Code::ExpectedSomeIdent);
    }
    return ok_status();
}

// Called after an optional minus sign has been taken.
Result<Reader::Number> Reader::parse_number(bool positive) {
    // Steps back over the minus sign that the caller took, because the floating-point conversion
    // below reads the sign together with the digits. int_begin leaves the sign out for the integer
    // conversion.
    const std::size_t start = positive ? index_ : index_ - 1;
    int c = next();
    if (c < 0) return error(Code::EofWhileParsingValue);
    bool nonzero = false;  // a significant digit other than 0 was seen
    const std::size_t int_begin = index_ - 1;
    if (c == '0') {
        // A leading zero has to stand alone: "01" is refused, with the error on the 1.
        if (is_digit(peek_or_null())) return peek_error(Code::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
        nonzero = true;
        while (is_digit(peek_or_null())) eat();
    } else {
        return error(Code::InvalidNumber);
    }
    const std::size_t int_end = index_;
    bool is_float = false;
    std::int64_t exponent = 0;
    int p = peek_or_null();
    if (p == '.') {
        eat();
        bool any = false;
        while (is_digit(c = peek_or_null())) {
            // Digits after the point count as well: 0.001 is non-zero although its integer part is
            // 0. The flag decides below whether a huge exponent is an overflow or still zero.
            if (c != '0') nonzero = true;
            eat();
            any = true;
        }
        // At least one digit has to follow the point. "1." at the end of the text counts as cut
        // short, while "1.x" is an invalid number.
        if (!any) return peek_error(peek() < 0 ? Code::EofWhileParsingValue : Code::InvalidNumber);
        is_float = true;
        p = peek_or_null();
    }
    if (p == 'e' || p == 'E') {
        eat();
        bool exp_positive = true;
        int s = peek_or_null();
        if (s == '+') {
            eat();
        } else if (s == '-') {
            eat();
            exp_positive = false;
        }
        int d = next();
        if (d < 0) return error(Code::EofWhileParsingValue);
        if (!is_digit(d)) return error(Code::InvalidNumber);
        exponent = d - '0';
        while (is_digit(c = peek_or_null())) {
            eat();
            // The check after every digit keeps this sum small: at most 2147483647 * 10 + 9 is
            // formed, far below the 64-bit limit, however long the exponent is.
            exponent = exponent * 10 + (c - '0');
            if (exponent > std::numeric_limits<std::int32_t>::max()) {
                // An exponent past 32 bits: an error for a positive exponent
                // of a non-zero number, else zero; the rest is skipped.
                if (nonzero && exp_positive) return error(Code::NumberOutOfRange);
                while (is_digit(peek_or_null())) eat();
                // Both 0e99999999999 and 1e-99999999999 end here as zero, and the minus sign
                // survives as -0.0.
                return Number{Value::NumberKind::Float, 0, 0, positive ? 0.0 : -0.0};
            }
        }
        if (!exp_positive) exponent = -exponent;
        is_float = true;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + index_;
    if (!is_float) {
        std::uint64_t magnitude = 0;
        const char* digits = text_.data() + int_begin;
        // The digits are converted without their sign, so the full unsigned range is open to
        // positive numbers. 18446744073709551616, which is 2^64, no longer fits and falls through
        // to the float conversion.
        auto [ptr, ec] = std::from_chars(digits, last, magnitude);
        if (ec == std::errc() && ptr == last) {
            if (positive) return Number{Value::NumberKind::Unsigned, magnitude, 0, 0.0};
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            // Integers have no negative zero, so "-0" becomes the float -0.0 to keep its sign.
            if (magnitude == 0) return Number{Value::NumberKind::Float, 0, 0, -0.0};
            // The subtraction wraps in unsigned arithmetic, so the smallest 64-bit integer works
            // too: its magnitude 2^63 cannot be negated as a signed value. A magnitude of 5
            // becomes 2^64 - 5, which the cast turns into -5. Anything below -2^63 becomes a
            // float.
            if (magnitude <= kMinMagnitude)
                return Number{Value::NumberKind::Signed, 0, static_cast<std::int64_t>(0 - magnitude), 0.0};
        }
        // Beyond 64 bits: a float.
    }
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // from_chars gives the same error code for numbers too large and too small and leaves value
    // unset, so the text itself has to tell the two apart.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && std::isinf(value))) {
        // Decimal exponent of the leading significant digit decides between
        // overflow and underflow.
        std::int64_t lead = static_cast<std::int64_t>(int_end - int_begin) - 1;
        // lead starts as the power of ten of the first integer digit and drops by one for each
        // zero before the first significant digit. For 0.001e-400 it goes from 0 to -3, the sum is
        // -403 and the result is zero. For 123e400 it is 2, the sum is 402 and the number is out
        // of range.
        std::size_t k = int_begin;
        for (; k < index_; ++k) {
            char ch = text_[k];
            if (ch == '.') continue;
            if (ch == 'e' || ch == 'E') break;
            if (ch != '0') break;
            --lead;
        }
        if (lead + exponent >= 0) return error(Code::NumberOutOfRange);
        value = positive ? 0.0 : -0.0;
    } else if (ec != std::errc() || ptr != last) {
        return error(Code::InvalidNumber);  // unreachable for text that passed the grammar
    }
    return Number{Value::NumberKind::Float, 0, 0, value};
}

// Takes the minus sign before parse_number, which expects to stand on the first digit. A value
// that is not a number becomes a type error naming expected.
Result<Reader::Number> Reader::read_number(std::string_view expected) {
    int c = skip_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingValue);
    if (c == '-') {
        eat();
        return parse_number(false);
    }
    if (is_digit(c)) return parse_number(true);
    return peek_invalid_type(expected);
}

// Called after the opening quote has been taken. The text is a view into the
// document when the string holds no escape, else into the scratch buffer; it
// is valid until the next string is parsed.
Result<std::string_view> Reader::parse_str_ref() {
    std::size_t start = index_;
    bool copied = false;
    for (;;) {
        while (index_ < text_.size() && !ends_scan(static_cast<unsigned char>(text_[index_]))) ++index_;
        if (index_ == text_.size()) return error(Code::EofWhileParsingString);
        char c = text_[index_];
        if (c == '"') {
            std::string_view out = text_.substr(start, index_ - start);
            // scratch_ holds the text up to and including the last escape, so only the tail is
            // missing. Without an escape nothing is copied, and the result points into the
            // document.
            if (copied) {
                scratch_.append(out);
                out = scratch_;
            }
            // The closing quote is taken before the UTF-8 check, so an encoding error stands at
            // the end of the string, not at the bad byte.
            ++index_;
            if (!utf8::valid(out)) return error(Code::InvalidUnicodeCodePoint);
            return out;
        }
        if (c == '\\') {
            // Cleared at the first escape only; later escapes in the same string go on appending.
            // For a\nb the buffer gets "a", then the line feed, and at the closing quote the tail
            // "b".
            if (!copied) scratch_.clear();
            copied = true;
            scratch_.append(text_.substr(start, index_ - start));
            ++index_;
            if (auto st = parse_escape(scratch_); !st) return std::move(st).take_error();
            start = index_;
            continue;
        }
        // eat() and not a bare increment, since the byte may be a line feed and has to be counted.
        // The error then stands at column 0 of the following line.
        eat();  // the control character is taken before the fault is reported
        return error(Code::ControlCharacterWhileParsingString);
    }
}

// Copies the text out, because the view may point into scratch_, which the next string with an
// escape overwrites.
Result<std::string> Reader::parse_str() {
    auto s = parse_str_ref();
    if (!s) return std::move(s).take_error();
    return std::string(*s);
}

// Called with the backslash already taken. It appends to out, so the text gathered before the
// escape is kept.
Status Reader::parse_escape(std::string& out) {
    int c = next();
    if (c < 0) return error(Code::EofWhileParsingString);
    switch (c) {
        case '"':
            out.push_back('"');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case '/':
            out.push_back('/');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u':
            return parse_unicode_escape(out);
        default:
            return error(Code::InvalidEscape);
    }
    return ok_status();
}

Status Reader::parse_unicode_escape(std::string& out) {
    auto n1 = decode_hex_escape();
    if (!n1) return std::move(n1).take_error();
    // A trailing surrogate cannot come first. Values outside the surrogate range are code points
    // already and are appended as UTF-8 at once.
    if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return error(Code::LoneLeadingSurrogateInHexEscape);
    if (*n1 < 0xD800 || *n1 > 0xDBFF) {
        utf8::append(out, *n1);
        return ok_status();
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
        int c = peek();
        if (c < 0) return error(Code::EofWhileParsingString);
        eat();
        // The byte that breaks the pair has been taken, so the error stands on it.
        if (c != expected) return error(Code::UnexpectedEndOfHexEscape);
    }
    auto n2 = decode_hex_escape();
    if (!n2) return std::move(n2).take_error();
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return error(Code::LoneLeadingSurrogateInHexEscape);
    utf8::append(out, ((static_cast<std::uint32_t>(*n1) - 0xD800) << 10 | (*n2 - 0xDC00)) + 0x10000);
    return ok_status();
}

Result<std::uint16_t> Reader::decode_hex_escape() {
    // With fewer than four bytes left the rest of the text is taken, so the error stands at its
    // very end.
    if (text_.size() - index_ < 4) {
        advance_to(text_.size());
        return error(Code::EofWhileParsingString);
    }
    std::uint16_t n = 0;
    bool valid = true;
    for (std::size_t k = 0; k < 4; ++k) {
        // The loop does not stop at a bad digit: the four bytes are taken either way, and the
        // error stands after the fourth. hex_value gives -1 for such a byte, and the mask keeps
        // the arithmetic defined; n is not used in that case.
        int h = hex_value(static_cast<unsigned char>(text_[index_ + k]));
        if (h < 0) valid = false;
        n = static_cast<std::uint16_t>((n << 4) | (h & 0xF));
    }
    advance_to(index_ + 4);
    if (!valid) return error(Code::InvalidEscape);
    return n;
}

// Finds the end of a string with the same scan as parse_str_ref, but builds no text. Because the
// contents are dropped, their UTF-8 is not checked either.
Status Reader::ignore_str() {
    for (;;) {
        while (index_ < text_.size() && !ends_scan(static_cast<unsigned char>(text_[index_]))) ++index_;
        if (index_ == text_.size()) return error(Code::EofWhileParsingString);
        char c = text_[index_];
        if (c == '"') {
            ++index_;
            return ok_status();
        }
        if (c == '\\') {
            ++index_;
            if (auto st = ignore_escape(); !st) return st;
            continue;
        }
        return error(Code::ControlCharacterWhileParsingString);  // reported before the byte is taken
    }
}

Status Reader::ignore_escape() {
    int c = next();
    if (c < 0) return error(Code::EofWhileParsingString);
    switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return ok_status();
        case 'u': {
            // Any four hex digits; pairing of surrogates is not checked here.
            auto n = decode_hex_escape();
            if (!n) return std::move(n).take_error();
            return ok_status();
        }
        default:
            return error(Code::InvalidEscape);
    }
}

// Checks the number grammar without computing a value, so a skipped 1e999 passes although
// parse_number would report it as out of range. Called after an optional minus sign, like
// parse_number.
Status Reader::ignore_integer() {
    int c = next();
    if (c == '0') {
        if (is_digit(peek_or_null())) return peek_error(Code::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek_or_null())) eat();
    } else {
        return error(Code::InvalidNumber);
    }
    int p = peek_or_null();
    if (p == '.') return ignore_decimal();
    if (p == 'e' || p == 'E') return ignore_exponent();
    return ok_status();
}

Status Reader::ignore_decimal() {
    eat();
    bool any = false;
    while (is_digit(peek_or_null())) {
        eat();
        any = true;
    }
    // At the end of the text this is an invalid number too, where parse_number reports a text cut
    // short.
    if (!any) return peek_error(Code::InvalidNumber);
    int p = peek_or_null();
    if (p == 'e' || p == 'E') return ignore_exponent();
    return ok_status();
}

Status Reader::ignore_exponent() {
    eat();
    int s = peek_or_null();
    if (s == '+' || s == '-') eat();
    if (!is_digit(next())) return error(Code::InvalidNumber);
    while (is_digit(peek_or_null())) eat();
    return ok_status();
}

Result<std::string> Reader::read_string() {
    int c = skip_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingValue);
    if (c != '"') return peek_invalid_type("a string");
    eat();
    return parse_str();
}

Result<bool> Reader::read_bool() {
    int c = skip_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingValue);
    if (c == 't' || c == 'f') {
        eat();
        if (auto st = parse_ident(c == 't' ? "rue" : "alse"); !st) return std::move(st).take_error();
        return c == 't';
    }
    return peek_invalid_type("a boolean");
}

Status Reader::read_unit() {
    int c = skip_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingValue);
    if (c != 'n') return peek_invalid_type("unit");
    eat();
    return parse_ident("ull");
}

// Integers are converted directly, as in Value::as_f32. Other numbers are read as a double and
// then rounded; one too large for a float, such as 1e39, becomes infinity and not an error.
Result<float> Reader::read_f32() {
    auto n = read_number("f32");
    if (!n) return std::move(n).take_error();
    switch (n->kind) {
        case Value::NumberKind::Unsigned:
            return static_cast<float>(n->u);
        case Value::NumberKind::Signed:
            return static_cast<float>(n->i);
        case Value::NumberKind::Float:
            break;
    }
    return to_f32(n->f);
}

Result<double> Reader::read_f64() {
    auto n = read_number("f64");
    if (!n) return std::move(n).take_error();
    switch (n->kind) {
        case Value::NumberKind::Unsigned:
            return static_cast<double>(n->u);
        case Value::NumberKind::Signed:
            return static_cast<double>(n->i);
        case Value::NumberKind::Float:
            break;
    }
    return n->f;
}

// Reads any number first and checks it against the type afterwards, so the message can show it.
// For u8, 300 and -1 are invalid values, while 1.0 is an invalid type: a float is refused even
// when whole. That includes "-0", which parse_number returns as a float.
Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view type_name) {
    auto n = read_number(type_name);
    if (!n) return std::move(n).take_error();
    std::string found;
    switch (n->kind) {
        case Value::NumberKind::Unsigned:
            if (n->u <= max) return n->u;
            found = integer_text(n->u);
            break;
        case Value::NumberKind::Signed:
            found = integer_text(n->i);
            break;
        case Value::NumberKind::Float:
            return placed("invalid type: " + shown(float_text(n->f)) + ", expected " + std::string(type_name),
                          position_of(index_));
    }
    return placed("invalid value: " + shown(std::move(found)) + ", expected " + std::string(type_name),
                  position_of(index_));
}

Result<std::int64_t> Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view type_name) {
    auto n = read_number(type_name);
    if (!n) return std::move(n).take_error();
    std::string found;
    switch (n->kind) {
        case Value::NumberKind::Unsigned:
            // The sign of max is checked before the cast, because a negative max would turn into a
            // huge unsigned bound and let wrong values through.
            if (max >= 0 && n->u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n->u);
            found = integer_text(n->u);
            break;
        case Value::NumberKind::Signed:
            // min and max are both checked, since a negative number may also lie above a negative
            // max.
            if (n->i >= min && n->i <= max) return n->i;
            found = integer_text(n->i);
            break;
        case Value::NumberKind::Float:
            return placed("invalid type: " + shown(float_text(n->f)) + ", expected " + std::string(type_name),
                          position_of(index_));
    }
    return placed("invalid value: " + shown(std::move(found)) + ", expected " + std::string(type_name),
                  position_of(index_));
}

namespace {

// Changes the type and checks nothing: the range was enforced by the max given to read_unsigned.
// That max and T have to agree, or the cast cuts off high bits.
template <class T>
Result<T> narrow(Result<std::uint64_t> r) {
    if (!r) return std::move(r).take_error();
    return static_cast<T>(*r);
}

template <class T>
Result<T> narrow(Result<std::int64_t> r) {
    if (!r) return std::move(r).take_error();
    return static_cast<T>(*r);
}

}  // namespace

Result<std::uint8_t> Reader::read_u8() {
    return narrow<std::uint8_t>(read_unsigned(0xFF, "u8"));
}
Result<std::uint16_t> Reader::read_u16() {
    return narrow<std::uint16_t>(read_unsigned(0xFFFF, "u16"));
}
Result<std::uint32_t> Reader::read_u32() {
    return narrow<std::uint32_t>(read_unsigned(0xFFFFFFFFu, "u32"));
}
Result<std::uint64_t> Reader::read_u64() {
    return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}
Result<std::size_t> Reader::read_usize() {
    return narrow<std::size_t>(read_unsigned(std::numeric_limits<std::size_t>::max(), "usize"));
}
Result<std::int32_t> Reader::read_i32() {
    return narrow<std::int32_t>(read_signed(std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max(), "i32"));
}
Result<std::int64_t> Reader::read_i64() {
    return read_signed(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                       "i64");
}

// Lets a caller read an optional value: false means that no null stands here and the value itself
// can be read next. In that case whitespace has been taken but no byte of the value. A word that
// starts with n but is not null is an error, not false.
Result<bool> Reader::take_null() {
    if (skip_whitespace() != 'n') return false;
    eat();
    if (auto st = parse_ident("ull"); !st) return std::move(st).take_error();
    return true;
}

// Skips a value with an explicit stack, so skipped values of any depth cost
// no recursion and are not counted against the depth limit.
Status Reader::skip() {
    std::string stack;   // enclosing containers, outermost first ('[' or '{')
    char enclosing = 0;  // the innermost open container, when not on the stack
    for (;;) {
        int c = skip_whitespace();
        if (c < 0) return peek_error(Code::EofWhileParsingValue);
        char frame = 0;
        switch (c) {
            case 'n':
                eat();
                if (auto st = parse_ident("ull"); !st) return st;
                break;
            case 't':
                eat();
                if (auto st = parse_ident("rue"); !st) return st;
                break;
            case 'f':
                eat();
                if (auto st = parse_ident("alse"); !st) return st;
                break;
            case '"':
                eat();
                if (auto st = ignore_str(); !st) return st;
                break;
            case '[':
            case '{':
                // The container around this one moves to the stack, and the new one is kept in
                // enclosing after its first step. A container that holds no other container
                // therefore needs no push.
                if (enclosing) stack.push_back(enclosing);
                enclosing = 0;
                eat();
                frame = static_cast<char>(c);
                break;
            default:
                if (c != '-' && !is_digit(c)) return peek_error(Code::ExpectedSomeValue);
                if (c == '-') eat();
                if (auto st = ignore_integer(); !st) return st;
        }

        bool accept_comma;
        if (frame) {
            // Directly after an opening bracket a comma is not accepted. It is left in place, and
            // the read of the first key or value refuses it.
            accept_comma = false;
        } else if (enclosing) {
            accept_comma = true;
            frame = enclosing;
            enclosing = 0;
        } else if (!stack.empty()) {
            accept_comma = true;
            frame = stack.back();
            stack.pop_back();
        } else {
            // A value outside any container is complete here, and the reader stands just behind
            // it.
            return ok_status();
        }

        // Close containers until one takes another element.
        for (;;) {
            int d = skip_whitespace();
            if (d == ',' && accept_comma) {
                eat();
                break;
            }
            bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
            if (!closes) {
                if (d < 0)
                    return peek_error(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject);
                if (accept_comma)
                    return peek_error(frame == '[' ? Code::ExpectedListCommaOrEnd
                                                   : Code::ExpectedObjectCommaOrEnd);
                // The first element of a container just opened starts here; nothing is taken yet.
                break;
            }
            eat();
            // A closed container is itself a finished value, so the one around it may now take a
            // comma or close as well. In {"a":[1]} the ] brings back the { from the stack, and the
            // } then finds the stack empty and ends the skip.
            if (stack.empty()) return ok_status();
            frame = stack.back();
            stack.pop_back();
            accept_comma = true;
        }

        // In an object the key and the colon are taken here, so that the top of the outer loop
        // stands at a value for both kinds of container.
        if (frame == '{') {
            int d = skip_whitespace();
            if (d == '"')
                eat();
            else
                return peek_error(d < 0 ? Code::EofWhileParsingObject : Code::KeyMustBeAString);
            if (auto st = ignore_str(); !st) return st;
            d = skip_whitespace();
            if (d == ':')
                eat();
            else
                return peek_error(d < 0 ? Code::EofWhileParsingObject : Code::ExpectedColon);
        }
        enclosing = frame;
    }
}

// ---------------------------------------------------------------------------
// Reader: containers

Status Reader::enter() {
    // Counts down on the way in, which bounds the recursion of nested reads. At the limit the
    // bracket is not taken and the error stands on it. The container reads call leave() after a
    // successful enter(), also when an element failed, so sibling containers start from the same
    // depth.
    if (--remaining_depth_ == 0) return peek_error(Code::RecursionLimitExceeded);
    eat();
    return ok_status();
}

// Moves to the next element and returns true, or returns false at the closing bracket, which stays
// in place for end_seq. first has to start as true for each array and is cleared here. In [1,2]
// the calls stop on 1, then take the comma and stop on 2, then find ].
Result<bool> Reader::next_element(bool& first) {
    int c = skip_whitespace();
    if (c == ']') return false;
    if (c == ',' && !first) {
        eat();
        c = skip_whitespace();
    } else if (c >= 0) {
        // After the first element a comma is required, so in "[1 2]" the error stands on the 2.
        if (!first) return peek_error(Code::ExpectedListCommaOrEnd);
        first = false;
    } else {
        return peek_error(Code::EofWhileParsingList);
    }
    // A ] without a comma has returned above, so one seen here follows a comma.
    if (c == ']') return peek_error(Code::TrailingComma);
    if (c < 0) return peek_error(Code::EofWhileParsingValue);
    return true;
}

// The object counterpart of next_element. On true the reader stands on the opening quote of the
// key, not behind it, so the caller has to take the quote before reading the string. A first byte
// that is not a quote, such as the comma in "{,", is refused as a key.
Result<bool> Reader::next_key(bool& first) {
    int c = skip_whitespace();
    if (c == '}') return false;
    if (c == ',' && !first) {
        eat();
        c = skip_whitespace();
    } else if (c >= 0) {
        if (!first) return peek_error(Code::ExpectedObjectCommaOrEnd);
        first = false;
    } else {
        return peek_error(Code::EofWhileParsingObject);
    }
    if (c == '"') return true;
    if (c == '}') return peek_error(Code::TrailingComma);
    if (c < 0) return peek_error(Code::EofWhileParsingValue);
    return peek_error(Code::KeyMustBeAString);
}

Status Reader::object_colon() {
    int c = skip_whitespace();
    if (c == ':') {
        eat();
        return ok_status();
    }
    return peek_error(c < 0 ? Code::EofWhileParsingObject : Code::ExpectedColon);
}

// Closes an array. The closing step runs (and moves the reader) even when
// reading the elements failed, because an error still waiting for its
// position takes it from where the reader stands afterwards.
Status Reader::end_seq(Status ret) {
    Status end = ok_status();
    int c = skip_whitespace();
    if (c == ']') {
        eat();
    } else if (c == ',') {
        eat();
        // A comma is left here when the element loop stopped early, as when an array holds more
        // elements than the struct read from it has fields. [1,2,3] for two fields ends as
        // trailing characters.
        end = peek_error(skip_whitespace() == ']' ? Code::TrailingComma : Code::TrailingCharacters);
    } else if (c >= 0) {
        end = peek_error(Code::TrailingCharacters);
    } else {
        end = peek_error(Code::EofWhileParsingList);
    }
    // The first failure outranks a closing error. When an element callback returns a custom()
    // error after reading the 1 in "[1]", the ] is still taken and the error is placed at column
    // 3.
    if (!ret) return place(std::move(ret));
    return end;
}

// Works as end_seq does for arrays, with one difference: a comma is reported where it stands and
// is not taken.
Status Reader::end_map(Status ret) {
    Status end = ok_status();
    int c = skip_whitespace();
    if (c == '}') {
        eat();
    } else if (c == ',') {
        end = peek_error(Code::TrailingComma);
    } else if (c >= 0) {
        end = peek_error(Code::TrailingCharacters);
    } else {
        end = peek_error(Code::EofWhileParsingObject);
    }
    if (!ret) return place(std::move(ret));
    return end;
}

// element has to take exactly one value, since next_element expects a comma or the bracket right
// after it. Its first error ends the loop, but leave and end_seq still run, to restore the depth
// and to place the error.
Status Reader::read_seq(ValueFn element) {
    int c = skip_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingValue);
    if (c != '[') return peek_invalid_type("a sequence");
    if (auto st = enter(); !st) return st;
    bool first = true;
    Status ret = ok_status();
    for (;;) {
        auto more = next_element(first);
        if (!more) {
            ret = std::move(more).take_error();
            break;
        }
        if (!*more) break;
        ret = element(*this);
        if (!ret) break;
    }
    leave();
    return end_seq(std::move(ret));
}

Status Reader::read_struct(const Shape& shape, FieldFn field) {
    // Seen fields are kept as bits of one 64-bit word, which limits a shape to 64 fields.
    assert(shape.fields.size() <= 64);
    int c = skip_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingValue);
    if (c == '[') {
        if (auto st = enter(); !st) return st;
        bool first = true;
        Status ret = ok_status();
        // A struct may also be written as an array, with its fields in the order of the shape.
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            auto more = next_element(first);
            if (!more) {
                ret = std::move(more).take_error();
                break;
            }
            if (*more) {
                ret = field(*this, i);
                if (!ret) break;
            } else if (shape.fields[i].required) {
                // The array ended before a required field. With three fields and one element the
                // text is "invalid length 1, expected struct S with 3 elements". A missing
                // optional field is passed over without calling field; next_element keeps
                // returning false because the bracket is still there.
                const std::size_t n = shape.fields.size();
                ret = invalid_length(i, "struct " + std::string(shape.name) + " with " + std::to_string(n) +
                                            (n == 1 ? " element" : " elements"));
                break;
            }
        }
        leave();
        return end_seq(std::move(ret));
    }
    if (c == '{') {
        if (auto st = enter(); !st) return st;
        bool first = true;
        std::uint64_t seen = 0;
        Status ret = ok_status();
        for (;;) {
            auto more = next_key(first);
            if (!more) {
                ret = std::move(more).take_error();
                break;
            }
            if (!*more) break;
            eat();
            // The key is a view that lasts only until the next string is parsed. It has to be
            // matched before the value is read.
            auto key = parse_str_ref();
            if (!key) {
                ret = std::move(key).take_error();
                break;
            }
            std::size_t index = shape.fields.size();
            for (std::size_t i = 0; i < shape.fields.size(); ++i) {
                if (shape.fields[i].name == *key) {
                    index = i;
                    break;
                }
            }
            // Unknown keys are allowed and their values skipped. The syntax of such a value is
            // still checked, but repeats of an unknown key go unnoticed, as it has no bit in seen.
            if (index == shape.fields.size()) {
                ret = object_colon();
                if (ret) ret = skip();
                if (!ret) break;
                continue;
            }
            const std::uint64_t bit = std::uint64_t{1} << index;
            if (seen & bit) {
                // Refused before the colon, so the second value is not read and field is called at
                // most once per index.
                ret = duplicate_field(shape.fields[index].name);
                break;
            }
            seen |= bit;
            ret = object_colon();
            if (ret) ret = field(*this, index);
            if (!ret) break;
        }
        // Missing fields are looked for only after the object was read without an error, so an
        // earlier fault is reported first. They are checked in the order of the shape, and the
        // first one missing is named.
        if (ret) {
            for (std::size_t i = 0; i < shape.fields.size(); ++i) {
                if (shape.fields[i].required && !(seen & (std::uint64_t{1} << i))) {
                    ret = missing_field(shape.fields[i].name);
                    break;
                }
            }
        }
        leave();
        return end_map(std::move(ret));
    }
    return peek_invalid_type("struct " + std::string(shape.name));
}

// key is called with the reader on the opening quote and has to take the whole quoted text, as
// read_key and read_key_unsigned do. value is called after the colon. Equal keys are not detected
// here; both callbacks simply run again.
Status Reader::read_map(ValueFn key, ValueFn value) {
    int c = skip_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingValue);
    if (c != '{') return peek_invalid_type("a map");
    if (auto st = enter(); !st) return st;
    bool first = true;
    Status ret = ok_status();
    for (;;) {
        auto more = next_key(first);
        if (!more) {
            ret = std::move(more).take_error();
            break;
        }
        if (!*more) break;
        ret = key(*this);
        if (ret) ret = object_colon();
        if (ret) ret = value(*this);
        if (!ret) break;
    }
    leave();
    return end_map(std::move(ret));
}

Result<std::string> Reader::read_key() {
    assert(peek() == '"');
    eat();
    return parse_str();
}

Result<std::uint64_t> Reader::read_key_unsigned(std::uint64_t max, std::string_view type_name) {
    assert(peek() == '"');
    eat();
    // Checked on the byte right after the quote, because read_unsigned would skip whitespace and
    // accept a key such as " 1".
    int c = peek();
    if (!(is_digit(c) || c == '-')) return peek_error(Code::ExpectedNumericKey);
    auto n = read_unsigned(max, type_name);
    if (!n) return n;
    // The number has to fill the quotes: "12x" and "12 " both fail here. On success the closing
    // quote is taken, and the reader stands before the colon.
    if (peek() != '"') return peek_error(Code::ExpectedDoubleQuote);
    eat();
    return n;
}

Result<std::size_t> Reader::read_variant_name(std::span<const std::string_view> variants) {
    int c = skip_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingValue);
    if (c != '"') return peek_invalid_type("variant identifier");
    eat();
    auto name = parse_str_ref();
    if (!name) return std::move(name).take_error();
    for (std::size_t i = 0; i < variants.size(); ++i)
        if (variants[i] == *name) return i;
    // Placed at once, so the error stands right behind the name and not after the enclosing
    // container. The name is still readable here, because no other string has been parsed since.
    return place(unknown_variant(*name, variants));
}

// Accepts two forms: a bare string such as "a", and an object with a single member such as {"a":
// 1}. variant gets the index into variants and the form. In the tagged form it has to take the
// value after the colon; in the bare form there is nothing left to read.
Status Reader::read_enum(std::span<const std::string_view> variants, VariantFn variant) {
    int c = skip_whitespace();
    if (c == '{') {
        if (auto st = enter(); !st) return st;
        Status ret = ok_status();
        auto index = read_variant_name(variants);
        if (!index) ret = std::move(index).take_error();
        if (ret) ret = object_colon();
        if (ret) ret = variant(*this, *index, VariantForm::Tagged);
        leave();
        // An error waiting for its position takes it from the enclosing read.
        if (!ret) return ret;
        int d = skip_whitespace();
        if (d == '}') {
            eat();
            return ok_status();
        }
        // A second member is not allowed: in {"a":1,"b":2} the comma ends up here. It has not been
        // taken, so the error stands just before it.
        return error(d < 0 ? Code::EofWhileParsingObject : Code::ExpectedSomeValue);
    }
    if (c == '"') {
        auto index = read_variant_name(variants);
        if (!index) return std::move(index).take_error();
        return variant(*this, *index, VariantForm::Bare);
    }
    return peek_error(c < 0 ? Code::EofWhileParsingValue : Code::ExpectedSomeValue);
}

// A variant without data may be written bare or as {"name": null}; the null is taken here.
Status Reader::unit_variant(VariantForm form) {
    if (form == VariantForm::Bare) return ok_status();
    return read_unit();
}

// Takes nothing. In the tagged form the reader is left at the payload for the caller to read. The
// bare form has no payload, and its error waits for a position from the enclosing read.
Status Reader::newtype_variant(VariantForm form) {
    if (form == VariantForm::Tagged) return ok_status();
    return invalid_type("unit variant", "newtype variant");
}

Result<Value> Reader::read_value() {
    return read_any();
}

Result<Value> Reader::read_any() {
    int c = skip_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingValue);
    // Noted before anything is read, because the reader will have moved past the value when
    // set_position stores it. The offset is the index of the value's first byte; the position
    // counts that byte, so a value at the start of a line has column 1.
    const Position pos = peek_position();
    const std::size_t offset = index_;
    Value v;
    switch (c) {
        case 'n':
            eat();
            if (auto st = parse_ident("ull"); !st) return std::move(st).take_error();
            break;
        case 't':
        case 'f':
            eat();
            if (auto st = parse_ident(c == 't' ? "rue" : "alse"); !st) return std::move(st).take_error();
            v = Value::boolean(c == 't');
            break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            bool positive = c != '-';
            if (!positive) eat();
            auto n = parse_number(positive);
            if (!n) return std::move(n).take_error();
            switch (n->kind) {
                case Value::NumberKind::Unsigned:
                    v = Value::unsigned_integer(n->u);
                    break;
                case Value::NumberKind::Signed:
                    v = Value::signed_integer(n->i);
                    break;
                case Value::NumberKind::Float:
                    v = Value::floating(n->f);
                    break;
            }
            break;
        }
        case '"': {
            eat();
            auto s = parse_str();
            if (!s) return std::move(s).take_error();
            v = Value::string(std::move(*s));
            break;
        }
        case '[': {
            // read_any calls itself for nested values, and enter() is what bounds that recursion.
            // Scalars cost no depth.
            if (auto st = enter(); !st) return std::move(st).take_error();
            std::vector<Value> items;
            bool first = true;
            Status ret = ok_status();
            for (;;) {
                auto more = next_element(first);
                if (!more) {
                    ret = std::move(more).take_error();
                    break;
                }
                if (!*more) break;
                auto item = read_any();
                if (!item) {
                    ret = std::move(item).take_error();
                    break;
                }
                items.push_back(std::move(*item));
            }
            // The depth is restored first, then end_seq closes the array and places a waiting
            // error. The items collected so far are dropped when either step failed.
            leave();
            if (auto st = end_seq(std::move(ret)); !st) return std::move(st).take_error();
            v = Value::array(std::move(items));
            break;
        }
        case '{': {
            if (auto st = enter(); !st) return std::move(st).take_error();
            std::vector<Member> members;
            bool first = true;
            Status ret = ok_status();
            for (;;) {
                auto more = next_key(first);
                if (!more) {
                    ret = std::move(more).take_error();
                    break;
                }
                if (!*more) break;
                // Taken before the quote is, so it points at the opening quote of the key.
                const Position key_pos = peek_position();
                eat();
                auto key = parse_str();
                if (!key) {
                    ret = std::move(key).take_error();
                    break;
                }
                ret = object_colon();
                if (!ret) break;
                auto item = read_any();
                if (!item) {
                    ret = std::move(item).take_error();
                    break;
                }
                // Members keep the order of the text, and equal keys are all stored. Value::find
                // then picks the last one.
                members.push_back(Member{std::move(*key), std::move(*item), key_pos});
            }
            leave();
            if (auto st = end_map(std::move(ret)); !st) return std::move(st).take_error();
            v = Value::object(std::move(members));
            break;
        }
        default:
            return peek_error(Code::ExpectedSomeValue);
    }
    v.set_position(pos, offset);
    return v;
}

Status Reader::finish() {
    if (skip_whitespace() >= 0) return peek_error(Code::TrailingCharacters);
    return ok_status();
}

Status Reader::read_whole(std::string_view text, ValueFn body) {
    return read_whole(text, body, Found::Values);
}

Status Reader::read_whole(std::string_view text, ValueFn body, Found found) {
    Reader r(text);
    r.found_ = found;
    // An error from body is returned first, so trailing text is reported only after a successful
    // read.
    if (auto st = body(r); !st) return st;
    return r.finish();
}

// ---------------------------------------------------------------------------
// Writer

void append_quoted(std::string& out, std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // start marks the first byte not yet written. Runs of plain bytes are appended in one piece
    // when an escape interrupts them, and the last run after the loop. Bytes from 0x7f up pass
    // unchanged.
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(start, i - start));
        start = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(s.substr(start));
    out.push_back('"');
}

Writer::Writer(Style style) : style_(style) {}

void Writer::newline_indent() {
    out_.push_back('\n');
    // Two spaces per open container. The end functions remove their container first, so a closing
    // bracket lines up with the line that opened it.
    out_.append(empty_.size() * 2, ' ');
}

// Separator and indentation before an array element or an object key; a
// value right after its key needs nothing.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (empty_.empty()) return;
    // The flag is true until the container has received something. For [1,2] begin_array pushes
    // true, the 1 writes no comma and clears the flag, and the 2 finds it cleared and writes one.
    if (!empty_.back()) out_.push_back(',');
    empty_.back() = false;
    if (style_ == Style::Pretty) newline_indent();
}

Writer& Writer::begin_array() {
    // Has to come before the push: the separator belongs to the container around this one, whose
    // flag is still on top. begin_object follows the same order.
    before_value();
    out_.push_back('[');
    empty_.push_back(true);
    return *this;
}

Writer& Writer::end_array() {
    assert(!empty_.empty());
    bool was_empty = empty_.back();
    empty_.pop_back();
    // An empty container gets no line break, so it prints as [] in the pretty style too.
    if (style_ == Style::Pretty && !was_empty) newline_indent();
    out_.push_back(']');
    return *this;
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    empty_.push_back(true);
    return *this;
}

Writer& Writer::end_object() {
    assert(!empty_.empty());
    bool was_empty = empty_.back();
    empty_.pop_back();
    if (style_ == Style::Pretty && !was_empty) newline_indent();
    out_.push_back('}');
    return *this;
}

// The comma and the indentation are written before the key, and after_key_ tells the next value to
// write neither. A value has to follow before another key or the end of the object.
Writer& Writer::key(std::string_view name) {
    before_value();
    append_quoted(out_, name);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::integer(std::int64_t i) {
    before_value();
    out_ += std::to_string(i);
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t u) {
    before_value();
    out_ += std::to_string(u);
    return *this;
}

Writer& Writer::number(double f) {
    before_value();
    // JSON has no text for NaN or the infinities, so they are written as null and read back as
    // null, not as a number. Whole values carry ".0" or an exponent, so a float reads back as a
    // float and not as an integer.
    out_ += std::isfinite(f) ? fmt::shortest(f) : std::string("null");
    return *this;
}

// A separate overload, so that a float is printed with its own shortest digits: 0.1f gives 0.1.
Writer& Writer::number(float f) {
    before_value();
    out_ += std::isfinite(f) ? fmt::shortest(f) : std::string("null");
    return *this;
}

Writer& Writer::string(std::string_view s) {
    before_value();
    append_quoted(out_, s);
    return *this;
}

// Writes a whole tree by calling itself for nested items. Members come out in stored order,
// repeated keys included, so a parsed document keeps its layout of keys.
Writer& Writer::value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return null();
        case Value::Kind::Bool:
            return boolean(v.as_bool());
        case Value::Kind::Number:
            switch (v.number_kind()) {
                case Value::NumberKind::Unsigned:
                    return unsigned_integer(v.as_unsigned());
                case Value::NumberKind::Signed:
                    return integer(v.as_signed());
                case Value::NumberKind::Float:
                    return number(v.as_double());
            }
            break;
        case Value::Kind::String:
            return string(v.as_string());
        case Value::Kind::Array:
            begin_array();
            for (const Value& item : v.as_array()) value(item);
            return end_array();
        case Value::Kind::Object:
            begin_object();
            for (const Member& m : v.as_object()) {
                key(m.key);
                value(m.value);
            }
            return end_object();
    }
    return *this;
}

}  // namespace tarnweave::json
