#include "src/faust/libfaust.hpp"

#include <string_view>

#include "core/dynlib.hpp"

namespace tarnweave::faust {

namespace {

#define TW_LIBFAUST_SYMBOL(name) dynlib::Symbol{#name},
constexpr dynlib::Symbol kSymbols[] = {TW_LIBFAUST_DSP(TW_LIBFAUST_SYMBOL) TW_LIBFAUST_BOX(TW_LIBFAUST_SYMBOL)
                                           TW_LIBFAUST_SIGNAL(TW_LIBFAUST_SYMBOL)};
#undef TW_LIBFAUST_SYMBOL

}  // namespace

Result<LibFaust> resolve_libfaust(const std::string& soname) {
    return dynlib::resolve_table<LibFaust>(soname, kSymbols, "libfaust",
                                           [](dynlib::Library& lib, LibFaust& api) {
#define TW_LIBFAUST_TAKE(name) lib.take(api.name);
                                               TW_LIBFAUST_DSP(TW_LIBFAUST_TAKE)
                                               TW_LIBFAUST_BOX(TW_LIBFAUST_TAKE)
                                               TW_LIBFAUST_SIGNAL(TW_LIBFAUST_TAKE)
#undef TW_LIBFAUST_TAKE
                                           });
}

std::string libfaust_soname() {
    const std::string_view version = FAUSTVERSION;
    return "libfaust.so." + std::string(version.substr(0, version.find('.')));
}

Result<const LibFaust*> load_libfaust() {
    return dynlib::table_of(dynlib::first_outcome<&resolve_libfaust, &libfaust_soname>());
}

const LibFaust& lib() noexcept {
    return dynlib::first_outcome<&resolve_libfaust, &libfaust_soname>().value();
}

}  // namespace tarnweave::faust
