/*
 * Resolves libdbus's functions at run time into a table that `api()` hands out as a Result and
 * `lib()` as a plain reference, both from one shared outcome.
 */
#include "src/platform/dbus_loader.hpp"

#include "core/dynlib.hpp"

namespace tarnweave::libdbus {

namespace {

static_assert(DBUS_MAJOR_VERSION == 1, "libdbus-1.so.3 is the library of D-Bus 1.x");

constexpr dynlib::Symbol kSymbols[] = {TW_DBUS_FUNCTIONS(TW_DYNLIB_SYMBOL)};

}  // namespace

// A function rather than a constant, since `first_outcome` takes its address as a template
// argument.
std::string soname() {
    return "libdbus-1.so.3";
}

Result<Api> resolve(const std::string& soname) {
    return dynlib::resolve_table<Api>(soname, kSymbols, "libdbus", [](dynlib::Library& lib, Api& api) {
        TW_DBUS_FUNCTIONS(TW_DYNLIB_TAKE)
    });
}

Result<const Api*> api() {
    return dynlib::table_of(dynlib::first_outcome<&resolve, &soname>());
}

const Api& lib() noexcept {
    return dynlib::first_outcome<&resolve, &soname>().value();
}

}  // namespace tarnweave::libdbus
