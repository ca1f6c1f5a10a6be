// The Faust definition cache: one directory holding, per definition, a record
// N.json and compiled bitcode files N.<16 hex digits>.bc, where N is the
// definition name through `defstore::sanitize_name` and the digits are the
// start of the SHA-256 digest of the payload the bitcode was compiled from.
// The compile thread stages these files; the server thread places and
// deletes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "src/faust/lib.hpp"
#include "src/store/defstore.hpp"
#include "src/store/faust_files.hpp"

namespace tarnweave::faust {

// One stored definition: enough to compile it again, and the version and
// digest that say whether its bitcode may be loaded instead.
struct FaustRecord {
    std::string name;
    FaustKind kind = FaustKind::Source;
    std::string payload;         // exactly as received
    std::string faust_version;   // of the libfaust that compiled it
    std::string payload_sha256;  // 64 lower-case hex digits

    // With the running version and the payload's digest; fails when the
    // digest cannot be computed.
    static Result<FaustRecord> make(std::string name, FaustKind kind, std::string payload);
};

}  // namespace tarnweave::faust

namespace tarnweave::faust::cache {

// getCLibFaustVersion(), invalid UTF-8 replaced; empty when libfaust gives none
// or cannot be loaded.
[[nodiscard]] std::string faust_version();

// The file names, and the deletion of a definition's files, are the
// definition store's: it deletes them when another family takes the name.
using server::faust_files::bitcode_path;
using server::faust_files::clear_bitcode;
using server::faust_files::record_path;
using server::faust_files::remove;

// The record as stored: pretty JSON, keys in field order, no final newline.
[[nodiscard]] std::string serialize(const FaustRecord& record);
// A JSON object with the five string keys (others ignored, none twice) and a
// known kind; anything else is refused.
[[nodiscard]] Result<FaustRecord> parse_record(std::string_view text);

[[nodiscard]] Result<FaustFactory> read_bitcode(const std::filesystem::path& path);
// Writes through a staging file of its own beside `path` and a rename; true
// when the file is in place.
bool write_bitcode(const FaustFactory& factory, const std::filesystem::path& path);

// A freshly compiled definition's files in `dir`, written beside their
// places and flushed, not yet in place. The compile thread stages them; the
// server thread places them when it installs the definition, so that the
// files of a name change in the order its definitions do. Staged files that
// are never placed are deleted.
struct Staged {
    std::filesystem::path dir;
    std::string name;
    server::defstore::StagedFile bitcode;
    server::defstore::StagedFile record;
};

// Stages a freshly compiled definition: a copy of the bitcode file the
// compile helper wrote for it, and its record. Nothing in place changes.
[[nodiscard]] Result<Staged> stage(const std::filesystem::path& bitcode, std::string_view name,
                                   FaustKind kind, std::string_view payload,
                                   const std::filesystem::path& dir);
// Places the staged bitcode, then the record, then deletes the definition's
// other bitcode and flushes the directory. On failure the definition's
// earlier record and bitcode stay as they were; the error reads "could not
// store its bitcode: " or the system's text.
[[nodiscard]] Status place(Staged& staged);
// Both: what the compile of a caller that installs nothing stores.
[[nodiscard]] Status persist(const std::filesystem::path& bitcode, std::string_view name, FaustKind kind,
                             std::string_view payload, const std::filesystem::path& dir);

// The bitcode file stored for `record`, or why it cannot be used: another
// libfaust version, a digest that names no file or does not match the
// payload (a payload edited on disk must not run the program compiled from
// the old one). The compile helper reads and tries the file.
[[nodiscard]] Result<std::filesystem::path> restore_path(const FaustRecord& record,
                                                         const std::filesystem::path& dir);

// The valid records of `dir`, in directory-listing order, each file read as
// the store reads its files (regular files of at most `max_bytes`); the
// others are skipped and, when `skipped` is given, listed there with why.
[[nodiscard]] std::vector<FaustRecord> load_records(
    const std::filesystem::path& dir, std::uint64_t max_bytes,
    std::vector<server::defstore::SkippedFile>* skipped = nullptr);

}  // namespace tarnweave::faust::cache
