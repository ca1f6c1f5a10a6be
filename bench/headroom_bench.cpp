// Real-time headroom: how many synths one 64-frame block at 48 kHz renders
// within 70 % of its 1333 us, single-threaded and with DSP workers.
//
// The count is searched, not swept: it doubles from 64 while the median block
// time of the tree stays within the budget, then bisects between the last
// count that fits and the first that does not, down to half a percent. Each
// probe grows or shrinks one engine's group to the count (adds at the tail,
// frees from the tail), runs warm-up blocks and takes the median of the
// measured ones (a probe over the budget is measured twice). Counters:
// `synths` (the count that fits), `block_us` (its median block time),
// `ns_per_synth`, `solo` (the same layout's count on the audio thread alone,
// 0 workers) and `scaling` (the count divided by solo).
//
// BM_BlockAtCount times single blocks at fixed counts instead.
//
// Layouts (second argument):
//   0  the built-in "default" synth, sequential group;
//   1  the built-in "default" synth, parallel group: every one of them writes
//      buses 0 and 1, so no two can share a stage and workers cannot help;
//   2  the same six UGens with their two outputs on a pair of buses of the
//      synth's own (64 pairs in turn), parallel group: consecutive children
//      share stages of 64;
//   3  the synths of layout 2 spread over 16 sequential groups inside the
//      parallel group, each group on its own pair of buses: one stage of 16
//      groups per block;
//   4  the same over 64 sequential groups on 64 pairs of buses (all 128): one
//      stage of 64 groups. With several children per thread, a thread that
//      is done early takes over what a slower one has not begun; with 16,
//      each of 8 or 9 threads has two children and none is left to take.
// The first argument is the DSP worker count; the audio thread takes part in
// every stage, so n workers run n + 1 threads.
//
// BM_IndependentEngines measures what the machine allows: one engine per
// thread, each rendering its own synths with no worker pool, all at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "src/engine/engine.hpp"
#include "src/node/ugen_synth.hpp"
#include "src/osc/translate/usage.hpp"
#include "src/synthdef/compiler.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::engine;
using Clock = std::chrono::steady_clock;

constexpr double kBudgetUs = 0.7 * 64.0 / 48000.0 * 1e6;
constexpr std::size_t kMaxSynths = 1 << 16;
constexpr std::int32_t kGroup = 1;
constexpr std::int32_t kFirstId = 1000;

enum Layout {
    kDefaultSeq = 0,
    kDefaultParallel = 1,
    kBusPairsParallel = 2,
    kBusPairGroups = 3,
    kBusPairGroups64 = 4
};

// The sequential groups of a layout (0: synths sit in the top group).
constexpr std::int32_t subgroups(Layout layout) noexcept {
    return layout == kBusPairGroups ? 16 : layout == kBusPairGroups64 ? 64 : 0;
}
// The bus pairs a layout's synths take in turn by their index (0: all on
// buses 0 and 1): one per sequential group, or 64 straight in the parallel
// group.
constexpr std::int32_t bus_pairs(Layout layout) noexcept {
    return layout == kBusPairsParallel ? 64 : subgroups(layout);
}

synthdef::SynthDefRef make_def(Layout layout) {
    synthdef::SynthDefSpec spec = synthdef::default_spec();
    if (bus_pairs(layout) != 0) {
        // Controls 3 and 4 select the two output buses.
        spec.name = "default_bus_pair";
        spec.controls.push_back(synthdef::ControlSpec{"out_l", 0.0f, {}, {}, {}});
        spec.controls.push_back(synthdef::ControlSpec{"out_r", 1.0f, {}, {}, {}});
        spec.ugens[4].inputs[0] = synthdef::InputSpec::control(3);
        spec.ugens[5].inputs[0] = synthdef::InputSpec::control(4);
    }
    auto def = synthdef::compile(spec);
    if (!def.ok()) return nullptr;
    return std::make_shared<const synthdef::SynthDef>(std::move(def.value()));
}

class Rig {
  public:
    Rig(std::size_t workers, Layout layout) : layout_(layout), def_(make_def(layout)) {
        auto pair = engine_pair_full(2, workers, nullptr, 128, 16, 48000.0f,
                                     Limits{kMaxSynths + 64, 4, kMaxSynths, 32});
        engine_ = std::move(pair.first);
        handle_ = std::move(pair.second);
        send(cmd::AddGroup{1, kGroup, 0, node::Group::with_capacity(kMaxSynths)});
        send(cmd::SetParallel{static_cast<std::uint8_t>(layout != kDefaultSeq), kGroup});
        for (std::int32_t g = 0; g < subgroups(layout); ++g)
            send(cmd::AddGroup{1, kGroup + 1 + g, kGroup, node::Group::with_capacity(kMaxSynths)});
        block();
    }
    [[nodiscard]] bool ok() const noexcept { return def_ != nullptr; }

    void resize(std::size_t n) {
        while (count_ < n) add(count_++);
        while (count_ > n) send(cmd::Free{kFirstId + static_cast<std::int32_t>(--count_)});
        block();
        drain();
    }

    // Median of `blocks` block times after warm-up (the envelopes' attack
    // takes 8 blocks).
    double median_block_us(int blocks) {
        for (int i = 0; i < 12; ++i) block();
        std::vector<double> us(static_cast<std::size_t>(blocks));
        for (double& t : us) {
            const auto start = Clock::now();
            engine_->process_block(out_);
            t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        }
        std::nth_element(us.begin(), us.begin() + blocks / 2, us.end());
        return us[static_cast<std::size_t>(blocks / 2)];
    }
    [[nodiscard]] std::size_t running() { return handle_.counters().synths.load(); }

  private:
    void add(std::size_t i) {
        auto s = std::make_unique<node::UGenSynth>(def_, static_cast<std::uint64_t>(i), 48000.0f);
        std::vector<float> controls = def_->control_defaults;
        controls[0] = 100.0f + static_cast<float>(i % 1000);
        controls[1] = 0.0001f;
        if (const auto pairs = static_cast<std::size_t>(bus_pairs(layout_)); pairs != 0) {
            controls[3] = static_cast<float>(2 * (i % pairs));
            controls[4] = controls[3] + 1.0f;
        }
        for (std::size_t c = 0; c < controls.size(); ++c)
            s->set_control(static_cast<std::uint32_t>(c), controls[c]);
        const node::BusUsage usage = translate::ugen_usage(*def_, controls, 128).usage;
        const std::size_t groups = static_cast<std::size_t>(subgroups(layout_));
        const std::int32_t target = groups != 0 ? kGroup + 1 + static_cast<std::int32_t>(i % groups) : kGroup;
        send(cmd::AddSynth{1, kFirstId + static_cast<std::int32_t>(i), target, std::move(s), usage});
    }
    void send(Cmd c) {
        while (auto back = handle_.send(std::move(c))) {
            c = std::move(*back);
            block();
            drain();
        }
    }
    void block() { engine_->process_block(out_); }
    void drain() {
        while (handle_.pop_garbage()) {
        }
        while (handle_.pop_event()) {
        }
    }

    Layout layout_;
    synthdef::SynthDefRef def_;
    std::unique_ptr<Engine> engine_;
    EngineHandle handle_;
    std::vector<float> out_ = std::vector<float>(128);
    std::size_t count_ = 0;
};

struct Found {
    std::size_t synths = 0;
    double block_us = 0.0;
};

Found search(Rig& rig) {
    constexpr int kBlocks = 61;
    // A count over the budget is measured once more and judged by the
    // faster of the two: a stretch of slow blocks (the machine busy
    // elsewhere) must not end the search below what fits.
    const auto time_at = [&rig](std::size_t n) {
        rig.resize(n);
        const double t = rig.median_block_us(kBlocks);
        return t > kBudgetUs ? std::min(t, rig.median_block_us(kBlocks)) : t;
    };
    Found fit;
    std::size_t n = 64;
    std::size_t over = 0;
    while (n <= kMaxSynths) {
        const double t = time_at(n);
        if (t > kBudgetUs) {
            over = n;
            break;
        }
        fit = {n, t};
        n *= 2;
    }
    if (over == 0) return fit;  // the table is full before the budget is
    while (over - fit.synths > std::max<std::size_t>(1, fit.synths / 200)) {
        const std::size_t mid = fit.synths + (over - fit.synths) / 2;
        const double t = time_at(mid);
        if (t > kBudgetUs)
            over = mid;
        else
            fit = {mid, t};
    }
    return fit;
}

// What fits with `workers`, searched on a fresh engine.
Found fitting(std::size_t workers, Layout layout, benchmark::State& state) {
    Rig rig(workers, layout);
    if (!rig.ok()) {
        state.SkipWithError("definition did not compile");
        return {};
    }
    const Found found = search(rig);
    rig.resize(found.synths);
    if (rig.running() != found.synths) state.SkipWithError("the engine refused synths");
    return found;
}

// With workers, the scaling factor divides the count by the single-threaded
// count of the same layout searched just before and just after (their mean,
// counter `solo`): the machine's speed drifts by tens of percent within
// minutes, and a count from another minute would carry that into the factor.
void BM_Headroom(benchmark::State& state) {
    const auto workers = static_cast<std::size_t>(state.range(0));
    const auto layout = static_cast<Layout>(state.range(1));
    Found found;
    double solo = 0;
    for (auto _ : state) {
        const std::size_t before = workers != 0 ? fitting(0, layout, state).synths : 0;
        found = fitting(workers, layout, state);
        const std::size_t after = workers != 0 ? fitting(0, layout, state).synths : 0;
        solo = workers != 0 ? 0.5 * static_cast<double>(before + after) : static_cast<double>(found.synths);
    }
    state.counters["synths"] = static_cast<double>(found.synths);
    state.counters["block_us"] = found.block_us;
    state.counters["ns_per_synth"] =
        found.synths ? found.block_us * 1e3 / static_cast<double>(found.synths) : 0;
    state.counters["solo"] = solo;
    if (solo > 0) state.counters["scaling"] = static_cast<double>(found.synths) / solo;
}

// The median block time of layout 3 at a fixed synth count (second
// argument) with a given worker count (first): steadier than the search for
// comparing two builds, and it shows the cost per synth and thread directly.
// The counts of 46,000 are about what the search finds with 7 or 8 workers:
// there, `ns_per_synth_thread` with and without workers tells the pool's own
// cost apart from the cost of a larger tree, which grows with the count as
// the synths' state outgrows the processor's caches.
void BM_BlockAtCount(benchmark::State& state) {
    Rig rig(static_cast<std::size_t>(state.range(0)), kBusPairGroups);
    rig.resize(static_cast<std::size_t>(state.range(1)));
    double t = 0;
    for (auto _ : state) t = rig.median_block_us(401);
    state.counters["block_us"] = t;
    state.counters["ns_per_synth_thread"] =
        t * 1e3 * static_cast<double>(state.range(0) + 1) / static_cast<double>(state.range(1));
}
// One engine per thread (first argument), each with the same number of
// layout-3 synths (second argument) and no workers, all rendering at once:
// the median block time of each thread, as ns per synth. `scaling` is the
// threads' summed speed against one thread alone (the first run), the bound
// a worker pool on this machine could reach at best; `slowest` is the worst
// thread's ns per synth, which bounds a stage whose threads cannot take
// over each other's children.
void BM_IndependentEngines(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const auto synths = static_cast<std::size_t>(state.range(1));
    static double solo_ns = 0;
    std::vector<std::unique_ptr<Rig>> rigs;
    for (std::size_t t = 0; t < threads; ++t) {
        rigs.push_back(std::make_unique<Rig>(0, kBusPairGroups));
        rigs.back()->resize(synths);
    }
    std::vector<double> ns(threads);
    for (auto _ : state) {
        std::atomic<std::size_t> ready{0};
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() != threads) {
                }
                ns[t] = rigs[t]->median_block_us(401) * 1e3 / static_cast<double>(synths);
            });
        }
        for (auto& th : pool) th.join();
    }
    double speed = 0;
    for (double v : ns) speed += 1.0 / v;
    if (threads == 1) solo_ns = ns[0];
    state.counters["ns_per_synth"] = static_cast<double>(threads) / speed;
    state.counters["slowest"] = *std::max_element(ns.begin(), ns.end());
    if (solo_ns > 0) state.counters["scaling"] = speed * solo_ns;
}
BENCHMARK(BM_IndependentEngines)
    ->ArgNames({"threads", "synths"})
    ->Args({1, 5000})
    ->Args({2, 5000})
    ->Args({4, 5000})
    ->Args({8, 5000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_BlockAtCount)
    ->ArgNames({"workers", "synths"})
    ->Args({0, 500})
    ->Args({0, 4000})
    ->Args({1, 1000})
    ->Args({3, 2000})
    ->Args({7, 4000})
    ->Args({7, 16000})
    ->Args({0, 10000})
    ->Args({0, 46000})
    ->Args({7, 46000})
    ->Args({8, 46000})
    ->Iterations(1);

BENCHMARK(BM_Headroom)
    ->ArgNames({"workers", "layout"})
    ->Args({0, kDefaultSeq})
    ->Args({0, kDefaultParallel})
    ->Args({4, kDefaultParallel})
    ->Args({0, kBusPairsParallel})
    ->Args({3, kBusPairsParallel})
    ->Args({4, kBusPairsParallel})
    ->Args({7, kBusPairsParallel})
    ->Args({8, kBusPairsParallel})
    ->Args({0, kBusPairGroups})
    ->Args({3, kBusPairGroups})
    ->Args({4, kBusPairGroups})
    ->Args({7, kBusPairGroups})
    ->Args({8, kBusPairGroups})
    ->Args({0, kBusPairGroups64})
    ->Args({4, kBusPairGroups64})
    ->Args({7, kBusPairGroups64})
    ->Args({8, kBusPairGroups64})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
