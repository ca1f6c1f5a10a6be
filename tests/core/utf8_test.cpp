#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

using namespace tarnweave;

// The strict check: every way of being malformed, each next to its
// well-formed neighbour.
TEST(Utf8, ValidRejectsOverlongsSurrogatesTooLargeAndCutSequences) {
    struct Case {
        std::string_view bytes;
        bool ok;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC2\x80", true},           // U+0080
        {"\xC1\xBF", false},          // overlong U+007F
        {"\xE0\xA0\x80", true},       // U+0800
        {"\xE0\x9F\xBF", false},      // overlong U+07FF
        {"\xED\x9F\xBF", true},       // U+D7FF
        {"\xED\xA0\x80", false},      // U+D800, a surrogate
        {"\xF0\x90\x80\x80", true},   // U+10000
        {"\xF0\x8F\xBF\xBF", false},  // overlong U+FFFF
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xF4\x90\x80\x80", false},  // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xE2\x82", false},      // cut short
        {"\xE2\x82\x28", false},  // not a continuation byte
        {"\x80", false},          // a lone continuation byte
        {"a\xFF", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8::valid(c.bytes), c.ok) << testing::PrintToString(std::string(c.bytes));
}

// One sequence at a position: its length when well-formed, else the longest
// start of a well-formed one (at least 1) and whether the text ends inside it.
TEST(Utf8, SequenceGivesTheLengthOrTheLongestValidStart) {
    struct Case {
        std::string_view bytes;
        std::size_t at;
        std::size_t length;
        bool complete;
        bool cut;
    };
    const Case cases[] = {
        {"a", 0, 1, true, false},
        {"\xC3\xA9", 0, 2, true, false},
        {"\xE2\x82\xAC!", 0, 3, true, false},
        {"\xF0\x9F\x8E\xB5", 0, 4, true, false},
        {"x\xF0\x9F\x8E\xB5", 1, 4, true, false},
        {"\x80", 0, 1, false, false},      // a continuation byte starts nothing
        {"\xC0\x80", 0, 1, false, false},  // overlong lead
        {"\xF5\x80\x80\x80", 0, 1, false, false},
        {"\xE0\x80\x80", 0, 1, false, false},  // overlong: second byte out of range
        {"\xED\xA0\x80", 0, 1, false, false},  // surrogate
        {"\xE2\x82x", 0, 2, false, false},     // bad third byte
        {"\xE2\x82", 0, 2, false, true},       // cut after two bytes
        {"\xF0\x9F\x8E", 0, 3, false, true},
        {"\xC3", 0, 1, false, true},
    };
    for (const Case& c : cases) {
        const utf8::Sequence q = utf8::sequence(c.bytes, c.at);
        EXPECT_EQ(q.length, c.length) << testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(q.complete, c.complete) << testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(q.cut, c.cut) << testing::PrintToString(std::string(c.bytes));
    }
}

TEST(Utf8, AppendEncodesEachLengthAsTheCheckAccepts) {
    const struct {
        std::uint32_t cp;
        std::string_view bytes;
    } cases[] = {{0x41, "A"},
                 {0x7F, "\x7F"},
                 {0x80, "\xC2\x80"},
                 {0x7FF, "\xDF\xBF"},
                 {0x20AC, "\xE2\x82\xAC"},
                 {0xFFFF, "\xEF\xBF\xBF"},
                 {0x1F600, "\xF0\x9F\x98\x80"},
                 {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
    for (const auto& c : cases) {
        std::string out = "x";
        utf8::append(out, c.cp);
        EXPECT_EQ(out, "x" + std::string(c.bytes)) << c.cp;
        EXPECT_TRUE(utf8::valid(out));
    }
}
