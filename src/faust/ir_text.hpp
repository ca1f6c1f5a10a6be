// Small helpers for reading LLVM IR as text, shared by the passes that
// rewrite a compiled module's IR (bounds.hpp, division.hpp).
#pragma once

#include <string_view>
#include <vector>

namespace tarnweave::faust::ir_text {

// `s` without leading blanks and tabs, nor trailing blanks, tabs and '\r'.
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// `s` split at its top-level commas, each part trimmed: commas inside
// brackets of any kind (types, vector constants, constant expressions) or
// inside quoted names stay.
std::vector<std::string_view> split_top(std::string_view s);

}  // namespace tarnweave::faust::ir_text
