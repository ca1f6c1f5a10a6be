// Text helpers shared by the notation modules: lossy UTF-8 decoding, trimming
// by the Unicode white-space property, and decimal rounding.
#pragma once

#include <string>
#include <string_view>

namespace tarnweave::notation {

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD: a
// truncated but otherwise valid start of a sequence becomes one U+FFFD, any
// other stray byte one U+FFFD each.
std::string utf8_lossy(std::string_view bytes);

// `s` without leading and trailing characters of the Unicode White_Space
// property (ASCII spaces and controls \t \n \v \f \r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_unicode(std::string_view s);

// `s` without leading and trailing ASCII white space (space, \t \n \v \f \r).
std::string_view trim_ascii(std::string_view s);

// round(v * 10^n) / 10^n with halves away from zero.
double round_to(double v, int decimals);

}  // namespace tarnweave::notation
