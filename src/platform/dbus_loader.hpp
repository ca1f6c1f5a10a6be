// libdbus's functions, looked up in the library the first time the
// real-time priority request talks to RealtimeKit. Linked at build time,
// libdbus and what it pulls in (libsystemd, libgcrypt, the compression
// libraries, libcap) cost every run of the program, an offline render too,
// their loading at start.
//
// The types and macros still come from the D-Bus headers, and the library
// loaded is the one of their ABI ("libdbus-1.so.3" for D-Bus 1.x). Each
// pointer has the type of the header's own declaration, so every call is
// checked by the compiler as before.
#pragma once

#include <dbus/dbus.h>

#include <string>

#include "core/dynlib.hpp"
#include "core/result.hpp"

namespace tarnweave::libdbus {

// The functions used.
#define TW_DBUS_FUNCTIONS(X)                     \
    X(dbus_error_init)                           \
    X(dbus_error_free)                           \
    X(dbus_error_is_set)                         \
    X(dbus_bus_get_private)                      \
    X(dbus_connection_set_exit_on_disconnect)    \
    X(dbus_connection_send_with_reply_and_block) \
    X(dbus_connection_close)                     \
    X(dbus_connection_unref)                     \
    X(dbus_message_new_method_call)              \
    X(dbus_message_append_args)                  \
    X(dbus_message_unref)                        \
    X(dbus_message_iter_init)                    \
    X(dbus_message_iter_get_arg_type)            \
    X(dbus_message_iter_recurse)                 \
    X(dbus_message_iter_get_basic)

// One pointer per function, named and typed as the header declares it.
struct Api {
    TW_DBUS_FUNCTIONS(TW_DYNLIB_MEMBER)
};

// The soname of the headers' ABI.
[[nodiscard]] std::string soname();

// The table, loaded by the first call that succeeds (from any thread; the
// others wait for it) and kept for the life of the process. A failure is
// tried again by the next call (dynlib::first_outcome).
// When the library or a function is missing: "libdbus is not
// available: " and the loader's text, which names the library.
[[nodiscard]] Result<const Api*> api();

// Opens `soname` (RTLD_NOW | RTLD_LOCAL) and resolves every function,
// without the cache of `api()`. The library stays open after success (the
// pointers point into it) and is closed again after a failure.
[[nodiscard]] Result<Api> resolve(const std::string& soname);

// The loaded table, for code that only runs once `api()` has succeeded.
[[nodiscard]] const Api& lib() noexcept;

}  // namespace tarnweave::libdbus
