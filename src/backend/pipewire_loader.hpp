// libpipewire's functions, looked up in the library the first time a
// PipeWire host is opened. Linked at build time, libpipewire cost every run
// of the program, an offline render too, its loading at start.
//
// The types, macros and inline functions still come from the PipeWire and
// SPA headers: most calls (pw_core_*, pw_registry_*, pw_node_*, spa_*) are
// inline functions or macros that go through the objects' method tables and
// need no symbol. The library loaded is the one of the headers' API version
// ("libpipewire-0.3.so.0"), and each pointer has the type of the header's own
// declaration, so every call is checked by the compiler as before.
#pragma once

#include <pipewire/pipewire.h>

#include <string>

#include "core/dynlib.hpp"
#include "core/result.hpp"

namespace tarnweave::libpipewire {

// The functions used.
#define TW_PIPEWIRE_FUNCTIONS(X) \
    X(pw_init)                   \
    X(pw_context_new)            \
    X(pw_context_connect)        \
    X(pw_context_destroy)        \
    X(pw_core_disconnect)        \
    X(pw_properties_new)         \
    X(pw_proxy_destroy)          \
    X(pw_stream_new)             \
    X(pw_stream_add_listener)    \
    X(pw_stream_connect)         \
    X(pw_stream_set_active)      \
    X(pw_stream_disconnect)      \
    X(pw_stream_dequeue_buffer)  \
    X(pw_stream_queue_buffer)    \
    X(pw_stream_destroy)         \
    X(pw_thread_loop_new)        \
    X(pw_thread_loop_get_loop)   \
    X(pw_thread_loop_start)      \
    X(pw_thread_loop_stop)       \
    X(pw_thread_loop_destroy)    \
    X(pw_thread_loop_lock)       \
    X(pw_thread_loop_unlock)     \
    X(pw_thread_loop_signal)     \
    X(pw_thread_loop_get_time)   \
    X(pw_thread_loop_timed_wait_full)

// One pointer per function, named and typed as the header declares it.
struct Api {
    TW_PIPEWIRE_FUNCTIONS(TW_DYNLIB_MEMBER)
};

// The soname of the headers' API version.
[[nodiscard]] std::string soname();

// The table, loaded by the first call that succeeds (from any thread; the
// others wait for it) and kept for the life of the process. A failure is
// tried again by the next call (dynlib::first_outcome).
// When the library or a function is missing: "libpipewire is
// not available: " and the loader's text, which names the library.
[[nodiscard]] Result<const Api*> api();

// Opens `soname` (RTLD_NOW | RTLD_LOCAL) and resolves every function,
// without the cache of `api()`. The library stays open after success (the
// pointers point into it) and is closed again after a failure.
[[nodiscard]] Result<Api> resolve(const std::string& soname);

// The loaded table, for code that only runs once `api()` has succeeded: with
// a thread loop, a context or a stream in hand.
[[nodiscard]] const Api& lib() noexcept;

}  // namespace tarnweave::libpipewire
