// Faust definitions in offline renders: programs compiled on the render's
// thread play sample for sample as their formulas say, and every compile
// failure ends the render with its text.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <string>
#include <vector>

#include "src/render/render.hpp"
#include "tests/support/score_builder.hpp"

using namespace tarnweave;
using namespace tarnweave::render;
using osc::Value;
using tw_test::faust_def;
using tw_test::msg;
using tw_test::render_256;

namespace {

std::string render_error(std::vector<osc::Message> start) {
    auto r = render_to_vec(tw_test::score_256(std::move(start)), tw_test::short_render(1));
    return r ? std::string("no error") : r.error();
}

TEST(FaustRender, ConstantsGainsAndLabelsPlayExactly) {
    // A constant, a constant through a gain set by label, and the sum of two
    // synths on one bus.
    auto w = render_256({faust_def("c", "process = 0.25;"),
                         faust_def("g", R"(process = 0.5 * hslider("gain", 1, 0, 4, 0.01);)"),
                         msg("/synth_new", {std::string("c"), 1000, 0, 0}),
                         msg("/synth_new", {std::string("g"), 1001, 0, 0, std::string("gain"), 3.0f})});
    ASSERT_GE(w.size(), 200u);
    for (std::size_t i = 0; i < w.size(); ++i) ASSERT_EQ(w[i], 0.25f + 0.5f * 3.0f) << "frame " << i;
}

TEST(FaustRender, OnePoleFilterFollowsItsFormula) {
    // y[n] = x + 0.5 · y[n-1] driven by a constant 1: 1, 1.5, 1.75, ...
    auto w = render_256(
        {faust_def("lp", "process = 1 : + ~ *(0.5);"), msg("/synth_new", {std::string("lp"), 1000, 0, 0})});
    ASSERT_GE(w.size(), 200u);
    float y = 0.0f;
    for (std::size_t i = 0; i < w.size(); ++i) {
        y = 1.0f + 0.5f * y;
        ASSERT_EQ(w[i], y) << "frame " << i;
    }
}

TEST(FaustRender, TheStandardLibrarysForeignDeclarationsPlayTheirValues) {
    // maths.lib's foreign math functions, its sample rate (a foreign
    // constant) and its block size (a foreign variable: 64 frames).
    auto w = render_256({faust_def("m", R"(import("stdfaust.lib");
                             process = ma.cbrt(27), ma.hypot(3, 4), ma.tanh(0.5), ma.SR / 1024, ma.BS,
                                       ma.copysign(2, -1);)"),
                         msg("/synth_new", {std::string("m"), 1000, 0, 0})},
                        6);
    ASSERT_GE(w.size(), 6u * 200u);
    const float expect[] = {std::cbrt(27.0f), std::hypot(3.0f, 4.0f), std::tanh(0.5f), 46.875f, 64.0f, -2.0f};
    for (std::size_t i = 0; i < w.size(); ++i) ASSERT_EQ(w[i], expect[i % 6]) << "sample " << i;
}

TEST(FaustRender, OutPlacesAStereoProgramOnLaterChannels) {
    auto w = render_256({faust_def("st", "process = 0.125, -0.5;"),
                         msg("/synth_new", {std::string("st"), 1000, 0, 0, std::string("out"), 1.0f})},
                        3);
    ASSERT_GE(w.size(), 600u);
    for (std::size_t f = 0; f < w.size() / 3; ++f) {
        ASSERT_EQ(w[3 * f], 0.0f);
        ASSERT_EQ(w[3 * f + 1], 0.125f);
        ASSERT_EQ(w[3 * f + 2], -0.5f);
    }
}

TEST(FaustRender, CompileFailuresEndTheRenderWithTheirText) {
    const std::string prefix = "score event at 0.000000s: /def_send: ";
    EXPECT_EQ(render_error({faust_def("big", "process = par(i, 129, 0);")}),
              prefix + "def has 0 inputs / 129 outputs, more than the 128 audio buses");
    EXPECT_EQ(render_error({faust_def("j", "{ nope")}).rfind(prefix + "invalid JSON: ", 0), 0u);
    const std::string syntax = render_error({faust_def("bad", "process = ;")});
    ASSERT_EQ(syntax.rfind(prefix, 0), 0u);
    EXPECT_GT(syntax.size(), prefix.size());  // libfaust's own message follows
    EXPECT_NE(syntax.back(), '\n');
}

// Programs that crash libfaust itself or the code it generates end the render
// with a text, and the render's process goes on.
TEST(FaustRender, ProgramsThatCrashTheCompilerEndTheRenderWithATextOnly) {
    const std::string prefix = "score event at 0.000000s: /def_send: ";
    // libfaust folds the constant division with the machine's own, which traps.
    EXPECT_EQ(
        render_error({faust_def("fold", "process = (-2147483647-1) / (-1);")})
            .rfind(prefix + "the program crashed the Faust compiler (signal " + std::to_string(SIGFPE), 0),
        0u);
    // An instance whose size wraps in 32 bits: its initialisation writes far
    // past its allocation.
    const std::string wrapped = render_error({faust_def("wrap", "process = _ @ 1073741800;")});
    EXPECT_EQ(wrapped.rfind(prefix, 0), 0u) << wrapped;
    EXPECT_NE(wrapped.find("the program crashed the Faust compiler"), std::string::npos) << wrapped;
}

}  // namespace
