// Real-time headroom: how many synths one 64-frame block at 48 kHz renders
// within 70 % of its 1333 us, single-threaded and with DSP workers.
//
// The count is searched, not swept: it doubles from 64 while the median block
// time of the tree stays within the budget, then bisects between the last
// count that fits and the first that does not, down to half a percent. Each
// probe grows or shrinks one engine's group to the count (adds at the tail,
// frees from the tail), runs warm-up blocks and takes the median of the
// measured ones. Counters: `synths` (the count that fits), `block_us` (its
// median block time), `ns_per_synth`, and `scaling` (the count divided by
// the same layout's count on the audio thread alone, 0 workers).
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
//      groups per block.
// The first argument is the DSP worker count; the audio thread takes part in
// every stage, so n workers run n + 1 threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "src/node/ugen_synth.hpp"
#include "src/osc/translate/usage.hpp"
#include "src/server/engine.hpp"
#include "src/synthdef/compiler.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::engine;
using Clock = std::chrono::steady_clock;

constexpr double kBudgetUs = 0.7 * 64.0 / 48000.0 * 1e6;
constexpr std::size_t kMaxSynths = 1 << 16;
constexpr std::int32_t kGroup = 1;
constexpr std::int32_t kFirstId = 1000;

enum Layout { kDefaultSeq = 0, kDefaultParallel = 1, kBusPairsParallel = 2, kBusPairGroups = 3 };
constexpr std::int32_t kSubgroups = 16;

synthdef::SynthDefRef make_def(Layout layout) {
    synthdef::SynthDefSpec spec = synthdef::default_spec();
    if (layout == kBusPairsParallel || layout == kBusPairGroups) {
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
        if (layout == kBusPairGroups)
            for (std::int32_t g = 0; g < kSubgroups; ++g)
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
        if (layout_ == kBusPairsParallel || layout_ == kBusPairGroups) {
            const std::size_t pairs = layout_ == kBusPairGroups ? kSubgroups : 64;
            controls[3] = static_cast<float>(2 * (i % pairs));
            controls[4] = controls[3] + 1.0f;
        }
        for (std::size_t c = 0; c < controls.size(); ++c)
            s->set_control(static_cast<std::uint32_t>(c), controls[c]);
        const node::BusUsage usage = translate::ugen_usage(*def_, controls, 128).usage;
        const std::int32_t target =
            layout_ == kBusPairGroups ? kGroup + 1 + static_cast<std::int32_t>(i % kSubgroups) : kGroup;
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
    Found fit;
    std::size_t n = 64;
    std::size_t over = 0;
    while (n <= kMaxSynths) {
        rig.resize(n);
        const double t = rig.median_block_us(kBlocks);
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
        rig.resize(mid);
        const double t = rig.median_block_us(kBlocks);
        if (t > kBudgetUs)
            over = mid;
        else
            fit = {mid, t};
    }
    return fit;
}

// The single-threaded count of each layout, for the scaling factor.
std::map<int, std::size_t>& solo_counts() {
    static std::map<int, std::size_t> counts;
    return counts;
}

void BM_Headroom(benchmark::State& state) {
    const auto workers = static_cast<std::size_t>(state.range(0));
    const auto layout = static_cast<Layout>(state.range(1));
    Found found;
    for (auto _ : state) {
        Rig rig(workers, layout);
        if (!rig.ok()) {
            state.SkipWithError("definition did not compile");
            return;
        }
        found = search(rig);
        rig.resize(found.synths);
        if (rig.running() != found.synths) state.SkipWithError("the engine refused synths");
    }
    if (workers == 0) solo_counts()[static_cast<int>(layout)] = found.synths;
    const auto solo = solo_counts().find(static_cast<int>(layout));
    state.counters["synths"] = static_cast<double>(found.synths);
    state.counters["block_us"] = found.block_us;
    state.counters["ns_per_synth"] =
        found.synths ? found.block_us * 1e3 / static_cast<double>(found.synths) : 0;
    if (solo != solo_counts().end() && solo->second > 0)
        state.counters["scaling"] = static_cast<double>(found.synths) / static_cast<double>(solo->second);
}

// The median block time of layout 3 at a fixed synth count (second
// argument) with a given worker count (first): steadier than the search for
// comparing two builds, and it shows the cost per synth and thread directly.
void BM_BlockAtCount(benchmark::State& state) {
    Rig rig(static_cast<std::size_t>(state.range(0)), kBusPairGroups);
    rig.resize(static_cast<std::size_t>(state.range(1)));
    double t = 0;
    for (auto _ : state) t = rig.median_block_us(401);
    state.counters["block_us"] = t;
    state.counters["ns_per_synth_thread"] =
        t * 1e3 * static_cast<double>(state.range(0) + 1) / static_cast<double>(state.range(1));
}
BENCHMARK(BM_BlockAtCount)
    ->ArgNames({"workers", "synths"})
    ->Args({0, 500})
    ->Args({0, 4000})
    ->Args({1, 1000})
    ->Args({3, 2000})
    ->Args({7, 4000})
    ->Args({7, 16000})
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
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
