// Scores built in memory for the offline-render tests: bundles at a time in
// seconds, packed and parsed the way the program reads a score file; and a
// short render of one to a float WAV.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/osc.hpp"
#include "src/render/render.hpp"
#include "src/render/score.hpp"
#include "src/soundfile/wav.hpp"
#include "tests/support/temp_dir.hpp"

namespace tw_test {

// A render's samples as a list, for comparisons.
inline std::vector<float> values(const tarnweave::render::SampleArray& samples) {
    return std::vector<float>(samples.begin(), samples.end());
}

// A message with its arguments given as values.
inline tarnweave::osc::Message msg(std::string address, std::vector<tarnweave::osc::Value> args = {}) {
    return tarnweave::osc::Message{std::move(address), std::move(args)};
}

// "/def_send" of the Faust definition `name`: source, or a graph in JSON.
inline tarnweave::osc::Message faust_def(std::string name, std::string code) {
    return msg("/def_send", {std::string("faust"), std::move(name), std::move(code)});
}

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

// A score that sends `start` at time 0 and ends after 256 frames at 48 kHz
// (2^32 · 256 / 48000 fractional units of a second).
inline tarnweave::render::Score score_256(std::vector<tarnweave::osc::Message> start) {
    std::vector<tarnweave::osc::Packet> packets;
    for (auto [frac, messages] :
         {std::pair{1u, std::move(start)}, std::pair{22906493u, std::vector<tarnweave::osc::Message>{}}}) {
        tarnweave::osc::Bundle b;
        b.time = tarnweave::osc::TimeTag{0, frac};
        for (auto& m : messages) b.elements.emplace_back(std::move(m));
        packets.emplace_back(std::move(b));
    }
    return score_of(packets);
}

// The options of a short render: `channels` channels, `seed`, and room for
// 256 nodes.
inline tarnweave::render::RenderOptions short_render(std::uint32_t channels, std::uint64_t seed = 1) {
    tarnweave::render::RenderOptions o;
    o.seed = seed;
    o.channels = channels;
    o.limits = tarnweave::engine::Limits{256, 64, 64, 32};
    return o;
}

// score_256(`start`) rendered with short_render(`channels`, `seed`) to a
// float WAV; the file's interleaved samples. Throws on any failure.
inline std::vector<float> render_256(std::vector<tarnweave::osc::Message> start, std::uint32_t channels = 1,
                                     std::uint64_t seed = 1) {
    TempDir dir;
    const std::string path = (dir.path() / "out.wav").string();
    auto r = tarnweave::render::render_to_wav(score_256(std::move(start)), short_render(channels, seed), path,
                                              "float");
    if (!r) throw std::runtime_error(r.error());
    auto reader = tarnweave::nrt::WavReader::open(path);
    if (!reader) throw std::runtime_error(reader.error());
    std::vector<float> samples(reader->total_samples());
    auto n = reader->read(samples);
    if (!n) throw std::runtime_error(n.error());
    samples.resize(*n);
    return samples;
}

}  // namespace tw_test
