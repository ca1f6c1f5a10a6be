// The `tarnweave` program as a user runs it: the real binary in a child
// process, its standard output, its log on standard error and its exit
// status. Scores are written with the OSC encoder (or with score_tool) into a
// temporary directory per test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/osc.hpp"
#include "src/main/cli.hpp"

extern char** environ;

namespace tarnweave {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The child's environment: ours without the variables that change what the
// program logs, plus NO_COLOR so that log lines are plain text.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv(*e);
        if (kv.rfind("TARNWEAVE_LOG=", 0) == 0 || kv.rfind("NO_COLOR=", 0) == 0) continue;
        // No audio stack for the child unless a test gives it one.
        if (kv.rfind("XDG_RUNTIME_DIR=", 0) == 0 || kv.rfind("PIPEWIRE_", 0) == 0 ||
            kv.rfind("TARNWEAVE_AUDIO_HOST=", 0) == 0)
            continue;
        env.push_back(kv);
    }
    env.emplace_back("NO_COLOR=1");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Standard output goes to a file, or with `pipe_stdout` to a pipe that is
// read to its end.
Outcome run_program(const std::string& program, const std::vector<std::string>& args, const fs::path& dir,
                    const std::vector<std::string>& extra_env = {}, bool pipe_stdout = false) {
    const fs::path out_path = dir / "stdout.txt";
    const fs::path err_path = dir / "stderr.txt";
    int out_pipe[2] = {-1, -1};
    if (pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (pipe_stdout)
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(extra_env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    Outcome run;
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_stdout) ::close(out_pipe[1]);
    if (rc != 0) {
        if (pipe_stdout) ::close(out_pipe[0]);
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        return run;
    }
    if (pipe_stdout) {
        char chunk[65536];
        for (ssize_t n; (n = ::read(out_pipe[0], chunk, sizeof chunk)) != 0;) {
            if (n > 0)
                run.out.append(chunk, static_cast<std::size_t>(n));
            else if (errno != EINTR)
                break;
        }
        ::close(out_pipe[0]);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
    }
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    if (!pipe_stdout) run.out = read_all(out_path);
    run.err = read_all(err_path);
    return run;
}

// The log writes a message's line feeds as the two characters '\' 'n'.
std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out;
}

const std::regex& log_stamp() {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR )");
    return stamp;
}

// Exactly one ERROR line on standard error holding `message`, the target
// printed only when asked for. A command-line mistake ("{message}\n{usage}")
// is its message on the ERROR line, then the usage text as plain lines.
// Log lines of lower levels (asked for with -v) may come first.
void expect_one_error_line(const Outcome& run, std::string_view message, bool with_target = false) {
    std::string err = run.err;
    static const std::regex other_level(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  ?(INFO|DEBUG|TRACE) [^\n]*\n)");
    for (std::smatch m; std::regex_search(err, m, other_level);) err = m.suffix();
    ASSERT_TRUE(std::regex_search(err, log_stamp())) << run.err;
    const std::string body = err.substr(err.find(" ERROR ") + 7);
    const std::string prefix = with_target ? "tarnweave: " : "";
    const std::string usage = "\n" + std::string(cli::usage_text());
    if (message.ends_with(usage)) {
        const std::string_view head = message.substr(0, message.size() - usage.size());
        EXPECT_EQ(body, prefix + escaped(head) + usage + "\n");
    } else {
        EXPECT_EQ(body, prefix + escaped(message) + "\n");
    }
}

std::vector<std::uint8_t> record(const osc::Packet& packet) {
    const auto bytes = osc::encode_packet(packet);
    const auto n = static_cast<std::uint32_t>(bytes.size());
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

osc::Bundle bundle_at(std::uint32_t seconds, std::uint32_t fraction, std::vector<osc::Message> messages) {
    osc::Bundle b;
    b.time = osc::TimeTag{seconds, fraction};
    for (auto& m : messages) b.elements.emplace_back(std::move(m));
    return b;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A score of the given bundles, in order.
void write_score(const fs::path& path, const std::vector<osc::Bundle>& bundles) {
    std::vector<std::uint8_t> bytes;
    for (const auto& b : bundles) {
        const auto r = record(osc::Packet{b});
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    write_file(path, bytes);
}

constexpr std::uint32_t kHalf = 0x80000000u;  // 0.5 s as a time-tag fraction

osc::Message default_note(std::int32_t id, float freq) {
    return {"/synth_new",
            {std::string("default"), id, std::int32_t{1}, std::int32_t{0}, std::string("freq"), freq}};
}

// What the WAV header says and the samples it holds.
struct Wav {
    unsigned channels = 0;
    unsigned bits = 0;
    std::uint32_t rate = 0;
    std::uint64_t data_bytes = 0;
    std::vector<float> floats;  // for 32-bit float files
    [[nodiscard]] std::uint64_t frames() const { return data_bytes / (channels * (bits / 8)); }
};

std::uint32_t le32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

Wav read_wav(const fs::path& path) {
    Wav wav;
    const std::string bytes = read_all(path);
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        ADD_FAILURE() << path << " is not a WAV file";
        return wav;
    }
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        const std::uint32_t size = le32(bytes, at + 4);
        if (id == "fmt ") {
            wav.channels =
                static_cast<unsigned char>(bytes[at + 10]) | static_cast<unsigned char>(bytes[at + 11]) << 8;
            wav.rate = le32(bytes, at + 12);
            wav.bits = static_cast<unsigned char>(bytes[at + 22]) | static_cast<unsigned char>(bytes[at + 23])
                                                                        << 8;
        } else if (id == "data") {
            wav.data_bytes = size;
            if (wav.bits == 32 && at + 8 + size <= bytes.size()) {
                wav.floats.resize(size / 4);
                std::memcpy(wav.floats.data(), bytes.data() + at + 8, size);
            }
        }
        at += 8 + size + (size & 1);
    }
    return wav;
}

class TarnweaveProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tarnweave-main-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    Outcome tarnweave(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
        return run_program(TW_TARNWEAVE_BIN, args, dir_, extra_env);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // One note of "default" from time 0, then an empty bundle closing the
    // score at 0.5 s: 2 events.
    std::string note_score() {
        const std::string p = path("note.score");
        write_score(p, {bundle_at(0, 0, {default_note(1000, 440.0f)}), bundle_at(0, kHalf, {})});
        return p;
    }

    // Two empty bundles, the last at 0.5 s: renders silence.
    std::string silent_score() {
        const std::string p = path("silent.score");
        write_score(p, {bundle_at(0, 1, {}), bundle_at(0, kHalf, {})});
        return p;
    }

    fs::path dir_;
};

// ---------------------------------------------------------------------------
// Help and mode dispatch

TEST_F(TarnweaveProgram, HelpPrintsTheUsageAndExitsZero) {
    const std::vector<std::vector<std::string>> cases = {
        {"-h"}, {"--help"}, {"--help", "--no-such-flag"}, {"-v", "--help"}, {"-q", "-h", "--nrt"}};
    for (const auto& args : cases) {
        Outcome r = tarnweave(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, std::string(cli::usage_text()) + "\n") << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
}

TEST_F(TarnweaveProgram, RealTimeServerNeedsAnAudioDevice) {
    if (fs::exists("/dev/snd")) GTEST_SKIP() << "a sound card may answer here";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"-vv"}, {"--no-persist"}}) {
        Outcome r = tarnweave(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        expect_one_error_line(r, "no output device available",
                              /*with_target=*/args.size() == 1 && args[0] == "-vv");
    }
    // Forcing either device layer finds nothing either; an unknown layer is named.
    const std::vector<std::pair<std::string, std::string>> hosts = {
        {"pipewire", "no output device available"},
        {"alsa", "no output device available"},
        {"oss", "unknown audio host \"oss\" in TARNWEAVE_AUDIO_HOST (expected \"pipewire\" or \"alsa\")"},
    };
    for (const auto& [host, message] : hosts) {
        Outcome r = tarnweave({"--no-persist"}, {"TARNWEAVE_AUDIO_HOST=" + host});
        EXPECT_EQ(r.status, 1) << host;
        expect_one_error_line(r, message);
    }
    // Anything else than "--nrt" or a help flag first is the real-time command line.
    for (const std::string& arg : {std::string("--help"), std::string("score.osc")}) {
        Outcome r = tarnweave({"--workers", "2", arg});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("unknown argument: " + arg), std::string::npos) << r.err;
    }
}

// Tap counts and lengths the segment's layout cannot describe (a count past
// its 32-bit header fields, or a total that would wrap) are refused before
// anything starts, in memory and in a "--shm" file alike.
TEST_F(TarnweaveProgram, TapSizesPastTheSegmentLayoutAreRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {"--tap-frames", "9223372036854775808"},
        {"--tap-frames", "4294967296"},
        {"--taps", "288230376151711744", "--tap-frames", "64"},
        {"--taps", "4294967296"},
        {"--shm", path("segment"), "--tap-frames", "1152921504606846976"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> all{"--no-persist"};
        all.insert(all.end(), args.begin(), args.end());
        Outcome r = tarnweave(all);
        EXPECT_EQ(r.status, 1) << args.at(1);
        EXPECT_NE(r.err.find("is past what its layout can hold"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(path("segment"))) << "no file is made for a refused segment";
}

// A mistyped flag: one ERROR line naming it, then the usage as the lines a
// reader sees with --help, none of them stamped or escaped. A line feed inside
// the offending argument stays escaped on the log line.
TEST_F(TarnweaveProgram, CommandLineMistakesPrintTheUsageAsPlainLines) {
    const std::string usage(cli::usage_text());
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--wokers", "2"}, "unknown argument: --wokers"},
        {{"--no-persist", "--pin"}, "--pin needs a value"},
        {{"--nrt", "score"}, "expected a score file and an output file"},
        {{"--sample-rate", "48000", "bad\nflag"}, "unknown argument: bad\\nflag"},
    };
    for (const auto& [args, line] : cases) {
        SCOPED_TRACE(line);
        Outcome r = tarnweave(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        ASSERT_TRUE(std::regex_search(r.err, log_stamp())) << r.err;
        const std::size_t first_end = r.err.find('\n');
        ASSERT_NE(first_end, std::string::npos);
        EXPECT_TRUE(r.err.substr(0, first_end).ends_with(" ERROR " + line)) << r.err.substr(0, first_end);
        EXPECT_EQ(r.err.substr(first_end + 1), usage + "\n");
    }
}

// ---------------------------------------------------------------------------
// Offline command-line errors

struct ErrorCase {
    std::vector<std::string> args;
    std::string message;
};

TEST_F(TarnweaveProgram, OfflineCommandLineErrors) {
    const std::string usage = "\n" + std::string(cli::usage_text());
    const std::string positionals = "expected a score file and an output file" + usage;
    const std::vector<ErrorCase> cases = {
        {{"--nrt"}, positionals},
        {{"--nrt", "a.score"}, positionals},
        {{"--nrt", "a.score", "b.wav", "c.wav"}, positionals},
        {{"--nrt", "a.score", "--stats", "--help"}, "a.score: No such file or directory"},
        {{"--nrt", "a.score", "b.wav", "--rate"}, "--rate needs a value" + usage},
        {{"--nrt", "a.score", "b.wav", "--channels"}, "--channels needs a value" + usage},
        {{"--nrt", "a.score", "b.wav", "--seed"}, "--seed needs a value" + usage},
        {{"--nrt", "a.score", "b.wav", "--format"}, "--format needs a value" + usage},
        {{"--nrt", "a.score", "b.wav", "--workers"}, "--workers needs a value" + usage},
        // The verbosity flag is gone before the walk, so --rate has no value.
        {{"--nrt", "a.score", "b.wav", "--rate", "-v"}, "--rate needs a value" + usage},
        // A value flag takes the next argument whatever it looks like; value
        // errors come before the positional count is checked.
        {{"--nrt", "--rate", "--stats"}, "--rate: invalid float literal"},
        {{"--nrt", "--rate", ""}, "--rate: cannot parse float from empty string"},
        {{"--nrt", "--rate", "48k"}, "--rate: invalid float literal"},
        {{"--nrt", "--rate", "0x10"}, "--rate: invalid float literal"},
        {{"--nrt", "--channels", ""}, "--channels: cannot parse integer from empty string"},
        {{"--nrt", "--channels", "-2"}, "--channels: invalid digit found in string"},
        {{"--nrt", "--channels", "2.0"}, "--channels: invalid digit found in string"},
        {{"--nrt", "--channels", "99999999999999999999"},
         "--channels: number too large to fit in target type"},
        {{"--nrt", "--seed", "18446744073709551616"}, "--seed: number too large to fit in target type"},
        {{"--nrt", "--seed", "0x1"}, "--seed: invalid digit found in string"},
        {{"--nrt", "--workers", "+"}, "--workers: invalid digit found in string"},
        {{"--nrt", "--workers", ""}, "--workers: cannot parse integer from empty string"},
        {{"--nrt", "--workers", "1.5"}, "--workers: invalid digit found in string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, c.message.find('\n')));
        Outcome r = tarnweave(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        expect_one_error_line(r, c.message);
    }
}

TEST_F(TarnweaveProgram, ScoreFileErrorsNameThePath) {
    const std::string missing = path("missing.score");
    Outcome r = tarnweave({"--nrt", missing, path("out.wav")});
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r, missing + ": No such file or directory");

    const std::string stray = path("stray.score");
    write_file(stray, {0, 0, 0});
    r = tarnweave({"--nrt", stray, path("out.wav")});
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r, stray + ": truncated score: 3 stray bytes after packet 0");
    EXPECT_FALSE(fs::exists(path("out.wav")));
}

// A score is read only from a regular file, and at most 1 GiB of it: a FIFO
// (whose open would wait for a writer), a device that never ends, a file of
// /proc and a file past the ceiling are refused at once, by name. The
// program runs under an address-space limit and a time limit, so that a
// build that reads such a file whole ends rather than filling the machine.
TEST_F(TarnweaveProgram, ScoresAreReadOnlyFromRegularFilesUpToACeiling) {
    const std::string fifo = path("score.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = path("huge.score");
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, (off_t{1} << 30) + 1), 0);  // sparse: costs no disk
        ::close(fd);
    }
    const std::string out = path("out.wav");
    const std::vector<ErrorCase> cases = {
        {{"/dev/zero"}, "/dev/zero: not a regular file"},
        {{fifo}, fifo + ": not a regular file"},
        {{"/proc/self/status"},
         "/proc/self/status: not a regular file: it is on a kernel pseudo file system"},
        {{huge}, huge + ": larger than 1073741824 bytes"},
    };
#if defined(__SANITIZE_ADDRESS__)
    const std::string limits = "exec timeout -s KILL 120 \"$0\" \"$@\"";
#else
    const std::string limits = "ulimit -v 2097152 && exec timeout -s KILL 120 \"$0\" \"$@\"";
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Outcome r =
            run_program("/bin/sh", {"-c", limits, TW_TARNWEAVE_BIN, "--nrt", c.args.at(0), out}, dir_);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        expect_one_error_line(r, c.message);
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(TarnweaveProgram, RenderErrorsLeaveNoFileBehindTheChecks) {
    const std::string score = note_score();
    const std::string out = path("out.wav");
    const std::string empty_render =
        "empty render: a score ends at its last bundle's time \xE2\x80\x94 close it with a final bundle "
        "(e.g. an "
        "/node_free) at the total duration";
    const std::string empty = path("empty.score");
    write_file(empty, {});
    const std::string at_zero = path("zero.score");
    write_score(at_zero, {bundle_at(0, 0, {default_note(1000, 440.0f)})});
    const std::string last_tag = path("last.score");
    write_score(last_tag, {bundle_at(0, 0, {default_note(1000, 440.0f)}), bundle_at(0xFFFFFFFFu, 0, {})});
    const std::string a_day = path("day.score");
    write_score(a_day, {bundle_at(86400, 0, {})});
    // 2147483.630 s at 1000 Hz: 2147483630 frames.
    const std::string past_int16 = path("int16.score");
    write_score(past_int16, {bundle_at(2147483, 0xA147AE15u, {})});

    const std::vector<ErrorCase> cases = {
        {{"--nrt", score, out, "--format", "wav"}, "unsupported sample format \"wav\""},
        {{"--nrt", score, out, "--format", "Float"}, "unsupported sample format \"Float\""},
        {{"--nrt", score, out, "--channels", "0"}, "channels must be 1-128"},
        {{"--nrt", score, out, "--channels", "129"}, "channels must be 1-128"},
        // Too big for the renderer's field: saturated, never wrapped to a valid count.
        {{"--nrt", score, out, "--channels", "4294967298"}, "channels must be 1-128"},
        {{"--nrt", score, out, "--rate", "0"}, "sample rate must be positive"},
        {{"--nrt", score, out, "--rate", "-48000"}, "sample rate must be positive"},
        {{"--nrt", score, out, "--rate", "NaN"}, "sample rate must be positive"},
        {{"--nrt", score, out, "--rate", "inf"}, "sample rate must be positive"},
        // Past the top rate of audio hardware: a score second would be more
        // frames than a WAV file holds.
        {{"--nrt", score, out, "--rate", "1e12"}, "sample rate must be at most 768000 Hz"},
        {{"--nrt", score, out, "--rate", "768000.5"}, "sample rate must be at most 768000 Hz"},
        {{"--nrt", score, out, "--rate", "0.5"}, "sample rate must be at least 1 Hz"},
        {{"--nrt", empty, out}, empty_render},
        {{"--nrt", at_zero, out}, empty_render},
        // Longer than a WAV file's 32-bit sizes hold: refused before the
        // file exists, not after 4 GiB of it.
        {{"--nrt", last_tag, out},
         "render too large for a WAV file: 206158430160000 frames of 2 channel(s) pass the ceiling of "
         "1073741808 samples (4 GiB)"},
        {{"--nrt", a_day, out, "--format", "int16"},
         "render too large for a WAV file: 4147200000 frames of 2 channel(s) pass the ceiling of "
         "2147483628 samples (4 GiB)"},
        // One frame past the ceiling of a mono int16 file.
        {{"--nrt", past_int16, out, "--format", "int16", "--channels", "1", "--rate", "1000"},
         "render too large for a WAV file: 2147483630 frames of 1 channel(s) pass the ceiling of "
         "2147483629 samples (4 GiB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Outcome r = tarnweave(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        expect_one_error_line(r, c.message);
        EXPECT_FALSE(fs::exists(out));
    }

    const std::string nowhere = path("no-such-dir/out.wav");
    Outcome r = tarnweave({"--nrt", score, nowhere});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(" ERROR " + nowhere + ": "), std::string::npos) << r.err;
}

// A render that fails after its checks leaves the file finalized with the
// frames rendered before the failure: a shorter WAV file whose header counts
// what it holds.
TEST_F(TarnweaveProgram, AFailedRenderLeavesTheFramesBeforeItsError) {
    std::vector<osc::Bundle> bundles = {bundle_at(0, 0, {default_note(1000, 440.0f)})};
    // One bundle more at 0.5 s than the engine's command ring holds for one block.
    for (int i = 0; i < 1025; ++i)
        bundles.push_back(bundle_at(0, kHalf, {{"/node_run", {std::int32_t{1000}, std::int32_t{1}}}}));
    bundles.push_back(bundle_at(1, 0, {}));
    const std::string score = path("dense.score");
    write_score(score, bundles);
    const std::string out = path("dense.wav");
    Outcome r = tarnweave({"--nrt", score, out, "--seed", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    expect_one_error_line(r, "score event at 0.500000s: command FIFO full (too many bundles inside one block)");
    const Wav wav = read_wav(out);
    EXPECT_EQ(wav.frames(), 24000u);
    EXPECT_EQ(fs::file_size(out), 68 + wav.data_bytes);
    ASSERT_EQ(wav.floats.size(), 48000u);
    EXPECT_NE(wav.floats[2 * 23999], 0.0f);  // the note sounds to the end of what was written
}

// The output may be a regular file, a pipe (also by a name such as
// /dev/stdout or /proc/self/fd/1) or a terminal; any other device and a
// file of /proc are refused before anything is rendered or written.
TEST_F(TarnweaveProgram, OutputsAreFilesPipesAndTerminalsOnly) {
    const std::string score = silent_score();  // 24000 frames of 2 float channels
    const std::size_t wav_bytes = 68 + 24000 * 2 * 4;
    const std::string refused_device = ": not a regular file, a pipe or a terminal";
    struct Case {
        std::string out;
        std::string error;  // empty: written
    };
    const std::vector<Case> cases = {
        {"/dev/stdout", ""},
        {"/proc/self/fd/1", ""},
        {path("plain.wav"), ""},
        {"/dev/null", "/dev/null" + refused_device},
        {"/dev/zero", "/dev/zero" + refused_device},
        {"/proc/self/comm", "/proc/self/comm: not a regular file: it is on a kernel pseudo file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        Outcome r = run_program(TW_TARNWEAVE_BIN, {"--nrt", score, c.out, "--seed", "3"}, dir_, {}, true);
        const std::string line =
            "rendered 2 events into " + c.out + ": 24000 frames (0.500 s) at 48000 Hz, 2 channel(s), float, seed 3\n";
        if (!c.error.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            expect_one_error_line(r, c.error);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        if (c.out.starts_with("/dev") || c.out.starts_with("/proc")) {
            // The file went down the pipe, the report line after it.
            ASSERT_EQ(r.out.size(), wav_bytes + line.size());
            EXPECT_EQ(r.out.substr(0, 4), "RIFF");
            // A pipe is never rewritten: the header says the render's length from the start.
            EXPECT_EQ(le32(r.out, 64), 24000u * 2 * 4);
            EXPECT_EQ(r.out.substr(wav_bytes), line);
        } else {
            EXPECT_EQ(r.out, line);
            EXPECT_EQ(read_wav(c.out).frames(), 24000u);
        }
    }
}

// Standard output sent to a file and named as the output: the file is the
// WAV alone, whole from its header, and the report line goes to standard
// error (printed to standard output, whose offset is still at the start, it
// would overwrite the header).
TEST_F(TarnweaveProgram, StandardOutputAsAFileKeepsTheWavWhole) {
    const std::string score = silent_score();
    for (const std::string out : {"/dev/stdout", "/proc/self/fd/1"}) {
        SCOPED_TRACE(out);
        Outcome r = run_program(TW_TARNWEAVE_BIN, {"--nrt", score, out, "--seed", "3"}, dir_);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err,
                  "rendered 2 events into " + out + ": 24000 frames (0.500 s) at 48000 Hz, 2 channel(s), float, seed 3\n");
        EXPECT_EQ(r.out.size(), 68u + 24000 * 2 * 4);
        const Wav wav = read_wav(dir_ / "stdout.txt");
        EXPECT_EQ(wav.frames(), 24000u);
        EXPECT_EQ(wav.channels, 2u);
    }
}

// ---------------------------------------------------------------------------
// Successful renders

TEST_F(TarnweaveProgram, SummaryLineAndFile) {
    const std::string score = note_score();
    const std::string out = path("note.wav");
    Outcome r = tarnweave({"--nrt", score, out, "--seed", "42"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "rendered 2 events into " + out +
                         ": 24000 frames (0.500 s) at 48000 Hz, 2 channel(s), float, seed 42\n");
    const Wav wav = read_wav(out);
    EXPECT_EQ(wav.channels, 2u);
    EXPECT_EQ(wav.bits, 32u);
    EXPECT_EQ(wav.rate, 48000u);
    EXPECT_EQ(wav.frames(), 24000u);
}

TEST_F(TarnweaveProgram, SummaryLineShowsTheRateAndFormatAsGiven) {
    const std::string score = note_score();
    // The output path is printed as given, relative or not.
    const std::string out = path("odd.wav");
    Outcome r = tarnweave({"--nrt", score, out, "--rate", "44100.5", "--channels", "+1", "--format", "int16",
                           "--seed", "+7", "--workers", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    // round(0.5 × 44100.5) = 22050 frames.
    EXPECT_EQ(r.out, "rendered 2 events into " + out +
                         ": 22050 frames (0.500 s) at 44100.5 Hz, 1 channel(s), int16, seed 7\n");
    const Wav wav = read_wav(out);
    EXPECT_EQ(wav.channels, 1u);
    EXPECT_EQ(wav.bits, 16u);
    EXPECT_EQ(wav.rate, 44100u);
    EXPECT_EQ(wav.frames(), 22050u);

    r = tarnweave(
        {"--nrt", score, out, "--rate", "4.41e4", "--format", "float32", "--seed", "0", "--format", "int24"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "rendered 2 events into " + out +
                         ": 22050 frames (0.500 s) at 44100 Hz, 2 channel(s), int24, seed 0\n");
    EXPECT_EQ(read_wav(out).bits, 24u);
    EXPECT_EQ(read_wav(out).frames(), 22050u);
}

TEST_F(TarnweaveProgram, StatsLineOfSilence) {
    Outcome r =
        tarnweave({"--nrt", silent_score(), path("silent.wav"), "--stats", "--seed", "5", "--channels", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\"frames\":24000,\"events\":2,\"channels\":3,\"sampleRate\":48000,\"seed\":5,"
              "\"peak\":[0,0,0],\"rms\":[0,0,0]}\n");
}

// The statistics describe the float samples as written: peak and RMS per
// channel recomputed from the file give the line byte for byte.
TEST_F(TarnweaveProgram, StatsLineMatchesTheRenderedSamples) {
    const std::string out = path("note.wav");
    Outcome r = tarnweave({"--stats", "--nrt", note_score(), out, "--seed", "9"});
    // "--stats" before "--nrt" is not the offline branch.
    EXPECT_EQ(r.status, 1);

    r = tarnweave({"--nrt", "--stats", note_score(), out, "--seed", "9", "--rate", "32000"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Wav wav = read_wav(out);
    ASSERT_EQ(wav.channels, 2u);
    ASSERT_EQ(wav.frames(), 16000u);
    std::string peaks;
    std::string rmses;
    for (unsigned c = 0; c < wav.channels; ++c) {
        float peak = 0.0f;
        double sum = 0.0;
        for (std::size_t i = c; i < wav.floats.size(); i += wav.channels) {
            peak = std::max(peak, std::fabs(wav.floats[i]));
            sum += static_cast<double>(wav.floats[i]) * static_cast<double>(wav.floats[i]);
        }
        const auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(wav.frames())));
        EXPECT_GT(peak, 0.05f);
        peaks += (c ? "," : "") + fmt::plain(static_cast<double>(peak));
        rmses += (c ? "," : "") + fmt::plain(static_cast<double>(rms));
    }
    EXPECT_EQ(r.out,
              "{\"frames\":16000,\"events\":2,\"channels\":2,\"sampleRate\":32000,\"seed\":9,\"peak\":[" +
                  peaks + "],\"rms\":[" + rmses + "]}\n");
}

TEST_F(TarnweaveProgram, VerbosityFlagsAreTakenOutAnywhere) {
    const std::string out = path("v.wav");
    Outcome r = tarnweave(
        {"-v", "--nrt", "-q", note_score(), "--seed", "-vvv", "3", out, "--verbose", "--quiet", "-vv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "rendered 2 events into " + out +
                         ": 24000 frames (0.500 s) at 48000 Hz, 2 channel(s), float, seed 3\n");
}

TEST_F(TarnweaveProgram, VerbosityDecidesWhetherTheTargetIsShown) {
    const std::string text = "expected a score file and an output file\n" + std::string(cli::usage_text());
    Outcome r = tarnweave({"--nrt", "-vv"});
    expect_one_error_line(r, text, /*with_target=*/true);
    r = tarnweave({"-q", "-q", "--nrt"});  // errors still pass below zero
    expect_one_error_line(r, text, /*with_target=*/false);

    // The sum wraps as 8 bits: 127 is very verbose, 128 is -128 (errors only).
    std::vector<std::string> args(42, "-vvv");
    args.push_back("--nrt");
    args.push_back("-v");
    r = tarnweave(args);
    expect_one_error_line(r, text, /*with_target=*/true);
    args.push_back("-v");
    r = tarnweave(args);
    expect_one_error_line(r, text, /*with_target=*/false);
}

// ---------------------------------------------------------------------------
// score_tool and the demo score

TEST_F(TarnweaveProgram, ScoreToolGroupsLinesByTimeAndReadsEveryArgumentKind) {
    {
        std::ofstream def(path("def.json"));
        def << "{\"name\": \"x\"}";
        std::ofstream text(path("t.score.txt"));
        text << "# a comment line\n"
                "0.5 /node_set 1000 \"amp\" 0.25   # trailing comment\n"
                "\n"
                "0   /def_send \"synth\" @file:def.json\n"
                "0.5 /no_such_command -7 +3 1e3 \"a \\\"q\\\" # b\" @blob:def.json\n"
                "1.25\n";
    }
    Outcome r = run_program(TW_SCORE_TOOL_BIN, {path("t.score.txt"), path("t.score")}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string bytes = read_all(path("t.score"));
    std::vector<osc::Bundle> bundles;
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
        const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
                                static_cast<unsigned char>(bytes[at + 3]);
        ASSERT_LE(at + 4 + n, bytes.size());
        auto packet = osc::decode_packet(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at + 4, n));
        ASSERT_TRUE(packet.ok()) << packet.error();
        ASSERT_TRUE(std::holds_alternative<osc::Bundle>(*packet));
        bundles.push_back(std::get<osc::Bundle>(*packet));
        at += 4 + n;
    }
    ASSERT_EQ(bundles.size(), 3u);
    EXPECT_EQ(bundles[0].time, (osc::TimeTag{0, 0}));
    EXPECT_EQ(bundles[1].time, (osc::TimeTag{0, kHalf}));
    EXPECT_EQ(bundles[2].time, (osc::TimeTag{1, 0x40000000u}));
    ASSERT_EQ(bundles[0].elements.size(), 1u);
    EXPECT_EQ(std::get<osc::Message>(bundles[0].elements[0]),
              (osc::Message{"/def_send", {std::string("synth"), std::string("{\"name\": \"x\"}")}}));
    ASSERT_EQ(bundles[1].elements.size(), 2u);
    EXPECT_EQ(std::get<osc::Message>(bundles[1].elements[0]),
              (osc::Message{"/node_set", {std::int32_t{1000}, std::string("amp"), 0.25f}}));
    const std::string json = "{\"name\": \"x\"}";
    EXPECT_EQ(std::get<osc::Message>(bundles[1].elements[1]),
              (osc::Message{"/no_such_command",
                            {std::int32_t{-7}, std::int32_t{3}, 1000.0f, std::string("a \"q\" # b"),
                             osc::Blob{std::vector<std::uint8_t>(json.begin(), json.end())}}}));
    EXPECT_TRUE(bundles[2].elements.empty());
}

TEST_F(TarnweaveProgram, ScoreToolReportsTheLineOfAMistake) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"0 /node_set 1\nx /node_free\n", ":2: expected a time in seconds, found x"},
        {"-1 /node_set\n", ":1: expected a time in seconds, found -1"},
        {"0 a\n", ":1: expected an OSC address, found a"},
        {"0 /node_set word\n", ":1: cannot read argument word (strings need double quotes)"},
        {"0 /node_set \"open\n", ":1: unterminated string"},
        {"0 /node_set 3000000000\n", ":1: integer out of the 32-bit range: 3000000000"},
        {"\n\n0 /def_send @file:missing.json\n", ":3: cannot read "},
    };
    for (const auto& c : cases) {
        {
            std::ofstream text(path("bad.txt"));
            text << c.text;
        }
        Outcome r = run_program(TW_SCORE_TOOL_BIN, {path("bad.txt"), path("bad.score")}, dir_);
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_NE(r.err.find("score_tool: " + path("bad.txt") + c.error), std::string::npos) << r.err;
    }
}

// The demo's wavetable voice plays what "/buffer_gen" wrote: a one-cycle
// sine table at full scale, scaled by amp 0.5 and the centre pan gain
// cos(pi/4); without the fill the buffer holds zeros and the voice is silent.
TEST_F(TarnweaveProgram, DemoWavetableVoicePlaysTheFilledBuffer) {
    const std::string voice = std::string(TW_EXAMPLES_DIR) + "/wavetable_voice.json";
    for (bool filled : {true, false}) {
        {
            std::ofstream text(path("wt.txt"));
            text << "0 /def_send \"synth\" @file:" << voice << "\n"
                 << "0 /buffer_alloc 0 2048 1\n"
                 << (filled ? "0 /buffer_gen 0 \"sine1\" 7 1.0\n" : "")
                 << "0 /synth_new \"wavetable\" 1000 1 0 \"freq\" 375.0 \"amp\" 0.5\n"
                 << "0.5\n";
        }
        Outcome tool = run_program(TW_SCORE_TOOL_BIN, {path("wt.txt"), path("wt.score")}, dir_);
        ASSERT_EQ(tool.status, 0) << tool.err;
        Outcome r = tarnweave({"--nrt", path("wt.score"), path("wt.wav"), "--seed", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Wav wav = read_wav(path("wt.wav"));
        ASSERT_EQ(wav.frames(), 24000u);
        float peak = 0.0f;
        for (float x : wav.floats) peak = std::max(peak, std::fabs(x));
        if (filled) {
            EXPECT_NEAR(peak, 0.5 * std::cos(M_PI / 4), 0.002);
        } else {
            EXPECT_EQ(peak, 0.0f);
        }
    }
}

TEST_F(TarnweaveProgram, DemoScoreRenders) {
    const std::string score = path("demo.score");
    Outcome tool =
        run_program(TW_SCORE_TOOL_BIN, {std::string(TW_EXAMPLES_DIR) + "/demo.score.txt", score}, dir_);
    ASSERT_EQ(tool.status, 0) << tool.err;

    const std::string out = path("demo.wav");
    Outcome r = tarnweave({"--nrt", score, out, "--seed", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "rendered 17 events into " + out +
                         ": 252000 frames (5.250 s) at 48000 Hz, 2 channel(s), float, seed 1\n");

    // A sensible level, and the last 10 ms silent: every voice has been
    // released and has faded out before the closing bundle.
    const Wav wav = read_wav(out);
    ASSERT_EQ(wav.frames(), 252000u);
    float peak = 0.0f;
    for (float x : wav.floats) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.1f);
    EXPECT_LT(peak, 1.0f);
    float tail = 0.0f;
    for (std::size_t i = wav.floats.size() - 2 * 480; i < wav.floats.size(); ++i)
        tail = std::max(tail, std::fabs(wav.floats[i]));
    EXPECT_LT(tail, 0.01f);
}

// ---------------------------------------------------------------------------
// Libraries loaded

// FFmpeg is loaded by the first file that needs the decoder, never at start:
// a render that reads only WAV files runs without it. The dynamic loader's
// own trace (LD_DEBUG=files) lists every library the process loads, those
// opened at run time too. The same WAV bytes under another extension go
// through the decoder and load it; both reads must give the rendered samples.
TEST_F(TarnweaveProgram, FFmpegIsLoadedOnlyForFilesThatNeedTheDecoder) {
    const std::string source = path("source.wav");
    ASSERT_EQ(tarnweave({"--nrt", note_score(), source, "--seed", "3"}).status, 0);
    const Wav rendered = read_wav(source);
    ASSERT_EQ(rendered.frames(), 24000u);
    const std::string renamed = path("source.wav.bak");
    fs::copy_file(source, renamed);

    for (const bool decoder : {false, true}) {
        SCOPED_TRACE(decoder ? "through the decoder" : "WAV only");
        const std::string copy = path("copy.wav");
        fs::remove(copy);
        const std::string score = path("read.score");
        write_score(score, {bundle_at(0, 1,
                                      {{"/buffer_allocRead", {std::int32_t{0}, decoder ? renamed : source}},
                                       {"/buffer_write",
                                        {std::int32_t{0}, copy, std::string("wav"), std::string("float")}}}),
                            bundle_at(0, kHalf, {})});
        Outcome r = tarnweave({"--nrt", score, path("out.wav")}, {"LD_DEBUG=files"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_NE(r.err.find("file=libc.so.6"), std::string::npos) << "no loader trace:\n" << r.err;
        EXPECT_EQ(r.err.find(" ERROR "), std::string::npos) << r.err;
        for (const char* lib :
             {"file=libavformat.so", "file=libavcodec.so", "file=libavutil.so", "file=libswresample.so"}) {
            EXPECT_EQ(r.err.find(lib) != std::string::npos, decoder) << lib;
        }
        EXPECT_EQ(read_wav(copy).floats, rendered.floats);
    }
}

}  // namespace
}  // namespace tarnweave
