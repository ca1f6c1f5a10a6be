// Guarded integer division: the IR rewrite of each form, and programs
// compiled by the real libfaust, guarded and computed here with divisors
// that trap unguarded (0, and -1 under the most negative dividend).
#include "src/faust/division.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "src/faust/compiler.hpp"
#include "src/faust/faust_synth.hpp"
#include "tests/support/faust_block.hpp"

using namespace tarnweave;
using namespace tarnweave::faust;

namespace {

// guard_ir works on text: %a and %b are defined nowhere in these modules. A divisor that would
// trap is swapped for 1, lane by lane in the vector case. The sdiv case also expects the negated
// dividend, as a / -1 is -a, and a select that now defines %q. Constant divisors are judged by
// value: 65536 cannot trap, and -1 is 4294967295 to udiv, so both lines stay.
TEST(DivisionGuard, DivisionsThatMayTrapAreRewrittenAndOthersLeftAlone) {
    struct Case {
        const char* line;
        bool guarded;
        std::vector<std::string> holds;  // in the rewrite
    } cases[] = {
        {"  %5 = srem i32 7, %4",
         true,
         {"icmp eq i32 %4, 0", "icmp eq i32 %4, -1", "%5 = srem i32 7, %tw.div0.d"}},
        {"  %q = sdiv exact i32 %a, %b",
         true,
         {"sdiv i32 %a, %tw.div0.d", "sub i32 0, %a", "%q = select i1 %tw.div0.z"}},
        {"  %r = urem i64 %a, %b, !dbg !7",
         true,
         {"icmp eq i64 %b, 0", "%r = urem i64 %a, %tw.div0.d, !dbg !7"}},
        {"  %v = srem <4 x i32> %a, %b",
         true,
         {"icmp eq <4 x i32> %b, <i32 0, i32 0, i32 0, i32 0>",
          "select <4 x i1> %tw.div0.o, <4 x i32> <i32 1, i32 1, i32 1, i32 1>"}},
        {"  %c = srem i32 %a, -1", true, {"icmp eq i32 -1, -1"}},
        {"  %c = srem i32 %a, 65536", false, {}},
        {"  %c = udiv i32 %a, -1", false, {}},
        {"  %c = frem float %a, %b", false, {}},
        {"  %c = add i32 %a, %b", false, {}},
        {"@g = global i32 0", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string ir = std::string("define void @f() {\n") + c.line + "\n  ret void\n}\n";
        std::optional<std::string> out = division::guard_ir(ir);
        ASSERT_EQ(out.has_value(), c.guarded);
        if (!out) continue;
        for (const std::string& h : c.holds) EXPECT_NE(out->find(h), std::string::npos) << h << "\n" << *out;
        // Everything around the instruction stays.
        EXPECT_EQ(out->rfind("define void @f() {\n", 0), 0u);
        EXPECT_NE(out->find("\n  ret void\n}\n"), std::string::npos);
    }
}

// A name can be defined once in a function, so a second %tw.div0.d would make the module invalid.
// The check on the new divisor stops at %tw.div, which leaves the guard free to pick any unused
// number.
TEST(DivisionGuard, NamesAlreadyInTheModuleAreNotReused) {
    const std::string ir = "  %tw.div0.d = add i32 1, 2\n  %r = srem i32 %a, %b\n";
    std::optional<std::string> out = division::guard_ir(ir);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->find("%tw.div0.d = select"), std::string::npos) << *out;
    EXPECT_NE(out->find("%r = srem i32 %a, %tw.div"), std::string::npos) << *out;
}

// The first output's first sample of one synth of `source`, computed here
// after the guard, with control 0 set to `control`.
float first_sample(const std::string& source, float control) {
    // Each step takes over the result of the one before it: compiled factory, guarded factory,
    // probed definition, synth. A failed step throws, as a function that returns float cannot use
    // ASSERT.
    Result<FaustFactory> made = compiler::compile_source("div", source);
    if (!made) throw std::runtime_error(made.error());
    Result<FaustFactory> guarded = division::guard_factory(std::move(*made));
    if (!guarded) throw std::runtime_error(guarded.error());
    Result<FaustDef> def = FaustDef::probe(std::move(*guarded));
    if (!def) throw std::runtime_error(def.error());
    auto synth = tw_test::faust_synth(std::make_shared<const FaustDef>(std::move(*def)));
    if (!synth) throw std::runtime_error(synth.error());
    (*synth)->set_control(0, control);
    tw_test::OneBlock block(2);
    (*synth)->process(block.ctx);
    return block.buses.audio_bus(0)[0];
}

// With the divisor swapped for 1, both 7 % 0 and -2147483648 % -1 come out as 0. Other divisors
// must pass through unchanged, the result taking the sign of the dividend: 7 % -4 is 3, and
// -2147483648 % 3 is -2, as 3 * 715827882 is 2147483646.
TEST(DivisionGuard, CompiledRemaindersByZeroAndMinusOneGiveZero) {
    const std::string rem = R"(process = 7 % int(hslider("d",1,-4,4,1)) : float;)";
    // The most negative int is written as a difference, because 2147483648 without its sign does
    // not fit 32 bits.
    const std::string min_rem = R"(process = (-2147483647-1) % int(hslider("d",1,-4,4,1)) : float;)";
    const struct {
        const std::string* source;
        float d;
        float expected;
    } cases[] = {
        {&rem, 0.0f, 0.0f},      {&rem, 3.0f, 1.0f},     {&rem, -4.0f, 3.0f},
        {&min_rem, -1.0f, 0.0f}, {&min_rem, 0.0f, 0.0f}, {&min_rem, 3.0f, -2.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.source + " d=" + std::to_string(c.d));
        // Small whole numbers are exact in float, so plain equality will do.
        EXPECT_EQ(first_sample(*c.source, c.d), c.expected);
    }
}

}  // namespace
