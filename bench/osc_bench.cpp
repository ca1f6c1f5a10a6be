// Cost of the OSC codec on the message every note costs: a "/synth_new" with
// a definition name, id -1, add action, target and three control pairs.
// Reports ns per message and bytes/s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/osc.hpp"

namespace {

using namespace tarnweave::osc;

Message synth_new() {
    return Message{"/synth_new",
                   {std::string("default"), std::int32_t{-1}, std::int32_t{0}, std::int32_t{1},
                    std::string("freq"), 440.0f, std::string("amp"), 0.2f, std::string("pan"), -0.5f}};
}

void BM_DecodeSynthNew(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = encode_message(synth_new());
    for (auto _ : state) {
        auto packet = decode_packet(bytes);
        benchmark::DoNotOptimize(packet);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeSynthNew);

void BM_EncodeSynthNew(benchmark::State& state) {
    const Message m = synth_new();
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = encode_message(m);
        size = bytes.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeSynthNew);

// A bundle of 16 such messages, the shape a sequencer sends per tick.
void BM_DecodeBundleOf16(benchmark::State& state) {
    Bundle b{TimeTag{3900000000u, 0}, {}};
    for (int i = 0; i < 16; ++i) b.elements.emplace_back(synth_new());
    const std::vector<std::uint8_t> bytes = encode_packet(Packet{b});
    for (auto _ : state) {
        auto packet = decode_packet(bytes);
        benchmark::DoNotOptimize(packet);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeBundleOf16);

}  // namespace

BENCHMARK_MAIN();
