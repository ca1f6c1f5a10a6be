// The layer through which every part of the Faust integration reaches
// libfaust's factory-making calls.
//
// libfaust keeps global state while it builds a factory (its box and signal
// trees, the LLVM context), so every factory call, every library context and
// every bitcode read or write runs under one process-wide lock. Instances are
// independent of that state: probing, instance creation and computing take no
// lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarnweave::faust {

// What a Faust payload holds: Faust source, a box graph or a signal graph.
enum class FaustKind : std::uint8_t { Source, Json, Signal };

// "source", "json", "signal": the names in cache records.
[[nodiscard]] std::string_view kind_name(FaustKind kind) noexcept;
[[nodiscard]] std::optional<FaustKind> kind_from_name(std::string_view name) noexcept;

// The argument vector of every factory call: "-ftz" "2", then "-I" and the
// Faust library directory when one is found.
struct FaustArgs {
    std::vector<std::string> strings;
    std::vector<const char*> argv;

    static FaustArgs defaults();
    [[nodiscard]] int argc() const noexcept { return static_cast<int>(argv.size()); }
    // Null for an empty list, as libfaust expects.
    [[nodiscard]] const char** data() noexcept { return argv.empty() ? nullptr : argv.data(); }
};

// The one lock around libfaust's factory, context and bitcode calls.
[[nodiscard]] std::mutex& compile_lock() noexcept;

// Takes the lock, then opens a library context; closes the context, then
// releases the lock. Boxes and signals live until the context closes.
class LibContext {
  public:
    LibContext();
    ~LibContext();
    LibContext(const LibContext&) = delete;
    LibContext& operator=(const LibContext&) = delete;

  private:
    std::unique_lock<std::mutex> lock_;
};

// The single owner of one libfaust DSP factory.
class FaustFactory {
  public:
    FaustFactory() = default;
    explicit FaustFactory(void* factory) noexcept : factory_(factory) {}
    ~FaustFactory();
    FaustFactory(FaustFactory&& o) noexcept : factory_(o.factory_) { o.factory_ = nullptr; }
    FaustFactory& operator=(FaustFactory&& o) noexcept;
    FaustFactory(const FaustFactory&) = delete;
    FaustFactory& operator=(const FaustFactory&) = delete;

    // libfaust's llvm_dsp_factory*.
    [[nodiscard]] void* get() const noexcept { return factory_; }
    explicit operator bool() const noexcept { return factory_ != nullptr; }

  private:
    void* factory_ = nullptr;
};

// The first existing "<prefix>/share/faust" of FAUST_PREFIX, $HOME/.local and
// /usr/local, checked in that order; only the first existing candidate counts.
[[nodiscard]] std::optional<std::string> stdlib_dir();

// TARNWEAVE_FAUST_TARGET, or the empty text for libfaust's host target.
[[nodiscard]] std::string host_target();

// Bytes up to the first NUL, invalid UTF-8 replaced by U+FFFD, white space
// trimmed at both ends.
[[nodiscard]] std::string error_text(const char* buffer, std::size_t size);

// The factory, or the error buffer's text when there is none.
[[nodiscard]] Result<FaustFactory> factory_or_error(void* factory, const char* buffer, std::size_t size);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

// The size of every error buffer handed to libfaust.
inline constexpr std::size_t kErrorBufferSize = 4096;

// A factory libfaust reads from a file: `read(target, error buffer)` makes
// the call (under the compile lock, for the host's target). On failure the
// buffer's text, or `fallback` when libfaust wrote none.
template <class Read>
[[nodiscard]] Result<FaustFactory> read_factory(Read read, std::string_view fallback) {
    const std::string target = host_target();
    char err[kErrorBufferSize] = {};
    void* f = nullptr;
    {
        std::lock_guard lock(compile_lock());
        f = read(target.c_str(), err);
    }
    if (f != nullptr) return FaustFactory(f);
    std::string text = error_text(err, sizeof err);
    return error(text.empty() ? std::string(fallback) : std::move(text));
}

}  // namespace tarnweave::faust
