// Compiling and trying Faust programs in a child process.
//
// Once a definition is installed, its code runs inside the server: instances
// are made on the server thread and computed on the audio thread. libfaust
// itself, and the code it generates, can crash, loop or take all memory on a
// program of a few bytes (integer traps while folding constants, sizes that
// wrap in 32 bits, compilations that never end). So no program reaches
// libfaust's compiler in the server's process: the helper program
// "tarnweave-faustc", started with posix_spawn (no copy of the server),
// compiles it and writes its bitcode for the cache (or reads the cache's
// bitcode), guards its integer divisions (division.hpp), checks what its
// code calls from the host, and writes the machine code generated for this
// processor. Then it loads that machine code exactly as the server will and
// tries the result: it measures what loading the code maps (its code and
// the tables computed once per definition) and one instance against the
// per-instance budget, probes it and computes a few blocks of silence. It runs under a processor-time limit, a wall-clock
// limit (the waiting thread kills it), an address-space limit and on a
// thread with a large stack. The bounds guard's reading of the program
// (bounds.hpp) comes first, under a processor-time limit of its own: what
// the program's own compilation may take does not shrink for it. The server then loads the same machine code,
// which has passed: the code generated once in the helper is the code that
// runs, and the server spends no time generating it again.
//
// Loading libfaust (and LLVM with it) takes a child a few hundred
// milliseconds before it can do anything. So while a KeepWarm lives, every
// job tops the children started ahead up to kSpares, waiting for their jobs
// with libfaust loaded: the first job finds none and starts its own (no
// child runs before the first program arrives), and programs sent after it
// (together, or right after each other) each find one ready. A job takes
// the oldest and its replacement is started at once, so that it loads while
// the job runs. Each child still takes exactly one job and then ends: no
// two programs ever share a process, and a child's processor-time limit
// counts from when its job arrived.
//
// Only the waiting compile thread (or an offline render's thread) blocks on
// the child; the server thread never does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "src/faust/lib.hpp"

namespace tarnweave::faust::helper {

// The helper's file name; installed in <libexec>/tarnweave.
inline constexpr std::string_view kProgramName = "tarnweave-faustc";

// The child's limits. Processor time, not wall-clock time, bounds the work,
// so a busy machine does not refuse a program an idle one compiles; the
// wall-clock limit only ends a child that waits without computing. A
// sanitizer build (TW_FAUST_LIMIT_SCALE set) runs this code several times
// slower: both limits are scaled there so that what compiles in a release
// build compiles there too.
#ifdef TW_FAUST_LIMIT_SCALE
inline constexpr int kLimitScale = TW_FAUST_LIMIT_SCALE;
#else
inline constexpr int kLimitScale = 1;
#endif
inline constexpr int kCpuSeconds = 10 * kLimitScale;
inline constexpr int kWallSeconds = 60 * kLimitScale;
inline constexpr std::uint64_t kAddressSpace = std::uint64_t{3} << 30;  // 3 GiB
// The compile thread's stack: deep compositions recurse in libfaust.
inline constexpr std::size_t kStackBytes = std::size_t{512} << 20;
// The most memory one instance of a definition may take (its delay lines,
// tables and state): every "/synth_new" allocates at most this much. The
// definition's own code and tables count as the first instance's.
inline constexpr std::uint64_t kInstanceBudget = std::uint64_t{128} << 20;  // 128 MiB

// One task for the child.
struct Job {
    enum class Mode : std::uint8_t {
        Compile = 1,  // compile `payload`, write the bitcode to `bitcode`
        Check = 2,    // read the bitcode at `bitcode`
    };
    Mode mode = Mode::Compile;
    FaustKind kind = FaustKind::Source;
    std::string name;
    std::string payload;
    std::string bitcode;
    std::string machine;  // the machine code is written here and tried
};

// The job as the child reads it from its standard input, and back.
[[nodiscard]] std::string encode(const Job& job);
[[nodiscard]] Result<Job> decode(std::string_view bytes);

// The child's answers on its standard output: the first byte says which.
inline constexpr char kPassed = 'O';
inline constexpr char kRefused = 'E';       // followed by the reason
inline constexpr char kOutOfMemory = 'M';   // an allocation failed

// Where the helper is, for code loaded from `object` (the executable or the
// shared library that holds this code, an absolute path): beside it, then
// in the libexec directory of its install prefix (`libexec_rel` joined to
// its directory), then, only when `object` lies inside the build tree
// `build_root`, at `build_path` (the build tree's helper). None when none
// exists, or when `object` is not absolute.
[[nodiscard]] std::optional<std::filesystem::path> locate(const std::filesystem::path& object,
                                                          std::string_view libexec_rel,
                                                          std::string_view build_path,
                                                          std::string_view build_root);

// The helper of this process, found once.
[[nodiscard]] Result<std::filesystem::path> program();

// A new empty file for the child's output, in this user's private
// temporary directory, its name ending in `suffix`.
[[nodiscard]] Result<std::filesystem::path> scratch_file(std::string_view suffix);

// The factory in a machine-code file the helper wrote for this processor.
[[nodiscard]] Result<FaustFactory> read_machine_code(const std::filesystem::path& path);

// How many children wait ahead while a KeepWarm lives. A waiting child
// holds about 15 MiB of its own (libfaust's pages are shared).
inline constexpr std::size_t kSpares = 2;

// What a job stopped from outside is answered.
inline constexpr std::string_view kStoppedText = "the server is stopping: the Faust program was not compiled";

// Stops jobs from another thread: once requested, a job that runs ends at
// once (its child killed and reaped) and every later one is refused, both
// with kStoppedText. Requesting never blocks.
class Stop {
  public:
    Stop();
    ~Stop();
    Stop(const Stop&) = delete;
    Stop& operator=(const Stop&) = delete;

    void request() noexcept;
    [[nodiscard]] bool requested() const noexcept;
    // Readable once requested (an eventfd; -1 when none could be made: a
    // waiting job then looks at requested() at least every 100 ms).
    [[nodiscard]] int fd() const noexcept { return fd_; }

  private:
    int fd_ = -1;
    std::atomic<bool> requested_{false};
};

// Runs `job` in a child and waits for it (at most the wall-clock limit): ok
// when the program passed, else the reason, such as libfaust's error text,
// a refusal of the per-instance budget, a crash, a time-out or the memory
// limit, or kStoppedText when `stop` was requested.
[[nodiscard]] Status run(const Job& job, const Stop* stop = nullptr);

// While at least one of these lives (the compile thread's, an offline
// render's), each run() leaves kSpares started children waiting for the
// next jobs; a KeepWarm itself starts none. When the last one goes, the
// waiting children are killed and reaped at once: they hold no job.
class KeepWarm {
  public:
    KeepWarm();
    ~KeepWarm();
    KeepWarm(const KeepWarm&) = delete;
    KeepWarm& operator=(const KeepWarm&) = delete;
};

// The process ids of the children waiting for a job, the next one to be
// taken first.
[[nodiscard]] std::vector<int> waiting_children();

// The child's side, before its job: loads libfaust and compiles a constant
// program once. A failure to load is the answer to the job that comes.
[[nodiscard]] Status prepare();

// The child's side: does `job` in this process. Compile errors and refusals
// are returned; crashes, loops and exhausted memory are what the parent's
// limits catch. `guarded` is called once the bounds guard has read the
// program (bounds.hpp), before the program itself is compiled.
[[nodiscard]] Status serve(const Job& job, const std::function<void()>& guarded = {});

// The memory one instance of `factory` takes, measured as the heap growth
// while libfaust makes it (allocations of the whole process: the child
// calls it with no other thread running); the instance is deleted again
// without running any of its code. None when libfaust makes no instance.
[[nodiscard]] std::optional<std::uint64_t> instance_bytes(const FaustFactory& factory);

}  // namespace tarnweave::faust::helper
