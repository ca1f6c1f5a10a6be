// Scores built in memory for the offline-render tests: bundles at a time in
// seconds, packed and parsed the way the program reads a score file.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/osc.hpp"
#include "src/render/score.hpp"

namespace tw_test {

// A score bundle at `seconds` (whole seconds and a fraction of 2^-32); time
// 0 is written as the immediate time tag.
inline tarnweave::osc::Packet at(double seconds, std::vector<tarnweave::osc::Message> messages) {
    const double whole = std::floor(seconds);
    const double frac = std::round((seconds - whole) * 4294967296.0);
    tarnweave::osc::Bundle b;
    b.time = tarnweave::osc::TimeTag{static_cast<std::uint32_t>(whole), static_cast<std::uint32_t>(frac)};
    if (seconds == 0.0) b.time = tarnweave::osc::TimeTag{0, 1};
    for (auto& m : messages) b.elements.emplace_back(std::move(m));
    return b;
}

// The score file bytes of these packets: big-endian length, packet.
inline std::vector<std::uint8_t> score_bytes(const std::vector<tarnweave::osc::Packet>& packets) {
    std::vector<std::uint8_t> bytes;
    for (const tarnweave::osc::Packet& p : packets) {
        const std::vector<std::uint8_t> enc = tarnweave::osc::encode_packet(p);
        const auto n = static_cast<std::uint32_t>(enc.size());
        for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<std::uint8_t>(n >> s));
        bytes.insert(bytes.end(), enc.begin(), enc.end());
    }
    return bytes;
}

// The score file of these packets, parsed as the program would.
inline tarnweave::render::Score score_of(const std::vector<tarnweave::osc::Packet>& packets) {
    auto score = tarnweave::render::Score::from_bytes(score_bytes(packets));
    if (!score) throw std::runtime_error(score.error());
    return std::move(score).value();
}

// The same, kept packed.
inline tarnweave::render::PackedScore packed_of(const std::vector<tarnweave::osc::Packet>& packets) {
    auto score = tarnweave::render::PackedScore::from_bytes(score_bytes(packets));
    if (!score) throw std::runtime_error(score.error());
    return std::move(score).value();
}

}  // namespace tw_test
