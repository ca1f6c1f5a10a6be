// Shared libraries opened at run time.
//
// Libraries that many runs of the program never call (FFmpeg's decoders,
// libfaust and the LLVM it pulls in, PipeWire, ALSA, D-Bus) are opened on
// first use instead of being linked: linked, the loader maps and relocates
// them and everything they depend on at every start, used or not. That costs
// tens of milliseconds and megabytes for libfaust and FFmpeg, and a few
// milliseconds for the audio, MIDI and D-Bus libraries, which an offline
// render never calls.
//
// Each user keeps an X-macro list of the functions it calls and a table of
// pointers typed `decltype(&::name)` from the library's own header, so every
// call is still checked by the compiler; `Library::open` does the loading.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

// For a loader's X-macro list of functions: the table member typed from the
// header's own declaration, the Symbol to look it up by, and its take inside
// a fill function (see resolve_table) whose parameters are `lib` and `api`.
#define TW_DYNLIB_MEMBER(name) decltype(&::name) name = nullptr;
#define TW_DYNLIB_SYMBOL(name) ::tarnweave::dynlib::Symbol{#name},
#define TW_DYNLIB_TAKE(name) lib.take(api.name);

namespace tarnweave::dynlib {

// A function to look up: its name and, for a function the library exports in
// several versions, the one to take (dlvsym); nullptr takes the default
// version, as dlsym and the static linker do.
struct Symbol {
    const char* name;
    const char* version = nullptr;
};

// A library opened with RTLD_NOW | RTLD_LOCAL and the addresses of the
// functions looked up in it. Dropping it closes the library again unless
// `keep()` was called.
class Library {
  public:
    // Opens `soname` and looks up every function of `symbols`, in order. On
    // failure (the library closed again): "{what} is not available: " and
    // the loader's text, which names the library and, for a missing
    // function, the function.
    [[nodiscard]] static Result<Library> open(const std::string& soname, std::span<const Symbol> symbols,
                                              std::string_view what);

    Library(Library&& other) noexcept;
    Library& operator=(Library&&) = delete;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();

    // Sets `slot` to the next address, in the order of `symbols`, with the
    // type of the function's declaration.
    template <typename F>
    void take(F& slot) {
        assert(next_ < addresses_.size());
        slot = reinterpret_cast<F>(addresses_[next_++]);
    }

    // Leaves the library loaded for the life of the process: the pointers
    // taken point into it.
    void keep() noexcept {
        assert(next_ == addresses_.size());
        handle_ = nullptr;
    }

  private:
    explicit Library(void* handle) : handle_(handle) {}

    void* handle_ = nullptr;
    std::vector<void*> addresses_;
    std::size_t next_ = 0;
};

// A table of a library's functions (`Api`, one pointer per function): opens
// `soname` with `symbols`, lets `fill` take every pointer in their order, and
// keeps the library open (the pointers point into it). Errors as `open`'s.
template <typename Api, typename Fill>
[[nodiscard]] Result<Api> resolve_table(const std::string& soname, std::span<const Symbol> symbols,
                                        std::string_view what, Fill fill) {
    Result<Library> lib = Library::open(soname, symbols, what);
    if (!lib) return std::move(lib).take_error();
    Api api;
    fill(*lib, api);
    lib->keep();
    return api;
}

// The outcome of `Resolve(Soname())`. A success is worked out once (from any
// thread; the others wait for it) and kept for the life of the process; once
// kept, a call only reads an atomic pointer. A failure is not kept: the
// loader also fails for want of address space while mapping the library, and
// what was short then may be had later, so the next call tries again (a
// library that is missing costs one failed open per call). A failure is the
// calling thread's own copy, valid until its next call here.
template <auto Resolve, auto Soname>
[[nodiscard]] const auto& first_outcome() {
    using Outcome = decltype(Resolve(Soname()));
    static std::mutex trying;
    static std::optional<Outcome> kept;
    static std::atomic<const Outcome*> success{nullptr};
    if (const Outcome* done = success.load(std::memory_order_acquire)) return *done;
    thread_local std::optional<Outcome> failure;
    const std::lock_guard lock(trying);
    if (const Outcome* done = success.load(std::memory_order_relaxed)) return *done;
    Outcome outcome = Resolve(Soname());
    if (outcome) {
        kept.emplace(std::move(outcome));
        success.store(&*kept, std::memory_order_release);
        return *kept;
    }
    failure.emplace(std::move(outcome));
    return *failure;
}

// The table of an outcome, or its error.
template <typename Api>
[[nodiscard]] Result<const Api*> table_of(const Result<Api>& outcome) {
    if (!outcome) return error(outcome.error());
    return &outcome.value();
}

}  // namespace tarnweave::dynlib
