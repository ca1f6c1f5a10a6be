// The configuration files on a real file system: where the user file is
// looked for, how the project file is found upward, what one file gives, how
// malformed files are skipped whole, and how two files merge.
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/env_guard.hpp"

namespace tarnweave::config {
namespace {

using tw_test::EnvGuard;

namespace fs = std::filesystem;

// A fresh directory, removed with everything under it at the end.
class TempDir {
  public:
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of tmpl, and
    // tmpl then holds the real directory name. canonical resolves symbolic links in that name, so
    // expected paths built from path() match those the library derives from a working directory,
    // which the system reports already resolved.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tw-config-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        path_ = fs::canonical(tmpl);
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the whole test program.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would hold the same path, and the first of the two to be destroyed would remove the
    // directory under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Changes the working directory for one test.
class CwdGuard {
  public:
    // The old directory is read in the initializer list, which runs before the body changes it. In
    // a test that also has a TempDir, declare this guard after it: destruction runs in reverse, so
    // the process leaves the directory before it is removed.
    explicit CwdGuard(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~CwdGuard() { fs::current_path(saved_); }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

  private:
    fs::path saved_;
};

// Missing parent directories are made first, so callers can name a deep path directly. An existing
// file is truncated, which lets a test replace its content by calling this again. Binary mode
// writes the bytes unchanged, and the stream closes on return, so the text is on disk before the
// caller loads it.
void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Gives the fixed start of the line reported on stderr for a malformed file. Tests look for it
// with rfind(prefix, 0) == 0, which is true only when the output begins with it. The path must be
// spelled just as the loader spells it.
std::string malformed_prefix(const fs::path& path) {
    return "tarnweave: ignoring malformed config " + path.string() + ": ";
}

// parse_config_text returns either a Config or an error text. An error is recorded as a failure
// without stopping the test, and the caller goes on with an empty Config, so its own expectations
// usually fail as well; the first message is the one that tells why.
Config parse_ok(std::string_view text) {
    auto r = parse_config_text(text, "test.toml");
    if (auto* s = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << "unexpected error: " << *s;
        return {};
    }
    return std::get<Config>(r);
}

// The reverse of parse_ok: here an accepted text is the failure. The empty string returned in that
// case contains no cause, so a following search for one fails too.
std::string parse_error(std::string_view text) {
    auto r = parse_config_text(text, "test.toml");
    if (std::holds_alternative<Config>(r)) {
        ADD_FAILURE() << "accepted: " << text;
        return {};
    }
    return std::get<std::string>(r);
}

// ---------------------------------------------------------------------------
// User file location

TEST(UserConfigPath, FirstCountingVariableDecides) {
    // In the three inputs nullopt leaves the variable unset while an empty string sets it to
    // nothing; the table needs both. In expected, nullopt means that no user file location exists
    // at all.
    struct Case {
        std::optional<std::string> tarnweave_config, xdg, home;
        std::optional<fs::path> expected;
    };
    // A variable counts when it is set, not empty and valid UTF-8; relative paths count as they
    // stand. So the bytes ff fe in TARNWEAVE_CONFIG are passed over and /x decides, and an empty
    // XDG_CONFIG_HOME hands over to /h. TARNWEAVE_CONFIG names the file itself, the other two a
    // directory to which the rest of the path is added.
    const std::vector<Case> cases = {
        {"/etc/tw.toml", "/x", "/h", fs::path("/etc/tw.toml")},
        {"rel/tw.toml", std::nullopt, std::nullopt, fs::path("rel/tw.toml")},
        {"", "/x", "/h", fs::path("/x/tarnweave/config.toml")},
        {std::string("\xff\xfe"), "/x", "/h", fs::path("/x/tarnweave/config.toml")},
        {std::nullopt, "/x", "/h", fs::path("/x/tarnweave/config.toml")},
        {std::nullopt, "relxdg", "/h", fs::path("relxdg/tarnweave/config.toml")},
        {std::nullopt, "", "/h", fs::path("/h/.config/tarnweave/config.toml")},
        {std::nullopt, std::nullopt, "/h", fs::path("/h/.config/tarnweave/config.toml")},
        {std::nullopt, std::nullopt, "relhome", fs::path("relhome/.config/tarnweave/config.toml")},
        {std::nullopt, std::nullopt, "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Built anew for each row so that a value set for one row does not reach the next. Rows
        // with nullopt rely on the three names starting out unset.
        EnvGuard env{"TARNWEAVE_CONFIG", "XDG_CONFIG_HOME", "HOME"};
        if (c.tarnweave_config) env.set("TARNWEAVE_CONFIG", *c.tarnweave_config);
        if (c.xdg) env.set("XDG_CONFIG_HOME", *c.xdg);
        if (c.home) env.set("HOME", *c.home);
        // The test creates none of these files, so the path is chosen from the variables alone and
        // says nothing about whether a file is there.
        EXPECT_EQ(user_config_path(), c.expected)
            << c.tarnweave_config.value_or("<unset>") << " " << c.xdg.value_or("<unset>") << " "
            << c.home.value_or("<unset>");
    }
}

// HOME holds a valid file with workers = 7, while XDG_CONFIG_HOME names an existing directory
// without one. An empty result therefore shows that the variable settles the location, and that a
// missing file there does not start a search through the later variables.
TEST(UserConfigPath, XdgWithoutFileDoesNotFallBackToHome) {
    TempDir tmp;
    EnvGuard env{"TARNWEAVE_CONFIG", "XDG_CONFIG_HOME", "HOME"};
    fs::create_directories(tmp.path() / "xdg");
    write_file(tmp.path() / "home/.config/tarnweave/config.toml", "[server]\nworkers = 7\n");
    env.set("XDG_CONFIG_HOME", (tmp.path() / "xdg").string());
    env.set("HOME", (tmp.path() / "home").string());
    // nullopt gives no start directory for a project search, so only the user file can supply
    // values here.
    EXPECT_EQ(Config::load_from(std::nullopt), Config{});

    // Without XDG_CONFIG_HOME the same HOME file is the user file.
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(Config::load_from(std::nullopt).server.workers, 7u);
}

// Each block has its own EnvGuard, so only one location is set at a time. The different worker
// counts, 1 and 2, tell which file was read.
TEST(UserConfigPath, EachLocationIsRead) {
    TempDir tmp;
    {
        EnvGuard env{"TARNWEAVE_CONFIG", "XDG_CONFIG_HOME", "HOME"};
        write_file(tmp.path() / "explicit.toml", "server.workers = 1\n");
        env.set("TARNWEAVE_CONFIG", (tmp.path() / "explicit.toml").string());
        EXPECT_EQ(Config::load_from(std::nullopt).server.workers, 1u);
    }
    {
        EnvGuard env{"TARNWEAVE_CONFIG", "XDG_CONFIG_HOME", "HOME"};
        write_file(tmp.path() / "xdg/tarnweave/config.toml", "server.workers = 2\n");
        env.set("XDG_CONFIG_HOME", (tmp.path() / "xdg").string());
        EXPECT_EQ(Config::load_from(std::nullopt).server.workers, 2u);
    }
    {
        // A relative TARNWEAVE_CONFIG is taken from the working directory.
        EnvGuard env{"TARNWEAVE_CONFIG", "XDG_CONFIG_HOME", "HOME"};
        // Must come after tmp, so that the old working directory is restored before tmp is
        // removed.
        CwdGuard cwd(tmp.path());
        // This is the file written by the first block, hence the expected count of 1 again.
        env.set("TARNWEAVE_CONFIG", "explicit.toml");
        EXPECT_EQ(Config::load_from(std::nullopt).server.workers, 1u);
    }
}

// ---------------------------------------------------------------------------
// Project file

TEST(FindProjectConfig, NearestRegularFileUpward) {
    TempDir tmp;
    const fs::path a = tmp.path() / "a";
    const fs::path c = a / "b/c";
    fs::create_directories(c);
    // No level from a/b/c up to the temporary directory has the file yet. Nothing passed here
    // limits the search to that directory, so a tarnweave.toml lying in one of its parents could
    // turn up instead.
    EXPECT_EQ(find_project_config(c), std::nullopt);

    // An empty file is enough, because the search goes by name and file type and leaves the
    // content to the later read.
    write_file(a / "tarnweave.toml", "");
    EXPECT_EQ(find_project_config(c), a / "tarnweave.toml");
    // Going up from a/b/c the search now meets a/b before a, so the file further out no longer
    // counts.
    write_file(a / "b/tarnweave.toml", "");
    EXPECT_EQ(find_project_config(c), a / "b/tarnweave.toml");
    // The start directory itself counts.
    EXPECT_EQ(find_project_config(a), a / "tarnweave.toml");
}

// A directory called tarnweave.toml must neither be returned nor end the search: once a real file
// appears two levels further up, that one is found.
TEST(FindProjectConfig, DirectoryOfThatNameIsPassedOver) {
    TempDir tmp;
    const fs::path start = tmp.path() / "a/b";
    fs::create_directories(start / "tarnweave.toml");
    EXPECT_EQ(find_project_config(start), std::nullopt);
    write_file(tmp.path() / "tarnweave.toml", "");
    EXPECT_EQ(find_project_config(start), tmp.path() / "tarnweave.toml");
}

// The file type is judged through the link, but the path returned is that of the link itself, not
// of its target.
TEST(FindProjectConfig, SymbolicLinkToFileCountsDanglingDoesNot) {
    TempDir tmp;
    const fs::path start = tmp.path() / "p";
    fs::create_directories(start);
    // The first argument is the target, which need not exist when the link is made.
    fs::create_symlink(tmp.path() / "nowhere.toml", start / "tarnweave.toml");
    EXPECT_EQ(find_project_config(start), std::nullopt);
    // Creating the target is the only change; the same link now leads to a regular file and
    // counts.
    write_file(tmp.path() / "nowhere.toml", "");
    EXPECT_EQ(find_project_config(start), start / "tarnweave.toml");
}

TEST(ConfigLoad, NearestProjectFileWinsEvenWhenMalformed) {
    TempDir tmp;
    EnvGuard env{"TARNWEAVE_CONFIG", "XDG_CONFIG_HOME", "HOME"};
    const fs::path a = tmp.path() / "a";
    const fs::path c = a / "b/c";
    fs::create_directories(c);
    // taps is set only in this outer file. Finding it absent from the result below shows that
    // project files are not merged with each other: only the nearest is read.
    write_file(a / "tarnweave.toml", "[server]\nworkers = 3\ntaps = 1\n");
    write_file(a / "b/tarnweave.toml", "[server]\nworkers = 5\n");
    EXPECT_EQ(Config::load_from(c).server.workers, 5u);
    EXPECT_EQ(Config::load_from(c).server.taps, std::nullopt);

    // A key without a value is a syntax error. write_file truncates, so the earlier workers = 5 is
    // gone.
    write_file(a / "b/tarnweave.toml", "[server]\nworkers = \n");
    testing::internal::CaptureStderr();
    const Config got = Config::load_from(c);
    const std::string err = testing::internal::GetCapturedStderr();
    // An empty result rules out a fallback to the outer file, which would have given workers = 3
    // and taps = 1.
    EXPECT_EQ(got, Config{});
    EXPECT_EQ(err.rfind(malformed_prefix(a / "b/tarnweave.toml"), 0), 0u) << err;
    EXPECT_EQ(err.find(malformed_prefix(a / "tarnweave.toml")), std::string::npos);
}

// load() takes no start directory. The working directory is proj/src while the file lies in proj,
// so the value 9 is found only if the upward search begins at the working directory.
TEST(ConfigLoad, UsesTheWorkingDirectory) {
    TempDir tmp;
    EnvGuard env{"TARNWEAVE_CONFIG", "XDG_CONFIG_HOME", "HOME"};
    const fs::path deep = tmp.path() / "proj/src";
    fs::create_directories(deep);
    write_file(tmp.path() / "proj/tarnweave.toml", "[server]\nmax_clients = 9\n");
    CwdGuard cwd(deep);
    EXPECT_EQ(Config::load().server.max_clients, 9u);
}

// ---------------------------------------------------------------------------
// Precedence between the files

TEST(ConfigLoad, ProjectOverUserKeyByKey) {
    TempDir tmp;
    EnvGuard env{"TARNWEAVE_CONFIG", "XDG_CONFIG_HOME", "HOME"};
    const fs::path proj = tmp.path() / "proj";
    fs::create_directories(proj);
    // workers, midi, data_dir and persist appear only here, tcp and sample_rate in both files, and
    // shm only in the project file, so each way a key can meet the merge is covered.
    write_file(tmp.path() / "user.toml",
               "[server]\nworkers = 4\nsample_rate = 44100\ntcp = 9000\nmidi = \"synths\"\n"
               "data_dir = \"/u\"\npersist = false\n");
    write_file(proj / "tarnweave.toml", "[server]\ntcp = false\nsample_rate = 96000\nshm = \"/dev/shm/p\"\n");
    env.set("TARNWEAVE_CONFIG", (tmp.path() / "user.toml").string());

    const ServerConfig s = Config::load_from(proj).server;
    EXPECT_EQ(s.workers, 4u);
    EXPECT_EQ(s.sample_rate, 96000u);
    // false is a value that was given, not an absent key, so it replaces the user's port 9000.
    EXPECT_EQ(s.tcp, PortSetting{false});
    EXPECT_EQ(s.midi, MidiSetting{std::string("synths")});
    EXPECT_EQ(s.data_dir, "/u");
    EXPECT_EQ(s.persist, false);
    EXPECT_EQ(s.shm, "/dev/shm/p");
    // Given in neither file, the key stays absent; the loader fills in no default.
    EXPECT_EQ(s.ws, std::nullopt);
}

TEST(ConfigLoad, MalformedProjectLeavesUserValues) {
    TempDir tmp;
    EnvGuard env{"TARNWEAVE_CONFIG", "XDG_CONFIG_HOME", "HOME"};
    const fs::path proj = tmp.path() / "proj";
    fs::create_directories(proj);
    write_file(tmp.path() / "user.toml", "[server]\nworkers = 4\n");
    // taps = 2 is valid by itself and is there to show that one bad value, workers = -1, discards
    // the whole file.
    write_file(proj / "tarnweave.toml", "[server]\nworkers = -1\ntaps = 2\n");
    env.set("TARNWEAVE_CONFIG", (tmp.path() / "user.toml").string());

    testing::internal::CaptureStderr();
    const Config got = Config::load_from(proj);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.server.workers, 4u);
    EXPECT_EQ(got.server.taps, std::nullopt);  // no partial use of the bad file
    EXPECT_EQ(err.rfind(malformed_prefix(proj / "tarnweave.toml"), 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    // The first newline is also the last character, so the report is exactly one line and the
    // parser's text adds no breaks of its own.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

// The mirror case: the missing bracket makes the user file a syntax error, yet the project file is
// still read and its taps = 2 is kept. A failure in one file does not end the load.
TEST(ConfigLoad, MalformedUserLeavesProjectValues) {
    TempDir tmp;
    EnvGuard env{"TARNWEAVE_CONFIG", "XDG_CONFIG_HOME", "HOME"};
    const fs::path proj = tmp.path() / "proj";
    fs::create_directories(proj);
    write_file(tmp.path() / "user.toml", "[server\n");
    write_file(proj / "tarnweave.toml", "[server]\ntaps = 2\n");
    env.set("TARNWEAVE_CONFIG", (tmp.path() / "user.toml").string());

    testing::internal::CaptureStderr();
    const Config got = Config::load_from(proj);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.server.taps, 2u);
    EXPECT_EQ(err.rfind(malformed_prefix(tmp.path() / "user.toml"), 0), 0u) << err;
}

// Merging a file with itself must change nothing, so the result equals a single read of it. The
// theme table is included because maps are merged by entry rather than replaced.
TEST(ConfigLoad, SameFileAsUserAndProject) {
    TempDir tmp;
    EnvGuard env{"TARNWEAVE_CONFIG", "XDG_CONFIG_HOME", "HOME"};
    write_file(tmp.path() / "tarnweave.toml", "[server]\nworkers = 2\n[gui.theme]\na = \"x\"\n");
    env.set("TARNWEAVE_CONFIG", (tmp.path() / "tarnweave.toml").string());
    const Config got = Config::load_from(tmp.path());
    EXPECT_EQ(got, *read_config_file(tmp.path() / "tarnweave.toml"));
}

TEST(ConfigLoad, NothingAnywhereGivesTheEmptyConfig) {
    TempDir tmp;
    EnvGuard env{"TARNWEAVE_CONFIG", "XDG_CONFIG_HOME", "HOME"};
    // HOME names a real directory without .config, so a user path exists but the file does not.
    // Missing files are the normal case and must print nothing.
    env.set("HOME", tmp.path().string());
    testing::internal::CaptureStderr();
    EXPECT_EQ(Config::load_from(tmp.path()), Config{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------------------
// Reading one file

TEST(ReadConfigFile, UnreadableFilesAreSkippedSilently) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "dir.toml");
    // The single byte e9 opens a three-byte sequence in UTF-8, but a quote follows it, so the text
    // is not valid UTF-8.
    write_file(tmp.path() / "latin1.toml", "[server]\nshm = \"caf\xe9\"\n");
    // These bytes would encode U+D800, a surrogate, which UTF-8 forbids. The next file holds a
    // two-byte form of the slash, forbidden because a shorter form exists. Both stand in comments,
    // so the whole text is checked and not just its values.
    write_file(tmp.path() / "surrogate.toml", "# \xed\xa0\x80\n");
    write_file(tmp.path() / "overlong.toml", "# \xc0\xaf\n");
    // A file that cannot be read as UTF-8 text is treated like a missing one: no value and no
    // message. Only text that can be read but is not a valid config earns a line on stderr.
    for (const char* name : {"missing.toml", "dir.toml", "latin1.toml", "surrogate.toml", "overlong.toml"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_config_file(tmp.path() / name), std::nullopt) << name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
    }
    // Root can read a file whatever its permission bits, so for root the check would fail for no
    // fault of the reader.
    if (::geteuid() != 0) {
        write_file(tmp.path() / "locked.toml", "[server]\nworkers = 1\n");
        // TempDir can still delete this file, since removal depends on the permissions of the
        // directory and not of the file.
        fs::permissions(tmp.path() / "locked.toml", fs::perms::none);
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_config_file(tmp.path() / "locked.toml"), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(ReadConfigFile, EmptyOrCommentOnlyIsValidAndEmpty) {
    TempDir tmp;
    write_file(tmp.path() / "empty.toml", "");
    write_file(tmp.path() / "comments.toml", "# nothing here\n\n   # still nothing\n");
    write_file(tmp.path() / "utf8.toml", "# caf\xc3\xa9 \xf0\x9f\x8e\xb5\n[server]\nshm = \"caf\xc3\xa9\"\n");
    testing::internal::CaptureStderr();
    // Comparing with Config{} also requires that the optional holds a value. An empty file is thus
    // told apart from a skipped one, which gives nullopt.
    EXPECT_EQ(read_config_file(tmp.path() / "empty.toml"), Config{});
    EXPECT_EQ(read_config_file(tmp.path() / "comments.toml"), Config{});
    // Valid two-byte and four-byte characters pass the check, and the string keeps its UTF-8 bytes
    // unchanged.
    EXPECT_EQ(read_config_file(tmp.path() / "utf8.toml")->server.shm, "caf\xc3\xa9");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ReadConfigFile, MalformedFileGivesOneLineWithItsPathAndCause) {
    TempDir tmp;
    const fs::path p = tmp.path() / "bad.toml";
    write_file(p, "[server]\nworkers = 2\ntcp = 65536\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_config_file(p), std::nullopt);
    const std::string err = testing::internal::GetCapturedStderr();
    // Lines and columns count from 1, and the column is where the value begins: in "tcp = 65536"
    // the number starts at character 7. The text is compared in full, so any change of wording
    // shows here.
    EXPECT_EQ(err, malformed_prefix(p) +
                       "line 3, column 7, key `server.tcp`: "
                       "data did not match any variant of untagged enum PortSetting\n");
}

TEST(ParseConfigText, EveryServerKeyAccepted) {
    // The limits are chosen on purpose: 9223372036854775807 is the largest signed 64-bit integer,
    // the range TOML integers have, and 4294967295 the largest 32-bit unsigned one. The values 0,
    // false and the empty string must arrive as given and not be taken for absent keys.
    const Config c = parse_ok(R"([server]
workers = 9223372036854775807
sample_rate = 4294967295
audio_buses = 3
control_buses = 4
taps = 0
tap_frames = 100
outputs = 6
inputs = 2
max_nodes = 10
max_buffers = 11
max_graph_children = 12
max_ugen_inputs = 13
persist = false
data_dir = "/data"
shm = "/dev/shm/tw"
tcp = 0
ws = true
max_frame = 65536
max_clients = 1
midi = ""
)");
    ServerConfig want;
    want.workers = 9223372036854775807u;
    want.sample_rate = 4294967295u;
    want.audio_buses = 3;
    want.control_buses = 4;
    want.taps = 0;
    want.tap_frames = 100;
    want.outputs = 6;
    want.inputs = 2;
    want.max_nodes = 10;
    want.max_buffers = 11;
    want.max_graph_children = 12;
    want.max_ugen_inputs = 13;
    want.persist = false;
    want.data_dir = "/data";
    want.shm = "/dev/shm/tw";
    // The explicit uint16_t selects the number form. Port 0 differs from false: it resolves to 0,
    // while false resolves to nothing.
    want.tcp = PortSetting{std::uint16_t{0}};
    want.ws = PortSetting{true};
    want.max_frame = 65536;
    want.max_clients = 1;
    want.midi = MidiSetting{std::string()};
    EXPECT_EQ(c.server, want);
    // The text has only a server table, so the other three records must stay entirely empty.
    EXPECT_EQ(c.client, ClientConfig{});
    EXPECT_EQ(c.gui, GuiConfig{});
    EXPECT_EQ(c.standalone, StandaloneConfig{});
}

TEST(ParseConfigText, EveryClientGuiStandaloneKeyAccepted) {
    const Config c = parse_ok(R"(
[client]
host = "10.0.0.2"
port = 65535
latency = 0.25
transport = "tcp"
clock = "ntp"

[gui]
host_port = 8080
tcp = 57111
ws = false
max_frame = 1024
server = "127.0.0.1:57110"
shm = "/dev/shm/gui"
data_dir = "/g"
headless = true
theme = { accent = "teal" }
[gui.metrics]
rate = 1
gain = -0.5

[standalone]
gui = "tw-gui"
boot = false
data_dir = "/s"
)");
    ClientConfig client;
    client.host = "10.0.0.2";
    client.port = 65535;
    client.latency = 0.25;
    client.transport = "tcp";
    client.clock = "ntp";
    EXPECT_EQ(c.client, client);

    GuiConfig gui;
    gui.host_port = 8080;
    gui.tcp = PortSetting{std::uint16_t{57111}};
    gui.ws = PortSetting{false};
    gui.max_frame = 1024;
    gui.server = "127.0.0.1:57110";
    gui.shm = "/dev/shm/gui";
    gui.data_dir = "/g";
    gui.headless = true;
    gui.theme = std::map<std::string, std::string>{{"accent", "teal"}};
    // Number keeps the form used in the text: rate = 1 is held as an integer and gain = -0.5 as a
    // float. The map sorts by key, so the order of entries in the file does not affect the
    // comparison.
    gui.metrics = std::map<std::string, Number>{{"gain", Number{-0.5}}, {"rate", Number{std::int64_t{1}}}};
    EXPECT_EQ(c.gui, gui);

    StandaloneConfig sa;
    sa.gui = "tw-gui";
    sa.boot = false;
    sa.data_dir = "/s";
    EXPECT_EQ(c.standalone, sa);
}

TEST(ParseConfigText, RecordsAsDottedKeysAndInlineTables) {
    // One text mixes dotted keys, inline tables and a dotted map entry; all must fill the same
    // records as the usual table headers do.
    const Config c = parse_ok(
        "server.workers = 3\n"
        "client = { port = 9, latency = 5 }\n"
        "gui.theme.bg = \"black\"\n"
        "gui.metrics = {}\n");
    EXPECT_EQ(c.server.workers, 3u);
    EXPECT_EQ(c.client.port, 9u);
    // ASSERT leaves the test here if latency is absent, because the next line reads through the
    // optional.
    ASSERT_TRUE(c.client.latency.has_value());
    EXPECT_EQ(*c.client.latency, 5.0);  // an integer latency is read as a float
    EXPECT_EQ(c.gui.theme, (std::map<std::string, std::string>{{"bg", "black"}}));
    // A map given with no entries is given.
    EXPECT_EQ(c.gui.metrics, (std::map<std::string, Number>{}));
}

TEST(ParseConfigText, RecordsAsArraysInDeclaredOrder) {
    {
        // Elements are assigned by position, so 2 goes to workers and 44100 to sample_rate. A
        // short array is accepted and leaves the remaining fields absent. This makes the field
        // order part of the file format: moving a field changes what existing arrays mean.
        const Config c = parse_ok("server = [2, 44100]\n");
        ServerConfig want;
        want.workers = 2;
        want.sample_rate = 44100;
        EXPECT_EQ(c.server, want);
    }
    {
        const Config c = parse_ok("standalone = [\"tw-gui\"]\n");
        StandaloneConfig want;
        want.gui = "tw-gui";
        EXPECT_EQ(c.standalone, want);
    }
    {
        // All twenty server keys, then extras that are ignored.
        const Config c = parse_ok(
            "server = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, true, \"d\", \"s\", false, 57120, 99, 98, "
            "\"m\", \"extra\", [1]]\n");
        // Counting through the array, elements 1 to 12 are the numbers up to max_ugen_inputs, 13
        // is persist, 14 data_dir, 15 shm, 16 tcp, 17 ws, 18 max_frame, 19 max_clients and 20
        // midi.
        EXPECT_EQ(c.server.workers, 1u);
        EXPECT_EQ(c.server.max_ugen_inputs, 12u);
        EXPECT_EQ(c.server.persist, true);
        EXPECT_EQ(c.server.data_dir, "d");
        EXPECT_EQ(c.server.shm, "s");
        EXPECT_EQ(c.server.tcp, PortSetting{false});
        EXPECT_EQ(c.server.ws, PortSetting{std::uint16_t{57120}});
        EXPECT_EQ(c.server.max_frame, 99u);
        EXPECT_EQ(c.server.max_clients, 98u);
        EXPECT_EQ(c.server.midi, MidiSetting{std::string("m")});
    }
    {
        const Config c = parse_ok("client = [\"h\", 1, 2.5]\ngui = [1, true]\n");
        EXPECT_EQ(c.client.host, "h");
        EXPECT_EQ(c.client.port, 1u);
        EXPECT_EQ(c.client.latency, 2.5);
        EXPECT_EQ(c.client.transport, std::nullopt);
        EXPECT_EQ(c.gui.host_port, 1u);
        EXPECT_EQ(c.gui.tcp, PortSetting{true});
    }
    // A wrong element in the array form is as bad as a wrong key.
    EXPECT_NE(parse_error("server = [2, -1]\n").find("invalid value"), std::string::npos);
}

TEST(ParseConfigText, UnknownTablesAndKeysAreSkipped) {
    // Keys are matched with their exact case, so Workers is unknown and its string value does no
    // harm. A known name counts only in its own table: standalone has no tcp, so -5 there is never
    // checked as a port. The skipped values must still be valid TOML.
    const Config c = parse_ok(R"(
title = "anything"
[server]
workers = 2
mystery = [1, "two", 3.0, { four = 4 }]
Workers = "wrong case"
[server.sub]
deep = true
[other]
workers = "not ours"
[client]
unknown = 1979-05-27
[gui]
extra = [[1], ["a"]]
[standalone]
tcp = -5
)");
    // Only workers may differ from an empty Config; the client, gui and standalone headers alone
    // set nothing.
    Config want;
    want.server.workers = 2;
    EXPECT_EQ(c, want);
}

TEST(ParseConfigText, GuiTcpAndServerTcpAreSeparate) {
    const Config c = parse_ok("[gui]\ntcp = true\n[server]\ntcp = false\n");
    EXPECT_EQ(c.gui.tcp, PortSetting{true});
    EXPECT_EQ(c.server.tcp, PortSetting{false});
}

TEST(ParseConfigText, RefusedValuesNameTheirCause) {
    struct Case {
        std::string text;
        std::string cause;  // must appear in the description
    };
    // Wrong kind and wrong range are reported apart: for workers, -1 is an invalid value but 1.5
    // an invalid type. 4294967296 and 65536 are each one above the 32-bit and 16-bit limits.
    // Settings that accept several forms give a single message saying that none matched, whatever
    // the reason. The last rows are refused by the TOML parser itself, so their cause names a line
    // and no key.
    const std::vector<Case> cases = {
        {"server.workers = -1", "key `server.workers`: invalid value: integer `-1`"},
        {"server.workers = 1.5", "key `server.workers`: invalid type: float `1.5`"},
        {"server.workers = \"4\"", "invalid type: string \"4\""},
        {"server.taps = true", "key `server.taps`: invalid type: boolean `true`"},
        {"server.sample_rate = 4294967296", "key `server.sample_rate`: invalid value: integer `4294967296`"},
        {"server.sample_rate = -1", "key `server.sample_rate`"},
        {"server.persist = \"yes\"", "key `server.persist`: invalid type"},
        {"server.data_dir = 3", "key `server.data_dir`: invalid type"},
        {"server.shm = [\"/a\"]", "key `server.shm`: invalid type: array"},
        {"server.tcp = 65536", "data did not match any variant of untagged enum PortSetting"},
        {"server.tcp = -1", "data did not match any variant of untagged enum PortSetting"},
        {"server.tcp = 57110.0", "data did not match any variant of untagged enum PortSetting"},
        {"server.ws = \"on\"", "data did not match any variant of untagged enum PortSetting"},
        {"server.midi = 1", "data did not match any variant of untagged enum MidiSetting"},
        {"server.midi = { name = \"x\" }", "data did not match any variant of untagged enum MidiSetting"},
        {"server = 5", "struct ServerConfig"},
        {"server = \"x\"", "struct ServerConfig"},
        {"client = 5", "struct ClientConfig"},
        {"gui = true", "struct GuiConfig"},
        {"standalone = 1.0", "struct StandaloneConfig"},
        {"client.port = 70000", "key `client.port`: invalid value: integer `70000`"},
        {"client.latency = \"fast\"", "key `client.latency`: invalid type"},
        {"client.host = 1", "key `client.host`"},
        {"gui.host_port = 65536", "key `gui.host_port`"},
        {"gui.tcp = \"x\"", "data did not match any variant of untagged enum PortSetting"},
        {"gui.ws = 1e3", "data did not match any variant of untagged enum PortSetting"},
        {"gui.max_frame = -2", "key `gui.max_frame`"},
        {"gui.headless = 0", "key `gui.headless`"},
        {"gui.theme = [\"dark\"]", "key `gui.theme`: invalid type: array"},
        {"gui.theme = \"dark\"", "key `gui.theme`"},
        {"gui.theme.bg = 1", "key `gui.theme.bg`"},
        {"gui.metrics.rate = \"fast\"",
         "key `gui.metrics.rate`: data did not match any variant of untagged enum Number"},
        {"gui.metrics.rate = true", "data did not match any variant of untagged enum Number"},
        {"gui.metrics = 1979-05-27T07:32:00Z", "data did not match any variant of untagged enum Number"},
        {"gui.metrics = [1]", "key `gui.metrics`: invalid type: array"},
        {"standalone.boot = \"yes\"", "key `standalone.boot`"},
        {"standalone.gui = false", "key `standalone.gui`"},
        {"server = [\"x\"]", "key `server[0]`"},
        {"workers = ", "TOML parse error at line 1"},
        {"[server]\n[server]\n", "TOML parse error at line 2"},
        // The parser meets the '*' where its own assumptions want a key.
        {"[[*ui]]\nx = 1\n", "TOML parse error at line 1"},
        {"[*]", "TOML parse error at line 1"},
        // A non-ASCII character where a key or a blank may stand.
        {"cl\u00e9 = 1", "TOML parse error at line 1"},
        {"server.workers = 2 \u00e9", "TOML parse error at line 1"},
        {"outputs\ufd3f", "TOML parse error at line 1"},
    };
    for (const auto& c : cases) {
        // The cause is searched for as a part of the message, so a row can leave out the line and
        // column. If parse_error accepted the text, it returns an empty string and the search
        // fails too.
        const std::string err = parse_error(c.text);
        EXPECT_NE(err.find(c.cause), std::string::npos) << c.text << " gave: " << err;
    }
}

TEST(ParseConfigText, RefusalNamesLineAndColumn) {
    // The column is that of the value: in "midi = 1" the 1 is character 8, and in "server = 5"
    // below the 5 is character 10.
    EXPECT_EQ(
        parse_error("# header\n[server]\nmidi = 1\n"),
        "line 3, column 8, key `server.midi`: data did not match any variant of untagged enum MidiSetting");
    EXPECT_EQ(parse_error("server = 5\n"),
              "line 1, column 10, key `server`: invalid type: integer `5`, expected struct ServerConfig");
}

TEST(ParseConfigText, BadValueInAnotherTableCostsTheServerTable) {
    TempDir tmp;
    // The server table is valid both times and comes first, yet read_config_file returns nothing:
    // the file is accepted or refused as a whole. Each round overwrites the same t.toml.
    for (const char* bad : {"[client]\nport = 70000\n", "[gui.metrics]\nrate = \"fast\"\n"}) {
        const fs::path p = tmp.path() / "t.toml";
        write_file(p, std::string("[server]\nworkers = 3\n") + bad);
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_config_file(p), std::nullopt) << bad;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(malformed_prefix(p), 0), 0u) << err;
    }
}

// ---------------------------------------------------------------------------
// Merging

TEST(ConfigMerge, OverWinsAndAbsentNeverRemoves) {
    Config base;
    base.server.workers = 4;
    base.server.tcp = PortSetting{std::uint16_t{9000}};
    base.server.midi = MidiSetting{std::string("synths")};
    base.client.latency = 0.1;
    base.standalone.boot = true;
    Config over;
    over.server.tcp = PortSetting{false};
    // Zero, like the false for boot below, is a given value and must win over the base. A merge
    // that tested for truth instead of presence would lose both.
    over.server.sample_rate = 0;
    over.client.host = "h";
    over.standalone.boot = false;

    // The order of the arguments matters: the second wins wherever it has a value, and the first
    // fills the rest.
    const Config m = Config::merge(base, over);
    EXPECT_EQ(m.server.workers, 4u);
    EXPECT_EQ(m.server.tcp, PortSetting{false});
    EXPECT_EQ(m.server.sample_rate, 0u);
    EXPECT_EQ(m.server.midi, MidiSetting{std::string("synths")});
    EXPECT_EQ(m.client.latency, 0.1);
    EXPECT_EQ(m.client.host, "h");
    EXPECT_EQ(m.standalone.boot, false);

    // An empty Config changes nothing on either side, which is why a missing or skipped file can
    // simply be merged as an empty one.
    EXPECT_EQ(Config::merge(base, Config{}), base);
    EXPECT_EQ(Config::merge(Config{}, over), over);
}

TEST(ConfigMerge, GuiMapsMergeEntryByEntry) {
    TempDir tmp;
    EnvGuard env{"TARNWEAVE_CONFIG", "XDG_CONFIG_HOME", "HOME"};
    const fs::path proj = tmp.path() / "proj";
    fs::create_directories(proj);
    // a and width are only in this file, b and rate in both. If the maps were replaced as a whole,
    // a and width would be lost.
    write_file(tmp.path() / "user.toml",
               "[gui.theme]\na = \"dark\"\nb = \"mono\"\n[gui.metrics]\nrate = 1\nwidth = 3\n");
    write_file(proj / "tarnweave.toml", "[gui.theme]\nb = \"light\"\n[gui.metrics]\nrate = 2.5\n");
    env.set("TARNWEAVE_CONFIG", (tmp.path() / "user.toml").string());

    const GuiConfig g = Config::load_from(proj).gui;
    EXPECT_EQ(g.theme, (std::map<std::string, std::string>{{"a", "dark"}, {"b", "light"}}));
    // The two ASSERT checks guard the lines after them, which read through the optional and look
    // up keys by name.
    ASSERT_TRUE(g.metrics.has_value());
    ASSERT_EQ(g.metrics->size(), 2u);
    // The project's 2.5 replaces the user's integer 1 together with its form, so the merged entry
    // is a float.
    EXPECT_EQ(g.metrics->at("rate"), Number{2.5});
    // The integer given stays an integer.
    EXPECT_EQ(g.metrics->at("width"), Number{std::int64_t{3}});
}

TEST(ConfigMerge, EmptyProjectMapKeepsUserEntries) {
    Config user;
    user.gui.metrics = std::map<std::string, Number>{{"rate", Number{std::int64_t{1}}}};
    user.gui.theme = std::map<std::string, std::string>{{"a", "dark"}};
    Config project;
    // This map is present but has no entries. Since maps are merged by entry, it adds nothing and
    // removes nothing, so a project file cannot clear the user's entries this way.
    project.gui.metrics = std::map<std::string, Number>{};
    const Config m = Config::merge(user, project);
    EXPECT_EQ(m.gui.metrics, user.gui.metrics);
    EXPECT_EQ(m.gui.theme, user.gui.theme);

    // Only one side with a map: that map, empty included.
    EXPECT_EQ(Config::merge(project, Config{}).gui.metrics, (std::map<std::string, Number>{}));
}

// ---------------------------------------------------------------------------
// Value forms

TEST(MidiSetting, Resolve) {
    // true takes the default passed in, false gives nothing, and a string is returned as it is.
    // The empty string is a name too: it gives neither the default nor nullopt.
    EXPECT_EQ(MidiSetting{true}.resolve("tarnweave"), "tarnweave");
    EXPECT_EQ(MidiSetting{false}.resolve("tarnweave"), std::nullopt);
    EXPECT_EQ(MidiSetting{std::string("synths")}.resolve("tarnweave"), "synths");
    EXPECT_EQ(MidiSetting{std::string()}.resolve("tarnweave"), "");
    EXPECT_EQ(parse_ok("server.midi = true").server.midi->resolve("tarnweave"), "tarnweave");
    EXPECT_EQ(parse_ok("server.midi = \"\"").server.midi->resolve("tarnweave"), "");
}

TEST(PortSetting, Resolve) {
    // The argument is the port used for true; a number ignores it. 0 comes back as 0 and not as
    // nothing, so callers must test whether a value is present rather than whether it is nonzero.
    EXPECT_EQ(PortSetting{true}.resolve(57110), 57110);
    EXPECT_EQ(PortSetting{false}.resolve(57110), std::nullopt);
    EXPECT_EQ(PortSetting{std::uint16_t{9000}}.resolve(57110), 9000);
    EXPECT_EQ(PortSetting{std::uint16_t{0}}.resolve(57110), 0);
    // A boolean is tried before a number; a number is never a boolean.
    EXPECT_EQ(parse_ok("server.tcp = 1").server.tcp, PortSetting{std::uint16_t{1}});
    // The top of the 16-bit range is still a port; 65536 is refused when the text is parsed.
    EXPECT_EQ(parse_ok("server.tcp = 65535").server.tcp, PortSetting{std::uint16_t{65535}});
}

}  // namespace
}  // namespace tarnweave::config
