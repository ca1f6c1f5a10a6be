/*
 * Checks arithmetic UGens by building them through their registry entries, rendering one call and
 * comparing the floats with exact values, scalar formulas or the per-element functions of the
 * builtins. Most tests go through make and run: make resolves a name and an optional operator
 * number, run supplies the input slices and returns the output of that call. Input length and
 * frame count are separate: a one-value input is broadcast over the frames, and a longer one may
 * exceed the call. The last tests call process directly, to control the output span, count
 * allocations or provoke an internal error.
 */
#include "src/dsp/arith.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins.hpp"
#include "src/dsp/registry.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;
namespace builtins = tarnweave::builtins;
namespace registry = tarnweave::dsp::registry;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds a UGen the way a synth does: through its registry entry.
std::unique_ptr<UGen> make(std::string_view name, std::optional<std::uint32_t> op = std::nullopt) {
    // An absent operator stays an empty optional and is not turned into 0, so tests can tell "not
    // given" from operator number 0.
    UGenConfig config;
    config.op = op;
    return tw_test::build_pure(name, BuildCtx{1234}, config);
}

// Runs one call with the given input slices and an output of `frames` values.
std::vector<float> run(UGen& ugen, const std::vector<std::vector<float>>& inputs, std::size_t frames) {
    // Only the frame count is set here; the other context fields keep their defaults. The output
    // length follows from frames and not from the inputs, so a caller may pass 64 values and
    // render one.
    ProcessCtx ctx;
    ctx.frames = frames;
    return tw_test::run_call(ugen, inputs, ctx);
}

// Builds a new UGen for each call, so nothing carries over between two uses. GoogleTest's ASSERT
// macros need a void function, so a failed build is recorded with ADD_FAILURE and an empty vector
// goes back to the caller.
std::vector<float> run(std::string_view name, const std::vector<std::vector<float>>& inputs,
                       std::size_t frames, std::optional<std::uint32_t> op = std::nullopt) {
    auto ugen = make(name, op);
    if (!ugen) {
        ADD_FAILURE() << "no constructor for " << name;
        return {};
    }
    return run(*ugen, inputs, frames);
}

using tw_test::same;

// Plain == takes 0.0f and -0.0f as equal and holds NaN unequal to itself. Checks where a zero's
// sign or a NaN can matter therefore go through same, and EXPECT_PRED2 prints both values on
// failure.
#define EXPECT_SAME(actual, expected) EXPECT_PRED2(same, actual, expected)

// Each value is computed from its index and not by repeated addition, so rounding doesn't build up
// along the ramp: ramp(64, 0, 0.25f) ends on exactly 15.75.
std::vector<float> ramp(std::size_t n, float start, float step) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
    return v;
}

// The range lies on both sides of zero, so the sweeps also meet inputs for which an operator such
// as the square root gives NaN.
std::vector<float> random_values(std::size_t n, std::uint32_t seed) {
    return tw_test::uniform_noise(n, seed, -100.0f, 100.0f);
}

// Frame counts that cover single frames, the four-lane and eight-lane loops
// with and without a remainder, and a whole block.
const std::size_t kFrameCounts[] = {1, 2, 3, 4, 5, 7, 8, 9, 13, 16, 31, 63, 64};

// ---- construction -----------------------------------------------------------------

TEST(ArithBuild, BinaryOpUGenTakesItsOperatorFromTheConfigOrAdds) {
    struct Case {
        std::optional<std::uint32_t> op;
        builtins::BinaryOp::Code expected;
    };
    // 39 is the highest number here that still selects its own operator, and 40 is the first that
    // falls back to Add. The last case is the largest 32-bit value, which would show an index that
    // wraps around.
    for (const Case& c : {Case{std::nullopt, builtins::BinaryOp::Add}, Case{0u, builtins::BinaryOp::Add},
                          Case{5u, builtins::BinaryOp::Pow}, Case{39u, builtins::BinaryOp::HypotApx},
                          Case{40u, builtins::BinaryOp::Add}, Case{41u, builtins::BinaryOp::Add},
                          Case{0xFFFFFFFFu, builtins::BinaryOp::Add}}) {
        auto ugen = make("BinaryOpUGen", c.op);
        // If the build failed, get() is null and the cast passes the null on, so the assertion
        // below covers both a missing UGen and one of the wrong type.
        auto* b = dynamic_cast<binop::BinaryOp*>(ugen.get());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->op().code(), c.expected) << (c.op ? std::to_string(*c.op) : "absent");
    }
}

// Each name is built with no operator, with the in-range number 7 and with the out-of-range 99. 7
// belongs to none of the four operators, so a face that obeyed the config would report a different
// code.
TEST(ArithBuild, FixedFacesIgnoreTheConfig) {
    struct Case {
        std::string_view name;
        builtins::BinaryOp::Code expected;
    };
    for (const Case& c : {Case{"Add", builtins::BinaryOp::Add}, Case{"Sub", builtins::BinaryOp::Sub},
                          Case{"Mul", builtins::BinaryOp::Mul}, Case{"Div", builtins::BinaryOp::Div}}) {
        for (std::optional<std::uint32_t> op :
             {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{7u},
              std::optional<std::uint32_t>{99u}}) {
            auto ugen = make(c.name, op);
            auto* b = dynamic_cast<binop::BinaryOp*>(ugen.get());
            ASSERT_NE(b, nullptr) << c.name;
            EXPECT_EQ(b->op().code(), c.expected) << c.name;
        }
    }
}

TEST(ArithBuild, UnaryOpUGenTakesItsOperatorFromTheConfigOrNegates) {
    struct Case {
        std::optional<std::uint32_t> op;
        builtins::UnaryOp::Code expected;
    };
    // Number 36 is the last that keeps its own operator and 37 the first that falls back. The
    // fallback is Neg here, unlike the Add of the binary UGen.
    for (const Case& c : {Case{std::nullopt, builtins::UnaryOp::Neg}, Case{12u, builtins::UnaryOp::Sqrt},
                          Case{36u, builtins::UnaryOp::SoftClip}, Case{37u, builtins::UnaryOp::Neg},
                          Case{1000u, builtins::UnaryOp::Neg}}) {
        auto ugen = make("UnaryOpUGen", c.op);
        auto* u = dynamic_cast<unop::UnaryOp*>(ugen.get());
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->op().code(), c.expected);
    }
}

TEST(ArithBuild, EachEntryBuildsItsType) {
    // The unique_ptr is a temporary that lives until the comparison is done, so the raw pointer is
    // tested before the UGen is deleted.
    EXPECT_NE(dynamic_cast<fused::MulAdd*>(make("MulAdd").get()), nullptr);
    EXPECT_NE(dynamic_cast<fused::Sum3*>(make("Sum3").get()), nullptr);
    EXPECT_NE(dynamic_cast<fused::Sum4*>(make("Sum4").get()), nullptr);
    EXPECT_NE(dynamic_cast<unop::UnaryOp*>(make("UnaryOpUGen").get()), nullptr);
}

TEST(ArithBuild, OtherSlotsKeepTheNeutralDefaults) {
    for (std::string_view name :
         {"BinaryOpUGen", "UnaryOpUGen", "MulAdd", "Sum3", "Sum4", "Add", "Sub", "Mul", "Div"}) {
        auto ugen = make(name);
        ASSERT_NE(ugen, nullptr) << name;
        EXPECT_EQ(ugen->done(), 0) << name;
        EXPECT_FALSE(ugen->is_done()) << name;
        EXPECT_EQ(ugen->latency(), 0u) << name;
        EXPECT_FALSE(ugen->is_reply()) << name;
    }
}

// ---- binary operator UGens ------------------------------------------------------------

TEST(BinaryOpUGen, WithoutOperatorOrOutOfRangeItAdds) {
    for (std::optional<std::uint32_t> op : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{40u},
                                            std::optional<std::uint32_t>{12345u}}) {
        EXPECT_EQ(run("BinaryOpUGen", {{1, 2, 3}, {10}}, 3, op), (std::vector<float>{11, 12, 13}));
        // With both inputs single-valued the output still has four frames, and each must hold 0.5
        // + 0.25 = 0.75.
        EXPECT_EQ(run("BinaryOpUGen", {{0.5f}, {0.25f}}, 4, op), (std::vector<float>(4, 0.75f)));
    }
}

TEST(BinaryOpUGen, OperatorFromConfigExactValues) {
    struct Case {
        std::uint32_t op;
        float a, b, expected;
    };
    // Several rows fix a sign or rounding rule. Operator 4 gives -1 for -7 and 3 but 1 for 7 and
    // -3, so the remainder takes the sign of the left operand. Operator 33 raises 7.3 to 8, the
    // next multiple of 2. Operator 39 is an approximation: 3 and 4 give about 5.757, not 5.
    for (const Case& c :
         {Case{1, 2, 1, 1}, Case{3, 1, 0, kInf}, Case{3, -1, 0, -kInf}, Case{4, -7, 3, -1}, Case{4, 7, -3, 1},
          Case{5, -2, 3, -8}, Case{8, 1, 0, 1.5707964f}, Case{29, 2, 5, 3}, Case{31, 5, 2, 2},
          Case{33, 7.3f, 2, 8}, Case{35, 3, 1, -1}, Case{36, 1.5f, 1, -0.5f}, Case{37, 12, 18, 6},
          Case{38, -4, 6, -12}, Case{39, 3, 4, 5.7573595f}}) {
        // Three frames from two held values: the loop below checks that the result is repeated on
        // each frame and not just written to the first.
        const auto out = run("BinaryOpUGen", {{c.a}, {c.b}}, 3, c.op);
        for (float v : out) EXPECT_SAME(v, c.expected) << "op " << c.op << " a " << c.a << " b " << c.b;
    }
    // The sign and payload of the NaN from 0 / 0 are not fixed, so this asks for the kind of value
    // and not for exact bits.
    const auto nan = run("Div", {{0}, {0}}, 1);
    EXPECT_TRUE(std::isnan(nan[0]));
}

TEST(BinaryOpUGen, FixedFacesComputeTheirOperator) {
    EXPECT_EQ(run("Add", {{2, 4, 6}, {1, 1, 1}}, 3), (std::vector<float>{3, 5, 7}));
    // A held left operand against a full right one. Subtraction shows a swap of the operands,
    // which would give -1, 0, 1 in place of 1, 0, -1.
    EXPECT_EQ(run("Sub", {{2}, {1, 2, 3}}, 3), (std::vector<float>{1, 0, -1}));
    EXPECT_EQ(run("Mul", {{2, 4, 6}, {0.5f}}, 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(run("Div", {{1, 2, 3}, {4, 8, 12}}, 3), (std::vector<float>{0.25f, 0.25f, 0.25f}));
    // The fixed faces ignore `op` even when one is given.
    EXPECT_EQ(run("Add", {{2}, {3}}, 1, 2u), (std::vector<float>{5}));
    // Obeying the given operator would yield 3 + 2 = 5 here, and 2 * 3 = 6 in the check above.
    EXPECT_EQ(run("Div", {{3}, {2}}, 1, 0u), (std::vector<float>{1.5f}));
}

// The two frames are 10 - 1 and 11 - 2, both 9. The two inputs differ in length and both are
// longer than the output, so neither may set the frame count.
TEST(BinaryOpUGen, ReadsOnlyTheFramesOfTheCall) {
    // a of 10 values, b of 3, an output of 2: only the first two of each count.
    EXPECT_EQ(run("Sub", {ramp(10, 10, 1), {1, 2, 3}}, 2), (std::vector<float>{9, 9}));
}

TEST(BinaryOpUGen, ControlRateWithAudioInputUsesTheFirstFrame) {
    // At kr the output holds one value; an ar input arrives with the block.
    EXPECT_EQ(run("Mul", {ramp(64, 3, 1), {2}}, 1), (std::vector<float>{6}));
    // Operator 1 subtracts, so the expected value is 5 - (-1) = 6, taken from frame 0 of the ramp
    // alone.
    EXPECT_EQ(run("BinaryOpUGen", {{5}, ramp(64, -1, 0.5f)}, 1, 1u), (std::vector<float>{6}));
}

TEST(BinaryOpUGen, AudioRateWithConstantAppliesItToEveryFrame) {
    const auto a = ramp(64, 0, 0.25f);
    const auto out = run("BinaryOpUGen", {a, {2}}, 64, 2u);
    ASSERT_EQ(out.size(), 64u);
    // Doubling a float is exact at this size, so plain equality is enough and no tolerance is
    // needed.
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(out[i], a[i] * 2.0f) << i;
}

TEST(BinaryOpUGen, EveryOperatorAndShapeMatchesThePerElementRule) {
    const auto a = random_values(64, 1);
    const auto b = random_values(64, 2);
    for (std::uint32_t op = 0; op < builtins::BinaryOp::count; ++op) {
        // The loop bound keeps op below count, so from_number has an operator to return and the
        // optional can be dereferenced.
        const auto bop = *builtins::BinaryOp::from_number(op);
        for (std::size_t n : kFrameCounts) {
            // a full / b full, a full / b one, a one / b full, both one.
            const std::vector<std::vector<float>> shapes[] = {
                {a, b}, {a, {b[5]}}, {{a[7]}, b}, {{a[7]}, {b[5]}}};
            for (std::size_t s = 0; s < 4; ++s) {
                const auto out = run("BinaryOpUGen", shapes[s], n, op);
                for (std::size_t i = 0; i < n; ++i) {
                    // The broadcast rule in scalar form: a one-value slice stands for each frame
                    // and a longer one is indexed. The full slices keep their 64 values even at n
                    // = 1, where just index 0 is read.
                    const float ai = shapes[s][0].size() == 1 ? shapes[s][0][0] : shapes[s][0][i];
                    const float bi = shapes[s][1].size() == 1 ? shapes[s][1][0] : shapes[s][1][i];
                    // ASSERT ends the test at the first mismatch, so one wrong loop doesn't print
                    // thousands of lines. The message names operator, shape, frame count and
                    // frame, which is enough to repeat the case.
                    ASSERT_PRED2(same, out[i], builtins::apply_binary(bop, ai, bi))
                        << "op " << op << " shape " << s << " n " << n << " frame " << i;
                }
            }
        }
    }
}

// Mul's batch function against each instance's own call: every shape mixed in
// one batch (signal times held value, the wide path, among them), every frame
// count, with infinities, NaN and a subnormal in the signal; the wire past the
// call's frames stays untouched.
TEST(BinaryOpUGen, MulBatchGivesEachInstanceItsOwnCall) {
    const BatchFn batch = registry::lookup("Mul")->batch;
    ASSERT_NE(batch, nullptr);
    auto a = random_values(64, 3);
    // The positions decide which calls meet the special values: index 9 is first read at 13
    // frames, 17 at 31 frames, and 33 and 40 at 63. 1e-40f lies below the smallest normal float,
    // so a loop that flushes such values to zero can differ here.
    a[9] = kInf;
    a[17] = -kInf;
    a[33] = std::numeric_limits<float>::quiet_NaN();
    a[40] = 1e-40f;
    const auto b = random_values(64, 4);
    // The held infinity and held zero rule out shortcuts. Infinity times 0 is NaN, and a negative
    // value times 0 is -0, so a batch may not simply fill the output with 0 when the held factor
    // is 0.
    const std::vector<std::vector<float>> shapes[] = {{a, {b[5]}},      {a, b},      {{a[7]}, b},
                                                      {{a[7]}, {b[5]}}, {a, {kInf}}, {a, {0.0f}}};
    constexpr std::size_t kShapes = std::size(shapes);
    // There are six shapes, so batches of 7 and 16 contain repeats as well as a full mix, while a
    // batch of 1 sees a single shape per frame count.
    for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{16}}) {
        for (const std::size_t frames : kFrameCounts) {
            std::vector<std::unique_ptr<UGen>> ugens;
            std::vector<UGen*> raw;
            // raw, inputs and outs refer to memory owned by ugens, slices and wires. slices and
            // wires get their full size up front, so none of their elements moves once a view has
            // been taken.
            std::vector<std::vector<InputSlice>> slices(n);
            std::vector<Inputs> inputs;
            // 72 values leave at least eight behind the longest call of 64 frames. The -7 filling
            // makes a write past the end visible.
            std::vector<std::vector<float>> wires(n, std::vector<float>(72, -7.0f));
            std::vector<Output> outs;
            for (std::size_t k = 0; k < n; ++k) {
                ugens.push_back(make("Mul"));
                raw.push_back(ugens.back().get());
                // Adding the frame count rotates the shapes between instances. At 64 frames
                // instance 0 gets index 64 % 6 = 4, the held infinity, and at 1 frame it gets
                // index 1, two full inputs.
                for (const auto& in : shapes[(k + frames) % kShapes]) slices[k].emplace_back(in);
                inputs.emplace_back(slices[k]);
                outs.emplace_back(wires[k].data(), frames);
            }
            ProcessCtx ctx;
            ctx.frames = frames;
            // The arrays run in parallel: entry k of each belongs to instance k. The batch must
            // report true for this mix of shapes before its output is compared.
            ASSERT_TRUE(batch(raw.data(), inputs.data(), outs.data(), n, ctx));
            for (std::size_t k = 0; k < n; ++k) {
                // The expected wire comes from a separate Mul run on its own, then is padded with
                // the same -7. One comparison thus covers both the rendered frames and the
                // untouched tail.
                std::vector<float> want = run(*make("Mul"), shapes[(k + frames) % kShapes], frames);
                want.resize(72, -7.0f);
                tw_test::expect_same(wires[k], want,
                                     "n " + std::to_string(n) + " frames " + std::to_string(frames) +
                                         " instance " + std::to_string(k));
            }
        }
    }
}

// ---- unary operator UGen --------------------------------------------------------------

TEST(UnaryOpUGen, WithoutOperatorOrOutOfRangeItNegates) {
    for (std::optional<std::uint32_t> op : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{37u},
                                            std::optional<std::uint32_t>{40u}}) {
        const auto out = run("UnaryOpUGen", {{1, -2, 0, -0.0f}}, 4, op);
        ASSERT_EQ(out.size(), 4u);
        EXPECT_SAME(out[0], -1.0f);
        EXPECT_SAME(out[1], 2.0f);
        // Computing 0 - x would give +0 here, and a plain == would let that pass.
        EXPECT_SAME(out[2], -0.0f);  // the sign bit flipped
        EXPECT_SAME(out[3], 0.0f);
    }
}

TEST(UnaryOpUGen, OperatorFromConfigExactValues) {
    struct Case {
        std::uint32_t op;
        float x, expected;
    };
    // Some rows test more than the basic value. Operator 20 turns -0 into minus infinity, so the
    // zero must keep its sign up to the division. Operator 21 maps -0.25 to 0.75 and not to -0.25.
    // Operators 27 and 28 undo each other on the pair 69 and 440. Operator 35 gives -3 / (1 + 3) =
    // -0.75.
    for (const Case& c : {Case{10, 0, -kInf}, Case{12, 4, 2}, Case{15, 2.5f, 2}, Case{16, -2.7f, -2},
                          Case{20, -0.0f, -kInf}, Case{21, -0.25f, 0.75f}, Case{28, 440, 69},
                          Case{27, 69, 440}, Case{31, 0, 1}, Case{35, -3, -0.75f}, Case{36, 1, 0.75f}}) {
        for (float v : run("UnaryOpUGen", {{c.x}}, 5, c.op)) EXPECT_SAME(v, c.expected) << "op " << c.op;
    }
    EXPECT_TRUE(std::isnan(run("UnaryOpUGen", {{-1}}, 1, 12u)[0]));
}

TEST(UnaryOpUGen, AudioRateFedByControlRateSourceWritesOneValueToAllFrames) {
    const auto out = run("UnaryOpUGen", {{0.25f}}, 64, 2u);  // sin
    ASSERT_EQ(out.size(), 64u);
    // The float argument selects the float overload of std::sin; a sine computed in double and
    // rounded afterwards could differ in the last bit.
    for (float v : out) EXPECT_SAME(v, std::sin(0.25f));
}

TEST(UnaryOpUGen, EveryOperatorAndShapeMatchesThePerElementRule) {
    auto x = random_values(64, 3);
    // Every third value, from index 0, is moved into 0 to 1. An operator defined only up to 1
    // would otherwise give NaN for nearly the whole vector. x[4], the held value used below, isn't
    // among them.
    for (std::size_t i = 0; i < x.size(); i += 3) x[i] = std::fabs(x[i]) * 0.01f;  // some in [0, 1]
    for (std::uint32_t op = 0; op < builtins::UnaryOp::count; ++op) {
        const auto uop = *builtins::UnaryOp::from_number(op);
        for (std::size_t n : kFrameCounts) {
            // The input keeps all 64 values whatever n is, so this also checks that frames past
            // the call don't influence the result.
            const auto full = run("UnaryOpUGen", {x}, n, op);
            const auto one = run("UnaryOpUGen", {{x[4]}}, n, op);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_PRED2(same, full[i], builtins::apply_unary(uop, x[i]))
                    << "op " << op << " frame " << i;
                ASSERT_PRED2(same, one[i], builtins::apply_unary(uop, x[4])) << "op " << op << " frame " << i;
            }
        }
    }
}

// ---- fused forms ---------------------------------------------------------------------

// The formulas, one operation at a time in the written order.
float muladd_ref(float a, float b, float c) {
    // The product gets a variable of its own so that it is rounded before the addition. In a
    // single expression a * b + c the compiler may be free to fuse both steps into one rounding.
    const float p = a * b;
    return p + c;
}
float sum3_ref(float a, float b, float c) {
    // Float addition isn't associative, so this order is part of the definition: (a + b) + c, not
    // a + (b + c).
    const float ab = a + b;
    return ab + c;
}
float sum4_ref(float a, float b, float c, float d) {
    // Strictly left to right with three roundings. The pairwise form (a + b) + (c + d) suits
    // vector code but can give other bits.
    const float ab = a + b;
    const float abc = ab + c;
    return abc + d;
}

TEST(MulAdd, ConstantsTimesWithAudioAddend) {
    const auto c = ramp(64, -3, 0.5f);
    const auto out = run("MulAdd", {{2}, {3}, c}, 64);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(out[i], c[i] + 6.0f) << i;
}

TEST(MulAdd, ProductIsRoundedBeforeTheAddition) {
    // A fused multiply-add would keep the exact 1e16 and give a large non-zero value.
    for (std::size_t n : kFrameCounts) {
        // 1e8f is exact and its square rounds to the same float as the literal 1e16f, so the sum
        // is exactly 0. This line feeds held values and the next one full vectors, as the two may
        // take different loops.
        for (float v : run("MulAdd", {{1e8f}, {1e8f}, {-1e16f}}, n)) EXPECT_SAME(v, 0.0f);
        for (float v : run("MulAdd", {std::vector<float>(n, 1e8f), std::vector<float>(n, 1e8f), {-1e16f}}, n))
            EXPECT_SAME(v, 0.0f);
    }
    // 3 * (1/3 in f32) is exactly 1 only after rounding the product.
    const float third = 1.0f / 3.0f;
    EXPECT_SAME(run("MulAdd", {{3}, {third}, {-1}}, 1)[0], muladd_ref(3, third, -1));
    // The float nearest 1/3 is slightly too large: three times it is 1 + 2^-25, which rounds to 1.
    // A fused form would keep the excess and return about 2.98e-8.
    EXPECT_SAME(run("MulAdd", {{3}, {third}, {-1}}, 1)[0], 0.0f);
}

TEST(Sum3, OrderOfAdditionsIsPartOfTheResult) {
    EXPECT_EQ(run("Sum3", {{1e8f}, {-1e8f}, {1}}, 1), (std::vector<float>{1}));
    // Neighbouring floats near 1e8 are 8 apart, so 1 + 1e8 rounds back to 1e8 and the 1 is lost.
    // In the line above the large values cancel first and the 1 survives.
    EXPECT_EQ(run("Sum3", {{1}, {1e8f}, {-1e8f}}, 1), (std::vector<float>{0}));
    // The same, whichever inputs are broadcast.
    for (std::size_t n : kFrameCounts) {
        // The four loops below hold a different input each time or pair two held ones, so that
        // each broadcast form must keep the same order of additions.
        const std::vector<float> big(n, 1e8f), minus(n, -1e8f), ones(n, 1.0f);
        for (float v : run("Sum3", {{1e8f}, minus, ones}, n)) EXPECT_EQ(v, 1.0f);
        for (float v : run("Sum3", {big, {-1e8f}, ones}, n)) EXPECT_EQ(v, 1.0f);
        for (float v : run("Sum3", {{1}, big, {-1e8f}}, n)) EXPECT_EQ(v, 0.0f);
        for (float v : run("Sum3", {ones, {1e8f}, minus}, n)) EXPECT_EQ(v, 0.0f);
    }
}

TEST(Sum4, AddsLeftToRight) {
    EXPECT_EQ(run("Sum4", {{1e8f}, {-1e8f}, {1}, {1}}, 1), (std::vector<float>{2}));
    EXPECT_EQ(run("Sum4", {{1}, {1e8f}, {-1e8f}, {1}}, 1), (std::vector<float>{1}));
    // Left to right, 1 + 1 = 2 vanishes into 1e8 and the result is 0. Adding in pairs would give 2
    // here, and 0 in place of 1 in the line above.
    EXPECT_EQ(run("Sum4", {{1}, {1}, {1e8f}, {-1e8f}}, 1), (std::vector<float>{0}));
    for (std::size_t n : kFrameCounts) {
        const std::vector<float> big(n, 1e8f), ones(n, 1.0f);
        for (float v : run("Sum4", {ones, {1}, big, {-1e8f}}, n)) EXPECT_EQ(v, 0.0f);
        for (float v : run("Sum4", {{1e8f}, std::vector<float>(n, -1e8f), {1}, ones}, n)) EXPECT_EQ(v, 2.0f);
    }
}

// Every combination of single-valued and full inputs, at every frame count,
// gives the scalar formula's bits on every frame.
template <class Ref>
void check_all_shapes(std::string_view name, std::size_t arity, Ref ref) {
    std::vector<std::vector<float>> full;
    for (std::size_t k = 0; k < arity; ++k)
        full.push_back(random_values(64, 10 + static_cast<std::uint32_t>(k)));
    // One instance serves all shapes and frame counts, so anything it wrongly kept from an earlier
    // call would show up in a later one.
    auto ugen = make(name);
    ASSERT_NE(ugen, nullptr);
    // Bit k of the mask makes input k single-valued. With three inputs there are eight masks; mask
    // 5, binary 101, holds inputs 0 and 2 and leaves input 1 full.
    for (std::size_t mask = 0; mask < (std::size_t{1} << arity); ++mask) {
        for (std::size_t n : kFrameCounts) {
            std::vector<std::vector<float>> in;
            for (std::size_t k = 0; k < arity; ++k)
                in.push_back((mask >> k) & 1 ? std::vector<float>{full[k][k + 1]} : full[k]);
            const auto out = run(*ugen, in, n);
            for (std::size_t i = 0; i < n; ++i) {
                // Four entries cover the largest arity used here. With three inputs the last one
                // stays 0 and the reference doesn't read it.
                float v[4] = {};
                for (std::size_t k = 0; k < arity; ++k) v[k] = in[k].size() == 1 ? in[k][0] : in[k][i];
                ASSERT_PRED2(same, out[i], ref(v))
                    << name << " mask " << mask << " n " << n << " frame " << i;
            }
        }
    }
}

TEST(Fused, EveryShapeGivesTheScalarFormula) {
    // The lambdas spread the value array over the formula's parameters. A failed ASSERT inside
    // check_all_shapes leaves only that call, so the other two UGens are still checked.
    check_all_shapes("MulAdd", 3, [](const float* v) { return muladd_ref(v[0], v[1], v[2]); });
    check_all_shapes("Sum3", 3, [](const float* v) { return sum3_ref(v[0], v[1], v[2]); });
    check_all_shapes("Sum4", 4, [](const float* v) { return sum4_ref(v[0], v[1], v[2], v[3]); });
}

TEST(Fused, ReadsOnlyTheFramesOfTheCallAndLeavesTheRestOfTheWire) {
    std::vector<float> wire(64, 7.0f);
    const auto a = ramp(64, 1, 1), b = ramp(64, 2, 1), c = ramp(64, 3, 1);
    const InputSlice in[] = {a, b, c};
    auto ugen = make("Sum3");
    // The context stays at its defaults; the length of the span is what limits this call to five
    // frames of the wire.
    ugen->process(ProcessCtx{}, in, std::span<float>(wire).first(5));
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(wire[i], a[i] + b[i] + c[i]) << i;
    // The sums in the first five frames are 6, 9, 12, 15 and 18, so none of them can be mistaken
    // for the filling value 7.
    for (std::size_t i = 5; i < 64; ++i) EXPECT_EQ(wire[i], 7.0f) << i;
}

TEST(Fused, InfinitiesAndNanPassThrough) {
    EXPECT_SAME(run("Sum3", {{kInf}, {1}, {2}}, 1)[0], kInf);
    EXPECT_TRUE(std::isnan(run("Sum3", {{kInf}, {-kInf}, {2}}, 1)[0]));
    EXPECT_TRUE(std::isnan(run("MulAdd", {{0}, {kInf}, {1}}, 1)[0]));
    // The NaN sits in a held input, and the last of three frames is checked to see that it reached
    // the end of the output.
    EXPECT_TRUE(std::isnan(run("Sum4", {{1}, {2}, {3}, {std::nanf("")}}, 3)[2]));
}

// ---- the rendering contract -------------------------------------------------------------

// An empty call leaves the memory behind its output untouched and changes
// no state: the call after it renders what a fresh UGen's first call does.
TEST(Arith, EmptyCallWritesNothingAndChangesNothing) {
    const std::vector<float> empty;
    const auto a = ramp(8, 0.5f, 0.25f), b = ramp(8, -1.0f, 0.5f), c = ramp(8, 2.0f, -0.125f);
    for (std::string_view name :
         {"BinaryOpUGen", "UnaryOpUGen", "MulAdd", "Sum3", "Sum4", "Add", "Sub", "Mul", "Div"}) {
        SCOPED_TRACE(name);
        auto ugen = make(name);
        ASSERT_TRUE(ugen);
        const InputSlice in[] = {empty, empty, empty, empty};
        const std::size_t arity = registry::lookup(name)->arity.n;
        std::vector<float> behind(8, 7.0f);
        // The output has length zero but a real address, so a stray write would land in behind and
        // change one of its 7s.
        ugen->process(ProcessCtx{}, std::span<const InputSlice>(in, arity),
                      std::span<float>(behind.data(), 0));
        EXPECT_EQ(behind, std::vector<float>(8, 7.0f));

        const std::vector<std::vector<float>> inputs{a, b, c, a};
        const std::vector<std::vector<float>> used(inputs.begin(), inputs.begin() + static_cast<long>(arity));
        auto fresh = make(name);
        // Plain vector equality works because no input pair here gives NaN. Div does meet b[2] = 0
        // with a[2] = 1, but the resulting infinity equals itself.
        EXPECT_EQ(run(*ugen, used, 8), run(*fresh, used, 8));
    }
}

TEST(Arith, ProcessAllocatesNothing) {
    struct Kind {
        std::string_view name;
        std::optional<std::uint32_t> op;
    };
    const Kind kinds[] = {{"BinaryOpUGen", 5u}, {"UnaryOpUGen", 2u}, {"MulAdd", {}},
                          {"Sum3", {}},         {"Sum4", {}},        {"Add", {}},
                          {"Sub", {}},          {"Mul", {}},         {"Div", {}}};
    const auto full = ramp(64, 0.5f, 0.125f);
    const std::vector<float> one{0.75f};
    std::vector<float> out(64);
    for (const Kind& k : kinds) {
        auto ugen = make(k.name, k.op);
        const std::size_t arity = registry::lookup(k.name)->arity.n;
        const InputSlice all_full[] = {full, full, full, full};
        const InputSlice mixed[] = {full, one, full, one};
        const InputSlice all_one[] = {one, one, one, one};
        // The UGen, the slices and the output buffer are made before the count starts, so only
        // allocations inside process are measured. Each set of shapes is rendered at 64 frames and
        // at one, since those may take different paths.
        const auto used = tw_test::usage_during([&] {
            for (const InputSlice* in : {all_full, mixed, all_one}) {
                ugen->process(ProcessCtx{}, std::span<const InputSlice>(in, arity), out);
                ugen->process(ProcessCtx{}, std::span<const InputSlice>(in, arity),
                              std::span<float>(out).first(1));
            }
        });
        EXPECT_EQ(used.allocs, 0) << k.name;
    }
}

TEST(ArithDeathTest, MissingInputSlicesStopWithAnInternalError) {
    const std::vector<float> v{1.0f};
    const InputSlice in[] = {v, v, v};
    std::vector<float> out(4);
    // EXPECT_DEATH runs its statement in a child process, so the abort doesn't end this test, and
    // matches the pattern against what the child wrote to stderr. The span is cut short on
    // purpose: one slice for two inputs.
    EXPECT_DEATH(make("BinaryOpUGen")->process(ProcessCtx{}, std::span<const InputSlice>(in, 1), out),
                 "internal error: binop::BinaryOp");
    EXPECT_DEATH(make("UnaryOpUGen")->process(ProcessCtx{}, std::span<const InputSlice>(in, 0), out),
                 "internal error: unop::UnaryOp");
    EXPECT_DEATH(make("MulAdd")->process(ProcessCtx{}, std::span<const InputSlice>(in, 2), out),
                 "internal error: fused::MulAdd: 2 input slices for 3 inputs");
    EXPECT_DEATH(make("Sum4")->process(ProcessCtx{}, std::span<const InputSlice>(in, 3), out),
                 "internal error: fused::Sum4: 3 input slices for 4 inputs");
}

TEST(ArithDeathTest, ShortInputSliceStopsWithAnInternalError) {
    const std::vector<float> one{1.0f}, three{1, 2, 3};
    const InputSlice in[] = {one, one, three, one};
    std::vector<float> out(8);
    // Input 2, counted from 0, has three values: neither one, which would be broadcast, nor at
    // least the eight that the output needs.
    EXPECT_DEATH(make("Sum3")->process(ProcessCtx{}, std::span<const InputSlice>(in, 3), out),
                 "internal error: fused::Sum3: input 2 holds 3 values for an output of 8");
    // Starting at in + 1 makes the short slice the second operand of Add.
    EXPECT_DEATH(make("Add")->process(ProcessCtx{}, std::span<const InputSlice>(in + 1, 2), out),
                 "internal error");
}

}  // namespace
