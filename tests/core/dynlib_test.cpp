// Libraries opened at run time through the real loader: the C maths library
// (always there) for calls, libasound (which this test does not link, and
// which exports some functions in two versions) for what is mapped and which
// version is taken.
#include "core/dynlib.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "tests/support/mapped.hpp"

using namespace tarnweave;
using tw_test::mapped;

namespace {

// snd_pcm_hw_params_set_rate_near: the default ALSA_0.9.0rc4 form and the
// older ALSA_0.9 one are different functions.
constexpr const char* kTwoVersions = "snd_pcm_hw_params_set_rate_near";

}  // namespace

TEST(DynLib, FunctionsAreTakenInTheOrderAsked) {
    static constexpr dynlib::Symbol kSymbols[] = {{"cos"}, {"sqrt"}, {"atan2"}};
    Result<dynlib::Library> lib = dynlib::Library::open("libm.so.6", kSymbols, "libm");
    ASSERT_TRUE(lib.ok()) << lib.error();
    decltype(&::cos) cos_fn = nullptr;
    decltype(&::sqrt) sqrt_fn = nullptr;
    decltype(&::atan2) atan2_fn = nullptr;
    lib->take(cos_fn);
    lib->take(sqrt_fn);
    lib->take(atan2_fn);
    lib->keep();
    EXPECT_EQ(cos_fn(0.0), 1.0);
    EXPECT_EQ(sqrt_fn(6.25), 2.5);
    EXPECT_EQ(atan2_fn(0.0, -1.0), std::atan2(0.0, -1.0));
}

TEST(DynLib, AVersionPicksThatFormOfTheFunction) {
    const dynlib::Symbol symbols[] = {
        {kTwoVersions}, {kTwoVersions, "ALSA_0.9.0rc4"}, {kTwoVersions, "ALSA_0.9"}};
    Result<dynlib::Library> lib = dynlib::Library::open("libasound.so.2", symbols, "libasound");
    ASSERT_TRUE(lib.ok()) << lib.error();
    void* plain = nullptr;
    void* rc4 = nullptr;
    void* old = nullptr;
    lib->take(plain);
    lib->take(rc4);
    lib->take(old);
    EXPECT_NE(plain, nullptr);
    EXPECT_EQ(rc4, plain);
    EXPECT_NE(old, plain);
}

TEST(DynLib, FailuresNameTheLibraryOrTheFunction) {
    struct Case {
        std::string soname;
        dynlib::Symbol symbol;
        std::string error;
    } cases[] = {
        {"libm.so.0-none", {"cos"}, "libm.so.0-none: cannot open shared object file"},
        {"libm.so.6", {"tw_no_such_function"}, "/libm.so.6: undefined symbol: tw_no_such_function"},
        {"libasound.so.2",
         {kTwoVersions, "ALSA_9.9"},
         "/libasound.so.2: undefined symbol: snd_pcm_hw_params_set_rate_near, version ALSA_9.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.soname + " " + c.symbol.name);
        const dynlib::Symbol symbols[] = {c.symbol};
        Result<dynlib::Library> lib = dynlib::Library::open(c.soname, symbols, "the tested library");
        ASSERT_FALSE(lib.ok());
        EXPECT_EQ(lib.error().rfind("the tested library is not available: ", 0), 0u) << lib.error();
        EXPECT_NE(lib.error().find(c.error), std::string::npos) << lib.error();
    }
}

// A library is closed again when a function is missing or when it is dropped
// without `keep()`, and stays loaded when kept.
TEST(DynLib, OnlyAKeptLibraryStaysMapped) {
    ASSERT_FALSE(mapped("/libasound.so")) << "libasound is linked into the test";
    const dynlib::Symbol missing[] = {{"snd_strerror"}, {"tw_no_such_function"}};
    EXPECT_FALSE(dynlib::Library::open("libasound.so.2", missing, "libasound").ok());
    EXPECT_FALSE(mapped("/libasound.so"));

    const dynlib::Symbol present[] = {{"snd_strerror"}};
    {
        std::optional<dynlib::Library> moved;
        {
            Result<dynlib::Library> lib = dynlib::Library::open("libasound.so.2", present, "libasound");
            ASSERT_TRUE(lib.ok()) << lib.error();
            moved.emplace(std::move(*lib));
        }
        EXPECT_TRUE(mapped("/libasound.so")) << "the moved-from library closed it";
    }
    EXPECT_FALSE(mapped("/libasound.so"));

    const char* (*snd_strerror)(int) = nullptr;
    {
        Result<dynlib::Library> lib = dynlib::Library::open("libasound.so.2", present, "libasound");
        ASSERT_TRUE(lib.ok()) << lib.error();
        lib->take(snd_strerror);
        lib->keep();
    }
    EXPECT_TRUE(mapped("/libasound.so"));
    EXPECT_STREQ(snd_strerror(0), "Success");
}

namespace {

// A loader that fails its first `failures` attempts (as the system's loader
// does while address space is short) and then succeeds, counting attempts.
int g_attempts = 0;
int g_failures = 0;

std::string flaky_soname() {
    return "libflaky.so.1";
}

Result<int> flaky_resolve(const std::string& soname) {
    ++g_attempts;
    if (g_attempts <= g_failures)
        return error(soname + ": failed to map segment from shared object (attempt " + std::to_string(g_attempts) +
                     ")");
    return 40 + g_attempts;
}

}  // namespace

// A failure is not kept: the next call tries again, and the first success is
// kept for good, with no attempt after it.
TEST(DynLib, AFailedLoadIsTriedAgainAndASuccessIsKept) {
    g_failures = 2;
    const auto& first = dynlib::first_outcome<&flaky_resolve, &flaky_soname>();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), "libflaky.so.1: failed to map segment from shared object (attempt 1)");
    const auto& second = dynlib::first_outcome<&flaky_resolve, &flaky_soname>();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "libflaky.so.1: failed to map segment from shared object (attempt 2)");
    const auto& third = dynlib::first_outcome<&flaky_resolve, &flaky_soname>();
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(*third, 43);
    for (int i = 0; i < 3; ++i) {
        const auto& later = dynlib::first_outcome<&flaky_resolve, &flaky_soname>();
        ASSERT_TRUE(later.ok());
        EXPECT_EQ(&later, &third);
        EXPECT_EQ(*later, 43);
    }
    EXPECT_EQ(g_attempts, 3);
}
