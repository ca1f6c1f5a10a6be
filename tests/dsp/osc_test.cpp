#include "src/dsp/osc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "core/aligned_blocks.hpp"
#include "core/cpu.hpp"
#include "core/rng.hpp"
#include "src/dsp/buses.hpp"
#include "src/dsp/registry.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;
namespace registry = tarnweave::dsp::registry;
namespace rng = tarnweave::rng;

constexpr float kSr = 48000.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kPi = 3.141592653589793;

// Builds a UGen the way a synth does: through its registry entry.
std::unique_ptr<UGen> make(std::string_view name, BuildCtx& bctx) {
    auto u = tw_test::build_ugen(name, bctx);
    if (!u) ADD_FAILURE() << "no constructor for " << name;
    return u;
}

std::unique_ptr<UGen> make(std::string_view name) {
    BuildCtx bctx{1234, kSr};
    auto u = make(name, bctx);
    if (name != "WhiteNoise") {
        EXPECT_EQ(bctx.seed, 1234u) << name << " draws no randomness";
    }
    return u;
}

using Renderer = tw_test::CallRunner;

std::vector<float> render(std::string_view name, const std::vector<std::vector<float>>& inputs,
                          std::size_t calls = 1, std::size_t frames = 64, bool kr = false) {
    auto u = make(name);
    if (!u) return {};
    Renderer r;
    return r.run(*u, inputs, calls, frames, kr);
}

using tw_test::same_bits;

// ---- the family table: every kind renders finite values in its range -----------

struct KindCase {
    std::string_view name;
    std::vector<std::vector<float>> inputs;
    float lo, hi;
};

TEST(OscFamily, EveryKindRendersFiniteValuesInRangeAtArAndKr) {
    const std::vector<KindCase> cases = {
        {"Sine", {{440.0f}}, -1.0f, 1.0f},
        {"Impulse", {{100.0f}}, 0.0f, 1.0f},
        {"WhiteNoise", {}, -1.0f, 1.0f},
        {"Saw", {{440.0f}}, -1.2f, 1.2f},
        {"Pulse", {{440.0f}, {0.3f}}, -1.2f, 1.2f},
        {"LFSaw", {{440.0f}, {0.0f}}, -1.0f, 1.0f},
        {"LFPulse", {{440.0f}, {0.0f}, {0.5f}}, 0.0f, 1.0f},
        {"LFTri", {{440.0f}, {0.0f}}, -1.0f, 1.0f},
        {"VarSaw", {{440.0f}, {0.0f}, {0.3f}}, -1.0f, 1.0f},
        {"Phasor", {{0.0f}, {0.01f}, {0.0f}, {1.0f}, {0.0f}}, 0.0f, 1.0f},
    };
    ASSERT_EQ(cases.size(), registry::families()[0].ugens.size());
    for (const auto& c : cases) {
        for (bool kr : {false, true}) {
            const auto out = render(c.name, c.inputs, 200, 64, kr);
            ASSERT_EQ(out.size(), kr ? 200u : 200u * 64u) << c.name;
            for (float v : out) {
                ASSERT_TRUE(std::isfinite(v)) << c.name << (kr ? " kr" : " ar");
                ASSERT_GE(v, c.lo) << c.name;
                ASSERT_LE(v, c.hi) << c.name;
            }
        }
    }
}

TEST(OscFamily, ProcessAllocatesAndLocksNothing) {
    for (const auto& d : registry::families()[0].ugens) {
        auto u = make(d.name);
        ASSERT_TRUE(u);
        const auto used = tw_test::usage_of_calls(*u, d.inputs.size(), 3.0f, kSr);
        EXPECT_EQ(used.allocs, 0) << d.name;
        EXPECT_EQ(used.locks, 0) << d.name;
    }
}

TEST(OscFamily, MissingInputsReadTheirDefaults) {
    // The compiler always passes every input; a caller that does not still gets
    // the documented defaults rather than a fault.
    EXPECT_TRUE(same_bits(render("Sine", {}), render("Sine", {{440.0f}})));
    EXPECT_TRUE(same_bits(render("Pulse", {{440.0f}}), render("Pulse", {{440.0f}, {0.5f}})));
    EXPECT_TRUE(same_bits(render("Phasor", {}), render("Phasor", {{0.0f}, {1.0f}, {0.0f}, {1.0f}, {0.0f}})));
}

// ---- Sine -------------------------------------------------------------------------

TEST(Sine, FirstFrameIsZeroAndZeroFrequencyStaysZero) {
    const auto a = render("Sine", {{440.0f}});
    EXPECT_EQ(a[0], 0.0f);
    for (float v : render("Sine", {{0.0f}}, 4)) ASSERT_EQ(v, 0.0f);
}

TEST(Sine, FollowsTheSineOfTheAccumulatedPhase) {
    // 1000 Hz at 48 kHz over one second: the double-precision phase keeps the
    // output within f32 rounding of the ideal sine, wraps included.
    const auto out = render("Sine", {{1000.0f}}, 750);
    double max_err = 0.0;
    for (std::size_t n = 0; n < out.size(); ++n) {
        const double ideal = std::sin(2.0 * kPi * 1000.0 * static_cast<double>(n) / 48000.0);
        max_err = std::max(max_err, std::fabs(out[n] - ideal));
    }
    EXPECT_LT(max_err, 2e-7);
    EXPECT_NEAR(out[12], 1.0f, 1e-7);   // a quarter cycle
    EXPECT_NEAR(out[36], -1.0f, 1e-7);  // three quarters
}

TEST(Sine, QuarterRateStepsByQuarterCycles) {
    const auto out = render("Sine", {{12000.0f}});
    const float expect[] = {0.0f, 1.0f, 0.0f, -1.0f};
    for (std::size_t i = 0; i < 64; ++i) EXPECT_NEAR(out[i], expect[i % 4], 1e-6) << i;
}

TEST(Sine, NegativeFrequencyRunsBackwards) {
    const auto out = render("Sine", {{-1000.0f}}, 10);
    for (std::size_t n = 0; n < out.size(); ++n)
        ASSERT_NEAR(out[n], -std::sin(2.0 * kPi * 1000.0 * static_cast<double>(n) / 48000.0), 1e-6) << n;
}

TEST(Sine, PerFrameFrequencyIsReadAtEachFrame) {
    // A frequency of 0 for the first half of the block holds the phase at 0.
    std::vector<float> freq(64, 0.0f);
    for (std::size_t i = 32; i < 64; ++i) freq[i] = 12000.0f;
    const auto out = render("Sine", {freq});
    for (std::size_t i = 0; i <= 32; ++i) EXPECT_EQ(out[i], 0.0f) << i;
    EXPECT_NEAR(out[33], 1.0f, 1e-6);
}

TEST(Sine, AtKrEachCallAdvancesOneControlPeriod) {
    // 64-frame calls at 48 kHz: control rate 750 Hz; 187.5 Hz is a quarter
    // cycle per call.
    const auto out = render("Sine", {{187.5f}}, 8, 64, true);
    ASSERT_EQ(out.size(), 8u);
    const float expect[] = {0.0f, 1.0f, 0.0f, -1.0f};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(out[i], expect[i % 4], 1e-6) << i;
}

TEST(Sine, NonFiniteFrequencyHoldsThePhaseInsteadOfPoisoningIt) {
    auto u = make("Sine");
    Renderer r;
    const auto a = r.run(*u, {{kNaN}}, 1);
    for (float v : a) EXPECT_TRUE(std::isfinite(v));
    const auto b = r.run(*u, {{12000.0f}}, 1);
    EXPECT_NEAR(b[1], 1.0f, 1e-6);
}

// A long run of Sine at many held frequencies against the plain definition:
// out = (float)sin(phase), phase advanced frame by frame.
TEST(Sine, LongRunsMatchThePlainDefinitionBitForBit) {
    constexpr double kTwoPi = 6.283185307179586;
    for (const float f : {1.0f, 27.5f, 100.0f, 101.7f, 440.0f, 1234.567f, 1799.3f, 12000.0f, 23999.0f}) {
        const auto out = render("Sine", {{f}}, 400);
        double p = 0.0;
        const double inc = static_cast<double>(f) * kTwoPi / 48000.0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const float want = static_cast<float>(std::sin(p));
            ASSERT_EQ(std::bit_cast<std::uint32_t>(want), std::bit_cast<std::uint32_t>(out[i]))
                << f << " @ " << i;
            p += inc;
            if (p >= kTwoPi) p -= kTwoPi;
        }
    }
}

// One call of a batch function over the instances, into outputs of the
// call's frame count that start out as -9; no outputs when it declines.
std::vector<std::vector<float>> run_batch(BatchFn batch, const std::vector<UGen*>& raw,
                                          const std::vector<Inputs>& inputs, const ProcessCtx& ctx) {
    std::vector<std::vector<float>> wires(raw.size(), std::vector<float>(ctx.frames, -9.0f));
    std::vector<Output> outs;
    for (auto& w : wires) outs.emplace_back(w);
    if (!batch(raw.data(), inputs.data(), outs.data(), raw.size(), ctx)) return {};
    return wires;
}

// Sine's batch function against each instance's own calls, block after block:
// batches of one to sixteen, held frequencies of every kind (zero, negative,
// non-finite ones that must add nothing, ones far above the rate whose phase
// leaves the fast range).
TEST(Sine, BatchMatchesEachInstancesOwnCalls) {
    const BatchFn batch = registry::lookup("Sine")->batch;
    ASSERT_NE(batch, nullptr);
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const std::vector<float> freqs = {440.0f, 0.0f, -331.5f,  kNaN, kInf,   -kInf,   23999.0f, 1e9f,
                                      27.5f,  1.0f, 12000.0f, 5e5f, -1e12f, 3.3e38f, 100.7f,   8000.25f};
    for (const std::size_t n :
         {std::size_t{1}, std::size_t{5}, std::size_t{8}, std::size_t{9}, std::size_t{16}}) {
        for (const bool far : {false, true}) {
            SCOPED_TRACE(testing::Message() << "n " << n << (far ? " far" : " near"));
            std::vector<std::unique_ptr<UGen>> batched, single;
            std::vector<UGen*> raw;
            std::vector<std::vector<float>> held(n);
            std::vector<std::vector<InputSlice>> slices(n);
            std::vector<Inputs> inputs;
            for (std::size_t k = 0; k < n; ++k) {
                batched.push_back(make("Sine"));
                single.push_back(make("Sine"));
                raw.push_back(batched.back().get());
                // The near batches take only the frequencies that keep every phase in range.
                const float f =
                    far ? freqs[(k + 3) % freqs.size()] : freqs[k % 3] + 17.0f * static_cast<float>(k);
                held[k] = {f};
                slices[k] = {InputSlice(held[k])};
                inputs.emplace_back(slices[k]);
            }
            for (std::size_t block = 0; block < 6; ++block) {
                const std::size_t frames = block == 4 ? 17 : 64;
                const ProcessCtx ctx = tw_test::process_ctx(kSr, frames, kSr);
                const auto wires = run_batch(batch, raw, inputs, ctx);
                ASSERT_EQ(wires.size(), n);
                for (std::size_t k = 0; k < n; ++k) {
                    std::vector<float> want(frames, -9.0f);
                    single[k]->process(ctx, inputs[k], want);
                    ASSERT_TRUE(same_bits(wires[k], want)) << "block " << block << " instance " << k;
                }
            }
        }
    }
}

// The plain definition of Sine, frame by frame: out = (float)sin(phase), the
// phase advanced by freq * 2 pi / rate (nothing when that is not finite) and
// wrapped once at 2 pi.
struct PlainSine {
    double phase = 0.0;
    float next(float freq) {
        constexpr double kTwoPi = 6.283185307179586;
        const float out = static_cast<float>(std::sin(phase));
        double inc = static_cast<double>(freq) * kTwoPi / 48000.0;
        if (!std::isfinite(inc)) inc = 0.0;
        phase += inc;
        if (phase >= kTwoPi) phase -= kTwoPi;
        return out;
    }
};

// Frequencies of a modulated carrier, frame by frame: a random centre and
// depth (deep enough to run backwards at times), with an occasional frame of
// an edge value among them.
std::vector<float> modulated(std::mt19937& gen, std::size_t frames) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const float edges[] = {0.0f, -0.0f, kNaN, kInf, -kInf, 3e9f, -24000.0f, 23999.0f};
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float centre = 20.0f + 4000.0f * unit(gen);
    const float depth = centre * 3.0f * unit(gen);
    const float rate = 0.001f + 0.2f * unit(gen);
    const float phase = 6.0f * unit(gen);
    std::vector<float> f(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        f[i] = centre + depth * std::sin(phase + rate * static_cast<float>(i));
        if (unit(gen) < 0.01f) f[i] = edges[static_cast<std::size_t>(unit(gen) * 7.99f)];
    }
    return f;
}

// Sine at a frequency read frame by frame, alone and in batches of one to
// sixteen that mix held and per-frame frequencies, against the plain
// definition, bit for bit: calls of 64 frames, of one and of odd counts,
// the phase carried from call to call.
TEST(Sine, PerFrameFrequenciesMatchThePlainDefinitionAloneAndInBatches) {
    const BatchFn batch = registry::lookup("Sine")->batch;
    ASSERT_NE(batch, nullptr);
    const bool lanes = tarnweave::cpu::avx512_vl_dq();
    std::mt19937 gen(4343);
    const std::size_t calls[] = {64, 64, 1, 37, 64, 17, 63, 64};
    for (const std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{9}, std::size_t{16}}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        std::vector<std::unique_ptr<UGen>> batched, single;
        std::vector<UGen*> raw;
        std::vector<PlainSine> plain(n);
        for (std::size_t k = 0; k < n; ++k) {
            batched.push_back(make("Sine"));
            single.push_back(make("Sine"));
            raw.push_back(batched.back().get());
        }
        for (std::size_t block = 0; block < 300; ++block) {
            const std::size_t frames = calls[block % std::size(calls)];
            const ProcessCtx ctx = tw_test::process_ctx(kSr, frames, kSr);
            std::vector<std::vector<float>> freq(n);
            std::vector<std::vector<InputSlice>> slices(n);
            std::vector<Inputs> inputs;
            for (std::size_t k = 0; k < n; ++k) {
                // Every third instance of a batch holds its frequency.
                freq[k] = k % 3 == 2 && n > 1 ? std::vector<float>{110.0f * static_cast<float>(k)}
                                              : modulated(gen, frames);
                slices[k] = {InputSlice(freq[k])};
                inputs.emplace_back(slices[k]);
            }
            const auto wires = run_batch(batch, raw, inputs, ctx);
            // Without AVX-512 the batch may leave these to each instance's own
            // call (it takes held frequencies only); with it, never.
            if (!lanes && wires.empty()) continue;
            ASSERT_EQ(wires.size(), n) << "block " << block << ": the batch declined";
            for (std::size_t k = 0; k < n; ++k) {
                std::vector<float> alone(frames, -9.0f);
                single[k]->process(ctx, inputs[k], alone);
                for (std::size_t i = 0; i < frames; ++i) {
                    const float want = plain[k].next(freq[k][freq[k].size() == 1 ? 0 : i]);
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(want), std::bit_cast<std::uint32_t>(alone[i]))
                        << "alone: block " << block << " instance " << k << " frame " << i;
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(want), std::bit_cast<std::uint32_t>(wires[k][i]))
                        << "batch: block " << block << " instance " << k << " frame " << i;
                }
            }
        }
    }
}

// The batch path takes most sines from a recurrence and proves each float
// against the library's. Each case runs batches of its frequencies for a
// number of blocks (calls of odd lengths among them when asked) against the
// plain definition, instance by instance.
void expect_batches_match_the_library(const std::vector<float>& freqs, std::size_t blocks, bool odd_calls) {
    constexpr double kTwoPi = 6.283185307179586;
    const BatchFn batch = registry::lookup("Sine")->batch;
    ASSERT_NE(batch, nullptr);
    for (std::size_t first = 0; first < freqs.size(); first += 16) {
        const std::size_t n = std::min<std::size_t>(16, freqs.size() - first);
        std::vector<std::unique_ptr<UGen>> ugens;
        std::vector<UGen*> raw;
        std::vector<std::vector<float>> held(n);
        std::vector<std::vector<InputSlice>> slices(n);
        std::vector<Inputs> inputs;
        std::vector<double> phase(n, 0.0), inc(n);
        for (std::size_t k = 0; k < n; ++k) {
            ugens.push_back(make("Sine"));
            raw.push_back(ugens.back().get());
            held[k] = {freqs[first + k]};
            slices[k] = {InputSlice(held[k])};
            inputs.emplace_back(slices[k]);
            inc[k] = static_cast<double>(held[k][0]) * kTwoPi / 48000.0;
        }
        for (std::size_t block = 0; block < blocks; ++block) {
            const std::size_t frames = odd_calls && block % 7 == 3 ? 1 + block % 63 : 64;
            const ProcessCtx ctx = tw_test::process_ctx(kSr, frames, kSr);
            const auto wires = run_batch(batch, raw, inputs, ctx);
            ASSERT_EQ(wires.size(), n);
            for (std::size_t k = 0; k < n; ++k) {
                for (std::size_t i = 0; i < frames; ++i) {
                    const float want = static_cast<float>(std::sin(phase[k]));
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(want), std::bit_cast<std::uint32_t>(wires[k][i]))
                        << "block " << block << " frame " << i << " freq " << std::hexfloat << held[k][0];
                    phase[k] += inc[k];
                    if (phase[k] >= kTwoPi) phase[k] -= kTwoPi;
                }
            }
        }
    }
}

// Long runs at random frequencies of every size the recurrence takes (steps
// up to nearly one radian, so wraps every few frames), a few slow negative
// ones that leave its range after a while, batches of every width.
TEST(Sine, BatchSinesMatchTheLibraryOverLongRuns) {
    std::mt19937 gen(20261215);
    std::uniform_real_distribution<float> any(0.01f, 7600.0f);
    for (const std::size_t n : {std::size_t{16}, std::size_t{11}, std::size_t{8}, std::size_t{3}}) {
        std::vector<float> freqs(n);
        for (std::size_t k = 0; k < n; ++k) freqs[k] = k % 5 == 4 ? -any(gen) / 300.0f : any(gen);
        expect_batches_match_the_library(freqs, 2500, true);
    }
}

// Frequencies that divide the rate step to 2 pi (almost) exactly after a
// whole number of frames: the wrap must come on the very frame the plain
// chain takes it, also where the sum lands on 2 pi or one ulp from it.
TEST(Sine, BatchWrapsOnTheFramesThePlainChainDoes) {
    std::vector<float> freqs;
    for (const float divisor : {8.0f, 12.0f, 16.0f, 24.0f, 48.0f, 7.0f, 9.0f, 64.0f})
        freqs.push_back(48000.0f / divisor);
    for (std::size_t first = 0; first < freqs.size(); first += 3) {
        const std::size_t count = std::min<std::size_t>(3, freqs.size() - first);
        expect_batches_match_the_library({freqs.begin() + first, freqs.begin() + first + count}, 200, false);
    }
    expect_batches_match_the_library(freqs, 200, false);
}

// A float wrongly proven shows only where the sine lies closer to a rounding
// boundary than the recurrence's own error: these frequencies each have a
// frame within their first ten blocks whose sine lies within 2^-52 of one.
TEST(Sine, BatchSinesNextToRoundingBoundariesMatchTheLibrary) {
    const std::vector<float> freqs = {
        0x1.f8beb6p+11f, 0x1.4b6538p+12f, 0x1.cbc75cp+6f,  0x1.b7ff48p+11f, 0x1.d656c8p+11f, 0x1.f3f25cp+11f,
        0x1.24aecp+11f,  0x1.db3346p+10f, 0x1.26610ep+11f, 0x1.11b02p+12f,  0x1.662c38p+12f, 0x1.284c34p+9f,
        0x1.991e08p+11f, 0x1.dabd9ep+10f, 0x1.bace78p+10f, 0x1.0b1f86p+11f, 0x1.0714dep+12f, 0x1.ac908ap+10f,
        0x1.b45c66p+10f, 0x1.88345ep+12f, 0x1.fad974p+11f, 0x1.bedc52p+12f, 0x1.34d3f2p+10f, 0x1.7887d6p+12f,
        0x1.a1a59ep+11f, 0x1.41e4d2p+8f,  0x1.0d6344p+12f, 0x1.280ccep+12f, 0x1.80d6f2p+11f, 0x1.33293cp+5f,
        0x1.76f236p+10f, 0x1.730248p+10f,
    };
    expect_batches_match_the_library(freqs, 10, false);
}

// ---- the phase-driven shapes against their plain definitions -------------------------

// Phase wrap into [0, 1) as the oscillators define it.
double plain_wrap(double x) {
    if (x >= 1.0 || x < 0.0) x -= std::floor(x);
    return x;
}

// freq / rate in cycles per frame, nothing when not finite.
double plain_cycles(float freq) {
    const double dt = static_cast<double>(freq) / 48000.0;
    return std::isfinite(dt) ? dt : 0.0;
}

// The plain per-frame definition of one kind: the output of a frame from
// the phase state and the frame's inputs, the state stepped.
struct PlainShape {
    std::string_view name;
    double start;  // the phase before the first frame (iphase 0.3f for the LF kinds)
    // in[0] the frequency, in[1] iphase, in[2] the width; the kind's inputs
    // are in[slots[0]], in[slots[1]], ...
    std::vector<std::size_t> slots;
    float (*frame)(double& phase, const float* in);
};

float plain_lf_frame(std::string_view name, double& t, const float* in) {
    const double dt = plain_cycles(in[0]);
    double v;
    if (name == "LFSaw") {
        const double y = t + 0.5;
        v = 2.0 * (y < 1.0 ? y : y - 1.0) - 1.0;
    } else if (name == "LFPulse") {
        v = t < static_cast<double>(in[2]) ? 1.0 : 0.0;
    } else if (name == "LFTri") {
        const double u = 4.0 * t;
        v = u < 1.0 ? u : u < 3.0 ? 2.0 - u : u - 4.0;
    } else {
        const double w = std::clamp(static_cast<double>(in[2]), 0.0001, 0.9999);
        v = t < w ? 2.0 * t / w - 1.0 : 1.0 - 2.0 * (t - w) / (1.0 - w);
    }
    t = plain_wrap(t + dt);
    return static_cast<float>(v);
}

const PlainShape kPlainShapes[] = {
    {"LFSaw", 0.3f, {0, 1, 2}, [](double& t, const float* in) { return plain_lf_frame("LFSaw", t, in); }},
    {"LFPulse", 0.3f, {0, 1, 2}, [](double& t, const float* in) { return plain_lf_frame("LFPulse", t, in); }},
    {"LFTri", 0.3f, {0, 1, 2}, [](double& t, const float* in) { return plain_lf_frame("LFTri", t, in); }},
    {"VarSaw", 0.3f, {0, 1, 2}, [](double& t, const float* in) { return plain_lf_frame("VarSaw", t, in); }},
    {"Impulse",
     1.0,
     {0},
     [](double& phase, const float* in) {
         const double dt = plain_cycles(in[0]);
         float v = 0.0f;
         if (phase >= 1.0) {
             v = 1.0f;
             phase -= 1.0;
         }
         if (dt > 0.0) phase += dt;
         return v;
     }},
    {"Saw",
     0.5,
     {0},
     [](double& t, const float* in) {
         const double dt = plain_cycles(in[0]);
         const auto v = static_cast<float>(2.0 * t - 1.0 - phase::poly_blep(t, std::fabs(dt)));
         t = plain_wrap(t + dt);
         return v;
     }},
    {"Pulse",
     0.0,
     {0, 2},
     [](double& t, const float* in) {
         const double dt = plain_cycles(in[0]);
         const double w = std::clamp(static_cast<double>(in[2]), 0.0001, 0.9999);
         double u = t - w;
         if (u < 0.0) u += 1.0;
         const double adt = std::fabs(dt);
         const auto v =
             static_cast<float>((t < w ? 1.0 : -1.0) + phase::poly_blep(t, adt) - phase::poly_blep(u, adt));
         t = plain_wrap(t + dt);
         return v;
     }},
};

// Each kind at held and frame-by-frame frequencies and widths (random, with
// edge values among the per-frame ones: zero, negative, NaN, infinite,
// huge), in calls of 64 frames, one and odd counts, against its plain
// definition bit for bit, the phase carried from call to call.
TEST(PhaseShapes, MatchThePlainDefinitionAtHeldAndPerFrameInputs) {
    std::mt19937 gen(777);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const std::size_t calls[] = {64, 1, 37, 64, 17, 63, 64, 2};
    for (const PlainShape& kind : kPlainShapes) {
        for (const bool freq_moves : {false, true}) {
            for (const bool width_moves : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << kind.name << (freq_moves ? " per-frame freq" : " held freq")
                             << (width_moves ? ", per-frame width" : ", held width"));
                auto u = make(kind.name);
                double phase = kind.start;
                for (std::size_t block = 0; block < 200; ++block) {
                    const std::size_t frames = calls[block % std::size(calls)];
                    std::vector<std::vector<float>> in(3);
                    in[0] = freq_moves
                                ? modulated(gen, frames)
                                : std::vector<float>{unit(gen) < 0.1f ? -300.0f : 12000.0f * unit(gen)};
                    in[1] = {0.3f};  // iphase (Impulse has one input only)
                    if (width_moves) {
                        in[2].resize(frames);
                        for (float& w : in[2]) w = unit(gen) < 0.02f ? kNaN : 2.0f * unit(gen) - 0.5f;
                    } else {
                        in[2] = {unit(gen)};
                    }
                    std::vector<InputSlice> slices;
                    for (const std::size_t k : kind.slots) slices.emplace_back(in[k]);
                    std::vector<float> out(frames, -9.0f);
                    u->process(tw_test::process_ctx(kSr, frames, kSr), slices, out);
                    for (std::size_t i = 0; i < frames; ++i) {
                        float at[3];
                        for (std::size_t k = 0; k < 3; ++k) at[k] = in[k][in[k].size() == 1 ? 0 : i];
                        const float want = kind.frame(phase, at);
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(want), std::bit_cast<std::uint32_t>(out[i]))
                            << "block " << block << " frame " << i << " freq " << at[0] << " width " << at[2];
                    }
                }
            }
        }
    }
}

// Impulse's batch function against the plain definition, bit for bit:
// batches of one to sixteen trains mixing held and per-frame frequencies
// (edge values among them), calls of 64 frames, one and odd counts.
TEST(PhaseShapes, ImpulseBatchMatchesThePlainDefinition) {
    const BatchFn batch = registry::lookup("Impulse")->batch;
    ASSERT_NE(batch, nullptr);
    const bool lanes = tarnweave::cpu::avx512_vl_dq();
    const PlainShape& plain = kPlainShapes[4];
    ASSERT_EQ(plain.name, "Impulse");
    std::mt19937 gen(99);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const std::size_t calls[] = {64, 1, 37, 64, 17, 63};
    for (const std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{9}, std::size_t{16}}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        std::vector<std::unique_ptr<UGen>> ugens;
        std::vector<UGen*> raw;
        std::vector<double> phase(n, plain.start);
        for (std::size_t k = 0; k < n; ++k) {
            ugens.push_back(make("Impulse"));
            raw.push_back(ugens.back().get());
        }
        for (std::size_t block = 0; block < 200; ++block) {
            const std::size_t frames = calls[block % std::size(calls)];
            std::vector<std::vector<float>> freq(n);
            std::vector<std::vector<InputSlice>> slices(n);
            std::vector<Inputs> inputs;
            for (std::size_t k = 0; k < n; ++k) {
                freq[k] = k % 3 == 1 ? std::vector<float>{k == 4 ? -10.0f : 3000.0f * unit(gen)}
                                     : modulated(gen, frames);
                slices[k] = {InputSlice(freq[k])};
                inputs.emplace_back(slices[k]);
            }
            const auto wires = run_batch(batch, raw, inputs, tw_test::process_ctx(kSr, frames, kSr));
            // Without AVX-512 the batch may leave these to each instance's own
            // call (it takes held frequencies only); with it, never.
            if (!lanes && wires.empty()) continue;
            ASSERT_EQ(wires.size(), n) << "block " << block << ": the batch declined";
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t i = 0; i < frames; ++i) {
                    const float f = freq[k][freq[k].size() == 1 ? 0 : i];
                    const float want = plain.frame(phase[k], &f);
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(want), std::bit_cast<std::uint32_t>(wires[k][i]))
                        << "block " << block << " instance " << k << " frame " << i << " freq " << f;
                }
        }
    }
}

// ---- Impulse ----------------------------------------------------------------------

struct ImpulseCase {
    const char* label;
    float freq;
    std::vector<std::size_t> ones;  // frames holding 1.0 in the first 256
};

TEST(Impulse, FiresAtTheExpectedFrames) {
    std::vector<std::size_t> every(256);
    for (std::size_t i = 0; i < 256; ++i) every[i] = i;
    const std::vector<ImpulseCase> cases = {
        {"zero frequency: only the first frame", 0.0f, {0}},
        {"negative behaves like zero", -500.0f, {0}},
        {"NaN behaves like zero", kNaN, {0}},
        {"1500 Hz: every 32 frames", 1500.0f, {0, 32, 64, 96, 128, 160, 192, 224}},
        {"quarter rate: every 4 frames", 12000.0f, {}},
        {"at the rate: every frame", 48000.0f, every},
        {"above the rate: every frame", 100000.0f, every},
    };
    for (const auto& c : cases) {
        const auto out = render("Impulse", {{c.freq}}, 4);
        std::vector<std::size_t> ones;
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_TRUE(out[i] == 0.0f || out[i] == 1.0f) << c.label;
            if (out[i] == 1.0f) ones.push_back(i);
        }
        if (c.freq == 12000.0f) {
            ASSERT_EQ(ones.size(), 64u) << c.label;
            for (std::size_t k = 0; k < ones.size(); ++k) EXPECT_EQ(ones[k], 4 * k) << c.label;
        } else {
            EXPECT_EQ(ones, c.ones) << c.label;
        }
    }
}

TEST(Impulse, AtKrCountsCalls) {
    // 93.75 Hz at a 750 Hz control rate: one impulse every 8 calls.
    const auto out = render("Impulse", {{93.75f}}, 33, 64, true);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i % 8 == 0 ? 1.0f : 0.0f) << i;
}

// ---- poly_blep --------------------------------------------------------------------

struct BlepCase {
    double t, dt, expect;
};

TEST(PolyBlep, MatchesThePiecewisePolynomials) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<BlepCase> cases = {
        // four-frame region (dt < 0.25)
        {0.0, 0.1, -1.0},                   // at the edge, after it
        {0.1, 0.1, -1.0 / 12.0},            // x = 1: inner and outer pieces meet
        {0.9, 0.1, 1.0 / 12.0},             // x = -1
        {0.05, 0.1, -0.40104166666666663},  // x = 0.5
        {0.95, 0.1, 0.40104166666666663},   // x = -0.5
        {0.15, 0.1, -0.0625 / 12.0},        // x = 1.5: (2 - 1.5)^4 / 12, negated
        {0.85, 0.1, 0.0625 / 12.0},         // x = -1.5
        {0.2, 0.1, 0.0},                    // exactly two frames away
        {0.5, 0.1, 0.0},
        // two-frame region (0.25 <= dt < 0.5)
        {0.1, 0.3, -4.0 / 9.0},  // x = 1/3: 2x - x^2 - 1
        {0.9, 0.3, 4.0 / 9.0},   // x = -1/3: x^2 + 2x + 1
        {0.0, 0.3, -1.0},
        {0.5, 0.3, 0.0},
        // no correction
        {0.0, 0.5, 0.0},
        {0.0, 0.9, 0.0},
        {0.0, 0.0, 0.0},
        {0.0, -0.1, 0.0},
        {0.0, nan, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(phase::poly_blep(c.t, c.dt), c.expect, 1e-12) << "t=" << c.t << " dt=" << c.dt;
}

TEST(PolyBlep, IsContinuousAcrossItsPieces) {
    const double dt = 0.01;
    for (double x : {-1.0, 1.0}) {
        const double t = x < 0 ? 1.0 + x * dt : x * dt;
        EXPECT_NEAR(phase::poly_blep(t - 1e-12, dt), phase::poly_blep(t + 1e-12, dt), 1e-8);
    }
    // The jump at the edge itself is the unit step it cancels: from +1 to -1
    // over a half-step of 2 (naive ramp value +1 before, -1 after).
    EXPECT_NEAR(phase::poly_blep(1.0 - 1e-12, dt), 1.0, 1e-8);
    EXPECT_NEAR(phase::poly_blep(0.0, dt), -1.0, 1e-12);
}

// ---- Saw, Pulse -------------------------------------------------------------------

TEST(Saw, StartsAtZeroAndRisesByTwiceTheIncrement) {
    const auto out = render("Saw", {{1.0f}}, 4);
    const double dt = 1.0 / 48000.0;
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(out[i], 2.0 * dt * static_cast<double>(i), 1e-7) << i;
}

TEST(Saw, FallingEdgeIsSmoothedAroundPhaseZero) {
    // dt = 0.01 from phase 0.5: the phase reaches 1 (wrapping to 0) at frame 50.
    const auto out = render("Saw", {{480.0f}});
    EXPECT_NEAR(out[47], 2 * 0.97 - 1, 1e-6);  // three frames before: untouched
    EXPECT_NEAR(out[48], 2 * 0.98 - 1, 1e-5);  // x = -2: the correction has faded to 0
    EXPECT_NEAR(out[49], 2 * 0.99 - 1 - 1.0 / 12.0, 1e-5);
    EXPECT_NEAR(out[50], 0.0, 1e-5);  // the midpoint of the jump
    EXPECT_NEAR(out[51], 2 * 0.01 - 1 + 1.0 / 12.0, 1e-5);
    EXPECT_NEAR(out[52], 2 * 0.02 - 1, 1e-5);
}

TEST(Saw, AveragesToZeroOverWholeCycles) {
    const auto out = render("Saw", {{480.0f}}, 25);  // 1600 frames = 16 cycles
    double sum = 0.0;
    for (float v : out) sum += v;
    EXPECT_NEAR(sum / static_cast<double>(out.size()), 0.0, 1e-4);
}

TEST(Pulse, WidthIsClampedToTheOpenInterval) {
    EXPECT_TRUE(same_bits(render("Pulse", {{440.0f}, {0.0f}}, 4), render("Pulse", {{440.0f}, {0.0001f}}, 4)));
    // 0.9999 is not an f32, so the upper clamp shows as width 1 and width 2
    // rendering alike, with a (band-limited, shallow) dip for the low part.
    const auto one = render("Pulse", {{440.0f}, {1.0f}}, 4);
    EXPECT_TRUE(same_bits(one, render("Pulse", {{440.0f}, {2.0f}}, 4)));
    EXPECT_LT(*std::min_element(one.begin(), one.end()), 0.999f);
    EXPECT_TRUE(
        same_bits(render("Pulse", {{440.0f}, {-3.0f}}, 4), render("Pulse", {{440.0f}, {0.0001f}}, 4)));
}

TEST(Pulse, HighFirstThenLowWithSmoothedEdgesAndDutyCycleMean) {
    // dt = 0.01, width 0.25: rising edge at frame 0, falling at frame 25.
    const auto out = render("Pulse", {{480.0f}, {0.25f}}, 25);
    EXPECT_NEAR(out[0], 0.0, 1e-6);  // midpoint of the rising edge
    EXPECT_NEAR(out[10], 1.0, 1e-9);
    EXPECT_NEAR(out[25], 0.0, 1e-5);  // midpoint of the falling edge
    EXPECT_NEAR(out[60], -1.0, 1e-9);
    double sum = 0.0;
    for (float v : out) sum += v;
    EXPECT_NEAR(sum / static_cast<double>(out.size()), 2 * 0.25 - 1, 1e-3);
}

// ---- LF shapes --------------------------------------------------------------------

TEST(LfSaw, InitialPhaseIsTakenModuloOne) {
    EXPECT_FLOAT_EQ(render("LFSaw", {{440.0f}, {0.25f}})[0], 0.5f);
    EXPECT_TRUE(same_bits(render("LFSaw", {{440.0f}, {1.25f}}, 3), render("LFSaw", {{440.0f}, {0.25f}}, 3)));
    EXPECT_FLOAT_EQ(render("LFSaw", {{440.0f}, {-0.25f}})[0], -0.5f);  // phase 0.75
    EXPECT_EQ(render("LFSaw", {{440.0f}, {0.0f}})[0], 0.0f);
}

TEST(LfSaw, LaterIphaseChangesAreIgnored) {
    auto a = make("LFSaw");
    auto b = make("LFSaw");
    Renderer r;
    r.run(*a, {{440.0f}, {0.25f}}, 1);
    r.run(*b, {{440.0f}, {0.25f}}, 1);
    EXPECT_TRUE(same_bits(r.run(*a, {{440.0f}, {0.9f}}, 2), r.run(*b, {{440.0f}, {0.25f}}, 2)));
}

TEST(LfSaw, RisesFromZeroAndJumpsAtHalfACycle) {
    const auto out = render("LFSaw", {{6000.0f}, {0.0f}});  // dt = 0.125
    const float expect[] = {0.0f, 0.25f, 0.5f, 0.75f, -1.0f, -0.75f, -0.5f, -0.25f, 0.0f};
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(out[i], expect[i]) << i;
}

struct LfShapeCase {
    std::string_view name;
    std::vector<std::vector<float>> inputs;
    std::vector<float> first;  // the first frames at dt = 0.25 (12 kHz)
};

TEST(LfShapes, QuarterCycleSteps) {
    const std::vector<LfShapeCase> cases = {
        {"LFTri", {{12000.0f}, {0.0f}}, {0.0f, 1.0f, 0.0f, -1.0f, 0.0f, 1.0f}},
        {"LFPulse", {{12000.0f}, {0.0f}, {0.5f}}, {1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f}},
        {"LFPulse", {{12000.0f}, {0.0f}, {0.0f}}, {0.0f, 0.0f, 0.0f, 0.0f}},
        {"LFPulse", {{12000.0f}, {0.0f}, {1.5f}}, {1.0f, 1.0f, 1.0f, 1.0f}},
        {"LFPulse", {{12000.0f}, {0.5f}, {0.5f}}, {0.0f, 0.0f, 1.0f, 1.0f}},
        {"VarSaw", {{12000.0f}, {0.0f}, {0.5f}}, {-1.0f, 0.0f, 1.0f, 0.0f, -1.0f}},
        {"VarSaw", {{12000.0f}, {0.0f}, {0.25f}}, {-1.0f, 1.0f, 1.0f / 3.0f, -1.0f / 3.0f, -1.0f}},
        {"LFTri", {{12000.0f}, {0.25f}}, {1.0f, 0.0f, -1.0f, 0.0f}},
    };
    for (const auto& c : cases) {
        const auto out = render(c.name, c.inputs);
        for (std::size_t i = 0; i < c.first.size(); ++i)
            EXPECT_NEAR(out[i], c.first[i], 1e-6) << c.name << " " << i;
    }
}

TEST(LfShapes, LfPulseWidthExtremesHoldForEveryFrame) {
    for (float v : render("LFPulse", {{440.0f}, {0.0f}, {0.0f}}, 10)) ASSERT_EQ(v, 0.0f);
    for (float v : render("LFPulse", {{440.0f}, {0.0f}, {1.01f}}, 10)) ASSERT_EQ(v, 1.0f);
}

TEST(LfShapes, VarSawWidthIsClamped) {
    EXPECT_TRUE(same_bits(render("VarSaw", {{440.0f}, {0.0f}, {0.0f}}, 3),
                          render("VarSaw", {{440.0f}, {0.0f}, {0.0001f}}, 3)));
    EXPECT_TRUE(same_bits(render("VarSaw", {{440.0f}, {0.0f}, {2.0f}}, 3),
                          render("VarSaw", {{440.0f}, {0.0f}, {1.0f}}, 3)));
    // At width 1 the falling part still exists: the last frames of a cycle fall
    // from 1 towards -1 instead of dividing by zero.
    const auto out = render("VarSaw", {{12000.0f}, {0.99995f}, {1.0f}});
    EXPECT_TRUE(std::isfinite(out[0]));
    EXPECT_LT(out[0], 1.0f);
}

// ---- Phasor -----------------------------------------------------------------------

struct PhasorCase {
    const char* label;
    std::vector<std::vector<float>> inputs;  // trig, rate, start, end, reset_pos
    std::vector<float> expect;
};

TEST(Phasor, CountsWrapsAndResets) {
    std::vector<float> trig(64, 0.0f);
    for (std::size_t i = 5; i < 64; ++i) trig[i] = 1.0f;
    std::vector<float> pulses(64, 0.0f);
    pulses[3] = 1.0f;
    pulses[4] = 1.0f;  // still high: no second reset
    pulses[7] = 0.5f;  // after a 0: resets again
    const std::vector<PhasorCase> cases = {
        {"counts 0..3 with end 4", {{0}, {1}, {0}, {4}, {0}}, {0, 1, 2, 3, 0, 1, 2, 3, 0}},
        {"start = end never wraps", {{0}, {1}, {2}, {2}, {0}}, {2, 3, 4, 5, 6, 7, 8, 9}},
        {"starts at start", {{0}, {1}, {2}, {5}, {0}}, {2, 3, 4, 2, 3, 4}},
        {"half steps", {{0}, {0.5f}, {0}, {1}, {0}}, {0, 0.5f, 0, 0.5f}},
        {"negative rate wraps up into the range", {{0}, {-1}, {0}, {3}, {0}}, {0, 2, 1, 0, 2}},
        {"positive trigger on the first frame resets", {{1}, {1}, {0}, {100}, {7}}, {7, 8, 9, 10}},
        {"rising trigger resets on that frame", {trig, {1}, {0}, {100}, {50}}, {0, 1, 2, 3, 4, 50, 51, 52}},
        {"each rising edge resets", {pulses, {1}, {0}, {100}, {20}}, {0, 1, 2, 20, 21, 22, 23, 20, 21}},
    };
    for (const auto& c : cases) {
        const auto out = render("Phasor", c.inputs);
        for (std::size_t i = 0; i < c.expect.size(); ++i)
            EXPECT_EQ(out[i], c.expect[i]) << c.label << " " << i;
    }
}

TEST(Phasor, IgnoresTheOutputRate) {
    // The increment is per output frame: at kr it advances once per call.
    const auto out = render("Phasor", {{0}, {1}, {0}, {4}, {0}}, 6, 64, true);
    const std::vector<float> expect = {0, 1, 2, 3, 0, 1};
    EXPECT_EQ(out, expect);
}

TEST(Phasor, TriggerIsRememberedAcrossCalls) {
    auto u = make("Phasor");
    Renderer r;
    r.run(*u, {{1}, {1}, {0}, {100}, {10}}, 1);                 // resets to 10 once
    const auto b = r.run(*u, {{1}, {1}, {0}, {100}, {10}}, 1);  // still high: no reset
    EXPECT_EQ(b[0], 74.0f);
}

// ---- WhiteNoise in this family --------------------------------------------------------

TEST(WhiteNoiseRow, DrawsOnceFromTheSynthSeedAndMatchesTheGenerator) {
    BuildCtx a{42, kSr};
    auto u = make("WhiteNoise", a);
    EXPECT_EQ(a.seed, 42u + rng::kGoldenGamma);
    BuildCtx ref_ctx{42, kSr};
    rng::NoiseRng ref(ref_ctx.draw_seed());
    Renderer r;
    const auto out = r.run(*u, {}, 2);
    for (float v : out)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(ref.next_signed()));
}

// The batch of generators, each lane its own synth's, against each one's
// generator drawn from the same seed: batches of one to sixteen, calls of
// 64 frames, one and odd counts, the state carried from call to call and
// handed back to the instance (a plain call after the batches goes on with
// the sequence).
TEST(WhiteNoiseRow, BatchFollowsEachGeneratorsOwnSequence) {
    const BatchFn batch = registry::lookup("WhiteNoise")->batch;
    ASSERT_NE(batch, nullptr);
    const bool lanes = tarnweave::cpu::avx512f();
    const std::size_t calls[] = {64, 1, 37, 64, 63, 2};
    for (const std::size_t n :
         {std::size_t{1}, std::size_t{5}, std::size_t{8}, std::size_t{9}, std::size_t{16}}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        std::vector<std::unique_ptr<UGen>> ugens;
        std::vector<UGen*> raw;
        std::vector<rng::NoiseRng> ref;
        for (std::size_t k = 0; k < n; ++k) {
            // Seeds of every kind, 0 (which the generator replaces) among them.
            const std::uint64_t seed = k == 3 ? 0 : 0x9E3779B97F4A7C15ull * (k + 1) ^ (k << 60);
            BuildCtx a{seed, kSr}, b{seed, kSr};
            ugens.push_back(make("WhiteNoise", a));
            raw.push_back(ugens.back().get());
            ref.emplace_back(b.draw_seed());
        }
        const std::vector<Inputs> inputs(n);
        for (std::size_t block = 0; block < 40; ++block) {
            const std::size_t frames = calls[block % std::size(calls)];
            const auto wires = run_batch(batch, raw, inputs, tw_test::process_ctx(kSr, frames, kSr));
            // Without AVX-512 the batch leaves these to each instance's own call.
            if (!lanes && wires.empty()) continue;
            ASSERT_EQ(wires.size(), n);
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t i = 0; i < frames; ++i)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(wires[k][i]),
                              std::bit_cast<std::uint32_t>(ref[k].next_signed()))
                        << "block " << block << " instance " << k << " frame " << i;
        }
        for (std::size_t k = 0; k < n; ++k) {
            std::vector<float> out(64);
            ugens[k]->process(tw_test::process_ctx(kSr, 64, kSr), {}, out);
            for (const float v : out)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(v),
                          std::bit_cast<std::uint32_t>(ref[k].next_signed()));
        }
    }
}

}  // namespace
