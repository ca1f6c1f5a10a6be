// Access to the engraving library: one toolkit per score, options text,
// resource directory, and the one process-wide lock around every call.
//
// The engraving engine runs in one long-lived helper process (`node` with
// engraver/engraver.js, the engraver's WebAssembly build), started on first
// use and spoken to one JSON line at a time over a socket pair. The helper
// holds the toolkits; this side remembers, per toolkit, its options, the
// last document loaded, whether it was laid out and the edits applied since
// that load, so that after the helper dies (a crash, a kill) the next call
// starts a new one and replays every open document before it goes on.
// A call that finds the helper dead is retried once after the replay; a call
// that gets no answer for kReplyTimeout ends the helper and fails.
//
// The helper's folder (engraver.js and its node_modules) is the one the
// variable TARNWEAVE_ENGRAVER names when it is set and not empty, else
// share/tarnweave/engraver of the installation, found from the binary this
// code is linked into (see notation/CMakeLists.txt). A helper that cannot
// start is reported with its reason in one line on standard error.
//
// Every function here that reaches the engine needs `ffi_lock::LOCK` held
// (through `ffi_lock::Hold`): one call at a time in the whole process.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnweave::json {
class Value;
class Writer;
}  // namespace tarnweave::json

namespace tarnweave::verovio {

// The settings a score is opened with.
struct EngraveOptions {
    std::optional<std::string> resource_path;
    std::optional<std::string> options;  // a JSON object of further engraving options
    std::int32_t scale = 100;
    std::int32_t page_width = 2100;
};

// The options text: {"adjustPageHeight":true,"breaks":"auto","pageWidth":..,
// "scale":..,"svgViewBox":true} with the caller's object members laid over
// it, every object's keys in ascending byte order.
std::string options_json(const EngraveOptions& options);

// A JSON value with every object's keys in ascending byte order (a key given
// twice keeps its last value), as the texts handed to the library are built.
void write_sorted(json::Writer& w, const json::Value& v);

// "verovio" or "share/verovio" under TARNWEAVE_VEROVIO (or under its parent
// directory when it names a file), else the directory fixed at build time
// when it exists, else none.
std::optional<std::string> default_resource_path();

namespace ffi_lock {

// Guards nothing but the right to call the engraving library.
extern std::mutex LOCK;

// Holds LOCK for a scope and marks the calling thread as its holder.
class Hold {
  public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Whether the calling thread holds LOCK through a Hold.
    static bool held_here() noexcept;

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace ffi_lock

// The owner of one toolkit of the engine. Every member needs the lock held;
// the destructor takes it for its call when the thread does not hold it.
class Toolkit {
  public:
    // A new toolkit, or none when the engine cannot make one. The engine's
    // fonts are built in, so a resource path is not passed on; one holding a
    // NUL byte fails.
    static std::optional<Toolkit> create(const std::optional<std::string>& resource_path);

    Toolkit(Toolkit&& other) noexcept;
    Toolkit& operator=(Toolkit&& other) noexcept;
    Toolkit(const Toolkit&) = delete;
    Toolkit& operator=(const Toolkit&) = delete;
    ~Toolkit();

    // Texts holding a NUL byte are not sent: false, none or "" as below.
    void set_options(std::string_view options);
    [[nodiscard]] bool load_data(std::string_view data);
    // The SVG of a page (no XML declaration), or none.
    [[nodiscard]] std::optional<std::string> render_svg(std::int32_t page);
    [[nodiscard]] bool edit(std::string_view action);
    // Owned copies with invalid UTF-8 replaced; "" for a null result.
    [[nodiscard]] std::string mei(std::string_view options);
    [[nodiscard]] std::string render_timemap(std::string_view options);
    [[nodiscard]] std::string midi_values(std::string_view element_id);

  private:
    explicit Toolkit(std::uint64_t key) noexcept : key_(key) {}
    void release() noexcept;

    std::uint64_t key_ = 0;  // 0 once moved from
};

}  // namespace tarnweave::verovio
