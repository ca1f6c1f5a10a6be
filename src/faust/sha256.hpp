// SHA-256 digests that name cached Faust bitcode, computed by OpenSSL's
// libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarnweave::faust {

// Errors: "libcrypto is not available: {}" (the loader's text).
[[nodiscard]] Result<std::array<std::uint8_t, 32>> sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
[[nodiscard]] Result<std::string> sha256_hex(std::string_view bytes);

}  // namespace tarnweave::faust
