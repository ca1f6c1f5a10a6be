// The client scheduler: a million events pushed at random times and then
// popped in order, and a steady queue of a thousand pending events where
// each due event is replaced by a later one. Items are events.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ffi/tarnweave_ffi.h"

namespace {

std::vector<double> random_times(std::size_t n) {
    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> dist(0.0, 3600.0);
    std::vector<double> t(n);
    for (double& x : t) x = dist(gen);
    return t;
}

void BM_sched_push_then_pop_million(benchmark::State& state) {
    constexpr std::size_t kEvents = 1000000;
    const std::vector<double> times = random_times(kEvents);
    TarnweaveScheduler* s = tarnweave_sched_new();
    for (auto _ : state) {
        for (std::size_t i = 0; i < kEvents; ++i) tarnweave_sched_push(s, i, times[i]);
        double t;
        std::uint64_t payload;
        std::size_t popped = 0;
        while (tarnweave_sched_pop_due(s, 1e9, &t, &payload) == 0) ++popped;
        if (popped != kEvents) state.SkipWithError("lost events");
    }
    tarnweave_sched_free(s);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEvents));
}

void BM_sched_steady_thousand(benchmark::State& state) {
    const std::vector<double> times = random_times(1000);
    TarnweaveScheduler* s = tarnweave_sched_new();
    for (std::size_t i = 0; i < times.size(); ++i) tarnweave_sched_push(s, i, times[i]);
    double now = 0.0;
    for (auto _ : state) {
        double t;
        std::uint64_t payload;
        tarnweave_sched_peek_time(s, &now);
        tarnweave_sched_pop_due(s, now, &t, &payload);
        tarnweave_sched_push(s, payload, t + 3600.0);
    }
    tarnweave_sched_free(s);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_sched_push_then_pop_million)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sched_steady_thousand);

}  // namespace

BENCHMARK_MAIN();
