/*
 * Finds, reads and layers two optional TOML files: a user file located through the environment and
 * a project file found by walking up from a starting directory. Each file passes through reading,
 * a UTF-8 check, parsing and mapping onto records of optionals, where an empty optional means the
 * key was not given. Readers report a bad value by throwing, which ends the mapping of that whole
 * file, so a file counts completely or not at all. The merge comes last and lets the project's
 * values win over the user's.
 */
#include "core/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "core/format.hpp"

// toml++ compiled into this file, its only user, rather than linked as the
// packaged shared library: one library fewer to load at every start.
#define TOML_HEADER_ONLY 1
// The parser's internal assumptions are not input checks: some hold only for
// well-formed text ("[[*x]]" reaches the key reader at a '*'), and the parser
// reports the fault itself right after. Checked, they abort a build without
// NDEBUG; under clang with NDEBUG the optimiser may rely on them. Every build
// runs the parser as GCC's release build does, without them.
#include <toml++/impl/preprocessor.h>
#undef TOML_ASSERT_ASSUME
// The replacement never evaluates its argument, and it is still a declaration that takes the
// semicolon written at the place of use.
#define TOML_ASSERT_ASSUME(expr) static_assert(true)
#include <toml++/toml.h>

namespace tarnweave::config {

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Text and environment

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. The
// TOML reader would refuse such bytes too, but with a message; an undecodable
// file is skipped silently instead, so it is caught before parsing.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // C0 and C1 could only begin overlong two-byte forms, and F5 upwards would lie above
        // U+10FFFF. These, and a continuation byte standing first, reach the final else and are
        // refused.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // Must come before the loop, which reads up to s[i + len - 1]. Written as a subtraction
        // from the size, it cannot overflow, because i is below the size here.
        if (s.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0u) != 0x80u) return false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // The lead byte alone does not rule out these cases: E0 80 80 decodes to 0, an overlong
        // form, and ED A0 80 to D800, a surrogate. Two-byte forms need no such test, since the
        // smallest lead, C2, already gives at least 0x80.
        if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        i += len;
    }
    return true;
}

// A variable counts when it is set, not empty and valid text.
std::optional<std::string> env_counting(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    std::string s(v);
    // Undecodable text counts as unset, so user_config_path goes on to its next variable instead
    // of building a path from it.
    if (!valid_utf8(s)) return std::nullopt;
    return s;
}

// The whole file, or nothing for any failure (missing, permission, a
// directory, a read error).
std::optional<std::string> read_whole_file(const fs::path& path) {
    // Opening a directory read-only can succeed; it is then the read that fails, and that gives
    // nothing as well. O_CLOEXEC keeps the descriptor from passing to a program executed meanwhile
    // by another thread.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            // A signal that interrupts the read is no failure of the file, so the same read is
            // tried again. Text gathered so far stays valid, because an interrupted call has
            // consumed nothing.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// ---------------------------------------------------------------------------
// Mapping TOML onto the records. The first refused value ends the mapping with
// a description of its place and cause; the caller turns that into the
// malformed-config line.

struct Malformed {
    // Thrown by refuse and caught in parse_config_text, which lets the readers below return plain
    // values. It does not derive from std::exception, so a handler for that type would not catch
    // it.
    std::string description;
};

[[noreturn]] void refuse(const toml::node& n, std::string_view key_path, std::string_view cause) {
    std::string d;
    const auto& begin = n.source().begin;
    // Line numbers count from 1, so 0 marks a node without a source position; the text then begins
    // at the key.
    if (begin.line != 0) {
        d += "line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column) + ", ";
    }
    d += "key `";
    d += key_path;
    d += "`: ";
    d += cause;
    throw Malformed{std::move(d)};
}

// How a refused value is named in a description: its kind, and the value
// itself for scalars.
std::string describe(const toml::node& n) {
    if (auto v = n.as_integer()) return "integer `" + std::to_string(v->get()) + "`";
    if (auto v = n.as_floating_point()) return "float `" + fmt::shortest(v->get()) + "`";
    if (auto v = n.as_boolean()) return std::string("boolean `") + (v->get() ? "true" : "false") + "`";
    if (auto v = n.as_string()) return "string " + fmt::quoted(v->get());
    if (n.is_array()) return "array";
    if (n.is_table()) return "table";
    if (n.is_date()) return "date";
    if (n.is_time()) return "time";
    if (n.is_date_time()) return "date-time";
    return "value";
}

[[noreturn]] void wrong_type(const toml::node& n, std::string_view path, std::string_view expected) {
    refuse(n, path, "invalid type: " + describe(n) + ", expected " + std::string(expected));
}

// A non-negative integer no larger than `max`.
std::uint64_t read_unsigned(const toml::node& n, std::string_view path, std::uint64_t max,
                            std::string_view expected) {
    const auto* v = n.as_integer();
    if (v == nullptr) wrong_type(n, path, expected);
    const std::int64_t x = v->get();
    // The sign is tested before the cast. Otherwise -1 would become 2^64 - 1, which equals the
    // limit read_size passes on a 64-bit platform and would be accepted. For a 16-bit field, 65535
    // passes and 65536 is refused.
    if (x < 0 || static_cast<std::uint64_t>(x) > max) {
        refuse(n, path, "invalid value: " + describe(n) + ", expected " + std::string(expected));
    }
    return static_cast<std::uint64_t>(x);
}

// TOML integers are held as signed 64-bit values, so where size_t has 64 bits the upper limit
// cannot be hit and only negative numbers are refused.
std::size_t read_size(const toml::node& n, std::string_view path) {
    return static_cast<std::size_t>(
        read_unsigned(n, path, std::numeric_limits<std::size_t>::max(), "a non-negative integer"));
}

std::uint32_t read_u32(const toml::node& n, std::string_view path) {
    return static_cast<std::uint32_t>(read_unsigned(n, path, 4294967295u, "an integer from 0 to 4294967295"));
}

std::uint16_t read_u16(const toml::node& n, std::string_view path) {
    return static_cast<std::uint16_t>(read_unsigned(n, path, 65535u, "an integer from 0 to 65535"));
}

bool read_bool(const toml::node& n, std::string_view path) {
    const auto* v = n.as_boolean();
    if (v == nullptr) wrong_type(n, path, "a boolean");
    return v->get();
}

std::string read_string(const toml::node& n, std::string_view path) {
    const auto* v = n.as_string();
    if (v == nullptr) wrong_type(n, path, "a string");
    return v->get();
}

double read_f64(const toml::node& n, std::string_view path) {
    if (const auto* f = n.as_floating_point()) return f->get();
    // A whole number is accepted where a float is expected, so `latency = 1` reads as 1.0.
    // Integers beyond 2^53 in magnitude may be rounded by the conversion.
    if (const auto* i = n.as_integer()) return static_cast<double>(i->get());
    wrong_type(n, path, "a float");
}

// Boolean first, then a port number; everything else refused as a whole.
PortSetting read_port(const toml::node& n, std::string_view path) {
    if (const auto* b = n.as_boolean()) return PortSetting{b->get()};
    // The range is checked before narrowing to 16 bits, where 65537 would otherwise wrap to 1. An
    // integer out of range falls through to the same refusal as a string or a table.
    if (const auto* i = n.as_integer(); i != nullptr && i->get() >= 0 && i->get() <= 65535) {
        return PortSetting{static_cast<std::uint16_t>(i->get())};
    }
    refuse(n, path, "data did not match any variant of untagged enum PortSetting");
}

MidiSetting read_midi(const toml::node& n, std::string_view path) {
    if (const auto* b = n.as_boolean()) return MidiSetting{b->get()};
    if (const auto* s = n.as_string()) return MidiSetting{s->get()};
    refuse(n, path, "data did not match any variant of untagged enum MidiSetting");
}

Number read_number(const toml::node& n, std::string_view path) {
    // Integers are tried first and handed on without passing through double, so 4 and 4.0 reach
    // Number as different C++ types.
    if (const auto* i = n.as_integer()) return Number{i->get()};
    if (const auto* f = n.as_floating_point()) return Number{f->get()};
    refuse(n, path, "data did not match any variant of untagged enum Number");
}

// The result serves only as a place name in error texts. The key is appended unquoted, so a key
// that itself contains a dot looks like a nested one.
std::string join_key(std::string_view path, std::string_view key) {
    std::string p(path);
    p += '.';
    p += key;
    return p;
}

std::map<std::string, std::string> read_string_map(const toml::node& n, std::string_view path) {
    const auto* t = n.as_table();
    if (t == nullptr) wrong_type(n, path, "a map");
    std::map<std::string, std::string> out;
    // One value that is not a string throws out of the loop, and the entries already copied are
    // lost with the rest of the file.
    for (auto&& [k, v] : *t) out[std::string(k.str())] = read_string(v, join_key(path, k.str()));
    return out;
}

std::map<std::string, Number> read_number_map(const toml::node& n, std::string_view path) {
    // A date or time in place of the whole map is read as a one-entry map
    // whose value is no number; it fails with the Number text.
    if (n.is_date() || n.is_time() || n.is_date_time()) {
        refuse(n, path, "data did not match any variant of untagged enum Number");
    }
    const auto* t = n.as_table();
    if (t == nullptr) wrong_type(n, path, "a map");
    std::map<std::string, Number> out;
    for (auto&& [k, v] : *t) out[std::string(k.str())] = read_number(v, join_key(path, k.str()));
    return out;
}

// One listed key of a record: its name and how its value lands in the record.
template <typename Rec>
struct Field {
    // Only a view is held, so the key's characters must outlive the field table; the string
    // literals used below do.
    std::string_view key;
    std::function<void(const toml::node&, Rec&, std::string_view)> read;
};

template <typename Rec, typename T, typename R>
Field<Rec> field(std::string_view key, std::optional<T> Rec::*member,
                 R (*read)(const toml::node&, std::string_view)) {
    // Ties a typed reader to a member pointer, so that fields of different types fit in one
    // vector. The assignment fills the optional, and it happens only for a key that is present;
    // merging later relies on that difference. If the reader throws, the member is left as it was.
    return {key, [member, read](const toml::node& n, Rec& r, std::string_view path) {
                r.*member = read(n, path);
            }};
}

// A record from a table (listed keys by name, the rest skipped) or an array
// (elements in declared key order, extras ignored); anything else is refused
// naming the record expected.
template <typename Rec>
Rec read_record(const toml::node& n, std::string_view name, std::string_view struct_name,
                const std::vector<Field<Rec>>& fields) {
    Rec rec;
    if (const auto* t = n.as_table()) {
        // The loop follows the field table, not the file. With two bad values in one section, the
        // reported one is therefore the one listed first in the table, even if it stands later in
        // the file.
        for (const auto& f : fields) {
            if (const toml::node* v = t->get(f.key)) f.read(*v, rec, join_key(name, f.key));
        }
        return rec;
    }
    if (const auto* a = n.as_array()) {
        // The smaller count guards both sides: a short array leaves the remaining fields unset,
        // and surplus elements are never looked at. For example, `client = ["localhost", 9000]`
        // sets host and port and leaves latency, transport and clock empty.
        const std::size_t count = std::min(a->size(), fields.size());
        for (std::size_t i = 0; i < count; ++i) {
            std::string path(name);
            path += '[' + std::to_string(i) + ']';
            fields[i].read(*a->get(i), rec, path);
        }
        return rec;
    }
    wrong_type(n, name, struct_name);
}

const std::vector<Field<ServerConfig>>& server_fields() {
    using S = ServerConfig;
    // The order is part of the accepted input, because the array form assigns by position:
    // inserting an entry in the middle would shift the meaning of existing arrays. The list is
    // built on the first call and then shared, so the returned reference stays valid. A new field
    // also needs its line in Config::merge.
    static const std::vector<Field<S>> fields = {
        field("workers", &S::workers, read_size),
        field("sample_rate", &S::sample_rate, read_u32),
        field("audio_buses", &S::audio_buses, read_size),
        field("control_buses", &S::control_buses, read_size),
        field("taps", &S::taps, read_size),
        field("tap_frames", &S::tap_frames, read_size),
        field("outputs", &S::outputs, read_size),
        field("inputs", &S::inputs, read_size),
        field("max_nodes", &S::max_nodes, read_size),
        field("max_buffers", &S::max_buffers, read_size),
        field("max_graph_children", &S::max_graph_children, read_size),
        field("max_ugen_inputs", &S::max_ugen_inputs, read_size),
        field("persist", &S::persist, read_bool),
        field("data_dir", &S::data_dir, read_string),
        field("shm", &S::shm, read_string),
        field("tcp", &S::tcp, read_port),
        field("ws", &S::ws, read_port),
        field("max_frame", &S::max_frame, read_size),
        field("max_clients", &S::max_clients, read_size),
        field("midi", &S::midi, read_midi),
        field("bind", &S::bind, read_string),
    };
    return fields;
}

const std::vector<Field<ClientConfig>>& client_fields() {
    using C = ClientConfig;
    // Position counts here too: element 0 is host and element 4 is clock. The port is a plain
    // number, so unlike the server's tcp and ws it refuses a boolean.
    static const std::vector<Field<C>> fields = {
        field("host", &C::host, read_string),    field("port", &C::port, read_u16),
        field("latency", &C::latency, read_f64), field("transport", &C::transport, read_string),
        field("clock", &C::clock, read_string),
    };
    return fields;
}

const std::vector<Field<GuiConfig>>& gui_fields() {
    using G = GuiConfig;
    // The two maps at the end are the only fields whose contents are merged entry by entry; the
    // others are replaced whole.
    static const std::vector<Field<G>> fields = {
        field("host_port", &G::host_port, read_u16),
        field("tcp", &G::tcp, read_port),
        field("ws", &G::ws, read_port),
        field("max_frame", &G::max_frame, read_size),
        field("server", &G::server, read_string),
        field("shm", &G::shm, read_string),
        field("data_dir", &G::data_dir, read_string),
        field("headless", &G::headless, read_bool),
        field("theme", &G::theme, read_string_map),
        field("metrics", &G::metrics, read_number_map),
    };
    return fields;
}

const std::vector<Field<StandaloneConfig>>& standalone_fields() {
    using A = StandaloneConfig;
    static const std::vector<Field<A>> fields = {
        field("gui", &A::gui, read_string),
        field("boot", &A::boot, read_bool),
        field("data_dir", &A::data_dir, read_string),
    };
    return fields;
}

// Top-level keys other than these four are ignored. Sections are mapped in this fixed order into a
// local record, so a refusal in standalone also discards the server, client and gui sections
// already read.
Config map_document(const toml::table& doc) {
    Config c;
    if (const toml::node* n = doc.get("server")) {
        c.server = read_record(*n, "server", "struct ServerConfig", server_fields());
    }
    if (const toml::node* n = doc.get("client")) {
        c.client = read_record(*n, "client", "struct ClientConfig", client_fields());
    }
    if (const toml::node* n = doc.get("gui")) {
        c.gui = read_record(*n, "gui", "struct GuiConfig", gui_fields());
    }
    if (const toml::node* n = doc.get("standalone")) {
        c.standalone = read_record(*n, "standalone", "struct StandaloneConfig", standalone_fields());
    }
    return c;
}

// ---------------------------------------------------------------------------
// Merging

template <typename T>
void take(std::optional<T>& base, std::optional<T>& over) {
    // Tests whether a value was given, not what it is: an explicit false or 0 in `over` replaces
    // the base. An empty `over` leaves the base alone.
    if (over) base = std::move(over);
}

template <typename V>
void take_map(std::optional<std::map<std::string, V>>& base, std::optional<std::map<std::string, V>>& over) {
    if (!over) return;
    // With no base map the whole map moves across, even one without entries, so a table that is
    // present but empty stays distinct from an absent one.
    if (!base) {
        base = std::move(over);
        return;
    }
    // Entries found only in the base survive: {a: 1, b: 2} overlaid with {b: 3, c: 4} gives {a: 1,
    // b: 3, c: 4}. An overlay can therefore change or add entries but not remove one.
    for (auto& [k, v] : *over) (*base)[k] = std::move(v);
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::uint16_t> PortSetting::resolve(std::uint16_t default_port) const {
    // True selects the caller's default, false gives nothing, and a number is returned as it
    // stands. Port 0 is a number like the others here and does not mean false.
    if (const auto* b = std::get_if<bool>(&value)) {
        if (*b) return default_port;
        return std::nullopt;
    }
    return std::get<std::uint16_t>(value);
}

// Works like PortSetting::resolve, with a name in place of the number: true takes the caller's
// default and a string is returned unchanged.
std::optional<std::string> MidiSetting::resolve(std::string_view default_name) const {
    if (const auto* b = std::get_if<bool>(&value)) {
        if (*b) return std::string(default_name);
        return std::nullopt;
    }
    return std::get<std::string>(value);
}

std::optional<fs::path> user_config_path() {
    // The first variable that counts settles the path, whether or not a file exists there. If
    // TARNWEAVE_CONFIG names a missing file, the other two locations are not tried and the user
    // layer stays empty.
    if (auto p = env_counting("TARNWEAVE_CONFIG")) return fs::path(*p);
    if (auto x = env_counting("XDG_CONFIG_HOME")) return fs::path(*x) / "tarnweave" / "config.toml";
    if (auto h = env_counting("HOME")) return fs::path(*h) / ".config" / "tarnweave" / "config.toml";
    return std::nullopt;
}

std::optional<fs::path> find_project_config(const fs::path& start_dir) {
    // From /a/b the candidates are /a/b/tarnweave.toml, /a/tarnweave.toml and /tarnweave.toml. The
    // nearest one ends the search, and files further up are not combined with it.
    fs::path dir = start_dir;
    for (;;) {
        fs::path candidate = dir / "tarnweave.toml";
        // The error_code form keeps a directory that may not be examined from throwing; it counts
        // as holding no config and the walk goes on upwards. The same test passes over a directory
        // that bears the file's name.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
        // The root is its own parent; a relative path ends at "" (the
        // working directory itself, checked as "tarnweave.toml").
        if (!dir.has_parent_path()) return std::nullopt;
        fs::path parent = dir.parent_path();
        if (parent == dir) return std::nullopt;
        dir = std::move(parent);
    }
}

std::variant<Config, std::string> parse_config_text(std::string_view text, std::string_view source_name) {
    // Declared outside the first try because the second stage reads it. Syntax errors come from
    // the parser and mapping errors from refuse, but both leave as the string alternative, so a
    // caller needs to tell only a Config from a description.
    toml::table doc;
    try {
        doc = toml::parse(text, source_name);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        std::string d = "TOML parse error at line " + std::to_string(begin.line) + ", column " +
                        std::to_string(begin.column) + ": ";
        d += e.description();
        return d;
    }
    try {
        return map_document(doc);
    } catch (const Malformed& m) {
        return m.description;
    }
}

std::optional<Config> read_config_file(const fs::path& path) {
    const auto text = read_whole_file(path);
    // Both cases return before parsing, so they stay silent; only text that decodes but cannot be
    // parsed or mapped reaches the message below.
    if (!text || !valid_utf8(*text)) return std::nullopt;
    auto parsed = parse_config_text(*text, path.string());
    if (auto* c = std::get_if<Config>(&parsed)) return std::move(*c);
    // Written directly, not through logging: it must show at every verbosity,
    // and loading runs before anything else is set up.
    const std::string line =
        "tarnweave: ignoring malformed config " + path.string() + ": " + std::get<std::string>(parsed) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return std::nullopt;
}

Config Config::load() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // The working directory may be unobtainable, for instance after it was removed. The project
    // search is then left out and the user file still applies.
    if (ec) return load_from(std::nullopt);
    return load_from(cwd);
}

Config Config::load_from(const std::optional<fs::path>& start_dir) {
    // Both layers start empty and stay so when their file is absent or ignored, so the merge below
    // needs no special case. A bad project file does not cost the user's settings.
    Config user;
    if (auto p = user_config_path()) {
        if (auto c = read_config_file(*p)) user = std::move(*c);
    }
    Config project;
    if (start_dir) {
        if (auto p = find_project_config(*start_dir)) {
            if (auto c = read_config_file(*p)) project = std::move(*c);
        }
    }
    return merge(std::move(user), std::move(project));
}

// Both records are taken by value because the merge moves out of `over` and returns the altered
// `base`. Each field needs its own line here: one that is read but not merged would work in the
// user file and be silently lost from the project file.
Config Config::merge(Config base, Config over) {
    auto& s = base.server;
    auto& so = over.server;
    take(s.workers, so.workers);
    take(s.sample_rate, so.sample_rate);
    take(s.audio_buses, so.audio_buses);
    take(s.control_buses, so.control_buses);
    take(s.taps, so.taps);
    take(s.tap_frames, so.tap_frames);
    take(s.outputs, so.outputs);
    take(s.inputs, so.inputs);
    take(s.max_nodes, so.max_nodes);
    take(s.max_buffers, so.max_buffers);
    take(s.max_graph_children, so.max_graph_children);
    take(s.max_ugen_inputs, so.max_ugen_inputs);
    take(s.persist, so.persist);
    take(s.data_dir, so.data_dir);
    take(s.shm, so.shm);
    // A setting is replaced as a unit whatever kind it holds, so `tcp = false` in the project
    // overrides a user's `tcp = 9000`.
    take(s.tcp, so.tcp);
    take(s.ws, so.ws);
    take(s.max_frame, so.max_frame);
    take(s.max_clients, so.max_clients);
    take(s.midi, so.midi);
    take(s.bind, so.bind);

    auto& c = base.client;
    auto& co = over.client;
    take(c.host, co.host);
    take(c.port, co.port);
    take(c.latency, co.latency);
    take(c.transport, co.transport);
    take(c.clock, co.clock);

    auto& g = base.gui;
    auto& go = over.gui;
    take(g.host_port, go.host_port);
    take(g.tcp, go.tcp);
    take(g.ws, go.ws);
    take(g.max_frame, go.max_frame);
    take(g.server, go.server);
    take(g.shm, go.shm);
    take(g.data_dir, go.data_dir);
    take(g.headless, go.headless);
    // Merged by key, so a project that gives one theme entry keeps the user's others; a plain take
    // would drop them.
    take_map(g.theme, go.theme);
    take_map(g.metrics, go.metrics);

    auto& a = base.standalone;
    auto& ao = over.standalone;
    take(a.gui, ao.gui);
    take(a.boot, ao.boot);
    take(a.data_dir, ao.data_dir);
    return base;
}

}  // namespace tarnweave::config
