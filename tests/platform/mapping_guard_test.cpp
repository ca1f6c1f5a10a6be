// Guarded shared file mappings: a file cut short under a guarded mapping
// leaves it on private zeroed pages, for every thread touching it at once,
// and the process goes on; a SIGBUS anywhere else still ends the process
// by the signal, or reaches the handler that was there before.
#include "src/platform/mapping_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/resident.hpp"
#include "src/platform/rt.hpp"
#include "tests/support/temp_dir.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer would take SIGBUS for a report of its own and exit with a
// status: the default action, which the guard falls back to, is the kernel's.
extern "C" const char* __asan_default_options() {
    return "handle_sigbus=0";
}
#endif

namespace {

using tarnweave::platform::GuardedMapping;

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// A file of `pages` pages filled with 0x5A, mapped shared for reading and
// writing; unmapped and closed at the end.
struct SharedFile {
    tw_test::TempDir dir;
    std::string path = (dir.path() / "mapped").string();
    std::size_t size;
    int fd = -1;
    std::uint8_t* base = nullptr;

    explicit SharedFile(std::size_t pages) : size(pages * kPage) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return;
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return;
        base = static_cast<std::uint8_t*>(p);
        std::memset(base, 0x5A, size);
    }
    ~SharedFile() {
        if (base != nullptr) ::munmap(base, size);
        if (fd >= 0) ::close(fd);
    }
    void cut(std::size_t to) const { ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(to)), 0); }
    // The file's byte at `off`, read through the descriptor (-1 past its end).
    int file_byte(std::size_t off) const {
        std::uint8_t b = 0;
        return ::pread(fd, &b, 1, static_cast<off_t>(off)) == 1 ? b : -1;
    }
    std::uint8_t read(std::size_t off) const {
        return std::atomic_ref<std::uint8_t>(base[off]).load(std::memory_order_relaxed);
    }
    void write(std::size_t off, std::uint8_t v) const {
        std::atomic_ref<std::uint8_t>(base[off]).store(v, std::memory_order_relaxed);
    }
};

}  // namespace

// A healthy guarded mapping is the file itself; cut short (to nothing or to
// part of it), the mapping reads zeroes everywhere, keeps what the process
// writes, and no longer reaches the file, grown again or not.
TEST(MappingGuard, CutShortLeavesPrivateZeroedPages) {
    for (const std::size_t keep : {std::size_t{0}, kPage + 100}) {
        SCOPED_TRACE("file cut to " + std::to_string(keep) + " bytes");
        SharedFile f(4);
        ASSERT_NE(f.base, nullptr);
        auto guard = GuardedMapping::guard(f.base, f.size);
        ASSERT_TRUE(guard.ok()) << guard.error();
        f.write(5, 7);
        EXPECT_EQ(f.file_byte(5), 7) << "the guarded mapping is the file's";
        EXPECT_FALSE((*guard)->cut_off());

        f.cut(keep);
        // The last page lies past the end either way.
        EXPECT_EQ(f.read(3 * kPage + 9), 0);
        EXPECT_TRUE((*guard)->cut_off());
        for (std::size_t off = 0; off < f.size; off += 997) ASSERT_EQ(f.read(off), 0) << off;
        f.write(2 * kPage, 42);
        EXPECT_EQ(f.read(2 * kPage), 42);

        f.cut(f.size);
        f.write(5, 9);
        EXPECT_EQ(f.file_byte(5), keep > 5 ? 7 : 0) << "the file is no longer reached";
        EXPECT_EQ(f.file_byte(2 * kPage), 0);
        EXPECT_TRUE((*guard)->cut_off());
    }
}

// With the process's memory locked, the private pages are locked as they
// are first touched: the thread that faulted does not fill the whole
// mapping with resident pages (work that grows with the mapping, on the
// audio thread as often as not).
TEST(MappingGuard, LockedMemoryGetsPagesOnlyWhereTouched) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer ignores memory locking";
#else
    (void)tarnweave::rt::lock_memory();
    if (!tarnweave::rt::memory_locked()) GTEST_SKIP() << "this process may not lock its memory";
    constexpr std::size_t kPages = 4096;
    SharedFile f(kPages);
    ASSERT_NE(f.base, nullptr);
    auto guard = GuardedMapping::guard(f.base, f.size);
    ASSERT_TRUE(guard.ok()) << guard.error();
    const auto resident = [&] {
        std::vector<unsigned char> in(kPages);
        if (::mincore(f.base, f.size, in.data()) != 0) return std::size_t{0};
        return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
    };
    ASSERT_EQ(resident(), kPages) << "the file's pages are locked in";

    f.cut(0);
    f.write(100 * kPage + 1, 3);
    ASSERT_TRUE((*guard)->cut_off());
    EXPECT_EQ(f.read(100 * kPage + 1), 3);
    EXPECT_LE(resident(), 8u) << "the private pages were filled when they were mapped";
    f.write(200 * kPage, 4);
    EXPECT_EQ(f.read(200 * kPage), 4);
#endif
}

// Threads touching the mapping all the time, one page each, when the file
// is cut: each of them survives and ends on the private pages.
TEST(MappingGuard, ThreadsFaultingTogetherAllGoOn) {
    constexpr std::size_t kThreads = 6;
    SharedFile f(kThreads);
    ASSERT_NE(f.base, nullptr);
    auto guard = GuardedMapping::guard(f.base, f.size);
    ASSERT_TRUE(guard.ok()) << guard.error();
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> running{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            running.fetch_add(1);
            for (std::uint8_t v = 1; !stop.load(std::memory_order_relaxed); v = v == 200 ? 1 : v + 1)
                f.write(t * kPage + 64, static_cast<std::uint8_t>(f.read(t * kPage + 96) + v));
            f.write(t * kPage + 128, 0xEE);
        });
    while (running.load() < kThreads) std::this_thread::yield();
    f.cut(0);
    while (!(*guard)->cut_off()) std::this_thread::yield();
    stop = true;
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(f.read(t * kPage + 128), 0xEE) << t;
    EXPECT_EQ(f.file_byte(0), -1) << "nothing was written back into the file";
}

// A SIGBUS the guards do not cover ends the process as before: a fault in
// another mapping, in a guarded range after its guard is gone, and one sent
// by a process.
TEST(MappingGuardDeath, OtherSigbusStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto guarded_then = [](auto fault) {
        SharedFile guarded(2);
        auto guard = GuardedMapping::guard(guarded.base, guarded.size);
        if (!guard.ok()) std::_Exit(3);
        guarded.cut(0);
        if (guarded.read(0) != 0 || !(*guard)->cut_off()) std::_Exit(4);
        fault();
        std::_Exit(0);
    };
    EXPECT_EXIT(guarded_then([] {
                    SharedFile other(2);
                    other.cut(0);
                    (void)other.read(kPage);
                }),
                ::testing::KilledBySignal(SIGBUS), "");
    EXPECT_EXIT(
        {
            SharedFile f(2);
            { auto guard = GuardedMapping::guard(f.base, f.size); }
            f.cut(0);
            (void)f.read(0);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGBUS), "");
    EXPECT_EXIT(guarded_then([] { (void)::raise(SIGBUS); }), ::testing::KilledBySignal(SIGBUS), "");
}

namespace {

extern "C" void exit_five(int, siginfo_t*, void*) {
    std::_Exit(5);
}

}  // namespace

// A handler installed before the first guard still gets the faults that
// are not the guards', and never those that are.
TEST(MappingGuardDeath, EarlierHandlerGetsTheOtherFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct sigaction sa {};
            sa.sa_sigaction = exit_five;
            sa.sa_flags = SA_SIGINFO;
            sigemptyset(&sa.sa_mask);
            ::sigaction(SIGBUS, &sa, nullptr);
            SharedFile guarded(2);
            SharedFile other(2);
            auto guard = GuardedMapping::guard(guarded.base, guarded.size);
            guarded.cut(0);
            if (guarded.read(kPage) != 0) std::_Exit(4);
            other.cut(0);
            (void)other.read(0);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(5), "");
}
