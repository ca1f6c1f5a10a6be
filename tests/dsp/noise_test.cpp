/*
 * Checks the noise generators, plus Rand and SampleRate, largely by replaying their random draws.
 * A test builds a UGen from a known seed, puts a second generator in the same state and recomputes
 * the output from it in lockstep, so the number and order of draws are fixed as well as the
 * values. make() and render() build through the registry, and the kinds() table feeds the checks
 * shared by the family. Rand does not take its seed from the build context but from the
 * process-wide scalar::SEED, so its tests read that counter around construction. The batch tests
 * at the end run lanes beside single instances and require equal results with state carried from
 * call to call.
 */
#include "src/dsp/noise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "core/aligned_blocks.hpp"
#include "core/rng.hpp"
#include "src/dsp/buses.hpp"
#include "src/dsp/registry.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/batch_rig.hpp"
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;
namespace registry = tarnweave::dsp::registry;
namespace rng = tarnweave::rng;

// With 64-frame calls this gives 48000 / 64 = 750 control values per second, the rate behind the
// kr expectations below.
constexpr float kSr = 48000.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// An unknown name is recorded as a failure and returned as null, because the fatal ASSERT macros
// cannot be used in a function that returns a value.
std::unique_ptr<UGen> make(std::string_view name, BuildCtx& bctx) {
    auto u = tw_test::build_ugen(name, bctx);
    if (!u) ADD_FAILURE() << "no constructor for " << name;
    return u;
}

// The context lives only for this call, so two calls with the same seed start from the same seed
// state and give UGens that draw alike. Tests that need several UGens of one synth pass their own
// context instead.
std::unique_ptr<UGen> make(std::string_view name, std::uint64_t seed = 77) {
    BuildCtx bctx{seed, kSr};
    return make(name, bctx);
}

// The generator a seeded UGen gets as the first drawing UGen of a synth.
rng::NoiseRng first_generator(std::uint64_t seed) {
    // A fresh context's first draw is the state make() hands to a UGen built from the same seed,
    // so the result can be stepped beside the UGen's output.
    BuildCtx b{seed, kSr};
    return rng::NoiseRng(b.draw_seed());
}

using Renderer = tw_test::CallRunner;

// Builds a new UGen each time, so no state leaks from one render to the next. At audio rate the
// result holds 64 values per call, at control rate one value per call.
std::vector<float> render(std::string_view name, const std::vector<std::vector<float>>& inputs,
                          std::size_t calls = 1, std::uint64_t seed = 77, bool kr = false) {
    auto u = make(name, seed);
    if (!u) return {};
    Renderer r;
    return r.run(*u, inputs, calls, 64, kr);
}

using tw_test::same_bits;

// ---- the family table ---------------------------------------------------------------

struct KindCase {
    std::string_view name;
    // One vector per input; a vector with a single element is a value held for the whole call.
    std::vector<std::vector<float>> inputs;
    bool seeded;  // draws once from the synth's seed
    // Bounds of the output, both inclusive.
    float lo, hi;
};

// The bounds of LFNoise2 are wider because its curve keeps its slope across segments: after a
// steep rise it can swing past the draws it aims at before it bends back. Crackle has no generator
// and so is the one unseeded entry.
const std::vector<KindCase>& kinds() {
    static const std::vector<KindCase> cases = {
        {"WhiteNoise", {}, true, -1.0f, 1.0f},
        {"PinkNoise", {}, true, -1.0f, 1.0f},
        {"BrownNoise", {}, true, -1.0f, 1.0f},
        {"GrayNoise", {}, true, -1.0f, 1.0f},
        {"ClipNoise", {}, true, -1.0f, 1.0f},
        {"LFNoise0", {{3000.0f}}, true, -1.0f, 1.0f},
        {"LFNoise1", {{3000.0f}}, true, -1.0f, 1.0f},
        {"LFNoise2", {{3000.0f}}, true, -1.5f, 1.5f},
        {"LFClipNoise", {{3000.0f}}, true, -1.0f, 1.0f},
        {"Dust", {{5000.0f}}, true, 0.0f, 1.0f},
        {"Dust2", {{5000.0f}}, true, -1.0f, 1.0f},
        {"Crackle", {{1.5f}}, false, 0.0f, 2.0f},
    };
    return cases;
}

TEST(NoiseFamily, EveryKindRendersFiniteValuesInRangeAtArAndKr) {
    // The table must hold one entry more than registry family 9, so a UGen added to that family
    // fails here until it gets its own case.
    ASSERT_EQ(kinds().size(), registry::families()[9].ugens.size() + 1);
    for (const auto& c : kinds()) {
        for (bool kr : {false, true}) {
            // 300 calls give 19200 values at audio rate but only 300 at control rate.
            const auto out = render(c.name, c.inputs, 300, 77, kr);
            for (float v : out) {
                ASSERT_TRUE(std::isfinite(v)) << c.name;
                ASSERT_GE(v, c.lo) << c.name;
                ASSERT_LE(v, c.hi) << c.name;
            }
        }
    }
}

TEST(NoiseFamily, SeededKindsDrawExactlyOnceAndFollowTheSeed) {
    for (const auto& c : kinds()) {
        BuildCtx b{1000, kSr};
        auto u = make(c.name, b);
        // A draw adds kGoldenGamma to the context's seed, so exactly one draw leaves 1000 + gamma.
        // None would leave 1000 and two would leave 1000 + 2 * gamma.
        EXPECT_EQ(b.seed, c.seeded ? 1000 + rng::kGoldenGamma : 1000u) << c.name;

        const auto a1 = render(c.name, c.inputs, 8, 5);
        const auto a2 = render(c.name, c.inputs, 8, 5);
        const auto b1 = render(c.name, c.inputs, 8, 6);
        EXPECT_TRUE(same_bits(a1, a2)) << c.name << ": same seed, same output";
        // An unseeded kind must give the same output for both seeds, so the expected result is the
        // negation of seeded.
        EXPECT_EQ(same_bits(a1, b1), !c.seeded) << c.name << ": different seeds";
    }
}

TEST(NoiseFamily, TheNthDrawingUgenOfASynthGetsTheNthSplitMixState) {
    // Three drawing UGens built in order from one context: the third gets the
    // state of s + 3 * gamma, the same as a lone WhiteNoise built from s + 2 * gamma.
    BuildCtx b{500, kSr};
    // The returned UGens are dropped at once; what matters is how they move b. PinkNoise takes it
    // to 500 + gamma and Dust to 500 + 2 * gamma, so WhiteNoise's own draw lands on 500 + 3 *
    // gamma.
    make("PinkNoise", b);
    make("Crackle", b);  // draws nothing
    make("Dust", b);
    auto third = make("WhiteNoise", b);
    auto lone = make("WhiteNoise", 500 + 2 * rng::kGoldenGamma);
    Renderer r;
    EXPECT_TRUE(same_bits(r.run(*third, {}, 2), r.run(*lone, {}, 2)));
}

TEST(NoiseFamily, ProcessAllocatesAndLocksNothing) {
    for (const auto& c : kinds()) {
        // Built before the measured calls, so the allocation of the UGen itself does not count
        // against it.
        auto u = make(c.name);
        const auto used = tw_test::usage_of_calls(*u, c.inputs.size(), 1000.0f, kSr);
        EXPECT_EQ(used.allocs, 0) << c.name;
        EXPECT_EQ(used.locks, 0) << c.name;
    }
}

// ---- white, clip, gray, brown -----------------------------------------------------

TEST(WhiteNoise, OutputsSuccessiveSignedDraws) {
    auto ref = first_generator(77);
    // Two calls also check that the generator carries on over the call boundary. Comparing bit
    // patterns tells 0 from -0, which a float comparison would not.
    for (float v : render("WhiteNoise", {}, 2))
        ASSERT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(ref.next_signed()));
}

TEST(ClipNoise, OutputsTheSignOfSuccessiveBits) {
    auto ref = first_generator(77);
    for (float v : render("ClipNoise", {}, 2)) ASSERT_EQ(v, ref.next_bit() ? 1.0f : -1.0f);
}

TEST(GrayNoise, EachFrameFlipsExactlyOneBitOfTheAccumulator) {
    auto ref = first_generator(77);
    const auto out = render("GrayNoise", {}, 20);
    // The accumulator starts at 0, so the first frame has exactly one bit set.
    std::uint32_t prev = 0;
    for (float v : out) {
        // v = acc * 2^-31 exactly when acc fits 24 bits of mantissa; compare
        // the flipped bit instead, which the generator names.
        const auto bit = static_cast<unsigned>(ref.next_u64() & 31u);
        const std::uint32_t acc = prev ^ (1u << bit);
        // The accumulator is read as a signed fraction. If the first flip hits bit 30, the value
        // is 2^30 * 2^-31 = 0.5; if it hits bit 31, the value is -1.
        ASSERT_EQ(v, static_cast<float>(static_cast<std::int32_t>(acc)) * 0x1p-31f);
        prev = acc;
    }
}

TEST(BrownNoise, StaysInRangeWithBoundedSteps) {
    const auto out = render("BrownNoise", {}, 2000);
    float prev = 0.0f;
    for (float v : out) {
        ASSERT_GE(v, -1.0f);
        ASSERT_LE(v, 1.0f);
        // A step is at most 0.125 in size, and folding at an edge only shortens the move. The
        // extra 1e-6 covers the rounding of the output to float.
        ASSERT_LE(std::fabs(v - prev), 0.125f + 1e-6f);
        prev = v;
    }
}

TEST(BrownNoise, FoldsBackAtTheEdges) {
    // Starting just below 1, steps that would leave the range fold back.
    noise::BrownNoise u(first_generator(3).state(), 0.99);
    Renderer r;
    auto ref = first_generator(3);
    // The position is kept in double and narrowed only for the output; a float position would
    // drift from the UGen and break the exact comparison.
    double pos = 0.99;
    for (float v : r.run(u, {}, 4)) {
        pos += ref.next_unit() * 0.25 - 0.125;
        // A step of 0.1 from 0.99 reaches 1.09 and folds to 0.91. One fold is enough, since a step
        // cannot exceed 0.125.
        if (pos > 1.0)
            pos = 2.0 - pos;
        else if (pos < -1.0)
            pos = -2.0 - pos;
        ASSERT_EQ(v, static_cast<float>(pos));
    }
}

// ---- PinkNoise --------------------------------------------------------------------

TEST(PinkNoise, RowsAreTheFirstSixteenUnitDrawsAndTheSumIsTheirF32Sum) {
    // The rows must be filled by construction alone, before any frame is rendered.
    noise::PinkNoise p(first_generator(9).state());
    auto ref = first_generator(9);
    float sum = 0.0f;
    for (std::size_t k = 0; k < 16; ++k) {
        // Each draw is narrowed to float before it is added, and the rows are added in index
        // order. Float sums depend on both, and the sum below is compared exactly.
        const auto r = static_cast<float>(ref.next_unit());
        EXPECT_EQ(p.rows()[k], r) << k;
        sum += r;
    }
    EXPECT_EQ(p.running_sum(), sum);
    EXPECT_EQ(p.counter(), 0u);
}

TEST(PinkNoise, FirstFramesFollowTheCounterRows) {
    noise::PinkNoise p(first_generator(9).state());
    auto ref = first_generator(9);
    std::array<float, 16> rows{};
    float sum = 0.0f;
    // Uses up the sixteen draws the constructor makes, which leaves ref at the first draw of frame
    // 1.
    for (auto& row : rows) {
        row = static_cast<float>(ref.next_unit());
        sum += row;
    }
    Renderer r;
    const auto out = r.run(p, {}, 1);
    // Frames 1, 2, 3, 4, 5 ... refresh rows 0, 1, 0, 2, 0 ...
    for (std::uint32_t i = 0; i < 64; ++i) {
        // Each frame draws twice: first the new value of one row, then the white value w added on
        // top. Swapping the two would shift every later value.
        const auto w0 = static_cast<float>(ref.next_unit());
        // Frame i works with counter i + 1, and its trailing zeros choose the row: counter 4 is
        // binary 100, so row 2. The mask brings 16 or more trailing zeros back into the sixteen
        // rows.
        const unsigned k = static_cast<unsigned>(std::countr_zero(i + 1)) & 15u;
        // The sum is corrected by the change of one row, not added up anew. The rounding differs
        // between the two, so the model has to do it in this same way and order.
        sum = sum + (w0 - rows[k]);
        rows[k] = w0;
        const auto w = static_cast<float>(ref.next_unit());
        // w and the sixteen rows make 17 unit values, a total from 0 to 17. The factor is 2 / 17,
        // so the total maps onto -1 to 1, with 8.5 landing near 0.
        ASSERT_EQ(out[i], (w + sum) * 0.11764706f - 1.0f) << i;
    }
}

TEST(PinkNoise, CounterWrapsToZeroAndThatFrameUpdatesRowZero) {
    // The second argument sets the starting counter. The next frame increments it to 0, which has
    // 32 trailing zeros, and 32 & 15 is row 0.
    noise::PinkNoise p(first_generator(9).state(), 0xFFFFFFFFu);
    const auto before = p.rows();
    Renderer r;
    r.run(p, {}, 1, 1);
    EXPECT_EQ(p.counter(), 0u);
    // Holds because this fixed seed gives a new draw that differs from the old row.
    EXPECT_NE(p.rows()[0], before[0]);
    for (std::size_t k = 1; k < 16; ++k) EXPECT_EQ(p.rows()[k], before[k]) << k;
    r.run(p, {}, 1, 1);  // counter 1: row 0 again
    for (std::size_t k = 1; k < 16; ++k) EXPECT_EQ(p.rows()[k], before[k]) << k;
    r.run(p, {}, 1, 1);  // counter 2: row 1
    EXPECT_NE(p.rows()[1], before[1]);
}

TEST(PinkNoise, HasMoreLowThanHighEnergy) {
    // Pink noise: neighbouring samples correlate; white noise's do not.
    const auto out = render("PinkNoise", {}, 2000);
    // lag0 gathers the variance and lag1 the product of neighbouring samples. The mean is removed
    // first, since a constant offset would count as correlation.
    double lag0 = 0.0, lag1 = 0.0, mean = 0.0;
    for (float v : out) mean += v;
    mean /= static_cast<double>(out.size());
    for (std::size_t i = 1; i < out.size(); ++i) {
        lag0 += (out[i] - mean) * (out[i] - mean);
        lag1 += (out[i] - mean) * (out[i - 1] - mean);
    }
    // The ratio is the correlation at a distance of one sample: near 0 for white noise, and higher
    // the more the energy lies at low frequencies.
    EXPECT_GT(lag1 / lag0, 0.3);
}

// ---- LfNoise ----------------------------------------------------------------------

struct SegmentCase {
    // rate counts output values per second: the audio rate at ar, the number of calls per second
    // at kr.
    float freq, rate;
    std::int64_t frames;
};

// The length is rate / |freq| cut to a whole number, with |freq| no lower than 0.001 and the
// result no lower than 2. For example 48000 / 20000 = 2.4 gives 2. A quotient too large for the
// integer type gives its maximum, and a NaN or negative rate gives the minimum of 2.
TEST(LfNoise, SegmentLength) {
    const std::vector<SegmentCase> cases = {
        {48000.0f, 48000.0f, 2},  // q = 1: raised to 2
        {20000.0f, 48000.0f, 2},  // q = 2.4
        {16000.0f, 48000.0f, 3},
        {1000.0f, 48000.0f, 48},
        {-1000.0f, 48000.0f, 48},  // |freq|
        {1.0f, 750.0f, 750},       // kr, 64-frame calls at 48 kHz
        {0.0f, 100.0f, 99999},     // 100 / 0.001f rounds below 1e5 in f32
        {kNaN, 100.0f, 99999},     // NaN counts as 0.001 Hz
        {0.0005f, 100.0f, 99999},  // below the floor
        {7.0f, 100.0f, 14},        // 14.285..., truncated
        {1e-9f, 1e38f, std::numeric_limits<std::int64_t>::max()},
        {1000.0f, kNaN, 2},
        {1000.0f, -48000.0f, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(noise::LfNoise::segment_frames(c.freq, c.rate), c.frames) << c.freq << " @ " << c.rate;
}

TEST(LfNoise0, HoldsTheSecondDrawFirstAndChangesEverySegment) {
    auto ref = first_generator(77);
    // The start puts d1 in the level and d2 in the target. The first segment then moves the target
    // into the level and draws d3 as the next target, so d2 is heard first.
    const double d1 = ref.next_unit() * 2 - 1;
    const double d2 = ref.next_unit() * 2 - 1;
    const double d3 = ref.next_unit() * 2 - 1;
    const double d4 = ref.next_unit() * 2 - 1;
    (void)d1;                                             // the first draw is never output
    const auto out = render("LFNoise0", {{1000.0f}}, 2);  // 48-frame segments
    for (std::size_t i = 0; i < 48; ++i) ASSERT_EQ(out[i], static_cast<float>(d2)) << i;
    // This segment runs across the call boundary at frame 64, so the remaining length must be
    // carried over.
    for (std::size_t i = 48; i < 96; ++i) ASSERT_EQ(out[i], static_cast<float>(d3)) << i;
    for (std::size_t i = 96; i < 128; ++i) ASSERT_EQ(out[i], static_cast<float>(d4)) << i;
}

// 48000 / 48000 gives a length of 1, which is raised to 2, so the value changes at even frames
// only.
TEST(LfNoise0, AtTheOutputRateChangesEveryTwoFrames) {
    const auto out = render("LFNoise0", {{48000.0f}});
    for (std::size_t i = 0; i + 1 < 64; i += 2) {
        EXPECT_EQ(out[i], out[i + 1]) << i;
        // The last pair starts at frame 62 and has no following frame to compare with.
        if (i + 2 < 64) {
            EXPECT_NE(out[i + 1], out[i + 2]) << i;
        }
    }
}

TEST(LfNoise0, ZeroFrequencyHoldsForTheFloorSegment) {
    auto u = make("LFNoise0");
    Renderer r;
    // The low rate keeps the floor segment at 99999 frames; at 48 kHz it would last about 48
    // million.
    r.rate = 100.0f;
    // 99999 / 64 is 1562 in whole calls, and two more make 100096 frames, enough to include frame
    // 99999, where the next segment starts.
    const auto out = r.run(*u, {{0.0f}}, 99999 / 64 + 2);
    for (std::size_t i = 1; i < 99999; ++i) ASSERT_EQ(out[i], out[0]) << i;
    EXPECT_NE(out[99999], out[0]);
}

TEST(LfNoise0, FrequencyIsReadOnlyWhereASegmentStarts) {
    std::vector<float> freq(128, 1000.0f);                    // 48-frame segments
    for (std::size_t i = 1; i < 48; ++i) freq[i] = 48000.0f;  // ignored: mid-segment
    const auto a = render("LFNoise0", {freq}, 2);
    const auto b = render("LFNoise0", {{1000.0f}}, 2);
    EXPECT_TRUE(same_bits(a, b));
}

TEST(LfClipNoise, OutputsOnlyPlusOrMinusOne) {
    // 48000 / 5000 = 9.6 gives 9-frame segments, so the 3200 frames cover more than 350 draws.
    for (float v : render("LFClipNoise", {{5000.0f}}, 50)) ASSERT_TRUE(v == 1.0f || v == -1.0f);
}

TEST(LfNoise1, MovesInAStraightLineToTheHeldDraw) {
    auto ref = first_generator(77);
    const double d1 = ref.next_unit() * 2 - 1;
    const double d2 = ref.next_unit() * 2 - 1;
    const double d3 = ref.next_unit() * 2 - 1;
    const auto out = render("LFNoise1", {{1000.0f}}, 2);  // 48-frame segments
    // Unlike LFNoise0, the linear kind outputs the first draw, as the point its line starts from.
    EXPECT_EQ(out[0], static_cast<float>(d1));
    const double slope = (d2 - d1) / 48.0;
    // The tolerance allows for a level built by adding the slope frame after frame and then
    // narrowed to float.
    for (std::size_t i = 0; i < 48; ++i) ASSERT_NEAR(out[i], d1 + slope * static_cast<double>(i), 1e-6) << i;
    // A line arrives at its target on the first frame of the next segment, not on the last frame
    // of its own.
    EXPECT_NEAR(out[48], d2, 1e-6);
    EXPECT_NEAR(out[96], d3, 1e-6);
}

TEST(LfNoise1, AtKrTheSegmentCountsCalls) {
    // freq 1 at a 48 kHz audio rate with 64-frame calls: m = 750 calls.
    auto ref = first_generator(77);
    const double d1 = ref.next_unit() * 2 - 1;
    const double d2 = ref.next_unit() * 2 - 1;
    const auto out = render("LFNoise1", {{1.0f}}, 751, 77, true);
    // One value per call at control rate, so the 750-call segment ends at index 750, the last one.
    ASSERT_EQ(out.size(), 751u);
    EXPECT_EQ(out[0], static_cast<float>(d1));
    EXPECT_NEAR(out[375], (d1 + d2) / 2, 1e-6);
    EXPECT_NEAR(out[750], d2, 1e-6);
}

TEST(LfNoise2, ReachesTheMidpointOfTargetAndDrawEachSegment) {
    auto ref = first_generator(77);
    const double d1 = ref.next_unit() * 2 - 1;
    const double d2 = ref.next_unit() * 2 - 1;
    const double d3 = ref.next_unit() * 2 - 1;
    const double d4 = ref.next_unit() * 2 - 1;
    const auto out = render("LFNoise2", {{1000.0f}}, 3);  // 48-frame segments
    EXPECT_EQ(out[0], static_cast<float>(d1));
    // The first segment starts with d2 as target and draws d3, so it aims halfway between them;
    // the next one starts with d3 and draws d4.
    EXPECT_NEAR(out[48], (d2 + d3) / 2, 1e-6);
    EXPECT_NEAR(out[96], (d3 + d4) / 2, 1e-6);
    // The slope is continuous: second differences stay of the curvature's size.
    for (std::size_t i = 2; i < out.size(); ++i)
        ASSERT_LT(std::fabs((out[i] - out[i - 1]) - (out[i - 1] - out[i - 2])), 0.01) << i;
}

// The LFNoise family against a frame-by-frame model of it (one draw where a
// segment starts, the level stepping every frame), bit for bit: held and
// per-frame frequencies from fractions of a hertz up past the output rate,
// with 0, negative and NaN ones; calls of 64, 1 and odd sizes, so segments
// end in every position of a call and run across calls.
TEST(LfNoise, MatchesTheFrameModelBitForBit) {
    // A plain model that decides every frame on its own whether a segment starts. It must repeat
    // the arithmetic in the same order and precision, because the results are compared bit for
    // bit.
    struct Model {
        rng::NoiseRng rng;
        int mode;  // 0 step, 1 clipped step, 2 linear, 3 quadratic
        // Frames left in the current segment after the one just output; 0 makes the next frame
        // start a segment.
        std::int64_t remaining = 0;
        double level = 0, slope = 0, curvature = 0, target = 0;
        bool started = false;
        // The clipped kind takes a bit where the others take a unit value, so the two advance the
        // generator through different calls.
        double draw() { return mode == 1 ? (rng.next_bit() ? 1.0 : -1.0) : rng.next_unit() * 2.0 - 1.0; }
        float frame(float freq, float rate) {
            if (remaining <= 0) {
                const std::int64_t m = noise::LfNoise::segment_frames(freq, rate);
                const auto md = static_cast<double>(m);
                const double o = draw();
                // The current frame is already the first of the m. With m = 48, 47 more follow and
                // count this down to 0.
                remaining = m - 1;
                float y = 0;
                if (mode <= 1) {
                    // The step kinds output the previous target and keep the new draw for the next
                    // segment.
                    level = target;
                    y = static_cast<float>(level);
                    target = o;
                } else if (mode == 2) {
                    // Aims from the level actually reached, not from the last target, so the
                    // rounding of one line does not add to the next.
                    slope = (target - level) / md;
                    y = static_cast<float>(level);
                    target = o;
                    level += slope;
                } else {
                    // The slope grows by the curvature c before each addition to the level, so m
                    // frames move the level by slope * m + c * m * (m + 1) / 2. This solves for
                    // the c that ends on the midpoint of target and o. For m = 2 the move is 2 *
                    // slope + 3 * c, and the divisor is (4 + 2) / 2 = 3.
                    curvature = ((target + o) * 0.5 - level - slope * md) * 2.0 / (md * md + md);
                    // The level is output before it moves, so a segment begins exactly where the
                    // last one ended.
                    y = static_cast<float>(level);
                    slope += curvature;
                    target = o;
                    level += slope;
                }
                return y;
            }
            --remaining;
            const auto y = static_cast<float>(level);
            // The slope must change before the level, as in the starting frame; the m * (m + 1) /
            // 2 in the curvature counts on it.
            if (mode == 3) slope += curvature;
            if (mode >= 2) level += slope;
            return y;
        }
    };
    const char* names[] = {"LFNoise0", "LFClipNoise", "LFNoise1", "LFNoise2"};
    const float odd[] = {0.0f, -700.0f, kNaN, 1e30f, 0.0005f};
    const std::size_t calls[] = {64, 1, 37, 64, 13, 64, 2, 63, 64, 64, 5, 64};
    for (int mode = 0; mode < 4; ++mode) {
        for (const bool per_frame : {false, true}) {
            for (const float scale : {30000.0f, 300.0f}) {
                SCOPED_TRACE(testing::Message() << names[mode] << (per_frame ? " per frame" : " held") << " " << scale);
                auto u = make(names[mode], 77);
                Model ref{first_generator(77), mode};
                // A fixed seed for each mode and input form makes a failing run repeatable.
                std::mt19937 gen(static_cast<unsigned>(mode * 10 + per_frame));
                std::uniform_real_distribution<float> unit(0.0f, 1.0f);
                for (std::size_t c = 0; c < std::size(calls); ++c) {
                    const std::size_t n = calls[c];
                    std::vector<float> freq(per_frame ? n : 1);
                    for (float& f : freq) {
                        const float v = unit(gen);
                        // Squaring favours low frequencies and so long segments. With a scale of
                        // 30000, v = 0.5 gives 7500 Hz and segments of 6 frames.
                        f = v < 0.02f ? odd[gen() % std::size(odd)] : scale * v * v;
                    }
                    std::vector<float> out(n);
                    const InputSlice in[] = {freq};
                    u->process(tw_test::process_ctx(kSr, n, kSr), in, out);
                    // The start takes its two draws at the first call, level before target; the
                    // first segment then makes a third draw of its own.
                    if (!ref.started) {
                        ref.level = ref.draw();
                        ref.target = ref.draw();
                        ref.started = true;
                    }
                    for (std::size_t i = 0; i < n; ++i) {
                        // A held frequency has a single element, so index 0 serves the whole call.
                        const float want = ref.frame(freq[per_frame ? i : 0], kSr);
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(want))
                            << "call " << c << " frame " << i;
                    }
                }
            }
        }
    }
}

TEST(LfNoise, FirstCallWithNoFramesStillDrawsTheStart) {
    auto a = make("LFNoise1");
    auto b = make("LFNoise1");
    Renderer r;
    // The two start draws must happen once over this call and the next. If they were made again, a
    // would run two draws ahead of b.
    r.run(*a, {{1000.0f}}, 1, 0);  // an empty call
    EXPECT_TRUE(same_bits(r.run(*a, {{1000.0f}}, 2), r.run(*b, {{1000.0f}}, 2)));
}

// ---- Dust -------------------------------------------------------------------------

TEST(Dust, ZeroOrNegativeOrNaNDensityIsSilentButAdvancesTheGenerator) {
    for (float density : {0.0f, -100.0f, kNaN}) {
        auto u = make("Dust");
        Renderer r;
        for (float v : r.run(*u, {{density}}, 1)) ASSERT_EQ(v, 0.0f);
        // Then at p = 1 every frame fires with height u: the draws 65 onwards.
        auto ref = first_generator(77);
        // Skips the 64 draws that the silent frames used up, one per frame.
        for (int i = 0; i < 64; ++i) ref.next_unit();
        // A density equal to the rate gives p = 1, where the impulse height u / p is the draw
        // itself.
        for (float v : r.run(*u, {{kSr}}, 1)) ASSERT_EQ(v, static_cast<float>(ref.next_unit())) << density;
    }
}

TEST(Dust2, AtOrAboveTheRateEveryFrameIsAnImpulse) {
    auto ref = first_generator(77);
    // Density 2 * kSr over a rate of kSr. p is not limited to 1, so u / p stays below 0.5 and the
    // impulses here lie between -1 and 0.
    const double p = 2.0;
    for (float v : render("Dust2", {{2 * kSr}}))
        ASSERT_EQ(v, static_cast<float>(2.0 * ref.next_unit() / p - 1.0));
}

TEST(Dust, DensityIsTheMeanImpulsesPerSecond) {
    const auto out = render("Dust", {{1000.0f}}, 7500);  // 10 s
    std::size_t n = 0;
    for (float v : out) {
        ASSERT_GE(v, 0.0f);
        ASSERT_LT(v, 1.0f);
        // Adds 1 for each frame with an impulse.
        n += v > 0.0f;
    }
    // 480000 frames at p = 1 / 48 give 10000 impulses on average, with a standard deviation of
    // about 99.
    EXPECT_NEAR(static_cast<double>(n), 10000.0, 400.0);  // 4 standard deviations
}

// ---- Crackle ----------------------------------------------------------------------

TEST(Crackle, FirstFramesAtChaos1_5) {
    const auto out = render("Crackle", {{1.5f}});
    EXPECT_NEAR(out[0], 0.4f, 1e-7);
    EXPECT_NEAR(out[1], 0.25f, 1e-7);
    // The values fit |chaos * y1 - y2 - 0.05|, where y1 and y2 are the last two outputs: |1.5 *
    // 0.25 - 0.4 - 0.05| = 0.075. The inner value is negative here, so this frame also checks the
    // absolute value.
    EXPECT_NEAR(out[2], 0.075f, 1e-7);
}

TEST(Crackle, NaNChaosPoisonsTheStateForGood) {
    auto u = make("Crackle");
    Renderer r;
    // One frame is enough: the output feeds back into the state, so the NaN stays after the chaos
    // input returns to 1.5.
    r.run(*u, {{kNaN}}, 1, 1);
    for (float v : r.run(*u, {{1.5f}}, 1)) ASSERT_TRUE(std::isnan(v));
}

// ---- Rand, SampleRate -------------------------------------------------------------
// Their rows belong to the trigger family's table; built here directly.

std::unique_ptr<UGen> make_rand() {
    // The seed given here has no effect on Rand, which is seeded from scalar::SEED.
    BuildCtx b{0, kSr};
    return scalar::Rand::build(UGenConfig{}, b);
}

TEST(Rand, DrawsFromTheProcessCounterNotTheSynthSeed) {
    BuildCtx b{1234, kSr};
    // Read just before the build; the checks below hold only if nothing else constructs a Rand in
    // between.
    const std::uint64_t v = scalar::SEED.load();
    auto u = scalar::Rand::build(UGenConfig{}, b);
    EXPECT_EQ(b.seed, 1234u);
    EXPECT_EQ(scalar::SEED.load(), v + rng::kGoldenGamma);

    // The counter is advanced first and then mixed. Setting the lowest bit keeps the generator's
    // state from being 0.
    rng::NoiseRng ref(rng::splitmix_finalise(v + rng::kGoldenGamma) | 1u);
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(ref.next_u64()));
    // The low 32 bits, read as signed, scale to -1 to 1 and then to 0 to 1; low = 0 gives g = 0.5.
    const float g = static_cast<float>(low) * 0x1p-31f * 0.5f + 0.5f;
    Renderer r;
    const auto out = r.run(*u, {{2.0f}, {10.0f}}, 1);
    // Every frame of the call has the same value, lo + (hi - lo) * g with lo = 2 and hi = 10. For
    // g = 0.5 that is 6.
    for (float x : out) EXPECT_EQ(x, 8.0f * g + 2.0f);
}

TEST(Rand, ValueLiesBetweenLoAndHiInEitherOrder) {
    for (int i = 0; i < 200; ++i) {
        Renderer r;
        auto a = make_rand();
        const float x = r.run(*a, {{5.0f}, {-3.0f}}, 1, 1)[0];
        ASSERT_LE(x, 5.0f);
        ASSERT_GE(x, -3.0f);
        auto b = make_rand();
        // Equal bounds make the span 0, so the draw drops out and the result is exact.
        EXPECT_EQ(r.run(*b, {{4.5f}, {4.5f}}, 1, 1)[0], 4.5f);
    }
    auto c = make_rand();
    Renderer r;
    EXPECT_TRUE(std::isnan(r.run(*c, {{kNaN}, {1.0f}}, 1, 1)[0]));
}

TEST(Rand, SuccessiveConstructionsDiffer) {
    Renderer r;
    auto a = make_rand();
    auto b = make_rand();
    EXPECT_NE(r.run(*a, {{0.0f}, {1.0f}}, 1, 1)[0], r.run(*b, {{0.0f}, {1.0f}}, 1, 1)[0]);
}

TEST(Rand, ZeroFrameCallStillDraws) {
    // Every call draws, even an empty one: the value of the next call moves on.
    auto a = make_rand();
    // The build has already advanced the counter, so one step is taken off to get its value from
    // before.
    const std::uint64_t v = scalar::SEED.load() - rng::kGoldenGamma;
    rng::NoiseRng ref(rng::splitmix_finalise(v + rng::kGoldenGamma) | 1u);
    // Stands for the draw made by the empty call.
    ref.next_u64();
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(ref.next_u64()));
    const float g = static_cast<float>(low) * 0x1p-31f * 0.5f + 0.5f;
    Renderer r;
    r.run(*a, {{0.0f}, {1.0f}}, 1, 0);
    // With bounds 0 and 1 the output is g itself.
    EXPECT_EQ(r.run(*a, {{0.0f}, {1.0f}}, 1, 1)[0], g);
}

TEST(SampleRate, IsTheAudioRateAlsoAtKr) {
    BuildCtx b;
    auto u = scalar::SampleRate::build(UGenConfig{}, b);
    Renderer r;
    for (float v : r.run(*u, {}, 1)) EXPECT_EQ(v, kSr);
    // The control rate here would be 750, but the output must still be the audio rate.
    const auto kr = r.run(*u, {}, 3, 64, true);
    EXPECT_EQ(kr, std::vector<float>(3, kSr));
}

TEST(SampleRate, ConstructorsLeaveTheSynthSeedAlone) {
    BuildCtx b{5, kSr};
    scalar::SampleRate::build(UGenConfig{}, b);
    scalar::Rand::build(UGenConfig{}, b);
    EXPECT_EQ(b.seed, 5u);
}

// The generators with a batch function against their own calls, bit for
// bit: every lane its own seed; Dust's density and Crackle's chaos held or
// per frame (the mix changing from call to call), random and now and then
// 0, negative, NaN or huge; batches of 1 to 16 lanes. Before the batch calls
// each instance renders a few frames of its own, a different count per
// lane, so pink noise's frame counters differ across lanes (and, in the
// second round, agree).
TEST(Noise, BatchMatchesSingleCallsBitForBit) {
    const float odd[] = {0.0f, -300.0f, kNaN, 1e30f, 48000.0f};
    for (const std::string_view name :
         {"PinkNoise", "BrownNoise", "GrayNoise", "ClipNoise", "Dust", "Dust2", "Crackle"}) {
        // For the kinds without inputs the arity is 0, so make_inputs returns an empty list and
        // the odd values go unused.
        const std::size_t arity = registry::lookup(name)->arity.n;
        for (const std::size_t count : {1u, 2u, 8u, 9u, 16u}) {
            for (const bool same_start : {false, true}) {
                SCOPED_TRACE(testing::Message() << name << " x" << count << (same_start ? " aligned" : ""));
                const auto make_inputs = [&](std::size_t c, std::size_t k, std::size_t n) {
                    // The seed depends only on call, lane and batch size, so asking again for the
                    // same call and lane gives the same inputs.
                    std::mt19937 gen(static_cast<unsigned>(3 + 101 * c + 13 * k + count));
                    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
                    std::vector<std::vector<float>> in(arity);
                    for (std::size_t j = 0; j < arity; ++j) {
                        // Every lane holds its input in every fourth call.
                        in[j].resize((k + c) % 3 != 0 && c % 4 != 1 ? n : 1);
                        for (float& v : in[j]) {
                            const float u = unit(gen);
                            v = u < 0.01f ? odd[gen() % std::size(odd)]
                                : name == "Crackle" ? 2.1f * u
                                                    : 20000.0f * u;
                        }
                    }
                    return in;
                };
                // A brown walk that starts near its edges folds early.
                const auto prepare = [&](std::size_t k, UGen& u) {
                    // With different starts, lanes 0, 1 and 2 render 1, 4 and 7 frames first;
                    // otherwise each renders 5.
                    const std::size_t warm = same_start ? 5 : 3 * k + 1;
                    // These inputs depend on the lane alone, so two instances prepared for the
                    // same lane reach the same state.
                    const auto in = make_inputs(99, k, warm);
                    std::vector<InputSlice> slices(in.begin(), in.end());
                    std::vector<float> out(warm);
                    u.process(tw_test::process_ctx(kSr, warm, kSr), slices, out);
                };
                const auto run =
                    tw_test::check_batch(name, count, tw_test::batch_call_sizes(), make_inputs, kSr, false, prepare);
                // These batch functions must accept every call, whatever the mix of held and
                // per-frame inputs.
                EXPECT_EQ(run.refused, 0u);
            }
        }
    }
}

// The LFNoise kinds through their batch function, which takes only calls in
// which no lane starts a segment: slow and fast segments mixed, so some
// calls go to the lanes and the rest to the instances, with the state
// carried between the two.
TEST(Noise, LfNoiseBatchMatchesSingleCallsBitForBit) {
    for (const std::string_view name : {"LFNoise0", "LFNoise1", "LFNoise2", "LFClipNoise"}) {
        for (const std::size_t count : {1u, 5u, 16u}) {
            SCOPED_TRACE(testing::Message() << name << " x" << count);
            const auto make_inputs = [&](std::size_t c, std::size_t k, std::size_t n) {
                // Segments of 4800 frames and more, and in a few lanes now
                // and then of 24.
                const float freq = (k == 1 && c % 4 == 3) ? 2000.0f : 10.0f / static_cast<float>(1 + k % 3);
                // The value is the same throughout the call; only its form changes, between one
                // element and one per frame, alternating over lanes and calls.
                return std::vector<std::vector<float>>{std::vector<float>((k + c) % 2 ? n : 1, freq)};
            };
            std::vector<std::size_t> calls;
            // Each round has 192 frames and the whole run 7680, so the 4800-frame segment of lane
            // 0 ends partway and the state must pass from the batch to the instances and back.
            for (int r = 0; r < 40; ++r) calls.insert(calls.end(), {64, 1, 37, 64, 26});
            const auto run = tw_test::check_batch(name, count, calls, make_inputs);
            EXPECT_GT(run.taken, run.refused);
            // The first call starts a segment in every lane, so at least that one is left to the
            // instances.
            EXPECT_GT(run.refused, 0u);
        }
    }
}

// Pink noise's frame counter wraps at 2^32 inside a batch call as in a single
// one (its 32 trailing zeros select row 0).
TEST(Noise, PinkBatchAcrossTheCounterWrap) {
    const auto* d = registry::lookup("PinkNoise");
    std::vector<std::unique_ptr<UGen>> batched, single;
    std::vector<UGen*> ptrs;
    for (std::uint64_t k = 0; k < 5; ++k) {
        // Even lanes start 16 frames before the wrap and odd lanes 23, so within the first call
        // the lanes wrap at different frames.
        const std::uint32_t counter = 0xFFFFFFF0u - static_cast<std::uint32_t>(k & 1u) * 7u;
        batched.push_back(std::make_unique<noise::PinkNoise>(900 + k, counter));
        single.push_back(std::make_unique<noise::PinkNoise>(900 + k, counter));
        // Plain pointers for the batch function; batched keeps ownership and must outlive them.
        ptrs.push_back(batched.back().get());
    }
    for (int call = 0; call < 3; ++call) {
        std::vector<std::vector<float>> got(5, std::vector<float>(64)), want = got;
        std::vector<Output> outs(got.begin(), got.end());
        // PinkNoise has no inputs, so each lane passes an empty set.
        std::vector<Inputs> inputs(5);
        const ProcessCtx ctx = tw_test::process_ctx(kSr, 64, kSr);
        ASSERT_TRUE(d->batch(ptrs.data(), inputs.data(), outs.data(), 5, ctx));
        for (std::size_t k = 0; k < 5; ++k) single[k]->process(ctx, {}, want[k]);
        for (std::size_t k = 0; k < 5; ++k) ASSERT_TRUE(same_bits(got[k], want[k])) << "call " << call << " lane " << k;
    }
    // The batch must write the counter back to the instance. The sum wraps in 32 bits: 16 frames
    // reach 0 and the other 176 of the 192 follow.
    EXPECT_EQ(static_cast<noise::PinkNoise*>(ptrs[0])->counter(), 0xFFFFFFF0u + 3 * 64);
}

}  // namespace
