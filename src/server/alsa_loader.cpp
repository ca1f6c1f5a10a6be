/*
 * Loads libasound at run time and fills one process-wide table of its function pointers: api()
 * triggers the load and reports failure, and lib() then gives the table directly.
 */
#include "src/server/alsa_loader.hpp"

#include "core/dynlib.hpp"

namespace tarnweave::libasound {

namespace {

static_assert(SND_LIB_MAJOR == 1, "libasound.so.2 is the library of ALSA 1.x");

#define TW_ALSA_SYMBOL(name) dynlib::Symbol{#name},
#define TW_ALSA_SYMBOL_0_9_0RC4(name) dynlib::Symbol{#name, "ALSA_0.9.0rc4"},
constexpr dynlib::Symbol kSymbols[] = {TW_ALSA_FUNCTIONS(TW_ALSA_SYMBOL)
                                           TW_ALSA_FUNCTIONS_0_9_0RC4(TW_ALSA_SYMBOL_0_9_0RC4)};
#undef TW_ALSA_SYMBOL
#undef TW_ALSA_SYMBOL_0_9_0RC4

const Result<Api>& loaded() {
    // Initialised once, thread-safely; a failure is kept too, so a missing
    // library costs one attempt per process.
    static const Result<Api> table = resolve(soname());
    return table;
}

}  // namespace

std::string soname() {
    return "libasound.so.2";
}

Result<Api> resolve(const std::string& soname) {
    Result<dynlib::Library> lib = dynlib::Library::open(soname, kSymbols, "libasound");
    if (!lib) return std::move(lib).take_error();
    Api api;
// take() gets only the destination, not the name, so the two lists must expand here in the same
// order as in kSymbols.
#define TW_ALSA_TAKE(name) lib->take(api.name);
    TW_ALSA_FUNCTIONS(TW_ALSA_TAKE)
    TW_ALSA_FUNCTIONS_0_9_0RC4(TW_ALSA_TAKE)
#undef TW_ALSA_TAKE
    lib->keep();  // the pointers point into it
    return api;
}

Result<const Api*> api() {
    const Result<Api>& table = loaded();
    if (!table) return error(table.error());
    return &table.value();
}

// Call only after api() has succeeded: without a table there is no value to return and no error
// path.
const Api& lib() noexcept {
    return loaded().value();
}

}  // namespace tarnweave::libasound
