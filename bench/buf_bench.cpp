// Cost of one process call of each buffer-family UGen, built through its
// registry entry as a synth builds it, over a small pool: two 1024-point
// periodic wavetables (slots 0 and 1), a one-second stereo recording (slot 2)
// and a 1025-point transfer function (slot 3).
//
// Shapes: "ar" is a 64-frame call with single-valued inputs (constants or
// controls); "ar_audio" is a 64-frame call whose inputs are full audio-rate
// slices (modulated frequency, position or signal); "kr" is one output value
// at a control rate of 750 Hz. Time per iteration is the time of one call;
// items/s counts output frames. The named variants after them are the
// players' other common cases: a rate between frames (every frame
// interpolates), a negative rate, the second channel of a stereo buffer, and
// positions that wrap across the end of the buffer within the call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "bench/ugen_bench.hpp"
#include "core/aligned_blocks.hpp"
#include "src/dsp/buffer.hpp"
#include "src/dsp/buses.hpp"
#include "src/dsp/registry.hpp"
#include "src/dsp/wavetable.hpp"

namespace {

using namespace tarnweave::dsp;
using namespace tarnweave::bench;

enum class Shape { Ar, ArAudio, Kr };

BufferRef make_table(std::size_t points, bool periodic, double cycles) {
    std::vector<float> v(points);
    for (std::size_t i = 0; i < points; ++i)
        v[i] = static_cast<float>(std::sin(cycles * 6.283185307179586 * i / points));
    std::vector<float> t = wavetable::signal_to_wavetable(v, periodic);
    const std::size_t n = t.size();
    return Buffer::make(std::move(t), 1, n, 48000.0);
}

const std::vector<BufferRef>& pool() {
    static const std::vector<BufferRef> p = [] {
        std::vector<BufferRef> slots(4);
        slots[0] = make_table(1024, true, 1.0);
        slots[1] = make_table(1024, true, 3.0);
        std::vector<float> rec(2 * 48000);
        for (std::size_t i = 0; i < rec.size(); ++i)
            rec[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
        slots[2] = Buffer::make(std::move(rec), 2, 48000, 44100.0);
        slots[3] = make_table(1025, false, 0.25);
        return slots;
    }();
    return p;
}

void bm_process(benchmark::State& state, const Kind& kind, Shape shape) {
    const UGenDescriptor* d = buildable_or_skip(state, kind.name);
    if (d == nullptr) return;
    std::unique_ptr<UGen> ugen = build_ugen(*d, {}, BuildCtx{12345, 48000.0f});
    const auto storage = swept_inputs(kind.inputs, shape == Shape::ArAudio);
    std::vector<InputSlice> inputs(storage.begin(), storage.end());
    std::vector<float> out(shape == Shape::Kr ? 1 : 64);

    Buses buses;
    buses.audio = tarnweave::AlignedBlocks(1);
    ProcessCtx ctx = block_ctx(64, shape == Shape::Kr);
    ctx.buses = &buses;
    ctx.buffers = pool().data();
    ctx.buffer_count = pool().size();

    time_process(state, *ugen, ctx, inputs, out);
}

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> k = {
        {"PlayBuf", {2.0f, 0.0f, 1.0f, 1.0f}},
        {"BufRd", {2.0f, 1.0f, 1000.5f, 1.0f}},
        {"Osc", {0.0f, 440.0f, 0.0f}},
        {"OscN", {0.0f, 440.0f, 0.0f}},
        {"VOsc", {0.5f, 440.0f, 0.0f}},
        {"Shaper", {3.0f, 0.5f}},
        {"BufSampleRate", {2.0f}},
        {"BufRateScale", {2.0f}},
        {"BufFrames", {2.0f}},
        {"BufChannels", {2.0f}},
        {"BufDur", {2.0f}},
    };
    return k;
}

struct Variant {
    Kind kind;
    const char* label;
    Shape shape;
};

const std::vector<Variant>& variants() {
    static const std::vector<Variant> v = {
        {{"PlayBuf", {2.0f, 0.0f, 0.73f, 1.0f}}, "ar_rate_0.73", Shape::Ar},
        {{"PlayBuf", {2.0f, 1.0f, -1.37f, 1.0f}}, "ar_negative_rate_chan1", Shape::Ar},
        {{"PlayBuf", {2.0f, 0.0f, 0.73f, 1.0f}}, "ar_audio_rate_0.73", Shape::ArAudio},
        {{"BufRd", {2.0f, 0.0f, 47990.5f, 1.0f}}, "ar_audio_wrapping", Shape::ArAudio},
        {{"BufRd", {2.0f, 0.0f, -20.25f, 0.0f}}, "ar_audio_clamped", Shape::ArAudio},
        {{"Osc", {0.0f, 440.0f, 7.0f}}, "ar_phase_offset", Shape::Ar},
        {{"VOsc", {0.95f, 440.0f, 0.0f}}, "ar_audio_crossing_pairs", Shape::ArAudio},
    };
    return v;
}

const int kRegistered = [] {
    for (const Variant& v : variants())
        benchmark::RegisterBenchmark((std::string(v.kind.name) + "/" + v.label).c_str(), bm_process, v.kind,
                                     v.shape);
    for (const Kind& k : kinds()) {
        const std::string name(k.name);
        benchmark::RegisterBenchmark((name + "/ar").c_str(), bm_process, k, Shape::Ar);
        benchmark::RegisterBenchmark((name + "/ar_audio").c_str(), bm_process, k, Shape::ArAudio);
        benchmark::RegisterBenchmark((name + "/kr").c_str(), bm_process, k, Shape::Kr);
    }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
