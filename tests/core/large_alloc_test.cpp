// Large-table storage: both sides of the size threshold give aligned,
// writable storage of the asked size, and a container over the allocator
// keeps its contents while it grows from the heap into its own mapping.
#include "core/large_alloc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

}  // namespace
