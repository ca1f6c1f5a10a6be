// SHA-256 (FIPS 180-4), computed here without any library: the definition
// store names files by it, and a digest that could fail to load would leave
// a definition without a file name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnweave::digest {

[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::string_view bytes) noexcept;
// The digest as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace tarnweave::digest
