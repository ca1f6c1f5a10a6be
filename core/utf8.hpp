// UTF-8: the strict well-formedness check every reader of outside text
// applies, and the encoder of one code point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnweave::utf8 {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool valid(std::string_view s) noexcept;

// Appends code point `cp` (at most U+10FFFF) encoded as UTF-8.
void append(std::string& out, std::uint32_t cp);

}  // namespace tarnweave::utf8
