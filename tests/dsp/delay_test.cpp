#include "src/dsp/delay.hpp"
#include "src/dsp/held_memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/dsp/registry.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;
using delay::Delay;
namespace registry = tarnweave::dsp::registry;

// A power-of-two rate makes frame counts exact in single precision:
// k / 32768 s times 32768 Hz is k frames, fractions included.
constexpr float kRate = 32768.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kLn001 = -6.907755278982137;

float secs(double frames) {
    return static_cast<float>(frames / kRate);
}

ProcessCtx ctx_at(float rate, std::size_t frames) {
    return tw_test::process_ctx(rate, frames, kRate);
}

using tw_test::Sig;

std::unique_ptr<UGen> make(std::string_view name, std::optional<float> max_delay = 1.0f, float sr = kRate) {
    UGenConfig config;
    config.max_delay = max_delay;
    return tw_test::build_pure(name, BuildCtx{5, sr}, config);
}

// Renders `total` frames at "ar" in calls of `block` frames.
std::vector<float> render(UGen& u, const std::vector<Sig>& inputs, std::size_t total, std::size_t block = 64,
                          float rate = kRate) {
    return tw_test::render_blocks(u, inputs, total, block, rate, kRate);
}

std::vector<float> render(std::string_view name, const std::vector<Sig>& inputs, std::size_t total,
                          std::optional<float> max_delay = 1.0f, std::size_t block = 64) {
    auto u = make(name, max_delay);
    if (!u) {
        ADD_FAILURE() << "no constructor for " << name;
        return {};
    }
    return render(*u, inputs, total, block);
}

std::vector<float> impulse(std::size_t n, float height = 1.0f) {
    std::vector<float> v(n, 0.0f);
    v[0] = height;
    return v;
}

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
    return tw_test::uniform_noise(n, seed);
}

using tw_test::expect_same;
using tw_test::same;

// The non-zero frames of an output, as (frame, value) pairs.
std::vector<std::pair<std::size_t, float>> nonzero(const std::vector<float>& y) {
    std::vector<std::pair<std::size_t, float>> r;
    for (std::size_t i = 0; i < y.size(); ++i)
        if (y[i] != 0.0f) r.emplace_back(i, y[i]);
    return r;
}

using Taps = std::vector<std::pair<std::size_t, float>>;

// ---- construction ----------------------------------------------------------------------

TEST(Delay, RingLengthFromRateAndMaximum) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    const struct {
        float sr;
        std::optional<float> max_delay;
        std::size_t ring;
    } cases[] = {
        {48000.0f, std::nullopt, 9605},  // 0.2 widened from f32 is just above 0.2
        {44100.0f, std::nullopt, 8825}, {48000.0f, 0.0f, 8},     {48000.0f, 1.0f, 48004},
        {48000.0f, 0.5f, 24004},        {48000.0f, 0.00005f, 8},  // 2.4 -> 3 frames + 4 = 7, raised to 8
        {48000.0f, 0.0001f, 9},                                   // 4.8 -> 5 frames + 4
        {48000.0f, -1.0f, 8},           {48000.0f, kNaN, 8},     {48000.0f, -kInf, 8},
        {48000.0f, kInf, kMax},  // saturates
        {48000.0f, 1e30f, kMax},        {kNaN, 1.0f, 8},         {-48000.0f, 1.0f, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Delay::ring_length(c.sr, c.max_delay), c.ring)
            << c.sr << " Hz, max " << (c.max_delay ? *c.max_delay : -999.0f);
    }
}

TEST(Delay, EveryRowBuildsTheDelayLineWithItsInterpolationAndForm) {
    struct Row {
        std::string_view name;
        Delay::Interp interp;
        Delay::Kind kind;
    };
    using I = Delay::Interp;
    using K = Delay::Kind;
    const Row rows[] = {
        {"DelayN", I::None, K::Delay},   {"CombN", I::None, K::Comb},   {"AllpassN", I::None, K::Allpass},
        {"DelayL", I::Linear, K::Delay}, {"CombL", I::Linear, K::Comb}, {"AllpassL", I::Linear, K::Allpass},
        {"DelayC", I::Cubic, K::Delay},  {"CombC", I::Cubic, K::Comb},  {"AllpassC", I::Cubic, K::Allpass}};
    for (const Row& r : rows) {
        auto u = make(r.name, std::nullopt, 48000.0f);
        ASSERT_NE(u, nullptr) << r.name;
        auto* d = dynamic_cast<Delay*>(u.get());
        ASSERT_NE(d, nullptr) << r.name;
        EXPECT_EQ(d->interp(), r.interp) << r.name;
        EXPECT_EQ(d->kind(), r.kind) << r.name;
        EXPECT_EQ(d->ring_size(), 9605u) << r.name;
        EXPECT_EQ(d->max_delay_frames(), 9601u) << r.name;
        EXPECT_EQ(u->done(), 0) << r.name;
        EXPECT_EQ(u->latency(), 0u) << r.name;
    }
    auto zero = make("DelayN", 0.0f, 48000.0f);
    EXPECT_EQ(dynamic_cast<Delay&>(*zero).ring_size(), 8u);
    EXPECT_EQ(dynamic_cast<Delay&>(*zero).max_delay_frames(), 4u);
    auto one = make("DelayN", 1.0f, 48000.0f);
    EXPECT_EQ(dynamic_cast<Delay&>(*one).ring_size(), 48004u);
}

// A line is never shorter than asked: a ring past the synth's ring budget is
// refused with the budget's text, alone or with the rings built before it in
// the same synth; one that fits exactly is built whole.
TEST(Delay, RingsPastTheSynthBudgetAreRefusedNotShortened) {
    const std::string over = "delay lines need more than the 128 MiB a synth may hold";
    const auto refusal = [](std::string_view name, std::optional<float> max_delay, float sr) {
        UGenConfig config;
        config.max_delay = max_delay;
        BuildCtx ctx{5, sr};
        try {
            (void)registry::lookup(name)->build(config, ctx);
        } catch (const BuildRefused& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    for (float huge : {1e30f, kInf, 1e6f}) {
        EXPECT_EQ(refusal("CombL", huge, 48000.0f), over) << huge;
        EXPECT_THROW(Delay(Delay::Interp::Linear, Delay::Kind::Comb, 48000.0f, huge), BuildRefused) << huge;
    }
    // At 32768 Hz, 1024 s less 4 frames fills the budget to the byte: ring
    // length 2^25 samples of 4 bytes.
    constexpr std::size_t kBudgetSamples = kSynthRingBudgetBytes / sizeof(float);
    const float fits = 1024.0f - 4.0f / kRate;
    const float one_more = 1024.0f - 2.0f / kRate;
    ASSERT_EQ(Delay::ring_length(kRate, fits), kBudgetSamples);
    ASSERT_EQ(Delay::ring_length(kRate, one_more), kBudgetSamples + 2);
    {
        const RingBudget synth;
        EXPECT_EQ(refusal("DelayN", fits, kRate), "");
        EXPECT_EQ(synth.left(), 0u);
    }
    EXPECT_EQ(refusal("DelayN", one_more, kRate), over);
    // The lines of one synth share its budget: the second, which would fit
    // alone, is refused after the first took most of it; a third that fits
    // what is left is built.
    const RingBudget synth;
    EXPECT_EQ(refusal("AllpassC", 600.0f, kRate), "");
    EXPECT_EQ(refusal("DelayL", 600.0f, kRate), over);
    EXPECT_EQ(refusal("DelayL", 400.0f, kRate), "");
    EXPECT_EQ(refusal("DelayL", 600.0f, kRate), over);
}

// The rings of all synths together stay within the process's total: the
// ring that would pass it is refused (each synth within its own budget), and
// the memory freed rings give back can be taken again.
TEST(Delay, RingsOfAllSynthsTogetherStayWithinTheTotal) {
    // 600 s at 32768 Hz: 75 MiB, mapped and never written, so no memory is
    // touched.
    const auto line = [] { return std::make_unique<Delay>(Delay::Interp::None, Delay::Kind::Delay, kRate, 600.0f); };
    const std::size_t each = Delay::ring_bytes(kRate, 600.0f);
    const std::size_t before = RingTotal::held();
    std::vector<std::unique_ptr<Delay>> lines;
    std::string refused;
    for (std::size_t i = 0; i <= kTotalRingBudgetBytes / each + 1 && refused.empty(); ++i) {
        try {
            const RingBudget synth;  // a synth of its own each
            lines.push_back(line());
        } catch (const BuildRefused& e) {
            refused = e.what();
        }
    }
    EXPECT_EQ(refused, "delay lines of all synths together would pass the 2048 MiB the server holds for them");
    EXPECT_LE(RingTotal::held(), kTotalRingBudgetBytes);
    EXPECT_GT(RingTotal::held() + each, kTotalRingBudgetBytes);
    lines.pop_back();
    EXPECT_NO_THROW(lines.push_back(line()));
    lines.clear();
    EXPECT_EQ(RingTotal::held(), before);
}

// A ring too large to clear cheaply is fresh memory from the kernel: it
// reads as zeros before the line writes it, so an impulse comes out once,
// exactly at its delay, with silence everywhere else.
TEST(Delay, AMappedRingReadsAsSilenceUntilWritten) {
    const std::size_t delay = 300000;  // a ring of 40 s at 32768 Hz is 5 MiB
    for (std::string_view name : {"DelayN", "CombN", "AllpassL"}) {
        auto u = make(name, 40.0f);
        ASSERT_NE(u, nullptr);
        const auto y = render(
            *u, {Sig(impulse(delay + 128)), Sig(secs(static_cast<double>(delay))), Sig(0.0f)}, delay + 128);
        EXPECT_EQ(nonzero(y), (Taps{{delay, 1.0f}})) << name;
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// With the address space capped, a ring the machine cannot give refuses the
// build with a text instead of becoming a shorter line.
TEST(DelayDeathTest, ARingThatCannotBeHadRefusesTheBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        // The ledger of held memory reads its total before the cap, as the
        // program does at start: what fails here is the allocation itself.
        (void)tarnweave::dsp::HeldMemory::default_total();
        rlimit limit{std::uint64_t{1} << 30, std::uint64_t{1} << 30};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        // Take most of what is left, so that a 100 MiB ring cannot be mapped.
        std::vector<void*> held;
        for (int i = 0; i < 64; ++i) {
            void* p = ::mmap(nullptr, std::size_t{16} << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) break;
            held.push_back(p);
        }
        // 16 MiB stay free for what the refusal itself allocates.
        if (!held.empty()) ::munmap(held.back(), std::size_t{16} << 20);
        try {
            Delay d(Delay::Interp::None, Delay::Kind::Delay, 32768.0f, 800.0f);
            std::_Exit(1);
        } catch (const BuildRefused& e) {
            std::_Exit(std::string(e.what()) == "cannot allocate a delay line of 26214404 samples" ? 0 : 2);
        }
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}
#endif

// ---- exact delays per interpolation ----------------------------------------------------

TEST(Delay, ImpulseResponsesOfThePlainDelays) {
    struct Case {
        std::string_view name;
        double frames;
        Taps taps;
    };
    const Case cases[] = {
        {"DelayN", 0.0, {{0, 1.0f}}},  // passes the input through
        {"DelayN", 1.0, {{1, 1.0f}}},
        {"DelayN", 37.0, {{37, 1.0f}}},
        {"DelayN", 2.4, {{2, 1.0f}}},
        {"DelayN", 2.5, {{3, 1.0f}}},  // ties away from zero
        {"DelayN", 0.5, {{1, 1.0f}}},
        {"DelayN", -5.0, {{0, 1.0f}}},  // below the minimum: 0
        {"DelayL", 0.0, {{0, 1.0f}}},
        {"DelayL", 0.5, {{0, 0.5f}, {1, 0.5f}}},
        {"DelayL", 2.25, {{2, 0.75f}, {3, 0.25f}}},
        {"DelayL", 10.0, {{10, 1.0f}}},
        {"DelayC", 3.0, {{3, 1.0f}}},
        {"DelayC", 0.0, {{1, 1.0f}}},  // the cubic minimum is one frame
        // Catmull-Rom weights at f = 0.5: -1/16, 9/16, 9/16, -1/16 over tap(j-1) .. tap(j+2).
        {"DelayC", 1.5, {{0, -0.0625f}, {1, 0.5625f}, {2, 0.5625f}, {3, -0.0625f}}},
        {"DelayC", 5.5, {{4, -0.0625f}, {5, 0.5625f}, {6, 0.5625f}, {7, -0.0625f}}},
        // f = 0.25: -0.0703125, 0.8671875, 0.2265625, -0.0234375.
        {"DelayC", 2.25, {{1, -0.0703125f}, {2, 0.8671875f}, {3, 0.2265625f}, {4, -0.0234375f}}},
    };
    for (const Case& c : cases) {
        const auto y = render(c.name, {Sig(impulse(64)), Sig(secs(c.frames))}, 64);
        EXPECT_EQ(nonzero(y), c.taps) << c.name << " at " << c.frames << " frames";
    }
}

TEST(Delay, PlainDelaysOfNoiseAreShiftedCopies) {
    const auto x = noise(400, 1);
    for (std::string_view name : {"DelayN", "DelayL", "DelayC"}) {
        const auto y = render(name, {Sig(x), Sig(secs(77))}, 400);
        for (std::size_t i = 0; i < 400; ++i) ASSERT_EQ(y[i], i >= 77 ? x[i - 77] : 0.0f) << name << " " << i;
    }
    // DelayL at half a frame: the mean of the current and the previous input.
    const auto y = render("DelayL", {Sig(x), Sig(secs(0.5))}, 400);
    for (std::size_t i = 1; i < 400; ++i)
        ASSERT_EQ(y[i], static_cast<float>(x[i] + 0.5 * (static_cast<double>(x[i - 1]) - x[i]))) << i;
}

TEST(Delay, DelayTimeIsClampedToTheRing) {
    // max_delay 0: 8 samples, at most 4 frames.
    for (std::string_view name : {"DelayN", "DelayL", "DelayC"}) {
        const auto y = render(name, {Sig(impulse(32)), Sig(10.0f)}, 32, 0.0f);
        EXPECT_EQ(nonzero(y), (Taps{{4, 1.0f}})) << name;
    }
    // The maximum follows the rate the ring was built for: 1 s at 32768 Hz.
    const auto y = render("DelayN", {Sig(impulse(32800)), Sig(5.0f)}, 32800, 1.0f, 64);
    EXPECT_EQ(nonzero(y), (Taps{{32768, 1.0f}}));
}

TEST(Delay, AudioRateDelayTimeIsReadPerFrame) {
    // A delay time that grows by one frame per frame after frame 10 holds the
    // output on the input of frame 10 (a ramp).
    std::vector<float> x(64), t(64);
    for (std::size_t i = 0; i < 64; ++i) {
        x[i] = static_cast<float>(i);
        t[i] = secs(i < 10 ? 0 : static_cast<double>(i - 10));
    }
    const auto y = render("DelayN", {Sig(x), Sig(t)}, 64);
    for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(y[i], i < 10 ? x[i] : 10.0f) << i;
}

TEST(Delay, RingWrapsAroundOverLongRuns) {
    const auto x = noise(1000, 2);
    for (std::size_t block : {64u, 1u, 13u}) {
        const auto y = render("DelayL", {Sig(x), Sig(secs(4))}, 1000, 0.0f, block);  // L = 8, d = M
        for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(y[i], i >= 4 ? x[i - 4] : 0.0f) << block << " " << i;
    }
    for (std::string_view name : {"CombC", "AllpassN", "DelayC", "CombL"}) {
        const std::vector<Sig> in{Sig(x), Sig(secs(3.3)), Sig(0.05f)};
        const std::size_t arity = registry::lookup(name)->arity.n;
        const std::vector<Sig> used(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(arity));
        expect_same(render(name, used, 1000, 0.01f, 64), render(name, used, 1000, 0.01f, 7),
                    std::string(name));
    }
}

// ---- comb and all-pass ----------------------------------------------------------------

double fb_of(double d_frames, double decay_s) {
    return std::exp(kLn001 * (d_frames / kRate) / std::abs(decay_s));
}

TEST(Delay, CombEchoesFallBySixtyDecibelsInTheDecayTime) {
    const double d = 100.0;
    struct Case {
        std::string_view name;
        float decay;
        double fb;  // echo k has gain fb^(k-1)
    };
    const Case cases[] = {
        {"CombN", 0.05f, fb_of(d, 0.05f)},
        {"CombL", 0.05f, fb_of(d, 0.05f)},
        {"CombC", 0.05f, fb_of(d, 0.05f)},
        {"CombN", -0.05f, -fb_of(d, 0.05f)},  // alternating signs
        {"CombN", kInf, 1.0},                 // never decays
        {"CombL", -kInf, -1.0},
        {"CombN", 0.0f, 0.0},  // a pure delay
    };
    for (const Case& c : cases) {
        const auto y = render(c.name, {Sig(impulse(512)), Sig(secs(d)), Sig(c.decay)}, 512);
        Taps want;
        double g = 1.0;
        for (std::size_t k = 1; k * 100 < 512; ++k) {
            if (g != 0.0) want.emplace_back(k * 100, static_cast<float>(g));
            g *= c.fb;
        }
        const auto got = nonzero(y);
        ASSERT_EQ(got.size(), want.size()) << c.name << " decay " << c.decay;
        for (std::size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ(got[k].first, want[k].first) << c.name;
            EXPECT_NEAR(got[k].second, want[k].second, 1e-6) << c.name << " echo " << k + 1;
        }
    }
    // The echo gain is exactly the 60 dB law: after decaytime seconds, 0.001.
    const auto y = render("CombN", {Sig(impulse(1800)), Sig(secs(100)), Sig(secs(1600))}, 1800);
    EXPECT_EQ(y[100], 1.0f);
    EXPECT_NEAR(y[1700], 0.001, 1e-9);  // 16 echoes later = 1600 frames
}

TEST(Delay, CombWithZeroDecayIsADelayOfAtLeastOneFrame) {
    const auto y = render("CombN", {Sig(impulse(16)), Sig(0.0f), Sig(0.0f)}, 16);
    EXPECT_EQ(nonzero(y), (Taps{{1, 1.0f}}));
    const auto z = render("AllpassL", {Sig(impulse(16)), Sig(-1.0f), Sig(0.0f)}, 16);
    EXPECT_EQ(nonzero(z), (Taps{{1, 1.0f}}));
}

TEST(Delay, AllpassImpulseResponse) {
    const double d = 50.0;
    // decaytime for fb = 0.5: fb = exp(ln(0.001) secs / decay).
    const float decay = static_cast<float>((d / kRate) * kLn001 / std::log(0.5));
    for (std::string_view name : {"AllpassN", "AllpassL", "AllpassC"}) {
        const auto y = render(name, {Sig(impulse(256)), Sig(secs(d)), Sig(decay)}, 256);
        const double fb = fb_of(d, decay);
        EXPECT_NEAR(fb, 0.5, 1e-6);
        const Taps got = nonzero(y);
        ASSERT_EQ(got.size(), 6u) << name;
        const float want[] = {-0.5f, 0.75f, 0.375f, 0.1875f, 0.09375f, 0.046875f};
        for (std::size_t k = 0; k < 6; ++k) {
            EXPECT_EQ(got[k].first, k * 50) << name;
            EXPECT_NEAR(got[k].second, want[k], 1e-6) << name << " " << k;
        }
    }
}

TEST(Delay, CubicCombReachesTheOldestSampleBelowTwoFrames) {
    // L = 8: at d = 1.5 the cubic read's first tap is tap(0), which before the
    // write is the sample written 8 frames earlier.
    const auto y = render("CombC", {Sig(impulse(16)), Sig(secs(1.5)), Sig(0.0f)}, 16, 0.0f);
    EXPECT_EQ(nonzero(y), (Taps{{1, 0.5625f}, {2, 0.5625f}, {3, -0.0625f}, {8, -0.0625f}}));
}

// ---- control rate ----------------------------------------------------------------------

TEST(Delay, AtControlRateTheDelayCountsControlPeriods) {
    const float kr = kRate / 64.0f;  // 512 Hz
    auto u = make("DelayN", 0.0f);   // ring of 8 from the audio rate: up to 4 control periods
    std::vector<float> got;
    for (std::size_t call = 0; call < 12; ++call) {
        const std::vector<float> x{static_cast<float>(call + 1)}, t{3.0f / kr};
        std::vector<float> out(1);
        u->process(ctx_at(kr, 64), std::vector<InputSlice>{x, t}, out);
        got.push_back(out[0]);
    }
    EXPECT_EQ(got, (std::vector<float>{0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    auto far = make("CombN", 0.0f);
    std::vector<float> echo;
    for (std::size_t call = 0; call < 10; ++call) {
        // An audio-rate input slice seen by a control-rate UGen: its first frame counts.
        std::vector<float> x(64, 0.0f);
        x[0] = call == 0 ? 1.0f : 0.0f;
        x[5] = 9.0f;
        const std::vector<float> t{100.0f}, dec{0.0f};
        std::vector<float> out(1);
        far->process(ctx_at(kr, 64), std::vector<InputSlice>{x, t, dec}, out);
        echo.push_back(out[0]);
    }
    EXPECT_EQ(nonzero(echo), (Taps{{4, 1.0f}}));  // clamped to M = 4 control periods
}

// ---- chunked calls against the frame-by-frame line ------------------------------------------

// One call's delay or decay time: a held value or one per frame, drawn from
// the cases the chunked line treats apart: delays below, at and above the
// call length, fractions, the ends of the ring and past them, non-numbers;
// per-frame times that glide, jump at random or hold one value.
std::vector<float> draw_times(std::mt19937& gen, std::size_t n, double max_frames, bool decay) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double frames[] = {0.0,        0.4,
                             1.0,        1.5,
                             2.0,        2.7,
                             3.0,        17.3,
                             36.0,       37.0,
                             38.5,       63.0,
                             64.0,       64.5,
                             65.0,       65.9,
                             100.25,     max_frames - 1.5,
                             max_frames, max_frames + 9.0};
    const float decays[] = {0.0f, 0.05f, -0.05f, 0.003f, 1.0f, kInf, -kInf, 1e-30f, -3.0f};
    const float odd[] = {kNaN, -1.0f, kInf, -kInf, 1e30f};
    const auto pick = [&]() -> float {
        if (u(gen) < 0.1) return odd[gen() % std::size(odd)];
        if (decay) return decays[gen() % std::size(decays)];
        return secs(frames[gen() % std::size(frames)]);
    };
    const double mode = u(gen);
    if (mode < 0.5) return {pick()};
    std::vector<float> t(n);
    if (mode < 0.7) {
        const float v = pick();
        std::fill(t.begin(), t.end(), v);
    } else if (mode < 0.85) {
        const double from = u(gen) * (max_frames + 4.0), slope = (u(gen) - 0.5) * 4.0;
        for (std::size_t i = 0; i < n; ++i)
            t[i] = decay ? static_cast<float>(0.01 + u(gen)) : secs(from + slope * static_cast<double>(i));
    } else {
        for (std::size_t i = 0; i < n; ++i) t[i] = u(gen) < 0.05 ? pick() : secs(u(gen) * (max_frames + 4.0));
    }
    return t;
}

// The first frame where the bits differ, or the length when none does. A
// NaN matches any NaN: which payload an operation on two NaNs passes on
// depends on the operand order the compiler picks for a commutative one.
std::size_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return i;
    return a.size();
}

TEST(Delay, ChunkedCallsMatchTheFrameByFrameLineBitForBit) {
    const std::string_view names[] = {"DelayN",   "CombN",  "AllpassN", "DelayL",  "CombL",
                                      "AllpassL", "DelayC", "CombC",    "AllpassC"};
    // Rings of 8, 37 and 3281 samples: shorter than a call, about one, many.
    const float maxima[] = {0.0f, 0.001f, 0.1f};
    using Kernel = Delay::Kernel;
    std::mt19937 gen(43);
    for (std::string_view name : names) {
        const std::size_t arity = registry::lookup(name)->arity.n;
        for (float max_delay : maxima) {
            for (std::size_t call_size : {64u, 1u, 37u}) {
                // One line per kernel, all fed the same calls.
                std::vector<std::unique_ptr<UGen>> lines;
                for (int k = 0; k < 4; ++k) lines.push_back(make(name, max_delay));
                auto& reference = dynamic_cast<Delay&>(*lines[3]);
                const double m = static_cast<double>(reference.max_delay_frames());
                for (std::size_t call = 0; call < 300; ++call) {
                    // Control-rate calls now and then: one frame at 1/64 the rate.
                    const bool kr = gen() % 8 == 0;
                    const std::size_t n = kr ? 1 : call_size;
                    std::vector<float> x = noise(n, static_cast<std::uint32_t>(gen()));
                    if (gen() % 6 == 0) x = {x[0]};
                    const auto t = draw_times(gen, n, m, false);
                    const auto decay = draw_times(gen, n, m, true);
                    const InputSlice all[] = {x, t, decay};
                    const std::span<const InputSlice> in(all, arity);
                    const ProcessCtx ctx = ctx_at(kr ? kRate / 64.0f : kRate, kr ? 64 : n);
                    std::vector<float> want(n);
                    reference.process_frames(ctx, in, want);
                    for (Kernel kernel : {Kernel::Portable, Kernel::Avx2, Kernel::Avx512}) {
                        std::vector<float> got(n);
                        auto& line = dynamic_cast<Delay&>(*lines[static_cast<std::size_t>(kernel)]);
                        line.process_with(kernel, ctx, in, got);
                        const auto at = first_difference(got, want);
                        ASSERT_EQ(at, n)
                            << name << " kernel " << static_cast<int>(kernel) << " max " << max_delay
                            << " calls of " << call_size << ": call " << call << " frame " << at << ": "
                            << got[at % n] << " vs " << want[at % n] << " (delay "
                            << t[t.size() == 1 ? 0 : at % n] << " s, decay "
                            << decay[decay.size() == 1 ? 0 : at % n] << ", signal " << x[0] << ")";
                    }
                }
            }
        }
    }
}

// ---- bad input ---------------------------------------------------------------------------

TEST(Delay, NonFiniteDelayTimesNeverCrash) {
    const auto x = noise(128, 3);
    // DelayN reads tap 0 for a NaN delay: the input passes.
    expect_same(render("DelayN", {Sig(x), Sig(kNaN)}, 128), x, "DelayN NaN");
    // The interpolating reads give NaN.
    for (std::string_view name : {"DelayL", "DelayC", "CombL", "AllpassC"}) {
        const auto y = render(name, {Sig(x), Sig(kNaN), Sig(1.0f)}, 128);
        EXPECT_TRUE(std::isnan(y[10])) << name;
    }
    // Infinite delay times clamp to the ends.
    EXPECT_EQ(nonzero(render("DelayN", {Sig(impulse(16)), Sig(kInf)}, 16, 0.0f)), (Taps{{4, 1.0f}}));
    EXPECT_EQ(nonzero(render("DelayL", {Sig(impulse(16)), Sig(-kInf)}, 16, 0.0f)), (Taps{{0, 1.0f}}));
    // A rate of 0 gives the minimum delay and no feedback.
    auto u = make("CombN");
    const auto y = render(*u, {Sig(impulse(8)), Sig(0.1f), Sig(1.0f)}, 8, 64, 0.0f);
    EXPECT_EQ(nonzero(y), (Taps{{1, 1.0f}}));
}

TEST(Delay, MissingInputsTakeTheRegistryDefaults) {
    const auto x = noise(256, 4);
    expect_same(render("DelayN", {Sig(x)}, 256, 0.01f), render("DelayN", {Sig(x), Sig(0.2f)}, 256, 0.01f),
                "DelayN");
    expect_same(render("CombL", {Sig(x), Sig(secs(9))}, 256),
                render("CombL", {Sig(x), Sig(secs(9)), Sig(1.0f)}, 256), "CombL");
    for (float v : render("AllpassC", {}, 64)) ASSERT_EQ(v, 0.0f);
}

TEST(Delay, WritesExactlyItsOutputFrames) {
    auto u = make("AllpassC");
    std::vector<float> buf(64, 42.0f);
    const std::vector<float> x(64, 0.5f), t{0.001f}, dec{1.0f};
    u->process(ctx_at(kRate, 10), std::vector<InputSlice>{x, t, dec}, std::span<float>(buf).first(10));
    for (std::size_t i = 10; i < 64; ++i) ASSERT_EQ(buf[i], 42.0f);
    u->process(ctx_at(kRate, 0), std::vector<InputSlice>{x, t, dec}, std::span<float>());
}

TEST(Delay, ProcessAllocatesNothing) {
    const std::string_view names[] = {"DelayN",   "CombN",  "AllpassN", "DelayL",  "CombL",
                                      "AllpassL", "DelayC", "CombC",    "AllpassC"};
    const auto full = noise(64, 5);
    std::vector<float> times(64);
    for (std::size_t i = 0; i < 64; ++i) times[i] = secs(3.0 + 0.25 * static_cast<double>(i));
    const std::vector<float> one{0.01f};
    std::vector<float> out(64);
    for (std::string_view name : names) {
        auto u = make(name);
        const std::size_t arity = registry::lookup(name)->arity.n;
        const InputSlice per_frame[] = {full, times, full};
        const InputSlice single[] = {full, one, one};
        const auto used = tw_test::usage_during([&] {
            for (const InputSlice* in : {per_frame, single}) {
                u->process(ctx_at(kRate, 64), std::span<const InputSlice>(in, arity), out);
                u->process(ctx_at(kRate / 64, 64), std::span<const InputSlice>(in, arity),
                           std::span<float>(out).first(1));
            }
        });
        EXPECT_EQ(used.allocs, 0) << name;
    }
}

}  // namespace
