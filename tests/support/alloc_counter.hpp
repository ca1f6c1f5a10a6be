// Counts heap allocations and mutex locks made by threads that opted in,
// and makes a chosen allocation of the calling thread fail.
//
// Include in exactly one translation unit of a test program: it replaces the
// global operator new/delete and interposes pthread_mutex_lock. The
// replacements serve shared libraries the program loads as well.
#pragma once

// The replacements pair malloc with free on purpose; once inlined, GCC takes
// them for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace tw_test {

inline std::atomic<long> g_allocs{0};
inline std::atomic<long> g_frees{0};
inline std::atomic<long> g_locks{0};
inline thread_local bool t_watch = false;

// Watches the calling thread while alive.
struct WatchThisThread {
    WatchThisThread() { t_watch = true; }
    ~WatchThisThread() { t_watch = false; }
};

inline thread_local long t_fail_countdown = -1;  // allocations left before one fails; -1: none fails
inline thread_local bool t_failed = false;

// While alive, the calling thread's allocation number `n` (0: the next one)
// fails as memory running out does: std::bad_alloc from the throwing forms,
// null from the nothrow forms. Later allocations succeed again.
struct FailAllocation {
    explicit FailAllocation(long n) {
        t_fail_countdown = n;
        t_failed = false;
    }
    ~FailAllocation() { t_fail_countdown = -1; }
    FailAllocation(const FailAllocation&) = delete;
    FailAllocation& operator=(const FailAllocation&) = delete;
    // Whether the chosen allocation was reached.
    static bool fired() { return t_failed; }
};

// True for the allocation chosen to fail.
inline bool fail_this_allocation() {
    if (t_fail_countdown < 0 || t_fail_countdown-- != 0) return false;
    t_failed = true;
    return true;
}

// Runs `call` once with each allocation it makes on the calling thread
// failing in turn (the first, the second, ...) and a last time with none
// failing; `check(result, failed)` sees every result, `failed` telling
// whether the chosen allocation was reached. Gives the number of runs.
template <typename Call, typename Check>
long with_each_allocation_failing(Call call, Check check) {
    for (long n = 0;; ++n) {
        bool failed = false;
        const auto result = [&] {
            const FailAllocation fail(n);
            auto r = call();
            failed = FailAllocation::fired();
            return r;
        }();
        check(result, failed);
        if (!failed) return n + 1;
    }
}

}  // namespace tw_test

void* operator new(std::size_t n) {
    if (tw_test::t_watch) tw_test::g_allocs.fetch_add(1);
    if (tw_test::fail_this_allocation()) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
    if (tw_test::t_watch) tw_test::g_allocs.fetch_add(1);
    if (tw_test::fail_this_allocation()) throw std::bad_alloc();
    std::size_t al = static_cast<std::size_t>(a);
    if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return operator new(n, a);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (tw_test::t_watch) tw_test::g_allocs.fetch_add(1);
    if (tw_test::fail_this_allocation()) return nullptr;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
    return operator new(n, t);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    if (tw_test::t_watch) tw_test::g_allocs.fetch_add(1);
    if (tw_test::fail_this_allocation()) return nullptr;
    std::size_t al = static_cast<std::size_t>(a);
    return std::aligned_alloc(al, (n + al - 1) / al * al);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept {
    return operator new(n, a, t);
}
void operator delete(void* p) noexcept {
    if (p && tw_test::t_watch) tw_test::g_frees.fetch_add(1);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    operator delete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    operator delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    operator delete(p);
}

// Forwards to the C library's own function, found once by symbol lookup.
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    using Fn = int (*)(pthread_mutex_t*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (tw_test::t_watch) tw_test::g_locks.fetch_add(1);
    return real(m);
}
