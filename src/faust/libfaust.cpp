#include "src/faust/libfaust.hpp"

#include <string_view>

#include "core/dynlib.hpp"
#include "src/faust/host_functions.hpp"
#include "src/faust/instance_memory.hpp"
#include "src/platform/resident.hpp"

namespace tarnweave::faust {

namespace {

constexpr dynlib::Symbol kSymbols[] = {TW_LIBFAUST_DSP(TW_DYNLIB_SYMBOL) TW_LIBFAUST_BOX(TW_DYNLIB_SYMBOL)
                                           TW_LIBFAUST_SIGNAL(TW_DYNLIB_SYMBOL)};

}  // namespace

Result<LibFaust> resolve_libfaust(const std::string& soname) {
    return dynlib::resolve_table<LibFaust>(soname, kSymbols, "libfaust",
                                           [](dynlib::Library& lib, LibFaust& api) {
                                               TW_LIBFAUST_DSP(TW_DYNLIB_TAKE)
                                               TW_LIBFAUST_BOX(TW_DYNLIB_TAKE)
                                               TW_LIBFAUST_SIGNAL(TW_DYNLIB_TAKE)
                                           });
}

std::string libfaust_soname() {
    const std::string_view version = FAUSTVERSION;
    return "libfaust.so." + std::string(version.substr(0, version.find('.')));
}

Result<const LibFaust*> load_libfaust() {
    Result<const LibFaust*> table =
        dynlib::table_of(dynlib::first_outcome<&resolve_libfaust, &libfaust_soname>());
    // Before the caller's first factory: the names generated code may call
    // are bound when a factory is made.
    if (table) bind_host_functions();
    // Large instances' memory (instance_memory.hpp); only wanted where
    // memory is locked, which is settled before the library is first used.
    if (table && rt::memory_locked()) route_instance_allocations();
    return table;
}

const LibFaust& lib() noexcept {
    return dynlib::first_outcome<&resolve_libfaust, &libfaust_soname>().value();
}

}  // namespace tarnweave::faust
