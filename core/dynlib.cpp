/*
 * Opens a shared library and collects the requested function addresses in order, for take() to
 * hand out through a cursor; the destructor closes any handle still held.
 */
#include "core/dynlib.hpp"

#include <dlfcn.h>

#include <utility>

namespace tarnweave::dynlib {

namespace {

// The loader's text for its last failure.
std::string loader_text() {
    const char* text = ::dlerror();
    return text ? text : "unknown loader error";
}

}  // namespace

Result<Library> Library::open(const std::string& soname, std::span<const Symbol> symbols,
                              std::string_view what) {
    const std::string unavailable = std::string(what) + " is not available: ";
    Library lib(::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!lib.handle_) return error(unavailable + loader_text());
    lib.addresses_.reserve(symbols.size());
    for (const Symbol& s : symbols) {
        ::dlerror();  // clear a stale text
        void* p = s.version ? ::dlvsym(lib.handle_, s.name, s.version) : ::dlsym(lib.handle_, s.name);
        // The message is built before lib is destroyed, so the destructor's dlclose cannot replace
        // the loader's text first.
        if (!p) return error(unavailable + loader_text());
        lib.addresses_.push_back(p);
    }
    return lib;
}

// Nulling the source's handle leaves one owner; otherwise both destructors would close the
// library.
Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      addresses_(std::move(other.addresses_)),
      next_(std::exchange(other.next_, 0)) {}

Library::~Library() {
    // The handle is null after a failed open, a move or keep().
    if (handle_) ::dlclose(handle_);
}

}  // namespace tarnweave::dynlib
