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
