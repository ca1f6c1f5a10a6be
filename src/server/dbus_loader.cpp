#include "src/server/dbus_loader.hpp"

#include "core/dynlib.hpp"

namespace tarnweave::libdbus {

namespace {

static_assert(DBUS_MAJOR_VERSION == 1, "libdbus-1.so.3 is the library of D-Bus 1.x");

#define TW_DBUS_SYMBOL(name) dynlib::Symbol{#name},
constexpr dynlib::Symbol kSymbols[] = {TW_DBUS_FUNCTIONS(TW_DBUS_SYMBOL)};
#undef TW_DBUS_SYMBOL

const Result<Api>& loaded() {
    // Initialised once, thread-safely; a failure is kept too, so a missing
    // library costs one attempt per process.
    static const Result<Api> table = resolve(soname());
    return table;
}

}  // namespace

std::string soname() {
    return "libdbus-1.so.3";
}

Result<Api> resolve(const std::string& soname) {
    Result<dynlib::Library> lib = dynlib::Library::open(soname, kSymbols, "libdbus");
    if (!lib) return std::move(lib).take_error();
    Api api;
#define TW_DBUS_TAKE(name) lib->take(api.name);
    TW_DBUS_FUNCTIONS(TW_DBUS_TAKE)
#undef TW_DBUS_TAKE
    lib->keep();  // the pointers point into it
    return api;
}

Result<const Api*> api() {
    const Result<Api>& table = loaded();
    if (!table) return error(table.error());
    return &table.value();
}

const Api& lib() noexcept {
    return loaded().value();
}

}  // namespace tarnweave::libdbus
