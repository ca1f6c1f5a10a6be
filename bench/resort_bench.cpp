// Cost of re-sorting an automatically sorted group after one bus change: the
// control thread asks the mirror for the group's stable dependency order
// (`sorted_children`: the usage of every child, the n x n edge matrix and the
// placement loop). Groups of 512 children in sorted order: first half sources
// writing buses 0-99, then effects, each reading one of those buses and
// writing one of buses 100-119.
//
// - changed: the first effect now reads the bus the last effect writes, so it
//   has to move to the end and a new order comes back;
// - unchanged: the same change lands on a bus nobody writes, the order stands;
// - subgroups: the 512 children are groups of 4 synths each, so every child's
//   usage is a union over its subtree.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "src/osc/translate/tree_mirror.hpp"
#include "src/osc/translate/usage.hpp"

using namespace tarnweave;
using namespace tarnweave::translate;

namespace {

constexpr std::int32_t kGroup = 1;
constexpr std::int32_t kFirst = 1000;

// Child i of n: a source for the first half, an effect for the second.
node::BusUsage child_usage(std::int32_t i, std::int32_t n) {
    const auto half = n / 2;
    if (i < half) return {0, bus_bit(static_cast<std::uint64_t>(i % 100)), false};
    return {bus_bit(static_cast<std::uint64_t>((i - half) % 100)),
            bus_bit(100 + static_cast<std::uint64_t>(i % 20)), false};
}

// What the last effect writes; reading it sends the first effect to the end.
std::uint64_t last_effect_bus(std::int32_t n) {
    return 100 + static_cast<std::uint64_t>((n - 1) % 20);
}
constexpr std::uint64_t kUnusedBus = 126;

MirrorBody synth(node::BusUsage u) {
    return MirrorBody::Synth{u, "bench", std::vector<float>(4, 0.0f), {0}, {}};
}

// A sorted group of n synths; then the first effect changes the bus it reads.
TreeMirror flat_group(std::int32_t n, std::uint64_t new_read_bus) {
    TreeMirror m;
    (void)m.insert(kGroup, MirrorBody::Group{}, 0, 1);
    (void)m.set_auto(kGroup, true);
    for (std::int32_t i = 0; i < n; ++i) (void)m.insert(kFirst + i, synth(child_usage(i, n)), kGroup, 1);
    (void)m.set_usage(kFirst + n / 2, {bus_bit(new_read_bus), child_usage(n / 2, n).writes, false});
    return m;
}

// The same, each child a group of 4 synths with the child's usage split among them.
TreeMirror nested_group(std::int32_t n, std::uint64_t new_read_bus) {
    TreeMirror m;
    (void)m.insert(kGroup, MirrorBody::Group{}, 0, 1);
    (void)m.set_auto(kGroup, true);
    std::int32_t next_synth = 100000;
    for (std::int32_t i = 0; i < n; ++i) {
        (void)m.insert(kFirst + i, MirrorBody::Group{}, kGroup, 1);
        const node::BusUsage u = child_usage(i, n);
        (void)m.insert(next_synth++, synth({u.reads, 0, false}), kFirst + i, 1);
        (void)m.insert(next_synth++, synth({}), kFirst + i, 1);
        (void)m.insert(next_synth++, synth({}), kFirst + i, 1);
        const std::int32_t last = next_synth++;
        (void)m.insert(last, synth({0, u.writes, false}), kFirst + i, 1);
        if (i == n / 2) (void)m.set_usage(last - 3, {bus_bit(new_read_bus), 0, false});
    }
    return m;
}

void run(benchmark::State& state, const TreeMirror& m, bool expect_order) {
    for (auto _ : state) {
        auto order = m.sorted_children(kGroup);
        if (order.has_value() != expect_order) state.SkipWithError("unexpected sort outcome");
        benchmark::DoNotOptimize(order);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ResortChanged(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    const TreeMirror m = flat_group(n, last_effect_bus(n));
    run(state, m, true);
}

void BM_ResortUnchanged(benchmark::State& state) {
    const TreeMirror m = flat_group(static_cast<std::int32_t>(state.range(0)), kUnusedBus);
    run(state, m, false);
}

void BM_ResortChangedSubgroups(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    const TreeMirror m = nested_group(n, last_effect_bus(n));
    run(state, m, true);
}

}  // namespace

BENCHMARK(BM_ResortChanged)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResortUnchanged)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResortChangedSubgroups)->Arg(512)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
