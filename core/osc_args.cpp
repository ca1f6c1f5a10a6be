/*
 * Reads a message's arguments one at a time as the type a handler asks for. Each accessor first
 * calls take, which hands back the next value and moves on, or fills in an error when none is
 * left. The accessor then tries the kinds it accepts and otherwise reports the kind it found
 * through describe. The cursor moves on even on a mismatch, so handlers read arguments in message
 * order.
 */
#include <string>

#include "core/osc.hpp"

namespace tarnweave::osc {

// The case numbers are positions in the Value variant, so reordering its alternatives would change
// these texts without a compile error. Char, Colour, MidiMsg, Array and Inf share the default.
std::string_view describe(const Value& v) noexcept {
    switch (v.index()) {
        case 0:
            return "an integer";
        case 1:
            return "a float";
        case 2:
            return "a string";
        case 3:
            return "a blob";
        case 4:
            return "a timetag";
        case 5:
            return "a 64-bit integer";
        case 6:
            return "a double";
        case 10:
            return "a boolean";
        case 12:
            return "nil";
        default:
            return "an unsupported type";
    }
}

const Value* Args::take(std::string_view wanted, Error& err) {
    if (pos_ >= args_.size()) {
        // pos_ has not moved here, so one is added to count from 1: a third read of a two-argument
        // message names argument 3.
        err.text = "expected " + std::string(wanted) + " as argument " + std::to_string(pos_ + 1) +
                   ", message ended";
        return nullptr;
    }
    return &args_[pos_++];
}

namespace {
// Callers pass pos_ after take has advanced it, so it already counts from 1.
Error wrong(std::string_view wanted, std::size_t pos, const Value& v) {
    return error("expected " + std::string(wanted) + " as argument " + std::to_string(pos) + ", got " +
                 std::string(describe(v)));
}
}  // namespace

Result<std::int32_t> Args::int_() {
    Error err;
    const Value* v = take("an integer", err);
    if (!v) return err;
    if (auto* i = std::get_if<std::int32_t>(v)) return *i;
    return wrong("an integer", pos_, *v);
}

Result<std::int64_t> Args::long_() {
    Error err;
    const Value* v = take("a 64-bit integer", err);
    if (!v) return err;
    if (auto* i = std::get_if<std::int32_t>(v)) return static_cast<std::int64_t>(*i);
    if (auto* h = std::get_if<std::int64_t>(v)) return *h;
    return wrong("a 64-bit integer", pos_, *v);
}

Result<float> Args::float_() {
    Error err;
    const Value* v = take("a number", err);
    if (!v) return err;
    // Integers beyond 2^24 may round: 16777217 becomes 16777216.
    if (auto* i = std::get_if<std::int32_t>(v)) return static_cast<float>(*i);
    if (auto* f = std::get_if<float>(v)) return *f;
    if (auto* d = std::get_if<double>(v)) return static_cast<float>(*d);
    return wrong("a number", pos_, *v);
}

Result<double> Args::double_() {
    Error err;
    const Value* v = take("a double", err);
    if (!v) return err;
    // Unlike float_, this accepts no integer.
    if (auto* f = std::get_if<float>(v)) return static_cast<double>(*f);
    if (auto* d = std::get_if<double>(v)) return *d;
    return wrong("a double", pos_, *v);
}

Result<std::string_view> Args::str() {
    Error err;
    const Value* v = take("a string", err);
    if (!v) return err;
    // The view points into the message's own string and must not outlive it.
    if (auto* s = std::get_if<std::string>(v)) return std::string_view(*s);
    return wrong("a string", pos_, *v);
}

}  // namespace tarnweave::osc
