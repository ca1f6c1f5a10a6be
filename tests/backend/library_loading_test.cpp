// libpipewire, libasound and libdbus opened at run time: by the first host,
// port or bus request that needs them, not by the program's start, and a
// clear error when a library or a function is missing. What is loaded is read
// from the process's own memory map.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/backend/backend.hpp"
#include "src/backend/pipewire_loader.hpp"
#include "src/platform/alsa_loader.hpp"
#include "src/platform/dbus_loader.hpp"
#include "tests/support/mapped.hpp"

using namespace tarnweave;
using tw_test::mapped;

// Each host loads its own library; nothing linked them before.
TEST(LibraryLoading, OpeningAHostLoadsItsLibrary) {
    ASSERT_FALSE(mapped("/libasound.so")) << "libasound is linked into the test";
    ASSERT_FALSE(mapped("/libpipewire-0.3.so")) << "libpipewire is linked into the test";
    ASSERT_FALSE(mapped("/libdbus-1.so")) << "libdbus is linked into the test";

    // Whether a device opens depends on the machine; the library is loaded
    // either way. (ALSA's "default" may reach PipeWire through its plugin,
    // which loads libpipewire for itself: PipeWire is opened after ALSA.)
    Result<std::unique_ptr<backend::Host>> alsa = backend::open_host(backend::HostChoice::alsa);
    if (!alsa) {
        EXPECT_EQ(alsa.error(), "no output device available");
    }
    EXPECT_TRUE(mapped("/" + libasound::soname()));
    EXPECT_TRUE(libasound::api().ok());

    Result<std::unique_ptr<backend::Host>> pw = backend::open_host(backend::HostChoice::pipewire);
    if (!pw) {
        EXPECT_EQ(pw.error(), "no output device available");
    }
    EXPECT_TRUE(mapped("/" + libpipewire::soname()));
    EXPECT_TRUE(libpipewire::api().ok());
}

TEST(LibraryLoading, TheSonamesAreThoseOfTheHeaders) {
    EXPECT_EQ(libpipewire::soname(), "libpipewire-0.3.so.0");
    EXPECT_EQ(libasound::soname(), "libasound.so.2");
    EXPECT_EQ(libdbus::soname(), "libdbus-1.so.3");
}

// A library that is not there, or one without the functions (the C library
// stands in for each).
TEST(LibraryLoading, MissingLibrariesAndFunctionsAreErrors) {
    struct Case {
        std::string soname;
        std::function<Status(const std::string&)> resolve;
        std::string begins;
        std::string holds;
    };
    auto failed = [](auto table) -> Status {
        if (!table) return std::move(table).take_error();
        return ok_status();
    };
    auto pipewire = [&](const std::string& s) { return failed(libpipewire::resolve(s)); };
    auto alsa = [&](const std::string& s) { return failed(libasound::resolve(s)); };
    auto dbus = [&](const std::string& s) { return failed(libdbus::resolve(s)); };
    const Case cases[] = {
        {"libpipewire-0.3.so.0-none", pipewire,
         "libpipewire is not available: ", "libpipewire-0.3.so.0-none: cannot open shared object file"},
        {"libc.so.6", pipewire, "libpipewire is not available: ", "libc.so.6: undefined symbol: pw_init"},
        {"libasound.so.0-none", alsa,
         "libasound is not available: ", "libasound.so.0-none: cannot open shared object file"},
        {"libc.so.6", alsa, "libasound is not available: ", "libc.so.6: undefined symbol: snd_strerror"},
        {"libdbus-1.so.0-none", dbus,
         "libdbus is not available: ", "libdbus-1.so.0-none: cannot open shared object file"},
        {"libc.so.6", dbus, "libdbus is not available: ", "libc.so.6: undefined symbol: dbus_error_init"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.begins + c.soname);
        Status r = c.resolve(c.soname);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind(c.begins, 0), 0u) << r.error();
        EXPECT_NE(r.error().find(c.holds), std::string::npos) << r.error();
    }
}
