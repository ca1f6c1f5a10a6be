/*
 * Expands one function list twice, into the symbols to look up and the body that fills `Api`, so
 * both stay in step.
 */
#include "src/backend/pipewire_loader.hpp"

#include "core/dynlib.hpp"

namespace tarnweave::libpipewire {

namespace {

constexpr dynlib::Symbol kSymbols[] = {TW_PIPEWIRE_FUNCTIONS(TW_DYNLIB_SYMBOL)};

}  // namespace

std::string soname() {
    return "libpipewire-" PW_API_VERSION ".so.0";
}

Result<Api> resolve(const std::string& soname) {
    return dynlib::resolve_table<Api>(soname, kSymbols, "libpipewire", [](dynlib::Library& lib, Api& api) {
        TW_PIPEWIRE_FUNCTIONS(TW_DYNLIB_TAKE)
    });
}

Result<const Api*> api() {
    return dynlib::table_of(dynlib::first_outcome<&resolve, &soname>());
}

const Api& lib() noexcept {
    // The same template arguments as in `api()` name the same instantiation, hence the same cached
    // outcome.
    return dynlib::first_outcome<&resolve, &soname>().value();
}

}  // namespace tarnweave::libpipewire
