/*
 * Splits IR text at its outer commas in one pass, tracking bracket depth and quotes.
 */
#include "src/faust/ir_text.hpp"

namespace tarnweave::faust::ir_text {

std::vector<std::string_view> split_top(std::string_view s) {
    std::vector<std::string_view> parts;
    int depth = 0;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quoted) {
            if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '(' || c == '<' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == '>' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            parts.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The text after the last comma is a part too, so empty input gives one empty part. "i32 1, <2
    // x i32> <i32 3, i32 4>" gives two.
    parts.push_back(trim(s.substr(start)));
    return parts;
}

}  // namespace tarnweave::faust::ir_text
