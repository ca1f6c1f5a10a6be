// Late-resident blocks: mapped without their pages while memory is locked,
// brought in whole by the background thread, the owner's writes kept.
#include "src/platform/resident.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "src/platform/rt.hpp"

namespace tarnweave::rt {
namespace {

constexpr int kReadyBoundMs = 60000;

// Locks the test process's memory as the program does; false where the
// system does not allow it.
bool locked() {
    if (!memory_locked()) (void)lock_memory();
    return memory_locked();
}

std::size_t page_size() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Pages of [p, p + bytes) that are resident.
std::size_t resident_pages(void* p, std::size_t bytes) {
    std::vector<unsigned char> in((bytes + page_size() - 1) / page_size());
    if (::mincore(p, bytes, in.data()) != 0) return 0;
    std::size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
}

TEST(LateResident, TheBlockIsBroughtInWholeAndKeepsWhatItsOwnerWroteMeanwhile) {
    if (!locked()) GTEST_SKIP() << "memory cannot be locked here";
    constexpr std::size_t kBytes = std::size_t{64} << 20;
    std::shared_ptr<LateResident> block = LateResident::map(kBytes);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->bytes(), kBytes);
    const std::size_t pages = kBytes / page_size();
    // The owner writes the first word of every page, last page first, while
    // the pages are being brought in from the front: a filler that wrote
    // its own zero over a word it found would lose some of these.
    auto* base = static_cast<unsigned char*>(block->data());
    for (std::size_t k = pages; k-- > 0;) {
        const auto v = static_cast<std::uint32_t>(k * 2654435761u | 1u);
        std::memcpy(base + k * page_size(), &v, sizeof v);
    }
    ASSERT_TRUE(block->wait_ready(kReadyBoundMs));
    EXPECT_EQ(resident_pages(block->data(), kBytes), pages);
    std::size_t kept = 0;
    std::size_t zero_elsewhere = 0;
    for (std::size_t k = 0; k < pages; ++k) {
        std::uint32_t v = 0;
        std::memcpy(&v, base + k * page_size(), sizeof v);
        kept += v == static_cast<std::uint32_t>(k * 2654435761u | 1u);
        zero_elsewhere += base[k * page_size() + page_size() / 2] == 0;
    }
    EXPECT_EQ(kept, pages);
    EXPECT_EQ(zero_elsewhere, pages);
}

TEST(LateResident, ABlockDroppedWhileItIsBroughtInIsUnmapped) {
    if (!locked()) GTEST_SKIP() << "memory cannot be locked here";
    constexpr std::size_t kBytes = std::size_t{256} << 20;
    // Queued behind a first block, the second is dropped before or while
    // the background thread reaches it; both mappings go.
    std::shared_ptr<LateResident> first = LateResident::map(kBytes);
    std::shared_ptr<LateResident> second = LateResident::map(kBytes);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    void* const a = first->data();
    void* const b = second->data();
    first.reset();
    second.reset();
    std::vector<unsigned char> in(1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyBoundMs);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < end) {
        gone = ::mincore(a, page_size(), in.data()) != 0 && errno == ENOMEM &&
               ::mincore(b, page_size(), in.data()) != 0 && errno == ENOMEM;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(gone);
}

TEST(LateResident, BlocksDroppedBehindALiveOneGiveTheirAddressSpaceBackBeforeItIsIn) {
    if (!locked()) GTEST_SKIP() << "memory cannot be locked here";
    // A block its owner keeps is being brought in; blocks made and dropped
    // after it must not stay mapped (and locked) until the background
    // thread has finished the kept one: a client that makes and frees
    // large lines over and over would hold the address space of every one.
    constexpr std::size_t kKept = std::size_t{512} << 20;
    constexpr std::size_t kDropped = std::size_t{64} << 20;
    constexpr int kCount = 32;  // 2 GiB of address space
    std::shared_ptr<LateResident> kept = LateResident::map(kKept);
    ASSERT_NE(kept, nullptr);
    std::vector<void*> dropped;
    for (int i = 0; i < kCount; ++i) {
        std::shared_ptr<LateResident> b = LateResident::map(kDropped);
        ASSERT_NE(b, nullptr);
        dropped.push_back(b->data());
    }
    std::vector<unsigned char> in(1);
    const auto all_gone = [&] {
        for (void* p : dropped)
            if (::mincore(p, page_size(), in.data()) == 0 || errno != ENOMEM) return false;
        return true;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyBoundMs);
    bool gone = all_gone();
    bool kept_was_in = kept->ready();
    while (!gone && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kept_was_in = kept->ready();
        gone = all_gone();
    }
    EXPECT_TRUE(gone);
    EXPECT_FALSE(kept_was_in) << "the dropped blocks stayed mapped until the kept one was in";
}

}  // namespace
}  // namespace tarnweave::rt
