/*
 * Turns text and floating-point values into the strings used in messages and reports. The float
 * printers get their digits from std::to_chars. Two of them take its shortest scientific form,
 * strip the point and the exponent, and place the decimal point themselves; fixed lets to_chars
 * lay out a given number of decimals. NaN and the infinities are answered first, because the digit
 * handling expects a mantissa and an exponent. No state is kept between calls.
 */
#include "core/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tarnweave::fmt {

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    // The loop variable is unsigned so that bytes from 0x80 up compare above 0x20 and pass through
    // unchanged, which keeps UTF-8 sequences whole. A signed char would make them negative and
    // send them to the escape branch.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

namespace {

// Shortest digits come from to_chars in scientific form ("d.ddde+XX"); they
// are then placed by the exponent. max_point is the largest position of the
// decimal point (counted in digits from the first one) written without an
// exponent, min_point the smallest exclusive.
template <typename F>
std::string shortest_impl(F value, int max_point, int min_point) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    std::string_view etext = sci.substr(epos + 1);
    // from_chars accepts a leading minus but not a plus, so the plus of "e+01" has to go first.
    if (etext.front() == '+') etext.remove_prefix(1);
    std::from_chars(etext.data(), etext.data() + etext.size(), exp);
    const int length = static_cast<int>(digits.size());
    const int point = exp + 1;  // value = 0.digits * 10^point
    // 90.0 arrives as "9e+01": one digit, point 2, so one zero is appended and the result is
    // "90.0".
    if (point >= length && point <= max_point) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= max_point) {
        // 12.5 arrives as "1.25e+01": digits "125", point 2, split into "12" and "5".
        out += digits.substr(0, static_cast<std::size_t>(point));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > min_point && point <= 0) {
        // 0.00001 arrives as "1e-05": point is -4, so four zeros stand between "0." and the digit.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += std::to_string(point - 1);
    }
    return out;
}

}  // namespace

std::string shortest(double value) {
    // A point of 16 is a leading digit at 10^15, so 1e15 is still positional and 1e16 is not. The
    // lower bound is exclusive: point -4 (1e-5) is positional, point -5 is not.
    return shortest_impl(value, 16, -5);
}
std::string shortest(float value) {
    // The value stays a float down to to_chars; widened to double first, 0.1f would print as
    // 0.10000000149011612.
    return shortest_impl(value, 13, -6);
}

std::string plain(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest digits first, then spelled out without an exponent.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    // value = 0.digits * 10^(exp + 1)
    int point = exp + 1;
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        // 48000 arrives as "4.8e+04": digits "48", point 5, so three zeros are appended.
        out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    if (out == "0" || value == 0.0) out = "0";
    // Negative zero loses its sign here and prints "0", unlike in shortest.
    return neg && value != 0.0 ? "-" + out : out;
}

std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (decimals < 0) decimals = 0;
    // 309 integer digits at most for a finite double, plus sign, point and digits.
    std::string buf(static_cast<std::size_t>(decimals) + 320, '\0');
    // The buffer holds the longest finite double with its sign, point and decimals, so the call
    // cannot run out of room and its error code is not looked at.
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
    buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
    return buf;
}

}  // namespace tarnweave::fmt
