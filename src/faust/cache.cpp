/*
 * Turns a compiled Faust definition into files on disk and decides later whether those files may
 * stand in for a new compile. Storing runs in two steps: stage() builds the record with
 * FaustRecord::make and writes both files aside, then place() moves them in and drops bitcode that
 * is no longer named. On the way back, load_records parses the stored records and restore_path
 * compares one with the running libfaust and with its own payload before giving out a path. The
 * link between the two files is the payload digest, held in full in the record and in part in the
 * bitcode's file name.
 */
#include "src/faust/cache.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <system_error>

#include "core/json.hpp"
#include "src/faust/libfaust.hpp"
#include "src/store/sha256.hpp"
#include "src/logging/logging.hpp"
#include "src/store/defstore.hpp"

namespace tarnweave::faust::cache {

// The same conversion feeds both FaustRecord::make and restore_path, so a version with invalid
// UTF-8 still compares equal to what was recorded from it.
std::string faust_version() {
    if (!load_libfaust()) return std::string();
    const char* v = lib().getCLibFaustVersion();
    return v == nullptr ? std::string() : utf8_lossy(v);
}

// The keys have to match kKeys in parse_record, which refuses a record that lacks one of them.
std::string serialize(const FaustRecord& r) {
    json::Writer w(json::Writer::Style::Pretty);
    w.begin_object();
    w.key("name").string(r.name);
    w.key("kind").string(kind_name(r.kind));
    w.key("payload").string(r.payload);
    w.key("faust_version").string(r.faust_version);
    w.key("payload_sha256").string(r.payload_sha256);
    w.end_object();
    return w.take();
}

Result<FaustRecord> parse_record(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::move(doc).take_error();
    if (!doc->is_object()) return error("not an object");
    // The order is also the order of FaustRecord's fields: found[k] belongs to kKeys[k], and the
    // return below fills the record by position. A new field has to be added in the same place in
    // each.
    static constexpr std::string_view kKeys[] = {"name", "kind", "payload", "faust_version",
                                                 "payload_sha256"};
    // Pointers into `doc`, which has to outlive them; null means the key has not been seen, which
    // is how both a duplicate and a missing key are noticed.
    const std::string* found[5] = {};
    for (const json::Member& m : doc->as_object()) {
        for (std::size_t k = 0; k < 5; ++k) {
            if (m.key != kKeys[k]) continue;
            if (found[k] != nullptr) return error("duplicate key");
            if (!m.value.is_string()) return error("not a string");
            found[k] = &m.value.as_string();
        }
    }
    for (const std::string* f : found)
        if (f == nullptr) return error("missing key");
    auto kind = kind_from_name(*found[1]);
    if (!kind) return error("unknown kind");
    return FaustRecord{*found[0], *kind, *found[2], *found[3], *found[4]};
}

Result<FaustFactory> read_bitcode(const std::filesystem::path& path) {
    if (auto loaded = load_libfaust(); !loaded) return error(loaded.error());
    return read_factory(
        [&](const char* target, char* err) {
            return lib().readCDSPFactoryFromBitcodeFile(path.c_str(), target, err, -1);
        },
        "bitcode read failed");
}

namespace {

// Fills a staging file of its own beside `path` with `fill` (true when it
// did) and renames it over `path`; true when the file is in place. A failure
// leaves no staging file.
template <class Fill>
bool place_bitcode(const std::filesystem::path& path, Fill fill) {
    // Beside `path`, so that the rename stays within one directory and replaces the old file in
    // one step: a reader finds the old bitcode or the new, not half of one.
    auto temp = server::defstore::create_temp(path);
    if (!temp) return false;
    // Locked while it is filled, as the store's staging files are: a store
    // opening on this directory meanwhile leaves it.
    (void)::flock(temp->fd, LOCK_EX | LOCK_NB);
    const std::filesystem::path& tmp = temp->path;
    std::error_code ec;
    bool placed = false;
    if (fill(tmp)) {
        std::filesystem::rename(tmp, path, ec);
        placed = !ec;
    }
    // `placed` was settled before this call, which reuses `ec` and would otherwise hide the result
    // of the rename.
    if (!placed) std::filesystem::remove(tmp, ec);
    ::close(temp->fd);
    return placed;
}

}  // namespace

bool write_bitcode(const FaustFactory& factory, const std::filesystem::path& path) {
    return place_bitcode(path, [&](const std::filesystem::path& tmp) {
        // Taken inside the fill, so the compile lock covers libfaust's write but not the making of
        // the staging file or the rename.
        std::lock_guard lock(compile_lock());
        return lib().writeCDSPFactoryToBitcodeFile(static_cast<llvm_dsp_factory*>(factory.get()), tmp.c_str());
    });
}

Result<Staged> stage(const std::filesystem::path& bitcode, std::string_view name, FaustKind kind,
                     std::string_view payload, const std::filesystem::path& dir) {
    // The digest is computed here from the payload and not passed in, so the bitcode's name and
    // the record cannot disagree.
    const Result<FaustRecord> made = FaustRecord::make(std::string(name), kind, std::string(payload));
    if (!made) return error(made.error());
    const FaustRecord& record = *made;
    auto code = server::defstore::StagedFile::copy(bitcode_path(dir, name, record.payload_sha256), bitcode);
    if (!code) return error("could not store its bitcode: " + code.error());
    auto text = server::defstore::StagedFile::write(record_path(dir, name), serialize(record));
    if (!text) return std::move(text).take_error();
    return Staged{dir, std::string(name), std::move(*code), std::move(*text)};
}

Status place(Staged& staged) {
    const std::filesystem::path target = staged.bitcode.target();
    // Must be asked before placing, after which the file exists either way.
    std::error_code ec;
    // The same payload stored before names this very file.
    const bool had_target = std::filesystem::exists(target, ec);
    if (Status st = staged.bitcode.place(); !st) return error("could not store its bitcode: " + st.error());
    if (Status st = staged.record.place(); !st) {
        // The earlier record, if any, still names the earlier bitcode.
        if (!had_target) ::unlink(target.c_str());
        return st;
    }
    // Only now does no record name the old bitcode. If a payload's digest changes from aa... to
    // bb..., the aa... file had to stay until the record naming bb... was in place.
    clear_bitcode(staged.dir, staged.name, &target);
    server::defstore::sync_dir_or_warn(staged.dir);
    return ok_status();
}

Status persist(const std::filesystem::path& bitcode, std::string_view name, FaustKind kind,
               std::string_view payload, const std::filesystem::path& dir) {
    auto staged = stage(bitcode, name, kind, payload, dir);
    if (!staged) return std::move(staged).take_error();
    return place(*staged);
}

namespace {

// True when `s` has at least 16 bytes and its 16th byte ends a character.
bool names_a_file(std::string_view s) noexcept {
    // Example: in a digest of 64 hex digits the byte at index 16 is ASCII, say 'a' (0x61), and
    // 0x61 & 0xC0 is 0x40, so it passes; a byte such as 0xA9 gives 0x80, meaning that a cut after
    // 16 bytes would split a character.
    if (s.size() < 16) return false;
    return s.size() == 16 || (static_cast<unsigned char>(s[16]) & 0xC0) != 0x80;
}

}  // namespace

Result<std::filesystem::path> restore_path(const FaustRecord& record, const std::filesystem::path& dir) {
    const std::string running = faust_version();
    // Compared before the payload is hashed, so a change of libfaust is the reason reported even
    // when the digest is wrong too.
    if (record.faust_version != running)
        return error("libfaust version changed (" + record.faust_version + " \u2192 " + running + ")");
    if (!names_a_file(record.payload_sha256)) return error("bitcode file missing");
    // The digest names the bitcode that would run; it has to be the payload's.
    const Result<std::string> digest = digest::sha256_hex(record.payload);
    if (!digest) return error(digest.error());
    if (*digest != record.payload_sha256) return error("payload digest mismatch");
    return bitcode_path(dir, record.name, record.payload_sha256);
}

std::vector<FaustRecord> load_records(const std::filesystem::path& dir, std::uint64_t max_bytes,
                                      std::vector<server::defstore::SkippedFile>* skipped) {
    std::vector<FaustRecord> out;
    for (const auto& [path, bytes] : server::defstore::read_json_files(dir, max_bytes, skipped)) {
        // One bad record does not stop the loading: its error goes to `skipped`, the same list
        // read_json_files is given, and the loop moves on.
        if (auto r = parse_record(bytes)) {
            out.push_back(std::move(*r));
        } else if (skipped != nullptr) {
            skipped->push_back(server::defstore::SkippedFile{path, r.error()});
        }
    }
    return out;
}

}  // namespace tarnweave::faust::cache

namespace tarnweave::faust {

Result<FaustRecord> FaustRecord::make(std::string name, FaustKind kind, std::string payload) {
    // Hashed before `payload` is moved into the record; after the move there would be nothing
    // dependable left to hash.
    Result<std::string> digest = digest::sha256_hex(payload);
    if (!digest) return std::move(digest).take_error();
    FaustRecord r;
    r.name = std::move(name);
    r.kind = kind;
    r.payload_sha256 = std::move(*digest);
    r.payload = std::move(payload);
    r.faust_version = cache::faust_version();
    return r;
}

}  // namespace tarnweave::faust
