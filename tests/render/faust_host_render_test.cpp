// The functions of the server's own that Faust programs call, in offline
// renders: the noise library's random seed, reproducible under one render
// seed, and the Bessel functions of integer order, with libm's results for
// the orders a musician uses and a bounded cost for any order; delays whose
// amount is a control play as before within the counted length.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "src/faust/host_functions.hpp"
#include "tests/support/score_builder.hpp"

using namespace tarnweave;
using tw_test::faust_def;
using tw_test::msg;
using tw_test::render_256;

namespace {

std::vector<float> channel(const std::vector<float>& v, std::size_t channels, std::size_t c) {
    std::vector<float> out;
    for (std::size_t i = c; i < v.size(); i += channels) out.push_back(v[i]);
    return out;
}

const char* kNoise = R"(import("stdfaust.lib"); process = no.rnoise;)";

TEST(FaustHostRender, TheNoiseLibrarysRandomSeedPlaysNoiseReproducibly) {
    // Refused as a host function before; two synths on two channels.
    auto play = [](std::uint64_t seed) {
        return render_256({faust_def("n", kNoise), msg("/synth_new", {std::string("n"), 1000, 0, 0}),
                           msg("/synth_new", {std::string("n"), 1001, 0, 0, std::string("out"), 1.0f})},
                          2, seed);
    };
    const std::vector<float> a = play(1);
    ASSERT_GE(a.size(), 2u * 200u);
    for (std::size_t c = 0; c < 2; ++c) {
        const std::vector<float> ch = channel(a, 2, c);
        const std::set<float> distinct(ch.begin(), ch.end());
        EXPECT_GT(distinct.size(), ch.size() * 9 / 10) << "channel " << c;
        double sum = 0.0;
        for (float x : ch) {
            ASSERT_TRUE(x >= -1.0f && x <= 1.0f) << x;
            sum += x;
        }
        EXPECT_LT(std::fabs(sum / static_cast<double>(ch.size())), 0.2) << "channel " << c;
    }
    // Each synth draws its own seed.
    EXPECT_NE(channel(a, 2, 0), channel(a, 2, 1));
    // One render seed, one render, to the sample; another seed, another.
    EXPECT_EQ(play(1), a);
    EXPECT_NE(play(2), a);
}

TEST(FaustHostRender, BesselFunctionsGiveLibmsResultsAndClampHugeOrders) {
    // Single-precision programs declare all four with float arguments.
    const char* program = R"(
        n = int(hslider("n", 3, -1e9, 1e9, 1));
        x = hslider("x", 0.75, 0, 1000, 0.01);
        process = ffunction(float jnf(int, float), <math.h>, "")(n, x),
                  ffunction(float ynf(int, float), <math.h>, "")(n, x),
                  ffunction(float jn(int, float), <math.h>, "")(n, x),
                  ffunction(float yn(int, float), <math.h>, "")(n, x);)";
    struct Case {
        float n, x;
        int order;  // the order computed
    };
    const Case cases[] = {{3.0f, 0.75f, 3},    {0.0f, 2.5f, 0},       {-7.0f, 10.0f, -7},
                          {40.0f, 35.0f, 40},  {256.0f, 300.0f, 256}, {-256.0f, 300.0f, -256},
                          {1e9f, 300.0f, 256}, {-1e9f, 300.0f, -256}};
    for (const Case& c : cases) {
        // 1e9 took libm seconds per call, every sample.
        auto w = render_256(
            {faust_def("b", program),
             msg("/synth_new", {std::string("b"), 1000, 0, 0, std::string("n"), c.n, std::string("x"), c.x})},
            4);
        ASSERT_GE(w.size(), 4u * 200u);
        const float expect[] = {::jnf(c.order, c.x), ::ynf(c.order, c.x),
                                static_cast<float>(::jn(c.order, static_cast<double>(c.x))),
                                static_cast<float>(::yn(c.order, static_cast<double>(c.x)))};
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(w[4 * 100 + i], expect[i]) << "function " << i << ", n " << c.n << ", x " << c.x;
    }
    // Past the bound an order keeps its sign and parity (a float slider
    // gives no odd order that large).
    EXPECT_EQ(faust::bessel_order(2147483647), 255);
    EXPECT_EQ(faust::bessel_order(-257), -255);
    EXPECT_EQ(faust::bessel_order(-2147483647 - 1), -256);
}

TEST(FaustHostRender, ADelaySetByASliderPlaysWithinItsCountedLength) {
    // A step delayed by a slider's value, in both graph forms; the amount is
    // clamped at the slider's maximum, which a set value beyond it meets.
    const std::string box =
        R"({"op": "delay", "in": [1, {"op": "hslider", "label": "d", "init": 10, "min": 0, "max": 100, "step": 1}]})";
    const std::string signal =
        R"({"signals": [{"op": "delay", "in": [1, {"op": "hslider", "label": "d", "init": 10, "min": 0, "max": 100, "step": 1}]}]})";
    for (const std::string& payload : {box, signal}) {
        for (const auto& [set, steps_at] :
             {std::pair{10.0f, 10u}, std::pair{50.0f, 50u}, std::pair{5000.0f, 100u}}) {
            auto w = render_256({faust_def("d", payload),
                                 msg("/synth_new", {std::string("d"), 1000, 0, 0, std::string("d"), set})},
                                1);
            ASSERT_GE(w.size(), 200u);
            for (std::size_t i = 0; i < 200; ++i)
                ASSERT_EQ(w[i], i < steps_at ? 0.0f : 1.0f) << payload << ", set " << set << ", frame " << i;
        }
    }
}

}  // namespace
