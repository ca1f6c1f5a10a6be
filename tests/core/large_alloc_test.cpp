// Large-table storage: both sides of the size threshold give aligned,
// writable storage of the asked size, and a container over the allocator
// keeps its contents while it grows from the heap into its own mapping.
// A heap reserved for huge pages marks the stretch the next blocks come
// from, and keeps serving them.
#include "core/large_alloc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace tarnweave;

namespace {

TEST(LargeAlloc, StorageIsAlignedAndWritableOnBothSidesOfTheThreshold) {
    struct Case {
        std::size_t bytes;
        std::size_t align;
        std::size_t expect_align;  // large tables start on a 2 MiB page
    };
    const std::size_t two_mib = std::size_t{2} << 20;
    const Case cases[] = {
        {1, 8, 8},
        {4096, 64, 64},
        {kLargeTableBytes - 1, 64, 64},
        {kLargeTableBytes, 64, two_mib},
        {two_mib, 8, two_mib},
        {two_mib + 1, 4096, two_mib},
        {5 * two_mib + 12345, 64, two_mib},
    };
    for (const Case& c : cases) {
        auto* p = static_cast<unsigned char*>(allocate_large(c.bytes, c.align));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.expect_align, 0u) << c.bytes;
        std::memset(p, 0xA5, c.bytes);
        EXPECT_EQ(p[0], 0xA5);
        EXPECT_EQ(p[c.bytes - 1], 0xA5);
        free_large(p, c.bytes, c.align);
    }
}

TEST(LargeAlloc, ManyLargeTablesLiveSideBySide) {
    // Each mapping is its own: writing one leaves the others intact.
    const std::size_t bytes = kLargeTableBytes + 100;
    std::vector<unsigned char*> tables;
    for (int i = 0; i < 6; ++i) {
        auto* p = static_cast<unsigned char*>(allocate_large(bytes, 64));
        std::memset(p, i + 1, bytes);
        tables.push_back(p);
    }
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(tables[i][0], i + 1);
        EXPECT_EQ(tables[i][bytes - 1], i + 1);
    }
    for (auto* p : tables) free_large(p, bytes, 64);
}

TEST(LargeAlloc, VectorKeepsItsValuesWhileGrowingIntoAMapping) {
    std::vector<std::uint64_t, LargeAllocator<std::uint64_t>> v;
    const std::size_t n = 3 * kLargeTableBytes / sizeof(std::uint64_t);
    for (std::size_t i = 0; i < n; ++i) v.push_back(i * 2654435761u);
    for (std::size_t i = 0; i < n; i += 4099) ASSERT_EQ(v[i], i * 2654435761u);
    EXPECT_EQ(v.back(), (n - 1) * 2654435761u);
    v.resize(10);
    v.shrink_to_fit();
    EXPECT_EQ(v[9], std::uint64_t{9} * 2654435761u);
}

TEST(LargeAlloc, AnImpossibleSizeThrows) {
    EXPECT_THROW((void)allocate_large(static_cast<std::size_t>(-1) - 4096, 64), std::bad_alloc);
    LargeAllocator<double> a;
    EXPECT_THROW((void)a.allocate(static_cast<std::size_t>(-1) / 4), std::bad_array_new_length);
}

// The flags of the mapping holding `p`, from /proc/self/smaps ("" if none).
std::string mapping_flags(const void* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t lo = 0;
        std::uintptr_t hi = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
            inside = lo <= at && at < hi;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return "";
}

TEST(LargeAlloc, AReservedHeapServesItsBlocksFromAHugePageStretch) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator keeps no heap of the C library";
#endif
    reserve_huge_page_heap(std::size_t{12} << 20);
    const auto* top = static_cast<const char*>(::sbrk(0));
    const auto on_marked_heap = [top](const void* p) {
        EXPECT_LT(static_cast<const char*>(p), top) << "not on the heap";
        EXPECT_NE(mapping_flags(p).find(" hg"), std::string::npos) << mapping_flags(p);
    };
    // A block far above malloc's usual mapping threshold comes from the
    // marked stretch ("hg": huge page advice) of the heap.
    const std::size_t big = std::size_t{3} << 20;
    auto* p = static_cast<unsigned char*>(std::malloc(big));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, big);
    on_marked_heap(p + big / 2);
    // Small blocks first reuse what was freed before; once that is used up,
    // they come from the stretch too.
    std::vector<void*> small;
    for (int i = 0; i < 16384; ++i) small.push_back(std::malloc(64));
    on_marked_heap(small.back());
    EXPECT_EQ(p[big - 1], 0x5A);
    for (void* q : small) std::free(q);
    std::free(p);
    // A second call, and one too small to mark anything, leave malloc as it was.
    reserve_huge_page_heap(std::size_t{12} << 20);
    reserve_huge_page_heap(4096);
    auto* q = static_cast<unsigned char*>(std::malloc(big));
    ASSERT_NE(q, nullptr);
    q[big - 1] = 1;
    EXPECT_EQ(q[big - 1], 1);
    on_marked_heap(q + big / 2);
    std::free(q);
}

}  // namespace
