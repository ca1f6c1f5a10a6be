/*
 * Checks a small stack language from its words to its results. Tokens become operations through
 * parse_word or PvOp::constant, and compile either rejects the list with a message or yields a
 * PvProgram that knows its greatest stack depth and whether it uses the phase. That program is
 * then evaluated against a PvEnv on a stack the caller supplies, which must hold at least
 * max_depth() floats. The helpers ops_of, program and run chain these steps, so most evaluation
 * tests state just tokens and an expected number. Many comparisons are exact, because their inputs
 * were picked to give reproducible float results.
 */
#include "core/pvprog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/alloc_counter.hpp"

namespace tarnweave::pvprog {
namespace {

using builtins::BinaryOp;
using builtins::UnaryOp;

// A program as written in a definition: numbers and words.
using Token = std::variant<double, std::string>;

// Numbers are narrowed to float here, so a token such as 0.5 is stored as a float constant. An
// unknown word records a test failure but is still appended, which keeps positions in the list
// equal to positions in the tokens.
std::vector<PvOp> ops_of(const std::vector<Token>& tokens) {
    std::vector<PvOp> ops;
    for (const Token& t : tokens) {
        if (const double* d = std::get_if<double>(&t)) {
            ops.push_back(PvOp::constant(static_cast<float>(*d)));
        } else {
            const PvOp op = parse_word(std::get<std::string>(t));
            EXPECT_FALSE(op.is_unknown()) << std::get<std::string>(t);
            ops.push_back(op);
        }
    }
    return ops;
}

// The default of four parameter inputs lets p0 to p3 compile. A rejected program is reported with
// ADD_FAILURE because the fatal gtest macros cannot be used in a function that returns a value.
PvProgram program(const std::vector<Token>& tokens, std::size_t params = 4) {
    Result<PvProgram> r = compile(ops_of(tokens), params);
    if (!r.ok()) ADD_FAILURE() << r.error();
    return std::move(r).value();
}

// Success is turned into a marker string, so accepted and rejected programs can be compared with
// the same EXPECT_EQ, and a program accepted by mistake shows up as readable text.
std::string compile_error(std::vector<PvOp> ops, std::size_t params) {
    Result<PvProgram> r = compile(std::move(ops), params);
    return r.ok() ? std::string("<accepted>") : r.error();
}

// The operator names in numbering order, as definitions write them.
const char* const kUnaryNames[] = {
    "neg",    "abs",      "sin",     "cos",     "tan",      "asin",      "acos",      "atan",
    "exp",    "exp10",    "log",     "log10",   "sqrt",     "floor",     "ceil",      "rint",
    "as_int", "as_float", "squared", "cubed",   "recip",    "frac",      "sign",      "log2",
    "sinh",   "cosh",     "tanh",    "midicps", "cpsmidi",  "midiratio", "ratiomidi", "dbamp",
    "ampdb",  "octcps",   "cpsoct",  "distort", "softclip",
};
// The index of a name is the payload parse_word must give it: "add" is 0 and "gt" is 9. The order
// therefore matters as much as the spelling.
const char* const kBinaryNames[] = {
    "add",    "sub",   "mul",    "div",   "mod",   "pow",    "min",    "max",    "atan2",  "gt",
    "lt",     "ge",    "le",     "eq",    "ne",    "bitand", "bitor",  "bitxor", "lshift", "rshift",
    "hypot",  "ring1", "ring2",  "ring3", "ring4", "sumsqr", "difsqr", "sqrsum", "sqrdif", "absdif",
    "thresh", "clip2", "excess", "round", "trunc", "fold2",  "wrap2",  "gcd",    "lcm",    "hypot_apx",
};

// ---- words ------------------------------------------------------------------

TEST(PvWords, EnvironmentWords) {
    EXPECT_EQ(parse_word("mag"), PvOp::word(PvTag::mag));
    EXPECT_EQ(parse_word("phase"), PvOp::word(PvTag::phase));
    EXPECT_EQ(parse_word("bin"), PvOp::word(PvTag::bin));
    EXPECT_EQ(parse_word("nbins"), PvOp::word(PvTag::nbins));
    EXPECT_EQ(parse_word("binfreq"), PvOp::word(PvTag::binfreq));
    // Pins the number itself. The comparisons above use the enumerators on both sides, so they
    // would still pass if the numbering shifted.
    EXPECT_EQ(static_cast<int>(parse_word("binfreq").tag), 5);
}

TEST(PvWords, ParameterWords) {
    struct Case {
        const char* word;
        int param;  // -1: not a parameter word (and no other word either)
    };
    // A parameter word is a lower-case p followed by decimal digits alone, with a value from 0 to
    // 255. Leading zeros are allowed, so p007 is 7, while signs, spaces and trailing characters
    // make the word unknown. The long run of nines exceeds 64 bits and must not wrap round to a
    // small index.
    const Case cases[] = {
        {"p0", 0},   {"p1", 1},   {"p31", 31},  {"p255", 255},
        {"p007", 7}, {"p000", 0}, {"p256", -1}, {"p999", -1},
        {"p+1", -1}, {"p-1", -1}, {"p", -1},    {"P1", -1},
        {"p1x", -1}, {"p 1", -1}, {"p1.0", -1}, {"p99999999999999999999999", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        const PvOp op = parse_word(c.word);
        if (c.param < 0) {
            EXPECT_TRUE(op.is_unknown()) << c.word;
            EXPECT_EQ(static_cast<int>(op.tag), 255) << c.word;
        } else {
            EXPECT_EQ(op, PvOp::param(static_cast<std::uint8_t>(c.param))) << c.word;
        }
    }
}

TEST(PvWords, EveryOperatorNameGivesItsNumber) {
    // The sizes are asserted before the loops because these run up to count while indexing the
    // name arrays; a shorter array would be read past its end.
    ASSERT_EQ(std::size(kUnaryNames), UnaryOp::count);
    ASSERT_EQ(std::size(kBinaryNames), BinaryOp::count);
    for (std::uint32_t i = 0; i < UnaryOp::count; ++i) {
        const PvOp op = parse_word(kUnaryNames[i]);
        EXPECT_EQ(op.tag, PvTag::unary) << kUnaryNames[i];
        EXPECT_EQ(op.value, i) << kUnaryNames[i];
    }
    for (std::uint32_t i = 0; i < BinaryOp::count; ++i) {
        const PvOp op = parse_word(kBinaryNames[i]);
        EXPECT_EQ(op.tag, PvTag::binary) << kBinaryNames[i];
        EXPECT_EQ(op.value, i) << kBinaryNames[i];
    }
}

TEST(PvWords, MatchingIsExact) {
    // Near misses: changed case, a space on either side, a name cut short or extended. "1" is
    // unknown too, since numbers enter a program through PvOp::constant and not through
    // parse_word.
    for (const char* w : {"Mag", "MAG", "mag ", " mag", "magn", "Neg", "ADD", "add ", "hypot_ap", "p", "bins",
                          "freq", "pi", "x", "1"}) {
        EXPECT_TRUE(parse_word(w).is_unknown()) << '"' << w << '"';
    }
}

// ---- checking ---------------------------------------------------------------

TEST(PvCompile, EveryErrorText) {
    const PvOp mag = PvOp::word(PvTag::mag);
    const PvOp phase = PvOp::word(PvTag::phase);
    const PvOp neg = parse_word("neg");
    const PvOp add = parse_word("add");
    struct Case {
        std::vector<PvOp> ops;
        std::size_t params;
        std::string want;
    };
    // Positions in the messages count from 0, and the depth reported is the one found before the
    // failing operation. For mag mag add add, two pushes give 2, the first add leaves 1, and the
    // add at position 3 finds 1 where it needs 2. A unary operator keeps the depth, so three
    // pushes and a neg leave 3. Payloads 37 and 40 are the first values past the unary and binary
    // operators.
    const std::vector<Case> cases = {
        {{}, 0, "empty program"},
        {{}, 5, "empty program"},
        {std::vector<PvOp>(257, PvOp::constant(1.0f)), 0, "program too long (257 ops, max 256)"},
        // Length is checked before anything else in the list.
        {std::vector<PvOp>(300, neg), 0, "program too long (300 ops, max 256)"},
        {{mag, add}, 0, "op 1: binary operator needs 2 operand(s), stack has 1"},
        {{add}, 0, "op 0: binary operator needs 2 operand(s), stack has 0"},
        {{neg}, 0, "op 0: unary operator needs 1 operand(s), stack has 0"},
        {{mag, add, neg}, 0, "op 1: binary operator needs 2 operand(s), stack has 1"},
        {{mag, mag, add, add}, 0, "op 3: binary operator needs 2 operand(s), stack has 1"},
        {{mag, phase}, 0, "program must leave exactly one value on the stack, leaves 2"},
        {{mag, mag, mag, neg}, 0, "program must leave exactly one value on the stack, leaves 3"},
        {{PvOp::param(2)}, 2, "op 0: parameter p2 out of range (the UGen has 2 parameter input(s))"},
        {{PvOp::param(0)}, 0, "op 0: parameter p0 out of range (the UGen has 0 parameter input(s))"},
        {{mag, PvOp::param(255), add},
         31,
         "op 1: parameter p255 out of range (the UGen has 31 parameter input(s))"},
        // The first failing operation wins.
        {{mag, PvOp::param(9), add, add},
         1,
         "op 1: parameter p9 out of range (the UGen has 1 parameter input(s))"},
        {{neg, PvOp::param(9)}, 1, "op 0: unary operator needs 1 operand(s), stack has 0"},
        // Operations no word or number produces.
        {{mag, PvOp{PvTag::unary, 0, 37}}, 0, "op 1: unknown operation"},
        {{mag, mag, PvOp{PvTag::binary, 0, 40}}, 0, "op 2: unknown operation"},
        {{PvOp::unknown()}, 0, "op 0: unknown operation"},
        {{mag, PvOp{static_cast<PvTag>(9), 0, 0}}, 0, "op 1: unknown operation"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compile_error(c.ops, c.params), c.want);
    }
}

TEST(PvCompile, ParameterInRangeIsAccepted) {
    // The parameter count is an exclusive bound: with 3 inputs p2 is the last valid one, whereas
    // the same word with 2 inputs is rejected above.
    EXPECT_EQ(compile_error({PvOp::param(2)}, 3), "<accepted>");
    EXPECT_EQ(compile_error({PvOp::param(30)}, 31), "<accepted>");
}

TEST(PvCompile, TwoHundredFiftySixOperationsAreAccepted) {
    // 128 pushes, 127 additions, one negation: depth peaks at 128.
    std::vector<PvOp> ops(128, PvOp::constant(1.0f));
    // Each addition takes two values and pushes one, so 127 of them reduce 128 ones to the single
    // value 128, which the final neg turns into -128.
    ops.insert(ops.end(), 127, parse_word("add"));
    ops.push_back(parse_word("neg"));
    ASSERT_EQ(ops.size(), 256u);
    Result<PvProgram> r = compile(ops, 0);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->max_depth(), 128u);
    EXPECT_EQ(r->ops().size(), 256u);
    // Exactly max_depth() slots, which shows that evaluation needs no spare room.
    std::vector<float> stack(128);
    EXPECT_EQ(r->eval(PvEnv{}, stack), -128.0f);

    // One constant and 255 negations keep the depth at 1.
    std::vector<PvOp> chain(1, PvOp::constant(2.0f));
    // One push and 255 negations again make 256 operations, the longest list allowed, but now with
    // the smallest depth. Length and depth are thus tested apart.
    chain.insert(chain.end(), 255, parse_word("neg"));
    Result<PvProgram> c = compile(chain, 0);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->max_depth(), 1u);
    float one[1];
    EXPECT_EQ(c->eval(PvEnv{}, one), -2.0f);  // an odd number of negations
}

TEST(PvCompile, DepthAndPhaseUse) {
    struct Case {
        std::vector<Token> tokens;
        std::size_t depth;
        bool uses_phase;
    };
    // The depth is the peak, not the final value. In the fourth case it goes 1, 2, 1, 2, 3, 2, 1,
    // so 3 slots are needed. The constants case pushes everything first and peaks at 4, although
    // it also ends with one value.
    const std::vector<Case> cases = {
        {{"mag"}, 1, false},
        {{"phase"}, 1, true},
        {{"mag", "phase", "mul"}, 2, true},
        {{"mag", "p0", "mul", "binfreq", 1000.0, "lt", "mul"}, 3, false},
        {{1.0, 2.0, 3.0, 4.0, "add", "add", "add"}, 4, false},
        {{"bin", "nbins", "div", "sqrt"}, 2, false},
    };
    for (const Case& c : cases) {
        const PvProgram p = program(c.tokens);
        EXPECT_EQ(p.max_depth(), c.depth);
        EXPECT_EQ(p.uses_phase(), c.uses_phase);
    }
}

TEST(PvCompile, KeepsTheOperationsUnchanged) {
    // A mix of word, constant, operator and parameter must come back one for one, so compiling
    // neither folds nor reorders operations.
    const std::vector<PvOp> ops = ops_of({"mag", 0.5, "mul", "p1", "add"});
    Result<PvProgram> r = compile(ops, 2);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->ops().size(), ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(r->ops()[i], ops[i]) << i;
}

// ---- identity programs ------------------------------------------------------

TEST(PvIdentity, ProgramsOfOneWord) {
    // identity hands back a program directly, without a Result to check, and it can be evaluated
    // like a compiled one.
    const PvProgram m = PvProgram::identity(PvOp::word(PvTag::mag));
    EXPECT_EQ(m.max_depth(), 1u);
    EXPECT_FALSE(m.uses_phase());
    EXPECT_TRUE(m.is_identity(PvOp::word(PvTag::mag)));
    EXPECT_FALSE(m.is_identity(PvOp::word(PvTag::phase)));

    const PvProgram p = PvProgram::identity(PvOp::word(PvTag::phase));
    EXPECT_EQ(p.max_depth(), 1u);
    EXPECT_TRUE(p.uses_phase());
    EXPECT_TRUE(p.is_identity(PvOp::word(PvTag::phase)));

    float stack[1];
    PvEnv env;
    env.mag = 3.5f;
    env.phase = -1.25f;
    EXPECT_EQ(m.eval(env, stack), 3.5f);
    EXPECT_EQ(p.eval(env, stack), -1.25f);
}

TEST(PvIdentity, ComparesTagAndPayload) {
    // A compiled one-word program is the identity of that word.
    EXPECT_TRUE(program({"phase"}).is_identity(PvOp::word(PvTag::phase)));
    // Adding 0 gives the same value as the phase, yet this is no identity: the test is on the
    // operations, not on what they compute.
    EXPECT_FALSE(program({"phase", 0.0, "add"}).is_identity(PvOp::word(PvTag::phase)));
    EXPECT_FALSE(program({"mag"}).is_identity(PvOp::word(PvTag::phase)));

    EXPECT_TRUE(program({0.5}).is_identity(PvOp::constant(0.5f)));
    EXPECT_FALSE(program({0.5}).is_identity(PvOp::constant(0.25f)));
    // Float comparison: 0 equals -0.
    EXPECT_TRUE(program({0.0}).is_identity(PvOp::constant(-0.0f)));

    // For parameters the index takes part in the comparison, so p1 and p2 differ although their
    // tags are equal.
    EXPECT_TRUE(program({"p1"}).is_identity(PvOp::param(1)));
    EXPECT_FALSE(program({"p1"}).is_identity(PvOp::param(2)));

    // Environment words compare by tag alone.
    EXPECT_TRUE(program({"binfreq"}).is_identity(PvOp{PvTag::binfreq, 7, 99}));
}

// The outcome depends on the build. With NDEBUG defined the call returns a program of depth 1 that
// evaluates to 0; without it the process must stop with the quoted message, which EXPECT_DEATH
// looks for in the error output of a child process.
TEST(PvIdentity, AnOperatorCannotStandAlone) {
#ifdef NDEBUG
    const PvProgram p = PvProgram::identity(parse_word("neg"));
    EXPECT_EQ(p.max_depth(), 1u);
    float stack[1];
    EXPECT_EQ(p.eval(PvEnv{}, stack), 0.0f);
#else
    EXPECT_DEATH((void)PvProgram::identity(parse_word("neg")), "identity program of an operator");
#endif
}

// ---- evaluation -------------------------------------------------------------

float run(const std::vector<Token>& tokens, const PvEnv& env) {
    // Eight parameter inputs let p0 to p7 compile however few values env.params holds, so tests
    // can read parameters that are missing at run time. The stack below gets exactly the depth the
    // program asks for.
    const PvProgram p = program(tokens, 8);
    std::vector<float> stack(p.max_depth());
    return p.eval(env, stack);
}

TEST(PvEval, EnvironmentAndParameters) {
    const float params[] = {2.0f, 10.0f, -3.0f};
    PvEnv env;
    env.params = params;
    env.mag = 4.0f;
    env.phase = 0.5f;
    env.bin = 12.0f;
    env.nbins = 513.0f;
    env.binfreq = 516.796875f;
    EXPECT_EQ(run({"mag"}, env), 4.0f);
    EXPECT_EQ(run({"phase"}, env), 0.5f);
    EXPECT_EQ(run({"bin"}, env), 12.0f);
    EXPECT_EQ(run({"nbins"}, env), 513.0f);
    EXPECT_EQ(run({"binfreq"}, env), 516.796875f);
    EXPECT_EQ(run({"p0"}, env), 2.0f);
    EXPECT_EQ(run({"p2"}, env), -3.0f);
    // Declared by the UGen but not present at run time: reads 0.
    EXPECT_EQ(run({"p3"}, env), 0.0f);
    // The missing p7 counts as 0 and evaluation carries on, so the sum is 1.
    EXPECT_EQ(run({"p7", 1.0, "add"}, env), 1.0f);
    EXPECT_EQ(run({0.25}, env), 0.25f);
}

TEST(PvEval, FirstPushedIsTheLeftOperand) {
    const float params[] = {7.0f, 2.0f};
    PvEnv env;
    env.params = params;
    env.mag = 3.0f;
    // Each pair swaps the operands of an operator that does not commute: 7 - 2 is 5 and 2 - 7 is
    // -5, and likewise 3 to the power 2 is 9 but 2 to the power 3 is 8.
    EXPECT_EQ(run({"p0", "p1", "sub"}, env), 5.0f);
    EXPECT_EQ(run({"p1", "p0", "sub"}, env), -5.0f);
    EXPECT_EQ(run({"p0", "p1", "div"}, env), 3.5f);
    EXPECT_EQ(run({"mag", 2.0, "pow"}, env), 9.0f);
    EXPECT_EQ(run({2.0, "mag", "pow"}, env), 8.0f);
    // mod is fmodf(a, b) with the sign of a.
    EXPECT_EQ(run({-7.0, 3.0, "mod"}, env), -1.0f);
    EXPECT_EQ(run({7.0, -3.0, "mod"}, env), 1.0f);
    // The left operand is y, as in the C function: atan2(1, 0) is half of pi, while swapped
    // operands would give 0.
    EXPECT_EQ(run({1.0, 0.0, "atan2"}, env), 1.5707964f);
}

TEST(PvEval, BrickWallBelowOneKilohertzScaledByAParameter) {
    // The comparison yields 1 or 0 and serves as a gate. At 999 the result is 6 * 0.5 * 1 = 3. At
    // exactly 1000 the strict "lt" is already false, so the bin is silenced.
    const std::vector<Token> tokens = {"mag", "p0", "mul", "binfreq", 1000.0, "lt", "mul"};
    const float params[] = {0.5f};
    PvEnv env;
    env.params = params;
    env.mag = 6.0f;
    env.binfreq = 999.0f;
    EXPECT_EQ(run(tokens, env), 3.0f);
    env.binfreq = 1000.0f;
    EXPECT_EQ(run(tokens, env), 0.0f);
    env.binfreq = 20000.0f;
    EXPECT_EQ(run(tokens, env), 0.0f);
}

TEST(PvEval, OperatorsGiveTheOperatorTableResults) {
    PvEnv env;
    // frac subtracts the floor, so -0.25 - (-1) gives 0.75 and not a negative fraction. The next
    // line shows rint sending a tie to the even neighbour, 2.5 to 2.
    EXPECT_EQ(run({-0.25, "frac"}, env), 0.75f);
    EXPECT_EQ(run({2.5, "rint"}, env), 2.0f);
    EXPECT_EQ(run({440.0, "cpsmidi"}, env), 69.0f);
    EXPECT_EQ(run({1.0, "softclip"}, env), 0.75f);
    EXPECT_EQ(run({-3.0, "distort"}, env), -0.75f);
    EXPECT_EQ(run({12.0, 18.0, "gcd"}, env), 6.0f);
    // The sign of the negative operand survives in the result.
    EXPECT_EQ(run({-4.0, 6.0, "lcm"}, env), -12.0f);
    // Both lines overshoot the limit 1 by 0.5. Folding reflects the excess back to 0.5, while
    // wrapping re-enters from the other end of the range at -0.5.
    EXPECT_EQ(run({1.5, 1.0, "fold2"}, env), 0.5f);
    EXPECT_EQ(run({1.5, 1.0, "wrap2"}, env), -0.5f);
    // An approximation, not the true length 5: 3 + 4 minus about 0.41421 times the smaller
    // operand, 3, is about 5.75736.
    EXPECT_EQ(run({3.0, 4.0, "hypot_apx"}, env), 5.7573595f);
    EXPECT_EQ(run({2.0, 1.0, "gt"}, env), 1.0f);
    EXPECT_EQ(run({0.0, "log"}, env), -std::numeric_limits<float>::infinity());
    // NaN compares unequal even to itself, so EXPECT_EQ could not be used here.
    EXPECT_TRUE(std::isnan(run({-1.0, "sqrt"}, env)));
    // Shifting by the full 32 bits gives back 1 rather than 0, as happens when the shift count is
    // taken modulo 32.
    EXPECT_EQ(run({1.0, 32.0, "lshift"}, env), 1.0f);
}

TEST(PvEval, PhaseShiftByPi) {
    PvEnv env;
    env.phase = 0.25f;
    // The sum is about 3.39, which is above pi, and it comes back as it is: the add does not wrap
    // the phase.
    EXPECT_EQ(run({"phase", 3.14159, "add"}, env), 0.25f + 3.14159f);
}

TEST(PvEval, NestedExpression) {
    // sqrt(mag^2 + bin) * (p0 - p1), with the stack three deep.
    const float params[] = {5.0f, 3.0f};
    PvEnv env;
    env.params = params;
    env.mag = 3.0f;
    env.bin = 16.0f;
    // Traced: 9 + 16 = 25, its root is 5, then 5 - 3 = 2, and 5 * 2 = 10. The third slot is needed
    // when p1 is pushed on top of p0 and the root.
    EXPECT_EQ(run({"mag", "squared", "bin", "add", "sqrt", "p0", "p1", "sub", "mul"}, env), 10.0f);
}

TEST(PvEval, ShortStackGivesZeroWithoutEvaluating) {
    const PvProgram p = program({1.0, 2.0, "add"});
    ASSERT_EQ(p.max_depth(), 2u);
    // The fill value -1 can reveal a write: if evaluation began before the size was checked, the
    // first push would replace stack[0] with 1.
    float stack[2] = {-1.0f, -1.0f};
    EXPECT_EQ(p.eval(PvEnv{}, std::span<float>(stack, 1)), 0.0f);
    EXPECT_EQ(stack[0], -1.0f);
    EXPECT_EQ(p.eval(PvEnv{}, stack), 3.0f);
}

TEST(PvEval, EvaluationAllocatesNothing) {
    const PvProgram p = program({"mag", "p0", "mul", "phase", "cos", "mul", "binfreq", 1000.0, "lt", "mul"});
    const float params[] = {0.5f};
    // The program and its stack are built before the counter is read, because both may allocate;
    // the loop reuses them for every bin.
    std::vector<float> stack(p.max_depth());
    PvEnv env;
    env.params = params;
    float sum = 0.0f;
    const long before = tw_test::g_allocs.load();
    {
        // The inner block ends the watch before the checks below run, so it covers the evaluations
        // and little else.
        tw_test::WatchThisThread watch;
        for (int k = 0; k <= 2048; ++k) {
            env.mag = static_cast<float>(k);
            env.phase = 0.0f;
            env.bin = static_cast<float>(k);
            env.binfreq = 11.71875f * static_cast<float>(k);
            sum += p.eval(env, stack);
        }
    }
    EXPECT_EQ(tw_test::g_allocs.load(), before);
    // Confirms that the loop computed something. With phase 0 the cosine is 1, and binfreq stays
    // below 1000 up to k = 85, so the sum is 0.5 * (0 + 1 + ... + 85) = 1827.5.
    EXPECT_GT(sum, 0.0f);
}

}  // namespace
}  // namespace tarnweave::pvprog
