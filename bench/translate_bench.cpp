// Cost of translating one message on the server thread.
//
// "/node_set": two named controls of one running "default" synth (name
// lookups, two SetControl commands, the mirror updates).
// "/synth_new": one "default" synth with a control pair, built on this thread
// (definition lookup, the UGenSynth with its UGens and wires, usage analysis,
// the mirror insert). The node is forgotten and its synth dropped outside the
// timed region, as the server does when the engine hands it back.
// The "Undoable" runs translate as the server does, with the undo log open
// around each message and closed (kept) afterwards; "AutoId" synths take an
// automatic id, which goes back outside the timed region.
// "MidiMapBundle": one bundle of 256 "/midi_map" as the server runs it (an
// undo level around the bundle, one inside it per message) on a binding
// table of 256 channels with 256 controller and 256 program maps each, every
// name 100 characters long; "Refused" undoes the bundle at its end.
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

// "/node_set" of two controls on a running synth; `undoable` wraps each in
// the undo log, as the server does for every message.
void node_set(benchmark::State& state, bool undoable) {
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
        if (undoable) t.open_undo();
        Status st = t.translate(set, out);
        if (undoable) t.close_undo();
        benchmark::DoNotOptimize(st);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_NodeSet(benchmark::State& state) {
    node_set(state, false);
}
BENCHMARK(BM_NodeSet);

void BM_NodeSetUndoable(benchmark::State& state) {
    node_set(state, true);
}
BENCHMARK(BM_NodeSetUndoable);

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

void synth_new_auto(benchmark::State& state, bool undoable) {
    CmdTranslator t = make_translator();
    engine::CmdList out;
    out.reserve(16);
    const osc::Message create{"/synth_new",
                              {Value{std::string("default")}, Value{-1}, Value{1}, Value{0},
                               Value{std::string("freq")}, Value{220.0f}}};
    for (auto _ : state) {
        if (undoable) t.open_undo();
        Status st = t.translate(create, out);
        if (undoable) t.close_undo();
        benchmark::DoNotOptimize(st);
        state.PauseTiming();
        const auto id = std::get<engine::cmd::AddSynth>(out.front().v).id;
        t.forget_node(id);
        (void)t.auto_ids().release(id, 1);
        out.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_SynthNewAutoId(benchmark::State& state) {
    synth_new_auto(state, false);
}
BENCHMARK(BM_SynthNewAutoId);
void BM_SynthNewAutoIdUndoable(benchmark::State& state) {
    synth_new_auto(state, true);
}
BENCHMARK(BM_SynthNewAutoIdUndoable);

std::string map_name(std::size_t salt) {
    std::string name(100, 'n');
    name.replace(0, std::to_string(salt).size(), std::to_string(salt));
    return name;
}

void midi_map_bundle(benchmark::State& state, bool refused) {
    CmdTranslator t = make_translator();
    engine::CmdList out;
    for (std::int32_t ch = 0; ch < 256; ++ch) {
        (void)t.translate(
            {"/midi_bind", {Value{ch}, Value{std::string("default")}, Value{0}, Value{0}, Value{1}}}, out);
        for (int k = 0; k < 256; ++k) {
            for (const char* kind : {"cc", "prog"}) {
                const osc::Message m{"/midi_map",
                                     {Value{ch}, Value{kind + std::to_string(k)},
                                      Value{map_name(static_cast<std::size_t>(k))}}};
                if (!t.translate(m, out).ok()) {
                    state.SkipWithError("midi_map failed");
                    return;
                }
            }
        }
    }
    std::vector<osc::Message> bundle;
    for (std::int32_t k = 0; k < 256; ++k)
        bundle.push_back({"/midi_map", {Value{k}, Value{"cc" + std::to_string(k)}, Value{map_name(1000)}}});
    for (auto _ : state) {
        t.open_undo();
        for (const osc::Message& m : bundle) {
            t.open_undo();
            Status st = t.translate(m, out);
            t.close_undo();
            benchmark::DoNotOptimize(st);
        }
        if (refused)
            t.undo();
        else
            t.close_undo();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bundle.size()));
}
void BM_MidiMapBundle(benchmark::State& state) {
    midi_map_bundle(state, false);
}
BENCHMARK(BM_MidiMapBundle)->Unit(benchmark::kMillisecond);
// The same bundle refused whole at its end: everything it changed goes back.
void BM_MidiMapBundleRefused(benchmark::State& state) {
    midi_map_bundle(state, true);
}
BENCHMARK(BM_MidiMapBundleRefused)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
