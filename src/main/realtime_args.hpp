// The real-time command line: every setting of the server starts from its
// built-in default, is replaced by the [server] key of the configuration
// files when one is given, and then by its flag. Parsing only fills the
// record; nothing is opened or started here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"

namespace tarnweave::cli {

inline constexpr std::uint16_t kDefaultTcpPort = 57110;
inline constexpr std::uint16_t kDefaultWsPort = 57120;
inline constexpr const char* kDefaultMidiName = "tarnweave";
inline constexpr const char* kDefaultBindAddress = "127.0.0.1";

// The largest "--max-frame" (1 GiB); a larger one is refused.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{1} << 30;

struct RealtimeSettings {
    std::size_t workers = 0;
    std::uint32_t sample_rate = 48000;  // 0 follows the device
    std::size_t audio_buses = 128;
    std::size_t control_buses = 16384;
    std::size_t taps = 8;
    std::size_t tap_frames = 16384;      // as asked for; see tap_ring_length()
    std::optional<std::size_t> outputs;  // absent: the device's channel count
    std::size_t inputs = 0;
    // The translator limits, in the order start-up hands them on.
    std::size_t max_nodes = 8192;
    std::size_t max_buffers = 4096;
    std::size_t max_graph_children = 512;
    std::size_t max_ugen_inputs = 32;
    std::size_t max_frame = 16777216;  // bytes, stream transports, at most kMaxFrameBytes
    std::size_t max_clients = 64;
    std::optional<std::string> shm;
    std::optional<std::string> data_dir;
    bool persist = true;
    bool tcp = true;
    std::uint16_t tcp_port = kDefaultTcpPort;
    bool ws = false;
    std::uint16_t ws_port = kDefaultWsPort;
    std::optional<std::string> midi;  // port name; absent: no MIDI port
    // Listen address of the TCP and WebSocket transports: loopback unless
    // another address is asked for (the protocol has no authentication).
    std::string bind = kDefaultBindAddress;
    std::vector<std::size_t> pin;  // first CPU: audio thread; the rest: DSP workers

    // The rate is imposed unless it is 0.
    [[nodiscard]] bool rate_imposed() const noexcept { return sample_rate != 0; }

    // Each tap ring holds the smallest power of two not below the larger of
    // `tap_frames` and 64 (100 gives 128, 0 gives 64).
    [[nodiscard]] std::size_t tap_ring_length() const noexcept;

    bool operator==(const RealtimeSettings&) const = default;
};

// The built-in defaults with every key the [server] table gives laid over them.
RealtimeSettings settings_from_config(const config::ServerConfig& server);

// Walks the real-time arguments left to right over `base`; a later flag wins
// over an earlier one. Errors carry the texts the user sees: command-line
// mistakes with the usage text after a line feed, unparsable values as
// "--flag: " and the number parser's message.
Result<RealtimeSettings> parse_realtime_args(std::span<const std::string> args, RealtimeSettings base);

// Defaults < [server] table < flags: the whole precedence in one call.
Result<RealtimeSettings> realtime_settings(std::span<const std::string> args,
                                           const config::ServerConfig& server);

}  // namespace tarnweave::cli
