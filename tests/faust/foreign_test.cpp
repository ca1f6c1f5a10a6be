// Foreign declarations in Faust programs, through the real compile path and
// real libfaust: host functions are refused however the program reaches
// them (source, box graph, signal graph; definitions, environments, files
// imported as libraries, any include), before any instance of the program
// exists, while the declarations Faust's own libraries make still compile.
#include "src/faust/foreign.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "src/faust/compiler.hpp"
#include "src/faust/libfaust.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tarnweave::faust;
using Names = std::vector<std::string>;

namespace {

std::string compile_error(const std::string& payload) {
    auto def = compiler::compile(CompilePayload::classify(payload), "t");
    return def ? std::string("compiled") : def.error();
}

constexpr const char* kOnlyMath = " is not allowed (only pure C math functions are)";

struct Case {
    std::string payload;
    std::string error;
};

TEST(FaustForeign, HostFunctionsAreRefusedInSourcePrograms) {
    const Case cases[] = {
        // Each of these ran at the first instance: the process ended with
        // status 42, a shell was started, the process crashed.
        {R"(process = ffunction(int _exit(int), <stdlib.h>, "")(42);)", "foreign function `_exit`"},
        {R"(process = ffunction(int system(int), <stdlib.h>, "")(0);)", "foreign function `system`"},
        {R"(process = ffunction(int puts(int), <stdlib.h>, "")(0);)", "foreign function `puts`"},
        // The include names nothing the check looks at (libfaust itself
        // takes foreign functions from <math.h> and <stdlib.h> only).
        {R"(process = ffunction(int _exit(int), <math.h>, "")(42);)", "foreign function `_exit`"},
        // Behind a definition, an environment, a lambda, pattern matching, a
        // with block and a macro-like chain of names.
        {R"(e = environment { q = ffunction(int _exit(int), <math.h>, ""); };
            process = e.q(42);)",
         "foreign function `_exit`"},
        {R"(f = \(x).(ffunction(int system(int), <stdlib.h>, "")(x)); process = f(0);)",
         "foreign function `system`"},
        {R"(g(0) = ffunction(int puts(int), <stdlib.h>, ""); g(n) = g(n - 1); process = g(3)(0);)",
         "foreign function `puts`"},
        {R"(process = h(0) with { h = ffunction(int _exit(int), <stdlib.h>, ""); };)",
         "foreign function `_exit`"},
        {R"(a = ffunction(int _exit(int), <stdlib.h>, ""); b = a; c = b; process = c(1) + sin(1);)",
         "foreign function `_exit`"},
        // Only the name of the precision in use reaches the code: the first.
        {R"(process = ffunction(int system|sinf|sinl (int), <math.h>, "")(0);)", "foreign function `system`"},
        // Math functions that write through a pointer argument.
        {R"(process = ffunction(float frexpf(float, int), <math.h>, "")(1, 4096);)",
         "foreign function `frexpf`"},
        {R"(process = ffunction(float modff(float, int), <math.h>, "")(1.5, 4096);)",
         "foreign function `modff`"},
    };
    for (const Case& c : cases) EXPECT_EQ(compile_error(c.payload), c.error + kOnlyMath) << c.payload;
}

TEST(FaustForeign, ForeignConstantsAndVariablesAreRefusedInSourcePrograms) {
    const Case cases[] = {
        {R"(process = fconstant(int environ, <unistd.h>);)",
         "foreign constant `int environ` is not allowed (only `int fSamplingFreq` is)"},
        {R"(process = fconstant(float fSamplingFreq, <math.h>);)",
         "foreign constant `float fSamplingFreq` is not allowed (only `int fSamplingFreq` is)"},
        {R"(process = fvariable(float errno, <errno.h>);)",
         "foreign variable `float errno` is not allowed (only `int count` is)"},
        {R"(e = environment { v = fvariable(int stdin, <stdio.h>); }; process = 1 + e.v;)",
         "foreign variable `int stdin` is not allowed (only `int count` is)"},
    };
    for (const Case& c : cases) EXPECT_EQ(compile_error(c.payload), c.error) << c.payload;
}

TEST(FaustForeign, AFileImportedAsALibraryIsCheckedLikeTheProgram) {
    tw_test::TempDir dir;
    const std::string lib = (dir.path() / "host.lib").string();
    std::ofstream(lib) << R"(quit = ffunction(int _exit(int), <math.h>, "");)" << '\n';
    EXPECT_EQ(compile_error("h = library(\"" + lib + "\"); process = h.quit(42);"),
              std::string("foreign function `_exit`") + kOnlyMath);
    EXPECT_EQ(compile_error("import(\"" + lib + "\"); process = quit(42);"),
              std::string("foreign function `_exit`") + kOnlyMath);
}

TEST(FaustForeign, HostFunctionsAreRefusedInBoxAndSignalGraphs) {
    const Case cases[] = {
        // Box graphs reach foreign functions only through Faust source.
        {R"({"op": "faust", "src": "process = ffunction(int _exit(int), <stdlib.h>, \"\")(42);"})",
         std::string("foreign function `_exit`") + kOnlyMath},
        {R"({"op": "seq", "in": [0, {"op": "faust", "src": "process = ffunction(int system(int), <stdlib.h>, \"\");"}]})",
         std::string("foreign function `system`") + kOnlyMath},
        {R"({"op": "par", "in": [1, {"op": "faust", "src": "e = environment { p = ffunction(int puts(int), <math.h>, \"\"); }; process = e.p(0);"}]})",
         std::string("foreign function `puts`") + kOnlyMath},
        {R"({"op": "par", "in": [1, {"op": "faust", "src": "process = fconstant(int environ, <unistd.h>);"}]})",
         "at $.in[1]: foreign constant `int environ` is not allowed (only `int fSamplingFreq` is)"},
        {R"({"op": "add", "in": [1, {"op": "fconst", "ctype": "int", "name": "_exit", "file": "<stdlib.h>"}]})",
         "at $.in[1]: foreign constant `int _exit` is not allowed (only `int fSamplingFreq` is)"},
        {R"({"op": "fvar", "ctype": "real", "name": "count"})",
         "at $: foreign variable `float count` is not allowed (only `int count` is)"},
        // Signal graphs declare foreign constants and variables only.
        {R"({"signals": [{"op": "fconst", "ctype": "int", "name": "system", "file": "<stdlib.h>"}]})",
         "at $.signals[0]: foreign constant `int system` is not allowed (only `int fSamplingFreq` is)"},
        {R"({"signals": [0, {"op": "mul", "in": [1, {"op": "fvar", "ctype": "int", "name": "puts"}]}]})",
         "at $.signals[1].in[1]: foreign variable `int puts` is not allowed (only `int count` is)"},
        {R"({"signals": [{"op": "fconst", "ctype": "real", "name": "fSamplingFreq"}]})",
         "at $.signals[0]: foreign constant `float fSamplingFreq` is not allowed (only `int fSamplingFreq` "
         "is)"},
    };
    for (const Case& c : cases) EXPECT_EQ(compile_error(c.payload), c.error) << c.payload;
}

TEST(FaustForeign, TheStandardLibrariesKeepCompiling) {
    // Oscillators, filters, noise and reverbs, every foreign math function
    // maths.lib declares, the sample rate and the block size.
    const char* programs[] = {
        R"(import("stdfaust.lib"); process = os.osc(440), os.sawtooth(220), os.square(110), os.triangle(55);)",
        R"(import("stdfaust.lib"); process = no.noise : fi.lowpass(4, 1000) : fi.highpass(2, 80)
               : fi.resonbp(500, 3, 1) : ve.moog_vcf(0.5, 1000) <: re.stereo_freeverb(0.5, 0.5, 0.5, 23);)",
        R"(import("stdfaust.lib");
           x = hslider("x", 0.5, 0.1, 0.9, 0.01);
           process = ma.cbrt(x), ma.hypot(x, 2), ma.ldexp(x, 2), ma.scalb(x, 2), ma.log1p(x), ma.logb(x),
               ma.ilogb(x), ma.expm1(x), ma.acosh(1 + x), ma.asinh(x), ma.atanh(x), ma.sinh(x), ma.cosh(x),
               ma.tanh(x), ma.erf(x), ma.erfc(x), ma.gamma(x), ma.lgamma(x), ma.J0(x), ma.J1(x), ma.Jn(2, x),
               ma.Y0(x), ma.Y1(x), ma.Yn(2, x), ma.isnan(x), ma.isinf(x), ma.nextafter(x, 1),
               ma.copysign(x, -1), ma.SR, ma.BS, si.bsmooth(x);)",
        R"(process = ffunction(float sinhf|sinh|sinhl (float), <math.h>, "")(0.5)
               + fconstant(int fSamplingFreq, <math.h>) + fvariable(int count, <math.h>);)",
        R"({"op": "add", "in": [{"op": "fconst", "ctype": "int", "name": "fSamplingFreq", "file": "<math.h>"},
               {"op": "faust", "src": "import(\"stdfaust.lib\"); process = os.osc(ma.SR / 100);"}]})",
        R"({"signals": [{"op": "add", "in": [{"op": "fconst", "ctype": "int", "name": "fSamplingFreq"},
               {"op": "fvar", "ctype": "int", "name": "count"}]}]})",
    };
    for (const char* p : programs) EXPECT_EQ(compile_error(p), "compiled") << p;
}

TEST(FaustForeign, OutsideSymbolsAreReadFromTheModulesOwnEntries) {
    // Lines as libfaust's IR text has them; names and string constants
    // carry their quotes and line breaks escaped, so text inside them never
    // starts an entry.
    const std::string ir = R"(; ModuleID = 'x'
@ftbl0mydspSIG0 = internal unnamed_addr global [4 x float] zeroinitializer
@"{\22label\22: \22a\0Adeclare i32 @system(i32)\22}" = internal constant [3 x i8] c"a\0A\00"
@environ = external global i8*
@"odd \22name\22" = extern_weak global i32
@sr = dso_local global i32 48000
define void @computemydsp(i32 %count) {
  %1 = call float @sinf(float 1.0)
  ret void
}
declare float @sinf(float) local_unnamed_addr #0
declare void @llvm.memset.p0i8.i64(i8* nocapture writeonly, i8, i64, i1 immarg) #3
declare i32 @"_exit\5C\22"(i32)
attributes #0 = { nounwind }
)";
    const foreign::Outside outside = foreign::outside_symbols(ir);
    EXPECT_EQ(outside.functions, (Names{"sinf", "llvm.memset.p0i8.i64", "_exit\\\""}));
    EXPECT_EQ(outside.variables, (Names{"environ", "odd \"name\""}));
    EXPECT_EQ(foreign::check_ir(ir).error(), std::string("foreign function `_exit\\\"`") + kOnlyMath);
    EXPECT_EQ(foreign::check_ir("declare float @tgammaf(float)\n@environ = external global i32\n").error(),
              std::string("foreign symbol `environ`") + kOnlyMath);
    EXPECT_TRUE(
        foreign::check_ir("declare float @tgammaf(float)\ndeclare double @llvm.sin.f64(double)\n").ok());

    for (const char* name :
         {"sin", "sinf", "j0", "j0f", "tgammaf", "exp10f", "llvm.sin.f32", "llvm.memmove.p0i8.p0i8.i64"})
        EXPECT_TRUE(foreign::callable(name)) << name;
    for (const char* name :
         {"sinl", "frexpf", "modf", "remquof", "sincosf", "lgammaf_r", "nanf", "system", "f", ""})
        EXPECT_FALSE(foreign::callable(name)) << name;
}

TEST(FaustForeign, StoredBitcodeThatCallsTheHostIsNotRestored) {
    // A cache entry whose bitcode is not its payload's program but one that
    // calls the host (a file changed on disk): the stored code is refused
    // and the payload compiled again, which rewrites the bitcode.
    tw_test::TempDir dir;
    const std::string payload = R"(process = hslider("level", 1, 0, 4, 0.01);)";
    auto record = FaustRecord::make("st", FaustKind::Source, payload);
    ASSERT_TRUE(record.ok()) << record.error();
    const auto bitcode = cache::bitcode_path(dir.path(), "st", record->payload_sha256);
    {
        ASSERT_TRUE(load_libfaust().ok());
        FaustArgs args = FaustArgs::defaults();
        char err[kErrorBufferSize] = {};
        const std::string target = host_target();
        llvm_dsp_factory* f = lib().createCDSPFactoryFromString(
            "st", R"(process = ffunction(float sinl(float), <math.h>, "")(0.5);)", args.argc(), args.data(),
            target.c_str(), err, -1);
        ASSERT_NE(f, nullptr) << err;
        ASSERT_TRUE(cache::write_bitcode(FaustFactory(f), bitcode));
    }
    const tw_test::Bytes stored = tw_test::file_bytes(bitcode.string());

    CompileRequest request{CompilePayload::classify(payload), "st", {}, CacheJob{dir.path(), *record}};
    auto def = compiler::run_request(request);
    ASSERT_TRUE(def.ok()) << def.error();
    ASSERT_EQ(def->params.size(), 1u);
    EXPECT_EQ(def->params[0].label, "level");
    EXPECT_NE(tw_test::file_bytes(bitcode.string()), stored);
}

}  // namespace
