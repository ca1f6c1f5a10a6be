#include "src/faust/libfaust.hpp"

#include <string_view>

#include "core/dynlib.hpp"

namespace tarnweave::faust {

namespace {

#define TW_LIBFAUST_SYMBOL(name) dynlib::Symbol{#name},
constexpr dynlib::Symbol kSymbols[] = {TW_LIBFAUST_DSP(TW_LIBFAUST_SYMBOL) TW_LIBFAUST_BOX(TW_LIBFAUST_SYMBOL)
                                           TW_LIBFAUST_SIGNAL(TW_LIBFAUST_SYMBOL)};
#undef TW_LIBFAUST_SYMBOL

const Result<LibFaust>& loaded() {
    // Initialised once, thread-safely; a failure is kept too, so a missing
    // library costs one attempt per process.
    static const Result<LibFaust> table = resolve_libfaust(libfaust_soname());
    return table;
}

}  // namespace

Result<LibFaust> resolve_libfaust(const std::string& soname) {
    Result<dynlib::Library> lib = dynlib::Library::open(soname, kSymbols, "libfaust");
    if (!lib) return std::move(lib).take_error();
    LibFaust api;
#define TW_LIBFAUST_TAKE(name) lib->take(api.name);
    TW_LIBFAUST_DSP(TW_LIBFAUST_TAKE)
    TW_LIBFAUST_BOX(TW_LIBFAUST_TAKE)
    TW_LIBFAUST_SIGNAL(TW_LIBFAUST_TAKE)
#undef TW_LIBFAUST_TAKE
    lib->keep();  // the pointers point into it
    return api;
}

std::string libfaust_soname() {
    const std::string_view version = FAUSTVERSION;
    return "libfaust.so." + std::string(version.substr(0, version.find('.')));
}

Result<const LibFaust*> load_libfaust() {
    const Result<LibFaust>& table = loaded();
    if (!table) return error(table.error());
    return &table.value();
}

const LibFaust& lib() noexcept {
    return loaded().value();
}

}  // namespace tarnweave::faust
