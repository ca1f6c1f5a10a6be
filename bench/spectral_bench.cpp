// Cost of the spectral family per 64-frame call: an FFT -> IFFT chain at each
// transform size (hop N/2, so the frame calls are averaged in at their real
// rate), each PV UGen on one frame of 1024 points, PV_Kernel with a
// 256-operation program on one frame of 1024 points,
// and Conv with 256 partitions at N = 4096 (a kernel of 524288 samples,
// about 11 s at 48 kHz). Items are output frames.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/ugen_bench.hpp"
#include "core/pvprog.hpp"
#include "src/dsp/buffer.hpp"
#include "src/dsp/gen_command.hpp"
#include "src/dsp/spectral_chain.hpp"

namespace tarnweave::bench {
namespace {

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// One call of FFT then IFFT on a shared chain per iteration, the source
// cycling through 64 blocks of noise.
void BM_FftIfftChain(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const dsp::UGenDescriptor* fft = buildable_or_skip(state, "FFT");
    const dsp::UGenDescriptor* ifft = buildable_or_skip(state, "IFFT");
    if (fft == nullptr || ifft == nullptr) return;
    dsp::UGenConfig cfg;
    cfg.fft_size = n;
    auto f = build_ugen(*fft, cfg);
    auto i = build_ugen(*ifft, cfg);
    dsp::SpectralChain chain(n);
    const std::vector<float> src = noise(64 * kBlockFrames, 1);
    const float active = 1.0f, zero = 0.0f;
    std::vector<float> out(kBlockFrames);
    float flag = 0.0f;
    const dsp::ProcessCtx ctx = block_ctx(kBlockFrames, false);
    std::size_t block = 0;
    time_calls(state, out, [&] {
        const dsp::InputSlice fin[2] = {
            dsp::InputSlice(src.data() + (block % 64) * kBlockFrames, kBlockFrames),
            dsp::InputSlice(&active, 1)};
        f->process_spectral(ctx, fin, std::span<float>(&flag, 1), chain);
        const dsp::InputSlice iin[1] = {dsp::InputSlice(&zero, 1)};
        i->process_spectral(ctx, iin, out, chain);
        ++block;
    });
}
BENCHMARK(BM_FftIfftChain)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096);

// One spectral call of a PV UGen on a fresh 1024-point frame of noise (the
// frame restored before each call, outside the timing), with its control
// inputs: the cost per frame, which a synth pays once per hop.
void bm_pv(benchmark::State& state, std::string_view name, std::vector<float> params) {
    const dsp::UGenDescriptor* d = buildable_or_skip(state, name);
    if (d == nullptr) return;
    constexpr std::size_t kN = 1024;
    dsp::UGenConfig cfg;
    cfg.fft_size = kN;
    auto u = build_ugen(*d, cfg);
    dsp::SpectralChain chain(kN), other(kN);
    const std::vector<float> frame = noise(kN, 3);
    other.data = noise(kN, 4);
    other.ready = true;
    params.insert(params.begin(), 0.0f);
    std::vector<dsp::InputSlice> in;
    for (const float& v : params) in.emplace_back(&v, 1);
    float flag = 0.0f;
    const dsp::ProcessCtx ctx = block_ctx(kBlockFrames, true);
    const bool pair = d->spectral_role == dsp::SpectralRole::Filter2;
    for (auto _ : state) {
        state.PauseTiming();
        chain.data = frame;
        chain.ready = true;
        state.ResumeTiming();
        if (pair) {
            u->process_spectral_pair(ctx, in, std::span<float>(&flag, 1), chain, other);
        } else {
            u->process_spectral(ctx, in, std::span<float>(&flag, 1), chain);
        }
        benchmark::DoNotOptimize(chain.data.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

const bool pv_registered = [] {
    struct Case {
        const char* name;
        std::vector<float> params;
    };
    const Case cases[] = {
        {"PV_MagAbove", {0.5f}},  {"PV_MagBelow", {0.5f}},  {"PV_MagClip", {0.5f}},
        {"PV_BrickWall", {0.3f}}, {"PV_MagFreeze", {0.0f}}, {"PV_MagSmear", {3.0f}},
        {"PV_BinShift", {1.5f, 2.0f}}, {"PV_MagShift", {1.5f, 2.0f}}, {"PV_Add", {}},
        {"PV_Mul", {}},           {"PV_Min", {}},           {"PV_Max", {}},
        {"PV_MagMul", {}},        {"PV_CopyPhase", {}},
    };
    for (const Case& c : cases)
        benchmark::RegisterBenchmark((std::string("PV/") + c.name).c_str(), bm_pv, std::string_view(c.name),
                                     c.params);
    return true;
}();

// mag, then 127 pairs of (constant or parameter, operator), then abs: 256
// operations, one frame of 1024 points (513 bins) per iteration.
std::shared_ptr<const pvprog::PvProgram> long_program() {
    std::vector<pvprog::PvOp> ops{pvprog::parse_word("mag")};
    const char* operators[] = {"mul", "add", "max", "sub"};
    for (int k = 0; k < 127; ++k) {
        ops.push_back(k % 3 == 0 ? pvprog::parse_word("p0") : pvprog::PvOp::constant(0.999f + 0.0001f * k));
        ops.push_back(pvprog::parse_word(operators[k % 4]));
    }
    ops.push_back(pvprog::parse_word("abs"));
    auto p = pvprog::compile(std::move(ops), 1);
    return p.ok() ? std::make_shared<const pvprog::PvProgram>(std::move(p).value()) : nullptr;
}

void BM_PvKernel256Ops(benchmark::State& state) {
    const dsp::UGenDescriptor* d = buildable_or_skip(state, "PV_Kernel");
    if (d == nullptr) return;
    dsp::UGenConfig cfg;
    cfg.fft_size = 1024;
    cfg.mag_expr = long_program();
    if (!cfg.mag_expr || cfg.mag_expr->ops().size() != 256) {
        state.SkipWithError("program did not compile");
        return;
    }
    auto u = build_ugen(*d, cfg);
    dsp::SpectralChain chain(1024);
    const std::vector<float> spectrum = noise(1024, 2);
    const float ins[2] = {0.0f, 1.0001f};
    const dsp::InputSlice slices[2] = {dsp::InputSlice(&ins[0], 1), dsp::InputSlice(&ins[1], 1)};
    std::vector<float> out(1);
    const dsp::ProcessCtx ctx = block_ctx(kBlockFrames, true);
    time_calls(state, out, [&] {
        chain.data = spectrum;  // fresh values each frame; a copy of 4 KiB
        chain.ready = true;
        u->process_spectral(ctx, slices, out, chain);
    });
    state.counters["bins"] = 513;
}
BENCHMARK(BM_PvKernel256Ops);

void BM_Conv256Partitions4096(benchmark::State& state) {
    const dsp::UGenDescriptor* d = buildable_or_skip(state, "Conv");
    if (d == nullptr) return;
    constexpr std::size_t kN = 4096, kParts = 256;
    const std::vector<float> h = noise(kParts * kN / 2, 3);
    const dsp::BufferRef source = dsp::Buffer::make(h, 1, h.size(), kSampleRate);
    const std::size_t len = 2 + kParts * kN;
    const dsp::BufferRef empty = dsp::Buffer::make(std::vector<float>(len, 0.0f), 1, len, kSampleRate);
    const std::vector<dsp::BufferRef> pool{
        dsp::apply_gen(dsp::GenCommand(dsp::gen::PreparePartConv{kN, source}), *empty)};
    dsp::UGenConfig cfg;
    cfg.fft_size = kN;
    cfg.partitions = kParts;
    auto u = build_ugen(*d, cfg);
    const std::vector<float> src = noise(64 * kBlockFrames, 4);
    const float kernel = 0.0f;
    std::vector<float> out(kBlockFrames);
    dsp::ProcessCtx ctx = block_ctx(kBlockFrames, false);
    ctx.buffers = pool.data();
    ctx.buffer_count = pool.size();
    std::size_t block = 0;
    time_calls(state, out, [&] {
        const dsp::InputSlice slices[2] = {
            dsp::InputSlice(src.data() + (block % 64) * kBlockFrames, kBlockFrames),
            dsp::InputSlice(&kernel, 1)};
        u->process(ctx, slices, out);
        ++block;
    });
}
BENCHMARK(BM_Conv256Partitions4096);

}  // namespace
}  // namespace tarnweave::bench

BENCHMARK_MAIN();
