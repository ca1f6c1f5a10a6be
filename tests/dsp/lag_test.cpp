#include "src/dsp/lag.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "core/aligned_blocks.hpp"
#include "src/dsp/buses.hpp"
#include "src/dsp/registry.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/batch_rig.hpp"
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;
namespace registry = tarnweave::dsp::registry;

using tw_test::same;

// One UGen built through its registry row, driven call by call over a small
// bus set the way a synth drives it.
class Rig : public tw_test::Rig {
  public:
    Rig(std::string_view name, float sample_rate) : tw_test::Rig(name, sample_rate, 99) {}
};

// The reference recursion, single precision in the written order.
float coef(float time_s, float rate) {
    if (!(time_s > 0.0f) || !(rate > 0.0f)) return 0.0f;
    return std::exp(-6.9077554f / (time_s * rate));
}

std::vector<float> noise(std::size_t n, unsigned seed) {
    return tw_test::uniform_noise(n, seed);
}

TEST(Lag, RegistryRows) {
    for (std::string_view name : {"Lag", "VarLag"}) {
        const UGenDescriptor* d = registry::lookup(name);
        ASSERT_NE(d, nullptr);
        EXPECT_NE(d->build, nullptr) << name;
        EXPECT_FALSE(d->has_done_flag) << name;
        EXPECT_EQ(d->default_rate, UGenRate::Ar);
    }
}

// Time 0, a negative or a NaN time, or a zero rate: no smoothing at all.
TEST(Lag, NoTimePassesThrough) {
    const std::vector<float> in = noise(64, 1);
    for (float time : {0.0f, -1.0f, std::nanf("")}) {
        Rig rig("Lag", 48000.0f);
        const auto out = rig.ar({in, {time}}, 64);
        for (std::size_t i = 0; i < 64; ++i)
            ASSERT_PRED2(same, out[i], in[i]) << "time " << time << " frame " << i;
    }
}

TEST(Lag, StartsAtFirstInputNotZero) {
    Rig rig("Lag", 48000.0f);
    const auto out = rig.ar({{5.0f}, {1.0f}}, 64);
    for (float v : out) EXPECT_EQ(v, 5.0f);
    Rig audio("Lag", 48000.0f);
    EXPECT_EQ(audio.ar({{-3.0f, 4.0f, 4.0f}, {1.0f}}, 3)[0], -3.0f);
}

TEST(Lag, ExactRecursionAcrossCalls) {
    // Signal and time both per frame and single-valued: the same recursion,
    // carried over call boundaries.
    const float rate = 44100.0f;
    const std::vector<float> in = noise(256, 7);
    std::vector<float> times(256);
    for (std::size_t i = 0; i < times.size(); ++i) times[i] = 0.001f + 0.0005f * static_cast<float>(i % 5);
    Rig rig("Lag", rate);
    float y = in[0];
    for (std::size_t block = 0; block < 4; ++block) {
        const std::vector<float> sig(in.begin() + block * 64, in.begin() + (block + 1) * 64);
        const std::vector<float> t(times.begin() + block * 64, times.begin() + (block + 1) * 64);
        const auto out = rig.ar({sig, t}, 64);
        for (std::size_t i = 0; i < 64; ++i) {
            y = (y - sig[i]) * coef(t[i], rate) + sig[i];
            ASSERT_PRED2(same, out[i], y) << block << ":" << i;
        }
    }
}

TEST(Lag, SingleValuedTimeMatchesPerFrameTime) {
    const std::vector<float> in = noise(64, 3);
    Rig a("Lag", 48000.0f), b("Lag", 48000.0f);
    const auto single = a.ar({in, {0.01f}}, 64);
    const auto per_frame = b.ar({in, std::vector<float>(64, 0.01f)}, 64);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_PRED2(same, single[i], per_frame[i]) << i;
}

// A unit step falls to 0.001 of its size (−60 dB) after `time` seconds.
TEST(Lag, SixtyDecibelsInTimeAtAr) {
    const float rate = 1000.0f;
    Rig rig("Lag", rate);
    rig.ar({{0.0f}, {0.1f}}, 1);  // starts at 0
    const auto out = rig.ar({{1.0f}, {0.1f}}, 64);
    const auto more = rig.ar({{1.0f}, {0.1f}}, 36);
    const float after_100 = more[35];  // frame 100 of the step (frames 1..100)
    EXPECT_NEAR(1.0f - after_100, 0.001f, 2e-5f);
    EXPECT_GT(1.0f - out[63], 0.001f);  // not yet after 64 frames
}

TEST(Lag, KrUsesControlRate) {
    // 48000 Hz in 64-frame calls: 750 control values per second, so 0.1 s is 75 calls.
    Rig rig("Lag", 48000.0f);
    EXPECT_EQ(rig.kr({{0.0f}, {0.1f}}), 0.0f);
    float y = 0.0f;
    for (int k = 0; k < 75; ++k) y = rig.kr({{1.0f}, {0.1f}});
    EXPECT_NEAR(1.0f - y, 0.001f, 2e-5f);
    // A kr Lag fed an ar signal reads its first frame.
    Rig fed("Lag", 48000.0f);
    EXPECT_EQ(fed.kr({noise(64, 5), {0.1f}}), noise(64, 5)[0]);
}

TEST(VarLag, RisesWithUpFallsWithDown) {
    const float rate = 1000.0f;
    Rig rig("VarLag", rate);
    rig.ar({{0.0f}, {0.01f}, {0.1f}}, 1);
    // Rising: 60 dB in 10 frames.
    const auto up = rig.ar({{1.0f}, {0.01f}, {0.1f}}, 10);
    EXPECT_NEAR(1.0f - up[9], 0.001f, 2e-5f);
    for (std::size_t i = 0; i < up.size(); ++i) {
        const float prev = i == 0 ? 0.0f : up[i - 1];
        EXPECT_PRED2(same, up[i], (prev - 1.0f) * coef(0.01f, rate) + 1.0f) << i;
    }
    // Falling back to 0: 60 dB in 100 frames, using the down time throughout.
    float y = up[9];
    const auto down = rig.ar({{0.0f}, {0.01f}, {0.1f}}, 64);
    for (std::size_t i = 0; i < down.size(); ++i) {
        y = (y - 0.0f) * coef(0.1f, rate) + 0.0f;
        ASSERT_PRED2(same, down[i], y) << i;
    }
}

TEST(VarLag, DirectionPerFrame) {
    // A signal that crosses the output back and forth picks its time per frame.
    const float rate = 8000.0f;
    const std::vector<float> in = noise(64, 11);
    const std::vector<float> ups(64, 0.002f), downs(64, 0.03f);
    Rig rig("VarLag", rate);
    const auto out = rig.ar({in, {0.002f}, {0.03f}}, 64);
    Rig per_frame("VarLag", rate);
    const auto out2 = per_frame.ar({in, ups, downs}, 64);
    float y = in[0];
    for (std::size_t i = 0; i < 64; ++i) {
        const float b = in[i] >= y ? coef(0.002f, rate) : coef(0.03f, rate);
        y = (y - in[i]) * b + in[i];
        ASSERT_PRED2(same, out[i], y) << i;
        ASSERT_PRED2(same, out2[i], y) << i;
    }
}

// Lag and VarLag through their batch function against their own calls:
// random signals (a value per frame or one for the call) and times, held or
// per frame, the mix changing from call to call; times of 0, negative, NaN
// or huge now and then; batches of 1 to 16 lanes at audio and control rate.
// VarLag takes only held times and leaves the rest to its own calls, so its
// state has to carry over between the two paths.
TEST(Lag, BatchMatchesSingleCallsBitForBit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float odd_times[] = {0.0f, -0.5f, nan, 1e30f, 1e-30f};
    for (const std::string_view name : {"Lag", "VarLag"}) {
        const std::size_t arity = registry::lookup(name)->arity.n;
        for (const std::size_t count : {1u, 3u, 8u, 9u, 16u}) {
            for (const float rate : {48000.0f, 750.0f}) {
                SCOPED_TRACE(testing::Message() << name << " x" << count << " rate " << rate);
                const auto make = [&](std::size_t c, std::size_t k, std::size_t n) {
                    std::mt19937 gen(static_cast<unsigned>(5 + 131 * c + 7 * k + count));
                    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
                    std::vector<std::vector<float>> in(arity);
                    for (std::size_t j = 0; j < arity; ++j) {
                        // Every lane holds its times in every fourth call.
                        const bool per_frame = (k + c + j) % 3 != 0 && (j == 0 || c % 4 != 1);
                        in[j].resize(per_frame ? n : 1);
                        for (float& v : in[j]) {
                            const float u = unit(gen);
                            if (j == 0) {
                                v = u < 0.003f ? nan : 4.0f * u - 2.0f;
                            } else {
                                v = u < 0.02f ? odd_times[gen() % std::size(odd_times)] : 0.2f * u * u;
                            }
                        }
                    }
                    return in;
                };
                const auto run = tw_test::check_batch(name, count, tw_test::batch_call_sizes(), make, rate);
                EXPECT_GT(run.taken, 0u);
                if (name == "Lag") {
                    EXPECT_EQ(run.refused, 0u);
                }
            }
        }
    }
}

TEST(Lag, MalformedCallsRenderSilence) {
    Rig lag("Lag", 48000.0f);
    for (float v : lag.ar({{1.0f}}, 8)) EXPECT_EQ(v, 0.0f);
    Rig var("VarLag", 48000.0f);
    for (float v : var.ar({{1.0f}, {0.1f}}, 8)) EXPECT_EQ(v, 0.0f);
    // A slice shorter than the call is not read past its end.
    for (float v : var.ar({{1.0f, 2.0f}, {0.1f}, {0.1f}}, 8)) EXPECT_EQ(v, 0.0f);
}

TEST(Lag, NoNaNFromLargeOrTinyValues) {
    Rig rig("Lag", 48000.0f);
    for (float time : {1e-30f, 1e30f, 3.0e38f}) {
        for (float v : rig.ar({noise(64, 2), {time}}, 64)) ASSERT_TRUE(std::isfinite(v)) << time;
    }
}

TEST(Lag, ProcessDoesNotAllocate) {
    Rig lag("Lag", 48000.0f), var("VarLag", 48000.0f);
    const std::vector<float> in = noise(64, 4);
    const std::vector<InputSlice> lag_in = {InputSlice(in), InputSlice(in)};
    const std::vector<InputSlice> var_in = {InputSlice(in), InputSlice(in), InputSlice(in)};
    std::vector<float> out(64);
    const ProcessCtx ctx = tw_test::process_ctx(48000.0f, 64, 48000.0f);
    const auto used = tw_test::usage_during([&] {
        lag.ugen().process(ctx, lag_in, out);
        var.ugen().process(ctx, var_in, out);
    });
    EXPECT_EQ(used.allocs, 0);
}

}  // namespace
