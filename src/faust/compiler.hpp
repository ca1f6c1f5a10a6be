// Compiling Faust payloads into definitions, and the "faust-compiler" thread.
//
// The server never waits for libfaust: it classifies a payload, sends a
// request to the compile thread and collects the result later, one result
// per request, in request order. The thread restores a definition from the
// cache when asked to, or compiles it and stages its cache files, which the
// server places when it installs the definition. The offline
// renderer calls `compile` on its own thread and caches nothing.
#pragma once

#include <any>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "core/result.hpp"
#include "src/faust/cache.hpp"
#include "src/faust/faust_def.hpp"
#include "src/faust/helper.hpp"
#include "src/faust/lib.hpp"

namespace tarnweave::faust {

// A payload as received, with its kind: text whose first non-blank character
// is "{" is JSON (a signal graph when it is an object with a top-level key
// "signals", else a box graph); anything else is Faust source.
struct CompilePayload {
    FaustKind kind = FaustKind::Source;
    std::string text;

    static CompilePayload classify(std::string text);
};

// Where the compile thread keeps the result, and the stored record to
// restore from (only for the reload at start).
struct CacheJob {
    std::filesystem::path dir;
    std::optional<FaustRecord> restore;
};

// Reply routing: the server's client id, carried back unchanged; empty for
// requests nobody waits for (the reload at start).
using ReplyTo = std::any;

struct CompileRequest {
    CompilePayload payload;
    std::string name;
    ReplyTo reply;
    std::optional<CacheJob> cache;
};

struct CompileResult {
    std::string name;
    Result<FaustDef> result;
    ReplyTo reply;
    // The cache files of a compile with a cache directory, for the server
    // thread to place when it installs the definition (none for a
    // definition restored from the cache).
    std::optional<cache::Staged> staged;
};

namespace compiler {

// Compiles by kind and probes, with flush-to-zero and denormals-are-zero
// cleared on the calling thread for the duration. The compilation and a
// trial of the program run in the compile helper (helper.hpp); this thread
// waits for it and then loads the machine code that passed.
[[nodiscard]] Result<FaustDef> compile(const CompilePayload& payload, std::string_view name);
// The factory by kind, compiled in this process: the compile helper's own
// step, and for programs known to be harmless. `opt_level` is libfaust's
// (-1 optimises fully, 0 not at all), which it applies to source programs.
[[nodiscard]] Result<FaustFactory> compile_factory(const CompilePayload& payload, std::string_view name,
                                                   int opt_level = -1);
[[nodiscard]] Result<FaustFactory> compile_source(std::string_view name, std::string_view source,
                                                  int opt_level = -1);
[[nodiscard]] Result<FaustFactory> compile_json(std::string_view name, std::string_view json_text,
                                                int opt_level = -1);
[[nodiscard]] Result<FaustFactory> compile_signal(std::string_view name, std::string_view json_text,
                                                  int opt_level = -1);
// The program's module as libfaust generates it, before any optimisation,
// as LLVM IR text (libfaust optimises factories made from graphs whatever
// level it is given, so graphs are written out as IR without a factory).
[[nodiscard]] Result<std::string> unoptimised_ir(const CompilePayload& payload, std::string_view name);
// Restore from the cache (when asked), else compile and stage the cache
// files: into `staged` when given (the caller places them), else placed at
// once. Once `stop` (when given) is requested, the helper's job is ended
// and the result is helper::kStoppedText.
[[nodiscard]] Result<FaustDef> run_request(const CompileRequest& request, const helper::Stop* stop = nullptr,
                                           std::optional<cache::Staged>* staged = nullptr);

}  // namespace compiler

class CompilerThread {
  public:
    // The most clients' requests that may wait behind the running one. A
    // compilation takes at most the helper's limits, so a request waits at
    // most this many times as long.
    static constexpr std::size_t kMaxWaiting = 16;

    // Starts the thread named "faust-compiler"; fails when the system refuses.
    static Result<std::unique_ptr<CompilerThread>> spawn();
    // stop().
    ~CompilerThread();
    // Closes the request queue, ends the compile that runs (its helper
    // killed and reaped, its scratch files removed) and answers every
    // request still queued with helper::kStoppedText, then joins the
    // thread and ends the helpers kept waiting. The results stay to be
    // collected. Returns within moments whatever was queued; later calls
    // do nothing.
    void stop();
    CompilerThread(const CompilerThread&) = delete;
    CompilerThread& operator=(const CompilerThread&) = delete;

    // Never blocks for a compilation. A request the stopped thread cannot
    // take is handed back. Requests at start (without reply routing) are
    // never refused for the queue's length; clients' are, see `full`.
    std::optional<CompileRequest> submit(CompileRequest request);
    // Whether kMaxWaiting clients' requests already wait: a client's request
    // is then refused rather than queued.
    [[nodiscard]] bool full() const;
    // The next finished result, without waiting.
    std::optional<CompileResult> try_collect();

  private:
    struct Channel {
        mutable std::mutex mutex;
        std::condition_variable ready;
        std::deque<CompileRequest> requests;
        std::deque<CompileResult> results;
        std::size_t waiting_clients = 0;  // queued requests with reply routing
        bool closed = false;   // no more requests (set by the owner)
        bool stopped = false;  // the worker has left its loop
        helper::Stop stop;     // ends the running compile

        Channel() = default;
        Channel(const Channel&) = delete;
        Channel& operator=(const Channel&) = delete;
        ~Channel();
        // Appends a finished result (under `mutex`).
        void push_result(CompileResult result);
    };

    CompilerThread() = default;
    static void run(Channel& channel);

    std::shared_ptr<Channel> channel_;
    std::thread thread_;
    // Compile helpers wait ahead of the next request while this thread
    // lives; they are ended with it.
    std::optional<helper::KeepWarm> warm_{std::in_place};
};

}  // namespace tarnweave::faust
