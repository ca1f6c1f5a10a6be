#include "src/platform/mapping_guard.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "src/platform/rt.hpp"

namespace tarnweave::platform {

namespace {

// A slot's life: free, then claimed while its range is written, live while
// guarded; a fault moves a live slot to swapping (exactly one thread wins
// that step and replaces the mapping) and then to cut off for good.
enum State : int { kFree = 0, kClaimed, kLive, kSwapping, kCutOff };

struct Slot {
    std::atomic<int> state{kFree};
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::size_t> length{0};
};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

std::array<Slot, kGuardedMappingSlots> g_slots;

// The action SIGBUS had before the handler, for faults that are not ours.
// Written once, before the handler is installed; only read afterwards.
struct sigaction g_previous {};
std::mutex g_install_mutex;
bool g_installed = false;  // under g_install_mutex

// What the handler does with a fault inside a slot's range.
enum class Outcome { retry, not_ours };

Outcome rescue(Slot& slot) noexcept {
    int state = kLive;
    if (!slot.state.compare_exchange_strong(state, kSwapping, std::memory_order_acq_rel)) {
        // Another thread is replacing the mapping, or has: the access is
        // retried, and faults again only until the swap is done.
        return state == kSwapping || state == kCutOff ? Outcome::retry : Outcome::not_ours;
    }
    const std::uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
    const std::size_t length = slot.length.load(std::memory_order_relaxed);
    // The raw system call: the handler may interrupt anything, and a wrapper
    // that a tool intercepts may not expect to run inside a handler. One
    // call replaces the whole range at once, so no other thread ever sees
    // it unmapped.
    //
    // With the process's memory locked, a new mapping would be filled with
    // locked zeroed pages in the call: work that grows with the mapping, on
    // whichever thread faulted first, the audio thread often as not. Locked
    // as they are first touched instead, the pages cost only what the
    // threads go on to touch. Both switches change only how later mappings
    // are locked, in constant time.
    rt::lock_future_on_fault(true);
    const long got = ::syscall(SYS_mmap, begin, length, PROT_READ | PROT_WRITE,
                               MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0L);
    rt::lock_future_on_fault(false);
    if (got == -1 || static_cast<std::uintptr_t>(got) != begin) {
        // Nothing was replaced: the fault stays what it was.
        slot.state.store(kLive, std::memory_order_release);
        return Outcome::not_ours;
    }
    slot.state.store(kCutOff, std::memory_order_release);
    return Outcome::retry;
}

void pass_on(int sig, siginfo_t* info, void* context) noexcept {
    const bool from_fault = info != nullptr && info->si_code > 0;
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(sig, info, context);
        return;
    }
    if (g_previous.sa_handler == SIG_IGN && !from_fault) return;
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
        return;
    }
    // The default action, back in place: a fault recurs when the access is
    // retried and ends the process by the signal; a signal sent by a
    // process is sent again, and is delivered as soon as the handler
    // returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)::sigaction(SIGBUS, &dfl, nullptr);
    if (!from_fault) (void)::raise(SIGBUS);
}

extern "C" void on_sigbus(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    // Only a fault raised by the kernel names an address; a signal that a
    // process sent carries none, whatever its fields hold.
    if (info != nullptr && info->si_code > 0) {
        const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
        for (Slot& slot : g_slots) {
            const int state = slot.state.load(std::memory_order_acquire);
            if (state != kLive && state != kSwapping && state != kCutOff) continue;
            const std::uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
            const std::size_t length = slot.length.load(std::memory_order_relaxed);
            if (addr < begin || addr - begin >= length) continue;
            if (rescue(slot) == Outcome::retry) {
                errno = saved_errno;
                return;
            }
            break;
        }
    }
    pass_on(sig, info, context);
    errno = saved_errno;
}

Status install_handler() {
    const std::lock_guard lock(g_install_mutex);
    if (g_installed) return ok_status();
    struct sigaction previous {};
    if (::sigaction(SIGBUS, nullptr, &previous) != 0)
        return error(std::string("cannot read the SIGBUS action: ") + std::strerror(errno));
    g_previous = previous;
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGBUS, &sa, nullptr) != 0)
        return error(std::string("cannot install the SIGBUS handler: ") + std::strerror(errno));
    g_installed = true;
    return ok_status();
}

}  // namespace

Result<std::unique_ptr<GuardedMapping>> GuardedMapping::guard(void* base, std::size_t length) {
    if (Status st = install_handler(); !st) return std::move(st).take_error();
    for (std::size_t i = 0; i < g_slots.size(); ++i) {
        Slot& slot = g_slots[i];
        int state = kFree;
        if (!slot.state.compare_exchange_strong(state, kClaimed, std::memory_order_acq_rel)) continue;
        slot.begin.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_relaxed);
        slot.length.store(length, std::memory_order_relaxed);
        // The range is in place before the handler can match it.
        slot.state.store(kLive, std::memory_order_release);
        return std::unique_ptr<GuardedMapping>(new GuardedMapping(i));
    }
    return error("every one of the " + std::to_string(kGuardedMappingSlots) +
                 " guarded mapping slots is taken");
}

GuardedMapping::~GuardedMapping() {
    Slot& slot = g_slots[slot_];
    // A swap under way ends within one system call.
    while (slot.state.load(std::memory_order_acquire) == kSwapping) std::this_thread::yield();
    slot.state.store(kFree, std::memory_order_release);
}

bool GuardedMapping::cut_off() const noexcept {
    return g_slots[slot_].state.load(std::memory_order_acquire) == kCutOff;
}

}  // namespace tarnweave::platform
