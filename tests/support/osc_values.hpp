// Short constructors for OSC argument values and messages in tests.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace tw_test
