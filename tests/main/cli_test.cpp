// The command line's building blocks, in process: the number parsers every
// numeric flag goes through and the verbosity pre-pass.
#include "src/main/cli.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tarnweave::cli {
namespace {

// One row of the parser table. The text and its ceiling go in, and an empty error marks a row that
// must succeed. In failing rows the value is never compared, so its 0 is only a filler.
struct UnsignedCase {
    std::string text;
    std::uint64_t max;
    std::uint64_t value;  // when error is empty
    std::string error;
};

TEST(ParseUnsigned, DigitsSignsAndLimits) {
    // All 64 bits set, which is 18446744073709551615. Passed as the ceiling, it leaves the width
    // of the type as the only limit.
    constexpr std::uint64_t u64 = ~std::uint64_t{0};
    // The ceiling is inclusive: 4294967295 passes against itself and 4294967296 fails, with the
    // same message as a value that overflows 64 bits. In the row of twenty nines followed by x,
    // the number is already too large at its twentieth digit, so the x is never the reason given.
    const std::vector<UnsignedCase> cases = {
        {"0", u64, 0, ""},
        {"48000", u64, 48000, ""},
        {"+7", u64, 7, ""},
        {"007", u64, 7, ""},
        {"18446744073709551615", u64, u64, ""},
        {"4294967295", 4294967295u, 4294967295u, ""},
        {"", u64, 0, "cannot parse integer from empty string"},
        {"+", u64, 0, "invalid digit found in string"},
        {"-", u64, 0, "invalid digit found in string"},
        {"-1", u64, 0, "invalid digit found in string"},
        {"++1", u64, 0, "invalid digit found in string"},
        {" 1", u64, 0, "invalid digit found in string"},
        {"1 ", u64, 0, "invalid digit found in string"},
        {"1.0", u64, 0, "invalid digit found in string"},
        {"0x10", u64, 0, "invalid digit found in string"},
        {"1e3", u64, 0, "invalid digit found in string"},
        {"18446744073709551616", u64, 0, "number too large to fit in target type"},
        {"4294967296", 4294967295u, 0, "number too large to fit in target type"},
        // Read left to right: the first offence decides the message.
        {"99999999999999999999x", u64, 0, "number too large to fit in target type"},
        {"9x9999999999999999999", u64, 0, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        // Both branches assert the outcome before reading it, because a result holds either a
        // value or an error. A failed ASSERT also ends the test, so later rows are not tried.
        auto r = parse_unsigned(c.text, c.max);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
            EXPECT_EQ(*r, c.value) << c.text;
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

TEST(ParseFloat, DecimalExponentAndSpecialWords) {
    // Magnitudes outside the range of a double are no errors here: 1e400 becomes infinity and
    // 1e-400 becomes zero. One side of the decimal point may be empty, as in "1." and ".5", but
    // not both.
    const std::vector<std::pair<std::string, double>> good = {
        {"48000", 48000.0}, {"+44100.5", 44100.5},    {"-1", -1.0},        {"1.", 1.0},
        {".5", 0.5},        {"1e3", 1000.0},          {"2E-1", 0.2},       {"7e+0", 7.0},
        {"inf", INFINITY},  {"-Infinity", -INFINITY}, {"1e400", INFINITY}, {"1e-400", 0.0},
    };
    for (const auto& [text, value] : good) {
        auto r = parse_float(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error();
        // Exact equality is intended. "2E-1" has to give the same double as the literal 0.2, so a
        // parser that loses the last bit in scaling by the exponent fails here.
        EXPECT_EQ(*r, value) << text;
    }
    // NaN compares unequal even to itself, so these words cannot sit in the table above and need
    // isnan instead.
    for (const char* text : {"NaN", "nan", "-nan"}) {
        auto r = parse_float(text);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_TRUE(std::isnan(*r)) << text;
    }

    EXPECT_EQ(parse_float("").error(), "cannot parse float from empty string");
    for (const char* text :
         {"+", "-", ".", "e5", "1e", "1e+", "0x10", "1.2.3", " 1", "1 ", "infx", "1_000", "--1"})
        EXPECT_EQ(parse_float(text).error(), "invalid float literal") << text;
}

TEST(ParseWorkers, PrefixesTheParserMessage) {
    EXPECT_EQ(*parse_workers("+4"), 4u);
    EXPECT_EQ(parse_workers("").error(), "--workers: cannot parse integer from empty string");
    EXPECT_EQ(parse_workers("-1").error(), "--workers: invalid digit found in string");
    // Two limits apply in turn. This text already fails in the number parser, whereas 257 and
    // 100000 parse well and are then refused by the ceiling of 256, which has its own message.
    EXPECT_EQ(parse_workers("99999999999999999999").error(),
              "--workers: number too large to fit in target type");
    // The offline render and the real-time server share the ceiling.
    EXPECT_EQ(*parse_workers("256"), 256u);
    EXPECT_EQ(parse_workers("257").error(), "--workers: at most 256");
    EXPECT_EQ(parse_workers("100000").error(), "--workers: at most 256");
}

TEST(TakeVerbosity, RemovesEveryFlagWhereverItStands) {
    // "-vv" stands between "--rate" and its value on purpose: once it is taken out, the two must
    // be neighbours again. "-vvvv" and "-V" look like verbosity flags but are none, so they stay
    // in the rest and add nothing.
    const std::vector<std::string> args = {"-v",    "--nrt",   "a.score", "--rate", "-vv",
                                           "44100", "--quiet", "b.wav",   "-vvv",   "--verbose",
                                           "-q",    "-vvvv",   "-V"};
    Verbosity v = take_verbosity(args);
    // In argument order: -v, -vv, --quiet, -vvv, --verbose and -q, which makes 5.
    EXPECT_EQ(v.sum, 1 + 2 - 1 + 3 + 1 - 1);
    EXPECT_EQ(v.rest,
              (std::vector<std::string>{"--nrt", "a.score", "--rate", "44100", "b.wav", "-vvvv", "-V"}));
}

TEST(TakeVerbosity, SumWrapsAsEightBits) {
    // The same vector grows from call to call, so each sum covers all flags so far: 42 times 3 is
    // 126, and one more makes 127. This relies on the call leaving its argument unchanged.
    std::vector<std::string> args(42, "-vvv");  // 126
    args.push_back("-v");
    EXPECT_EQ(take_verbosity(args).sum, 127);
    args.push_back("-v");  // 128 wraps to -128
    EXPECT_EQ(take_verbosity(args).sum, -128);
    args.push_back("-q");  // and back to 127
    EXPECT_EQ(take_verbosity(args).sum, 127);

    // Wrapping works downwards too: -129 + 256 = 127.
    std::vector<std::string> quiet(129, "-q");  // -129 wraps to 127
    EXPECT_EQ(take_verbosity(quiet).sum, 127);
}

// Building and splitting are tested as a pair. The message "a\nb" contains a line feed itself, so
// splitting at the first line feed would return only "a".
TEST(UsageError, IsTheMessageALineFeedAndTheUsage) {
    EXPECT_EQ(usage_error("--rate needs a value").text, "--rate needs a value\n" + std::string(usage_text()));
    // ... and the message comes back out of it; other texts have none.
    EXPECT_EQ(usage_error_message(usage_error("a\nb").text), std::optional<std::string_view>("a\nb"));
    EXPECT_EQ(usage_error_message(usage_text()), std::nullopt);
    EXPECT_EQ(usage_error_message("no output device available"), std::nullopt);
    // The usage at the end is not enough: without the line feed before it, there is no message to
    // return.
    EXPECT_EQ(usage_error_message("x" + std::string(usage_text())), std::nullopt);
}

TEST(UsageText, NamesBothFormsAndEveryOptionInOrder) {
    const std::string usage(usage_text());
    // With a start position of 0, rfind can match only at index 0, which makes this a starts-with
    // check.
    EXPECT_EQ(usage.rfind("usage:\n", 0), 0u);
    EXPECT_NE(usage.back(), '\n');
    EXPECT_NE(usage.find("tarnweave [--workers <n>] [--shm <path>] [--data-dir <dir>] [--no-persist] "
                         "[--tcp [port] | --no-tcp] [--ws [port]] [--midi [name]] [--sample-rate <hz>]\n"),
              std::string::npos);
    // The order of this list is part of the test. "--workers", "--shm", "--data-dir" and
    // "--no-persist" come after the offline form because their lines are expected there. The blank
    // that ends most entries requires more text after the placeholder.
    const char* entries[] = {"tarnweave [--workers",
                             "--sample-rate <hz> ",
                             "--audio-buses <n> ",
                             "--control-buses <n> ",
                             "--taps <n> ",
                             "--tap-frames <n> ",
                             "--outputs <n> ",
                             "--inputs <n> ",
                             "--max-nodes <n> ",
                             "--max-buffers <n> ",
                             "--max-graph-children <n> ",
                             "--max-ugen-inputs <n> ",
                             "--tcp [port] ",
                             "--no-tcp ",
                             "--max-frame <bytes> ",
                             "--max-clients <n> ",
                             "--ws [port] ",
                             "--bind <addr> ",
                             "--midi [name] ",
                             "--pin <cpu[,cpu..]> ",
                             "tarnweave --nrt <score.osc> <out.wav> [opts]\n",
                             "--rate <hz> ",
                             "--channels <n> ",
                             "--format <fmt> ",
                             "--seed <n> ",
                             "--stats ",
                             "--workers <n> ",
                             "--shm <path> ",
                             "--data-dir <dir> ",
                             "--no-persist ",
                             "-v, -vv, -vvv ",
                             "A score is a sequence of length-prefixed OSC bundles",
                             "[server] table of the configuration file"};
    // The search position only moves forward, so an entry that stands earlier than its predecessor
    // counts as missing.
    std::size_t at = 0;
    // The line feed and two blanks put before an option keep its mention inside the bracketed
    // synopsis from counting as its own entry.
    for (const char* entry : entries) {
        // Options are looked up at the start of their own line.
        const std::string needle = entry[0] == '-' ? std::string("\n  ") + entry : std::string(entry);
        const std::size_t found = usage.find(needle, at);
        // This must stop the test: npos + 1 wraps to 0, and the next search would start again from
        // the top.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << entry;
        at = found + 1;
    }
    // These defaults are searched from the beginning, so their place in the text does not matter.
    EXPECT_NE(usage.find("int16, int24 or float, default float"), std::string::npos);
    EXPECT_NE(usage.find("offline sample rate, default 48000"), std::string::npos);
}

}  // namespace
}  // namespace tarnweave::cli
