// Control-bus commands: "/bus_get", "/bus_getRange", "/bus_set", "/bus_fill",
// "/bus_setRange".
//
// These read and write the engine's control-bus memory directly from the
// server thread, without an engine command: each slot is one 32-bit float
// read and stored atomically, so the audio thread sees a slot's old or new
// value, and a multi-bus write may be seen half applied by one block.
// Sample-accurate changes go through timed bundles, where the translator
// turns the same three write addresses into set-bus engine commands.
//
// Indexes at or past the number of buses are not errors: reads answer 0.0
// and writes are skipped. Work is bounded by what exists: a fill only walks
// the buses that exist, and a range read is refused when its count exceeds
// the control buses or its reply would not fit one message of the sender's
// transport, so a small packet can never make the server build a huge reply.
#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>

#include "src/osc/server/server.hpp"

namespace tarnweave::oscserver {

namespace {

// "argument {} must be zero or greater, got {}" for the argument just read.
Error negative_error(const osc::Args& args, std::int32_t value) {
    return error("argument " + std::to_string(args.pos()) + " must be zero or greater, got " +
                 std::to_string(value));
}

Error shape_error(std::string_view shape, std::size_t count) {
    return error("expected " + std::string(shape) + ", got " + std::to_string(count) + " arguments");
}

Error too_large(std::uint64_t values) {
    return error("reply too large: " + std::to_string(values) + " values do not fit one message");
}

// Reads an int that must not be negative.
Result<std::int32_t> read_index(osc::Args& args) {
    auto v = args.int_();
    if (!v.ok()) return std::move(v).take_error();
    if (*v < 0) return negative_error(args, *v);
    return *v;
}

}  // namespace

Status OscServer::handle_bus_get(osc::Args& args, const ClientId& sender) {
    static constexpr std::string_view kAddress = "/bus_get.reply";
    const std::size_t buses = engine_.control_bus_count();
    // Every index is checked before the reply is sized and written.
    const osc::Args from = args;
    while (!args.at_end()) {
        auto index = read_index(args);
        if (!index.ok()) return std::move(index).take_error();
    }
    // The reply is twice the size of the request; a request near the
    // transport's limit would answer with a message that cannot be sent.
    const std::uint64_t nargs = 2 * std::uint64_t{from.size() - from.pos()};
    if (encoded_size_4byte(kAddress, nargs) > reply_limit(sender, max_frame_)) return too_large(nargs);
    FourByteReply out(kAddress, nargs);
    for (osc::Args a = from; !a.at_end();) {
        const std::int32_t index = a.int_().value();
        const auto i = static_cast<std::size_t>(index);
        out.i(index);
        out.f(i < buses ? engine_.control_bus(i) : 0.0f);
    }
    send_reply_bytes(sender, kAddress, out.bytes());
    return ok_status();
}

Status OscServer::handle_bus_get_range(osc::Args& args, const ClientId& sender) {
    static constexpr std::string_view kAddress = "/bus_getRange.reply";
    const std::size_t n = args.size();
    if (n == 0 || n % 2 != 0) return shape_error("(busIndex, numBuses) pairs", n);

    const std::uint64_t buses = engine_.control_bus_count();
    const std::uint64_t limit = reply_limit(sender, max_frame_);
    // Counted before anything is appended, so the reply never grows past
    // what one message of the sender's transport can carry.
    std::uint64_t nargs = 0;
    std::vector<osc::Value> out;
    while (!args.at_end()) {
        auto index = read_index(args);
        if (!index.ok()) return std::move(index).take_error();
        auto count = read_index(args);
        if (!count.ok()) return std::move(count).take_error();
        const auto c = static_cast<std::uint64_t>(*count);
        if (c > buses)
            return error("numBuses " + std::to_string(c) + " exceeds the " + std::to_string(buses) +
                         " control buses");
        nargs += 2 + c;
        if (encoded_size_4byte(kAddress, nargs) > limit) return too_large(nargs);
        out.emplace_back(*index);
        out.emplace_back(*count);
        for (std::uint64_t k = 0; k < c; ++k) {
            const std::uint64_t bus = static_cast<std::uint64_t>(*index) + k;
            out.emplace_back(bus < buses ? engine_.control_bus(static_cast<std::size_t>(bus)) : 0.0f);
        }
    }
    reply(sender, kAddress, std::move(out));
    return ok_status();
}

Status OscServer::handle_bus_set(osc::Args& args) {
    const std::size_t n = args.size();
    if (n == 0 || n % 2 != 0) return shape_error("(busIndex, value) pairs", n);
    const std::size_t buses = engine_.control_bus_count();
    while (!args.at_end()) {
        auto index = read_index(args);
        if (!index.ok()) return std::move(index).take_error();
        auto value = args.float_();
        if (!value.ok()) return std::move(value).take_error();
        if (static_cast<std::size_t>(*index) < buses)
            engine_.set_control_bus(static_cast<std::size_t>(*index), *value);
    }
    return ok_status();
}

Status OscServer::handle_bus_fill(osc::Args& args) {
    const std::size_t n = args.size();
    if (n == 0 || n % 3 != 0) return shape_error("(busIndex, numBuses, value) triples", n);
    const std::uint64_t buses = engine_.control_bus_count();
    while (!args.at_end()) {
        auto index = read_index(args);
        if (!index.ok()) return std::move(index).take_error();
        auto count = read_index(args);
        if (!count.ok()) return std::move(count).take_error();
        auto value = args.float_();
        if (!value.ok()) return std::move(value).take_error();
        // Only the buses that exist are walked, whatever the count.
        const std::uint64_t first = static_cast<std::uint64_t>(*index);
        const std::uint64_t end = std::min<std::uint64_t>(first + static_cast<std::uint64_t>(*count), buses);
        for (std::uint64_t b = first; b < end; ++b)
            engine_.set_control_bus(static_cast<std::size_t>(b), *value);
    }
    return ok_status();
}

Status OscServer::handle_bus_set_range(osc::Args& args) {
    if (args.size() == 0) return error("expected (busIndex, numBuses, values...) groups");
    const std::uint64_t buses = engine_.control_bus_count();
    while (!args.at_end()) {
        auto index = read_index(args);
        if (!index.ok()) return std::move(index).take_error();
        auto count = read_index(args);
        if (!count.ok()) return std::move(count).take_error();
        const auto c = static_cast<std::uint64_t>(*count);
        const std::uint64_t remaining = args.size() - args.pos();
        if (remaining < c)
            return error("numBuses is " + std::to_string(c) + " but only " + std::to_string(remaining) +
                         " values follow");
        for (std::uint64_t k = 0; k < c; ++k) {
            auto value = args.float_();
            if (!value.ok()) return std::move(value).take_error();
            const std::uint64_t bus = static_cast<std::uint64_t>(*index) + k;
            if (bus < buses) engine_.set_control_bus(static_cast<std::size_t>(bus), *value);
        }
    }
    return ok_status();
}

}  // namespace tarnweave::oscserver
