/*
 * Builds the settings record the server starts from, in two layers. The configuration layer copies
 * the keys that are present over the defaults, and the command-line walk then overwrites single
 * fields of that copy. Flags with special handling have their own branches; plain size values
 * share one table, searched last. The record is passed by value from layer to layer, so an error
 * returns no half-filled settings. Ceilings on the final frame size and worker count are tested
 * after the walk, when it no longer matters which layer set them.
 */
#include "src/main/realtime_args.hpp"

#include <limits>
#include <string>
#include <string_view>

#include "src/engine/workers.hpp"
#include "src/main/cli.hpp"

namespace tarnweave::cli {

namespace {

// Upper bound for values stored as std::size_t, so that the casts after parsing lose nothing.
constexpr std::uint64_t kSizeMax = std::numeric_limits<std::size_t>::max();

// The number flags that take one unsigned value: the flag, the message when
// its value is missing, and where the value lands.
struct SizeFlag {
    std::string_view flag;
    std::string_view missing;
    // A pointer to member lets one loop fill different fields, but only plain std::size_t ones.
    // The optional `outputs` and the 32-bit `sample_rate` therefore have branches of their own.
    std::size_t RealtimeSettings::*member;
};

// A new plain size flag needs only a row here. Its name must differ from those the branches in
// parse_realtime_args compare first, or the row is never reached.
constexpr SizeFlag kSizeFlags[] = {
    {"--audio-buses", "--audio-buses needs a value", &RealtimeSettings::audio_buses},
    {"--control-buses", "--control-buses needs a value", &RealtimeSettings::control_buses},
    {"--taps", "--taps needs a value", &RealtimeSettings::taps},
    {"--tap-frames", "--tap-frames needs a value", &RealtimeSettings::tap_frames},
    {"--inputs", "--inputs needs a value", &RealtimeSettings::inputs},
    {"--max-nodes", "--max-nodes needs a value", &RealtimeSettings::max_nodes},
    {"--max-buffers", "--max-buffers needs a value", &RealtimeSettings::max_buffers},
    {"--max-graph-children", "--max-graph-children needs a value", &RealtimeSettings::max_graph_children},
    {"--max-ugen-inputs", "--max-ugen-inputs needs a value", &RealtimeSettings::max_ugen_inputs},
    {"--max-frame", "--max-frame needs a byte count", &RealtimeSettings::max_frame},
    {"--max-clients", "--max-clients needs a count", &RealtimeSettings::max_clients},
};

// Compares with fixed characters, so the answer depends neither on the locale nor on whether char
// is signed.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text and lives no longer than it; text of blanks only
// gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

Error prefixed(std::string_view flag, const std::string& message) {
    std::string text(flag);
    text += ": ";
    text += message;
    return Error{std::move(text)};
}

// `name` is the flag or the configuration key, so the message shows which of the two set the
// value.
Error max_frame_error(std::string_view name) {
    return prefixed(name, "at most " + std::to_string(kMaxFrameBytes) + " bytes (1 GiB)");
}

// "a,b, c": every piece trimmed and parsed; an empty piece is an error.
Result<std::vector<std::size_t>> parse_cpu_list(std::string_view text) {
    std::vector<std::size_t> cpus;
    for (;;) {
        const std::size_t comma = text.find(',');
        // Without a comma the count is npos and the piece is the rest of the text. "2, 3" gives
        // "2", then " 3" trimmed to "3"; "2," leaves an empty last piece.
        const std::string_view piece = trim(text.substr(0, comma));
        auto n = parse_unsigned(piece, kSizeMax);
        if (!n) return prefixed("--pin", n.error());
        // Order and duplicates are kept: start-up gives the first entry to the audio thread and
        // the others to the workers.
        cpus.push_back(static_cast<std::size_t>(*n));
        // Must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be cut off
        // and the loop would never end.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return cpus;
}

}  // namespace

std::size_t RealtimeSettings::tap_ring_length() const noexcept {
    std::size_t want = tap_frames < 64 ? 64 : tap_frames;
    // Starting at 64 and only doubling keeps the length a power of two: 16384 is reached exactly
    // after eight doublings, while 16385 needs a ninth and gives 32768.
    std::size_t len = 64;
    // Stops at the top power of two instead of overflowing; a request above
    // it is the engine's to refuse.
    while (len < want && len <= std::numeric_limits<std::size_t>::max() / 2) len *= 2;
    return len;
}

// No ranges are checked here; an oversized `max_frame` or `workers` is refused at the end of
// parse_realtime_args.
RealtimeSettings settings_from_config(const config::ServerConfig& c) {
    RealtimeSettings s;
    if (c.workers) s.workers = *c.workers;
    if (c.sample_rate) s.sample_rate = *c.sample_rate;
    if (c.audio_buses) s.audio_buses = *c.audio_buses;
    if (c.control_buses) s.control_buses = *c.control_buses;
    if (c.taps) s.taps = *c.taps;
    if (c.tap_frames) s.tap_frames = *c.tap_frames;
    if (c.outputs) s.outputs = *c.outputs;
    if (c.inputs) s.inputs = *c.inputs;
    if (c.max_nodes) s.max_nodes = *c.max_nodes;
    if (c.max_buffers) s.max_buffers = *c.max_buffers;
    if (c.max_graph_children) s.max_graph_children = *c.max_graph_children;
    if (c.max_ugen_inputs) s.max_ugen_inputs = *c.max_ugen_inputs;
    if (c.max_frame) s.max_frame = *c.max_frame;
    if (c.max_clients) s.max_clients = *c.max_clients;
    if (c.shm) s.shm = *c.shm;
    if (c.data_dir) s.data_dir = *c.data_dir;
    // Only false matters: persistence is on unless something turns it off.
    if (c.persist && !*c.persist) s.persist = false;
    // Three cases: no key keeps the default, a key that resolves to no port turns the transport
    // off, and one that resolves to a port turns it on there.
    if (c.tcp) {
        const auto port = c.tcp->resolve(kDefaultTcpPort);
        s.tcp = port.has_value();
        if (port) s.tcp_port = *port;
    }
    if (c.ws) {
        const auto port = c.ws->resolve(kDefaultWsPort);
        s.ws = port.has_value();
        if (port) s.ws_port = *port;
    }
    if (c.midi) s.midi = c.midi->resolve(kDefaultMidiName);
    if (c.bind) s.bind = *c.bind;
    return s;
}

Result<RealtimeSettings> parse_realtime_args(std::span<const std::string> args, RealtimeSettings s) {
    std::size_t i = 0;
    // The argument after the flag at i, consumed; none when the flag is last.
    auto next_value = [&]() -> const std::string* {
        if (i + 1 >= args.size()) return nullptr;
        // Leaves i on the value, so the loop's own increment moves to the next flag. The value is
        // taken whatever it looks like: "--bind --ws" stores "--ws" as the address.
        return &args[++i];
    };

    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];

        if (arg == "--workers") {
            const std::string* v = next_value();
            if (v == nullptr) return usage_error("--workers needs a value");
            auto n = parse_workers(*v);
            if (!n) return std::move(n).take_error();
            s.workers = static_cast<std::size_t>(*n);
            continue;
        }
        if (arg == "--sample-rate") {
            const std::string* v = next_value();
            if (v == nullptr) return usage_error("--sample-rate needs a value");
            auto n = parse_unsigned(*v, std::numeric_limits<std::uint32_t>::max());
            if (!n) return prefixed("--sample-rate", n.error());
            s.sample_rate = static_cast<std::uint32_t>(*n);
            continue;
        }
        if (arg == "--outputs") {
            const std::string* v = next_value();
            if (v == nullptr) return usage_error("--outputs needs a value");
            auto n = parse_unsigned(*v, kSizeMax);
            if (!n) return prefixed("--outputs", n.error());
            s.outputs = static_cast<std::size_t>(*n);
            continue;
        }
        if (arg == "--bind") {
            const std::string* v = next_value();
            if (v == nullptr) return usage_error("--bind needs an address");
            s.bind = *v;
            continue;
        }
        if (arg == "--shm" || arg == "--data-dir") {
            const bool shm = arg == "--shm";
            const std::string* v = next_value();
            if (v == nullptr) return usage_error(shm ? "--shm needs a path" : "--data-dir needs a path");
            (shm ? s.shm : s.data_dir) = *v;
            continue;
        }
        if (arg == "--pin") {
            const std::string* v = next_value();
            if (v == nullptr) return usage_error("--pin needs a value");
            auto cpus = parse_cpu_list(*v);
            if (!cpus) return std::move(cpus).take_error();
            // Replaces the whole list, so a second "--pin" does not add to the first.
            s.pin = std::move(*cpus);
            continue;
        }
        if (arg == "--tcp" || arg == "--ws") {
            const bool tcp = arg == "--tcp";
            // Starts from the built-in port, not the current setting: a bare "--tcp" also resets a
            // port given by the configuration or an earlier flag.
            std::uint16_t port = tcp ? kDefaultTcpPort : kDefaultWsPort;
            // The port is optional: a next argument that is no 16-bit number
            // is left for the next round.
            if (i + 1 < args.size()) {
                // "--tcp 9000" uses up both arguments. In "--tcp 70000" the number exceeds 65535,
                // stays behind and is reported as an unknown argument in the next round.
                if (auto n = parse_unsigned(args[i + 1], std::numeric_limits<std::uint16_t>::max())) {
                    port = static_cast<std::uint16_t>(*n);
                    ++i;
                }
            }
            (tcp ? s.tcp : s.ws) = true;
            (tcp ? s.tcp_port : s.ws_port) = port;
            continue;
        }
        if (arg == "--midi") {
            s.midi = std::string(kDefaultMidiName);
            // Anything that does not look like a long flag names the port,
            // "" and "-x" included.
            if (i + 1 < args.size()) {
                const std::string& next = args[i + 1];
                // "--midi keys" names the port "keys", while "--midi --ws" keeps the default name
                // and leaves "--ws" to be parsed as a flag.
                if (!(next.size() >= 2 && next.starts_with("--"))) {
                    s.midi = next;
                    ++i;
                }
            }
            continue;
        }
        if (arg == "--no-tcp") {
            // The port is left alone, and a later "--tcp" turns the transport on again.
            s.tcp = false;
            continue;
        }
        if (arg == "--no-persist") {
            // No flag sets this back to true, so a false from the configuration also stands.
            s.persist = false;
            continue;
        }

        bool matched = false;
        for (const SizeFlag& f : kSizeFlags) {
            if (arg != f.flag) continue;
            matched = true;
            const std::string* v = next_value();
            if (v == nullptr) return usage_error(f.missing);
            auto n = parse_unsigned(*v, kSizeMax);
            if (!n) return prefixed(f.flag, n.error());
            // Tested before the value is stored, so the message names the flag and not the
            // configuration key.
            if (f.member == &RealtimeSettings::max_frame && *n > kMaxFrameBytes) return max_frame_error(f.flag);
            s.*f.member = static_cast<std::size_t>(*n);
            break;
        }
        if (!matched) return usage_error("unknown argument: " + arg);
    }
    // A configured ceiling the command line left in place.
    if (s.max_frame > kMaxFrameBytes) return max_frame_error("max_frame");
    // Covers both sources, since a configured worker count has not passed through parse_workers
    // here.
    if (s.workers > engine::kMaxWorkers) return prefixed("workers", "at most " + std::to_string(engine::kMaxWorkers));
    return s;
}

Result<RealtimeSettings> realtime_settings(std::span<const std::string> args,
                                           const config::ServerConfig& server) {
    return parse_realtime_args(args, settings_from_config(server));
}

}  // namespace tarnweave::cli
