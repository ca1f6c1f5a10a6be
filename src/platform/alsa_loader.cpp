/*
 * Resolves libasound's functions at run time into one table; the header's two macro lists yield
 * both the symbols looked up and the members filled, so the two cannot drift apart.
 */
#include "src/platform/alsa_loader.hpp"

#include "core/dynlib.hpp"

namespace tarnweave::libasound {

namespace {

static_assert(SND_LIB_MAJOR == 1, "libasound.so.2 is the library of ALSA 1.x");

// Each entry brings its own trailing comma, so the two lists join in one initialiser.
#define TW_ALSA_SYMBOL_0_9_0RC4(name) dynlib::Symbol{#name, "ALSA_0.9.0rc4"},
constexpr dynlib::Symbol kSymbols[] = {TW_ALSA_FUNCTIONS(TW_DYNLIB_SYMBOL)
                                           TW_ALSA_FUNCTIONS_0_9_0RC4(TW_ALSA_SYMBOL_0_9_0RC4)};
#undef TW_ALSA_SYMBOL_0_9_0RC4

}  // namespace

std::string soname() {
    return "libasound.so.2";
}

Result<Api> resolve(const std::string& soname) {
    return dynlib::resolve_table<Api>(soname, kSymbols, "libasound", [](dynlib::Library& lib, Api& api) {
        TW_ALSA_FUNCTIONS(TW_DYNLIB_TAKE)
        TW_ALSA_FUNCTIONS_0_9_0RC4(TW_DYNLIB_TAKE)
    });
}

Result<const Api*> api() {
    return dynlib::table_of(dynlib::first_outcome<&resolve, &soname>());
}

// Names the same `first_outcome` instance as `api()`, so it reads the table loaded there.
const Api& lib() noexcept {
    return dynlib::first_outcome<&resolve, &soname>().value();
}

}  // namespace tarnweave::libasound
