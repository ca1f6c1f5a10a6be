// Real-time care of the audio path on Linux: the CPU-budget guard (SIGXCPU),
// locked memory, CPU pinning of the audio thread and of the DSP workers
// ("--pin"), the promotion of the audio thread to real-time scheduling (RealtimeKit over
// D-Bus, else the thread's own scheduling call), and the one-shot report of
// the scheduling the audio thread actually got.
//
// Start-up calls, in order: `install_sigxcpu_guard`, `start_promoter`,
// `request_audio_pin`, `lock_memory` (before the audio backend starts), then
// `pin_workers` and `spawn_diag_report` (after it has started). The audio callback reaches
// `audio_thread_started` (first callback) and `audio_thread_settled` (65th
// callback) through the hooks of rt_hooks.hpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "src/logging/logging.hpp"

namespace tarnweave::rt {

// Process-wide values shared by the audio callback, the SIGXCPU handler and
// the report thread. Relaxed atomics, no lock (lock-free, so the signal
// handler may read them).
// AUDIO_TID: kernel thread id of the audio callback thread, 0 until the first
// callback (writer: audio thread; readers: `on_sigxcpu`, the promoter).
extern std::atomic<std::int32_t> AUDIO_TID;
// PIN_AUDIO: CPU for the audio thread, negative for none (writer:
// `request_audio_pin` before the backend starts; reader: the first callback).
extern std::atomic<std::int32_t> PIN_AUDIO;
// POLICY: the audio thread's scheduling policy as the kernel reports it
// (reset-on-fork flag included), -1 until sampled on the 65th callback.
extern std::atomic<std::int32_t> POLICY;
// PRIORITY: the audio thread's scheduling priority, sampled with POLICY.
extern std::atomic<std::int32_t> PRIORITY;

inline constexpr std::int32_t kSchedOther = 0;
inline constexpr std::int32_t kSchedFifo = 1;
inline constexpr std::int32_t kSchedRr = 2;
inline constexpr std::int32_t kResetOnFork = 0x40000000;
// Affinity sets cover CPUs 0..1023; a larger CPU number is never pinned.
inline constexpr std::uint64_t kMaxCpus = 1024;
// The priority asked for the audio thread; RealtimeKit and RLIMIT_RTPRIO may
// lower it.
inline constexpr std::int32_t kAudioPriority = 80;

// The text `on_sigxcpu` writes to standard error (line feed included).
inline constexpr char kSigxcpuMessage[] =
    "tarnweave: RT CPU budget exceeded (SIGXCPU): audio thread demoted to SCHED_OTHER, expect glitches "
    "until restart\n";

// Installs `on_sigxcpu` for SIGXCPU (SA_RESTART, empty mask); returns the
// sigaction status, which start-up ignores.
int install_sigxcpu_guard() noexcept;

// The SIGXCPU handler: demotes the audio thread (when known) and the thread
// that received the signal to SCHED_OTHER with reset-on-fork, then writes
// `kSigxcpuMessage` in one write. Async-signal-safe.
void on_sigxcpu(int signo) noexcept;

// Stores the audio thread's CPU in `PIN_AUDIO`. A CPU beyond the affinity set
// is refused with a warning and leaves the audio thread unpinned.
void request_audio_pin(std::uint64_t cpu);

// Sets the CPU affinity of thread `tid` (0: the calling thread) to `cpu`
// alone. False when the CPU is beyond the set or the kernel refuses.
// Allocation-free, so the audio callback may call it.
bool pin_thread(std::int32_t tid, std::uint64_t cpu) noexcept;

// One thread and its CPU: the i-th of the ascending thread ids takes entry
// i modulo the list's length.
struct WorkerPin {
    std::int32_t tid;
    std::uint64_t cpu;
    bool operator==(const WorkerPin&) const = default;
};
std::vector<WorkerPin> plan_worker_pins(std::vector<std::int32_t> tids, std::span<const std::uint64_t> cpus);

// A log event produced by this module, returned so callers and tests can see
// exactly what was logged.
struct LogLine {
    logging::Level level;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

// Log target of every line of this module.
inline constexpr std::string_view kTarget = "tarnweave::server::rt";

// Pins the running DSP workers, given by their kernel thread ids, round-robin
// over `cpus` (the "--pin" list without its first entry); logs and returns one
// line per worker, or the one warning that there is none.
std::vector<LogLine> pin_workers(std::span<const std::int32_t> worker_tids,
                                 std::span<const std::uint64_t> cpus);

// What the report says for a sampled policy and priority; `policy` -1 means
// no callback ran within the report's 10 seconds.
LogLine diag_report_line(std::int32_t policy, std::int32_t priority);

// Starts the detached report thread: it waits up to 10 s (40 × 250 ms) for
// `POLICY` to be sampled and logs `diag_report_line` once.
void spawn_diag_report();

// How an attempt to promote a thread to real-time ended.
enum class Promotion : std::int32_t {
    already_realtime,  // the device layer had done it (SCHED_FIFO or SCHED_RR)
    rtkit,             // RealtimeKit granted it
    sched_call,        // our own sched_setscheduler call succeeded
    failed,            // both refused; the thread stays as it was
};

struct PromotionResult {
    Promotion how = Promotion::failed;
    std::int32_t priority = 0;  // the priority granted (0 when failed or already)
    std::string detail;         // why the earlier ways failed, for the debug log
};

// Asks RealtimeKit (system bus) for SCHED_FIFO at `priority` (capped at its
// maximum) for thread `tid` of this process. Lowers RLIMIT_RTTIME to what
// RealtimeKit demands first. Blocks for one D-Bus round trip (1 s time-out).
// Loads libdbus on the first call. Returns the granted priority or the D-Bus
// error text ("RealtimeKit: libdbus is not available: ..." when the library
// cannot be loaded).
Result<std::int32_t> rtkit_make_realtime(std::int32_t tid, std::int32_t priority);

// Promotes thread `tid`: nothing when it already runs SCHED_FIFO/SCHED_RR,
// else RealtimeKit, else sched_setscheduler(SCHED_FIFO | reset-on-fork) at
// `priority` capped by RLIMIT_RTPRIO. Blocking; never call on the audio thread.
PromotionResult promote_thread(std::int32_t tid, std::int32_t priority = kAudioPriority);

// Starts the detached promoter thread once (later calls do nothing). It
// sleeps until the first audio callback posts, then promotes `AUDIO_TID` off
// the audio thread and logs the outcome at DEBUG. Call before the audio
// backend starts; without it the audio thread keeps whatever scheduling the
// device layer gave it.
void start_promoter();

// Locks the process's memory, present and future (mlockall), so that the
// audio path never waits for a page to come back from swap. Only where the
// system allows all of it: with CAP_IPC_LOCK or an unlimited locked-memory
// limit (the soft limit is raised to the hard one first); under a finite
// limit a later allocation past it would fail, so nothing is locked then.
// Call at start-up, before the engine is built. Logs and returns its line:
// INFO when locked, WARN when not.
LogLine lock_memory();

// While lock_memory has locked memory: with `on`, mappings made from now on
// are locked as their pages are first touched, instead of being filled with
// resident pages when they are made; without it, filled at once again.
// Around one large allocation that its maker then fills in slices, so that
// the system does not fill gigabytes in one uninterruptible call. Mappings
// made meanwhile by other threads are still locked, as they touch them.
// Does nothing when memory is not locked. One system call at most, in
// constant time, so a signal handler may call it too.
void lock_future_on_fault(bool on) noexcept;

// Bytes of stack the first audio callback touches below its frame, so that
// deeper calls later never fault a fresh stack page in mid-block.
inline constexpr std::size_t kAudioStackPrefault = 64 * 1024;

// First audio callback, on the audio thread: records `AUDIO_TID`, pins the
// thread to `PIN_AUDIO` when it names a CPU, pre-faults the thread's stack and
// wakes the promoter (a sem_post). Never allocates, locks or blocks.
void audio_thread_started() noexcept;

// 65th audio callback: samples the thread's policy and priority into `POLICY`
// and `PRIORITY`. Two syscalls, no blocking.
void audio_thread_settled() noexcept;

}  // namespace tarnweave::rt
