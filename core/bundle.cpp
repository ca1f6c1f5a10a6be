// Bundle manifests: reading, validation, requirements and resolution.
//
// Reading builds each record through json::Reader's struct, sequence, map and
// enumeration reads, so the reader's rules (unknown keys skipped, repeated
// record keys refused, array form, the depth limit) hold for every record
// alike. JSON values that are carried (a parameter's default, the template's
// widget tree, parameter input, definition payloads) are put in canonical
// form once, right after reading: every later walk visits object members in
// key order and writing them needs no sort.
#include "core/bundle.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/format.hpp"
#include "core/utf8.hpp"

namespace tarnweave::bundle {

using json::Reader;
using json::Value;
using json::VariantForm;

namespace {

// Takes only the error out of a failed Result, so a function that returns Status can pass on a
// failure from a read that returns Result<T>. Call it only after testing that r failed. It
// consumes r, so each caller returns at once.
template <class T>
Status fail(Result<T>&& r) {
    return std::move(r).take_error();
}

// ---------------------------------------------------------------------------
// Reading

constexpr std::string_view kBusRates[] = {"audio", "control"};
// The position of a word is its enumerator's value: read_param_type casts the matched index to
// ParamType, and format::to_text indexes the table with the enumerator to get the word back.
// kBusRates has the same tie to BusRate. Reordering a table without its enum would silently change
// what a manifest means.
constexpr std::string_view kParamTypes[] = {"float", "int", "string", "bool"};

Status read_text(Reader& r, std::string& out) {
    auto s = r.read_string();
    if (!s) return fail(std::move(s));
    out = std::move(*s);
    return ok_status();
}

// Appends in document order and neither clears out nor drops repeats. Names repeated in the symbol
// lists are caught later by check_symbol_namespaces.
Status read_texts(Reader& r, std::vector<std::string>& out) {
    return r.read_seq([&](Reader& rr) -> Status {
        auto s = rr.read_string();
        if (!s) return fail(std::move(s));
        out.push_back(std::move(*s));
        return ok_status();
    });
}

// Parameter defaults, widget trees, parameter input and def payloads all pass through here. A key
// repeated inside such a value is not an error: canonical keeps the last one. That differs from a
// repeated key of a record, which the reader refuses.
Status read_any(Reader& r, Value& out) {
    auto v = r.read_value();
    if (!v) return fail(std::move(v));
    out = canonical(std::move(*v));
    return ok_status();
}

// A map keyed by name: a repeated key keeps its last value.
template <class T, class ReadValue>
Status read_named_map(Reader& r, std::map<std::string, T>& out, ReadValue read_value) {
    // Shared by the two callbacks: the first one stores the key of an entry, the second moves it
    // into the map together with its value. It depends on the key being read before its value, and
    // the next entry assigns it afresh after the move.
    std::string key;
    return r.read_map(
        [&](Reader& rr) -> Status {
            auto k = rr.read_key();
            if (!k) return fail(std::move(k));
            key = std::move(*k);
            return ok_status();
        },
        [&](Reader& rr) -> Status {
            // Built anew for every entry, so a repeated key replaces the earlier value as a whole.
            // A second definition of a parameter does not inherit "min" or "max" from the first.
            T value{};
            if (auto st = read_value(rr, value); !st) return st;
            out.insert_or_assign(std::move(key), std::move(value));
            return ok_status();
        });
}

Status read_i32_into(Reader& r, std::int32_t& out) {
    auto n = r.read_i32();
    if (!n) return fail(std::move(n));
    out = *n;
    return ok_status();
}

Status read_bus_rate(Reader& r, format::BusRate& out) {
    // The callback gets the index of the matched word in kBusRates, which becomes the enumerator.
    // A rate carries no data of its own, so unit_variant finishes the read in the form the reader
    // met.
    return r.read_enum(kBusRates, [&](Reader& rr, std::size_t i, VariantForm form) -> Status {
        out = static_cast<format::BusRate>(i);
        return rr.unit_variant(form);
    });
}

Status read_param_type(Reader& r, ParamType& out) {
    return r.read_enum(kParamTypes, [&](Reader& rr, std::size_t i, VariantForm form) -> Status {
        out = static_cast<ParamType>(i);
        return rr.unit_variant(form);
    });
}

Status read_bus(Reader& r, BusSpec& out) {
    // The number f passed to the callback is the position in this list, so the switch cases must
    // follow its order. The last field is handled by default, here "channels"; a field appended to
    // the list needs its own case, or it would be read as the channel count. The other record
    // readers are built the same way.
    static constexpr json::Field kFields[] = {{"name", true}, {"rate", false}, {"channels", false}};
    static constexpr json::Shape kShape{"BusSpec", kFields};
    return r.read_struct(kShape, [&](Reader& rr, std::size_t f) -> Status {
        switch (f) {
            case 0:
                return read_text(rr, out.name);
            case 1:
                return read_bus_rate(rr, out.rate);
            default: {
                auto n = rr.read_u32();
                if (!n) return fail(std::move(n));
                out.channels = *n;
                return ok_status();
            }
        }
    });
}

Status read_symbols(Reader& r, SymbolTable& out) {
    static constexpr json::Field kFields[] = {{"nodes", false}, {"buses", false}, {"buffers", false}};
    static constexpr json::Shape kShape{"SymbolTable", kFields};
    return r.read_struct(kShape, [&](Reader& rr, std::size_t f) -> Status {
        switch (f) {
            case 0:
                return read_texts(rr, out.nodes);
            case 1:
                return rr.read_seq([&](Reader& r2) -> Status {
                    // A fresh BusSpec per element, so fields left out of one bus do not take over
                    // the values of the bus before it.
                    BusSpec bus;
                    if (auto st = read_bus(r2, bus); !st) return st;
                    out.buses.push_back(std::move(bus));
                    return ok_status();
                });
            default:
                return read_texts(rr, out.buffers);
        }
    });
}

// "min" and "max": a number, or null for no bound.
Status read_bound(Reader& r, std::optional<double>& out) {
    // A null is consumed here and leaves the bound unset, which range_test treats as no limit on
    // that side. The number is read only when no null was taken.
    auto null = r.take_null();
    if (!null) return fail(std::move(null));
    if (*null) return ok_status();
    auto f = r.read_f64();
    if (!f) return fail(std::move(f));
    out = *f;
    return ok_status();
}

Status read_param(Reader& r, format::ParamSpec& out) {
    static constexpr json::Field kFields[] = {
        {"type", true}, {"default", false}, {"min", false}, {"max", false}};
    static constexpr json::Shape kShape{"ParamSpec", kFields};
    return r.read_struct(kShape, [&](Reader& rr, std::size_t f) -> Status {
        switch (f) {
            case 0:
                return read_param_type(rr, out.type);
            case 1: {
                // An explicit null counts as no default. Stored as a value it would later reach
                // coerce, which accepts null for no type, and the user would see a type error
                // instead of the report that the parameter has no value.
                auto null = rr.take_null();
                if (!null) return fail(std::move(null));
                if (*null) return ok_status();
                Value v;
                if (auto st = read_any(rr, v); !st) return st;
                out.default_value = std::move(v);
                return ok_status();
            }
            case 2:
                return read_bound(rr, out.min);
            default:
                return read_bound(rr, out.max);
        }
    });
}

Status read_manifest_record(Reader& r, Manifest& out) {
    static constexpr json::Field kFields[] = {
        {"name", false},    {"gui", true},     {"synthdefs", false}, {"graphdefs", false}, {"widgets", false},
        {"symbols", false}, {"params", false}, {"presets", false},   {"buffers", false},   {"boot", false}};
    static constexpr json::Shape kShape{"Manifest", kFields};
    return r.read_struct(kShape, [&](Reader& rr, std::size_t f) -> Status {
        switch (f) {
            case 0:
                return read_text(rr, out.name);
            case 1:
                return read_text(rr, out.gui);
            case 2:
                return read_texts(rr, out.synthdefs);
            case 3:
                return read_texts(rr, out.graphdefs);
            case 4: {
                // Zero has a meaning of its own in this field: resolve then skips the test of the
                // widget block width, and requirements_for takes the width from the template when
                // one is given.
                auto n = rr.read_u64();
                if (!n) return fail(std::move(n));
                out.widgets = *n;
                return ok_status();
            }
            case 5:
                return read_symbols(rr, out.symbols);
            case 6:
                return read_named_map(rr, out.params, read_param);
            case 7:
                return read_texts(rr, out.presets);
            case 8:
                return read_named_map(rr, out.buffers, read_text);
            default: {
                auto b = rr.read_bool();
                if (!b) return fail(std::move(b));
                out.boot = *b;
                return ok_status();
            }
        }
    });
}

Status read_template_record(Reader& r, Template& out) {
    static constexpr json::Field kFields[] = {{"id", true}, {"gui", true}};
    static constexpr json::Shape kShape{"Template", kFields};
    return r.read_struct(kShape, [&](Reader& rr, std::size_t f) -> Status {
        // The root's widget id is a field of the record, apart from the tree in "gui". It takes
        // part in the duplicate check and in the span, and resolve turns it into def_id.
        if (f == 0) return read_i32_into(rr, out.id);
        return read_any(rr, out.gui);
    });
}

Status read_allocation_record(Reader& r, Allocation& out) {
    static constexpr json::Field kFields[] = {
        {"widget_base", true}, {"nodes", false}, {"buses", false}, {"buffers", false}};
    static constexpr json::Shape kShape{"Allocation", kFields};
    return r.read_struct(kShape, [&](Reader& rr, std::size_t f) -> Status {
        switch (f) {
            case 0:
                return read_i32_into(rr, out.widget_base);
            case 1:
                return read_named_map(rr, out.nodes, read_i32_into);
            case 2:
                return read_named_map(rr, out.buses, read_i32_into);
            default:
                return read_named_map(rr, out.buffers, read_i32_into);
        }
    });
}

Status read_param_input(Reader& r, ParamInput& out) {
    static constexpr json::Field kFields[] = {{"attributes", false}, {"preset", false}};
    static constexpr json::Shape kShape{"ParamInput", kFields};
    return r.read_struct(kShape, [&](Reader& rr, std::size_t f) -> Status {
        // Both fields have the same shape and differ only in the map they fill. They stay separate
        // because resolve looks in attributes before preset for every parameter. The values are
        // kept raw here and meet their declared type only in coerce.
        return read_named_map(rr, f == 0 ? out.attributes : out.preset, read_any);
    });
}

template <class T, class ReadRecord>
Result<T> read_document(std::string_view text, ReadRecord read_record) {
    // The record is filled in place while reading, and a failure anywhere returns just the error,
    // so a half-read record never reaches the caller.
    T out{};
    Status st = Reader::read_whole(text, [&](Reader& r) -> Status { return read_record(r, out); });
    if (!st) return std::move(st).take_error();
    return out;
}

// ---------------------------------------------------------------------------
// Texts

// Decodes the code point at s[i] and moves i past it. Texts come from the
// strict reader and are valid UTF-8; a stray byte decodes as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length. The tests run from high to low, so what is left
    // below 0xC0 is a continuation byte (0x80 to 0xBF), which cannot start a character and gets
    // length 0.
    std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    // A stray continuation byte or a sequence cut off by the end of the text moves i by a single
    // byte. Every call on a non-empty rest therefore advances, which the loops in trim and
    // escape_debug need in order to end.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the payload bits of the lead byte; each continuation byte then adds six more. For C3
    // A9: 0xC3 & 0x1F is 3, shifted left by 6 it is 0xC0, and with 0x29 it becomes 0xE9.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // The sequence breaks off early. Only the lead byte is skipped, so the byte that did not
        // fit is decoded on its own by the next call and no character after the damage is lost.
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim(std::string_view s) {
    // From the front: drop whole code points while they are white space.
    std::size_t i = 0;
    while (i < s.size()) {
        // Decodes on a copy of the position, so i still points at the first character to keep when
        // that character turns out not to be white space.
        std::size_t j = i;
        if (!is_white_space(next_code_point(s, j))) break;
        i = j;
    }
    s.remove_prefix(i);
    // From the back: find the start of the last code point each time.
    while (!s.empty()) {
        // Steps back over continuation bytes, at most three, since a UTF-8 sequence has at most
        // four bytes. For U+3000, stored as E3 80 80, start moves from the last byte back to E3,
        // and all three bytes are removed together.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
            --start;
        std::size_t j = start;
        const char32_t c = next_code_point(s, j);
        // Decoding must end exactly at the end of the view. If it does not, the tail is not one
        // whole character, and trimming stops rather than cutting into it.
        if (j != s.size() || !is_white_space(c)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

// The string between double quotes with \\ \" \t \r \n \0 escaped, and every
// other character that is not printable or that extends the grapheme before
// it written as \u{hex}.
std::string escape_debug(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t c = next_code_point(s, i);
        // Inside this switch, continue goes on with the next character of the while loop, while
        // break in the default case leads to the escape test below. A new short escape must end in
        // continue, or the character would be written twice.
        switch (c) {
            case '\\':
                out += "\\\\";
                continue;
            case '"':
                out += "\\\"";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case 0:
                out += "\\0";
                continue;
            default:
                break;
        }
        if (needs_unicode_escape(c)) {
            // The decoder yields at most 21 bits, so the longest text is a backslash, "u{", six
            // hex digits and "}", ten characters and the terminator. Sixteen bytes are enough.
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        } else {
            utf8::append(out, static_cast<std::uint32_t>(c));
        }
    }
    out.push_back('"');
    return out;
}

// Shortest decimal that reads back to the same value, without exponent and
// without a fractional part for whole values.
std::string plain_number(double v) {
    return fmt::plain(v);
}

// ---------------------------------------------------------------------------
// Conversion of parameter values

bool all_digits(std::string_view s) {
    // Empty text gives false. parse_int relies on that to refuse "" and a lone sign, and
    // parse_float to refuse an exponent without digits such as "1e" or "1e+".
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Optional sign, digits with an optional point and fraction (digits on at
// least one side), optional exponent; or one of the words inf, infinity, nan
// in any case. The words and overflow give a value that is not finite.
std::optional<double> parse_float(std::string_view s) {
    // The sign is taken off here because from_chars does not accept a leading plus. A second sign,
    // as in "+-5", then fails the digit count below. The sign is put back in the return
    // statements.
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    auto lower_is = [&](std::string_view word) {
        if (s.size() != word.size()) return false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i]) return false;
        }
        return true;
    };
    // These words are recognised and return an infinity, so refusing them is left to the caller:
    // coerce turns every result that is not finite into a type error.
    if (lower_is("inf") || lower_is("infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
    if (lower_is("nan")) return std::nan("");

    // Grammar check; from_chars then reads the same text.
    std::size_t i = 0;
    std::size_t int_digits = 0;
    std::size_t frac_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
    }
    // Refuses "", "." and ".e5", while "5." and ".5" pass with digits on one side only.
    if (int_digits + frac_digits == 0) return std::nullopt;
    // End of the digits and point, before any exponent. The out-of-range branch uses it to look at
    // the mantissa and the exponent separately.
    const std::size_t mantissa_end = i;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!all_digits(s.substr(i))) return std::nullopt;
        i = s.size();
    }
    if (i != s.size()) return std::nullopt;

    double v = 0.0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // from_chars reports overflow and underflow with the same code and leaves v as it was, so the
    // two must be told apart from the text itself.
    if (ec == std::errc::result_out_of_range) {
        // Beyond the double range on one side or the other: an infinity for
        // an overflow, zero for an underflow. Which one follows from the
        // decimal position of the first significant digit.
        std::int64_t lead = 0;
        bool found = false;
        // Starts at the number of integer digits and drops by one for each leading zero, so that
        // the value reads as 0.d... times ten to the power pos. "12" gives 2. "0.001" starts at 1,
        // passes three zeros and gives -2, since 0.001 is 0.1 times ten to the power -2.
        std::int64_t pos = static_cast<std::int64_t>(int_digits);
        for (std::size_t k = 0; k < mantissa_end; ++k) {
            if (s[k] == '.') continue;
            if (s[k] != '0') {
                found = true;
                break;
            }
            --pos;
        }
        lead = pos;
        std::int64_t exponent = 0;
        if (mantissa_end < s.size()) {
            // Skips the letter e. The grammar check has already ensured that an optional sign and
            // at least one digit follow, so the loop below meets digits only.
            std::string_view e = s.substr(mantissa_end + 1);
            bool eneg = false;
            if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
                eneg = e[0] == '-';
                e.remove_prefix(1);
            }
            // Capped at one million on every step, so an exponent of any length cannot overflow
            // the 64-bit integer. The sign is applied after the cap.
            for (char c : e) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000);
            if (eneg) exponent = -exponent;
        }
        // Only the sign of the sum matters, because the value is already known to lie outside the
        // double range. "12e400" gives 2 + 400 and so an infinity; "0.001e-400" gives -2 - 400 and
        // so zero. coerce refuses the infinity but accepts the zero as an ordinary number.
        v = found && lead + exponent > 0 ? HUGE_VAL : 0.0;
    } else if (ec != std::errc() || ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

// Decimal digits with an optional sign and nothing else: a point, an exponent, inner spaces or a
// second sign give no value. Surrounding white space is the caller's business, and coerce trims it
// first. A number outside the signed 64-bit range gives no value either; it is not clamped.
std::optional<std::int64_t> parse_int(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (!all_digits(s)) return std::nullopt;
    // Read the magnitude as unsigned so that -9223372036854775808 fits.
    std::uint64_t mag = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (mag > kMaxPos + 1) return std::nullopt;
        // The magnitude 9223372036854775808 has no positive int64 counterpart to negate, so it is
        // mapped to INT64_MIN directly. Every smaller magnitude is cast first and negated after.
        return mag == kMaxPos + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
    }
    if (mag > kMaxPos) return std::nullopt;
    return static_cast<std::int64_t>(mag);
}

// Both bounds are inclusive and an unset bound does not limit. With min 0 and max 1, the value 1
// passes and 1.5 gives an error that carries the value and both bounds for the message.
Check range_test(const std::string& name, const format::ParamSpec& spec, double v) {
    if ((spec.min && *spec.min > v) || (spec.max && v > *spec.max))
        return Error::out_of_range(name, v, spec.min, spec.max);
    return std::monostate{};
}

// ---------------------------------------------------------------------------
// Widget tree walks

// An integer written without fraction or exponent within the signed 64-bit range.
std::optional<std::int64_t> integer_id(const Value& v) {
    // Other ids yield nothing here and are not reported at this point. walk_ids passes over them,
    // and resolve_node turns the same empty result into an error.
    if (v.is_number() && v.fits_i64()) return v.to_i64();
    return std::nullopt;
}

bool fits_i32(std::int64_t v) noexcept {
    return v >= INT32_MIN && v <= INT32_MAX;
}

// Shared by check_widget_ids and resolve_node, so the same fault reads the same wherever it is
// found.
Error id_out_of_range(std::int64_t id) {
    return Error::malformed_template("widget id " + std::to_string(id) +
                                     " is outside the signed 32-bit range");
}

// Visits the objects reached from `v` through "children" arrays, depth first,
// calling `visit` with the integer "id" of each object that has one. The
// first failure ends the walk.
template <class Visit>
Check walk_ids(const Value& v, Visit& visit) {
    // The walk is lenient: a value that is not an object, an id that is not an integer and a
    // "children" that is not an array are passed over. resolve_node goes through the same tree
    // strictly and reports them. An "id" inside any other member is not visited, which matches
    // resolve_node, where such members are plain data.
    if (!v.is_object()) return std::monostate{};
    if (const Value* id = v.find("id")) {
        if (auto n = integer_id(*id)) {
            // A parent is visited before its children and visit is passed by reference, so what it
            // collects covers the whole tree in document order.
            if (auto c = visit(*n); !c) return c;
        }
    }
    if (const Value* children = v.find("children"); children && children->is_array()) {
        for (const Value& child : children->as_array()) {
            if (auto c = walk_ids(child, visit); !c) return c;
        }
    }
    return std::monostate{};
}

// Adds modulo 2^32 through unsigned values, because overflow of a signed addition is undefined. An
// offset from an extreme widget base thus wraps: INT32_MIN plus -1 gives INT32_MAX.
std::int32_t wrap_add(std::int32_t a, std::int32_t b) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

std::string_view format::to_text(BusRate rate) noexcept {
    // The inverse of read_bus_rate. The enumerator indexes the table unchecked, so a rate made by
    // a cast from another number would read past its end.
    return kBusRates[static_cast<std::size_t>(rate)];
}

std::string_view format::to_text(ParamType type) noexcept {
    return kParamTypes[static_cast<std::size_t>(type)];
}

// Looks for the bare name, without the "@". The first match wins in the order nodes, buses,
// buffers. resolve runs check_symbol_namespaces beforehand, so within it a name has one possible
// answer and the order does not show.
std::optional<Namespace> SymbolTable::namespace_of(std::string_view name) const {
    if (std::find(nodes.begin(), nodes.end(), name) != nodes.end()) return Namespace::Nodes;
    for (const BusSpec& bus : buses)
        if (bus.name == name) return Namespace::Buses;
    if (std::find(buffers.begin(), buffers.end(), name) != buffers.end()) return Namespace::Buffers;
    return std::nullopt;
}

// Sorts object members by key at every depth and keeps one member per key; array items keep their
// order. {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}. Applying it again to its own result changes
// nothing, so callers may use it without knowing whether a value has been through it.
Value canonical(Value v) {
    if (v.is_array()) {
        for (Value& item : v.as_array()) item = canonical(std::move(item));
    } else if (v.is_object()) {
        auto& members = v.as_object();
        // The sort must be stable: equal keys stay in document order, and the loop below relies on
        // this to find the last one given at the end of its run.
        std::stable_sort(members.begin(), members.end(),
                         [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
        std::vector<json::Member> kept;
        kept.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            // Of a run of equal keys only the last (the one given last) stays.
            if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
            kept.push_back(std::move(members[i]));
            // Done after the move into kept, so values that lost to a later member with the same
            // key are not walked at all.
            kept.back().value = canonical(std::move(kept.back().value));
        }
        members = std::move(kept);
    }
    return v;
}

Result<ValidateRequest> read_validate_request(std::string_view text) {
    return read_document<ValidateRequest>(text, [](Reader& r, ValidateRequest& out) -> Status {
        static constexpr json::Field kFields[] = {{"manifest", true}, {"template", true}, {"defs", false}};
        static constexpr json::Shape kShape{"ValidateRequest", kFields};
        return r.read_struct(kShape, [&](Reader& rr, std::size_t f) -> Status {
            switch (f) {
                case 0:
                    return read_manifest_record(rr, out.manifest);
                case 1:
                    return read_template_record(rr, out.templ);
                default:
                    // Def payloads are carried as plain JSON values. They are not interpreted
                    // here; check_def_payload later searches them for placeholders.
                    return rr.read_seq([&](Reader& r2) -> Status {
                        Value v;
                        if (auto st = read_any(r2, v); !st) return st;
                        out.defs.push_back(std::move(v));
                        return ok_status();
                    });
            }
        });
    });
}

Result<ResolveRequest> read_resolve_request(std::string_view text) {
    return read_document<ResolveRequest>(text, [](Reader& r, ResolveRequest& out) -> Status {
        static constexpr json::Field kFields[] = {
            {"manifest", true}, {"template", true}, {"allocation", true}, {"params", false}};
        static constexpr json::Shape kShape{"ResolveRequest", kFields};
        return r.read_struct(kShape, [&](Reader& rr, std::size_t f) -> Status {
            switch (f) {
                case 0:
                    return read_manifest_record(rr, out.manifest);
                case 1:
                    return read_template_record(rr, out.templ);
                case 2:
                    return read_allocation_record(rr, out.allocation);
                default:
                    return read_param_input(rr, out.params);
            }
        });
    });
}

Result<RequirementsRequest> read_requirements_request(std::string_view text) {
    return read_document<RequirementsRequest>(text, [](Reader& r, RequirementsRequest& out) -> Status {
        static constexpr json::Field kFields[] = {{"manifest", true}, {"template", false}};
        static constexpr json::Shape kShape{"RequirementsRequest", kFields};
        return r.read_struct(kShape, [&](Reader& rr, std::size_t f) -> Status {
            if (f == 0) return read_manifest_record(rr, out.manifest);
            // A null template counts as none given: templ stays empty and the requirements come
            // from the manifest alone.
            auto null = rr.take_null();
            if (!null) return fail(std::move(null));
            if (*null) return ok_status();
            // Read into a local first, so out.templ holds a value only once the whole template has
            // been read.
            Template t;
            if (auto st = read_template_record(rr, t); !st) return st;
            out.templ = std::move(t);
            return ok_status();
        });
    });
}

Result<Manifest> read_manifest(std::string_view text) {
    return read_document<Manifest>(text, read_manifest_record);
}

Result<Template> read_template(std::string_view text) {
    return read_document<Template>(text, read_template_record);
}

Result<Allocation> read_allocation(std::string_view text) {
    return read_document<Allocation>(text, read_allocation_record);
}

Result<BusSpec> read_bus_spec(std::string_view text) {
    return read_document<BusSpec>(text, read_bus);
}

// Writes the three fields that read_bus reads, so the output can be read back. The name goes
// through append_quoted because it is free text; the rate comes from the fixed word table and
// needs no escaping.
void write_bus_spec(std::string& out, const BusSpec& bus) {
    out += "{\"name\":";
    json::append_quoted(out, bus.name);
    out += ",\"rate\":\"";
    out += format::to_text(bus.rate);
    out += "\",\"channels\":";
    out += std::to_string(bus.channels);
    out += '}';
}

void write_bus_specs(std::string& out, const std::vector<BusSpec>& buses) {
    out += '[';
    for (std::size_t i = 0; i < buses.size(); ++i) {
        if (i) out += ',';
        write_bus_spec(out, buses[i]);
    }
    out += ']';
}

// The text is assembled by hand in the fixed order widgets, nodes, buses, buffers. It does not
// pass through canonical, so this order, not key order, is what readers of the output see. The
// lists keep their declaration order.
std::string Requirements::to_json() const {
    auto texts = [](std::string& out, const std::vector<std::string>& list) {
        out += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out += ',';
            json::append_quoted(out, list[i]);
        }
        out += ']';
    };
    std::string out = "{\"widgets\":" + std::to_string(widgets) + ",\"nodes\":";
    texts(out, nodes);
    out += ",\"buses\":";
    write_bus_specs(out, buses);
    out += ",\"buffers\":";
    texts(out, buffers);
    out += '}';
    return out;
}

// Copies the result into a JSON value and leaves the Resolved unchanged. The final canonical pass
// sorts the nested objects as well, so equal results give the same member order whatever the
// input's order was.
Value Resolved::to_value() const {
    std::vector<Value> boot_entries;
    boot_entries.reserve(boot.size());
    for (const auto& entry : boot) boot_entries.push_back(Value::array(entry));
    std::vector<json::Member> param_members;
    for (const auto& [name, value] : params) param_members.push_back(json::Member{name, value, {}});
    std::vector<json::Member> members;
    members.push_back(json::Member{"boot", Value::array(std::move(boot_entries)), {}});
    members.push_back(json::Member{"def_id", Value::signed_integer(def_id), {}});
    members.push_back(json::Member{"params", Value::object(std::move(param_members)), {}});
    members.push_back(json::Member{"tree", tree, {}});
    return canonical(Value::object(std::move(members)));
}

std::string Resolved::to_json() const {
    return json::write(to_value());
}

// ---------------------------------------------------------------------------
// Errors

Error Error::named(Kind kind, std::string name) {
    // For kinds whose only detail is one string. The name field does not hold a name in every
    // case: def_placeholder puts the whole placeholder text in it and malformed_template a
    // sentence, and fmt prints it accordingly.
    Error e;
    e.kind = kind;
    e.name = std::move(name);
    return e;
}

Error Error::unknown_symbol(std::string name) {
    return named(Kind::UnknownSymbol, std::move(name));
}

Error Error::unallocated_symbol(std::string name) {
    return named(Kind::UnallocatedSymbol, std::move(name));
}

Error Error::unknown_param(std::string name) {
    return named(Kind::UnknownParam, std::move(name));
}

Error Error::missing_value(std::string name) {
    return named(Kind::MissingValue, std::move(name));
}

// Keeps a description of the value found instead of the value itself, so the message can be built
// later from the error alone.
Error Error::wrong_type(std::string name, ParamType wanted, const Value& found) {
    Error e;
    e.kind = Kind::WrongType;
    e.name = std::move(name);
    e.wanted = wanted;
    e.found = describe(found);
    return e;
}

Error Error::out_of_range(std::string name, double value, std::optional<double> min,
                          std::optional<double> max) {
    Error e;
    e.kind = Kind::OutOfRange;
    e.name = std::move(name);
    e.value = value;
    e.min = min;
    e.max = max;
    return e;
}

Error Error::widget_block_too_small(std::uint64_t declared, std::uint64_t needed) {
    Error e;
    e.kind = Kind::WidgetBlockTooSmall;
    e.declared = declared;
    e.needed = needed;
    return e;
}

Error Error::duplicate_widget_id(std::int64_t id) {
    Error e;
    e.kind = Kind::DuplicateWidgetId;
    e.id = id;
    return e;
}

Error Error::ambiguous_symbol(std::string name) {
    return named(Kind::AmbiguousSymbol, std::move(name));
}

// The text is stored with its leading "@" or "$" and fmt prints it as it stands. unknown_symbol
// and unknown_param store the bare name instead, and fmt adds the sign for them.
Error Error::def_placeholder(std::string text) {
    return named(Kind::DefPlaceholder, std::move(text));
}

Error Error::malformed_template(std::string detail) {
    return named(Kind::MalformedTemplate, std::move(detail));
}

// Each kind reads only the fields its factory function sets, so a new kind needs both a factory
// and a case here. The empty string at the end is reached only for a kind outside the enumeration.
std::string Error::fmt() const {
    switch (kind) {
        case Kind::UnknownSymbol:
            return "unknown symbol \"@" + name + "\": the manifest declares no such node, bus or buffer";
        case Kind::UnallocatedSymbol:
            return "symbol \"@" + name + "\" was declared but not allocated";
        case Kind::UnknownParam:
            return "unknown parameter \"$" + name + "\": the manifest declares no such parameter";
        case Kind::MissingValue:
            return "parameter \"" + name + "\" has no default and no value was supplied";
        case Kind::WrongType:
            return "parameter \"" + name + "\" wants a " + std::string(format::to_text(wanted)) + ", got " +
                   found;
        case Kind::OutOfRange: {
            // The form of the interval follows from which bounds are set. With only a minimum of 0
            // and the value -1 the text ends in "is -1, outside [0, ..)", and with only a maximum
            // of 1 the interval reads "(.., 1]".
            std::string out = "parameter \"" + name + "\" is " + plain_number(value) + ", outside";
            if (min && max)
                out += " [" + plain_number(*min) + ", " + plain_number(*max) + "]";
            else if (min)
                out += " [" + plain_number(*min) + ", ..)";
            else if (max)
                out += " (.., " + plain_number(*max) + "]";
            return out;
        }
        case Kind::WidgetBlockTooSmall:
            return "the manifest declares a " + std::to_string(declared) +
                   "-wide widget id block, but the template numbers up to " + std::to_string(needed);
        case Kind::DuplicateWidgetId:
            return "widget id " + std::to_string(id) +
                   " is used twice in the template (the root's id counts)";
        case Kind::AmbiguousSymbol:
            return "symbol \"" + name + "\" is declared in two namespaces, so \"@" + name + "\" is ambiguous";
        case Kind::DefPlaceholder:
            return "the def payload holds the placeholder \"" + name +
                   "\"; a bus, a node or a buffer reaches a def as a control, never as a baked constant";
        case Kind::MalformedTemplate:
            return "malformed GuiDef template: " + name;
    }
    return {};
}

// Only a string is shown with its content, quoted and escaped so that control characters cannot
// garble the message. Every other kind is named without its value.
std::string describe(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return "a bool";
        case Value::Kind::Number:
            return "a number";
        case Value::Kind::Array:
            return "an array";
        case Value::Kind::Object:
            return "an object";
        case Value::Kind::String:
            return "the string " + escape_debug(v.as_string());
    }
    return {};
}

// ---------------------------------------------------------------------------
// Checks

Check check_symbol_namespaces(const SymbolTable& symbols) {
    // One list serves all three namespaces, because "@name" does not say which one is meant. A
    // name given twice within the same namespace is refused too. The views point into symbols,
    // which outlives this local list.
    std::vector<std::string_view> seen;
    auto see = [&](std::string_view name) -> Check {
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
            return Error::ambiguous_symbol(std::string(name));
        seen.push_back(name);
        return std::monostate{};
    };
    for (const auto& n : symbols.nodes)
        if (auto c = see(n); !c) return c;
    for (const auto& b : symbols.buses)
        if (auto c = see(b.name); !c) return c;
    for (const auto& n : symbols.buffers)
        if (auto c = see(n); !c) return c;
    return std::monostate{};
}

Check check_widget_ids(const Template& templ) {
    // Seeded with the root's own id, so a widget in the tree cannot reuse it. The walk starts at
    // the gui object itself, so an "id" written there is tested like any other and clashes if it
    // equals templ.id.
    std::vector<std::int64_t> used{templ.id};
    auto visit = [&](std::int64_t id) -> Check {
        // Ids become signed 32-bit widget ids; beyond that range two ids
        // would share their low 32 bits.
        if (!fits_i32(id)) return id_out_of_range(id);
        if (std::find(used.begin(), used.end(), id) != used.end()) return Error::duplicate_widget_id(id);
        used.push_back(id);
        return std::monostate{};
    };
    return walk_ids(templ.gui, visit);
}

// The highest id in use, not the number of widgets: a root with id 1 and one widget with id 7 give
// 7. Ids count from 1 within their block, so the highest one is the width the block needs. The
// floor of 1 covers templates whose ids are all zero or negative.
std::int64_t widget_span(const Template& templ) {
    std::int64_t span = templ.id;
    // Never fails, so the walk covers the whole tree and its result can be ignored. Kept in 64
    // bits because requirements_for calls this without the range check of check_widget_ids.
    auto visit = [&](std::int64_t id) -> Check {
        span = std::max(span, id);
        return std::monostate{};
    };
    (void)walk_ids(templ.gui, visit);
    return std::max<std::int64_t>(span, 1);
}

Check check_def_payload(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::String: {
            auto hole = placeholder(value.as_string());
            // A doubled sign is an escape for ordinary text and passes: "@@x" is accepted, while
            // "@x" and "$x" are refused. The whole string must be a placeholder, so "a@x" passes
            // too.
            if (hole && hole->kind != Hole::Kind::Literal) return Error::def_placeholder(value.as_string());
            return std::monostate{};
        }
        case Value::Kind::Array:
            for (const Value& item : value.as_array())
                if (auto c = check_def_payload(item); !c) return c;
            return std::monostate{};
        case Value::Kind::Object: {
            // Walking in key order makes the first error reported independent of how the payload
            // was written. Only member values are tested; keys may begin with "@" or "$".
            const Value sorted = canonical(value);
            for (const json::Member& m : sorted.as_object())
                if (auto c = check_def_payload(m.value); !c) return c;
            return std::monostate{};
        }
        default:
            return std::monostate{};
    }
}

// ---------------------------------------------------------------------------
// Validation and requirements

Check validate(const Manifest& manifest, const Template& templ) {
    // Comes before the trial maps are built, since insert_or_assign would quietly merge a name
    // that is declared twice.
    if (auto c = check_symbol_namespaces(manifest.symbols); !c) return c;
    Allocation trial;
    // A base of 1 gives an offset of 0 in resolve, so the trial run keeps the template's ids as
    // they are written.
    trial.widget_base = 1;
    // The trial numbers only have to exist: resolve looks each symbol up and inserts its number
    // without judging it. Every declared symbol gets one, so the trial cannot fail with an
    // unallocated symbol.
    std::int32_t id = 1000;
    for (const auto& n : manifest.symbols.nodes) trial.nodes.insert_or_assign(n, id++);
    id = 2000;
    for (const auto& b : manifest.symbols.buses) trial.buses.insert_or_assign(b.name, id++);
    id = 3000;
    for (const auto& n : manifest.symbols.buffers) trial.buffers.insert_or_assign(n, id++);
    // A full resolution whose result is thrown away, so validation applies the very rules of
    // resolve. The parameter input is empty, which means each declared parameter must have a
    // default that passes coerce; one without a default fails with a missing value.
    auto resolved = resolve(manifest, templ, trial, ParamInput{});
    if (!resolved) return std::move(resolved).take_error();
    return std::monostate{};
}

Check validate_request(const ValidateRequest& request) {
    // The template is judged before the payloads, and the first failure is the only one returned.
    if (auto c = validate(request.manifest, request.templ); !c) return c;
    for (const Value& def : request.defs)
        if (auto c = check_def_payload(def); !c) return c;
    return std::monostate{};
}

Requirements requirements_for(const Manifest& manifest, const Template* templ) {
    Requirements out;
    out.nodes = manifest.symbols.nodes;
    out.buses = manifest.symbols.buses;
    out.buffers = manifest.symbols.buffers;
    out.widgets = manifest.widgets;
    // The declared width is raised to what the template needs but never lowered. Declared 4 with a
    // highest id of 7 gives 7, and declared 10 stays 10. The cast is exact because widget_span
    // returns at least 1.
    if (templ) out.widgets = std::max(out.widgets, static_cast<std::uint64_t>(widget_span(*templ)));
    return out;
}

Requirements requirements_request(const RequirementsRequest& request) {
    return requirements_for(request.manifest, request.templ ? &*request.templ : nullptr);
}

// ---------------------------------------------------------------------------
// Resolution

std::optional<Hole> placeholder(std::string_view text) {
    // A placeholder takes up the whole string and is known by its first character, so "gain $x" is
    // ordinary text. A lone "@" or "$" has no name after it and is ordinary text as well.
    if (text.size() < 2 || (text[0] != '@' && text[0] != '$')) return std::nullopt;
    // Two equal signs are the escape: "@@out" gives the literal "@out". Mixed signs are not an
    // escape, so "@$x" is the symbol named "$x".
    if (text[1] == text[0]) return Hole{Hole::Kind::Literal, std::string(text.substr(1))};
    return Hole{text[0] == '@' ? Hole::Kind::Symbol : Hole::Kind::Param, std::string(text.substr(1))};
}

// Turns a raw value into the declared type or says why it cannot. Strings are accepted for numbers
// and bools and are trimmed first. The result holds the converted value, so " 0.5 " for a float
// becomes the number 0.5. Bounds are tested for Float and Int only.
Outcome<Value> coerce(const std::string& name, const format::ParamSpec& spec, const Value& raw) {
    auto wrong = [&] { return Error::wrong_type(name, spec.type, raw); };
    switch (spec.type) {
        case ParamType::Float: {
            double v;
            if (raw.is_number()) {
                v = raw.as_double();
            } else if (raw.is_string()) {
                auto f = parse_float(trim(raw.as_string()));
                // Covers the words inf and nan as well as overflow such as "1e999". They are
                // reported as a wrong type, not as out of range.
                if (!f || !std::isfinite(*f)) return wrong();
                v = *f;
            } else {
                return wrong();
            }
            if (auto c = range_test(name, spec, v); !c) return std::move(c).take_error();
            return Value::floating(v);
        }
        case ParamType::Int: {
            std::int64_t v;
            // A number that does not qualify as a 64-bit integer is refused, not rounded, so 2.5
            // is a type error. The same holds for the string "2.5", which parse_int does not
            // accept.
            if (raw.is_number() && raw.fits_i64()) {
                v = raw.to_i64();
            } else if (raw.is_string()) {
                auto n = parse_int(trim(raw.as_string()));
                if (!n) return wrong();
                v = *n;
            } else {
                return wrong();
            }
            // The bounds are doubles, so the integer is converted for the comparison alone, which
            // rounds magnitudes beyond 2^53. The value returned below keeps all its digits.
            if (auto c = range_test(name, spec, static_cast<double>(v)); !c) return std::move(c).take_error();
            return Value::signed_integer(v);
        }
        case ParamType::String:
            // No conversion in this direction: a number or bool given for a string parameter is an
            // error. The string is passed on untrimmed.
            if (raw.is_string()) return raw;
            return wrong();
        case ParamType::Bool:
            if (raw.is_bool()) return raw;
            if (raw.is_number()) return Value::boolean(raw.as_double() != 0.0);
            if (raw.is_string()) {
                const std::string_view s = trim(raw.as_string());
                // A string of nothing but white space is empty after trimming and means false. The
                // words are matched in lower case only, so "True" and "yes" are type errors, and
                // so is the string "2", although the number 2 gives true.
                if (s.empty() || s == "0" || s == "false") return Value::boolean(false);
                if (s == "1" || s == "true") return Value::boolean(true);
            }
            return wrong();
    }
    return wrong();
}

// Copies value with the placeholders in it filled in, at any depth. What is put in is not examined
// again, so a parameter whose value is the text "@out" stays that text. The first failure ends the
// whole substitution.
Outcome<Value> substitute(const Value& value, const Context& ctx) {
    switch (value.kind()) {
        case Value::Kind::String: {
            auto hole = placeholder(value.as_string());
            if (!hole) return value;
            switch (hole->kind) {
                case Hole::Kind::Literal:
                    // The escape has already lost one of its two signs in placeholder, so the text
                    // goes out as it is and is not taken for a symbol.
                    return Value::string(std::move(hole->text));
                case Hole::Kind::Symbol: {
                    auto ns = ctx.symbols.namespace_of(hole->text);
                    // Two separate failures: this one means that the manifest does not declare the
                    // name, while the one after the map lookup means that it is declared but the
                    // allocation has no number for it.
                    if (!ns) return Error::unknown_symbol(std::move(hole->text));
                    const auto& map = *ns == Namespace::Nodes   ? ctx.allocation.nodes
                                      : *ns == Namespace::Buses ? ctx.allocation.buses
                                                                : ctx.allocation.buffers;
                    auto it = map.find(hole->text);
                    if (it == map.end()) return Error::unallocated_symbol(std::move(hole->text));
                    return Value::signed_integer(it->second);
                }
                case Hole::Kind::Param: {
                    auto it = ctx.params.find(hole->text);
                    if (it == ctx.params.end()) return Error::unknown_param(std::move(hole->text));
                    // The parameter replaces the whole string and keeps its own type: "$gain"
                    // becomes a number for a float parameter, not text. The values in ctx.params
                    // have already been through coerce.
                    return it->second;
                }
            }
            return value;
        }
        case Value::Kind::Array: {
            std::vector<Value> items;
            items.reserve(value.as_array().size());
            for (const Value& item : value.as_array()) {
                auto s = substitute(item, ctx);
                if (!s) return std::move(s).take_error();
                items.push_back(std::move(*s));
            }
            return Value::array(std::move(items));
        }
        case Value::Kind::Object: {
            std::vector<json::Member> members;
            // Sorted so that, with several faulty members, the same one is reported whatever their
            // order in the input. Keys are copied unchanged; placeholders work in values only.
            const Value sorted = canonical(value);
            for (const json::Member& m : sorted.as_object()) {
                auto s = substitute(m.value, ctx);
                if (!s) return std::move(s).take_error();
                members.push_back(json::Member{m.key, std::move(*s), {}});
            }
            return Value::object(std::move(members));
        }
        default:
            return value;
    }
}

Outcome<std::vector<std::vector<Value>>> resolve_boot(const std::vector<Value>& entries, const Context& ctx) {
    std::vector<std::vector<Value>> out;
    out.reserve(entries.size());
    for (const Value& entry : entries) {
        // Each boot entry must itself be an array. The offending entry is written into the message
        // in canonical form.
        if (!entry.is_array())
            return Error::malformed_template("a boot entry is not an array: " +
                                             json::write(canonical(entry)));
        std::vector<Value> resolved;
        for (const Value& element : entry.as_array()) {
            auto s = substitute(element, ctx);
            if (!s) return std::move(s).take_error();
            resolved.push_back(std::move(*s));
        }
        out.push_back(std::move(resolved));
    }
    return out;
}

Outcome<Value> resolve_node(const Value& widget, std::int32_t id_offset, const Context& ctx) {
    // The caller has to ensure this: resolve tests the root and the loop over children tests every
    // child before recursing. as_object below depends on it.
    assert(widget.is_object());
    std::vector<json::Member> members;
    const Value sorted = canonical(widget);
    for (const json::Member& m : sorted.as_object()) {
        if (m.key == "id") {
            auto id = integer_id(m.value);
            if (!id) return Error::malformed_template("widget id " + json::write(m.value) + " is not an int");
            // resolve has already tested the ids through check_widget_ids. The test is repeated
            // because the narrowing cast below needs it, whichever way this function is reached.
            if (!fits_i32(*id)) return id_out_of_range(*id);
            members.push_back(json::Member{
                m.key, Value::signed_integer(wrap_add(static_cast<std::int32_t>(*id), id_offset)), {}});
        } else if (m.key == "children") {
            // Children are handled apart from other members because they are widgets whose ids
            // must be shifted. Everything else goes through substitute, where a nested "id" is
            // plain data and keeps its number. Unlike walk_ids, a malformed list or child is an
            // error here.
            if (!m.value.is_array()) return Error::malformed_template("\"children\" is not an array");
            std::vector<Value> children;
            for (const Value& child : m.value.as_array()) {
                if (!child.is_object())
                    return Error::malformed_template("a child widget is not an object: " +
                                                     json::write(child));
                auto r = resolve_node(child, id_offset, ctx);
                if (!r) return r;
                children.push_back(std::move(*r));
            }
            members.push_back(json::Member{m.key, Value::array(std::move(children)), {}});
        } else {
            auto s = substitute(m.value, ctx);
            if (!s) return std::move(s).take_error();
            members.push_back(json::Member{m.key, std::move(*s), {}});
        }
    }
    return Value::object(std::move(members));
}

Outcome<Resolved> resolve(const Manifest& manifest, const Template& templ, const Allocation& allocation,
                          const ParamInput& input) {
    // Must precede every use of namespace_of, which would otherwise settle a doubly declared name
    // silently by its search order.
    if (auto c = check_symbol_namespaces(manifest.symbols); !c) return std::move(c).take_error();

    Resolved out;
    for (const auto& [name, spec] : manifest.params) {
        // Points into input or spec, so the raw value is not copied. Attributes win over the
        // preset, and the preset over the default. A null given as an attribute still counts as
        // given: it fails in coerce and does not fall back to the preset. Input names that the
        // manifest does not declare are never looked at.
        const Value* raw = nullptr;
        if (auto it = input.attributes.find(name); it != input.attributes.end())
            raw = &it->second;
        else if (auto it2 = input.preset.find(name); it2 != input.preset.end())
            raw = &it2->second;
        else if (spec.default_value)
            raw = &*spec.default_value;
        if (!raw) return Error::missing_value(name);
        // Defaults take the same path as supplied values, so a default of the wrong type or
        // outside its own bounds is an error when nothing overrides it.
        auto v = coerce(name, spec, *raw);
        if (!v) return std::move(v).take_error();
        out.params.emplace(name, std::move(*v));
    }

    // resolve_node requires an object, and walk_ids would pass over anything else without a word,
    // so the root is tested before either is used.
    if (!templ.gui.is_object()) return Error::malformed_template("the root is not an object");
    if (auto c = check_widget_ids(templ); !c) return std::move(c).take_error();
    const std::int64_t span = widget_span(templ);
    // A width of 0 means that none was declared and skips the test. With a declared 4 and a
    // highest id of 7, resolving would hand out ids beyond the block, so it stops here.
    if (manifest.widgets != 0 && manifest.widgets < static_cast<std::uint64_t>(span))
        return Error::widget_block_too_small(manifest.widgets, static_cast<std::uint64_t>(span));

    // Built only now because substitute looks "$" names up in out.params, which has to be complete
    // first.
    const Context ctx{manifest.symbols, allocation, out.params};
    // Works on a copy, since templ is const and "boot" is about to be removed. In canonical form a
    // key occurs at most once, so finding and erasing a single member is enough.
    Value root = canonical(templ.gui);
    auto& members = root.as_object();
    Value boot_value;
    if (auto it = std::find_if(members.begin(), members.end(),
                               [](const json::Member& m) { return m.key == "boot"; });
        it != members.end()) {
        // Moved out before the erase, which destroys the member. With "boot" gone, resolve_node
        // does not copy it into the widget tree.
        boot_value = std::move(it->value);
        members.erase(it);
    }
    // Without a "boot" array, out.boot stays empty and resolution goes on.
    if (boot_value.is_array()) {
        auto boot = resolve_boot(boot_value.as_array(), ctx);
        if (!boot) return std::move(boot).take_error();
        out.boot = std::move(*boot);
    }

    // Template ids count from 1, so id 1 must land on the base itself. With a base of 1001 the
    // offset is 1000 and widget 3 becomes 1003. The root id gets the same shift below, so def_id
    // lies in the same block as the widgets.
    const std::int32_t offset = wrap_add(allocation.widget_base, -1);
    auto tree = resolve_node(root, offset, ctx);
    if (!tree) return std::move(tree).take_error();
    out.tree = std::move(*tree);
    out.def_id = wrap_add(offset, templ.id);
    return out;
}

Outcome<Resolved> resolve_request(const ResolveRequest& request) {
    return resolve(request.manifest, request.templ, request.allocation, request.params);
}

}  // namespace tarnweave::bundle
