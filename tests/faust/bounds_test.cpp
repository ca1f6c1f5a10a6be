// Bounded array indices: the IR rewrite of each form of access, the
// unoptimised modules of library programs left as they are, and programs
// whose computed indices escape their inferred range compiled by the real
// libfaust, bounded and computed here with hostile controls.
#include "src/faust/bounds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "src/faust/compiler.hpp"
#include "src/faust/faust_synth.hpp"
#include "src/faust/libfaust.hpp"
#include "tests/support/faust_block.hpp"

using namespace tarnweave;
using namespace tarnweave::faust;

namespace {

// A module shaped as libfaust writes one unoptimised: an instance with a
// delay line, a counter pair, a soundfile record and a table; a global
// table; a compute function whose frame loop writes the output at its
// counter. `body` goes inside the loop; %k is a value the program computed.
std::string module_with(const std::string& body) {
    // A body must end in a newline, because the text after it starts the next instruction at once.
    // It may use what is defined above it (%dsp, %count, %rec, %out, %k, %n), but must not define
    // a name the function has already, %s among them, since a name can be defined once per
    // function. The soundfile pointer goes through the local slot %rec, so a body that loads it
    // from there makes the guard trace a pointer through memory.
    return R"(%struct.dspSoundfile = type <{ i8*, i32*, i32*, i32*, i32, i32, i32 }>
%struct.dspmydsp = type <{ [12 x float], [2 x i32], %struct.dspSoundfile*, [16 x float] }>
@tbl = internal global [16 x float] zeroinitializer
@"{\22inputs\22: 0,\22outputs\22: 1}" = internal constant [1 x i8] zeroinitializer

define void @computemydsp(%struct.dspmydsp* %dsp, i32 %count, float** noalias %inputs, float** noalias %outputs) #0 {
entry_block:
  %i0 = alloca i32, align 4
  %rec = alloca %struct.dspSoundfile*, align 8
  %f1 = getelementptr inbounds %struct.dspmydsp, %struct.dspmydsp* %dsp, i32 0, i32 2
  %sf = load %struct.dspSoundfile*, %struct.dspSoundfile** %f1, align 8
  store %struct.dspSoundfile* %sf, %struct.dspSoundfile** %rec, align 8
  %o0 = bitcast float** %outputs to float**
  %out = load float*, float** %o0, align 8
  store i32 0, i32* %i0, align 4
  br label %test_block

test_block:
  %t0 = load i32, i32* %i0, align 4
  %t1 = icmp slt i32 %t0, %count
  br i1 %t1, label %loop_body_block, label %exit_block

loop_body_block:
  %f2 = getelementptr inbounds %struct.dspmydsp, %struct.dspmydsp* %dsp, i32 0, i32 1
  %f3 = bitcast [2 x i32]* %f2 to i32*
  %k = load i32, i32* %f3, align 4
  %n = load i32, i32* %i0, align 4
  %at = getelementptr inbounds float, float* %out, i32 %n
  store float 0.000000e+00, float* %at, align 4
)" + body + R"(  %s = load i32, i32* %i0, align 4
  %next_index = add i32 %s, 1
  store i32 %next_index, i32* %i0, align 4
  br label %test_block

exit_block:
  ret void
}
)";
}

// Each case runs guard_ir over text alone; nothing is compiled. A guarded access gets an unsigned
// compare and a select in front of it, and the one compare catches both ends: with %k = -1 the
// remainder by 12 is -1, which is 4294967295 unsigned, fails the test against 12 and becomes 11.
// The two mask cases sit on either side of the bound: a mask of 15 gives 0..15 and fits 16
// elements, a mask of 31 gives 0..31 and does not.
TEST(BoundsGuard, ComputedIndicesAreClampedIntoTheirArraysAndProvenOnesLeftAlone) {
    // Unchanged is an ok result with no text in it, Guarded an ok result with the new text, and
    // Refused an error: where the guard cannot tell which array a pointer leads into, it has no
    // bound to clamp to and turns the whole module down.
    enum class Outcome { Unchanged, Guarded, Refused };
    struct Case {
        const char* name;
        const char* body;
        Outcome outcome;
        // What replaces an index that is outside depends on the array: the last element for the
        // delay line (11 of 12) and the soundfile part (255 of 256), but frame 0 for the output,
        // whose length is the run-time %count. The channel and sample case has two accesses, so
        // its second guard is numbered 1; it compares with a run-time value, %tw.bnd1.n. The
        // offset of 44 bytes is that of four 8-byte pointers and three i32, so it points just
        // behind the fields of the packed record type.
        std::vector<std::string> holds;  // in the rewrite
    } cases[] = {
        {"delay line at a remainder that may be negative",
         "  %r = srem i32 %k, 12\n"
         "  %d0 = bitcast %struct.dspmydsp* %dsp to [12 x float]*\n"
         "  %d1 = bitcast [12 x float]* %d0 to float*\n"
         "  %d2 = getelementptr inbounds float, float* %d1, i32 %r\n"
         "  %d3 = load float, float* %d2, align 4\n",
         Outcome::Guarded,
         {"%tw.bnd0.c = icmp ult i32 %r, 12", "%tw.bnd0.i = select i1 %tw.bnd0.c, i32 %r, i32 11",
          "%d2 = getelementptr inbounds float, float* %d1, i32 %tw.bnd0.i"}},
        {"delay line at a mask inside it",
         "  %r = and i32 %k, 15\n"
         "  %d0 = getelementptr inbounds %struct.dspmydsp, %struct.dspmydsp* %dsp, i32 0, i32 3\n"
         "  %d1 = bitcast [16 x float]* %d0 to float*\n"
         "  %d2 = getelementptr inbounds float, float* %d1, i32 %r\n"
         "  store float 1.000000e+00, float* %d2, align 4\n",
         Outcome::Unchanged,
         {}},
        {"table write at a mask wider than the table",
         "  %r = and i32 %k, 31\n"
         "  %d0 = getelementptr inbounds %struct.dspmydsp, %struct.dspmydsp* %dsp, i32 0, i32 3\n"
         "  %d1 = bitcast [16 x float]* %d0 to float*\n"
         "  %d2 = getelementptr inbounds float, float* %d1, i32 %r\n"
         "  store float 1.000000e+00, float* %d2, align 4\n",
         Outcome::Guarded,
         {"icmp ult i32 %r, 16"}},
        {"global table at libfaust's own clamp",
         "  %c0 = icmp slt i32 %k, 15\n"
         "  %c1 = select i1 %c0, i32 %k, i32 15\n"
         "  %c2 = icmp sgt i32 0, %c1\n"
         "  %c3 = select i1 %c2, i32 0, i32 %c1\n"
         "  %d2 = getelementptr inbounds float, float* getelementptr inbounds ([16 x float], [16 x float]* "
         "@tbl, "
         "i32 0, i32 0), i32 %c3\n"
         "  %d3 = load float, float* %d2, align 4\n",
         Outcome::Unchanged,
         {}},
        {"global table at a wrapped product's remainder",
         "  %m = mul i32 16777216, %k\n"
         "  %r = srem i32 %m, 16\n"
         "  %d2 = getelementptr inbounds [16 x float], [16 x float]* @tbl, i32 0, i32 %r\n"
         "  %d3 = load float, float* %d2, align 4\n",
         Outcome::Guarded,
         {"icmp ult i32 %r, 16", "[16 x float]* @tbl, i32 0, i32 %tw.bnd0.i"}},
        {"a constant beyond the table",
         "  %d2 = getelementptr inbounds [16 x float], [16 x float]* @tbl, i32 0, i32 20\n"
         "  %d3 = load float, float* %d2, align 4\n",
         Outcome::Guarded,
         {"icmp ult i32 20, 16"}},
        {"soundfile part",
         "  %s0 = load %struct.dspSoundfile*, %struct.dspSoundfile** %rec, align 8\n"
         "  %s1 = getelementptr inbounds %struct.dspSoundfile, %struct.dspSoundfile* %s0, i32 0, i32 1\n"
         "  %s2 = load i32*, i32** %s1, align 8\n"
         "  %s3 = getelementptr inbounds i32, i32* %s2, i32 %k\n"
         "  %s4 = load i32, i32* %s3, align 4\n",
         Outcome::Guarded,
         {"icmp ult i32 %k, 256", "select i1 %tw.bnd0.c, i32 %k, i32 255"}},
        {"soundfile channel and sample",
         "  %s0 = load %struct.dspSoundfile*, %struct.dspSoundfile** %rec, align 8\n"
         "  %s1 = bitcast %struct.dspSoundfile* %s0 to i8**\n"
         "  %s2 = load i8*, i8** %s1, align 8\n"
         "  %s3 = bitcast i8* %s2 to float**\n"
         "  %s4 = getelementptr inbounds float*, float** %s3, i32 %k\n"
         "  %s5 = load float*, float** %s4, align 8\n"
         "  %s6 = getelementptr inbounds float, float* %s5, i32 %k\n"
         "  %s7 = load float, float* %s6, align 4\n",
         Outcome::Guarded,
         {"icmp ult i32 %k, 64",
          "%tw.bnd1.f = getelementptr inbounds %struct.dspmydsp, %struct.dspmydsp* %dsp, i32 0, i32 2",
          "getelementptr inbounds i8, i8* %tw.bnd1.b, i64 44", "icmp ult i32 %k, %tw.bnd1.n",
          "select i1 %tw.bnd1.c, i32 %k, i32 %tw.bnd1.m"}},
        {"output at a computed frame",
         "  %a = getelementptr inbounds float, float* %out, i32 %k\n"
         "  store float 0.000000e+00, float* %a, align 4\n",
         Outcome::Guarded,
         {"icmp ult i32 %k, %count", "select i1 %tw.bnd0.c, i32 %k, i32 0"}},
        {"a pointer of unknown origin",
         "  %z = sext i32 %k to i64\n"
         "  %p = inttoptr i64 %z to float*\n"
         "  %a = getelementptr inbounds float, float* %p, i32 1\n"
         "  %v = load float, float* %a, align 4\n",
         Outcome::Refused,
         {}},
        {"a pointer stored into the instance",
         "  %a = bitcast float* %out to float**\n"
         "  %b = getelementptr inbounds %struct.dspmydsp, %struct.dspmydsp* %dsp, i32 0, i32 0, i32 2\n"
         "  %c = bitcast float* %b to float**\n"
         "  store float* %out, float** %c, align 8\n",
         Outcome::Refused,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ir = module_with(c.body);
        Result<std::optional<std::string>> out = bounds::guard_ir(ir);
        // Refused cases leave the loop body here, since a failed result has no optional for the
        // checks below to look into.
        if (c.outcome == Outcome::Refused) {
            EXPECT_FALSE(out.ok());
            continue;
        }
        // Fatal, because the lines below read the value. A failure ends the whole test, so the
        // cases further down the table are then not run.
        ASSERT_TRUE(out.ok()) << out.error();
        ASSERT_EQ(out->has_value(), c.outcome == Outcome::Guarded);
        if (!*out) continue;
        const std::string& text = **out;
        for (const std::string& h : c.holds) EXPECT_NE(text.find(h), std::string::npos) << h << "\n" << text;
        // The frame loop's own output store is never clamped, and nothing
        // outside the function changes.
        EXPECT_NE(text.find("  %at = getelementptr inbounds float, float* %out, i32 %n\n"),
                  std::string::npos);
        // Searching backwards from position 0 can match at the very start only, so this is a
        // prefix test: the struct types and globals ahead of the function must come through byte
        // for byte.
        EXPECT_EQ(text.rfind(ir.substr(0, ir.find("define ")), 0), 0u);
    }
}

// Where LLVM leaves a result undefined, the rewrite settles on one. Shift counts are taken modulo
// the width: 40 on i32 becomes 8, 65 on i64 becomes 1, and -3 becomes 29, which is -3 & 31. A
// computed count gets that mask as an instruction. nsw is dropped, since it makes an overflowing
// result poison. A conversion out of range becomes an add of 0 to a constant, which keeps the name
// %a defined for later uses: 1e10 and NaN give the most negative value, while 70000 to i16 keeps
// its low 16 bits, 70000 - 65536 = 4464.
TEST(BoundsGuard, OperationsUndefinedForSomeOperandsAreGivenTheProcessorsMeaning) {
    struct Case {
        const char* name;
        const char* body;
        std::vector<std::string> holds;  // in the rewrite; none: left as it is
    } cases[] = {
        {"shifts by counts below the width", "  %a = ashr i32 %k, 31\n  %b = shl i32 %a, 3\n  %c = lshr i64 0, 63\n",
         {}},
        {"a shift by the width", "  %a = ashr i32 %k, 32\n", {"  %a = ashr i32 %k, 0\n"}},
        {"shifts past the width", "  %a = shl i32 %k, 40\n  %b = lshr i64 0, 65\n",
         {"  %a = shl i32 %k, 8\n", "  %b = lshr i64 0, 1\n"}},
        {"a negative count", "  %a = ashr i32 %k, -3\n", {"  %a = ashr i32 %k, 29\n"}},
        {"a computed count",
         "  %a = ashr i32 %k, %k\n",
         {"  %tw.bnd0.s = and i32 %k, 31\n", "  %a = ashr i32 %k, %tw.bnd0.s\n"}},
        {"a shift with an assumption", "  %a = shl nsw i32 %k, 3\n", {"  %a = shl i32 %k, 3\n"}},
        {"a mask whose constant needs the width",
         "  %a = and i32 %k, 15\n  %b = shl i32 %a, 28\n", {}},
        {"remainders and quotients by constants that trap",
         "  %a = srem i32 %k, 0\n  %b = sdiv i32 %k, -1\n  %c = urem i32 %k, 0\n",
         {"  %a = srem i32 %k, 0\n"}},
        {"remainders by constants that do not trap", "  %a = srem i32 %k, 7\n  %b = urem i32 %k, -1\n", {}},
        {"float-to-int of constants in range",
         "  %a = fptosi float 1.500000e+00 to i32\n  %b = fptosi double -2.147483648e+09 to i32\n", {}},
        {"float-to-int of constants out of range",
         "  %a = fptosi float 1.000000e+10 to i32\n  %b = fptosi double 0x7FF8000000000000 to i64\n"
         "  %c = fptosi float 7.000000e+04 to i16\n",
         {"  %a = add i32 -2147483648, 0\n", "  %b = add i64 -9223372036854775808, 0\n",
          "  %c = add i16 4464, 0\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ir = module_with(c.body);
        Result<std::optional<std::string>> out = bounds::guard_ir(ir);
        ASSERT_TRUE(out.ok()) << out.error();
        // The expected outcome follows from holds: a case that lists no fragments demands that no
        // text comes back. The conditional in the message prints an unwanted rewrite without
        // reading an empty optional.
        ASSERT_EQ(out->has_value(), !c.holds.empty()) << (*out ? **out : std::string());
        if (!*out) continue;
        for (const std::string& h : c.holds) EXPECT_NE((*out)->find(h), std::string::npos) << h << "\n" << **out;
    }
}

// This is about the range inference, not the rewrite of the shift. Taken as plain arithmetic,
// 0..1023 shifted right by 32 would be 0, which fits the table and needs no clamp. With the count
// reduced to 0, %k = 1023 arrives at the access as 1023, so the compare with 16 has to be there.
TEST(BoundsGuard, AnIndexShiftedByTheWidthOrMoreIsNotTakenAsProven) {
    // Shifted by 32 as the processor shifts (by 0), the mask's 0..1023 is
    // past the table.
    const std::string ir = module_with(
        "  %a = and i32 %k, 1023\n"
        "  %b = ashr i32 %a, 32\n"
        "  %d2 = getelementptr inbounds [16 x float], [16 x float]* @tbl, i32 0, i32 %b\n"
        "  %d3 = load float, float* %d2, align 4\n");
    Result<std::optional<std::string>> out = bounds::guard_ir(ir);
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_TRUE(out->has_value());
    EXPECT_NE((*out)->find("icmp ult i32 %b, 16"), std::string::npos) << **out;
}

// The unoptimised module of `source` as libfaust writes it.
std::string unoptimised_ir(const std::string& source) {
    // The third argument, which the other calls in this file leave out, is 0 here to get the
    // module before optimisation, the form in which the guard is checked.
    Result<FaustFactory> made = compiler::compile_factory(CompilePayload{FaustKind::Source, source}, "b", 0);
    // Throws instead of asserting, because gtest's ASSERT macros need a function that returns
    // void. gtest reports an exception that leaves a test body as a failure of that test.
    if (!made) throw std::runtime_error(made.error());
    // Held over the direct libfaust calls until the text is copied and freed. It is taken after
    // compile_factory has returned and, being declared after made, is released before the factory
    // is destroyed at the end of the function.
    std::lock_guard lock(compile_lock());
    char* text = lib().writeCDSPFactoryToIR(static_cast<llvm_dsp_factory*>(made->get()));
    if (text == nullptr) throw std::runtime_error("no IR");
    // The copy has to come before the free. The C string was allocated by libfaust and goes back
    // through the library's own freeCMemory.
    std::string ir = text;
    lib().freeCMemory(text);
    return ir;
}

// These programs set how much the range inference must be able to prove. Both other outcomes fail:
// an error would mean that an ordinary program is turned down, a rewrite that some index could not
// be shown to stay in its array. A guard rule made too strict shows up here.
TEST(BoundsGuard, LibraryProgramsNeedNoClampAndAreLeftAsTheyAre) {
    const char* programs[] = {
        "process = fi.resonlp(hslider(\"f\", 1000, 50, 8000, 1), 2, 0.5);",
        "process = de.fdelay(4096, hslider(\"d\", 100, 0, 4000, 1)) : ef.echo(1, 0.25, 0.5);",
        "process = de.delay(1000, int(hslider(\"d\", 10, 0, 999, 1)));",
        "process = os.osc(440) + os.sawtooth(220) + os.triangle(110) + no.pink_noise;",
        "process = re.zita_rev1_stereo(60, 200, 6000, 3, 2, 48000);",
        "process = pm.ks(100, 0.5, button(\"g\"));",
        "process = ef.transpose(1024, 256, hslider(\"s\", 0, -12, 12, 0.1));",
        "process = co.compressor_mono(4, -20, 0.01, 0.1);",
        "process = _ @ 10 : fi.dcblocker;",
        // A waveform read at an index the program keeps in a field of its own.
        "process = re.jpverb(1, 0, 0.7, 0.7, 0.1, 0.5, 1, 1, 1, 500, 2000);",
    };
    for (const char* p : programs) {
        SCOPED_TRACE(p);
        // The import goes in front of every program, because prefixes such as fi, de and os are
        // defined by the standard library.
        Result<std::optional<std::string>> out =
            bounds::guard_ir(unoptimised_ir(std::string("import(\"stdfaust.lib\");\n") + p));
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_FALSE(out->has_value()) << **out;
    }
}

// A buffer of `channels` channels of 1000 frames: a unit sine, each channel
// scaled by 1/(channel + 1).
dsp::BufferRef sine_buffer(std::size_t channels) {
    // Equal to the 1000 in the remainders of the soundfile programs below, so a frame index of
    // 0..999 is inside the sound and a negative one is not.
    constexpr std::size_t kFrames = 1000;
    std::vector<float> samples(kFrames * channels);
    // Samples are interleaved, with frame f of channel c at f * channels + c. With two channels,
    // frame 250 is the top of the sine: 1.0 at index 500 for channel 0 and 0.5 at index 501 for
    // channel 1. The peak of 1 is what escape_fault measures against.
    for (std::size_t f = 0; f < kFrames; ++f)
        for (std::size_t c = 0; c < channels; ++c)
            samples[f * channels + c] = static_cast<float>(
                std::sin(2.0 * M_PI * static_cast<double>(f) / kFrames) / static_cast<double>(c + 1));
    return dsp::Buffer::make(std::move(samples), channels, kFrames, 48000.0);
}

// Escaping forms: with "k" set, an index whose inferred range is 0..n-1
// is -n+1..-1 (the product wraps) or otherwise outside. Each program's
// output never exceeds 1 (the sound's peak) when its accesses stay inside
// their arrays.
struct Escape {
    const char* name;
    const char* source;
};
// 16777216 is 2^24, so t = 128 makes the product 2^31, which wraps to -2^31. In the rdtable case
// with k = 18 the sum is then -2147483630 and its remainder by 16 is -14, the sign following the
// dividend. The product is negative for t from 128 to 255 in every 256 samples. The soundfile part
// uses p in place of t: p = 128 and k = 18 give part -238. In the rwtable case the write escapes,
// while the read at int(k) % 16 is in range because k is not negative.
const Escape kEscapes[] = {
    {"soundfile part",
     R"(p = hslider("p",0,0,255,1); k = hslider("k",1,0,255,1); t = +(1) ~ _;
process = ((int(p)*16777216 + int(k)) % 256, t % 1000) : soundfile("0", 2) : !, !, _, _;)"},
    {"soundfile frame",
     R"(k = hslider("k",1,0,255,1); t = +(1) ~ _;
process = (0, (t*16777216 + int(k)*65536) % 1000) : soundfile("0", 2) : !, !, _, _;)"},
    {"short delay", R"(k = hslider("k",1,0,255,1); t = +(1) ~ _;
process = (t : float : /(2147483648.0)) @ ((t*16777216 + int(k)) % 11) <: _, _;)"},
    {"rdtable", R"(k = hslider("k",1,0,255,1); t = +(1) ~ _;
process = rdtable(16, 0.5, (t*16777216 + int(k)) % 16) <: _, _;)"},
    {"rwtable write", R"(k = hslider("k",1,0,255,1); t = +(1) ~ _;
process = rwtable(16, 0.0, (t*16777216 + int(k)) % 16, 0.25, int(k) % 16) <: _, _;)"},
};

// What went wrong computing `def` with "k" at 1, 18, ... 239 and "p" at 128,
// 40 blocks each; empty when every sample was finite and within the peak.
std::string escape_fault(const FaustDefRef& def, const dsp::BufferRef& buffer) {
    // Each of the 15 values gets a new synth, so delay lines and tables start afresh. As the step
    // is one more than 16, k % 16 runs through 1 to 15.
    for (float k = 1.0f; k <= 255.0f; k += 17.0f) {
        auto synth = FaustSynth::make(def, {buffer}, tw_test::kFaustRate, 1);
        if (!synth) return synth.error();
        // Controls are told apart by label. Where a program has a "p", it gets the value whose
        // product with 2^24 wraps; the rest get k.
        for (std::uint32_t c = 0; c < def->params.size(); ++c)
            (*synth)->set_control(c, def->params[c].label == "p" ? 128.0f : k);
        tw_test::OneBlock block(2);
        // 40 blocks of 64 frames are 2560 samples, ten turns of the 256-sample cycle in which the
        // product wraps, so each synth meets the negative indices again and again.
        for (int b = 0; b < 40; ++b) {
            // Cleared before every block, so that what is read afterwards belongs to this block
            // whether process overwrites the bus or adds to it.
            for (std::size_t ch = 0; ch < 2; ++ch) std::fill_n(block.buses.audio_bus(ch), 64, 0.0f);
            (*synth)->process(block.ctx);
            for (std::size_t ch = 0; ch < 2; ++ch) {
                const float* s = block.buses.audio_bus(ch);
                // The condition below is a negated <= and not a >, because every ordered
                // comparison with NaN is false: written this way, NaN counts as a fault too.
                for (std::size_t i = 0; i < 64; ++i)
                    if (!(std::fabs(s[i]) <= 1.0f))
                        return "k " + std::to_string(k) + " block " + std::to_string(b) + ": " +
                               std::to_string(s[i]);
            }
        }
    }
    return {};
}

// Two things must hold for each program: that it was rewritten, and that its output stays in
// scale. The second alone would show little, since a stray read can return small numbers as well.
TEST(BoundsGuard, EscapingIndicesComputedHereStayInsideTheirArrays) {
    const dsp::BufferRef buffer = sine_buffer(2);
    for (const Escape& e : kEscapes) {
        SCOPED_TRACE(e.name);
        const CompilePayload payload{FaustKind::Source, e.source};
        bool usual = false;
        // bounded_factory is handed a way to compile the program as usual, for one that needs no
        // rewrite. Either way a FaustFactory comes back, so the flag set in the callback is what
        // tells the two paths apart.
        Result<FaustFactory> made = bounds::bounded_factory(payload, "b", [&] {
            usual = true;
            return compiler::compile_factory(payload, "b");
        });
        ASSERT_TRUE(made.ok()) << made.error();
        EXPECT_FALSE(usual) << "the program was taken as it is";
        // The factory is moved into the definition here, so made must not be used after this.
        Result<FaustDef> def = FaustDef::probe(std::move(*made));
        ASSERT_TRUE(def.ok()) << def.error();
        EXPECT_EQ(escape_fault(std::make_shared<const FaustDef>(std::move(*def)), buffer), "");
    }
}

// The first `blocks` blocks of both outputs of `def`, reading `buffer`.
std::vector<float> render_blocks(FaustDef&& def, const dsp::BufferRef& buffer, int blocks) {
    auto ref = std::make_shared<const FaustDef>(std::move(def));
    auto synth = FaustSynth::make(ref, {buffer}, tw_test::kFaustRate, 1);
    if (!synth) throw std::runtime_error(synth.error());
    std::vector<float> out;
    tw_test::OneBlock block(2);
    // One synth runs through all the blocks, so counters, filters and tables carry their state
    // from block to block.
    for (int b = 0; b < blocks; ++b) {
        for (std::size_t ch = 0; ch < 2; ++ch) std::fill_n(block.buses.audio_bus(ch), 64, 0.0f);
        (*synth)->process(block.ctx);
        // Each block appends 64 samples of output 0 and then 64 of output 1, so sample i of output
        // ch in block b is at 128 * b + 64 * ch + i.
        for (std::size_t ch = 0; ch < 2; ++ch)
            out.insert(out.end(), block.buses.audio_bus(ch), block.buses.audio_bus(ch) + 64);
    }
    return out;
}

// The counterpart of the escaping programs: a clamp is expected in each, yet no index needs one.
// The counter +(1) ~ _ could wrap below zero in the long run, but in 200 blocks it gets no further
// than 12800, so the clamps must leave the sound as it was. The rwtable program reads slot 7,
// which is written at counts 7, 4103, 8199 and 12295, so written values do reach the output.
TEST(BoundsGuard, ClampedProgramsWhoseIndicesStayInRangeRenderTheSameBits) {
    const char* programs[] = {
        "process = rdtable(16, os.osc(1), (+(1) ~ _) % 16) * os.osc(440) <: _, _;",
        "process = rwtable(4096, 0.0, (+(1) ~ _) % 4096, os.osc(330), int(hslider(\"r\", 7, 0, 4095, 1))) <: "
        "_, fi.lowpass(2, 1000);",
        "process = (0, (+(1) ~ _) % 1000) : soundfile(\"0\", 2) : !, !, _, _ : fi.lowpass(2, 2000), _;",
    };
    const dsp::BufferRef buffer = sine_buffer(2);
    for (const char* p : programs) {
        SCOPED_TRACE(p);
        const CompilePayload payload{FaustKind::Source, std::string("import(\"stdfaust.lib\");\n") + p};
        Result<FaustFactory> usual = compiler::compile_factory(payload, "b");
        ASSERT_TRUE(usual.ok()) << usual.error();
        bool taken_as_is = false;
        Result<FaustFactory> bounded = bounds::bounded_factory(payload, "b", [&] {
            taken_as_is = true;
            return compiler::compile_factory(payload, "b");
        });
        ASSERT_TRUE(bounded.ok()) << bounded.error();
        // Had the program been taken as it is, the comparison below would set it against itself
        // and pass with no clamp involved.
        EXPECT_FALSE(taken_as_is);
        Result<FaustDef> a = FaustDef::probe(std::move(*usual));
        Result<FaustDef> b = FaustDef::probe(std::move(*bounded));
        ASSERT_TRUE(a.ok() && b.ok());
        const std::vector<float> before = render_blocks(std::move(*a), buffer, 200);
        const std::vector<float> after = render_blocks(std::move(*b), buffer, 200);
        // Fatal, since memcmp reads before.size() floats from both vectors.
        ASSERT_EQ(before.size(), after.size());
        // Compares bits, not values: a 0.0 that became -0.0 fails here, though == calls the two
        // equal.
        EXPECT_EQ(std::memcmp(before.data(), after.data(), before.size() * sizeof(float)), 0);
    }
}

}  // namespace
