#include "src/backend/pipewire_loader.hpp"

#include "core/dynlib.hpp"

namespace tarnweave::libpipewire {

namespace {

#define TW_PIPEWIRE_SYMBOL(name) dynlib::Symbol{#name},
constexpr dynlib::Symbol kSymbols[] = {TW_PIPEWIRE_FUNCTIONS(TW_PIPEWIRE_SYMBOL)};
#undef TW_PIPEWIRE_SYMBOL

const Result<Api>& loaded() {
    // Initialised once, thread-safely; a failure is kept too, so a missing
    // library costs one attempt per process.
    static const Result<Api> table = resolve(soname());
    return table;
}

}  // namespace

std::string soname() {
    return "libpipewire-" PW_API_VERSION ".so.0";
}

Result<Api> resolve(const std::string& soname) {
    Result<dynlib::Library> lib = dynlib::Library::open(soname, kSymbols, "libpipewire");
    if (!lib) return std::move(lib).take_error();
    Api api;
#define TW_PIPEWIRE_TAKE(name) lib->take(api.name);
    TW_PIPEWIRE_FUNCTIONS(TW_PIPEWIRE_TAKE)
#undef TW_PIPEWIRE_TAKE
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

}  // namespace tarnweave::libpipewire
