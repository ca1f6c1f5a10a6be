// Short constructors for OSC argument values and messages in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/osc.hpp"

namespace tw_test {

inline tarnweave::osc::Value i(std::int32_t v) {
    return tarnweave::osc::Value{v};
}
inline tarnweave::osc::Value f(float v) {
    return tarnweave::osc::Value{v};
}
inline tarnweave::osc::Value d(double v) {
    return tarnweave::osc::Value{v};
}
inline tarnweave::osc::Value s(std::string v) {
    return tarnweave::osc::Value{std::move(v)};
}
inline tarnweave::osc::Message msg(std::string address, std::vector<tarnweave::osc::Value> args = {}) {
    return {std::move(address), std::move(args)};
}

// One OSC message to `address` of exactly `size` bytes (a multiple of four,
// room for the padded address and a few tags) whose type tags are all 'T':
// the most values a message of that size decodes into, none of them taking
// a byte of data. The tags end within the last four bytes.
inline std::vector<std::uint8_t> true_tags(std::size_t size, std::string_view address = "/server_sync") {
    std::vector<std::uint8_t> b(address.begin(), address.end());
    b.resize((address.size() / 4 + 1) * 4, 0);
    b.push_back(',');
    b.resize(size - 1, 'T');
    b.push_back(0);
    return b;
}

}  // namespace tw_test
