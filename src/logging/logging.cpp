/*
 * Parses comma-separated filter directives, decides whether an event's level passes for its
 * target, and writes passing events to stderr as single lines. `init` parses the first directive,
 * claims `g_installed`, stores the output settings and only then publishes the filter, which opens
 * the gate. Later changes edit the LogState, rebuild the directive text and reinstall the filter
 * through the reload hook, so g_state_mutex is taken before g_filter_mutex and must never be taken
 * while the latter is held. On the logging side a cheap atomic check comes first; events that pass
 * it consult the filter under its mutex, or a per-call-site cached answer that goes stale whenever
 * the filter changes.
 */
#include "src/logging/logging.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/format.hpp"
#include "core/utf8.hpp"
#include "src/logging/test_hooks.hpp"

namespace tarnweave::logging {

namespace {

// The runtime-adjustable part of the logger: the base directive chosen at
// start (replaced by `set_base`), the hook that puts a parsed filter in
// place of the live one, and the OSC dump switch.
struct LogState {
    // Kept without the OSC dump item, which `live_of` adds on demand, so switching the dump off
    // brings back exactly this directive.
    std::string base;
    // Called with g_state_mutex held, so a hook must not call back into `set_base`, `set_osc_dump`
    // or `live_directive`: the mutex is not recursive.
    std::function<Status(Filter)> reload;
    bool osc_dump = false;
};

// --- Filter state -----------------------------------------------------------
// The live filter and the two atomics derived from it change together under
// g_filter_mutex (writers: `init` on the main thread, the reload hook on the
// server thread). Readers: every logging thread.
std::mutex g_filter_mutex;
std::optional<Filter> g_filter;  // guarded by g_filter_mutex
// Most verbose level any item allows; `off` while no logger is installed.
// Stored with release after the output settings below, loaded with acquire by
// the gate in `enabled`, so an event that passes sees the installed settings.
std::atomic<std::uint8_t> g_max_level{0};
// Bumped (release) under g_filter_mutex after every filter change; call-site
// stamps compare against it (acquire). Starts at 1 so a zero stamp is stale.
std::atomic<std::uint64_t> g_generation{1};

// --- Installation and output settings ---------------------------------------
// Written once by `init` (main thread) before the filter opens the gate.
std::atomic<bool> g_installed{false};
std::atomic<bool> g_show_target{false};
std::atomic<bool> g_colour{false};
// Keeps lines longer than a pipe's atomic write from interleaving.
std::mutex g_write_mutex;

// --- Process-wide LogState cell ---------------------------------------------
// Set at most once by `init`; afterwards touched only under its mutex by the
// server thread (set_base / set_osc_dump).
std::mutex g_state_mutex;
std::optional<LogState> g_state;  // guarded by g_state_mutex

// `parse_level` searches this table, so a level left out of it could not be written in a
// directive.
constexpr Level kLevels[] = {Level::off, Level::error, Level::warn, Level::info, Level::debug, Level::trace};

void install_filter(Filter filter) {
    std::lock_guard lock(g_filter_mutex);
    // Taken before the move below, which hands the filter's items over to g_filter.
    const auto max = static_cast<std::uint8_t>(filter.max_level());
    g_filter = std::move(filter);
    g_max_level.store(max, std::memory_order_release);
    // Bumped while the mutex is still held, so `Callsite::refresh` can never pair the new number
    // with the old filter.
    g_generation.fetch_add(1, std::memory_order_release);
}

// The caller must hold g_filter_mutex. Without a filter the answer is `off`, which no real event
// level satisfies.
Level locked_level_for(std::string_view target) {
    return g_filter ? g_filter->level_for(target) : Level::off;
}

// Lock-free first test against the most verbose level of any item. Under "warn,tarnweave=info" a
// debug event stops here for every target, while an info event goes on to the exact per-target
// check. `off` is refused explicitly, since its value 0 would pass any maximum.
bool gate(Level level) noexcept {
    const auto l = static_cast<std::uint8_t>(level);
    return l != 0 && l <= g_max_level.load(std::memory_order_acquire);
}

// The result is a view into the caller's text, so it lives no longer than that text; blank input
// gives an empty view.
std::string_view trim(std::string_view s) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Only the input is folded to lower case, because the names from `level_name` already are: "WARN"
// matches "warn", while "warning" is dropped by the length test.
std::optional<Level> parse_level(std::string_view text) {
    for (Level level : kLevels) {
        const auto name = level_name(level);
        if (name.size() != text.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == name[i];
        }
        if (same) return level;
    }
    return std::nullopt;
}

// Words of [A-Za-z0-9_] joined by "::".
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    // Counts the characters since the last "::", which is how empty words are caught: "::a" fails
    // at its first colon, "a::" fails at the final test, and "a:b" fails because its colon is not
    // doubled.
    std::size_t word = 0;
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
            ++word;
        } else if (c == ':' && i + 1 < target.size() && target[i + 1] == ':' && word > 0) {
            word = 0;
            ++i;
        } else {
            return false;
        }
    }
    return word > 0;
}

Error unknown_level(std::string_view item, std::string_view level) {
    return error("invalid filter directive " + fmt::quoted(item) + ": unknown level " + fmt::quoted(level) +
                 " (expected off, error, warn, info, debug or trace)");
}

// Set and not empty.
const char* env_value(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

// The dump item goes last so that it beats an item for the same target in the base, as `level_for`
// lets the later of equal targets win. An item in the base with a longer matching target still
// takes precedence.
std::string live_of(const LogState& state) {
    if (!state.osc_dump) return state.base;
    return state.base + "," + std::string(kOscTarget) + "=trace";
}

// Builds the live directive, parses it and hands it to the reload hook.
Status apply(LogState& state) {
    // Runs with g_state_mutex held by the caller. A parse error returns before the hook is called,
    // so the live filter stays as it was.
    auto parsed = parse_directive(live_of(state));
    if (!parsed) return std::move(parsed).take_error();
    return state.reload(std::move(parsed).value());
}

// Keeps one event on one output line: a message of two lines comes out with a literal \n between
// them.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out.push_back(c);
    }
}

std::int64_t now_unix_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void write_stderr(std::string_view line) {
    std::lock_guard lock(g_write_mutex);
    // `write` may accept only part of the line, so the loop drops what was taken and continues
    // with the rest. The mutex is held throughout, so another thread's line cannot land between
    // the parts.
    while (!line.empty()) {
        const auto n = ::write(STDERR_FILENO, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing stderr
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::off:
            return "off";
        case Level::error:
            return "error";
        case Level::warn:
            return "warn";
        case Level::info:
            return "info";
        case Level::debug:
            return "debug";
        case Level::trace:
            return "trace";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "off";
}

// Out-of-range counts are clamped at both ends: -3 gives "error" and 7 gives "trace".
std::string_view verbosity_level_name(int verbosity) noexcept {
    if (verbosity < 0) return "error";
    if (verbosity == 0) return "warn";
    if (verbosity == 1) return "info";
    if (verbosity == 2) return "debug";
    return "trace";
}

// Verbosity 1 gives "warn,tarnweave=info": targets starting with "tarnweave" log up to info, all
// others up to warn.
std::string default_directive(int verbosity) {
    return "warn,tarnweave=" + std::string(verbosity_level_name(verbosity));
}

// The most specific item decides, even if it is stricter than the bare level. With
// "warn,a=info,a::b=debug", target "a::b::c" gets debug, "a::x" gets info and "q" gets warn. With
// neither a match nor a bare level the target is off.
Level Filter::level_for(std::string_view target) const noexcept {
    std::optional<Level> fallback;
    const Item* best = nullptr;
    for (const Item& item : items_) {
        if (item.target.empty()) {
            fallback = item.level;  // a later bare level replaces an earlier one
        } else if (target.starts_with(item.target) &&
                   (best == nullptr || item.target.size() >= best->target.size())) {
            best = &item;  // longest prefix; on equal targets the later item wins
        }
    }
    if (best != nullptr) return best->level;
    return fallback.value_or(Level::off);
}

// An upper bound, not an exact answer: it also counts items that a later one overrides. That only
// lets some events through the gate to be refused by `level_for`.
Level Filter::max_level() const noexcept {
    Level max = Level::off;
    for (const Item& item : items_)
        if (item.level > max) max = item.level;
    return max;
}

// One bad item fails the whole directive. Empty items are skipped, so "warn,,a=info," yields two;
// a directive with no items at all parses into a filter that turns everything off.
Result<Filter> parse_directive(std::string_view directive) {
    Filter filter;
    std::size_t pos = 0;
    for (;;) {
        const auto comma = directive.find(',', pos);
        const auto item = trim(directive.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
        if (!item.empty()) {
            // The first '=' splits the item, so in "a=b=info" the level text is "b=info", which is
            // refused as an unknown level.
            const auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                const auto level = parse_level(item);
                if (!level) return unknown_level(item, item);
                filter.items_.push_back({std::string(), *level});
            } else {
                const auto target = trim(item.substr(0, eq));
                const auto level_text = trim(item.substr(eq + 1));
                if (!valid_target(target))
                    return error("invalid filter directive " + fmt::quoted(item) + ": invalid target " +
                                 fmt::quoted(target) +
                                 " (expected names of letters, digits and '_' joined by \"::\")");
                const auto level = parse_level(level_text);
                if (!level) return unknown_level(item, level_text);
                filter.items_.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return filter;
}

void init(int verbosity) {
    if (g_installed.load(std::memory_order_acquire)) return;

    // A usable environment value replaces the verbosity's directive entirely, though `verbosity`
    // still decides below whether targets are shown.
    const char* env = env_value(kFilterEnvVar);
    std::string directive =
        (env != nullptr && utf8::valid(env)) ? std::string(env) : default_directive(verbosity);
    auto parsed = parse_directive(directive);
    // Returning before g_installed is claimed leaves a later `init` free to try again.
    if (!parsed) return;  // silent by design: the run goes without logging

    bool expected = false;
    // Settles a race between two callers that both passed the check at the top: one wins the
    // exchange, and the other leaves without touching the settings.
    if (!g_installed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
    g_show_target.store(verbosity >= 2, std::memory_order_relaxed);
    g_colour.store(env_value("NO_COLOR") == nullptr, std::memory_order_relaxed);
    // Must follow the two stores above: its release store of g_max_level is what makes them
    // visible to threads that pass the gate.
    install_filter(std::move(parsed).value());

    std::lock_guard lock(g_state_mutex);
    if (!g_state) {
        // The directive may be moved from here because the parsed filter holds its own copies of
        // the target names.
        g_state = LogState{std::move(directive),
                           [](Filter filter) -> Status {
                               install_filter(std::move(filter));
                               return ok_status();
                           },
                           false};
    }
}

Status set_base(std::string_view directive) {
    // Checked before the state is touched, so a bad directive leaves the old base in place. Before
    // `init` has set the state, a valid directive is accepted but not kept.
    auto parsed = parse_directive(directive);
    if (!parsed) return std::move(parsed).take_error();
    std::lock_guard lock(g_state_mutex);
    if (!g_state) return ok_status();
    g_state->base = std::string(directive);
    return apply(*g_state);
}

Status set_verbosity(int verbosity) {
    return set_base(default_directive(verbosity));
}

Status set_osc_dump(bool on) {
    std::lock_guard lock(g_state_mutex);
    if (!g_state) return ok_status();
    // The switch is part of the state, so it outlives a later `set_base`, which rebuilds the live
    // directive with it.
    g_state->osc_dump = on;
    return apply(*g_state);
}

std::optional<std::string> live_directive() {
    std::lock_guard lock(g_state_mutex);
    if (!g_state) return std::nullopt;
    return live_of(*g_state);
}

bool enabled(Level level, std::string_view target) noexcept {
    if (!gate(level)) return false;
    std::lock_guard lock(g_filter_mutex);
    return level <= locked_level_for(target);
}

// The stamp packs the generation above the low 8 bits and the allowed level into those bits:
// generation 5 with level value 3 is 5 * 256 + 3 = 1283. Both halves travel in one atomic word, so
// relaxed access cannot mix them. The stamp does not record the target, so a call site must pass
// the same one every time.
bool Callsite::enabled(Level level, std::string_view target) noexcept {
    if (!gate(level)) return false;
    const auto generation = g_generation.load(std::memory_order_acquire);
    const auto stamp = stamp_.load(std::memory_order_relaxed);
    if ((stamp >> 8) == generation) return static_cast<std::uint8_t>(level) <= (stamp & 0xFF);
    return refresh(level, target);
}

bool Callsite::refresh(Level level, std::string_view target) noexcept {
    std::lock_guard lock(g_filter_mutex);
    // Read under the mutex: the generation and the filter belong together.
    const auto generation = g_generation.load(std::memory_order_relaxed);
    const Level allowed = locked_level_for(target);
    // Two threads may refresh at once; if an older stamp lands last, its generation no longer
    // matches and the next call simply refreshes again.
    stamp_.store((generation << 8) | static_cast<std::uint8_t>(allowed), std::memory_order_relaxed);
    return level <= allowed;
}

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    emit(level, target, message, fields);
}

// Does not consult the filter, so the caller must already have asked `enabled` or a Callsite;
// `log` does both steps.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    if (level == Level::off || !g_installed.load(std::memory_order_acquire)) return;
    std::string line =
        format_line(now_unix_us(), level, target, message, fields,
                    g_show_target.load(std::memory_order_relaxed), g_colour.load(std::memory_order_relaxed));
    // Added before writing so that the text and its line end go out under one hold of the write
    // mutex.
    line.push_back('\n');
    write_stderr(line);
}

std::string format_line(std::int64_t unix_us, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool show_target, bool colour) {
    constexpr std::string_view dim = "\x1b[2m";
    constexpr std::string_view italic = "\x1b[3m";
    constexpr std::string_view reset = "\x1b[0m";

    // Floor division so times before 1970 still print a valid date.
    std::int64_t secs = unix_us / 1000000;
    std::int64_t micros = unix_us % 1000000;
    // For -1 the division gives 0 seconds and -1 microseconds; the adjustment makes that -1 and
    // 999999, printed as 1969-12-31T23:59:59.999999Z.
    if (micros < 0) {
        micros += 1000000;
        secs -= 1;
    }
    const auto t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros));

    std::string_view name;
    std::string_view tint;
    // Names are padded to five characters so that the text after them lines up.
    switch (level) {
        case Level::error:
            name = "ERROR", tint = "\x1b[31m";
            break;
        case Level::warn:
            name = " WARN", tint = "\x1b[33m";
            break;
        case Level::info:
            name = " INFO", tint = "\x1b[32m";
            break;
        case Level::debug:
            name = "DEBUG", tint = "\x1b[34m";
            break;
        case Level::trace:
            name = "TRACE", tint = "\x1b[35m";
            break;
        case Level::off:
            name = "  OFF", tint = "";
            break;
    }

    std::string out;
    // Only an estimate that spares early reallocations; fields and colour codes may still make the
    // string grow.
    out.reserve(64 + target.size() + message.size());
    if (colour) out += dim;
    out += stamp;
    if (colour) out += reset;
    out.push_back(' ');
    if (colour) out += tint;
    out += name;
    if (colour) out += reset;
    out.push_back(' ');
    if (show_target) {
        if (colour) out += dim;
        out += target;
        out.push_back(':');
        if (colour) out += reset;
        out.push_back(' ');
    }
    append_escaped(out, message);
    for (const Field& field : fields) {
        out.push_back(' ');
        if (colour) out += italic;
        out += field.key;
        if (colour) out += reset;
        if (colour) out += dim;
        out.push_back('=');
        if (colour) out += reset;
        append_escaped(out, field.value);
    }
    return out;
}

void reset_for_tests() {
    {
        std::lock_guard lock(g_state_mutex);
        g_state.reset();
    }
    {
        std::lock_guard lock(g_filter_mutex);
        g_filter.reset();
        g_max_level.store(0, std::memory_order_release);
        // Bumped rather than set back to 1, so stamps left in call sites from before the reset
        // cannot match a later filter.
        g_generation.fetch_add(1, std::memory_order_release);
    }
    g_show_target.store(false, std::memory_order_relaxed);
    g_colour.store(false, std::memory_order_relaxed);
    // Cleared last, so an `init` that sees it false starts after everything else has been reset.
    g_installed.store(false, std::memory_order_release);
}

}  // namespace tarnweave::logging
