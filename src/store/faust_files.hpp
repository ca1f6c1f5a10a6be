// The file names of the Faust cache directory (defs/faustdefs, or the
// private directory of "tmp_" definitions) and their deletion. They belong
// to the store, which deletes a Faust definition's files when another family
// takes its name; the Faust cache (src/faust/cache.hpp) writes and reads the
// files under these names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tarnweave::server::faust_files {

// The record of `name`: the name's file stem (`defstore::file_stem`) and ".json".
[[nodiscard]] std::filesystem::path record_path(const std::filesystem::path& dir, std::string_view name);
// The name's file stem, ".", the first 16 characters of the digest and ".bc".
[[nodiscard]] std::filesystem::path bitcode_path(const std::filesystem::path& dir, std::string_view name,
                                                 std::string_view payload_sha256);

// The entries a listing of the cache directory for one definition's bitcode
// looks at, at most: the directory may hold any number of stray files.
// Bitcode past them stays; without its record it is never read.
inline constexpr std::uint64_t kBitcodeListing = 65536;

// Deletes every bitcode file of `name` but `keep`, when given, among the
// first `kBitcodeListing` entries of `dir`; failures are ignored. Returns
// how many went.
std::size_t clear_bitcode(const std::filesystem::path& dir, std::string_view name,
                          const std::filesystem::path* keep = nullptr);
// Deletes every bitcode file whose name's file stem (`defstore::file_stem`)
// is one of `stems`, in one listing of `dir` however many there are;
// failures are ignored. Returns how many went; adds the entries listed to
// `listed`, and lists no more once it reaches `limit` (the files past it
// stay).
std::size_t clear_bitcode_of(const std::filesystem::path& dir, std::span<const std::string> stems,
                             std::uint64_t& listed, std::uint64_t limit);

// Deletes the cache record of `name` in `dir` (and its record from before
// long names were shortened, if any), then every bitcode file of that name.
// A bitcode file counts only when its file name is exactly the file stem,
// ".", 16 hexadecimal digits and ".bc", so the files of a definition whose
// stem merely begins with this one ("a.x" against "a") are never touched.
// Every failure (a missing file, an unreadable directory) is ignored.
void remove(const std::filesystem::path& dir, std::string_view name);

}  // namespace tarnweave::server::faust_files
