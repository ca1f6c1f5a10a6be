// The TCP wire rule as the framing targets check it: each frame is a
// big-endian 32-bit byte count and that many bytes of packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnweave::fuzz {

// The frames the prefixes of `bytes` delimit, up to the first empty frame,
// one over `max` bytes, or one the bytes end inside.
inline std::vector<std::vector<std::uint8_t>> frames_of(std::span<const std::uint8_t> bytes, std::uint64_t max) {
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t pos = 0;
    while (bytes.size() - pos >= 4) {
        const std::uint8_t* p = bytes.data() + pos;
        const std::uint32_t n =
            std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
        if (n == 0 || n > max || bytes.size() - pos - 4 < n) break;
        out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                         bytes.begin() + static_cast<std::ptrdiff_t>(pos + 4 + n));
        pos += 4 + n;
    }
    return out;
}

}  // namespace tarnweave::fuzz
