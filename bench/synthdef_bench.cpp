// Cost of turning a definition into a SynthDef: reading the JSON text and
// compiling, for a 500-UGen definition (a bank of filtered, enveloped-by-lines
// oscillators summed to two buses, with two lagged controls) and for the
// built-in "default".
#include <benchmark/benchmark.h>

#include <string>

#include "src/synthdef/compiler.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::synthdef;

// 500 entries: 98 voices of 5 UGens (Sine, LPF, Line, Mul, BinaryOpUGen)
// chained by a running Sum3, then the outputs.
std::string big_definition() {
    // Every reference in the text is an entry's position in the "ugens" array, so the order of the
    // add calls is part of the definition: inserting or moving an entry shifts the indices that
    // later ones use.
    std::string u;
    // Puts the separator before each entry but the first, so the array never ends in a trailing
    // comma, which JSON forbids.
    auto add = [&u](const std::string& entry) {
        if (!u.empty()) u += ",\n";
        u += entry;
    };
    auto ref = [](std::size_t i) { return "{\"ugen\": " + std::to_string(i) + "}"; };
    std::size_t n = 0;
    // Index of the entry that ends the chain so far. It means nothing until have_sum is set, since
    // 0 is also the index of the first Sine.
    std::size_t sum = 0;
    bool have_sum = false;
    for (std::size_t v = 0; v < 98; ++v) {
        const std::string freq = std::to_string(110 + 7 * v);
        add(R"({"kind": "Sine", "inputs": [{"const": )" + freq + "}]}");           // n
        add(R"({"kind": "LPF", "inputs": [)" + ref(n) + R"(, {"control": 0}]})");  // n+1
        add(R"({"kind": "Line", "inputs": [{"const": 1}, {"const": 0}, {"const": 2.5}, {"const": 0}]})");  // n+2
        add(R"({"kind": "Mul", "inputs": [)" + ref(n + 1) + ", " + ref(n + 2) + "]}");  // n+3
        // The first voice has no earlier sum to refer to, so entry 4 is a BinaryOpUGen on its Mul
        // (entry 3). The second voice's Sum3, entry 9, then takes entry 4 and its own Mul, entry
        // 8.
        if (have_sum)
            add(R"({"kind": "Sum3", "inputs": [)" + ref(sum) + ", " + ref(n + 3) + R"(, {"control": 1}]})");
        else
            add(R"({"kind": "BinaryOpUGen", "op": "mul", "inputs": [)" + ref(n + 3) +
                R"(, {"control": 1}]})");
        sum = n + 4;
        have_sum = true;
        n += 5;
    }
    // 490 so far: 10 more.
    add(R"({"kind": "UnaryOpUGen", "op": "softclip", "inputs": [)" + ref(sum) + "]}");
    // n stays at 490 from here on, the index of the softclip. This Mul is 491, the Pan2 pair 492
    // and 493, the LeakDC pair 494 and 495, the Outs 496 and 497, and the last two entries 498 and
    // 499.
    add(R"({"kind": "Mul", "inputs": [)" + ref(n) + R"(, {"control": 2}]})");
    add(R"({"kind": "Pan2", "inputs": [)" + ref(n + 1) + R"(, {"const": 0}, {"const": 1}, {"const": 0}]})");
    add(R"({"kind": "Pan2", "inputs": [)" + ref(n + 1) + R"(, {"const": 0}, {"const": 1}, {"const": 1}]})");
    add(R"({"kind": "LeakDC", "inputs": [)" + ref(n + 2) + R"(, {"const": 0.995}]})");
    add(R"({"kind": "LeakDC", "inputs": [)" + ref(n + 3) + R"(, {"const": 0.995}]})");
    add(R"({"kind": "Out", "inputs": [{"const": 0}, )" + ref(n + 4) + "]}");
    add(R"({"kind": "Out", "inputs": [{"const": 1}, )" + ref(n + 5) + "]}");
    // Entry 2 is the first voice's Line. All 98 Lines have the same constants, so one stands for
    // the rest.
    add(R"({"kind": "Done", "inputs": [)" + ref(2) + "]}");
    add(R"({"kind": "FreeSelfWhenDone", "inputs": [)" + ref(2) + "]}");
    // The entries name controls by position in this list: 0 is cutoff, 1 is gain and 2 is amp, so
    // reordering them rewires the definition.
    return R"({"name": "bank", "controls": [)"
           R"({"name": "cutoff", "default": 2000, "lag": 0.1}, {"name": "gain", "default": 0.01},)"
           R"({"name": "amp", "default": 0.5, "lag": 0.05, "lag_down": 0.5}], "ugens": [)" +
           u + "]}";
}

// Built on the first call and kept until the program ends. The benchmarks call this before their
// loops, so building the text is never timed.
const std::string& big_json() {
    static const std::string text = big_definition();
    return text;
}

void BM_ReadOnly500(benchmark::State& state) {
    const std::string& json = big_json();
    for (auto _ : state) {
        Result<SynthDefSpec> spec = read_synthdef_spec(json);
        benchmark::DoNotOptimize(spec);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_ReadOnly500);

void BM_ParseAndCompile500(benchmark::State& state) {
    const std::string& json = big_json();
    for (auto _ : state) {
        Result<SynthDefRef> def = compile_json(json);
        // SkipWithError does not leave the loop by itself, hence the break.
        if (!def.ok()) {
            state.SkipWithError(def.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(def);
    }
    // The 500 must match the number of entries big_definition() writes, or the items per second
    // come out wrong.
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_ParseAndCompile500);

void BM_CompileOnly500(benchmark::State& state) {
    // Read once, outside the loop, so that only compiling is timed. The check below must come
    // before the loop dereferences the result.
    Result<SynthDefSpec> spec = read_synthdef_spec(big_json());
    if (!spec.ok()) {
        state.SkipWithError(spec.error().c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        SynthDefSpec copy = *spec;  // compile consumes its argument
        state.ResumeTiming();
        Result<SynthDef> def = compile(std::move(copy));
        if (!def.ok()) {
            state.SkipWithError(def.error().c_str());
            break;
        }
        // The compiled definition is destroyed at the end of the body with the clock running, so
        // its teardown counts in the time.
        benchmark::DoNotOptimize(def);
    }
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_CompileOnly500);

void BM_CompileDefault(benchmark::State& state) {
    for (auto _ : state) {
        // default_spec() runs inside the loop, so the time covers making the spec as well as
        // compiling it.
        Result<SynthDef> def = compile(default_spec());
        benchmark::DoNotOptimize(def);
    }
}
BENCHMARK(BM_CompileDefault);

}  // namespace

BENCHMARK_MAIN();
