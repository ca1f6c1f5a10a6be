// The exception barrier of the C interfaces.
//
// A C host has no way to catch a C++ exception: one that unwinds out of an
// exported function (std::bad_alloc from a large request, a length error,
// anything a library throws) ends the host. Every exported function runs its
// body through `c_guard`, which hands back the body's result, or the
// function's failure value when anything was thrown. The optional `on_error`
// gets the exception's text (for functions that report one); whatever it
// throws itself is swallowed too.
//
// Thread cancellation unwinds as an exception as well; that one is let
// through (swallowing it would abort), so the guards are not noexcept.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <utility>

namespace tarnweave {

namespace c_guard_detail {
template <typename OnError>
void report(OnError& on_error, const char* what) noexcept {
    try {
        on_error(what);
    } catch (...) {
    }
}
}  // namespace c_guard_detail

template <typename R, typename Body, typename OnError>
R c_guard(R failure, Body&& body, OnError&& on_error) {
    try {
        return std::forward<Body>(body)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        c_guard_detail::report(on_error, e.what());
    } catch (...) {
        c_guard_detail::report(on_error, "unknown exception");
    }
    return failure;
}

template <typename R, typename Body>
R c_guard(R failure, Body&& body) {
    return c_guard(std::move(failure), std::forward<Body>(body), [](const char*) {});
}

// For functions without a result.
template <typename Body>
void c_guard(Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

}  // namespace tarnweave
