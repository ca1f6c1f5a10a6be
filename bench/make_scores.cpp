// make_scores: writes the three benchmark scores that `make bench` renders
// with `tarnweave --nrt` and times. They are the workloads the Csound and Pure
// Data comparisons render, byte for byte the same score files, so the figures
// compare directly (48 kHz, 60 s by default):
//
//   sines.score   1000 synths of w1_sine (sine.json): Sine at 100 + 1.7·i Hz,
//                 times 0.0005, on both channels.
//   voices.score  200 synths of w2_voice (voice.json): Saw at 55 + 0.9·i Hz,
//                 RLPF at 2 kHz with rq 0.5, EnvGen with a 10 ms linear
//                 attack to 0.01 then sustain, Pan2 at 2·i/199 − 1 to both
//                 channels.
//   grains.score  20,000 synths of w3_grain (grain.json): 0.2 s sine grains,
//                 5 ms linear attack to 0.03 and 195 ms linear decay, freed
//                 by their envelope (done action 2); onsets over 0..59.8 s and
//                 frequencies of 200..2000 Hz from a Mersenne Twister seeded
//                 with 12345, drawn as Python's random.Random(12345).uniform
//                 draws them, in onset order.
//
//     make_scores <definitions-dir> <out-dir> [--seconds S]
//
// The definitions are read from <definitions-dir> (bench/scores; the files
// hold the compact JSON text that goes into "/def_send", a trailing line feed
// is dropped) and sent in the first bundle. Every score ends with an empty
// bundle at 60 s, which is where the render stops. `--seconds S` ends them at
// S seconds instead and leaves out the grains that would start at or after S,
// giving shorter renders of the same work (the output identity test uses it).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/osc.hpp"

namespace {

using namespace tarnweave;
namespace fs = std::filesystem;

constexpr double kFullSeconds = 60.0;

// MT19937 seeded the way Python seeds it from a non-negative integer below
// 2^32 (init_by_array with that one word), and Python's random(): 53 bits
// from two draws. The grain list must match the one the comparison scripts
// make with random.Random(12345), so this follows that generator exactly.
class PythonRandom {
  public:
    explicit PythonRandom(std::uint32_t seed) {
        init_genrand(19650218u);
        std::uint32_t i = 1;
        std::uint32_t j = 0;
        for (std::size_t k = kN; k > 0; --k) {
            mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525u)) + seed + j;
            ++i;
            j = 0;  // the key has one word
            if (i >= kN) {
                mt_[0] = mt_[kN - 1];
                i = 1;
            }
        }
        for (std::size_t k = kN - 1; k > 0; --k) {
            mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941u)) - i;
            ++i;
            if (i >= kN) {
                mt_[0] = mt_[kN - 1];
                i = 1;
            }
        }
        mt_[0] = 0x80000000u;
    }

    // Uniform in [0, 1) with 53 random bits.
    double random() {
        const std::uint32_t a = next() >> 5;
        const std::uint32_t b = next() >> 6;
        return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
    }

    double uniform(double lo, double hi) { return lo + (hi - lo) * random(); }

  private:
    static constexpr std::size_t kN = 624;
    static constexpr std::size_t kM = 397;

    void init_genrand(std::uint32_t s) {
        mt_[0] = s;
        for (std::size_t i = 1; i < kN; ++i)
            mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
        index_ = kN;
    }

    std::uint32_t next() {
        if (index_ >= kN) {
            for (std::size_t k = 0; k < kN; ++k) {
                const std::uint32_t y = (mt_[k] & 0x80000000u) | (mt_[(k + 1) % kN] & 0x7fffffffu);
                mt_[k] = mt_[(k + kM) % kN] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
            }
            index_ = 0;
        }
        std::uint32_t y = mt_[index_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }

    std::array<std::uint32_t, kN> mt_{};
    std::size_t index_ = kN;
};

// Whole seconds and a 2^-32 fraction rounded half to even, as the comparison
// scripts round it.
osc::TimeTag time_tag(double seconds) {
    auto whole = static_cast<std::uint32_t>(seconds);
    auto frac = static_cast<std::uint64_t>(std::nearbyint((seconds - whole) * 4294967296.0));
    if (frac >= (std::uint64_t{1} << 32)) {
        ++whole;
        frac = 0;
    }
    return {whole, static_cast<std::uint32_t>(frac)};
}

class ScoreWriter {
  public:
    void bundle(double time, std::vector<osc::Message> messages) {
        osc::Bundle b;
        b.time = time_tag(time);
        for (auto& m : messages) b.elements.emplace_back(std::move(m));
        const auto packet = osc::encode_packet(osc::Packet{std::move(b)});
        const auto n = static_cast<std::uint32_t>(packet.size());
        for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>(n >> shift));
        bytes_.append(packet.begin(), packet.end());
    }

    bool save(const fs::path& path) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
        out.close();
        return static_cast<bool>(out);
    }

  private:
    std::string bytes_;
};

osc::Message def_send(const std::string& json) {
    return {"/def_send", {std::string("synth"), json}};
}

osc::Message synth_new(const std::string& def, std::int32_t id, std::vector<osc::Value> controls) {
    // Add action 1: tail of the root group, so the synths run in creation order.
    osc::Message m{"/synth_new", {def, id, std::int32_t{1}, std::int32_t{0}}};
    for (auto& v : controls) m.args.push_back(std::move(v));
    return m;
}

ScoreWriter sines(const std::string& json, double seconds) {
    std::vector<osc::Message> first{def_send(json)};
    for (int i = 0; i < 1000; ++i) {
        const auto freq = static_cast<float>(100.0 + i * 1.7);
        first.push_back(
            synth_new("w1_sine", 1000 + i, {std::string("freq"), freq, std::string("amp"), 0.0005f}));
    }
    ScoreWriter w;
    w.bundle(0.0, std::move(first));
    w.bundle(seconds, {});
    return w;
}

ScoreWriter voices(const std::string& json, double seconds) {
    std::vector<osc::Message> first{def_send(json)};
    for (int i = 0; i < 200; ++i) {
        const auto freq = static_cast<float>(55.0 + i * 0.9);
        const auto pan = static_cast<float>(2.0 * (i / 199.0) - 1.0);
        first.push_back(
            synth_new("w2_voice", 1000 + i, {std::string("freq"), freq, std::string("pan"), pan}));
    }
    ScoreWriter w;
    w.bundle(0.0, std::move(first));
    w.bundle(seconds, {});
    return w;
}

ScoreWriter grains(const std::string& json, double seconds) {
    constexpr int kGrains = 20000;
    constexpr double kGrainLength = 0.2;
    PythonRandom rng(12345);
    std::vector<std::pair<double, double>> notes;  // onset s, frequency Hz
    notes.reserve(kGrains);
    for (int i = 0; i < kGrains; ++i) {
        const double onset = rng.uniform(0.0, kFullSeconds - kGrainLength);
        const double freq = rng.uniform(200.0, 2000.0);
        notes.emplace_back(onset, freq);
    }
    std::sort(notes.begin(), notes.end());

    ScoreWriter w;
    w.bundle(0.0, {def_send(json)});
    // Id -1: the server picks a free id and takes it back when the envelope
    // has freed the grain.
    for (const auto& [onset, freq] : notes) {
        if (onset >= seconds) break;
        w.bundle(onset, {synth_new("w3_grain", -1, {std::string("freq"), static_cast<float>(freq)})});
    }
    w.bundle(seconds, {});
    return w;
}

bool read_definition(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return !in.bad();
}

int usage() {
    std::fprintf(stderr, "usage: make_scores <definitions-dir> <out-dir> [--seconds S]\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) return usage();
    double seconds = kFullSeconds;
    if (argc == 5) {
        if (std::string(argv[3]) != "--seconds") return usage();
        char* end = nullptr;
        seconds = std::strtod(argv[4], &end);
        if (end == argv[4] || *end != '\0' || !(seconds > 0.0) || seconds > kFullSeconds) {
            std::fprintf(stderr, "make_scores: --seconds wants a number above 0 and at most 60\n");
            return 1;
        }
    }
    const fs::path defs = argv[1];
    const fs::path out = argv[2];
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "make_scores: %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }

    struct Job {
        const char* def_file;
        const char* score_file;
        ScoreWriter (*make)(const std::string&, double);
    };
    const Job jobs[] = {{"sine.json", "sines.score", &sines},
                        {"voice.json", "voices.score", &voices},
                        {"grain.json", "grains.score", &grains}};
    for (const Job& job : jobs) {
        std::string json;
        if (!read_definition(defs / job.def_file, json)) {
            std::fprintf(stderr, "make_scores: cannot read %s\n", (defs / job.def_file).c_str());
            return 1;
        }
        if (!job.make(json, seconds).save(out / job.score_file)) {
            std::fprintf(stderr, "make_scores: cannot write %s\n", (out / job.score_file).c_str());
            return 1;
        }
    }
    return 0;
}
