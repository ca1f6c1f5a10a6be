/*
 * Exercises the definition store against real files in temporary directories: file naming,
 * opening, staged writes, bounded reads, the MIDI and boot lists, removals, and the choice of data
 * directories. A typical test opens a store on a fresh TempDir, calls it, and then checks
 * directory listings and raw bytes as well as the returned status. Process-wide replacements for
 * fsync and rename feed one shared log, which IoRecording switches on for a scope, so the log has
 * to be read while that object is alive. Removal tests work in two steps: files are taken into a
 * Removal, which then either finishes or, when dropped, puts them back.
 */
#include "src/store/defstore.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "src/store/sha256.hpp"
#include "src/store/faust_files.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tarnweave;
using server::BootInstance;
using server::BootPortValue;
using server::DefKind;
using server::DefStore;
using server::PersistedBinding;
namespace defstore = server::defstore;
namespace fs = std::filesystem;

namespace {

using tw_test::EnvGuard;
using tw_test::TempDir;

// ASSERT_TRUE needs a void function and returns only from this helper, so after a failed write the
// calling test carries on with the failure recorded.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << p;
}

// A file that cannot be opened reads as an empty string. A comparison with "" therefore does not
// prove that the file exists, and tests that expect empty content also check the directory
// listing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// File names of a directory, sorted.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    // The iterator throws when the directory is missing, which fails the calling test.
    // Subdirectories and links are listed too, so a comparison with an exact set also catches
    // unexpected leftovers of those kinds.
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Every file and directory under `root`, as paths relative to it.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    // Directories get a trailing slash, so a file that has turned into a directory of the same
    // name changes the set. Contents are not compared, only names and this distinction.
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    return out;
}

// Returns the store by value, so it cannot use the ASSERT macros, which need a void function. A
// failed open is recorded first and then ends the whole test process, because there is no store to
// hand back.
DefStore open_store(const fs::path& root) {
    auto s = DefStore::open(root);
    if (!s) {
        ADD_FAILURE() << s.error();
        std::abort();
    }
    // Casting the result to an rvalue lets the store be moved out of it instead of copied.
    return std::move(s).value();
}

// Builds an expected binding by parsing JSON text, so comparisons with loaded bindings are between
// parsed values and do not depend on spacing in the file. Text that does not parse is a mistake in
// the test and aborts the process.
PersistedBinding binding(std::uint8_t channel, std::string_view binding_json) {
    auto v = json::parse(binding_json);
    if (!v) {
        ADD_FAILURE() << v.error();
        std::abort();
    }
    return PersistedBinding{channel, std::move(*v)};
}

// The adjacent raw literals join into one JSON object. It mixes strings, a number, a boolean,
// nulls and nested objects, so that a round trip covers these value kinds together.
constexpr std::string_view kFullBinding =
    R"({"instrument":"pad","target":1,"action":0,"gate":true,"freq_control":"freq","amp_control":"amp",)"
    R"("gate_control":"gate","bend_control":null,"pressure_control":"press","poly_control":null,)"
    R"("cc":{"1":"cutoff","74":"res"},"programs":{"0":"pad","5":"lead"}})";

}  // namespace

// ---------------------------------------------------------------------------
// fsync and rename as the store calls them, recorded in order while a test
// switches the log on; fsync can be made to fail once.

namespace {

// The fields have no locking. Tests that record do their store calls on one thread, and the test
// that saves from several threads leaves the log off, so those threads only read `on`.
struct IoLog {
    bool on = false;
    int fail_next_fsync = 0;  // errno to fail the next fsync with, 0 for none
    int fail_dir_fsync = 0;   // errno to fail every fsync of a directory with
    std::vector<std::string> events;
};

// The function-local static is built on first use. The replaced fsync and rename can be called by
// any code in the process, possibly before this file's globals would have been initialised, and
// still find a valid log.
IoLog& io_log() {
    static IoLog log;
    return log;
}

// Asks the kernel which path a descriptor refers to. The answer has symbolic links resolved, which
// is why expected events are built from fs::canonical paths.
std::string fd_path(int fd) {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink does not write a terminating NUL, so the returned count is what delimits the
    // string.
    return n < 0 ? "?" : std::string(buf, static_cast<std::size_t>(n));
}

// Turns the log on for one scope.
class IoRecording {
  public:
    // Starting from a fresh IoLog drops old events and disarms injected failures before recording
    // begins, so the first event belongs to this scope.
    IoRecording() {
        io_log() = IoLog{};
        io_log().on = true;
    }
    // Resetting here also disarms a failure that no fsync consumed, which would otherwise hit a
    // later test. The recorded events vanish with it, so checks on them belong inside the scope.
    ~IoRecording() { io_log() = IoLog{}; }
    IoRecording(const IoRecording&) = delete;
    IoRecording& operator=(const IoRecording&) = delete;
};

}  // namespace

// Takes the place of the C library's fsync for calls that resolve to this definition. With the log
// off it only forwards to the real function.
extern "C" int fsync(int fd) {
    using Fn = int (*)(int);
    // RTLD_NEXT looks up the next definition after this one, which is the library's. A plain call
    // to fsync here would recurse into this function. The static keeps the lookup to one per
    // process.
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    IoLog& log = io_log();
    if (log.on) {
        // The call is logged before a failure is injected, so a refused flush still counts as an
        // event. The failed-flush test relies on that when it expects exactly one.
        log.events.push_back("fsync " + fd_path(fd));
        if (log.fail_next_fsync != 0) {
            // The exchange disarms the failure while reading it, so just one call fails and later
            // flushes go through. errno is set because that is how callers of fsync learn the
            // reason.
            errno = std::exchange(log.fail_next_fsync, 0);
            return -1;
        }
        // Only descriptors of directories fail here. A staging file's own flush still succeeds, so
        // a save gets as far as its rename before it meets the error, and the failure repeats
        // until the log is reset.
        struct stat st {};
        if (log.fail_dir_fsync != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = log.fail_dir_fsync;
            return -1;
        }
    }
    return real(fd);
}

// Matches the C library's declaration, including noexcept. The event is recorded before the real
// call, so it shows that a rename was attempted, not that it succeeded.
extern "C" int rename(const char* from, const char* to) noexcept {
    using Fn = int (*)(const char*, const char*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
    IoLog& log = io_log();
    if (log.on) log.events.push_back("rename " + std::string(from) + " " + std::string(to));
    return real(from, to);
}

// ---------------------------------------------------------------------------
// Naming

TEST(DefStoreNaming, SanitizeKeepsSafeBytesAndEscapesTheRest) {
    // Escaping works on bytes, so the two-byte character C3 A9 becomes two escapes. '%' is escaped
    // as well, turning "a%2Fb" into "a%252Fb", which keeps it apart from "a/b". "." and ".." pass
    // unchanged because the ".json" added later makes them ordinary file names. The explicit
    // length 3 keeps the NUL inside the string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pad/1 \xC3\xA9", "pad%2F1%20%C3%A9"},
        {"a-b.c_D9", "a-b.c_D9"},
        {"100%", "100%25"},
        {"", ""},
        {".", "."},
        {"..", ".."},
        {"a/b", "a%2Fb"},
        {"a%2Fb", "a%252Fb"},
        {"../../etc/passwd", "..%2F..%2Fetc%2Fpasswd"},
        {std::string("x\0y", 3), "x%00y"},
        {"\xFF\x7F~", "%FF%7F%7E"},
        {"tmp_sine", "tmp_sine"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(defstore::sanitize_name(name), want) << name;
}

// Runs the 256 one-byte names through the encoder and checks both directions: the output uses only
// the permitted characters, and it leads back to exactly one input.
TEST(DefStoreNaming, EveryByteMapsToSafeTextThatDecodesBackUniquely) {
    std::set<std::string> seen;
    for (int b = 0; b < 256; ++b) {
        // Values of 128 and above become negative where char is signed, so the character tests
        // below convert back to unsigned char before calling the cctype functions.
        const std::string name(1, static_cast<char>(b));
        const std::string s = defstore::sanitize_name(name);
        for (char c : s) {
            const bool ok =
                std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '%';
            EXPECT_TRUE(ok) << "byte " << b << " gave " << s;
        }
        // A one-byte name yields either itself or one escape of three characters, so the length
        // tells the cases apart. For byte 47, '/', the result is "%2F", and "2F" read as
        // hexadecimal gives 47 again.
        if (s.size() == 3) {
            ASSERT_EQ(s[0], '%');
            EXPECT_EQ(std::stoi(s.substr(1), nullptr, 16), b);
            // Upper-casing the digits must change nothing. File names are compared byte for byte,
            // so "%2f" and "%2F" would be two different files for one name.
            EXPECT_EQ(s.substr(1), [&] {
                std::string u = s.substr(1);
                for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                return u;
            }()) << "hex digits are upper case";
        } else {
            EXPECT_EQ(s, name);
        }
        // A failed insert means two bytes encode to the same text, and two definitions could then
        // overwrite each other.
        EXPECT_TRUE(seen.insert(s).second) << "two bytes share " << s;
    }
}

TEST(DefStoreNaming, DefinitionPathsUseTheSanitizedNameAndJsonExtension) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    EXPECT_EQ(store.graphdef_path("a/b"), tmp.path() / "defs" / "graphdefs" / "a%2Fb.json");
    EXPECT_EQ(store.synthdef_path("pad"), tmp.path() / "defs" / "synthdefs" / "pad.json");
    // The static overload takes the directory itself and adds no "defs/graphdefs" below it. The
    // store's member function fills in that part.
    EXPECT_EQ(DefStore::graphdef_path(fs::path("/x/y"), "100%"), fs::path("/x/y/100%25.json"));
    // ".." plus ".json" gives "...json", a plain name inside the directory, so the parent
    // directory is not reached.
    EXPECT_EQ(DefStore::graphdef_path(fs::path("/x"), ".."), fs::path("/x/...json"));
}

// The second name is literally the encoded form of the first. They stay apart only because the
// encoder escapes '%' too: the files are "a%2Fb.json" and "a%252Fb.json".
TEST(DefStoreNaming, NamesThatLookAlikeLandInDifferentFiles) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_synthdef("a/b", "first"));
    ASSERT_TRUE(store.save_synthdef("a%2Fb", "second"));
    EXPECT_EQ(names_in(store.synthdefs_dir()), (std::set<std::string>{"a%2Fb.json", "a%252Fb.json"}));
    EXPECT_EQ(read_file(store.synthdefs_dir() / "a%2Fb.json"), "first");
    EXPECT_EQ(read_file(store.synthdefs_dir() / "a%252Fb.json"), "second");
}

// Covers stems on both sides of the length limit. A name whose encoding is too long keeps a
// readable prefix, then '~', then the SHA-256 of the original name, so that long names stay
// distinct.
TEST(DefStoreNaming, LongNamesGetAShortenedStemWithTheDigestOfTheWholeName) {
    // Thirty Japanese characters percent-encode to 270 bytes.
    std::string japanese;
    for (int i = 0; i < 30; ++i) japanese += "\xE9\x9F\xB3";  // 音
    // Exactly at the limit, so this one must come out unshortened. The next name is one byte
    // longer and must be shortened.
    const std::string exact(defstore::kMaxFileStem, 'a');
    const std::string over(defstore::kMaxFileStem + 1, 'a');
    // Same length as `over` and different only in the last byte, beyond the kept prefix. Only the
    // digest can separate the two stems.
    const std::string over_too = std::string(defstore::kMaxFileStem, 'a') + "b";
    // Names whose cut would fall inside an escape ("%E9" split after one or
    // two of its bytes).
    std::string escaped1 = std::string(defstore::kShortenedPrefix - 1, 'x');
    // With the cut at kShortenedPrefix, this name leaves "%E" just before it and escaped1 leaves a
    // lone '%'. The cut has to move back two characters here and one there. The forty bytes
    // appended below add 120 encoded characters to each name.
    std::string escaped2 = std::string(defstore::kShortenedPrefix - 2, 'x');
    for (int i = 0; i < 40; ++i) {
        escaped1 += "\xE9";
        escaped2 += "\xE9";
    }

    EXPECT_EQ(defstore::file_stem(exact), exact) << "a stem that fits stays the sanitized name";
    EXPECT_EQ(defstore::file_stem("pad/1 \xC3\xA9"), "pad%2F1%20%C3%A9");
    std::set<std::string> stems;
    for (const std::string& name : {japanese, over, over_too, escaped1, escaped2}) {
        const std::string stem = defstore::file_stem(name);
        EXPECT_LE(stem.size(), defstore::kMaxFileStem) << name;
        EXPECT_EQ(stem, defstore::file_stem(name)) << "the same name gives the same stem";
        // The encoder writes '~' in a name as "%7E", so the first '~' found in a stem is the
        // separator and cannot come from the name.
        const std::size_t tilde = stem.find('~');
        ASSERT_NE(tilde, std::string::npos) << stem;
        // The digest covers the raw name, not its encoded or cut form. Hashing the cut form would
        // give `over` and `over_too` the same stem.
        EXPECT_EQ(stem.substr(tilde + 1), digest::sha256_hex(name).value());
        const std::string prefix = stem.substr(0, tilde);
        EXPECT_EQ(defstore::sanitize_name(name).substr(0, prefix.size()), prefix)
            << "a prefix of the encoding";
        EXPECT_LE(prefix.size(), defstore::kShortenedPrefix);
        // The prefix may fall short of the limit by at most two characters, since a
        // three-character escape can have at most two of them before the cut.
        EXPECT_GE(prefix.size() + 2, defstore::kShortenedPrefix) << "cut at most back to an escape's start";
        const std::size_t pct = prefix.rfind('%');
        // The last '%' in the prefix needs its two digits after it, so three characters counted
        // from its position must fit.
        EXPECT_TRUE(pct == std::string::npos || pct + 3 <= prefix.size())
            << "never part of an escape: " << prefix;
        // The five names must give five stems, including the pair that shares its whole kept
        // prefix.
        EXPECT_TRUE(stems.insert(stem).second) << stem;
    }
}

// Takes a shortened name through save, directory read and removal, to show that the same stem is
// worked out in each of these places.
TEST(DefStoreNaming, ALongNameIsStoredFoundAndRemovedUnderItsShortenedFile) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    std::string japanese;
    for (int i = 0; i < 30; ++i) japanese += "\xE9\x9F\xB3";
    ASSERT_TRUE(store.save_synthdef(japanese, "long")) << "no file name past 255 bytes";
    ASSERT_TRUE(store.save_graphdef(japanese, "graph"));
    EXPECT_EQ(read_file(store.synthdef_path(japanese)), "long");
    // 255 bytes is the usual Linux limit for one file name. The unshortened encoding has 270 and
    // could not be created at all.
    EXPECT_LE(store.synthdef_path(japanese).filename().string().size(), 255u);
    const auto files = defstore::read_json_files(store.synthdefs_dir(), 1000);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].second, "long");
    EXPECT_TRUE(store.remove_synthdef(japanese));
    // Keeping the Synth kind means the GraphDef of this name goes. Together with the removal just
    // above, both directories end up empty.
    EXPECT_TRUE(store.remove_other_kinds(japanese, DefKind::Synth));
    EXPECT_TRUE(names_in(store.synthdefs_dir()).empty());
    EXPECT_TRUE(names_in(store.graphdefs_dir()).empty());
}

TEST(DefStoreNaming, AFileKeptUnderTheLongSanitizedNameGoesWhenTheNameIsStoredOrRemoved) {
    // Names whose encoding had 236 to 250 bytes were stored under it before
    // stems were shortened; such a file must not come back after a save or a
    // removal of the name.
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    // 'q' is not escaped, so the encoding is also 240 bytes. With ".json" it makes 245, which fits
    // in a file name although the stem is over today's limit.
    const std::string name(240, 'q');
    const fs::path old = store.synthdefs_dir() / (name + ".json");
    ASSERT_EQ(defstore::legacy_def_path(store.synthdefs_dir(), name), old);
    // A short name has one file name only, so there is no older path to clean up. For 300 bytes
    // the old name would have had 305, more than a file name can hold.
    EXPECT_FALSE(defstore::legacy_def_path(store.synthdefs_dir(), "pad"));
    EXPECT_FALSE(defstore::legacy_def_path(store.synthdefs_dir(), std::string(300, 'q'))) << "never fitted";
    write_file(old, "old");
    ASSERT_TRUE(store.save_synthdef(name, "new"));
    // Only the shortened file may remain. If the old one stayed, a directory read would return two
    // definitions for the same name.
    EXPECT_EQ(names_in(store.synthdefs_dir()),
              (std::set<std::string>{store.synthdef_path(name).filename().string()}));
    // The older file is put back so that the removal meets both files at once, the current one and
    // the old one.
    write_file(old, "old");
    EXPECT_TRUE(store.remove_synthdef(name));
    EXPECT_TRUE(names_in(store.synthdefs_dir()).empty());
    write_file(store.faustdefs_dir() / (name + ".json"), "record");
    server::faust_files::remove(store.faustdefs_dir(), name);
    EXPECT_TRUE(names_in(store.faustdefs_dir()).empty());
}

// Checks that staging names are fresh on repeated calls and stay in the target's directory. A
// rename replaces a file atomically only within one file system, which the shared directory
// provides.
TEST(DefStoreNaming, EachStagingFileIsNewAndBesideItsTarget) {
    TempDir tmp;
    const fs::path target = tmp.path() / "pad.json";
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto t = defstore::create_temp(target);
        ASSERT_TRUE(t) << t.error();
        ::close(t->fd);
        EXPECT_EQ(t->path.parent_path(), tmp.path());
        const std::string name = t->path.filename().string();
        // Nine characters are "pad.json" and the dot that separates it from the random part.
        EXPECT_EQ(name.substr(0, 9), "pad.json.");
        EXPECT_EQ(t->path.extension(), ".tmp") << "never read as a definition";
        EXPECT_TRUE(seen.insert(name).second) << name;
    }
    // A target whose name is already as long as a name can be.
    const fs::path longest = tmp.path() / (std::string(250, 'z') + ".json");
    // The target's name already has 255 bytes. Adding the 17 bytes of a dot, twelve letters and
    // ".tmp" would make 272, so the staging name has to shorten the target's part.
    auto t = defstore::create_temp(longest);
    ASSERT_TRUE(t) << t.error();
    ::close(t->fd);
    EXPECT_LE(t->path.filename().string().size(), 255u);
}

// ---------------------------------------------------------------------------
// Opening

TEST(DefStoreOpen, FreshRootGetsTheThreeDefinitionDirectoriesAndNoFile) {
    TempDir tmp;
    // Two missing levels above "defs", so opening must create parents as well. The two list files
    // are named by the store but not created before something is saved.
    const fs::path root = tmp.path() / "missing" / "root";
    const DefStore store = open_store(root);
    EXPECT_EQ(tree(tmp.path()),
              (std::set<std::string>{"missing/", "missing/root/", "missing/root/defs/",
                                     "missing/root/defs/synthdefs/", "missing/root/defs/faustdefs/",
                                     "missing/root/defs/graphdefs/"}));
    EXPECT_EQ(store.synthdefs_dir(), root / "defs" / "synthdefs");
    EXPECT_EQ(store.faustdefs_dir(), root / "defs" / "faustdefs");
    EXPECT_EQ(store.graphdefs_dir(), root / "defs" / "graphdefs");
    EXPECT_EQ(store.bindings_file(), root / "midi.json");
    EXPECT_EQ(store.boot_file(), root / "boot.json");
}

// The first store is destroyed at the end of the inner scope, so the second open relies on nothing
// but what is on disk.
TEST(DefStoreOpen, ReopeningAnExistingRootKeepsItsFiles) {
    TempDir tmp;
    {
        const DefStore store = open_store(tmp.path());
        ASSERT_TRUE(store.save_graphdef("g", "{}"));
    }
    const DefStore again = open_store(tmp.path());
    EXPECT_EQ(read_file(again.graphdef_path("g")), "{}");
}

TEST(DefStoreOpen, DirectoriesGetMode0777LessTheUmask) {
    TempDir tmp;
    // The umask belongs to the whole process, not to the store. With it at 0 the requested mode
    // shows unmasked, and the old value is set again once both stores are made.
    const mode_t old = ::umask(0);
    auto store = DefStore::open(tmp.path() / "r0");
    ::umask(022);
    auto store2 = DefStore::open(tmp.path() / "r1");
    ASSERT_TRUE(store2);
    ASSERT_TRUE(store2->save_synthdef("pad", "x"));
    ::umask(old);
    ASSERT_TRUE(store);
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / "r0" / "defs" / "graphdefs").c_str(), &st), 0);
    // The mask 07777 drops the file-type bits and keeps the permission and special bits, so an
    // unexpected setgid or sticky bit would fail the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    ASSERT_EQ(::stat((tmp.path() / "r1" / "defs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(store2->synthdef_path("pad").c_str(), &st), 0);
    // 0666 less the umask 022 gives 0644. The file arrives by a rename from a staging file, so
    // that file must already carry the ordinary mode and not a private one.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Opening a store clears out staging files of interrupted writes. The test surrounds them with
// near misses, a link, a directory and one file still in use, so both a too wide and a too narrow
// match fail.
TEST(DefStoreOpen, StagingFilesACrashLeftAreDeletedAndNothingElse) {
    TempDir tmp;
    const fs::path root = tmp.path();
    const fs::path defs = root / "defs";
    for (const char* d : {"synthdefs", "graphdefs", "faustdefs"}) fs::create_directories(defs / d);
    // Staged writes and files moved aside by a removal, in every directory
    // the store writes.
    const std::vector<fs::path> stale = {
        root / "midi.json.AbCdEfGhIjK0.tmp",
        defs / "synthdefs" / "pad.json.0123456789ab.tmp",
        defs / "graphdefs" / "%2F.json.ZZZZZZZZZZZZ.tmp",
        defs / "faustdefs" / "pad.json.aaaaaaaaaaaa.tmp",
        defs / "faustdefs" / "pad.0123456789abcdef.bc.Q1w2E3r4T5y6.tmp",
    };
    for (const fs::path& f : stale) write_file(f, "half");
    // The link's own name has the staging form, so the link is deleted. Its target "pad.json" is
    // one of the kept files and must survive, which shows that the link is not followed.
    fs::create_symlink("pad.json", defs / "synthdefs" / "link.json.abcdefghijkl.tmp");
    // Near misses are the user's: kept.
    const std::vector<std::string> kept = {
        "pad.json",                  // a definition
        "pad.tmp",                   // no letters
        "pad.json.abcdefghijk.tmp",  // 11 letters
        "pad.json.abcdefghijklm.tmp",
        "pad.json.abcdefghij-k.tmp",  // not a letter or digit
        ".abcdefghijkl.tmp",          // nothing before the dot
        "pad.json.abcdefghijkl.tmp2",
    };
    for (const std::string& k : kept) write_file(defs / "synthdefs" / k, "mine");
    // A directory is kept even when its name matches the staging form exactly, because only
    // non-directories are candidates for deletion.
    fs::create_directory(defs / "graphdefs" / "dir.json.abcdefghijkl.tmp");
    // One that a writer holds (another server on the directory) is in use.
    auto live = defstore::StagedFile::write(defs / "synthdefs" / "live.json", "live");
    // The staged file stays open through `live` during the open below. That is what separates it
    // from a leftover, since its name has the same form.
    ASSERT_TRUE(live);

    // Recording starts after the live file has been staged, so the flushes found below come from
    // opening the store.
    IoRecording rec;
    (void)open_store(root);
    for (const fs::path& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
    // is_symlink looks at the link itself. fs::exists would follow the link and report on its
    // target instead.
    EXPECT_FALSE(fs::is_symlink(defs / "synthdefs" / "link.json.abcdefghijkl.tmp"));
    EXPECT_TRUE(fs::exists(live->path()));
    // Placing the staged file after the cleanup shows that the writer was not disturbed: the
    // rename still finds its source and the bytes are intact.
    ASSERT_TRUE(live->place());
    EXPECT_EQ(read_file(defs / "synthdefs" / "live.json"), "live");
    std::set<std::string> left(kept.begin(), kept.end());
    left.insert("live.json");
    EXPECT_EQ(names_in(defs / "synthdefs"), left);
    EXPECT_TRUE(fs::is_directory(defs / "graphdefs" / "dir.json.abcdefghijkl.tmp"));
    // The deletions are flushed.
    for (const char* d : {"synthdefs", "graphdefs", "faustdefs"}) {
        // Looks for the flush anywhere in the log, as the order of the directories is not fixed
        // here. Without it, deleted names could reappear after a power loss.
        const std::string flush = "fsync " + fs::canonical(defs / d).string();
        EXPECT_NE(std::find(io_log().events.begin(), io_log().events.end(), flush), io_log().events.end())
            << flush;
    }
}

TEST(DefStoreOpen, RootThatIsAFileFails) {
    TempDir tmp;
    write_file(tmp.path() / "file", "x");
    auto store = DefStore::open(tmp.path() / "file");
    ASSERT_FALSE(store);
    // A directory cannot be created beneath a regular file, so the system answers ENOTDIR, and the
    // store passes on that text as its error.
    EXPECT_EQ(store.error(), std::strerror(ENOTDIR));
}

// Pins the creation order by blocking one directory at a time with a file: synthdefs, then
// faustdefs, then graphdefs.
TEST(DefStoreOpen, FirstFailureStopsBeforeTheLaterDirectories) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "defs");
    write_file(tmp.path() / "defs" / "synthdefs", "not a directory");
    auto store = DefStore::open(tmp.path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), std::strerror(EEXIST));
    // Only the blocking file is there, so opening stopped at the first directory instead of trying
    // the remaining two.
    EXPECT_EQ(names_in(tmp.path() / "defs"), (std::set<std::string>{"synthdefs"}));

    // A failure at the second directory leaves the first one made.
    TempDir tmp2;
    fs::create_directories(tmp2.path() / "defs");
    write_file(tmp2.path() / "defs" / "faustdefs", "not a directory");
    ASSERT_FALSE(DefStore::open(tmp2.path()));
    // synthdefs was made before the failure and is not rolled back. graphdefs comes after the
    // blocked faustdefs and is absent.
    EXPECT_EQ(names_in(tmp2.path() / "defs"), (std::set<std::string>{"synthdefs", "faustdefs"}));
}

// ---------------------------------------------------------------------------
// Writing

// A definition is written again unless its file is a plain file holding
// exactly the same bytes.
TEST(DefStoreWrite, OnlyAPlainFileOfTheSameBytesIsKept) {
    // `make` prepares what lies at the file's path before the check. "abd" has the same length as
    // "abc", so comparing sizes is not enough. "abcd" and "ab" catch a comparison that stops at
    // the shorter text.
    struct Case {
        const char* what;
        std::function<void(const DefStore&, const fs::path&)> make;
        bool kept;
    };
    const Case cases[] = {
        {"the same bytes", [](const DefStore& s, const fs::path&) { ASSERT_TRUE(s.save_synthdef("d", "abc")); }, true},
        {"other bytes", [](const DefStore& s, const fs::path&) { ASSERT_TRUE(s.save_synthdef("d", "abd")); }, false},
        {"more after them", [](const DefStore& s, const fs::path&) { ASSERT_TRUE(s.save_synthdef("d", "abcd")); }, false},
        {"fewer", [](const DefStore& s, const fs::path&) { ASSERT_TRUE(s.save_synthdef("d", "ab")); }, false},
        {"nothing there", [](const DefStore&, const fs::path&) {}, false},
        {"a link to the same bytes",
         [](const DefStore&, const fs::path& file) {
             // The target holds the right bytes, yet a link does not count as the definition's own
             // file. Its content could change or vanish along with a file elsewhere.
             write_file(file.parent_path() / "elsewhere", "abc");
             fs::create_symlink(file.parent_path() / "elsewhere", file);
         },
         false},
        {"a second name for the same bytes",
         [](const DefStore&, const fs::path& file) {
             // A hard link is a regular file with matching bytes, but it shares its data with
             // another name. A write through that name would change the definition, so the file is
             // written anew.
             write_file(file.parent_path() / "elsewhere", "abc");
             fs::create_hard_link(file.parent_path() / "elsewhere", file);
         },
         false},
        {"a directory", [](const DefStore&, const fs::path& file) { fs::create_directory(file); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const DefStore store = open_store(dir.path());
        const fs::path file = defstore::def_path(store.synthdefs_dir(), "d");
        c.make(store, file);
        EXPECT_EQ(store.keep_if_same("d", DefKind::Synth, "abc"), c.kept);
        // The same name under another kind has no file here. Answering true would mean that the
        // kind was not used to find the directory.
        EXPECT_FALSE(store.keep_if_same("d", DefKind::Graph, "abc"));
    }
    // Kept, the older copy of a long name goes as a save would take it.
    TempDir dir;
    const DefStore store = open_store(dir.path());
    const std::string name(240, 'q');
    ASSERT_TRUE(store.save_synthdef(name, "abc"));
    const auto older = defstore::legacy_def_path(store.synthdefs_dir(), name);
    ASSERT_TRUE(older);
    write_file(*older, "older");
    // Keeping the file skips the save, and with it the cleanup a save does. The call therefore has
    // to delete the older long-named file itself, or that file would be loaded as a second copy.
    EXPECT_TRUE(store.keep_if_same(name, DefKind::Synth, "abc"));
    EXPECT_FALSE(fs::exists(*older));
}

TEST(DefStoreWrite, SaveStoresTheBytesUnchangedAndLeavesNoTmp) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    // The length 34 includes the NUL and the 0xFF byte at the end. Without it the string would
    // stop at the NUL. The text is not valid JSON as a whole, so this also shows that a save does
    // not parse or reformat.
    const std::string bytes = std::string("{ \"name\" : \"pad\" ,\n\t\"ugens\":[] }\0\xFF", 34);
    ASSERT_TRUE(store.save_synthdef("pad", bytes));
    EXPECT_EQ(read_file(store.synthdef_path("pad")), bytes);
    EXPECT_EQ(names_in(store.synthdefs_dir()), (std::set<std::string>{"pad.json"}));

    // Replacing: shorter content leaves nothing of the old bytes.
    ASSERT_TRUE(store.save_synthdef("pad", "{}"));
    // The earlier content was 34 bytes and this one is 2. Any tail left over from the old file
    // would show up here.
    EXPECT_EQ(read_file(store.synthdef_path("pad")), "{}");
    ASSERT_TRUE(store.save_graphdef("pad", ""));
    // Reading gives "" for a missing file as well, so the listing two lines below is what proves
    // that an empty GraphDef file was created.
    EXPECT_EQ(read_file(store.graphdef_path("pad")), "");
    EXPECT_EQ(names_in(store.synthdefs_dir()), (std::set<std::string>{"pad.json"}));
    EXPECT_EQ(names_in(store.graphdefs_dir()), (std::set<std::string>{"pad.json"}));
}

// Fixes the order that makes a save survive a crash. The bytes reach the disk before the name
// points at them, and the directory entry is flushed last. Renaming first could leave the name on
// an incomplete file.
TEST(DefStoreWrite, DataIsFlushedBeforeTheRenameAndTheDirectoryAfterIt) {
    TempDir tmp;
    // The logged fsync paths come from the kernel with links resolved. Opening the store on the
    // canonical root makes its own paths, and so the rename events, match them.
    const fs::path root = fs::canonical(tmp.path());
    const DefStore store = open_store(root);
    const fs::path dir = store.synthdefs_dir();
    // fsync of the staging file, its rename over the target, fsync of the
    // directory; the staging file is "<target>.<12 letters>.tmp".
    const auto check = [](const std::vector<std::string>& events, const fs::path& target) {
        ASSERT_EQ(events.size(), 3u);
        const std::string fsync = "fsync ";
        ASSERT_EQ(events[0].substr(0, fsync.size()), fsync);
        const fs::path staged = events[0].substr(fsync.size());
        EXPECT_EQ(staged.parent_path(), target.parent_path());
        // For "pad.json" the staging name has 8 + 1 + 12 + 4 = 25 characters: the target's name, a
        // dot, twelve letters and ".tmp".
        EXPECT_EQ(staged.filename().string().size(), target.filename().string().size() + 1 + 12 + 4);
        EXPECT_EQ(staged.filename().string().substr(0, target.filename().string().size() + 1),
                  target.filename().string() + ".");
        EXPECT_EQ(staged.extension(), ".tmp");
        // The rename must start from the very file that was flushed. Flushing one file and
        // renaming another would pass a check on the event names alone.
        EXPECT_EQ(events[1], "rename " + staged.string() + " " + target.string());
        EXPECT_EQ(events[2], "fsync " + target.parent_path().string());
    };
    {
        IoRecording rec;
        ASSERT_TRUE(store.save_synthdef("pad", "{}"));
        // Checked inside the braces, because the log is cleared as `rec` goes out of scope.
        check(io_log().events, dir / "pad.json");
    }
    {
        IoRecording rec;
        ASSERT_TRUE(store.save_bindings({}));
        // The bindings file lies directly in the root, so here the flushed directory is the root
        // itself and not one of the definition directories.
        check(io_log().events, root / "midi.json");
    }
}

TEST(DefStoreWrite, FailedFlushKeepsTheOldFileAndRemovesTheTmp) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_graphdef("g", "old"));
    IoRecording rec;
    // The first fsync of a save is that of the staging file, so this failure strikes before the
    // target has been touched.
    io_log().fail_next_fsync = EIO;
    const Status st = store.save_graphdef("g", "new");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), std::strerror(EIO));
    ASSERT_EQ(io_log().events.size(), 1u) << "no rename after a failed flush";
    EXPECT_EQ(read_file(store.graphdef_path("g")), "old");
    // An exact listing shows that the staging file was deleted on the error path as well.
    EXPECT_EQ(names_in(store.graphdefs_dir()), (std::set<std::string>{"g.json"}));
}

TEST(DefStoreWrite, AFailedDirectoryFlushAfterTheRenameCountsAsWritten) {
    // Once renamed, the new file is what a restart reads: reporting a
    // failure then would make the caller keep the old definition in memory
    // while the new one comes back from disk.
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_graphdef("g", "old"));
    IoRecording rec;
    // The failure applies to directories only. The staging file is flushed and renamed normally,
    // and the error comes after the new content is in place.
    io_log().fail_dir_fsync = EIO;
    EXPECT_TRUE(store.save_graphdef("g", "new"));
    // The last event being the directory flush shows that the save really reached the failing call
    // and did not skip it.
    EXPECT_EQ(io_log().events.back(), "fsync " + fs::canonical(store.graphdefs_dir()).string());
    EXPECT_EQ(read_file(store.graphdef_path("g")), "new");
    EXPECT_EQ(names_in(store.graphdefs_dir()), (std::set<std::string>{"g.json"}));
}

// More than 3 MiB with 17 odd bytes at the end, so a writer or reader that handles only whole
// blocks, or stops after one short write, loses data visibly.
TEST(DefStoreWrite, LargeContentIsWrittenWhole) {
    TempDir tmp;
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The values repeat every 251 bytes. That period does not divide block sizes that are powers
    // of two, so swapped, shifted or repeated blocks change the content.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    ASSERT_TRUE(defstore::atomic_write(tmp.path() / "big.json", big));
    EXPECT_EQ(read_file(tmp.path() / "big.json"), big);
}

TEST(DefStoreWrite, StaleTmpIsNeverLoadedNorInTheWay) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    // The name has no twelve-letter part, so it is no staging file by the store's rules. It is
    // neither read as a definition nor deleted by the save, and it is still listed afterwards.
    write_file(store.synthdefs_dir() / "pad.tmp", "half a def");
    EXPECT_TRUE(defstore::read_json_files(store.synthdefs_dir(), 1000).empty());
    ASSERT_TRUE(store.save_synthdef("pad", "whole"));
    EXPECT_EQ(names_in(store.synthdefs_dir()), (std::set<std::string>{"pad.json", "pad.tmp"}));
    EXPECT_EQ(read_file(store.synthdef_path("pad")), "whole");
    // A directory where the old fixed staging file was does not stop a save.
    fs::create_directory(tmp.path() / "midi.tmp");
    // The directory "midi.tmp" would block a writer that always staged under that fixed name.
    // Staging under a fresh name avoids it.
    EXPECT_TRUE(store.save_bindings({}));
    EXPECT_EQ(read_file(store.bindings_file()), "[]");
}

TEST(DefStoreWrite, SavesOfOneFileFromManyThreadsAllSucceed) {
    // Two servers on one data directory: each write stages in a file of its
    // own, so none finds its staging file renamed away by the other.
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    // 4 threads with 100 saves give 400 writes that compete for one target file.
    constexpr int kThreads = 4;
    constexpr int kSaves = 100;
    std::vector<std::thread> threads;
    // The threads only count failures and the assertion runs after the join, so one atomic is all
    // they share besides the store.
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSaves; ++i) {
                if (!store.save_synthdef("pad", "writer " + std::to_string(t))) ++failed;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(names_in(store.synthdefs_dir()), (std::set<std::string>{"pad.json"}));
    // Which thread renames last is open, so only the common first 7 characters can be checked. An
    // empty or torn file would fail here.
    EXPECT_EQ(read_file(store.synthdef_path("pad")).substr(0, 7), "writer ");
}

TEST(DefStoreWrite, FailedRenameReportsTheErrorAndRemovesTheTmp) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    // A non-empty directory where the target should be cannot be replaced.
    fs::create_directories(store.synthdefs_dir() / "pad.json" / "inside");
    // The content is staged and flushed normally. Only the last step fails, since a regular file
    // cannot be renamed over a directory, and the system reports EISDIR.
    const Status st = store.save_synthdef("pad", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), std::strerror(EISDIR));
    // The blocking directory is the only entry left, so the staging file was cleaned up after the
    // rename failed.
    EXPECT_EQ(names_in(store.synthdefs_dir()), (std::set<std::string>{"pad.json"}));
    EXPECT_TRUE(fs::is_directory(store.synthdef_path("pad") / "inside"));
}

TEST(DefStoreWrite, MissingDirectoryIsReported) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path() / "root");
    // The directories disappear after the store was opened. A save reports ENOENT and does not
    // quietly build the tree again.
    fs::remove_all(tmp.path() / "root");
    const Status st = store.save_graphdef("g", "{}");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), std::strerror(ENOENT));
    const PersistedBinding one = binding(0, "{}");
    // The list is passed as a pointer and a length, so a single binding needs no vector.
    EXPECT_FALSE(store.save_bindings({&one, 1}));
}

// ---------------------------------------------------------------------------
// Reading directories

TEST(DefStoreRead, OnlyReadableFilesWithTheExactJsonExtensionCount) {
    // Collects names close to the pattern. The extension must be exactly ".json", in lower case
    // and at the end, and a file called ".json" has no extension under the rules of
    // std::filesystem.
    TempDir tmp;
    const fs::path dir = tmp.path();
    write_file(dir / "a.json", "A");
    write_file(dir / "b.c.json", "");
    // The stem is "..", the file a definition with that name would get. It counts like an ordinary
    // definition.
    write_file(dir / "...json", "dots");
    write_file(dir / "notes.txt", "no");
    write_file(dir / "x.JSON", "no");
    write_file(dir / "y.json.bak", "no");
    write_file(dir / "z.jsonx", "no");
    write_file(dir / ".json", "no extension at all");
    write_file(dir / "pad.tmp", "no");
    fs::create_directory(dir / "sub.json");
    fs::create_symlink(dir / "a.json", dir / "link.json");
    // A link to a readable file is followed and counts, while this one leads nowhere and ends up
    // in the skipped list with ENOENT.
    fs::create_symlink(dir / "nowhere", dir / "dangling.json");

    std::vector<defstore::SkippedFile> skipped;
    auto files = defstore::read_json_files(dir, 100, &skipped);
    // Directory order is unspecified, so the result is sorted before comparison. '.' sorts before
    // letters, which puts "...json" first.
    std::sort(files.begin(), files.end());
    const std::vector<std::pair<fs::path, std::string>> want = {
        {dir / "...json", "dots"}, {dir / "a.json", "A"}, {dir / "b.c.json", ""}, {dir / "link.json", "A"}};
    EXPECT_EQ(files, want);
    std::set<std::string> why;
    for (const auto& f : skipped) why.insert(f.path.filename().string() + ": " + f.reason);
    // Only entries with the right extension are reported as skipped. "notes.txt", "x.JSON" and the
    // others are passed over without a word.
    EXPECT_EQ(why, (std::set<std::string>{"dangling.json: " + std::string(std::strerror(ENOENT)),
                                          "sub.json: " + std::string(std::strerror(EISDIR))}));
}

TEST(DefStoreRead, FifosDevicesAndLargeFilesAreSkippedWithTheirReason) {
    // A FIFO would hold the reader for ever, /dev/zero would fill its memory.
    TempDir tmp;
    const fs::path dir = tmp.path();
    // Opening a FIFO for reading normally waits for a writer, and none will come here. If the
    // reader did that, this test would hang instead of failing.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0) << std::strerror(errno);
    fs::create_symlink("/dev/zero", dir / "zero.json");
    // The limit is inclusive: with 100 allowed, 101 bytes are refused and the file of exactly 100
    // below is read.
    write_file(dir / "big.json", std::string(101, 'x'));
    write_file(dir / "fits.json", std::string(100, 'y'));
    std::vector<defstore::SkippedFile> skipped;
    const auto files = defstore::read_json_files(dir, 100, &skipped);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].first, dir / "fits.json");
    std::set<std::string> why;
    for (const auto& f : skipped) why.insert(f.path.filename().string() + ": " + f.reason);
    EXPECT_EQ(why, (std::set<std::string>{"big.json: larger than 100 bytes", "fifo.json: not a regular file",
                                          "zero.json: not a regular file"}));

    // The two lists of the root read the same way, and say why.
    const DefStore store = open_store(dir / "root");
    ASSERT_EQ(::mkfifo(store.bindings_file().c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", store.boot_file());
    // The load functions turn an unreadable list into an empty one. The read functions called
    // below return the reason, for callers who have to tell the two apart.
    EXPECT_TRUE(store.load_bindings().empty());
    EXPECT_TRUE(store.load_boot().empty());
    auto bindings = store.read_bindings_file();
    ASSERT_FALSE(bindings);
    EXPECT_EQ(bindings.error(), "not a regular file");
    auto boot = store.read_boot_list();
    ASSERT_FALSE(boot);
    EXPECT_EQ(boot.error(), "not a regular file");
}

TEST(DefStoreRead, ListsOfTheRootAreReadUpToTheReadLimit) {
    TempDir tmp;
    // Not const, unlike the stores of most other tests, because set_read_limit changes the object.
    DefStore store = open_store(tmp.path());
    EXPECT_EQ(store.read_limit(), DefStore::kDefaultReadLimit);
    const std::string list = R"([{"graph":"g"}])";
    write_file(store.boot_file(), list);
    write_file(store.bindings_file(), "[]");
    // The text has 15 bytes. A limit of 15 reads it and a limit of 14 refuses it with "larger than
    // 14 bytes", so the limit itself is still allowed.
    store.set_read_limit(list.size());
    EXPECT_EQ(store.load_boot().size(), 1u);
    store.set_read_limit(list.size() - 1);
    auto boot = store.read_boot_list();
    ASSERT_FALSE(boot);
    EXPECT_EQ(boot.error(), "larger than " + std::to_string(list.size() - 1) + " bytes");
    // "[]" is 2 bytes long, so a limit of 1 refuses the bindings file too. One limit governs both
    // lists.
    store.set_read_limit(1);
    EXPECT_FALSE(store.read_bindings_file());
}

TEST(DefStoreRead, UnreadableFileIsSkipped) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
    TempDir tmp;
    write_file(tmp.path() / "secret.json", "s");
    write_file(tmp.path() / "open.json", "o");
    ::chmod((tmp.path() / "secret.json").c_str(), 0);
    // No list for skipped files is passed, so this also covers the call without one: the
    // unreadable file is simply absent from the result.
    const auto files = defstore::read_json_files(tmp.path(), 100);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].second, "o");
}

TEST(DefStoreRead, DirectoryThatCannotBeListedGivesNothing) {
    TempDir tmp;
    EXPECT_TRUE(defstore::read_json_files(tmp.path() / "absent", 100).empty());
    write_file(tmp.path() / "plain.json", "{}");
    // A path that names a file with the right extension is not treated as a directory of one file.
    // Both failures give an empty result and no error.
    EXPECT_TRUE(defstore::read_json_files(tmp.path() / "plain.json", 100).empty());
}

// ---------------------------------------------------------------------------
// MIDI bindings

TEST(DefStoreBindings, EmptyTableIsWrittenAsBrackets) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    // Saving an empty table writes the file instead of deleting it, so an emptied table replaces
    // an older one on disk.
    ASSERT_TRUE(store.save_bindings({}));
    EXPECT_EQ(read_file(store.bindings_file()), "[]");
    EXPECT_TRUE(store.load_bindings().empty());
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"defs", "midi.json"}));
}

TEST(DefStoreBindings, FileIsPrettyPrintedWithTwoSpacesAndNoFinalNewline) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    // One binding with a null, an empty object and a filled one. The empty object stays "{}" on
    // its line, while the filled one is broken up with one level of indent more.
    const std::vector<PersistedBinding> list = {
        binding(2, R"({"instrument":"pad","target":-1,"bend_control":null,"cc":{},"programs":{"3":"x"}})")};
    ASSERT_TRUE(store.save_bindings(list));
    EXPECT_EQ(read_file(store.bindings_file()),
              "[\n"
              "  {\n"
              "    \"channel\": 2,\n"
              "    \"binding\": {\n"
              "      \"instrument\": \"pad\",\n"
              "      \"target\": -1,\n"
              "      \"bend_control\": null,\n"
              "      \"cc\": {},\n"
              "      \"programs\": {\n"
              "        \"3\": \"x\"\n"
              "      }\n"
              "    }\n"
              "  }\n"
              "]");
}

TEST(DefStoreBindings, RoundTripKeepsOrderChannelsAndEveryField) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    // Channels 0 and 255 are the ends of the 8-bit range. The middle entry carries a non-ASCII
    // letter and escaped quotes, which have to survive both writing and parsing.
    const std::vector<PersistedBinding> list = {
        binding(0, kFullBinding), binding(9, R"({"instrument":"é \"q\""})"), binding(255, kFullBinding)};
    ASSERT_TRUE(store.save_bindings(list));
    EXPECT_EQ(store.load_bindings(), list);
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"defs", "midi.json"}));

    // Saving a shorter table replaces the whole file.
    ASSERT_TRUE(store.save_bindings({&list[1], 1}));
    EXPECT_EQ(store.load_bindings(), (std::vector<PersistedBinding>{list[1]}));
}

TEST(DefStoreBindings, FileOrderIsKeptAsWritten) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    // Three accepted spellings: an object, a pair of channel and binding, and an object with its
    // keys reversed and an unknown key that is ignored. The channels 7, 3, 5 are unsorted, so
    // sorting on load would be noticed.
    write_file(store.bindings_file(), R"([{"channel":7,"binding":{}}, [3, {"instrument":"x"}],
        {"binding":{"a":1},"channel":5,"extra":[1,2]}])");
    const auto got = store.load_bindings();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], binding(7, "{}"));
    EXPECT_EQ(got[1], binding(3, R"({"instrument":"x"})"));
    EXPECT_EQ(got[2], binding(5, R"({"a":1})"));
}

// A binding written as the array of its values is carried as it is; the MIDI
// reader takes either form.
TEST(DefStoreBindings, ABindingWrittenAsAnArrayIsCarriedAsItIs) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    constexpr const char* kArray =
        R"(["lead", 0, 1, true, "freq", "amp", "gate", null, "p", null, {"74": "cut"}, {}])";
    // The array form of the binding is placed once inside an object entry and once inside a pair
    // entry, as both entry forms must carry it.
    write_file(store.bindings_file(),
               std::string(R"([{"channel": 4, "binding": )") + kArray + R"(}, [5, )" + kArray + "]]");
    const auto got = store.load_bindings();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], binding(4, kArray));
    EXPECT_EQ(got[1], binding(5, kArray));
    // Saving what was loaded and loading it again must give equal values, so the array form is not
    // converted into an object on the way.
    ASSERT_TRUE(store.save_bindings(got));
    EXPECT_EQ(store.load_bindings(), got);
}

TEST(DefStoreBindings, MissingOrBadFilesLoadAsNoBindings) {
    // Bindings are all or nothing: one wrong element discards the whole table, as in the case with
    // channel "2". The boot list differs here and drops only the wrong entry.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty file", ""},
        {"object instead of array", R"({"channel":1,"binding":{}})"},
        {"syntax error", R"([{"channel":1,"binding":{}])"},
        {"trailing text", R"([] x)"},
        {"channel above 255", R"([{"channel":256,"binding":{}}])"},
        {"negative channel", R"([{"channel":-1,"binding":{}}])"},
        {"fractional channel", R"([{"channel":1.5,"binding":{}}])"},
        {"missing binding", R"([{"channel":1}])"},
        {"missing channel", R"([{"binding":{}}])"},
        {"binding neither object nor array", R"([{"channel":1,"binding":"default"}])"},
        {"binding null", R"([{"channel":1,"binding":null}])"},
        {"duplicate channel key", R"([{"channel":1,"channel":2,"binding":{}}])"},
        {"one bad element fails all", R"([{"channel":1,"binding":{}},{"channel":"2","binding":{}}])"},
        {"element not a record", R"([1])"},
        {"short array form", R"([[1]])"},
    };
    for (const auto& [what, text] : cases) {
        TempDir tmp;
        const DefStore store = open_store(tmp.path());
        write_file(store.bindings_file(), text);
        EXPECT_TRUE(store.load_bindings().empty()) << what;
        // Loading must not rewrite or delete a file it cannot use, so that its content can still
        // be corrected by hand.
        EXPECT_EQ(read_file(store.bindings_file()), text) << what << ": the file stays untouched";
        // Calling the parser directly shows that the text is reported as an error, which the empty
        // result of load_bindings alone could not tell from an empty table.
        EXPECT_FALSE(defstore::read_bindings(text)) << what;
    }
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    EXPECT_TRUE(store.load_bindings().empty()) << "missing file";
    fs::create_directory(store.bindings_file());
    EXPECT_TRUE(store.load_bindings().empty()) << "a directory in its place";
}

TEST(DefStoreBindings, ReaderReportsWhereTheFileIsWrong) {
    // 300 does not fit in the 8-bit channel. Only the line and the word "column" are checked, so
    // the exact column may change without breaking the test.
    const auto r = defstore::read_bindings(R"([{"channel":300,"binding":{}}])");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
}

// ---------------------------------------------------------------------------
// Boot list

TEST(DefStoreBoot, ObjectAndArrayFormsInFileOrder) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    // Mixes object and pair entries. Absent ports and null ports both mean an empty port list,
    // unknown keys such as "comment" are ignored, and key order is free.
    write_file(store.boot_file(), R"([
        {"graph": "reverb", "ports": {"mix": 0.25, "room": "hall", "size": 3}},
        ["delay", {"time": 1e-1}],
        {"graph": "plain"},
        {"ports": null, "graph": "nullports", "comment": "ignored"},
        ["arr", null],
        {"graph": "dup", "ports": {"a": 1, "b": 2, "a": "three"}},
        ["short"]
    ])");
    // Numbers become floats and texts stay strings, so "size": 3 is expected as 3.0f. For "dup"
    // the repeated key "a" appears once with its last value, "three".
    const std::vector<BootInstance> want = {
        {"reverb", {{"mix", 0.25f}, {"room", std::string("hall")}, {"size", 3.0f}}},
        {"delay", {{"time", 0.1f}}},
        {"plain", {}},
        {"nullports", {}},
        {"arr", {}},
        {"dup", {{"a", std::string("three")}, {"b", 2.0f}}},
        {"short", {}},  // the missing ports take their default
    };
    EXPECT_EQ(store.load_boot(), want);
}

TEST(DefStoreBoot, NumbersAreTakenAs32BitFloats) {
    const auto r = defstore::read_boot(R"([{"graph":"g","ports":{"a":16777217,"b":1e39,"c":-0.0}}])");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    const auto& ports = (*r)[0].ports;
    ASSERT_EQ(ports.size(), 3u);
    // 16777217 is 2^24 + 1, the first whole number a 32-bit float cannot hold. It rounds to
    // 16777216.
    EXPECT_EQ(std::get<float>(ports[0].second), 16777216.0f);
    // 1e39 exceeds the largest 32-bit float, about 3.4e38. It turns into infinity and the entry is
    // not rejected.
    EXPECT_EQ(std::get<float>(ports[1].second), std::numeric_limits<float>::infinity());
    // -0.0 compares equal to 0.0, so only the sign bit can show that the minus was kept.
    EXPECT_TRUE(std::signbit(std::get<float>(ports[2].second)));
}

TEST(DefStoreBoot, AWrongEntryIsLeftOutAndTheOthersStay) {
    // Each case: the text, the graphs of the entries kept, how many are left out.
    struct Case {
        std::string what, text;
        std::vector<std::string> kept;
        std::size_t left_out;
    };
    // A wrong entry costs itself only. A null port value spoils its entry although null for the
    // whole "ports" is accepted. In the last case 1 and 2 are counted separately, which gives two
    // entries left out.
    const std::vector<Case> cases = {
        {"graph not a text among good ones", R"([{"graph":"g"},{"graph":5},{"graph":"h"}])", {"g", "h"}, 1},
        {"entry without graph", R"([{"graph":"ok"},{"ports":{}}])", {"ok"}, 1},
        {"graph null", R"([{"graph":null}])", {}, 1},
        {"port value boolean", R"([{"graph":"g","ports":{"a":true}},["h"]])", {"h"}, 1},
        {"port value null", R"([{"graph":"g","ports":{"a":null}}])", {}, 1},
        {"port value array", R"([{"graph":"g","ports":{"a":[1]}}])", {}, 1},
        {"port value object", R"([{"graph":"g","ports":{"a":{}}}])", {}, 1},
        {"ports not an object", R"([{"graph":"g","ports":[]}])", {}, 1},
        {"three-element array", R"([["g",{},1],["h",{"p":1}]])", {"h"}, 1},
        {"empty array entry", R"([[]])", {}, 1},
        {"entry a text", R"(["g",{"graph":"h"}])", {"h"}, 1},
        {"entry a number", R"([1,2,{"graph":"h"}])", {"h"}, 2},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const DefStore store = open_store(tmp.path());
        write_file(store.boot_file(), c.text);
        std::vector<std::string> skipped;
        auto list = store.read_boot_list(&skipped);
        // The call as a whole succeeds even when entries were dropped. The reasons go to `skipped`
        // and not into the error.
        ASSERT_TRUE(list) << c.what << ": " << list.error();
        std::vector<std::string> graphs;
        for (const BootInstance& b : *list) graphs.push_back(b.graph);
        EXPECT_EQ(graphs, c.kept) << c.what;
        EXPECT_EQ(skipped.size(), c.left_out) << c.what;
        EXPECT_EQ(store.load_boot().size(), c.kept.size()) << c.what;
        EXPECT_EQ(read_file(store.boot_file()), c.text) << c.what;
    }
    // The text of a left-out entry: its index and the reader's words, with
    // the place in the file.
    std::vector<std::string> skipped;
    auto list = defstore::read_boot("[{\"graph\":\"g\"},\n {\"graph\":5}]", &skipped);
    ASSERT_TRUE(list);
    ASSERT_EQ(skipped.size(), 1u);
    // Indexes count from zero, so the second entry is "entry 1". Nine characters cover that text
    // with its colon and space.
    EXPECT_EQ(skipped[0].substr(0, 9), "entry 1: ") << skipped[0];
    EXPECT_NE(skipped[0].find("expected a string"), std::string::npos) << skipped[0];
    EXPECT_NE(skipped[0].find("line 2"), std::string::npos) << skipped[0];
}

TEST(DefStoreBoot, TextThatIsNoJsonArrayMakesTheWholeListEmpty) {
    // These texts break the JSON itself or are no array at all. A syntax error inside one entry
    // also empties the list, because the parser cannot tell where the next entry would begin.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty file", ""},
        {"object instead of array", R"({"graph":"g"})"},
        {"syntax error", R"([{"graph":"g"},])"},
        {"syntax error inside an entry", R"([{"graph":"g"},{"graph":})"},
        {"trailing text", R"([{"graph":"g"}] x)"},
    };
    for (const auto& [what, text] : cases) {
        TempDir tmp;
        const DefStore store = open_store(tmp.path());
        write_file(store.boot_file(), text);
        EXPECT_TRUE(store.load_boot().empty()) << what;
        // load_boot hides the difference between a broken list and an empty one. This call exposes
        // it as an error.
        EXPECT_FALSE(store.read_boot_list()) << what;
        EXPECT_EQ(read_file(store.boot_file()), text) << what;
    }
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    EXPECT_TRUE(store.load_boot().empty()) << "missing file";
    // A missing file is a normal state and succeeds with no entries, unlike the broken texts
    // above.
    EXPECT_TRUE(store.read_boot_list()) << "missing file";
    write_file(store.boot_file(), "[]");
    EXPECT_TRUE(store.load_boot().empty());
    write_file(store.boot_file(), " [ ] \n");
    EXPECT_TRUE(store.load_boot().empty());
}

// ---------------------------------------------------------------------------
// Removing

namespace {

// Sixteen hexadecimal digits, the length that the removal of bitcode files looks for between the
// name and ".bc".
constexpr std::string_view kHash = "0123456789abcdef";

// pad stored in all three families, plus a neighbour that must survive.
void store_everywhere(const DefStore& store, std::string_view name) {
    ASSERT_TRUE(store.save_synthdef(name, "s"));
    ASSERT_TRUE(store.save_graphdef(name, "g"));
    // Uses the plain encoding as the stem, so this helper suits only names short enough not to be
    // shortened. The test with the long name builds its Faust files from file_stem instead.
    const std::string stem = defstore::sanitize_name(name);
    write_file(store.faustdefs_dir() / (stem + ".json"), "record");
    write_file(store.faustdefs_dir() / (stem + "." + std::string(kHash) + ".bc"), "bitcode");
}

}  // namespace

TEST(DefStoreRemove, RemoveOtherKindsDeletesExactlyTheTwoOtherFamilies) {
    struct Case {
        // The kind that stays. The three flags say which files of "pad" should still exist after
        // the call.
        DefKind kind;
        bool synth_left, graph_left, faust_left;
    };
    const std::vector<Case> cases = {
        {DefKind::Synth, true, false, false},
        {DefKind::Faust, false, false, true},
        {DefKind::Graph, false, true, false},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const DefStore store = open_store(tmp.path());
        store_everywhere(store, "pad");
        // "pad2" begins with "pad", so deleting by prefix would take its files as well.
        store_everywhere(store, "pad2");
        EXPECT_TRUE(store.remove_other_kinds("pad", c.kind));
        const auto k = static_cast<int>(c.kind);
        EXPECT_EQ(fs::exists(store.synthdef_path("pad")), c.synth_left) << k;
        EXPECT_EQ(fs::exists(store.graphdef_path("pad")), c.graph_left) << k;
        EXPECT_EQ(fs::exists(store.faustdefs_dir() / "pad.json"), c.faust_left) << k;
        // The bitcode goes or stays together with its record.
        EXPECT_EQ(fs::exists(store.faustdefs_dir() / ("pad." + std::string(kHash) + ".bc")), c.faust_left)
            << k;
        // The neighbour is untouched.
        EXPECT_TRUE(fs::exists(store.synthdef_path("pad2")));
        EXPECT_TRUE(fs::exists(store.graphdef_path("pad2")));
        EXPECT_EQ(names_in(store.faustdefs_dir()).count("pad2.json"), 1u);
        EXPECT_EQ(names_in(store.faustdefs_dir()).count("pad2." + std::string(kHash) + ".bc"), 1u);
    }
}

TEST(DefStoreRemove, RemovingWhatIsNotThereIsQuiet) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    EXPECT_TRUE(store.remove_synthdef("nothing"));
    EXPECT_TRUE(store.remove_graphdef("nothing"));
    for (DefKind k : {DefKind::Synth, DefKind::Faust, DefKind::Graph})
        EXPECT_TRUE(store.remove_other_kinds("nothing", k));
    fs::remove_all(tmp.path() / "defs");
    // With the directories gone there is nothing to remove, and that counts as success. The check
    // below shows that the calls do not create the directories again.
    EXPECT_TRUE(store.remove_other_kinds("pad", DefKind::Synth));
    EXPECT_TRUE(store.remove_synthdef("pad"));
    EXPECT_FALSE(fs::exists(tmp.path() / "defs"));
}

TEST(DefStoreRemove, RemoveDeletesOnlyTheNamedFileOfItsFamily) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    store_everywhere(store, "a/b");
    EXPECT_TRUE(store.remove_synthdef("a/b"));
    EXPECT_FALSE(fs::exists(store.synthdef_path("a/b")));
    EXPECT_TRUE(fs::exists(store.graphdef_path("a/b")));
    EXPECT_TRUE(store.remove_graphdef("a/b"));
    EXPECT_FALSE(fs::exists(store.graphdef_path("a/b")));
    // Neither call was for the Faust family, so its record and its bitcode are both still there.
    EXPECT_EQ(names_in(store.faustdefs_dir()).size(), 2u);

    // A directory with a definition's file name is left alone.
    fs::create_directory(store.synthdef_path("d"));
    // Returns success although nothing was deleted: a directory is not a definition, so the name
    // counts as not stored.
    EXPECT_TRUE(store.remove_synthdef("d"));
    EXPECT_TRUE(fs::is_directory(store.synthdef_path("d")));
}

namespace {

// Sets or clears the immutable attribute of `path`; false where the file
// system or the caller's privileges do not allow it.
bool set_immutable(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The attributes are read first and only one bit is changed, because the second ioctl writes
    // the whole set. Starting from 0 would clear the file's other attributes.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// The immutable attribute on a file for one scope.
struct Immutable {
    fs::path path;
    bool set;
    // `path` is declared before `set`, so it is already initialised when set_immutable reads it.
    // Reversing the two members would pass an unconstructed path. `set` records whether the
    // attribute was really applied.
    explicit Immutable(fs::path p) : path(std::move(p)), set(set_immutable(path, true)) {}
    // The attribute has to go before the temporary directory is deleted, as an immutable file
    // cannot be unlinked. It is cleared only if this object set it.
    ~Immutable() {
        if (set) set_immutable(path, false);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
};

}  // namespace

TEST(DefStoreRemove, ARemovalTakesEveryFileOrPutsEveryOneBack) {
    TempDir tmp;
    const DefStore store = open_store(tmp.path());
    store_everywhere(store, "pad");
    // The listings from before the removal are compared in full later, so a file left aside under
    // a staging name would be noticed as well as a missing one.
    const std::set<std::string> synths = names_in(store.synthdefs_dir());
    const std::set<std::string> fausts = names_in(store.faustdefs_dir());
    {
        // Taken, then dropped unfinished: every file is back as it was.
        defstore::Removal removal;
        ASSERT_TRUE(store.take_def(removal, "pad", DefKind::Synth));
        ASSERT_TRUE(store.take_def(removal, "pad", DefKind::Faust));
        // Taking already moves the files out of their places. They are gone for readers before it
        // is decided whether the removal finishes.
        EXPECT_FALSE(fs::exists(store.synthdef_path("pad")));
        EXPECT_FALSE(fs::exists(store.faustdefs_dir() / "pad.json"));
    }
    // The braces above destroyed the Removal without a call to finish, and that is what brings the
    // files back.
    EXPECT_EQ(names_in(store.synthdefs_dir()), synths);
    EXPECT_EQ(names_in(store.faustdefs_dir()), fausts);
    EXPECT_EQ(read_file(store.synthdef_path("pad")), "s");
    EXPECT_EQ(read_file(store.faustdefs_dir() / "pad.json"), "record");

    // A file that cannot be moved refuses the removal with the system's
    // reason; what was taken before it comes back.
    {
        // Declared before the Removal, so it is destroyed after it. The files are put back first
        // and the attribute is cleared last.
        Immutable locked(store.graphdef_path("pad"));
        if (!locked.set) GTEST_SKIP() << "no immutable files here: " << std::strerror(errno);
        defstore::Removal removal;
        ASSERT_TRUE(store.take_def(removal, "pad", DefKind::Synth));
        // An immutable file can be neither renamed nor deleted, even by root, so the system
        // returns EPERM. The SynthDef taken just before is still held aside by `removal`.
        const Status st = store.take_def(removal, "pad", DefKind::Graph);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), std::string("could not remove GraphDef 'pad': ") + std::strerror(EPERM));
        const Status other = store.remove_other_kinds("pad", DefKind::Faust);
        ASSERT_FALSE(other);
        // Both routes must report the same text, with the family and the name in it, so a caller
        // can show either.
        EXPECT_EQ(other.error(), st.error());
    }
    EXPECT_EQ(names_in(store.synthdefs_dir()), synths);
    EXPECT_EQ(read_file(store.graphdef_path("pad")), "g");

    // Finished: the files and the name's bitcode are gone, nothing is left
    // aside, and each directory is flushed after its removals.
    IoRecording rec;
    // A new Removal, declared after `rec`, so its moves and flushes are logged.
    defstore::Removal removal;
    ASSERT_TRUE(store.take_def(removal, "pad", DefKind::Synth));
    ASSERT_TRUE(store.take_def(removal, "pad", DefKind::Faust));
    // This call makes the removal final. Without it the destructor would restore the files, as the
    // first block shows.
    removal.finish();
    EXPECT_TRUE(names_in(store.synthdefs_dir()).empty());
    EXPECT_TRUE(names_in(store.faustdefs_dir()).empty());
    const std::vector<std::string>& events = io_log().events;
    ASSERT_GE(events.size(), 2u);
    // Only the last two events are compared: one flush per directory, in the order in which the
    // kinds were taken. Flushing a directory earlier would leave later deletions in it unflushed.
    const std::vector<std::string> syncs(events.end() - 2, events.end());
    EXPECT_EQ(syncs, (std::vector<std::string>{"fsync " + fs::canonical(store.synthdefs_dir()).string(),
                                               "fsync " + fs::canonical(store.faustdefs_dir()).string()}));
}

// A removal of many names at once (one listing of each directory) takes
// exactly the files that taking each name of each family alone takes: long
// names under their shortened and their older file names, Faust records
// and bitcode, and nothing of names that merely begin alike.
TEST(DefStoreRemove, TakingManyNamesAtOnceTakesWhatEachNameAloneTakes) {
    // At 240 bytes this name has a shortened stem and also an older file name that fits, so it
    // owns two possible files in the synth directory.
    const std::string long_name(240, 'q');
    // Fills a store with the same files each time it is called, so that the results of different
    // ways of removing can be compared directly.
    const auto populate = [&](const DefStore& store) {
        store_everywhere(store, "pad");
        ASSERT_TRUE(store.save_graphdef("only-graph", "g"));
        ASSERT_TRUE(store.save_synthdef("keep", "k"));
        ASSERT_TRUE(store.save_synthdef(long_name, "s"));
        write_file(store.synthdefs_dir() / (long_name + ".json"), "older");
        const std::string stem = defstore::file_stem(long_name);
        write_file(store.faustdefs_dir() / (stem + ".json"), "record");
        write_file(store.faustdefs_dir() / (stem + "." + std::string(kHash) + ".bc"), "bitcode");
        // "a" owns "a.json" and the bitcode with exactly 16 digits. The others belong to "a.x" or
        // "ab", have 15 digits, or end in ".tmp", so they must stay.
        for (const char* f : {"a.json", "a.0123456789abcdef.bc", "a.x.json", "a.x.0123456789abcdef.bc",
                              "a.0123456789abcde.bc", "ab.0123456789abcdef.bc", "a.0123456789abcdef.bc.tmp"})
            write_file(store.faustdefs_dir() / f, f);
    };
    // "pad" occurs twice and "missing" has no files. Neither may cause an error or change the
    // result.
    std::vector<std::string> names = {"pad", long_name, "a", "missing", "pad", "only-graph"};
    // Enough names that the directories are listed rather than looked in
    // name by name.
    for (int k = 0; k < 100; ++k) names.push_back("absent" + std::to_string(k));

    TempDir one_by_one;
    TempDir at_once;
    const DefStore a = open_store(one_by_one.path());
    const DefStore b = open_store(at_once.path());
    populate(a);
    populate(b);
    const std::set<std::string> before = tree(at_once.path());
    {
        defstore::Removal removal;
        for (const std::string& name : names)
            for (DefKind kind : {DefKind::Synth, DefKind::Graph, DefKind::Faust})
                ASSERT_TRUE(a.take_def(removal, name, kind));
        removal.finish();
    }
    {
        defstore::Removal removal;
        // Starts as true so that the check below proves the call itself sets it to false.
        bool over = true;
        // The two numbers in the braces bound the entries looked at and the files taken. Both are
        // far above what is needed here, so neither interferes.
        ASSERT_TRUE(b.take_defs(removal, names, {1u << 20, 1u << 20}, over));
        EXPECT_FALSE(over);
        removal.finish();
    }
    // The stores started out equal, so equal trees mean that both ways took the same files. The
    // exact lists that follow rule out both being wrong in the same way.
    EXPECT_EQ(tree(at_once.path()), tree(one_by_one.path()));
    EXPECT_EQ(names_in(b.synthdefs_dir()), (std::set<std::string>{"keep.json"}));
    EXPECT_TRUE(names_in(b.graphdefs_dir()).empty());
    EXPECT_EQ(names_in(b.faustdefs_dir()),
              (std::set<std::string>{"a.x.json", "a.x.0123456789abcdef.bc", "a.0123456789abcde.bc",
                                     "ab.0123456789abcdef.bc", "a.0123456789abcdef.bc.tmp"}));
    // Guards against an empty comparison: two removals that took nothing would also leave equal
    // trees.
    EXPECT_GT(before.size(), tree(at_once.path()).size());

    // Dropped unfinished, the removal puts every file back.
    TempDir undone;
    const DefStore c = open_store(undone.path());
    populate(c);
    const std::set<std::string> full = tree(undone.path());
    {
        defstore::Removal removal;
        bool over = true;
        ASSERT_TRUE(c.take_defs(removal, names, {1u << 20, 1u << 20}, over));
        // While the Removal is alive the files are moved aside, so the tree must differ. Otherwise
        // the restored tree below would prove nothing.
        EXPECT_NE(tree(undone.path()), full);
    }
    EXPECT_EQ(tree(undone.path()), full);
}

// The entries a removal of many names may look at are bounded: a listing
// that would pass what looking up each name costs gives way to the look-ups,
// and names that fit neither way take nothing. Whichever way, the same files
// go, and what was looked at stays within the budget.
TEST(DefStoreRemove, TheBudgetBoundsTheEntriesLookedAt) {
    struct Case {
        const char* what;
        std::size_t filler;   // other synth definitions in the store
        std::uint64_t budget;
        bool taken;
        std::uint64_t files = 1u << 20;  // files it may take
    };
    // 100 names: 300 look-ups one by one, 1200 entries' worth.
    const std::uint64_t by_name = 300 * defstore::kLookUpEntries;
    static_assert(300 * defstore::kLookUpEntries > 1024, "a listing is tried only past a chunk of entries");
    // With a look-up worth 4 entries, 100 names in 3 families cost 1200. A store of 1300 others
    // makes the listing dearer than that. A budget of 1199 rules out the look-ups but still allows
    // listing a small store. The last two cases bracket the eleven files that exist.
    const Case cases[] = {
        {"a small store is listed", 10, 1u << 20, true},
        {"a listing past the look-ups gives way to them", by_name + 100, 1u << 20, true},
        {"a listing within a budget the look-ups pass", 10, by_name - 1, true},
        {"neither way within the budget", by_name + 100, by_name - 1, false},
        {"no budget at all", 0, 0, false},
        {"every file it finds within the files allowed", 10, 1u << 20, true, 11},
        {"one file more than allowed", 10, 1u << 20, false, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const DefStore store = open_store(dir.path());
        std::vector<std::string> names;
        for (int i = 0; i < 100; ++i) names.push_back("n" + std::to_string(i));
        // The names n0, n10 up to n90 give ten SynthDefs. With the GraphDef n5 that makes eleven
        // files to take, spread over two directories.
        for (int i = 0; i < 100; i += 10) ASSERT_TRUE(store.save_synthdef(names[i], "s"));
        ASSERT_TRUE(store.save_graphdef("n5", "g"));
        for (std::size_t i = 0; i < c.filler; ++i) ASSERT_TRUE(store.save_synthdef("other" + std::to_string(i), "o"));
        const std::set<std::string> before = tree(dir.path());

        {
            defstore::Removal removal;
            // Starts as false, the opposite of the other tests, so the refused cases show that the
            // call sets it to true.
            bool over = false;
            const Status st = store.take_defs(removal, names, {c.budget, c.files}, over);
            EXPECT_EQ(st.ok(), c.taken);
            // `over` tells a refusal for the budget apart from a failure of the file system. Both
            // return an error status.
            EXPECT_EQ(over, !c.taken);
            // The eleven files found are looked at once more as they are taken.
            EXPECT_LE(removal.looked_at(), c.budget + 11 * defstore::kLookUpEntries);
            // Refused, the removal is dropped unfinished: what it took goes back.
            if (c.taken) {
                EXPECT_EQ(removal.taken_count(), 11u);
                removal.finish();
            }
        }
        const std::set<std::string> synths = names_in(store.synthdefs_dir());
        // When refused, the ten SynthDefs are back beside the fillers. When taken, only the
        // fillers remain.
        EXPECT_EQ(synths.size(), c.filler + (c.taken ? 0 : 10));
        EXPECT_EQ(names_in(store.graphdefs_dir()).empty(), c.taken);
        if (!c.taken) {
            // Compares the complete tree, so a file left under a staging name or a lost GraphDef
            // would fail too.
            EXPECT_EQ(tree(dir.path()), before);
        }
    }
}

// A name given many times is looked at once in the listing: the copies
// cost nothing more, and its file is taken once.
TEST(DefStoreRemove, ANameGivenManyTimesIsTakenOnce) {
    TempDir dir;
    const DefStore store = open_store(dir.path());
    // 2000 other definitions and "dup" make 2001 entries, large enough that the bound below can
    // tell one listing from work repeated for each copy.
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(store.save_synthdef("other" + std::to_string(i), "o"));
    ASSERT_TRUE(store.save_synthdef("dup", "d"));
    // Spending even one entry on each of the 5000 copies would already pass the bound checked
    // below.
    const std::vector<std::string> names(5000, "dup");
    defstore::Removal removal;
    bool over = true;
    ASSERT_TRUE(store.take_defs(removal, names, {1u << 20, 1u << 20}, over));
    EXPECT_FALSE(over);
    // Taking the file for the first copy moves it aside, so a later copy must not count it again
    // or fail because it is missing.
    EXPECT_EQ(removal.taken_count(), 1u);
    // The listing of the store and the one file taken.
    EXPECT_LE(removal.looked_at(), 2001 + 16 + defstore::kLookUpEntries);
    removal.finish();
    EXPECT_FALSE(names_in(store.synthdefs_dir()).contains("dup.json"));
    EXPECT_EQ(names_in(store.synthdefs_dir()).size(), 2000u);
}

// The listing for bitcode files stops at its bound: the bitcode past it
// stays (never read without its record), the record goes.
TEST(DefStoreRemove, TheBitcodeListingStopsAtItsBound) {
    TempDir dir;
    const DefStore store = open_store(dir.path());
    // The strays only make the directory large, so that a listing bounded at 100 ends long before
    // it has seen everything.
    for (int i = 0; i < 3000; ++i) write_file(store.faustdefs_dir() / ("stray" + std::to_string(i)), "");
    write_file(store.faustdefs_dir() / "fz.json", "record");
    write_file(store.faustdefs_dir() / ("fz." + std::string(kHash) + ".bc"), "bitcode");
    // The small bound comes first. Directory order decides whether that pass meets the bitcode, so
    // inside the loop only the record is checked. The large bound then covers the whole directory.
    for (const std::uint64_t bound : {std::uint64_t{100}, std::uint64_t{1} << 20}) {
        SCOPED_TRACE(bound);
        // The previous pass deleted the record, so it is written again to give take_def something
        // to take.
        write_file(store.faustdefs_dir() / "fz.json", "record");
        defstore::Removal removal;
        ASSERT_TRUE(store.take_def(removal, "fz", DefKind::Faust));
        // The bitcode is searched for in finish, so the bound must be set before that call.
        removal.bound_bitcode_listing(bound);
        // Subtracting the count so far leaves out what take_def looked at, so the bound is
        // compared with the listing alone.
        const std::uint64_t before = removal.looked_at();
        removal.finish();
        EXPECT_LE(removal.looked_at() - before, bound);
        EXPECT_FALSE(fs::exists(store.faustdefs_dir() / "fz.json"));
    }
    // With room for the whole directory the bitcode went.
    EXPECT_FALSE(fs::exists(store.faustdefs_dir() / ("fz." + std::string(kHash) + ".bc")));
}

// Pins which file names belong to a definition: the record "<stem>.json", and bitcode with exactly
// 16 hexadecimal digits between the stem and ".bc". Digits of either case count, while the
// extension is matched exactly.
TEST(FaustCacheRemove, DeletesTheRecordAndOnlyThisDefinitionsBitcode) {
    TempDir tmp;
    const fs::path dir = tmp.path();
    const std::vector<std::string> files = {
        "a.json",
        "a.0123456789abcdef.bc",
        "a.FEDCBA9876543210.bc",
        "a.x.json",                   // the record of "a.x"
        "a.x.0123456789abcdef.bc",    // bitcode of "a.x": begins with "a."
        "a.0123456789abcdef.x.bc",    // more after the digits
        "a.0123456789abcde.bc",       // 15 digits
        "a.0123456789abcdef0.bc",     // 17 digits
        "a.0123456789abcdeg.bc",      // not hexadecimal
        "a.0123456789abcdef.bc.tmp",  // a staging file
        "a.0123456789abcdef.BC",
        "a_0123456789abcdef.bc",
        "ab.0123456789abcdef.bc",
        "b.json",
        "b.0123456789abcdef.bc",
        "a.0123456789abcdef.bcx",
    };
    // Each file holds its own name as content. Only the names are compared afterwards.
    for (const auto& f : files) write_file(dir / f, f);
    server::faust_files::remove(dir, "a");
    std::set<std::string> want(files.begin(), files.end());
    // Just these three of the sixteen files belong to "a". Taking what begins with "a." would also
    // destroy the files of "a.x".
    want.erase("a.json");
    want.erase("a.0123456789abcdef.bc");
    want.erase("a.FEDCBA9876543210.bc");
    EXPECT_EQ(names_in(dir), want);
}

TEST(FaustCacheRemove, NameIsSanitizedLikeTheStoresFiles) {
    TempDir tmp;
    const fs::path dir = tmp.path();
    write_file(dir / "%C3%A9%2Fx.json", "r");
    write_file(dir / "%C3%A9%2Fx.00000000ffffffff.bc", "b");
    write_file(dir / "%C3%A9%2Fx.00000000fffffffe.bc", "b");
    write_file(dir / "keep.json", "k");
    // The name is passed as raw bytes and must be encoded before matching: C3, A9 and '/' become
    // "%C3%A9%2F". Both bitcode files go, although their digits differ only at the end.
    server::faust_files::remove(dir, "\xC3\xA9/x");
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"keep.json"}));
}

// The function returns nothing, so the test shows that a missing directory, a file in its place
// and a directory named like the record raise no exception and leave things as they were.
TEST(FaustCacheRemove, FailuresAreIgnored) {
    TempDir tmp;
    server::faust_files::remove(tmp.path() / "absent", "a");
    write_file(tmp.path() / "file", "x");
    server::faust_files::remove(tmp.path() / "file", "a");
    fs::create_directory(tmp.path() / "a.json");  // a directory is not a record
    server::faust_files::remove(tmp.path(), "a");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "a.json"));
    EXPECT_TRUE(fs::exists(tmp.path() / "file"));
}

// ---------------------------------------------------------------------------
// Environment

TEST(DefStoreEnv, DataDirectoryFollowsTheVariablesInOrder) {
    EnvGuard guard({"TARNWEAVE_DATA_DIR", "XDG_DATA_HOME", "HOME", "TMPDIR"}, EnvGuard::Start::AsIs);
    // An absent optional means that the variable is unset, and an empty string means set but
    // empty. The two are separate inputs, though for the environment variables they lead to the
    // same result.
    struct Case {
        const char* what;
        std::optional<std::string> tw, xdg, home;
        std::optional<fs::path> explicit_dir;
        std::optional<fs::path> want;
    };
    // The byte 0xFF cannot occur in UTF-8, so a value containing it is passed over and the next
    // variable is tried.
    const std::string bad_utf8 = "/bad\xFF";
    // ED A0 80 has the shape of a three-byte character but would encode U+D800, a surrogate, which
    // UTF-8 forbids. A decoder that only looks at the lead and continuation bytes would accept it.
    const std::string surrogate = "/s\xED\xA0\x80";
    // The order is explicit path, own variable, XDG, then HOME. The first two are used as they
    // are, while the others get a subdirectory appended. An empty explicit path still wins,
    // whereas an empty variable is skipped. With nothing usable there is no directory at all.
    const std::vector<Case> cases = {
        {"explicit wins", "/tw", "/x", "/home/u", fs::path("rel/dir"), fs::path("rel/dir")},
        {"explicit empty is taken as given", "/tw", std::nullopt, std::nullopt, fs::path(""), fs::path("")},
        {"own variable", "/tw", "/x", "/home/u", std::nullopt, fs::path("/tw")},
        {"own variable unchanged", "relative/~", std::nullopt, std::nullopt, std::nullopt,
         fs::path("relative/~")},
        {"empty own variable", "", "/x", "/home/u", std::nullopt, fs::path("/x/tarnweave")},
        {"xdg with trailing slash", std::nullopt, "/x/", std::nullopt, std::nullopt,
         fs::path("/x/tarnweave")},
        {"home only", std::nullopt, std::nullopt, "/home/u", std::nullopt,
         fs::path("/home/u/.local/share/tarnweave")},
        {"empty xdg", std::nullopt, "", "/home/u", std::nullopt, fs::path("/home/u/.local/share/tarnweave")},
        {"invalid utf-8 counts as unset", bad_utf8, bad_utf8, "/h", std::nullopt,
         fs::path("/h/.local/share/tarnweave")},
        {"encoded surrogate counts as unset", surrogate, std::nullopt, "/h\xC3\xA9", std::nullopt,
         fs::path("/h\xC3\xA9/.local/share/tarnweave")},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"all empty", "", "", "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The three variables are set for each case, including to unset, so no value carries over
        // from the case before.
        EnvGuard::set("TARNWEAVE_DATA_DIR", c.tw);
        EnvGuard::set("XDG_DATA_HOME", c.xdg);
        EnvGuard::set("HOME", c.home);
        EXPECT_EQ(defstore::resolve_data_dir(c.explicit_dir), c.want) << c.what;
    }
}

TEST(DefStoreEnv, EphemeralDirIsUnderTmpdir) {
    EnvGuard guard({"TARNWEAVE_DATA_DIR", "XDG_DATA_HOME", "HOME", "TMPDIR"}, EnvGuard::Start::AsIs);
    EnvGuard::set("TMPDIR", "/var/tmp/u");
    EXPECT_EQ(defstore::ephemeral_dir(), fs::path("/var/tmp/u/tarnweave-tmpdefs"));
    // An unset and an empty TMPDIR both fall back to "/tmp". Treating the empty value as a path
    // would give a relative directory.
    EnvGuard::set("TMPDIR", std::nullopt);
    EXPECT_EQ(defstore::ephemeral_dir(), fs::path("/tmp/tarnweave-tmpdefs"));
    EnvGuard::set("TMPDIR", "");
    EXPECT_EQ(defstore::ephemeral_dir(), fs::path("/tmp/tarnweave-tmpdefs"));
    EnvGuard::set("TMPDIR", "/nonexistent-tw-dir");
    EXPECT_EQ(defstore::ephemeral_dir(), fs::path("/nonexistent-tw-dir/tarnweave-tmpdefs"));
    // The function only computes a path. It neither needs the parent to exist nor creates it.
    EXPECT_FALSE(fs::exists("/nonexistent-tw-dir"));
}

// ---- the private directory of "tmp_" definitions ----------------------------

namespace {

// Uses lstat, so a symbolic link is described itself and not its target. The failure value 0xFFFF
// lies outside the 07777 mask and cannot be mistaken for a real mode.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
    return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace

TEST(DefStorePrivateDir, CreatedPrivateUnderTmpdirWithMissingParents) {
    EnvGuard guard({"TARNWEAVE_DATA_DIR", "XDG_DATA_HOME", "HOME", "TMPDIR"}, EnvGuard::Start::AsIs);
    TempDir tmp;
    const fs::path base = tmp.path() / "a" / "b";  // neither exists yet
    EnvGuard::set("TMPDIR", base.string());
    // The effective user id is part of the name, so users who share a temporary directory get
    // separate directories.
    const fs::path want = base / ("tarnweave-tmpdefs-" + std::to_string(::geteuid()));
    // The old umask is restored before the first assertion, so a failing check cannot leave the
    // process with the changed one.
    const mode_t old_mask = ::umask(0077);  // the owner's bits must survive any umask
    auto dir = defstore::private_ephemeral_dir();
    ::umask(old_mask);
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, want);
    EXPECT_TRUE(fs::is_directory(want));
    // Exactly 0700: full access for the owner and none for others, in line with what
    // make_private_dir demands of an existing directory.
    EXPECT_EQ(mode_of(want), 0700u);
    // A second call accepts the directory it made.
    auto again = defstore::private_ephemeral_dir();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, want);
    // The plain name is left alone: it may be another user's, or an old shared one.
    EXPECT_FALSE(fs::exists(base / "tarnweave-tmpdefs"));
}

TEST(DefStorePrivateDir, UnsafeDirectoriesAreRefusedAndLeftAsTheyAre) {
    TempDir tmp;
    const fs::path open_dir = tmp.path() / "open";
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
    // The mode is set by a separate chmod because the umask would take bits away from the mode
    // given to mkdir.
    ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
    const fs::path group_dir = tmp.path() / "group";
    ASSERT_EQ(::mkdir(group_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(group_dir.c_str(), 0750), 0);
    const fs::path target = tmp.path() / "target";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    const fs::path link = tmp.path() / "link";
    // The target is a private directory of our own and would pass by itself, so the refusal can
    // only come from the link.
    fs::create_directory_symlink(target, link);
    const fs::path dangling = tmp.path() / "dangling";
    // A link to a missing target. Following it while creating would make the directory somewhere
    // else, which the check on "nowhere" rules out.
    fs::create_directory_symlink(tmp.path() / "nowhere", dangling);
    const fs::path file = tmp.path() / "file";
    write_file(file, "x");

    struct Case {
        fs::path dir;
        std::string want;
    };
    const Case cases[] = {
        {open_dir, open_dir.string() + ": open to other users (mode 0777)"},
        {group_dir, group_dir.string() + ": open to other users (mode 0750)"},
        {link, link.string() + ": is a symbolic link"},
        {dangling, dangling.string() + ": is a symbolic link"},
        {file, file.string() + ": not a directory"},
    };
    for (const Case& c : cases) {
        // The directory's path begins the error text, followed by the reason, with the mode in
        // octal where the mode is the cause.
        Status st = defstore::make_private_dir(c.dir);
        ASSERT_FALSE(st.ok()) << c.dir;
        EXPECT_EQ(st.error(), c.want);
    }
    // Refused, not repaired, and nothing was created behind a link.
    EXPECT_EQ(mode_of(open_dir), 0777u);
    EXPECT_EQ(mode_of(group_dir), 0750u);
    EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(file), "x");
    // A private directory of our own passes.
    EXPECT_TRUE(defstore::make_private_dir(target).ok());
    // A trailing slash in the path does not change the verdict on the same directory.
    EXPECT_TRUE(defstore::make_private_dir(target.string() + "/").ok());
}

TEST(DefStorePrivateDir, DirectoryOfAnotherOwnerIsRefused) {
    TempDir tmp;
    fs::path dir;
    uid_t owner = 0;
    // Only root can give a directory away, so root makes one and changes its owner. Other users
    // test with "/", which belongs to uid 0.
    if (::geteuid() == 0) {
        dir = tmp.path() / "theirs";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        owner = 65534;
        // The group argument -1 leaves the group unchanged. The mode stays 0700, so the owner is
        // the only reason left for a refusal.
        ASSERT_EQ(::chown(dir.c_str(), owner, static_cast<gid_t>(-1)), 0);
    } else {
        dir = "/";  // root's, and we are not root
    }
    Status st = defstore::make_private_dir(dir);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), dir.string() + ": owned by uid " + std::to_string(owner) + ", not by uid " +
                              std::to_string(::geteuid()));
}

TEST(DefStorePrivateDir, ANameHeldByAnotherOwnerGivesAFreshDirectoryBesideItKeptForTheProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another uid";
    EnvGuard guard({"TMPDIR"}, EnvGuard::Start::AsIs);
    TempDir tmp;
    EnvGuard::set("TMPDIR", tmp.path().string());
    const fs::path theirs = tmp.path() / ("tarnweave-tmpdefs-" + std::to_string(::geteuid()));
    // The directory occupies the exact name the store would choose and has a private mode. Only
    // its owner makes it unusable.
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, static_cast<gid_t>(-1)), 0);

    auto dir = defstore::private_ephemeral_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_NE(*dir, theirs);
    EXPECT_EQ(dir->parent_path(), tmp.path());
    // The fallback name is the usual one, a hyphen and a further part, and it lies in the same
    // temporary directory.
    EXPECT_TRUE(dir->filename().string().starts_with(theirs.filename().string() + "-"));
    // The fallback must meet the same conditions as the usual directory, so it is put through the
    // same check.
    EXPECT_TRUE(defstore::make_private_dir(*dir).ok());
    EXPECT_EQ(mode_of(*dir), 0700u);
    // The same one for every later call; theirs is left as it was.
    auto again = defstore::private_ephemeral_dir();
    ASSERT_TRUE(again.ok()) << again.error();
    // A second fresh directory would separate definitions stored earlier in the process from later
    // ones, so the choice must stay the same between calls.
    EXPECT_EQ(*again, *dir);
    EXPECT_TRUE(fs::is_empty(theirs));
    EXPECT_EQ(mode_of(theirs), 0700u);
}

TEST(DefStorePrivateDir, UncreatableParentIsReported) {
    TempDir tmp;
    const fs::path file = tmp.path() / "plain";
    write_file(file, "x");
    // A path component is a regular file, so the missing parents cannot be made. The error names
    // the directory that was asked for, not the component where creation stopped.
    const fs::path dir = file / "sub" / "tarnweave-tmpdefs";
    Status st = defstore::make_private_dir(dir);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), dir.string() + ": " + std::strerror(ENOTDIR));
}
