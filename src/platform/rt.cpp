// Real-time thread care.
//
// The promotion talks to RealtimeKit (org.freedesktop.RealtimeKit1 on the
// system bus) through libdbus: read MaxRealtimePriority and RTTimeUSecMax,
// lower RLIMIT_RTTIME to the budget RealtimeKit insists on, then call
// MakeThreadRealtime(thread id, priority). RealtimeKit works on any thread of
// the calling process, so the blocking D-Bus round trip runs on a helper
// thread and the audio thread only posts a semaphore; libdbus is loaded there
// too, by the first request. The lowered RLIMIT_RTTIME is also what makes the
// kernel send SIGXCPU to an audio thread that spins past its budget, which
// `on_sigxcpu` turns into a demotion instead of the default core dump.

#include "src/platform/rt.hpp"
#include "src/platform/resident.hpp"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include "src/platform/dbus_loader.hpp"
#include "src/platform/thread_name.hpp"

namespace tarnweave::rt {

static_assert(std::atomic<std::int32_t>::is_always_lock_free, "the SIGXCPU handler reads AUDIO_TID");
static_assert(SCHED_OTHER == kSchedOther && SCHED_FIFO == kSchedFifo && SCHED_RR == kSchedRr);
static_assert(SCHED_RESET_ON_FORK == kResetOnFork);
static_assert(CPU_SETSIZE == kMaxCpus, "affinity sets are 16 words of 64 bits");

std::atomic<std::int32_t> AUDIO_TID{0};
std::atomic<std::int32_t> PIN_AUDIO{-1};
std::atomic<std::int32_t> POLICY{-1};
std::atomic<std::int32_t> PRIORITY{0};

namespace {

constexpr const char* kRtkitService = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";
constexpr int kDbusTimeoutMs = 1000;

// libdbus's functions; `rtkit_make_realtime` loads them before anything else
// here runs.
const libdbus::Api& dbus() {
    return libdbus::lib();
}

std::string errno_text(int err) {
    return std::strerror(err);
}

// The promoter's wake-up: posted by the audio thread (sem_post is
// async-signal-safe and lock-free), waited on by the promoter thread.
// `promoter_ready` (release in `start_promoter`, acquire on the audio thread)
// says the semaphore is initialised and someone waits on it.
sem_t promote_sem;
std::atomic<bool> promoter_ready{false};
std::once_flag promoter_once;

class DbusErr {
  public:
    DbusErr() { dbus().dbus_error_init(&e_); }
    ~DbusErr() { dbus().dbus_error_free(&e_); }
    DbusErr(const DbusErr&) = delete;
    DbusErr& operator=(const DbusErr&) = delete;
    DBusError* get() { return &e_; }
    [[nodiscard]] bool set() const { return dbus().dbus_error_is_set(&e_); }
    [[nodiscard]] std::string text() const {
        return std::string(e_.name ? e_.name : "") + ": " + (e_.message ? e_.message : "");
    }

  private:
    DBusError e_;
};

// A private connection, closed and released when done, so that nothing of
// ours lingers in libdbus's shared-connection table.
class Connection {
  public:
    explicit Connection(DBusConnection* c) : c_(c) {}
    ~Connection() {
        if (c_) {
            dbus().dbus_connection_close(c_);
            dbus().dbus_connection_unref(c_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    DBusConnection* get() const { return c_; }

  private:
    DBusConnection* c_;
};

class Message {
  public:
    explicit Message(DBusMessage* m) : m_(m) {}
    ~Message() {
        if (m_) dbus().dbus_message_unref(m_);
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    DBusMessage* get() const { return m_; }

  private:
    DBusMessage* m_;
};

// An integer property of RealtimeKit (it serves them as int32 or int64).
Result<std::int64_t> rtkit_property(DBusConnection* bus, const char* name) {
    Message call(dbus().dbus_message_new_method_call(kRtkitService, kRtkitPath,
                                                     "org.freedesktop.DBus.Properties", "Get"));
    if (!call.get()) return error("out of memory");
    const char* iface = kRtkitService;
    if (!dbus().dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name,
                                         DBUS_TYPE_INVALID))
        return error("out of memory");
    DbusErr err;
    Message reply(
        dbus().dbus_connection_send_with_reply_and_block(bus, call.get(), kDbusTimeoutMs, err.get()));
    if (!reply.get()) return error(err.set() ? err.text() : std::string("no reply"));
    DBusMessageIter it;
    if (!dbus().dbus_message_iter_init(reply.get(), &it) ||
        dbus().dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
        return error(std::string("unexpected reply for ") + name);
    DBusMessageIter inner;
    dbus().dbus_message_iter_recurse(&it, &inner);
    switch (dbus().dbus_message_iter_get_arg_type(&inner)) {
        case DBUS_TYPE_INT32: {
            dbus_int32_t v = 0;
            dbus().dbus_message_iter_get_basic(&inner, &v);
            return std::int64_t{v};
        }
        case DBUS_TYPE_INT64: {
            dbus_int64_t v = 0;
            dbus().dbus_message_iter_get_basic(&inner, &v);
            return std::int64_t{v};
        }
        default:
            return error(std::string("unexpected type for ") + name);
    }
}

// RealtimeKit refuses a process whose RLIMIT_RTTIME hard limit exceeds its
// budget. The soft limit sits at half the hard one so that a runaway thread
// gets SIGXCPU (and is demoted) before the hard limit's SIGKILL.
Status limit_rttime(std::int64_t max_us) {
    if (max_us <= 0) return ok_status();
    rlimit lim{};
    if (getrlimit(RLIMIT_RTTIME, &lim) != 0) return error("getrlimit(RLIMIT_RTTIME): " + errno_text(errno));
    const auto hard = static_cast<rlim_t>(max_us);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= hard && lim.rlim_cur < lim.rlim_max)
        return ok_status();
    rlimit want{};
    want.rlim_max = lim.rlim_max == RLIM_INFINITY ? hard : std::min(lim.rlim_max, hard);
    want.rlim_cur = std::min<rlim_t>(lim.rlim_cur, want.rlim_max / 2);
    if (setrlimit(RLIMIT_RTTIME, &want) != 0) return error("setrlimit(RLIMIT_RTTIME): " + errno_text(errno));
    return ok_status();
}

std::int32_t policy_of(std::int32_t tid) noexcept {
    const int p = sched_getscheduler(tid);
    return p < 0 ? -1 : (p & ~kResetOnFork);
}

}  // namespace

int install_sigxcpu_guard() noexcept {
    struct sigaction sa {};
    sa.sa_handler = on_sigxcpu;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGXCPU, &sa, nullptr);
}

void on_sigxcpu(int) noexcept {
    // Only raw syscalls here: the handler may interrupt the audio thread (or
    // any other) anywhere, including inside malloc or a lock.
    const int saved_errno = errno;
    sched_param param{};
    param.sched_priority = 0;
    const std::int32_t tid = AUDIO_TID.load(std::memory_order_relaxed);
    if (tid > 0) (void)sched_setscheduler(tid, SCHED_OTHER | SCHED_RESET_ON_FORK, &param);
    (void)sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &param);
    (void)!write(STDERR_FILENO, kSigxcpuMessage, sizeof kSigxcpuMessage - 1);
    errno = saved_errno;
}

void request_audio_pin(std::uint64_t cpu) {
    if (cpu >= kMaxCpus) {
        TW_LOG_WARN(kTarget, "--pin: CPU " + std::to_string(cpu) + " is beyond the " +
                                 std::to_string(kMaxCpus) +
                                 " CPUs an affinity set covers; the audio thread is not pinned");
        PIN_AUDIO.store(-1, std::memory_order_relaxed);
        return;
    }
    PIN_AUDIO.store(static_cast<std::int32_t>(cpu), std::memory_order_relaxed);
}

bool pin_thread(std::int32_t tid, std::uint64_t cpu) noexcept {
    if (cpu >= kMaxCpus) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<int>(cpu), &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

std::vector<WorkerPin> plan_worker_pins(std::vector<std::int32_t> tids, std::span<const std::uint64_t> cpus) {
    std::vector<WorkerPin> plan;
    if (cpus.empty()) return plan;
    std::sort(tids.begin(), tids.end());
    plan.reserve(tids.size());
    for (std::size_t i = 0; i < tids.size(); ++i) plan.push_back({tids[i], cpus[i % cpus.size()]});
    return plan;
}

std::vector<LogLine> pin_workers(std::span<const std::int32_t> worker_tids,
                                 std::span<const std::uint64_t> cpus) {
    std::vector<LogLine> lines;
    auto emit = [&lines](logging::Level level, std::string text) {
        logging::log(level, kTarget, text);
        lines.push_back({level, std::move(text)});
    };
    if (worker_tids.empty()) {
        emit(logging::Level::warn, "--pin: no DSP workers to pin (running with --workers 0?)");
        return lines;
    }
    std::vector<std::int32_t> tids(worker_tids.begin(), worker_tids.end());
    for (const WorkerPin& pin : plan_worker_pins(std::move(tids), cpus)) {
        const std::string tid = std::to_string(pin.tid);
        const std::string cpu = std::to_string(pin.cpu);
        if (pin_thread(pin.tid, pin.cpu))
            emit(logging::Level::info, "pinned DSP worker (tid " + tid + ") to CPU " + cpu);
        else
            emit(logging::Level::warn, "--pin: could not pin tid " + tid + " to CPU " + cpu);
    }
    return lines;
}

LogLine diag_report_line(std::int32_t policy, std::int32_t priority) {
    if (policy == -1)
        return {logging::Level::warn, "audio thread scheduling unknown: no audio callback ran in 10 s"};
    // The reset-on-fork flag is cleared before the SCHED_OTHER test too: a
    // thread demoted by `on_sigxcpu` reads 0x40000000 and is not real-time.
    const std::int32_t base = policy & ~kResetOnFork;
    if (base == kSchedOther)
        return {
            logging::Level::warn,
            "audio thread runs WITHOUT real-time scheduling (SCHED_OTHER): expect xruns under load. Is rtkit "
            "running? (built with `rtprio`: the promotion goes through RTKit over DBus)"};
    const char* name = base == kSchedFifo ? "SCHED_FIFO" : base == kSchedRr ? "SCHED_RR" : "SCHED_?";
    return {logging::Level::info,
            std::string("audio thread is real-time: ") + name + " priority " + std::to_string(priority)};
}

void spawn_diag_report() {
    try {
        std::thread([] {
            for (int round = 0; round < 40; ++round) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                // Acquire pairs with the release store of POLICY, which follows
                // the store of PRIORITY in `audio_thread_settled`.
                const std::int32_t policy = POLICY.load(std::memory_order_acquire);
                if (policy == -1) continue;
                const LogLine line = diag_report_line(policy, PRIORITY.load(std::memory_order_relaxed));
                logging::log(line.level, kTarget, line.text);
                return;
            }
            const LogLine line = diag_report_line(-1, 0);
            logging::log(line.level, kTarget, line.text);
        }).detach();
    } catch (const std::exception& e) {
        TW_LOG_WARN(kTarget, std::string("cannot start the scheduling report: ") + e.what());
    }
}

Result<std::int32_t> rtkit_make_realtime(std::int32_t tid, std::int32_t priority) {
    if (tid <= 0) return error("RealtimeKit: no such thread");
    if (Result<const libdbus::Api*> loaded = libdbus::api(); !loaded)
        return error("RealtimeKit: " + loaded.error());
    DbusErr err;
    Connection bus(dbus().dbus_bus_get_private(DBUS_BUS_SYSTEM, err.get()));
    if (!bus.get()) return error("RealtimeKit: " + (err.set() ? err.text() : std::string("no system bus")));
    // libdbus would otherwise _exit() the whole process if the bus went away.
    dbus().dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);

    std::int32_t granted = priority;
    if (auto max = rtkit_property(bus.get(), "MaxRealtimePriority"); max.ok())
        granted =
            static_cast<std::int32_t>(std::max<std::int64_t>(1, std::min<std::int64_t>(*max, priority)));
    else
        return error("RealtimeKit: " + max.error());
    if (auto budget = rtkit_property(bus.get(), "RTTimeUSecMax"); budget.ok()) {
        if (auto st = limit_rttime(*budget); !st) return error("RealtimeKit: " + st.error());
    }

    Message call(
        dbus().dbus_message_new_method_call(kRtkitService, kRtkitPath, kRtkitService, "MakeThreadRealtime"));
    if (!call.get()) return error("RealtimeKit: out of memory");
    const dbus_uint64_t thread = static_cast<dbus_uint64_t>(tid);
    const dbus_uint32_t prio = static_cast<dbus_uint32_t>(granted);
    if (!dbus().dbus_message_append_args(call.get(), DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &prio,
                                         DBUS_TYPE_INVALID))
        return error("RealtimeKit: out of memory");
    DbusErr call_err;
    Message reply(dbus().dbus_connection_send_with_reply_and_block(bus.get(), call.get(), kDbusTimeoutMs,
                                                                   call_err.get()));
    if (!reply.get())
        return error("RealtimeKit: " + (call_err.set() ? call_err.text() : std::string("no reply")));
    return granted;
}

PromotionResult promote_thread(std::int32_t tid, std::int32_t priority) {
    PromotionResult out;
    const std::int32_t now = policy_of(tid);
    if (now == kSchedFifo || now == kSchedRr) {
        out.how = Promotion::already_realtime;
        return out;
    }
    auto granted = rtkit_make_realtime(tid, priority);
    if (granted.ok()) {
        out.how = Promotion::rtkit;
        out.priority = *granted;
        return out;
    }
    out.detail = granted.error();

    // Our own call: an unprivileged process may go up to RLIMIT_RTPRIO; a
    // privileged one (CAP_SYS_NICE) up to the policy's maximum.
    std::int32_t prio = std::min(priority, static_cast<std::int32_t>(sched_get_priority_max(SCHED_FIFO)));
    rlimit lim{};
    if (getrlimit(RLIMIT_RTPRIO, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > 0)
        prio = std::min<std::int32_t>(prio, static_cast<std::int32_t>(lim.rlim_cur));
    prio = std::max(prio, static_cast<std::int32_t>(sched_get_priority_min(SCHED_FIFO)));
    sched_param param{};
    param.sched_priority = prio;
    if (sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) {
        out.how = Promotion::sched_call;
        out.priority = prio;
        return out;
    }
    out.detail += "; sched_setscheduler(SCHED_FIFO, " + std::to_string(prio) + "): " + errno_text(errno);
    out.how = Promotion::failed;
    return out;
}

void start_promoter() {
    std::call_once(promoter_once, [] {
        if (sem_init(&promote_sem, 0, 0) != 0) {
            TW_LOG_WARN(kTarget, "real-time promotion unavailable: " + errno_text(errno));
            return;
        }
        try {
            std::thread([] {
                engine::name_thread(pthread_self(), "tarnweave-rtprom");
                while (sem_wait(&promote_sem) != 0) {
                    // EINTR: a signal arrived; keep waiting.
                }
                const std::int32_t tid = AUDIO_TID.load(std::memory_order_relaxed);
                const PromotionResult r = promote_thread(tid);
                switch (r.how) {
                    case Promotion::already_realtime:
                        TW_LOG_DEBUG(kTarget, "audio thread already real-time; not promoted");
                        break;
                    case Promotion::rtkit:
                        TW_LOG_DEBUG(kTarget,
                                     "audio thread promoted through RealtimeKit to SCHED_FIFO priority " +
                                         std::to_string(r.priority));
                        break;
                    case Promotion::sched_call:
                        TW_LOG_DEBUG(kTarget, "audio thread promoted to SCHED_FIFO priority " +
                                                  std::to_string(r.priority) + " (" + r.detail + ")");
                        break;
                    case Promotion::failed:
                        TW_LOG_DEBUG(kTarget, "audio thread not promoted: " + r.detail);
                        break;
                }
            }).detach();
        } catch (const std::exception& e) {
            TW_LOG_WARN(kTarget, std::string("real-time promotion unavailable: ") + e.what());
            return;
        }
        promoter_ready.store(true, std::memory_order_release);
    });
}

namespace {

// CAP_IPC_LOCK in the effective set ("CapEff" of /proc/self/status).
bool may_lock_without_limit() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        const std::uint64_t caps = std::strtoull(line.c_str() + 7, nullptr, 16);
        return ((caps >> CAP_IPC_LOCK) & 1) != 0;
    }
    return false;
}

// Writes every byte of a stack array below the caller's frame; explicit_bzero
// is never optimised away.
[[gnu::noinline]] void prefault_stack() noexcept {
    unsigned char bytes[kAudioStackPrefault];
    explicit_bzero(bytes, sizeof bytes);
}

}  // namespace

namespace {

// Heap blocks from this size up get pages of their own once memory is locked.
constexpr int kOwnPagesFrom = 1 << 20;

// Set once lock_memory has locked present and future pages.
std::atomic<bool> memory_is_locked{false};

}  // namespace

LogLine lock_memory() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_MEMLOCK, &lim) == 0 && lim.rlim_cur != lim.rlim_max) {
        rlimit raised{lim.rlim_max, lim.rlim_max};
        if (::setrlimit(RLIMIT_MEMLOCK, &raised) == 0) lim = raised;
    }
    LogLine line;
    if (lim.rlim_cur != RLIM_INFINITY && !may_lock_without_limit()) {
        line = {logging::Level::warn,
                "memory not locked: the locked-memory limit is " + std::to_string(lim.rlim_cur / 1024) +
                    " KiB (ulimit -l unlimited, or CAP_IPC_LOCK, lets the server lock it); page faults may "
                    "interrupt the audio"};
    } else if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        line = {logging::Level::warn, "memory not locked: mlockall failed: " + errno_text(errno) +
                                          "; page faults may interrupt the audio"};
    } else {
        line = {logging::Level::info, "memory locked (present and future pages)"};
        memory_is_locked.store(true, std::memory_order_relaxed);
        // Locked pages freed inside the heap stay resident for good (the
        // allocator cannot hand them back), and the allocator's threshold
        // for blocks of their own rises with every large block freed: large
        // blocks (frames, replies, their growth steps on every connection
        // thread's heap) would pile up as resident memory. A fixed threshold
        // gives every block from 1 MiB up pages of its own, returned on free.
        (void)::mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
    }
    logging::log(line.level, kTarget, line.text);
    return line;
}

bool memory_locked() noexcept {
    return memory_is_locked.load(std::memory_order_relaxed);
}

void lock_future_on_fault(bool on) noexcept {
    if (!memory_is_locked.load(std::memory_order_relaxed)) return;
    // MCL_FUTURE alone sets how later mappings are locked and leaves the
    // present ones as they are.
    (void)::mlockall(on ? MCL_FUTURE | MCL_ONFAULT : MCL_FUTURE);
}

void audio_thread_started() noexcept {
    AUDIO_TID.store(static_cast<std::int32_t>(gettid()), std::memory_order_relaxed);
    const std::int32_t cpu = PIN_AUDIO.load(std::memory_order_relaxed);
    if (cpu >= 0) (void)pin_thread(0, static_cast<std::uint64_t>(cpu));
    prefault_stack();
    if (promoter_ready.load(std::memory_order_acquire)) (void)sem_post(&promote_sem);
}

void audio_thread_settled() noexcept {
    const int policy = sched_getscheduler(0);
    sched_param param{};
    if (sched_getparam(0, &param) == 0) PRIORITY.store(param.sched_priority, std::memory_order_relaxed);
    // Release: the report thread that sees the policy also sees the priority.
    POLICY.store(policy, std::memory_order_release);
}

}  // namespace tarnweave::rt
