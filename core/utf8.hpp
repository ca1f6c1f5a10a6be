// UTF-8: the strict well-formedness check every reader of outside text
// applies, the reading of one sequence it is built on, and the encoder of one
// code point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnweave::utf8 {

// The sequence that starts at s[i] (i < s.size()). Well-formed: `length`
// bytes, `complete`. Ill-formed: `length` is the longest start of any
// well-formed sequence there, at least 1 (a byte that starts nothing counts
// as 1), and `cut` tells that this start runs into the end of s.
struct Sequence {
    std::size_t length;
    bool complete;
    bool cut;
};
[[nodiscard]] Sequence sequence(std::string_view s, std::size_t i) noexcept;

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool valid(std::string_view s) noexcept;

// Appends code point `cp` (at most U+10FFFF) encoded as UTF-8.
void append(std::string& out, std::uint32_t cp);

}  // namespace tarnweave::utf8
