// The command line of the `tarnweave` program: the verbosity pre-pass, the
// number parsers every numeric flag goes through, and the usage text.
//
// Numbers are read strictly: unsigned decimal digits with an optional leading
// "+", nothing else (no sign, no spaces, no base prefixes). The error texts
// are the ones a user sees after the flag's prefix ("--seed: ...").
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarnweave::cli {

// Parser messages, placed after a flag's "--name: " prefix.
inline constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalid = "invalid digit found in string";
inline constexpr std::string_view kIntTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kFloatEmpty = "cannot parse float from empty string";
inline constexpr std::string_view kFloatInvalid = "invalid float literal";

// Unsigned decimal with an optional leading "+", at most `max`. Digits are
// read left to right, so the first offence decides the message: "12x" is an
// invalid digit, "99999999999999999999x" is too large.
Result<std::uint64_t> parse_unsigned(std::string_view text,
                                     std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// A 64-bit float in decimal or exponent notation with an optional sign;
// "inf", "infinity" and "nan" in any letter case. Values beyond the range
// become infinities, tiny ones zero.
Result<double> parse_float(std::string_view text);

// A DSP worker count; the error is "--workers: " and the parser's message.
// No upper bound is checked here (the engine has its own).
Result<std::uint64_t> parse_workers(std::string_view text);

// The arguments after the program name with every verbosity flag taken out.
struct Verbosity {
    std::int8_t sum = 0;  // -v +1, -vv +2, -vvv +3, --verbose +1, -q/--quiet -1; wraps as 8 bits
    std::vector<std::string> rest;
};

// Removes "-v", "-vv", "-vvv", "--verbose", "-q" and "--quiet" wherever they
// stand, even where one would be another flag's value.
Verbosity take_verbosity(std::span<const std::string> args);

// The usage text, without a final line feed. Printed by "-h"/"--help" and
// appended after a line feed to every command-line error.
std::string_view usage_text();

// "{message}\n{usage}": the error text of a command-line mistake.
Error usage_error(std::string_view message);

// The message of an error text that `usage_error` made, without the usage;
// nothing for any other text. Lets the program log the message as one line
// and print the usage as plain lines after it.
std::optional<std::string_view> usage_error_message(std::string_view text);

}  // namespace tarnweave::cli
