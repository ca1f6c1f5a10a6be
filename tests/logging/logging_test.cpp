/*
 * Checks logging from the text of a filter directive down to the bytes that reach stderr. Parsing,
 * level choice, verbosity mapping and line layout are tested as plain functions that need no
 * logger. The LoggingTest cases install the one logger of the process with init and then change
 * its filter, so the fixture resets logger and environment around each of them, and variables
 * under test are set before init. Their output passes through StderrCapture, lines_of and
 * split_line, which checks the shape of the unpredictable time stamp and leaves level and text to
 * compare.
 */
#include "src/logging/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include "src/logging/test_hooks.hpp"

namespace tarnweave::logging {
namespace {

// Points fd 2 at a temporary file for the capture's lifetime; a file rather
// than a pipe so that writers never block on a full buffer.
class StderrCapture {
  public:
    // Flushing first sends text still buffered in stdio to the real stderr rather than into the
    // capture. The duplicate in saved_ must be taken before dup2 replaces descriptor 2, since it
    // is the only way back.
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    // Descriptor 2 is restored before the file is closed, so stderr stays valid throughout. A file
    // from tmpfile disappears when it is closed.
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    // A copy would restore and close the same descriptors a second time.
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written since the previous call.
    std::string take() {
        struct stat st {};
        ::fstat(::fileno(file_), &st);
        // Only the part not yet handed out is read: with 160 bytes in the file and 100 consumed,
        // it asks for 60 bytes at offset 100.
        std::string out(static_cast<std::size_t>(st.st_size) - consumed_, '\0');
        // Descriptor 2 is a duplicate of the file's own and shares its offset. pread leaves that
        // offset alone, so reading does not change where the next log line is written.
        const auto n = ::pread(::fileno(file_), out.data(), out.size(), static_cast<off_t>(consumed_));
        // A failed read gives an empty string and leaves consumed_ as it was, so a later call can
        // still return those bytes.
        out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        consumed_ += out.size();
        return out;
    }

  private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
    // Bytes handed out so far, which is also the file offset where the next take() begins.
    std::size_t consumed_ = 0;
};

// The newline that ends the text does not add an empty last line, so the size of the result is the
// number of lines written.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A plain line split after its time stamp and level.
struct PlainLine {
    std::string level;  // five columns: "ERROR", " WARN", " INFO", "DEBUG", "TRACE"
    // The message and its fields, with the target in front when the logger shows it.
    std::string rest;
};

// Checks "YYYY-MM-DDTHH:MM:SS.uuuuuuZ LEVEL " and returns the parts; nullopt
// when the line has another shape.
std::optional<PlainLine> split_line(const std::string& line) {
    // A 'd' stands for any digit and every other character for itself. The shape is 28 characters
    // long, so the level fills columns 28 to 32, a space follows at 33 and the rest starts at 34.
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    // Ensures at least 34 characters, which keeps the indexing and both substr calls below in
    // range; a line with an empty message still passes.
    if (line.size() < shape.size() + 6) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        if (!ok) return std::nullopt;
    }
    PlainLine out{line.substr(shape.size(), 5), line.substr(shape.size() + 6)};
    if (line[shape.size() + 5] != ' ') return std::nullopt;
    // Shorter names are padded on the left to five columns, so the padded form is what has to
    // match.
    for (const char* level : {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"})
        if (out.level == level) return out;
    return std::nullopt;
}

// Each test starts with no logger and a clean environment.
class LoggingTest : public ::testing::Test {
  protected:
    // NO_COLOR is set because split_line expects lines without escape sequences; the colour test
    // overrides it for itself.
    void SetUp() override {
        reset_for_tests();
        ::unsetenv(kFilterEnvVar);
        ::setenv("NO_COLOR", "1", 1);
    }
    // Cleans up again afterwards, so that tests outside this fixture do not meet an installed
    // logger or leftover variables.
    void TearDown() override {
        reset_for_tests();
        ::unsetenv(kFilterEnvVar);
        ::unsetenv("NO_COLOR");
    }
};

// --- Directive parsing -------------------------------------------------------

TEST(DirectiveParse, ValidDirectivesGiveTheirItems) {
    struct Case {
        std::string directive;
        std::vector<Filter::Item> items;
    };
    // An item without "=" is a bare level and is stored with an empty target. Level names ignore
    // case, blanks around names are dropped, empty items between commas are skipped, and the items
    // keep their written order.
    const std::vector<Case> cases = {
        {"warn", {{"", Level::warn}}},
        {"warn,tarnweave=info", {{"", Level::warn}, {"tarnweave", Level::info}}},
        {" WARN , tarnweave = Debug ", {{"", Level::warn}, {"tarnweave", Level::debug}}},
        {"tarnweave::osc=trace", {{"tarnweave::osc", Level::trace}}},
        {"warn,,tarnweave=off,", {{"", Level::warn}, {"tarnweave", Level::off}}},
        {"a_1::B2=error,trace", {{"a_1::B2", Level::error}, {"", Level::trace}}},
        {"", {}},
        {" , ", {}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_directive(c.directive);
        ASSERT_TRUE(parsed.ok()) << c.directive << ": " << parsed.error();
        const auto& items = parsed->items();
        // The sizes must agree before the loop indexes both lists.
        ASSERT_EQ(items.size(), c.items.size()) << c.directive;
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].target, c.items[i].target) << c.directive;
            EXPECT_EQ(items[i].level, c.items[i].level) << c.directive;
        }
    }
}

TEST(DirectiveParse, InvalidDirectivesAreRefusedWithTheirText) {
    const std::string levels = " (expected off, error, warn, info, debug or trace)";
    const std::string words = " (expected names of letters, digits and '_' joined by \"::\")";
    // The message quotes the faulty item, not the whole directive. The first "=" divides an item,
    // so "a=b=c" has the level "b=c", and a word without "=" is judged as a level, which is why a
    // lone "tarnweave" is an unknown level. Empty parts around "::" make a target invalid, and
    // control characters are escaped in the text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"loud", "invalid filter directive \"loud\": unknown level \"loud\"" + levels},
        {"tarnweave", "invalid filter directive \"tarnweave\": unknown level \"tarnweave\"" + levels},
        {"warn,tarnweave=", "invalid filter directive \"tarnweave=\": unknown level \"\"" + levels},
        {"tarnweave=loud,warn",
         "invalid filter directive \"tarnweave=loud\": unknown level \"loud\"" + levels},
        {"a=b=c", "invalid filter directive \"a=b=c\": unknown level \"b=c\"" + levels},
        {"=info", "invalid filter directive \"=info\": invalid target \"\"" + words},
        {"tarn weave=info",
         "invalid filter directive \"tarn weave=info\": invalid target \"tarn weave\"" + words},
        {"tarnweave:osc=info",
         "invalid filter directive \"tarnweave:osc=info\": invalid target \"tarnweave:osc\"" + words},
        {"tarnweave::=info",
         "invalid filter directive \"tarnweave::=info\": invalid target \"tarnweave::\"" + words},
        {"::osc=info", "invalid filter directive \"::osc=info\": invalid target \"::osc\"" + words},
        {"a:::b=info", "invalid filter directive \"a:::b=info\": invalid target \"a:::b\"" + words},
        {"warn;tarnweave=info",
         "invalid filter directive \"warn;tarnweave=info\": invalid target \"warn;tarnweave\"" + words},
        {"warn\tx", "invalid filter directive \"warn\\tx\": unknown level \"warn\\tx\"" + levels},
    };
    for (const auto& [directive, text] : cases) {
        auto parsed = parse_directive(directive);
        ASSERT_FALSE(parsed.ok()) << directive;
        EXPECT_EQ(parsed.error(), text) << directive;
    }
}

// --- Level selection ---------------------------------------------------------

TEST(FilterLevel, LongestPrefixWinsThenTheBareLevel) {
    struct Case {
        std::string directive;
        std::string target;
        Level expected;
    };
    // For "tarnweave::osc::ws" the items "tarnweave" and "tarnweave::osc" both match, and the
    // longer one gives trace. The item for "tarnweave::osc::tcp" does not match, so its error
    // level has no effect there.
    const std::string layered = "warn,tarnweave=info,tarnweave::osc=trace,tarnweave::osc::tcp=error";
    const std::vector<Case> cases = {
        {layered, "other", Level::warn},
        {layered, "tarnweave", Level::info},
        {layered, "tarnweave::server::render", Level::info},
        {layered, "tarnweave::osc", Level::trace},
        {layered, "tarnweave::osc::ws", Level::trace},
        {layered, "tarnweave::osc::tcp", Level::error},
        {layered, "tarnweave::osc::tcp::conn", Level::error},
        // Order of items does not matter for specificity.
        {"tarnweave::osc=trace,tarnweave=error,debug", "tarnweave::osc::server", Level::trace},
        {"tarnweave::osc=trace,tarnweave=error,debug", "tarnweave::node", Level::error},
        // The same target twice, or two bare levels: the later one wins.
        {"tarnweave::osc=info,tarnweave::osc=trace", "tarnweave::osc", Level::trace},
        {"tarnweave::osc=trace,tarnweave::osc=info", "tarnweave::osc", Level::info},
        {"error,debug", "anything", Level::debug},
        // Without a bare level, unmatched targets get nothing.
        {"tarnweave=info", "other", Level::off},
        {"tarnweave::osc=trace", "tarnweave::server", Level::off},
        {"", "tarnweave", Level::off},
        {"tarnweave=off,trace", "tarnweave::dsp", Level::off},
    };
    for (const auto& c : cases) {
        auto parsed = parse_directive(c.directive);
        ASSERT_TRUE(parsed.ok()) << c.directive;
        EXPECT_EQ(parsed->level_for(c.target), c.expected) << c.directive << " / " << c.target;
    }
}

TEST(FilterLevel, MaxLevelIsTheMostVerboseItem) {
    EXPECT_EQ(parse_directive("warn,tarnweave=info")->max_level(), Level::info);
    // The maximum covers all items regardless of target: trace holds for one subtree only, yet it
    // is the result. No level above it can pass for any target.
    EXPECT_EQ(parse_directive("warn,tarnweave::osc=trace,tarnweave=error")->max_level(), Level::trace);
    // Without items nothing can pass, so the maximum is off.
    EXPECT_EQ(parse_directive("")->max_level(), Level::off);
    EXPECT_EQ(parse_directive("off,tarnweave=off")->max_level(), Level::off);
}

// --- Verbosity ----------------------------------------------------------------

TEST(Verbosity, MapsToLevelNamesAndTheDefaultDirective) {
    // Out-of-range values are clamped rather than refused: everything below 0 gives error and
    // everything from 3 up gives trace.
    const std::vector<std::pair<int, std::string>> cases = {
        {-128, "error"}, {-2, "error"}, {-1, "error"}, {0, "warn"},    {1, "info"},
        {2, "debug"},    {3, "trace"},  {4, "trace"},  {127, "trace"}, {1000, "trace"},
    };
    for (const auto& [verbosity, name] : cases) {
        EXPECT_EQ(verbosity_level_name(verbosity), name) << verbosity;
        // Only the program's own target follows the verbosity; the bare level for all other
        // targets stays at warn.
        EXPECT_EQ(default_directive(verbosity), "warn,tarnweave=" + name) << verbosity;
        EXPECT_TRUE(parse_directive(default_directive(verbosity)).ok());
    }
}

// --- Line layout --------------------------------------------------------------

TEST(LineFormat, PlainLayout) {
    // Times are microseconds since the Unix epoch, so the last six digits, 123456, become the
    // fraction. The two flags at the end of format_line choose whether the target is shown and
    // whether the line is coloured.
    const std::int64_t t = 1700000000123456;  // 2023-11-14T22:13:20.123456Z
    EXPECT_EQ(format_line(t, Level::warn, "tarnweave::osc", "hello", {}, false, false),
              "2023-11-14T22:13:20.123456Z  WARN hello");
    EXPECT_EQ(format_line(t, Level::warn, "tarnweave::osc", "hello", {}, true, false),
              "2023-11-14T22:13:20.123456Z  WARN tarnweave::osc: hello");
    EXPECT_EQ(format_line(t, Level::error, "tarnweave", "boom", {}, false, false),
              "2023-11-14T22:13:20.123456Z ERROR boom");
    EXPECT_EQ(format_line(t, Level::info, "t", "i", {}, false, false), "2023-11-14T22:13:20.123456Z  INFO i");
    EXPECT_EQ(format_line(t, Level::debug, "t", "d", {}, false, false),
              "2023-11-14T22:13:20.123456Z DEBUG d");
    EXPECT_EQ(format_line(t, Level::trace, "t", "r", {}, false, false),
              "2023-11-14T22:13:20.123456Z TRACE r");
    EXPECT_EQ(format_line(0, Level::info, "t", "epoch", {}, false, false),
              "1970-01-01T00:00:00.000000Z  INFO epoch");
    // One microsecond before the epoch has to round down to the previous second: second -1 with
    // fraction 999999. Division that truncates towards zero would give second 0 and a negative
    // fraction.
    EXPECT_EQ(format_line(-1, Level::info, "t", "before", {}, false, false),
              "1969-12-31T23:59:59.999999Z  INFO before");
}

TEST(LineFormat, FieldsFollowTheMessageAndNewlinesAreEscaped) {
    const std::int64_t t = 1700000000000001;
    // Fields keep the order in which they were given and follow the message as name=value, and the
    // fraction keeps its leading zeros.
    EXPECT_EQ(format_line(t, Level::info, "tarnweave::server", "late bundle",
                          {{"seconds", "0.25"}, {"id", "7"}}, true, false),
              "2023-11-14T22:13:20.000001Z  INFO tarnweave::server: late bundle seconds=0.25 id=7");
    // Line breaks in the message and in field values turn into visible escapes, so one event
    // always takes one line and text from outside cannot start a line of its own.
    EXPECT_EQ(format_line(t, Level::warn, "t", "two\nlines\r", {{"v", "a\nb"}}, false, false),
              "2023-11-14T22:13:20.000001Z  WARN two\\nlines\\r v=a\\nb");
}

TEST(LineFormat, ColourWrapsTimeLevelAndTarget) {
    const std::int64_t t = 1700000000123456;
    // Each painted part ends with its own reset, so no colour leaks into the message. The colon
    // belongs to the dimmed target, and the spaces between the parts stay plain.
    EXPECT_EQ(format_line(t, Level::error, "tarnweave", "boom", {}, true, true),
              "\x1b[2m2023-11-14T22:13:20.123456Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mtarnweave:\x1b[0m boom");
    // With fields, the name is italic, the equals sign dim and the value unpainted.
    EXPECT_EQ(
        format_line(t, Level::warn, "tarnweave", "w", {{"k", "v"}}, false, true),
        "\x1b[2m2023-11-14T22:13:20.123456Z\x1b[0m \x1b[33m WARN\x1b[0m w \x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv");
    // For the remaining levels only the colour code and the padded name are looked up; the full
    // layout is already covered by the two cases above.
    EXPECT_NE(format_line(t, Level::info, "t", "m", {}, false, true).find("\x1b[32m INFO"),
              std::string::npos);
    EXPECT_NE(format_line(t, Level::debug, "t", "m", {}, false, true).find("\x1b[34mDEBUG"),
              std::string::npos);
    EXPECT_NE(format_line(t, Level::trace, "t", "m", {}, false, true).find("\x1b[35mTRACE"),
              std::string::npos);
}

// --- No logger installed --------------------------------------------------------

TEST_F(LoggingTest, WithoutALoggerEverythingIsSilentAndChangesAreNoOps) {
    StderrCapture capture;
    for (Level level : {Level::error, Level::warn, Level::info, Level::debug, Level::trace})
        EXPECT_FALSE(enabled(level, "tarnweave"));
    log_error("tarnweave", "must not appear");
    emit(Level::error, "tarnweave", "must not appear either");
    // The comma expression counts how often the message is built. The macro must test the level
    // first, so that a disabled event costs no formatting.
    int evaluated = 0;
    TW_LOG_ERROR("tarnweave", (++evaluated, "nor this"));
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(capture.take(), "");

    // Without a logger these changes report success but have no effect: live_directive stays empty
    // and a later error is still not written.
    EXPECT_TRUE(set_base("trace").ok());
    EXPECT_TRUE(set_verbosity(3).ok());
    EXPECT_TRUE(set_osc_dump(true).ok());
    EXPECT_EQ(live_directive(), std::nullopt);
    log_error("tarnweave", "still nothing");
    EXPECT_EQ(capture.take(), "");

    // A bad directive is still refused with the parser's text.
    auto refused = set_base("loud");
    ASSERT_FALSE(refused.ok());
    // The directive is parsed even though there is no logger to apply it to, so the caller gets
    // the same message in either state.
    EXPECT_EQ(refused.error(), parse_directive("loud").error());
}

// --- Installed logger -------------------------------------------------------------

TEST_F(LoggingTest, DefaultDropsInfoAndWritesWarnWithoutTarget) {
    StderrCapture capture;
    init(0);
    EXPECT_EQ(live_directive(), "warn,tarnweave=warn");
    EXPECT_FALSE(enabled(Level::info, "tarnweave::server"));
    EXPECT_TRUE(enabled(Level::warn, "tarnweave::server"));
    EXPECT_TRUE(enabled(Level::warn, "other"));
    // "other" is matched only by the bare warn, so info is off for it as well.
    EXPECT_FALSE(enabled(Level::info, "other"));

    log_info("tarnweave::server", "dropped");
    log_warn("tarnweave::server", "kept warn");
    log_error("tarnweave", "kept error");
    const auto lines = lines_of(capture.take());
    // Two lines from three events: the info event must leave no trace, not even an empty line.
    ASSERT_EQ(lines.size(), 2u);
    const auto first = split_line(lines[0]);
    ASSERT_TRUE(first) << lines[0];
    EXPECT_EQ(first->level, " WARN");
    EXPECT_EQ(first->rest, "kept warn");
    const auto m = split_line(lines[1]);
    ASSERT_TRUE(m) << lines[1];
    EXPECT_EQ(m->level, "ERROR");
    EXPECT_EQ(m->rest, "kept error");
}

TEST_F(LoggingTest, TargetIsShownFromVerbosityTwo) {
    struct Case {
        int verbosity;
        Level level;
        bool passes;
        std::string rest;  // what follows the level when it passes
    };
    // The verbosity decides two things at once: which levels pass and, from 2 up, whether the
    // target is shown. At -1 even a warning is dropped.
    const std::vector<Case> cases = {
        {1, Level::info, true, "msg"},
        {1, Level::debug, false, ""},
        {2, Level::debug, true, "tarnweave::server::render: msg"},
        {2, Level::trace, false, ""},
        {3, Level::trace, true, "tarnweave::server::render: msg"},
        {-1, Level::warn, false, ""},
        {-1, Level::error, true, "msg"},
    };
    for (const auto& c : cases) {
        // A second init would be ignored, so each row first has to uninstall the logger of the row
        // before.
        reset_for_tests();
        StderrCapture capture;
        init(c.verbosity);
        log(c.level, "tarnweave::server::render", "msg");
        const auto lines = lines_of(capture.take());
        if (!c.passes) {
            EXPECT_TRUE(lines.empty()) << c.verbosity << " " << level_name(c.level);
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.verbosity;
        const auto m = split_line(lines[0]);
        ASSERT_TRUE(m) << lines[0];
        EXPECT_EQ(m->rest, c.rest) << c.verbosity;
    }
}

TEST_F(LoggingTest, FieldsAreWrittenOnTheEventLine) {
    StderrCapture capture;
    init(0);
    log(Level::warn, "tarnweave", "late bundle", {{"seconds", "0.5"}});
    const auto lines = lines_of(capture.take());
    ASSERT_EQ(lines.size(), 1u);
    const auto m = split_line(lines[0]);
    ASSERT_TRUE(m) << lines[0];
    EXPECT_EQ(m->rest, "late bundle seconds=0.5");
}

TEST_F(LoggingTest, ColoursAreOffOnlyWhenNoColorIsSetAndNotEmpty) {
    struct Case {
        const char* no_color;  // nullptr: unset
        bool coloured;
    };
    // Any text that is not empty turns colours off, even "no", while an empty value counts as
    // unset.
    for (const auto& c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"no", false}}) {
        reset_for_tests();
        if (c.no_color == nullptr)
            ::unsetenv("NO_COLOR");
        else
            ::setenv("NO_COLOR", c.no_color, 1);
        StderrCapture capture;
        init(0);
        log_warn("tarnweave", "paint");
        const auto out = capture.take();
        ASSERT_FALSE(out.empty());
        // The capture is a regular file and not a terminal, yet colours appear, so only the
        // variable decides.
        EXPECT_EQ(out.find('\x1b') != std::string::npos, c.coloured) << (c.no_color ? c.no_color : "(unset)");
        if (c.coloured) {
            EXPECT_NE(out.find("\x1b[33m WARN\x1b[0m paint\n"), std::string::npos) << out;
        }
    }
}

TEST_F(LoggingTest, EnvironmentDirectiveReplacesTheVerbosity) {
    ::setenv(kFilterEnvVar, "tarnweave::osc=trace", 1);
    StderrCapture capture;
    init(-1);  // "-q" would otherwise allow only errors
    // The directive from the environment is used as it stands and is not merged with the default
    // for the verbosity.
    EXPECT_EQ(live_directive(), "tarnweave::osc=trace");
    EXPECT_TRUE(enabled(Level::trace, "tarnweave::osc"));
    EXPECT_TRUE(enabled(Level::trace, "tarnweave::osc::tcp"));
    // The replaced directive has no bare level: everything else is off.
    EXPECT_FALSE(enabled(Level::error, "tarnweave::server"));
    EXPECT_FALSE(enabled(Level::error, "other"));
    log_trace("tarnweave::osc", "/synth_new 1000");
    log_error("tarnweave::server", "hidden");
    const auto lines = lines_of(capture.take());
    ASSERT_EQ(lines.size(), 1u);
    const auto m = split_line(lines[0]);
    ASSERT_TRUE(m) << lines[0];
    EXPECT_EQ(m->level, "TRACE");
    EXPECT_EQ(m->rest, "/synth_new 1000");  // -q: no target shown
}

TEST_F(LoggingTest, EmptyOrInvalidUtf8EnvironmentCountsAsUnset) {
    // The byte 0xff never occurs in UTF-8, and 0xc0 0xaf is an overlong form that it forbids. Such
    // values are ignored altogether, so the directive for verbosity 1 applies.
    for (const char* value : {"", "tarnweave=\xff\xfe", "warn,\xc0\xaf"}) {
        reset_for_tests();
        ::setenv(kFilterEnvVar, value, 1);
        init(1);
        EXPECT_EQ(live_directive(), "warn,tarnweave=info");
        EXPECT_TRUE(enabled(Level::info, "tarnweave::node"));
    }
}

TEST_F(LoggingTest, UnparsableEnvironmentLeavesTheProcessWithoutLogging) {
    ::setenv(kFilterEnvVar, "tarnweave=loud", 1);
    StderrCapture capture;
    // Unlike a value that is not UTF-8, readable text that does not parse is not replaced by the
    // verbosity: even with 3 no logger is installed.
    init(3);
    EXPECT_EQ(live_directive(), std::nullopt);
    EXPECT_FALSE(enabled(Level::error, "tarnweave"));
    log_error("tarnweave", "silenced");
    EXPECT_EQ(capture.take(), "");
    // Every later change is a no-op that reports success.
    EXPECT_TRUE(set_verbosity(3).ok());
    EXPECT_TRUE(set_osc_dump(true).ok());
    log_error("tarnweave", "still silenced");
    EXPECT_EQ(capture.take(), "");
    // Nothing was installed, so a later start may still install.
    ::unsetenv(kFilterEnvVar);
    init(0);
    EXPECT_EQ(live_directive(), "warn,tarnweave=warn");
}

TEST_F(LoggingTest, SecondInitIsIgnored) {
    StderrCapture capture;
    init(0);
    // Verbosity 3 would allow trace and also show targets. The unchanged directive and the line
    // without a target show that neither setting was taken over.
    init(3);
    EXPECT_EQ(live_directive(), "warn,tarnweave=warn");
    EXPECT_FALSE(enabled(Level::info, "tarnweave"));
    log_warn("tarnweave", "no target");
    const auto lines = lines_of(capture.take());
    ASSERT_EQ(lines.size(), 1u);
    const auto m = split_line(lines[0]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->rest, "no target");
}

TEST_F(LoggingTest, VerbosityAndOscDumpBuildTheLiveDirective) {
    init(0);
    EXPECT_FALSE(enabled(Level::trace, "tarnweave::osc"));

    // The dump adds one item behind the base directive, and turning it off removes just that item;
    // the base itself is kept.
    ASSERT_TRUE(set_osc_dump(true).ok());
    EXPECT_EQ(live_directive(), "warn,tarnweave=warn,tarnweave::osc=trace");
    EXPECT_TRUE(enabled(Level::trace, "tarnweave::osc"));
    EXPECT_TRUE(enabled(Level::trace, "tarnweave::osc::ws"));
    EXPECT_FALSE(enabled(Level::info, "tarnweave::server"));

    ASSERT_TRUE(set_osc_dump(false).ok());
    EXPECT_EQ(live_directive(), "warn,tarnweave=warn");
    EXPECT_FALSE(enabled(Level::trace, "tarnweave::osc"));

    // A verbosity change replaces the whole base with the default directive for that level.
    ASSERT_TRUE(set_verbosity(3).ok());
    EXPECT_EQ(live_directive(), "warn,tarnweave=trace");
    ASSERT_TRUE(set_osc_dump(true).ok());
    EXPECT_EQ(live_directive(), "warn,tarnweave=trace,tarnweave::osc=trace");
    ASSERT_TRUE(set_osc_dump(false).ok());
    EXPECT_EQ(live_directive(), "warn,tarnweave=trace");
    // The base alone already allows trace here, so turning the dump off does not silence the osc
    // target either.
    EXPECT_TRUE(enabled(Level::trace, "tarnweave::server"));

    // The dump stays on across base changes, and overrides a quieter base item.
    ASSERT_TRUE(set_osc_dump(true).ok());
    ASSERT_TRUE(set_base("error,tarnweave::osc=error").ok());
    // Both items name the same target, and the later one wins. The dump therefore has to come last
    // in order to override the base's error level.
    EXPECT_EQ(live_directive(), "error,tarnweave::osc=error,tarnweave::osc=trace");
    EXPECT_TRUE(enabled(Level::trace, "tarnweave::osc"));
    EXPECT_FALSE(enabled(Level::warn, "tarnweave::server"));

    // The dump switched on earlier survives this change too, since it is held apart from the base.
    ASSERT_TRUE(set_verbosity(-1).ok());
    EXPECT_EQ(live_directive(), "warn,tarnweave=error,tarnweave::osc=trace");
}

TEST_F(LoggingTest, RefusedBaseLeavesTheOldFilter) {
    init(1);
    // The first item is valid and only the second is wrong. The directive is refused as a whole,
    // so the old info level for "tarnweave" stays in force.
    auto refused = set_base("warn,tarnweave=chatty");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(
        refused.error(),
        "invalid filter directive \"tarnweave=chatty\": unknown level \"chatty\" (expected off, error, warn, "
        "info, debug or trace)");
    EXPECT_EQ(live_directive(), "warn,tarnweave=info");
    EXPECT_TRUE(enabled(Level::info, "tarnweave"));
    EXPECT_FALSE(enabled(Level::debug, "tarnweave"));
}

TEST_F(LoggingTest, CallSiteCacheFollowsFilterChanges) {
    StderrCapture capture;
    init(0);
    int evaluated = 0;
    // Every call of this lambda runs the same macro expansion, so all of them share one call site
    // and whatever it remembers about being enabled.
    auto site = [&] { TW_LOG_INFO("tarnweave::server", (++evaluated, "from the site")); };

    site();
    site();
    EXPECT_EQ(evaluated, 0);
    // The site was found disabled twice before this; it must look again after the change, or the
    // event would stay lost.
    ASSERT_TRUE(set_verbosity(1).ok());
    site();
    EXPECT_EQ(evaluated, 1);
    // The item for tarnweave::server allows only errors, so the info event is dropped and the
    // count stays at 1.
    ASSERT_TRUE(set_base("warn,tarnweave::server=error").ok());
    site();
    EXPECT_EQ(evaluated, 1);
    ASSERT_TRUE(set_base("tarnweave::server=debug").ok());
    site();
    site();
    // One event passed at verbosity 1 and two more under the debug item, which makes the three
    // lines checked below.
    EXPECT_EQ(evaluated, 3);

    const auto lines = lines_of(capture.take());
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        const auto m = split_line(line);
        ASSERT_TRUE(m) << line;
        EXPECT_EQ(m->level, " INFO");
        EXPECT_EQ(m->rest, "from the site");
    }

    // A reset uninstalls the logger; the site must notice without a new event.
    reset_for_tests();
    // The site's last decision was "enabled". If it were reused after the reset, the message would
    // be built once more and the count would be 4.
    site();
    EXPECT_EQ(evaluated, 3);
    EXPECT_EQ(capture.take(), "");
}

TEST_F(LoggingTest, ConcurrentEventsStayWholeLinesWhileTheFilterChanges) {
    StderrCapture capture;
    // Verbosity 2 lets debug events pass and shows targets, both of which the line checks at the
    // end rely on.
    init(2);
    constexpr int kThreads = 4;
    constexpr int kEvents = 500;
    const std::string payload(600, 'x');  // longer than one atomic pipe write
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes and ends while
        // the threads run; the payload outlives them, since they are joined in this function.
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < kEvents; ++i) {
                TW_LOG_WARN("tarnweave::server", "t" + std::to_string(t) + " " + payload);
                log_debug("tarnweave::osc", "debug");  // passes at every filter used below
            }
        });
    }
    // Switches the dump on and off while the threads log, so that filter swaps and level checks
    // overlap.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(set_osc_dump(i % 2 == 0).ok());
    // The capture may only be read once all writers have finished; otherwise the line count would
    // depend on timing.
    for (auto& th : threads) th.join();

    const auto lines = lines_of(capture.take());
    // Each round writes one warning and one debug line: 2 x 4 x 500 = 4000. Fewer lines mean lost
    // events, and a different count can also come from lines that ran into each other.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kThreads * kEvents));
    int warns = 0;
    for (const auto& line : lines) {
        const auto m = split_line(line);
        // A line torn by another thread's output would usually break the time stamp or level that
        // split_line checks.
        ASSERT_TRUE(m) << line.substr(0, 80);
        if (m->level == " WARN") {
            ++warns;
            const std::string rest = m->rest;
            ASSERT_TRUE(rest.starts_with("tarnweave::server: t")) << rest.substr(0, 40);
            // Together with the check of the beginning, this shows that the 600-character payload
            // arrived complete and that nothing was attached behind it.
            ASSERT_TRUE(rest.ends_with(" " + payload));
        } else {
            EXPECT_EQ(m->level, "DEBUG");
            EXPECT_EQ(m->rest, "tarnweave::osc: debug");
        }
    }
    // With 4000 lines in all, 2000 warnings leave exactly 2000 debug lines, so neither kind makes
    // up for losses of the other.
    EXPECT_EQ(warns, kThreads * kEvents);
}

}  // namespace
}  // namespace tarnweave::logging
