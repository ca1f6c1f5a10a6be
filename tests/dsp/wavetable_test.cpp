/*
 * Checks the conversion of a signal into an interleaved table of two floats per point, by fixed
 * cases and by reading the pairs back as interpolation. The allocating call and the one that fills
 * a caller's buffer are also compared with each other.
 */
#include "src/dsp/wavetable.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

using tarnweave::dsp::wavetable::signal_to_wavetable;
using tarnweave::dsp::wavetable::signal_to_wavetable_into;

struct Case {
    const char* what;
    std::vector<float> signal;
    // Decides the last point's successor only; the other pairs come out the same either way.
    bool periodic;
    std::vector<float> expected;
};

TEST(Wavetable, PairsAreTwiceMinusNextAndNextMinusThis) {
    const std::vector<Case> cases = {
        {"empty", {}, true, {}},
        {"empty non-periodic", {}, false, {}},
        {"one point periodic", {3.0f}, true, {3.0f, 0.0f}},
        {"one point non-periodic", {3.0f}, false, {3.0f, 0.0f}},
        // last successor is v(0)
        {"periodic", {0.0f, 1.0f, 0.0f, -1.0f}, true, {-1.0f, 1.0f, 2.0f, -1.0f, 1.0f, -1.0f, -2.0f, 1.0f}},
        // last successor is the last point itself
        {"non-periodic",
         {0.0f, 1.0f, 0.0f, -1.0f},
         false,
         {-1.0f, 1.0f, 2.0f, -1.0f, 1.0f, -1.0f, -1.0f, 0.0f}},
        {"T2 transfer",
         {1.0f, -0.5f, -1.0f, -0.5f, 1.0f},
         false,
         {2.5f, -1.5f, 0.0f, -0.5f, -1.5f, 0.5f, -2.0f, 1.5f, 1.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        // Exact float equality holds because these inputs and their pairs are small binary
        // fractions; it also compares lengths.
        EXPECT_EQ(signal_to_wavetable(c.signal, c.periodic), c.expected) << c.what;
    }
}

// The layout's reason to exist: t[2k] + (1 + f)·t[2k+1] is the linear
// interpolation between point k and its successor.
TEST(Wavetable, ReadingAPairInterpolatesToTheSuccessor) {
    const std::vector<float> v = {0.25f, -0.75f, 0.5f, 1.0f, -0.125f};
    for (bool periodic : {true, false}) {
        const std::vector<float> t = signal_to_wavetable(v, periodic);
        // Must stop the test here, since the loop below indexes t up to 2 * v.size() - 1.
        ASSERT_EQ(t.size(), 2 * v.size());
        for (std::size_t k = 0; k < v.size(); ++k) {
            const float next = k + 1 < v.size() ? v[k + 1] : (periodic ? v[0] : v[k]);
            for (float f : {0.0f, 0.25f, 0.5f, 0.75f}) {
                // With successor n, (2v - n) + (1 + f)(n - v) reduces to v + f(n - v); for v =
                // 0.25, n = -0.75, f = 0.5 that is 1.25 - 1.5 = -0.25.
                const float got = t[2 * k] + (f + 1.0f) * t[2 * k + 1];
                EXPECT_NEAR(got, v[k] + f * (next - v[k]), 1e-6f) << "k=" << k << " f=" << f;
            }
        }
    }
}

TEST(Wavetable, IntoWritesTwoPerPointAndLeavesTheRest) {
    const std::vector<float> v = {1.0f, 2.0f, 4.0f};
    std::vector<float> out(7, 9.0f);  // odd destination: the tail stays as it was
    signal_to_wavetable_into(v, true, out);
    // The last point wraps to 1: 2 * 4 - 1 = 7 and 1 - 4 = -3.
    EXPECT_EQ(out, (std::vector<float>{0.0f, 1.0f, 0.0f, 2.0f, 7.0f, -3.0f, 9.0f}));
    EXPECT_EQ(signal_to_wavetable(v, true), std::vector<float>(out.begin(), out.begin() + 6));
}

}  // namespace
