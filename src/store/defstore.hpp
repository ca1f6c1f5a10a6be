// The definition store: what clients taught the server, kept across runs.
//
// Layout under the data directory (the root):
//   defs/synthdefs/N.json   a synth definition, the bytes exactly as received
//   defs/graphdefs/N.json   a graph definition, the bytes exactly as received
//   defs/faustdefs/         the Faust cache (records N.json and bitcode files)
//   midi.json               the MIDI bindings, a pretty-printed JSON array
//   boot.json               the boot list; written by users, never by us
// N is the definition name through `file_stem`. Users and client programs
// may place, inspect or remove these files, so every reader here is tolerant
// and careful: only regular files are read, never more than a ceiling, and
// an unreadable or malformed file reads as nothing or is skipped with its
// reason (the callers log).
//
// Every file is replaced by write-then-rename (`atomic_write`, or a
// `StagedFile` placed later), through a staging file of its own beside the
// target, with the data and the directory entry flushed to stable storage,
// so a crash leaves either the old file or the new one, never an empty or
// partial one, and two writers of one directory never share a staging file.
// Files leave the same way (`Removal`): moved aside under a staging name
// first, so that a step that fails can put back what was taken, then
// deleted, and the directory flushed. A staging name is the target's file
// name, ".", 12 letters or digits and ".tmp"; what a crash left under such
// a name is deleted when the store opens.
//
// The store is used on the server thread only and holds no open files.
// `file_stem`, `atomic_write` and `StagedFile` keep no state; the Faust
// compile thread uses them for its cache files too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarnweave::server {

// One element of "midi.json": the binding of one MIDI channel. The MIDI
// control owns the meaning of the binding; the store only carries it, so the
// "binding" value is kept as parsed (keys in file order) and written back
// as it is.
struct PersistedBinding {
    std::uint8_t channel = 0;
    json::Value binding;  // an object, or the array of its values in key order

    friend bool operator==(const PersistedBinding&, const PersistedBinding&) = default;
};

// A port value of a boot entry: a number (taken as a 32-bit float) or a text.
using BootPortValue = std::variant<float, std::string>;

// One entry of "boot.json": a graph definition to instantiate at start and
// the values of some of its surface ports. The start-up reload interprets it;
// the store only reads it.
struct BootInstance {
    std::string graph;
    // In file order; a port named twice keeps its last value.
    std::vector<std::pair<std::string, BootPortValue>> ports;

    friend bool operator==(const BootInstance&, const BootInstance&) = default;
};

// The family that claims a definition name. A name belongs to one family at
// a time: storing it for one family deletes what the others kept.
enum class DefKind : std::uint8_t { Synth = 0, Faust = 1, Graph = 2 };

namespace defstore {

// The persistence root: `explicit_dir` unchanged when given; else
// TARNWEAVE_DATA_DIR; else XDG_DATA_HOME/tarnweave; else
// HOME/.local/share/tarnweave; else none. A variable that is empty or not
// valid UTF-8 counts as unset. Reads the environment only, touches no file.
std::optional<std::filesystem::path> resolve_data_dir(
    const std::optional<std::filesystem::path>& explicit_dir);

// The file-safe form of a definition name: 0-9 A-Z a-z - . _ are kept, every
// other byte becomes "%XX" (two upper-case hex digits), "%" included, so
// distinct names give distinct file names and no name leaves its directory.
inline std::string sanitize_name(std::string_view name);

// The longest file stem a definition gets: with the Faust cache's bitcode
// suffix ("." 16 digits ".bc", 20 bytes) it stays within the 255 bytes a
// file name may have.
inline constexpr std::size_t kMaxFileStem = 235;
// How much of the sanitized name a shortened stem keeps before its digest.
inline constexpr std::size_t kShortenedPrefix = kMaxFileStem - 1 - 64;

// The file stem of a definition name: `sanitize_name(name)` when that has at
// most `kMaxFileStem` bytes (every name stored so far keeps its file);
// otherwise the sanitized name cut after at most `kShortenedPrefix` bytes
// (never inside an escape), "~" and the SHA-256 of the whole name in 64
// lower-case hexadecimal digits. "~" is never part of a sanitized name, so a
// shortened stem never equals another name's full one.
std::string file_stem(std::string_view name);

// `dir`/file_stem(name)".json": the file of a definition in one family's
// directory (the Faust cache names its records by the same rule).
std::filesystem::path def_path(const std::filesystem::path& dir, std::string_view name);

// Where a definition of a long name was kept before names were shortened:
// `dir`/sanitize_name(name)".json", when that differs from `def_path` and
// its file name fits; the store deletes it when it saves or removes the
// name, so that an older copy never comes back at the next start.
std::optional<std::filesystem::path> legacy_def_path(const std::filesystem::path& dir, std::string_view name);

// The file stem of a name and the file names `def_path` and
// `legacy_def_path` give it in any directory, the name sanitized once.
struct DefFileNames {
    std::string stem;
    std::string file;                   // stem ".json"
    std::optional<std::string> legacy;  // the older file name, when there is one
};
[[nodiscard]] DefFileNames def_file_names(std::string_view name);

// A new, empty staging file beside `target`, created exclusively (never an
// existing file) with the default creation mode: the target's file name (its
// first 200 bytes), ".", 12 random letters and digits, and ".tmp". Each call
// gets a file of its own, so writers of one directory never meet.
struct TempFile {
    std::filesystem::path path;
    int fd = -1;  // open for writing; the caller closes it
};
Result<TempFile> create_temp(const std::filesystem::path& target);

// Whether `file_name` has the form of a staging name (see `create_temp`):
// at least one byte, ".", 12 ASCII letters or digits, ".tmp".
[[nodiscard]] bool is_staging_name(std::string_view file_name) noexcept;

// Flushes the entries of directory `dir` (renames, removals) to stable
// storage. Some file systems cannot flush a directory (EINVAL); there the
// entries are as durable as they get, and that counts as success.
Status sync_dir(const std::filesystem::path& dir);
// `sync_dir` after a change that is made (a restart sees it): a flush that
// fails is logged, as the change may not outlive a crash of the machine.
void sync_dir_or_warn(const std::filesystem::path& dir);

// A file written beside its target and flushed to disk, not yet in place:
// `place` renames it over the target. Until then nothing at the target has
// changed; a staged file that is never placed is deleted by the destructor.
// Until then it also holds the staging file open with an exclusive lock
// (flock), which tells a store opening on the same directory that the file
// is in use. Move-only; errors carry the operating system's text.
class StagedFile {
  public:
    StagedFile() = default;
    // A staging file from `create_temp(target)` holding `bytes`.
    static Result<StagedFile> write(const std::filesystem::path& target, std::string_view bytes);
    // A staging file from `create_temp(target)` holding a copy of the file
    // at `source`.
    static Result<StagedFile> copy(const std::filesystem::path& target, const std::filesystem::path& source);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Renames the staging file over the target; from then on the target is
    // the new file and this object holds nothing. The directory is not
    // flushed here (see `sync_dir`). On failure the target is unchanged and
    // the staging file still held.
    Status place();

    [[nodiscard]] const std::filesystem::path& target() const noexcept { return target_; }
    // The staging file; empty once placed (or for a default object).
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  private:
    StagedFile(std::filesystem::path target, std::filesystem::path path, int fd)
        : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}
    void discard() noexcept;

    std::filesystem::path target_;
    std::filesystem::path path_;
    int fd_ = -1;  // open on the staging file, holding its lock
};

// Replaces the file at `target` by `bytes`: a `StagedFile` written and
// placed, then the directory flushed. A failure before the rename leaves the
// old target unchanged, removes the staging file and is returned, with the
// operating system's text. Once the rename is done the target is the new
// file, which is what a restart reads: a directory flush that fails then is
// logged (the change may not outlive a crash of the machine), not returned.
Status atomic_write(const std::filesystem::path& target, std::string_view bytes);

// What looking one file up by name costs, in directory entries listed: the
// look-up walks the path from the root, a listing reads entries in bulk.
inline constexpr std::uint64_t kLookUpEntries = 4;

// What a removal of many names may look at and take.
struct TakeBudget {
    std::uint64_t entries = 0;  // directory entries looked at
    std::uint64_t files = 0;    // files taken
};

// Files taken out of their directories together, or not at all. `take`
// moves a file aside under a staging name beside it; `finish` deletes what
// was taken and flushes the directories; without `finish` (a later step
// failed) the destructor puts every file back where it was. Move-only.
class Removal {
  public:
    Removal() = default;
    Removal(Removal&& other) noexcept = default;
    Removal& operator=(Removal&& other) = delete;
    Removal(const Removal&) = delete;
    Removal& operator=(const Removal&) = delete;
    ~Removal();

    // Moves the file at `path` aside. Nothing at the name, or a directory
    // there (never a definition, and not the store's to delete), is left as
    // it is and is no failure. Fails with the operating system's text when
    // the file cannot be moved (a read-only directory, an immutable file).
    Status take(const std::filesystem::path& path);
    // On `finish`, also deletes every bitcode file of `name` in the Faust
    // cache directory `dir` (see faust_files::clear_bitcode). Those are never
    // put back: without its record a bitcode file is never read.
    void clear_bitcode_on_finish(const std::filesystem::path& dir, std::string_view name);
    // The same, with the name's file stem (`file_stem(name)`) already known.
    void clear_bitcode_on_finish(const std::filesystem::path& dir, std::string_view name, std::string stem);
    // Deletes the files taken and flushes their directories; a deletion or
    // flush that fails is logged. Afterwards the object holds nothing.
    void finish();

    // Files taken so far.
    [[nodiscard]] std::size_t taken_count() const noexcept { return taken_.size(); }
    // Directory entries looked at so far: `kLookUpEntries` per file `take`
    // looks for, one per entry of a cache directory `finish` lists, and what
    // `count_looked_at` adds (the listings of the caller).
    [[nodiscard]] std::uint64_t looked_at() const noexcept { return looked_at_; }
    void count_looked_at(std::uint64_t entries) noexcept { looked_at_ += entries; }
    // The entries `finish` may list in all for the bitcode files (no bound
    // by default). Past them the rest of a directory is not looked at, and
    // bitcode files there stay: without their records they are never read.
    void bound_bitcode_listing(std::uint64_t entries) noexcept { bitcode_listing_ = entries; }

  private:
    struct Taken {
        std::filesystem::path original;
        std::filesystem::path aside;
    };
    std::vector<Taken> taken_;
    // Each cache directory once, with the file stems whose bitcode goes.
    std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> bitcode_;
    std::uint64_t looked_at_ = 0;
    std::uint64_t bitcode_listing_ = ~std::uint64_t{0};
};

// A file of the data directory that could not be read, and why.
struct SkippedFile {
    std::filesystem::path path;
    std::string reason;
};

// Every regular file of `dir` whose extension is exactly "json" and that
// holds at most `max_bytes`, with its whole content, in directory-listing
// order. A directory that cannot be listed gives nothing. Anything else
// named so (a FIFO, a device or a link to one, a directory, a larger file,
// a file that cannot be read) is skipped and, when `skipped` is given,
// listed there with the reason.
std::vector<std::pair<std::filesystem::path, std::string>> read_json_files(
    const std::filesystem::path& dir, std::uint64_t max_bytes, std::vector<SkippedFile>* skipped = nullptr);

// TMPDIR (or "/tmp" when unset or empty) joined with "tarnweave-tmpdefs":
// the cache directory of Faust definitions named "tmp_...", which never reach
// the data directory. Creates nothing.
std::filesystem::path ephemeral_dir();

// The cache directory for "tmp_" Faust definitions, private to this user:
// `ephemeral_dir()` with "-" and the effective uid appended (so that users of
// one machine never share or block each other's directory), created with mode
// 0700 when missing (missing parents with the usual mode), then opened without
// following a symbolic link at its last component and checked: a directory,
// owned by the effective uid, with no permission bits for group or others.
// A directory that fails a check is never used nor repaired: someone else
// may already have put files into it. A fresh private directory is made
// beside it instead ("<that path>-XXXXXX", by mkdtemp), once per process, and
// kept for the rest of the process's life. Errors read "<path>: <reason>".
//
// The caller gets a path, not a descriptor: in a sticky temporary directory
// (as /tmp is) only the owner can rename or remove the checked directory
// afterwards, so the path keeps naming it.
Result<std::filesystem::path> private_ephemeral_dir();
// The same creation and checks for any directory path (the tests use it).
Status make_private_dir(const std::filesystem::path& dir);

// The "midi.json" format: a JSON array of {"channel": 0-255, "binding":
// {...}} (an element may also be the two-element array [channel, binding],
// and a binding the array of its values). Any syntax or type error fails the
// whole array; the keys and values inside a binding are the MIDI reader's to
// check. The writer uses two-space indentation and no final line feed; an
// empty list is "[]".
Result<std::vector<PersistedBinding>> read_bindings(std::string_view text);
std::string write_bindings(std::span<const PersistedBinding> bindings);

// The "boot.json" format: a JSON array of {"graph": text, "ports": {name:
// number or text}} ("ports" optional, may be null) or of arrays [graph] or
// [graph, ports]. An entry that is not such a record (no graph, a port value
// of another type) is left out, and its text ("entry N: " and the reader's
// text, N counted from 0) goes to `skipped` when given; the other entries
// stay. Text that is not a JSON array, or not well-formed JSON, fails the
// whole list.
Result<std::vector<BootInstance>> read_boot(std::string_view text,
                                            std::vector<std::string>* skipped = nullptr);

// ---------------------------------------------------------------------------

inline std::string sanitize_name(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        const auto b = static_cast<unsigned char>(ch);
        const bool keep = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                          b == '-' || b == '.' || b == '_';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        }
    }
    return out;
}

}  // namespace defstore

class DefStore {
  public:
    // Creates root/defs/{synthdefs,faustdefs,graphdefs} in that order (with
    // missing parents, mode 0777 less the umask) and returns the store; the
    // first directory that cannot be created ends it with that error. The
    // staging files a crash left in the root and those three directories
    // (regular files and links with a staging name, but no file a writer
    // holds locked) are deleted, each with a log line.
    static Result<DefStore> open(const std::filesystem::path& root);

    // Read directly by the start-up reload and the Faust definition handling.
    [[nodiscard]] const std::filesystem::path& synthdefs_dir() const noexcept { return synthdefs_dir_; }
    [[nodiscard]] const std::filesystem::path& faustdefs_dir() const noexcept { return faustdefs_dir_; }
    [[nodiscard]] const std::filesystem::path& graphdefs_dir() const noexcept { return graphdefs_dir_; }
    [[nodiscard]] const std::filesystem::path& bindings_file() const noexcept { return bindings_file_; }
    [[nodiscard]] const std::filesystem::path& boot_file() const noexcept { return boot_file_; }

    // The definition files of a name: graphdefs_dir/N.json, synthdefs_dir/N.json;
    // the two-argument form applies the same rule to any directory.
    [[nodiscard]] std::filesystem::path graphdef_path(std::string_view name) const;
    [[nodiscard]] std::filesystem::path synthdef_path(std::string_view name) const;
    static std::filesystem::path graphdef_path(const std::filesystem::path& dir, std::string_view name);

    // The most bytes one file of the data directory is read with; a larger
    // file is refused. The server sets its largest message.
    static constexpr std::uint64_t kDefaultReadLimit = 16777216;
    void set_read_limit(std::uint64_t bytes) noexcept { read_limit_ = bytes; }
    [[nodiscard]] std::uint64_t read_limit() const noexcept { return read_limit_; }

    // Whether the file of `name` in its family (Synth or Graph) is a plain
    // file (no link) that already holds exactly `bytes`; then the file from
    // before names were shortened, if any, goes as a save would take it,
    // and nothing need be written.
    bool keep_if_same(std::string_view name, DefKind kind, std::string_view bytes) const;
    // Store the definition bytes unchanged, atomically; the name's file from
    // before names were shortened, if any, is deleted afterwards.
    Status save_synthdef(std::string_view name, std::string_view bytes) const;
    Status save_graphdef(std::string_view name, std::string_view bytes) const;

    // The same in two steps: the file of `name` in the directory of `kind`
    // (Synth or Graph) staged, then placed, which also deletes the name's
    // file from before names were shortened and flushes the directory.
    [[nodiscard]] Result<defstore::StagedFile> stage_def(std::string_view name, DefKind kind,
                                                         std::string_view bytes) const;
    Status place_def(defstore::StagedFile& staged, std::string_view name, DefKind kind) const;

    // Takes what one family keeps under `name` into `removal` (see
    // `defstore::Removal`): the synth or graph file, or the Faust cache
    // record (its bitcode files go when the removal finishes), the file from
    // before names were shortened included. The error reads "could not
    // remove SynthDef 'name': " (or GraphDef, Faust def) and the system's
    // reason; the files taken before stay in `removal`, to be put back.
    Status take_def(defstore::Removal& removal, std::string_view name, DefKind kind) const;
    // What the two other families keep under `name`: for Synth the graph
    // file and the Faust cache entry, for Faust the synth and graph files,
    // for Graph the synth file and the Faust cache entry.
    Status take_other_kinds(defstore::Removal& removal, std::string_view name, DefKind kind) const;
    // take_def of every kind for each of `names`, in that order (synth,
    // graph, Faust) and with its errors. Many names are taken by listing
    // each directory once and taking only the files found there, a few by
    // looking each file up. `budget.entries` bounds the directory entries
    // looked at (each entry listed, `kLookUpEntries` for each file looked
    // up), `budget.files` the files taken: when the names cannot be taken
    // within them, nothing is taken (what was moved goes back with the
    // unfinished removal), `over_budget` is set and the error says so. What
    // was looked at is counted in `removal.looked_at()`.
    Status take_defs(defstore::Removal& removal, std::span<const std::string> names, defstore::TakeBudget budget,
                     bool& over_budget) const;

    // Delete the name's files at once (`take_def` and finish); on failure
    // nothing is deleted.
    Status remove_synthdef(std::string_view name) const;
    Status remove_graphdef(std::string_view name) const;
    Status remove_other_kinds(std::string_view name, DefKind kind) const;

    // The bindings of "midi.json" in file order; empty when the file is
    // missing, unreadable or not a valid array.
    [[nodiscard]] std::vector<PersistedBinding> load_bindings() const;
    // The same list, with the reason when a "midi.json" that exists cannot be
    // read (not a regular file, larger than the read limit, "Permission
    // denied") or is not a valid array. A missing file is an empty list.
    [[nodiscard]] Result<std::vector<PersistedBinding>> read_bindings_file() const;
    // Replaces "midi.json" by the list (which the caller sorts by channel).
    Status save_bindings(std::span<const PersistedBinding> bindings) const;

    // The entries of "boot.json" in file order; empty when the file is
    // missing, unreadable or not a valid boot list.
    [[nodiscard]] std::vector<BootInstance> load_boot() const;
    // The same list, with the reason when a "boot.json" that exists cannot
    // be read (not a regular file, larger than the read limit, "Permission
    // denied") or is not a valid boot list (the JSON reader's text), so that
    // the caller can say why nothing starts. A missing file is an empty list.
    // Entries left out are described in `skipped` (see `read_boot`).
    [[nodiscard]] Result<std::vector<BootInstance>> read_boot_list(
        std::vector<std::string>* skipped = nullptr) const;

  private:
    [[nodiscard]] const std::filesystem::path& kind_dir(DefKind kind) const noexcept;
    DefStore() = default;

    std::filesystem::path synthdefs_dir_;
    std::filesystem::path faustdefs_dir_;
    std::filesystem::path graphdefs_dir_;
    std::filesystem::path bindings_file_;
    std::filesystem::path boot_file_;
    std::uint64_t read_limit_ = kDefaultReadLimit;
};

}  // namespace tarnweave::server
