/*
 * Tests the panning, cross-fading, rotating, mid/side and source-selecting units by building them
 * by name and rendering short blocks through shared helpers. A table of hand-worked values comes
 * first, then comparisons of one way of calling a unit with another, then scalar reference
 * functions whose results must match to the bit, and last measured properties such as constant
 * power, finite output and no allocation. An input given as a one-element vector is held for the
 * call, while a vector as long as the call supplies one value per frame, and many tests set these
 * two forms against each other. The reference functions do their sums in double and round to float
 * once at the end, so their order of operations is part of what is compared. Most tests build a
 * fresh unit for each render; those that keep one instance across calls do so to show that nothing
 * from an earlier call leaks into the next.
 */
#include "src/dsp/pan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/dsp/registry.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;
namespace registry = tarnweave::dsp::registry;

// Serves both as a control value under test and as the filler that the by-name run returns when no
// unit could be built.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kHalfRoot2 = 0.70710678118654752;

// May return null for a name that cannot be built, so callers test the result before use. The
// context is the same for each build, which lets two instances of one name be compared with each
// other.
std::unique_ptr<UGen> make(std::string_view name) {
    return tw_test::build_pure(name, BuildCtx{77});
}

// Renders one call on the caller's instance, so whatever state the unit keeps carries over to the
// next call. Tests that need independence use the by-name overload below, which builds a new unit
// each time.
std::vector<float> run(UGen& ugen, const std::vector<std::vector<float>>& inputs, std::size_t frames) {
    return tw_test::run_call(ugen, inputs, tw_test::process_ctx(48000.0f, frames, 48000.0f));
}

std::vector<float> run(std::string_view name, const std::vector<std::vector<float>>& inputs,
                       std::size_t frames) {
    auto ugen = make(name);
    if (!ugen) {
        ADD_FAILURE() << "no constructor for " << name;
        // The failure is already recorded at this point. A buffer of the requested length keeps
        // callers that read element 0 or loop over the frames within bounds.
        return std::vector<float>(frames, kNaN);
    }
    return run(*ugen, inputs, frames);
}

// Any NaN matches any NaN and +0 matches -0; otherwise the bits must agree. Use identical, further
// down, where the sign of a zero matters.
bool same(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (a == 0.0f && b == 0.0f);
}

// ---- the curve ---------------------------------------------------------------------

TEST(QuarterSine, ExactAtTheEndsAndCloseToTheSine) {
    // Exact ends are what allow tolerance 0 for hard-panned rows in the table: a linear gain of 0
    // must give true silence and a gain of 1 must pass the signal unchanged.
    EXPECT_EQ(pan::quarter_sine(0.0), 0.0);
    EXPECT_EQ(pan::quarter_sine(1.0), 1.0);
    // The midpoint is held to a tighter bound than the sweep below because it is the centre
    // position of the equal-power units, where both channels get this gain and 2 * 0.70710678^2
    // must come to 1.
    EXPECT_NEAR(pan::quarter_sine(0.5), 0.70710678, 5e-9);
    double worst = 0.0;
    // Visits 10001 points, both ends included, and keeps only the largest error, so a failure
    // reports the worst deviation rather than one line per point.
    for (int i = 0; i <= 10000; ++i) {
        const double x = i / 10000.0;
        worst = std::max(worst, std::abs(pan::quarter_sine(x) - std::sin(std::numbers::pi * x / 2.0)));
    }
    EXPECT_LE(worst, 2.6e-7);
}

// ---- one table for the family ----------------------------------------------------

struct Case {
    std::string label;
    std::string_view name;
    // One inner vector per unit input, in the order the unit takes them. The table uses
    // one-element vectors throughout.
    std::vector<std::vector<float>> inputs;
    // Its length also sets how many frames are rendered for the case.
    std::vector<float> expected;  // one value per frame
    double tolerance;             // 0: bit-exact
};

std::vector<Case> cases() {
    // Expected values built from h are rounded in float at each multiplication, while the result
    // under test may round differently, so those rows carry a small tolerance instead of 0.
    const float h = static_cast<float>(kHalfRoot2);
    // An eighth turn has equal sine and cosine, so with x = 0.5 and y = 0.25 channel 0 is (0.5 +
    // 0.25) * c45 and channel 1 is (0.25 - 0.5) * c45.
    const double c45 = std::cos(std::numbers::pi / 4.0);
    // Rows with tolerance 0 use gains and samples whose products are exact or round the same way.
    // For example, StereoWidth at width 2 has gains 1.5 and -0.5, so channel 0 is 0.5 * 1.5 +
    // -0.25 * -0.5 = 0.875. PanAz at pos 0.5 with two speakers puts channel 1 on its peak, gain 1,
    // which leaves 0.5 * 0.5 = 0.25.
    return {
        // Pan2: equal power at the centre, exact at the ends, clamped beyond them.
        {"pan2 centre chan0", "Pan2", {{0.8f}, {0.0f}, {0.5f}, {0.0f}}, {0.8f * 0.5f * h}, 1e-7},
        {"pan2 centre chan1", "Pan2", {{0.8f}, {0.0f}, {0.5f}, {1.0f}}, {0.8f * 0.5f * h}, 1e-7},
        {"pan2 right chan0", "Pan2", {{0.5f}, {1.0f}, {0.25f}, {0.0f}}, {0.0f}, 0},
        {"pan2 right chan1", "Pan2", {{0.5f}, {1.0f}, {0.25f}, {1.0f}}, {0.125f}, 0},
        {"pan2 left chan0", "Pan2", {{0.3f}, {-1.0f}, {1.0f}, {0.0f}}, {0.3f}, 0},
        {"pan2 beyond +1", "Pan2", {{0.5f}, {2.0f}, {0.25f}, {1.0f}}, {0.125f}, 0},
        {"pan2 beyond -1", "Pan2", {{0.5f}, {-3.0f}, {0.25f}, {1.0f}}, {0.0f}, 0},
        {"pan2 chan 0.5 is second", "Pan2", {{1.0f}, {1.0f}, {1.0f}, {0.5f}}, {1.0f}, 0},
        {"pan2 chan 0.49 is first", "Pan2", {{1.0f}, {1.0f}, {1.0f}, {0.49f}}, {0.0f}, 0},
        {"pan2 chan NaN is first", "Pan2", {{1.0f}, {-1.0f}, {1.0f}, {kNaN}}, {1.0f}, 0},
        {"pan2 NaN pos", "Pan2", {{1.0f}, {kNaN}, {1.0f}, {0.0f}}, {kNaN}, 0},
        {"pan2 quarter",
         "Pan2",
         {{1.0f}, {0.5f}, {1.0f}, {1.0f}},
         {static_cast<float>(std::sin(0.75 * std::numbers::pi / 2))},
         3e-7},
        // LinPan2: linear gains.
        {"linpan2 centre", "LinPan2", {{0.8f}, {0.0f}, {1.0f}, {0.0f}}, {0.4f}, 0},
        {"linpan2 0.5 chan0", "LinPan2", {{1.0f}, {0.5f}, {1.0f}, {0.0f}}, {0.25f}, 0},
        {"linpan2 0.5 chan1", "LinPan2", {{1.0f}, {0.5f}, {1.0f}, {1.0f}}, {0.75f}, 0},
        // Balance2: each channel scales its own input.
        {"balance2 left", "Balance2", {{0.5f}, {-0.25f}, {-1.0f}, {2.0f}, {0.0f}}, {1.0f}, 0},
        {"balance2 left mutes right", "Balance2", {{0.5f}, {-0.25f}, {-1.0f}, {2.0f}, {1.0f}}, {0.0f}, 0},
        {"balance2 centre chan1", "Balance2", {{0.5f}, {-0.25f}, {0.0f}, {1.0f}, {1.0f}}, {-0.25f * h}, 1e-7},
        {"balance2 right chan1", "Balance2", {{0.5f}, {-0.25f}, {1.0f}, {1.0f}, {1.0f}}, {-0.25f}, 0},
        // Cross-fades: no chan input.
        {"xfade2 at a", "XFade2", {{0.5f}, {-0.25f}, {-1.0f}, {1.0f}}, {0.5f}, 0},
        {"xfade2 at b", "XFade2", {{0.5f}, {-0.25f}, {1.0f}, {2.0f}}, {-0.5f}, 0},
        {"xfade2 centre", "XFade2", {{0.5f}, {-0.25f}, {0.0f}, {1.0f}}, {0.25f * h}, 1e-7},
        {"linxfade2 centre", "LinXFade2", {{0.5f}, {-0.25f}, {0.0f}, {1.0f}}, {0.125f}, 0},
        {"linxfade2 0.5", "LinXFade2", {{1.0f}, {-1.0f}, {0.5f}, {1.0f}}, {-0.5f}, 0},
        // Rotate2: x cos(pi pos) + y sin(pi pos) and y cos - x sin; quarter turns exact.
        {"rotate2 0 chan0", "Rotate2", {{0.5f}, {0.25f}, {0.0f}, {0.0f}}, {0.5f}, 0},
        {"rotate2 0 chan1", "Rotate2", {{0.5f}, {0.25f}, {0.0f}, {1.0f}}, {0.25f}, 0},
        {"rotate2 0.5 chan0", "Rotate2", {{0.5f}, {0.25f}, {0.5f}, {0.0f}}, {0.25f}, 0},
        {"rotate2 0.5 chan1", "Rotate2", {{0.5f}, {0.25f}, {0.5f}, {1.0f}}, {-0.5f}, 0},
        {"rotate2 1 chan0", "Rotate2", {{0.5f}, {0.25f}, {1.0f}, {0.0f}}, {-0.5f}, 0},
        {"rotate2 1 chan1", "Rotate2", {{0.5f}, {0.25f}, {1.0f}, {1.0f}}, {-0.25f}, 0},
        {"rotate2 -0.5 chan0", "Rotate2", {{0.5f}, {0.25f}, {-0.5f}, {0.0f}}, {-0.25f}, 0},
        {"rotate2 -0.5 chan1", "Rotate2", {{0.5f}, {0.25f}, {-0.5f}, {1.0f}}, {0.5f}, 0},
        {"rotate2 full turn", "Rotate2", {{0.5f}, {0.25f}, {2.0f}, {0.0f}}, {0.5f}, 0},
        {"rotate2 1.5 turns chan1", "Rotate2", {{0.5f}, {0.25f}, {3.0f}, {1.0f}}, {-0.25f}, 0},
        {"rotate2 eighth chan0",
         "Rotate2",
         {{0.5f}, {0.25f}, {0.25f}, {0.0f}},
         {static_cast<float>(0.75 * c45)},
         3e-7},
        {"rotate2 eighth chan1",
         "Rotate2",
         {{0.5f}, {0.25f}, {0.25f}, {1.0f}},
         {static_cast<float>(-0.25 * c45)},
         3e-7},
        // A remainder just below a whole turn must not become three quarters.
        {"rotate2 tiny negative chan0", "Rotate2", {{0.5f}, {0.25f}, {-1e-30f}, {0.0f}}, {0.5f}, 1e-7},
        {"rotate2 tiny negative chan1", "Rotate2", {{0.5f}, {0.25f}, {-1e-30f}, {1.0f}}, {0.25f}, 1e-7},
        // MidSide.
        {"midside equal mid",
         "MidSide",
         {{0.5f}, {0.5f}, {0.0f}},
         {static_cast<float>(0.5 * 1.41421356237)},
         1e-7},
        {"midside equal side", "MidSide", {{0.5f}, {0.5f}, {1.0f}}, {0.0f}, 0},
        {"midside side", "MidSide", {{0.75f}, {0.25f}, {1.0f}}, {static_cast<float>(0.5 * kHalfRoot2)}, 1e-7},
        // StereoWidth.
        {"width 1 chan0", "StereoWidth", {{0.5f}, {-0.25f}, {1.0f}, {0.0f}}, {0.5f}, 0},
        {"width 1 chan1", "StereoWidth", {{0.5f}, {-0.25f}, {1.0f}, {1.0f}}, {-0.25f}, 0},
        {"width 0 chan0", "StereoWidth", {{0.5f}, {-0.25f}, {0.0f}, {0.0f}}, {0.125f}, 0},
        {"width 0 chan1", "StereoWidth", {{0.5f}, {-0.25f}, {0.0f}, {1.0f}}, {0.125f}, 0},
        {"width 2 chan0", "StereoWidth", {{0.5f}, {-0.25f}, {2.0f}, {0.0f}}, {0.875f}, 0},
        {"width 2 chan1", "StereoWidth", {{0.5f}, {-0.25f}, {2.0f}, {1.0f}}, {-0.625f}, 0},
        // PanAz: signal pos level width orientation numchans chan.
        {"panaz centre chan0", "PanAz", {{1.0f}, {0.0f}, {1.0f}, {2.0f}, {0.5f}, {2.0f}, {0.0f}}, {h}, 1e-7},
        {"panaz centre chan1", "PanAz", {{1.0f}, {0.0f}, {1.0f}, {2.0f}, {0.5f}, {2.0f}, {1.0f}}, {h}, 1e-7},
        {"panaz 0.5 chan1", "PanAz", {{0.5f}, {0.5f}, {0.5f}, {2.0f}, {0.5f}, {2.0f}, {1.0f}}, {0.25f}, 0},
        {"panaz 0.5 chan0", "PanAz", {{0.5f}, {0.5f}, {0.5f}, {2.0f}, {0.5f}, {2.0f}, {0.0f}}, {0.0f}, 0},
        {"panaz -0.5 chan0", "PanAz", {{1.0f}, {-0.5f}, {1.0f}, {2.0f}, {0.5f}, {2.0f}, {0.0f}}, {1.0f}, 0},
        {"panaz -0.5 chan1", "PanAz", {{1.0f}, {-0.5f}, {1.0f}, {2.0f}, {0.5f}, {2.0f}, {1.0f}}, {0.0f}, 0},
        {"panaz full circle", "PanAz", {{1.0f}, {2.0f}, {1.0f}, {2.0f}, {0.5f}, {2.0f}, {0.0f}}, {h}, 1e-7},
        // Four speakers: chan 2 peaks at pos 2 * (2 - 0.5) / 4 = 0.75; its neighbours are silent there.
        {"panaz quad peak", "PanAz", {{1.0f}, {0.75f}, {1.0f}, {2.0f}, {0.5f}, {4.0f}, {2.0f}}, {1.0f}, 0},
        {"panaz quad left neighbour",
         "PanAz",
         {{1.0f}, {0.75f}, {1.0f}, {2.0f}, {0.5f}, {4.0f}, {1.0f}},
         {0.0f},
         0},
        {"panaz quad right neighbour",
         "PanAz",
         {{1.0f}, {0.75f}, {1.0f}, {2.0f}, {0.5f}, {4.0f}, {3.0f}},
         {0.0f},
         0},
        {"panaz quad opposite",
         "PanAz",
         {{1.0f}, {0.75f}, {1.0f}, {2.0f}, {0.5f}, {4.0f}, {0.0f}},
         {0.0f},
         0},
        {"panaz quad half way", "PanAz", {{1.0f}, {0.5f}, {1.0f}, {2.0f}, {0.5f}, {4.0f}, {2.0f}}, {h}, 1e-7},
        // Select: truncation toward zero, clamped; NaN picks source 0.
        {"select 1.9", "Select", {{1.9f}, {10.0f}, {20.0f}, {30.0f}}, {20.0f}, 0},
        {"select -0.5", "Select", {{-0.5f}, {10.0f}, {20.0f}, {30.0f}}, {10.0f}, 0},
        {"select 7", "Select", {{7.0f}, {10.0f}, {20.0f}, {30.0f}}, {30.0f}, 0},
        {"select NaN", "Select", {{kNaN}, {10.0f}, {20.0f}, {30.0f}}, {10.0f}, 0},
        {"select huge", "Select", {{1e30f}, {10.0f}, {20.0f}, {30.0f}}, {30.0f}, 0},
        {"select -huge", "Select", {{-1e30f}, {10.0f}, {20.0f}, {30.0f}}, {10.0f}, 0},
        {"select no sources", "Select", {{1.0f}}, {0.0f}, 0},
        // SelectX: equal-power between neighbours.
        {"selectx last", "SelectX", {{2.0f}, {10.0f}, {20.0f}, {30.0f}}, {30.0f}, 0},
        {"selectx beyond last", "SelectX", {{9.0f}, {10.0f}, {20.0f}, {30.0f}}, {30.0f}, 0},
        {"selectx whole 1", "SelectX", {{1.0f}, {10.0f}, {20.0f}, {30.0f}}, {20.0f}, 0},
        {"selectx below 0", "SelectX", {{-4.0f}, {10.0f}, {20.0f}, {30.0f}}, {10.0f}, 0},
        {"selectx half",
         "SelectX",
         {{0.5f}, {10.0f}, {20.0f}, {30.0f}},
         {static_cast<float>(30.0 * kHalfRoot2)},
         1e-5},
        {"selectx quarter",
         "SelectX",
         {{1.25f}, {0.0f}, {1.0f}, {0.0f}},
         {static_cast<float>(std::cos(0.25 * std::numbers::pi / 2))},
         3e-7},
        {"selectx one source", "SelectX", {{0.7f}, {-3.0f}}, {-3.0f}, 0},
        {"selectx one source high", "SelectX", {{5.0f}, {-3.0f}}, {-3.0f}, 0},
        {"selectx NaN", "SelectX", {{kNaN}, {10.0f}, {20.0f}}, {kNaN}, 0},
        {"selectx no sources", "SelectX", {{1.0f}}, {0.0f}, 0},
    };
}

TEST(PanFamily, TableOfCases) {
    for (const Case& c : cases()) {
        const std::vector<float> out = run(c.name, c.inputs, c.expected.size());
        // Must stop the test on a mismatch, because the loop below indexes expected by the size of
        // out.
        ASSERT_EQ(out.size(), c.expected.size()) << c.label;
        for (std::size_t k = 0; k < out.size(); ++k) {
            // An expected NaN has to go through same even when the row has a tolerance, since a
            // NaN is never near anything and EXPECT_NEAR would fail.
            if (c.tolerance == 0.0 || std::isnan(c.expected[k])) {
                EXPECT_PRED2(same, out[k], c.expected[k]) << c.label << " frame " << k;
            } else {
                EXPECT_NEAR(out[k], c.expected[k], c.tolerance) << c.label << " frame " << k;
            }
        }
    }
}

// ---- audio-rate controls ------------------------------------------------------------

// Per kind: which inputs get a per-frame ramp, the ramp, and the single values
// of the other inputs. Rendering a 64-frame call with those ramps must give,
// bit for bit, what 64 calls of one frame with the single values give.
struct RateCase {
    std::string_view name;
    std::vector<float> singles;  // every input's value when not ramped
    // Indices into singles. The listed inputs all receive the same ramp, so several controls can
    // move together in one call.
    std::vector<std::size_t> ramped;
    float from;
    float to;
};

TEST(PanFamily, AudioRateControlsMatchOneFrameCalls) {
    // The ramps run past the ends on purpose: -1.3 to 1.3 crosses both clamps of a pan position,
    // -3.1 to 3.1 takes Rotate2 through more than one full turn each way (a full turn is 2), and
    // -1 to 4 leaves the range 0 to 2 of a three-source selector on both sides.
    const std::vector<RateCase> table = {
        {"Pan2", {0.7f, 0.0f, 0.9f, 1.0f}, {0, 1, 2}, -1.3f, 1.3f},
        {"LinPan2", {0.7f, 0.0f, 0.9f, 0.0f}, {1}, -1.3f, 1.3f},
        {"Balance2", {0.7f, -0.4f, 0.0f, 0.9f, 1.0f}, {0, 2}, -1.3f, 1.3f},
        {"XFade2", {0.7f, -0.4f, 0.0f, 0.9f}, {2, 3}, -1.3f, 1.3f},
        {"LinXFade2", {0.7f, -0.4f, 0.0f, 0.9f}, {2}, -1.3f, 1.3f},
        {"Rotate2", {0.7f, -0.4f, 0.0f, 1.0f}, {2}, -3.1f, 3.1f},
        {"Rotate2", {0.7f, -0.4f, 0.0f, 0.0f}, {0, 2}, -3.1f, 3.1f},
        {"MidSide", {0.7f, -0.4f, 1.0f}, {0, 1}, -1.0f, 1.0f},
        {"StereoWidth", {0.7f, -0.4f, 1.0f, 0.0f}, {2}, -1.0f, 3.0f},
        {"PanAz", {0.7f, 0.0f, 0.9f, 2.0f, 0.5f, 5.0f, 3.0f}, {1}, -2.5f, 2.5f},
        {"PanAz", {0.7f, 0.1f, 0.9f, 2.0f, 0.5f, 5.0f, 2.0f}, {3}, 0.5f, 4.0f},
        {"PanAz", {0.7f, 0.1f, 0.9f, 2.0f, 0.5f, 3.0f, 1.0f}, {4}, -1.0f, 2.0f},
        {"Select", {0.0f, 1.0f, 2.0f, 3.0f}, {0}, -1.0f, 4.0f},
        {"SelectX", {0.0f, 1.0f, -2.0f, 3.0f}, {0}, -1.0f, 4.0f},
    };
    constexpr std::size_t kFrames = 64;
    for (const RateCase& rc : table) {
        std::vector<std::vector<float>> block;
        for (float v : rc.singles) block.push_back({v});
        // Each input starts as a single held value; only the ramped ones grow to one value per
        // frame. Dividing by kFrames - 1 makes frame 0 equal from and frame 63 reach to.
        for (std::size_t i : rc.ramped) {
            block[i].resize(kFrames);
            for (std::size_t k = 0; k < kFrames; ++k)
                block[i][k] = rc.from + (rc.to - rc.from) * static_cast<float>(k) / (kFrames - 1);
        }
        auto ugen = make(rc.name);
        ASSERT_TRUE(ugen) << rc.name;
        // The same instance renders the block and then the 64 single frames, so the match also
        // requires that the block leaves behind no state that alters later output.
        const std::vector<float> whole = run(*ugen, block, kFrames);
        for (std::size_t k = 0; k < kFrames; ++k) {
            std::vector<std::vector<float>> one;
            // A held input repeats its one value in each single-frame call, while a ramped input
            // contributes its value at frame k.
            for (const auto& in : block) one.push_back({in.size() == 1 ? in[0] : in[k]});
            const float single = run(*ugen, one, 1)[0];
            EXPECT_PRED2(same, whole[k], single) << rc.name << " frame " << k;
        }
    }
}

// A position held for the call and the same position given frame by frame
// render the same samples (the held case takes a shorter loop).
TEST(PanFamily, HeldPositionRendersLikePerFramePosition) {
    struct Case {
        const char* name;
        std::vector<float> singles;
        // Index of the position within singles: 1 for the mono panners, 2 for Balance2, which has
        // two signals ahead of it.
        std::size_t pos;
    };
    const std::vector<Case> table = {
        {"Pan2", {0.0f, 0.3f, 0.9f, 0.0f}, 1},           {"Pan2", {0.0f, -0.8f, 0.5f, 1.0f}, 1},
        {"LinPan2", {0.0f, 0.3f, 0.9f, 1.0f}, 1},        {"Balance2", {0.0f, 0.5f, 0.2f, 0.9f, 0.0f}, 2},
        {"Balance2", {0.0f, 0.5f, 0.2f, 0.9f, 1.0f}, 2},
    };
    constexpr std::size_t kFrames = 64;
    for (const Case& c : table) {
        std::vector<std::vector<float>> held;
        for (float v : c.singles) held.push_back({v});
        for (std::size_t src : {std::size_t{0}, std::size_t{1}}) {
            // Input 1 is a second signal only in Balance2. In Pan2 and LinPan2 it is the position,
            // and overwriting it with a sine would defeat the held case. The k + src offset gives
            // Balance2's right channel the left one shifted by a frame, so mixing up the two
            // inputs shows.
            if (src == 1 && std::string(c.name) != "Balance2") continue;
            held[src].resize(kFrames);
            for (std::size_t k = 0; k < kFrames; ++k)
                held[src][k] = std::sin(0.37f * static_cast<float>(k + src));
        }
        // The two input sets differ only in how the position is given: once as a single value,
        // once as that value repeated 64 times.
        std::vector<std::vector<float>> framed = held;
        framed[c.pos] = std::vector<float>(kFrames, held[c.pos][0]);
        // Separate instances, so neither rendering can profit from gains the other has already
        // worked out.
        auto a = make(c.name);
        auto b = make(c.name);
        const std::vector<float> x = run(*a, held, kFrames);
        const std::vector<float> y = run(*b, framed, kFrames);
        for (std::size_t k = 0; k < kFrames; ++k) EXPECT_PRED2(same, x[k], y[k]) << c.name << " frame " << k;
    }
}

// ---- against a per-frame model -------------------------------------------------------

// Pan2, LinPan2 and Balance2 one frame at a time, straight from the
// formulas: c = pos * 0.5 + 0.5 clamped to [0, 1], gains 1 - c and c (through
// the quarter-sine polynomial for the equal-power forms), then
// (gain * signal) * level.
double ref_curve(double x) {
    // An odd polynomial in x, nested in powers of x * x. The coefficients add up to 1, which gives
    // the exact end at x = 1, and the factor x gives the exact 0 at x = 0. Regrouping the terms
    // can change the last bit and break the byte comparisons that rest on this function.
    const double h = x * x;
    return x * ((((0.0001568986005012797 * h + -0.004681754135318687) * h + 0.07969262624616702) * h +
                 -0.6459640975062462) *
                    h +
                1.5707963267948966);
}

float ref_pan_frame(bool equal_power, bool second, double pos, double signal, double level) {
    // Worked example: pos 0.25 gives c = 0.625, so the linear gains are 0.375 for the first
    // channel and 0.625 for the second. The clamps are plain comparisons, which are false for NaN,
    // so a NaN position passes through and makes the output NaN, while an infinite one ends at 0
    // or 1.
    double c = pos * 0.5 + 0.5;
    c = c < 0.0 ? 0.0 : c;
    c = c > 1.0 ? 1.0 : c;
    double g = second ? c : 1.0 - c;
    if (equal_power) g = ref_curve(g);
    // The grouping matters: gain times signal first, level second, all in double, with a single
    // rounding to float.
    return static_cast<float>((g * signal) * level);
}

// Held and per-frame positions and levels at and beyond the ends, non-finite
// signals, every call length from 1 to 64 (the straight loop works sixteen,
// eight or four frames at a time and finishes the rest one by one): the
// bytes of the per-frame model.
TEST(PanFamily, PannersMatchThePerFrameModelBitForBit) {
    const std::vector<float> positions = {
        -3.0f, -1.0f, -0.3f, 0.0f, 0.25f, 1.0f, 2.0f, kNaN, std::numeric_limits<float>::infinity()};
    const std::vector<float> levels = {1.0f, 0.8f, 0.0f, -1.0f, 1e30f, kNaN};
    // Noise with special values planted at fixed places. A call of n frames uses the first n
    // values, so the NaN at index 5 takes part from n = 6 and the large value at index 21 from n =
    // 22.
    const std::vector<float> sig = [] {
        std::vector<float> v = tw_test::uniform_noise(64, 11, -2.0f, 2.0f);
        v[5] = kNaN;
        v[9] = std::numeric_limits<float>::infinity();
        v[13] = -0.0f;
        v[17] = 1e-40f;  // subnormal
        v[21] = 3e38f;
        return v;
    }();
    const std::vector<float> other = tw_test::uniform_noise(64, 12, -1.0f, 1.0f);  // Balance2's right
    // Reaches beyond -1 and 1, so a per-frame position moves in and out of the clamped range
    // within one block.
    const std::vector<float> sweep = tw_test::uniform_noise(64, 13, -1.5f, 1.5f);
    const std::vector<float> level_sweep = tw_test::uniform_noise(64, 14, -1.0f, 2.0f);
    // equal_power sends the gains through the curve; balance adds the right signal as a second
    // input and makes each channel read its own source.
    struct Kind {
        const char* name;
        bool equal_power;
        bool balance;
    };
    // For each kind, channel and length the four shapes give 9 * 6 + 6 + 9 + 1 = 70 renders: a
    // list of held values is walked only when that control is held, since a sweep ignores it.
    for (const Kind& kind :
         {Kind{"Pan2", true, false}, Kind{"LinPan2", false, false}, Kind{"Balance2", true, true}})
        for (float chan : {0.0f, 1.0f})
            for (std::size_t n = 1; n <= 64; ++n)
                for (int shape = 0; shape < 4; ++shape) {
                    // shape 0: pos and level held; 1: pos per frame; 2: level per frame; 3: both.
                    for (std::size_t p = 0; p < (shape & 1 ? 1 : positions.size()); ++p)
                        for (std::size_t l = 0; l < (shape & 2 ? 1 : levels.size()); ++l) {
                            // At n = 1 a sweep is also a one-element vector and thus looks like a
                            // held value. The expectation stays right because frame 0 is then the
                            // only frame.
                            const std::vector<float> pos =
                                shape & 1 ? std::vector<float>(sweep.begin(), sweep.begin() + n)
                                          : std::vector<float>{positions[p]};
                            const std::vector<float> level =
                                shape & 2 ? std::vector<float>(level_sweep.begin(), level_sweep.begin() + n)
                                          : std::vector<float>{levels[l]};
                            const std::vector<float> left(sig.begin(), sig.begin() + n);
                            const std::vector<float> right(other.begin(), other.begin() + n);
                            std::vector<std::vector<float>> in;
                            // Balance2 takes left, right, pos, level, chan; the mono panners have
                            // no right input, so the later inputs move up by one. The channel is
                            // held in each case.
                            if (kind.balance)
                                in = {left, right, pos, level, {chan}};
                            else
                                in = {left, pos, level, {chan}};
                            const std::vector<float> got = run(kind.name, in, n);
                            std::vector<float> want(n);
                            // The threshold itself belongs to the second channel, and a NaN
                            // channel fails the comparison and selects the first, as the table
                            // rows for 0.5, 0.49 and NaN expect.
                            const bool second = chan >= 0.5f;
                            // The mono panners read the same signal on both channels; only
                            // Balance2's second channel switches to right.
                            const std::vector<float>& source = kind.balance && second ? right : left;
                            for (std::size_t k = 0; k < n; ++k)
                                want[k] =
                                    ref_pan_frame(kind.equal_power, second, pos.size() == 1 ? pos[0] : pos[k],
                                                  source[k], level.size() == 1 ? level[0] : level[k]);
                            // Comparing bytes is stricter than same: the sign of a zero and the
                            // sign and payload of a NaN must agree as well. The assertion ends the
                            // test at the first bad block, which keeps one defect from flooding
                            // the log.
                            ASSERT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(float)), 0)
                                << kind.name << " chan " << chan << " n " << n << " shape " << shape
                                << " pos " << pos[0] << " level " << level[0];
                        }
                }
}

// The cross-fades, StereoWidth, MidSide, PanAz, Select and SelectX one frame
// at a time, straight from their formulas.
float ref_xfade(bool equal_power, double pos, double a, double b, double level) {
    // The level scales the sum, not each part. With linear gains, pos 0.5, a = 1, b = -1 and level
    // 1, c is 0.75 and the result is 0.75 * -1 + 0.25 * 1 = -0.5, as in the table.
    double c = pos * 0.5 + 0.5;
    c = c < 0.0 ? 0.0 : c;
    c = c > 1.0 ? 1.0 : c;
    double g0 = 1.0 - c;
    double g1 = c;
    if (equal_power) {
        // Both linear gains go through the curve separately, so at pos 0 each becomes about 0.7071
        // and the two squares add up to 1.
        g0 = ref_curve(g0);
        g1 = ref_curve(g1);
    }
    return static_cast<float>((g1 * b + g0 * a) * level);
}

// Rotate2 by phi = pi * pos through the quarter-turn count and remainder of
// 2 * pos, as rotation_pair builds it with fmod.
float ref_rotate(bool second, double pos, double p, double q) {
    // fmod keeps the sign of its first argument, so g lies between -4 and 4 and a negative whole
    // turn gives -0. That -0 is not below 0, skips the next line and keeps its sign through r and
    // s into the output.
    double g = std::fmod(pos * 2.0, 4.0);
    if (g < 0.0) g += 4.0;
    // A tiny negative g such as -2e-30 rounds to exactly 4 when 4 is added. Without this fold k
    // would be 4 and fall into the last branch of the gains below, giving three quarter turns
    // instead of none.
    if (g >= 4.0) g = 0.0;
    // A NaN, which fmod also returns for an infinite position, fails g > 0 and gets k = 0,
    // avoiding an undefined conversion to unsigned. It still reaches the output through r.
    const unsigned k = g > 0.0 ? static_cast<unsigned>(g) : 0u;
    const double r = g - static_cast<double>(k);
    const double s = ref_curve(r);
    const double t = ref_curve(1.0 - r);
    // s and t are the sine and cosine of the part turn r, and each further quarter turn swaps them
    // and flips one sign. For pos 0.5, g = 1, k = 1 and r = 0, so f0 = 1 and f1 = -0: channel 0
    // becomes q, a quarter turn with no rounding.
    double f0 = k == 0 ? s : k == 1 ? t : k == 2 ? -s : -t;
    double f1 = k == 0 ? t : k == 1 ? -s : k == 2 ? -t : s;
    // The second channel is q * cos - p * sin, which is the same final sum with the cosine moved
    // to f0 and the negated sine to f1.
    if (second) {
        const double old_f0 = f0;
        f0 = f1;
        f1 = -old_f0;
    }
    return static_cast<float>(p * f1 + q * f0);
}

float ref_width(bool second, double width, double p, double q) {
    // The two gains always come from one width and, rounding aside, add up to 1, so equal inputs
    // pass unchanged at any width. Width 1 gives 0 and 1, width 0 gives 0.5 and 0.5, and width 2
    // gives -0.5 and 1.5; the second channel swaps them.
    const double h0 = (1.0 - width) * 0.5;
    const double h1 = (1.0 + width) * 0.5;
    return static_cast<float>(p * (second ? h0 : h1) + q * (second ? h1 : h0));
}

float ref_pan_az(double pos, double width, double orientation, double numchans, double chan, double signal,
                 double level) {
    // The floors are written as x >= floor ? x : floor so that NaN takes the floor: one speaker,
    // channel 0 or width 1e-6. Turning the comparisons round would let NaN through.
    const double n = numchans >= 1.0 ? numchans : 1.0;
    const double ch = chan >= 0.0 ? chan : 0.0;
    const double w = width >= 1e-6 ? width : 1e-6;
    const double inv_w = 1.0 / w;
    // m is where this speaker sits in the pan window, with the peak at 0.5. For four speakers, pos
    // 0.75, width 2, orientation 0.5 and channel 2, m = (1 + 1.5 + 0.5 - 2) / 2 = 0.5, full gain;
    // channel 1 gives m = 1, which is already silent.
    double m = (w * 0.5 + pos * 0.5 * n + orientation - ch) * inv_w;
    const double span = n * inv_w;
    // Wraps m once round the circle. floor, unlike truncation, brings negative values into the
    // range from 0 up as well.
    m = m - std::floor(m / span) * span;
    // From m = 1 on the speaker is outside the window. Inside it, m is folded about 0.5 and
    // doubled, so the curve sees 0 at the edges and 1 at the peak. A NaN m fails the first test
    // and comes out as NaN.
    const double gain = m >= 1.0 ? 0.0 : ref_curve((m > 0.5 ? 1.0 - m : m) * 2.0);
    return static_cast<float>((gain * signal) * level);
}

float ref_select(double which, const std::vector<float>& sources) {
    // Needs at least one source, since size() - 1 wraps round on an empty list; the table covers
    // that case without the model.
    const auto last = static_cast<double>(sources.size() - 1);
    double i = std::isnan(which) ? 0.0 : std::trunc(which);
    // The clamp happens in double before the conversion to an index, because converting 1e30 or an
    // infinity to an integer is undefined. So 1.9 picks source 1 and 1e30 the last source.
    i = i < 0.0 ? 0.0 : (i > last ? last : i);
    return sources[static_cast<std::size_t>(i)];
}

float ref_select_x(double which, const std::vector<float>& sources) {
    const double top = static_cast<double>(sources.size() - 1);
    double f = which < 0.0 ? 0.0 : which;
    f = f > top ? top : f;
    const double fl = std::floor(f);
    // Capping the lower index at the second-to-last source keeps a valid pair at the top. With
    // three sources and which = 2, i0 is 1 and r is 1, so the last source gets full gain and
    // source 1 gets none. With one source both indices are 0.
    const std::size_t i0_max = sources.size() >= 2 ? sources.size() - 2 : 0;
    const std::size_t i0 = std::min(fl > 0.0 ? static_cast<std::size_t>(fl) : std::size_t{0}, i0_max);
    // In exact arithmetic this is just f - i0, taken to the range -1 to 1 and back as a cross-fade
    // position. The detour rounds, though: a fraction of 1e-30 becomes 0, so shortening the
    // expression can change bits.
    double r = ((f - static_cast<double>(i0)) * 2.0 - 1.0) * 0.5 + 0.5;
    r = r < 0.0 ? 0.0 : (r > 1.0 ? 1.0 : r);
    const std::size_t i1 = std::min(i0 + 1, sources.size() - 1);
    return static_cast<float>(static_cast<double>(sources[i1]) * ref_curve(r) +
                              static_cast<double>(sources[i0]) * ref_curve(1.0 - r));
}

// The same bits, except that any NaN matches any NaN: where two NaNs of
// opposite sign meet in a sum (Rotate2's second channel negates one gain),
// which one comes out is the compiler's choice of operand order, and an
// unoptimized build chooses otherwise than an optimized one.
bool identical(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (a != a && b != b);
}

// Every input of the other kinds held or per frame (with ends, NaN and
// infinities among the values), over call lengths 1 to 64: the bytes of the
// per-frame model.
TEST(PanFamily, OtherKindsMatchThePerFrameModelBitForBit) {
    // Values at the clamp ends, at whole and half turns, and far out of range sit among the noise.
    // The shorter lengths see only the early ones; 37 stops before the -1e30 at index 37, and 63
    // and 64 reach them all.
    const std::vector<float> wild = [] {
        std::vector<float> v = tw_test::uniform_noise(64, 31, -3.0f, 3.0f);
        v[3] = kNaN;
        v[7] = std::numeric_limits<float>::infinity();
        v[11] = -std::numeric_limits<float>::infinity();
        v[15] = -1.0f;
        v[19] = 1.0f;
        v[23] = -0.0f;
        v[29] = 2.0f;
        v[31] = -2.0f;
        v[33] = -4.0f;
        v[35] = 1e30f;
        v[37] = -1e30f;
        v[39] = -1e-30f;
        v[41] = 1.5f;
        v[43] = -0.5f;
        return v;
    }();
    const std::vector<float> sig_a = tw_test::uniform_noise(64, 32, -1.0f, 1.0f);
    const std::vector<float> sig_b = tw_test::uniform_noise(64, 33, -1.0f, 1.0f);
    const std::vector<float> lev = tw_test::uniform_noise(64, 34, -0.5f, 2.0f);
    const std::vector<float> width = tw_test::uniform_noise(64, 35, 0.0f, 4.0f);
    const std::vector<float> orient = tw_test::uniform_noise(64, 36, -1.0f, 2.0f);
    const std::vector<float> which = tw_test::uniform_noise(64, 37, -1.0f, 5.0f);
    const auto take = [](const std::vector<float>& v, std::size_t n) { return std::vector<float>(v.begin(), v.begin() + n); };
    const auto at_k = [](const std::vector<float>& v, std::size_t k) { return v.size() == 1 ? v[0] : v[k]; };
    // Apart from 64, none of these lengths is a multiple of four, so a loop that works in groups
    // also has to deal with a remainder.
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{37},
                          std::size_t{63}, std::size_t{64}})
        for (int shape = 0; shape < 4; ++shape) {
            // Bit 0: the control per frame; bit 1: the signals and level per frame.
            const auto ctl = [&](const std::vector<float>& v, float held) {
                // The helper reads n and shape by reference and returns either the first n values
                // of the sweep or the one held value, so the checks below need no branches of
                // their own.
                return shape & 1 ? take(v, n) : std::vector<float>{held};
            };
            const auto sig = [&](const std::vector<float>& v, float held) {
                return shape & 2 ? take(v, n) : std::vector<float>{held};
            };
            const std::string where = "n " + std::to_string(n) + " shape " + std::to_string(shape);
            for (const char* name : {"XFade2", "LinXFade2"}) {
                const auto pos = ctl(wild, 0.3f), a = sig(sig_a, 0.6f), b = sig(sig_b, -0.2f), l = sig(lev, 0.9f);
                // The unit takes the position third, while ref_xfade takes it first, so the
                // argument lists differ in order.
                const std::vector<float> got = run(name, {a, b, pos, l}, n);
                for (std::size_t k = 0; k < n; ++k)
                    ASSERT_PRED2(identical, got[k], ref_xfade(std::string(name) == "XFade2", at_k(pos, k), at_k(a, k), at_k(b, k), at_k(l, k)))
                        << name << " " << where << " frame " << k;
            }
            for (float chan : {0.0f, 1.0f}) {
                const auto w = ctl(wild, 1.5f), p = sig(sig_a, 0.6f), q = sig(sig_b, -0.2f);
                const std::vector<float> got = run("StereoWidth", {p, q, w, {chan}}, n);
                for (std::size_t k = 0; k < n; ++k)
                    ASSERT_PRED2(identical, got[k], ref_width(chan >= 0.5f, at_k(w, k), at_k(p, k), at_k(q, k)))
                        << "StereoWidth " << where << " frame " << k;
                const auto turn = ctl(wild, 0.3f);
                const std::vector<float> rot = run("Rotate2", {p, q, turn, {chan}}, n);
                for (std::size_t k = 0; k < n; ++k)
                    ASSERT_PRED2(identical, rot[k], ref_rotate(chan >= 0.5f, at_k(turn, k), at_k(p, k), at_k(q, k)))
                        << "Rotate2 " << where << " frame " << k;
                // MidSide has no control input, so only bit 1 of shape changes what it is given.
                // The channel affects nothing but the sign of the second signal's gain: sum for
                // the first channel, difference for the second.
                const std::vector<float> ms = run("MidSide", {p, q, {chan}}, n);
                for (std::size_t k = 0; k < n; ++k) {
                    const double f0 = chan >= 0.5f ? -kHalfRoot2 : kHalfRoot2;
                    const auto want = static_cast<float>(static_cast<double>(at_k(p, k)) * kHalfRoot2 +
                                                         static_cast<double>(at_k(q, k)) * f0);
                    ASSERT_PRED2(identical, ms[k], want) << "MidSide " << where << " frame " << k;
                }
            }
            // Channel 2 is the last of the three speakers, so both ends of the channel range are
            // covered and the wrap round the circle is exercised.
            for (float chan : {0.0f, 2.0f}) {
                const auto pos = ctl(wild, 0.4f), w = ctl(width, 2.0f), o = ctl(orient, 0.5f);
                const auto s = sig(sig_a, 0.6f), l = sig(lev, 0.9f);
                const std::vector<float> got = run("PanAz", {s, pos, l, w, o, {3.0f}, {chan}}, n);
                for (std::size_t k = 0; k < n; ++k)
                    ASSERT_PRED2(identical, got[k], ref_pan_az(at_k(pos, k), at_k(w, k), at_k(o, k), 3.0, chan, at_k(s, k), at_k(l, k)))
                        << "PanAz " << where << " frame " << k;
            }
            // The list matters only while the selector is held; with bit 0 set, ctl ignores it and
            // the sweep is used instead. It holds values below, at, between and above the indices
            // 0 to 2, and NaN.
            for (float held_which : {-1.0f, 0.0f, 1.5f, 2.25f, 4.0f, kNaN}) {
                const auto wh = ctl(which, held_which);
                const auto s0 = sig(sig_a, 0.6f), s1 = sig(sig_b, -0.2f), s2 = sig(lev, 0.9f);
                const std::vector<float> sel = run("Select", {wh, s0, s1, s2}, n);
                const std::vector<float> selx = run("SelectX", {wh, s0, s1, s2}, n);
                for (std::size_t k = 0; k < n; ++k) {
                    // The model selects among the sources of one frame, so the three inputs are
                    // gathered at frame k first.
                    const std::vector<float> frame = {at_k(s0, k), at_k(s1, k), at_k(s2, k)};
                    ASSERT_PRED2(identical, sel[k], ref_select(at_k(wh, k), frame)) << "Select " << where << " frame " << k;
                    ASSERT_PRED2(identical, selx[k], ref_select_x(at_k(wh, k), frame)) << "SelectX " << where << " frame " << k;
                }
            }
        }
}

// Whole turns in either direction leave a zero remainder whose sign reaches
// the output when the other input is zero: a rotation by a negative whole turn
// of (0, y) is (0 * 1 + y * -0).
TEST(PanFamily, Rotate2WholeTurnsKeepTheSignOfZero) {
    // A position of 2 is one full turn. The values of 1e30 are also whole turns, because a float
    // that large is a multiple of a high power of two. -1e-30 is not a whole turn but folds to a
    // positive zero.
    const std::vector<float> turns = {-2.0f, -4.0f, 2.0f, 4.0f, 0.0f, -0.0f, -6.0f, 1e30f, -1e30f, -1e-30f};
    for (float chan : {0.0f, 1.0f})
        for (float x : {0.0f, -0.0f})
            for (float y : {1.0f, -1.0f, 0.0f, -0.0f}) {
                // The turns go in as per-frame positions of one call, with the rest held. Take x =
                // -0, y = 1 on channel 0: turn -2 gives -0 + -0 = -0, but turn 2 gives -0 + 0 =
                // +0. The comparison with identical tells these apart, which same would not.
                const std::vector<float> got = run("Rotate2", {{x}, {y}, turns, {chan}}, turns.size());
                for (std::size_t k = 0; k < turns.size(); ++k)
                    ASSERT_PRED2(identical, got[k], ref_rotate(chan >= 0.5f, turns[k], x, y))
                        << "turn " << turns[k] << " chan " << chan << " x " << x << " y " << y;
            }
}

// One instance called again and again with held positions and channels that
// change between calls (back and forth, to NaN, across the channels): every
// call gives the per-frame model's bytes for its own position and channel.
TEST(PanFamily, OneInstanceFollowsHeldPositionAndChannelFromCallToCall) {
    const std::vector<float> sig = tw_test::uniform_noise(64, 21, -1.0f, 1.0f);
    struct Call {
        float pos;
        float chan;
    };
    // The order is the test: a repeated position, a change and a return to it, a change of channel
    // alone, then NaN twice and both ends. Gains kept from the call before would show as soon as
    // either value changes.
    const std::vector<Call> calls = {{0.25f, 0.0f}, {0.25f, 0.0f}, {-0.5f, 0.0f}, {0.25f, 0.0f},
                                     {0.25f, 1.0f}, {0.25f, 0.0f}, {kNaN, 1.0f},  {kNaN, 1.0f},
                                     {1.0f, 1.0f},  {-1.0f, 1.0f}};
    for (const char* name : {"Pan2", "LinPan2"}) {
        // Built outside the loop over calls so that one instance lives through the whole sequence.
        auto ugen = make(name);
        ASSERT_TRUE(ugen);
        for (std::size_t c = 0; c < calls.size(); ++c) {
            const std::vector<float> got = run(*ugen, {sig, {calls[c].pos}, {0.7f}, {calls[c].chan}}, 64);
            const bool second = calls[c].chan >= 0.5f;
            std::vector<float> want(64);
            for (std::size_t k = 0; k < 64; ++k)
                want[k] = ref_pan_frame(std::string(name) == "Pan2", second, calls[c].pos, sig[k], 0.7f);
            ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * 64), 0) << name << " call " << c;
        }
    }
}

// ---- measured properties ---------------------------------------------------------------

TEST(PanFamily, EqualPowerFormsKeepPowerAcrossTheSweep) {
    for (std::string_view name : {"Pan2", "Balance2"}) {
        for (int i = -20; i <= 20; ++i) {
            const float pos = static_cast<float>(i) / 20.0f;
            const bool balance = name == "Balance2";
            // Places the position and channel where each unit expects them. Signals and level are
            // 1, so the output is the gain itself.
            auto in = [&](float chan) {
                return balance ? std::vector<std::vector<float>>{{1.0f}, {1.0f}, {pos}, {1.0f}, {chan}}
                               : std::vector<std::vector<float>>{{1.0f}, {pos}, {1.0f}, {chan}};
            };
            const double l = run(name, in(0.0f), 1)[0];
            const double r = run(name, in(1.0f), 1)[0];
            // The curve is off by at most about 2.6e-7, which shifts the sum of squares by up to 2
            // * 1.414 * 2.6e-7, roughly 7.4e-7. That leaves little room below 1e-6, so a coarser
            // curve would fail here.
            EXPECT_NEAR(l * l + r * r, 1.0, 1e-6) << name << " pos " << pos;
        }
    }
}

TEST(PanFamily, RotationKeepsLength) {
    for (int i = -40; i <= 40; ++i) {
        // Covers two full turns each way. The offset of 0.013 keeps the positions away from exact
        // quarter turns, where the gains would be 0 or 1. The input (0.6, 0.8) has length 1, so
        // the squares of the outputs must add up to 1.
        const float pos = static_cast<float>(i) / 10.0f + 0.013f;
        const double a = run("Rotate2", {{0.6f}, {0.8f}, {pos}, {0.0f}}, 1)[0];
        const double b = run("Rotate2", {{0.6f}, {0.8f}, {pos}, {1.0f}}, 1)[0];
        EXPECT_NEAR(a * a + b * b, 1.0, 2e-6) << pos;
        const double phi = std::numbers::pi * static_cast<double>(pos);
        // Keeping the length does not prove the direction, since turning the other way keeps it
        // too. Comparing one channel with the library sine and cosine fixes the sense and amount
        // of the turn.
        EXPECT_NEAR(a, 0.6 * std::cos(phi) + 0.8 * std::sin(phi), 1e-6) << pos;
    }
}

TEST(PanFamily, PanAzPowerSumsToOneAroundTheCircle) {
    // With the default width of 2 exactly two neighbouring speakers share the
    // signal, so the squared gains sum to one at every position.
    for (float n : {2.0f, 3.0f, 4.0f, 8.0f}) {
        for (int i = 0; i < 50; ++i) {
            // Fifty steps of 0.04 cover the circle, whose length is 2 in position whatever the
            // number of speakers.
            const float pos = -1.0f + static_cast<float>(i) * 0.04f + 0.001f;
            double power = 0.0;
            for (int ch = 0; ch < static_cast<int>(n); ++ch) {
                const double g = run(
                    "PanAz", {{1.0f}, {pos}, {1.0f}, {2.0f}, {0.5f}, {n}, {static_cast<float>(ch)}}, 1)[0];
                power += g * g;
            }
            EXPECT_NEAR(power, 1.0, 1e-6) << "numchans " << n << " pos " << pos;
        }
    }
}

TEST(PanFamily, PanAzFloorsOnNumchansAndWidth) {
    // Fixes signal and level at 1 and orientation at 0.5, so each line below compares two gains
    // that differ in one argument only.
    auto gain = [](float pos, float width, float numchans, float chan) {
        return run("PanAz", {{1.0f}, {pos}, {1.0f}, {width}, {0.5f}, {numchans}, {chan}}, 1)[0];
    };
    for (float pos : {-0.7f, 0.0f, 0.3f, 0.9f}) {
        EXPECT_PRED2(same, gain(pos, 2.0f, 0.25f, 0.0f), gain(pos, 2.0f, 1.0f, 0.0f)) << pos;
        EXPECT_PRED2(same, gain(pos, 2.0f, kNaN, 0.0f), gain(pos, 2.0f, 1.0f, 0.0f)) << pos;
        EXPECT_PRED2(same, gain(pos, 2.0f, 4.0f, kNaN), gain(pos, 2.0f, 4.0f, 0.0f)) << pos;
        EXPECT_PRED2(same, gain(pos, 2.0f, 4.0f, -3.0f), gain(pos, 2.0f, 4.0f, 0.0f)) << pos;
        // In float, 1e-6f lies just under the double 1e-6, so the model's floor lifts this width
        // too, and both sides use exactly the same value.
        EXPECT_PRED2(same, gain(pos, -1.0f, 4.0f, 1.0f), gain(pos, 1e-6f, 4.0f, 1.0f)) << pos;
        EXPECT_PRED2(same, gain(pos, kNaN, 4.0f, 1.0f), gain(pos, 0.0f, 4.0f, 1.0f)) << pos;
    }
}

TEST(PanFamily, NoNaNFromFiniteInputs) {
    // The number is how many inputs the unit is given. For Select and SelectX, 5 means the
    // selector and four sources.
    const std::vector<std::pair<std::string_view, std::size_t>> kinds = {
        {"Pan2", 4},    {"LinPan2", 4},     {"Balance2", 5}, {"XFade2", 4}, {"LinXFade2", 4}, {"Rotate2", 4},
        {"MidSide", 3}, {"StereoWidth", 4}, {"PanAz", 7},    {"Select", 5}, {"SelectX", 5}};
    constexpr std::size_t kFrames = 64;
    for (const auto& [name, arity] : kinds) {
        std::vector<std::vector<float>> in(arity, std::vector<float>(kFrames));
        for (std::size_t i = 0; i < arity; ++i)
            for (std::size_t k = 0; k < kFrames; ++k)
                in[i][k] =
                    std::sin(static_cast<float>(k * (i + 3))) * 1e6f * static_cast<float>(i % 2 ? 1 : -1);
        for (float v : run(name, in, kFrames)) EXPECT_TRUE(std::isfinite(v)) << name;
    }
}

TEST(PanFamily, ProcessAllocatesAndLocksNothing) {
    const std::vector<std::pair<std::string_view, std::size_t>> kinds = {
        {"Pan2", 4},    {"LinPan2", 4},     {"Balance2", 5}, {"XFade2", 4}, {"LinXFade2", 4}, {"Rotate2", 4},
        {"MidSide", 3}, {"StereoWidth", 4}, {"PanAz", 7},    {"Select", 5}, {"SelectX", 5}};
    for (const auto& [name, arity] : kinds) {
        auto ugen = make(name);
        ASSERT_TRUE(ugen);
        // The unit, its inputs and the output buffer are all created before the measured call, so
        // the counts cover process alone.
        std::vector<std::vector<float>> storage(arity, std::vector<float>(64, 0.5f));
        std::vector<InputSlice> slices(storage.begin(), storage.end());
        std::vector<float> out(64);
        ProcessCtx ctx;
        ctx.frames = 64;
        const auto used = tw_test::usage_during([&] { ugen->process(ctx, slices, out); });
        EXPECT_EQ(used.allocs, 0) << name;
        EXPECT_EQ(used.locks, 0) << name;
    }
}

TEST(PanFamily, EveryRowHasAConstructor) {
    for (std::string_view name : {"Pan2", "LinPan2", "Balance2", "XFade2", "LinXFade2", "Rotate2", "MidSide",
                                  "StereoWidth", "PanAz", "Select", "SelectX"}) {
        const UGenDescriptor* d = registry::lookup(name);
        // Must stop the test on null because the next line reads through d. A missing constructor
        // only records a failure, so the remaining names are still checked.
        ASSERT_NE(d, nullptr) << name;
        EXPECT_NE(d->build, nullptr) << name;
    }
}

}  // namespace
