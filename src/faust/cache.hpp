// The Faust definition cache: one directory holding, per definition, a record
// N.json and compiled bitcode files N.<16 hex digits>.bc, where N is the
// definition name through `defstore::sanitize_name` and the digits are the
// start of the SHA-256 digest of the payload the bitcode was compiled from.
// The compile thread writes these files; the server thread deletes them.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarnweave::faust::cache {

// Deletes the cache record of `name` in `dir`, then every bitcode file of that
// name. A bitcode file counts only when its file name is exactly the sanitized
// name, ".", 16 hexadecimal digits and ".bc", so the files of a definition
// whose sanitized name merely begins with this one ("a.x" against "a") are
// never touched. Every failure (a missing file, an unreadable directory) is
// ignored.
void remove(const std::filesystem::path& dir, std::string_view name);

}  // namespace tarnweave::faust::cache
