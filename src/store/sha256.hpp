// SHA-256 digests, computed by OpenSSL's libcrypto: they name the stored
// files of long definition names and the cached Faust bitcode.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarnweave::digest {

// Errors: "libcrypto is not available: {}" (the loader's text).
[[nodiscard]] Result<std::array<std::uint8_t, 32>> sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
[[nodiscard]] Result<std::string> sha256_hex(std::string_view bytes);

}  // namespace tarnweave::digest
