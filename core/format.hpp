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

// Shortest round-trip text of a double; whole values carry ".0" ("90.0"),
// large and tiny values may use an exponent ("1e+20" becomes "1e20").
std::string shortest(double value);
std::string shortest(float value);

// Shortest round-trip digits in plain positional notation, no exponent and no
// fractional part for whole values ("48000", "0.5", "0.10000000149011612");
// NaN prints "NaN", infinities "inf" and "-inf".
std::string plain(double value);

}  // namespace tarnweave::fmt
