// Cost of translating one message on the server thread.
//
// "/node_set": two named controls of one running "default" synth (name
// lookups, two SetControl commands, the mirror updates).
// "/synth_new": one "default" synth with a control pair, built on this thread
// (definition lookup, the UGenSynth with its UGens and wires, usage analysis,
// the mirror insert). The node is forgotten and its synth dropped outside the
// timed region, as the server does when the engine hands it back.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/osc/translate/translator.hpp"

namespace {

using namespace tarnweave;
using osc::Value;
using translate::CmdTranslator;

CmdTranslator make_translator() {
    return CmdTranslator::with_limits(128, 16384, translate::TranslatorLimits{8192, 1024, 512, 32}, 48000.0f);
}

void BM_NodeSet(benchmark::State& state) {
    CmdTranslator t = make_translator();
    engine::CmdList out;
    out.reserve(16);
    const osc::Message create{"/synth_new", {Value{std::string("default")}, Value{1001}, Value{0}, Value{0}}};
    if (!t.translate(create, out).ok()) {
        state.SkipWithError("synth_new failed");
        return;
    }
    const osc::Message set{
        "/node_set",
        {Value{1001}, Value{std::string("freq")}, Value{330.0f}, Value{std::string("amp")}, Value{0.1f}}};
    for (auto _ : state) {
        out.clear();
        Status st = t.translate(set, out);
        benchmark::DoNotOptimize(st);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeSet);

void BM_SynthNew(benchmark::State& state) {
    CmdTranslator t = make_translator();
    engine::CmdList out;
    out.reserve(16);
    const osc::Message create{"/synth_new",
                              {Value{std::string("default")}, Value{1001}, Value{1}, Value{0},
                               Value{std::string("freq")}, Value{220.0f}}};
    for (auto _ : state) {
        Status st = t.translate(create, out);
        benchmark::DoNotOptimize(st);
        state.PauseTiming();
        t.forget_node(1001);
        out.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SynthNew);

}  // namespace

BENCHMARK_MAIN();
