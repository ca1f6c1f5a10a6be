#include "src/platform/resident.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <thread>

#include "src/platform/thread_name.hpp"

#ifndef MLOCK_ONFAULT
#define MLOCK_ONFAULT 1
#endif

namespace tarnweave::rt {

namespace {

// Brought in per step, between looks at whether the block is still wanted:
// about a millisecond of the system's work.
constexpr std::size_t kSliceBytes = std::size_t{1} << 20;

}  // namespace

// The background thread: blocks in the order they were mapped, a slice at a
// time. It holds a block only while it brings a slice in, so the block is
// unmapped between slices, by whichever lets go last; a block whose owner
// let go is left as it is.
class ResidentFiller {
  public:
    static ResidentFiller& get() {
        static ResidentFiller filler;
        return filler;
    }

    void add(const std::shared_ptr<LateResident>& block) {
        {
            std::lock_guard lock(m_);
            queue_.push_back(block);
        }
        cv_.notify_one();
    }

    ~ResidentFiller() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

  private:
    ResidentFiller() : thread_([this] { run(); }) { engine::name_thread(thread_.native_handle(), "resident"); }

    void run() {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            std::weak_ptr<LateResident> next = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            // A reference for one slice at a time: a block its owner lets go
            // is unmapped at once (or after the slice in hand, here), not
            // when the blocks ahead of it in the queue are in.
            for (;;) {
                std::shared_ptr<LateResident> block = next.lock();
                if (!block || !block->fill_slice() || stopping()) break;
            }
            lock.lock();
        }
    }

    bool stopping() {
        std::lock_guard lock(m_);
        return stop_;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::weak_ptr<LateResident>> queue_;
    bool stop_ = false;
    std::thread thread_;
};

bool LateResident::fill_slice() {
    if (filled_ >= bytes_) return false;
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t n = std::min(kSliceBytes, bytes_ - filled_);
    char* at = static_cast<char*>(data_) + filled_;
    // A write brings a page in (a read would only map the shared zero page,
    // and the first write would still fault). It writes back what it read
    // in one atomic step, so that the word keeps whatever the block's owner
    // stores there meanwhile. Faults taken one by one, rather than asked of
    // the system for the whole range at once, leave the process's other
    // mapping changes (any thread's allocations) free to go between them.
    for (std::size_t k = 0; k < n; k += page) {
        auto* word = reinterpret_cast<std::uint32_t*>(at + k);
        std::uint32_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
        while (!__atomic_compare_exchange_n(word, &seen, seen, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
    }
    filled_ += n;
    if (filled_ >= bytes_) {
        ready_.store(true, std::memory_order_release);
        return false;
    }
    return true;
}

std::shared_ptr<LateResident> LateResident::map(std::size_t bytes) {
    if (bytes == 0 || !memory_locked()) return nullptr;
    // Made inaccessible, the mapping is not filled although future mappings
    // are locked; locked on fault, it stays unfilled as it becomes writable.
    void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (::syscall(SYS_mlock2, p, bytes, MLOCK_ONFAULT) != 0 || ::mprotect(p, bytes, PROT_READ | PROT_WRITE) != 0) {
        ::munmap(p, bytes);
        return nullptr;
    }
    // Small pages: a huge page would be cleared whole at a first touch.
    (void)::madvise(p, bytes, MADV_NOHUGEPAGE);
    std::shared_ptr<LateResident> block;
    try {
        block.reset(new LateResident(p, bytes));
        ResidentFiller::get().add(block);
    } catch (...) {
        if (!block) ::munmap(p, bytes);
        return nullptr;
    }
    return block;
}

LateResident::~LateResident() {
    ::munmap(data_, bytes_);
}

bool LateResident::wait_ready(int timeout_ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tarnweave::rt
