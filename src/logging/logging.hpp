// Process-wide structured logging: events with a level, a target and a
// message, filtered by a directive and written one line each to stderr.
//
// Events carry a target, the emitting module's path ("tarnweave::osc::tcp").
// A filter directive ("warn,tarnweave=info") picks the most verbose level that
// passes for each target: the item with the longest target that is a prefix
// of the event's target wins, else the bare level item, else nothing passes.
// The prefix is a plain text prefix, as module paths nest: "tarnweave::osc"
// covers "tarnweave::osc::tcp" (and would cover a "tarnweave::oscx" too).
//
// Only the program entry installs a logger (`init`). The libraries never do:
// until `init` has succeeded every logging call returns after one atomic
// load, so the embedding library and the offline renderer log nothing.
//
// NEVER LOG FROM THE AUDIO THREAD. Emitting formats text, allocates, takes a
// mutex and writes to a file descriptor; even the filter check can take a
// mutex the first time a call site is reached after a filter change. The
// audio thread counts or posts a record and lets the control side report it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarnweave::logging {

// Ordered from least to most verbose so that "passes" is `event <= allowed`;
// `off` lets nothing through and is only a filter level, never an event's.
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "off", "error", "warn", "info", "debug", "trace".
std::string_view level_name(Level level) noexcept;

// Verbosity (the -q/-v sum) to a level name: below 0 "error", 0 "warn",
// 1 "info", 2 "debug", 3 and above "trace".
std::string_view verbosity_level_name(int verbosity) noexcept;

// The environment variable whose value, when set, valid UTF-8 and not empty,
// replaces the verbosity-derived directive at start.
inline constexpr const char* kFilterEnvVar = "TARNWEAVE_LOG";
// The OSC module's target, switched to trace by `set_osc_dump`.
inline constexpr std::string_view kOscTarget = "tarnweave::osc";

// "warn,tarnweave={}" filled with the verbosity's level name.
std::string default_directive(int verbosity);

// A parsed filter directive. Items are kept in the order given; among items
// with the same target the later one wins, so an appended item overrides.
class Filter {
  public:
    struct Item {
        std::string target;  // empty: the bare level, the default for all targets
        Level level;
    };

    // The level allowed for `target` (`off` when no item matches).
    [[nodiscard]] Level level_for(std::string_view target) const noexcept;
    // The most verbose level any item allows: nothing above it can pass.
    [[nodiscard]] Level max_level() const noexcept;
    [[nodiscard]] const std::vector<Item>& items() const noexcept { return items_; }

  private:
    friend Result<Filter> parse_directive(std::string_view directive);
    std::vector<Item> items_;
};

// Strict parse of a comma-separated directive. An item is a level name or
// `target=level`; targets are `::`-separated words of letters, digits and
// '_'; level names are case-insensitive and include "off". Whitespace around
// an item is ignored, and so are empty items ("" lets nothing through).
Result<Filter> parse_directive(std::string_view directive);

// Installs the process-wide logger once (called by main before anything logs).
// The directive is the filter variable's value when it counts, otherwise
// `default_directive(verbosity)`. A directive that does not parse leaves the
// process without logging and without filter state; so does a second call.
// Targets are printed when verbosity >= 2; colours unless NO_COLOR is set and
// not empty.
void init(int verbosity);

// Replaces the base directive ("/server_verbosity" with a string). A directive
// that does not parse is refused with the parser's text and nothing changes;
// without an installed logger a valid directive is accepted with no effect.
Status set_base(std::string_view directive);

// `set_base(default_directive(verbosity))` ("/server_verbosity" with an int).
// Any int is taken: values beyond the 8-bit range map like their sign.
Status set_verbosity(int verbosity);

// Switches trace-level events of `tarnweave::osc` on or off on top of the
// base ("/server_dumpOsc"); without an installed logger succeeds with no effect.
Status set_osc_dump(bool on);

// The live directive (base, plus ",tarnweave::osc=trace" while the OSC dump
// is on); nullopt when no logger state was stored.
std::optional<std::string> live_directive();

// Is an event of `level` from `target` let through right now? Without an
// installed logger: false after one relaxed atomic load. Otherwise, levels
// above the filter's most verbose one are rejected the same way; the rest
// look the target up under the filter mutex. Hot call sites use the TW_LOG
// macros, which cache the answer per call site.
[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;

// A structured field printed after the message as ` key=value`.
struct Field {
    std::string_view key;
    std::string value;
};

// Emits one event when `enabled(level, target)`; messages are formatted by the
// caller. Newlines in messages and values are written as "\n" so that every
// event stays one line.
void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});

// Writes the event without consulting the filter (still nothing without an
// installed logger); for callers that have just checked `enabled`.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void log_error(std::string_view target, std::string_view message) {
    log(Level::error, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) {
    log(Level::warn, target, message);
}
inline void log_info(std::string_view target, std::string_view message) {
    log(Level::info, target, message);
}
inline void log_debug(std::string_view target, std::string_view message) {
    log(Level::debug, target, message);
}
inline void log_trace(std::string_view target, std::string_view message) {
    log(Level::trace, target, message);
}

// One line as the installed logger writes it, without the trailing newline.
// `unix_us` is the event's wall-clock time in microseconds since 1970, printed
// as UTC "YYYY-MM-DDTHH:MM:SS.uuuuuuZ". Layout: time, level right-aligned in
// five columns, "target: " when `show_target`, message, fields. With `colour`
// the time and target are dim and the level is coloured (ANSI).
std::string format_line(std::int64_t unix_us, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool show_target, bool colour);

// Per-call-site cache of the filter's answer, stamped with the filter
// generation it was computed for; a filter change bumps the generation, so a
// stale stamp costs one locked look-up and then the site is cheap again.
// Constant-initialised, so a function-local static needs no guard.
class Callsite {
  public:
    constexpr Callsite() noexcept = default;

    // `target` must be the same on every call through one site.
    [[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;

  private:
    bool refresh(Level level, std::string_view target) noexcept;

    // Written by any logging thread (relaxed, a pure cache: a racing writer can
    // only store an older stamp, which the next check sees as stale); read by
    // the same threads. Bits 8 and up: generation; bits 0..7: allowed level.
    // Generation 0 never occurs, so the zero stamp is always stale.
    std::atomic<std::uint64_t> stamp_{0};
};

}  // namespace tarnweave::logging

// Logs when enabled; `message` (any expression convertible to string_view,
// usually a concatenation) is only evaluated when the event passes. `target`
// must be the same on every pass through the site (a literal or constant).
#define TW_LOG(level, target, message)                                \
    do {                                                              \
        static constinit ::tarnweave::logging::Callsite tw_log_site_; \
        if (tw_log_site_.enabled((level), (target)))                  \
            ::tarnweave::logging::emit((level), (target), (message)); \
    } while (0)

#define TW_LOG_ERROR(target, message) TW_LOG(::tarnweave::logging::Level::error, target, message)
#define TW_LOG_WARN(target, message) TW_LOG(::tarnweave::logging::Level::warn, target, message)
#define TW_LOG_INFO(target, message) TW_LOG(::tarnweave::logging::Level::info, target, message)
#define TW_LOG_DEBUG(target, message) TW_LOG(::tarnweave::logging::Level::debug, target, message)
#define TW_LOG_TRACE(target, message) TW_LOG(::tarnweave::logging::Level::trace, target, message)
