#include "src/faust/libfaust.hpp"

#include <dlfcn.h>

#include <string_view>

#include "core/dynlib.hpp"

namespace tarnweave::faust {

namespace {

constexpr std::string_view kUnavailable = "libfaust is not available: ";

const Result<LibFaust>& loaded() {
    // Initialised once, thread-safely; a failure is kept too, so a missing
    // library costs one attempt per process.
    static const Result<LibFaust> table = resolve_libfaust(libfaust_soname());
    return table;
}

}  // namespace

Result<LibFaust> resolve_libfaust(const std::string& soname) {
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return error(std::string(kUnavailable) + dynlib::error_text());
    LibFaust api;
    std::string err;
#define TW_LIBFAUST_LOOK_UP(name)                         \
    if (!dynlib::look_up(handle, #name, api.name, err)) { \
        ::dlclose(handle);                                \
        return error(std::string(kUnavailable) + err);    \
    }
    TW_LIBFAUST_DSP(TW_LIBFAUST_LOOK_UP)
    TW_LIBFAUST_BOX(TW_LIBFAUST_LOOK_UP)
    TW_LIBFAUST_SIGNAL(TW_LIBFAUST_LOOK_UP)
#undef TW_LIBFAUST_LOOK_UP
    return api;  // the library stays open: the pointers point into it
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
