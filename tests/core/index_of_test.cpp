#include "core/index_of.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

using tarnweave::index_of;

// Every position of lists of lengths around the 32-element step, found
// against a plain loop: the first of two equal values wins, a missing value
// gives the length.
TEST(IndexOf, AgreesWithAPlainSearchAtEveryPosition) {
    for (std::size_t n : {0u, 1u, 5u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 4000u}) {
        std::vector<std::int32_t> list(n);
        std::iota(list.begin(), list.end(), -7);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(index_of(list.data(), n, list[i]), i) << n << " " << i;
        EXPECT_EQ(index_of(list.data(), n, std::int32_t{1 << 30}), n) << n;
        if (n >= 2) {
            list[n - 1] = list[n / 3];
            EXPECT_EQ(index_of(list.data(), n, list[n / 3]), n / 3) << n;
        }
    }
}

// Unsigned values with the top bit set compare as the same 32 bits.
TEST(IndexOf, UnsignedValuesAndPartialLists) {
    std::vector<std::uint32_t> list(70, 5u);
    list[40] = 0xFFFFFFFFu;
    list[69] = 0x80000000u;
    EXPECT_EQ(index_of(list.data(), list.size(), 0xFFFFFFFFu), 40u);
    EXPECT_EQ(index_of(list.data(), list.size(), 0x80000000u), 69u);
    EXPECT_EQ(index_of(list.data(), 40, 0xFFFFFFFFu), 40u);  // only the first 40 are searched
    EXPECT_EQ(index_of(list.data() + 41, 29, 0x80000000u), 28u);
}
