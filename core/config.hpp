// The two TOML configuration files: the user file (TARNWEAVE_CONFIG, else
// $XDG_CONFIG_HOME/tarnweave/config.toml, else ~/.config/tarnweave/config.toml)
// and the nearest project file "tarnweave.toml" found upward from a start
// directory. Each file is read into a `Config` whose members are all optional;
// the project file's values win key by key over the user file's.
//
// Loading never fails. A missing or unreadable file is skipped silently; a file
// that does not parse, or that gives a listed key a value its type refuses, is
// skipped whole with one line on standard error. The loader applies no
// defaults: an absent member means "neither file says", and each consumer
// supplies its own built-in value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnweave::config {

// A transport switch: a boolean (on at the default port, or off) or a port
// number (on at that port).
struct PortSetting {
    std::variant<bool, std::uint16_t> value = false;

    // The port to listen on, or nothing when the setting switches it off.
    [[nodiscard]] std::optional<std::uint16_t> resolve(std::uint16_t default_port) const;

    bool operator==(const PortSetting&) const = default;
};

// A MIDI port switch: a boolean (open under the default name, or closed) or
// the port name itself.
struct MidiSetting {
    std::variant<bool, std::string> value = false;

    // The port name to open, or nothing. A given string is taken as it is,
    // the empty string included.
    [[nodiscard]] std::optional<std::string> resolve(std::string_view default_name) const;

    bool operator==(const MidiSetting&) const = default;
};

// A number kept the way it was written: an integer stays an integer.
using Number = std::variant<std::int64_t, double>;

// The [server] table; each key stands for a real-time command-line option.
// Members in declared order, which is also the order of the array form.
struct ServerConfig {
    std::optional<std::size_t> workers;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::size_t> audio_buses;
    std::optional<std::size_t> control_buses;
    std::optional<std::size_t> taps;
    std::optional<std::size_t> tap_frames;
    std::optional<std::size_t> outputs;
    std::optional<std::size_t> inputs;
    std::optional<std::size_t> max_nodes;
    std::optional<std::size_t> max_buffers;
    std::optional<std::size_t> max_graph_children;
    std::optional<std::size_t> max_ugen_inputs;
    std::optional<bool> persist;
    std::optional<std::string> data_dir;
    std::optional<std::string> shm;
    std::optional<PortSetting> tcp;
    std::optional<PortSetting> ws;
    std::optional<std::size_t> max_frame;
    std::optional<std::size_t> max_clients;
    std::optional<MidiSetting> midi;
    // Listen address of the TCP and WebSocket transports.
    std::optional<std::string> bind;

    bool operator==(const ServerConfig&) const = default;
};

// The [client] table, for client programs; the server only checks it.
struct ClientConfig {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<double> latency;  // an integer in the file is read as its float
    std::optional<std::string> transport;
    std::optional<std::string> clock;

    bool operator==(const ClientConfig&) const = default;
};

// The [gui] table, for a graphical client; the server only checks it.
struct GuiConfig {
    std::optional<std::uint16_t> host_port;
    std::optional<PortSetting> tcp;
    std::optional<PortSetting> ws;
    std::optional<std::size_t> max_frame;
    std::optional<std::string> server;
    std::optional<std::string> shm;
    std::optional<std::string> data_dir;
    std::optional<bool> headless;
    std::optional<std::map<std::string, std::string>> theme;
    std::optional<std::map<std::string, Number>> metrics;

    bool operator==(const GuiConfig&) const = default;
};

// The [standalone] table, for a bundled launcher; the server only checks it.
struct StandaloneConfig {
    std::optional<std::string> gui;
    std::optional<bool> boot;
    std::optional<std::string> data_dir;

    bool operator==(const StandaloneConfig&) const = default;
};

// What one file gives, or the merge of two. Default-constructed, it is the
// empty configuration: every member of every record absent.
struct Config {
    ServerConfig server;
    ClientConfig client;
    GuiConfig gui;
    StandaloneConfig standalone;

    // The user file with the project file over it, the project file searched
    // from the current working directory (not searched when that directory
    // cannot be determined).
    static Config load();

    // The same from an explicit start directory; none searches no project file.
    static Config load_from(const std::optional<std::filesystem::path>& start_dir);

    // `over` wins key by key; an absent key in `over` keeps `base`'s value.
    // The two maps of [gui] are merged entry by entry instead.
    static Config merge(Config base, Config over);

    bool operator==(const Config&) const = default;
};

// Where the user file should be, whether or not it exists.
std::optional<std::filesystem::path> user_config_path();

// The nearest regular file "tarnweave.toml" in `start_dir` or above it.
std::optional<std::filesystem::path> find_project_config(const std::filesystem::path& start_dir);

// One file's configuration. Nothing when the file cannot be read (silently)
// or is malformed ("tarnweave: ignoring malformed config {path}: {why}" on
// standard error).
std::optional<Config> read_config_file(const std::filesystem::path& path);

// The mapping step of `read_config_file` on text already read: the
// configuration, or the description of what is wrong with it (the second
// half of the malformed-config line). Exposed so that the error descriptions
// can be checked without files.
std::variant<Config, std::string> parse_config_text(std::string_view text, std::string_view source_name);

}  // namespace tarnweave::config
