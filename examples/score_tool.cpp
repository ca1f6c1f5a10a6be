// score_tool: writes a binary score file for `tarnweave --nrt` from a text
// form that people can read and edit.
//
//     score_tool <score.txt> <out.score>
//
// The text form, one event per line:
//
//     <time> <address> <arg> <arg> ...
//     <time>
//
// - <time> is in seconds from the start of the render, a non-negative
//   decimal number ("0", "1.25", "3e-3").
// - <address> is the OSC address ("/synth_new"); a line with a time and
//   nothing else adds an empty bundle at that time. The render ends at the
//   last bundle, so a score usually closes with such a line.
// - Arguments:
//     42, -7, +3       a 32-bit integer
//     0.5, 1e3, -2.0   a 32-bit float (anything with a '.' or an exponent,
//                      and inf, -inf, nan)
//     "text"           a string; \" \\ \n \t inside the quotes
//     @file:PATH       a string holding the whole file PATH (for example a
//                      synth definition: /def_send "synth" @file:voice.json)
//     @blob:PATH       a blob holding the whole file PATH
//   Relative paths are taken from the directory of the text file.
// - '#' starts a comment (outside a string) that runs to the end of the line;
//   blank lines are skipped.
//
// Every line with the same time goes into one bundle, in the order of the
// lines; bundles are written in time order. Each record of the output is a
// big-endian u32 byte length followed by one OSC bundle whose time tag counts
// seconds (high 32 bits) and 2^-32 fractions (low 32 bits) from the start.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/osc.hpp"
#include "core/result.hpp"

namespace {

using namespace tarnweave;

struct Line {
    double time = 0.0;
    std::optional<osc::Message> message;  // none for a bare time line
};

Result<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return error("cannot read " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return error("cannot read " + path.string());
    return bytes;
}

// Splits a line into tokens at white space; a quoted string is one token and
// keeps its quotes (escapes are resolved later); '#' outside quotes ends the line.
Result<std::vector<std::string>> tokenize(std::string_view line) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') break;
        std::string token;
        if (c == '"') {
            token.push_back('"');
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char d = line[i++];
                token.push_back(d);
                if (d == '\\' && i < line.size()) {
                    token.push_back(line[i++]);
                } else if (d == '"') {
                    closed = true;
                    break;
                }
            }
            if (!closed) return error("unterminated string");
            if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                return error("a string must be followed by white space");
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                token.push_back(line[i++]);
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

Result<std::string> unquote(std::string_view token) {
    std::string out;
    for (std::size_t i = 1; i + 1 < token.size(); ++i) {
        char c = token[i];
        if (c == '\\') {
            const char e = token[++i];
            switch (e) {
                case '"':
                    c = '"';
                    break;
                case '\\':
                    c = '\\';
                    break;
                case 'n':
                    c = '\n';
                    break;
                case 't':
                    c = '\t';
                    break;
                default:
                    return error(std::string("unknown escape \\") + e);
            }
        }
        out.push_back(c);
    }
    return out;
}

// Decimal numbers only (no hex, no words other than inf and nan), checked
// before strtod so that it cannot read more than the format allows.
std::optional<double> parse_number(const std::string& token) {
    if (token.empty()) return std::nullopt;
    const bool word = token == "inf" || token == "-inf" || token == "nan";
    if (!word && token.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
    const char* begin = token.c_str();
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    if (end != begin + token.size()) return std::nullopt;
    return v;
}

bool looks_integer(std::string_view token) {
    std::size_t i = (token.size() > 1 && (token[0] == '-' || token[0] == '+')) ? 1 : 0;
    if (i == token.size()) return false;
    for (; i < token.size(); ++i)
        if (token[i] < '0' || token[i] > '9') return false;
    return true;
}

Result<osc::Value> parse_arg(const std::string& token, const std::filesystem::path& base) {
    if (token.front() == '"') {
        auto text = unquote(token);
        if (!text) return std::move(text).take_error();
        return osc::Value{std::move(*text)};
    }
    for (std::string_view prefix : {std::string_view("@file:"), std::string_view("@blob:")}) {
        if (token.rfind(prefix, 0) != 0) continue;
        const std::filesystem::path path = base / token.substr(prefix.size());
        auto bytes = read_file(path);
        if (!bytes) return std::move(bytes).take_error();
        if (prefix == "@blob:")
            return osc::Value{osc::Blob{std::vector<std::uint8_t>(bytes->begin(), bytes->end())}};
        if (bytes->find('\0') != std::string::npos)
            return error(path.string() + " holds a NUL byte and cannot be an OSC string (use @blob:)");
        return osc::Value{std::move(*bytes)};
    }
    if (looks_integer(token)) {
        errno = 0;
        const long long v = std::strtoll(token.c_str(), nullptr, 10);
        if (errno != 0 || v < INT32_MIN || v > INT32_MAX)
            return error("integer out of the 32-bit range: " + token);
        return osc::Value{static_cast<std::int32_t>(v)};
    }
    if (auto v = parse_number(token)) return osc::Value{static_cast<float>(*v)};
    return error("cannot read argument " + token + " (strings need double quotes)");
}

Result<Line> parse_line(const std::vector<std::string>& tokens, const std::filesystem::path& base) {
    Line line;
    auto time = parse_number(tokens[0]);
    if (!time || !std::isfinite(*time) || *time < 0.0 || *time >= 4294967296.0)
        return error("expected a time in seconds, found " + tokens[0]);
    line.time = *time;
    if (tokens.size() == 1) return line;
    if (tokens[1].empty() || tokens[1].front() != '/')
        return error("expected an OSC address, found " + tokens[1]);
    osc::Message msg;
    msg.address = tokens[1];
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        auto arg = parse_arg(tokens[i], base);
        if (!arg) return std::move(arg).take_error();
        msg.args.push_back(std::move(*arg));
    }
    line.message = std::move(msg);
    return line;
}

// Seconds in the high word, the fraction rounded to the nearest 2^-32 s.
osc::TimeTag time_tag(double seconds) {
    double whole = std::floor(seconds);
    double frac = std::round((seconds - whole) * 4294967296.0);
    if (frac >= 4294967296.0) {
        whole += 1.0;
        frac = 0.0;
    }
    return osc::TimeTag{static_cast<std::uint32_t>(whole), static_cast<std::uint32_t>(frac)};
}

void append_record(std::string& out, const std::vector<std::uint8_t>& packet) {
    const auto n = static_cast<std::uint32_t>(packet.size());
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out.append(packet.begin(), packet.end());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: score_tool <score.txt> <out.score>\n");
        return 1;
    }
    const std::filesystem::path text_path = argv[1];
    const std::filesystem::path base = text_path.parent_path();
    auto text = read_file(text_path);
    if (!text) {
        std::fprintf(stderr, "score_tool: %s\n", text.error().c_str());
        return 1;
    }

    std::vector<Line> lines;
    std::istringstream in(*text);
    std::string raw;
    for (int number = 1; std::getline(in, raw); ++number) {
        auto tokens = tokenize(raw);
        if (tokens && tokens->empty()) continue;
        Result<Line> line = tokens ? parse_line(*tokens, base) : Result<Line>(std::move(tokens).take_error());
        if (!line) {
            std::fprintf(stderr, "score_tool: %s:%d: %s\n", text_path.c_str(), number, line.error().c_str());
            return 1;
        }
        lines.push_back(std::move(*line));
    }
    if (lines.empty()) {
        std::fprintf(stderr, "score_tool: %s: no events\n", text_path.c_str());
        return 1;
    }

    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line& a, const Line& b) { return a.time < b.time; });
    std::string out;
    for (std::size_t i = 0; i < lines.size();) {
        osc::Bundle bundle;
        bundle.time = time_tag(lines[i].time);
        std::size_t j = i;
        for (; j < lines.size() && lines[j].time == lines[i].time; ++j)
            if (lines[j].message) bundle.elements.emplace_back(std::move(*lines[j].message));
        append_record(out, osc::encode_packet(osc::Packet{std::move(bundle)}));
        i = j;
    }

    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    file.close();
    if (!file) {
        std::fprintf(stderr, "score_tool: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
