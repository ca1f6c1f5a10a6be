// libfaust opened at run time: not by the program's start, by the first
// compile, and a clear error when the library or a function is missing. What
// is loaded is read from the process's own memory map.
#include "src/faust/libfaust.hpp"

#include <gtest/gtest.h>

#include <string>

#include "src/faust/compiler.hpp"
#include "tests/support/mapped.hpp"

using namespace tarnweave;
using namespace tarnweave::faust;

using tw_test::mapped;

TEST(LibFaustLoading, TheFirstCompileLoadsTheHeadersVersion) {
    ASSERT_FALSE(mapped("/libfaust.so")) << "libfaust is linked into the test";
    ASSERT_FALSE(mapped("/libLLVM")) << "LLVM is linked into the test";
    Result<FaustFactory> f = compiler::compile_source("gain", "process = *(0.5);");
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_TRUE(mapped("/" + libfaust_soname()));
    EXPECT_EQ(libfaust_soname(), "libfaust.so." + std::string(FAUSTVERSION).substr(0, 1));
    Result<const LibFaust*> api = load_libfaust();
    ASSERT_TRUE(api.ok()) << api.error();
    // "2.54.9 (LLVM 14.0.6)": the headers' version, then the back end's.
    EXPECT_EQ(std::string((*api)->getCLibFaustVersion()).rfind(std::string(FAUSTVERSION) + " ", 0), 0u);
}

// A library that is not there, or one without the functions (the C library
// stands in for libfaust).
TEST(LibFaustLoading, MissingLibraryAndFunctionsAreErrors) {
    struct Case {
        std::string soname;
        std::string holds;
    } cases[] = {
        {"libfaust.so.0-none", "libfaust.so.0-none: cannot open shared object file"},
        {"libc.so.6", "undefined symbol: buildUserInterfaceCDSPInstance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.soname);
        Result<LibFaust> api = resolve_libfaust(c.soname);
        ASSERT_FALSE(api.ok());
        EXPECT_EQ(api.error().rfind("libfaust is not available: ", 0), 0u) << api.error();
        EXPECT_NE(api.error().find(c.holds), std::string::npos) << api.error();
    }
}
