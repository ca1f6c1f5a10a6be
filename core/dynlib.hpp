// Looking functions up in shared libraries opened at run time.
//
// Libraries that most runs of the program never call (FFmpeg's decoders,
// libfaust and the LLVM it pulls in) are opened on first use instead of
// being linked: linked, the loader maps and relocates them at every start,
// which costs tens of milliseconds and tens of megabytes whether they are
// used or not.
#pragma once

#include <dlfcn.h>

#include <string>

namespace tarnweave::dynlib {

// The loader's text for its last failure.
inline std::string error_text() {
    const char* text = ::dlerror();
    return text ? text : "unknown loader error";
}

// Sets `slot` to the address of `name` in the library `handle`; on failure
// leaves it and puts the loader's text in `err`.
template <typename F>
bool look_up(void* handle, const char* name, F& slot, std::string& err) {
    ::dlerror();  // clear a stale text
    void* p = ::dlsym(handle, name);
    if (!p) {
        err = error_text();
        return false;
    }
    slot = reinterpret_cast<F>(p);
    return true;
}

}  // namespace tarnweave::dynlib
