#include "src/faust/host_functions.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cmath>

#include "src/faust/libfaust.hpp"

namespace tarnweave::faust {

constinit thread_local host_detail::ThreadRandom host_detail::t_random;

namespace {

std::atomic<bool> g_bound{false};

// LLVM's C interface: a name bound before any library is searched.
using AddSymbol = void (*)(const char* name, void* value);

bool bind_now() noexcept {
    // libfaust is loaded already (RTLD_NOLOAD only takes another reference);
    // a handle's look-up searches the library and what it depends on, which
    // includes the LLVM it compiles with.
    void* handle = ::dlopen(libfaust_soname().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    auto add = reinterpret_cast<AddSymbol>(::dlsym(handle, "LLVMAddSymbol"));
    if (add == nullptr) {
        ::dlclose(handle);
        return false;
    }
    // The handle stays open: the bindings live in the library.
    add("arc4random", reinterpret_cast<void*>(&tw_faust_arc4random));
    add("jn", reinterpret_cast<void*>(&tw_faust_jn));
    add("jnf", reinterpret_cast<void*>(&tw_faust_jnf));
    add("yn", reinterpret_cast<void*>(&tw_faust_yn));
    add("ynf", reinterpret_cast<void*>(&tw_faust_ynf));
    return true;
}

}  // namespace

bool bind_host_functions() noexcept {
    static const bool bound = [] {
        const bool ok = bind_now();
        g_bound.store(ok, std::memory_order_release);
        return ok;
    }();
    return bound;
}

bool host_functions_bound() noexcept {
    return g_bound.load(std::memory_order_acquire);
}

extern "C" std::uint32_t tw_faust_arc4random() noexcept {
    host_detail::ThreadRandom& r = host_detail::t_random;
    std::uint64_t* state = r.state != nullptr ? r.state : &r.own;
    std::uint64_t s = *state;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    *state = s;
    // The high half: xorshift's low bits are its weakest.
    return static_cast<std::uint32_t>(s >> 32);
}

extern "C" float tw_faust_jn(int n, float x) noexcept {
    return static_cast<float>(::jn(bessel_order(n), static_cast<double>(x)));
}

extern "C" float tw_faust_jnf(int n, float x) noexcept {
    return ::jnf(bessel_order(n), x);
}

extern "C" float tw_faust_yn(int n, float x) noexcept {
    return static_cast<float>(::yn(bessel_order(n), static_cast<double>(x)));
}

extern "C" float tw_faust_ynf(int n, float x) noexcept {
    return ::ynf(bessel_order(n), x);
}

}  // namespace tarnweave::faust
