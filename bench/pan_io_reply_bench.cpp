// Cost of one process call of each panning, bus and reply UGen, built through
// its registry entry as a synth builds it.
//
// Shapes: "ar" is a 64-frame call whose signal and control inputs are full
// audio-rate slices (channel selectors and PanAz's numchans stay single values,
// as they are read once per call); "ar_bcast" is a 64-frame call with only the
// signal inputs audio rate and the controls single values, the common case;
// "kr" is a control-rate call: single-valued inputs and one output value. The
// bus UGens render at ar only, so they have no kr shape. Reply UGens fire on
// about one frame in five at ar and on every other call at kr, and are drained
// after every call, as the engine does after every block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/ugen_bench.hpp"
#include "core/aligned_blocks.hpp"
#include "src/dsp/registry.hpp"

namespace {

using namespace tarnweave::dsp;
using namespace tarnweave::bench;

enum class Shape { Ar, ArBroadcast, Kr };

// Per input: its value, and whether it carries a signal (per frame in both ar
// shapes), a control (per frame only in "ar") or a per-call selector (never).
enum class Role { Signal, Control, Selector };
struct In {
    float value;
    Role role;
};

struct Kind {
    std::string_view name;
    std::vector<In> inputs;
};

struct NoSink {
    static void drop(void* n, const ReplyMsg&) noexcept { ++*static_cast<std::uint64_t*>(n); }
};

void bm_process(benchmark::State& state, const Kind& kind, Shape shape) {
    const UGenDescriptor* d = buildable_or_skip(state, kind.name);
    if (d == nullptr) return;
    std::unique_ptr<UGen> ugen = build_ugen(*d);

    const std::size_t frames = shape == Shape::Kr ? 1 : 64;
    const bool reply = ugen->is_reply();
    std::vector<std::vector<float>> storage;
    for (std::size_t k = 0; k < kind.inputs.size(); ++k) {
        const In& in = kind.inputs[k];
        const bool full = shape != Shape::Kr &&
                          (in.role == Role::Signal || (in.role == Role::Control && shape == Shape::Ar));
        std::vector<float> v(full ? 64 : 1);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = in.value + 0.003f * static_cast<float>(i);
        // A reply trigger at ar: one frame in five high, the rest low.
        if (reply && k == 0 && full)
            for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 5 == 0 ? 1.0f : 0.0f;
        storage.push_back(std::move(v));
    }
    std::vector<InputSlice> inputs(storage.begin(), storage.end());
    std::vector<float> low_trigger = {0.0f};
    std::vector<InputSlice> inputs_low = inputs;
    if (reply && !inputs_low.empty()) inputs_low[0] = low_trigger;

    tarnweave::dsp::Buses buses;
    buses.audio = tarnweave::AlignedBlocks(128);
    std::vector<float> control(16384, 0.0f);
    buses.control = control.data();
    buses.control_count = control.size();

    std::vector<float> out(frames);
    ProcessCtx ctx = block_ctx(frames, shape == Shape::Kr);
    ctx.buses = &buses;

    std::uint64_t drained = 0;
    const ReplySink sink{&drained, &NoSink::drop};
    bool high = false;
    time_calls(state, out, [&] {
        // At kr the trigger alternates between calls so that every other call fires.
        const bool low = reply && shape == Shape::Kr && !high;
        high = !high;
        ugen->process(ctx, low ? Inputs(inputs_low) : Inputs(inputs), out);
        if (reply) ugen->drain_replies(1, sink);
    });
    benchmark::DoNotOptimize(drained);
}

const std::vector<Kind>& kinds() {
    constexpr Role S = Role::Signal;
    constexpr Role C = Role::Control;
    constexpr Role X = Role::Selector;
    static const std::vector<Kind> table = {
        {"Pan2", {{0.5f, S}, {-0.2f, C}, {0.8f, C}, {1.0f, X}}},
        {"LinPan2", {{0.5f, S}, {-0.2f, C}, {0.8f, C}, {1.0f, X}}},
        {"Balance2", {{0.5f, S}, {-0.4f, S}, {-0.2f, C}, {0.8f, C}, {1.0f, X}}},
        {"XFade2", {{0.5f, S}, {-0.4f, S}, {-0.2f, C}, {0.8f, C}}},
        {"LinXFade2", {{0.5f, S}, {-0.4f, S}, {-0.2f, C}, {0.8f, C}}},
        {"Rotate2", {{0.5f, S}, {-0.4f, S}, {0.3f, C}, {1.0f, X}}},
        {"MidSide", {{0.5f, S}, {-0.4f, S}, {1.0f, X}}},
        {"StereoWidth", {{0.5f, S}, {-0.4f, S}, {1.3f, C}, {1.0f, X}}},
        {"PanAz", {{0.5f, S}, {0.1f, C}, {0.8f, C}, {2.0f, C}, {0.5f, C}, {4.0f, X}, {2.0f, X}}},
        {"Select", {{0.5f, C}, {0.1f, S}, {0.2f, S}, {0.3f, S}, {0.4f, S}}},
        {"SelectX", {{0.5f, C}, {0.1f, S}, {0.2f, S}, {0.3f, S}, {0.4f, S}}},
        {"In", {{3.0f, X}}},
        {"InCtl", {{3.0f, X}}},
        {"OutCtl", {{3.0f, X}, {0.5f, S}}},
        {"Out", {{3.0f, X}, {0.5f, S}}},
        {"ReplaceOut", {{3.0f, X}, {0.5f, S}}},
        {"SendTrig", {{1.0f, S}, {3.0f, C}, {0.5f, S}}},
        {"SendReply", {{1.0f, S}, {3.0f, C}, {0.5f, S}, {0.6f, S}, {0.7f, S}, {0.8f, S}}},
        {"Poll", {{1.0f, S}, {0.5f, S}, {3.0f, C}}},
    };
    return table;
}

[[maybe_unused]] const bool registered = [] {
    for (const Kind& kind : kinds()) {
        const UGenDescriptor* d = registry::lookup(kind.name);
        const bool kr = d != nullptr && allows(d->rates, UGenRate::Kr);
        const std::string base = std::string(kind.name);
        benchmark::RegisterBenchmark((base + "/ar").c_str(), bm_process, kind, Shape::Ar);
        benchmark::RegisterBenchmark((base + "/ar_bcast").c_str(), bm_process, kind, Shape::ArBroadcast);
        if (kr) benchmark::RegisterBenchmark((base + "/kr").c_str(), bm_process, kind, Shape::Kr);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
