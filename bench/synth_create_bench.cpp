// Cost of a synth's life outside its DSP: "/synth_new" to a running synth and
// back out of the tree, through the offline renderer's own wiring (the real
// translator and engine, one thread playing both ends).
//
// BM_SynthNewFree: per iteration a batch of synths is created by one event
// of "/synth_new" messages with explicit ids, runs a block, runs a second
// block (the steady render, for reference) and is freed by one "/node_free"
// event. Counters, per synth:
//   new_ns     translating the message and sending the bundle;
//   add_ns     the block that applies the add and renders the synth's first
//              block (includes render_ns);
//   render_ns  one steady block of the synth;
//   free_ns    translating "/node_free", the block that applies it, and
//              collecting the freed synth (feedback and drop);
//   life_ns    new_ns + add_ns - render_ns + free_ns: the creation and free
//              cost with the synth's own rendering taken out.
// BM_GrainLifecycle: the short-note workload's path: "/synth_new" with an
// automatic id of a grain whose envelope ends within its first block, so its
// done action frees it in the same block; the render collects and drops it.
// Per synth: the whole life (translate, apply, one block of DSP, free, drop).
//
// BM_BuildAndDropDefault: building and dropping a "default" UGenSynth alone.
//
// The first argument is the node table size (`max_nodes`); 8192 is the
// renderer's default. BM_SynthNewFree's second one is a number of paused
// synths that stand before the batch in the same group.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "src/node/ugen_synth.hpp"
#include "src/render/render.hpp"
#include "src/synthdef/compiler.hpp"

namespace {

using namespace tarnweave;
using osc::Value;
using Clock = std::chrono::steady_clock;

// The short-note workload's grain with its times cut so that it ends inside
// one 64-frame block: 0.2 ms linear attack to 0.03, 0.5 ms linear decay, then
// done action 2 (free the synth).
constexpr const char* kShortGrain =
    R"({"name":"short_grain","controls":[{"name":"freq","default":440}],"ugens":[)"
    R"({"kind":"Sine","inputs":[{"control":0}]},)"
    R"({"kind":"EnvGen","inputs":[{"const":1},{"const":0.03},{"const":0},{"const":1},{"const":2},)"
    R"({"const":0},{"const":2},{"const":-1},{"const":-1},{"const":1},{"const":0.0002},{"const":1},)"
    R"({"const":0},{"const":0},{"const":0.0005},{"const":1},{"const":0}]},)"
    R"({"kind":"Mul","inputs":[{"ugen":0},{"ugen":1}]},)"
    R"({"kind":"Out","inputs":[{"const":0},{"ugen":2}]},)"
    R"({"kind":"Out","inputs":[{"const":1},{"ugen":2}]}]})";

// Discards the rendered frames.
struct NullSink {
    render::Ceiling ceiling(std::uint32_t) const { return {render::kMaxMemorySamples, "nothing"}; }
    Status begin(std::uint32_t, double, std::uint64_t) { return ok_status(); }
    Status write(std::span<const float>) { return ok_status(); }
    Status finish() { return ok_status(); }
};

struct Rig {
    render::Renderer r;
    NullSink sink;
    static constexpr std::uint64_t kTotal = UINT64_MAX;

    explicit Rig(std::size_t max_nodes) : r(options(max_nodes), 1) {
        const std::vector<Value> def{Value{std::string("synth")}, Value{std::string(kShortGrain)}};
        (void)r.translator().d_recv(std::span<const Value>(def).subspan(1));
    }
    static render::RenderOptions options(std::size_t max_nodes) {
        render::RenderOptions o;
        o.limits.max_nodes = max_nodes;
        o.limits.max_graph_children = max_nodes;
        return o;
    }
    // Paused "default" synths at the head of the root group (ids from 100000),
    // which every new synth of the batch follows in the same child list.
    void background(int count) {
        render::ScoreEvent ev;
        for (int k = 0; k < count; ++k) {
            ev.messages.push_back(osc::Message{
                "/synth_new", {Value{std::string("default")}, Value{100000 + k}, Value{1}, Value{0}}});
            ev.messages.push_back(osc::Message{"/node_run", {Value{100000 + k}, Value{0}}});
            if (ev.messages.size() >= 1000 || k + 1 == count) {
                (void)schedule(ev);
                (void)block();
                ev.messages.clear();
            }
        }
    }
    bool schedule(render::ScoreEvent& ev) { return static_cast<bool>(r.schedule(ev, r.frames_done())); }
    bool block() { return static_cast<bool>(r.process_block(kTotal, sink)); }
};

double ns_since(Clock::time_point t) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t).count();
}

void BM_SynthNewFree(benchmark::State& state) {
    constexpr int kBatch = 64;
    Rig rig(static_cast<std::size_t>(state.range(0)));
    rig.background(static_cast<int>(state.range(1)));
    render::ScoreEvent create, free;
    for (int k = 0; k < kBatch; ++k) {
        create.messages.push_back(osc::Message{
            "/synth_new",
            {Value{std::string("default")}, Value{1000 + k}, Value{1}, Value{0}, Value{std::string("freq")},
             Value{200.0f + 10.0f * static_cast<float>(k)}, Value{std::string("amp")}, Value{0.001f}}});
        free.messages.push_back(osc::Message{"/node_free", {Value{1000 + k}}});
    }
    double new_ns = 0, add_ns = 0, render_ns = 0, free_ns = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        if (!rig.schedule(create)) state.SkipWithError("/synth_new failed");
        new_ns += ns_since(t);
        t = Clock::now();
        rig.block();
        add_ns += ns_since(t);
        t = Clock::now();
        rig.block();
        render_ns += ns_since(t);
        t = Clock::now();
        if (!rig.schedule(free)) state.SkipWithError("/node_free failed");
        rig.block();
        free_ns += ns_since(t);
    }
    const double n = static_cast<double>(state.iterations()) * kBatch;
    state.counters["new_ns"] = new_ns / n;
    state.counters["add_ns"] = add_ns / n;
    state.counters["render_ns"] = render_ns / n;
    state.counters["free_ns"] = free_ns / n;
    state.counters["life_ns"] = (new_ns + add_ns - render_ns + free_ns) / n;
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SynthNewFree)
    ->ArgNames({"table", "siblings"})
    ->Args({1024, 0})
    ->Args({8192, 0})
    ->Args({65536, 0})
    ->Args({8192, 4000})
    ->Unit(benchmark::kMicrosecond);

void BM_GrainLifecycle(benchmark::State& state) {
    constexpr int kBatch = 64;
    Rig rig(static_cast<std::size_t>(state.range(0)));
    render::ScoreEvent grains;
    for (int k = 0; k < kBatch; ++k) {
        grains.messages.push_back(
            osc::Message{"/synth_new",
                         {Value{std::string("short_grain")}, Value{-1}, Value{1}, Value{0},
                          Value{std::string("freq")}, Value{200.0f + 10.0f * static_cast<float>(k)}}});
    }
    for (auto _ : state) {
        if (!rig.schedule(grains)) state.SkipWithError("/synth_new failed");
        rig.block();
    }
    // Every grain has freed itself: only the root group is left.
    if (rig.r.translator().mirror().size() != 1) state.SkipWithError("grains were not freed");
    state.counters["per_synth_ns"] =
        benchmark::Counter(static_cast<double>(kBatch) * 1e-9,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_GrainLifecycle)->Arg(1024)->Arg(8192)->Arg(65536)->Unit(benchmark::kMicrosecond);

// The server thread's share of one synth's storage: building a "default"
// UGenSynth (its UGens, wires and input tables) and dropping it.
void BM_BuildAndDropDefault(benchmark::State& state) {
    auto def = synthdef::compile(synthdef::default_spec());
    if (!def.ok()) {
        state.SkipWithError(def.error().c_str());
        return;
    }
    const synthdef::SynthDefRef shared = std::make_shared<const synthdef::SynthDef>(std::move(def.value()));
    std::uint64_t seed = 1;
    for (auto _ : state) {
        auto synth = std::make_unique<node::UGenSynth>(shared, seed++, 48000.0f);
        benchmark::DoNotOptimize(synth.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndDropDefault);

}  // namespace

BENCHMARK_MAIN();
