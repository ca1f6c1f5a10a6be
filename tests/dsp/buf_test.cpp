/*
 * Builds the buffer-reading UGens by name through the registry, renders them over a small pool of
 * buffers and compares the output with values worked out by hand, mostly to exact equality. Rig
 * carries the pool and sample rate and turns plain vectors into the input slices and context that
 * process takes. A UGen keeps its phase from one Rig::run to the next, so many tests swap a pool
 * slot between two runs on the same object and read from the second output whether the phase
 * moved. Tests that need a phase of zero build a fresh UGen instead.
 */
#include "src/dsp/buf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "core/aligned_blocks.hpp"
#include "src/dsp/buffer.hpp"
#include "src/dsp/buses.hpp"
#include "src/dsp/registry.hpp"
#include "src/dsp/wavetable.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;
namespace registry = tarnweave::dsp::registry;
using tarnweave::dsp::wavetable::signal_to_wavetable;

// The test frequencies are fractions of this rate, such as kSr / 8 = 6000, so the step per frame
// (6000 / 48000 = 0.125 cycle) is exact in binary and outputs can be compared with EXPECT_EQ.
constexpr float kSr = 48000.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kPi = 3.141592653589793;

// Builds a UGen the way a synth does: through its registry entry.
std::unique_ptr<UGen> make(std::string_view name) {
    auto u = tw_test::build_pure(name, BuildCtx{1234, kSr});
    // ADD_FAILURE records the failure and carries on, because gtest's fatal assertions work only
    // in functions returning void; the caller then receives null.
    if (!u) ADD_FAILURE() << "no constructor for " << name;
    return u;
}

// A mono buffer.
BufferRef mono(std::vector<float> v, double sample_rate = kSr) {
    // The size is taken before the move: arguments are evaluated in no fixed order, so v.size()
    // inside the call could see an emptied vector.
    const std::size_t n = v.size();
    return Buffer::make(std::move(v), 1, n, sample_rate);
}

// A buffer whose frame f holds f + 1 (so frame 0 is not mistaken for silence).
BufferRef ramp(std::size_t frames) {
    std::vector<float> v(frames);
    for (std::size_t f = 0; f < frames; ++f) v[f] = static_cast<float>(f + 1);
    return mono(std::move(v));
}

// A periodic wavetable of one cycle of sin, `points` points, normalized to a
// peak of 1: the content a sine fill with the normalize, wavetable and clear
// flags leaves in a buffer of 2·points samples.
std::vector<float> sine_points(std::size_t points) {
    // Needs a nonzero peak for the division below. The sizes used here (16, 32, 64, 512) are
    // multiples of four, so a point falls on the crest at a quarter of the cycle.
    std::vector<float> s(points);
    float peak = 0.0f;
    for (std::size_t i = 0; i < points; ++i) {
        const double w = 6.283185307179586 / static_cast<double>(points);
        s[i] = static_cast<float>(std::sin(static_cast<double>(i) * w));
        peak = std::max(peak, std::fabs(s[i]));
    }
    const float scale = 1.0f / peak;
    for (float& x : s) x *= scale;
    return s;
}

// With periodic set, the last point interpolates towards the first, which the oscillators need to
// wrap; the Shaper tests pass false so that the last point is the end of the curve.
BufferRef table(const std::vector<float>& points, bool periodic = true) {
    return mono(signal_to_wavetable(points, periodic));
}

// Renders calls of `frames` frames at ar (one value per call at kr/ir) over a
// buffer pool. Each input is one value (held) or a per-frame sequence over
// all calls.
struct Rig {
    Buses buses = [] {
        Buses b;
        b.audio = tarnweave::AlignedBlocks(1);
        return b;
    }();
    // Four empty slots. A test therefore has two kinds of missing buffer: an unfilled slot (0 to
    // 3) and a number from 4 up, which lies beyond the pool.
    std::vector<BufferRef> pool = std::vector<BufferRef>(4);
    float sample_rate = kSr;

    // Nothing resets u, so a second run on the same UGen continues where the first stopped. Inputs
    // are in the UGen's own order; for PlayBuf that is buffer number, channel, rate, loop. The
    // result joins the blocks of all calls: calls × frames values at ar, one per call at kr.
    std::vector<float> run(UGen& u, const std::vector<std::vector<float>>& inputs, std::size_t calls = 1,
                           std::size_t frames = 64, bool control = false) {
        std::vector<float> out;
        const std::size_t n = control ? 1 : frames;
        for (std::size_t c = 0; c < calls; ++c) {
            std::vector<InputSlice> slices;
            for (const auto& in : inputs) {
                if (in.size() == 1) {
                    // Slices point into the caller's vectors without copying, so inputs has to
                    // outlive the process call, which it does as an argument of run.
                    slices.emplace_back(in.data(), 1);
                } else {
                    EXPECT_GE(in.size(), calls * frames) << "an input must cover every call";
                    // The EXPECT above does not stop the function, so this return keeps the slice
                    // below from reaching past the end of a short input. What was rendered so far
                    // is returned.
                    if (in.size() < (c + 1) * frames) return out;
                    slices.emplace_back(in.data() + c * frames, frames);
                }
            }
            ProcessCtx ctx;
            ctx.buses = &buses;
            ctx.buffers = pool.data();
            ctx.buffer_count = pool.size();
            ctx.frames = frames;
            ctx.sample_rate = sample_rate;
            // At kr one value stands for a whole block, so 64 frames at 48000 give a rate of 750,
            // while ctx.sample_rate stays at 48000.
            ctx.rate = control ? sample_rate / static_cast<float>(frames) : sample_rate;
            // The filler is a value no test expects, so a frame that process leaves unwritten
            // shows up as a mismatch rather than passing for silence.
            std::vector<float> block(n, -999.0f);
            u.process(ctx, slices, block);
            out.insert(out.end(), block.begin(), block.end());
        }
        return out;
    }
};

// Copies the half-open range from up to from + count, which must lie inside v. The casts are there
// because iterator offsets are signed.
std::vector<float> slice(const std::vector<float>& v, std::size_t from, std::size_t count) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from),
            v.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

void expect_no_nan(const std::vector<float>& v, std::string_view what) {
    // ASSERT_FALSE leaves only this helper at the first NaN; the calling test goes on. Infinities
    // pass.
    for (std::size_t i = 0; i < v.size(); ++i) ASSERT_FALSE(std::isnan(v[i])) << what << " frame " << i;
}

// ---- registry ----------------------------------------------------------------------

TEST(BufFamily, EveryEntryBuildsAndRendersWithoutAllocating) {
    Rig rig;
    rig.pool[0] = table(sine_points(64));
    for (const registry::Family& fam : registry::families()) {
        if (fam.name != "buf") continue;
        for (const UGenDescriptor& d : fam.ugens) {
            auto u = make(d.name);
            ASSERT_NE(u, nullptr) << d.name;
            std::vector<InputSlice> slices;
            // Sized once and afterwards only written in place, so the addresses handed to the
            // slices stay valid.
            std::vector<float> values(d.inputs.size());
            for (std::size_t i = 0; i < d.inputs.size(); ++i) values[i] = d.inputs[i].default_value;
            for (const float& v : values) slices.emplace_back(&v, 1);
            ProcessCtx ctx;
            ctx.buses = &rig.buses;
            ctx.buffers = rig.pool.data();
            ctx.buffer_count = rig.pool.size();
            ctx.frames = 64;
            ctx.sample_rate = kSr;
            ctx.rate = kSr;
            // The output is a plain array and the slices and context are set up beforehand, so
            // that the measured lambda does nothing but call process. Rig::run would not do here,
            // as it allocates vectors for each call.
            float out[64];
            const auto used = tw_test::usage_during([&] {
                for (int k = 0; k < 4; ++k) u->process(ctx, slices, out);
            });
            EXPECT_EQ(used.allocs, 0) << d.name;
            EXPECT_EQ(used.locks, 0) << d.name;
            EXPECT_EQ(u->done(), 0) << d.name;
            EXPECT_FALSE(u->is_done()) << d.name;
        }
    }
}

// ---- PlayBuf --------------------------------------------------------------------------

TEST(PlayBuf, PlaysOnceThenStaysSilent) {
    Rig rig;
    rig.pool[0] = ramp(100);
    auto u = make("PlayBuf");
    // Four calls make 256 frames. The 100-frame buffer runs out in the second call, at its frame
    // 36 (64 + 36 = 100), so the test also covers the phase carrying over between calls and an end
    // inside a block.
    const auto out = rig.run(*u, {{0}, {0}, {1}, {0}}, 4);
    for (std::size_t k = 0; k < 100; ++k) ASSERT_EQ(out[k], static_cast<float>(k + 1)) << k;
    for (std::size_t k = 100; k < out.size(); ++k) ASSERT_EQ(out[k], 0.0f) << k;
}

TEST(PlayBuf, LoopWrapsAndInterpolatesAcrossTheSeam) {
    Rig rig;
    rig.pool[0] = ramp(100);
    auto u = make("PlayBuf");
    const auto out = rig.run(*u, {{0}, {0}, {1}, {1}}, 4);
    // Over 256 frames the seam is crossed twice, at output frames 100 and 200, both in the middle
    // of a block.
    for (std::size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], static_cast<float>(k % 100 + 1)) << k;

    // At rate 0.5 the half step after the last frame blends it with frame 0.
    rig.pool[1] = mono({2.0f, 4.0f, 6.0f, 8.0f});
    auto h = make("PlayBuf");
    // The phase goes 0, 0.5, 1 and so on. At frame 7 it is 3.5, between the last 8 and the first
    // 2, which gives 5; at frame 8 it reaches 4 and wraps to 0.
    const auto half = rig.run(*h, {{1}, {0}, {0.5f}, {1}}, 1, 12);
    EXPECT_EQ(half, (std::vector<float>{2, 3, 4, 5, 6, 7, 8, 5, 2, 3, 4, 5}));

    // Without looping the half step after the last frame holds it.
    auto n = make("PlayBuf");
    const auto held = rig.run(*n, {{1}, {0}, {0.5f}, {0}}, 1, 10);
    EXPECT_EQ(held, (std::vector<float>{2, 3, 4, 5, 6, 7, 8, 8, 0, 0}));
}

TEST(PlayBuf, NegativeRate) {
    Rig rig;
    rig.pool[0] = ramp(100);
    auto once = make("PlayBuf");
    // Frame 0 is read before the phase moves. The step then takes it to -1, before the start:
    // without looping that ends playback, with looping it wraps to frame 99, which holds 100.
    EXPECT_EQ(rig.run(*once, {{0}, {0}, {-1}, {0}}, 1, 4), (std::vector<float>{1, 0, 0, 0}));
    auto looped = make("PlayBuf");
    EXPECT_EQ(rig.run(*looped, {{0}, {0}, {-1}, {1}}, 1, 4), (std::vector<float>{1, 100, 99, 98}));
}

TEST(PlayBuf, FinishedRestartsWhenLoopTurnsOn) {
    Rig rig;
    rig.pool[0] = mono({10, 20, 30, 40});
    auto u = make("PlayBuf");
    EXPECT_EQ(rig.run(*u, {{0}, {0}, {1}, {0}}, 1, 6), (std::vector<float>{10, 20, 30, 40, 0, 0}));
    // The phase stopped at 4 = 0 modulo the frames.
    EXPECT_EQ(rig.run(*u, {{0}, {0}, {1}, {1}}, 1, 5), (std::vector<float>{10, 20, 30, 40, 10}));
    // A NaN loop value counts as on.
    auto v = make("PlayBuf");
    EXPECT_EQ(rig.run(*v, {{0}, {0}, {1}, {kNaN}}, 1, 5), (std::vector<float>{10, 20, 30, 40, 10}));
}

TEST(PlayBuf, ChannelSelection) {
    Rig rig;
    // Samples are interleaved by frame: channel 0 is 1, 2, 3 and channel 1 is -1, -2, -3.
    rig.pool[0] = Buffer::make({1, -1, 2, -2, 3, -3}, 2, 3, kSr);
    struct Case {
        float chan;
        std::vector<float> expected;
    };
    // The two ends differ: a channel past the last one is silent, while a negative or NaN channel
    // reads channel 0. The trailing 0 in the audible cases is the frame after the end.
    const std::vector<Case> cases = {
        {0, {1, 2, 3, 0}}, {1, {-1, -2, -3, 0}}, {2, {0, 0, 0, 0}}, {-5, {1, 2, 3, 0}}, {kNaN, {1, 2, 3, 0}},
    };
    for (const Case& c : cases) {
        auto u = make("PlayBuf");
        EXPECT_EQ(rig.run(*u, {{0}, {c.chan}, {1}, {0}}, 1, 4), c.expected) << "chan " << c.chan;
    }
}

TEST(PlayBuf, MissingBufferKeepsThePhase) {
    Rig rig;
    rig.pool[0] = ramp(100);
    auto u = make("PlayBuf");
    EXPECT_EQ(rig.run(*u, {{9}, {0}, {1}, {0}}, 1, 4), std::vector<float>(4, 0.0f));  // beyond the pool
    EXPECT_EQ(rig.run(*u, {{2}, {0}, {1}, {0}}, 1, 4), std::vector<float>(4, 0.0f));  // empty slot
    // Eight frames have been rendered at rate 1 by now, yet the first value is that of frame 0:
    // time spent without a buffer does not advance the phase.
    EXPECT_EQ(rig.run(*u, {{0}, {0}, {1}, {0}}, 1, 3), (std::vector<float>{1, 2, 3}));
    // bufnum -1 and NaN read buffer 0.
    for (float bufnum : {-1.0f, kNaN}) {
        auto w = make("PlayBuf");
        EXPECT_EQ(rig.run(*w, {{bufnum}, {0}, {1}, {0}}, 1, 3), (std::vector<float>{1, 2, 3})) << bufnum;
    }
}

TEST(PlayBuf, ReplacedByShorterBufferFinishesOrWraps) {
    Rig rig;
    rig.pool[0] = ramp(100);
    auto stop = make("PlayBuf");
    auto wrap = make("PlayBuf");
    // These two outputs are not checked; the runs only bring both phases to 10 before the buffer
    // is replaced.
    rig.run(*stop, {{0}, {0}, {1}, {0}}, 1, 10);
    rig.run(*wrap, {{0}, {0}, {1}, {1}}, 1, 10);
    rig.pool[0] = ramp(4);  // phase 10 is past the new end
    EXPECT_EQ(rig.run(*stop, {{0}, {0}, {1}, {0}}, 1, 3), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(rig.run(*wrap, {{0}, {0}, {1}, {1}}, 1, 3), (std::vector<float>{3, 4, 1}));  // 10 mod 4 = 2
}

TEST(PlayBuf, PerFrameRateAndBadRates) {
    Rig rig;
    rig.pool[0] = ramp(100);
    auto u = make("PlayBuf");
    // The rate of a frame moves the phase for the next one. Rates 2, 0, 0.5, 1 put the phase at 0,
    // 2, 2, 2.5, 3.5, and each read is one more than the phase.
    EXPECT_EQ(rig.run(*u, {{0}, {0}, {2, 0, 0.5f, 1, 1}, {0}}, 1, 5),
              (std::vector<float>{1, 3, 3, 3.5f, 4.5f}));
    // A non-finite rate holds the phase rather than losing it.
    for (float bad : {kNaN, kInf, -kInf}) {
        auto w = make("PlayBuf");
        // Phases are 0, 1, 1, 2: the bad rate on frame 1 adds nothing, and playback moves on with
        // the next good rate.
        const auto out = rig.run(*w, {{0}, {0}, {1, bad, 1, 1}, {1}}, 1, 4);
        EXPECT_EQ(out, (std::vector<float>{1, 2, 2, 3})) << bad;
    }
}

// ---- BufRd ----------------------------------------------------------------------------

TEST(BufRd, PositionsWrapOrClamp) {
    Rig rig;
    rig.pool[0] = ramp(100);  // frame f holds f + 1
    struct Case {
        float phase;
        float loop;
        float expected;
    };
    // Looping takes the position modulo 100, so -10 reads frame 90, which holds 91, and 99.5
    // blends 100 with 1 into 50.5. Otherwise the position is clamped to frames 0 to 99. The case
    // -1e-20 matters because adding 100 to it rounds to exactly 100, one past the last frame, and
    // the expected read is frame 0. NaN reads frame 0 in both modes, and infinity does so when
    // looping.
    const std::vector<Case> cases = {
        {0, 0, 1},     {42, 0, 43},     {25.5f, 0, 26.5f},    {150, 0, 100},   {150, 1, 51},
        {-10, 1, 91},  {-10, 0, 1},     {99, 0, 100},         {99.5f, 0, 100}, {99.5f, 1, 50.5f},
        {100, 1, 1},   {-1e-20f, 1, 1}, {kNaN, 0, 1},         {kNaN, 1, 1},    {kInf, 0, 100},
        {-kInf, 0, 1}, {kInf, 1, 1},    {250.25f, 1, 51.25f}, {1e30f, 0, 100}, {-0.5f, 1, 50.5f},
    };
    for (const Case& c : cases) {
        auto u = make("BufRd");
        const auto out = rig.run(*u, {{0}, {0}, {c.phase}, {c.loop}}, 1, 1);
        EXPECT_EQ(out[0], c.expected) << "phase " << c.phase << " loop " << c.loop;
    }
}

TEST(BufRd, PerFramePhaseChannelsAndMissingBuffers) {
    Rig rig;
    rig.pool[0] = Buffer::make({1, -1, 2, -2, 3, -3}, 2, 3, kSr);
    rig.pool[1] = Buffer::make({}, 1, 0, kSr);
    auto u = make("BufRd");
    // Channel 1 holds -1, -2, -3. Position 0.5 gives the mean -1.5, and 7 is clamped to the last
    // frame.
    EXPECT_EQ(rig.run(*u, {{0}, {1}, {0, 0.5f, 1, 2, 7}, {0}}, 1, 5),
              (std::vector<float>{-1, -1.5f, -2, -3, -3}));
    EXPECT_EQ(rig.run(*u, {{0}, {2}, {1}, {0}}, 1, 3), std::vector<float>(3, 0.0f));  // channel beyond
    EXPECT_EQ(rig.run(*u, {{1}, {0}, {0}, {0}}, 1, 3), std::vector<float>(3, 0.0f));  // no frames
    EXPECT_EQ(rig.run(*u, {{1}, {0}, {0}, {1}}, 1, 3), std::vector<float>(3, 0.0f));  // no frames, looping
    EXPECT_EQ(rig.run(*u, {{3}, {0}, {0}, {0}}, 1, 3), std::vector<float>(3, 0.0f));  // empty slot
    EXPECT_EQ(rig.run(*u, {{1e30f}, {0}, {0}, {0}}, 1, 3), std::vector<float>(3, 0.0f));  // beyond the pool
    EXPECT_EQ(rig.run(*u, {{-1}, {0}, {2}, {0}}, 1, 1), (std::vector<float>{3}));         // -1 is buffer 0
}

// ---- information UGens -----------------------------------------------------------------

TEST(BufInfo, Values) {
    struct Case {
        std::string_view name;
        BufferRef buffer;  // null: no buffer
        float engine_rate;
        float expected;
    };
    const BufferRef stereo = Buffer::make(std::vector<float>(2 * 300), 2, 300, 44100.0);
    const BufferRef second = Buffer::make(std::vector<float>(48000), 1, 48000, 48000.0);
    const BufferRef no_rate = Buffer::make(std::vector<float>(10), 1, 10, 0.0);
    // Here the rate does not fit a float, so the expected output is the double rounded once to
    // float.
    const BufferRef odd_rate = Buffer::make(std::vector<float>(3), 1, 3, 44100.123456789);
    // BufRateScale is the buffer's rate over the engine's: 44100 / 48000 = 0.91875. A zero rate on
    // either side gives 0 instead of an infinity, and so does BufDur for a buffer without a rate.
    // BufFrames counts frames, not samples, so the stereo buffer of 600 samples gives 300.
    const std::vector<Case> cases = {
        {"BufSampleRate", stereo, kSr, 44100.0f},
        {"BufSampleRate", odd_rate, kSr, static_cast<float>(44100.123456789)},
        {"BufRateScale", stereo, kSr, 0.91875f},
        {"BufRateScale", second, kSr, 1.0f},
        {"BufRateScale", stereo, 0.0f, 0.0f},
        {"BufRateScale", no_rate, kSr, 0.0f},
        {"BufFrames", stereo, kSr, 300.0f},
        {"BufChannels", stereo, kSr, 2.0f},
        {"BufDur", second, kSr, 1.0f},
        {"BufDur", stereo, kSr, 300.0f / 44100.0f},
        {"BufDur", no_rate, kSr, 0.0f},
        {"BufSampleRate", nullptr, kSr, 0.0f},
        {"BufRateScale", nullptr, kSr, 0.0f},
        {"BufFrames", nullptr, kSr, 0.0f},
        {"BufChannels", nullptr, kSr, 0.0f},
        {"BufDur", nullptr, kSr, 0.0f},
    };
    for (const Case& c : cases) {
        for (float bufnum : {0.0f, -1.0f}) {
            Rig rig;
            rig.sample_rate = c.engine_rate;
            rig.pool[0] = c.buffer;
            auto u = make(c.name);
            // The kr and ar renders expect the same number although ctx.rate differs (750 and
            // 48000 for a 48000 engine), so BufRateScale has to divide by the sample rate and not
            // by the rate it runs at.
            EXPECT_EQ(rig.run(*u, {{bufnum}}, 1, 64, true), std::vector<float>(1, c.expected)) << c.name;
            EXPECT_EQ(rig.run(*u, {{bufnum}}, 1, 64), std::vector<float>(64, c.expected)) << c.name;
        }
    }
    // A number beyond the pool is no buffer.
    Rig rig;
    rig.pool[0] = stereo;
    auto u = make("BufFrames");
    // The pool has slots 0 to 3, so 4 is the first number outside it.
    EXPECT_EQ(rig.run(*u, {{4}}, 1, 1, true), std::vector<float>(1, 0.0f));
}

// ---- Osc -----------------------------------------------------------------------------

TEST(Osc, OneCycleTableAtOnePointPerFrameReproducesThePoints) {
    Rig rig;
    const auto points = sine_points(512);
    rig.pool[0] = table(points);
    auto u = make("Osc");
    // At f = 0 the read is (2a − b) + (b − a), two roundings of its own, so a
    // point comes back to within an ulp, not bit for bit.
    const auto out = rig.run(*u, {{0}, {kSr / 512.0f}, {0}}, 10);  // 640 frames
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], points[i % 512], 1e-7f) << i;
    // Of the 640 frames only frame 128, a quarter of the way through the 512 points, lands on the
    // crest, and there the two roundings leave exactly 1.
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 1.0f);
}

TEST(Osc, InterpolatesLinearlyBetweenPoints) {
    Rig rig;
    rig.pool[0] = table({0, 1, 0, -1});
    auto u = make("Osc");
    // 1/8 cycle per frame: half-way between points on odd frames.
    const auto out = rig.run(*u, {{0}, {kSr / 8.0f}, {0}}, 1, 10);
    EXPECT_EQ(out, (std::vector<float>{0, 0.5f, 1, 0.5f, 0, -0.5f, -1, -0.5f, 0, 0.5f}));
    // Backwards.
    auto b = make("Osc");
    EXPECT_EQ(rig.run(*b, {{0}, {-kSr / 8.0f}, {0}}, 1, 5), (std::vector<float>{0, -0.5f, -1, -0.5f, 0}));
}

TEST(Osc, PhaseInputOffsetsTheLookupOnly) {
    Rig rig;
    rig.pool[0] = table({0, 1, 0, -1});
    struct Case {
        float phase_in;
        std::vector<float> expected;
    };
    // The phase input is in radians. At kSr / 4 each frame moves one point, so an offset of pi
    // starts at point 2 and gives 0, -1, 0, 1, 0; 9 pi is four and a half cycles and gives the
    // same. A non-finite offset counts as none.
    const std::vector<Case> cases = {
        {static_cast<float>(kPi), {0, -1, 0, 1, 0}},        // half a cycle in
        {static_cast<float>(kPi / 2), {1, 0, -1, 0, 1}},    // a quarter
        {static_cast<float>(-kPi / 2), {-1, 0, 1, 0, -1}},  // negative wraps
        {static_cast<float>(9 * kPi), {0, -1, 0, 1, 0}},    // many cycles
        {kNaN, {0, 1, 0, -1, 0}},
        {kInf, {0, 1, 0, -1, 0}},
        {-kInf, {0, 1, 0, -1, 0}},  // reads the running phase
    };
    for (const Case& c : cases) {
        auto u = make("Osc");
        const auto out = rig.run(*u, {{0}, {kSr / 4.0f}, {c.phase_in}}, 1, 5);
        // A tolerance is needed because pi as a float is not exactly half a cycle, so the lookups
        // land slightly off the points.
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_NEAR(out[i], c.expected[i], 1e-6f) << c.phase_in << " " << i;
    }
    // A per-frame phase input is not accumulated: with freq 0 the output
    // follows the phase input alone.
    auto u = make("Osc");
    const float q = static_cast<float>(kPi / 2);
    // Offsets of 0, 1, 0, 2 and 3 quarter cycles read points 0, 1, 0, 2 and 3. Were they summed
    // into the phase, the third frame would still read 1 rather than 0.
    const auto out = rig.run(*u, {{0}, {0}, {0, q, 0, 2 * q, 3 * q}}, 1, 5);
    for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_NEAR(out[i], (std::vector<float>{0, 1, 0, 0, -1})[i], 1e-6f);
}

TEST(Osc, MissingTableKeepsThePhaseAndATinyTableRunsIt) {
    Rig rig;
    const auto t = table({0, 1, 0, -1});
    const std::vector<std::vector<float>> in = {{0}, {kSr / 8.0f}, {0}};
    auto fresh = make("Osc");
    rig.pool[0] = t;
    const auto reference = rig.run(*fresh, in, 2, 5);  // frames 0..9 of a running Osc

    // Beyond the pool: silent, the phase waits.
    auto waiting = make("Osc");
    rig.pool[0] = nullptr;
    EXPECT_EQ(rig.run(*waiting, {{0}, {kSr / 8.0f}, {0}}, 1, 5), std::vector<float>(5, 0.0f));
    rig.pool[0] = t;
    // Equal to the first five reference frames, so the five silent frames did not move the phase.
    EXPECT_EQ(rig.run(*waiting, in, 1, 5), slice(reference, 0, 5));

    // One sample: silent, but the phase runs on.
    for (std::vector<float> tiny : {std::vector<float>{}, std::vector<float>{7.0f}}) {
        auto running = make("Osc");
        // The slot does hold a buffer here, but with zero or one sample, less than the pair that
        // makes up one wavetable point.
        rig.pool[0] = mono(tiny);
        EXPECT_EQ(rig.run(*running, in, 1, 5), std::vector<float>(5, 0.0f));
        rig.pool[0] = t;
        // In contrast to the empty slot, the output resumes at reference frame 5 (-0.5, -1, -0.5,
        // 0, 0.5), as if the table had been there throughout.
        EXPECT_EQ(rig.run(*running, in, 1, 5), slice(reference, 5, 5));
    }

    // bufnum -1 reads buffer 0; an odd last sample is never read.
    auto neg = make("Osc");
    std::vector<float> odd = signal_to_wavetable(std::vector<float>{0, 1, 0, -1}, true);
    // The table now has nine samples. NaN never compares equal, so if the odd one entered an
    // interpolation the comparison with reference would fail.
    odd.push_back(kNaN);
    rig.pool[0] = mono(odd);
    EXPECT_EQ(rig.run(*neg, {{-1}, {kSr / 8.0f}, {0}}, 2, 5), reference);
}

TEST(Osc, NonFiniteFrequencyHoldsThePhase) {
    Rig rig;
    rig.pool[0] = table({0, 1, 0, -1});
    for (float bad : {kNaN, kInf, -kInf}) {
        auto u = make("Osc");
        // The phase is 0, then 1/4 on the frame with the bad frequency, still 1/4 on the next, and
        // then 1/2 and 3/4.
        const auto out = rig.run(*u, {{0}, {kSr / 4.0f, bad, kSr / 4.0f, kSr / 4.0f, kSr / 4.0f}, {0}}, 1, 5);
        EXPECT_EQ(out, (std::vector<float>{0, 1, 1, 0, -1})) << bad;
    }
    rig.sample_rate = 0.0f;  // no rate: frozen, still no NaN
    auto z = make("Osc");
    // 440 divided by a rate of 0 has no finite value, so the phase stays at 0 and every frame
    // reads the first point.
    EXPECT_EQ(rig.run(*z, {{0}, {440}, {0}}, 1, 3), (std::vector<float>{0, 0, 0}));
}

// ---- OscN -------------------------------------------------------------------------------

TEST(OscN, ReadsChannelZeroWithoutInterpolation) {
    Rig rig;
    rig.pool[0] = Buffer::make({1, -1, 2, -2, 3, -3, 4, -4}, 2, 4, kSr);
    auto u = make("OscN");
    // At an eighth of a cycle per frame the position in the four frames goes 0, 0.5, 1, 1.5; the
    // fraction is dropped, so each value of channel 0 appears twice.
    EXPECT_EQ(rig.run(*u, {{0}, {kSr / 8.0f}, {0}}, 1, 10),
              (std::vector<float>{1, 1, 2, 2, 3, 3, 4, 4, 1, 1}));
    auto p = make("OscN");
    // Half a cycle is two of the four frames, so reading starts at the 3 and wraps after the 4.
    EXPECT_EQ(rig.run(*p, {{0}, {kSr / 4.0f}, {static_cast<float>(kPi)}}, 1, 4),
              (std::vector<float>{3, 4, 1, 2}));
    for (float bufnum : {3.0f, 100.0f}) {  // empty slot, beyond the pool
        auto m = make("OscN");
        EXPECT_EQ(rig.run(*m, {{bufnum}, {440}, {0}}, 1, 4), std::vector<float>(4, 0.0f));
    }
    rig.pool[1] = Buffer::make({}, 1, 0, kSr);
    auto e = make("OscN");
    EXPECT_EQ(rig.run(*e, {{1}, {440}, {0}}, 1, 4), std::vector<float>(4, 0.0f));
}

TEST(OscN, MissingBufferKeepsThePhase) {
    Rig rig;
    const auto b = mono({1, 2, 3, 4});
    auto u = make("OscN");
    EXPECT_EQ(rig.run(*u, {{0}, {kSr / 4.0f}, {0}}, 1, 3), std::vector<float>(3, 0.0f));
    rig.pool[0] = b;
    // Had the phase run during the three silent frames it would stand at 3/4 and the first value
    // would be 4.
    EXPECT_EQ(rig.run(*u, {{0}, {kSr / 4.0f}, {0}}, 1, 5), (std::vector<float>{1, 2, 3, 4, 1}));
}

// ---- VOsc -------------------------------------------------------------------------------

TEST(VOsc, CrossfadesNeighbouringSlots) {
    // Slot 2 holds a 4-point table, slot 3 an 8-point one; read at whole points
    // of both, the blend is exact.
    const std::vector<float> a = {0, 1, 0, -1};
    const std::vector<float> b = {2, 4, 6, 8, 10, 12, 14, 16};
    struct Case {
        float bufpos;
        bool slot3;
        std::vector<float> expected;
    };
    // Both slots are read at the same fraction of a cycle, so a quarter cycle per frame is one
    // point of a but two of b (2, 6, 10, 14). At 2.25 the second frame is 0.75 · 1 + 0.25 · 6 =
    // 2.25. A missing neighbour counts as silence and does not hand its share to the other slot:
    // 3.5 gives half of b.
    const std::vector<Case> cases = {
        {2.0f, true, {0, 1, 0, -1, 0}},
        {2.25f, true, {0.5f, 2.25f, 2.5f, 2.75f, 0.5f}},  // 0.75·a + 0.25·b
        {2.25f, false, {0, 0.75f, 0, -0.75f, 0}},         // slot 3 empty
        {3.0f, true, {2, 6, 10, 14, 2}},
        {3.5f, true, {1, 3, 5, 7, 1}},         // slot 4 empty
        {1.5f, true, {0, 0.5f, 0, -0.5f, 0}},  // slot 1 empty
        {4.0f, true, {0, 0, 0, 0, 0}},
        {-3.0f, true, {0, 0, 0, 0, 0}},  // slot 0 and 1 empty
        {kNaN, true, {0, 0, 0, 0, 0}},
        {kInf, true, {0, 0, 0, 0, 0}},
        {1e30f, true, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // A new Rig for each case, so that slot 3 is really empty where the case asks for it.
        Rig rig;
        rig.pool[2] = table(a);
        if (c.slot3) rig.pool[3] = table(b);
        auto u = make("VOsc");
        EXPECT_EQ(rig.run(*u, {{c.bufpos}, {kSr / 4.0f}, {0}}, 1, 5), c.expected) << c.bufpos;
    }
}

TEST(VOsc, PhaseRunsWithoutTablesAndBufposIsPerFrame) {
    Rig rig;
    rig.pool[2] = table({0, 1, 0, -1});
    rig.pool[3] = table({0, 3, 0, -3});
    auto u = make("VOsc");
    EXPECT_EQ(rig.run(*u, {{9}, {kSr / 4.0f}, {0}}, 1, 3), std::vector<float>(3, 0.0f));
    // Three frames on: the phase is at 3/4.
    EXPECT_EQ(rig.run(*u, {{2, 2.5f, 3, 2}, {kSr / 4.0f}, {0}}, 1, 4), (std::vector<float>{-1, 0, 3, 0}));
}

// ---- Shaper -------------------------------------------------------------------------------

TEST(Shaper, MapsThroughTheTransferFunction) {
    Rig rig;
    rig.pool[0] = table({10, 20, 30, 50}, false);
    struct Case {
        float signal;
        float expected;
    };
    // The four points are spread evenly over signals -1 to 1, so the position is (signal + 1) / 2
    // · 3. A signal of 0.5 gives 2.25, a quarter of the way from 30 to 50, which is 35. Signals
    // outside the range, infinities included, take the end points.
    const std::vector<Case> cases = {
        {-1, 10},   {1, 50}, {-5, 10},        {5, 50},    {-kInf, 10},
        {kInf, 50}, {0, 25}, {-1.0f / 3, 20}, {0.5f, 35}, {0.75f, 42.5f},
    };
    for (const Case& c : cases) {
        auto u = make("Shaper");
        const auto ar = rig.run(*u, {{0}, {c.signal}}, 1, 64);
        for (float v : ar) ASSERT_NEAR(v, c.expected, 2e-5f) << c.signal;
        // The kr value is compared exactly with the first ar value, so both rates have to give the
        // same bits even where the expected value is only met within a tolerance.
        EXPECT_EQ(rig.run(*u, {{0}, {c.signal}}, 1, 64, true), slice(ar, 0, 1)) << c.signal;
    }
    auto n = make("Shaper");
    EXPECT_TRUE(std::isnan(rig.run(*n, {{0}, {kNaN}}, 1, 1)[0]));  // NaN passes through
}

TEST(Shaper, PerFrameSignalAndDegenerateTables) {
    Rig rig;
    // Points -1, 0, 1 make the identity, so the output is the signal itself, limited to -1 to 1.
    rig.pool[0] = table({-1, 0, 1}, false);
    auto u = make("Shaper");
    EXPECT_EQ(rig.run(*u, {{0}, {-2, -1, -0.5f, 0, 0.5f, 1, 2}}, 1, 7),
              (std::vector<float>{-1, -1, -0.5f, 0, 0.5f, 1, 1}));
    // At kr the first value of a per-frame signal is read.
    EXPECT_EQ(rig.run(*u, {{0}, {0.5f, 0.0f, 0.0f}}, 1, 3, true), (std::vector<float>{0.5f}));

    rig.pool[1] = mono({5});
    // The pair 4, 0 reads back as 4 + 0 at its one point, and the odd 9 is left out. Slot 1, with
    // a single sample, has no complete pair and is silent.
    rig.pool[2] = mono({4, 0, 9});  // one point: every signal gives it
    for (float s : {-1.0f, 0.0f, 1.0f}) {
        EXPECT_EQ(rig.run(*u, {{1}, {s}}, 1, 2), (std::vector<float>{0, 0})) << s;
        EXPECT_EQ(rig.run(*u, {{2}, {s}}, 1, 2), (std::vector<float>{4, 4})) << s;
        EXPECT_EQ(rig.run(*u, {{3}, {s}}, 1, 2), (std::vector<float>{0, 0})) << s;
        EXPECT_EQ(rig.run(*u, {{-1}, {s}}, 1, 1), (std::vector<float>{s})) << s;
    }
}

// ---- no NaN under hostile inputs ------------------------------------------------------------

TEST(BufFamily, HostileInputsGiveNoNaN) {
    Rig rig;
    rig.pool[0] = table(sine_points(16));
    rig.pool[1] = table(sine_points(32));
    const std::vector<float> bad = {kNaN, kInf, -kInf, 1e30f, -1e30f, 0.5f, -0.25f, 3.0f};
    // Shaper is not in the list: it passes a NaN signal through, as tested above, so this check
    // would not hold for it.
    for (std::string_view name : {"PlayBuf", "BufRd", "Osc", "OscN", "VOsc"}) {
        const UGenDescriptor* d = registry::lookup(name);
        ASSERT_NE(d, nullptr);
        for (float x : bad) {
            for (std::size_t which = 0; which < d->inputs.size(); ++which) {
                std::vector<std::vector<float>> in;
                // The other inputs rest at 0.5, which for VOsc lies between slots 0 and 1; both
                // hold tables, so the crossfade is exercised with real data.
                for (std::size_t i = 0; i < d->inputs.size(); ++i) in.push_back({i == which ? x : 0.5f});
                constexpr std::size_t kCalls = 3;
                in[which] = std::vector<float>(64 * kCalls, x);
                // A single good value between bad ones makes the input change within a block, so a
                // state left behind by a bad value is also used together with a finite one.
                in[which][1] = 0.0f;
                // A fresh UGen for each combination keeps the state of one bad input from reaching
                // the next case.
                auto u = make(name);
                expect_no_nan(rig.run(*u, in, kCalls), name);
            }
        }
    }
}

}  // namespace
