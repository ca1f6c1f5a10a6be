// Box graphs and signal graphs in JSON: a Faust program spelled out node by
// node, built into libfaust boxes or signals.
//
// Both builders run on the compiling thread with the compile lock held and
// inside a library context (`LibContext`); the boxes and signals they make
// belong to that context. Every error reads "at {path}: {message}", where the
// path names the failing node ("$", "$.in[0].in[1]", "$.signals[2]").
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarnweave::faust {

// The most entries the delay lines and tables of one graph may hold
// together: 2^24, 64 MiB of 32-bit entries. Counted:
//   - a table ("rdtable", "rwtable") by its size, which must be a number (in
//     a box graph: the first output of the table's inputs, folded by
//     libfaust);
//   - a delay ("delay") by its amount: a constant amount as it is; any other
//     by the most it can be, read from its shape (numbers, sliders, numeric
//     entries, buttons, check boxes, casts, sums, differences, products,
//     comparisons, selections), or kMaxVariableDelay when its shape tells
//     nothing, and the amount is clamped there (min) so that libfaust never
//     makes the line longer than was counted.
// A graph whose delays and tables would hold more is refused. libfaust may
// round a long delay line up to a power of two, so a graph's lines and
// tables take at most twice this. The delays and tables inside a "faust"
// fragment are Faust source and are not counted here.
inline constexpr std::int64_t kMaxGraphEntries = std::int64_t{1} << 24;

// The most a delay whose amount's range the builder cannot read counts for,
// and is clamped to: 2^20 samples (21.8 s at 48 kHz).
inline constexpr std::int64_t kMaxVariableDelay = std::int64_t{1} << 20;

// How deep a box graph may compose: 1024 levels. Each operation is a level
// or two, and a fold ("seq", "par", "split", "merge" and the inputs of the
// operations that take them side by side) of n inputs is n - 1 levels: a
// deeper graph is refused before libfaust, whose passes recurse once per
// level, sees it.
inline constexpr int kMaxCompositionDepth = 1024;

// NUL-terminated copies of the labels and names handed to libfaust; kept by
// the caller until the factory is made. A deque never moves its elements.
using CStrings = std::deque<std::string>;

// The field readers shared by both builders. `fields` is the node's JSON
// object; every error is already wrapped by `err`.
namespace json_util {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

[[nodiscard]] std::string err(std::string_view path, std::string_view message);
// `text` as a quoted JSON-style literal.
[[nodiscard]] std::string quoted(std::string_view text);

// The "in" array, holding between `least` and `most` nodes.
[[nodiscard]] Result<const std::vector<json::Value>*> inputs(const json::Value& fields, std::string_view op,
                                                             std::string_view path, std::size_t least,
                                                             std::size_t most);
[[nodiscard]] Result<const char*> label_field(const json::Value& fields, std::string_view path,
                                              CStrings& strings);
[[nodiscard]] Result<double> num_field(const json::Value& fields, std::string_view op, std::string_view key,
                                       std::string_view path);

// "ctype", "name" and "file" of "fconst" and "fvar".
struct Foreign {
    const char* name = nullptr;
    int type = 0;  // 0 int, 1 real
    const char* file = nullptr;
};
[[nodiscard]] Result<Foreign> foreign_args(const json::Value& fields, std::string_view op,
                                           std::string_view path, CStrings& strings);
// A NUL-terminated copy of `text` kept in `strings`.
[[nodiscard]] Result<const char*> cstr(std::string_view text, std::string_view key, std::string_view path,
                                       CStrings& strings);

}  // namespace json_util

namespace boxes {

// The DSP's `process` box (libfaust's Box, as void*).
[[nodiscard]] Result<void*> build_process(const json::Value& document, CStrings& strings);

}  // namespace boxes

namespace signals {

// The output signals in order (libfaust's Signal, as void*), at least one.
[[nodiscard]] Result<std::vector<void*>> build_signals(const json::Value& document, CStrings& strings);

}  // namespace signals

}  // namespace tarnweave::faust
