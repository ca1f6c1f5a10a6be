// tarnweave-faustc: compiles and tries one Faust program for the server
// (src/faust/helper.hpp), under the limits the server relies on.
//
// Loads libfaust first, then waits for one job on standard input (the
// server starts it ahead of the job, see KeepWarm), answers on standard
// output with one byte ("O": passed) or "E" and the reason, and exits.
// Standard error takes whatever libfaust prints. It never writes anything
// but the job's bitcode and machine-code files.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include "src/faust/helper.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_FAUSTC_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TW_FAUSTC_ASAN 1
#endif

#ifdef TW_FAUSTC_ASAN
// An allocation too large for the sanitizer's allocator fails like any
// other instead of ending the helper: instances that large are refused
// with the budget's text. The sanitizer leaves crash signals alone, so
// that a program that crashes the compiler or its own code ends the
// helper by that signal, as it does without the sanitizer, and the server
// names it.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
           "handle_abort=0";
}
#endif

namespace {

using namespace tarnweave;
using namespace tarnweave::faust;

void write_all(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t w = ::write(1, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
    }
}

// libfaust allocates with new: a failed allocation ends the helper with an
// answer that says so, instead of an exception that nothing catches.
[[noreturn]] void out_of_memory() {
    const char answer = helper::kOutOfMemory;
    (void)::write(1, &answer, 1);
    ::_exit(3);
}

void limit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit l{soft, hard};
    (void)::setrlimit(resource, &l);
}

// The whole seconds of processor time used so far, rounded up when
// `up`.
rlim_t cpu_spent(bool up) {
    rusage used{};
    if (::getrusage(RUSAGE_SELF, &used) != 0) return 0;
    const long long us = (static_cast<long long>(used.ru_utime.tv_sec) + used.ru_stime.tv_sec) * 1000000 +
                         used.ru_utime.tv_usec + used.ru_stime.tv_usec;
    return static_cast<rlim_t>((us + (up ? 999999 : 0)) / 1000000);
}

// The processor-time limits of the job from now on (loading libfaust and
// waiting are not the job's). The bounds guard's own reading of the
// program comes first, with a limit of its own: the job's limit from now.
// The program's compilation and trial then get the job's limit again from
// when the guard is done (limit_program_cpu), as they did before the guard
// read anything. The hard limit, which nothing here can raise again, is
// set now past both.
void limit_job_cpu() {
    const rlim_t spent = cpu_spent(false);
    rlimit now{};
    rlim_t hard_cap = RLIM_INFINITY;
    if (::getrlimit(RLIMIT_CPU, &now) == 0) hard_cap = now.rlim_max;
    rlim_t soft = spent + helper::kCpuSeconds;
    rlim_t hard = spent + 2 * helper::kCpuSeconds + 2;
    if (hard_cap != RLIM_INFINITY) {
        hard = std::min(hard, hard_cap);
        soft = std::min(soft, hard);
    }
    limit(RLIMIT_CPU, soft, hard);
}

// The program's own limit, from now (the guard's work is done).
void limit_program_cpu() {
    rlimit now{};
    if (::getrlimit(RLIMIT_CPU, &now) != 0) return;
    rlim_t soft = cpu_spent(true) + helper::kCpuSeconds;
    if (now.rlim_max != RLIM_INFINITY) soft = std::min(soft, now.rlim_max);
    limit(RLIMIT_CPU, soft, now.rlim_max);
}

struct Work {
    helper::Job job;
    std::string answer;
};

void* work(void* p) {
    auto& w = *static_cast<Work*>(p);
    Status st = helper::serve(w.job, limit_program_cpu);
    w.answer = st.ok() ? std::string(1, helper::kPassed) : std::string(1, helper::kRefused) + st.error();
    return nullptr;
}

}  // namespace

int main() {
    // No core files of programs that crash here; processor time is the
    // work's bound (SIGXCPU at the soft limit, SIGKILL a second later),
    // loading libfaust's as well until the job arrives. The hard limit is
    // set with the job's (limit_job_cpu), as it cannot be raised again.
    limit(RLIMIT_CORE, 0, 0);
    {
        rlimit now{};
        if (::getrlimit(RLIMIT_CPU, &now) == 0 &&
            (now.rlim_max == RLIM_INFINITY || now.rlim_max > helper::kCpuSeconds))
            limit(RLIMIT_CPU, helper::kCpuSeconds, now.rlim_max);
    }
#ifndef TW_FAUSTC_ASAN
    // The sanitizer reserves terabytes of shadow address space; there the
    // per-instance budget still holds, the address-space limit cannot.
    limit(RLIMIT_AS, helper::kAddressSpace, helper::kAddressSpace);
#endif
    // One malloc arena for every thread, so that the heap statistics that
    // measure an instance see every allocation.
    ::mallopt(M_ARENA_MAX, 1);
    std::set_new_handler(out_of_memory);

    // Done before the job is there: this is what makes a waiting child
    // faster than a new one.
    const Status prepared = helper::prepare();

    std::string input;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(0, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        input.append(chunk, static_cast<std::size_t>(got));
    }
    limit_job_cpu();
    if (!prepared) {
        write_all(std::string(1, helper::kRefused) + prepared.error());
        ::_exit(0);  // the reason is the answer, as the job's own would be
    }
    auto job = helper::decode(input);
    if (!job) {
        write_all(std::string(1, helper::kRefused) + job.error());
        ::_exit(2);
    }
    input = std::string();

    Work w{std::move(*job), {}};
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, helper::kStackBytes) != 0 ||
        pthread_create(&thread, &attr, work, &w) != 0) {
        write_all(std::string(1, helper::kRefused) + "the Faust compiler could not start its thread");
        ::_exit(2);
    }
    pthread_join(thread, nullptr);
    write_all(w.answer);
    // No destructors, no exit handlers: libfaust's global state is left as
    // it is, and the process ends.
    ::_exit(0);
}
