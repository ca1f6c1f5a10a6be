// Peak-cache sizes at the edge of size_t: a size that cannot be held is given
// as 0, never as the remainder of a wrapped sum, and the build functions
// refuse such a cache before reading anything.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ffi/tarnweave_ffi.h"

namespace {

using Wide = unsigned __int128;

// The cache sizes by the format's own rule in 128-bit arithmetic, where the
// counts of size_t cannot wrap: a header, then per channel 16 + 8e bytes for
// each level, e = ceil(count / bucket) first and halved (rounded up) down to 1.
Wide levels(Wide header, Wide channels, Wide count, Wide bucket) {
    Wide e = (count + bucket - 1) / bucket;
    Wide size = header + channels * (16 + 8 * e);
    while (e > 1) {
        e = (e + 1) / 2;
        size += channels * (16 + 8 * e);
    }
    return size;
}

// What the interface must give for a size: itself when size_t holds it, else 0.
std::size_t expected(Wide size) {
    return size > SIZE_MAX ? 0 : static_cast<std::size_t>(size);
}

std::string show(std::size_t v) {
    return v == SIZE_MAX ? "SIZE_MAX" : std::to_string(v);
}

constexpr std::size_t kMax = SIZE_MAX;

TEST(PeaksSize, OneChannelSizesAreExactOrZeroNeverWrapped) {
    struct Case {
        std::size_t samples, bucket;
    };
    const std::vector<Case> cases = {
        {10, 4},            {1000, 1},          {0, 4},
        {kMax, kMax},       {kMax, 1},          {kMax, 2},
        {kMax, 4},          {kMax, 16},         {kMax, 17},
        {kMax, 32},         {kMax / 8, 1},      {kMax / 16, 1},
        {kMax / 17, 1},     {kMax / 32, 1},     {kMax - 1, kMax / 2},
    };
    std::size_t zeros = 0;
    std::size_t exact = 0;
    for (const Case& c : cases) {
        const Wide want = levels(32, 1, c.samples, c.bucket);
        const std::size_t got = tarnweave_core_peaks_cache_size(c.samples, c.bucket);
        EXPECT_EQ(got, expected(want)) << show(c.samples) << " samples, bucket " << show(c.bucket);
        ++(want > SIZE_MAX ? zeros : exact);
    }
    // The table reaches both sides of the edge.
    EXPECT_GE(zeros, 4u);
    EXPECT_GE(exact, 4u);
    EXPECT_EQ(tarnweave_core_peaks_cache_size(kMax, 0), 0u);
}

TEST(PeaksSize, MultiChannelSizesAreExactOrZeroNeverWrapped) {
    struct Case {
        std::size_t frames, channels, bucket;
    };
    const std::vector<Case> cases = {
        {4, 2, 2},
        {9, 0, 2},  // 0 channels count as one
        {kMax, 1, 1},
        {kMax, 2, 1},
        {kMax, 2, 64},
        {kMax, kMax, kMax},
        {1, kMax, 1},
        {1, kMax / 24, 1},      // 40 + 24c passes SIZE_MAX by a little
        {1, kMax / 24 - 2, 1},  // and here stays just below it
        {1000, kMax / 1000, 1},
        {kMax / 64, 8, 8},
        {kMax / 4, 4, 4},
    };
    std::size_t zeros = 0;
    std::size_t exact = 0;
    for (const Case& c : cases) {
        const Wide want = levels(40, c.channels == 0 ? 1 : c.channels, c.frames, c.bucket);
        const std::size_t got = tarnweave_core_peaks_multi_cache_size(c.frames, c.channels, c.bucket);
        EXPECT_EQ(got, expected(want)) << show(c.frames) << " frames, " << show(c.channels) << " channels, bucket "
                                       << show(c.bucket);
        ++(want > SIZE_MAX ? zeros : exact);
    }
    EXPECT_GE(zeros, 4u);
    EXPECT_GE(exact, 4u);
    EXPECT_EQ(tarnweave_core_peaks_multi_cache_size(kMax, 2, 0), 0u);
}

// A count whose cache could not be held is refused before a sample is read:
// the build functions return 0 and leave the buffer as it was, however large
// the buffer says it is.
TEST(PeaksSize, BuildsOfCachesPastSizeMaxWriteNothing) {
    const float one[2] = {0.5f, -0.5f};
    std::vector<std::uint8_t> out(4096, 0xA5);
    EXPECT_EQ(tarnweave_core_peaks_build(one, kMax, 1, out.data(), kMax), 0u);
    EXPECT_EQ(tarnweave_core_peaks_multi_build(one, kMax, 1, 1, out.data(), kMax), 0u);
    EXPECT_EQ(tarnweave_core_peaks_multi_build(one, kMax, 2, 1, out.data(), kMax), 0u);
    for (std::uint8_t b : out) ASSERT_EQ(b, 0xA5);
    // The same functions still build what fits.
    EXPECT_EQ(tarnweave_core_peaks_build(one, 2, 1, out.data(), out.size()), tarnweave_core_peaks_cache_size(2, 1));
}

}  // namespace
