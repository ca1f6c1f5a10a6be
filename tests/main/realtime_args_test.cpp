// The real-time command line: every flag, every error text, and the order
// built-in defaults < user file < project file < flags.
#include "src/main/realtime_args.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "src/main/cli.hpp"
#include "tests/support/env_guard.hpp"

namespace tarnweave::cli {
namespace {

using tw_test::EnvGuard;

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A test that passes no base parses over the built-in defaults, while one that passes a base
// parses over that. The base is taken by value and moved on, so the caller's own copy stays as it
// was.
Result<RealtimeSettings> parse(const Args& args, RealtimeSettings base = {}) {
    return parse_realtime_args(args, std::move(base));
}

// Reports an error as a non-fatal failure and then hands back default settings, so the caller's
// later checks still run, now against defaults. ASSERT_* cannot stand here: it returns without a
// value, and this function must return one.
RealtimeSettings parse_ok(const Args& args, RealtimeSettings base = {}) {
    auto r = parse(args, std::move(base));
    if (!r) {
        ADD_FAILURE() << "unexpected error: " << r.error();
        return {};
    }
    return *r;
}

// The counterpart of parse_ok, for arguments that must be refused. If they are accepted, it
// records a failure and returns an empty string. The caller's comparison with the expected text
// then fails as well and prints which arguments were involved.
std::string parse_err(const Args& args) {
    auto r = parse(args);
    if (r) {
        ADD_FAILURE() << "accepted";
        return {};
    }
    return r.error();
}

// Builds the long form of an error: the message, a line break, then the whole usage text. The
// tests expect it for a missing value and for an unknown argument. A value that is present but
// malformed or out of range gives the bare message instead.
std::string with_usage(std::string_view message) {
    return std::string(message) + "\n" + std::string(usage_text());
}

// With no arguments the parser has nothing to change, so this pins the values a
// default-constructed RealtimeSettings starts from. Changing a default means changing it here too.
TEST(RealtimeSettings, BuiltInDefaults) {
    const RealtimeSettings s = parse_ok({});
    EXPECT_EQ(s.workers, 0u);
    EXPECT_EQ(s.sample_rate, 48000u);
    // A rate counts as imposed when it is not 0. The default of 48000 is therefore imposed, and
    // only an explicit 0, from a flag or from the table, lifts it.
    EXPECT_TRUE(s.rate_imposed());
    EXPECT_EQ(s.audio_buses, 128u);
    EXPECT_EQ(s.control_buses, 16384u);
    EXPECT_EQ(s.taps, 8u);
    EXPECT_EQ(s.tap_frames, 16384u);
    // Unset is a state of its own here and differs from zero: "--outputs 0" yields an optional
    // holding 0, as the next test checks.
    EXPECT_EQ(s.outputs, std::nullopt);
    EXPECT_EQ(s.inputs, 0u);
    EXPECT_EQ(s.max_nodes, 8192u);
    EXPECT_EQ(s.max_buffers, 4096u);
    EXPECT_EQ(s.max_graph_children, 512u);
    EXPECT_EQ(s.max_ugen_inputs, 32u);
    EXPECT_EQ(s.max_frame, 16777216u);
    EXPECT_EQ(s.max_clients, 64u);
    EXPECT_EQ(s.shm, std::nullopt);
    EXPECT_EQ(s.data_dir, std::nullopt);
    EXPECT_TRUE(s.persist);
    EXPECT_TRUE(s.tcp);
    EXPECT_EQ(s.tcp_port, 57110);
    EXPECT_FALSE(s.ws);
    EXPECT_EQ(s.ws_port, 57120);
    EXPECT_EQ(s.midi, std::nullopt);
    EXPECT_TRUE(s.pin.empty());
    // An empty server table must give exactly the defaults, so a run without configuration and a
    // bare RealtimeSettings cannot drift apart.
    EXPECT_EQ(settings_from_config(config::ServerConfig{}), s);
}

// Each row is parsed from fresh defaults, and its predicate looks only at the settings the row is
// about. Rows do not influence each other, so a new flag needs only a new row.
TEST(RealtimeArgs, EachValueFlagSetsItsSetting) {
    struct Case {
        Args args;
        std::function<bool(const RealtimeSettings&)> check;
    };
    // The rows also fix some less obvious rules. A leading plus is accepted, so "+3" is 3. A flag
    // that must have a value takes the next argument even if it looks like a flag, so "--shm
    // --tcp" sets the path to "--tcp". An empty path is kept as an empty string, not treated as
    // unset. When a flag is repeated, the last one wins.
    const std::vector<Case> cases = {
        {{"--workers", "+3"}, [](auto& s) { return s.workers == 3; }},
        {{"--sample-rate", "44100"}, [](auto& s) { return s.sample_rate == 44100 && s.rate_imposed(); }},
        {{"--sample-rate", "0"}, [](auto& s) { return s.sample_rate == 0 && !s.rate_imposed(); }},
        {{"--sample-rate", "4294967295"}, [](auto& s) { return s.sample_rate == 4294967295u; }},
        {{"--audio-buses", "64"}, [](auto& s) { return s.audio_buses == 64; }},
        {{"--control-buses", "0"}, [](auto& s) { return s.control_buses == 0; }},
        {{"--taps", "0"}, [](auto& s) { return s.taps == 0; }},
        {{"--tap-frames", "100"}, [](auto& s) { return s.tap_frames == 100; }},
        {{"--outputs", "0"}, [](auto& s) { return s.outputs == std::optional<std::size_t>(0); }},
        {{"--inputs", "2"}, [](auto& s) { return s.inputs == 2; }},
        {{"--max-nodes", "100"}, [](auto& s) { return s.max_nodes == 100; }},
        {{"--max-buffers", "7"}, [](auto& s) { return s.max_buffers == 7; }},
        {{"--max-graph-children", "8"}, [](auto& s) { return s.max_graph_children == 8; }},
        {{"--max-ugen-inputs", "9"}, [](auto& s) { return s.max_ugen_inputs == 9; }},
        {{"--max-frame", "1024"}, [](auto& s) { return s.max_frame == 1024; }},
        {{"--max-frame", "1073741824"}, [](auto& s) { return s.max_frame == 1073741824; }},
        {{"--max-clients", "1"}, [](auto& s) { return s.max_clients == 1; }},
        {{"--shm", "/dev/shm/tw"}, [](auto& s) { return s.shm == "/dev/shm/tw"; }},
        {{"--shm", "--tcp"}, [](auto& s) { return s.shm == "--tcp" && s.tcp_port == 57110; }},
        {{"--data-dir", "/d"}, [](auto& s) { return s.data_dir == "/d"; }},
        {{"--data-dir", ""}, [](auto& s) { return s.data_dir == ""; }},
        {{"--pin", "3"}, [](auto& s) { return s.pin == std::vector<std::size_t>{3}; }},
        {{"--pin", "0,2, 4 ,\t6"},
         [](auto& s) {
             // The list is split at commas and the blanks around each piece are dropped, so "0,2,
             // 4 ,\t6" gives 0, 2, 4 and 6. The plain number flags do not trim: " 1" is refused
             // for "--control-buses" below.
             return s.pin == std::vector<std::size_t>{0, 2, 4, 6};
         }},
        {{"--no-persist"}, [](auto& s) { return !s.persist; }},
        {{"--no-tcp"}, [](auto& s) { return !s.tcp; }},
        {{"--workers", "1", "--workers", "2"}, [](auto& s) { return s.workers == 2; }},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        // This has to be an ASSERT, because the next line dereferences the result, which holds no
        // settings after an error.
        ASSERT_TRUE(r) << c.args[0] << ": " << r.error();
        EXPECT_TRUE(c.check(*r)) << ::testing::PrintToString(c.args);
    }
}

TEST(RealtimeArgs, MissingValues) {
    // The wording after "needs" differs by flag: "--max-frame" asks for a byte count,
    // "--max-clients" for a count, "--shm" and "--data-dir" for a path, and the rest for a value.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--workers", "--workers needs a value"},
        {"--sample-rate", "--sample-rate needs a value"},
        {"--audio-buses", "--audio-buses needs a value"},
        {"--control-buses", "--control-buses needs a value"},
        {"--taps", "--taps needs a value"},
        {"--tap-frames", "--tap-frames needs a value"},
        {"--outputs", "--outputs needs a value"},
        {"--inputs", "--inputs needs a value"},
        {"--max-nodes", "--max-nodes needs a value"},
        {"--max-buffers", "--max-buffers needs a value"},
        {"--max-graph-children", "--max-graph-children needs a value"},
        {"--max-ugen-inputs", "--max-ugen-inputs needs a value"},
        {"--max-frame", "--max-frame needs a byte count"},
        {"--max-clients", "--max-clients needs a count"},
        {"--shm", "--shm needs a path"},
        {"--data-dir", "--data-dir needs a path"},
        {"--pin", "--pin needs a value"},
    };
    for (const auto& [flag, message] : cases) {
        // The flag stands last, so there is no next argument to take. That is the only way these
        // flags can lack a value, since an empty string counts as one and fails later as a number
        // or passes as a path.
        EXPECT_EQ(parse_err({flag}), with_usage(message)) << flag;
        // Also after other, valid flags.
        EXPECT_EQ(parse_err({"--no-tcp", flag}), with_usage(message)) << flag;
    }
}

TEST(RealtimeArgs, UnparsableValues) {
    // Parsing comes before the range check, and the message shows which step refused. For
    // "--workers", 18446744073709551616 is 2^64 and does not fit the type, while 257 parses and
    // then exceeds the ceiling of 256. "--sample-rate" stops at 32 bits, so 4294967296 is one too
    // many. A minus sign is refused even in "-0". In a "--pin" list an empty piece is an error, so
    // "1," fails on what follows the comma, and "0-3" is not read as a range.
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--workers", "x"}, "--workers: invalid digit found in string"},
        {{"--workers", ""}, "--workers: cannot parse integer from empty string"},
        {{"--workers", "-1"}, "--workers: invalid digit found in string"},
        {{"--workers", "18446744073709551616"}, "--workers: number too large to fit in target type"},
        {{"--workers", "257"}, "--workers: at most 256"},
        {{"--workers", "4294967295"}, "--workers: at most 256"},
        {{"--sample-rate", "4294967296"}, "--sample-rate: number too large to fit in target type"},
        {{"--sample-rate", "48k"}, "--sample-rate: invalid digit found in string"},
        {{"--sample-rate", ""}, "--sample-rate: cannot parse integer from empty string"},
        {{"--audio-buses", "1.5"}, "--audio-buses: invalid digit found in string"},
        {{"--control-buses", " 1"}, "--control-buses: invalid digit found in string"},
        {{"--taps", "-0"}, "--taps: invalid digit found in string"},
        {{"--tap-frames", "0x10"}, "--tap-frames: invalid digit found in string"},
        {{"--outputs", ""}, "--outputs: cannot parse integer from empty string"},
        {{"--inputs", "two"}, "--inputs: invalid digit found in string"},
        {{"--max-nodes", "99999999999999999999"}, "--max-nodes: number too large to fit in target type"},
        {{"--max-buffers", "+"}, "--max-buffers: invalid digit found in string"},
        {{"--max-graph-children", "1e3"}, "--max-graph-children: invalid digit found in string"},
        {{"--max-ugen-inputs", ""}, "--max-ugen-inputs: cannot parse integer from empty string"},
        {{"--max-frame", "16M"}, "--max-frame: invalid digit found in string"},
        {{"--max-clients", "-5"}, "--max-clients: invalid digit found in string"},
        {{"--max-frame", "1073741825"}, "--max-frame: at most 1073741824 bytes (1 GiB)"},
        {{"--max-frame", "18446744073709551615"}, "--max-frame: at most 1073741824 bytes (1 GiB)"},
        {{"--pin", "1,,2"}, "--pin: cannot parse integer from empty string"},
        {{"--pin", ""}, "--pin: cannot parse integer from empty string"},
        {{"--pin", "1,"}, "--pin: cannot parse integer from empty string"},
        {{"--pin", " , 1"}, "--pin: cannot parse integer from empty string"},
        {{"--pin", "0,x"}, "--pin: invalid digit found in string"},
        {{"--pin", "0-3"}, "--pin: invalid digit found in string"},
        {{"--pin", "99999999999999999999"}, "--pin: number too large to fit in target type"},
    };
    for (const auto& [args, message] : cases) {
        EXPECT_EQ(parse_err(args), message) << ::testing::PrintToString(args);
    }
}

TEST(RealtimeArgs, UnknownArguments) {
    // In each row the offending argument is the last one, which is why args.back() can build the
    // expected text. Flags are matched whole and by case: "--sample-rate=48000" is one unknown
    // argument, not a flag with its value, and "--TCP" is not "--tcp". An empty argument is
    // refused too, leaving nothing after the colon.
    for (const Args& args : std::vector<Args>{{"--help"},
                                              {"--workers", "2", "--help"},
                                              {"-h"},
                                              {"--nrt"},
                                              {"score.osc"},
                                              {"--sample-rate=48000"},
                                              {"--TCP"},
                                              {""}}) {
        EXPECT_EQ(parse_err(args), with_usage("unknown argument: " + args.back()))
            << ::testing::PrintToString(args);
    }
    // The first offence decides.
    EXPECT_EQ(parse_err({"--bogus", "--workers"}), with_usage("unknown argument: --bogus"));
    // Parsing stops at the bad value and never reaches "--bogus", so the error is the number's and
    // comes without the usage text.
    EXPECT_EQ(parse_err({"--workers", "x", "--bogus"}), "--workers: invalid digit found in string");
}

TEST(RealtimeArgs, TcpAndWsTakeAnOptionalPort) {
    struct Case {
        Args args;
        bool tcp;
        std::uint16_t tcp_port;
        bool ws;
        std::uint16_t ws_port;
    };
    // Giving the flag switches the transport on and sets the port, to the number that follows or
    // else to the default. Thus "--tcp 9000 --tcp" ends at 57110, not 9000. "--no-tcp" clears only
    // the switch: after "--tcp 9000 --no-tcp" the port is still 9000. Port 0 is accepted as a
    // number like others.
    const std::vector<Case> cases = {
        {{"--tcp"}, true, 57110, false, 57120},
        {{"--tcp", "9000"}, true, 9000, false, 57120},
        {{"--tcp", "+9000"}, true, 9000, false, 57120},
        {{"--tcp", "0"}, true, 0, false, 57120},
        {{"--tcp", "9000", "--ws"}, true, 9000, true, 57120},
        {{"--ws", "--tcp"}, true, 57110, true, 57120},
        {{"--ws", "8080"}, true, 57110, true, 8080},
        {{"--ws", "65535"}, true, 57110, true, 65535},
        {{"--no-tcp", "--tcp"}, true, 57110, false, 57120},
        {{"--tcp", "9000", "--no-tcp"}, false, 9000, false, 57120},
        {{"--tcp", "9000", "--tcp"}, true, 57110, false, 57120},
    };
    for (const auto& c : cases) {
        const RealtimeSettings s = parse_ok(c.args);
        EXPECT_EQ(s.tcp, c.tcp) << ::testing::PrintToString(c.args);
        EXPECT_EQ(s.tcp_port, c.tcp_port) << ::testing::PrintToString(c.args);
        EXPECT_EQ(s.ws, c.ws) << ::testing::PrintToString(c.args);
        EXPECT_EQ(s.ws_port, c.ws_port) << ::testing::PrintToString(c.args);
    }
    // A next argument that is no 16-bit port stays for the next round, where
    // it is judged on its own.
    EXPECT_EQ(parse_err({"--tcp", "65536"}), with_usage("unknown argument: 65536"));
    EXPECT_EQ(parse_err({"--ws", "-1"}), with_usage("unknown argument: -1"));
    // "--workers" is no port, so "--tcp" leaves it alone and it goes on to take the 2 as its own
    // value.
    EXPECT_EQ(parse_ok({"--tcp", "--workers", "2"}).workers, 2u);
}

TEST(RealtimeArgs, MidiTakesAnOptionalName) {
    struct Case {
        Args args;
        std::optional<std::string> name;
    };
    // The next argument is taken as the name unless it begins with two dashes. So "-x", "-",
    // "9000" and even an empty string are names, and a bare "--midi" uses "tarnweave", also when
    // an earlier "--midi" gave another name.
    const std::vector<Case> cases = {
        {{"--midi"}, "tarnweave"},
        {{"--midi", "x"}, "x"},
        {{"--midi", "-x"}, "-x"},
        {{"--midi", ""}, ""},
        {{"--midi", "-"}, "-"},
        {{"--midi", "9000"}, "9000"},
        {{"--midi", "keys", "--midi"}, "tarnweave"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ok(c.args).midi, c.name) << ::testing::PrintToString(c.args);

    const RealtimeSettings s = parse_ok({"--midi", "--ws"});
    EXPECT_EQ(s.midi, "tarnweave");
    EXPECT_TRUE(s.ws);
    // "--" itself begins with two dashes, so it is not taken as a name. It is then judged as an
    // argument of its own and is unknown.
    EXPECT_EQ(parse_err({"--midi", "--"}), with_usage("unknown argument: --"));
    EXPECT_EQ(parse_err({"--midi", "--x"}), with_usage("unknown argument: --x"));
}

TEST(RealtimeSettings, TapRingLength) {
    // The length is the request rounded up to a power of two, with 64 as the least. A request that
    // already is such a power stays: 64 gives 64, but 65 gives 128, and 16385 gives 32768.
    const std::vector<std::pair<std::size_t, std::size_t>> cases = {
        {0, 64}, {1, 64}, {63, 64}, {64, 64}, {65, 128}, {100, 128}, {16384, 16384}, {16385, 32768},
    };
    for (const auto& [asked, length] : cases) {
        RealtimeSettings s;
        s.tap_frames = asked;
        EXPECT_EQ(s.tap_ring_length(), length) << asked;
    }
    // The rounding happens in tap_ring_length() only. The setting itself keeps the 100 that was
    // asked for, as the value-flag test shows.
    EXPECT_EQ(parse_ok({"--tap-frames", "100"}).tap_ring_length(), 128u);
}

// ---------------------------------------------------------------------------
// Configuration underneath the flags

TEST(RealtimeSettings, ServerTableReplacesDefaults) {
    config::ServerConfig c;
    c.workers = 4;
    c.sample_rate = 0;
    c.audio_buses = 64;
    c.control_buses = 100;
    c.taps = 0;
    c.tap_frames = 100;
    c.outputs = 6;
    c.inputs = 2;
    c.max_nodes = 1;
    c.max_buffers = 2;
    c.max_graph_children = 3;
    c.max_ugen_inputs = 4;
    c.persist = false;
    c.data_dir = "/d";
    c.shm = "/dev/shm/x";
    // A port setting holds either a switch or a port number. A number means on at that port, so
    // TCP ends up on at 9000. The plain true given to ws below means on at the default port,
    // 57120.
    c.tcp = config::PortSetting{std::uint16_t{9000}};
    c.ws = config::PortSetting{true};
    c.max_frame = 5;
    c.max_clients = 6;
    c.midi = config::MidiSetting{true};

    // The expected value starts from the defaults and the whole struct is compared, so a setting
    // that the table does not touch, such as pin, must come through unchanged.
    RealtimeSettings want;
    want.workers = 4;
    want.sample_rate = 0;
    want.audio_buses = 64;
    want.control_buses = 100;
    want.taps = 0;
    want.tap_frames = 100;
    want.outputs = 6;
    want.inputs = 2;
    want.max_nodes = 1;
    want.max_buffers = 2;
    want.max_graph_children = 3;
    want.max_ugen_inputs = 4;
    want.persist = false;
    want.data_dir = "/d";
    want.shm = "/dev/shm/x";
    want.tcp = true;
    want.tcp_port = 9000;
    want.ws = true;
    want.ws_port = 57120;
    want.max_frame = 5;
    want.max_clients = 6;
    want.midi = "tarnweave";
    EXPECT_EQ(settings_from_config(c), want);
}

TEST(RealtimeSettings, ConfigValueForms) {
    config::ServerConfig c;
    c.tcp = config::PortSetting{false};
    c.ws = config::PortSetting{std::uint16_t{8080}};
    c.midi = config::MidiSetting{false};
    c.persist = true;
    RealtimeSettings s = settings_from_config(c);
    EXPECT_FALSE(s.tcp);
    EXPECT_TRUE(s.ws);
    EXPECT_EQ(s.ws_port, 8080);
    EXPECT_EQ(s.midi, std::nullopt);
    EXPECT_TRUE(s.persist);

    c.tcp = config::PortSetting{true};
    // An empty name in the table is still a name: it gives an empty string, whereas false gives no
    // MIDI at all. The flag treats an empty name the same way.
    c.midi = config::MidiSetting{std::string("")};
    s = settings_from_config(c);
    EXPECT_TRUE(s.tcp);
    EXPECT_EQ(s.tcp_port, 57110);
    EXPECT_EQ(s.midi, "");
}

TEST(RealtimeSettings, FlagsWinOverTheServerTable) {
    config::ServerConfig c;
    c.workers = 4;
    c.tcp = config::PortSetting{std::uint16_t{9000}};
    c.ws = config::PortSetting{false};
    c.midi = config::MidiSetting{std::string("synths")};
    c.persist = true;
    c.outputs = 2;

    // "--tcp" alone moves TCP back to the default port.
    RealtimeSettings s = *realtime_settings(Args{"--tcp"}, c);
    EXPECT_EQ(s.tcp_port, 57110);
    EXPECT_EQ(s.workers, 4u);
    EXPECT_EQ(s.midi, "synths");

    // The table is the same as in the call before, and this call starts from it anew. The port is
    // therefore 9000 again below, as no "--tcp" is given here, and "--ws" overrides the table's
    // false.
    s = *realtime_settings(Args{"--workers", "1", "--ws", "--midi", "--no-persist", "--outputs", "8"}, c);
    EXPECT_EQ(s.workers, 1u);
    EXPECT_TRUE(s.ws);
    EXPECT_EQ(s.ws_port, 57120);
    EXPECT_EQ(s.midi, "tarnweave");
    EXPECT_FALSE(s.persist);
    EXPECT_EQ(s.outputs, std::optional<std::size_t>(8));
    EXPECT_EQ(s.tcp_port, 9000);

    // Nothing on the command line switches persistence back on.
    c.persist = false;
    EXPECT_FALSE(realtime_settings(Args{}, c)->persist);

    // A frame ceiling past 1 GiB in the table is refused unless the command
    // line replaces it.
    c.max_frame = (std::size_t{1} << 30) + 1;
    const auto refused = realtime_settings(Args{}, c);
    ASSERT_FALSE(refused.ok());
    // The message names the table's key, max_frame, not the flag, since the value came from the
    // configuration. The limit is tested on the settings left after the flags, which is why the
    // next call passes with the same table.
    EXPECT_EQ(refused.error(), "max_frame: at most 1073741824 bytes (1 GiB)");
    EXPECT_EQ(realtime_settings(Args{"--max-frame", "65536"}, c)->max_frame, 65536u);

    // So is a worker count past the ceiling, which would start that many
    // threads before anything else.
    c.max_frame.reset();
    c.workers = 100000;
    const auto too_many = realtime_settings(Args{}, c);
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error(), "workers: at most 256");
    // The ceiling itself is allowed: 256 passes where 257 is refused.
    EXPECT_EQ(realtime_settings(Args{"--workers", "256"}, c)->workers, 256u);
}

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

TEST(RealtimeSettings, PrecedenceAcrossBothFilesAndFlags) {
    std::string tmpl = (fs::temp_directory_path() / "tw-rtargs-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in the string itself, so it needs a
    // writable buffer, and root can be taken from tmpl only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path root = tmpl;
    EnvGuard env{"TARNWEAVE_CONFIG", "XDG_CONFIG_HOME", "HOME"};
    ::setenv("XDG_CONFIG_HOME", (root / "xdg").string().c_str(), 1);
    write_file(root / "xdg/tarnweave/config.toml",
               "[server]\nworkers = 4\ntaps = 2\nsample_rate = 44100\ntcp = 9000\nmidi = \"synths\"\n");
    // The project file sets only three of the user file's five keys. Workers and midi are left out
    // so that the user's values must show through key by key, not be dropped with the whole table.
    write_file(root / "proj/tarnweave.toml", "[server]\ntaps = 3\nsample_rate = 0\ntcp = false\n");
    fs::create_directories(root / "proj/sub");

    // Loading starts in a subdirectory that holds no configuration, so the project file is found
    // only by looking in the directory above.
    const config::Config cfg = config::Config::load_from(root / "proj/sub");
    // Here the rate has three candidates: 44100 from the user file, 0 from the project file and
    // 96000 from the flag, which wins.
    const auto s = realtime_settings(Args{"--sample-rate", "96000"}, cfg.server);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->workers, 4u);          // user file
    EXPECT_EQ(s->taps, 3u);             // project over user
    EXPECT_EQ(s->sample_rate, 96000u);  // flag over both
    EXPECT_FALSE(s->tcp);               // project false over user 9000
    EXPECT_EQ(s->midi, "synths");       // user, project silent
    EXPECT_EQ(s->max_nodes, 8192u);     // neither: built-in
    // A flag also beats a project file that switches something off: the bare "--tcp" turns TCP
    // back on over the project's false.
    EXPECT_TRUE(realtime_settings(Args{"--tcp"}, cfg.server)->tcp);

    std::error_code ec;
    // The overload with an error code does not throw on a file system error, so trouble in
    // cleaning up does not fail the test.
    fs::remove_all(root, ec);
}

}  // namespace
}  // namespace tarnweave::cli
