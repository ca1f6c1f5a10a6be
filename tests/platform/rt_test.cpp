/*
 * Checks CPU pinning, promotion to real-time scheduling, demotion on SIGXCPU and the report lines,
 * mostly by asking the kernel for the resulting policy or affinity. Threads acted on from outside
 * are parked, so their kernel ids stay valid while a test works on them; calls that change their
 * own thread run on a short-lived one. The code under test shares process-wide values, so tests
 * that set them hold a guard that puts the initial ones back. Tests that depend on SCHED_FIFO
 * first probe for permission, and the promotion tests point libdbus at a socket that does not
 * exist.
 */
#include "src/platform/rt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cpu_affinity.hpp"
#include "tests/support/mapped.hpp"

namespace tarnweave::rt {
namespace {

using logging::Level;

// A thread that names itself, runs `setup` on itself, reports its kernel id
// and then stays alive until the object is destroyed.
class ParkedThread {
  public:
    // Returns once the thread has named itself, finished `setup` and published its id, so a test
    // can act on tid() at once and rely on what `setup` did. Names must fit in 15 bytes:
    // pthread_setname_np refuses longer ones, and its result is not looked at here.
    explicit ParkedThread(std::string name, std::function<void()> setup = {}) {
        thread_ = std::thread([this, name = std::move(name), setup = std::move(setup)] {
            if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
            if (setup) setup();
            {
                std::lock_guard lock(m_);
                // Written under the lock because the constructor waits on it. Zero can mean "not
                // reported yet" since a thread's own kernel id is positive.
                tid_ = static_cast<std::int32_t>(gettid());
            }
            cv_.notify_all();
            std::unique_lock lock(m_);
            // The predicate covers a release that is set before this wait begins; without it that
            // notification would be lost and the join in the destructor would hang.
            cv_.wait(lock, [this] { return release_; });
        });
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return tid_ != 0; });
    }
    // Release comes before the join, and the join before the members go away, so the thread cannot
    // touch a destroyed mutex or condition variable.
    ~ParkedThread() {
        {
            std::lock_guard lock(m_);
            release_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // The running thread keeps a pointer to this object, so a copy or a move would leave it
    // working on the wrong members.
    ParkedThread(const ParkedThread&) = delete;
    ParkedThread& operator=(const ParkedThread&) = delete;

    // Needs no lock: the constructor has already seen the value under the mutex, and the thread
    // writes it once.
    std::int32_t tid() const { return tid_; }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::int32_t tid_ = 0;
    bool release_ = false;
    std::thread thread_;
};

// Runs `f` on a fresh thread and waits for it, so scheduling changes made by
// the test never stick to the test runner's own thread.
void on_fresh_thread(const std::function<void()>& f) {
    // The join also makes it fine for `f` to capture the caller's locals by reference and for the
    // caller to read them afterwards without a lock.
    std::thread(f).join();
}

using tw_test::affinity_of;
using tw_test::allowed_cpus;

// Can this process put a thread under SCHED_FIFO by itself?
bool fifo_permitted() {
    bool ok = false;
    on_fresh_thread([&ok] {
        sched_param p{};
        // The lowest FIFO priority asks the least of an RLIMIT_RTPRIO limit, so the probe answers
        // whether the policy can be had at all.
        p.sched_priority = sched_get_priority_min(SCHED_FIFO);
        ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    });
    return ok;
}

// Captures what is written to fd 2 while `f` runs.
std::string capture_stderr(const std::function<void()>& f) {
    // Nothing reads the pipe until `f` has returned, so its output must fit in the pipe's buffer;
    // a larger write would block forever.
    int fds[2];
    if (pipe(fds) != 0) return "<pipe failed>";
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // With this copy closed, fd 2 is the write end this function holds, and restoring fd 2 below
    // closes it.
    close(fds[1]);
    f();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    char buf[512];
    // If another descriptor still holds the write end, such as one inherited by a child process, a
    // blocking read would wait for it; non-blocking, the loop ends with what is there.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    return out;
}

// Restores the process-wide values after a test that set them.
struct GlobalsGuard {
    // Being a destructor, this also runs when an ASSERT leaves the test early. The values are the
    // ones InitialValues expects, so the tests do not depend on their order.
    ~GlobalsGuard() {
        AUDIO_TID.store(0);
        PIN_AUDIO.store(-1);
        POLICY.store(-1);
        PRIORITY.store(0);
    }
};

// The full text is spelled out here, so a change of wording in the report fails the test. Plain
// SCHED_OTHER and the demoted state share it.
constexpr std::string_view kWithout =
    "audio thread runs WITHOUT real-time scheduling (SCHED_OTHER): expect xruns under load. Is rtkit "
    "running? "
    "(built with `rtprio`: the promotion goes through RTKit over DBus)";

TEST(RtGlobals, InitialValues) {
    EXPECT_EQ(AUDIO_TID.load(), 0);
    EXPECT_EQ(PIN_AUDIO.load(), -1);
    EXPECT_EQ(POLICY.load(), -1);
    EXPECT_EQ(PRIORITY.load(), 0);
}

TEST(RtPin, PinsThreadAndReadsAffinityBack) {
    const auto cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    // CPU 0 when the process may use it, else the first one it may use.
    const std::uint64_t cpu = cpus.front();
    ParkedThread t("rt-test-pin");
    ASSERT_TRUE(pin_thread(t.tid(), cpu));
    EXPECT_EQ(affinity_of(t.tid()), std::vector<std::uint64_t>{cpu});
}

TEST(RtPin, PinsCallingThreadWithTidZero) {
    const auto cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    // Thread id 0 means the caller, so this pins the fresh thread and not the runner, whose later
    // threads would inherit the narrowed mask. A failing ASSERT leaves just the lambda.
    on_fresh_thread([&] {
        ASSERT_TRUE(pin_thread(0, cpus.back()));
        EXPECT_EQ(affinity_of(0), std::vector<std::uint64_t>{cpus.back()});
    });
}

TEST(RtPin, RefusesCpusBeyondTheSetAndLeavesAffinity) {
    ParkedThread t("rt-test-pin");
    const auto before = affinity_of(t.tid());
    // A cpu_set_t holds CPUs 0 to 1023, so 1024 is the first one outside. The second value, 1 <<
    // 40, has its low 32 bits zero and would turn into CPU 0 if it were narrowed before the range
    // check.
    EXPECT_FALSE(pin_thread(t.tid(), 1024));
    EXPECT_FALSE(pin_thread(t.tid(), std::uint64_t{1} << 40));
    EXPECT_EQ(affinity_of(t.tid()), before);
}

TEST(RtPin, RequestAudioPinStoresCpuOrNone) {
    GlobalsGuard guard;
    request_audio_pin(3);
    EXPECT_EQ(PIN_AUDIO.load(), 3);
    request_audio_pin(1023);
    EXPECT_EQ(PIN_AUDIO.load(), 1023);
    // The previous request left 1023 stored, so reading -1 here shows that a refused CPU clears an
    // earlier request instead of leaving it in force.
    request_audio_pin(1024);
    EXPECT_EQ(PIN_AUDIO.load(), -1);
    request_audio_pin(std::uint64_t{1} << 32);  // would wrap to 0 as a 32-bit value
    EXPECT_EQ(PIN_AUDIO.load(), -1);
}

// The worker at index i in ascending id order gets cpus[i % cpus.size()]. For ids 5 and 6 over
// CPUs 7, 8, 9 that is 7 and 8, with 9 left unused. Without ids or without CPUs the plan is empty.
TEST(RtPlan, RoundRobinOverAscendingThreadIds) {
    struct Case {
        std::vector<std::int32_t> tids;
        std::vector<std::uint64_t> cpus;
        std::vector<WorkerPin> want;
    };
    const std::vector<Case> cases{
        // "--pin 0,1" with three workers: all on the second CPU.
        {{30, 10, 20}, {1}, {{10, 1}, {20, 1}, {30, 1}}},
        // "--pin 0,1,2" with three workers: 1, 2, 1 in ascending tid order.
        {{30, 10, 20}, {1, 2}, {{10, 1}, {20, 2}, {30, 1}}},
        {{5, 6}, {7, 8, 9}, {{5, 7}, {6, 8}}},
        {{}, {1}, {}},
        {{4}, {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(plan_worker_pins(c.tids, c.cpus), c.want);
}

TEST(RtPinWorkers, PinsEveryWorkerAndReportsIt) {
    const auto cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    // Named or not, a worker is pinned by its thread id.
    ParkedThread a("tarnweave-dsp-0");
    ParkedThread b("");
    ParkedThread c("tw-dsp-12");
    std::vector<std::int32_t> tids{c.tid(), a.tid(), b.tid()};
    // Two CPUs when there are two, so the round robin is visible.
    std::vector<std::uint64_t> list{cpus.back()};
    if (cpus.size() >= 2) list = {cpus[0], cpus[1]};

    const auto lines = pin_workers(tids, list);
    // The lines come back in ascending id order whatever order was passed in, so the ids are
    // sorted before line i is matched with worker i.
    std::sort(tids.begin(), tids.end());
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::uint64_t cpu = list[i % list.size()];
        EXPECT_EQ(lines[i], (LogLine{Level::info, "pinned DSP worker (tid " + std::to_string(tids[i]) +
                                                      ") to CPU " + std::to_string(cpu)}));
        EXPECT_EQ(affinity_of(tids[i]), std::vector<std::uint64_t>{cpu});
    }
}

TEST(RtPinWorkers, WarnsForEachWorkerThatCannotBePinned) {
    ParkedThread a("tarnweave-dsp-0");
    ParkedThread b("tarnweave-dsp-1");
    std::vector<std::int32_t> tids{a.tid(), b.tid()};
    std::sort(tids.begin(), tids.end());
    // CPU 1024 lies outside the set, so both pins fail; the second warning shows that the first
    // failure does not end the loop over the workers.
    const std::vector<std::uint64_t> list{1024};
    const auto lines = pin_workers(tids, list);
    ASSERT_EQ(lines.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(lines[i], (LogLine{Level::warn, "--pin: could not pin tid " + std::to_string(tids[i]) +
                                                      " to CPU 1024"}));
}

TEST(RtPinWorkers, WarnsWhenThereAreNoWorkers) {
    const std::vector<std::uint64_t> list{0};
    EXPECT_EQ(
        pin_workers({}, list),
        (std::vector<LogLine>{{Level::warn, "--pin: no DSP workers to pin (running with --workers 0?)"}}));
}

TEST(RtReport, LinesForSampledPolicies) {
    struct Case {
        std::int32_t policy;
        std::int32_t priority;
        LogLine want;
    };
    // Policy -1 stands for "no sample taken". The bit 0x40000000 is SCHED_RESET_ON_FORK and must
    // be ignored when the name is chosen: 1 | 0x40000000 still reads as SCHED_FIFO. A policy the
    // report has no name for prints as SCHED_? and counts as real-time.
    const std::vector<Case> cases{
        {-1, 0, {Level::warn, "audio thread scheduling unknown: no audio callback ran in 10 s"}},
        {0, 0, {Level::warn, std::string(kWithout)}},
        // Demoted by the SIGXCPU guard: SCHED_OTHER with reset-on-fork.
        {0x40000000, 0, {Level::warn, std::string(kWithout)}},
        {1, 20, {Level::info, "audio thread is real-time: SCHED_FIFO priority 20"}},
        {1 | 0x40000000, 88, {Level::info, "audio thread is real-time: SCHED_FIFO priority 88"}},
        {2, 5, {Level::info, "audio thread is real-time: SCHED_RR priority 5"}},
        {2 | 0x40000000, 99, {Level::info, "audio thread is real-time: SCHED_RR priority 99"}},
        {6, -3, {Level::info, "audio thread is real-time: SCHED_? priority -3"}},
    };
    for (const Case& c : cases) EXPECT_EQ(diag_report_line(c.policy, c.priority), c.want) << c.policy;
}

TEST(RtSigxcpu, GuardInstallsHandlerWithRestart) {
    // The handler is process-wide and stays installed. Tests that raise SIGXCPU install it first,
    // because the signal's default action ends the process.
    ASSERT_EQ(install_sigxcpu_guard(), 0);
    struct sigaction sa {};
    ASSERT_EQ(sigaction(SIGXCPU, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, &on_sigxcpu);
    EXPECT_TRUE(sa.sa_flags & SA_RESTART);
}

// Without privileges a thread can still set SCHED_OTHER with reset-on-fork on
// itself or a sibling, so the handler's effect shows in the policy's flag.
TEST(RtSigxcpu, DemotesAudioThreadAndReceiverAndWritesMessage) {
    GlobalsGuard guard;
    ASSERT_EQ(install_sigxcpu_guard(), 0);
    ParkedThread audio("rt-test-audio");
    ParkedThread bystander("rt-test-other");
    AUDIO_TID.store(audio.tid());
    // sched_getscheduler does not return -2, so this value surviving would show that the lambda
    // never got past the raise.
    int receiver_policy = -2;
    const std::string err = capture_stderr([&] {
        on_fresh_thread([&] {
            raise(SIGXCPU);  // delivered to the calling thread
            receiver_policy = sched_getscheduler(0);
        });
    });
    EXPECT_EQ(err, kSigxcpuMessage);
    EXPECT_EQ(receiver_policy, SCHED_OTHER | SCHED_RESET_ON_FORK);
    EXPECT_EQ(sched_getscheduler(audio.tid()), SCHED_OTHER | SCHED_RESET_ON_FORK);
    // The bystander has neither the stored id nor the signal, so it must keep its policy without
    // the reset-on-fork flag.
    EXPECT_EQ(sched_getscheduler(bystander.tid()), SCHED_OTHER);
}

TEST(RtSigxcpu, BeforeFirstCallbackOnlyReceiverIsDemoted) {
    GlobalsGuard guard;
    ASSERT_EQ(install_sigxcpu_guard(), 0);
    ParkedThread other("rt-test-other");
    // Zero means no audio callback has run yet, which leaves the handler with just the thread that
    // received the signal.
    AUDIO_TID.store(0);
    int receiver_policy = -2;
    const std::string err = capture_stderr([&] {
        on_fresh_thread([&] {
            raise(SIGXCPU);
            receiver_policy = sched_getscheduler(0);
        });
    });
    EXPECT_EQ(err, kSigxcpuMessage);
    EXPECT_EQ(receiver_policy, SCHED_OTHER | SCHED_RESET_ON_FORK);
    EXPECT_EQ(sched_getscheduler(other.tid()), SCHED_OTHER);
}

TEST(RtSigxcpu, RealtimeThreadBecomesSchedOther) {
    if (!fifo_permitted()) GTEST_SKIP() << "SCHED_FIFO not permitted here";
    GlobalsGuard guard;
    ASSERT_EQ(install_sigxcpu_guard(), 0);
    int before = -2, after = -2;
    sched_param param_after{};
    // Under SCHED_OTHER the priority is 0, so starting from -1 shows that sched_getparam really
    // filled it in.
    param_after.sched_priority = -1;
    const std::string err = capture_stderr([&] {
        on_fresh_thread([&] {
            sched_param p{};
            p.sched_priority = sched_get_priority_min(SCHED_FIFO);
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
            // Here the audio thread and the receiver of the signal are the same thread, so the
            // handler must cope with both roles falling together.
            AUDIO_TID.store(static_cast<std::int32_t>(gettid()));
            before = sched_getscheduler(0);
            raise(SIGXCPU);
            after = sched_getscheduler(0);
            sched_getparam(0, &param_after);
        });
    });
    EXPECT_EQ(before, SCHED_FIFO);
    EXPECT_EQ(after, SCHED_OTHER | SCHED_RESET_ON_FORK);
    EXPECT_EQ(param_after.sched_priority, 0);
    EXPECT_EQ(err, kSigxcpuMessage);
}

// Points libdbus at a system bus that does not exist for one test.
class NoSystemBus : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnweave-test/system_bus_socket", 1);
    }
    // Runs after a failed ASSERT or a skip too, which matters because the environment belongs to
    // the whole process.
    void TearDown() override {
        if (saved_)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
        else
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

  private:
    // Empty when the variable was not set, which differs from set to an empty string: the first is
    // undone by unsetting it.
    std::optional<std::string> saved_;
};

// The first request loads libdbus, which nothing linked before.
TEST_F(NoSystemBus, RtkitFailsWithAText) {
    // Holds just while no earlier test in this process has made a request, since that would
    // already have loaded the library.
    ASSERT_FALSE(tw_test::mapped("/libdbus-1.so")) << "libdbus is linked into the test";
    ParkedThread t("rt-test-rtkit");
    auto r = rtkit_make_realtime(t.tid(), 10);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("RealtimeKit: ")) << r.error();
    EXPECT_EQ(r.error().find("not available"), std::string::npos) << r.error();
    EXPECT_TRUE(tw_test::mapped("/libdbus-1.so.3"));
    EXPECT_EQ(sched_getscheduler(t.tid()), SCHED_OTHER);
}

TEST_F(NoSystemBus, PromotionFallsBackToOwnSchedulingCall) {
    const bool permitted = fifo_permitted();
    ParkedThread t("rt-test-promote");
    // The RealtimeKit error stays in `detail` even when the fallback succeeds. The priority
    // granted may be lower than the 10 asked for, hence the range below.
    const PromotionResult r = promote_thread(t.tid(), 10);
    EXPECT_TRUE(r.detail.starts_with("RealtimeKit: ")) << r.detail;
    if (permitted) {
        EXPECT_EQ(r.how, Promotion::sched_call);
        EXPECT_GE(r.priority, 1);
        EXPECT_LE(r.priority, 10);
        EXPECT_EQ(sched_getscheduler(t.tid()), SCHED_FIFO | SCHED_RESET_ON_FORK);
        sched_param p{};
        ASSERT_EQ(sched_getparam(t.tid(), &p), 0);
        EXPECT_EQ(p.sched_priority, r.priority);
        // Already real-time: nothing to do the second time.
        EXPECT_EQ(promote_thread(t.tid(), 10).how, Promotion::already_realtime);
    } else {
        // When both ways fail, `detail` carries both reasons: it starts with the RealtimeKit one
        // and also names the scheduling call.
        EXPECT_EQ(r.how, Promotion::failed);
        EXPECT_NE(r.detail.find("sched_setscheduler"), std::string::npos) << r.detail;
        EXPECT_EQ(sched_getscheduler(t.tid()), SCHED_OTHER);
    }
}

TEST_F(NoSystemBus, PromoterPromotesAudioThreadAfterFirstCallback) {
    if (!fifo_permitted()) GTEST_SKIP() << "SCHED_FIFO not permitted here";
    GlobalsGuard guard;
    start_promoter();
    ParkedThread audio("rt-test-audio", [] { audio_thread_started(); });
    // The promoter runs on its own thread; wait (bounded) for its result.
    int policy = -1;
    // At most 3000 polls of 10 ms, about 30 s. An error value of -1 also ends the loop and then
    // fails the comparison below.
    for (int i = 0; i < 3000; ++i) {
        policy = sched_getscheduler(audio.tid());
        if (policy != SCHED_OTHER) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(policy, SCHED_FIFO | SCHED_RESET_ON_FORK);
}

TEST(RtAudioThread, FirstCallbackRecordsTidAndPins) {
    GlobalsGuard guard;
    const auto cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    // The request has to be stored before audio_thread_started runs, because that call pins the
    // calling thread.
    request_audio_pin(cpus.back());
    std::int32_t tid = 0;
    std::vector<std::uint64_t> affinity;
    on_fresh_thread([&] {
        audio_thread_started();
        tid = static_cast<std::int32_t>(gettid());
        affinity = affinity_of(0);
    });
    EXPECT_EQ(AUDIO_TID.load(), tid);
    EXPECT_EQ(affinity, std::vector<std::uint64_t>{cpus.back()});
}

TEST(RtAudioThread, WithoutPinTheAffinityIsKept) {
    GlobalsGuard guard;
    std::vector<std::uint64_t> before, after;
    on_fresh_thread([&] {
        before = affinity_of(0);
        audio_thread_started();
        after = affinity_of(0);
    });
    EXPECT_EQ(PIN_AUDIO.load(), -1);
    EXPECT_EQ(after, before);
}

TEST(RtAudioThread, SettledSamplesPolicyAndPriority) {
    GlobalsGuard guard;
    on_fresh_thread([] { audio_thread_settled(); });
    EXPECT_EQ(POLICY.load(), SCHED_OTHER);
    EXPECT_EQ(PRIORITY.load(), 0);
    // A plain return, not a skip: the SCHED_OTHER half has already been checked.
    if (!fifo_permitted()) return;
    on_fresh_thread([] {
        sched_param p{};
        p.sched_priority = 7;
        sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p);
        audio_thread_settled();
    });
    EXPECT_EQ(POLICY.load(), SCHED_FIFO | SCHED_RESET_ON_FORK);
    EXPECT_EQ(PRIORITY.load(), 7);
    // Takes the sampled values on to the report, where the reset-on-fork flag still present in
    // POLICY must not hide the SCHED_FIFO name.
    EXPECT_EQ(diag_report_line(POLICY.load(), PRIORITY.load()).text,
              "audio thread is real-time: SCHED_FIFO priority 7");
}

}  // namespace
}  // namespace tarnweave::rt
