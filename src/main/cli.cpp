/*
 * Turns command-line text into checked values and composes the text shown for command-line
 * mistakes. Verbosity flags are counted and stripped first, so the sum can set up logging before
 * the remaining arguments reach a mode. Numeric values then go through parsers that return either
 * a value or an error text, which a caller extends with its flag's name. A mistake in the command
 * line itself is packed as message plus usage in a single error string, and the last function
 * splits such a string again for printing. The functions share only the constant usage text and
 * keep no state between calls.
 */
#include "src/main/cli.hpp"

#include <cstdlib>
#include <string>

#include "src/engine/workers.hpp"

namespace tarnweave::cli {

namespace {

// A plain range test, independent of the locale, and a negative char is simply not a digit.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Folds ASCII letters only; other bytes pass through unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `a` is folded, so `b` must already be in lower case: "INF" matches "inf", but nothing
// matches "Inf" as the second argument.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != b[i]) return false;
    return true;
}

// Decimal float syntax: digits with at most one '.', at least one digit, then
// an optional exponent of 'e'/'E', an optional sign and at least one digit.
// The sign of the number itself has been taken off already.
bool is_decimal_literal(std::string_view s) {
    // `i` moves forward only and each part consumes what it recognises. For "1.5e-3" the mantissa
    // ends at i = 3 with two digits, the exponent takes the remaining three characters, and i
    // reaches the size, 6.
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
    }
    // The digits on both sides of the point are counted together, so "5." and ".5" pass while ".",
    // "e5" and the empty string fail here.
    if (mantissa_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
        // An exponent mark commits to an exponent: "1e" and "1e+" are refused rather than read as
        // 1.
        if (exponent_digits == 0) return false;
    }
    // Leftover text makes the literal invalid: "1.2.3" stops at the second point with i = 3 of 5.
    return i == s.size();
}

// clang-format off
// Kept in one piece so that the layout can be read as it prints. The entries
// share one description column; continuation lines are indented to it.
constexpr std::string_view kUsage =
    "usage:\n"
    "  tarnweave [--workers <n>] [--shm <path>] [--data-dir <dir>] [--no-persist] [--tcp [port] | --no-tcp] "
    "[--ws [port]] [--midi [name]] [--sample-rate <hz>]\n"
    "      the real-time server; OSC on UDP and TCP 57110\n"
    "\n"
    "  --sample-rate <hz>        imposed output rate, default 48000; 0 follows the device; with PipeWire the\n"
    "                            rate is honoured per application, other hosts fall back to the device rate\n"
    "                            when it is not supported\n"
    "  --audio-buses <n>         audio buses, default 128, the hard maximum\n"
    "  --control-buses <n>       control buses, default 16384\n"
    "  --taps <n>                audio-tap rings for oscilloscopes, default 8, 0 disables; \"/bus_tap\" routes\n"
    "                            an audio bus into one, read from the shared segment or via \"/bus_tapStream\"\n"
    "  --tap-frames <n>          per-tap ring capacity in samples, default 16384, rounded up to a power of two\n"
    "  --outputs <n>             hardware output channels, default the device's; audio buses 0 to outputs are\n"
    "                            the hardware outputs\n"
    "  --inputs <n>              hardware input channels, default 0 = no input; opens the default input\n"
    "                            device, readable through the In UGen on audio buses outputs to\n"
    "                            outputs+inputs\n"
    "  --max-nodes <n>           node slab capacity, root included, default 8192\n"
    "  --max-buffers <n>         buffer pool size, default 4096\n"
    "  --max-graph-children <n>  per-group child capacity, default 512\n"
    "  --max-ugen-inputs <n>     accepted inputs per UGen, default 32, the maximum\n"
    "  --tcp [port]              length-prefixed OSC over TCP, on by default at the OSC port 57110; the flag\n"
    "                            only moves it (real-time only)\n"
    "  --no-tcp                  disables the TCP transport (UDP-only server)\n"
    "  --max-frame <bytes>       largest OSC frame on the stream transports (TCP and WebSocket), default\n"
    "                            16 MiB, at most 1 GiB; a ceiling against abuse, not a protocol limit; UDP\n"
    "                            keeps its datagram limit of about 64 KB\n"
    "  --max-clients <n>         concurrent stream clients, TCP and WebSocket together, default 64; a\n"
    "                            connection past the ceiling is dropped at accept; UDP is unaffected\n"
    "  --ws [port]               also accept OSC over WebSocket, reachable from a browser (real-time only;\n"
    "                            default port 57120; ws://host:port/)\n"
    "  --bind <addr>             listen address of the TCP and WebSocket transports, default 127.0.0.1; the\n"
    "                            protocol has no authentication, so another address lets other hosts drive\n"
    "                            the server; with a loopback address a browser page served from elsewhere is\n"
    "                            refused\n"
    "  --midi [name]             opens a virtual MIDI input port (real-time only; default name \"tarnweave\";\n"
    "                            connect with the system's MIDI patch tools)\n"
    "  --pin <cpu[,cpu..]>       CPU affinity (Linux, experimental): first CPU for the audio callback thread,\n"
    "                            the rest round-robin over the DSP workers\n"
    "\n"
    "  tarnweave --nrt <score.osc> <out.wav> [opts]\n"
    "      offline render of a binary score\n"
    "\n"
    "  --rate <hz>               offline sample rate, default 48000\n"
    "  --channels <n>            offline output channels, default 2\n"
    "  --format <fmt>            int16, int24 or float, default float\n"
    "  --seed <n>                starting seed for noise UGens; default a fresh one each run; the seed used\n"
    "                            is reported and can be passed back to replay the same take\n"
    "  --stats                   print the render's statistics as one JSON line instead of the human summary\n"
    "                            (for a client driving the offline render)\n"
    "  --workers <n>             DSP threads for \"/group_parallel\" groups, default 0\n"
    "  --shm <path>              shared-memory segment for local clients (real-time only; place it on\n"
    "                            /dev/shm)\n"
    "  --data-dir <dir>          where definitions are persisted and reloaded (real-time only; default the\n"
    "                            TARNWEAVE_DATA_DIR variable or the XDG data directory)\n"
    "  --no-persist              disables definition persistence for this run (real-time only)\n"
    "  -v, -vv, -vvv             log verbosity: warn (default), then info, debug, trace; \"-q\" for errors\n"
    "                            only; the TARNWEAVE_LOG variable overrides it; a client can retune it while\n"
    "                            running with \"/server_verbosity\" and \"/server_dumpOsc\"; logs go to\n"
    "                            standard error\n"
    "\n"
    "A score is a sequence of length-prefixed OSC bundles whose time tags count seconds from the start;\n"
    "the render ends at the last bundle.\n"
    "\n"
    "The flags default to the [server] table of the configuration file (TARNWEAVE_CONFIG, or\n"
    "XDG_CONFIG_HOME/tarnweave/config.toml, overridden by a project tarnweave.toml); a flag on the command\n"
    "line wins over both.";
// clang-format on

}  // namespace

// Builds the value digit by digit and returns at the first offence. The messages carry no flag
// name, so callers put their own prefix in front.
Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) return error(std::string(kIntEmpty));
    std::string_view digits = text;
    // A lone "+" is an invalid digit, as the sign needs digits after it.
    if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
    // After a stripped "+" at least one digit position remains, so the loop cannot be skipped and
    // return 0 for a bare sign. A second sign, as in "++5", fails as an invalid digit.
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return error(std::string(kIntInvalid));
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the accumulation itself never overflows. With max 255 and
        // value 25, a next digit 5 gives (255 - 5) / 10 = 25 and passes, while 6 gives 249 / 10 =
        // 24 and is refused.
        if (value > (max - d) / 10) return error(std::string(kIntTooLarge));
        value = value * 10 + d;
    }
    return value;
}

// The result can be infinite or NaN, and negative, so range checks are left to the caller.
Result<double> parse_float(std::string_view text) {
    if (text.empty()) return error(std::string(kFloatEmpty));
    std::string_view body = text;
    bool negative = false;
    // The sign is taken off only for the checks below. One sign is allowed: "+-5" leaves "-5",
    // which is not a decimal literal.
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // The sign is dropped here, so "-nan" gives the same quiet NaN as "nan". Ordered comparisons
    // with NaN are false, so a caller's bound check must be written to catch it.
    if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // Needed because strtod alone would also accept hexadecimal floats and leading spaces, and
    // would quietly stop at trailing text such as the "x" in "1x".
    if (!is_decimal_literal(body)) return error(std::string(kFloatInvalid));
    // The syntax is checked, so strtod sees only what it reads the same way in
    // the "C" locale (the program never switches locale); its range errors are
    // the wanted saturation to infinity or zero.
    const std::string copy(text);
    // Reads the full text, sign included, so `negative` plays no part here. The copy supplies the
    // terminating null that a string_view does not guarantee. "1e999" comes back as infinity.
    return std::strtod(copy.c_str(), nullptr);
}

// Errors already carry the "--workers: " prefix, so callers pass them on unchanged, unlike those
// of the plain number parsers.
Result<std::uint64_t> parse_workers(std::string_view text) {
    auto n = parse_unsigned(text);
    if (!n) return error("--workers: " + n.error());
    // The limit is inclusive: exactly `kMaxWorkers` is accepted, one more is refused.
    if (*n > engine::kMaxWorkers) return error("--workers: at most " + std::to_string(engine::kMaxWorkers));
    return n;
}

// Flags are matched as whole arguments, so "-vvvv" or "-qv" is not a verbosity flag and stays in
// `rest`, which keeps the original order.
Verbosity take_verbosity(std::span<const std::string> args) {
    Verbosity out;
    int sum = 0;
    for (const std::string& arg : args) {
        if (arg == "-v" || arg == "--verbose")
            sum += 1;
        else if (arg == "-vv")
            sum += 2;
        else if (arg == "-vvv")
            sum += 3;
        else if (arg == "-q" || arg == "--quiet")
            sum -= 1;
        else {
            out.rest.push_back(arg);
            // Skips the wrap below, as an ordinary argument leaves the sum unchanged.
            continue;
        }
        // Wrap as an 8-bit value at every step (two's complement), so a very
        // long run of flags ends where an 8-bit counter would.
        sum = static_cast<std::int8_t>(static_cast<std::uint8_t>(sum & 0xff));
    }
    // Loses nothing, since the loop keeps the sum within -128..127; one more "-v" at 127 has
    // already become -128 there.
    out.sum = static_cast<std::int8_t>(sum);
    return out;
}

// The view refers to a string literal and stays valid for the whole run.
std::string_view usage_text() {
    return kUsage;
}

// The layout is a contract with `usage_error_message`, which recognises these errors by their
// exact ending. Change the separator or the order in both places together.
Error usage_error(std::string_view message) {
    std::string text(message);
    text += '\n';
    text += kUsage;
    return Error{std::move(text)};
}

std::optional<std::string_view> usage_error_message(std::string_view text) {
    // The size test keeps the subtraction below from wrapping and turns away the bare usage text,
    // which has no message in front.
    if (text.size() <= kUsage.size() || !text.ends_with(kUsage)) return std::nullopt;
    const std::string_view head = text.substr(0, text.size() - kUsage.size());
    // Without the separating line feed the text was not built by `usage_error`, even if it happens
    // to end with the usage.
    if (!head.ends_with('\n')) return std::nullopt;
    // Drops only that one separator, so line feeds inside the message survive and an empty message
    // gives an empty view, not nullopt. The view points into `text`, which must outlive it.
    return head.substr(0, head.size() - 1);
}

}  // namespace tarnweave::cli
