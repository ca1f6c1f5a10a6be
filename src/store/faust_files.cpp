/*
 * Names the record and bitcode files of a Faust definition and deletes them by name. Record and
 * bitcode names start from the same file stem, so bitcode is found by matching directory entries
 * against that stem, without opening a file. Clearing one definition compares each entry with its
 * stem; clearing many first groups the entries by stem, then looks each requested stem up. No
 * state is kept between calls.
 */
#include "src/store/faust_files.hpp"

#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>
#include <system_error>

#include "src/store/defstore.hpp"

namespace tarnweave::server::faust_files {

namespace {

bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// stem "." 16-hex ".bc", nothing more and nothing less.
bool is_bitcode_of(std::string_view file_name, std::string_view stem) noexcept {
    constexpr std::size_t kDigits = 16;
    constexpr std::string_view kExt = ".bc";
    // The exact length comes first because it keeps the indexing below in range. For stem "a" it
    // is 1 + 1 + 16 + 3 = 21 bytes, so a bitcode file of "a.x", with 23, already fails here.
    if (file_name.size() != stem.size() + 1 + kDigits + kExt.size()) return false;
    if (file_name.substr(0, stem.size()) != stem) return false;
    if (file_name[stem.size()] != '.') return false;
    for (std::size_t i = 0; i < kDigits; ++i)
        if (!is_hex_digit(file_name[stem.size() + 1 + i])) return false;
    return file_name.substr(stem.size() + 1 + kDigits) == kExt;
}

}  // namespace

void remove(const std::filesystem::path& dir, std::string_view name) {
    // unlink, not filesystem::remove: a directory that happens to carry one of
    // these names is not ours to delete.
    ::unlink(record_path(dir, name).c_str());
    if (auto old = defstore::legacy_def_path(dir, name)) ::unlink(old->c_str());
    clear_bitcode(dir, name);
}

std::size_t clear_bitcode(const std::filesystem::path& dir, std::string_view name,
                          const std::filesystem::path* keep) {
    const std::string stem = defstore::file_stem(name);
    std::size_t gone = 0;
    std::uint64_t listed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return gone;
    for (const std::filesystem::directory_iterator end; it != end && listed < kBitcodeListing; it.increment(ec)) {
        if (ec) break;
        ++listed;
        const std::filesystem::path& p = it->path();
        // Paths compare by their text, so `keep` must be built from `dir` as passed here; another
        // spelling of the same file would not match, and the file would be deleted.
        if (keep != nullptr && p == *keep) continue;
        if (is_bitcode_of(p.filename().native(), stem) && ::unlink(p.c_str()) == 0) ++gone;
    }
    return gone;
}

std::size_t clear_bitcode_of(const std::filesystem::path& dir, std::span<const std::string> of,
                             std::uint64_t& listed, std::uint64_t limit) {
    constexpr std::size_t kTail = 1 + 16 + 3;  // "." 16-hex ".bc"
    // The bitcode files there by stem (the directory usually holds far
    // fewer than the stems asked for).
    std::unordered_map<std::string, std::vector<std::filesystem::path>> there;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return 0;
    // `listed` carries over from earlier calls: entering with 90 and a limit of 100 leaves ten
    // entries for this directory.
    for (const std::filesystem::directory_iterator end; it != end && listed < limit; it.increment(ec)) {
        if (ec) break;
        ++listed;
        const std::filesystem::path& p = it->path();
        const std::string file = p.filename().native();
        // Keeps the unsigned subtraction below from wrapping and rules out an empty stem.
        if (file.size() <= kTail) continue;
        // Cut by length from the end, since a stem may contain dots: 23 bytes less 20 leave "a.x".
        std::string stem = file.substr(0, file.size() - kTail);
        if (is_bitcode_of(file, stem)) there[std::move(stem)].push_back(p);
    }
    std::size_t gone = 0;
    for (const std::string& stem : of) {
        const auto found = there.find(stem);
        if (found == there.end()) continue;
        for (const std::filesystem::path& p : found->second) gone += ::unlink(p.c_str()) == 0 ? 1 : 0;
        there.erase(found);  // a stem named twice is cleared once
    }
    return gone;
}

std::filesystem::path record_path(const std::filesystem::path& dir, std::string_view name) {
    return defstore::def_path(dir, name);
}

std::filesystem::path bitcode_path(const std::filesystem::path& dir, std::string_view name,
                                   std::string_view payload_sha256) {
    // The digest needs at least 16 hexadecimal characters; `is_bitcode_of` would not recognise a
    // shorter name, and clearing would leave that file.
    return dir / (defstore::file_stem(name) + "." + std::string(payload_sha256.substr(0, 16)) + ".bc");
}

}  // namespace tarnweave::server::faust_files
