// Text helpers of the notation modules. See text.hpp.
#include "core/notation/text.hpp"

#include <cmath>

#include "core/utf8.hpp"

namespace tarnweave::notation {

namespace {

// Length of a white-space character at the start of `s`, else 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    // Bytes from 0x80 up are negative where char is signed, so without the cast the comparisons
    // with 0xC2 and 0xE1 to 0xE3 could not match.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (s.size() >= 2 && b0 == 0xC2 &&
        (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0))
        return 2;
    if (s.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        const auto b2 = static_cast<unsigned char>(s[2]);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
        if (b0 == 0xE2 && b1 == 0x80 &&
            ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;                                          // U+2000..U+200A, U+2028, U+2029, U+202F
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Length of a white-space character at the end of `s`, else 0.
std::size_t trailing_space(std::string_view s) {
    // Tries the last one, two, then three bytes. The match must fill the whole tail: for " x" the
    // two-byte tail yields 1, not 2, so the space before x is not taken as trailing.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        const std::string_view tail = s.substr(s.size() - len);
        if (leading_space(tail) == len) return len;
    }
    return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: a stray byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const utf8::Sequence q = utf8::sequence(bytes, i);
        if (q.complete)
            out.append(bytes.substr(i, q.length));
        else
            out += "\xEF\xBF\xBD";
        // Skips the whole sequence, complete or not, so one replacement stands for all q.length
        // bytes; the loop needs that length to be at least 1.
        i += q.length;
    }
    return out;
}

// The result is a view into the caller's bytes and must not outlive them. All-space input is
// emptied by the first loop.
std::string_view trim_unicode(std::string_view s) {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

std::string_view trim_ascii(std::string_view s) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

double round_to(double v, int decimals) {
    const double scale = std::pow(10.0, decimals);
    // For v = 1.25 and decimals = 1, 12.5 rounds to 13, giving 1.3.
    return std::round(v * scale) / scale;
}

}  // namespace tarnweave::notation
