// Control-bus writes inside timed bundles and scheduled messages: each value
// becomes a `SetBus` that the engine applies at the bundle's sample. Bus
// indices are not checked against the bus count; the engine ignores writes
// past the last bus.
#include <cstdint>

#include "src/osc/translate/translator.hpp"

namespace tarnweave::translate {

namespace {

void set_bus(std::int64_t bus, float value, engine::CmdList& out) {
    out.push_back(engine::cmd::SetBus{value, static_cast<std::uint64_t>(bus)});
}

}  // namespace

Status CmdTranslator::bus_set(Args args, engine::CmdList& out) {
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::int32_t* bus = detail::int_arg(args[i]);
        const auto value = i + 1 < args.size() ? detail::number_arg(args[i + 1]) : std::nullopt;
        if (!bus || !value) return error("expected (busIndex, value) pairs");
        if (*bus < 0) return error("bus index must be non-negative");
        set_bus(*bus, *value, out);
    }
    return ok_status();
}

Status CmdTranslator::bus_fill(Args args, engine::CmdList& out) {
    if (args.empty() || args.size() % 3 != 0) return error("expected (busIndex, numBuses, value) triples");
    for (std::size_t i = 0; i < args.size(); i += 3) {
        const std::int32_t* bus = detail::int_arg(args[i]);
        const std::int32_t* count = detail::int_arg(args[i + 1]);
        if (!bus || !count) return error("expected int busIndex and numBuses");
        if (*bus < 0) return error("bus index must be non-negative");
        if (*count < 0) return error("numBuses must be >= 0");
        const auto value = detail::number_arg(args[i + 2]);
        if (!value) return error("expected number value");
        // The bus indices are not bounded here, so neither is the count: a
        // fill past the last bus ends there, since the engine would drop
        // every further write.
        const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(*bus) + *count,
                                                        std::max<std::int64_t>(*bus, control_buses_));
        for (std::int64_t b = *bus; b < end; ++b) set_bus(b, *value, out);
    }
    return ok_status();
}

Status CmdTranslator::bus_set_range(Args args, engine::CmdList& out) {
    std::size_t i = 0;
    while (i < args.size()) {
        const std::int32_t* bus = detail::int_arg(args[i]);
        const std::int32_t* count = i + 1 < args.size() ? detail::int_arg(args[i + 1]) : nullptr;
        if (!bus || !count) return error("expected (busIndex, numBuses, values...) groups");
        if (*bus < 0) return error("bus index must be non-negative");
        if (*count < 0) return error("numBuses must be >= 0");
        i += 2;
        if (args.size() - i < static_cast<std::size_t>(*count)) return error("fewer values than numBuses");
        for (std::int32_t k = 0; k < *count; ++k, ++i) {
            const auto value = detail::number_arg(args[i]);
            if (!value) return error("expected number values");
            set_bus(static_cast<std::int64_t>(*bus) + k, *value, out);
        }
    }
    return ok_status();
}

}  // namespace tarnweave::translate
