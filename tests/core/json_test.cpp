/*
 * Pins down the JSON reader, value tree and writer, including the exact wording and position of
 * error messages. Text goes either through json::parse into a Value, or through a Reader whose
 * callbacks pull typed values straight into variables. Reader::read_whole wraps such callbacks and
 * also refuses text left over after the document. Errors travel up through the nested callbacks as
 * a Status or a failed result, and small helpers turn them into strings to compare. The writer
 * tests close the loop by reading their own output back, comparing floats by bits.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/format.hpp"

using namespace tarnweave;
using json::Reader;
using json::Value;

namespace {

// The marker for a successful parse matches no error message, so text that is wrongly accepted
// shows up as a plain mismatch.
std::string parse_error(std::string_view text) {
    auto r = json::parse(text);
    if (r) return "<parsed>";
    return r.error();
}

// Comparing bits tells -0.0 from 0.0, which == does not. Copying with memcpy avoids reading a
// double through a pointer to another type.
std::uint64_t bits(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// A float must reach this overload unwidened: the bits of the same number as a double would be a
// different pattern.
std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Builds arrays around an empty innermost one, so nested(3) is "[[[]]]" and the depth equals the
// number of opening brackets.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

// ---------------------------------------------------------------------------
// Syntax errors: message and position

struct SyntaxCase {
    std::string text;
    // Holds the whole message with its position, since the tests compare the full string.
    std::string error;
};

TEST(JsonReader, SyntaxErrorsCarryTheMessageAndPosition) {
    const std::vector<SyntaxCase> cases = {
        // end of text: the column is the length of the last line
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n\n", "EOF while parsing a value at line 3 column 0"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[ ", "EOF while parsing a list at line 1 column 2"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{ ", "EOF while parsing an object at line 1 column 2"},
        {"{ \"a\"", "EOF while parsing an object at line 1 column 5"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\", "EOF while parsing a string at line 1 column 2"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        // a byte looked at but not taken: its own column
        {"a", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[]a", "trailing characters at line 1 column 3"},
        {"{1", "key must be a string at line 1 column 2"},
        {"{\"a\" 1", "expected `:` at line 1 column 6"},
        {"{\"a\":1 1", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{}a", "trailing characters at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"1.a", "invalid number at line 1 column 3"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        // bytes taken before the fault: the last one's column
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulL", "expected ident at line 1 column 4"},
        {"trUe", "expected ident at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ea", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1.8e308", "number out of range at line 1 column 8"},
        {"100e777777777777777777777777777", "number out of range at line 1 column 14"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        // line breaks
        {"[1]\n\n x", "trailing characters at line 3 column 2"},
        {"\n\n  [1,\n  2 3]", "expected `,` or `]` at line 4 column 5"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"[\"\\\n\"]", "invalid escape at line 2 column 0"},
        {"\r\n[1,\r\n}", "expected value at line 3 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "text: " << fmt::quoted(c.text);
}

TEST(JsonReader, ValuesOnlyCheckTheirOwnText) {
    // Everything after the document is refused unread, whatever it holds.
    EXPECT_EQ(parse_error("{} {"), "trailing characters at line 1 column 4");
    // The space ends the first number, so the second one is surplus text and not part of it.
    EXPECT_EQ(parse_error("1 1"), "trailing characters at line 1 column 3");
    EXPECT_TRUE(json::parse(" \t\r\n[1] \t\r\n").ok());
    // Whitespace is only space, tab, line feed and carriage return.
    EXPECT_EQ(parse_error("\f1"), "expected value at line 1 column 1");
    // These two bytes are a no-break space in UTF-8. The literal is split because a hex escape
    // takes as many hex digits as follow, and would swallow the 1.
    EXPECT_EQ(parse_error("\xc2\xa0"
                          "1"),
              "expected value at line 1 column 1");
}

// ---------------------------------------------------------------------------
// Nesting

TEST(JsonReader, NestingDepthLimit) {
    // 127 levels is the deepest nesting accepted. The next opening bracket is refused as soon as
    // it is reached, hence column 128.
    EXPECT_TRUE(json::parse(nested(127)).ok());
    EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
    // With no closing brackets the limit is still reported, not the end of the text, because
    // reading stops at bracket 128.
    EXPECT_EQ(parse_error(std::string(129, '[')), "recursion limit exceeded at line 1 column 128");

    std::string objects;
    for (int i = 0; i < 127; ++i) objects += "{\"a\":";
    // The innermost object needs a value, so a 1 is placed there before the 127 closing braces.
    objects += "1" + std::string(127, '}');
    EXPECT_TRUE(json::parse(objects).ok());
    std::string deeper;
    for (int i = 0; i < 128; ++i) deeper += "{\"a\":";
    // The 128th "{" stands at byte 127 * 5.
    EXPECT_EQ(parse_error(deeper + "1"), "recursion limit exceeded at line 1 column 636");

    // Depth is the current nesting, not the number of containers seen.
    std::string wide = "[";
    // The 200 siblings hold 20000 arrays between them but reach only 101 levels with the outer
    // one. A counter that failed to go down at each closing bracket would pass the limit at the
    // second sibling.
    for (int i = 0; i < 200; ++i) wide += nested(100) + ",";
    // A last plain element follows the final comma, which would otherwise be a trailing comma
    // error.
    wide += "1]";
    EXPECT_TRUE(json::parse(wide).ok());
}

TEST(JsonReader, SkippedValuesAreNotCountedAgainstTheDepth) {
    // The flag marks the field as required. The key "skip" is not listed, so its value takes the
    // skipping path.
    const std::array<json::Field, 1> fields{{{"a", true}}};
    const json::Shape shape{"S", fields};
    // 5000 levels is far beyond the 127 that parse accepts, so this passes only if skipping does
    // not use the same limit.
    std::string doc = "{\"skip\":" + nested(5000) + ",\"a\":1}";
    std::uint32_t a = 0;
    Status st = Reader::read_whole(doc, [&](Reader& r) {
        // The callback receives the index of the matched field. With one field in the shape that
        // can only be 0, so the parameter stays unnamed.
        return r.read_struct(shape, [&](Reader& r, std::size_t) -> Status {
            auto v = r.read_u32();
            if (!v) return std::move(v).take_error();
            a = *v;
            return ok_status();
        });
    });
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(a, 1u);
}

// ---------------------------------------------------------------------------
// Numbers

TEST(JsonReader, NumberKinds) {
    struct Case {
        const char* text;
        Value::NumberKind kind;
    };
    // Without fraction or exponent, a number is Unsigned if it fits 64 bits, or Signed if negative
    // and within the signed range; one step beyond either limit makes it Float. "-0" is Float too,
    // because an integer would lose the sign. A fraction or exponent gives Float even for whole
    // values such as 1e3.
    const Case cases[] = {
        {"0", Value::NumberKind::Unsigned},
        {"18446744073709551615", Value::NumberKind::Unsigned},
        {"18446744073709551616", Value::NumberKind::Float},
        {"-1", Value::NumberKind::Signed},
        {"-9223372036854775808", Value::NumberKind::Signed},
        {"-9223372036854775809", Value::NumberKind::Float},
        {"-0", Value::NumberKind::Float},
        {"1.0", Value::NumberKind::Float},
        {"1e3", Value::NumberKind::Float},
        {"1E+3", Value::NumberKind::Float},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.ok()) << c.text;
        EXPECT_EQ(v->number_kind(), c.kind) << c.text;
    }
    EXPECT_EQ(json::parse("18446744073709551615")->as_unsigned(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(json::parse("-9223372036854775808")->as_signed(), std::numeric_limits<std::int64_t>::min());
    // 2^64 is exactly representable as a double, so this one loses nothing. The negative value
    // below is one past -2^63 and rounds back to it.
    EXPECT_EQ(json::parse("18446744073709551616")->as_double(), 18446744073709551616.0);
    EXPECT_EQ(json::parse("-9223372036854775809")->as_double(), -9223372036854775808.0);
    // Checks the sign bit because -0.0 == 0.0 would hold either way.
    EXPECT_TRUE(std::signbit(json::parse("-0")->as_double()));
}

TEST(JsonReader, FloatsAreCorrectlyRounded) {
    struct Case {
        const char* text;
        double value;
    };
    // 9007199254740993 is 2^53 + 1, halfway between two doubles, so the even neighbour 2^53 wins.
    // The value near 2.2e-308 lies just under the smallest normal double, and the 30-digit integer
    // is too long for 64 bits, so it has to be rounded as a float.
    const Case cases[] = {
        {"0.1", 0.1},
        {"1e-2", 0.01},
        {"2.5E1", 25.0},
        {"9007199254740993.0", 9007199254740992.0},  // a tie goes to even
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"5e-324", std::numeric_limits<double>::denorm_min()},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"0.30000000000000004", 0.30000000000000004},
        {"123456789012345678901234567890", 1.2345678901234568e29},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
        EXPECT_EQ(bits(v->as_double()), bits(c.value)) << c.text;
    }
}

TEST(JsonReader, TinyAndHugeExponents) {
    // Underflow is zero with the number's sign; so is a 32-bit overflowing
    // exponent on zero or a negative exponent.
    struct Case {
        const char* text;
        double value;
    };
    // The signed zeros are compared by bits further down, so losing the minus of "-1e-400" would
    // fail.
    const Case zeros[] = {
        {"1e-400", 0.0},         {"-1e-400", -0.0}, {"0e999999999999", 0.0},
        {"1e-99999999999", 0.0}, {"-0.0e5", -0.0},
    };
    for (const auto& c : zeros) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
        EXPECT_EQ(bits(v->as_double()), bits(c.value)) << c.text;
    }
    // The exponent is refused at its tenth nine, where it passes the 32-bit range: two bytes for
    // "1e" plus ten digits make column 12.
    EXPECT_EQ(parse_error("1e99999999999"), "number out of range at line 1 column 12");
    // Here the exponent is fine and the value is too large, so the whole text is read first and
    // the column is its full length.
    EXPECT_EQ(parse_error("1.7976931348623159e308"), "number out of range at line 1 column 22");
}

TEST(JsonReader, TypedNumbers) {
    // Reads one value with fn, then calls finish so that leftover text counts as an error too. If
    // fn fails, its own error is returned and finish is not reached.
    auto read = [](std::string_view text, auto fn) {
        Reader r(text);
        auto v = fn(r);
        if (v.ok()) {
            if (auto st = r.finish(); !st) return st.error();
            return std::string("ok");
        }
        return v.error();
    };
    auto u32 = [](Reader& r) { return r.read_u32(); };
    auto i32 = [](Reader& r) { return r.read_i32(); };
    auto usize = [](Reader& r) { return r.read_usize(); };
    auto u8 = [](Reader& r) { return r.read_u8(); };
    auto f32 = [](Reader& r) { return r.read_f32(); };

    EXPECT_EQ(read("4294967295", u32), "ok");
    // An integer of the wrong size is an "invalid value", while another kind of value is an
    // "invalid type". The column is that of the last byte, since the number is read in full before
    // its range is judged.
    EXPECT_EQ(read("4294967296", u32),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    EXPECT_EQ(read("-1", u32), "invalid value: integer `-1`, expected u32 at line 1 column 2");
    // A fraction makes the number floating point, so even a whole value such as 1.0 is refused for
    // an integer type.
    EXPECT_EQ(read("1.0", u32), "invalid type: floating point `1.0`, expected u32 at line 1 column 3");
    EXPECT_EQ(read("-0", u32), "invalid type: floating point `-0.0`, expected u32 at line 1 column 2");
    EXPECT_EQ(read("1e20", u32), "invalid type: floating point `1e20`, expected u32 at line 1 column 4");
    EXPECT_EQ(read(" \"7\"", u32), "invalid type: string \"7\", expected u32 at line 1 column 4");
    EXPECT_EQ(read("null", u32), "invalid type: null, expected u32 at line 1 column 4");
    EXPECT_EQ(read("true", u32), "invalid type: boolean `true`, expected u32 at line 1 column 4");
    EXPECT_EQ(read("false", u32), "invalid type: boolean `false`, expected u32 at line 1 column 5");
    // A container is refused before its bracket is taken, so the column is the count of bytes in
    // front of it: 0 here, and 2 for the map after two spaces. Scalars are read to their end
    // first.
    EXPECT_EQ(read("[1]", u32), "invalid type: sequence, expected u32 at line 1 column 0");
    EXPECT_EQ(read("  {}", u32), "invalid type: map, expected u32 at line 1 column 2");
    EXPECT_EQ(read("", u32), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(read("x", u32), "expected value at line 1 column 1");

    EXPECT_EQ(read("2147483647", i32), "ok");
    EXPECT_EQ(read("-2147483648", i32), "ok");
    EXPECT_EQ(read("2147483648", i32),
              "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
    EXPECT_EQ(read("-2147483649", i32),
              "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
    EXPECT_EQ(read("-3", usize), "invalid value: integer `-3`, expected usize at line 1 column 2");
    EXPECT_EQ(read("2.5", usize), "invalid type: floating point `2.5`, expected usize at line 1 column 3");
    EXPECT_EQ(read("256", u8), "invalid value: integer `256`, expected u8 at line 1 column 3");
    EXPECT_EQ(read("\"x\"", f32), "invalid type: string \"x\", expected f32 at line 1 column 3");

    // 32-bit floats: one rounding to nearest, infinities beyond the range.
    const struct {
        const char* text;
        float value;
    } floats[] = {
        {"0.1", 0.1f},
        {"1", 1.0f},
        {"-7", -7.0f},
        {"16777217", 16777216.0f},
        {"16777219", 16777220.0f},
        {"3.4028235e38", std::numeric_limits<float>::max()},
        {"3.4028235677973362e38", std::numeric_limits<float>::max()},
        {"3.4028235677973366e38", std::numeric_limits<float>::infinity()},
        {"1e39", std::numeric_limits<float>::infinity()},
        {"-1e39", -std::numeric_limits<float>::infinity()},
        {"1e-50", 0.0f},
        {"-0", -0.0f},
        {"18446744073709551615", 18446744073709551616.0f},
    };
    for (const auto& c : floats) {
        Reader r(c.text);
        auto v = r.read_f32();
        ASSERT_TRUE(v.ok()) << c.text;
        // Bits are compared so that "-0" has to keep its sign.
        EXPECT_EQ(bits(*v), bits(c.value)) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Strings

TEST(JsonReader, EscapesAndUnicode) {
    const struct {
        const char* text;
        std::string value;
    } cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83c\udfb5")", "\xf0\x9f\x8e\xb5"},  // a surrogate pair
        {R"("\u0000")", std::string(1, '\0')},
        {"\"caf\xc3\xa9 \xf0\x9f\x8e\xb5\"", "caf\xc3\xa9 \xf0\x9f\x8e\xb5"},  // raw UTF-8 kept
        {"\"\x7f\"", "\x7f"},
        {R"("")", ""},
    };
    // For the surrogate pair, D83C gives 3C and DFB5 gives 3B5, so the code point is 10000 + 3C *
    // 400 + 3B5 = 1F3B5 in hex, which is F0 9F 8E B5 in UTF-8. The byte 7F passes unescaped, as
    // only bytes below 20 hex are refused as control characters.
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
        EXPECT_EQ(v->as_string(), c.value) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Value tree

TEST(JsonValue, KeepsOrderDuplicatesAndPositions) {
    // The positions checked below depend on this exact spacing and on the line breaks.
    const std::string text = "{\n  \"b\": [1, \"x\"],\n  \"a\": null,\n  \"b\": true\n}";
    auto v = json::parse(text);
    ASSERT_TRUE(v.ok()) << v.error();
    const auto& members = v->as_object();
    // The repeated key is kept as a third member; duplicates matter only to find.
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(members[2].key, "b");
    // A later key wins on lookup.
    ASSERT_NE(v->find("b"), nullptr);
    EXPECT_TRUE(v->find("b")->is_bool());
    EXPECT_EQ(v->find("missing"), nullptr);

    // A value's position is that of its first byte, with columns counted from 1. Error positions
    // differ: they can have column 0.
    EXPECT_EQ(v->position().line, 1u);
    EXPECT_EQ(v->position().column, 1u);
    EXPECT_EQ(members[0].key_position.line, 2u);
    EXPECT_EQ(members[0].key_position.column, 3u);
    const auto& arr = members[0].value;
    EXPECT_EQ(arr.position().line, 2u);
    // On the second line two spaces, the key "b", the colon and a space take seven columns, so the
    // bracket is at 8 and "x" at 12.
    EXPECT_EQ(arr.position().column, 8u);
    EXPECT_EQ(arr.as_array()[1].position().column, 12u);
    // The offset counts bytes from the start of the whole text, from 0 and across lines, so it
    // matches what find returns.
    EXPECT_EQ(arr.as_array()[1].offset(), text.find("\"x\""));
    EXPECT_EQ(members[2].value.position().line, 4u);
    EXPECT_EQ(members[2].value.position().column, 8u);
}

TEST(JsonValue, UnexpectedTexts) {
    const struct {
        const char* text;
        const char* found;
    } cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"7", "integer `7`"},
        {"-7", "integer `-7`"},
        {"7.0", "floating point `7.0`"},
        {"1e-7", "floating point `1e-7`"},
        {"\"a\\\"b\\n\"", "string \"a\\\"b\\n\""},
        {"[]", "sequence"},
        {"{}", "map"},
    };
    // These are the phrases that follow "invalid type:" in reader errors. Floats keep a ".0", so
    // 7.0 and 7 can be told apart, and strings are quoted and escaped again.
    for (const auto& c : cases) EXPECT_EQ(json::unexpected(*json::parse(c.text)), c.found) << c.text;
}

// ---------------------------------------------------------------------------
// Records, maps and enumerations through the typed reader

namespace {

struct Point {
    std::uint32_t x = 0;
    // Stays empty both when the field is missing and when it is null.
    std::optional<float> y;
};

// The order here matters twice: it is the index passed to the field callback, and the order of
// elements when a record is written as an array. Moving an entry means changing read_point as
// well.
constexpr std::array<json::Field, 2> kPointFields{{{"x", true}, {"y", false}}};
constexpr json::Shape kPointShape{"Point", kPointFields};

// Fills p field by field as they arrive, so after an error p may hold the fields read before it.
// Index 0 is x; the remaining index, 1, falls through to the code for y.
Status read_point(Reader& r, Point& p) {
    return r.read_struct(kPointShape, [&](Reader& r, std::size_t field) -> Status {
        if (field == 0) {
            auto v = r.read_u32();
            if (!v) return std::move(v).take_error();
            p.x = *v;
            return ok_status();
        }
        // Null is tried first because read_f32 expects a number. When no null is there, the value
        // is left in place for the read that follows.
        auto null = r.take_null();
        if (!null) return std::move(null).take_error();
        if (*null) return ok_status();
        auto v = r.read_f32();
        if (!v) return std::move(v).take_error();
        p.y = *v;
        return ok_status();
    });
}

// Returns just the outcome; the record that was read is dropped.
std::string point_error(std::string_view text) {
    Point p;
    Status st = Reader::read_whole(text, [&](Reader& r) { return read_point(r, p); });
    return st ? std::string("ok") : st.error();
}

std::string points_error(std::string_view text) {
    Status st = Reader::read_whole(text, [&](Reader& r) {
        return r.read_seq([&](Reader& r) {
            // Each element gets a fresh Point, so nothing carries over from the one before.
            Point p;
            return read_point(r, p);
        });
    });
    return st ? std::string("ok") : st.error();
}

}  // namespace

TEST(JsonRecords, ObjectAndArrayForms) {
    Point a, b, c;
    // Fields may come in any order, and the unknown key is skipped with its nested value.
    ASSERT_TRUE(Reader::read_whole(R"({"y": 2.5, "skip": [1, {"z": null}], "x": 3})",
                                   [&](Reader& r) { return read_point(r, a); }));
    ASSERT_TRUE(Reader::read_whole("[3, 2.5]", [&](Reader& r) { return read_point(r, b); }));
    // The array form may stop early as long as the elements left out belong to optional fields.
    ASSERT_TRUE(Reader::read_whole("[3]", [&](Reader& r) { return read_point(r, c); }));
    EXPECT_EQ(a.x, 3u);
    EXPECT_EQ(a.y, 2.5f);
    EXPECT_EQ(b.x, 3u);
    EXPECT_EQ(b.y, 2.5f);
    EXPECT_FALSE(c.y.has_value());
}

TEST(JsonRecords, RecordErrors) {
    // A missing field is noticed at the closing brace. A duplicate is noticed once the reader
    // stands before the colon, so two extra spaces move it from column 10 to 12, and an earlier
    // null counts as having seen the field. An array that is too long stops at its first surplus
    // element, column 6. Inside a skipped value "[1,]" gives "expected value", not the trailing
    // comma message of a typed or parsed array.
    const SyntaxCase cases[] = {
        {"{}", "missing field `x` at line 1 column 2"},
        {"{\"y\":1 }", "missing field `x` at line 1 column 8"},
        {"{\"x\":1,\"x\":2}", "duplicate field `x` at line 1 column 10"},
        {"{\"x\":1,\"x\"  :2}", "duplicate field `x` at line 1 column 12"},
        {"{\"y\":null,\"y\":1,\"x\":1}", "duplicate field `y` at line 1 column 13"},
        {"[]", "invalid length 0, expected struct Point with 2 elements at line 1 column 2"},
        {"[1,2,3]", "trailing characters at line 1 column 6"},
        {"[1,2,]", "trailing comma at line 1 column 6"},
        {"5", "invalid type: integer `5`, expected struct Point at line 1 column 1"},
        {"null", "invalid type: null, expected struct Point at line 1 column 4"},
        {"\"p\"", "invalid type: string \"p\", expected struct Point at line 1 column 3"},
        {"{\"x\":\"1\"}", "invalid type: string \"1\", expected u32 at line 1 column 8"},
        {"{\"x\":1,\"y\":[]}", "invalid type: sequence, expected f32 at line 1 column 11"},
        {"{\"x\":1,\"z\":[1,]}", "expected value at line 1 column 15"},
        {"{\"x\":1,\"z\":-}", "invalid number at line 1 column 13"},
        {"{\"x\":1,\"z\":\"\\q\"}", "invalid escape at line 1 column 14"},
        {"{\"x\":1} 2", "trailing characters at line 1 column 9"},
    };
    for (const auto& c : cases) EXPECT_EQ(point_error(c.text), c.error) << "text: " << c.text;

    // Record rules find the first fault in document order, before later
    // syntax faults.
    EXPECT_EQ(point_error("{\"x\":-1, ]"), "invalid value: integer `-1`, expected u32 at line 1 column 7");
    // Unknown keys may hold numbers that no typed field would take.
    EXPECT_EQ(point_error("{\"z\":1e999,\"x\":1}"), "ok");
}

TEST(JsonRecords, ErrorsOfTheCallerTakePlaceAtTheEnclosingRead) {
    // A record's own fault inside an array takes its position from where the
    // array read stood when it closed.
    EXPECT_EQ(points_error("[{\"x\":1},{}]"), "missing field `x` at line 1 column 11");
    // Column 7 is the bracket that closes the empty inner record; the outer array closes at 8.
    EXPECT_EQ(points_error("[[1],[]]"),
              "invalid length 0, expected struct Point with 2 elements at line 1 column 7");

    // Tells variants apart by the kind of value. The element is read whole before it is judged, so
    // the reader already stands behind it when no_variant_matched is called, and the position in
    // the message comes from the array read around it.
    auto untagged = [](std::string_view text) {
        Status st = Reader::read_whole(text, [&](Reader& r) {
            return r.read_seq([&](Reader& r) -> Status {
                auto v = r.read_value();
                if (!v) return std::move(v).take_error();
                if (v->is_number() || v->is_string()) return ok_status();
                return r.no_variant_matched("Token");
            });
        });
        return st ? std::string("ok") : st.error();
    };
    EXPECT_EQ(untagged("[1, \"a\"]"), "ok");
    // Placed after the array's closing bracket...
    EXPECT_EQ(untagged("[1,true]"),
              "data did not match any variant of untagged enum Token at line 1 column 8");
    // ...or, when more elements follow, where the reader stopped after the comma.
    EXPECT_EQ(untagged("[true, 1]"),
              "data did not match any variant of untagged enum Token at line 1 column 7");
    // The nested arrays take columns 2 to 5, so 6 is the outer closing bracket.
    EXPECT_EQ(untagged("[[[]]]"), "data did not match any variant of untagged enum Token at line 1 column 6");
}

TEST(JsonRecords, OneFieldRecordSaysElement) {
    const std::array<json::Field, 1> fields{{{"only", true}}};
    const json::Shape shape{"One", fields};
    Status st = Reader::read_whole("[]", [&](Reader& r) {
        // An empty array has no elements to hand over, so this callback is needed to compile but
        // has no part in the result.
        return r.read_struct(shape, [](Reader& r, std::size_t) { return r.skip(); });
    });
    EXPECT_EQ(st.error(), "invalid length 0, expected struct One with 1 element at line 1 column 2");
}

TEST(JsonRecords, MapsKeepEveryEntryAndReadNumericKeys) {
    std::map<std::uint8_t, std::string> cc;
    // The map and the key are shared with the callbacks. The key callback runs first and leaves
    // its number in key, where the value callback for the same entry picks it up. Clearing cc
    // keeps entries of an earlier text from being counted.
    auto read_cc = [&](std::string_view text) {
        cc.clear();
        std::uint8_t key = 0;
        Status st = Reader::read_whole(text, [&](Reader& r) {
            return r.read_map(
                [&](Reader& r) -> Status {
                    // The limit keeps the number within 8 bits, so the cast two lines down cannot
                    // change it. The second argument is the type name shown in the error.
                    auto k = r.read_key_unsigned(0xFF, "u8");
                    if (!k) return std::move(k).take_error();
                    key = static_cast<std::uint8_t>(*k);
                    return ok_status();
                },
                [&](Reader& r) -> Status {
                    auto v = r.read_string();
                    if (!v) return std::move(v).take_error();
                    cc[key] = *v;  // a later key wins
                    return ok_status();
                });
        });
        return st ? std::string("ok") : st.error();
    };
    EXPECT_EQ(read_cc(R"({"74": "cutoff", "1": "mod", "74": "res"})"), "ok");
    // Three entries were read but 74 came twice, and the later "res" replaced "cutoff".
    EXPECT_EQ(cc.size(), 2u);
    EXPECT_EQ(cc[74], "res");
    // The column is the last digit of 300: brace, quote and three digits make 5.
    EXPECT_EQ(read_cc(R"({"300": "x"})"), "invalid value: integer `300`, expected u8 at line 1 column 5");
    EXPECT_EQ(read_cc(R"({"-1": "x"})"), "invalid value: integer `-1`, expected u8 at line 1 column 4");
    EXPECT_EQ(read_cc(R"({"ab": "x"})"),
              "invalid value: expected key to be a number in quotes at line 1 column 3");
    // Digits are read up to the a, where the closing quote was due, so this is a syntax error and
    // not a bad key.
    EXPECT_EQ(read_cc(R"({"7a": "x"})"), "expected `\"` at line 1 column 4");
    EXPECT_EQ(read_cc(R"([])"), "invalid type: sequence, expected a map at line 1 column 0");
    EXPECT_EQ(read_cc(R"({"1": "x",})"), "trailing comma at line 1 column 11");
}

TEST(JsonRecords, UnitAndNewtypeVariants) {
    constexpr std::array<std::string_view, 2> kRates{"audio", "control"};
    auto read_rate = [&](std::string_view text) {
        // 99 is not an index of kRates, so a success without a call to the callback would show as
        // "99".
        std::size_t rate = 99;
        Status st = Reader::read_whole(text, [&](Reader& r) {
            // The index is the place of the name in the list. The form says how the variant was
            // written, and unit_variant needs it to accept both the bare string and an object
            // holding null.
            return r.read_enum(kRates, [&](Reader& r, std::size_t v, json::VariantForm form) -> Status {
                rate = v;
                return r.unit_variant(form);
            });
        });
        return st ? std::to_string(rate) : st.error();
    };
    EXPECT_EQ(read_rate("\"audio\""), "0");
    EXPECT_EQ(read_rate("{\"control\": null}"), "1");
    EXPECT_EQ(read_rate("\"Audio\""),
              "unknown variant `Audio`, expected `audio` or `control` at line 1 column 7");
    EXPECT_EQ(read_rate("{\"audio\": 1}"), "invalid type: integer `1`, expected unit at line 1 column 11");
    // An object that names a variant holds exactly one entry. The error is placed at the end of
    // null, column 14, before the comma is taken.
    EXPECT_EQ(read_rate("{\"audio\": null, \"x\": 1}"), "expected value at line 1 column 14");
    EXPECT_EQ(read_rate("{\"audio\": null"), "EOF while parsing an object at line 1 column 14");
    EXPECT_EQ(read_rate("{}"), "expected value at line 1 column 2");
    EXPECT_EQ(read_rate("{1:2}"),
              "invalid type: integer `1`, expected variant identifier at line 1 column 2");
    // Text that is neither a string nor an object is answered with "expected value", unlike the
    // "invalid type" of the other typed reads.
    EXPECT_EQ(read_rate("[]"), "expected value at line 1 column 1");
    EXPECT_EQ(read_rate("null"), "expected value at line 1 column 1");

    constexpr std::array<std::string_view, 1> kOne{"only"};
    // The wording depends on the number of names: two are joined by "or", one stands alone, and an
    // empty list gets a sentence of its own.
    constexpr std::array<std::string_view, 0> kNone{};
    Reader r1("\"x\"");
    EXPECT_EQ(r1.read_enum(kOne, [](Reader&, std::size_t, json::VariantForm) { return ok_status(); }).error(),
              "unknown variant `x`, expected `only` at line 1 column 3");
    Reader r0("\"x\"");
    EXPECT_EQ(
        r0.read_enum(kNone, [](Reader&, std::size_t, json::VariantForm) { return ok_status(); }).error(),
        "unknown variant `x`, there are no variants at line 1 column 3");
}

// ---------------------------------------------------------------------------
// Writer

TEST(JsonWriter, CompactRoundTrip) {
    // This text is already in the form the writer produces, with no spaces and floats in their
    // shortest form, so writing the parsed tree must return it byte for byte. That also shows that
    // member order, 1e20 and -0.0 survive.
    const std::string text =
        R"({"a":[1,-2,3.5,true,false,null,"x\ny"],"b":{},"c":[],"d":{"e":[[]]},"f":1e20,"g":-0.0})";
    auto v = json::parse(text);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(json::write(*v), text);
    EXPECT_EQ(*json::parse(json::write(*v)), *v);
}

TEST(JsonWriter, PrettyUsesTwoSpaces) {
    // Puts empty and filled containers side by side: the empty ones stay on one line as {} or [],
    // while the others give each member a line of its own.
    auto v = json::parse(R"({"channel":0,"binding":{"cc":{},"list":[1,[],{"k":null}]},"empty":[]})");
    ASSERT_TRUE(v.ok());
    const std::string expected =
        "{\n"
        "  \"channel\": 0,\n"
        "  \"binding\": {\n"
        "    \"cc\": {},\n"
        "    \"list\": [\n"
        "      1,\n"
        "      [],\n"
        "      {\n"
        "        \"k\": null\n"
        "      }\n"
        "    ]\n"
        "  },\n"
        "  \"empty\": []\n"
        "}";
    EXPECT_EQ(json::write_pretty(*v), expected);
    // Indentation must not change the content, so the pretty text has to read back as an equal
    // tree.
    EXPECT_EQ(*json::parse(json::write_pretty(*v)), *v);
    EXPECT_EQ(json::write_pretty(Value::array()), "[]");
    EXPECT_EQ(json::write_pretty(Value::object()), "{}");
}

TEST(JsonWriter, StringEscapes) {
    std::string all;
    for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
    EXPECT_EQ(json::write(Value::string(all)),
              "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
              "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
              "\\u001d\\u001e\\u001f\"");
    // The quote and backslash are escaped, while the slash, byte 7F and UTF-8 text pass through as
    // they are.
    EXPECT_EQ(json::write(Value::string("q\"b\\s/\x7f\xc3\xa9")), "\"q\\\"b\\\\s/\x7f\xc3\xa9\"");
    auto back = json::parse(json::write(Value::string(all)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->as_string(), all);
}

TEST(JsonWriter, ShortestFloats) {
    // Plain digits run up to 1e15 and down to 0.00001; 1e16 and 1e-6 already switch to an
    // exponent. The last row is a float widened to double: it prints the digits of the double, so
    // a caller who wants "0.1" must pass the float itself.
    const struct {
        double value;
        const char* text;
    } doubles[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {90.0, "90.0"},
        {0.1, "0.1"},
        {0.25, "0.25"},
        {-3.5, "-3.5"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e20, "1e20"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {0.30000000000000004, "0.30000000000000004"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
    };
    for (const auto& c : doubles) {
        json::Writer w;
        w.number(c.value);
        EXPECT_EQ(w.text(), c.text);
    }
    // Floats switch at other points than doubles: 1e12 and 0.000001 are still plain, 1e13 and 1e-7
    // are not.
    const struct {
        float value;
        const char* text;
    } floats[] = {
        {0.1f, "0.1"},
        {1.0f, "1.0"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {0.000001f, "0.000001"},
        {1e-7f, "1e-7"},
        {3.4028235e38f, "3.4028235e38"},
        {-2.5f, "-2.5"},
    };
    for (const auto& c : floats) {
        json::Writer w;
        // The argument's type picks the overload. Widened to double, 0.1f would print 17 decimals.
        w.number(c.value);
        EXPECT_EQ(w.text(), c.text);
    }
    json::Writer w;
    // JSON has no notation for NaN or infinity, so null stands in for them and the output stays
    // valid. Such values do not read back as numbers.
    w.begin_array()
        .number(std::numeric_limits<double>::quiet_NaN())
        .number(std::numeric_limits<double>::infinity())
        .number(-std::numeric_limits<float>::infinity())
        .end_array();
    EXPECT_EQ(w.text(), "[null,null,null]");
}

TEST(JsonWriter, ShortestTextReadsBackExactly) {
    // Bit patterns from a fixed generator: every finite double and float
    // written must read back to the same bits.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    // A xorshift step. The state must not start at zero, because shifts and xors would then keep
    // it at zero.
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t b = next();
        double d;
        std::memcpy(&d, &b, sizeof d);
        // Infinities and NaNs are passed over, since they are written as null. The float half of
        // the round is skipped along with them.
        if (!std::isfinite(d)) continue;
        json::Writer w;
        w.number(d);
        auto back = json::parse(w.text());
        ASSERT_TRUE(back.ok()) << w.text();
        ASSERT_EQ(bits(back->as_double()), bits(d)) << w.text();

        // Takes 32 bits from the middle of the same number, bits 17 to 48, so one draw serves both
        // types.
        std::uint32_t fb = static_cast<std::uint32_t>(b >> 17);
        float f;
        std::memcpy(&f, &fb, sizeof f);
        if (!std::isfinite(f)) continue;
        json::Writer wf;
        wf.number(f);
        // Reads through read_f32 because the text has just enough digits to identify the float,
        // not the double of the same value.
        Reader r(wf.text());
        auto fback = r.read_f32();
        ASSERT_TRUE(fback.ok()) << wf.text();
        ASSERT_EQ(bits(*fback), bits(f)) << wf.text();
    }
}

TEST(JsonWriter, IntegersAndStructure) {
    json::Writer w(json::Writer::Style::Compact);
    // The calls chain, each key comes right before its value, and the commas and colons are left
    // to the writer.
    w.begin_object()
        .key("i")
        .integer(std::numeric_limits<std::int64_t>::min())
        .key("u")
        .unsigned_integer(std::numeric_limits<std::uint64_t>::max())
        .key("s")
        .string("x")
        .key("n")
        .null()
        .key("b")
        .boolean(false)
        .end_object();
    // The smallest signed and the largest unsigned 64-bit values fit no common integer type, which
    // is why they go through separate methods. Both must come out in full digits, with no
    // exponent.
    EXPECT_EQ(w.text(), R"({"i":-9223372036854775808,"u":18446744073709551615,"s":"x","n":null,"b":false})");
}
