// Cost of reading a synth definition of 500 UGen entries, the size of a large
// hand-made or generated patch: into the records (the path every "/def_send"
// takes), into a generic value tree, and writing that tree back compactly.
// Each run reports bytes/s and ns_per_ugen.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"
#include "src/synthdef/synthdef_spec.hpp"

namespace {

constexpr int kUGens = 500;

// A pretty-printed document with 8 controls and a mix of entry shapes:
// oscillators and operators wired to earlier entries, filters with options,
// spectral entries with expressions, and outputs.
std::string make_document() {
    std::string doc = "{\n  \"name\": \"bench\",\n  \"controls\": [\n";
    for (int c = 0; c < 8; ++c) {
        doc += "    {\"name\": \"c" + std::to_string(c) + "\", \"default\": " + std::to_string(c * 110) +
               ".5, \"lag\": 0.05}";
        doc += c < 7 ? ",\n" : "\n";
    }
    doc += "  ],\n  \"ugens\": [\n";
    for (int i = 0; i < kUGens; ++i) {
        doc += "    ";
        switch (i % 5) {
            case 0:
                doc += "{\"kind\": \"Sine\", \"inputs\": [{\"control\": " + std::to_string(i % 8) +
                       "}, {\"const\": 0.25}], \"rate\": \"ar\"}";
                break;
            case 1:
                doc += "{\"kind\": \"BinaryOpUGen\", \"op\": \"mul\", \"inputs\": [{\"ugen\": " +
                       std::to_string(i - 1) + "}, {\"const\": -0.125}]}";
                break;
            case 2:
                doc +=
                    "{\"kind\": \"DelayN\", \"inputs\": [{\"ugen\": " + std::to_string(i - 1) +
                    "}, {\"const\": 0.2}, {\"const\": 0.2}], \"max_delay\": 0.5, \"comment\": \"skip me\"}";
                break;
            case 3:
                doc += "[\"PV_Kernel\", [{\"ugen\": " + std::to_string(i - 1) +
                       "}, {\"const\": 1}], \"kr\", null, false, null, null, null, 1024, 0.5, 1, null, null, "
                       "[\"mag\", 0.5, \"mul\"], [\"phase\"]]";
                break;
            default:
                doc +=
                    "{\"kind\": \"Out\", \"inputs\": [{\"const\": 0}, {\"ugen\": " + std::to_string(i - 1) +
                    "}]}";
                break;
        }
        doc += i + 1 < kUGens ? ",\n" : "\n";
    }
    doc += "  ]\n}";
    return doc;
}

const std::string& document() {
    static const std::string doc = make_document();
    return doc;
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(document().size()));
    // Inverted rate of (ugens * 1e-9) per second: nanoseconds per UGen entry.
    const double ugens = static_cast<double>(state.iterations()) * kUGens;
    state.counters["ns_per_ugen"] =
        benchmark::Counter(ugens * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReadSynthDefSpec(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto spec = tarnweave::synthdef::read_synthdef_spec(doc);
        if (!spec) state.SkipWithError(spec.error().c_str());
        benchmark::DoNotOptimize(spec);
    }
    report(state);
}
BENCHMARK(BM_ReadSynthDefSpec);

void BM_ParseValueTree(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto v = tarnweave::json::parse(doc);
        if (!v) state.SkipWithError(v.error().c_str());
        benchmark::DoNotOptimize(v);
    }
    report(state);
}
BENCHMARK(BM_ParseValueTree);

void BM_WriteCompact(benchmark::State& state) {
    auto v = tarnweave::json::parse(document());
    for (auto _ : state) {
        std::string text = tarnweave::json::write(*v);
        benchmark::DoNotOptimize(text);
    }
    report(state);
}
BENCHMARK(BM_WriteCompact);

}  // namespace

BENCHMARK_MAIN();
