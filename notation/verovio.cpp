// Access to the engraving library through its helper process. See
// verovio.hpp.
#include "notation/verovio.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "core/c_guard.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/notation/text.hpp"
#include "core/result.hpp"

// Drives the engraving engine in a child `node` process and hides that process's restarts from the
// callers. A `Toolkit` holds only a key; its methods turn away texts with NUL bytes and pass the
// rest to the single `Engine`, which looks up the key's `Record`, writes one JSON request line to
// the helper and reads one line back. The `Record` also keeps what is needed to rebuild that
// toolkit in a new helper. `Engine` does no locking of its own, so callers take a `ffi_lock::Hold`
// first; only the release of a toolkit takes one when the thread has none.
extern char** environ;

namespace tarnweave::verovio {

namespace ffi_lock {

std::mutex LOCK;

namespace {
// Kept per thread, so it can be read without the lock and says nothing about other threads.
thread_local int holds = 0;
}

// The count goes up only after `lock_` has been acquired, so a thread still waiting for LOCK does
// not yet count as its holder.
Hold::Hold() : lock_(LOCK) {
    ++holds;
}

// The body runs before the member `lock_` is destroyed, so the count drops while the mutex is
// still locked.
Hold::~Hold() {
    --holds;
}

bool Hold::held_here() noexcept {
    return holds > 0;
}

}  // namespace ffi_lock

namespace {

// Time for the helper to print its ready line after it is spawned.
constexpr int kStartTimeoutMs = 60'000;
// Time for one whole reply line, counted from the moment its request has been written.
constexpr int kReplyTimeoutMs = 120'000;

bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

// The lossy conversion alters only invalid sequences, so a text that comes back unchanged was
// valid.
bool valid_utf8(std::string_view s) {
    return notation::utf8_lossy(s) == s;
}

// What the engine answered: a value, or nothing when the call failed.
using Answer = std::optional<json::Value>;

namespace fs = std::filesystem;

// The libraries log nothing through the program's logger; a helper that
// cannot start is worth one line on standard error, since the caller only
// sees a failed call.
void report_start_failure(const std::string& reason) {
    // The line is built whole and written with one call, so that output from other threads cannot
    // land in the middle of it.
    const std::string line = "tarnweave: the engraver cannot start: " + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The file of the binary holding this code: the shared library it was
// linked into, or the program when it was linked statically.
std::optional<fs::path> own_binary() {
    Dl_info info;
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&own_binary), &info, reinterpret_cast<void**>(&map),
                  RTLD_DL_LINKMAP) == 0)
        return std::nullopt;
    std::error_code ec;
    // The main program's link map entry has an empty name, so an empty name leads on to
    // /proc/self/exe.
    if (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
        // The loader may have recorded a relative name; it is made absolute against the current
        // directory.
        const fs::path lib = fs::absolute(map->l_name, ec);
        if (ec) return std::nullopt;
        return lib;
    }
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

// The folder of the helper script: the one TARNWEAVE_ENGRAVER names when it
// is set and not empty, else TW_ENGRAVER_FROM_LIBDIR from the folder of this
// binary (as found, then with its links resolved); an error text otherwise.
Result<fs::path> helper_folder() {
    const std::string_view script = "engraver.js";
    if (const char* env = std::getenv("TARNWEAVE_ENGRAVER"); env != nullptr && *env != '\0') {
        // A variable that is set decides alone: when its folder lacks the script the result is an
        // error, and the installation is not searched.
        const fs::path dir(env);
        std::error_code ec;
        if (fs::is_regular_file(dir / script, ec)) return dir;
        return error("TARNWEAVE_ENGRAVER names " + fmt::quoted(dir.string()) + ", which holds no " +
                     std::string(script));
    }
    const auto binary = own_binary();
    if (!binary) return error("the file holding the client library is unknown, so is its helper folder");
    std::vector<fs::path> tried;
    std::error_code ec;
    // When the path cannot be resolved, `canonical` yields an empty path, which the loop skips. A
    // library reached through a link is thus looked up first beside the link, then beside its
    // target.
    for (const fs::path& lib : {*binary, fs::canonical(*binary, ec)}) {
        if (lib.empty()) continue;
        const fs::path dir = (lib.parent_path() / TW_ENGRAVER_FROM_LIBDIR).lexically_normal();
        // Without links both paths give the same folder, which is then neither searched nor named
        // in the error twice.
        if (!tried.empty() && dir == tried.back()) continue;
        if (fs::is_regular_file(dir / script, ec)) return dir;
        tried.push_back(dir);
    }
    std::string where;
    for (const auto& dir : tried) where += (where.empty() ? "" : " or ") + fmt::quoted(dir.string());
    return error("no " + std::string(script) + " in " + where + " (nor is TARNWEAVE_ENGRAVER set)");
}

// Why a helper that was started never said it was ready.
std::string not_ready_reason(const fs::path& dir, int status, bool timed_out) {
    std::error_code ec;
    const fs::path modules = dir / "node_modules" / "verovio";
    if (!fs::is_directory(modules, ec))
        return "its node modules are missing (no " + fmt::quoted(modules.string()) + "; run npm ci in " +
               fmt::quoted(dir.string()) + ")";
    // This must come before the status checks: `stop()` kills a helper that is still silent, so
    // its status would otherwise be given as death by signal 9.
    if (timed_out)
        return "the helper gave no sign of life within " + std::to_string(kStartTimeoutMs / 1000) + " s";
    if (WIFEXITED(status)) return "the helper ended with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "the helper was ended by signal " + std::to_string(WTERMSIG(status));
    return "the helper ended before it was ready";
}

// The helper process and the toolkits it holds. Used only with the lock held.
class Engine {
  public:
    static Engine& instance() {
        // Toolkits with static storage may be released during program exit, and the engine must
        // still exist then.
        static Engine* engine = new Engine();  // never destroyed: the helper ends with our socket
        return *engine;
    }

    // A handle of 0 counts as failure, because 0 marks a record without a toolkit. The record is
    // added only after the helper has answered, so a restart during this call does not replay a
    // half-made toolkit.
    std::optional<std::uint64_t> create() {
        auto handle = call_plain("{\"op\":\"new\"}\n");
        if (!handle || !handle->is_number() || !handle->fits_i64() || handle->to_i64() == 0)
            return std::nullopt;
        // The key stays the same for the toolkit's whole life, while the handle changes with each
        // new helper.
        const std::uint64_t key = next_key_++;
        records_[key].handle = handle->to_i64();
        return key;
    }

    // Does not start a helper just to delete something: with none running, dropping the record is
    // enough, since a later replay will no longer recreate the toolkit. The record goes whatever
    // the helper answers.
    void destroy(std::uint64_t key) {
        const auto it = records_.find(key);
        if (it == records_.end()) return;
        if (running() && it->second.handle != 0) exchange(request("delete", it->second.handle, nullptr));
        records_.erase(it);
    }

    void set_options(std::uint64_t key, std::string_view options) {
        // The record is changed after the call. If the helper dies during it, the replay restores
        // the former options and the second attempt then sends the new ones.
        call(key, "setOptions", options);
        records_[key].options = std::string(options);
    }

    // The document is remembered even when the engine refuses it, so a replay offers the same text
    // again. Layout and edits belonged to the previous document and are reset with it.
    bool load_data(std::uint64_t key, std::string_view data) {
        const Answer a = call(key, "loadData", data);
        Record& r = records_[key];
        r.data = std::string(data);
        r.laid_out = false;
        r.edits.clear();
        return a && a->is_bool() && a->as_bool();
    }

    // Only the fact of a rendering is remembered, not the page, which is why a replay renders page
    // 1.
    Answer render_svg(std::uint64_t key, std::int32_t page) {
        Answer a = call_with(
            key, [page](std::int64_t handle) { return request("renderToSVG", handle, nullptr, page); });
        records_[key].laid_out = true;
        return a;
    }

    bool edit(std::uint64_t key, std::string_view action) {
        const Answer a = call(key, "edit", action);
        const bool ok = a && a->is_bool() && a->as_bool();
        // Only accepted edits are kept, and only after the call. When the helper dies during an
        // edit, the replay therefore does not contain it, and the second attempt applies it once.
        if (ok) records_[key].edits.emplace_back(action);
        return ok;
    }

    // For calls that leave nothing to replay; the record is not touched.
    Answer text_call(std::uint64_t key, const char* op, std::string_view arg) { return call(key, op, arg); }

  private:
    // What is needed to rebuild one toolkit. An unset `options` or `data` means nothing was ever
    // given, and the replay then sends no such request, while an empty text is sent.
    struct Record {
        // 0 means the current helper has no toolkit for this record; calls for it then fail
        // without being sent.
        std::int64_t handle = 0;  // the toolkit inside the current helper
        std::optional<std::string> options;
        std::optional<std::string> data;
        bool laid_out = false;
        // Order matters: an edit may depend on those before it, so they are replayed as they were
        // made.
        std::vector<std::string> edits;  // applied since `data` was loaded
    };

    // Only Dead leads to a second attempt. Failed comes from a helper that did answer, so asking
    // again is left out.
    enum class Outcome { Answered, Failed, Dead };

    // Builds one request line: `request("renderToSVG", 3, nullptr, 2)` gives
    // {"op":"renderToSVG","tk":3,"page":2} and a newline. `op` is copied in unescaped and has to
    // be a plain word.
    static std::string request(const char* op, std::int64_t handle, const std::string_view* arg,
                               std::optional<std::int32_t> page = std::nullopt) {
        std::string out = "{\"op\":\"";
        out += op;
        out += '"';
        if (handle != 0) out += ",\"tk\":" + std::to_string(handle);
        if (arg != nullptr) {
            // Newlines within a document must leave here escaped, since a raw one would end the
            // request early.
            out += ",\"arg\":";
            json::append_quoted(out, *arg);
        }
        if (page) out += ",\"page\":" + std::to_string(*page);
        out += "}\n";
        return out;
    }

    bool running() const { return pid_ > 0; }

    Answer call(std::uint64_t key, const char* op, std::string_view arg) {
        return call_with(key, [op, arg](std::int64_t handle) { return request(op, handle, &arg); });
    }

    // One call for a toolkit; when the helper turns out dead, it is started
    // again, the documents are replayed and the call is made once more.
    Answer call_with(std::uint64_t key, const std::function<std::string(std::int64_t)>& make) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!ensure_running()) return std::nullopt;
            // The handle is read only after `ensure_running()`, which may just have replaced it.
            const auto it = records_.find(key);
            if (it == records_.end() || it->second.handle == 0) return std::nullopt;
            // A reply timeout counts as Dead as well, so a request that hangs both times keeps the
            // caller for two timeouts, 240 s, plus the restart.
            auto [outcome, value] = exchange(make(it->second.handle));
            if (outcome == Outcome::Answered) return std::move(value);
            if (outcome == Outcome::Failed) return std::nullopt;
        }
        return std::nullopt;
    }

    // The same two attempts for a request that names no toolkit; without a handle in it, the same
    // line can be sent again.
    Answer call_plain(const std::string& line) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!ensure_running()) return std::nullopt;
            auto [outcome, value] = exchange(line);
            if (outcome == Outcome::Answered) return std::move(value);
            if (outcome == Outcome::Failed) return std::nullopt;
        }
        return std::nullopt;
    }

    // Returns false when no helper could be started or when it died during the replay. `exchange`
    // has by then cleared `pid_`, so the next call starts over with a full replay.
    bool ensure_running() {
        if (running()) return true;
        if (!spawn()) return false;
        // Replay: every toolkit gets a new handle and its document back.
        for (auto& [key, r] : records_) {
            // Cleared first, so that a refused "new" leaves no handle from the former helper
            // behind.
            r.handle = 0;
            auto [outcome, handle] = exchange(R"({"op":"new"})"
                                              "\n");
            if (outcome == Outcome::Dead) return false;
            // One toolkit that cannot be made again does not hold up the others; its calls fail
            // until another restart.
            if (!handle || !handle->is_number() || !handle->fits_i64()) continue;
            r.handle = handle->to_i64();
            std::vector<std::string> lines;
            if (r.options) {
                const std::string_view o = *r.options;
                lines.push_back(request("setOptions", r.handle, &o));
            }
            if (r.data) {
                const std::string_view d = *r.data;
                lines.push_back(request("loadData", r.handle, &d));
            }
            // The order of the lines is fixed: options, document, layout, edits. Having edits is
            // reason enough to render first, even when no page had been asked for.
            if (r.laid_out || !r.edits.empty()) lines.push_back(request("renderToSVG", r.handle, nullptr, 1));
            for (const auto& e : r.edits) {
                const std::string_view ev = e;
                lines.push_back(request("edit", r.handle, &ev));
            }
            // Only the helper's death stops the replay. A refused line is passed over, as a
            // document may have been refused the first time too.
            for (const auto& line : lines)
                if (exchange(line).first == Outcome::Dead) return false;
        }
        return true;
    }

    bool spawn() {
        const auto dir = helper_folder();
        if (!dir) {
            report_start_failure(dir.error());
            return false;
        }
        // fds[0] stays here and fds[1] becomes the helper's standard input and output.
        // Close-on-exec keeps the originals out of child processes; the copies made by dup2 do not
        // carry that flag.
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            report_start_failure(std::string("no socket pair: ") + std::strerror(errno));
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string script = (*dir / "engraver.js").string();
        char node[] = "node";
        // argv takes pointers to non-const char, hence the array for "node" and the cast for the
        // script. `script` has to outlive the spawn call.
        std::vector<char*> argv{node, const_cast<char*>(script.c_str()), nullptr};
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // posix_spawnp returns its error code instead of setting errno.
        if (rc != 0) {
            ::close(fds[0]);
            report_start_failure(std::string("cannot run node: ") + std::strerror(rc));
            return false;
        }
        // Both are set before the wait, since `read_line` polls `fd_` and `stop()` needs `pid_` to
        // kill and reap.
        pid_ = pid;
        fd_ = fds[0];
        inbuf_.clear();
        bool timed_out = false;
        const auto ready = read_line(kStartTimeoutMs, &timed_out);
        if (!ready || ready->find("\"ready\":true") == std::string::npos) {
            // Stopped before the reason is put together, because the wait status is part of it.
            const int status = stop();
            report_start_failure(ready ? "the helper's first line is not its ready sign"
                                       : not_ready_reason(*dir, status, timed_out));
            return false;
        }
        return true;
    }

    // Ends the helper (our own child) and reaps it; its wait status.
    int stop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        int status = 0;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            // Waiting is repeated when a signal interrupts it; otherwise the child would remain as
            // a zombie and `status` would stay 0.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        // From here `running()` is false, which makes the next call spawn a new helper.
        pid_ = -1;
        // A partial line from the dead helper must not become the start of the next one's first
        // answer.
        inbuf_.clear();
        return status;
    }

    // The next line from the helper; none at the end of its output or when
    // the time is up (`timed_out` says which).
    std::optional<std::string> read_line(int timeout_ms, bool* timed_out = nullptr) {
        // One deadline for the whole line: a helper that sends its answer in small pieces does not
        // gain time with each piece.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto nl = inbuf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = inbuf_.substr(0, nl);
                inbuf_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                if (timed_out != nullptr) *timed_out = true;
                return std::nullopt;
            }
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            // An interrupted poll goes round again, and the time left is worked out anew from the
            // deadline.
            if (r < 0 && errno == EINTR) continue;
            if (r == 0 && timed_out != nullptr) *timed_out = true;
            if (r <= 0) return std::nullopt;
            char buf[65536];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // 0 is the end of the helper's output; an unfinished line in `inbuf_` is not returned.
            if (n <= 0) return std::nullopt;
            inbuf_.append(buf, static_cast<std::size_t>(n));
        }
    }

    bool write_all(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a dead helper into an error here; without it SIGPIPE
            // would by default end the whole program.
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            // `send` may take only part of the data, so the rest goes out in the next round.
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One request line and its answer. A helper that cannot be written to,
    // closes, or does not answer in time is ended (Dead); an answer that
    // says the call failed, or does not read, is Failed.
    std::pair<Outcome, Answer> exchange(const std::string& line) {
        if (!running()) return {Outcome::Dead, std::nullopt};
        if (!write_all(line)) {
            stop();
            return {Outcome::Dead, std::nullopt};
        }
        const auto reply = read_line(kReplyTimeoutMs);
        if (!reply) {
            // A late answer would be taken for the reply to the next request, as replies carry no
            // number that is checked. Ending the helper rules that out.
            stop();
            return {Outcome::Dead, std::nullopt};
        }
        auto parsed = json::parse(*reply);
        if (!parsed || !parsed->is_object()) return {Outcome::Failed, std::nullopt};
        const json::Value* ok = parsed->find("ok");
        if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) return {Outcome::Failed, std::nullopt};
        const json::Value* value = parsed->find("value");
        // A success without "value" is still Answered, with a default `Value` in its place.
        return {Outcome::Answered, value != nullptr ? *value : json::Value()};
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string inbuf_;
    // Starts at 1 because a `Toolkit` uses key 0 for owning nothing.
    std::uint64_t next_key_ = 1;
    std::map<std::uint64_t, Record> records_;
};

// A failed call and an answer that is not a string both become "", so callers cannot tell them
// from an empty text.
std::string text_of(const Answer& a) {
    if (!a || !a->is_string()) return {};
    return notation::utf8_lossy(a->as_string());
}

bool dir_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

}  // namespace

// The map holds pointers into `v`, so nothing is copied, and `std::string` ordering compares bytes
// as unsigned. Arrays keep their order, but objects inside them are sorted too.
void write_sorted(json::Writer& w, const json::Value& v) {
    if (v.is_object()) {
        std::map<std::string, const json::Value*> members;
        for (const auto& m : v.as_object()) members.insert_or_assign(m.key, &m.value);
        w.begin_object();
        for (const auto& [k, value] : members) {
            w.key(k);
            write_sorted(w, *value);
        }
        w.end_object();
    } else if (v.is_array()) {
        w.begin_array();
        for (const auto& item : v.as_array()) write_sorted(w, item);
        w.end_array();
    } else {
        w.value(v);
    }
}

// The caller's members are appended after the defaults and `write_sorted` keeps the last of equal
// keys: with `scale` 100 and options {"scale":40} the text says 40. A nested object replaces the
// earlier value whole. Options that do not parse to an object are ignored without notice.
std::string options_json(const EngraveOptions& options) {
    std::vector<json::Member> members;
    auto put = [&](std::string key, json::Value v) { members.push_back({std::move(key), std::move(v), {}}); };
    put("scale", json::Value::signed_integer(options.scale));
    put("adjustPageHeight", json::Value::boolean(true));
    put("svgViewBox", json::Value::boolean(true));
    put("breaks", json::Value::string("auto"));
    put("pageWidth", json::Value::signed_integer(options.page_width));
    if (options.options) {
        auto caller = json::parse(*options.options);
        if (caller && caller->is_object())
            for (auto& m : caller->as_object()) members.push_back(std::move(m));
    }
    json::Writer w;
    write_sorted(w, json::Value::object(std::move(members)));
    return w.take();
}

std::optional<std::string> default_resource_path() {
    namespace fs = std::filesystem;
    const char* env = std::getenv("TARNWEAVE_VEROVIO");
    if (env != nullptr && *env != '\0') {
        fs::path base(env);
        std::error_code ec;
        bool usable = true;
        if (fs::is_regular_file(base, ec)) {
            base = base.parent_path();
            // A bare file name has an empty parent; going on with it would search the current
            // directory.
            usable = !base.empty();
        }
        if (usable) {
            for (const auto& candidate : {base / "verovio", base / "share" / "verovio"}) {
                if (!dir_exists(candidate)) continue;
                const std::string text = candidate.string();
                if (valid_utf8(text)) return text;
                // The first folder that exists decides. If its path is not valid UTF-8, the second
                // candidate is not tried and the build-time directory is next.
                break;
            }
        }
    }
    const fs::path fallback = TW_VEROVIO_FALLBACK_DIR;
    if (dir_exists(fallback)) return fallback.string();
    return std::nullopt;
}

std::optional<Toolkit> Toolkit::create(const std::optional<std::string>& resource_path) {
    if (resource_path && has_nul(*resource_path)) return std::nullopt;
    auto key = Engine::instance().create();
    if (!key) return std::nullopt;
    return Toolkit(*key);
}

// Key 0 makes the source's destructor do nothing, so the toolkit has one owner at a time.
Toolkit::Toolkit(Toolkit&& other) noexcept : key_(other.key_) {
    other.key_ = 0;
}

Toolkit& Toolkit::operator=(Toolkit&& other) noexcept {
    // Without this test, assigning a toolkit to itself would delete it in the engine.
    if (this != &other) {
        release();
        key_ = other.key_;
        other.key_ = 0;
    }
    return *this;
}

Toolkit::~Toolkit() {
    release();
}

void Toolkit::release() noexcept {
    if (key_ == 0) return;
    const std::uint64_t key = key_;
    // Cleared before the engine is called, so a second release finds nothing to do even if this
    // one fails.
    key_ = 0;
    // Runs from destructors: a failure (no memory for the request) leaves the
    // toolkit to the helper, which ends with the process.
    c_guard([&] {
        // LOCK is not recursive: taking it again on a thread that already holds it would never
        // return.
        if (ffi_lock::Hold::held_here()) {
            Engine::instance().destroy(key);
        } else {
            ffi_lock::Hold hold;
            Engine::instance().destroy(key);
        }
    });
}

void Toolkit::set_options(std::string_view options) {
    if (has_nul(options)) return;
    Engine::instance().set_options(key_, options);
}

bool Toolkit::load_data(std::string_view data) {
    if (has_nul(data)) return false;
    return Engine::instance().load_data(key_, data);
}

std::optional<std::string> Toolkit::render_svg(std::int32_t page) {
    const Answer a = Engine::instance().render_svg(key_, page);
    // Unlike the text methods below, a failure stays distinct from an empty text here.
    if (!a || !a->is_string()) return std::nullopt;
    return notation::utf8_lossy(a->as_string());
}

bool Toolkit::edit(std::string_view action) {
    if (has_nul(action)) return false;
    return Engine::instance().edit(key_, action);
}

std::string Toolkit::mei(std::string_view options) {
    if (has_nul(options)) return {};
    return text_of(Engine::instance().text_call(key_, "getMEI", options));
}

std::string Toolkit::render_timemap(std::string_view options) {
    if (has_nul(options)) return {};
    return text_of(Engine::instance().text_call(key_, "renderToTimemap", options));
}

std::string Toolkit::midi_values(std::string_view element_id) {
    if (has_nul(element_id)) return {};
    return text_of(Engine::instance().text_call(key_, "getMIDIValuesForElement", element_id));
}

}  // namespace tarnweave::verovio
