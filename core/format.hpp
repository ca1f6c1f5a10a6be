// The system's text conventions in one place.
//
// Messages quote names the way a debug print does (`quoted`), and floats that
// users read back are printed as the shortest decimal text that parses to the
// same value (`shortest`), or in plain positional form without an exponent
// (`plain`), as reports and summary lines need.
#pragma once

#include <string>
#include <string_view>

namespace tarnweave::fmt {

// "{:?}": the text in double quotes with \" \\ \n \r \t \0 and other control
// characters escaped (\u{..}).
std::string quoted(std::string_view text);

// Shortest round-trip text: the fewest significant digits that read back to
// the same value, laid out as a shortest round-trip float printer does.
// Positional while the decimal exponent of the leading digit is within
// -5 .. 15 for doubles (-6 .. 12 for floats), whole values carrying ".0"
// ("90.0", "1000000000000000.0", "0.00001"); otherwise an exponent with no
// "+" and no leading zeros ("1e20", "1.5e-7", "1e16"). Zero is "0.0" or
// "-0.0"; NaN prints "NaN", infinities "inf" and "-inf". Floats use the
// shortest digits of the float itself (0.1f prints "0.1").
std::string shortest(double value);
std::string shortest(float value);

// Shortest round-trip digits in plain positional notation, no exponent and no
// fractional part for whole values ("48000", "0.5", "0.10000000149011612");
// NaN prints "NaN", infinities "inf" and "-inf".
std::string plain(double value);

// "{:.N}": positional notation with exactly `decimals` digits after the point
// (none and no point for 0), correctly rounded from the exact binary value
// ("1.000", "0.250", "-2.500"); NaN prints "NaN", infinities "inf" and "-inf".
std::string fixed(double value, int decimals);

}  // namespace tarnweave::fmt
