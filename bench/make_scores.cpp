// make_scores: writes the three benchmark scores that `make bench` renders
// with `tarnweave --nrt` and times. Each lasts 60 s at any rate:
//
//   sines.score   1000 synths of bench_sine (sine.json): frequencies
//                 100 + 1.7·i Hz, amplitude 0.0005 each, on both channels.
//   voices.score  200 synths of bench_voice (voice.json): sawtooth, resonant
//                 low-pass at 2000 Hz, 10 ms linear attack, Pan2 spread from
//                 left to right; 55 + 0.9·i Hz.
//   grains.score  20,000 synths of bench_grain (grain.json): 0.2 s sine
//                 grains, 5 ms linear attack and a 195 ms curved decay whose
//                 envelope frees the synth (done action 2); start times and
//                 frequencies (200 to 2000 Hz) from a fixed seed, so every
//                 run renders the same score.
//
//     make_scores <definitions-dir> <out-dir>
//
// The definitions are read from <definitions-dir> (bench/scores) and sent in
// the first bundle; every score ends with an empty bundle at 60 s, which is
// where the render stops.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/osc.hpp"

namespace {

using namespace tarnweave;
namespace fs = std::filesystem;

constexpr double kDuration = 60.0;

// splitmix64: a fixed, portable sequence (the standard distributions are not
// the same across libraries, and the scores must not depend on that).
struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1) with 53 random bits.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

osc::TimeTag time_tag(double seconds) {
    const double whole = static_cast<double>(static_cast<std::uint32_t>(seconds));
    const auto frac = static_cast<std::uint64_t>((seconds - whole) * 4294967296.0 + 0.5);
    if (frac >= (std::uint64_t{1} << 32)) return {static_cast<std::uint32_t>(whole) + 1, 0};
    return {static_cast<std::uint32_t>(whole), static_cast<std::uint32_t>(frac)};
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

ScoreWriter sines(const std::string& json) {
    std::vector<osc::Message> first{def_send(json)};
    for (int i = 0; i < 1000; ++i) {
        const auto freq = static_cast<float>(100.0 + 1.7 * i);
        first.push_back(
            synth_new("bench_sine", 1000 + i, {std::string("freq"), freq, std::string("amp"), 0.0005f}));
    }
    ScoreWriter w;
    w.bundle(0.0, std::move(first));
    w.bundle(kDuration, {});
    return w;
}

ScoreWriter voices(const std::string& json) {
    std::vector<osc::Message> first{def_send(json)};
    for (int i = 0; i < 200; ++i) {
        const auto freq = static_cast<float>(55.0 + 0.9 * i);
        const auto pan = static_cast<float>(-1.0 + 2.0 * i / 199.0);
        first.push_back(
            synth_new("bench_voice", 1000 + i,
                      {std::string("freq"), freq, std::string("amp"), 0.004f, std::string("pan"), pan}));
    }
    ScoreWriter w;
    w.bundle(0.0, std::move(first));
    w.bundle(kDuration, {});
    return w;
}

ScoreWriter grains(const std::string& json) {
    constexpr int kGrains = 20000;
    constexpr double kGrainLength = 0.2;
    SplitMix rng{0x7A12'0E5E'EDu};
    struct Grain {
        double time;
        float freq;
    };
    std::vector<Grain> list;
    list.reserve(kGrains);
    for (int i = 0; i < kGrains; ++i) {
        const double time = rng.unit() * (kDuration - kGrainLength);
        const auto freq = static_cast<float>(200.0 + 1800.0 * rng.unit());
        list.push_back({time, freq});
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const Grain& a, const Grain& b) { return a.time < b.time; });

    ScoreWriter w;
    w.bundle(0.0, {def_send(json)});
    // Id -1: the server picks a free id and takes it back when the envelope
    // has freed the grain.
    for (const Grain& g : list)
        w.bundle(g.time,
                 {synth_new("bench_grain", -1, {std::string("freq"), g.freq, std::string("amp"), 0.02f})});
    w.bundle(kDuration, {});
    return w;
}

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_scores <definitions-dir> <out-dir>\n");
        return 1;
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
        ScoreWriter (*make)(const std::string&);
    };
    const Job jobs[] = {{"sine.json", "sines.score", &sines},
                        {"voice.json", "voices.score", &voices},
                        {"grain.json", "grains.score", &grains}};
    for (const Job& job : jobs) {
        std::string json;
        if (!read_file(defs / job.def_file, json)) {
            std::fprintf(stderr, "make_scores: cannot read %s\n", (defs / job.def_file).c_str());
            return 1;
        }
        if (!job.make(json).save(out / job.score_file)) {
            std::fprintf(stderr, "make_scores: cannot write %s\n", (out / job.score_file).c_str());
            return 1;
        }
    }
    return 0;
}
