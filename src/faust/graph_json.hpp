// Box graphs and signal graphs in JSON: a Faust program spelled out node by
// node, built into libfaust boxes or signals.
//
// Both builders run on the compiling thread with the compile lock held and
// inside a library context (`LibContext`); the boxes and signals they make
// belong to that context. Every error reads "at {path}: {message}", where the
// path names the failing node ("$", "$.in[0].in[1]", "$.signals[2]").
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarnweave::faust {

// NUL-terminated copies of the labels and names handed to libfaust; kept by
// the caller until the factory is made. A deque never moves its elements.
using CStrings = std::deque<std::string>;

namespace json_util {

[[nodiscard]] std::string err(std::string_view path, std::string_view message);
// `text` as a quoted JSON-style literal.
[[nodiscard]] std::string quoted(std::string_view text);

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
