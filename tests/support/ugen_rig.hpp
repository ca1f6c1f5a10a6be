// Shared harness for the UGen tests: building a UGen through its registry
// row, driving it call by call or block by block, and comparing outputs bit
// for bit. Header-only; every helper is inline so each test program gets its
// own copy.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/aligned_blocks.hpp"
#include "src/dsp/buses.hpp"
#include "src/dsp/registry.hpp"
#include "tests/support/alloc_counter.hpp"

namespace tw_test {

using tarnweave::dsp::BuildCtx;
using tarnweave::dsp::Buses;
using tarnweave::dsp::InputSlice;
using tarnweave::dsp::ProcessCtx;
using tarnweave::dsp::UGen;
using tarnweave::dsp::UGenConfig;
using tarnweave::dsp::UGenDescriptor;

// ---- building ---------------------------------------------------------------------

// Builds `name` through its registry row, the way a synth does; null when the
// row or its constructor is missing.
inline std::unique_ptr<UGen> build_ugen(std::string_view name, BuildCtx& ctx, const UGenConfig& config = {}) {
    const UGenDescriptor* d = tarnweave::dsp::registry::lookup(name);
    if (d == nullptr || d->build == nullptr) return nullptr;
    return d->build(config, ctx);
}

// As build_ugen, for a UGen that must draw nothing from the synth's seed:
// fails the test when building moved the seed.
inline std::unique_ptr<UGen> build_pure(std::string_view name, BuildCtx ctx, const UGenConfig& config = {}) {
    const std::uint64_t seed = ctx.seed;
    const UGenDescriptor* d = tarnweave::dsp::registry::lookup(name);
    if (d == nullptr || d->build == nullptr) return nullptr;
    auto ugen = d->build(config, ctx);
    EXPECT_EQ(ctx.seed, seed) << name << " draws no randomness";
    return ugen;
}

// A bus set with `audio` audio blocks and no control buses.
inline Buses audio_buses(std::size_t audio) {
    Buses b;
    b.audio = tarnweave::AlignedBlocks(audio);
    return b;
}

// ---- comparing --------------------------------------------------------------------

// Bit-exact comparison (NaN payloads aside: any NaN matches any NaN).
inline bool same(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Bit-exact comparison of whole outputs, NaN payloads included.
inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
    return true;
}

// Fails at the first frame where `a` and `b` differ under `same`.
inline void expect_same(const std::vector<float>& a, const std::vector<float>& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) {
            ADD_FAILURE() << what << ": frame " << i << ": " << a[i] << " vs " << b[i];
            return;
        }
}

// ---- inputs -----------------------------------------------------------------------

// `n` uniform values in [lo, hi) from a Mersenne Twister seeded with `seed`.
inline std::vector<float> uniform_noise(std::size_t n, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

// One input of a block run: a single value for the whole run, or one per frame.
struct Sig {
    std::vector<float> v;
    Sig(float x) : v{x} {}  // NOLINT: a constant reads naturally as a number
    Sig(std::vector<float> x) : v(std::move(x)) {}
};

inline const std::vector<float>& values_of(const Sig& s) {
    return s.v;
}
inline const std::vector<float>& values_of(const std::vector<float>& v) {
    return v;
}

// ---- running ----------------------------------------------------------------------

// The context of one call of `frames` frames at output rate `rate`, no buses.
inline ProcessCtx process_ctx(float rate, std::size_t frames, float sample_rate) {
    ProcessCtx ctx;
    ctx.frames = frames;
    ctx.rate = rate;
    ctx.sample_rate = sample_rate;
    return ctx;
}

// -----------------------------------------------------------------------

// One call of `ctx.frames` frames with whole inputs as given; the output
// starts as -12345 so frames left unwritten show.
inline std::vector<float> run_call(UGen& ugen, const std::vector<std::vector<float>>& inputs,
                                   const ProcessCtx& ctx) {
    std::vector<InputSlice> slices(inputs.begin(), inputs.end());
    std::vector<float> out(ctx.frames, -12345.0f);
    ugen.process(ctx, slices, out);
    return out;
}

// Renders `total` frames in calls of `block` frames at output rate `rate`;
// per-frame inputs are cut into the matching pieces, single values stay
// single. Unwritten frames keep `fill`.
template <class In>
std::vector<float> render_blocks(UGen& u, const std::vector<In>& inputs, std::size_t total, std::size_t block,
                                 float rate, float sample_rate, float fill = -999.0f) {
    std::vector<float> out(total, fill);
    std::vector<InputSlice> slices(inputs.size());
    for (std::size_t at = 0; at < total; at += block) {
        const std::size_t n = std::min(block, total - at);
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            const auto& v = values_of(inputs[k]);
            slices[k] = v.size() == 1 ? InputSlice(v.data(), 1) : InputSlice(v.data() + at, n);
        }
        u.process(process_ctx(rate, n, sample_rate), slices, std::span<float>(out).subspan(at, n));
    }
    return out;
}

// Renders `calls` calls of `frames` frames at ar, or one value per call at kr
// (with the control rate of a `frames`-frame call), concatenated. Each input
// is one value (held) or a per-frame sequence over all calls.
struct CallRunner {
    Buses buses = audio_buses(2);
    float rate = 48000.0f;
    float sample_rate = 48000.0f;

    std::vector<float> run(UGen& u, const std::vector<std::vector<float>>& inputs, std::size_t calls,
                           std::size_t frames = 64, bool kr = false) {
        std::vector<float> out;
        const std::size_t n = kr ? 1 : frames;
        out.reserve(calls * n);
        std::vector<InputSlice> slices(inputs.size());
        for (std::size_t c = 0; c < calls; ++c) {
            for (std::size_t k = 0; k < inputs.size(); ++k)
                slices[k] = inputs[k].size() == 1 ? InputSlice(inputs[k].data(), 1)
                                                  : InputSlice(inputs[k].data() + c * n, n);
            ProcessCtx ctx;
            ctx.buses = &buses;
            ctx.frames = frames;
            ctx.sample_rate = sample_rate;
            ctx.rate = kr ? rate / static_cast<float>(std::max<std::size_t>(frames, 1)) : rate;
            std::vector<float> block(n, -999.0f);
            u.process(ctx, slices, block);
            out.insert(out.end(), block.begin(), block.end());
        }
        return out;
    }
};

// What a piece of test code allocated and locked on this thread.
struct Usage {
    long allocs = 0;
    long locks = 0;
};

template <class F>
Usage usage_during(F&& f) {
    const long allocs = g_allocs.load();
    const long locks = g_locks.load();
    {
        WatchThisThread watch;
        f();
    }
    return {g_allocs.load() - allocs, g_locks.load() - locks};
}

// Four 64-frame ar calls of `u` with each of its `arity` inputs a 64-frame
// run of `value`: what they allocated and locked.
inline Usage usage_of_calls(UGen& u, std::size_t arity, float value, float sample_rate) {
    const std::vector<float> in(64, value);
    const std::vector<InputSlice> slices(arity, InputSlice(in));
    std::vector<float> out(64);
    const ProcessCtx ctx = process_ctx(sample_rate, 64, sample_rate);
    return usage_during([&] {
        for (int k = 0; k < 4; ++k) u.process(ctx, slices, out);
    });
}

// One UGen built through its registry row (drawing no randomness), driven
// call by call over a small bus set the way a synth drives it.
class Rig {
  public:
    using Values = std::vector<std::vector<float>>;

    Rig(std::string_view name, float sample_rate, std::uint64_t seed) : sample_rate_(sample_rate) {
        BuildCtx ctx;
        ctx.seed = seed;
        ctx.sample_rate = sample_rate;
        ugen_ = build_pure(name, ctx);
        if (!ugen_) ADD_FAILURE() << "no constructor for " << name;
    }

    // One call at ar over `frames` frames.
    std::vector<float> ar(const Values& inputs, std::size_t frames) {
        return call(inputs, frames, frames, sample_rate_);
    }
    // One call at kr covering `frames` frames: one output, rate = sample rate / frames.
    float kr(const Values& inputs, std::size_t frames = 64) {
        return call(inputs, frames, 1, sample_rate_ / static_cast<float>(frames))[0];
    }
    // `total` frames rendered one frame per call.
    std::vector<float> frame_by_frame(const Values& inputs, std::size_t total) {
        std::vector<float> all;
        for (std::size_t i = 0; i < total; ++i) all.push_back(ar(inputs, 1)[0]);
        return all;
    }
    [[nodiscard]] std::uint8_t done() const { return ugen_->done(); }
    [[nodiscard]] bool is_done() const { return ugen_->is_done(); }
    UGen& ugen() { return *ugen_; }

  private:
    std::vector<float> call(const Values& inputs, std::size_t frames, std::size_t n, float rate) {
        std::vector<InputSlice> slices(inputs.begin(), inputs.end());
        std::vector<float> out(n, -12345.0f);
        ProcessCtx ctx;
        ctx.buses = &buses_;
        ctx.frames = frames;
        ctx.rate = rate;
        ctx.sample_rate = sample_rate_;
        if (ugen_) ugen_->process(ctx, slices, out);
        return out;
    }

    Buses buses_ = audio_buses(2);
    float sample_rate_;
    std::unique_ptr<UGen> ugen_;
};

}  // namespace tw_test
